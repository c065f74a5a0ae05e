// The state snapshot and its refresh.

#include "control-bridge-internal.h"

using namespace bridge;

// Reads scenes, inputs and output states from OBS and builds the snapshot that is published and
// that commands are checked against. refresh() first flattens each scene into the set of sources
// it shows, then makes one entry per visual input, and passes these to multiviewService before
// buildSnapshot asks it for its description. NDI names are resolved against ndiCache, with earlier
// matches remembered in resolvedNdi. A read error that reaches refresh() leaves the former
// snapshot in place, marked as not connected.
QString bridge::soleScene(const QString &source, const QStringList &sceneNames,
			  const QHash<QString, QSet<QString>> &members)
{
	QString found;
	for (const QString &sceneName : sceneNames) {
		const QSet<QString> sceneMembers = members.value(sceneName);
		if (sceneMembers.size() != 1 || !sceneMembers.contains(source))
			continue;
		// A second scene makes the choice ambiguous: a source alone in both A and B gets no scene,
		// whereas one alone in A and mixed with others in B gets A.
		if (!found.isEmpty())
			return QString();
		found = sceneName;
	}
	return found;
}

// ---------------------------------------------------------------------------
// Snapshot and refresh

QSet<QString> Bridge::sceneSources(const QString &sceneOrGroup, bool isGroup, QSet<QString> visited)
{
	QSet<QString> result;
	// Ends cycles: if A contains B and B contains A, the inner A adds nothing. visited is passed
	// by value, so it holds only the path down to here, and a scene nested in two branches is
	// walked in both.
	if (visited.contains(sceneOrGroup))
		return result;
	visited.insert(sceneOrGroup);

	const QJsonObject items =
		request(isGroup ? "GetGroupSceneItemList" : "GetSceneItemList", {{"sceneName", sceneOrGroup}});
	for (const QJsonValue &value : items.value("sceneItems").toArray()) {
		const QJsonObject item = value.toObject();
		// Hidden items do not count as shown, and with a hidden group its whole content is left
		// out.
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

// Finds the NDI record for a name, given in full or without the machine part. An exact match wins;
// otherwise "Cam 1" matches "STUDIO (Cam 1)", provided no other record ends the same way.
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
	// With no match or several, the last record found for this name is used, so a sender missing
	// from the cache keeps its URL. Failing that, the result has a name but no "url".
	return resolvedNdi.value(name, QJsonObject{{"name", name}});
}

void Bridge::refresh()
{
	// The refreshing flag turns away a call that arrives while a refresh is still under way.
	if (!running || refreshing || collectionChanging)
		return;
	refreshing = true;

	try {
		const Scenes scenes = readScenes();
		const bool server = serverMode();

		QJsonArray sources;
		QJsonArray audioInputs;
		for (const QJsonValue &value : request("GetInputList").value("inputs").toArray()) {
			const QJsonObject input = value.toObject();
			addAudioEntry(str(input, "inputName"), audioInputs);
			if (visual(str(input, "inputKind")))
				sources.append(sourceEntry(input, scenes, server));
		}

		multiviewService.setAddresses(transport.addresses());
		multiviewService.configure(server, sources, scenes.studioMode);
		// Assigned only once buildSnapshot has returned, so an exception inside it cannot leave a
		// half-filled snapshot.
		snapshot = buildSnapshot(scenes, sources, audioInputs, server);
		refreshMeters(audioInputs);
	} catch (const std::exception &error) {
		snapshot["obsConnected"] = false;
		snapshot["error"] = QString::fromUtf8(error.what());
	}
	// Reached after success and failure alike, since a flag left set would block later refreshes.
	refreshing = false;
	publish();
}

Bridge::Scenes Bridge::readScenes()
{
	const QJsonObject sceneList = request("GetSceneList");
	Scenes scenes;
	scenes.studioMode = request("GetStudioModeEnabled").value("studioModeEnabled") == QJsonValue(true);
	for (const QJsonValue &scene : sceneList.value("scenes").toArray()) {
		const QString sceneName = str(scene.toObject(), "sceneName");
		scenes.names.append(sceneName);
		scenes.members.insert(sceneName, sceneSources(sceneName, false, {}));
	}
	scenes.program = str(sceneList, "currentProgramSceneName");
	// Outside Studio Mode the preview name stays empty, whatever the scene list says.
	scenes.preview = scenes.studioMode ? str(sceneList, "currentPreviewSceneName") : QString();
	return scenes;
}

void Bridge::addAudioEntry(const QString &name, QJsonArray &audioInputs)
{
	// Both values are read before anything is appended, so an input never appears with only one of
	// them.
	try {
		const QJsonObject volume = request("GetInputVolume", {{"inputName", name}});
		const QJsonObject mute = request("GetInputMute", {{"inputName", name}});
		audioInputs.append(QJsonObject{
			{"name", name}, {"volumeDb", volume.value("inputVolumeDb")}, {"muted", mute.value("inputMuted")}});
	} catch (const std::exception &) {
		// An input without audio has no audio entry.
	}
}

QJsonObject Bridge::sourceEntry(const QJsonObject &input, const Scenes &scenes, bool server)
{
	const QString name = str(input, "inputName");
	const QString kind = str(input, "inputKind");
	QString id = str(input, "inputUuid");
	// This id is also the key into "mappings", so an input without a UUID is mapped by its name.
	if (id.isEmpty())
		id = name;

	const QJsonObject config = request("GetInputSettings", {{"inputName", name}}).value("inputSettings").toObject();
	const QJsonObject mapping = settings.value("mappings").toObject().value(id).toObject();
	QString ndiName;
	// A mapped name comes first, then an NDI input's own setting. Through OBS the name stays
	// empty, and the entry therefore gets no NDI members.
	if (!server) {
		ndiName = str(mapping, "ndiName");
		if (ndiName.isEmpty() && kind.toLower().contains(QLatin1String("ndi"))) {
			ndiName = str(config, "ndi_source_name");
			if (ndiName.isEmpty())
				ndiName = str(config, "source_name");
		}
	}
	switchMonitorFilter(name, server, ndiName);

	QJsonArray candidateScenes;
	for (const QString &sceneName : scenes.names) {
		if (scenes.members[sceneName].contains(name))
			candidateScenes.append(sceneName);
	}
	QString sceneName = str(mapping, "sceneName");
	// A mapped scene holds only while it exists; after it is renamed or deleted, the scene showing
	// this source alone takes over.
	if (!scenes.names.contains(sceneName))
		sceneName = soleScene(name, scenes.names, scenes.members);

	QJsonObject entry{
		{"id", id},
		{"name", name},
		{"kind", kind},
		{"candidateScenes", candidateScenes},
		{"onProgram", scenes.members.value(scenes.program).contains(name)},
		{"onPreview", scenes.studioMode && scenes.members.value(scenes.preview).contains(name)},
	};
	if (!sceneName.isEmpty())
		entry["sceneName"] = sceneName;
	if (!ndiName.isEmpty()) {
		const QJsonObject ndiRecord = resolve(ndiName);
		if (ndiRecord.contains("name"))
			entry["ndiName"] = ndiRecord.value("name");
		if (ndiRecord.contains("url"))
			entry["ndiURL"] = ndiRecord.value("url");
	}
	return entry;
}

// Through OBS the monitor filters rest; in direct routing the one that sends
// the source's NDI name is switched on.
void Bridge::switchMonitorFilter(const QString &inputName, bool server, const QString &ndiName)
{
	withMonitorFilter(inputName, [server, &ndiName](obs_source_t *filter) {
		if (server) {
			if (obs_source_enabled(filter))
				obs_source_set_enabled(filter, false);
			return;
		}
		OBSDataAutoRelease filterSettings = obs_source_get_settings(filter);
		const QString filterName = QString::fromUtf8(obs_data_get_string(filterSettings, "ndi_filter_ndiname"));
		// The filter's setting holds the short name, so "STUDIO (Cam 1)" matches a filter that
		// sends "Cam 1". Without a match the filter stays as it is.
		if (!filterName.isEmpty() && matchesNdiName(ndiName, filterName))
			obs_source_set_enabled(filter, true);
	});
}

QJsonObject Bridge::buildSnapshot(const Scenes &scenes, const QJsonArray &sources, const QJsonArray &audioInputs,
				  bool server)
{
	const QJsonObject programRecord = resolve(str(settings, "programNDI"));
	const QJsonObject previewRecord = resolve(str(settings, "previewNDI"));
	QJsonArray ndiList = ndiCache;
	for (const QJsonObject &record : {programRecord, previewRecord}) {
		// A configured output that is remembered but absent from the cache is still listed, as
		// long as its URL is known; contains() prevents duplicates.
		if (record.contains("url") && !ndiList.contains(record))
			ndiList.append(record);
	}

	QJsonObject fresh{
		{"obsConnected", true},
		{"hostKind", "obs-plugin"},
		{"studioMode", scenes.studioMode},
		{"programScene", scenes.program},
		{"previewScene", scenes.preview},
		{"configuredProgramNDI", str(settings, "programNDI")},
		{"configuredPreviewNDI", str(settings, "previewNDI")},
		{"sources", sources},
		{"scenes", QJsonArray::fromStringList(scenes.names)},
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

	if (scenes.studioMode && previewRecord.contains("name"))
		fresh["previewNDI"] = previewRecord.value("name");
	fresh["video"] = multiviewService.description();
	fresh["settingsCapabilities"] = QJsonArray{"firstConnectionSetup", "streamingSetup", "manualTransitions"};
	fresh["streamingSetup"] = streamingControl.summary();

	// The resolved names are taken out again, while the configured ones stay visible for the
	// settings.
	if (server) {
		fresh.remove("programNDI");
		fresh.remove("previewNDI");
		fresh["routingStatus"] = routingStatusText;
	}

	// One error fits in the snapshot, and the transport's takes precedence over one from the
	// settings.
	const QString serviceError = transport.error();
	if (!serviceError.isEmpty())
		fresh["error"] = serviceError;
	else if (!settingsError.isEmpty())
		fresh["error"] = settingsError;
	return fresh;
}
