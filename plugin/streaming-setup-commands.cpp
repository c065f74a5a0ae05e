/*
 * Answers one tablet request at a time: command() refuses until the controller is active, brings
 * the observed OBS state up to date, then picks a handler by the request's "operation" text.
 * Handlers that only read reply at once. Those that change the set-up check the request's revision
 * and hand the work to begin(), so their reply carries a running job whose outcome is read from
 * "job" in a later catalog or status reply. Refusals leave here as exceptions thrown by fail().
 */
#include "streaming-setup.h"

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <QApplication>
#include <QJsonDocument>

#include <utility>

using namespace streaming;

namespace {

// OBS's current streaming service's settings, held only while a request is
// compared against them.
QJsonObject storedService()
{
	obs_service_t *service = obs_frontend_get_streaming_service();
	if (!service)
		return QJsonObject();
	// The settings come with a reference of their own, which the wrapper releases on return; the
	// service itself is only borrowed and must not be released.
	const OBSDataAutoRelease settings = obs_service_get_settings(service);
	return settings ? QJsonDocument::fromJson(obs_data_get_json(settings)).object() : QJsonObject();
}

} // namespace

QJsonObject Streaming::command(const QJsonObject &request)
{
	if (!active || !mainWindow)
		fail("OBS is not ready for streaming setup.");
	sync();
	using Handler = QJsonObject (*)(Streaming &, const QJsonObject &);
	static const std::pair<const char *, Handler> handlers[] = {
		{"catalog",
		 [](Streaming &self, const QJsonObject &) {
			 return QJsonObject{{"providers", self.providers()},
					    {"profiles", self.profiles()},
					    {"summary", self.summary()},
					    {"job", self.job}};
		 }},
		{"details", [](Streaming &self, const QJsonObject &r) { return self.details(textOf(r, "provider")); }},
		{"status", [](Streaming &self, const QJsonObject &) { return self.status(); }},
		{"openBroadcast",
		 [](Streaming &self, const QJsonObject &r) {
			 self.requireRevision(r);
			 return self.begin([&self] { self.openBroadcast(); });
		 }},
		{"prepareBroadcast",
		 [](Streaming &self, const QJsonObject &r) {
			 self.requireRevision(r);
			 // The body runs on a later event-loop turn, when the caller's request may be gone, so
			 // r is captured by value.
			 return self.begin([&self, r] { self.prepareBroadcast(r); });
		 }},
		{"saveService", [](Streaming &self, const QJsonObject &r) { return self.saveService(r); }},
		{"useProfile", [](Streaming &self, const QJsonObject &r) { return self.useProfile(r); }},
		{"closeBroadcast", [](Streaming &self, const QJsonObject &r) { return self.closeBroadcast(r); }},
	};
	const QString operation = textOf(request, "operation");
	for (const auto &[name, handler] : handlers) {
		if (operation == QLatin1String(name))
			return handler(*this, request);
	}
	fail("Unknown streaming setup action.");
}

QJsonObject Streaming::status()
{
	// A braced list is evaluated left to right: the sync() inside summary() has run before job is
	// copied.
	return QJsonObject{{"summary", summary()}, {"job", job}, {"broadcast", broadcast()}};
}

QJsonObject Streaming::saveService(const QJsonObject &request)
{
	requireRevision(request);
	requireIdle();
	const QJsonObject provider = details(textOf(request, "provider"));
	// A request that changes nothing gets a plain ok without "operation", so no job is started and
	// no OBS window opens.
	if (!serviceRequestChanges(request, provider, serviceName(), storedService()))
		return QJsonObject{{"ok", true}};
	return begin([this, request] { applyService(request); });
}

QJsonObject Streaming::useProfile(const QJsonObject &request)
{
	requireRevision(request);
	requireIdle();
	if (broadcastDialog || QApplication::activeModalWidget() || settingsOpen(mainWindow) ||
	    blockingMessage(nullptr))
		fail("Finish the open OBS dialog before changing profiles.");
	const QString name = textOf(request, "profile");
	const bool byProvider = request.contains("provider");
	bool listed = false;
	for (const QJsonValue &entry : profiles()) {
		const QJsonObject profile = entry.toObject();
		// Name and provider must match within the same entry; a request without "provider" is
		// matched by name alone.
		listed = listed || (profile.value("name") == name &&
				    (!byProvider || profile.value("provider") == request.value("provider")));
	}
	if (!listed)
		fail("This OBS profile is no longer available for that provider.");
	return begin([this, name, request] { switchProfile(name, request); });
}

void Streaming::switchProfile(const QString &profile, const QJsonObject &request)
{
	// Checked again because OBS may have changed between useProfile() and this deferred turn.
	requireRevision(request);
	requireIdle();
	obs_frontend_save_streaming_service();
	obs_frontend_set_current_profile(profile.toUtf8().constData());
	// The switch call reports no result, so success is judged by reading the profile name back.
	if (currentProfile() != profile)
		fail("OBS could not switch profiles. Check its dialog.");
	finish(QString());
}

QJsonObject Streaming::closeBroadcast(const QJsonObject &request)
{
	if (job.value("status") == "running")
		fail("Wait for OBS to finish preparing the broadcast.");
	// A window the user opened on the computer, or one showing its own
	// message, stays open.
	if (broadcastOpenedHere && broadcastDialog && request.value("session") == QJsonValue(broadcastSession) &&
	    !blockingMessage(broadcastDialog))
		broadcastDialog->reject();
	// The reply is ok even when no window was closed, for example for an outdated session.
	return QJsonObject{{"ok", true}};
}
