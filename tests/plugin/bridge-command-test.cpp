#include "fake-frontend.h"
#include "obs-fixture.h"
#include "tablet-client.h"

#include <functional>

namespace {

// One row of the table. arrange runs before the Bridge starts and verify after the outcome has
// been checked; a row that leaves them out gets functions that do nothing.
struct CommandCase {
	const char *name;
	QJsonObject command;
	std::string error; // empty: the command succeeds with {"ok": true}
	QStringList requests; // the command's own requests, before the closing refresh
	std::function<void(FakeObs &)> arrange = [](FakeObs &) {};
	std::function<void(FakeObs &, Bridge &)> verify = [](FakeObs &, Bridge &) {};
};

// Arrange step for rows that need Studio Mode, also called from longer arrange steps.
void studio(FakeObs &obs)
{
	obs.studioMode = true;
}

const QJsonObject setCut{{"transitionName", "Cut"}};

// Neighbouring rows often differ in one point, which pins down the order of the checks.
// SceneUnknownWithStudioOff breaks two rules and gets the scene error, so the name is checked
// before Studio Mode. MuteUnknownInputFirst has a wrong input and a wrong muted value, and the
// input error wins.
std::vector<CommandCase> cases()
{
	// Values are not converted. The text "true" for direct counts as false, so the command takes
	// the preview path and asks for Studio Mode; 1 is no boolean for enabled or muted, and "5" is
	// no number for db. Volume limits are inclusive: -100 and 26 pass, -100.5 and 26.5 are
	// refused. Rows refused on such grounds list no requests, because nothing may reach OBS.
	return {
		{"RefreshOnly", {{"action", "refresh"}}, "", {}},
		{"MissingAction", {}, "Unsupported command", {}},
		{"UnknownAction", {{"action", "Scene"}}, "Unsupported command", {}},
		{"ActionNotText", {{"action", 3}}, "Unsupported command", {}},
		{"VideoActionsGoToTheMultiview", {{"action", "videoOffer"}, {"session", "x"}},
		 "Monitoring session ended; reconnecting", {}},
		{"TbarOutsideStudioMode", {{"action", "tbar"}, {"phase", "begin"}, {"owner", "t"}},
		 "Enable Studio Mode and update the Tavren plugin to use the T-bar.", {}},

		{"SceneDirect", {{"action", "scene"}, {"name", "Slides"}, {"direct", true}}, "",
		 {"SetCurrentProgramScene"}, [](FakeObs &) {},
		 [](FakeObs &obs, Bridge &bridge) {
			 // The fake's own field shows that the request took effect; the snapshot below shows
			 // that the closing refresh read it back before command() returned.
			 EXPECT_EQ(obs.program, "Slides");
			 EXPECT_EQ(bridge.currentSnapshot()["programScene"], QJsonValue("Slides"));
		 }},
		{"ScenePreview", {{"action", "scene"}, {"name", "Slides"}}, "", {"SetCurrentPreviewScene"}, studio},
		{"SceneUnknown", {{"action", "scene"}, {"name", "Nope"}, {"direct", true}}, "Choose an OBS scene", {}},
		{"SceneUnknownWithStudioOff", {{"action", "scene"}, {"name", "Nope"}}, "Choose an OBS scene", {}},
		{"ScenePreviewNeedsStudio", {{"action", "scene"}, {"name", "Slides"}}, "Enable OBS Studio Mode first", {}},
		{"SceneDirectAsTextIsFalse", {{"action", "scene"}, {"name", "Slides"}, {"direct", "true"}},
		 "Enable OBS Studio Mode first", {}},

		{"SelectSourceScene",
		 {{"action", "select"}, {"sourceID", "22222222-2222-2222-2222-222222222222"}, {"direct", true}}, "",
		 {"SetCurrentProgramScene"}, [](FakeObs &obs) { obs.scenes["Slides"] = {FakeItem{"Deck"}}; },
		 [](FakeObs &obs, Bridge &) { EXPECT_EQ(obs.program, "Slides"); }},
		{"SelectUnknownSource", {{"action", "select"}, {"sourceID", "nope"}}, "Unknown source", {}},
		{"SelectSourceWithoutScene",
		 {{"action", "select"}, {"sourceID", "22222222-2222-2222-2222-222222222222"}, {"direct", true}},
		 "Choose an OBS scene", {}},

		{"StudioOn", {{"action", "studio"}, {"enabled", true}}, "", {"SetStudioModeEnabled"}, [](FakeObs &) {},
		 [](FakeObs &obs, Bridge &bridge) {
			 EXPECT_TRUE(obs.studioMode);
			 // The mark records that a choice was made, not which one: the next row turns Studio
			 // Mode off and expects the same value.
			 EXPECT_EQ(bridge.currentSettings()["studioSetupCompleted"], QJsonValue(true));
		 }},
		{"StudioOffStillMarksSetupDone", {{"action", "studio"}, {"enabled", false}}, "", {"SetStudioModeEnabled"},
		 studio,
		 [](FakeObs &obs, Bridge &bridge) {
			 EXPECT_FALSE(obs.studioMode);
			 EXPECT_EQ(bridge.currentSettings()["studioSetupCompleted"], QJsonValue(true));
		 }},
		{"StudioNeedsBoolean", {{"action", "studio"}, {"enabled", 1}}, "Choose Studio Mode on or off", {}},
		{"PrepareOnce", {{"action", "prepare"}}, "", {"SetStudioModeEnabled"}, [](FakeObs &) {},
		 [](FakeObs &obs, Bridge &bridge) {
			 // Without the mark, prepare turns Studio Mode on and sets the mark.
			 // PrepareTwiceSendsNothingTheSecondTime covers the case where it is already set.
			 EXPECT_TRUE(obs.studioMode);
			 EXPECT_EQ(bridge.currentSettings()["studioSetupCompleted"], QJsonValue(true));
		 }},

		{"Mute", {{"action", "mute"}, {"name", "Mic"}, {"muted", true}}, "", {"SetInputMute"}, [](FakeObs &) {},
		 [](FakeObs &obs, Bridge &) { EXPECT_TRUE(obs.input("Mic")->muted); }},
		{"MuteUnknownInputFirst", {{"action", "mute"}, {"name", "Cam"}, {"muted", 1}}, "Choose an audio input", {}},
		{"MuteNeedsBoolean", {{"action", "mute"}, {"name", "Mic"}, {"muted", 1}}, "Choose mute or unmute", {}},
		{"VolumeTop", {{"action", "volume"}, {"name", "Mic"}, {"db", 26}}, "", {"SetInputVolume"}},
		{"VolumeBottom", {{"action", "volume"}, {"name", "Mic"}, {"db", -100}}, "", {"SetInputVolume"}, [](FakeObs &) {},
		 [](FakeObs &obs, Bridge &) { EXPECT_EQ(obs.input("Mic")->volumeDb, -100.0); }},
		{"VolumeTooHigh", {{"action", "volume"}, {"name", "Mic"}, {"db", 26.5}}, "Invalid audio level", {}},
		{"VolumeTooLow", {{"action", "volume"}, {"name", "Mic"}, {"db", -100.5}}, "Invalid audio level", {}},
		{"VolumeAsText", {{"action", "volume"}, {"name", "Mic"}, {"db", "5"}}, "Invalid audio level", {}},
		{"VolumeMissing", {{"action", "volume"}, {"name", "Mic"}}, "Invalid audio level", {}},
		{"VolumeUnknownInput", {{"action", "volume"}, {"name", "Nope"}, {"db", 0}}, "Choose an audio input", {}},

		{"StreamStart", {{"action", "stream"}, {"enabled", true}}, "", {"GetStreamStatus", "StartStream"}},
		{"StreamAlreadyRunning", {{"action", "stream"}, {"enabled", true}}, "", {"GetStreamStatus"},
		 [](FakeObs &obs) { obs.streaming = true; }},
		{"StreamStop", {{"action", "stream"}, {"enabled", false}}, "", {"GetStreamStatus", "StopStream"},
		 [](FakeObs &obs) { obs.streaming = true; }},
		{"StreamNeedsBoolean", {{"action", "stream"}, {"enabled", "yes"}}, "Choose start or stop", {}},
		{"RecordStart", {{"action", "record"}, {"enabled", true}}, "", {"GetRecordStatus", "StartRecord"},
		 [](FakeObs &) {}, [](FakeObs &obs, Bridge &bridge) {
			 // Stream and record ask for the status first and send a start or stop only if it
			 // differs from the wanted state. StreamAlreadyRunning therefore ends after
			 // GetStreamStatus and still succeeds.
			 EXPECT_TRUE(obs.recording);
			 EXPECT_EQ(bridge.currentSnapshot()["recording"], QJsonValue(true));
		 }},
		{"RecordRefused", {{"action", "record"}, {"enabled", true}}, "Recording path is not writable",
		 {"GetRecordStatus", "StartRecord"}, [](FakeObs &obs) {
			 // The fake's text must come back unchanged as the command's error. StartRecord stays
			 // in the expected list because it was sent before it failed.
			 obs.failures["StartRecord"] = FakeFailure{500, "Recording path is not writable"};
		 }},

		{"AutoNeedsStudio", {{"action", "auto"}}, "Enable OBS Studio Mode first", {}},
		{"Auto", {{"action", "auto"}}, "", {"TriggerStudioModeTransition"}, studio},
		{"AutoWithEmptyTransitionName", {{"action", "auto"}, {"transitionName", ""}}, "",
		 {"SetCurrentSceneTransition", "TriggerStudioModeTransition"}, studio,
		 [](FakeObs &obs, Bridge &) {
			 // An empty name is not a missing one: it is handed to OBS as it is, while the row
			 // above has no such field and sends only the trigger. In the next row QChar() puts a
			 // null character between "Fa" and "de", and the command is refused before any
			 // request.
			 EXPECT_EQ(obs.lastData("SetCurrentSceneTransition"), (QJsonObject{{"transitionName", ""}}));
		 }},
		{"AutoWithTransitionNameObsCannotTake",
		 {{"action", "auto"}, {"transitionName", QStringLiteral("Fa") + QChar() + QStringLiteral("de")}},
		 "OBS cannot take text that holds a null character or broken Unicode", {}, studio},
		{"CutNeedsStudio", {{"action", "cut"}}, "Enable OBS Studio Mode first", {}},
		{"CutUsesTheLastCutTransition", {{"action", "cut"}}, "",
		 {"GetSceneTransitionList", "SetCurrentSceneTransition", "TriggerStudioModeTransition",
		  "SetCurrentSceneTransition"},
		 [](FakeObs &obs) {
			 studio(obs);
			 // Appended, so it is the last entry of the cut kind. The choice goes by
			 // transitionKind and position, not by the name "Cut".
			 obs.transitions.append(QJsonObject{{"transitionName", "Cut 2"}, {"transitionKind", "cut_transition"}});
		 },
		 [](FakeObs &obs, Bridge &) {
			 // Call 0 is the list request, so call 1 is the first of the two
			 // SetCurrentSceneTransition requests.
			 EXPECT_EQ(obs.calls[1].second, QJsonObject({{"transitionName", "Cut 2"}}));
			 // The second SetCurrentSceneTransition has put back what was current before the cut.
			 EXPECT_EQ(obs.currentTransition, "Fade");
			 EXPECT_EQ(obs.program, "Slides");
		 }},
		{"CutWithoutCutTransition", {{"action", "cut"}}, "OBS Cut transition was not found",
		 {"GetSceneTransitionList"}, [](FakeObs &obs) {
			 studio(obs);
			 // Replaces the whole list, so no entry of the cut kind is left. The command stops
			 // after reading it and does not touch the current transition.
			 obs.transitions = QJsonArray{QJsonObject{{"transitionName", "Fade"}, {"transitionKind", "fade_transition"}}};
		 }},
		{"CutTriggerFailureRestoresTransition", {{"action", "cut"}}, "Transition already running",
		 {"GetSceneTransitionList", "SetCurrentSceneTransition", "TriggerStudioModeTransition",
		  "SetCurrentSceneTransition"},
		 [](FakeObs &obs) {
			 studio(obs);
			 // The failure hits the third request, when the current transition has already been
			 // switched. The fourth must still go out to restore it, and the error reported is the
			 // trigger's.
			 obs.failures["TriggerStudioModeTransition"] = FakeFailure{500, "Transition already running"};
		 },
		 [](FakeObs &obs, Bridge &) { EXPECT_EQ(obs.currentTransition, "Fade"); }},
	};
}

class CommandTest : public BridgeTest, public ::testing::WithParamInterface<CommandCase> {};

} // namespace

