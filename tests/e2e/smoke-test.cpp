#include "obs-session.h"
#include "obs-websocket-client.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cstdio>

using namespace e2e;

namespace {

constexpr quint16 webSocketPort = 4455;
constexpr quint16 tabletPort = 4456;

// Scenes with colour and text inputs, a group, a nested scene and a looping
// tone, so the harness proves every kind of collection the tests build.
SceneCollection smokeCollection(const QString &tone)
{
	SceneCollection collection("Smoke");
	collection.addColor("Red", Qt::red)
		.addColor("Blue", Qt::blue, 320, 90)
		.addColor("Green", Qt::green)
		.addText("Title", "Tavren")
		.addMedia("Tone", tone)
		.addGroup("Lower third", {"Blue"})
		.addScene("Main", {"Red", "Title", "Lower third", "Tone"})
		.addScene("Second", {"Green", {"Main", false}});
	return collection;
}

QStringList names(const QJsonArray &list, const char *key)
{
	QStringList result;
	for (const QJsonValue &entry : list)
		result << entry[key].toString();
	return result;
}

double peakOf(const QJsonObject &meters, const QString &input)
{
	for (const QJsonValue &entry : meters["inputs"].toArray())
		if (entry["inputName"].toString() == input)
			return entry["inputLevelsMul"][0][1].toDouble();
	return 0;
}

// OBS 30's obs-websocket removes its own frontend callback too late, at its
// unload: what it logs there is not the plug-in's.
QString outsideWebsocketUnload(const QString &log)
{
	const qsizetype from = log.indexOf("[obs-websocket] [obs_module_unload] Shutting down...");
	const qsizetype to = log.indexOf("[obs-websocket] [obs_module_unload] Finished shutting down.");
	if (from < 0 || to < from)
		return log;
	return log.left(from) + log.mid(to);
}

} // namespace

TEST(E2ESmoke, ObsRunsThePluginAndStopsCleanly)
{
	ObsOptions options;
	QTemporaryDir media;
	const QString tone = media.filePath("tone.wav");
	ASSERT_TRUE(writeToneWav(tone, 440, 1.0, 0.5));
	options.collections = {smokeCollection(tone)};
	options.webSocketPort = webSocketPort;
	ObsSession obs(options);

	const qint64 launched = nowMs();
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	const qint64 startMs = nowMs() - launched;
	EXPECT_TRUE(obs.waitForLog("[Tavren] OBS plugin loaded; tablet service starts with OBS", 1000));
	// OBS has finished loading, and so has the tablets' state: OBS 30's
	// obs-websocket answered nothing before, OBS 29's lists were still empty.
	const TabletClient tablet(tabletPort);
	const QJsonObject first = tablet.get("/state").json();
	EXPECT_EQ(first["obsConnected"], QJsonValue(true)) << first["error"].toString().toStdString();
	EXPECT_EQ(first["programScene"].toString(), "Main");

	ObsWebSocket observer;
	ASSERT_TRUE(observer.connect(webSocketPort, 10000, ObsWebSocket::allEvents | ObsWebSocket::inputVolumeMeters))
		<< observer.error().toStdString();
	const ObsResponse program = observer.request("GetCurrentProgramScene");
	ASSERT_TRUE(program.ok) << program.comment.toStdString();
	EXPECT_EQ(program.data["currentProgramSceneName"].toString(), "Main");

	// The collection arrived as built.
	const ObsResponse scenes = observer.request("GetSceneList");
	EXPECT_EQ(names(scenes.data["scenes"].toArray(), "sceneName"), QStringList({"Second", "Main"}));
	const QJsonArray mainItems = observer.request("GetSceneItemList", {{"sceneName", "Main"}}).data["sceneItems"].toArray();
	EXPECT_EQ(names(mainItems, "sourceName"), QStringList({"Red", "Title", "Lower third", "Tone"}));
	EXPECT_TRUE(mainItems[2]["isGroup"].toBool());
	const QJsonArray grouped =
		observer.request("GetGroupSceneItemList", {{"sceneName", "Lower third"}}).data["sceneItems"].toArray();
	EXPECT_EQ(names(grouped, "sourceName"), QStringList({"Blue"}));
	const QJsonArray second = observer.request("GetSceneItemList", {{"sceneName", "Second"}}).data["sceneItems"].toArray();
	EXPECT_EQ(names(second, "sourceName"), QStringList({"Green", "Main"}));
	EXPECT_FALSE(second[1]["sceneItemEnabled"].toBool(true));
	const int meters = observer.waitForEvent("InputVolumeMeters", 5000, 0,
						 [](const QJsonObject &data) { return peakOf(data, "Tone") > 0.3; });
	EXPECT_GE(meters, 0) << "the tone input does not play";

	// The tablet's side: the service answers and its event stream carries
	// the state.
	const HttpReply health = tablet.get("/health");
	EXPECT_EQ(health.status, 200) << health.error.toStdString();
	EXPECT_EQ(health.json()["service"].toString(), "Tavren");
	EventStream events(tabletPort);
	ASSERT_TRUE(events.open()) << events.head().toStdString();
	// A stream opened right after start-up may first carry a state from
	// before the collection had loaded; the next refresh brings the scenes.
	const int loaded = events.waitFor("state", 5000, 0, [](const QJsonObject &state) {
		return state["programScene"].toString() == "Main";
	});
	EXPECT_GE(loaded, 0) << events.events().value(events.last("state")).data.toStdString();

	const ObsExit end = obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs.logTail().toStdString();
	// Every frontend callback of the plug-in was removed once, while OBS
	// still had them.
	EXPECT_FALSE(outsideWebsocketUnload(obs.log()).contains("with no callbacks!")) << obs.logTail().toStdString();
	std::printf("[  TIMING  ] OBS start %lld ms, stop %lld ms\n", startMs, end.stopMs);
}
