/*
 * Keeps sources that carry an enabled monitor filter rendering even when no scene on air shows
 * them. A tick on the graphics thread queues a rebuild on the UI thread at intervals; the rebuild
 * collects the matching sources and compares their sorted identities with those of the running
 * view. When the set has changed, the old view is torn down and a new one draws the sources side
 * by side in a private scene. Clearing the view also empties the identities, which makes a later
 * rebuild start afresh.
 */
#include "offair.h"

#include "obs-compat.h"

#include <obs-module.h>
#include <obs.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace {

constexpr char monitorFilterName[] = "Quillmere Monitor";
constexpr char monitorFilterKind[] = "ndi_filter";
// Seconds between two comparisons of the set of provisioned sources.
constexpr float rebuildInterval = 2.0f;

// Holds a reference, so the source stays alive between the enumeration and its placement in the
// scene.
struct Provisioned {
	std::string identity;
	OBSSourceAutoRelease source;
};

std::vector<std::string> identities;
std::atomic<bool> alive{false};
// True from the moment a rebuild is queued until it starts, so that slow UI work does not pile up
// tasks.
std::atomic<bool> pending{false};
// Graphics thread only.
float elapsed = 0;
// Taking the scene off the view before removing the view from the render
// loop keeps the view from rendering a scene on its way out.
struct ViewRelease {
	void operator()(obs_view_t *gone) const
	{
		obs_view_set_source(gone, 0, nullptr);
		obs_view_remove(gone);
		obs_view_destroy(gone);
	}
};

OBSSceneAutoRelease scene;
std::unique_ptr<obs_view_t, ViewRelease> view;
// The view's mix, owned by the view.
video_t *video = nullptr;
// Zero by zero while no view runs.
offair::Size canvasSize = {0, 0};

// Drops the frames. Being connected is what counts: libobs renders the view only while something
// takes its raw frames.
void consume(void *, struct video_data *) {}

void clear_view()
{
	// The order matters: the mix belongs to the view, so the consumer has to be disconnected
	// before the view goes, and the view lets go of the scene before the scene's own reference is
	// dropped.
	if (video)
		video_output_disconnect(video, consume, nullptr);
	video = nullptr;
	view.reset();
	scene = nullptr;
	identities.clear();
	canvasSize = {0, 0};
}

bool monitored(obs_source_t *source)
{
	const OBSSourceAutoRelease filter = obs_source_get_filter_by_name(source, monitorFilterName);
	// Name, enabled state and kind must all match, so switching the filter off takes the source
	// out at the next rebuild.
	return filter && obs_source_enabled(filter) &&
	       std::strcmp(obs_source_get_id(filter), monitorFilterKind) == 0;
}

bool collect(void *data, obs_source_t *source)
{
	if ((obs_source_get_output_flags(source) & OBS_SOURCE_VIDEO) && monitored(source))
		static_cast<std::vector<Provisioned> *>(data)->push_back(
			{compat::sourceIdentity(source), obs_source_get_ref(source)});
	// Returning true continues the enumeration; false would end it at this source.
	return true;
}

void placeOnGrid(const std::vector<Provisioned> &sources)
{
	scene = obs_scene_create_private("Quillmere off-air render");
	for (size_t i = 0; i < sources.size(); ++i) {
		obs_sceneitem_t *item = obs_scene_add(scene, sources[i].source);
		// A source that cannot be added leaves its cell empty; the others keep the cells given by
		// their index.
		if (!item)
			continue;
		const offair::Point origin = offair::cellOrigin(i);
		vec2 position;
		vec2_set(&position, float(origin.x), float(origin.y));
		vec2 bounds;
		vec2_set(&bounds, float(offair::cellSize.width), float(offair::cellSize.height));
		obs_sceneitem_set_pos(item, &position);
		// Scales the picture to fit inside its cell with its aspect ratio kept, so it cannot spill
		// into a neighbour's.
		obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
		obs_sceneitem_set_bounds(item, &bounds);
	}
}