TEST_P(CommandTest, RunsOrRefuses)
{
	const CommandCase &test = GetParam();
	// Has to come before startBridge(), since the Bridge reads the state of OBS as it starts.
	test.arrange(obs);
	startBridge();
	expectCommandOutcome(test.command, test.error, test.requests);
	// Runs for refused commands too; CutTriggerFailureRestoresTransition relies on it.
	test.verify(obs, *bridge);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Actions, CommandTest, ::testing::ValuesIn(cases()),
			 [](const auto &p) { return std::string(p.param.name); });

using CommandFlowTest = BridgeTest;

TEST_F(CommandFlowTest, PrepareTwiceSendsNothingTheSecondTime)
{
	// The mark is already in the settings, as an earlier prepare would have left it.
	startBridge({{"studioSetupCompleted", true}});
	// Drops the requests made by the start, so that only those of the command are searched.
	obs.calls.clear();
	EXPECT_EQ(bridge->command({{"action", "prepare"}}), QJsonObject({{"ok", true}}));
	EXPECT_FALSE(obs.requestTypes().contains("SetStudioModeEnabled"));
	// The mark wins over the actual state: Studio Mode is off and prepare leaves it off.
	EXPECT_FALSE(obs.studioMode);
}

TEST_F(CommandFlowTest, CommandsAreRefusedWhileTheCollectionSwitches)
{
	startBridge();
	EventStream stream(port);
	// A new stream gets the current state at once. The later counts in these tests include this
	// first event.
	ASSERT_TRUE(stream.waitFor("state", 1));

	bridge->event("CurrentSceneCollectionChanging", {});
	ASSERT_TRUE(stream.waitFor("state", 2));
	const QJsonObject during = stream.all("state").last();
	// For the tablets the switch looks like a lost connection with no sources, although the Bridge
	// is still running and answering.
	EXPECT_EQ(during["obsConnected"], QJsonValue(false));
	EXPECT_EQ(during["sources"], QJsonValue(QJsonArray()));

	obs.calls.clear();
	// "scene" comes without a name and still gets the switch error, so the switch is checked
	// before the command's own fields.
	for (const char *action : {"refresh", "videoRouting", "scene"}) {
		const HttpReply reply = httpRequest(port, "POST", "/command", {{"action", action}});
		EXPECT_EQ(reply.status, 400);
		EXPECT_EQ(reply.body["error"], QJsonValue("Wait for the OBS scene collection to finish loading"));
	}
	bridge->refresh();
	// Long enough for a delayed refresh to show itself, were one scheduled.
	pump(400);
	EXPECT_TRUE(obs.calls.isEmpty()) << "nothing refreshes during the switch";

	bridge->event("CurrentSceneCollectionChanged", {});
	ASSERT_TRUE(stream.waitFor("state", 3, 1000));
	EXPECT_EQ(stream.all("state").last()["obsConnected"], QJsonValue(true));
}

