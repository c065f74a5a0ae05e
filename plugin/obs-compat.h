#pragma once

// Differences between the OBS and Qt versions the plug-in runs on live here,
// and only here: the designed target is OBS 32 with Qt 6; Debian's OBS 29
// with Qt 5.15 must work too.

#include <obs.h>
#include <obs-frontend-api.h>

#include <QString>
#include <QStringList>

namespace compat {

// OBS 29's obs-websocket (5.1) has no event callbacks; its frontend events
// stand in for them. Returns the obs-websocket event name of the same
// meaning, or an empty text when the event has no counterpart.
QString websocketEventName(enum obs_frontend_event event);

// Input changes have no frontend event; libobs's global source signals give
// them under the obs-websocket names ("InputCreated", "InputRemoved",
// "InputNameChanged", "InputVolumeChanged"). The callback has obs-websocket's
// event callback shape and may run on any thread.
using EventCallback = void (*)(uint64_t eventType, const char *eventName, const char *eventData, void *privateData);
void watchInputSignals(EventCallback callback);
void unwatchInputSignals();

// The program-mix tap's format: 48 kHz float planar stereo without clipping
// (libobs before 30 has no clipping switch to turn off).
audio_convert_info programMixConversion();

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

} // namespace compat
