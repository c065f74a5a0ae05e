#pragma once

// What the Bridge's source files share: the text accessor, the settings
// helpers and the monitor-filter access.

#include "control-bridge.h"

#include "obs-compat.h"
#include "settings-dialog.h"
#include "websocket-api.h"

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <obs.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bridge {

inline const char *const monitorFilterName = "Quillmere Monitor";
inline const char *const routingStatusText = "All video previews come through OBS. Choose preview quality in Tavren settings.";
inline const char *const programMeterName = "__tavren_program";

[[noreturn]] inline void fail(const QString &text)
{
	throw std::runtime_error(text.toStdString());
}

inline QString str(const QJsonObject &object, const QString &key)
{
	QJsonValue value = object.value(key);
	return value.isString() ? value.toString() : QString();
}

inline QJsonObject parseObject(const QByteArray &bytes, bool *valid = nullptr)
{
	QJsonParseError error{};
	QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
	if (valid)
		*valid = error.error == QJsonParseError::NoError && document.isObject();
	return document.isObject() ? document.object() : QJsonObject();
}

inline QString newId()
{
	return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

inline bool visual(const QString &kind)
{
	const QString lower = kind.toLower();
	for (const char *audio :
	     {"coreaudio", "wasapi", "pulse", "alsa", "jack_output", "audio_input", "audio_output"}) {
		if (lower.contains(QLatin1String(audio)))
			return false;
	}
	return true;
}

// The stored port when it is a usable whole number, else the default.
inline int settingsPort(const QJsonObject &settings)
{
	const QJsonValue value = settings.value("port");
	const double number = value.toDouble(-1);
	if (!value.isDouble() || number < 0 || number > 65535 || std::floor(number) != number)
		return 4456;
	return int(number);
}

inline bool matchesNdiName(const QString &candidate, const QString &name)
{
	return candidate == name || candidate.endsWith(QStringLiteral(" (") + name + QLatin1Char(')'));
}

// The one scene whose only member is the source; empty when no scene or more
// than one shows the source alone.
QString soleScene(const QString &source, const QStringList &sceneNames, const QHash<QString, QSet<QString>> &members);

// Runs fn with the input's monitor filter when it is a DistroAV NDI filter.
template<typename Fn> void withMonitorFilter(const QString &inputName, Fn fn)
{
	OBSSourceAutoRelease source = obs_get_source_by_name(inputName.toUtf8().constData());
	if (!source)
		return;
	OBSSourceAutoRelease filter = obs_source_get_filter_by_name(source, monitorFilterName);
	if (!filter)
		return;
	const char *kind = obs_source_get_id(filter);
	if (kind && QLatin1String(kind) == QLatin1String("ndi_filter"))
		fn(filter.Get());
}

inline const QStringList legacyFolders = {
	QStringLiteral("/Library/Application Support/Tavren"),
	QStringLiteral("/Library/Containers/com.brimholt.tavren.server/Data/Library/Application Support/Tavren"),
};

inline const QStringList importedKeys = {"helperID", "port",           "programNDI",  "previewNDI",
				  "mappings", "relayMappings", "videoRouting"};

} // namespace bridge
