/*
 * Smooths over differences between OBS versions and platforms with free functions, most of which
 * only translate: a frontend event into an event name, a snapshot id into a source, folders into
 * library paths to try. Two pieces of state last between calls. The list of registered frontend
 * callbacks lets a repeated removal stop before it reaches OBS, and the optional folder list, once
 * set, takes the place of the built-in install folders.
 */
#include "obs-compat.h"
#include "websocket-api.h"

#include <obs.hpp>

#include <QByteArray>
#include <QCoreApplication>
#include <QVariant>

#include <algorithm>
#include <optional>
#include <vector>

namespace compat {

// Several events share one name, so the name alone does not tell the new state: a paused and a
// stopped recording both give "RecordStateChanged".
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
	// Events such as OBS_FRONTEND_EVENT_EXIT end here; callers have to test for the empty text.
	default:
		return QString();
	}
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
	// A queued call waits for the event loop of the context's thread even when it is made on that
	// thread. A direct call would run the refresh inside the event, ahead of the handlers still to
	// come.
	QMetaObject::invokeMethod(context, std::move(refresh), Qt::QueuedConnection);
}

namespace {

// Touched on the UI thread only.
std::vector<obs_frontend_event_cb> frontendCallbacks;

} // namespace

void addFrontendEventCallback(obs_frontend_event_cb callback)
{
	// Adding the same callback twice makes two entries, and each removal takes out one.
	frontendCallbacks.push_back(callback);
	obs_frontend_add_event_callback(callback, nullptr);
}

void removeFrontendEventCallback(obs_frontend_event_cb callback)
{
	// Matching by function pointer is enough, because the private data is nullptr in both the add
	// and the remove call.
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
	// Planar float keeps each channel in its own plane of 4-byte samples: one second is 48000 * 4
	// = 192000 bytes per channel.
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

// Unset means the built-in install folders. A list that is set but empty is different: it leaves
// no install folder to try.
std::optional<QStringList> ndiFolders;

// Builds paths without checking that the files exist. Folder order outranks library version: for
// folders A and B on Linux the result is A/libndi.so.6, A/libndi.so.5, B/libndi.so.6,
// B/libndi.so.5.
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
	// Any "class" value rules the widget out, even with a matching "themeID". A missing "themeID"
	// reads as an empty text and gives false. The widget must not be null.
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
	// The UUID is tried first, but an id that matches none still falls through to the name lookup,
	// so a name works on newer versions too. The caller releases the result either way.
	if (obs_source_t *source = obs_get_source_by_uuid(utf8.constData()))
		return source;
#endif
	return obs_get_source_by_name(utf8.constData());
}

std::string sourceIdentity(obs_source_t *source)
{
#if LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(29, 1, 0)
	// The returned string is a copy, so it stays valid after the source is gone.
	return obs_source_get_uuid(source);
#else
	const char *name = obs_source_get_name(source);
	// Building a std::string from a null pointer is undefined, so a source without a name gets an
	// empty identity.
	return name ? name : "";
#endif
}

} // namespace compat
