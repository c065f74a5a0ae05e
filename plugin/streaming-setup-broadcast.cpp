// OBS's own broadcast window, read and operated for the tablet: OBS itself
// talks to the streaming platform; the tablet only sees and sets the window's
// controls, found by class and object name.

#include "streaming-setup-internal.h"

#include <obs-frontend-api.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>

using namespace streaming;

namespace streaming {

// Lets Qt parse the label's markup, so tags vanish, entities are decoded and line breaks become
// newlines: "<b>A</b><br>B" gives "A", a newline and "B". pickBroadcast relies on those newlines
// to cut out the title.
QString plain(const QString &text)
{
	QTextDocument document;
	document.setHtml(text);
	return document.toPlainText();
}

// The "id" is the item's data, which comboValue later looks up again, so the tablet sends back an
// id and never an index. A null box gives an empty array.
QJsonArray choices(QComboBox *box)
{
	QJsonArray result;
	for (int i = 0; box && i < box->count(); ++i)
		result.append(QJsonObject{{"id", box->itemData(i).toString()}, {"label", box->itemText(i)}});
	return result;
}

void comboValue(QComboBox *box, const QString &value)
{
	const int index = box->findData(value, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
	// OBS may have refilled the box since the tablet read it. Index -1 would silently clear the
	// selection, so a missing value is an error.
	if (index < 0)
		fail("That option is no longer available in OBS. Reload the broadcast setup.");
	box->setCurrentIndex(index);
}

} // namespace streaming

namespace {

// These strings are both the object names of OBS's controls and the JSON keys exchanged with the
// tablet: readFields writes under them and describeBroadcast reads them back.
const char *const comboNames[] = {"privacyBox", "categoryBox", "latencyBox"};
const char *const optionNames[] = {"checkScheduledLater", "checkAutoStart", "checkAutoStop",
				   "checkDVR",		  "check360Video",  "checkRememberSettings"};
const char *const notWhileStreamingText = "Stop streaming before preparing a different broadcast.";

// A plain QLabel has no clicked() signal, so having one tells a selectable broadcast row from any
// other label in the list.
bool isRow(const QLabel *label)
{
	return label->metaObject()->indexOfSignal("clicked()") >= 0;
}

// Gives an empty string while neither button is checked; describeBroadcast refuses that value, so
// the user has to make the choice.
QString madeForKids(QDialog *window)
{
	if (control<QRadioButton>(window, "yesMakeForKids")->isChecked())
		return QStringLiteral("yes");
	return control<QRadioButton>(window, "notMakeForKids")->isChecked() ? QStringLiteral("no") : QString();
}

// The fields of a new broadcast, with each combo box's choices added to
// `description` under its own name.
QJsonObject readFields(QDialog *window, QJsonObject &description)
{
	QJsonObject fields{{"title", control<QLineEdit>(window, "title")->text()},
			   {"description", control<QPlainTextEdit>(window, "description")->toPlainText()}};
	for (const char *name : comboNames) {
		auto *box = control<QComboBox>(window, name);
		fields[name] = box->currentData().toString();
		description[name] = choices(box);
	}
	for (const char *name : optionNames)
		fields[name] = control<QCheckBox>(window, name)->isChecked();
	fields["madeForKids"] = madeForKids(window);
	// describeBroadcast parses the same ISO format, which holds whole seconds.
	fields["scheduledTime"] = control<QDateTimeEdit>(window, "scheduledTime")->dateTime().toString(Qt::ISODate);
	return fields;
}

// The caller's flag covers the time in which a start is under way but OBS does not report the
// stream as active yet.
bool streamingOrStarting(bool starting)
{
	return obs_frontend_streaming_active() || starting;
}

// Fills the new-broadcast tab after checking what needs no control first;
// gives the title.
QString describeBroadcast(QDialog *window, QTabWidget *tabs, const QJsonObject &fields)
{
	// The title is trimmed before it is measured and the description is not. Lengths count UTF-16
	// units, so 100 passes and 101 fails, and an emoji usually takes two.
	const QString title = textOf(fields, "title").trimmed();
	const QString text = textOf(fields, "description");
	if (title.isEmpty() || title.size() > 100 || text.size() > 5000)
		fail("Enter a title (up to 100 characters) and a description of up to 5,000 characters.");
	const QString kids = textOf(fields, "madeForKids");
	if (kids != QLatin1String("yes") && kids != QLatin1String("no"))
		fail("Choose whether the broadcast is made for kids.");
	tabs->setCurrentIndex(0);
	control<QLineEdit>(window, "title")->setText(title);
	control<QPlainTextEdit>(window, "description")->setPlainText(text);
	for (const char *name : comboNames)
		comboValue(control<QComboBox>(window, name), textOf(fields, name));
	control<QRadioButton>(window, kids == QLatin1String("yes") ? "yesMakeForKids" : "notMakeForKids")
		->setChecked(true);
	for (const char *name : optionNames) {
		// A missing option would read as false and silently switch the box off, so only a real
		// boolean is accepted. Controls set before a failure keep their new values, but nothing is
		// saved until prepareBroadcast clicks the save button.
		if (!fields.value(name).isBool())
			fail("Reload the broadcast options before saving.");
		control<QCheckBox>(window, name)->setChecked(fields.value(name).toBool());
	}
	// The time is checked and set only for a scheduled broadcast; an outdated "scheduledTime" does
	// no harm otherwise.
	if (fields.value("checkScheduledLater").toBool()) {
		const QDateTime when = QDateTime::fromString(textOf(fields, "scheduledTime"), Qt::ISODate);
		if (!when.isValid() || when <= QDateTime::currentDateTime())
			fail("Choose a future broadcast date and time.");
		control<QDateTimeEdit>(window, "scheduledTime")->setDateTime(when);
	}
	return title;
}

// Selects one of the listed broadcasts as a user's click would; gives its
// title, the first line of the row.
QString pickBroadcast(QTabWidget *tabs, QObject *row)
{
	if (!row)
		fail("That broadcast is no longer available. Reload the list.");
	// Read before the click, which OBS may answer by rebuilding its rows.
	const QString title = plain(row->property("text").toString()).section(QChar(0x0a), 0, 0);
	tabs->setCurrentIndex(1);
	// The signal is emitted by name because the row's class is not known here. The direct
	// connection runs it before the call returns, so the save button is examined after OBS has
	// seen the selection.
	if (!QMetaObject::invokeMethod(row, "clicked", Qt::DirectConnection))
		fail("OBS changed its broadcast selection control.");
	return title;
}

} // namespace

// Searches by row so that a label keeps its id across repeated reads; the tablet can then name a
// row it read earlier. An unknown row gets a new id.
QString Streaming::rowId(QObject *row)
{
	for (auto entry = broadcastRows.cbegin(); entry != broadcastRows.cend(); ++entry) {
		if (entry.value() == row)
			return entry.key();
	}
	const QString id = uid();
	broadcastRows.insert(id, row);
	return id;
}

// Without a window the answer has just "session", "open" and "opening"; the other members are read
// from the live controls on each call.
QJsonObject Streaming::broadcast()
{
	sync();
	QJsonObject result{{"session", broadcastSession}, {"open", !broadcastDialog.isNull()}, {"opening", broadcastOpening}};
	QDialog *window = broadcastDialog;
	if (!window)
		return result;
	auto *tabs = control<QTabWidget>(window, "tabWidget");
	auto *list = control<QWidget>(window, "scrollAreaWidgetContents");
	QJsonArray events;
	bool loading = false;
	for (QLabel *label : list->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
		if (!isRow(label)) {
			// A label that is no row is taken as OBS's placeholder while it fetches the list, so
			// "events" may still be incomplete.
			loading = true;
			continue;
		}
		events.append(QJsonObject{{"id", rowId(label)},
					  {"text", plain(label->text())},
					  {"selected", label->property("class").toString() == QLatin1String("row-selected")}});
	}
	// readFields also inserts the combo boxes' choices into result. C++17 evaluates the right side
	// first, so the reference to "fields" is taken only after those insertions.
	result["fields"] = readFields(window, result);
	result["events"] = events;
	result["loading"] = loading;
	result["tab"] = tabs->currentIndex() == 0 ? "create" : "existing";
	result["canPrepare"] = control<QPushButton>(window, "saveButton")->isEnabled();
	result["blocked"] = blockingMessage(window);
	return result;
}

void Streaming::openBroadcast()
{
	if (streamingOrStarting(starting))
		fail(notWhileStreamingText);
	sync();
	if (!broadcastFlow())
		fail("Connect your YouTube account in this OBS profile first. Stream keys can still be configured from "
		     "the app.");
	if (broadcastDialog) {
		finish(QString());
		return;
	}
	if (QApplication::activeModalWidget() || settingsOpen(mainWindow) || blockingMessage(nullptr))
		fail("Finish the open OBS dialog before managing a broadcast.");
	broadcastOpening = true;
	QPushButton *button = broadcastButton(mainWindow);
	if (!button || !button->isEnabled())
		fail("OBS broadcast setup is not ready.");
	// Queued before the click, because the click blocks in the dialog's event loop, and that loop
	// is what runs this callback. It reports success while the window is still open.
	QTimer::singleShot(150, this, [this] {
		sync();
		if (broadcastOpening && broadcastDialog)
			finish(QString());
	});
	// OBS's window is modal: the click returns once it has closed, and the
	// window is seen by sync() in its event loop meanwhile.
	button->click();
	if (broadcastOpening)
		finish("OBS broadcast setup was closed or could not open. Check the account connection in OBS.");
}

void Streaming::prepareBroadcast(const QJsonObject &request)
{
	if (streamingOrStarting(starting))
		fail(notWhileStreamingText);
	requireRevision(request);
	// The session ties the request to the window the tablet read, so fields or row ids from an
	// earlier window are refused.
	if (!broadcastDialog || request.value("session") != QJsonValue(broadcastSession) ||
	    blockingMessage(broadcastDialog))
		fail("Reload broadcast setup. Its OBS dialog changed or needs attention.");
	QPointer<QDialog> window = broadcastDialog;
	auto *tabs = control<QTabWidget>(window, "tabWidget");
	const QString mode = textOf(request, "mode");
	QString title;
	if (mode == QLatin1String("create"))
		title = describeBroadcast(window, tabs, request.value("fields").toObject());
	else if (mode == QLatin1String("existing"))
		title = pickBroadcast(tabs, broadcastRows.value(textOf(request, "row")));
	else
		fail("Choose a new or existing broadcast.");
	// Checked only after the fields or row are set, since OBS enables the button according to what
	// the window holds.
	auto *save = control<QPushButton>(window, "saveButton");
	if (!save->isEnabled())
		fail("OBS needs more broadcast details before it can prepare this stream.");
	save->click();
	// Refreshes broadcastDialog after the click: a window that has closed counts as success, one
	// still open as a failure that OBS explains in it.
	sync();
	if (broadcastDialog) {
		finish("OBS could not prepare the broadcast. Check its message, then retry deliberately.");
		return;
	}
	broadcastTitle = title;
	finish(QString());
}
