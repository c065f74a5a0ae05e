#pragma once

// Differences between the OBS and Qt versions the plug-in runs on live here,
// and only here: the designed target is OBS 32 with Qt 6; Debian's OBS 29
// with Qt 5.15 must work too.

#include <obs.h>
#include <obs-frontend-api.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace compat {

// OBS 29's obs-websocket (5.1) has no event callbacks; its frontend events
// stand in for them. Returns the obs-websocket event name of the same
// meaning, or an empty text when the event has no counterpart.
QString websocketEventName(enum obs_frontend_event event);

// Input and scene changes have no frontend event; libobs's source signals
// give them. Returns the obs-websocket event name of the same meaning for a
// signal of a source of that type ("mute" of an input is
// "InputMuteStateChanged", "item_visible" of a scene or group is
// "SceneItemEnableStateChanged"), or an empty text when it has none.
QString websocketEventName(enum obs_source_type type, const char *signal);

// Passes those signals of the user's inputs, scenes and groups (never of
// private sources) to the callback under their obs-websocket names. Follows
// the sources that exist now and every one created later, and lets go of a
// source when it is removed. The callback has obs-websocket's event callback
// shape and may run on any thread; after unwatchSourceSignals returns it is
// not called again and no source holds a handler of the plug-in.
using EventCallback = void (*)(uint64_t eventType, const char *eventName, const char *eventData, void *privateData);
void watchSourceSignals(EventCallback callback);
void unwatchSourceSignals();

// Why obs-websocket left a request unanswered. obs-websocket 5.5 (OBS 30)
// answers nothing until OBS has finished loading (and again while OBS
// switches its scene collection), so an API that is published but silent is
// still loading; one that is not published at all is absent.
QString unansweredRequestText();

// An earlier start's refresh may have found OBS still loading: OBS 29's
// lists were empty, and obs-websocket 5.5 (OBS 30) answers nothing until its
// own handler of OBS_FRONTEND_EVENT_FINISHED_LOADING has run, which comes
// after the plug-in's. Called at that event; runs the refresh once every
// handler of the event has seen it (dropped when context is gone by then).
void refreshWhenLoaded(QObject *context, std::function<void()> refresh);

// OBS 30 lets go of every frontend callback after OBS_FRONTEND_EVENT_EXIT and
// before it unloads the modules; a removal then only logs an error. A
// callback added here is removed by the first removal, made at that event,
// and a later one (at unload) does nothing.
void addFrontendEventCallback(obs_frontend_event_cb callback);
void removeFrontendEventCallback(obs_frontend_event_cb callback);

// The program-mix tap's format: 48 kHz float planar stereo without clipping
// (libobs before 30 has no clipping switch to turn off).
audio_convert_info programMixConversion();

// --- OBS's T-bar ------------------------------------------------------------
// OBS 31 marks its T-bar slider with the "class" word "slider-tbar". OBS 29
// and 30 set no "class" there and mark it with the dynamic property
// "themeID" = "tBarSlider" instead; true for a widget marked that older way.
bool olderTbarMarking(const QObject *widget);

// --- NDI runtime library files -------------------------------------------
// The runtime's file name and install places differ per platform: macOS has
// libndi.dylib, Linux libndi.so.6 (or the older libndi.so.5).

// The files to try beside the module file of a loaded NDI plug-in (DistroAV,
// obs-ndi), given the absolute folder of that file.
QStringList ndiLibrariesBesideModule(const QString &moduleFolder);

// The files to try in the folders where the runtime installers and the NDI
// SDK put the library.
QStringList ndiInstalledLibraries();

// Replaces those install folders; tests point them at folders of their own.
void setNdiLibraryFolders(const QStringList &folders);

// --- Video pictures -------------------------------------------------------
// libobs before 29.1 has no source UUIDs (the snapshot then names a source by
// its name), and before 30 an encoder cannot skip frames of its video mix.

// The source that a snapshot id names (its UUID, or its name where OBS gives
// none), as a new reference; null when there is none.
obs_source_t *sourceById(const QString &id);

// A text that stays with a source for its lifetime: its UUID, or its name
// where OBS gives none (a rename then counts as another source).
std::string sourceIdentity(obs_source_t *source);

// Registers what setEncoderVideo needs on libobs before 30. Once per
// process, at module load.
void registerVideoTypes();

// Keeps an encoder fed at a fraction of its video mix's frame rate on libobs
// before 30. Destroy it only after the encoder has stopped.
class FrameRelay;
struct FrameRelayDeleter {
	void operator()(FrameRelay *relay) const;
};
using FrameRelayHandle = std::unique_ptr<FrameRelay, FrameRelayDeleter>;

// Attaches the (stopped) encoder to a view's video mix so that it encodes
// every divisor-th frame. False when that cannot be set up; `relay` receives
// what the encoder then depends on (empty where libobs divides by itself).
bool setEncoderVideo(obs_encoder_t *encoder, video_t *video, uint32_t divisor, FrameRelayHandle &relay);

// The frames such an encoder takes in, listened to as libobs hands them to
// it. From libobs 30 on, the encoder divides its mix's rate inside its own
// connection to the mix: the video it names (obs_encoder_video) reports the
// mix's full rate and gives a listener every frame of it.
double encoderFrameRate(const obs_encoder_t *encoder);
bool connectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame),
			 void *param);
void disconnectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame),
			    void *param);

} // namespace compat
