/*
 * Checks the extra rendering that keeps sources with an enabled NDI monitor filter drawn: first
 * the grid and view arithmetic alone, then the feature running inside libobs. The fixture tests
 * follow one path: add sources, start, pump until offair::identities() has the expected size, then
 * look at scene items, log lines, queued UI tasks or NDI frame counts. A tick queues each rebuild
 * as a UI task, so a rebuild takes effect only while the test pumps. The rendering state is
 * global, so tests that loop over cases call TearDown() at the end of each round.
 */
#include "offair-obs.h"

#include "obs-compat.h"
#include "offair.h"
#include "test-video.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <thread>

// --- The grid and the view, without libobs ---------------------------------

TEST(OffairLayout, FourColumnsOf320By180CellsOnA1280WideCanvas)
{
	struct Case {
		size_t index;
		uint32_t x, y;
	};
	// The column is index % 4 and the row index / 4. Index 9 gives column 1 and row 2, hence 320
	// and 360; indexes 3 and 4 lie on either side of a row break.
	for (const Case &c : {Case{0, 0, 0}, Case{3, 960, 0}, Case{4, 0, 180}, Case{9, 320, 360}}) {
		const offair::Point origin = offair::cellOrigin(c.index);
		EXPECT_EQ(origin.x, c.x) << c.index;
		EXPECT_EQ(origin.y, c.y) << c.index;
	}
	struct Canvas {
		size_t count;
		uint32_t height;
	};
	// Height grows by whole rows of 180: four sources still fit one row, while a fifth opens a
	// second and gives 360. The width stays 1280 even for a single source.
	for (const Canvas &c : {Canvas{1, 180}, Canvas{4, 180}, Canvas{5, 360}, Canvas{16, 720}}) {
		EXPECT_EQ(offair::canvasFor(c.count).width, 1280u) << c.count;
		EXPECT_EQ(offair::canvasFor(c.count).height, c.height) << c.count;
	}
}

TEST(OffairLayout, TheViewIsSmallRgbaWithoutGpuConversionAndOtherwiseAsObsHasIt)
{
	obs_video_info obs = testVideoSettings();
	obs.fps_num = 60000;
	obs.fps_den = 1001;
	obs.adapter = 1;
	obs.range = VIDEO_RANGE_FULL;
	obs.scale_type = OBS_SCALE_LANCZOS;
	const obs_video_info view = offair::viewSettings(obs, 5);
	EXPECT_EQ(view.base_width, 1280u);
	// Five sources need two rows, 2 * 180.
	EXPECT_EQ(view.base_height, 360u);
	// The output does not keep the shape of the canvas: 1280 by 360 is scaled down to 128 by 72.
	EXPECT_EQ(view.output_width, 128u);
	EXPECT_EQ(view.output_height, 72u);
	EXPECT_EQ(view.output_format, VIDEO_FORMAT_RGBA);
	EXPECT_FALSE(view.gpu_conversion);
	EXPECT_STREQ(view.graphics_module, "libobs-opengl");
	EXPECT_EQ(view.fps_num, 60000u);
	EXPECT_EQ(view.fps_den, 1001u);
	EXPECT_EQ(view.adapter, 1u);
	EXPECT_EQ(view.colorspace, VIDEO_CS_709);
	EXPECT_EQ(view.range, VIDEO_RANGE_FULL);
	EXPECT_EQ(view.scale_type, OBS_SCALE_LANCZOS);
}

// --- Against real libobs -----------------------------------------------------

TEST_F(OffairTest, StartingTwiceGetsReadyOnceAndStoppingWhenOffDoesNothing)
{
	stopOffair();
	addSource("Camera");
	startOffair();
	startOffair();
	ASSERT_TRUE(pumpUntil([] { return offair::identities().size() == 1; }, 5000));
	// One tick callback: one rebuild every 2 seconds, and the set is unchanged.
	const int tasks = queuedUiTasks();
	pump(4500);
	// In 4.5 seconds a 2-second period comes round at most three times. A second tick callback
	// would queue at least four.
	EXPECT_LE(queuedUiTasks() - tasks, 3);
	EXPECT_EQ(logCount(readyLine), 1);
	EXPECT_EQ(logCount(renderingLine), 1);

	stopOffair();
	stopOffair();
	EXPECT_FALSE(offairSceneExists());
	EXPECT_TRUE(offair::identities().empty());
}

