#include "obs-compat.h"

#include <QCoreApplication>

#include <optional>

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

EventCallback inputCallback = nullptr;

struct InputSignal {
	const char *signal;
	const char *event;
};

const InputSignal inputSignals[] = {
	{"source_create", "InputCreated"},
	{"source_remove", "InputRemoved"},
	{"source_rename", "InputNameChanged"},
	{"source_volume", "InputVolumeChanged"},
};

void inputSignal(void *data, calldata_t *call)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(call, "source"));
	EventCallback callback = inputCallback;
	// Private sources (the plug-in's own pictures among them) are not the user's inputs.
	if (!callback || !source || obs_source_get_type(source) != OBS_SOURCE_TYPE_INPUT || obs_obj_is_private(source))
		return;
	callback(0, static_cast<const InputSignal *>(data)->event, "{}", nullptr);
}

} // namespace

void watchInputSignals(EventCallback callback)
{
	unwatchInputSignals();
	inputCallback = callback;
	for (const InputSignal &each : inputSignals)
		signal_handler_connect(obs_get_signal_handler(), each.signal, inputSignal, const_cast<InputSignal *>(&each));
}

void unwatchInputSignals()
{
	if (!inputCallback)
		return;
	for (const InputSignal &each : inputSignals)
		signal_handler_disconnect(obs_get_signal_handler(), each.signal, inputSignal,
					  const_cast<InputSignal *>(&each));
	inputCallback = nullptr;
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
