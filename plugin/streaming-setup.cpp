/*
 * Keeps track of OBS's streaming state and supervises one setup job and one stream start. sync()
 * is the centre: it compares OBS with what was last seen, renews the revision and the broadcast
 * session, and settles a waiting broadcast job or stream start. The poll timer reaches it through
 * summary(), and request checks call it directly. begin() defers a job's body by one turn and
 * finish() records the result. A stream start is framed by beforeStart() and afterStart(), after
 * which syncStartWatch() follows it until it succeeds or times out.
 */
#include "streaming-setup.h"

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <QApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QMetaObject>

namespace {

const char *const startFailedText = "Streaming did not finish starting. Check OBS, then try again.";
const qint64 startWindowMs = 90000;

QString buttonState(const QPushButton *button)
{
	return button ? button->property("broadcastState").toString() : QString();
}

} // namespace

namespace streaming {

QString currentProfile()
{
	// OBS allocates this name for the caller, so it is copied into a QString and then freed with
	// bfree().
	char *name = obs_frontend_get_current_profile();
	const QString result = text(name);
	bfree(name);
	return result;
}

QString serviceName()
{
	obs_service_t *service = obs_frontend_get_streaming_service();
	if (!service)
		return QString();
	const OBSDataAutoRelease settings = obs_service_get_settings(service);
	const QString name = text(obs_data_get_string(settings, "service"));
	if (!name.isEmpty())
		return name;
	// Without a "service" setting there is no provider name to read, so the service type decides.
	return text(obs_service_get_type(service)) == "whip_custom" ? QStringLiteral("WHIP")
								       : QStringLiteral("Custom");
}

QPushButton *broadcastButton(QWidget *widget)
{
	return widget ? widget->findChild<QPushButton *>(QStringLiteral("broadcastButton")) : nullptr;
}

QDialog *findDialog(QWidget *widget, const char *className)
{
	if (!widget)
		return nullptr;
	for (QDialog *dialog : widget->findChildren<QDialog *>()) {
		// The class name must match exactly, and a hidden dialog counts as not open.
		if (qstrcmp(dialog->metaObject()->className(), className) == 0 && dialog->isVisible())
			return dialog;
	}
	return nullptr;
}

bool settingsOpen(QWidget *widget)
{
	return findDialog(widget, "OBSBasicSettings") != nullptr;
}

// A message box is a window of its own, which QWidget::isAncestorOf does not
// look past: its parent chain is walked instead.
bool blockingMessage(QDialog *dialog)
{
	auto belongs = [dialog](const QWidget *widget) {
		for (; widget; widget = widget->parentWidget()) {
			if (widget == dialog)
				return true;
		}
		return false;
	};
	for (QWidget *widget : QApplication::topLevelWidgets()) {
		if (qobject_cast<QMessageBox *>(widget) && widget->isVisible() && (!dialog || belongs(widget)))
			return true;
	}
	return false;
}

} // namespace streaming

using namespace streaming;

Streaming::Streaming(QObject *parent)
	: QObject(parent),
	  clock(&QDateTime::currentMSecsSinceEpoch),
	  mainWindow(static_cast<QWidget *>(obs_frontend_get_main_window()))
{
	pollTimer.setInterval(500);
	connect(&pollTimer, &QTimer::timeout, this, [this] { poll(); });
}

Streaming::~Streaming() = default;

void Streaming::start()
{
	active = true;
	pollTimer.start();
}

void Streaming::shutdown()
{
	// Cleared first, because sync() and the deferred job and click callbacks return early once it
	// is false.
	active = false;
	stop();
	// pollTimer is a member without a parent, so the child search below does not find it and it is
	// stopped here.
	pollTimer.stop();
	broadcastOpening = false;
	if (job.value("status") == "running") {
		job["status"] = "failed";
		job["error"] = "OBS closed before setup finished.";
	}
	// The job bodies' own timers are the controller's direct children.
	for (QTimer *timer : findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
		timer->stop();
		timer->deleteLater();
	}
}

void Streaming::poll()
{
	const QJsonObject current = summary();
	if (current == lastSummary)
		return;
	lastSummary = current;
	if (changed)
		changed();
}

QJsonObject Streaming::summary()
{
	sync();
	const bool flow = broadcastFlow();
	QPushButton *button = broadcastButton(mainWindow);
	return {
		{"available", true},
		{"provider", serviceName()},
		{"profile", currentProfile()},
		{"revision", revision},
		{"broadcastManagement", flow},
		{"broadcastState", flow && button ? buttonState(button) : QStringLiteral("none")},
		{"starting", starting},
		{"error", startError},
		{"busy", job.value("status") == "running"},
		{"canChangeDestination", idle()},
		{"broadcastTitle", broadcastTitle},
	};
}

void Streaming::sync()
{
	if (!active)
		return;
	syncRevision();
	syncBroadcastWindow();
	// The window's appearance is what completes a job waiting for it. This has to follow
	// syncBroadcastWindow(), which reads broadcastOpening to decide whether the window was opened
	// here.
	if (broadcastOpening && broadcastDialog && job.value("status") == "running") {
		broadcastOpening = false;
		job["status"] = "complete";
	}
	if (starting)
		syncStartWatch();
}

void Streaming::syncRevision()
{
	QByteArray current = context().toUtf8();
	if (obs_service_t *service = obs_frontend_get_streaming_service()) {
		const OBSDataAutoRelease settings = obs_service_get_settings(service);
		if (settings)
			current += obs_data_get_json(settings);
	}
	if (current == fingerprint)
		return;
	// The revision is a fresh id, not a hash: going from profile A to B and back to A, with a sync
	// at each step, gives a third revision, and requests made against the first stay refused.
	fingerprint = current;
	revision = uid();
	broadcastTitle.clear();
}

