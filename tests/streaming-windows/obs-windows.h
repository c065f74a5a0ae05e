#pragma once

// Stand-ins for OBS's main window and its Settings window, carrying the class
// name, object names and control classes that the streaming set-up drives,
// and behaving as OBS does where the set-up depends on it.

#include <QDialog>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;

class OBSBasicSettings : public QDialog {
	Q_OBJECT
public:
	explicit OBSBasicSettings(QWidget *parent);

	// When false, Apply stays disabled whatever was changed.
	bool acceptsSettings = true;
	// When true, Apply raises a message box over the window.
	bool messageAfterApply = false;

private:
	void fillServices(bool all);
	void serviceChosen();
	void changed();
	void apply();

	QComboBox *service;
	QComboBox *server;
	QLineEdit *customServer;
	QLineEdit *key;
	QCheckBox *useAuth;
	QLineEdit *authUsername;
	QLineEdit *authPw;
	QDialogButtonBox *buttons;
};

class FakeMainWindow : public QWidget {
	Q_OBJECT
public:
	FakeMainWindow();

	// When false, the settings action opens nothing.
	bool opensSettings = true;
	// Runs when the Settings window has been made, before it shows.
	std::function<void(OBSBasicSettings &)> settingsMade;
	// Checked every 20 ms while the Settings window is open: true closes it
	// as the user's Cancel would.
	std::function<bool(OBSBasicSettings &)> closeWhen;
	int settingsOpened = 0;

public Q_SLOTS:
	void SetupBroadcast();

private Q_SLOTS:
	void on_action_Settings_triggered();
};