TEST_F(CommandFlowTest, NewStateReachesEveryStreamBeforeTheReply)
{
	startBridge();
	EventStream first(port), second(port);
	ASSERT_TRUE(first.waitFor("state", 1));
	ASSERT_TRUE(second.waitFor("state", 1));

	const HttpReply reply =
		httpRequest(port, "POST", "/command", {{"action", "scene"}, {"name", "Slides"}, {"direct", true}});
	EXPECT_EQ(reply.status, 200);
	EXPECT_EQ(reply.body, QJsonObject({{"ok", true}}));
	// The events were written before the reply, so they are already there to read.
	for (EventStream *stream : {&first, &second}) {
		ASSERT_TRUE(stream->waitFor("state", 2, 200));
		// Event 0 is the state sent on connecting, event 1 the one the command caused.
		EXPECT_EQ(stream->all("state")[1]["programScene"], QJsonValue("Slides"));
	}

	const HttpReply refused = httpRequest(port, "POST", "/command", {{"action", "scene"}, {"name", "Nope"}});
	EXPECT_EQ(refused.status, 400);
	EXPECT_EQ(refused.body, QJsonObject({{"error", "Choose an OBS scene"}}));
	// Gives a stray event time to arrive; without the pause the count below could pass too early.
	pump(100);
	EXPECT_EQ(first.count("state"), 2) << "a refused command publishes nothing";
}

