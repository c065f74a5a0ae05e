// The NDI routing commands against real libobs sources, whose monitor
// filters the obs-websocket stand-in creates and switches.

#include "obs-fixture.h"
#include "obs-objects.h"
#include "tablet-client.h"

#include <obs.hpp>

#include <functional>

namespace {

// Commands find a source by its id, so these must be the UUIDs of the fixture's Cam and Deck
// inputs. The first 12 characters also end up in generated NDI names.
const QString camId = "11111111-1111-1111-1111-111111111111";
const QString deckId = "22222222-2222-2222-2222-222222222222";
// The name the cameraScene command gives to the scene it makes for Cam: a prefix with a middle
// dot, then the source's name.
const QString camScene = QStringLiteral("Multiview \u00B7 Cam");
const QString emptyNameError = QStringLiteral("Set an NDI output name for this source\u2019s monitor filter");

// The libobs sources behind the stand-in's video inputs.
struct Sources {
	// The names tie these sources to the fake's inputs. An input without such a source has nothing
	// to carry a filter, as the Ghost input below shows.
	TestSource cam{"Cam"};
	TestSource deck{"Deck"};
};

// The lookup returns a new reference, which the returned holder releases. It is null if the source
// has no filter of that name; the name must be the one the bridge uses for its filters.
OBSSourceAutoRelease monitorFilter(const TestSource &source)
{
	return obs_source_get_filter_by_name(source.source, "Quillmere Monitor");
}

QString filterNdiName(const TestSource &source)
{
	OBSSourceAutoRelease filter = monitorFilter(source);
	OBSDataAutoRelease settings = obs_source_get_settings(filter);
	// The text belongs to the settings object, so it is copied into a QString before the holders
	// release settings and filter.
	return QString::fromUtf8(obs_data_get_string(settings, "ndi_filter_ndiname"));
}

bool filterEnabled(const TestSource &source)
{
	OBSSourceAutoRelease filter = monitorFilter(source);
	// False for a missing filter as well as for a disabled one.
	return filter && obs_source_enabled(filter);
}

// A missing mapping or a missing mappings member reads as an empty object, so callers need no
// check first.
QJsonObject mapping(const Bridge &bridge, const QString &id)
{
	return bridge.currentSettings()["mappings"].toObject()[id].toObject();
}

QJsonObject sourceEntry(const Bridge &bridge, const QString &name)
{
	for (const QJsonValue &value : bridge.currentSnapshot()["sources"].toArray()) {
		if (value["name"] == name)
			return value.toObject();
	}
	return QJsonObject();
}

const QJsonObject direct{{"videoRouting", "direct"}};
const QJsonObject server{{"videoRouting", "server"}};

// The settings come by value, so the shared constants direct and server stay as they are.
QJsonObject withMappings(QJsonObject settings, const QJsonObject &mappings)
{
	settings["mappings"] = mappings;
	return settings;
}

// One row of the command table: how the bridge starts, what it is told, and what must follow. Rows
// may leave out the two functions at the end; the test checks them before calling.
struct RoutingCase {
	const char *name;
	QJsonObject settings;
	QJsonObject command;
	std::string error; // empty: the command succeeds with {"ok": true}
	QStringList requests; // the command's own requests, before the closing refresh
	std::function<void(FakeObs &, Sources &)> arrange; // before the Bridge starts
	std::function<void(FakeObs &, Sources &, Bridge &)> verify;
};

// The action is set last, so it replaces any member of that name passed in.
QJsonObject command(const char *action, QJsonObject members = {})
{
	members["action"] = action;
	return members;
}

std::vector<RoutingCase> routingCases()
{
	return {
		{"RoutingDirect", server, command("videoRouting", {{"mode", "direct"}}), "", {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 EXPECT_EQ(bridge.currentSettings()["videoRouting"], QJsonValue("direct"));
			 // The snapshot already shows the new routing because a successful command ends with a
			 // refresh.
			 EXPECT_EQ(bridge.currentSnapshot()["videoRouting"], QJsonValue("direct"));
		 }},
		{"RoutingServer", direct, command("videoRouting", {{"mode", "server"}}), "", {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 // The routing text is present only while previews come through OBS, so it has to
			 // appear with this switch.
			 EXPECT_TRUE(bridge.serverMode());
			 EXPECT_TRUE(bridge.currentSnapshot().contains("routingStatus"));
		 }},
		{"RoutingCapitalised", server, command("videoRouting", {{"mode", "Direct"}}),
		 "Choose Direct NDI or Through OBS", {}},
		{"RoutingMissingMode", server, command("videoRouting"), "Choose Direct NDI or Through OBS", {}},

		{"OutputsPreviewOnly", server, command("outputs", {{"previewNDI", " Studio Preview "}}), "", {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 // A member that was not sent leaves its setting alone, here at the default name.
			 EXPECT_EQ(bridge.currentSettings()["programNDI"], QJsonValue("OBS Program"));
			 // The spaces at both ends stay: the name is stored without trimming.
			 EXPECT_EQ(bridge.currentSettings()["previewNDI"], QJsonValue(" Studio Preview "));
			 EXPECT_EQ(bridge.currentSnapshot()["configuredPreviewNDI"], QJsonValue(" Studio Preview "));
		 }},
		{"OutputsStoredAsSent", server, command("outputs", {{"programNDI", 7}, {"previewNDI", ""}}), "", {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 // Even a number is stored as sent, not turned into text.
			 EXPECT_EQ(bridge.currentSettings()["programNDI"], QJsonValue(7));
			 EXPECT_EQ(bridge.currentSettings()["previewNDI"], QJsonValue(""));
		 }},
		{"OutputsNeither", server, command("outputs"), "", {}},

		{"MappingThroughObsIgnoresNdiName",
		 withMappings(server, {{camId, QJsonObject{{"ndiName", "Kept"}}}}),
		 command("mapping", {{"sourceID", camId}, {"sceneName", "Slides"}, {"ndiName", "Ignored"}}), "", {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 // Through OBS the command changes only the scene. The NDI name it carries is dropped
			 // and the stored one remains for a later switch to direct routing.
			 EXPECT_EQ(mapping(bridge, camId), (QJsonObject{{"sceneName", "Slides"}, {"ndiName", "Kept"}}));
			 EXPECT_EQ(sourceEntry(bridge, "Cam")["sceneName"], QJsonValue("Slides"));
		 }},
		{"MappingEmptySceneClears",
		 withMappings(server, {{camId, QJsonObject{{"sceneName", "Slides"}}}}),
		 command("mapping", {{"sourceID", camId}}), "", {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 // Clearing stores an empty string and does not remove the member.
			 EXPECT_EQ(mapping(bridge, camId), (QJsonObject{{"sceneName", ""}}));
			 // Back to the scene that shows the source alone.
			 EXPECT_EQ(sourceEntry(bridge, "Cam")["sceneName"], QJsonValue("Camera"));
		 }},
		{"MappingDirectSetsAndClearsNdiName",
		 withMappings(direct, {{camId, QJsonObject{{"ndiName", "Old"}, {"sceneName", "Camera"}}}}),
		 command("mapping", {{"sourceID", deckId}, {"sceneName", "Slides"}, {"ndiName", "STUDIO (Deck)"}}), "",
		 {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 // Deck had no entry before; the command creates one holding both names.
			 EXPECT_EQ(mapping(bridge, deckId),
				   (QJsonObject{{"sceneName", "Slides"}, {"ndiName", "STUDIO (Deck)"}}));
			 EXPECT_EQ(sourceEntry(bridge, "Deck")["ndiName"], QJsonValue("STUDIO (Deck)"));
		 }},
		{"MappingDirectEmptyNdiNameClears",
		 withMappings(direct, {{camId, QJsonObject{{"ndiName", "Old"}, {"sceneName", "Camera"}}}}),
		 command("mapping", {{"sourceID", camId}, {"sceneName", "Camera"}}), "", {}, {},
		 [](FakeObs &, Sources &, Bridge &bridge) {
			 // In direct routing a command without ndiName clears the stored "Old", whereas
			 // through OBS the stored name would be kept.
			 EXPECT_EQ(mapping(bridge, camId), (QJsonObject{{"sceneName", "Camera"}, {"ndiName", ""}}));
		 }},
		{"MappingUnknownSourceBeforeScene", server,
		 command("mapping", {{"sourceID", "nope"}, {"sceneName", "Nope"}}), "Unknown source", {}},
		{"MappingUnknownScene", server, command("mapping", {{"sourceID", camId}, {"sceneName", "Nope"}}),
		 "Unknown scene", {}},

		{"ProvisionCreatesFromTheUuid", server, command("provision", {{"sourceID", camId}}), "",
		 {"GetSourceFilterList", "CreateSourceFilter", "GetSourceFilter"}, {},
		 [](FakeObs &, Sources &sources, Bridge &bridge) {
			 // The generated name is "Multiview-" and the first 12 characters of the id, dash
			 // included: 11111111-111.
			 EXPECT_EQ(filterNdiName(sources.cam), "Multiview-11111111-111");
			 // The name of the provisioned filter is recorded under the source's id.
			 EXPECT_EQ(bridge.currentSettings()["relayMappings"],
				   QJsonValue(QJsonObject{{camId, "Multiview-11111111-111"}}));
			 EXPECT_FALSE(bridge.currentSettings().contains("mappings")) << "through OBS only the relay";
			 EXPECT_FALSE(filterEnabled(sources.cam)) << "the closing refresh rests it again";
		 }},
		{"ProvisionShortIdTakesItWhole", server, command("provision", {{"sourceID", "ab123"}}), "",
		 {"GetSourceFilterList", "CreateSourceFilter", "GetSourceFilter"},
		 [](FakeObs &obs, Sources &) { obs.input("Cam")->uuid = "ab123"; },
		 [](FakeObs &, Sources &sources, Bridge &) { EXPECT_EQ(filterNdiName(sources.cam), "Multiview-ab123"); }},
		{"ProvisionEnablesAnExistingDisabledFilter",
		 withMappings(direct, {{camId, QJsonObject{{"ndiName", "Elsewhere"}, {"sceneName", "Camera"}}}}),
		 command("provision", {{"sourceID", camId}}), "",
		 {"GetSourceFilterList", "GetSourceFilter", "SetSourceFilterEnabled"},
		 [](FakeObs &, Sources &sources) { sources.cam.addMonitorFilter("ndi_filter", "Custom", false); },
		 [](FakeObs &, Sources &sources, Bridge &bridge) {
			 // The filter was found switched off, so the command enables it and creates no second
			 // one.
			 EXPECT_TRUE(filterEnabled(sources.cam));
			 // An existing filter keeps its own name; the generated form is only for new filters.
			 EXPECT_EQ(filterNdiName(sources.cam), "Custom");
			 EXPECT_EQ(bridge.currentSettings()["relayMappings"], QJsonValue(QJsonObject{{camId, "Custom"}}));
			 // In direct routing the filter's name also goes into the mapping, replacing
			 // "Elsewhere" and leaving the scene untouched.
			 EXPECT_EQ(mapping(bridge, camId), (QJsonObject{{"ndiName", "Custom"}, {"sceneName", "Camera"}}));
			 EXPECT_EQ(sourceEntry(bridge, "Cam")["ndiName"], QJsonValue("Custom"));
		 }},
		{"ProvisionRefusesAForeignFilter", server, command("provision", {{"sourceID", camId}}),
		 "Another filter uses the Tavren monitor name", {"GetSourceFilterList"},
		 [](FakeObs &, Sources &sources) { sources.cam.addMonitorFilter("other_filter", "Custom", true); }},
		{"ProvisionNeedsAnNdiName", server, command("provision", {{"sourceID", camId}}), emptyNameError.toStdString(),
		 {"GetSourceFilterList", "GetSourceFilter", "SetSourceFilterEnabled"},
		 [](FakeObs &, Sources &sources) { sources.cam.addMonitorFilter("ndi_filter", "", false); },
		 [](FakeObs &, Sources &sources, Bridge &bridge) {
			 // The filter is switched on before its name is checked, so it is on by the time the
			 // command fails.
			 EXPECT_TRUE(filterEnabled(sources.cam)) << "provisioning is not undone";
			 // The error comes before anything is recorded.
			 EXPECT_FALSE(bridge.currentSettings().contains("relayMappings"));
		 }},
		{"ProvisionUnknownSource", server, command("provision", {{"sourceID", "nope"}}), "Unknown source", {}},

		{"CameraScene", server, command("cameraScene", {{"sourceID", camId}}), "",
		 {"CreateScene", "CreateSceneItem", "GetVideoSettings", "SetSceneItemTransform"}, {},
		 [](FakeObs &obs, Sources &, Bridge &bridge) {
			 // Requests use the source's name, while the command gave its id, so the bridge has to
			 // translate one into the other.
			 EXPECT_EQ(obs.lastData("CreateSceneItem"),
				   (QJsonObject{{"sceneName", camScene}, {"sourceName", "Cam"}, {"sceneItemEnabled", true}}));
			 // The transform must address the item just created, whose id is 1.
			 EXPECT_EQ(obs.lastData("SetSceneItemTransform")["sceneItemId"], QJsonValue(1));
			 // The item is scaled to fit inside a box of 1920 by 1080 at the top left, the size
			 // asked for with GetVideoSettings just before.
			 EXPECT_EQ(obs.transforms[camScene], (QJsonObject{{"positionX", 0},
									  {"positionY", 0},
									  {"alignment", 5},
									  {"boundsType", "OBS_BOUNDS_SCALE_INNER"},
									  {"boundsWidth", 1920},
									  {"boundsHeight", 1080}}));
			 // The new scene is stored as the source's mapping, so the snapshot uses it in place
			 // of the earlier "Camera".
			 EXPECT_EQ(mapping(bridge, camId), (QJsonObject{{"sceneName", camScene}}));
			 EXPECT_EQ(sourceEntry(bridge, "Cam")["sceneName"], QJsonValue(camScene));
		 }},
		{"CameraSceneNameTaken", server, command("cameraScene", {{"sourceID", camId}}), "",
		 {"CreateScene", "CreateSceneItem", "GetVideoSettings", "SetSceneItemTransform"},
		 [](FakeObs &obs, Sources &) { obs.sceneOrder.append(camScene), obs.scenes[camScene] = {}; },
		 [](FakeObs &obs, Sources &, Bridge &) {
			 // The plain name is taken, so counting starts at 2, not 1.
			 EXPECT_EQ(obs.lastData("CreateScene"), (QJsonObject{{"sceneName", camScene + " 2"}}));
		 }},
		{"CameraSceneTwoNamesTaken", server, command("cameraScene", {{"sourceID", camId}}), "",
		 {"CreateScene", "CreateSceneItem", "GetVideoSettings", "SetSceneItemTransform"},
		 [](FakeObs &obs, Sources &) {
			 // The numbered name is listed ahead of the plain one, so the search for a free name
			 // cannot depend on the order of the scenes.
			 for (const QString &taken : {camScene + " 2", camScene}) {
				 obs.sceneOrder.append(taken);
				 obs.scenes[taken] = {};
			 }
		 },
		 [](FakeObs &obs, Sources &, Bridge &) {
			 // Both the plain name and " 2" are in use, which makes 3 the first free number.
			 EXPECT_EQ(obs.lastData("CreateScene"), (QJsonObject{{"sceneName", camScene + " 3"}}));
		 }},
		{"CameraSceneTransformFailsRemovesTheScene", server, command("cameraScene", {{"sourceID", camId}}),
		 "The bounds could not be set",
		 {"CreateScene", "CreateSceneItem", "GetVideoSettings", "SetSceneItemTransform", "RemoveScene"},
		 [](FakeObs &obs, Sources &) {
			 // This fails after the scene and its item exist, so the command has something to take
			 // back: RemoveScene closes the list of requests.
			 obs.failures["SetSceneItemTransform"] = FakeFailure{500, "The bounds could not be set"};
		 },
		 [](FakeObs &obs, Sources &, Bridge &bridge) {
			 // The half-made scene is gone and no mapping points to it.
			 EXPECT_FALSE(obs.sceneOrder.contains(camScene));
			 EXPECT_FALSE(bridge.currentSettings().contains("mappings"));
		 }},
		{"CameraSceneRemovalFailureKeepsTheFirstError", server, command("cameraScene", {{"sourceID", camId}}),
		 "No video", {"CreateScene", "CreateSceneItem", "GetVideoSettings", "RemoveScene"},
		 [](FakeObs &obs, Sources &) {
			 // Two failures in a row: the command must report "No video", the cause, and not the
			 // "Cannot remove" from tidying up. The transform is never requested.
			 obs.failures["GetVideoSettings"] = FakeFailure{500, "No video"};
			 obs.failures["RemoveScene"] = FakeFailure{500, "Cannot remove"};
		 }},
		{"CameraSceneCreateFailsRemovesNothing", server, command("cameraScene", {{"sourceID", camId}}),
		 "A source already exists by that scene name.", {"CreateScene"},
		 [](FakeObs &obs, Sources &) { obs.inputs.append(FakeInput{camScene, "test_input", "x", false}); }},
		{"CameraSceneUnknownSource", server, command("cameraScene", {{"sourceID", "nope"}}), "Unknown source", {}},
	};
}

class RoutingCommandTest : public BridgeTest, public ::testing::WithParamInterface<RoutingCase> {};

} // namespace

