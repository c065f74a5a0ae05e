#include "obs-compat.h"
#include "websocket-api.h"

#include <obs.hpp>

#include <QByteArray>
#include <QCoreApplication>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

namespace compat {

QString websocketEventName(enum obs_frontend_event event)
{
	switch (event) {
	case OBS_FRONTEND_EVENT_STREAMING_STARTING:
	case OBS_FRONTEND_EVENT_STREAMING_STARTED:
	case OBS_FRONTEND_EVENT_STREAMING_STOPPING:
	case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
		return QStringLiteral("StreamStateChanged");
	case OBS_FRONTEND_EVENT_RECORDING_STARTING:
	case OBS_FRONTEND_EVENT_RECORDING_STARTED:
	case OBS_FRONTEND_EVENT_RECORDING_STOPPING:
	case OBS_FRONTEND_EVENT_RECORDING_STOPPED:
	case OBS_FRONTEND_EVENT_RECORDING_PAUSED:
	case OBS_FRONTEND_EVENT_RECORDING_UNPAUSED:
		return QStringLiteral("RecordStateChanged");
	case OBS_FRONTEND_EVENT_SCENE_CHANGED:
		return QStringLiteral("CurrentProgramSceneChanged");
	case OBS_FRONTEND_EVENT_PREVIEW_SCENE_CHANGED:
		return QStringLiteral("CurrentPreviewSceneChanged");
	case OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED:
		return QStringLiteral("SceneListChanged");
	case OBS_FRONTEND_EVENT_STUDIO_MODE_ENABLED:
	case OBS_FRONTEND_EVENT_STUDIO_MODE_DISABLED:
		return QStringLiteral("StudioModeStateChanged");
	case OBS_FRONTEND_EVENT_TRANSITION_CHANGED:
		return QStringLiteral("CurrentSceneTransitionChanged");
	case OBS_FRONTEND_EVENT_TRANSITION_STOPPED:
		return QStringLiteral("SceneTransitionEnded");
	case OBS_FRONTEND_EVENT_TRANSITION_DURATION_CHANGED:
		return QStringLiteral("CurrentSceneTransitionDurationChanged");
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
		return QStringLiteral("CurrentSceneCollectionChanging");
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
		return QStringLiteral("CurrentSceneCollectionChanged");
	case OBS_FRONTEND_EVENT_PROFILE_CHANGING:
		return QStringLiteral("CurrentProfileChanging");
	case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
		return QStringLiteral("CurrentProfileChanged");
	default:
		return QString();
	}
}

namespace {

struct SignalName {
	enum obs_source_type type;
	const char *signal;
	const char *event;
};

const SignalName signalNames[] = {
	{OBS_SOURCE_TYPE_INPUT, "source_create", "InputCreated"},
	{OBS_SOURCE_TYPE_INPUT, "source_remove", "InputRemoved"},
	{OBS_SOURCE_TYPE_INPUT, "source_rename", "InputNameChanged"},
	{OBS_SOURCE_TYPE_INPUT, "source_volume", "InputVolumeChanged"},
	{OBS_SOURCE_TYPE_INPUT, "mute", "InputMuteStateChanged"},
	{OBS_SOURCE_TYPE_SCENE, "source_create", "SceneCreated"},
	{OBS_SOURCE_TYPE_SCENE, "source_remove", "SceneRemoved"},
	{OBS_SOURCE_TYPE_SCENE, "source_rename", "SceneNameChanged"},
	{OBS_SOURCE_TYPE_SCENE, "item_add", "SceneItemCreated"},
	{OBS_SOURCE_TYPE_SCENE, "item_remove", "SceneItemRemoved"},
	{OBS_SOURCE_TYPE_SCENE, "item_visible", "SceneItemEnableStateChanged"},
};

} // namespace

QString websocketEventName(enum obs_source_type type, const char *signal)
{
	for (const SignalName &each : signalNames) {
		if (each.type == type && qstrcmp(each.signal, signal) == 0)
			return QLatin1String(each.event);
	}
	return QString();
}

namespace {

std::atomic<EventCallback> sourceCallback{nullptr};

// Private sources (the plug-in's own pictures and their scenes among them)
// are not the user's; groups are scenes.
bool followed(obs_source_t *source)
{
	if (!source || obs_obj_is_private(source))
		return false;
	const enum obs_source_type type = obs_source_get_type(source);
	return type == OBS_SOURCE_TYPE_INPUT || type == OBS_SOURCE_TYPE_SCENE;
}

void report(enum obs_source_type type, const char *signal)
{
	const EventCallback callback = sourceCallback.load();
	const QByteArray name = websocketEventName(type, signal).toUtf8();
	if (callback && !name.isEmpty())
		callback(0, name.constData(), "{}", nullptr);
}

// Signals an input or a scene sends on its own handler. Items inside a group
// signal on the group's handler.
struct OwnSignal {
	enum obs_source_type type;
	const char *signal;
};

const OwnSignal ownSignals[] = {
	{OBS_SOURCE_TYPE_INPUT, "mute"},
	{OBS_SOURCE_TYPE_SCENE, "item_add"},
	{OBS_SOURCE_TYPE_SCENE, "item_remove"},
	{OBS_SOURCE_TYPE_SCENE, "item_visible"},
};

void ownSignal(void *data, calldata_t *)
{
	const auto *each = static_cast<const OwnSignal *>(data);
	report(each->type, each->signal);
}

using HandlerChange = void (*)(signal_handler_t *, const char *, signal_callback_t, void *);

// A source's handler goes with the source, so a destroyed source leaves
// nothing behind; a removed one that lives on is let go explicitly.
void changeOwnHandlers(obs_source_t *source, HandlerChange change)
{
	const enum obs_source_type type = obs_source_get_type(source);
	for (const OwnSignal &each : ownSignals) {
		if (each.type == type)
			change(obs_source_get_signal_handler(source), each.signal, ownSignal,
			       const_cast<OwnSignal *>(&each));
	}
}

void follow(obs_source_t *source)
{
	// Connecting twice keeps one connection.
	changeOwnHandlers(source, signal_handler_connect);
}

void letGo(obs_source_t *source)
{
	changeOwnHandlers(source, signal_handler_disconnect);
}

// Signals libobs sends for every source on its global handler, and what each
// asks of the source's own handler.
struct GlobalSignal {
	const char *signal;
	void (*change)(obs_source_t *);
};

const GlobalSignal globalSignals[] = {
	{"source_create", follow},
	{"source_remove", letGo},
	{"source_rename", nullptr},
	{"source_volume", nullptr},
};

void globalSignal(void *data, calldata_t *call)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(call, "source"));
	if (!followed(source))
		return;
	const auto *each = static_cast<const GlobalSignal *>(data);
	if (each->change)
		each->change(source);
	report(obs_source_get_type(source), each->signal);
}

