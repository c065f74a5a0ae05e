// Test-only OBS module loaded next to the plug-in in end-to-end tests.
//
// OBS 29 closes its main window from inside its own SIGINT handler, which
// can deadlock while the UI thread is busy, and SIGTERM ends it at once
// without the EXIT event or module unload. This module takes both signals
// over: the handler only writes to a pipe, and the UI thread then closes
// the main window the way a user would. It logs the frontend events and its
// unload so a test can tell that OBS shut down completely.
//
// It also lets a test act as the user at the screen, over a local socket
// "$HOME/tavren-test.sock": one command per line, one JSON line back.
//   menu TEXT        triggers the main window's menu action with that text
//   settings         describes the open "Tavren for OBS" window (port box,
//                    chosen tablet address, QR code, status lines)
//   port N           types N into that window's port box
//   apply            clicks its Apply button
//   screenshot PATH  saves the whole screen as a PNG file
//   modal            describes OBS's open modal message box, if any
//   dismiss          clicks that message box's button, as the user would
//   tbar             describes OBS's T-bar slider (found, value)
//   drag N           moves OBS's T-bar slider to N and lets go of it, as the
//                    user's mouse would
//   ndiframes NAME   how often the NDI filters of source NAME have rendered
//                    (the NDI filter stand-in must be installed too)
//   broadcast-button shows the main window's broadcast button, which opens a
//                    stand-in broadcast window with two listed broadcasts and
//                    logs "[tavren-test] broadcast live" when it takes one live
//                    (one saved with auto-start off waits, "ready", for a
//                    click once OBS streams)
//   click-broadcast-button  clicks that button on the next turn, as the user
//                    at the screen would (the window it opens is modal)
//   broadcast-clicks how often that button was clicked since it was shown, and
//                    its "broadcastState"
//   window CLASS     describes the visible dialog of that class: open, title
//   cancel CLASS     clicks Cancel in that dialog's button box, else rejects it
//   heap             the C heap as glibc's allocator sees it: bytes in use
//                    ("inUse", mmapped blocks included) and free bytes it
//                    keeps ("free")
//   trim             hands the allocator's free memory back (malloc_trim),
//                    to tell memory held by the process from memory it only
//                    could reuse

#include "broadcast-stand-in.h"

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

OBS_DECLARE_MODULE()

