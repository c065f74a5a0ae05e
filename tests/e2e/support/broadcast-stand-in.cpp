/*
 * Imitates OBS's broadcast window and the main window's button that opens it. A click on the
 * button runs the window modally; a successful save moves the button from "idle" to "ready", and a
 * click while "ready" and streaming moves it to "active". Button, click handler and event filter
 * share one BroadcastButtonStandIn through a bare pointer, so it must outlive them. With
 * auto-start off, the filter holds the button back at stream start until broadcastStreamStarted
 * enables it.
 */
#include "broadcast-stand-in.h"

#include <obs-frontend-api.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The layout has to be there before any control is, because addControl adds to the parent's layout
// without checking for one.
QWidget *page(QTabWidget *tabs, const QString &label)
{
	auto *widget = new QWidget;
	new QVBoxLayout(widget);
	tabs->addTab(widget, label);
	return widget;
}

// Each pair is data first, label second, the reverse of addItem: {"20", "Gaming"} shows "Gaming"
// and carries "20" as its data.
void addChoices(QComboBox *box, const QList<QPair<QString, QString>> &items)
{
	for (const auto &item : items)
		box->addItem(item.second, item.first);
}

// Keeps a broadcast that waits for its click "ready" and disabled when OBS
// marks the button "active" as the stream starts.
class HeldBroadcast : public QObject {
public:
	HeldBroadcast(QPushButton *button, const BroadcastButtonStandIn *standIn) : QObject(button), standIn(standIn)
	{
		// installBroadcastButton finds the filter of an earlier install by this name.
		setObjectName("heldBroadcast");
		button->installEventFilter(this);
	}

protected:
	// Setting "ready" in here sends another property change through this same filter, but the
	// state is then no longer "active", so it ends after one nested call. Returning false lets the
	// button handle the event as usual.
	bool eventFilter(QObject *watched, QEvent *event) override
	{
		auto *button = static_cast<QPushButton *>(watched);
		if (event->type() == QEvent::DynamicPropertyChange && !standIn->autoStart && !standIn->live &&
		    button->property("broadcastState").toString() == QLatin1String("active")) {
			button->setProperty("broadcastState", "ready");
			button->setEnabled(false);
		}
		return false;
	}

private:
	const BroadcastButtonStandIn *standIn;
};

} // namespace

void EventRow::mousePressEvent(QMouseEvent *)
{
	Q_EMIT clicked();
}

OBSYoutubeActions::OBSYoutubeActions(QWidget *parent, const QStringList &rows, bool loading) : QDialog(parent)
{
	new QVBoxLayout(this);
	tabs = addControl<QTabWidget>(this, "tabWidget");
	QWidget *create = page(tabs, "New");
	auto *title = addControl<QLineEdit>(create, "title");
	addControl<QPlainTextEdit>(create, "description");
	addChoices(addControl<QComboBox>(create, "privacyBox"), {{"public", "Public"}, {"unlisted", "Unlisted"}, {"private", "Private"}});
	addChoices(addControl<QComboBox>(create, "categoryBox"), {{"20", "Gaming"}, {"22", "People & Blogs"}, {"27", "Education"}});
	addChoices(addControl<QComboBox>(create, "latencyBox"), {{"normal", "Normal"}, {"low", "Low"}, {"ultraLow", "Ultra low"}});
	for (const char *name : {"checkScheduledLater", "checkAutoStart", "checkAutoStop", "checkDVR", "check360Video",
				 "checkRememberSettings"})
		addControl<QCheckBox>(create, name);
	auto *yes = addControl<QRadioButton>(create, "yesMakeForKids");
	auto *no = addControl<QRadioButton>(create, "notMakeForKids");
	addControl<QDateTimeEdit>(create, "scheduledTime")->setDateTime(QDateTime::currentDateTime());

	auto *scroll = addControl<QScrollArea>(page(tabs, "Existing"), "scrollArea");
	auto *list = new QWidget;
	list->setObjectName("scrollAreaWidgetContents");
	new QVBoxLayout(list);
	for (const QString &text : rows) {
		// Rows get no object name; selectRow finds them by type instead.
		auto *row = addControl<EventRow>(list, "");
		row->setTextFormat(Qt::RichText);
		row->setText(text);
		connect(row, &EventRow::clicked, this, [this, row] { selectRow(row); });
	}
	if (loading)
		addControl<QLabel>(list, "")->setText("Loading…");
	scroll->setWidget(list);

	saveButton = addControl<QPushButton>(this, "saveButton");
	saveButton->setText("Create broadcast and start streaming");
	connect(saveButton, &QPushButton::clicked, this, &OBSYoutubeActions::save);
	connect(title, &QLineEdit::textChanged, this, &OBSYoutubeActions::updateSave);
	connect(yes, &QRadioButton::toggled, this, &OBSYoutubeActions::updateSave);
	connect(no, &QRadioButton::toggled, this, &OBSYoutubeActions::updateSave);
	connect(tabs, &QTabWidget::currentChanged, this, &OBSYoutubeActions::updateSave);
	// Sets the first state: the title is empty and neither audience button is checked, so saving
	// starts out disabled.
	updateSave();
}

