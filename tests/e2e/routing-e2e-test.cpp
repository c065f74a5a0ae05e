// Direct NDI routing in Debian's real OBS, with the NDI filter stand-in
// loaded: obs-websocket's own WebSocket server is the independent witness of
// the monitor filters and camera scenes, and the stand-in's frame counts show
// which sources OBS keeps rendering.

#include "obs-session.h"
#include "obs-websocket-client.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using namespace e2e;

namespace {

// The fixture's tests share one OBS with two scene collections and send it routing, scene and
// mapping commands through the tablet service; results are read from obs-websocket, frame counts
// and the service's own state. They depend on their order: the collection switch leaves "Other"
// current, and the test after it looks for a source that exists only there, then stops OBS for
// good. The settings test at the end runs sessions of its own, one after another, and carries the
// saved settings and scene collection from the first into the next two.
constexpr quint16 webSocketPort = 4455;
constexpr quint16 tabletPort = 4456;
const QString cameraScene = QStringLiteral("Multiview \u00B7 Blue");
// What the off-air renderer writes to OBS's log when it starts and once its
// scene is built.
const QString offairReady = QStringLiteral("[Quillmere] Off-air monitor ready");
// The two are Red and Blue: "NDI cam" is already an NDI source and gets no monitor filter.
const QString offairRendering = QStringLiteral("[Quillmere] Rendering 2 provisioned monitor sources");

// Studio must stay first: studioOnly() takes the first collection, and collectionPath() names
// Studio.json. Yellow is to Other what Blue is to Studio: a source outside the collection's first
// scene, for the off-air renderer to keep rendered.
QList<SceneCollection> collections()
{
	SceneCollection studio("Studio");
	studio.addColor("Red", Qt::red)
		.addColor("Blue", Qt::blue)
		.addInput("NDI cam", "ndi_source", {{"ndi_source_name", "STUDIO (Camera 1)"}})
		.addScene("Main", {"Red"})
		// Neither on program nor on preview (Studio Mode is off).
		.addScene("Second", {"Blue", "NDI cam"});
	SceneCollection other("Other");
	other.addColor("Green", Qt::green).addColor("Yellow", Qt::yellow).addScene("Elsewhere", {"Green"}).addScene(
		"Spare", {"Yellow"});
	return {studio, other};
}

class RoutingE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ObsOptions options;
		options.collections = collections();
		options.webSocketPort = webSocketPort;
		options.modules = QStringList{builtPluginPath(), ndiFilterStandInPath()};
		// An empty string means success. obs and observer only borrow what shared owns, so they
		// are valid until TearDownTestSuite replaces it.
		const QString problem = shared.start(options);
		obs = shared.obs.get();
		observer = shared.observer.get();
		ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
	}
	static void TearDownTestSuite() { shared = ObservedObs(); }

	void route(const char *mode) const
	{
		const HttpReply reply = tablet.command({{"action", "videoRouting"}, {"mode", mode}});
		ASSERT_EQ(reply.status, 200) << reply.body.constData();
	}

	QJsonObject state() const { return tablet.get("/state").json(); }

	// Fetches the state anew on each call. An unknown name gives an empty object, whose fields
	// read as undefined, so comparisons with real values fail.
	QJsonObject source(const QString &name) const
	{
		for (const QJsonValue &entry : state()["sources"].toArray()) {
			if (entry["name"] == name)
				return entry.toObject();
		}
		return QJsonObject();
	}

	static long long frames(const QString &source)
	{
		const QJsonObject answer = obs->helper("ndiframes " + source);
		EXPECT_TRUE(answer["ok"].toBool()) << answer["error"].toString().toStdString();
		return answer["frames"].toVariant().toLongLong();
	}

	// Ten frames in 3 s need little more than three per second, so a slow machine passes while a
	// source that is not rendered fails.
	static bool framesRise(const QString &source)
	{
		const long long first = frames(source);
		return waitUntil([&] { return frames(source) >= first + 10; }, 3000);
	}

	// The video inputs obs-websocket lists, each with the NDI name its new
	// monitor filter gets: "Multiview-" and 12 characters of the input's id.
	static QList<QPair<QString, QString>> nonNdiInputs()
	{
		QList<QPair<QString, QString>> inputs;
		for (const QJsonValue &input : observer->request("GetInputList").data["inputs"].toArray()) {
			if (input["inputKind"].toString().contains("ndi"))
				continue;
			const QString name = input["inputName"].toString();
			// Without an id the name stands in for it. An id beginning 0f3a1c22-9b7d gives
			// "Multiview-0f3a1c22-9b7", since the hyphen counts among the 12; the name "Blue"
			// would give "Multiview-Blue".
			const QString id = input["inputUuid"].toString().isEmpty() ? name : input["inputUuid"].toString();
			inputs.append({name, "Multiview-" + id.left(12)});
		}
		return inputs;
	}

	static ObsResponse monitorFilter(const QString &source)
	{
		return observer->request("GetSourceFilter", {{"sourceName", source}, {"filterName", "Quillmere Monitor"}});
	}

	// There is no waiting here: the filters must be in place when the routing command has
	// answered. The list must not be empty, or the loop would pass without checking anything. A
	// disabled filter is still expected to exist and keep its NDI name.
	static void expectMonitorFilters(bool enabled)
	{
		const auto inputs = nonNdiInputs();
		ASSERT_FALSE(inputs.isEmpty());
		for (const auto &[name, ndiName] : inputs) {
			const ObsResponse filter = monitorFilter(name);
			ASSERT_TRUE(filter.ok) << name.toStdString() << ": " << filter.comment.toStdString();
			EXPECT_EQ(filter.data["filterKind"], QJsonValue("ndi_filter")) << name.toStdString();
			EXPECT_EQ(filter.data["filterEnabled"], QJsonValue(enabled)) << name.toStdString();
			EXPECT_EQ(filter.data["filterSettings"]["ndi_filter_ndiname"], QJsonValue(ndiName)) << name.toStdString();
		}
	}

	static inline ObservedObs shared;
	static inline ObsSession *obs = nullptr;
	static inline ObsWebSocket *observer = nullptr;
	const TabletClient tablet{tabletPort};
};

} // namespace

