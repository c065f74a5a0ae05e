// A tablet drives Debian's real OBS through the plug-in; obs-websocket's own
// WebSocket server is the independent witness of what changed in OBS.

#include "obs-session.h"
#include "obs-websocket-client.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <obs-config.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

using namespace e2e;

namespace {

// Runs a real OBS with two scene collections and checks it from two sides. Commands sent through
// the tablet client are confirmed by obs-websocket requests, while changes made through
// obs-websocket are awaited as state events on the tablet's event stream. The fixture's tests
// share one OBS process, so the mute, scene and collection one test leaves behind are where the
// next begins, and the test that stops OBS has to stay last. A separate test at the end starts an
// OBS of its own on the same ports, with the tablet port already occupied.
constexpr quint16 webSocketPort = 4455;
// No test passes this port to OBS, so it has to match the one the plug-in writes to its settings
// by itself.
constexpr quint16 tabletPort = 4456;

// Keeps the list's order. Without a key the entries are plain strings, as in "scenes"; with one,
// that field is read from each object, as in "sources".
QStringList names(const QJsonArray &list, const char *key = nullptr)
{
	QStringList result;
	for (const QJsonValue &entry : list)
		result << (key ? entry[key].toString() : entry.toString());
	return result;
}

// The tests start in Studio and expect Main on program. Title reaches Main only through the group,
// which lets them check that grouped items are attributed to the scene around the group.
QList<SceneCollection> collections(const QString &tone)
{
	SceneCollection studio("Studio");
	studio.addColor("Red", Qt::red)
		.addColor("Blue", Qt::blue)
		.addText("Title", "Tavren")
		.addMedia("Tone", tone)
		.addGroup("Lower third", {"Title"})
		.addScene("Main", {"Red", "Lower third", "Tone"})
		.addScene("Second", {"Blue", {"Main", false}});
	// Holds a single scene against Studio's two, so the number of scenes tells the collections
	// apart.
	SceneCollection other("Other");
	other.addColor("Green", Qt::green).addScene("Elsewhere", {"Green"});
	return {studio, other};
}

// An input that is not listed gives null, which equals neither true nor false, so a wait for
// either value goes on instead of taking a missing input for an unmuted one.
QJsonValue audioMuted(const QJsonObject &state, const QString &input)
{
	for (const QJsonValue &entry : state["audioInputs"].toArray()) {
		if (entry["name"] == input)
			return entry["muted"];
	}
	return QJsonValue();
}

// False both when the source is missing and when it is listed without the scene; a wait for the
// negated result therefore accepts either.
bool inScene(const QJsonObject &state, const QString &source, const QString &scene)
{
	for (const QJsonValue &entry : state["sources"].toArray()) {
		if (entry["name"] == source)
			return entry["candidateScenes"].toArray().contains(scene);
	}
	return false;
}

// One change made through obs-websocket, with the test for its effect on a tablet's state. The
// request data is a function because some of it, such as the id of an item added by an earlier
// entry, exists only when the entry's turn comes.
struct Change {
	const char *what;
	QString request;
	std::function<QJsonObject()> data;
	std::function<bool(const QJsonObject &)> seen;
};

// GoogleTest builds a new fixture object for each test, so what has to outlive a test is static;
// only the tablet client is made anew.
class ControlE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The order matters: the tone file must exist before the collection that names its path is
		// loaded, and the observer can connect only once OBS is running.
		media = new QTemporaryDir;
		ASSERT_TRUE(writeToneWav(media->filePath("tone.wav"), 440, 1.0, 0.5));
		ObsOptions options;
		options.collections = collections(media->filePath("tone.wav"));
		options.webSocketPort = webSocketPort;
		obs = new ObsSession(options);
		ASSERT_TRUE(obs->start()) << obs->logTail().toStdString();
		observer = new ObsWebSocket;
		ASSERT_TRUE(observer->connect(webSocketPort)) << observer->error().toStdString();
	}
	static void TearDownTestSuite()
	{
		// Reverse order of creation, so the directory holding the tone goes after the OBS that
		// plays it. Pointers a failed setup never reached are still null, which delete accepts.
		delete observer;
		delete obs;
		delete media;
	}

	// Waits for the observer to report a value; OBS applies some changes a
	// moment after the command returns (transitions, outputs).
	static QJsonValue observe(const QString &request, const QString &key, const QJsonValue &wanted,
				  const QJsonObject &data = {}, int timeoutMs = 5000)
	{
		// Keeps the last value polled. A timeout is not reported here: the caller's comparison
		// fails and prints what OBS really answered.
		QJsonValue seen;
		waitUntil(
			[&] {
				seen = observer->request(request, data).data.value(key);
				return seen == wanted;
			},
			timeoutMs);
		return seen;
	}

	// Gives -1 when the reply holds no number, which callers can assert on. A group's name is
	// accepted in place of a scene's, as for "Lower third".
	static int itemId(const QString &scene, const QString &source)
	{
		return observer->request("GetSceneItemId", {{"sceneName", scene}, {"sourceName", source}})
			.data["sceneItemId"]
			.toInt(-1);
	}

	static inline QTemporaryDir *media = nullptr;
	static inline ObsSession *obs = nullptr;
	static inline ObsWebSocket *observer = nullptr;
	const TabletClient tablet{tabletPort};
};

} // namespace

