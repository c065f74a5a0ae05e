/*
 * Runs real libobs inside the test process and gives the off-air tests their sources, waits and
 * observations. A global environment starts video, loads the modules and takes over UI tasks and
 * the log. UI tasks wait in the Qt event loop until a test pumps it; log lines collect in a shared
 * list behind a lock. The fixture stops off-air rendering before it removes a test's sources.
 */
#include "offair-obs.h"

#include "offair.h"

#include "test-video.h"

#include <obs-module.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Counts tasks as they are queued, not once they have run, and is never reset: a test has to
// compare with a value read earlier.
std::atomic<int> uiTasks{0};
std::mutex logLock;
std::vector<std::string> lines;

void keepLog(int, const char *format, va_list args, void *)
{
	// Longer messages are cut to 4095 characters. Formatting comes before the lock, so other
	// logging threads wait only for the append.
	char text[4096];
	vsnprintf(text, sizeof text, format, args);
	std::lock_guard<std::mutex> guard(logLock);
	lines.emplace_back(text);
}

// Hands the task to the application's thread. With wait set the caller blocks until the task has
// run, so it must be on another thread while the application's thread processes events.
void serveUiTask(obs_task_t task, void *param, bool wait)
{
	++uiTasks;
	QMetaObject::invokeMethod(
		QCoreApplication::instance(), [task, param] { task(param); },
		wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

void openModule(const std::string &file, const std::string &data)
{
	obs_module_t *module = nullptr;
	ASSERT_EQ(obs_open_module(&module, file.c_str(), data.c_str()), MODULE_SUCCESS) << file;
	ASSERT_TRUE(obs_init_module(module)) << file;
}

// A filter kind of no NDI plug-in.
void registerOtherFilter()
{
	obs_source_info info = {};
	info.id = "tavren_test_other_filter";
	info.type = OBS_SOURCE_TYPE_FILTER;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = [](void *) { return "Other filter"; };
	// The filter's own source pointer serves as its data, so rendering can pass it on and destroy
	// has nothing to free.
	info.create = [](obs_data_t *, obs_source_t *self) -> void * { return self; };
	info.destroy = [](void *) {};
	info.video_render = [](void *self, gs_effect_t *) {
		obs_source_skip_video_filter(static_cast<obs_source_t *>(self));
	};
	obs_register_source(&info);
}

class ObsVideo : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_TRUE(folder.isValid());
		ASSERT_TRUE(obs_startup("en-US", (folder.path() + "/config").toUtf8().constData(), nullptr));
		obs_video_info video = testVideoSettings();
		ASSERT_EQ(obs_reset_video(&video), OBS_VIDEO_SUCCESS);
		obs_set_ui_task_handler(serveUiTask);
		openModule(std::string(OBS_MODULE_DIR) + "/image-source.so",
			   std::string(OBS_MODULE_DATA_DIR) + "/image-source");
		openModule(TAVREN_NDI_FILTER, folder.path().toStdString());
		registerOtherFilter();
		obs_post_load_modules();
		// Set last, so that messages from startup and module loading stay out of the list.
		base_set_log_handler(keepLog, nullptr);
	}
	void TearDown() override
	{
		base_set_log_handler(nullptr, nullptr);
		obs_shutdown();
	}

private:
	QTemporaryDir folder;
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new ObsVideo);

struct SceneSearch {
	obs_scene_t *scene = nullptr;
};

// Returning true continues the enumeration, false ends it at the match. The scene gets its own
// reference because the source is only lent to this callback; the caller must release it.
bool findOffairScene(void *data, obs_source_t *source)
{
	const char *name = obs_source_get_name(source);
	if (!name || std::string(name) != "Quillmere off-air render")
		return true;
	static_cast<SceneSearch *>(data)->scene = obs_scene_get_ref(obs_scene_from_source(source));
	return false;
}