// Held references, so that handlers are changed outside libobs's lock of its
// source list.
std::vector<OBSSourceAutoRelease> followedSources()
{
	std::vector<OBSSourceAutoRelease> sources;
	obs_enum_all_sources(
		[](void *list, obs_source_t *source) {
			// Nothing is released here: a last release would destroy a
			// source inside the walk over the list.
			obs_source_t *held = followed(source) ? obs_source_get_ref(source) : nullptr;
			if (held)
				static_cast<std::vector<OBSSourceAutoRelease> *>(list)->emplace_back(held);
			return true;
		},
		&sources);
	return sources;
}

} // namespace

void watchSourceSignals(EventCallback callback)
{
	unwatchSourceSignals();
	sourceCallback = callback;
	for (const GlobalSignal &each : globalSignals)
		signal_handler_connect(obs_get_signal_handler(), each.signal, globalSignal,
				       const_cast<GlobalSignal *>(&each));
	for (const OBSSourceAutoRelease &source : followedSources()) {
		if (!obs_source_removed(source))
			follow(source);
	}
}

void unwatchSourceSignals()
{
	if (!sourceCallback.load())
		return;
	// Once the global handler is off, no source is followed any more.
	for (const GlobalSignal &each : globalSignals)
		signal_handler_disconnect(obs_get_signal_handler(), each.signal, globalSignal,
					  const_cast<GlobalSignal *>(&each));
	for (const OBSSourceAutoRelease &source : followedSources())
		letGo(source);
	sourceCallback = nullptr;
}

QString unansweredRequestText()
{
	if (obs_websocket_api_lookup())
		return QStringLiteral("OBS is still loading: its built-in WebSocket API answers once OBS has finished "
				      "loading.");
	return QStringLiteral("OBS\u2019s built-in WebSocket API is unavailable. Use OBS 32.2.2 or newer with its "
			      "bundled obs-websocket plugin.");
}

void refreshWhenLoaded(QObject *context, std::function<void()> refresh)
{
	QMetaObject::invokeMethod(context, std::move(refresh), Qt::QueuedConnection);
}

namespace {

// Touched on the UI thread only.
std::vector<obs_frontend_event_cb> frontendCallbacks;

} // namespace

