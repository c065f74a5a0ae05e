/*
 * Checks what a refresh puts into the bridge's snapshot, given the state of a fake OBS. A case
 * fills the fake with scenes, groups, inputs, filters or failures, starts the bridge and reads
 * currentSnapshot; several then change the fake and call refresh to compare. Covered are scene
 * membership, the choice of a source's scene, NDI names under both routings, monitor filters, and
 * what survives a failed request.
 */
#include "obs-fixture.h"
#include "obs-objects.h"

using RefreshTest = BridgeTest;

namespace {

// A name that is not listed gives an empty object, so comparing one of its members with an
// expected value fails instead of crashing.
QJsonObject sourceEntry(const QJsonObject &snapshot, const QString &name)
{
	for (const QJsonValue &value : snapshot["sources"].toArray()) {
		if (value.toObject()["name"] == name)
			return value.toObject();
	}
	return QJsonObject();
}

// Pass a null key for an array of plain strings. The array's order is kept, so comparisons with
// the result check order too.
QStringList names(const QJsonArray &array, const char *key)
{
	QStringList list;
	for (const QJsonValue &value : array)
		list.append(key ? value.toObject()[key].toString() : value.toString());
	return list;
}

} // namespace

TEST_F(RefreshTest, SceneMembershipFollowsNestingGroupsAndVisibility)
{
	obs.sceneOrder = QStringList{"Main", "Inner", "Solo", "Hidden"};
	// After the name come the flags for visible, group and nested scene, so Box is looked up in
	// obs.groups and Inner in obs.scenes.
	obs.scenes["Main"] = {FakeItem{"Inner", true, false, true}, FakeItem{"Box", true, true},
			      FakeItem{"Off", false}};
	// The membership walk has to stop at a scene it is already in, or Main and Inner would lead to
	// each other without end.
	obs.scenes["Inner"] = {FakeItem{"Main", true, false, true}, FakeItem{"Cam"}}; // a cycle back to Main
	obs.scenes["Solo"] = {FakeItem{"Cam"}};
	obs.scenes["Hidden"] = {FakeItem{"Box", false, true}};
	obs.groups["Box"] = {FakeItem{"Deck"}, FakeItem{"Off", false}};
	// The flag after the UUID marks an input with audio, followed by volume and mute. Off has both
	// picture and sound and so appears in both lists, while the two capture kinds for sound stay
	// out of sources.
	obs.inputs = {
		FakeInput{"Cam", "v4l2_input", "", false},
		FakeInput{"Deck", "image_source", "dddddddd-0000-0000-0000-000000000000", false},
		FakeInput{"Off", "color_source_v3", "eeeeeeee-0000-0000-0000-000000000000", true, -3.0, true},
		FakeInput{"Desk mic", "coreaudio_input_capture", "ffffffff-0000-0000-0000-000000000000", true},
		FakeInput{"Line", "pulse_input_capture", "", true},
	};
	obs.program = "Main";
	obs.studioMode = true;
	obs.preview = "Solo";

	const QJsonObject snapshot = startBridge().currentSnapshot();
	ASSERT_EQ(snapshot["obsConnected"], QJsonValue(true)) << snapshot["error"].toString().toStdString();
	EXPECT_EQ(names(snapshot["scenes"].toArray(), nullptr), obs.sceneOrder);
	EXPECT_EQ(names(snapshot["sources"].toArray(), "name"), (QStringList{"Cam", "Deck", "Off"}));
	EXPECT_EQ(names(snapshot["audioInputs"].toArray(), "name"), (QStringList{"Off", "Desk mic", "Line"}));
	EXPECT_EQ(snapshot["audioInputs"].toArray()[0],
		  QJsonValue(QJsonObject{{"name", "Off"}, {"volumeDb", -3.0}, {"muted", true}}));

	const QJsonObject cam = sourceEntry(snapshot, "Cam");
	EXPECT_EQ(cam["id"], QJsonValue("Cam")); // no UUID: the name stands in
	EXPECT_EQ(cam["kind"], QJsonValue("v4l2_input"));
	// Inner and Solo hold Cam directly, and Main reaches it through Inner. That nesting also puts
	// Cam on program.
	EXPECT_EQ(names(cam["candidateScenes"].toArray(), nullptr), (QStringList{"Main", "Inner", "Solo"}));
	// Only Solo shows Cam with nothing beside it, so it is chosen without a mapping.
	EXPECT_EQ(cam["sceneName"], QJsonValue("Solo"));
	EXPECT_EQ(cam["onProgram"], QJsonValue(true));
	EXPECT_EQ(cam["onPreview"], QJsonValue(true));

	const QJsonObject deck = sourceEntry(snapshot, "Deck");
	EXPECT_EQ(deck["id"], QJsonValue("dddddddd-0000-0000-0000-000000000000"));
	// Main reaches Deck through the group Box, and Inner reaches it through Main. Hidden has Box
	// too, but as an invisible item, which does not count.
	EXPECT_EQ(names(deck["candidateScenes"].toArray(), nullptr), (QStringList{"Main", "Inner"}));
	// No scene shows Deck alone and no mapping names one, so the member is absent, not empty.
	EXPECT_FALSE(deck.contains("sceneName"));
	EXPECT_EQ(deck["onPreview"], QJsonValue(false));

	const QJsonObject off = sourceEntry(snapshot, "Off");
	// Off is invisible both in Main and in Box, so it belongs to no scene although it is listed as
	// a source.
	EXPECT_EQ(off["candidateScenes"].toArray(), QJsonArray());
	EXPECT_EQ(off["onProgram"], QJsonValue(false));

	EXPECT_EQ(snapshot["programScene"], QJsonValue("Main"));
	EXPECT_EQ(snapshot["previewScene"], QJsonValue("Solo"));
	EXPECT_EQ(snapshot["hostKind"], QJsonValue("obs-plugin"));
	EXPECT_EQ(snapshot["stats"].toObject()["cpuUsage"], QJsonValue(1.5));
	EXPECT_EQ(snapshot["settingsCapabilities"],
		  QJsonValue(QJsonArray{"firstConnectionSetup", "streamingSetup", "manualTransitions"}));
	EXPECT_EQ(snapshot["routingStatus"],
		  QJsonValue("All video previews come through OBS. Choose preview quality in Tavren settings."));
	EXPECT_FALSE(snapshot.contains("programNDI"));
	EXPECT_FALSE(snapshot.contains("error"));
}

