/*
 * Declares the object that ties OBS and the tablets together, and the level meter it keeps for
 * audio inputs. Tablet commands enter through command() and OBS changes through event(); refresh()
 * brings the snapshot in line with OBS, and publish() sends it out. save() puts new settings on
 * disk before they take effect. Audio callbacks come from OBS's audio thread, so what they share
 * with the Bridge is atomic or has a lock beside it. The destructor calls stop(), so a running
 * Bridge can be deleted directly.
 */
#pragma once

#include "multiview.h"
#include "ndi-discovery.h"
#include "streaming-setup.h"
#include "tablet-transport.h"
#include "transition-control.h"

#include <obs.h>

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>

// One audio level meter of an OBS input, shared between the Bridge's meter map
// and OBS's audio thread, which writes its levels.
class Meter {
public:
	Meter() = default;
	~Meter();
	// A copy would hold the same volmeter pointer as the original, so copying is off; a Meter is
	// shared through shared_ptr instead.
	Meter(const Meter &) = delete;
	Meter &operator=(const Meter &) = delete;

	static void update(void *param, const float magnitude[MAX_AUDIO_CHANNELS],
			   const float peak[MAX_AUDIO_CHANNELS], const float inputPeak[MAX_AUDIO_CHANNELS]);

	QString inputName;
	obs_volmeter_t *volmeter = nullptr;
	std::mutex lock;
	QJsonArray levels;
};

// The plug-in's one central object: owns the tablet service and the other
// services, keeps the settings and the state snapshot, and executes commands.
class Bridge : public QObject {
public:
	explicit Bridge(QObject *parent = nullptr);
	~Bridge() override;

	void start();
	void stop();
	void event(const QString &type, const QJsonObject &data);
	// OBS's own announcement of a profile change (true) and of its end
	// (false), as OBS sends them: OBS resets its video in between.
	void profileChanging(bool changing);
	void publish();

	// Throws when the file cannot be written, and then leaves the current settings unchanged.
	void save(const QJsonObject &object);
	bool serverMode() const;
	// Returns once OBS has answered and throws on a refusal; the result is an empty object when
	// OBS sends no data.
	QJsonObject request(const char *type, const QJsonObject &data = QJsonObject());

	void refresh();
	QSet<QString> sceneSources(const QString &sceneOrGroup, bool isGroup, QSet<QString> visited);
	QJsonObject resolve(const QString &name);

	QJsonObject command(const QJsonObject &object);
	QString provision(const QString &sourceName, const QString &sourceId);

	// Static, because libobs calls it through a C function pointer; param is the Bridge that
	// start() passed in, and mixIndex is the mix connected there, 0.
	static void programMeter(void *param, size_t mixIndex, struct audio_data *data);
	void refreshMeters(const QJsonArray &audioInputs);
	void publishMeters();

	void showSettings();

	// Read access for the settings window and tests.
	const QJsonObject &currentSettings() const { return settings; }
	// A reference to the live object: a later event or refresh can change it, so copy what must
	// last.
	const QJsonObject &currentSnapshot() const { return snapshot; }
	const QString &settingsFile() const { return settingsPath; }
	bool isRunning() const { return running; }
	Transport &tabletService() { return transport; }
	Streaming &streamingSetup() { return streamingControl; }

private:
	using Action = void (Bridge::*)(const QJsonObject &);
	// Actions that their service answers, without a closing refresh.
	using HandOff = QJsonObject (Bridge::*)(const QJsonObject &);

	// What one refresh reads of OBS's scenes.
	struct Scenes {
		QStringList names;
		QHash<QString, QSet<QString>> members;
		QString program;
		QString preview;
		bool studioMode = false;
	};

	void loadSettings();

	Scenes readScenes();
	void addAudioEntry(const QString &name, QJsonArray &audioInputs);
	QJsonObject sourceEntry(const QJsonObject &input, const Scenes &scenes, bool server);
	QString directNdiName(const QString &name, const QString &id, const QString &kind, const QJsonObject &config,
			      const QJsonObject &mapping, QString &monitoringError);
	void switchMonitorFilter(const QString &inputName, bool server, const QString &ndiName);
	QJsonObject buildSnapshot(const Scenes &scenes, const QJsonArray &sources, const QJsonArray &audioInputs,
				  bool server);

	static const QHash<QString, Action> &actionTable();
	static const QHash<QString, HandOff> &handOffTable();
	QJsonObject tbarHandOff(const QJsonObject &object);
	QJsonObject transitionSelectHandOff(const QJsonObject &object);
	QJsonObject streamingSetupHandOff(const QJsonObject &object);
	void switchScene(const QString &name, bool direct);
	QJsonObject findSource(const QJsonObject &object) const;
	void requireStudioMode() const;
	void requireAudioInput(const QString &name) const;
	void markStudioSetupCompleted();
	void refreshAction(const QJsonObject &object);
	void prepareAction(const QJsonObject &object);
	void studioAction(const QJsonObject &object);
	void sceneAction(const QJsonObject &object);
	void selectAction(const QJsonObject &object);
	void muteAction(const QJsonObject &object);
	void volumeAction(const QJsonObject &object);
	void outputAction(const QJsonObject &object);
	void autoAction(const QJsonObject &object);
	void cutAction(const QJsonObject &object);
	void videoRoutingAction(const QJsonObject &object);
	void outputsAction(const QJsonObject &object);
	void mappingAction(const QJsonObject &object);
	void provisionAction(const QJsonObject &object);
	void cameraSceneAction(const QJsonObject &object);
	void requireOutputStartAllowed(bool stream);

	// Non-null only while programMeter is connected, or being connected in start(); stop()
	// disconnects only then.
	audio_t *programAudio = nullptr;
	// Atomic, so that the audio thread and the Bridge's own thread can share them without a lock.
	std::atomic<float> programLeft{0.0f};
	std::atomic<float> programRight{0.0f};
	// Members are built in this order and destroyed in reverse. Services below receive the
	// Bridge's pointer before settings and snapshot exist, so their constructors must not read
	// these through it. The destructor's stop() runs while all members are still alive.
	Transport transport;
	NdiDiscovery discovery;
	Multiview multiviewService;
	Streaming streamingControl;
	TransitionControl transitionControl;
	QTimer refreshTimer;
	QTimer ndiTimer;
	QTimer refreshSoon;
	QTimer meterTimer;
	QJsonObject settings;
	QJsonObject snapshot;
	QJsonArray ndiCache;
	QHash<QString, QJsonObject> resolvedNdi;
	QMap<QString, std::shared_ptr<Meter>> meters;
	QString settingsPath;
	// Text of the last failed save or Apply; a successful Apply clears it.
	QString settingsError;
	bool running = false;
	bool refreshing = false;
	// True from a scene collection's Changing event to its Changed event.
	bool collectionChanging = false;
};