TEST_F(RoutingE2E, DirectRoutingProvisionsMonitorFiltersAndKeepsThemRendered)
{
	const qsizetype mark = obs->logMark();
	route("direct");
	expectMonitorFilters(true);
	EXPECT_FALSE(monitorFilter("NDI cam").ok) << "an NDI input needs no monitor filter";
	EXPECT_TRUE(obs->waitForLog(offairReady, 5000, mark)) << obs->logTail().toStdString();
	EXPECT_TRUE(obs->waitForLog(offairRendering, 5000, mark)) << obs->logTail().toStdString();
	EXPECT_TRUE(framesRise("Blue")) << "a source on neither program nor preview is rendered";
	const QJsonObject blue = source("Blue");
	EXPECT_TRUE(blue["ndiName"].toString().startsWith("Multiview-")) << blue["ndiName"].toString().toStdString();
	EXPECT_FALSE(blue.contains("monitoringError"));
	EXPECT_EQ(source("NDI cam")["ndiName"], QJsonValue("STUDIO (Camera 1)"));
}

TEST_F(RoutingE2E, ThroughObsRestsTheFiltersAndTheRenderer)
{
	route("direct");
	route("server");
	expectMonitorFilters(false);
	// A condition that stays false makes waitUntil a plain pause; these 200 ms let frames already
	// under way be counted before the baseline is read.
	waitUntil([] { return false; }, 200);
	const long long resting = frames("Blue");
	// At 30 frames per second a source still being rendered would add about 30 in this second, so
	// the exact comparison shows that none came.
	waitUntil([] { return false; }, 1000);
	EXPECT_EQ(frames("Blue"), resting);
	EXPECT_TRUE(state().contains("routingStatus"));
}

