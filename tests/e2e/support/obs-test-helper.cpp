// Test-only OBS module loaded next to the plug-in in end-to-end tests.
//
// OBS 29 closes its main window from inside its own SIGINT handler, which
// can deadlock while the UI thread is busy, and SIGTERM ends it at once
// without the EXIT event or module unload. This module takes both signals
// over: the handler only writes to a pipe, and the UI thread then closes
// the main window the way a user would. It logs the frontend events and its
// unload so a test can tell that OBS shut down completely.

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QMainWindow>
#include <QMetaObject>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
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

void onFrontendEvent(enum obs_frontend_event event, void *)
{
	if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING)
		blog(LOG_INFO, "[tavren-test] finished loading");
	else if (event == OBS_FRONTEND_EVENT_EXIT)
		blog(LOG_INFO, "[tavren-test] exit event");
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
	blog(LOG_INFO, "[tavren-test] loaded");
	return true;
}

void obs_module_unload(void)
{
	obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
	sigaction(SIGINT, &previousInt, nullptr);
	sigaction(SIGTERM, &previousTerm, nullptr);
	delete signalNotifier;
	signalNotifier = nullptr;
	close(signalPipe[0]);
	close(signalPipe[1]);
	blog(LOG_INFO, "[tavren-test] unloaded");
}
