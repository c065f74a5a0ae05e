/*
 * Runs libobs once for the whole test process and gives each test an empty home, configuration
 * folder and fresh request model. startBridge() writes the settings before it constructs the
 * Bridge, which reads them then. pump() drives Qt's events by hand, and expectCommandOutcome()
 * needs a Bridge that startBridge() has made.
 */
#include "obs-fixture.h"

#include <obs-module.h>
#include <obs.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>

#include <csignal>

OBS_DECLARE_MODULE()

namespace {

QString &configRoot()
{
	static QString root;
	return root;
}

class ObsEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_TRUE(folder.isValid());
		configRoot() = folder.path() + "/plugin_config";
		ASSERT_TRUE(obs_startup("en-US", configRoot().toUtf8().constData(), nullptr));
		obs_module_t *module = nullptr;
		ASSERT_EQ(obs_open_module(&module, TAVREN_CONFIG_MODULE, folder.path().toUtf8().constData()),
			  MODULE_SUCCESS);
		// Makes this module the current one for code linked into the test binary, so its
		// configuration paths lead to the plug-in's folder.
		obs_module_set_pointer(module);
		// OBS's own transitions, for the T-bar's tests.
		obs_module_t *transitions = nullptr;
		ASSERT_EQ(obs_open_module(&transitions, OBS_MODULE_DIR "/obs-transitions.so",
					  OBS_MODULE_DATA_DIR "/obs-transitions"),
			  MODULE_SUCCESS);
		// Opening only loads the library; this step registers the transition kinds.
		ASSERT_TRUE(obs_init_module(transitions));
		FakeObs::instance();
	}
	void TearDown() override { obs_shutdown(); }

private:
	QTemporaryDir folder;
};

// Registered during static initialisation, before the tests run; GoogleTest owns and deletes it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new ObsEnvironment);

} // namespace

FileSizeLimit::FileSizeLimit()
{
	// The signal's default action would end the process; ignored, an oversized write simply fails.
	std::signal(SIGXFSZ, SIG_IGN);
	getrlimit(RLIMIT_FSIZE, &original);
	rlimit tiny = original;
	// Only the soft limit drops, so the destructor can raise it again without privileges.
	tiny.rlim_cur = 8;
	setrlimit(RLIMIT_FSIZE, &tiny);
}

FileSizeLimit::~FileSizeLimit()
{
	setrlimit(RLIMIT_FSIZE, &original);
}

quint16 freePort()
{
	QTcpServer probe;
	probe.listen(QHostAddress::LocalHost, 0);
	// The probe closes on return, leaving the port free for the Bridge.
	return probe.serverPort();
}

QString BridgeTest::configFolder()
{
	return configRoot() + "/tavren-obs";
}

QString BridgeTest::settingsFile()
{
	return configFolder() + "/settings.json";
}

void BridgeTest::writeSettings(const QJsonObject &settings)
{
	QDir().mkpath(configFolder());
	QFile file(settingsFile());
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.write(QJsonDocument(settings).toJson());
}

QJsonObject BridgeTest::readSettings()
{
	QFile file(settingsFile());
	if (!file.open(QIODevice::ReadOnly))
		return QJsonObject();
	return QJsonDocument::fromJson(file.readAll()).object();
}

void BridgeTest::SetUp()
{
	ASSERT_TRUE(home.isValid());
	qputenv("HOME", home.path().toUtf8());
	QDir(configFolder()).removeRecursively();
	obs.reset();
}

void BridgeTest::TearDown()
{
	bridge.reset();
	// Delivers deletions the Bridge queued, before the next test.
	pump(0);
}

Bridge &BridgeTest::startBridge(QJsonObject settings)
{
	port = freePort();
	settings["port"] = port;
	writeSettings(settings);
	bridge = std::make_unique<Bridge>();
	bridge->start();
	// The T-bar watchdog's first step reports the transition status once.
	pump(150);
	return *bridge;
}

void BridgeTest::pump(int milliseconds)
{
	QElapsedTimer timer;
	timer.start();
	do {
		QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
	} while (timer.elapsed() < milliseconds);
	// processEvents() leaves deleteLater() objects alone when no event loop is running, so they
	// are deleted here.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BridgeTest::expectCommandOutcome(const QJsonObject &command, const std::string &error,
				      const QStringList &requests)
{
	obs.calls.clear();
	const QJsonObject before = bridge->currentSnapshot();
	std::string raised;
	QJsonObject reply;
	try {
		reply = bridge->command(command);
	} catch (const std::exception &failure) {
		raised = failure.what();
	}
	EXPECT_EQ(raised, error);

	QStringList own = obs.requestTypes();
	// The first GetSceneList starts the closing refresh: of SetInputMute, GetSceneList,
	// GetInputList only SetInputMute counts as the command's own.
	const int refreshAt = own.indexOf("GetSceneList");
	if (error.empty()) {
		EXPECT_EQ(reply, QJsonObject({{"ok", true}}));
		EXPECT_GE(refreshAt, 0) << "no closing refresh";
	} else {
		EXPECT_EQ(refreshAt, -1) << "a refused command must not refresh";
		EXPECT_EQ(bridge->currentSnapshot(), before);
	}
	if (refreshAt >= 0)
		own = own.mid(0, refreshAt);
	EXPECT_EQ(own, requests);
}
