// A picture's layout, its private scene, view, encoder and output.

#include "multiview-internal.h"

#include <obs-frontend-api.h>

#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using multiview::fail;
using multiview::roundUpEven;

Picture::Picture(QString monitor_, tavren::MonitorQuality quality_)
	: monitor(std::move(monitor_)), quality(std::move(quality_))
{
}

Picture::~Picture()
{
	StoppedPictures stopped;
	stop(stopped);
}

void Picture::setFeeds(bool serverMode_, const QJsonArray &feeds_)
{
	serverMode = serverMode_;
	feeds = feeds_;
}

void Picture::follow(bool studio_)
{
	studio = studio_;
	mainViews();
}

QJsonObject Picture::description() const
{
	return {
		{"transport", serverMode ? "webrtc" : "ndi"},
		{"width", width},
		{"height", height},
		{"tiles", tiles},
		{"maxFPS", maxFps},
		{"maxBitrateKbps", maxBitrateKbps},
		{"encoding", output != nullptr},
		{"bitrateKbps", bitrateKbps},
		{"qualityControls", true},
		{"resolution", QString::fromStdString(quality.resolution)},
		{"adaptive", quality.adaptive},
	};
}

void Picture::geometry()
{
	if (monitor.isEmpty()) {
		tavren::Layout layout = tavren::multiviewLayout(feeds);
		width = layout.width;
		height = layout.height;
		tiles = layout.tiles;
		maxBitrateKbps = 3000;
		maxFps = 15;
		return;
	}

	const OBSSourceAutoRelease source = monitorSource();
	const uint32_t sourceWidth = source ? obs_source_get_width(source) : 0;
	const uint32_t sourceHeight = source ? obs_source_get_height(source) : 0;

	const auto size = tavren::monitorSize(quality, sourceWidth, sourceHeight);
	width = size.first;
	height = size.second;
	maxBitrateKbps = tavren::monitorBitrate(quality, width, height);
	maxFps = 30;
	tiles = {{monitor, QJsonObject{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}}};
}

bool Picture::sourceSizeChanged() const
{
	if (quality.resolution != "source" || !output)
		return false;
	const OBSSourceAutoRelease source = monitorSource();
	const int64_t sourceWidth = source ? obs_source_get_width(source) : 0;
	const int64_t sourceHeight = source ? obs_source_get_height(source) : 0;
	return roundUpEven(sourceWidth) != width || roundUpEven(sourceHeight) != height;
}

namespace {

// A deleted source lives on while something still holds it (output channel 0
// does); it is shown as none. Takes the reference it is given.
obs_source_t *shown(obs_source_t *source)
{
	if (source && obs_source_removed(source)) {
		obs_source_release(source);
		return nullptr;
	}
	return source;
}

// libobs's render thread takes an item whose source was deleted out of the
// scene under the scene's lock, and removing an item that already left its
// scene crashes: the check and the removal go under that lock too.
void removeItem(obs_scene_t *scene, obs_sceneitem_t *item)
{
	obs_scene_atomic_update(
		scene,
		[](void *data, obs_scene_t *) {
			auto *held = static_cast<obs_sceneitem_t *>(data);
			if (obs_sceneitem_get_scene(held))
				obs_sceneitem_remove(held);
		},
		item);
}

// x264 takes its frame buffers as 2 MB-aligned blocks that it marks for
// huge pages. Each time glibc frees a block it had mapped on its own, it
// raises the size from which it maps blocks to that block's, so the next
// pictures' buffers come from its arenas instead and stay there once freed,
// as huge pages that the kernel keeps whole and malloc_trim cannot hand back.
// Fixed at glibc's own default, every large block stays a mapping of its own
// that goes back to the system when it is freed.
void keepLargeBlocksMapped()
{
#if defined(__GLIBC__)
	static std::once_flag once;
	std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
}

} // namespace

StoppedPictures::~StoppedPictures()
{
	if (count == 0)
		return;
#if defined(__GLIBC__)
	malloc_trim(0);
#endif
	for (int i = 0; i < count; i++)
		blog(LOG_INFO, "[Tavren] Compressed multiview stopped");
}

obs_source_t *Picture::previewSource() const
{
	return studio ? shown(obs_frontend_get_current_preview_scene()) : nullptr;
}

obs_source_t *Picture::monitorSource() const
{
	if (monitor == QLatin1String("program"))
		return shown(obs_get_output_source(0));
	if (monitor == QLatin1String("preview"))
		return previewSource();
	return shown(compat::sourceById(monitor));
}

obs_sceneitem_t *Picture::add(obs_source_t *source, const QString &tileName)
{
	if (!source)
		return nullptr;
	obs_sceneitem_t *item = obs_scene_add(scene, source);
	if (!item)
		return nullptr;
	const QJsonObject tile = tiles.value(tileName).toObject();
	const vec2 position = {float(tile.value("x").toInt()), float(tile.value("y").toInt())};
	const vec2 bounds = {float(tile.value("width").toInt()), float(tile.value("height").toInt())};
	obs_sceneitem_set_pos(item, &position);
	obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
	obs_sceneitem_set_bounds(item, &bounds);
	return item;
}

