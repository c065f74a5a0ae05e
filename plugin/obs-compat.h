#pragma once

// Differences between the OBS and Qt versions the plug-in runs on live here,
// and only here: the designed target is OBS 32 with Qt 6; Debian's OBS 29
// with Qt 5.15 must work too.

#include <obs.h>
#include <obs-frontend-api.h>

#include <QString>

namespace compat {

// OBS 29's obs-websocket (5.1) has no event callbacks; its frontend events
// stand in for them. Returns the obs-websocket event name of the same
// meaning, or an empty text when the event has no counterpart.
QString websocketEventName(enum obs_frontend_event event);

} // namespace compat
