// The tablet's streaming set-up in Debian's real OBS: OBS's own service
// list and profiles, a profile switch seen by obs-websocket's observer, and
// a stream start received by a real RTMP ingest.

#include "obs-websocket-client.h"
#include "streaming-setup-support.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace e2e;

namespace {

// Drives the streaming set-up of one running OBS that the whole suite shares, and checks each
// effect from outside: through obs-websocket, the tablet's events and the ingest. Commands that
// change the set-up carry the current revision, and those that start a job go through runJob(),
// which waits for its end. Since the rig keeps its state between tests, each test has to leave the
// main profile current and the outputs idle. The last test searches what all the earlier ones
// gathered, so the order of the tests matters.
constexpr quint16 webSocketPort = 4455;

QJsonObject setup(const char *operation, QJsonObject command = {})
{
	command["action"] = "streamingSetup";
	command["operation"] = operation;
	return command;
}

// GoogleTest makes a new fixture object for each test, so the rig and the secrets are static to
// outlive a single one.
class StreamingSetupE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ObsOptions options;
		options.webSocketPort = webSocketPort;
		// start() calls this once the ingest runs and the session object exists, but before OBS
		// starts; only then is the ingest's address known and are OBS's files still free to be
		// written.
		const auto profiles = [](StreamingRig &started) {
			writeStreamingProfiles(*started.obs, started.ingest->url(), key, backupKey);
		};
		ASSERT_EQ(rig.start(options, true, profiles), QString());
	}
	static void TearDownTestSuite() { rig.stop(); }

	static QJsonObject summary() { return rig.tablet->status()["summary"].toObject(); }
	// Asks the plug-in anew at each call, so a command built with it carries the revision of that
	// moment.
	static QString revision() { return summary()["revision"].toString(); }

	// Runs a job-starting operation and waits for its job to end.
	static QJsonObject runJob(const QJsonObject &command)
	{
		// A command that finds nothing to change answers without an "operation" and would fail
		// here. When the time runs out the returned job still says "running", so callers check its
		// status themselves.
		const HttpReply reply = rig.tablet->command(command);
		EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
		EXPECT_EQ(reply.json()["operation"].toObject()["status"], QJsonValue("running"));
		return rig.tablet->endedJob(10000);
	}

	static QString currentProfile() { return rig.currentProfile(); }

	static inline StreamingRig rig;
	static inline const QString key = secret("key-");
	static inline const QString backupKey = secret("twitch-");
};

} // namespace

TEST_F(StreamingSetupE2E, CatalogListsObsServicesAndItsProfiles)
{
	const HttpReply reply = rig.tablet->command(setup("catalog"));
	ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
	const QJsonObject catalog = reply.json();

	QStringList ids;
	for (const QJsonValue &provider : catalog["providers"].toArray())
		ids << provider["id"].toString();
	EXPECT_GT(ids.size(), 20) << "every service OBS knows, not only its common ones";
	EXPECT_TRUE(ids.contains("Twitch"));
	EXPECT_TRUE(ids.contains("YouTube - RTMPS"));
	// Custom comes last, or last but one when WHIP follows it: with 30 ids ending in WHIP the
	// expected index is 30 - 1 - 1 = 28, otherwise 29.
	EXPECT_EQ(ids.indexOf("Custom"), ids.size() - 1 - (ids.last() == "WHIP" ? 1 : 0));

	QJsonArray profiles = catalog["profiles"].toArray();
	ASSERT_EQ(profiles.size(), 2);
	// Whole objects are compared, so an extra or missing field in an entry fails the test as well,
	// while the order of the profiles is left open.
	const QJsonObject main{{"name", mainProfile}, {"provider", "Custom"}, {"current", true}};
	const QJsonObject backup{{"name", backupProfile}, {"provider", "Twitch"}, {"current", false}};
	EXPECT_TRUE(profiles.contains(main)) << QJsonDocument(profiles).toJson().toStdString();
	EXPECT_TRUE(profiles.contains(backup)) << QJsonDocument(profiles).toJson().toStdString();

	const QJsonObject summary = catalog["summary"].toObject();
	EXPECT_EQ(summary["provider"], QJsonValue("Custom"));
	EXPECT_EQ(summary["profile"], QJsonValue(mainProfile));
	EXPECT_EQ(summary["revision"].toString().size(), 36);
	// An ended job stays in later replies, so this holds only while no test has started one; keep
	// this test ahead of those that call runJob().
	EXPECT_EQ(catalog["job"], QJsonValue(QJsonObject()));
}

