#pragma once

// The rules of direct NDI routing that need no OBS: which inputs need a
// monitor filter, and how the plug-in names what it creates in OBS.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace routing {

inline constexpr char monitorFilterName[] = "Quillmere Monitor";
inline constexpr char monitorFilterKind[] = "ndi_filter";
inline constexpr char monitorNdiSetting[] = "ndi_filter_ndiname";

// An input kind that receives NDI (DistroAV's NDI source) rather than one
// that needs a monitor filter to be sent over NDI.
bool isNdiInputKind(const QString &kind);

// The NDI name a newly created monitor filter sends under: the first 12
// characters of a source id keep UUIDs apart without a long name.
QString monitorNdiName(const QString &sourceId);

// "Multiview · <source>", or with " 2", " 3", … when that scene name is taken.
QString cameraSceneName(const QString &sourceName, const QJsonArray &scenes);

// The scene item transform that fits a source inside a canvas of the size
// that "GetVideoSettings" reported, from the top-left corner.
QJsonObject cameraSceneTransform(const QJsonObject &videoSettings);

} // namespace routing
