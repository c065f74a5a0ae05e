#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>

class QDialogButtonBox;
class QFormLayout;
class QLabel;

// The plug-in's settings window: a fixed frame around a form that its owner
// fills, with the pairing QR code and the problems the user has to act on.
// It knows nothing of the bridge; the owner wires the buttons and shows it.
class SettingsDialog : public QDialog {
public:
	SettingsDialog(const QString &version, QWidget *parent);
	~SettingsDialog() override;

	QFormLayout *form() const;
	QDialogButtonBox *buttons() const;

	// Draws the pairing QR code for the URL; an empty URL, or one too long
	// for any QR symbol, shows a sentence instead.
	void setConnectionURL(const QUrl &url);
	// One message per line, trimmed, without blanks and repeats; hidden when none.
	void setStatusMessages(const QStringList &messages);

private:
	QFormLayout *formLayout = nullptr;
	QDialogButtonBox *buttonBox = nullptr;
	QLabel *connectionQR = nullptr;
	QLabel *connectionStatus = nullptr;
};