bool listItem(obs_scene_t *, obs_sceneitem_t *item, void *data)
{
	vec2 position;
	vec2 bounds;
	obs_sceneitem_get_pos(item, &position);
	obs_sceneitem_get_bounds(item, &bounds);
	static_cast<std::vector<OffairItem> *>(data)->push_back(
		{obs_source_get_name(obs_sceneitem_get_source(item)), position.x, position.y, bounds.x, bounds.y,
		 obs_sceneitem_get_bounds_type(item)});
	return true;
}

} // namespace

int queuedUiTasks()
{
	return uiTasks;
}

void clearLog()
{
	std::lock_guard<std::mutex> guard(logLock);
	lines.clear();
}

std::vector<std::string> logLines()
{
	std::lock_guard<std::mutex> guard(logLock);
	return lines;
}

int logCount(const char *prefix)
{
	// Only the start of a line counts: "[Quillmere] Rendering 2" matches "[Quillmere] Rendering",
	// but a line with that text further in does not.
	int count = 0;
	for (const std::string &line : logLines())
		count += line.rfind(prefix, 0) == 0;
	return count;
}

long long ndiFrames(const char *source)
{
	calldata_t call = {};
	calldata_set_string(&call, "source", source);
	EXPECT_TRUE(proc_handler_call(obs_get_proc_handler(), "tavren_test_ndi_frames", &call));
	const long long frames = calldata_int(&call, "frames");
	calldata_free(&call);
	return frames;
}

bool pumpUntil(const std::function<bool()> &done, int timeoutMs)
{
	return QTest::qWaitFor(done, timeoutMs);
}

// Keeps pumping for the full time, while pumpUntil returns as soon as its condition holds.
void pump(int milliseconds)
{
	QElapsedTimer timer;
	timer.start();
	while (timer.elapsed() < milliseconds)
		QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::vector<OffairItem> offairItems()
{
	SceneSearch search;
	obs_enum_all_sources(findOffairScene, &search);
	const OBSSceneAutoRelease scene = search.scene;
	std::vector<OffairItem> items;
	if (scene)
		obs_scene_enum_items(scene, listItem, &items);
	return items;
}

bool offairSceneExists()
{
	SceneSearch search;
	obs_enum_all_sources(findOffairScene, &search);
	const OBSSceneAutoRelease scene = search.scene;
	return scene != nullptr;
}

void OffairTest::SetUp()
{
	clearLog();
}

void OffairTest::TearDown()
{
	stopOffair();
	// A rebuild queued before the stop runs now and must do nothing.
	pump(100);
	for (OBSSourceAutoRelease &source : sources)
		obs_source_remove(source);
	sources.clear();
}

// The fixture keeps the reference and lends out the pointer, which stays usable until TearDown.
// For a source "A" the filter's NDI name is "Multiview-A".
obs_source_t *OffairTest::addSource(const std::string &name, const char *kind, bool enabled)
{
	const OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_int(settings, "color", 0xFF0000FF);
	obs_data_set_int(settings, "width", 640);
	obs_data_set_int(settings, "height", 360);
	sources.emplace_back(obs_source_create("color_source_v3", name.c_str(), settings, nullptr));
	obs_source_t *source = sources.back();
	if (*kind) {
		const OBSDataAutoRelease filterSettings = obs_data_create();
		obs_data_set_string(filterSettings, "ndi_filter_ndiname", ("Multiview-" + name).c_str());
		const OBSSourceAutoRelease filter = obs_source_create_private(kind, monitorName, filterSettings);
		obs_source_set_enabled(filter, enabled);
		obs_source_filter_add(source, filter);
	}
	return source;
}

obs_source_t *OffairTest::monitorFilter(obs_source_t *source)
{
	const OBSSourceAutoRelease filter = obs_source_get_filter_by_name(source, monitorName);
	// The source holds the filter for as long as the test needs it.
	return filter.Get();
}

// Waits for exactly count identities, not at least that many, and returns false after 5 seconds.
// Waiting pumps the event loop, so queued UI tasks can run.
bool OffairTest::startAndWaitFor(size_t count)
{
	startOffair();
	return pumpUntil([count] { return offair::identities().size() == count; }, 5000);
}
