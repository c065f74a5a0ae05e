#include "multiview.h"

#include "obs-compat.h"
#include "video-peer.h"

#include <obs-frontend-api.h>
#include <obs.h>

#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

const char *outputId = "tavren_webrtc_output";
constexpr int maxSessions = 4;
constexpr int maxMonitors = 16;
constexpr int minSessionKbps = 500;
constexpr qint64 sessionTimeoutMs = 30000;
constexpr int maxAnswerLength = 40000;
constexpr std::size_t maxQueuedBytes = 2097152;

[[noreturn]] void fail(const QString &text)
{
	throw std::runtime_error(text.toStdString());
}

QString str(const QJsonObject &object, const QString &key)
{
	const QJsonValue value = object.value(key);
	return value.isString() ? value.toString() : QString();
}

qint64 nowMs()
{
	return QDateTime::currentMSecsSinceEpoch();
}

int roundUpEven(int64_t value)
{
	return int((value + 1) & ~int64_t(1));
}

// --- The output type that hands a picture's packets to its sessions ---------

// The private data of one output. The picture sets onPacket before starting
// the output; it lives until libobs destroys the output.
struct Sink {
	obs_output_t *output = nullptr;
	std::function<void(encoder_packet *)> onPacket;
	std::thread stopper;
};

void join(Sink *sink)
{
	if (sink->stopper.joinable())
		sink->stopper.join();
}

void *sinkCreate(obs_data_t *, obs_output_t *output)
{
	Sink *sink = new Sink;
	sink->output = output;
	return sink;
}

void sinkDestroy(void *data)
{
	Sink *sink = static_cast<Sink *>(data);
	join(sink);
	delete sink;
}

bool sinkStart(void *data)
{
	Sink *sink = static_cast<Sink *>(data);
	join(sink);
	return obs_output_can_begin_data_capture(sink->output, 0) &&
	       obs_output_initialize_encoders(sink->output, 0) && obs_output_begin_data_capture(sink->output, 0);
}

// Ending data capture waits for the encoder, which may be the thread that
// called stop: it runs on a thread of its own.
void sinkStop(void *data, uint64_t)
{
	Sink *sink = static_cast<Sink *>(data);
	join(sink);
	sink->stopper = std::thread([output = sink->output] { obs_output_end_data_capture(output); });
}

void sinkPacket(void *data, encoder_packet *packet)
{
	Sink *sink = static_cast<Sink *>(data);
	if (sink->onPacket)
		sink->onPacket(packet);
}

} // namespace

// --- Monitor quality rules ---------------------------------------------------

namespace tavren {

bool validMonitorQuality(const MonitorQuality &quality)
{
	return quality.resolution == "balanced" || quality.resolution == "1080p" || quality.resolution == "source";
}

std::pair<int, int> monitorSize(const MonitorQuality &quality, uint32_t width, uint32_t height)
{
	if (quality.resolution == "1080p")
		return {1920, 1080};
	if (width == 0 || height == 0)
		fail("The source has no video size yet. Check its camera connection.");
	if (width > 4096 || height > 4096 || uint64_t(width) * height > 8294400)
		fail("This source exceeds supported source-resolution monitoring (up to 4K). Choose 1080p.");
	return {roundUpEven(width), roundUpEven(height)};
}

int monitorBitrate(const MonitorQuality &quality, int width, int height)
{
	if (quality.resolution == "balanced")
		return 3000;
	const int64_t kbps = int64_t(width) * height * 12000 / 2073600;
	return int(std::clamp<int64_t>(kbps, 2000, 48000));
}

int monitorTarget(bool adaptive, int maximum, int requested)
{
	return adaptive ? std::clamp(requested, minSessionKbps, maximum) : maximum;
}

QString monitorKey(const QString &monitor, const MonitorQuality &quality)
{
	return monitor + '/' + QString::fromStdString(quality.resolution) +
	       (quality.adaptive ? QLatin1String("/auto") : QLatin1String("/fixed"));
}

Layout multiviewLayout(const QJsonArray &feeds)
{
	const int count = int(feeds.size());
	const int columns = count > 64 ? 16 : count > 16 ? 8 : 4;
	const int tileWidth = 1280 / columns;
	const int tileHeight = tileWidth * 9 / 16;
	const int rows = std::max(1, (count + columns - 1) / columns);

	Layout layout;
	layout.width = 1280;
	layout.height = roundUpEven(int64_t(rows) * tileHeight + 360);
	layout.tiles = {
		{"program", QJsonObject{{"x", 640}, {"y", 0}, {"width", 640}, {"height", 360}}},
		{"preview", QJsonObject{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 360}}},
	};
	for (int i = 0; i < count; i++) {
		layout.tiles[feeds[i].toObject().value("id").toString()] = QJsonObject{
			{"x", (i % columns) * tileWidth},
			{"y", (i / columns) * tileHeight + 360},
			{"width", tileWidth},
			{"height", tileHeight},
		};
	}
	return layout;
}

