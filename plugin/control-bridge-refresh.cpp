// The state snapshot and its refresh.

#include "control-bridge-internal.h"

using namespace bridge;

// ---------------------------------------------------------------------------
// Snapshot and refresh

QSet<QString> Bridge::sceneSources(const QString &sceneOrGroup, bool isGroup, QSet<QString> visited)
{
	QSet<QString> result;
	if (visited.contains(sceneOrGroup))
		return result;
	visited.insert(sceneOrGroup);

	const QJsonObject items =
		request(isGroup ? "GetGroupSceneItemList" : "GetSceneItemList", {{"sceneName", sceneOrGroup}});
	for (const QJsonValue &value : items.value("sceneItems").toArray()) {
		const QJsonObject item = value.toObject();
		if (item.value("sceneItemEnabled") != QJsonValue(true))
			continue;
		const QString itemSource = str(item, "sourceName");
		const bool group = item.value("isGroup") == QJsonValue(true);
		if (group || str(item, "sourceType") == QLatin1String("OBS_SOURCE_TYPE_SCENE"))
			result.unite(sceneSources(itemSource, group, visited));
		else
			result.insert(itemSource);
	}
	return result;
}

QJsonObject Bridge::resolve(const QString &name)
{
	if (name.isEmpty())
		return QJsonObject();
	int suffixMatches = 0;
	QJsonObject suffixMatch;
	const QString suffix = QStringLiteral(" (") + name + QLatin1Char(')');
	for (const QJsonValue &value : ndiCache) {
		const QJsonObject record = value.toObject();
		const QString recordName = str(record, "name");
		if (recordName == name) {
			resolvedNdi.insert(name, record);
			return record;
		}
		if (recordName.endsWith(suffix)) {
			++suffixMatches;
			suffixMatch = record;
		}
	}
	if (suffixMatches == 1) {
		resolvedNdi.insert(name, suffixMatch);
		return suffixMatch;
	}
	return resolvedNdi.value(name, QJsonObject{{"name", name}});
}

