// The tablet's stream settings go through OBS's own Settings window: OBS
// itself validates, stores and applies the destination, and a listed service
// gets a profile of its own. The key is only ever typed into OBS's field; a
// real RTMP ingest confirms which key OBS streams with.

#include "obs-websocket-client.h"
#include "streaming-setup-support.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace e2e;

namespace {

constexpr quint16 webSocketPort = 4468;
const char *const listedServer = "rtmp://live.restream.io/live";
const char *const youTubeServer = "rtmps://a.rtmps.youtube.com:443/live2";

class StreamSettingsE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ObsOptions options;
		options.webSocketPort = webSocketPort;
		const auto profiles = [](StreamingRig &started) {
			writeStreamingProfiles(*started.obs, started.ingest->url() + "/old", oldKey, backupKey);
		};
		ASSERT_EQ(rig.start(options, true, profiles), QString());
	}
	static void TearDownTestSuite() { rig.stop(); }

	// Runs a job with the current revision and waits until it has ended.
	static QJsonObject runJob(QJsonObject command)
	{
		command["action"] = "streamingSetup";
		command["revision"] = rig.tablet->status()["summary"].toObject()["revision"];
		const HttpReply reply = rig.tablet->command(command);
		EXPECT_EQ(reply.json()["operation"].toObject()["status"], QJsonValue("running")) << reply.body.toStdString();
		return rig.tablet->endedJob(20000);
	}

	// Saves the YouTube service through OBS's window and shows OBS's
	// broadcast button for it.
	static void saveYouTube()
	{
		const QJsonObject saved = runJob({{"operation", "saveService"},
						  {"provider", "YouTube - RTMPS"},
						  {"server", youTubeServer},
						  {"key", listedKey}});
		ASSERT_EQ(saved["status"], QJsonValue("complete")) << saved["error"].toString().toStdString();
		ASSERT_EQ(rig.obs->helper("broadcast-button")["ok"], QJsonValue(true));
		EXPECT_TRUE(waitUntil([] { return summary()["broadcastManagement"].toBool(); }, 3000));
	}
	// Opens OBS's broadcast window from the tablet and describes it.
	static QJsonObject openBroadcast()
	{
		const QJsonObject opened = runJob({{"operation", "openBroadcast"}});
		EXPECT_EQ(opened["status"], QJsonValue("complete")) << opened["error"].toString().toStdString();
		return rig.tablet->status()["broadcast"].toObject();
	}
	// Fills the open window as a new unlisted broadcast that waits for its
	// start (auto-start off) and saves it.
	static QJsonObject prepareBroadcast(const QJsonObject &window, const QString &title)
	{
		QJsonObject fields = window["fields"].toObject();
		fields["title"] = title;
		fields["madeForKids"] = "no";
		fields["privacyBox"] = "unlisted";
		fields["checkAutoStart"] = false;
		return runJob({{"operation", "prepareBroadcast"},
			       {"session", window["session"]},
			       {"mode", "create"},
			       {"fields", fields}});
	}

	static QJsonObject summary() { return rig.tablet->status()["summary"].toObject(); }
	static QJsonObject streamService() { return rig.observer->request("GetStreamServiceSettings").data; }
	static QJsonValue server() { return streamService()["streamServiceSettings"].toObject()["server"]; }
	static QString currentProfile() { return rig.currentProfile(); }
	static bool settingsWindowOpen() { return rig.obs->helper("window OBSBasicSettings")["open"].toBool(); }

	static inline StreamingRig rig;
	static inline const QString oldKey = secret("old-");
	static inline const QString backupKey = secret("twitch-");
	static inline const QString key = secret("key-");
	static inline const QString listedKey = secret("listed-");
	static inline const QString liveKey = secret("live-");
};

} // namespace