TEST_F(StreamingSetupE2E, DetailsOfTheCustomServerTellThatAKeyIsStored)
{
	const HttpReply reply = rig.tablet->command(setup("details", {{"provider", "Custom"}}));
	ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
	const QJsonObject details = reply.json();
	EXPECT_EQ(details["selected"], QJsonValue(true));
	EXPECT_EQ(details["hasKey"], QJsonValue(true));
	EXPECT_EQ(details["server"], QJsonValue(rig.ingest->url()));
	EXPECT_FALSE(reply.body.contains(key.toUtf8()));

	// No key is sent, which has to mean "keep the stored one". The bare "ok" without an operation
	// shows that no job was started.
	const HttpReply unchanged = rig.tablet->command(
		setup("saveService", {{"provider", "Custom"}, {"server", rig.ingest->url()}, {"revision", revision()}}));
	EXPECT_EQ(unchanged.json(), QJsonObject({{"ok", true}})) << "same server, stored key kept: nothing to change";
	const HttpReply sameKey = rig.tablet->command(setup(
		"saveService", {{"provider", "Custom"}, {"server", rig.ingest->url()}, {"key", key}, {"revision", revision()}}));
	EXPECT_EQ(sameKey.json(), QJsonObject({{"ok", true}}));
	// A key of one blank has to count as no key, and the key stored for the custom server must not
	// serve for another provider.
	const HttpReply otherProvider = rig.tablet->command(
		setup("saveService", {{"provider", "Twitch"}, {"server", "auto"}, {"key", " "}, {"revision", revision()}}));
	EXPECT_EQ(otherProvider.json(), QJsonObject({{"error", "Paste the stream key before saving this provider."}}));
}

TEST_F(StreamingSetupE2E, AProfileSwitchNeedsTheCurrentRevisionAndIdleOutputs)
{
	// The first command fails on its revision alone; the later one carries a current revision, so
	// that only the running recording can be the reason for its refusal.
	const HttpReply stale =
		rig.tablet->command(setup("useProfile", {{"profile", backupProfile}, {"revision", "stale"}}));
	EXPECT_EQ(stale.status, 400);
	EXPECT_EQ(stale.json(), QJsonObject({{"error", "The OBS streaming setup changed. Reload it before saving."}}));

	ASSERT_TRUE(rig.observer->request("StartRecord").ok);
	// Waiting until the output is active makes sure that the next command really meets a
	// recording.
	ASSERT_TRUE(waitUntil([] { return rig.observer->request("GetRecordStatus").data["outputActive"].toBool(); }, 10000));
	const HttpReply recording =
		rig.tablet->command(setup("useProfile", {{"profile", backupProfile}, {"revision", revision()}}));
	EXPECT_EQ(recording.json(),
		  QJsonObject({{"error", "Stop streaming, recording, replay buffer and virtual camera before changing "
					 "the streaming setup."}}));
	ASSERT_TRUE(rig.observer->request("StopRecord").ok);
	// The following tests switch profiles, which is refused until this output is idle again.
	ASSERT_TRUE(waitUntil([] { return !rig.observer->request("GetRecordStatus").data["outputActive"].toBool(); }, 10000));
	EXPECT_EQ(currentProfile(), mainProfile);
}

