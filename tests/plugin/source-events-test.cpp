// Without obs-websocket's event callbacks, libobs's source signals stand in
// for its events: against real libobs, each change of an input or a scene
// must reach the callback under the obs-websocket name of the same meaning.

#include "obs-compat.h"
#include "obs-objects.h"

#include <gtest/gtest.h>

#include <obs.hpp>

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <functional>

namespace {

// Guards the list below, since libobs can report from a thread of its own while the test reads.
QMutex receivedLock;
QStringList received;

// The callback handed to the watcher. It keeps only the name, because events made from signals
// carry no details: their data has to be an empty JSON object.
void record(uint64_t, const char *eventName, const char *eventData, void *)
{
	QMutexLocker locker(&receivedLock);
	received << QString::fromUtf8(eventName);
	EXPECT_STREQ(eventData, "{}");
}

// Returns the events so far and empties the list under one lock, so an event arriving meanwhile
// lands in this batch or the next and is not lost between them.
QStringList takeEvents()
{
	QMutexLocker locker(&receivedLock);
	return std::exchange(received, {});
}

// A scene of the user's, removed from OBS when the test ends.
struct TestScene {
	explicit TestScene(const char *name, bool isPrivate = false)
		: scene(isPrivate ? obs_scene_create_private(name) : obs_scene_create(name))
	{
	}
	// Removing takes the scene out of OBS but does not free it: the member's reference keeps it
	// valid through this body and is dropped afterwards.
	~TestScene() { obs_source_remove(source()); }
	obs_source_t *source() const { return obs_scene_get_source(scene); }

	OBSSceneAutoRelease scene;
};

// Watches during each test, so a test that needs sources older than the watch has to unwatch first
// and watch again.
class SourceEvents : public ::testing::Test {
protected:
	void SetUp() override
	{
		registerTestSourceKinds();
		compat::watchSourceSignals(record);
		// Drops late reports about an earlier test's sources, which would otherwise count as this
		// test's first events.
		takeEvents();
	}
	void TearDown() override
	{
		compat::unwatchSourceSignals();
		takeEvents();
	}
};

// One change and the complete list of events it must give, in order.
struct Step {
	const char *change;
	std::function<void()> make;
	QStringList events;
};

// Takes the events after each change, so a missing or extra one fails at the step that caused it.
// Nothing waits here, so this suits only changes whose signals arrive before the call returns.
void expectSteps(const QList<Step> &steps)
{
	for (const Step &step : steps) {
		step.make();
		EXPECT_EQ(takeEvents(), step.events) << step.change;
	}
}

} // namespace

TEST(SourceEventNames, SignalsMapToTheWebSocketNamesOfTheSameMeaning)
{
	// Every signal for an input, for a scene (groups are scenes too), and for
	// the kinds of source that are neither; empty: no counterpart.
	const struct {
		const char *signal;
		const char *ofInput;
		const char *ofScene;
	} cases[] = {
		{"source_create", "InputCreated", "SceneCreated"},
		{"source_remove", "InputRemoved", "SceneRemoved"},
		{"source_rename", "InputNameChanged", "SceneNameChanged"},
		{"source_volume", "InputVolumeChanged", ""},
		{"mute", "InputMuteStateChanged", ""},
		{"item_add", "", "SceneItemCreated"},
		{"item_remove", "", "SceneItemRemoved"},
		{"item_visible", "", "SceneItemEnableStateChanged"},
		{"item_locked", "", ""},
		{"source_destroy", "", ""},
	};
	for (const auto &each : cases) {
		EXPECT_EQ(compat::websocketEventName(OBS_SOURCE_TYPE_INPUT, each.signal), QLatin1String(each.ofInput))
			<< each.signal;
		EXPECT_EQ(compat::websocketEventName(OBS_SOURCE_TYPE_SCENE, each.signal), QLatin1String(each.ofScene))
			<< each.signal;
		// These kinds share signals such as "source_create" with inputs and scenes, so the kind
		// has to decide: a new filter must give an empty name, not "InputCreated".
		EXPECT_TRUE(compat::websocketEventName(OBS_SOURCE_TYPE_FILTER, each.signal).isEmpty()) << each.signal;
		EXPECT_TRUE(compat::websocketEventName(OBS_SOURCE_TYPE_TRANSITION, each.signal).isEmpty()) << each.signal;
	}
}

TEST_F(SourceEvents, SceneItemsAndMutingGiveTheirEvents)
{
	// Both are made while the watch runs, so their creation is reported before any step.
	TestSource input("Events camera");
	TestScene stage("Events stage");
	EXPECT_EQ(takeEvents(), QStringList({"InputCreated", "SceneCreated"}));

	// The first step sets this and later ones use it, so it lives outside the steps and the
	// lambdas capture it by reference.
	obs_sceneitem_t *item = nullptr;
	expectSteps({
		{"item added", [&] { item = obs_scene_add(stage.scene, input.source); }, {"SceneItemCreated"}},
		{"item hidden", [&] { obs_sceneitem_set_visible(item, false); }, {"SceneItemEnableStateChanged"}},
		{"item shown", [&] { obs_sceneitem_set_visible(item, true); }, {"SceneItemEnableStateChanged"}},
		{"input muted", [&] { obs_source_set_muted(input.source, true); }, {"InputMuteStateChanged"}},
		{"input unmuted", [&] { obs_source_set_muted(input.source, false); }, {"InputMuteStateChanged"}},
		{"item removed", [&] { obs_sceneitem_remove(item); }, {"SceneItemRemoved"}},
	});
}