uint32_t frameRateDivisor(uint32_t fpsNum, uint32_t fpsDen, uint32_t maxFps)
{
	const uint32_t cap = fpsDen * maxFps;
	if (cap == 0)
		return 1;
	return std::max<uint32_t>(1, (fpsNum + cap - 1) / cap);
}

uint32_t rtpTimestamp(uint32_t start, int64_t pts, uint32_t timebaseDen)
{
	if (timebaseDen == 0)
		return start;
	return uint32_t(uint64_t(start) + uint64_t(pts * 90000 / int64_t(timebaseDen)));
}

int rembKbps(uint64_t bitsPerSecond, int maximum)
{
	const uint64_t kbps = bitsPerSecond / 1000;
	return int(std::clamp<uint64_t>(kbps, minSessionKbps, uint64_t(std::max(maximum, minSessionKbps))));
}

int feedbackKbps(const QJsonValue &value, int maximum)
{
	int requested = maximum;
	if (value.isDouble()) {
		const double number = value.toDouble();
		if (std::floor(number) == number && number >= std::numeric_limits<int32_t>::min() &&
		    number <= std::numeric_limits<int32_t>::max())
			requested = int(number);
	}
	return std::clamp(requested, minSessionKbps, maximum);
}

} // namespace tavren

// --- Pictures ----------------------------------------------------------------

// One rendered and encoded picture with its video sessions.
class Multiview::Impl {
public:
	// One tablet's WebRTC connection to this picture.
	struct Peer {
		std::shared_ptr<VideoPeer> pc;
		std::atomic<int32_t> requestedKbps{3000};
		std::atomic<bool> needKeyframe{true};
		// Guarded by the picture's lock.
		int64_t lastSeenMs = 0;
		std::mutex mutex;
		std::string sdp;
	};

	~Impl();

	QJsonObject command(const QJsonObject &command);
	QJsonObject description() const;
	void tickFeeds();
	void stop();

	void geometry();
	void startVideo();
	void stopVideo();
	void mainViews();
	obs_source_t *monitorSource() const;
	obs_sceneitem_t *add(obs_source_t *source, const QString &tileName);

	std::shared_ptr<Peer> openSession();
	void send(encoder_packet *packet);
	void tick();

	bool hasSessions();
	bool hasSession(const QString &id);

	bool serverMode = false;
	bool studio = false;
	QString monitor;
	tavren::MonitorQuality quality;
	int maxBitrateKbps = 3000;
	int maxFps = 15;
	std::map<QString, std::unique_ptr<Impl>> monitors;
	QJsonArray feeds;
	QJsonObject tiles;
	int width = 1280;
	int height = 720;
	int bitrateKbps = 3000;
	obs_scene_t *scene = nullptr;
	obs_view_t *view = nullptr;
	video_t *video = nullptr;
	obs_encoder_t *encoder = nullptr;
	// What feeds the encoder at its frame-rate cap where libobs cannot itself.
	compat::FrameRelayHandle relay;
	obs_output_t *output = nullptr;
	obs_sceneitem_t *programItem = nullptr;
	obs_sceneitem_t *previewItem = nullptr;
	std::mutex mutex;
	std::map<QString, std::shared_ptr<Peer>> peers;
};

Multiview::Impl::~Impl()
{
	stop();
}

QJsonObject Multiview::Impl::description() const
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

bool Multiview::Impl::hasSessions()
{
	std::lock_guard<std::mutex> lock(mutex);
	return !peers.empty();
}

bool Multiview::Impl::hasSession(const QString &id)
{
	std::lock_guard<std::mutex> lock(mutex);
	return peers.count(id) != 0;
}

void Multiview::Impl::geometry()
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

	obs_source_t *source = monitorSource();
	const uint32_t sourceWidth = source ? obs_source_get_width(source) : 0;
	const uint32_t sourceHeight = source ? obs_source_get_height(source) : 0;
	obs_source_release(source);

	const auto size = tavren::monitorSize(quality, sourceWidth, sourceHeight);
	width = size.first;
	height = size.second;
	maxBitrateKbps = tavren::monitorBitrate(quality, width, height);
	maxFps = 30;
	tiles = {{monitor, QJsonObject{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}}};
}