TEST_F(OffairTest, SourcesAreLaidOutOnTheGridInIdentityOrder)
{
	struct Case {
		size_t count;
		uint32_t canvasHeight;
	};
	for (const Case &c : {Case{1, 180}, Case{5, 360}}) {
		for (size_t i = 0; i < c.count; ++i)
			addSource("Grid " + std::to_string(c.count) + "." + std::to_string(i));
		ASSERT_TRUE(startAndWaitFor(c.count)) << c.count;
		EXPECT_EQ(offair::canvas().width, 1280u);
		EXPECT_EQ(offair::canvas().height, c.canvasHeight);
		const std::vector<std::string> identities = offair::identities();
		// The order comes from the identity strings, not from the order in which the sources were
		// added.
		EXPECT_TRUE(std::is_sorted(identities.begin(), identities.end()));
		const std::vector<OffairItem> items = offairItems();
		ASSERT_EQ(items.size(), c.count);
		for (size_t i = 0; i < items.size(); ++i) {
			const OBSSourceAutoRelease shown = obs_get_source_by_name(items[i].source.c_str());
			// Ties the two lists together: item i in the scene must be the source behind identity
			// i, or the grid positions below would be checked against the wrong source.
			EXPECT_EQ(compat::sourceIdentity(shown), identities[i]);
			// Integer arithmetic first, then the cast: the fifth item, i = 4, lands at 0, 180.
			EXPECT_EQ(items[i].x, float(i % 4 * 320));
			EXPECT_EQ(items[i].y, float(i / 4 * 180));
			EXPECT_EQ(items[i].boundsWidth, 320.0f);
			EXPECT_EQ(items[i].boundsHeight, 180.0f);
			// Inner bounds keep a source's aspect ratio and fit it inside its cell, so it cannot
			// spill into a neighbour.
			EXPECT_EQ(items[i].boundsType, OBS_BOUNDS_SCALE_INNER);
		}
		// Called by hand so that the next round starts without this round's sources. The framework
		// calls it once more after the test, so it has to bear a second run.
		TearDown();
	}
}

TEST_F(OffairTest, OnlyEnabledMonitorFiltersOfTheNdiKindAreRendered)
{
	addSource("Provisioned");
	obs_source_t *disabled = addSource("Disabled", "ndi_filter", false);
	addSource("Foreign", "tavren_test_other_filter");
	addSource("Plain", "");
	ASSERT_TRUE(startAndWaitFor(1));
	// Longer than the 2 seconds between rebuilds, so a source accepted by mistake would have had
	// time to appear.
	pump(2500);
	ASSERT_EQ(offairItems().size(), 1u);
	EXPECT_EQ(offairItems()[0].source, "Provisioned");

	// No event and no restart goes with this change. The next periodic rebuild has to find it, and
	// 3 seconds leave room for one period.
	obs_source_set_enabled(monitorFilter(disabled), true);
	EXPECT_TRUE(pumpUntil([] { return offair::identities().size() == 2; }, 3000));
	EXPECT_EQ(offairItems().size(), 2u);
}

TEST_F(OffairTest, RenamingASourceDoesNotRebuild)
{
	obs_source_t *source = addSource("Before");
	if (compat::sourceIdentity(source) == "Before")
		GTEST_SKIP() << "this libobs has no source UUIDs: a renamed source is another source";
	ASSERT_TRUE(startAndWaitFor(1));
	obs_source_set_name(source, "After");
	// Covers at least two rebuild periods. Each one sees the new name, and none may take it for a
	// changed set.
	pump(4500);
	EXPECT_EQ(logCount(renderingLine), 1);
	ASSERT_EQ(offairItems().size(), 1u);
	EXPECT_EQ(offairItems()[0].source, "After");
}

// Rendering stays on: the next rebuild fills the scene from the sources
// there are then.
TEST_F(OffairTest, SceneCollectionCleanupAndExitEmptyTheSceneAtOnce)
{
	for (const obs_frontend_event event : {OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP, OBS_FRONTEND_EVENT_EXIT}) {
		addSource("Old collection");
		ASSERT_TRUE(startAndWaitFor(1)) << event;
		// The control: an event of another kind leaves the scene alone.
		offair::frontend(OBS_FRONTEND_EVENT_SCENE_CHANGED, nullptr);
		EXPECT_TRUE(offairSceneExists()) << event;

		offair::frontend(event, nullptr);
		EXPECT_FALSE(offairSceneExists()) << event;
		EXPECT_TRUE(offair::identities().empty()) << event;
		// A height of 0 stands for no canvas, whereas even one source would give 180.
		EXPECT_EQ(offair::canvas().height, 0u) << event;

		// The old sources have to be gone before the next rebuild, which would otherwise pick them
		// up again and find two.
		for (OBSSourceAutoRelease &source : sources)
			obs_source_remove(source);
		sources.clear();
		addSource("New collection");
		ASSERT_TRUE(pumpUntil([] { return offair::identities().size() == 1; }, 3000)) << event;
		ASSERT_EQ(offairItems().size(), 1u) << event;
		EXPECT_EQ(offairItems()[0].source, "New collection") << event;
		TearDown();
	}
}

