#pragma once

// Test-only stand-in for the streaming platform's broadcast window that OBS
// opens from its main window's broadcast button. It carries the class name,
// object names and control classes the plug-in drives, and a save button that
// is enabled once the chosen tab holds what it needs. Used by the plug-in's
// window tests and by the helper module loaded into OBS in end-to-end tests.

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QString>
#include <QStringList>

#include <functional>

class QPushButton;
class QTabWidget;

// A named control added to the parent's layout, as OBS's windows name theirs.
template <typename T> T *addControl(QWidget *parent, const char *name)
{
	auto *widget = new T(parent);
	widget->setObjectName(QString::fromLatin1(name));
	parent->layout()->addWidget(widget);
	return widget;
}

// A clickable row of the list of existing broadcasts.
class EventRow : public QLabel {
	Q_OBJECT
public:
	using QLabel::QLabel;

Q_SIGNALS:
	void clicked();

protected:
	void mousePressEvent(QMouseEvent *event) override;
};

class OBSYoutubeActions : public QDialog {
	Q_OBJECT
public:
	// Rows are rich text; `loading` adds the placeholder shown while the
	// list is fetched.
	OBSYoutubeActions(QWidget *parent, const QStringList &rows, bool loading);

	// When false, saving leaves the window open, as when the platform refuses.
	bool saveCloses = true;
	// What the last save prepared: "create: <title>" or "existing: <row text>".
	QString saved;

private:
	void selectRow(EventRow *row);
	void updateSave();
	void save();

	QTabWidget *tabs;
	QPushButton *saveButton;
	EventRow *selected = nullptr;
};

// Shows the main window's "broadcastButton" as OBS does for an account that
// manages broadcasts: a click opens the stand-in while no broadcast is ready,
// a save makes it "ready", and a click when ready and streaming takes it
// "active" and calls `wentLive`. A broadcast saved with "checkAutoStart" off
// waits for that click: when OBS marks the button "active" at a stream start,
// it stays "ready" and disabled until `broadcastStreamStarted` enables it, as OBS shows
// such a broadcast. A main window without such a button gets one; installing
// counts its clicks from zero.
struct BroadcastButtonStandIn {
	QStringList rows;
	bool loading = false;
	bool saveCloses = true;
	std::function<void()> wentLive;
	int clicks = 0;
	// What the last save chose, and whether a click took it live.
	bool autoStart = true;
	bool live = false;
};
void installBroadcastButton(QWidget *mainWindow, BroadcastButtonStandIn *standIn);
// OBS's stream output runs: a broadcast that waits for its click can take it.
void broadcastStreamStarted(QWidget *mainWindow, const BroadcastButtonStandIn &standIn);
