/*
 * Provides what the streaming suites run on: profile files written to disk before OBS starts, a
 * tablet that keeps its replies, and the rig that brings the parts up and down.
 * StreamingRig::start() creates each part only after those it depends on and returns at the first
 * failure, leaving the later pointers empty. Callers therefore check its result before they use
 * the rig. disclosed() later joins the recorded replies with events, settings and log for the
 * search for secrets.
 */
#include "streaming-setup-support.h"

#include "wait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

namespace e2e {

namespace {

// Ends the whole test program on failure, since no test could say anything useful without its
// profile.
void writeJson(const QString &path, const QJsonObject &object)
{
	QDir().mkpath(QFileInfo(path).path());
	QFile file(path);
	if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) <= 0)
		qFatal("cannot write %s", qPrintable(path));
}

} // namespace

void writeStreamingProfiles(const ObsSession &obs, const QString &ingestUrl, const QString &key,
			    const QString &backupKey)
{
	const QString profiles = obs.configDir() + "/basic/profiles/";
	writeJson(profiles + "Tavren_E2E/service.json",
		  {{"type", "rtmp_custom"},
		   {"settings", QJsonObject{{"server", ingestUrl}, {"key", key}, {"use_auth", false}, {"bwtest", false}}}});

	// The backup is a copy of the main profile's basic.ini, so the session must have written that
	// file already.
	QFile main(profiles + "Tavren_E2E/basic.ini");
	if (!main.open(QIODevice::ReadOnly))
		qFatal("the session wrote no profile");
	QByteArray ini = main.readAll();
	// Turns "Name=Tavren E2E" into "Name=Backup Twitch"; without a match both profiles would carry
	// the same name.
	ini.replace("Name=" + QByteArray(mainProfile), "Name=" + QByteArray(backupProfile));
	QDir().mkpath(profiles + "Backup_Twitch");
	QFile backup(profiles + "Backup_Twitch/basic.ini");
	if (!backup.open(QIODevice::WriteOnly) || backup.write(ini) != ini.size())
		qFatal("cannot write the backup profile");
	writeJson(profiles + "Backup_Twitch/service.json",
		  {{"type", "rtmp_common"},
		   {"settings", QJsonObject{{"service", "Twitch"}, {"server", "auto"}, {"key", backupKey}}}});
}

HttpReply RecordingTablet::command(const QJsonObject &command, int timeoutMs)
{
	const HttpReply reply = client.command(command, timeoutMs);
	// The line break keeps a search from matching across the end of one reply and the start of the
	// next.
	bodies += reply.body + '\n';
	return reply;
}

QJsonObject RecordingTablet::state()
{
	const HttpReply reply = client.get("/state");
	bodies += reply.body + '\n';
	return reply.json();
}

QJsonObject RecordingTablet::status()
{
	return command({{"action", "streamingSetup"}, {"operation", "status"}}).json();
}

QJsonObject RecordingTablet::endedJob(int timeoutMs)
{
	QJsonObject job;
	waitUntil(
		[&] {
			job = status()["job"].toObject();
			// A reply without a job also ends the wait, and an empty object is returned.
			return job["status"] != QJsonValue("running");
		},
		timeoutMs);
	return job;
}

QString secret(const char *prefix)
{
	// Id128 gives 32 hex digits without braces or hyphens, so "key-" grows to 36 characters.
	return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

QString StreamingRig::currentProfile() const
{
	return observer->request("GetProfileList").data["currentProfileName"].toString();
}

QString StreamingRig::start(const ObsOptions &options, bool withIngest,
			   const std::function<void(StreamingRig &)> &prepare)
{
	if (withIngest) {
		ingest = std::make_unique<RtmpIngest>();
		if (!ingest->start())
			return "the ingest did not start: " + QString::fromUtf8(ingest->log());
	}
	obs = std::make_unique<ObsSession>(options);
	if (prepare)
		prepare(*this);
	if (!obs->start())
		return obs->logTail();
	observer = std::make_unique<ObsWebSocket>();
	if (!observer->connect(options.webSocketPort))
		return observer->error();
	events = std::make_unique<EventStream>(tabletPort);
	if (!events->open())
		return "the tablet's event stream did not open";
	tablet = std::make_unique<RecordingTablet>(tabletPort);
	return QString();
}

QByteArray StreamingRig::disclosed() const
{
	QByteArray seen = tablet->received();
	for (const StreamEvent &event : events->events())
		seen += event.data + '\n';
	QFile settings(obs->configDir() + "/plugin_config/tavren-obs/settings.json");
	if (!settings.open(QIODevice::ReadOnly))
		qFatal("the plug-in wrote no settings file");
	return seen + settings.readAll() + obs->log().toUtf8();
}

void StreamingRig::stop()
{
	// Clients go before the servers they talk to. Resetting an empty pointer does nothing, so this
	// also works after a start that failed halfway.
	tablet.reset();
	events.reset();
	observer.reset();
	obs.reset();
	ingest.reset();
}

} // namespace e2e