TEST_F(RoutingE2E, CameraSceneFitsTheSourceToTheCanvas)
{
	const HttpReply reply = tablet.command({{"action", "cameraScene"}, {"sourceID", source("Blue")["id"]}});
	ASSERT_EQ(reply.status, 200) << reply.body.constData();
	// A missing id becomes -1, which the next check refuses; the usual default of 0 would pass it.
	const int item = observer->request("GetSceneItemId", {{"sceneName", cameraScene}, {"sourceName", "Blue"}})
				 .data["sceneItemId"]
				 .toInt(-1);
	ASSERT_GE(item, 0);
	const QJsonObject video = observer->request("GetVideoSettings").data;
	const QJsonObject transform =
		observer->request("GetSceneItemTransform", {{"sceneName", cameraScene}, {"sceneItemId", item}})
			.data["sceneItemTransform"]
			.toObject();
	EXPECT_EQ(transform["boundsType"], QJsonValue("OBS_BOUNDS_SCALE_INNER"));
	EXPECT_EQ(transform["boundsWidth"].toDouble(), video["baseWidth"].toDouble());
	EXPECT_EQ(transform["boundsHeight"].toDouble(), video["baseHeight"].toDouble());
	EXPECT_EQ(transform["positionX"].toDouble(), 0.0);
	EXPECT_EQ(transform["positionY"].toDouble(), 0.0);
	// libobs adds up its alignment flags: left is 1 and top is 4, so with position 0, 0 the item
	// starts at the canvas's top left corner.
	EXPECT_EQ(transform["alignment"].toInt(), 5);
	EXPECT_EQ(source("Blue")["sceneName"], QJsonValue(cameraScene));

	// A second request makes another scene instead of reusing the first; the name is taken, so "
	// 2" is added, and the state points to the newer one.
	const HttpReply again = tablet.command({{"action", "cameraScene"}, {"sourceID", source("Blue")["id"]}});
	ASSERT_EQ(again.status, 200) << again.body.constData();
	EXPECT_EQ(source("Blue")["sceneName"], QJsonValue(cameraScene + " 2"));
}

TEST_F(RoutingE2E, MappingAndOutputsReachTheState)
{
	route("direct");
	ASSERT_EQ(tablet.command({{"action", "outputs"}, {"programNDI", "Main out"}}).status, 200);
	const HttpReply mapped = tablet.command(
		{{"action", "mapping"}, {"sourceID", source("Red")["id"]}, {"sceneName", "Second"}, {"ndiName", "STUDIO (Red)"}});
	ASSERT_EQ(mapped.status, 200) << mapped.body.constData();
	const QJsonObject now = state();
	EXPECT_EQ(now["configuredProgramNDI"], QJsonValue("Main out"));
	EXPECT_EQ(now["configuredPreviewNDI"], QJsonValue("OBS Preview"));
	EXPECT_EQ(now["programNDI"], QJsonValue("Main out"));
	EXPECT_EQ(source("Red")["sceneName"], QJsonValue("Second"));
	EXPECT_EQ(source("Red")["ndiName"], QJsonValue("STUDIO (Red)"));

	// The mode is matched with its case: "direct" is accepted above, "Direct" is refused.
	const HttpReply refused = tablet.command({{"action", "videoRouting"}, {"mode", "Direct"}});
	EXPECT_EQ(refused.status, 400);
	EXPECT_EQ(refused.json()["error"], QJsonValue("Choose Direct NDI or Through OBS"));
}

TEST_F(RoutingE2E, CollectionSwitchInDirectRoutingRecoversWithTheNewSources)
{
	route("direct");
	ASSERT_TRUE(observer->request("SetCurrentSceneCollection", {{"sceneCollectionName", "Other"}}).ok);
	// Yellow exists only in the new collection, so a state left from the old one cannot end this
	// wait.
	ASSERT_TRUE(waitUntil(
		[&] {
			const QJsonObject yellow = source("Yellow");
			return state()["obsConnected"] == QJsonValue(true) && yellow["ndiName"].toString().startsWith("Multiview-");
		},
		10000))
		<< QJsonDocument(state()).toJson().constData();
	expectMonitorFilters(true);
	EXPECT_TRUE(framesRise("Yellow"));
}

// Must stay the last of the fixture's tests, as it stops the shared OBS. It finds Yellow only
// because the test before it switched to "Other".
TEST_F(RoutingE2E, ObsExitsCleanlyWithTheRendererRunning)
{
	route("direct");
	ASSERT_TRUE(framesRise("Yellow"));
	const ObsExit exit = obs->stop();
	EXPECT_TRUE(exit.clean()) << exit.describe().toStdString() << obs->logTail().toStdString();
}