TEST_F(ControlE2E, LoadsWritesItsSettingsAndServesTheState)
{
	EXPECT_TRUE(obs->log().contains("[Tavren] OBS plugin loaded; tablet service starts with OBS"));

	QFile file(obs->configDir() + "/plugin_config/tavren-obs/settings.json");
	ASSERT_TRUE(file.open(QIODevice::ReadOnly));
	const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
	// QJsonObject returns its keys sorted, so the expected list is alphabetical; a new setting has
	// to be added here in its sorted place.
	EXPECT_EQ(settings.keys(), QStringList({"helperID", "port", "previewNDI", "programNDI", "videoRouting"}));
	EXPECT_EQ(settings["port"].toInt(), 4456);

	const HttpReply health = tablet.get("/health");
	ASSERT_EQ(health.status, 200) << health.error.toStdString();
	// Compares the whole object, so an extra field fails too. The id is taken from the settings
	// file because it is not known beforehand.
	EXPECT_EQ(health.json(),
		  QJsonObject({{"service", "Tavren"}, {"version", 2}, {"helperID", settings["helperID"]}}));

	// The last reply stays in this variable, so the checks below work on one snapshot and a
	// failure can print it.
	QJsonObject state;
	waitUntil(
		[&] {
			state = tablet.get("/state").json();
			return state["obsConnected"].toBool() && state["programScene"] == "Main";
		},
		5000);
	EXPECT_EQ(state["obsConnected"], QJsonValue(true)) << QJsonDocument(state).toJson().toStdString();
	// The order is part of the check: Second comes first although the collection adds Main first.
	EXPECT_EQ(names(state["scenes"].toArray()), QStringList({"Second", "Main"}));
	QStringList sources = names(state["sources"].toArray(), "name");
	sources.sort();
	// The group and the nested scene are not expected among the sources; only the inputs are.
	EXPECT_EQ(sources, QStringList({"Blue", "Red", "Title", "Tone"}));
	EXPECT_EQ(names(state["audioInputs"].toArray(), "name"), QStringList({"Tone"}));
	for (const QJsonValue &source : state["sources"].toArray()) {
		if (source["name"] == "Title") {
			EXPECT_EQ(names(source["candidateScenes"].toArray()), QStringList({"Main"}));
		}
	}
}