TEST_F(OffairTest, AStopWhileARebuildIsQueuedLeavesNothingAndALaterStartRebuilds)
{
	addSource("Camera");
	const int tasks = queuedUiTasks();
	startOffair();
	// The UI thread is busy: the tick queues a rebuild that cannot run yet.
	std::this_thread::sleep_for(std::chrono::milliseconds(3000));
	// Exactly one rebuild is waiting now. It is still in the queue when stopOffair() is called.
	ASSERT_EQ(queuedUiTasks(), tasks + 1);
	stopOffair();
	// Lets the queued rebuild run late: it must see that rendering was stopped and build nothing.
	pump(300);
	EXPECT_FALSE(offairSceneExists());
	EXPECT_EQ(logCount(renderingLine), 0);

	startOffair();
	// The abandoned rebuild must not leave a mark behind that keeps the new start from queueing
	// its own.
	EXPECT_TRUE(pumpUntil([] { return offair::identities().size() == 1; }, 3000));
}

TEST_F(OffairTest, ASourceOnNeitherProgramNorPreviewIsRendered)
{
	addSource("Backstage");
	pump(1000);
	EXPECT_EQ(ndiFrames("Backstage"), 0);

	ASSERT_TRUE(startAndWaitFor(1));
	// Frames may have arrived before this point, so the test counts the increase and not the
	// total.
	const long long first = ndiFrames("Backstage");
	EXPECT_TRUE(pumpUntil([&] { return ndiFrames("Backstage") >= first + 15; }, 3000));

	stopOffair();
	// Gives frames already under way time to arrive before the count is taken as final.
	pump(200);
	const long long stopped = ndiFrames("Backstage");
	pump(500);
	EXPECT_EQ(ndiFrames("Backstage"), stopped);
}

// OBS resets its video when it changes profiles, which frees every view's
// mix: the scene goes at OBS's announcement, before the reset, and the same
// sources are rendered again on the new canvas.
TEST_F(OffairTest, AProfileChangeRendersTheSameSourcesAgainAfterOBSResetsItsVideo)
{
	addSource("Backstage");
	ASSERT_TRUE(startAndWaitFor(1));

	offair::frontend(OBS_FRONTEND_EVENT_PROFILE_CHANGING, nullptr);
	EXPECT_FALSE(offairSceneExists());
	EXPECT_TRUE(offair::identities().empty());
	// A different size and frame rate make this a real reset. It must come between the two events,
	// when no scene of ours uses the old video.
	obs_video_info changed = testVideoSettings();
	changed.base_width = changed.output_width = 960;
	changed.base_height = changed.output_height = 540;
	changed.fps_num = 20;
	ASSERT_EQ(obs_reset_video(&changed), OBS_VIDEO_SUCCESS);
	offair::frontend(OBS_FRONTEND_EVENT_PROFILE_CHANGED, nullptr);

	ASSERT_TRUE(pumpUntil([] { return offair::identities().size() == 1; }, 3000));
	const long long first = ndiFrames("Backstage");
	// At 20 frames a second, ten more frames take about half a second.
	EXPECT_TRUE(pumpUntil([&] { return ndiFrames("Backstage") >= first + 10; }, 3000));
}

// OBS's "quillmere-monitor" module keeps the sources rendered itself. Opening
// it cannot be undone, so this runs in a process of its own.
TEST(OffairBesideQuillmereMonitor, StartStandsDownAndLogsNothing)
{
	ASSERT_FALSE(obs_get_module("quillmere-monitor"));
	QTemporaryDir folder;
	// libobs names a module after its file, so an empty module copied to this name is enough for
	// obs_get_module() to find it.
	const std::string file = folder.path().toStdString() + "/quillmere-monitor.so";
	ASSERT_TRUE(QFile::copy(TAVREN_EMPTY_MODULE, QString::fromStdString(file)));
	obs_module_t *module = nullptr;
	ASSERT_EQ(obs_open_module(&module, file.c_str(), folder.path().toUtf8().constData()), MODULE_SUCCESS);
	clearLog();
	startOffair();
	EXPECT_EQ(logCount("[Quillmere]"), 0);
	EXPECT_TRUE(offair::identities().empty());
	const int tasks = queuedUiTasks();
	// Longer than one rebuild period: a tick callback registered by mistake would have queued a
	// task by now.
	pump(2500);
	EXPECT_EQ(queuedUiTasks(), tasks);
}
