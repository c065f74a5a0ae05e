/*
 * Pure functions on strings and JSON that classify input kinds and build scene names, NDI names
 * and item transforms; they keep no state.
 */
#include "routing-rules.h"

namespace routing {

bool isNdiInputKind(const QString &kind)
{
	return kind.toLower().contains(QLatin1String("ndi"));
}

QString monitorNdiName(const QString &sourceId)
{
	return QStringLiteral("Multiview-") + sourceId.left(12);
}

QString cameraSceneName(const QString &sourceName, const QJsonArray &scenes)
{
	const QString base = QStringLiteral("Multiview \u00B7 ") + sourceName;
	QString candidate = base;
	// Matching is exact; with "Multiview · Cam" and "Multiview · Cam 2" taken, the result is
	// "Multiview · Cam 3".
	for (int n = 2; scenes.contains(candidate); ++n)
		candidate = base + QLatin1Char(' ') + QString::number(n);
	return candidate;
}

QJsonObject cameraSceneTransform(const QJsonObject &videoSettings)
{
	return QJsonObject{
		{"positionX", 0},
		{"positionY", 0},
		{"alignment", 5},
		{"boundsType", "OBS_BOUNDS_SCALE_INNER"},
		{"boundsWidth", videoSettings.value("baseWidth")},
		{"boundsHeight", videoSettings.value("baseHeight")},
	};
}

} // namespace routing