TEST_F(SourceEvents, ItemsInsideAGroupGiveTheirEvents)
{
	TestSource input("Events title");
	TestScene stage("Events group stage");
	obs_sceneitem_t *group = obs_scene_add_group(stage.scene, "Events group");
	ASSERT_NE(group, nullptr);
	// Making the group gives events of its own, which are not the subject here.
	takeEvents();
	// A group has a scene of its own with its own signals. Following only the stage would miss an
	// item hidden in the group, while hiding the group itself is a signal of the stage.
	obs_scene_t *inside = obs_sceneitem_group_get_scene(group);

	obs_sceneitem_t *item = nullptr;
	expectSteps({
		{"item added to the group", [&] { item = obs_scene_add(inside, input.source); }, {"SceneItemCreated"}},
		{"item in the group hidden", [&] { obs_sceneitem_set_visible(item, false); },
		 {"SceneItemEnableStateChanged"}},
		{"group hidden", [&] { obs_sceneitem_set_visible(group, false); }, {"SceneItemEnableStateChanged"}},
	});
	obs_sceneitem_remove(group);
}

TEST_F(SourceEvents, SourcesThatExistedBeforeAreFollowed)
{
	compat::unwatchSourceSignals();
	// libobs 30 destroys removed sources on a thread of its own: what an
	// earlier test removed may still have reported up to this point.
	takeEvents();
	// Made with no watch running, so no creation signal tells the watcher about these; it has to
	// find them among the existing sources when it starts again.
	TestSource input("Events early input");
	TestScene stage("Events early stage");
	obs_sceneitem_t *item = obs_scene_add(stage.scene, input.source);
	EXPECT_TRUE(takeEvents().isEmpty()) << "nothing is passed on while unwatched";

	compat::watchSourceSignals(record);
	expectSteps({
		{"earlier item hidden", [&] { obs_sceneitem_set_visible(item, false); }, {"SceneItemEnableStateChanged"}},
		{"earlier input muted", [&] { obs_source_set_muted(input.source, true); }, {"InputMuteStateChanged"}},
	});
}

TEST_F(SourceEvents, PrivateSourcesStaySilent)
{
	// Made before watching too, so that the walk over existing sources meets them.
	compat::unwatchSourceSignals();
	TestSource input("Events picture input");
	TestScene earlier("Events earlier picture", true);
	OBSSourceAutoRelease privateInput = obs_source_create_private("test_input", "Events private input", nullptr);
	compat::watchSourceSignals(record);
	// Made under the watch, so this one tests the creation signal, as the earlier scene tests the
	// walk.
	TestScene picture("Events picture", true);
	takeEvents();

	// The input placed in them is public, so the silence has to come from the scene being private
	// and not from the item's source.
	for (obs_scene_t *scene : {earlier.scene.Get(), picture.scene.Get()}) {
		obs_sceneitem_t *item = obs_scene_add(scene, input.source);
		obs_sceneitem_set_visible(item, false);
		obs_sceneitem_remove(item);
	}
	obs_source_set_muted(privateInput, true);
	EXPECT_TRUE(takeEvents().isEmpty());
}

TEST_F(SourceEvents, RemovedSourcesAreLetGo)
{
	TestSource input("Events removed input");
	TestScene stage("Events removed stage");
	obs_sceneitem_t *item = obs_scene_add(stage.scene, input.source);
	// A reference of the test's own keeps the item usable after its scene is removed.
	OBSSceneItem heldItem = item;
	takeEvents();

	obs_source_remove(stage.source());
	EXPECT_EQ(takeEvents(), QStringList({"SceneRemoved"}));
	obs_sceneitem_set_visible(heldItem, false);
	EXPECT_TRUE(takeEvents().isEmpty()) << "a removed scene is no longer followed";

	obs_source_remove(input.source);
	// Looser than the exact list for the scene: other events may come along with an input's
	// removal.
	EXPECT_TRUE(takeEvents().contains("InputRemoved"));
	// The TestSource still holds its reference, so the removed input can be muted and would send
	// its signal to a handler left on it.
	obs_source_set_muted(input.source, true);
	EXPECT_TRUE(takeEvents().isEmpty()) << "a removed input is no longer followed";
}

TEST_F(SourceEvents, UnwatchingLetsGoOfEverySource)
{
	TestSource input("Events unwatched input");
	TestScene stage("Events unwatched stage");
	obs_sceneitem_t *item = obs_scene_add(stage.scene, input.source);
	compat::unwatchSourceSignals();

	// Removed while unwatched, they are not followed again; a handler left
	// connected by the unwatch would report them.
	obs_source_remove(input.source);
	obs_source_remove(stage.source());
	// With the callback in place again a leftover handler has somewhere to report to. Without
	// this, the silence below could merely mean that nobody listens.
	compat::watchSourceSignals(record);
	takeEvents();
	obs_source_set_muted(input.source, true);
	obs_sceneitem_set_visible(item, false);
	EXPECT_TRUE(takeEvents().isEmpty());
}
