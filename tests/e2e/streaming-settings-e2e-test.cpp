// The tablet's stream settings go through OBS's own Settings window: OBS
// itself validates, stores and applies the destination, and a listed service
// gets a profile of its own. The key is only ever typed into OBS's field; a
// real RTMP ingest confirms which key OBS streams with.

#include "obs-websocket-client.h"
#include "streaming-setup-support.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QUuid>

using namespace e2e;

namespace {

constexpr quint16 webSocketPort = 4468;
constexpr quint16 tabletPort = 4456;
const char *const listedServer = "rtmp://live.restream.io/live";

QString secret(const char *prefix)
{
	return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

class StreamSettingsE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ingest = new RtmpIngest;
		ASSERT_TRUE(ingest->start()) << ingest->log().toStdString();
		ObsOptions options;
		options.webSocketPort = webSocketPort;
		obs = new ObsSession(options);
		writeStreamingProfiles(*obs, ingest->url() + "/old", oldKey, backupKey);
		ASSERT_TRUE(obs->start()) << obs->logTail().toStdString();
		observer = new ObsWebSocket;
		ASSERT_TRUE(observer->connect(webSocketPort)) << observer->error().toStdString();
		events = new EventStream(tabletPort);
		ASSERT_TRUE(events->open());
		tablet = new RecordingTablet(tabletPort);
	}
	static void TearDownTestSuite()
	{
		delete tablet;
		delete events;
		delete observer;
		delete obs;
		delete ingest;
	}

	// Runs a job with the current revision and waits until it has ended.
	static QJsonObject runJob(QJsonObject command)
	{
		command["action"] = "streamingSetup";
		command["revision"] = tablet->status()["summary"].toObject()["revision"];
		const HttpReply reply = tablet->command(command);
		EXPECT_EQ(reply.json()["operation"].toObject()["status"], QJsonValue("running")) << reply.body.toStdString();
		QJsonObject job;
		waitUntil(
			[&] {
				job = tablet->status()["job"].toObject();
				return job["status"] != QJsonValue("running");
			},
			20000);
		return job;
	}

	static QJsonObject streamService() { return observer->request("GetStreamServiceSettings").data; }
	static QJsonValue server() { return streamService()["streamServiceSettings"].toObject()["server"]; }
	static QString currentProfile() { return observer->request("GetProfileList").data["currentProfileName"].toString(); }
	static bool settingsWindowOpen() { return obs->helper("window OBSBasicSettings")["open"].toBool(); }

	static inline RtmpIngest *ingest = nullptr;
	static inline ObsSession *obs = nullptr;
	static inline ObsWebSocket *observer = nullptr;
	static inline EventStream *events = nullptr;
	static inline RecordingTablet *tablet = nullptr;
	static inline const QString oldKey = secret("old-");
	static inline const QString backupKey = secret("twitch-");
	static inline const QString key = secret("key-");
	static inline const QString listedKey = secret("listed-");
};

} // namespace

TEST_F(StreamSettingsE2E, CustomServerAndKeyGoThroughOBSSettingsWindowAndOBSStreamsWithThem)
{
	const QJsonObject job = runJob({{"operation", "saveService"},
					{"provider", "Custom"},
					{"server", ingest->url()},
					{"key", key},
					{"useAuth", false}});
	EXPECT_EQ(job["status"], QJsonValue("complete")) << job["error"].toString().toStdString();
	EXPECT_FALSE(job.contains("previousProfile"));
	EXPECT_EQ(streamService()["streamServiceType"], QJsonValue("rtmp_custom"));
	EXPECT_EQ(server(), QJsonValue(ingest->url()));
	EXPECT_TRUE(waitUntil([] { return !settingsWindowOpen(); }, 5000)) << "OK closed OBS's window";

	const HttpReply start = tablet->command({{"action", "stream"}, {"enabled", true}});
	ASSERT_EQ(start.status, 200) << start.body.toStdString();
	EXPECT_TRUE(waitUntil([&] { return ingest->log().contains("publish: name='" + key.toUtf8() + "'"); }, 15000))
		<< ingest->log().toStdString();
	// A stop is only taken once OBS reports its output active.
	EXPECT_TRUE(waitUntil([] { return observer->request("GetStreamStatus").data["outputActive"].toBool(); }, 10000));
	EXPECT_TRUE(waitUntil([] { return !tablet->status()["summary"].toObject()["starting"].toBool(); }, 10000));
	EXPECT_EQ(tablet->command({{"action", "stream"}, {"enabled", false}}).status, 200);
	EXPECT_TRUE(waitUntil([] { return tablet->status()["summary"].toObject()["canChangeDestination"].toBool(); },
			      10000))
		<< "OBS's stream output has stopped";
}