void addFrontendEventCallback(obs_frontend_event_cb callback)
{
	frontendCallbacks.push_back(callback);
	obs_frontend_add_event_callback(callback, nullptr);
}

void removeFrontendEventCallback(obs_frontend_event_cb callback)
{
	const auto found = std::find(frontendCallbacks.begin(), frontendCallbacks.end(), callback);
	if (found == frontendCallbacks.end())
		return;
	frontendCallbacks.erase(found);
	obs_frontend_remove_event_callback(callback, nullptr);
}

audio_convert_info programMixConversion()
{
	audio_convert_info conversion = {};
	conversion.samples_per_sec = 48000;
	conversion.format = AUDIO_FORMAT_FLOAT_PLANAR;
	conversion.speakers = SPEAKERS_STEREO;
#ifdef TAVREN_HAVE_ALLOW_CLIPPING
	conversion.allow_clipping = false;
#endif
	return conversion;
}

} // namespace compat

// --- NDI runtime library files -------------------------------------------

namespace {

#ifdef __APPLE__
const char *const ndiLibraryNames[] = {"libndi.dylib"};
#else
// NDI 6 first; an NDI 5 runtime discovers sources just as well.
const char *const ndiLibraryNames[] = {"libndi.so.6", "libndi.so.5"};
#endif

std::optional<QStringList> ndiFolders;

QStringList ndiLibrariesIn(const QStringList &folders)
{
	QStringList files;
	for (const QString &folder : folders)
		for (const char *name : ndiLibraryNames)
			files += folder + '/' + QLatin1String(name);
	return files;
}

} // namespace

namespace compat {

bool olderTbarMarking(const QObject *widget)
{
	return !widget->property("class").isValid() &&
	       widget->property("themeID").toString() == QLatin1String("tBarSlider");
}

QStringList ndiLibrariesBesideModule(const QString &moduleFolder)
{
#ifdef __APPLE__
	// A plug-in bundle keeps its libraries in Contents/Frameworks, beside
	// the Contents/MacOS folder that holds the module file.
	return ndiLibrariesIn({moduleFolder + "/../Frameworks", moduleFolder});
#else
	return ndiLibrariesIn({moduleFolder});
#endif
}

QStringList ndiInstalledLibraries()
{
	if (ndiFolders)
		return ndiLibrariesIn(*ndiFolders);
#ifdef __APPLE__
	// The runtime installer, the NDI SDK, and OBS's own bundle.
	return ndiLibrariesIn({"/usr/local/lib", "/Library/NDI SDK for Apple/lib/macOS",
			       QCoreApplication::applicationDirPath() + "/../Frameworks"});
#else
	// Where the SDK's install scripts and the distributions' packages put it.
	return ndiLibrariesIn({"/usr/local/lib",
#ifdef TAVREN_LIBRARY_ARCHITECTURE
			       "/usr/lib/" TAVREN_LIBRARY_ARCHITECTURE,
#endif
			       "/usr/lib"});
#endif
}

void setNdiLibraryFolders(const QStringList &folders)
{
	ndiFolders = folders;
}

} // namespace compat

// --- Video pictures -------------------------------------------------------

namespace compat {

obs_source_t *sourceById(const QString &id)
{
	const QByteArray utf8 = id.toUtf8();
#if LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(29, 1, 0)
	if (obs_source_t *source = obs_get_source_by_uuid(utf8.constData()))
		return source;
#endif
	return obs_get_source_by_name(utf8.constData());
}

std::string sourceIdentity(obs_source_t *source)
{
#if LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(29, 1, 0)
	return obs_source_get_uuid(source);
#else
	const char *name = obs_source_get_name(source);
	return name ? name : "";
#endif
}

} // namespace compat

#if LIBOBS_API_MAJOR_VER >= 30

namespace compat {

class FrameRelay {};

void FrameRelayDeleter::operator()(FrameRelay *relay) const
{
	delete relay;
}

void registerVideoTypes() {}

bool setEncoderVideo(obs_encoder_t *encoder, video_t *video, uint32_t divisor, FrameRelayHandle &relay)
{
	relay.reset();
	if (!obs_encoder_set_frame_rate_divisor(encoder, divisor))
		return false;
	obs_encoder_set_video(encoder, video);
	return true;
}

double encoderFrameRate(const obs_encoder_t *encoder)
{
	return video_output_get_frame_rate(obs_encoder_parent_video(encoder)) /
	       obs_encoder_get_frame_rate_divisor(encoder);
}

bool connectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame), void *param)
{
	return video_output_connect2(obs_encoder_parent_video(encoder), nullptr,
				     obs_encoder_get_frame_rate_divisor(encoder), callback, param);
}

void disconnectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame),
			    void *param)
{
	video_output_disconnect(obs_encoder_parent_video(encoder), callback, param);
}

} // namespace compat

#else

// This libobs header declares its functions without C linkage.
extern "C" {
#include <media-io/video-frame.h>
}

// A raw output on the view's mix keeps that mix rendering (libobs renders a
// view only while something takes its raw frames) and passes every
// divisor-th frame into a video output of its own at the lower frame rate,
// which the encoder takes its frames from.

namespace {

const char *relayOutputId = "tavren_frame_relay";

struct RelayData {
	obs_output_t *output = nullptr;
	compat::FrameRelay *relay = nullptr;
};

} // namespace

namespace compat {

class FrameRelay {
public:
	obs_output_t *output = nullptr;
	video_t *divided = nullptr;
	uint32_t divisor = 1;
	// Touched only by the mix's video thread.
	uint64_t count = 0;

	void forward(const video_data *frame)
	{
		if (count++ % divisor != 0)
			return;
		const video_output_info *info = video_output_get_info(divided);
		video_frame target = {};
		if (!video_output_lock_frame(divided, &target, 1, frame->timestamp))
			return;
		video_frame source = {};
		for (size_t plane = 0; plane < MAX_AV_PLANES; plane++) {
			source.data[plane] = frame->data[plane];
			source.linesize[plane] = frame->linesize[plane];
		}
		video_frame_copy(&target, &source, info->format, info->height);
		video_output_unlock_frame(divided);
	}
};

void FrameRelayDeleter::operator()(FrameRelay *relay) const
{
	if (relay->output) {
		obs_output_force_stop(relay->output);
		// Destroying the output waits until its frames have stopped.
		obs_output_release(relay->output);
	}
	if (relay->divided)
		video_output_close(relay->divided);
	delete relay;
}

void registerVideoTypes()
{
	obs_output_info info = {};
	info.id = relayOutputId;
	info.flags = OBS_OUTPUT_VIDEO;
	info.get_name = [](void *) { return "Tavren frame relay"; };
	info.create = [](obs_data_t *, obs_output_t *output) -> void * { return new RelayData{output}; };
	info.destroy = [](void *data) { delete static_cast<RelayData *>(data); };
	info.start = [](void *data) {
		obs_output_t *output = static_cast<RelayData *>(data)->output;
		return obs_output_can_begin_data_capture(output, 0) && obs_output_begin_data_capture(output, 0);
	};
	info.stop = [](void *data, uint64_t) { obs_output_end_data_capture(static_cast<RelayData *>(data)->output); };
	info.raw_video = [](void *data, video_data *frame) { static_cast<RelayData *>(data)->relay->forward(frame); };
	obs_register_output(&info);
}

bool setEncoderVideo(obs_encoder_t *encoder, video_t *video, uint32_t divisor, FrameRelayHandle &relay)
{
	relay.reset();
	if (divisor <= 1) {
		// The encoder keeps the mix rendering itself.
		obs_encoder_set_video(encoder, video);
		return true;
	}

	FrameRelayHandle made(new FrameRelay);
	made->divisor = divisor;
	video_output_info info = *video_output_get_info(video);
	info.name = "tavren divided video";
	info.fps_den *= divisor;
	if (video_output_open(&made->divided, &info) != VIDEO_OUTPUT_SUCCESS) {
		made->divided = nullptr;
		return false;
	}
	made->output = obs_output_create(relayOutputId, "Tavren frame relay", nullptr, nullptr);
	if (!made->output)
		return false;
	static_cast<RelayData *>(obs_obj_get_data(made->output))->relay = made.get();
	obs_output_set_media(made->output, video, obs_get_audio());
	if (!obs_output_start(made->output))
		return false;
	obs_encoder_set_video(encoder, made->divided);
	relay = std::move(made);
	return true;
}

// Here the encoder's own video is the divided one.
double encoderFrameRate(const obs_encoder_t *encoder)
{
	return video_output_get_frame_rate(obs_encoder_video(encoder));
}

bool connectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame), void *param)
{
	return video_output_connect(obs_encoder_video(encoder), nullptr, callback, param);
}

void disconnectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame),
			    void *param)
{
	video_output_disconnect(obs_encoder_video(encoder), callback, param);
}

} // namespace compat

#endif