TEST_F(RefreshTest, SceneMappingFallsBackToTheOneSceneWithTheSourceAlone)
{
	obs.sceneOrder = QStringList{"A", "B", "C"};
	obs.scenes["A"] = {FakeItem{"Cam"}};
	obs.scenes["B"] = {FakeItem{"Cam"}, FakeItem{"Deck"}};
	obs.scenes["C"] = {FakeItem{"Deck"}};
	obs.inputs = {FakeInput{"Cam", "v4l2_input", "cam-id", false}, FakeInput{"Deck", "image_source", "", false}};
	// Deck has no UUID, so its mapping is stored under its name.
	const QJsonObject mappings{{"cam-id", QJsonObject{{"sceneName", "Gone"}}},
				   {"Deck", QJsonObject{{"sceneName", "B"}}}};
	const QJsonObject snapshot = startBridge({{"mappings", mappings}}).currentSnapshot();
	// The mapped scene "Gone" does not exist, so the choice falls back to A, where Cam is alone; B
	// also holds Deck.
	EXPECT_EQ(sourceEntry(snapshot, "Cam")["sceneName"], QJsonValue("A"));
	// A mapping to an existing scene wins, even though B shows Cam as well and C would be the
	// scene with Deck alone.
	EXPECT_EQ(sourceEntry(snapshot, "Deck")["sceneName"], QJsonValue("B"));

	// A and B now both show Cam alone. With two equal candidates the fallback picks neither.
	obs.scenes["B"] = {FakeItem{"Cam"}};
	bridge->refresh();
	EXPECT_FALSE(sourceEntry(bridge->currentSnapshot(), "Cam").contains("sceneName"));
}

TEST_F(RefreshTest, StudioModeOffLeavesPreviewEmpty)
{
	obs.studioMode = false;
	const QJsonObject snapshot = startBridge({{"videoRouting", "direct"}}).currentSnapshot();
	EXPECT_EQ(snapshot["previewScene"], QJsonValue(""));
	for (const QJsonValue &source : snapshot["sources"].toArray())
		EXPECT_EQ(source.toObject()["onPreview"], QJsonValue(false));
	// Direct routing alone is not enough for a preview name: with studio mode off there is no
	// preview to send.
	EXPECT_FALSE(snapshot.contains("previewNDI"));
	EXPECT_EQ(snapshot["programNDI"], QJsonValue("OBS Program"));
	EXPECT_FALSE(snapshot.contains("routingStatus"));
	EXPECT_EQ(snapshot["videoRouting"], QJsonValue("direct"));
}

TEST_F(RefreshTest, DirectRoutingWithEmptyNamesLeavesThemOut)
{
	obs.studioMode = true;
	const QJsonObject snapshot =
		startBridge({{"videoRouting", "direct"}, {"programNDI", ""}, {"previewNDI", "Preview"}})
			.currentSnapshot();
	EXPECT_FALSE(snapshot.contains("programNDI"));
	EXPECT_EQ(snapshot["previewNDI"], QJsonValue("Preview"));
	// The configured value is still reported when empty, so a client can tell what is stored from
	// what is in use.
	EXPECT_EQ(snapshot["configuredProgramNDI"], QJsonValue(""));
}