TEST_F(StreamSettingsE2E, ListedServiceGetsItsOwnProfileAndUseProfileReturnsToTheCustomServer)
{
	const QString previous = currentProfile();
	const QJsonObject job = runJob(
		{{"operation", "saveService"}, {"provider", "Restream.io"}, {"server", listedServer}, {"key", listedKey}});
	EXPECT_EQ(job["status"], QJsonValue("complete")) << job["error"].toString().toStdString();
	EXPECT_EQ(job["previousProfile"], QJsonValue(previous));
	EXPECT_EQ(currentProfile(), QStringLiteral("Tavren \u00b7 Restream.io"));
	const QJsonObject listed = streamService();
	EXPECT_EQ(listed["streamServiceType"], QJsonValue("rtmp_common"));
	EXPECT_EQ(listed["streamServiceSettings"].toObject()["service"], QJsonValue("Restream.io"));
	EXPECT_EQ(server(), QJsonValue(listedServer));

	const QJsonObject back = runJob({{"operation", "useProfile"}, {"profile", previous}});
	EXPECT_EQ(back["status"], QJsonValue("complete")) << back["error"].toString().toStdString();
	EXPECT_EQ(currentProfile(), previous);
	EXPECT_EQ(server(), QJsonValue(ingest->url()));
}

TEST_F(StreamSettingsE2E, ServerOutsideTheServicesListFailsAndLeavesOBSWindowOpen)
{
	const QString previous = currentProfile();
	const QJsonObject job = runJob({{"operation", "saveService"},
					{"provider", "Restream.io"},
					{"server", ingest->url()},
					{"key", listedKey}});
	EXPECT_EQ(job["status"], QJsonValue("failed"));
	EXPECT_EQ(job["error"], QJsonValue("Choose a server from the provider's available OBS servers."));
	EXPECT_TRUE(settingsWindowOpen());
	ASSERT_EQ(obs->helper("cancel OBSBasicSettings")["ok"], QJsonValue(true));
	EXPECT_TRUE(waitUntil([] { return !settingsWindowOpen(); }, 5000));
	// The provider profile made for the attempt stays; the tablet can go back.
	EXPECT_EQ(currentProfile(), QStringLiteral("Tavren \u00b7 Restream.io 2"));
	EXPECT_EQ(job["previousProfile"], QJsonValue(previous));
	EXPECT_EQ(runJob({{"operation", "useProfile"}, {"profile", previous}})["status"], QJsonValue("complete"));
}