void Picture::mainViews()
{
	if (!scene)
		return;
	if (monitor.isEmpty()) {
		const OBSSourceAutoRelease program = shown(obs_get_output_source(0));
		const OBSSourceAutoRelease preview = previewSource();
		keep(programItem, program, QStringLiteral("program"));
		keep(previewItem, preview, QStringLiteral("preview"));
		return;
	}
	const OBSSourceAutoRelease source = monitorSource();
	keep(programItem, source, monitor);
}

// Keeps the item when it shows that very source, else replaces it; dropping
// the held reference frees the old one.
void Picture::keep(OBSSceneItem &item, obs_source_t *source, const QString &tileName)
{
	if (item && source && obs_sceneitem_get_source(item) == source)
		return;
	if (item)
		removeItem(scene, item);
	item = add(source, tileName);
}

void Picture::startVideo()
{
	if (output)
		return;

	obs_video_info settings = {};
	if (!obs_get_video_info(&settings))
		fail("OBS video is unavailable");

	geometry();
	bitrateKbps = maxBitrateKbps;
	keepLargeBlocksMapped();

	scene = obs_scene_create_private("Tavren compressed multiview");
	if (monitor.isEmpty()) {
		for (const QJsonValue &feed : feeds) {
			const QString id = feed.toObject().value("id").toString();
			const OBSSourceAutoRelease source = compat::sourceById(id);
			add(source, id);
		}
	}
	mainViews();

	const uint32_t fpsNum = settings.fps_num;
	const uint32_t fpsDen = settings.fps_den;
	settings.base_width = settings.output_width = uint32_t(width);
	settings.base_height = settings.output_height = uint32_t(height);
	settings.output_format = VIDEO_FORMAT_NV12;
	settings.colorspace = VIDEO_CS_709;
	settings.range = VIDEO_RANGE_PARTIAL;
	settings.gpu_conversion = true;

	view = obs_view_create();
	obs_view_set_source(view, 0, obs_scene_get_source(scene));
	video = obs_view_add2(view, &settings);
	if (!video) {
		stopVideo();
		fail("Could not create the Tavren monitor view");
	}

	createEncoder();
	const uint32_t divisor = tavren::frameRateDivisor(fpsNum, fpsDen, uint32_t(maxFps));
	if (!compat::setEncoderVideo(encoder, video, divisor, relay)) {
		stopVideo();
		fail("Could not create the Tavren monitor view");
	}

	output = obs_output_create(multiview::outputId, "Tavren monitor transport", nullptr, nullptr);
	if (!output) {
		stopVideo();
		fail("Could not create the Tavren video output");
	}
	static_cast<multiview::Sink *>(obs_obj_get_data(output))->onPacket = [this](encoder_packet *packet) {
		send(packet);
	};

	obs_output_set_video_encoder(output, encoder);
	if (!obs_output_start(output)) {
		stopVideo();
		fail("Could not start video previews. Check OBS video settings.");
	}

	blog(LOG_INFO, "[Tavren] Compressed multiview started: %dx%d, <=%d FPS, %d kbps", width, height, maxFps,
	     bitrateKbps);
}

// The first H.264 encoder this computer can create: VideoToolbox where it
// exists, else x264.
void Picture::createEncoder()
{
	const OBSDataAutoRelease encoderSettings = obs_data_create();
	obs_data_set_int(encoderSettings, "bitrate", bitrateKbps);
	obs_data_set_string(encoderSettings, "rate_control", "CBR");
	obs_data_set_int(encoderSettings, "keyint_sec", 1);
	obs_data_set_bool(encoderSettings, "bframes", false);
	obs_data_set_string(encoderSettings, "profile", "baseline");
	obs_data_set_string(encoderSettings, "preset", "veryfast");
	obs_data_set_string(encoderSettings, "tune", "zerolatency");
	for (const char *id : {"com.apple.videotoolbox.videoencoder.ave.avc",
			       "com.apple.videotoolbox.videoencoder.h264.gva", "obs_x264"}) {
		if (obs_get_encoder_caps(id) == 0 && strcmp(id, "obs_x264") != 0)
			continue;
		encoder = obs_video_encoder_create(id, "Tavren monitoring H.264", encoderSettings, nullptr);
		if (encoder)
			break;
	}
	if (!encoder) {
		stopVideo();
		fail("This computer cannot create video previews. Check OBS video encoder support.");
	}
}

void Picture::setBitrate(int target)
{
	bitrateKbps = target;
	const OBSDataAutoRelease settings = obs_encoder_get_settings(encoder);
	obs_data_set_int(settings, "bitrate", target);
	obs_encoder_update(encoder, settings);
}

bool Picture::stopVideo()
{
	const bool started = scene != nullptr;
	if (output) {
		obs_output_force_stop(output);
		multiview::join(static_cast<multiview::Sink *>(obs_obj_get_data(output)));
		// Releasing the output waits for libobs to finish ending its data
		// capture; only then can no packet be on its way to the callable,
		// which goes with the output's data.
		obs_output_release(output);
		output = nullptr;
	}
	if (encoder) {
		obs_encoder_release(encoder);
		encoder = nullptr;
	}
	relay.reset();
	if (view) {
		obs_view_set_source(view, 0, nullptr);
		obs_view_remove(view);
		obs_view_destroy(view);
		view = nullptr;
		video = nullptr;
	}
	programItem = nullptr;
	previewItem = nullptr;
	if (scene) {
		obs_scene_release(scene);
		scene = nullptr;
	}
	return started;
}