TEST_F(RefreshTest, MonitorFiltersFollowTheRouting)
{
	obs.inputs = {FakeInput{"Cam", "v4l2_input", "cam-id", false},
		      FakeInput{"NDI cam", "ndi_source", "ndi-id", false,  0.0, false,
				QJsonObject{{"ndi_source_name", "STUDIO (Camera 1)"}}},
		      FakeInput{"Deck", "image_source", "deck-id", false}};
	// The bridge lists inputs through the fake but their filters sit on real libobs sources, so
	// the names must match obs.inputs.
	TestSource cam("Cam"), ndiCam("NDI cam"), deck("Deck");
	obs_source_t *camFilter = cam.addMonitorFilter("ndi_filter", "Multiview-cam-id", true);
	obs_source_t *ndiFilter = ndiCam.addMonitorFilter("ndi_filter", "Camera 1", false);
	obs_source_t *otherKind = deck.addMonitorFilter("other_filter", "Multiview-deck-id", true);

	startBridge({{"videoRouting", "server"}});
	// Through OBS the monitor filter is not needed, so the refresh switches it off.
	EXPECT_FALSE(obs_source_enabled(camFilter));
	EXPECT_TRUE(obs_source_enabled(otherKind)); // not DistroAV's kind: left alone

	const QJsonObject mappings{{"cam-id", QJsonObject{{"ndiName", "Multiview-cam-id"}}}};
	// The first bridge is destroyed before the second starts with other settings; the libobs
	// sources and their filters carry over.
	bridge.reset();
	startBridge({{"videoRouting", "direct"}, {"mappings", mappings}});
	EXPECT_TRUE(obs_source_enabled(camFilter));
	// An NDI input's own name matches a filter name given in brackets.
	EXPECT_TRUE(obs_source_enabled(ndiFilter));
	const QJsonObject snapshot = bridge->currentSnapshot();
	EXPECT_EQ(sourceEntry(snapshot, "Cam")["ndiName"], QJsonValue("Multiview-cam-id"));
	EXPECT_EQ(sourceEntry(snapshot, "NDI cam")["ndiName"], QJsonValue("STUDIO (Camera 1)"));
	// Deck's filter is of another kind, so its name is not taken as an NDI name.
	EXPECT_FALSE(sourceEntry(snapshot, "Deck").contains("ndiName"));
}

TEST_F(RefreshTest, FailedRequestKeepsThePreviousSnapshotAndReportsTheError)
{
	startBridge();
	const QJsonObject before = bridge->currentSnapshot();
	// The program changes along with the failure. The expected snapshot keeps the old
	// programScene, which shows that a failed refresh publishes none of its partial results.
	obs.program = "Slides";
	obs.failures["GetStats"] = FakeFailure{500, "Stats unavailable"};
	bridge->refresh();
	QJsonObject expected = before;
	expected["obsConnected"] = false;
	expected["error"] = "Stats unavailable";
	EXPECT_EQ(bridge->currentSnapshot(), expected);

	// The next successful refresh takes up the new program and removes the error member.
	obs.failures.clear();
	bridge->refresh();
	EXPECT_EQ(bridge->currentSnapshot()["obsConnected"], QJsonValue(true));
	EXPECT_EQ(bridge->currentSnapshot()["programScene"], QJsonValue("Slides"));
	EXPECT_FALSE(bridge->currentSnapshot().contains("error"));
}

TEST_F(RefreshTest, OneInputsAudioFailureDropsOnlyItsAudioEntry)
{
	obs.inputs.append(FakeInput{"Broken", "pulse_output_capture", "", true});
	// The failure applies to the request type, so no input gets an audio entry. Unlike a GetStats
	// failure, it does not fail the refresh.
	obs.failures["GetInputMute"] = FakeFailure{600, "gone"};
	const QJsonObject snapshot = startBridge().currentSnapshot();
	EXPECT_EQ(snapshot["obsConnected"], QJsonValue(true));
	EXPECT_EQ(snapshot["audioInputs"].toArray(), QJsonArray());
}

TEST_F(RefreshTest, NothingRefreshesBeforeStartOrAfterStop)
{
	Bridge idle;
	idle.refresh();
	EXPECT_TRUE(obs.calls.isEmpty());
	EXPECT_EQ(idle.currentSnapshot()["obsConnected"], QJsonValue(false));
	// A bridge that was never started already offers its default members. Adding or removing one
	// there changes this count.
	EXPECT_EQ(idle.currentSnapshot().keys().size(), 15);

	startBridge();
	bridge->stop();
	// Starting makes requests of its own; they are cleared so that only the refresh after stop is
	// judged.
	obs.calls.clear();
	bridge->refresh();
	EXPECT_TRUE(obs.calls.isEmpty());
}