void Bridge::refresh()
{
	if (!running || refreshing || collectionChanging)
		return;
	refreshing = true;

	try {
		const QJsonObject sceneList = request("GetSceneList");
		const QJsonObject inputList = request("GetInputList");
		const bool studioMode = request("GetStudioModeEnabled").value("studioModeEnabled") == QJsonValue(true);

		QStringList sceneNames;
		QHash<QString, QSet<QString>> members;
		for (const QJsonValue &scene : sceneList.value("scenes").toArray()) {
			const QString sceneName = str(scene.toObject(), "sceneName");
			sceneNames.append(sceneName);
			members.insert(sceneName, sceneSources(sceneName, false, {}));
		}

		const QJsonObject mappings = settings.value("mappings").toObject();
		const QString programScene = str(sceneList, "currentProgramSceneName");
		const QString previewScene = studioMode ? str(sceneList, "currentPreviewSceneName") : QString();
		const bool server = serverMode();

		QJsonArray sources;
		QJsonArray audioInputs;
		for (const QJsonValue &value : inputList.value("inputs").toArray()) {
			const QJsonObject input = value.toObject();
			const QString name = str(input, "inputName");
			const QString kind = str(input, "inputKind");
			QString id = str(input, "inputUuid");
			if (id.isEmpty())
				id = name;

			try {
				const QJsonObject volume = request("GetInputVolume", {{"inputName", name}});
				const QJsonObject mute = request("GetInputMute", {{"inputName", name}});
				audioInputs.append(QJsonObject{{"name", name},
							       {"volumeDb", volume.value("inputVolumeDb")},
							       {"muted", mute.value("inputMuted")}});
			} catch (const std::exception &) {
				// An input without audio has no audio entry.
			}

			if (!visual(kind))
				continue;

			const QJsonObject config =
				request("GetInputSettings", {{"inputName", name}}).value("inputSettings").toObject();
			const QJsonObject mapping = mappings.value(id).toObject();
			QString ndiName;
			QString monitoringError;

			if (server) {
				withMonitorFilter(name, [](obs_source_t *filter) {
					if (obs_source_enabled(filter))
						obs_source_set_enabled(filter, false);
				});
			} else {
				ndiName = str(mapping, "ndiName");
				const bool ndiInput = kind.toLower().contains(QLatin1String("ndi"));
				if (ndiName.isEmpty() && ndiInput) {
					ndiName = str(config, "ndi_source_name");
					if (ndiName.isEmpty())
						ndiName = str(config, "source_name");
				}
				withMonitorFilter(name, [&ndiName](obs_source_t *filter) {
					obs_data_t *filterSettings = obs_source_get_settings(filter);
					const QString filterName =
						QString::fromUtf8(obs_data_get_string(filterSettings, "ndi_filter_ndiname"));
					obs_data_release(filterSettings);
					if (!filterName.isEmpty() && matchesNdiName(ndiName, filterName))
						obs_source_set_enabled(filter, true);
				});
			}

			const QJsonObject ndiRecord = resolve(ndiName);

			QJsonArray candidateScenes;
			QStringList soleScenes;
			for (const QString &sceneName : sceneNames) {
				const QSet<QString> &sceneMembers = members[sceneName];
				if (!sceneMembers.contains(name))
					continue;
				candidateScenes.append(sceneName);
				if (sceneMembers.size() == 1)
					soleScenes.append(sceneName);
			}
			QString sceneName = str(mapping, "sceneName");
			if (!sceneNames.contains(sceneName))
				sceneName = soleScenes.size() == 1 ? soleScenes.first() : QString();

			QJsonObject entry{
				{"id", id},
				{"name", name},
				{"kind", kind},
				{"candidateScenes", candidateScenes},
				{"onProgram", members.value(programScene).contains(name)},
				{"onPreview", studioMode && members.value(previewScene).contains(name)},
			};
			if (!sceneName.isEmpty())
				entry["sceneName"] = sceneName;
			if (!ndiName.isEmpty()) {
				if (ndiRecord.contains("name"))
					entry["ndiName"] = ndiRecord.value("name");
				if (ndiRecord.contains("url"))
					entry["ndiURL"] = ndiRecord.value("url");
			}
			if (!monitoringError.isEmpty())
				entry["monitoringError"] = monitoringError;
			sources.append(entry);
		}

		multiviewService.setAddresses(transport.addresses());
		multiviewService.configure(server, sources, studioMode);

		const QJsonObject programRecord = resolve(str(settings, "programNDI"));
		const QJsonObject previewRecord = resolve(str(settings, "previewNDI"));
		QJsonArray ndiList = ndiCache;
		for (const QJsonObject &record : {programRecord, previewRecord}) {
			if (record.contains("url") && !ndiList.contains(record))
				ndiList.append(record);
		}

		QJsonArray sceneArray;
		for (const QString &sceneName : sceneNames)
			sceneArray.append(sceneName);

		QJsonObject fresh{
			{"obsConnected", true},
			{"hostKind", "obs-plugin"},
			{"studioMode", studioMode},
			{"programScene", programScene},
			{"previewScene", previewScene},
			{"configuredProgramNDI", str(settings, "programNDI")},
			{"configuredPreviewNDI", str(settings, "previewNDI")},
			{"sources", sources},
			{"scenes", sceneArray},
			{"ndiSources", ndiList},
			{"captureDevices", QJsonArray()},
			{"ndiVersion", discovery.status()},
			{"audioInputs", audioInputs},
			{"videoRouting", server ? "server" : "direct"},
		};
		if (programRecord.contains("name"))
			fresh["programNDI"] = programRecord.value("name");
		fresh["streaming"] = request("GetStreamStatus").value("outputActive") == QJsonValue(true);
		fresh["recording"] = request("GetRecordStatus").value("outputActive") == QJsonValue(true);
		fresh["stats"] = request("GetStats");
		snapshot = fresh;

		if (studioMode && previewRecord.contains("name"))
			snapshot["previewNDI"] = previewRecord.value("name");
		snapshot["video"] = multiviewService.description();
		snapshot["settingsCapabilities"] =
			QJsonArray{"firstConnectionSetup", "streamingSetup", "manualTransitions"};

		if (server) {
			snapshot.remove("programNDI");
			snapshot.remove("previewNDI");
			snapshot["routingStatus"] = routingStatusText;
		}

		const QString serviceError = transport.error();
		if (!serviceError.isEmpty())
			snapshot["error"] = serviceError;
		else if (!settingsError.isEmpty())
			snapshot["error"] = settingsError;

		refreshMeters(audioInputs);
	} catch (const std::exception &error) {
		snapshot["obsConnected"] = false;
		snapshot["error"] = QString::fromUtf8(error.what());
	}
	refreshing = false;
	publish();
}