TEST_F(StreamingSetupE2E, UseProfileSwitchesObsAndRenewsTheRevision)
{
	const QString before = revision();
	// A refused command must not renew the revision: the accepted switch below still uses the same
	// "before".
	const HttpReply wrongProvider = rig.tablet->command(
		setup("useProfile", {{"profile", backupProfile}, {"provider", "Custom"}, {"revision", before}}));
	EXPECT_EQ(wrongProvider.json(),
		  QJsonObject({{"error", "This OBS profile is no longer available for that provider."}}));

	const QJsonObject job = runJob(
		setup("useProfile", {{"profile", backupProfile}, {"provider", "Twitch"}, {"revision", before}}));
	EXPECT_EQ(job["status"], QJsonValue("complete")) << QJsonDocument(job).toJson().toStdString();
	EXPECT_EQ(currentProfile(), backupProfile);
	const QJsonObject switched = summary();
	EXPECT_EQ(switched["profile"], QJsonValue(backupProfile));
	EXPECT_EQ(switched["provider"], QJsonValue("Twitch"));
	EXPECT_NE(switched["revision"].toString(), before);

	// The revision that was valid until the switch is now out of date, even for going back.
	const HttpReply stale = rig.tablet->command(setup("useProfile", {{"profile", mainProfile}, {"revision", before}}));
	EXPECT_EQ(stale.json(), QJsonObject({{"error", "The OBS streaming setup changed. Reload it before saving."}}));
	// Returns to the main profile, which the stream test needs because only that one streams to
	// the local ingest.
	const QJsonObject back = runJob(setup("useProfile", {{"profile", mainProfile}, {"revision", revision()}}));
	EXPECT_EQ(back["status"], QJsonValue("complete"));
	EXPECT_EQ(currentProfile(), mainProfile);
}

TEST_F(StreamingSetupE2E, AStreamStartReachesTheIngestAndTheWatchEnds)
{
	ASSERT_EQ(currentProfile(), mainProfile);
	// Taken before the command, so that an event arriving ahead of the reply still counts and
	// older ones do not.
	const int from = rig.events->events().size();
	const HttpReply start = rig.tablet->command({{"action", "stream"}, {"enabled", true}});
	ASSERT_EQ(start.json(), QJsonObject({{"ok", true}})) << start.body.toStdString();

	const auto setupState = [](const QJsonObject &state) { return state["streamingSetup"].toObject(); };
	const int starting = rig.events->waitFor("state", 5000, from, [&](const QJsonObject &state) {
		return setupState(state)["starting"] == QJsonValue(true);
	});
	ASSERT_GE(starting, 0) << "the watch was armed";
	// The search goes on from the event that showed the start, as earlier states could also say
	// that nothing is starting.
	const int started = rig.events->waitFor("state", 20000, starting, [&](const QJsonObject &state) {
		return setupState(state)["starting"] == QJsonValue(false);
	});
	ASSERT_GE(started, 0) << "the watch ended";
	// A start that runs into its deadline ends the watch too, but with an error text; only the
	// empty text tells success.
	EXPECT_EQ(setupState(rig.events->events().at(started).json)["error"], QJsonValue(QString()));
	EXPECT_TRUE(rig.observer->request("GetStreamStatus").data["outputActive"].toBool());

	EXPECT_TRUE(waitUntil([&] { return rig.ingest->log().contains("publish: name='" + key.toUtf8() + "'"); }, 10000))
		<< rig.ingest->log().toStdString();
	// The log line proves that the key arrived, and the recording stored under that key proves
	// that video followed.
	EXPECT_TRUE(waitUntil([&] { return flvHasH264Video(rig.ingest->recording(key)); }, 10000))
		<< "recorded " << rig.ingest->recording(key).size() << " bytes";

	const HttpReply stop = rig.tablet->command({{"action", "stream"}, {"enabled", false}});
	EXPECT_EQ(stop.json(), QJsonObject({{"ok", true}}));
	EXPECT_TRUE(waitUntil([] { return !rig.observer->request("GetStreamStatus").data["outputActive"].toBool(); }, 10000));
	// A stop asked for by the tablet must not be reported as a failed start.
	EXPECT_EQ(summary()["error"], QJsonValue(QString()));
}

TEST_F(StreamingSetupE2E, NoKeyLeavesThePlugin)
{
	// The result is dropped on purpose: the call adds a full state reply to the recorded bodies
	// before they are searched.
	rig.tablet->state();
	const QByteArray everything = rig.disclosed();
	for (const QString &secretText : {key, backupKey})
		EXPECT_FALSE(everything.contains(secretText.toUtf8())) << "a reply, event, setting or log line carried a key";
}
