// Direct NDI routing: the commands with which a tablet chooses how video
// reaches it, the monitor filters that send single sources over NDI, and
// the camera scenes that show one source on the whole canvas.

#include "control-bridge-internal.h"
#include "routing-rules.h"

using namespace bridge;

namespace {

// The settings with one member of a source's "mappings" entry replaced; the
// entry's other members stay.
QJsonObject withMapping(QJsonObject settings, const QString &sourceId, const char *member, const QString &value)
{
	QJsonObject mappings = settings.value("mappings").toObject();
	QJsonObject entry = mappings.value(sourceId).toObject();
	entry[member] = value;
	mappings[sourceId] = entry;
	settings["mappings"] = mappings;
	return settings;
}

QJsonObject monitorFilterRequest(const QString &sourceName)
{
	return QJsonObject{{"sourceName", sourceName}, {"filterName", routing::monitorFilterName}};
}

} // namespace

QString Bridge::provision(const QString &sourceName, const QString &sourceId)
{
	bool exists = false;
	const QJsonObject list = request("GetSourceFilterList", {{"sourceName", sourceName}});
	for (const QJsonValue &value : list.value("filters").toArray()) {
		const QJsonObject filter = value.toObject();
		if (str(filter, "filterName") != QLatin1String(routing::monitorFilterName))
			continue;
		if (str(filter, "filterKind") != QLatin1String(routing::monitorFilterKind))
			fail("Another filter uses the Tavren monitor name");
		exists = true;
	}
	if (!exists) {
		QJsonObject create = monitorFilterRequest(sourceName);
		create["filterKind"] = routing::monitorFilterKind;
		create["filterSettings"] = QJsonObject{{routing::monitorNdiSetting, routing::monitorNdiName(sourceId)}};
		request("CreateSourceFilter", create);
	}
	const QJsonObject filter = request("GetSourceFilter", monitorFilterRequest(sourceName));
	if (filter.value("filterEnabled") != QJsonValue(true)) {
		QJsonObject enable = monitorFilterRequest(sourceName);
		enable["filterEnabled"] = true;
		request("SetSourceFilterEnabled", enable);
	}
	const QString name = str(filter.value("filterSettings").toObject(), routing::monitorNdiSetting);
	if (name.isEmpty())
		fail(QStringLiteral("Set an NDI output name for this source\u2019s monitor filter"));
	return name;
}

// The NDI name under which a tablet receives a source in direct routing: the
// mapped one, an NDI input's own, or else the one its monitor filter sends,
// which is provisioned on the way. A refused provisioning leaves the name
// empty and is reported for the source, not for the whole refresh.
QString Bridge::directNdiName(const QString &name, const QString &id, const QString &kind, const QJsonObject &config,
			      const QJsonObject &mapping, QString &monitoringError)
{
	const QString mapped = str(mapping, "ndiName");
	if (!mapped.isEmpty())
		return mapped;
	if (routing::isNdiInputKind(kind)) {
		const QString own = str(config, "ndi_source_name");
		return own.isEmpty() ? str(config, "source_name") : own;
	}
	try {
		return provision(name, id);
	} catch (const std::exception &error) {
		monitoringError = QString::fromUtf8(error.what());
		return QString();
	}
}

// ---------------------------------------------------------------------------
// Actions

void Bridge::videoRoutingAction(const QJsonObject &object)
{
	const QString mode = str(object, "mode");
	if (mode != QLatin1String("direct") && mode != QLatin1String("server"))
		fail("Choose Direct NDI or Through OBS");
	QJsonObject edited = settings;
	edited["videoRouting"] = mode;
	save(edited);
}

void Bridge::outputsAction(const QJsonObject &object)
{
	QJsonObject edited = settings;
	for (const char *key : {"programNDI", "previewNDI"}) {
		if (object.contains(key))
			edited[key] = object.value(key);
	}
	save(edited);
}

void Bridge::mappingAction(const QJsonObject &object)
{
	const QString id = str(findSource(object), "id");
	const QString sceneName = str(object, "sceneName");
	if (!sceneName.isEmpty() && !snapshot.value("scenes").toArray().contains(sceneName))
		fail("Unknown scene");
	QJsonObject edited = withMapping(settings, id, "sceneName", sceneName);
	if (!serverMode())
		edited = withMapping(edited, id, "ndiName", str(object, "ndiName"));
	save(edited);
}

void Bridge::provisionAction(const QJsonObject &object)
{
	const QJsonObject source = findSource(object);
	const QString id = str(source, "id");
	const QString name = provision(str(source, "name"), id);
	QJsonObject edited = settings;
	QJsonObject relayMappings = edited.value("relayMappings").toObject();
	relayMappings[id] = name;
	edited["relayMappings"] = relayMappings;
	if (!serverMode())
		edited = withMapping(edited, id, "ndiName", name);
	save(edited);
}

// A new scene showing the source scaled to fit the canvas; a scene left half
// made by a later failure is removed again.
void Bridge::cameraSceneAction(const QJsonObject &object)
{
	const QJsonObject source = findSource(object);
	const QString sourceName = str(source, "name");
	const QString sceneName = routing::cameraSceneName(sourceName, snapshot.value("scenes").toArray());
	request("CreateScene", {{"sceneName", sceneName}});
	try {
		const QJsonObject item = request(
			"CreateSceneItem", {{"sceneName", sceneName}, {"sourceName", sourceName}, {"sceneItemEnabled", true}});
		const QJsonObject video = request("GetVideoSettings");
		request("SetSceneItemTransform", {{"sceneName", sceneName},
						  {"sceneItemId", item.value("sceneItemId")},
						  {"sceneItemTransform", routing::cameraSceneTransform(video)}});
		save(withMapping(settings, str(source, "id"), "sceneName", sceneName));
	} catch (const std::exception &) {
		try {
			request("RemoveScene", {{"sceneName", sceneName}});
		} catch (const std::exception &) {
			// The first failure is the one the tablet needs to see.
		}
		throw;
	}
}
