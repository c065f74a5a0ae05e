#pragma once

// What the video benchmark's files share.

#include "browser-tablet.h"
#include "obs-session.h"
#include "tablet-client.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace videobench {

constexpr quint16 tabletPort = 4456;
constexpr quint16 webSocketPort = 4460;

// One "videoOpen": its round trip and the time to the first frame the page
// shows, in milliseconds; -1 for what failed.
struct Opening {
	double openMs = -1;
	double frameMs = -1;
};

Opening firstFrame(e2e::Viewer &viewer);
void endSession(e2e::Viewer &viewer);
// OBS with the plug-in at that path, the benchmark clock and its scenes.
e2e::ObsOptions benchOptions(const QString &plugin);
// Starts OBS and waits for the plug-in's first through-OBS state; that
// state's multiview program tile, or an empty object after reporting why not.
QJsonObject startObs(e2e::ObsSession &obs, e2e::EventStream &events);

// Measures each plug-in build (labels[i], plugins[i]) in fresh OBS processes
// and prints one table with a column per build.
void compareBuilds(e2e::BrowserTablet &browser, const QStringList &labels, const QStringList &plugins);

// OBS's memory over many video sessions opened and closed, per build, each
// build in a fresh OBS, in one table with a column per build.
void compareMemory(const QStringList &labels, const QStringList &plugins, int cycles);

} // namespace videobench