namespace {

int signalPipe[2] = {-1, -1};
QSocketNotifier *signalNotifier = nullptr;
struct sigaction previousInt;
struct sigaction previousTerm;

void onSignal(int signo)
{
	const char byte = char(signo);
	// A full pipe means a close is already on its way.
	[[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

void closeMainWindow()
{
	char signo = 0;
	while (read(signalPipe[0], &signo, 1) > 0) {
	}
	blog(LOG_INFO, "[tavren-test] closing the main window (signal %d)", signo);
	auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window());
	QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
}

QLocalServer *controlServer = nullptr;

QDialog *settingsWindow()
{
	for (QWidget *widget : QApplication::topLevelWidgets()) {
		auto *dialog = qobject_cast<QDialog *>(widget);
		if (dialog && dialog->isVisible() && dialog->windowTitle() == QLatin1String("Tavren for OBS"))
			return dialog;
	}
	return nullptr;
}

QWidget *mainWindow()
{
	return static_cast<QWidget *>(obs_frontend_get_main_window());
}

// A verb's handler gets the text after the verb.
using Verb = QJsonObject (*)(const QString &argument);

QJsonObject triggerMenu(const QString &text)
{
	for (QAction *action : mainWindow()->findChildren<QAction *>()) {
		if (action->text() == text) {
			action->trigger();
			return {{"ok", true}};
		}
	}
	return {{"error", "no menu action " + text}};
}

QMessageBox *modalMessageBox()
{
	return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
}

// Message boxes are answered from inside their own event loop, which serves
// this module's socket like every other.
QJsonObject describeMessageBox(const QString &)
{
	QMessageBox *box = modalMessageBox();
	if (!box)
		return {{"ok", true}, {"open", false}};
	return {{"ok", true}, {"open", true}, {"title", box->windowTitle()}, {"text", box->text()}};
}

QJsonObject dismissMessageBox(const QString &)
{
	QMessageBox *box = modalMessageBox();
	QAbstractButton *button = box ? box->escapeButton() : nullptr;
	if (box && !button)
		button = box->buttons().value(0);
	if (!button)
		return {{"error", "no message box to dismiss"}};
	button->click();
	return {{"ok", true}};
}

// OBS's T-bar: marked by "themeID" up to OBS 30, by the "class" word later.
QSlider *tbarSlider()
{
	for (QSlider *slider : mainWindow()->findChildren<QSlider *>()) {
		if (slider->property("themeID").toString() == QLatin1String("tBarSlider") ||
		    slider->property("class").toString().split(' ').contains(QLatin1String("slider-tbar")))
			return slider;
	}
	return nullptr;
}

QJsonObject describeTbar(const QString &)
{
	QSlider *slider = tbarSlider();
	return {{"ok", true}, {"found", slider != nullptr}, {"value", slider ? slider->value() : 0}};
}

QJsonObject dragTbar(const QString &position)
{
	QSlider *slider = tbarSlider();
	if (!slider)
		return {{"error", "no T-bar"}};
	Q_EMIT slider->sliderPressed();
	slider->setValue(position.toInt());
	Q_EMIT slider->sliderReleased();
	return {{"ok", true}, {"value", slider->value()}};
}

QJsonObject ndiFrames(const QString &source)
{
	calldata_t call = {};
	calldata_set_string(&call, "source", source.toUtf8().constData());
	const bool answered = proc_handler_call(obs_get_proc_handler(), "tavren_test_ndi_frames", &call);
	const long long frames = calldata_int(&call, "frames");
	calldata_free(&call);
	if (!answered)
		return {{"error", "the NDI filter stand-in is not loaded"}};
	return {{"ok", true}, {"frames", double(frames)}};
}

QJsonObject screenshot(const QString &path)
{
	const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(path, "PNG");
	return saved ? QJsonObject{{"ok", true}} : QJsonObject{{"error", "cannot save " + path}};
}

BroadcastButtonStandIn broadcastStandIn;

QJsonObject showBroadcastButton(const QString &)
{
	broadcastStandIn.rows = QStringList{"<b>Morning show</b><br/>Tomorrow 09:00", "<b>Evening news</b><br/>Today 18:00"};
	broadcastStandIn.wentLive = [] { blog(LOG_INFO, "[tavren-test] broadcast live"); };
	installBroadcastButton(mainWindow(), &broadcastStandIn);
	return {{"ok", true}};
}

QPushButton *broadcastButton()
{
	return mainWindow()->findChild<QPushButton *>("broadcastButton");
}

QJsonObject countBroadcastClicks(const QString &)
{
	QPushButton *button = broadcastButton();
	return {{"ok", button != nullptr},
		{"clicks", broadcastStandIn.clicks},
		{"broadcastState", button ? button->property("broadcastState").toString() : QString()}};
}

QJsonObject clickBroadcastButton(const QString &)
{
	QPointer<QPushButton> button = broadcastButton();
	QTimer::singleShot(0, mainWindow(), [button] {
		if (button)
			button->click();
	});
	return {{"ok", button != nullptr}};
}

QDialog *visibleDialog(const QString &className)
{
	for (QWidget *widget : QApplication::topLevelWidgets()) {
		auto *dialog = qobject_cast<QDialog *>(widget);
		if (dialog && dialog->isVisible() && className == QLatin1String(dialog->metaObject()->className()))
			return dialog;
	}
	return nullptr;
}

// OBS's own windows, seen and closed as the user at the screen would.
QJsonObject describeDialog(const QString &className)
{
	QDialog *dialog = visibleDialog(className);
	return {{"ok", true}, {"open", dialog != nullptr}, {"title", dialog ? dialog->windowTitle() : QString()}};
}

QJsonObject cancelDialog(const QString &className)
{
	QDialog *dialog = visibleDialog(className);
	if (!dialog)
		return {{"error", "no open " + className}};
	auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
	if (buttons && buttons->button(QDialogButtonBox::Cancel))
		buttons->button(QDialogButtonBox::Cancel)->click();
	else
		dialog->reject();
	return {{"ok", true}};
}

// Verbs on the open "Tavren for OBS" window; an empty reply means the window
// cannot do it.
template <QJsonObject (*handler)(QDialog *window, const QString &argument)>
QJsonObject onSettingsWindow(const QString &argument)
{
	QDialog *window = settingsWindow();
	return window ? handler(window, argument) : QJsonObject{{"error", "no settings window"}};
}

QJsonObject unknownVerb(QDialog *, const QString &)
{
	return {};
}

QJsonObject describeSettings(QDialog *window, const QString &)
{
	const auto *port = window->findChild<QSpinBox *>();
	QString address;
	for (const QComboBox *box : window->findChildren<QComboBox *>()) {
		if (box->currentText().startsWith(QLatin1String("http://")))
			address = box->currentText();
	}
	const auto *qr = window->findChild<QLabel *>("connectionQR");
	const auto *status = window->findChild<QLabel *>("connectionStatus");
	return {{"ok", true},
		{"port", port ? port->value() : 0},
		{"address", address},
		{"qrText", qr ? qr->text() : QString()},
		{"qrShown", qr && !qr->pixmap(Qt::ReturnByValue).isNull()},
		{"status", status && status->isVisible() ? status->text() : QString()}};
}

QJsonObject typePort(QDialog *window, const QString &port)
{
	auto *box = window->findChild<QSpinBox *>();
	if (!box)
		return {};
	box->setValue(port.toInt());
	return {{"ok", true}};
}

QJsonObject applySettings(QDialog *window, const QString &)
{
	auto *buttons = window->findChild<QDialogButtonBox *>();
	if (!buttons || !buttons->button(QDialogButtonBox::Apply))
		return {};
	buttons->button(QDialogButtonBox::Apply)->click();
	return {{"ok", true}};
}

QJsonObject describeHeap(const QString &)
{
	const struct mallinfo2 heap = mallinfo2();
	return {{"ok", true}, {"inUse", double(heap.uordblks + heap.hblkhd)}, {"free", double(heap.fordblks)}};
}

QJsonObject trimHeap(const QString &)
{
	malloc_trim(0);
	return {{"ok", true}};
}

const QHash<QString, Verb> &verbs()
{
	static const QHash<QString, Verb> table{
		{"menu", triggerMenu},
		{"modal", describeMessageBox},
		{"dismiss", dismissMessageBox},
		{"tbar", describeTbar},
		{"drag", dragTbar},
		{"ndiframes", ndiFrames},
		{"screenshot", screenshot},
		{"broadcast-button", showBroadcastButton},
		{"broadcast-clicks", countBroadcastClicks},
		{"click-broadcast-button", clickBroadcastButton},
		{"window", describeDialog},
		{"cancel", cancelDialog},
		{"heap", describeHeap},
		{"trim", trimHeap},
		{"settings", onSettingsWindow<describeSettings>},
		{"port", onSettingsWindow<typePort>},
		{"apply", onSettingsWindow<applySettings>},
	};
	return table;
}

QJsonObject control(const QString &line)
{
	const Verb handler = verbs().value(line.section(' ', 0, 0), onSettingsWindow<unknownVerb>);
	const QJsonObject reply = handler(line.section(' ', 1));
	return reply.isEmpty() ? QJsonObject{{"error", "cannot do " + line}} : reply;
}

void serveControl()
{
	while (QLocalSocket *connection = controlServer->nextPendingConnection()) {
		QObject::connect(connection, &QLocalSocket::readyRead, connection, [connection] {
			while (connection->canReadLine()) {
				const QString line = QString::fromUtf8(connection->readLine()).trimmed();
				connection->write(QJsonDocument(control(line)).toJson(QJsonDocument::Compact) + '\n');
			}
		});
		QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
	}
}

bool frontendHooked = false;

void onFrontendEvent(enum obs_frontend_event event, void *)
{
	if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING)
		blog(LOG_INFO, "[tavren-test] finished loading");
	else if (event == OBS_FRONTEND_EVENT_STREAMING_STARTED)
		broadcastStreamStarted(static_cast<QWidget *>(obs_frontend_get_main_window()), broadcastStandIn);
	else if (event == OBS_FRONTEND_EVENT_EXIT)
		blog(LOG_INFO, "[tavren-test] exit event");
	// OBS 30 lets go of the frontend callbacks before it unloads modules.
	if (event == OBS_FRONTEND_EVENT_EXIT && frontendHooked) {
		obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
		frontendHooked = false;
	}
}

} // namespace

bool obs_module_load(void)
{
	if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
		blog(LOG_ERROR, "[tavren-test] cannot create the signal pipe");
		return false;
	}
	// Module loading runs on the UI thread, so the notifier belongs to it.
	signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
	QObject::connect(signalNotifier, &QSocketNotifier::activated, closeMainWindow);

	struct sigaction action = {};
	action.sa_handler = onSignal;
	sigemptyset(&action.sa_mask);
	action.sa_flags = SA_RESTART;
	sigaction(SIGINT, &action, &previousInt);
	sigaction(SIGTERM, &action, &previousTerm);

	obs_frontend_add_event_callback(onFrontendEvent, nullptr);
	frontendHooked = true;

	controlServer = new QLocalServer;
	QObject::connect(controlServer, &QLocalServer::newConnection, serveControl);
	if (!controlServer->listen(qEnvironmentVariable("HOME") + "/tavren-test.sock"))
		blog(LOG_ERROR, "[tavren-test] cannot listen for test commands");
	blog(LOG_INFO, "[tavren-test] loaded");
	return true;
}

void obs_module_unload(void)
{
	if (frontendHooked)
		obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
	frontendHooked = false;
	sigaction(SIGINT, &previousInt, nullptr);
	sigaction(SIGTERM, &previousTerm, nullptr);
	delete signalNotifier;
	signalNotifier = nullptr;
	delete controlServer;
	controlServer = nullptr;
	close(signalPipe[0]);
	close(signalPipe[1]);
	blog(LOG_INFO, "[tavren-test] unloaded");
}