obs_source_t *Multiview::Impl::monitorSource() const
{
	if (monitor == QLatin1String("program"))
		return obs_get_output_source(0);
	if (monitor == QLatin1String("preview"))
		return studio ? obs_frontend_get_current_preview_scene() : nullptr;
	return compat::sourceById(monitor);
}

obs_sceneitem_t *Multiview::Impl::add(obs_source_t *source, const QString &tileName)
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

void Multiview::Impl::mainViews()
{
	if (!scene)
		return;

	// Keeps the item when it shows that very source, else replaces it.
	auto follow = [this](obs_sceneitem_t *&item, obs_source_t *source, const QString &tileName) {
		if (item && source && obs_sceneitem_get_source(item) == source)
			return;
		if (item)
			obs_sceneitem_remove(item);
		item = add(source, tileName);
	};

	if (monitor.isEmpty()) {
		obs_source_t *program = obs_get_output_source(0);
		obs_source_t *preview = studio ? obs_frontend_get_current_preview_scene() : nullptr;
		follow(programItem, program, QStringLiteral("program"));
		follow(previewItem, preview, QStringLiteral("preview"));
		obs_source_release(program);
		obs_source_release(preview);
		return;
	}

	obs_source_t *source = monitorSource();
	follow(programItem, source, monitor);
	obs_source_release(source);
}