void Streaming::syncBroadcastWindow()
{
	QDialog *found = findDialog(mainWindow, "OBSYoutubeActions");
	if (found == broadcastDialog.data())
		return;
	broadcastOpenedHere = broadcastOpening && found;
	broadcastDialog = found;
	// Row ids and the session belong to one window, so a request naming an earlier session no
	// longer matches in closeBroadcast().
	broadcastRows.clear();
	broadcastSession = uid();
}

void Streaming::syncStartWatch()
{
	// The deadline itself still counts as in time: a start at 1000000 ms is given up from 1090001
	// ms on. Testing this before the active check also ends the wait for a stream that never
	// becomes active.
	if (context() != startContext || clock() > startDeadline) {
		starting = false;
		startError = startFailedText;
		return;
	}
	if (!obs_frontend_streaming_active())
		return;
	QPushButton *button = broadcastButton(mainWindow);
	// Without a broadcast flow a running stream is enough; with one, the button must also report
	// "active".
	if (!broadcastFlow() || (button && buttonState(button) == "active")) {
		starting = false;
	} else if (button && buttonState(button) == "ready" && button->isEnabled() && !blockingMessage(nullptr)) {
		// Cleared before the click is queued, so the next sync() does not queue a second one.
		starting = false;
		scheduleBroadcastClick(button);
	}
}

// A prepared YouTube broadcast goes live with OBS's own button once the
// stream runs; the click waits a turn and re-checks that nothing changed.
void Streaming::scheduleBroadcastClick(QPushButton *button)
{
	QTimer::singleShot(0, this,
			   [this, target = QPointer<QPushButton>(button), generation = startGeneration,
			    expected = startContext] {
				   // stop() and a later afterStart() both raise startGeneration, which makes a
				   // click queued for an earlier start lapse.
				   if (!active || startGeneration != generation || context() != expected ||
				       !obs_frontend_streaming_active() || !target || !target->isEnabled() ||
				       buttonState(target) != "ready")
					   return;
				   target->click();
			   });
}

QJsonObject Streaming::begin(std::function<void()> body)
{
	if (job.value("status") == "running")
		fail("A streaming setup operation is already in progress.");
	job = QJsonObject{{"id", uid()}, {"status", "running"}};
	QTimer::singleShot(0, this, [this, body = std::move(body), id = job.value("id").toString()] {
		if (!active || job.value("id") != id || job.value("status") != "running")
			return;
		try {
			// Returning normally does not complete the job: the body, or something it set going,
			// must call finish() or leave broadcastOpening for sync() to settle. Otherwise the job
			// stays "running" and blocks the next one.
			body();
		} catch (const std::exception &error) {
			finish(QString::fromUtf8(error.what()));
		}
	});
	if (changed)
		changed();
	return {{"operation", job}};
}

void Streaming::finish(const QString &error)
{
	job["status"] = error.isEmpty() ? "complete" : "failed";
	if (!error.isEmpty())
		job["error"] = error;
	broadcastOpening = false;
	if (!active)
		return;
	// Takes in what the job changed, so listeners told below already see the new revision.
	sync();
	if (changed)
		changed();
}

void Streaming::beforeStart()
{
	sync();
	if (starting)
		fail("OBS is already starting this stream. Wait for it to finish.");
	if (job.value("status") == "running" || broadcastDialog || settingsOpen(mainWindow))
		fail("Finish streaming setup before starting.");
	if (broadcastFlow()) {
		QPushButton *button = broadcastButton(mainWindow);
		if (!button || !button->property("class").toString().contains("state-active"))
			fail("Prepare a YouTube broadcast first. Hold the Streaming panel to open setup.");
	}
	// Reached only when nothing refused, so a refused start keeps the previous error on show.
	startError.clear();
}

void Streaming::afterStart()
{
	++startGeneration;
	starting = true;
	startContext = context();
	startDeadline = clock() + startWindowMs;
}

void Streaming::stop()
{
	++startGeneration;
	starting = false;
	startError.clear();
}

bool Streaming::idle() const
{
	// starting covers the gap between the start request and the moment OBS reports the stream as
	// active.
	return !obs_frontend_streaming_active() && !obs_frontend_recording_active() &&
	       !obs_frontend_replay_buffer_active() && !obs_frontend_virtualcam_active() && !starting;
}

void Streaming::requireIdle() const
{
	if (!idle())
		fail("Stop streaming, recording, replay buffer and virtual camera before changing the streaming setup.");
}

void Streaming::requireRevision(const QJsonObject &request)
{
	// Catches a change made in OBS since the last poll, before the revisions are compared.
	sync();
	const QJsonValue given = request.value("revision");
	if ((given.isString() ? given.toString() : QString()) != revision)
		fail("The OBS streaming setup changed. Reload it before saving.");
}

QString Streaming::context() const
{
	// Server and key are left out, so editing them alters the revision but does not break off a
	// watched start.
	return currentProfile() + "\n" + serviceName();
}

bool Streaming::broadcastFlow() const
{
	// The slot is looked up by its signature at run time, so an OBS without it simply has no
	// broadcast flow.
	if (!mainWindow || mainWindow->metaObject()->indexOfMethod("SetupBroadcast()") < 0)
		return false;
	// isHidden() tells whether the button itself was hidden; isVisible() would also be false
	// whenever the main window is not shown.
	QPushButton *button = broadcastButton(mainWindow);
	return button && !button->isHidden() && serviceName().startsWith("YouTube");
}