namespace {

// The T-bar's hand-offs and the gate that keeps scenes and transitions
// still while a transition is busy.
class TransitionGateTest : public BridgeTest {
protected:
	void SetUp() override
	{
		BridgeTest::SetUp();
		// The frontend is one instance for the whole process, so whatever an earlier test left in
		// it has to go first.
		frontend.reset();
		frontend.mainWindow = &window.window;
		frontend.studioMode = true;
		// The order counts: Cut is added last, and TransitionSelectIsASelectWhoseStatusIsPublished
		// looks for it at the back of the list.
		ASSERT_TRUE(frontend.addTransition("fade_transition", "Fade"));
		ASSERT_TRUE(frontend.addTransition("cut_transition", "Cut"));
		// Each fake has a studioMode flag of its own, and the tests need both on: the frontend's
		// for the T-bar, this one for commands that go out as requests.
		obs.studioMode = true;
	}
	void TearDown() override
	{
		// The base teardown runs while the frontend still has its window and transitions. The
		// reset follows because the frontend outlives the test, while the window that mainWindow
		// points to is a member of it.
		BridgeTest::TearDown();
		frontend.reset();
	}

	// A tablet takes OBS's T-bar and moves it off its rest position.
	void holdTbar()
	{
		// The reply to begin carries the session, which the move has to send back together with
		// the same owner.
		const QJsonObject begun = bridge->command({{"action", "tbar"}, {"phase", "begin"}, {"owner", "t"}});
		bridge->command({{"action", "tbar"},
				 {"phase", "move"},
				 {"session", begun["session"]},
				 {"owner", "t"},
				 {"position", 0.4}});
	}