// Unavailable video settings leave `identities` empty, so the next rebuild
// tries again.
void startView(const std::vector<Provisioned> &sources, std::vector<std::string> next)
{
	obs_video_info settings = {};
	if (!obs_get_video_info(&settings))
		return;
	settings = offair::viewSettings(settings, sources.size());
	placeOnGrid(sources);
	view.reset(obs_view_create());
	obs_view_set_source(view.get(), 0, obs_scene_get_source(scene));
	video = obs_view_add2(view.get(), &settings);
	if (video && video_output_connect(video, nullptr, consume, nullptr)) {
		identities = std::move(next);
		canvasSize = {settings.base_width, settings.base_height};
		blog(LOG_INFO, "[Quillmere] Rendering %zu provisioned monitor sources", identities.size());
		return;
	}
	blog(LOG_ERROR, "[Quillmere] Could not start off-air rendering");
	// Also empties the identities, so a failed start is tried again at the next rebuild.
	clear_view();
}

void rebuild(void *)
{
	// Cleared before the alive check; otherwise a rebuild that arrives after a stop would leave
	// the flag set and block rebuilds after a restart.
	pending = false;
	if (!alive)
		return;
	std::vector<Provisioned> sources;
	obs_enum_sources(collect, &sources);
	// Sorting makes the comparison independent of enumeration order: B, A and A, B count as the
	// same set and leave the view alone.
	std::sort(sources.begin(), sources.end(),
		  [](const Provisioned &a, const Provisioned &b) { return a.identity < b.identity; });
	std::vector<std::string> next;
	for (const Provisioned &entry : sources)
		next.push_back(entry.identity);
	if (next == identities)
		return;
	clear_view();
	if (!sources.empty())
		startView(sources, std::move(next));
}

void tick(void *, float seconds)
{
	elapsed += seconds;
	if (elapsed < rebuildInterval || !alive)
		return;
	elapsed = 0;
	if (pending.exchange(true))
		return;
	// Does not wait for the task, so the graphics thread is not held up by the UI thread.
	obs_queue_task(OBS_TASK_UI, rebuild, nullptr, false);
}

} // namespace

void startOffair()
{
	if (alive || obs_get_module("quillmere-monitor"))
		return;
	alive = true;
	obs_add_tick_callback(tick, nullptr);
	compat::addFrontendEventCallback(offair::frontend);
	blog(LOG_INFO, "[Quillmere] Off-air monitor ready");
}

void stopOffair()
{
	if (!alive)
		return;
	// Set first, so that a rebuild already queued does nothing when it runs after the view is
	// cleared.
	alive = false;
	obs_remove_tick_callback(tick, nullptr);
	compat::removeFrontendEventCallback(offair::frontend);
	clear_view();
}

namespace offair {

Point cellOrigin(size_t index)
{
	// Cells fill row by row. With 3 columns, index 4 lands in column 4 % 3 = 1 of row 4 / 3 = 1.
	return {uint32_t(index % columns) * cellSize.width, uint32_t(index / columns) * cellSize.height};
}

Size canvasFor(size_t count)
{
	// Rounds the row count up: with 3 columns, 4 sources need (4 + 2) / 3 = 2 rows. The width
	// stays that of a full row even for one source.
	return {columns * cellSize.width, uint32_t((count + columns - 1) / columns) * cellSize.height};
}

obs_video_info viewSettings(obs_video_info settings, size_t count)
{
	const Size size = canvasFor(count);
	settings.base_width = size.width;
	settings.base_height = size.height;
	// Only the output frames are this small, and they are dropped; the scene is laid out at the
	// base size.
	settings.output_width = 128;
	settings.output_height = 72;
	settings.output_format = VIDEO_FORMAT_RGBA;
	settings.gpu_conversion = false;
	return settings;
}

// Leaves the tick running, so a later rebuild that finds matching sources starts a new view.
void frontend(enum obs_frontend_event event, void *)
{
	// A profile change resets OBS's video next, which frees every view's mix
	// (ours included) under its view.
	if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP || event == OBS_FRONTEND_EVENT_EXIT ||
	    event == OBS_FRONTEND_EVENT_PROFILE_CHANGING)
		clear_view();
}

bool active()
{
	return alive;
}

std::vector<std::string> identities()
{
	// The leading :: is needed, since the plain name would mean this function.
	return ::identities;
}

Size canvas()
{
	return canvasSize;
}

} // namespace offair
