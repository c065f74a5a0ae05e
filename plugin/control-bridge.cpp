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

namespace {

const char *monitorFilterName = "Quillmere Monitor";
const char *routingStatusText = "All video previews come through OBS. Choose preview quality in Tavren settings.";
const char *programMeterName = "__tavren_program";

[[noreturn]] void fail(const QString &text)
{
	throw std::runtime_error(text.toStdString());
}

QString str(const QJsonObject &object, const QString &key)
{
	QJsonValue value = object.value(key);
	return value.isString() ? value.toString() : QString();
}

QJsonObject parseObject(const QByteArray &bytes, bool *valid = nullptr)
{
	QJsonParseError error{};
	QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
	if (valid)
		*valid = error.error == QJsonParseError::NoError && document.isObject();
	return document.isObject() ? document.object() : QJsonObject();
}

QString newId()
{
	return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool visual(const QString &kind)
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
int settingsPort(const QJsonObject &settings)
{
	const QJsonValue value = settings.value("port");
	const double number = value.toDouble(-1);
	if (!value.isDouble() || number < 0 || number > 65535 || std::floor(number) != number)
		return 4456;
	return int(number);
}

bool matchesNdiName(const QString &candidate, const QString &name)
{
	return candidate == name || candidate.endsWith(QStringLiteral(" (") + name + QLatin1Char(')'));
}

// Runs fn with the input's monitor filter when it is a DistroAV NDI filter.
template<typename Fn> void withMonitorFilter(const QString &inputName, Fn fn)
{
	obs_source_t *source = obs_get_source_by_name(inputName.toUtf8().constData());
	if (!source)
		return;
	obs_source_t *filter = obs_source_get_filter_by_name(source, monitorFilterName);
	if (filter) {
		const char *kind = obs_source_get_id(filter);
		if (kind && QLatin1String(kind) == QLatin1String("ndi_filter"))
			fn(filter);
		obs_source_release(filter);
	}
	obs_source_release(source);
}

const QStringList legacyFolders = {
	QStringLiteral("/Library/Application Support/Tavren"),
	QStringLiteral("/Library/Containers/com.brimholt.tavren.server/Data/Library/Application Support/Tavren"),
};

const QStringList importedKeys = {"helperID", "port",           "programNDI",  "previewNDI",
				  "mappings", "relayMappings", "videoRouting"};

} // namespace

// ---------------------------------------------------------------------------
// Meters

Meter::~Meter()
{
	if (volmeter) {
		obs_volmeter_remove_callback(volmeter, Meter::update, this);
		obs_volmeter_destroy(volmeter);
	}
}

void Meter::update(void *param, const float[MAX_AUDIO_CHANNELS], const float peak[MAX_AUDIO_CHANNELS],
		   const float[MAX_AUDIO_CHANNELS])
{
	auto *meter = static_cast<Meter *>(param);
	QJsonArray fresh;
	for (int channel = 0; channel < 2; ++channel) {
		const float db = peak[channel];
		const double level = std::isfinite(db) ? std::pow(10.0, double(db) / 20.0) : 0.0;
		fresh.append(QJsonArray{level, level, level});
	}
	std::lock_guard<std::mutex> guard(meter->lock);
	meter->levels = fresh;
}

void Bridge::programMeter(void *param, size_t, struct audio_data *data)
{
	auto *bridge = static_cast<Bridge *>(param);
	float peaks[2] = {0.0f, 0.0f};
	for (int channel = 0; channel < 2; ++channel) {
		const auto *samples = reinterpret_cast<const float *>(data->data[channel]);
		if (!samples)
			continue;
		for (uint32_t frame = 0; frame < data->frames; ++frame) {
			const float magnitude = std::fabs(samples[frame]);
			if (peaks[channel] < magnitude)
				peaks[channel] = magnitude;
		}
	}
	bridge->programLeft.store(peaks[0]);
	bridge->programRight.store(peaks[1]);
}

void Bridge::refreshMeters(const QJsonArray &audioInputs)
{
	QSet<QString> names;
	for (const QJsonValue &entry : audioInputs)
		names.insert(str(entry.toObject(), "name"));

	for (auto it = meters.begin(); it != meters.end();) {
		if (names.contains(it.key()))
			++it;
		else
			it = meters.erase(it);
	}

	for (const QString &name : names) {
		if (meters.contains(name))
			continue;
		obs_source_t *source = obs_get_source_by_name(name.toUtf8().constData());
		if (!source)
			continue;
		auto meter = std::make_shared<Meter>();
		meter->inputName = name;
		meter->volmeter = obs_volmeter_create(OBS_FADER_LOG);
		if (meter->volmeter && obs_volmeter_attach_source(meter->volmeter, source)) {
			obs_volmeter_add_callback(meter->volmeter, Meter::update, meter.get());
			meters.insert(name, meter);
		}
		obs_source_release(source);
	}
}

void Bridge::publishMeters()
{
	QJsonArray inputs;
	for (const auto &meter : meters) {
		std::lock_guard<std::mutex> guard(meter->lock);
		inputs.append(QJsonObject{{"inputName", meter->inputName}, {"inputLevelsMul", meter->levels}});
	}
	const double left = programLeft.load();
	const double right = programRight.load();
	inputs.append(QJsonObject{{"inputName", programMeterName},
				  {"inputLevelsMul", QJsonArray{QJsonArray{left}, QJsonArray{right}}}});
	transport.publish("meters", QJsonObject{{"inputs", inputs}});
}

// ---------------------------------------------------------------------------
// Lifecycle

Bridge::Bridge(QObject *parent) : QObject(parent), transport(this), multiviewService(this)
{
	char *path = obs_module_get_config_path(obs_current_module(), "settings.json");
	settingsPath = QString::fromUtf8(path);
	bfree(path);

	loadSettings();

	snapshot = QJsonObject{
		{"obsConnected", false},
		{"hostKind", "obs-plugin"},
		{"studioMode", false},
		{"configuredProgramNDI", str(settings, "programNDI")},
		{"configuredPreviewNDI", str(settings, "previewNDI")},
		{"sources", QJsonArray()},
		{"scenes", QJsonArray()},
		{"ndiSources", QJsonArray()},
		{"captureDevices", QJsonArray()},
		{"ndiVersion", QString()},
		{"audioInputs", QJsonArray()},
		{"videoRouting", serverMode() ? "server" : "direct"},
		{"streaming", false},
		{"recording", false},
		{"stats", QJsonObject()},
	};

	transport.stateProvider = [this] { return snapshot; };
	transport.commandHandler = [this](const QJsonObject &object) { return command(object); };

	refreshSoon.setSingleShot(true);
	connect(&refreshSoon, &QTimer::timeout, this, [this] { refresh(); });
	connect(&refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
	connect(&ndiTimer, &QTimer::timeout, this, [this] {
		const QJsonArray current = discovery.sources();
		if (current != ndiCache) {
			ndiCache = current;
			refreshSoon.start(100);
		}
	});
	connect(&meterTimer, &QTimer::timeout, this, [this] { publishMeters(); });
}

Bridge::~Bridge()
{
	stop();
}

void Bridge::start()
{
	if (running)
		return;
	running = true;

	programAudio = obs_get_audio();
	if (programAudio) {
		const audio_convert_info conversion = compat::programMixConversion();
		if (!audio_output_connect(programAudio, 0, &conversion, Bridge::programMeter, this))
			programAudio = nullptr;
	}

	transport.start(quint16(settingsPort(settings)), str(settings, "helperID"));

	ndiCache = discovery.sources();
	refresh();

	refreshTimer.start(3000);
	ndiTimer.start(2000);
	meterTimer.start(100);
}

void Bridge::stop()
{
	running = false;
	if (programAudio) {
		audio_output_disconnect(programAudio, 0, Bridge::programMeter, this);
		programAudio = nullptr;
	}
	refreshTimer.stop();
	ndiTimer.stop();
	refreshSoon.stop();
	meterTimer.stop();
	multiviewService.stop();
	transport.stop();
	meters.clear();
}

void Bridge::publish()
{
	transport.publish("state", snapshot);
}

void Bridge::event(const QString &type, const QJsonObject &)
{
	if (type == QLatin1String("CurrentSceneCollectionChanging")) {
		collectionChanging = true;
		multiviewService.stop();
		refreshSoon.stop();
		meters.clear();
		resolvedNdi.clear();
		snapshot["sources"] = QJsonArray();
		snapshot["obsConnected"] = false;
		publish();
		return;
	}
	if (type == QLatin1String("CurrentSceneCollectionChanged"))
		collectionChanging = false;
	if (type != QLatin1String("InputVolumeMeters"))
		refreshSoon.start(150);
}

// ---------------------------------------------------------------------------
// Settings

void Bridge::loadSettings()
{
	QFile file(settingsPath);
	if (file.open(QIODevice::ReadOnly)) {
		const QByteArray bytes = file.readAll();
		file.close();
		bool valid = false;
		settings = parseObject(bytes, &valid);
		// The completed settings are written back below; keep what the user had
		// when it could not be read, rather than overwrite it silently.
		if (!valid && !bytes.trimmed().isEmpty()) {
			const QString aside = settingsPath + QStringLiteral(".unreadable-") +
					      QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss");
			QFile::copy(settingsPath, aside);
		}
	}

	if (settings.isEmpty()) {
		for (const QString &folder : legacyFolders) {
			QFile legacy(QDir::homePath() + folder + QStringLiteral("/settings.json"));
			if (!legacy.open(QIODevice::ReadOnly))
				continue;
			const QJsonObject old = parseObject(legacy.readAll());
			for (const QString &key : importedKeys) {
				if (old.contains(key))
					settings.insert(key, old.value(key));
			}
			if (!settings.isEmpty())
				break;
		}
	}

	if (str(settings, "helperID").isEmpty())
		settings["helperID"] = newId();
	if (!settings.contains("port"))
		settings["port"] = 4456;
	if (!settings.contains("programNDI"))
		settings["programNDI"] = "OBS Program";
	if (!settings.contains("previewNDI"))
		settings["previewNDI"] = "OBS Preview";
	if (!settings.contains("videoRouting"))
		settings["videoRouting"] = "server";

	try {
		save(settings);
	} catch (const std::exception &error) {
		settingsError = QString::fromUtf8(error.what());
	}
}

void Bridge::save(const QJsonObject &object)
{
	QDir().mkpath(QFileInfo(settingsPath).absolutePath());
	QSaveFile file(settingsPath);
	// Unbuffered, so a short write (disk full, size limit) shows here and the
	// truncated file is never committed in place of the good one.
	bool ok = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
	const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
	for (qint64 done = 0; ok && done < bytes.size();) {
		const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
		ok = written > 0;
		done += written;
	}
	ok = ok && file.commit();
	if (!ok) {
		const QString reason = file.errorString();
		file.cancelWriting();
		fail(QStringLiteral("Cannot save Tavren settings: ") + reason);
	}
	settings = object;
}

bool Bridge::serverMode() const
{
	return str(settings, "videoRouting") == QLatin1String("server");
}

// ---------------------------------------------------------------------------
// OBS requests

namespace {

// libobs reads request data with jansson, which refuses U+0000 and unpaired
// UTF-16 surrogates (both valid in Qt's JSON). Without data obs-websocket
// would answer with a misleading "missing field".
bool libobsReadable(const QJsonValue &value)
{
	const auto readable = [](const QString &text) { return text.isValidUtf16() && !text.contains(QChar()); };
	if (value.isString())
		return readable(value.toString());
	if (value.isArray()) {
		const QJsonArray elements = value.toArray();
		return std::all_of(elements.begin(), elements.end(), libobsReadable);
	}
	const QJsonObject members = value.toObject();
	for (auto member = members.begin(); member != members.end(); ++member) {
		if (!readable(member.key()) || !libobsReadable(member.value()))
			return false;
	}
	return true;
}

} // namespace

QJsonObject Bridge::request(const char *type, const QJsonObject &data)
{
	if (!libobsReadable(data))
		fail("OBS cannot take text that holds a null character or broken Unicode");
	const OBSDataAutoRelease payload =
		obs_data_create_from_json(QJsonDocument(data).toJson(QJsonDocument::Compact).constData());
	if (!payload)
		fail(QStringLiteral("OBS cannot read the data of ") + QString::fromUtf8(type));
	obs_websocket_request_response *response = obs_websocket_call_request(type, payload);
	if (!response)
		fail(compat::unansweredRequestText());

	const unsigned int status = response->status_code;
	const QString comment = QString::fromUtf8(response->comment ? response->comment : "");
	const QJsonObject result = parseObject(response->response_data ? response->response_data : "{}");
	obs_websocket_request_response_free(response);

	if (status == 100)
		return result;
	if (!comment.isEmpty())
		fail(comment);
	fail(QStringLiteral("OBS rejected ") + QString::fromUtf8(type));
}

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

// ---------------------------------------------------------------------------
// Commands

QJsonObject Bridge::command(const QJsonObject &object)
{
	const QString action = str(object, "action");
	if (action.startsWith(QLatin1String("video")) && action != QLatin1String("videoRouting"))
		return multiviewService.command(object);

	if (collectionChanging)
		fail("Wait for the OBS scene collection to finish loading");

	const auto requireBool = [&object](const char *member, const char *message) {
		const QJsonValue value = object.value(member);
		if (!value.isBool())
			fail(message);
		return value.toBool();
	};
	const auto flag = [&object](const char *member) { return object.value(member) == QJsonValue(true); };
	const auto switchScene = [this](const QString &name, bool direct) {
		if (!snapshot.value("scenes").toArray().contains(name))
			fail("Choose an OBS scene");
		if (!direct && snapshot.value("studioMode") != QJsonValue(true))
			fail("Enable OBS Studio Mode first");
		request(direct ? "SetCurrentProgramScene" : "SetCurrentPreviewScene", {{"sceneName", name}});
	};
	const auto findSource = [this, &object]() {
		const QString sourceID = str(object, "sourceID");
		for (const QJsonValue &value : snapshot.value("sources").toArray()) {
			if (str(value.toObject(), "id") == sourceID)
				return value.toObject();
		}
		fail("Unknown source");
	};
	const auto requireStudioMode = [this] {
		if (snapshot.value("studioMode") != QJsonValue(true))
			fail("Enable OBS Studio Mode first");
	};
	const auto requireAudioInput = [this](const QString &name) {
		for (const QJsonValue &value : snapshot.value("audioInputs").toArray()) {
			if (str(value.toObject(), "name") == name)
				return;
		}
		fail("Choose an audio input");
	};
	const auto markStudioSetupCompleted = [this] {
		QJsonObject edited = settings;
		edited["studioSetupCompleted"] = true;
		save(edited);
	};

	if (action == QLatin1String("refresh")) {
	} else if (action == QLatin1String("prepare")) {
		if (settings.value("studioSetupCompleted") != QJsonValue(true)) {
			request("SetStudioModeEnabled", {{"studioModeEnabled", true}});
			markStudioSetupCompleted();
		}
	} else if (action == QLatin1String("studio")) {
		const bool enabled = requireBool("enabled", "Choose Studio Mode on or off");
		request("SetStudioModeEnabled", {{"studioModeEnabled", enabled}});
		markStudioSetupCompleted();
	} else if (action == QLatin1String("scene")) {
		switchScene(str(object, "name"), flag("direct"));
	} else if (action == QLatin1String("select")) {
		switchScene(str(findSource(), "sceneName"), flag("direct"));
	} else if (action == QLatin1String("mute")) {
		const QString name = str(object, "name");
		requireAudioInput(name);
		const bool muted = requireBool("muted", "Choose mute or unmute");
		request("SetInputMute", {{"inputName", name}, {"inputMuted", muted}});
	} else if (action == QLatin1String("volume")) {
		const QString name = str(object, "name");
		requireAudioInput(name);
		const double db = object.value("db").toDouble(-999.0);
		if (!std::isfinite(db) || db < -100.0 || db > 26.0)
			fail("Invalid audio level");
		request("SetInputVolume", {{"inputName", name}, {"inputVolumeDb", db}});
	} else if (action == QLatin1String("stream") || action == QLatin1String("record")) {
		const bool stream = action == QLatin1String("stream");
		const bool wanted = requireBool("enabled", "Choose start or stop");
		const bool active = request(stream ? "GetStreamStatus" : "GetRecordStatus").value("outputActive") ==
				    QJsonValue(true);
		if (active != wanted) {
			if (stream)
				request(wanted ? "StartStream" : "StopStream");
			else
				request(wanted ? "StartRecord" : "StopRecord");
		}
	} else if (action == QLatin1String("auto")) {
		requireStudioMode();
		if (object.contains("transitionName"))
			request("SetCurrentSceneTransition", {{"transitionName", str(object, "transitionName")}});
		request("TriggerStudioModeTransition");
	} else if (action == QLatin1String("cut")) {
		requireStudioMode();
		const QJsonObject list = request("GetSceneTransitionList");
		QString cut;
		for (const QJsonValue &value : list.value("transitions").toArray()) {
			const QJsonObject transition = value.toObject();
			if (str(transition, "transitionKind") == QLatin1String("cut_transition"))
				cut = str(transition, "transitionName");
		}
		if (cut.isEmpty())
			fail("OBS Cut transition was not found");
		const QString previous = str(list, "currentSceneTransitionName");
		request("SetCurrentSceneTransition", {{"transitionName", cut}});
		try {
			request("TriggerStudioModeTransition");
		} catch (const std::exception &) {
			try {
				request("SetCurrentSceneTransition", {{"transitionName", previous}});
			} catch (const std::exception &) {
				// The trigger's error is the one the tablet needs to see.
			}
			throw;
		}
		request("SetCurrentSceneTransition", {{"transitionName", previous}});
	} else {
		fail("Unsupported command");
	}

	refresh();
	return QJsonObject{{"ok", true}};
}

// ---------------------------------------------------------------------------
// Settings window

namespace {

const char *editedMark = "edited";

bool edited(const QWidget *widget)
{
	return widget->property(editedMark).toBool();
}

QStringList addressItems(const QStringList &addresses, int port)
{
	QStringList items;
	for (const QString &address : addresses)
		items.append(QStringLiteral("http://%1:%2").arg(address).arg(port));
	return items;
}

} // namespace

void Bridge::showSettings()
{
	auto *dialog = new SettingsDialog(QStringLiteral(TAVREN_VERSION),
					  static_cast<QWidget *>(obs_frontend_get_main_window()));
	dialog->setAttribute(Qt::WA_DeleteOnClose);
	// The window may outlive the Bridge (OBS keeps its main window's children
	// across a plug-in unload); it goes with the Bridge, before the code that
	// drives it is unloaded.
	connect(this, &QObject::destroyed, dialog, [dialog] { delete dialog; });
	QFormLayout *form = dialog->form();

	auto *introLabel = new QLabel("Open Tavren on your tablet and select this computer. Everything runs inside "
				      "OBS; no separate server app or OBS password is needed.");
	introLabel->setWordWrap(true);
	auto *routingBox = new QComboBox;
	routingBox->addItem("Direct NDI", "direct");
	routingBox->addItem("Through OBS (Recommended)", "server");
	routingBox->setCurrentIndex(serverMode() ? 1 : 0);
	auto *routingHelp = new QLabel;
	routingHelp->setWordWrap(true);
	auto *studioBox = new QCheckBox("Enable Preview and Program switching");
	studioBox->setChecked(snapshot.value("studioMode").toBool());
	auto *portBox = new QSpinBox;
	portBox->setRange(1024, 65535);
	portBox->setValue(settingsPort(settings));
	auto *programEdit = new QLineEdit(str(settings, "programNDI"));
	auto *previewEdit = new QLineEdit(str(settings, "previewNDI"));
	auto *ndiHelp = new QLabel(QStringLiteral("In OBS, open Tools \u2192 DistroAV NDI Settings and enable Main and "
						  "Preview outputs. Their names must match the names above. Studio "
						  "Mode must be on to use Preview."));
	ndiHelp->setWordWrap(true);

	form->addRow(introLabel);
	form->addRow("Video routing", routingBox);
	form->addRow(routingHelp);
	form->addRow("Studio Mode", studioBox);
	form->addRow("Connection port", portBox);
	form->addRow("Program output", programEdit);
	form->addRow("Preview output", previewEdit);
	form->addRow(ndiHelp);

	const auto updateRouting = [routingBox, routingHelp, programEdit, previewEdit, ndiHelp, form] {
		const bool direct = routingBox->currentData().toString() == QLatin1String("direct");
		routingHelp->setText(
			direct ? "NDI cameras connect directly to the tablet. Other video previews come from OBS using "
				 "NDI. Change video routing here or from the tablet; it applies to all connected devices."
			       : "Your computer sends all video previews to the tablet. Preview quality adjusts "
				 "automatically to your network without changing your broadcast quality. Change video "
				 "routing here or from the tablet; it applies to all connected devices.");
		for (QWidget *field : {static_cast<QWidget *>(programEdit), static_cast<QWidget *>(previewEdit)}) {
			field->setVisible(direct);
			form->labelForField(field)->setVisible(direct);
		}
		ndiHelp->setVisible(direct);
	};
	connect(routingBox, QOverload<int>::of(&QComboBox::currentIndexChanged), dialog, updateRouting);
	updateRouting();

	const auto mark = [](QWidget *widget) { return [widget] { widget->setProperty(editedMark, true); }; };
	connect(routingBox, QOverload<int>::of(&QComboBox::activated), dialog, mark(routingBox));
	connect(portBox, QOverload<int>::of(&QSpinBox::valueChanged), dialog, mark(portBox));
	connect(programEdit, &QLineEdit::textEdited, dialog, mark(programEdit));
	connect(previewEdit, &QLineEdit::textEdited, dialog, mark(previewEdit));
	connect(studioBox, &QCheckBox::clicked, dialog, mark(studioBox));

	auto *addressBox = new QComboBox;
	addressBox->addItems(addressItems(transport.addresses(), settingsPort(settings)));
	form->addRow("Tablet address", addressBox);

	const auto updateConnectionURL = [this, addressBox, dialog] {
		if (addressBox->currentText().isEmpty()) {
			dialog->setConnectionURL(QUrl());
			return;
		}
		QUrl url("tavren://connect", QUrl::TolerantMode);
		QUrlQuery query;
		query.addQueryItem("address", addressBox->currentText());
		query.addQueryItem("id", str(settings, "helperID"));
		query.addQueryItem("name", QSysInfo::machineHostName());
		url.setQuery(query);
		dialog->setConnectionURL(url);
	};
	connect(addressBox, &QComboBox::currentTextChanged, dialog, updateConnectionURL);
	updateConnectionURL();

	const auto syncDialog = [this, dialog, routingBox, studioBox, portBox, programEdit, previewEdit, addressBox,
				 updateConnectionURL, updateRouting] {
		if (!edited(routingBox)) {
			const QSignalBlocker blocker(routingBox);
			routingBox->setCurrentIndex(serverMode() ? 1 : 0);
		}
		if (!edited(studioBox)) {
			const QSignalBlocker blocker(studioBox);
			studioBox->setChecked(snapshot.value("studioMode").toBool());
		}
		if (!edited(portBox)) {
			const QSignalBlocker blocker(portBox);
			portBox->setValue(settingsPort(settings));
		}
		if (!edited(programEdit))
			programEdit->setText(str(settings, "programNDI"));
		if (!edited(previewEdit))
			previewEdit->setText(str(settings, "previewNDI"));

		const QStringList wanted = addressItems(transport.addresses(), settingsPort(settings));
		QStringList shown;
		for (int i = 0; i < addressBox->count(); ++i)
			shown.append(addressBox->itemText(i));
		if (shown != wanted) {
			const QString chosen = addressBox->currentText();
			addressBox->clear();
			addressBox->addItems(wanted);
			if (wanted.contains(chosen))
				addressBox->setCurrentText(chosen);
			updateConnectionURL();
		}
		updateRouting();

		QStringList messages;
		if (!transport.error().isEmpty())
			messages.append(transport.error());
		if (!serverMode())
			messages.append(discovery.status());
		if (snapshot.contains("error"))
			messages.append(str(snapshot, "error"));
		for (const QJsonValue &value : snapshot.value("sources").toArray()) {
			const QJsonObject source = value.toObject();
			if (source.contains("monitoringError"))
				messages.append(str(source, "name") + ": " + str(source, "monitoringError"));
		}
		dialog->setStatusMessages(messages);
	};

	// The Studio Mode request and the refresh may spin a nested event loop in
	// which the window closes and is deleted: its rows are read first and
	// touched afterwards only while it is still there.
	const auto applySettings = [this, window = QPointer<SettingsDialog>(dialog), routingBox, studioBox, portBox,
				    programEdit, previewEdit, syncDialog] {
		QJsonObject edit = settings;
		try {
			if (edited(routingBox))
				edit["videoRouting"] = routingBox->currentData().toString();
			if (edited(portBox))
				edit["port"] = portBox->value();
			if (edited(programEdit))
				edit["programNDI"] = programEdit->text().trimmed();
			if (edited(previewEdit))
				edit["previewNDI"] = previewEdit->text().trimmed();
			if (edited(studioBox)) {
				request("SetStudioModeEnabled", {{"studioModeEnabled", studioBox->isChecked()}});
				edit["studioSetupCompleted"] = true;
			}
			const bool portChanged = edit.value("port") != settings.value("port");
			save(edit);
			if (portChanged || !transport.error().isEmpty())
				transport.start(quint16(settingsPort(settings)), str(settings, "helperID"));
			if (window) {
				for (QWidget *row : {static_cast<QWidget *>(routingBox), static_cast<QWidget *>(portBox),
						     static_cast<QWidget *>(programEdit), static_cast<QWidget *>(previewEdit),
						     static_cast<QWidget *>(studioBox)})
					row->setProperty(editedMark, false);
			}
			settingsError.clear();
			refresh();
		} catch (const std::exception &error) {
			settingsError = QString::fromUtf8(error.what());
		}
		if (window)
			syncDialog();
	};

	syncDialog();
	auto *syncTimer = new QTimer(dialog);
	connect(syncTimer, &QTimer::timeout, dialog, syncDialog);
	syncTimer->start(2000);

	connect(dialog->buttons()->button(QDialogButtonBox::Close), &QPushButton::clicked, dialog, &QDialog::close);
	connect(dialog->buttons()->button(QDialogButtonBox::Apply), &QPushButton::clicked, dialog, applySettings);
	dialog->show();
}