TEST_P(RoutingCommandTest, RunsOrRefuses)
{
	const RoutingCase &test = GetParam();
	// The sources must exist and be arranged before the bridge starts, since its first refresh may
	// already create or switch their filters.
	Sources sources;
	if (test.arrange)
		test.arrange(obs, sources);
	startBridge(test.settings);
	// Taken after the start, so the comparison below covers only what the command itself changed.
	const QJsonObject settingsBefore = bridge->currentSettings();
	expectCommandOutcome(test.command, test.error, test.requests);
	// After a success the settings file must equal the settings in memory. After a refusal the
	// settings in memory must be unchanged, even where requests to OBS were already made.
	if (test.error.empty())
		EXPECT_EQ(readSettings(), bridge->currentSettings()) << "saved";
	else
		EXPECT_EQ(bridge->currentSettings(), settingsBefore);
	if (test.verify)
		test.verify(obs, sources, *bridge);
}

INSTANTIATE_TEST_SUITE_P(Actions, RoutingCommandTest, ::testing::ValuesIn(routingCases()),
			 [](const auto &p) { return std::string(p.param.name); });

using RoutingFlowTest = BridgeTest;

TEST_F(RoutingFlowTest, OutputsWithoutMembersStillSaves)
{
	startBridge();
	// While this object lives, writing the settings file fails. The exception therefore proves
	// that the command tries to save although it was given nothing to change. It is created after
	// the start, so that it affects only the command.
	const FileSizeLimit full;
	EXPECT_THROW(bridge->command({{"action", "outputs"}}), std::runtime_error);
}