TEST_F(ControlE2E, CommandsChangeObsAsTheObserverSeesIt)
{
	EventStream stream(tabletPort);
	ASSERT_TRUE(stream.open());

	// Checks the reply alone. Whether OBS really changed is asked of the observer after each call.
	const auto run = [this](const QJsonObject &command) {
		const HttpReply reply = tablet.command(command);
		EXPECT_EQ(reply.status, 200) << QJsonDocument(command).toJson().toStdString() << reply.body.toStdString();
		EXPECT_EQ(reply.json(), QJsonObject({{"ok", true}}));
	};

	// Scene and transition commands wait for a running transition (OBS's
	// 300 ms fade) to end.
	const auto fadeOver = [] { waitUntil([] { return false; }, 600); };

	// With "direct" the scene goes to program while Studio Mode is off; the same action without it
	// is refused below.
	run({{"action", "scene"}, {"name", "Second"}, {"direct", true}});
	EXPECT_EQ(observe("GetCurrentProgramScene", "currentProgramSceneName", QStringLiteral("Second")), QJsonValue("Second"));
	fadeOver();
	// The reply came after the new state was on the stream.
	EXPECT_GE(stream.waitFor("state", 0, 0, [](const QJsonObject &s) { return s["programScene"] == "Second"; }),
		  0);

	const HttpReply refused = tablet.command({{"action", "scene"}, {"name", "Main"}});
	EXPECT_EQ(refused.status, 400);
	EXPECT_EQ(refused.json(), QJsonObject({{"error", "Enable OBS Studio Mode first"}}));

	run({{"action", "studio"}, {"enabled", true}});
	EXPECT_EQ(observe("GetStudioModeEnabled", "studioModeEnabled", true), QJsonValue(true));
	// In Studio Mode the scene command fills the preview, and the cut or auto that follows brings
	// it to program.
	run({{"action", "scene"}, {"name", "Main"}});
	EXPECT_EQ(observe("GetCurrentPreviewScene", "currentPreviewSceneName", QStringLiteral("Main")), QJsonValue("Main"));

	run({{"action", "cut"}});
	fadeOver();
	EXPECT_EQ(observe("GetCurrentProgramScene", "currentProgramSceneName", QStringLiteral("Main")), QJsonValue("Main"));
	EXPECT_EQ(observer->request("GetCurrentSceneTransition").data["transitionName"], QJsonValue("Fade"))
		<< "the cut puts the previous transition back";
	run({{"action", "scene"}, {"name", "Second"}});
	run({{"action", "auto"}});
	EXPECT_EQ(observe("GetCurrentProgramScene", "currentProgramSceneName", QStringLiteral("Second")), QJsonValue("Second"));
	fadeOver();

	run({{"action", "mute"}, {"name", "Tone"}, {"muted", true}});
	EXPECT_EQ(observe("GetInputMute", "inputMuted", true, {{"inputName", "Tone"}}), QJsonValue(true));
	run({{"action", "volume"}, {"name", "Tone"}, {"db", -12}});
	// Read once, without polling, so the new volume has to be in place when the command is
	// answered. The tolerance allows for rounding: -12 dB is a multiplier of about 0.251.
	const double db = observer->request("GetInputVolume", {{"inputName", "Tone"}}).data["inputVolumeDb"].toDouble();
	EXPECT_NEAR(db, -12.0, 0.01);

	run({{"action", "record"}, {"enabled", true}});
	EXPECT_EQ(observe("GetRecordStatus", "outputActive", true), QJsonValue(true));
	run({{"action", "record"}, {"enabled", false}});
	EXPECT_EQ(observe("GetRecordStatus", "outputActive", false), QJsonValue(false));

	run({{"action", "studio"}, {"enabled", false}});
	EXPECT_EQ(observe("GetStudioModeEnabled", "studioModeEnabled", false), QJsonValue(false));
}

TEST_F(ControlE2E, ChangesMadeInObsReachTheEventStream)
{
	EventStream stream(tabletPort);
	ASSERT_TRUE(stream.open());
	ASSERT_GE(stream.waitFor("state", 3000), 0);

	// Relies on the command test having last put Second on program: the search below starts at the
	// first event, so a stream that opened on Main would match at once.
	const qint64 switched = nowMs();
	ASSERT_TRUE(observer->request("SetCurrentProgramScene", {{"sceneName", "Main"}}).ok);
	const int seen = stream.waitFor("state", 3500, 0, [](const QJsonObject &s) { return s["programScene"] == "Main"; });
	ASSERT_GE(seen, 0);
	// OBS reports a scene switch at once: the state follows within the early refresh.
	EXPECT_LT(stream.events()[seen].at - switched, 1000);

	ASSERT_TRUE(observer->request("SetInputMute", {{"inputName", "Tone"}, {"inputMuted", false}}).ok);
	// Searching from the scene switch onwards skips older states. The command test left Tone
	// muted, so the unmute is a real change.
	const int unmuted = stream.waitFor("state", 3500, seen, [](const QJsonObject &s) {
		for (const QJsonValue &input : s["audioInputs"].toArray()) {
			if (input["name"] == "Tone")
				return input["muted"] == QJsonValue(false);
		}
		return false;
	});
	EXPECT_GE(unmuted, 0) << "a mute change reaches tablets by the periodic refresh at the latest";
}