namespace {

QByteArray readFile(const QString &path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
	QDir().mkpath(QFileInfo(path).absolutePath());
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.write(bytes);
}

QString settingsPath(const ObsSession &obs)
{
	return obs.configDir() + "/plugin_config/tavren-obs/settings.json";
}

QString collectionPath(const ObsSession &obs)
{
	return obs.configDir() + "/basic/scenes/Studio.json";
}

// Unlike the fixture's source(), this searches a state the caller already holds.
QJsonObject sourceNamed(const QJsonObject &state, const QString &name)
{
	for (const QJsonValue &entry : state["sources"].toArray()) {
		if (entry["name"] == name)
			return entry.toObject();
	}
	return QJsonObject();
}

ObsOptions studioOnly()
{
	ObsOptions options;
	options.collections = {collections().first()};
	options.modules = QStringList{builtPluginPath(), ndiFilterStandInPath()};
	return options;
}

} // namespace

// The routing settings live in the plug-in's settings file: a restarted OBS,
// or one that imports an older installation's file, routes as before.
TEST(RoutingSettingsE2E, RoutingKeysSurviveARestartAndTheLegacyImport)
{
	// Declared outside the block because they outlive the first session, which is gone before the
	// next one needs the same tablet port.
	QByteArray settings, collection;
	QString blueId;
	{
		ObsSession first(studioOnly());
		ASSERT_TRUE(first.start()) << first.logTail().toStdString();
		const TabletClient tablet(tabletPort);
		const QJsonObject state = tablet.get("/state").json();
		blueId = sourceNamed(state, "Blue")["id"].toString();
		for (const QJsonObject &command :
		     {QJsonObject{{"action", "videoRouting"}, {"mode", "direct"}},
		      QJsonObject{{"action", "outputs"}, {"programNDI", "Main out"}, {"previewNDI", "Side out"}},
		      QJsonObject{{"action", "mapping"},
				  {"sourceID", sourceNamed(state, "Red")["id"]},
				  {"sceneName", "Second"},
				  {"ndiName", "STUDIO (Red)"}},
		      QJsonObject{{"action", "provision"}, {"sourceID", blueId}}}) {
			const HttpReply reply = tablet.command(command);
			ASSERT_EQ(reply.status, 200) << reply.body.constData();
		}
		ASSERT_TRUE(first.stop().clean());
		settings = readFile(settingsPath(first));
		// OBS keeps the inputs' ids in the collection it saved at exit.
		collection = readFile(collectionPath(first));
	}
	const QJsonObject saved = QJsonDocument::fromJson(settings).object();
	// The provision command records the NDI name under the source's id, the same name
	// nonNdiInputs() works out.
	EXPECT_EQ(saved["relayMappings"].toObject().value(blueId), QJsonValue("Multiview-" + blueId.left(12)));

	for (const bool legacy : {false, true}) {
		SCOPED_TRACE(legacy ? "legacy import" : "restart");
		ObsSession next(studioOnly());
		// In the legacy round only the old location is written here, so the values read from
		// settingsPath(next) further down show that the import saved them in the new place.
		writeFile(legacy ? next.home() + "/Library/Application Support/Tavren/settings.json" : settingsPath(next),
			  settings);
		// The settings refer to sources by id, so the saved collection has to take the place of
		// the new session's own; the ids would otherwise have no matching sources.
		writeFile(collectionPath(next), collection);
		ASSERT_TRUE(next.start()) << next.logTail().toStdString();
		const QJsonObject state = TabletClient(tabletPort).get("/state").json();
		EXPECT_EQ(state["videoRouting"], QJsonValue("direct"));
		EXPECT_EQ(state["configuredProgramNDI"], QJsonValue("Main out"));
		EXPECT_EQ(state["configuredPreviewNDI"], QJsonValue("Side out"));
		EXPECT_EQ(sourceNamed(state, "Red")["sceneName"], QJsonValue("Second"));
		EXPECT_EQ(sourceNamed(state, "Red")["ndiName"], QJsonValue("STUDIO (Red)"));
		// Read while OBS still runs, so the file must already hold the values before any saving at
		// exit.
		const QJsonObject kept = QJsonDocument::fromJson(readFile(settingsPath(next))).object();
		for (const char *key : {"videoRouting", "programNDI", "previewNDI", "mappings", "relayMappings"})
			EXPECT_EQ(kept[key], saved[key]) << key;
		EXPECT_TRUE(next.stop().clean());
	}
}