void Multiview::Impl::startVideo()
{
	if (output)
		return;

	obs_video_info settings = {};
	if (!obs_get_video_info(&settings))
		fail("OBS video is unavailable");

	geometry();
	bitrateKbps = maxBitrateKbps;

	scene = obs_scene_create_private("Tavren compressed multiview");
	if (monitor.isEmpty()) {
		for (const QJsonValue &feed : feeds) {
			const QString id = feed.toObject().value("id").toString();
			obs_source_t *source = compat::sourceById(id);
			add(source, id);
			obs_source_release(source);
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

	obs_data_t *encoderSettings = obs_data_create();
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
	obs_data_release(encoderSettings);
	if (!encoder) {
		stopVideo();
		fail("This computer cannot create video previews. Check OBS video encoder support.");
	}

	const uint32_t divisor = tavren::frameRateDivisor(fpsNum, fpsDen, uint32_t(maxFps));
	if (!compat::setEncoderVideo(encoder, video, divisor, relay)) {
		stopVideo();
		fail("Could not create the Tavren monitor view");
	}

	output = obs_output_create(outputId, "Tavren monitor transport", nullptr, nullptr);
	if (!output) {
		stopVideo();
		fail("Could not create the Tavren video output");
	}
	static_cast<Sink *>(obs_obj_get_data(output))->onPacket = [this](encoder_packet *packet) { send(packet); };

	obs_output_set_video_encoder(output, encoder);
	if (!obs_output_start(output)) {
		stopVideo();
		fail("Could not start video previews. Check OBS video settings.");
	}

	blog(LOG_INFO, "[Tavren] Compressed multiview started: %dx%d, <=%d FPS, %d kbps", width, height, maxFps,
	     bitrateKbps);
}

void Multiview::Impl::stopVideo()
{
	if (output) {
		obs_output_force_stop(output);
		join(static_cast<Sink *>(obs_obj_get_data(output)));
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
	if (scene) {
		obs_scene_release(scene);
		scene = nullptr;
	}
	programItem = nullptr;
	previewItem = nullptr;
}

// --- Sessions ----------------------------------------------------------------

std::shared_ptr<Multiview::Impl::Peer> Multiview::Impl::openSession()
{
	auto peer = std::make_shared<Peer>();
	peer->requestedKbps = maxBitrateKbps;
	peer->pc = std::make_shared<VideoPeer>();
	peer->lastSeenMs = nowMs();

	std::weak_ptr<Peer> weak = peer;
	const int maximum = maxBitrateKbps;
	peer->pc->onBitrate([weak, maximum](uint64_t bitsPerSecond) {
		if (auto session = weak.lock())
			session->requestedKbps = tavren::rembKbps(bitsPerSecond, maximum);
	});
	peer->pc->onKeyframeRequest([weak] {
		if (auto session = weak.lock())
			session->needKeyframe = true;
	});
	peer->pc->onGatheringComplete([weak] {
		auto session = weak.lock();
		if (!session)
			return;
		std::string offer = session->pc->localDescription();
		if (offer.empty())
			return;
		std::lock_guard<std::mutex> lock(session->mutex);
		session->sdp = std::move(offer);
	});
	return peer;
}

void Multiview::Impl::send(encoder_packet *packet)
{
	if (!packet || packet->type != OBS_ENCODER_VIDEO)
		return;

	std::vector<uint8_t> buffer;
	if (packet->keyframe) {
		uint8_t *extra = nullptr;
		size_t extraSize = 0;
		if (obs_encoder_get_extra_data(encoder, &extra, &extraSize) && extra)
			buffer.assign(extra, extra + extraSize);
	}
	buffer.insert(buffer.end(), packet->data, packet->data + packet->size);

	std::vector<std::shared_ptr<Peer>> sessions;
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (const auto &entry : peers)
			sessions.push_back(entry.second);
	}

	for (const auto &session : sessions) {
		VideoPeer &pc = *session->pc;
		if (!pc.isOpen())
			continue;
		if (pc.bufferedAmount() > maxQueuedBytes) {
			session->needKeyframe = true;
			continue;
		}
		if (session->needKeyframe && !packet->keyframe)
			continue;
		session->needKeyframe = false;
		try {
			pc.sendAccessUnit(buffer,
					  tavren::rtpTimestamp(pc.startTimestamp(), packet->pts, uint32_t(packet->timebase_den)));
		} catch (const std::exception &) {
			session->needKeyframe = true;
		}
	}
}

void Multiview::Impl::tick()
{
	int target = maxBitrateKbps;
	std::vector<std::shared_ptr<Peer>> removed;
	bool empty = false;
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (auto it = peers.begin(); it != peers.end();) {
			const VideoPeer::State state = it->second->pc->state();
			if (nowMs() - it->second->lastSeenMs > sessionTimeoutMs || state == VideoPeer::State::Failed ||
			    state == VideoPeer::State::Closed) {
				removed.push_back(it->second);
				it = peers.erase(it);
				continue;
			}
			target = std::min(target, tavren::monitorTarget(quality.adaptive, maxBitrateKbps,
									it->second->requestedKbps));
			++it;
		}
		empty = peers.empty();
	}

	for (const auto &session : removed) {
		session->pc->clearCallbacks();
		session->pc->close();
	}

	if (empty) {
		if (output)
			stopVideo();
		return;
	}

	if (encoder && target != bitrateKbps) {
		bitrateKbps = target;
		obs_data_t *settings = obs_encoder_get_settings(encoder);
		obs_data_set_int(settings, "bitrate", target);
		obs_encoder_update(encoder, settings);
		obs_data_release(settings);
	}
	mainViews();
}

// --- Commands ----------------------------------------------------------------

QJsonObject Multiview::Impl::command(const QJsonObject &command)
{
	const QString action = str(command, "action");
	const QString id = str(command, "session");

	if (action == QLatin1String("videoOpen")) {
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (peers.size() >= maxSessions)
				fail("Four tablets are already connected");
		}
		startVideo();
		std::shared_ptr<Peer> session = openSession();
		const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
		{
			std::lock_guard<std::mutex> lock(mutex);
			peers[sessionId] = session;
		}
		try {
			session->pc->createOffer();
		} catch (...) {
			{
				std::lock_guard<std::mutex> lock(mutex);
				peers.erase(sessionId);
			}
			session->pc->clearCallbacks();
			session->pc->close();
			throw;
		}
		return {{"session", sessionId}, {"video", description()}};
	}

	std::shared_ptr<Peer> session;
	{
		std::lock_guard<std::mutex> lock(mutex);
		auto found = peers.find(id);
		if (found == peers.end())
			fail("Monitoring session ended; reconnecting");
		session = found->second;
		session->lastSeenMs = nowMs();
		if (action == QLatin1String("videoClose"))
			peers.erase(found);
	}

	if (action == QLatin1String("videoOffer")) {
		std::lock_guard<std::mutex> lock(session->mutex);
		return {{"sdp", QString::fromStdString(session->sdp)}, {"type", "offer"}};
	}
	if (action == QLatin1String("videoAnswer")) {
		const QString sdp = str(command, "sdp");
		if (sdp.size() > maxAnswerLength)
			fail("Invalid video answer");
		session->pc->setRemoteAnswer(sdp.toStdString());
	} else if (action == QLatin1String("videoFeedback")) {
		session->requestedKbps = tavren::feedbackKbps(command.value("bitrateKbps"), maxBitrateKbps);
	} else if (action == QLatin1String("videoClose")) {
		session->pc->clearCallbacks();
		session->pc->close();
	} else {
		fail("Unknown video command");
	}
	return {{"ok", true}, {"video", description()}};
}