// Clears the mark on the other rows, so at most one carries "row-selected".
void OBSYoutubeActions::selectRow(EventRow *row)
{
	for (EventRow *other : findChildren<EventRow *>())
		other->setProperty("class", other == row ? "row-selected" : "");
	selected = row;
	updateSave();
}

void OBSYoutubeActions::updateSave()
{
	const bool described = !findChild<QLineEdit *>("title")->text().isEmpty() &&
			       (findChild<QRadioButton *>("yesMakeForKids")->isChecked() ||
				findChild<QRadioButton *>("notMakeForKids")->isChecked());
	// The first tab needs a title and an audience choice, the second a selected row. The selection
	// survives a change of tabs, so coming back to the list enables the button again.
	saveButton->setEnabled(tabs->currentIndex() == 0 ? described : selected != nullptr);
}

void OBSYoutubeActions::save()
{
	// Reads the selected row without a null check, relying on updateSave to keep the button
	// disabled on the second tab until a row is chosen.
	saved = tabs->currentIndex() == 0 ? "create: " + findChild<QLineEdit *>("title")->text()
					  : "existing: " + selected->text();
	if (saveCloses)
		accept();
}

void installBroadcastButton(QWidget *mainWindow, BroadcastButtonStandIn *standIn)
{
	auto *button = mainWindow->findChild<QPushButton *>("broadcastButton");
	if (!button) {
		button = new QPushButton(mainWindow);
		button->setObjectName("broadcastButton");
	}
	// OBS's own handler would ask for an account this build cannot connect.
	QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
	button->setProperty("broadcastState", "idle");
	button->setProperty("class", "");
	button->setEnabled(true);
	button->show();
	standIn->clicks = 0;
	standIn->autoStart = true;
	standIn->live = false;
	delete button->findChild<QObject *>("heldBroadcast", Qt::FindDirectChildrenOnly);
	new HeldBroadcast(button, standIn);
	// The disconnect above also removed the handler of an earlier install, so a click is counted
	// once however often the button is installed.
	QObject::connect(button, &QPushButton::clicked, mainWindow, [mainWindow, button, standIn] {
		++standIn->clicks;
		// As in OBS, the button opens the window again until the stream runs.
		if (button->property("broadcastState").toString() == QLatin1String("ready") &&
		    obs_frontend_streaming_active()) {
			// Has to be set before the state changes: the filter would otherwise see "active" on a
			// broadcast that is not live and put it back to "ready".
			standIn->live = true;
			button->setProperty("broadcastState", "active");
			if (standIn->wentLive)
				standIn->wentLive();
			return;
		}
		OBSYoutubeActions window(mainWindow, standIn->rows, standIn->loading);
		window.saveCloses = standIn->saveCloses;
		// exec() runs a nested event loop until the window closes. A cancelled window changes
		// neither the state nor autoStart, so the next click opens a new one.
		if (window.exec() == QDialog::Accepted && !window.saved.isEmpty()) {
			standIn->autoStart = window.findChild<QCheckBox *>("checkAutoStart")->isChecked();
			button->setProperty("broadcastState", "ready");
			button->setProperty("class", "state-active");
		}
	});
}

void broadcastStreamStarted(QWidget *mainWindow, const BroadcastButtonStandIn &standIn)
{
	auto *button = mainWindow->findChild<QPushButton *>("broadcastButton");
	// A broadcast that starts by itself, or is already live, was never held back and needs no
	// enabling.
	if (button && !standIn.autoStart && !standIn.live)
		button->setEnabled(true);
}