// Changes that OBS 29 reports through no frontend event (a mute in OBS's
// mixer, scene items shown, hidden, added or removed), made by another control
// surface, reach tablets within the early refresh, not with the periodic one.
TEST_F(ControlE2E, MutesAndSceneItemChangesReachTabletsAtOnce)
{
	EventStream stream(tabletPort);
	ASSERT_TRUE(stream.open());
	// Sets the starting point: Red has to be visible in Main before hiding it can prove anything.
	ASSERT_GE(stream.waitFor("state", 5000, 0, [](const QJsonObject &s) { return inScene(s, "Red", "Main"); }), 0);
	const int redItem = itemId("Main", "Red");
	const int titleItem = itemId("Lower third", "Title");
	ASSERT_GE(redItem, 0);
	ASSERT_GE(titleItem, 0);

	// The order matters: each change is undone by a later entry, so its effect is not yet visible
	// when its turn comes, and the list ends where it began.
	const QList<Change> changes = {
		{"mute in the mixer", "SetInputMute", [] { return QJsonObject{{"inputName", "Tone"}, {"inputMuted", true}}; },
		 [](const QJsonObject &s) { return audioMuted(s, "Tone") == QJsonValue(true); }},
		{"item hidden", "SetSceneItemEnabled",
		 [&] { return QJsonObject{{"sceneName", "Main"}, {"sceneItemId", redItem}, {"sceneItemEnabled", false}}; },
		 [](const QJsonObject &s) { return !inScene(s, "Red", "Main"); }},
		{"item in a group hidden", "SetSceneItemEnabled",
		 [&] {
			 // The item is addressed through its group, yet the effect is looked for in Main, the
			 // scene that holds the group.
			 return QJsonObject{{"sceneName", "Lower third"}, {"sceneItemId", titleItem}, {"sceneItemEnabled", false}};
		 },
		 [](const QJsonObject &s) { return !inScene(s, "Title", "Main"); }},
		{"item added", "CreateSceneItem", [] { return QJsonObject{{"sceneName", "Second"}, {"sourceName", "Red"}}; },
		 [](const QJsonObject &s) { return inScene(s, "Red", "Second"); }},
		{"item removed", "RemoveSceneItem",
		 [] { return QJsonObject{{"sceneName", "Second"}, {"sceneItemId", itemId("Second", "Red")}}; },
		 [](const QJsonObject &s) { return !inScene(s, "Red", "Second"); }},
		{"item shown", "SetSceneItemEnabled",
		 [&] { return QJsonObject{{"sceneName", "Main"}, {"sceneItemId", redItem}, {"sceneItemEnabled", true}}; },
		 [](const QJsonObject &s) { return inScene(s, "Red", "Main"); }},
		{"item in a group shown", "SetSceneItemEnabled",
		 [&] {
			 return QJsonObject{{"sceneName", "Lower third"}, {"sceneItemId", titleItem}, {"sceneItemEnabled", true}};
		 },
		 [](const QJsonObject &s) { return inScene(s, "Title", "Main"); }},
		{"unmute in the mixer", "SetInputMute",
		 [] { return QJsonObject{{"inputName", "Tone"}, {"inputMuted", false}}; },
		 [](const QJsonObject &s) { return audioMuted(s, "Tone") == QJsonValue(false); }},
	};

	QList<qint64> latencies;
	for (const Change &change : changes) {
		// Taken before the request, so states that had already arrived cannot count as the effect.
		const int from = stream.events().size();
		// Built before the clock starts, because the removal entry looks up its item id with a
		// request of its own, which would otherwise add to the latency.
		const QJsonObject data = change.data();
		const qint64 made = nowMs();
		const ObsResponse reply = observer->request(change.request, data);
		ASSERT_TRUE(reply.ok) << change.what << ": " << reply.comment.toStdString();
		// The periodic refresh would show every change within 3 s.
		const int seen = stream.waitFor("state", 3500, from, change.seen);
		// The long wait tells a change that never arrives from a late one: a state after 2800 ms
		// passes here and fails the 1000 ms limit below.
		ASSERT_GE(seen, 0) << change.what;
		const qint64 latency = stream.events()[seen].at - made;
		EXPECT_LT(latency, 1000) << change.what;
		latencies << latency;
		std::printf("[  LATENCY ] %s: %lld ms\n", change.what, latency);
	}
	// Sorted for the median: with eight changes, index 8 / 2 = 4 picks the fifth shortest, the
	// upper of the two middle values.
	std::sort(latencies.begin(), latencies.end());
	std::printf("[  LATENCY ] median %lld ms, longest %lld ms\n", latencies[latencies.size() / 2], latencies.last());
}