TEST_F(StreamSettingsE2E, CustomServerAndKeyGoThroughOBSSettingsWindowAndOBSStreamsWithThem)
{
	const QJsonObject job = runJob({{"operation", "saveService"},
					{"provider", "Custom"},
					{"server", rig.ingest->url()},
					{"key", key},
					{"useAuth", false}});
	EXPECT_EQ(job["status"], QJsonValue("complete")) << job["error"].toString().toStdString();
	EXPECT_FALSE(job.contains("previousProfile"));
	EXPECT_EQ(streamService()["streamServiceType"], QJsonValue("rtmp_custom"));
	EXPECT_EQ(server(), QJsonValue(rig.ingest->url()));
	EXPECT_TRUE(waitUntil([] { return !settingsWindowOpen(); }, 5000)) << "OK closed OBS's window";

	const HttpReply start = rig.tablet->command({{"action", "stream"}, {"enabled", true}});
	ASSERT_EQ(start.status, 200) << start.body.toStdString();
	EXPECT_TRUE(waitUntil([&] { return rig.ingest->log().contains("publish: name='" + key.toUtf8() + "'"); }, 15000))
		<< rig.ingest->log().toStdString();
	// A stop is only taken once OBS reports its output active.
	EXPECT_TRUE(waitUntil([] { return rig.observer->request("GetStreamStatus").data["outputActive"].toBool(); }, 10000));
	EXPECT_TRUE(waitUntil([] { return !rig.tablet->status()["summary"].toObject()["starting"].toBool(); }, 10000));
	EXPECT_EQ(rig.tablet->command({{"action", "stream"}, {"enabled", false}}).status, 200);
	EXPECT_TRUE(waitUntil([] { return rig.tablet->status()["summary"].toObject()["canChangeDestination"].toBool(); },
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
	EXPECT_EQ(server(), QJsonValue(rig.ingest->url()));
}

TEST_F(StreamSettingsE2E, ServerOutsideTheServicesListFailsAndLeavesOBSWindowOpen)
{
	const QString previous = currentProfile();
	const QJsonObject job = runJob({{"operation", "saveService"},
					{"provider", "Restream.io"},
					{"server", rig.ingest->url()},
					{"key", listedKey}});
	EXPECT_EQ(job["status"], QJsonValue("failed"));
	EXPECT_EQ(job["error"], QJsonValue("Choose a server from the provider's available OBS servers."));
	EXPECT_TRUE(settingsWindowOpen());
	ASSERT_EQ(rig.obs->helper("cancel OBSBasicSettings")["ok"], QJsonValue(true));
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
	saveYouTube();

	const QJsonObject window = openBroadcast();
	EXPECT_TRUE(window["open"].toBool());
	const QJsonArray rows = window["events"].toArray();
	ASSERT_EQ(rows.size(), 2);
	EXPECT_EQ(rows[0].toObject()["text"], QJsonValue("Morning show\nTomorrow 09:00"));
	EXPECT_EQ(window["privacyBox"].toArray().size(), 3);

	const QJsonObject prepared = prepareBroadcast(window, "Friday rehearsal");
	EXPECT_EQ(prepared["status"], QJsonValue("complete")) << prepared["error"].toString().toStdString();
	EXPECT_FALSE(rig.tablet->status()["broadcast"].toObject()["open"].toBool());
	EXPECT_EQ(summary()["broadcastTitle"], QJsonValue("Friday rehearsal"));
	EXPECT_EQ(summary()["broadcastState"], QJsonValue("ready"));

	// Opened from the tablet, closed from it; one opened at the screen stays.
	EXPECT_EQ(runJob({{"operation", "openBroadcast"}})["status"], QJsonValue("complete"));
	const QJsonValue session = rig.tablet->status()["broadcast"].toObject()["session"];
	rig.tablet->command({{"action", "streamingSetup"}, {"operation", "closeBroadcast"}, {"session", session}});
	EXPECT_TRUE(waitUntil([] { return !rig.tablet->status()["broadcast"].toObject()["open"].toBool(); }, 3000));
	ASSERT_EQ(rig.obs->helper("click-broadcast-button")["ok"], QJsonValue(true));
	EXPECT_TRUE(waitUntil([] { return rig.tablet->status()["broadcast"].toObject()["open"].toBool(); }, 3000));
	const QJsonValue userSession = rig.tablet->status()["broadcast"].toObject()["session"];
	rig.tablet->command({{"action", "streamingSetup"}, {"operation", "closeBroadcast"}, {"session", userSession}});
	waitUntil([] { return false; }, 500);
	EXPECT_TRUE(rig.tablet->status()["broadcast"].toObject()["open"].toBool());
	ASSERT_EQ(rig.obs->helper("cancel OBSYoutubeActions")["ok"], QJsonValue(true));
	EXPECT_EQ(runJob({{"operation", "useProfile"}, {"profile", previous}})["status"], QJsonValue("complete"));
}

// A prepared broadcast that waits for its start goes live through OBS's
// broadcast button once OBS streams: the plug-in clicks it exactly once. The service's own servers are
// out of reach here, so the rig points it at the local ingest through
// obs-websocket before the broadcast is prepared, as that change renews the
// revision and forgets a prepared title.
TEST_F(StreamSettingsE2E, PreparedBroadcastGoesLiveWithOneClickOnceOBSStreams)
{
	const QString previous = currentProfile();
	saveYouTube();
	const ObsResponse pointed = rig.observer->request(
		"SetStreamServiceSettings",
		{{"streamServiceType", "rtmp_common"},
		 {"streamServiceSettings", QJsonObject{{"server", rig.ingest->url()}, {"key", liveKey}}}});
	ASSERT_TRUE(pointed.ok) << pointed.comment.toStdString();
	EXPECT_EQ(streamService()["streamServiceSettings"].toObject()["service"], QJsonValue("YouTube - RTMPS"));

	const QJsonObject prepared = prepareBroadcast(openBroadcast(), "Live rehearsal");
	ASSERT_EQ(prepared["status"], QJsonValue("complete")) << prepared["error"].toString().toStdString();
	ASSERT_EQ(summary()["broadcastState"], QJsonValue("ready"));
	const int opening = rig.obs->helper("broadcast-clicks")["clicks"].toInt();

	const HttpReply start = rig.tablet->command({{"action", "stream"}, {"enabled", true}});
	ASSERT_EQ(start.status, 200) << start.body.toStdString();
	EXPECT_TRUE(waitUntil([] { return rig.ingest->log().contains("publish: name='" + liveKey.toUtf8() + "'"); }, 15000))
		<< rig.ingest->log().toStdString();
	EXPECT_TRUE(waitUntil([] { return summary()["broadcastState"] == QJsonValue("active"); }, 10000));
	const QJsonObject live = summary();
	EXPECT_FALSE(live["starting"].toBool());
	EXPECT_EQ(live["error"], QJsonValue(QString()));
	// Long enough for several polls that could click again.
	waitUntil([] { return false; }, 1500);
	const QJsonObject button = rig.obs->helper("broadcast-clicks");
	EXPECT_EQ(button["clicks"].toInt(), opening + 1) << "one click took the broadcast live";
	EXPECT_EQ(button["broadcastState"], QJsonValue("active"));
	EXPECT_TRUE(rig.obs->log().contains("[tavren-test] broadcast live"));

	EXPECT_TRUE(waitUntil([] { return rig.observer->request("GetStreamStatus").data["outputActive"].toBool(); }, 10000));
	EXPECT_EQ(rig.tablet->command({{"action", "stream"}, {"enabled", false}}).status, 200);
	EXPECT_TRUE(waitUntil([] { return summary()["canChangeDestination"].toBool(); }, 10000))
		<< "OBS's stream output has stopped";
	EXPECT_EQ(runJob({{"operation", "useProfile"}, {"profile", previous}})["status"], QJsonValue("complete"));
}

// Last: the secrets went nowhere but OBS's own fields, and OBS stops cleanly.
TEST_F(StreamSettingsE2E, SecretsStayInOBSAndItStopsCleanly)
{
	const ObsExit end = rig.obs->stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << rig.obs->logTail().toStdString();
	const QByteArray seen = rig.disclosed();
	for (const QString &secret : {oldKey, key, listedKey, liveKey})
		EXPECT_FALSE(seen.contains(secret.toUtf8())) << secret.toStdString();
}
