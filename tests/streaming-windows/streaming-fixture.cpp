/*
 * Starts libobs once for the whole run and gives each test a fresh main window and a started
 * controller over the shared fake frontend. A test sends a request with run(), or with runJob(),
 * which also pumps Qt events by hand until the job ends. Results are read from two sides: job()
 * asks the controller, while storedService() looks at what the frontend now holds.
 */
#include "streaming-fixture.h"

#include "obs-modules.h"
#include "whip-stand-in.h"

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <obs.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// libobs with OBS's own rtmp-services module, whose service types and
// provider list the set-up reads, and OBS 30's WHIP service type. OBS 30
// lists only the services whose protocol has an output, so OBS's outputs
// come first.
class ObsEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_TRUE(folder.isValid());
		ASSERT_TRUE(obs_startup("en-US", (folder.path() + "/plugin_config").toUtf8().constData(), nullptr));
		loadObsModule("obs-outputs");
		loadObsModule("rtmp-services");
		registerWhipService();
	}
	void TearDown() override { obs_shutdown(); }

private:
	QTemporaryDir folder;
};

// Initialising a static registers the environment before RUN_ALL_TESTS(); GoogleTest then owns the
// object and deletes it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new ObsEnvironment);

} // namespace

void StreamingWindowsTest::SetUp()
{
	frontend.reset();
	window = new FakeMainWindow;
	frontend.mainWindow = window;
	streaming = std::make_unique<Streaming>();
	streaming->start();
}

void StreamingWindowsTest::TearDown()
{
	// The controller stops while the window and the services still exist.
	streaming->shutdown();
	streaming.reset();
	delete window;
	// The frontend is a static that outlives obs_shutdown(), so its service references have to be
	// dropped here.
	frontend.services.clear();
	pumpUntil([] { return false; }, 0);
}

QJsonObject StreamingWindowsTest::run(QJsonObject request)
{
	request["revision"] = summary().value("revision");
	return streaming->command(request);
}

QJsonObject StreamingWindowsTest::job()
{
	return streaming->command({{"operation", "status"}}).value("job").toObject();
}

QJsonObject StreamingWindowsTest::runJob(const QJsonObject &request, int milliseconds)
{
	const QJsonObject reply = run(request);
	EXPECT_EQ(reply.value("operation").toObject().value("status"), "running");
	// On a timeout the job returned below still says "running", which fails the caller's status
	// check.
	pumpUntil([this] { return job().value("status") != "running"; }, milliseconds);
	return job();
}

QJsonObject StreamingWindowsTest::summary()
{
	return streaming->summary();
}

QJsonObject StreamingWindowsTest::storedService()
{
	const OBSDataAutoRelease settings = frontend.serviceSettings();
	QJsonObject result = QJsonDocument::fromJson(obs_data_get_json(settings)).object();
	// The type is not part of a service's settings, so it is added for the tests to compare.
	result["type"] = obs_service_get_type(obs_frontend_get_streaming_service());
	return result;
}

bool StreamingWindowsTest::pumpUntil(const std::function<bool()> &condition, int milliseconds)
{
	QElapsedTimer timer;
	timer.start();
	while (!condition()) {
		if (timer.elapsed() >= milliseconds) {
			// processEvents() leaves deleteLater() requests waiting when no event loop is running,
			// so both exits deliver them; otherwise callers could still find objects already given
			// up.
			QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
			return false;
		}
		QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
	}
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	return true;
}