// obs-websocket 5.5 (OBS 30.2) calls the plug-in with its own events; the
// stand-ins for OBS 29 stay unused there, and the changes above arrive
// through the callback alone.
TEST_F(ControlE2E, EventsArriveThroughTheWayThisObsOffers)
{
	// Decided by the OBS headers this test is built with, so they have to match the OBS that runs.
	// Exactly one of the two log lines is expected.
	const bool callbacks = LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(30, 2, 0);
	const QString log = obs->log();
	EXPECT_EQ(log.contains("[Tavren] OBS events arrive through obs-websocket's event callback"), callbacks);
	EXPECT_EQ(log.contains("[Tavren] obs-websocket has no event callback"), !callbacks);
}

TEST_F(ControlE2E, SceneCollectionSwitchDisconnectsThenRecovers)
{
	EventStream stream(tabletPort);
	ASSERT_TRUE(stream.open());
	ASSERT_GE(stream.waitFor("state", 3000), 0);
	const int from = stream.events().size();

	ASSERT_TRUE(observer->request("SetCurrentSceneCollection", {{"sceneCollectionName", "Other"}}).ok);
	// Each wait starts where the one before it ended, which proves the order: first disconnected
	// with no sources, then connected on the new collection's scene.
	const int down = stream.waitFor("state", 5000, from, [](const QJsonObject &s) {
		return s["obsConnected"] == QJsonValue(false) && s["sources"].toArray().isEmpty();
	});
	ASSERT_GE(down, 0);
	const int up = stream.waitFor("state", 5000, down, [](const QJsonObject &s) {
		return s["obsConnected"] == QJsonValue(true) && s["programScene"] == "Elsewhere";
	});
	EXPECT_GE(up, 0);

	// Returns to Studio, recognised by its two scenes, so the shared OBS is left in its first
	// collection.
	ASSERT_TRUE(observer->request("SetCurrentSceneCollection", {{"sceneCollectionName", "Studio"}}).ok);
	EXPECT_GE(stream.waitFor("state", 5000, up, [](const QJsonObject &s) { return s["scenes"].toArray().size() == 2; }),
		  0);
}

// Last: stops OBS.
TEST_F(ControlE2E, StopsCleanlyAndClosesTheStreams)
{
	// Opened before the stop, since only a live stream can show that OBS closes it on the way out.
	EventStream stream(tabletPort);
	ASSERT_TRUE(stream.open());
	ASSERT_GE(stream.waitFor("state", 3000), 0);
	const ObsExit end = obs->stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs->logTail().toStdString();
	EXPECT_TRUE(waitUntil([&] { return stream.closed(); }, 2000));
	// Any outcome but 200 passes, a failed connection included.
	EXPECT_NE(tablet.get("/health", 1000).status, 200);
}

TEST(ControlE2EPortTaken, ObsKeepsRunningWhenThePortIsTaken)
{
	// Has to listen before OBS starts, and holds the port until the test ends, so the clean exit
	// is checked with the port still taken.
	QTcpServer squatter;
	ASSERT_TRUE(squatter.listen(QHostAddress::AnyIPv4, tabletPort));
	ObsOptions options;
	options.webSocketPort = webSocketPort;
	ObsSession obs(options);
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	ObsWebSocket observer;
	ASSERT_TRUE(observer.connect(webSocketPort)) << observer.error().toStdString();
	// OBS 30's obs-websocket answers once OBS has finished loading.
	EXPECT_TRUE(waitUntil([&] { return observer.request("GetSceneList").ok; }, 10000));
	EXPECT_TRUE(obs.running());
	const ObsExit end = obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString();
}