TEST_F(RoutingFlowTest, CameraSceneWhoseSaveFailsIsRemoved)
{
	Sources sources;
	startBridge();
	std::string error;
	{
		// The inner block ends the limit before the checks below run.
		const FileSizeLimit full;
		try {
			bridge->command({{"action", "cameraScene"}, {"sourceID", camId}});
		} catch (const std::exception &failure) {
			// The text is copied because the exception object does not outlive its handler.
			error = failure.what();
		}
	}
	EXPECT_TRUE(QString::fromStdString(error).startsWith("Cannot save Tavren settings")) << error;
	// Saving comes after the OBS requests, so its failure must lead to the same removal of the
	// scene as a failed request.
	EXPECT_EQ(obs.requestTypes().last(), "RemoveScene");
	EXPECT_FALSE(obs.sceneOrder.contains(camScene));
}

TEST_F(RoutingFlowTest, DirectRefreshProvisionsEveryOtherVideoInput)
{
	obs.inputs.append(FakeInput{"NDI cam", "ndi_source", "ndi-id", false, 0.0, false,
				    QJsonObject{{"ndi_source_name", "STUDIO (Camera 1)"}}});
	Sources sources;
	TestSource ndiCam("NDI cam");
	// No command is needed: starting in direct routing already gives Cam and Deck their filters.
	startBridge(direct);
	EXPECT_TRUE(filterEnabled(sources.cam));
	EXPECT_TRUE(filterEnabled(sources.deck));
	EXPECT_FALSE(monitorFilter(ndiCam)) << "an NDI input needs no monitor filter";
	// With no mapping stored, the snapshot takes the name from the filter that was just created.
	EXPECT_EQ(sourceEntry(*bridge, "Cam")["ndiName"], QJsonValue("Multiview-11111111-111"));
	EXPECT_EQ(sourceEntry(*bridge, "Deck")["ndiName"], QJsonValue("Multiview-22222222-222"));
	EXPECT_FALSE(bridge->currentSettings().contains("relayMappings")) << "the refresh records nothing";

	// Through OBS the filters rest; back in direct routing they send again.
	bridge->command({{"action", "videoRouting"}, {"mode", "server"}});
	EXPECT_FALSE(filterEnabled(sources.cam));
	EXPECT_FALSE(filterEnabled(sources.deck));
	// Forgets the earlier requests, among them the CreateSourceFilter calls from the start, so the
	// checks below see only the switch back.
	obs.calls.clear();
	bridge->command({{"action", "videoRouting"}, {"mode", "direct"}});
	EXPECT_TRUE(filterEnabled(sources.cam));
	EXPECT_TRUE(obs.requestTypes().contains("SetSourceFilterEnabled"));
	EXPECT_FALSE(obs.requestTypes().contains("CreateSourceFilter")) << "an existing filter is kept";
}