void Multiview::Impl::tickFeeds()
{
	tick();
	for (auto it = monitors.begin(); it != monitors.end();) {
		Impl &picture = *it->second;
		if (picture.quality.resolution == "source" && picture.output) {
			obs_source_t *source = picture.monitorSource();
			const int64_t sourceWidth = source ? obs_source_get_width(source) : 0;
			const int64_t sourceHeight = source ? obs_source_get_height(source) : 0;
			obs_source_release(source);
			if (roundUpEven(sourceWidth) != picture.width || roundUpEven(sourceHeight) != picture.height)
				picture.stop();
		}
		picture.tick();
		if (!picture.hasSessions())
			it = monitors.erase(it);
		else
			++it;
	}
}

void Multiview::Impl::stop()
{
	std::map<QString, std::shared_ptr<Peer>> sessions;
	{
		std::lock_guard<std::mutex> lock(mutex);
		sessions.swap(peers);
	}
	for (const auto &entry : sessions) {
		entry.second->pc->clearCallbacks();
		entry.second->pc->close();
	}
	stopVideo();
	monitors.clear();
}

// --- The façade --------------------------------------------------------------

Multiview::Multiview(QObject *parent) : QObject(parent), impl(std::make_unique<Impl>())
{
	QObject::connect(&tickTimer, &QTimer::timeout, this, [this] { impl->tickFeeds(); });
	tickTimer.start(1000);
}

Multiview::~Multiview()
{
	stop();
}

void Multiview::registerOutput()
{
	obs_output_info info = {};
	info.id = outputId;
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.encoded_video_codecs = "h264";
	info.get_name = [](void *) { return "Tavren compressed monitoring"; };
	info.create = sinkCreate;
	info.destroy = sinkDestroy;
	info.start = sinkStart;
	info.stop = sinkStop;
	info.encoded_packet = sinkPacket;
	obs_register_output_s(&info, sizeof(info));
	compat::registerVideoTypes();
}

void Multiview::configure(bool serverMode, const QJsonArray &sources, bool studioMode)
{
	QJsonArray feeds;
	for (const QJsonValue &source : sources)
		feeds.append(QJsonObject{{"id", source.toObject().value("id")}});

	if (impl->serverMode != serverMode || impl->feeds != feeds) {
		impl->stop();
		impl->feeds = feeds;
		impl->serverMode = serverMode;
		impl->geometry();
	}

	impl->studio = studioMode;
	impl->mainViews();
	for (auto &entry : impl->monitors) {
		entry.second->studio = studioMode;
		entry.second->mainViews();
	}
}

QJsonObject Multiview::description() const
{
	return impl->description();
}

QJsonObject Multiview::command(const QJsonObject &command)
{
	if (!impl->serverMode)
		fail("Select Through OBS in Tavren settings");

	const QString action = str(command, "action");
	if (action == QLatin1String("videoOpen") && command.contains("quality")) {
		const QJsonObject request = command.value("quality").toObject();
		tavren::MonitorQuality quality;
		quality.resolution = str(request, "resolution").toStdString();
		quality.adaptive = request.value("adaptive").toBool(true);
		if (!tavren::validMonitorQuality(quality) || !request.value("adaptive").isBool())
			fail("Invalid monitor quality settings");

		const bool balanced = quality.resolution == "balanced";
		const QString monitor = balanced ? QString() : str(command, "monitor");
		if (!balanced && monitor.isEmpty())
			fail("Choose a video monitor");
		bool known = monitor.isEmpty() || monitor == QLatin1String("program") ||
			     monitor == QLatin1String("preview");
		for (const QJsonValue &feed : impl->feeds)
			known = known || feed.toObject().value("id").toString() == monitor;
		if (!known)
			fail("This video source is no longer available");

		const QString key = tavren::monitorKey(monitor, quality);
		auto found = impl->monitors.find(key);
		if (found == impl->monitors.end()) {
			if (impl->monitors.size() >= maxMonitors)
				fail("Too many high-quality previews. Use Balanced quality or fewer visible feeds.");
			auto picture = std::make_unique<Impl>();
			picture->serverMode = true;
			picture->studio = impl->studio;
			picture->feeds = impl->feeds;
			picture->monitor = monitor;
			picture->quality = quality;
			found = impl->monitors.emplace(key, std::move(picture)).first;
		}
		try {
			return found->second->command(command);
		} catch (...) {
			if (!found->second->hasSessions())
				impl->monitors.erase(found);
			throw;
		}
	}

	const QString id = str(command, "session");
	for (auto &entry : impl->monitors) {
		if (entry.second->hasSession(id))
			return entry.second->command(command);
	}
	return impl->command(command);
}

void Multiview::stop()
{
	impl->stop();
}