	FakeFrontend &frontend = FakeFrontend::instance();
	StandInWindow window;
};

// One command with the T-bar held or free, and the error text it must give.
struct GateCase {
	const char *name;
	bool held;
	QJsonObject command;
	QString error; // empty: accepted
};

// Joins the T-bar fixture with the table of gate cases.
class TransitionGates : public TransitionGateTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(TransitionGates, BusyTransitionHoldsScenesAndTransitionsStill)
{
	const GateCase &test = GetParam();
	startBridge();
	// Holding needs a running Bridge, because it goes through two commands of its own.
	if (test.held)
		holdTbar();
	QString error;
	// A direct call to command() reports a refusal by throwing, unlike the HTTP path with its
	// status 400. If nothing is thrown the text stays empty, which is how an accepted row is
	// written.
	try {
		bridge->command(test.command);
	} catch (const std::exception &failure) {
		error = QString::fromUtf8(failure.what());
	}
	EXPECT_EQ(error, test.error);
}

// Text for the commands that would change the scene, Studio Mode or the running transition.
// SelectWhileHeld sends the unknown source "x" and still gets it, so the gate comes before the
// source lookup.
const QString finishFirst = "Finish the current transition first";

// Only commands that would disturb the transition are held back: refresh, mute and the status
// operation of streamingSetup pass, while its useProfile and saveService are refused with a text
// of their own. The two free rows repeat held commands without the hold, which shows that the hold
// causes the refusal and not the fixture.
INSTANTIATE_TEST_SUITE_P(
	Gates, TransitionGates,
	::testing::Values(
		GateCase{"SceneWhileHeld", true, {{"action", "scene"}, {"name", "Slides"}, {"direct", true}}, finishFirst},
		GateCase{"SelectWhileHeld", true, {{"action", "select"}, {"sourceID", "x"}}, finishFirst},
		GateCase{"StudioWhileHeld", true, {{"action", "studio"}, {"enabled", false}}, finishFirst},
		GateCase{"AutoWhileHeld", true, {{"action", "auto"}}, finishFirst},
		GateCase{"CutWhileHeld", true, {{"action", "cut"}}, finishFirst},
		GateCase{"RefreshWhileHeld", true, {{"action", "refresh"}}, ""},
		GateCase{"MuteWhileHeld", true, {{"action", "mute"}, {"name", "Mic"}, {"muted", true}}, ""},
		GateCase{"TransitionSelectWhileHeld", true, {{"action", "transitionSelect"}, {"name", "Cut"}},
			 "Finish the current transition before changing its type."},
		GateCase{"UseProfileWhileHeld", true,
			 {{"action", "streamingSetup"}, {"operation", "useProfile"}, {"profile", "Other"}},
			 "Finish the current transition before changing profiles or stream settings"},
		GateCase{"SaveServiceWhileHeld", true,
			 {{"action", "streamingSetup"}, {"operation", "saveService"}, {"provider", "Custom"}},
			 "Finish the current transition before changing profiles or stream settings"},
		GateCase{"StreamingStatusWhileHeld", true, {{"action", "streamingSetup"}, {"operation", "status"}}, ""},
		GateCase{"SceneWhenFree", false, {{"action", "scene"}, {"name", "Slides"}, {"direct", true}}, ""},
		GateCase{"AutoWhenFree", false, {{"action", "auto"}}, ""}),
	[](const auto &p) { return std::string(p.param.name); });

TEST_F(TransitionGateTest, TbarRepliesAndStoresTheStatusWithoutRefreshOrPublish)
{
	startBridge();
	EventStream stream(port);
	ASSERT_TRUE(stream.waitFor("state", 1));
	EXPECT_EQ(bridge->currentSnapshot()["transition"]["manualActive"], QJsonValue(false));
	EXPECT_EQ(bridge->currentSnapshot()["transition"]["available"], QJsonValue(true));
	obs.calls.clear();

	const QJsonObject reply = bridge->command({{"action", "tbar"}, {"phase", "begin"}, {"owner", "t"}});
	EXPECT_FALSE(reply["session"].toString().isEmpty());
	// Beginning is enough to count as active; no move has been sent yet. The reply's status goes
	// straight into the snapshot, without asking OBS.
	EXPECT_EQ(bridge->currentSnapshot()["transition"]["manualActive"], QJsonValue(true));
	EXPECT_TRUE(obs.calls.isEmpty()) << "no refresh";
	EXPECT_EQ(stream.count("state"), 1) << "no publish of its own";
}

TEST_F(TransitionGateTest, TransitionSelectIsASelectWhoseStatusIsPublished)
{
	startBridge();
	EventStream stream(port);
	ASSERT_TRUE(stream.waitFor("state", 1));
	obs.calls.clear();

	// The phase field belongs to the tbar command. Here it must not start a hold, which the empty
	// tbarPositions at the end confirms.
	const QJsonObject reply =
		bridge->command({{"action", "transitionSelect"}, {"phase", "begin"}, {"name", "Cut"}});
	EXPECT_EQ(reply["name"], QJsonValue("Cut"));
	// Compares the objects themselves, not their names: the current transition must be the very
	// one that SetUp() added last.
	EXPECT_EQ(frontend.current.Get(), frontend.transitions.back().Get());
	// Reply, snapshot and published event all carry the same status object, so a tablet can use
	// whichever reaches it first.
	EXPECT_EQ(bridge->currentSnapshot()["transition"], QJsonValue(reply));
	EXPECT_TRUE(obs.calls.isEmpty()) << "no refresh";
	ASSERT_TRUE(stream.waitFor("state", 2, 500));
	EXPECT_EQ(stream.all("state")[1]["transition"], QJsonValue(reply));
	EXPECT_TRUE(frontend.tbarPositions.isEmpty());
}

TEST_F(TransitionGateTest, CollectionSwitchEndsTheHoldAndStopResetsIt)
{
	startBridge();
	holdTbar();
	bridge->event("CurrentSceneCollectionChanging", {});
	// OBS's T-bar runs from 0 to 1023, so the position 0.4 becomes 409; the 0 after it is the
	// return to rest.
	EXPECT_EQ(frontend.tbarPositions, (QList<int>{409, 0})) << "the switch let go of OBS's T-bar";
	EXPECT_EQ(frontend.releases, 1);

	// Commands are refused during a switch, so it has to end before the T-bar can be taken again.
	bridge->event("CurrentSceneCollectionChanged", {});
	holdTbar();
	bridge->stop();
	// The list keeps growing over the whole test: the second pair is the second hold, ended this
	// time by stop().
	EXPECT_EQ(frontend.tbarPositions, (QList<int>{409, 0, 409, 0}));
	EXPECT_EQ(frontend.releases, 2);
}

TEST_F(TransitionGateTest, WatchdogChangesArePublishedOnlyWhileRunning)
{
	startBridge();
	EventStream stream(port);
	ASSERT_TRUE(stream.waitFor("state", 1));
	// Moves the window's own control, as the operator would. No command or event tells the Bridge,
	// so the watchdog has to notice.
	window.tbar->setValue(300);
	ASSERT_TRUE(stream.waitFor("state", 2, 500)) << "the operator's move reaches the tablets";
	// Positions are published as a fraction of the T-bar's range: 300 of 1023 is about 0.293.
	EXPECT_EQ(stream.all("state").last()["transition"].toObject()["position"], QJsonValue(300 / 1023.0));

	bridge->stop();
	bridge->event("CurrentSceneCollectionChanged", {}); // the watchdog runs again, the Bridge does not
	// Taken after the event, so that a difference at the end can only come from the T-bar move
	// below.
	const QJsonObject stopped = bridge->currentSnapshot();
	window.tbar->setValue(0);
	pump(250);
	EXPECT_EQ(bridge->currentSnapshot(), stopped);
}

} // namespace
