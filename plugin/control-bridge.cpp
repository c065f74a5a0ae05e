/*
 * Brings the plug-in's services up and down, keeps the settings on disk and passes requests to
 * obs-websocket inside the OBS process. The constructor loads the settings, fills a first snapshot
 * and wires the callbacks; start() then connects to the program audio, starts the transport,
 * refreshes once and starts the timers. OBS events and timers lead to refresh(), and publish()
 * sends the shared snapshot out. stop() undoes start() and can run more than once. save() and
 * request() report failure by throwing, so their callers need a handler.
 */
#include "control-bridge-internal.h"
#include "offair.h"

using namespace bridge;

// ---------------------------------------------------------------------------
// Lifecycle

Bridge::Bridge(QObject *parent)
	: QObject(parent), transport(this), multiviewService(this), streamingControl(this), transitionControl(this)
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

	transitionControl.changed = [this] {
		if (!running)
			return;
		snapshot["transition"] = transitionControl.status();
		publish();
	};
	transport.stateProvider = [this] { return snapshot; };
	transport.commandHandler = [this](const QJsonObject &object) { return command(object); };
	// The controller's first poll reports the summary the start's refresh
	// already published; tablets get a state event only for a real change.
	streamingControl.changed = [this] {
		if (!running)
			return;
		const QJsonObject summary = streamingControl.summary();
		if (snapshot.value("streamingSetup") == summary)
			return;
		snapshot["streamingSetup"] = summary;
		publish();
	};

	// Each start() begins the delay anew, so a burst ends in one refresh: events at 0, 100 and 200
	// ms with a delay of 150 ms give a single one at 350 ms.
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
	// The module calls this from a zero timer and again when OBS has finished loading; whichever
	// comes second does nothing.
	if (running)
		return;
	// Set before the controls start, since their changed callbacks publish nothing while it is
	// false.
	running = true;
	streamingControl.start();
	transitionControl.start();

	programAudio = obs_get_audio();
	if (programAudio) {
		const audio_convert_info conversion = compat::programMixConversion();
		// Reset to null on failure, so that stop() does not disconnect a callback that was never
		// connected.
		if (!audio_output_connect(programAudio, 0, &conversion, Bridge::programMeter, this))
			programAudio = nullptr;
	}

	transport.start(quint16(settingsPort(settings)), str(settings, "helperID"));

	// Filled before the first refresh, so that the first ndiTimer tick with an unchanged list asks
	// for no further one.
	ndiCache = discovery.sources();
	refresh();

	refreshTimer.start(3000);
	ndiTimer.start(2000);
	meterTimer.start(100);
}

void Bridge::stop()
{
	// Stopped while running is still true, so a change reported from within this call is
	// published; one reported from shutdown() below is dropped.
	transitionControl.stop();
	running = false;
	streamingControl.shutdown();
	if (programAudio) {
		// Until here libobs calls programMeter with a bare pointer to this Bridge, so this must
		// happen before the Bridge is destroyed.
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
	// The sources are about to go away, so what was gathered about them is dropped and a pending
	// refresh is cancelled. Returning here schedules no new one; the Changed event does.
	if (type == QLatin1String("CurrentSceneCollectionChanging")) {
		transitionControl.stop();
		collectionChanging = true;
		multiviewService.stop();
		stopOffair();
		refreshSoon.stop();
		meters.clear();
		resolvedNdi.clear();
		snapshot["sources"] = QJsonArray();
		snapshot["obsConnected"] = false;
		publish();
		return;
	}
	if (type == QLatin1String("CurrentSceneCollectionChanged")) {
		collectionChanging = false;
		transitionControl.start();
	}
	// Meter events come in a steady stream; each would restart the delay and could hold the
	// refresh off for good.
	if (type != QLatin1String("InputVolumeMeters"))
		refreshSoon.start(150);
}

void Bridge::profileChanging(bool changing)
{
	multiviewService.setProfileChanging(changing);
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

	// Empty on a first run, for instance. The first legacy folder that yields one of the imported
	// keys is used alone; files from several folders are not merged.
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

	// A failed save does not stop the plug-in: settings already holds the completed values in
	// memory, and the message is kept in settingsError.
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
	// A write may take only part: of 500 bytes the first may take 300, and the next then starts at
	// offset 300. A result of 0 or -1 clears ok and ends the loop.
	for (qint64 done = 0; ok && done < bytes.size();) {
		const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
		ok = written > 0;
		done += written;
	}
	ok = ok && file.commit();
	if (!ok) {
		// Read first, because cancelWriting() sets an error text of its own.
		const QString reason = file.errorString();
		file.cancelWriting();
		fail(QStringLiteral("Cannot save Tavren settings: ") + reason);
	}
	settings = object;
}

bool Bridge::serverMode() const
{
	// Any other value, or none, means direct routing.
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
	// Numbers, booleans and null turn into an empty object here, skip the loop and pass.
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

	// The response owns its strings, so what is needed is copied out before it is freed.
	const unsigned int status = response->status_code;
	const QString comment = QString::fromUtf8(response->comment ? response->comment : "");
	const QJsonObject result = parseObject(response->response_data ? response->response_data : "{}");
	obs_websocket_request_response_free(response);

	// 100 is obs-websocket's Success status. For any other, OBS's comment is preferred as the
	// message. fail() does not return, hence no return at the end.
	if (status == 100)
		return result;
	if (!comment.isEmpty())
		fail(comment);
	fail(QStringLiteral("OBS rejected ") + QString::fromUtf8(type));
}