TEST_F(RoutingFlowTest, RefusedProvisioningIsReportedPerSource)
{
	Sources sources;
	// This filter sits under the monitor name but is of another kind. It starts disabled, so any
	// attempt to switch it on would show.
	obs_source_t *foreign = sources.deck.addMonitorFilter("other_filter", "Multiview-deck", false);
	// The fake lists Ghost, but no libobs source of that name exists, so its provisioning fails
	// inside the request.
	obs.inputs.append(FakeInput{"Ghost", "color_source_v3", "ghost-id", false});
	startBridge(direct);
	const QJsonObject deck = sourceEntry(*bridge, "Deck");
	EXPECT_EQ(deck["monitoringError"], QJsonValue("Another filter uses the Tavren monitor name"));
	// The source gets an error in place of a name; the foreign filter's own NDI name is not used.
	EXPECT_FALSE(deck.contains("ndiName"));
	EXPECT_FALSE(obs_source_enabled(foreign)) << "a foreign filter is never switched";
	// An input libobs cannot find: obs-websocket's own error text.
	EXPECT_EQ(sourceEntry(*bridge, "Ghost")["monitoringError"],
		  QJsonValue("No source was found by the name of `Ghost`."));
	// Trouble with single sources does not fail the refresh, and Cam is provisioned as usual
	// beside them.
	EXPECT_EQ(bridge->currentSnapshot()["obsConnected"], QJsonValue(true));
	EXPECT_FALSE(sourceEntry(*bridge, "Cam").contains("monitoringError"));
}

TEST_F(RoutingFlowTest, EmptyFilterNameIsReportedAndTheFilterStaysOn)
{
	Sources sources;
	// Disabled and without an NDI name: the refresh enables the filter first and then stops at the
	// empty name, in the same order as the provision command.
	sources.cam.addMonitorFilter("ndi_filter", "", false);
	startBridge(direct);
	EXPECT_EQ(sourceEntry(*bridge, "Cam")["monitoringError"], QJsonValue(emptyNameError));
	EXPECT_TRUE(filterEnabled(sources.cam));
}
