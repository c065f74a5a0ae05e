#include "streaming-setup-support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace e2e {

namespace {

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

	QFile main(profiles + "Tavren_E2E/basic.ini");
	if (!main.open(QIODevice::ReadOnly))
		qFatal("the session wrote no profile");
	QByteArray ini = main.readAll();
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

} // namespace e2e