// OBS's broadcast window (a stand-in opened from OBS's real broadcast button,
// as Debian's OBS has no account integration) read, filled and saved from the
// tablet, for a service OBS manages broadcasts for.
TEST_F(StreamSettingsE2E, BroadcastWindowIsOpenedDescribedAndPreparedFromTheTablet)
{
	const QString previous = currentProfile();
	const QJsonObject saved = runJob({{"operation", "saveService"},
					  {"provider", "YouTube - RTMPS"},
					  {"server", "rtmps://a.rtmps.youtube.com:443/live2"},
					  {"key", listedKey}});
	ASSERT_EQ(saved["status"], QJsonValue("complete")) << saved["error"].toString().toStdString();
	ASSERT_EQ(obs->helper("broadcast-button")["ok"], QJsonValue(true));
	EXPECT_TRUE(waitUntil([] { return tablet->status()["summary"].toObject()["broadcastManagement"].toBool(); }, 3000));

	const QJsonObject opened = runJob({{"operation", "openBroadcast"}});
	EXPECT_EQ(opened["status"], QJsonValue("complete")) << opened["error"].toString().toStdString();
	const QJsonObject window = tablet->status()["broadcast"].toObject();
	EXPECT_TRUE(window["open"].toBool());
	const QJsonArray rows = window["events"].toArray();
	ASSERT_EQ(rows.size(), 2);
	EXPECT_EQ(rows[0].toObject()["text"], QJsonValue("Morning show\nTomorrow 09:00"));
	EXPECT_EQ(window["privacyBox"].toArray().size(), 3);

	QJsonObject fields = window["fields"].toObject();
	fields["title"] = "Friday rehearsal";
	fields["madeForKids"] = "no";
	fields["privacyBox"] = "unlisted";
	const QJsonObject prepared =
		runJob({{"operation", "prepareBroadcast"}, {"session", window["session"]}, {"mode", "create"}, {"fields", fields}});
	EXPECT_EQ(prepared["status"], QJsonValue("complete")) << prepared["error"].toString().toStdString();
	EXPECT_FALSE(tablet->status()["broadcast"].toObject()["open"].toBool());
	const QJsonObject summary = tablet->status()["summary"].toObject();
	EXPECT_EQ(summary["broadcastTitle"], QJsonValue("Friday rehearsal"));
	EXPECT_EQ(summary["broadcastState"], QJsonValue("ready"));

	// Opened from the tablet, closed from it; one opened at the screen stays.
	EXPECT_EQ(runJob({{"operation", "openBroadcast"}})["status"], QJsonValue("complete"));
	const QJsonValue session = tablet->status()["broadcast"].toObject()["session"];
	tablet->command({{"action", "streamingSetup"}, {"operation", "closeBroadcast"}, {"session", session}});
	EXPECT_TRUE(waitUntil([] { return !tablet->status()["broadcast"].toObject()["open"].toBool(); }, 3000));
	ASSERT_EQ(obs->helper("click-broadcast-button")["ok"], QJsonValue(true));
	EXPECT_TRUE(waitUntil([] { return tablet->status()["broadcast"].toObject()["open"].toBool(); }, 3000));
	const QJsonValue userSession = tablet->status()["broadcast"].toObject()["session"];
	tablet->command({{"action", "streamingSetup"}, {"operation", "closeBroadcast"}, {"session", userSession}});
	waitUntil([] { return false; }, 500);
	EXPECT_TRUE(tablet->status()["broadcast"].toObject()["open"].toBool());
	ASSERT_EQ(obs->helper("cancel OBSYoutubeActions")["ok"], QJsonValue(true));
	EXPECT_EQ(runJob({{"operation", "useProfile"}, {"profile", previous}})["status"], QJsonValue("complete"));
}

// Last: the secrets went nowhere but OBS's own fields, and OBS stops cleanly.
TEST_F(StreamSettingsE2E, SecretsStayInOBSAndItStopsCleanly)
{
	QByteArray seen = tablet->received();
	for (const StreamEvent &event : events->events())
		seen += event.data;
	QFile settings(obs->configDir() + "/plugin_config/tavren-obs/settings.json");
	ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
	seen += settings.readAll();
	const ObsExit end = obs->stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs->logTail().toStdString();
	seen += obs->log().toUtf8();
	for (const QString &secret : {oldKey, key, listedKey})
		EXPECT_FALSE(seen.contains(secret.toUtf8())) << secret.toStdString();
}
