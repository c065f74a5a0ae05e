// The streaming set-up controller against real libobs (no OBS frontend: no
// profile, no streaming service, nothing streaming) with OBS's real
// rtmp-services module, and the Bridge's gates around it.

#include "obs-fixture.h"
#include "obs-modules.h"
#include "streaming-setup.h"
#include "tablet-client.h"

#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

// Reaches the controller's job machinery and stands in for OBS's main window.
struct StreamingProbe {
	// Does both things command() asks for: a main window and a started controller. With either one
	// missing, operations are refused as not ready.
	static void ready(Streaming &streaming, QWidget *window)
	{
		streaming.mainWindow = window;
		streaming.start();
	}
	static QJsonObject begin(Streaming &streaming, std::function<void()> body)
	{
		return streaming.begin(std::move(body));
	}
	// An empty error ends the job as complete.
	static void finish(Streaming &streaming, const QString &error) { streaming.finish(error); }
	static QJsonObject job(const Streaming &streaming) { return streaming.job; }
	static QString revision(const Streaming &streaming) { return streaming.revision; }
};

namespace {

// OBS 30 lists only the services whose protocol an output offers: the RTMP
// output comes first.
void loadRtmpServices()
{
	// The modules stay loaded for the whole process, so only the first test's set-up loads them.
	static bool loaded = false;
	if (loaded)
		return;
	loaded = true;
	loadObsModule("obs-outputs");
	loadObsModule("rtmp-services");
}

// Queued job bodies and timers get their turn only while the event loop runs, so between calls of
// this a test can look at a job that has begun but not run.
void pump(int milliseconds)
{
	QTest::qWait(milliseconds);
}

// Turns the exception of a refused call into its text. An empty result means the call went
// through, which is also how the case tables write success, so both outcomes need just one
// comparison.
std::string refusal(const std::function<void()> &call)
{
	try {
		call();
	} catch (const std::exception &error) {
		return error.what();
	}
	return std::string();
}

// Leaves the controller unstarted: tests call ready() themselves, so that some can check what it
// does before that.
class StreamingTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		loadRtmpServices();
		// Counts the controller's reports. An active controller gives one when a job begins and
		// one when it ends.
		streaming.changed = [this] { ++changes; };
	}
	// A queued body may capture locals of the test that has just ended; after the shutdown it can
	// no longer run and touch them.
	void TearDown() override { streaming.shutdown(); }

	void ready() { StreamingProbe::ready(streaming, &window); }
	QJsonObject job() const { return StreamingProbe::job(streaming); }

	// Declared before the controller, so it is destroyed after the controller that refers to it.
	QWidget window;
	Streaming streaming;
	int changes = 0;
};

} // namespace

TEST_F(StreamingTest, SummaryCarriesARevisionFromTheFirstStartOn)
{
	const QJsonObject before = streaming.summary();
	// No revision exists before the first start, so no client can hold one that matches later.
	EXPECT_EQ(before["revision"], QJsonValue(QString()));
	ready();
	const QJsonObject after = streaming.summary();
	// QJsonObject sorts its keys, hence the alphabetical order. The list is complete, so a field
	// added to the summary has to be added here too.
	EXPECT_EQ(after.keys(), QStringList({"available", "broadcastManagement", "broadcastState", "broadcastTitle",
					     "busy", "canChangeDestination", "error", "profile", "provider",
					     "revision", "starting"}));
	EXPECT_EQ(after["revision"].toString().size(), 36);
	EXPECT_EQ(after["available"], QJsonValue(true));
	EXPECT_EQ(after["broadcastState"], QJsonValue("none"));
	EXPECT_EQ(after["canChangeDestination"], QJsonValue(true));
	EXPECT_EQ(streaming.summary()["revision"], after["revision"]) << "nothing changed, same revision";
}

TEST_F(StreamingTest, AJobRunsAfterTheReplyAndOnlyOneAtATime)
{
	ready();
	int runs = 0;
	// begin() only queues the body and returns the running job at once, so the reply to the client
	// goes out before any work is done.
	const QJsonObject reply = StreamingProbe::begin(streaming, [&] { ++runs; });
	EXPECT_EQ(reply["operation"].toObject()["status"], QJsonValue("running"));
	EXPECT_EQ(reply["operation"].toObject()["id"].toString().size(), 36);
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(runs, 0) << "the body waits for the event loop";
	EXPECT_EQ(streaming.summary()["busy"], QJsonValue(true));

	EXPECT_EQ(refusal([&] { StreamingProbe::begin(streaming, [] {}); }),
		  "A streaming setup operation is already in progress.");
	// The refused second begin must leave the first job as it was, with the same id.
	EXPECT_EQ(job(), reply["operation"].toObject());

	pump(20);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(job()["status"], QJsonValue("running")) << "a body that returns has not ended its job";
	StreamingProbe::finish(streaming, QString());
	// Compares the whole object: a completed job keeps its id and has no "error" key.
	EXPECT_EQ(job(), QJsonObject({{"id", reply["operation"].toObject()["id"]}, {"status", "complete"}}));
	EXPECT_EQ(changes, 2);

	// A failure raised inside the body ends the job with that text, without a call to finish().
	StreamingProbe::begin(streaming, [] { streaming::fail("OBS said no."); });
	pump(20);
	EXPECT_EQ(job()["status"], QJsonValue("failed"));
	EXPECT_EQ(job()["error"], QJsonValue("OBS said no."));
	EXPECT_EQ(streaming.summary()["busy"], QJsonValue(false));
}

// The first body is still queued when its job ends and the next one begins. Checking only that
// some job is running would let it run under the second job, so a body has to recognise its own.
TEST_F(StreamingTest, ABodyWhoseJobWasReplacedNeverRuns)
{
	ready();
	QStringList ran;
	StreamingProbe::begin(streaming, [&] { ran << "first"; });
	StreamingProbe::finish(streaming, "ended elsewhere");
	StreamingProbe::begin(streaming, [&] { ran << "second"; });
	pump(20);
	EXPECT_EQ(ran, QStringList({"second"}));
}

// In the first 20 ms the body runs and starts a 50 ms timer, which is pending when shutdown comes.
// The following 100 ms would be ample for it to fire, so the unset flag shows that it was deleted
// in time.
TEST_F(StreamingTest, ShutdownFailsARunningJobAndDeletesItsTimers)
{
	ready();
	QPointer<QTimer> timer;
	bool fired = false;
	StreamingProbe::begin(streaming, [&] {
		// A child of the controller, which is how shutdown can find the timers of a job.
		timer = new QTimer(&streaming);
		QObject::connect(timer, &QTimer::timeout, [&] { fired = true; });
		timer->start(50);
	});
	pump(20);
	ASSERT_TRUE(timer);
	const int before = changes;
	streaming.shutdown();
	EXPECT_EQ(job()["status"], QJsonValue("failed"));
	EXPECT_EQ(job()["error"], QJsonValue("OBS closed before setup finished."));
	EXPECT_EQ(changes, before) << "a job failed at shutdown is not reported";
	pump(100);
	EXPECT_TRUE(timer.isNull());
	EXPECT_FALSE(fired);

	// Ending the job still updates its record after the shutdown, here from failed to complete;
	// only the report to the listener is left out.
	StreamingProbe::finish(streaming, QString());
	EXPECT_EQ(job()["status"], QJsonValue("complete"));
	EXPECT_EQ(changes, before) << "an inactive controller reports nothing";
}

TEST_F(StreamingTest, ABodyNeverRunsAfterShutdown)
{
	ready();
	bool ran = false;
	StreamingProbe::begin(streaming, [&] { ran = true; });
	// Comes before the event loop has had a turn, so the body is still queued, unlike in the test
	// above, where it had already run.
	streaming.shutdown();
	pump(20);
	EXPECT_FALSE(ran);
}

TEST_F(StreamingTest, AStartThatNeverFinishesShowsItsErrorAfterTheDeadline)
{
	ready();
	// Stands in for the real clock, so the long wait takes no time. The lambda reads it by
	// reference, so adding to it moves the controller's time on.
	qint64 now = 1000000;
	streaming.clock = [&] { return now; };
	// The two calls around a start: the first refuses or clears an old error, the second begins
	// the watch for a start that never finishes.
	streaming.beforeStart();
	streaming.afterStart();
	EXPECT_EQ(streaming.summary()["starting"], QJsonValue(true));
	EXPECT_EQ(streaming.summary()["canChangeDestination"], QJsonValue(false));
	EXPECT_EQ(refusal([&] { streaming.beforeStart(); }), "OBS is already starting this stream. Wait for it to finish.");

	// The watch began at 1000000, so at 1090000 the start is still waited for and at 1090001 it is
	// late.
	now += 90000;
	EXPECT_EQ(streaming.summary()["starting"], QJsonValue(true)) << "the deadline itself still waits";
	now += 1;
	// The deadline is noticed when the summary is asked for; no timer or event loop runs in
	// between.
	const QJsonObject late = streaming.summary();
	EXPECT_EQ(late["starting"], QJsonValue(false));
	EXPECT_EQ(late["error"], QJsonValue("Streaming did not finish starting. Check OBS, then try again."));

	// Accepted again because the late start no longer counts as starting.
	streaming.beforeStart();
	EXPECT_EQ(streaming.summary()["error"], QJsonValue(QString())) << "an accepted start clears the error";
}

TEST_F(StreamingTest, StopEndsTheWatchAndClearsItsError)
{
	ready();
	qint64 now = 0;
	streaming.clock = [&] { return now; };
	streaming.afterStart();
	streaming.stop();
	// The watch from 0 would be over its limit of 90000 by now, but stop() ended it, so no error
	// may appear.
	now = 100000;
	EXPECT_EQ(streaming.summary()["starting"], QJsonValue(false));
	EXPECT_EQ(streaming.summary()["error"], QJsonValue(QString()));

	// This watch begins at 100000 and is looked at at 200000, past its limit. The summary then
	// holds the error which the second stop() has to clear.
	streaming.afterStart();
	now = 200000;
	ASSERT_FALSE(streaming.summary()["error"].toString().isEmpty());
	streaming.stop();
	EXPECT_EQ(streaming.summary()["error"], QJsonValue(QString()));
}

TEST_F(StreamingTest, AStreamStartWaitsForTheJob)
{
	ready();
	// The empty body has not even run: from begin() on, the running job is enough to refuse a
	// start.
	StreamingProbe::begin(streaming, [] {});
	EXPECT_EQ(refusal([&] { streaming.beforeStart(); }), "Finish streaming setup before starting.");
}

namespace {

// One "saveService" request and its expected answer. "arrange" runs on the started controller
// before the request gets its revision.
struct SaveCase {
	const char *name;
	QJsonObject request; // "operation" and "revision" are added
	std::string error;   // empty: a job starts
	std::function<void(Streaming &)> arrange = [](Streaming &) {};
};

// The length is that of the whole address: the fixed start has 27 characters, so 4096 takes 4069
// letters more. It must not be less than the start.
const QString longServer(int length)
{
	const QString start = "rtmp://ingest.example/live/";
	return start + QString(length - start.size(), 'a');
}

std::vector<SaveCase> saveCases()
{
	const QJsonObject twitch{{"provider", "Twitch"}, {"server", "auto"}, {"key", "live_1"}};
	// Takes the object by value, so each case alters a copy and the base requests stay as they
	// are.
	const auto with = [](QJsonObject object, const char *key, const QJsonValue &value) {
		object[key] = value;
		return object;
	};
	const QJsonObject custom{{"provider", "Custom"}, {"server", "rtmp://ingest.example/live"}, {"key", "k"}};
	// Values next to a limit come in pairs where both sides matter: a server of 4096 characters
	// passes, 4097 is refused. An empty password passes but a missing one does not, and "useAuth"
	// counts only as a JSON true, not as text. The last two cases fix the order of checks: with a
	// job running, a valid request is told about the job, but an empty server is reported first.
	return {
		{"StaleRevision", with(twitch, "revision", "old"), "The OBS streaming setup changed. Reload it before saving."},
		{"NotIdle", twitch, "Stop streaming, recording, replay buffer and virtual camera before changing the streaming setup.",
		 [](Streaming &s) { s.afterStart(); }},
		{"UnlistedProvider", with(twitch, "provider", "Nowhere TV"),
		 "This provider is not available in the installed OBS version."},
		{"ServerMissing", with(twitch, "server", QJsonValue()), "Choose the streaming server."},
		{"ServerBlank", with(twitch, "server", " \t"), "Choose the streaming server."},
		{"ServerNotText", with(twitch, "server", 7), "Choose the streaming server."},
		{"KeyBlank", with(twitch, "key", "  "), "Paste the stream key before saving this provider."},
		{"KeyMissing", QJsonObject{{"provider", "Twitch"}, {"server", "auto"}},
		 "Paste the stream key before saving this provider."},
		{"Server4096", with(custom, "server", longServer(4096)), ""},
		{"Server4097", with(custom, "server", longServer(4097)), "The streaming connection details are too long."},
		{"Key8193", with(twitch, "key", QString(8193, 'k')), "The streaming connection details are too long."},
		{"CustomRtmp", custom, ""},
		{"CustomSrt", with(custom, "server", "srt://ingest.example:9000"), ""},
		{"CustomRist", with(custom, "server", "rist://ingest.example:9000"), ""},
		{"CustomRtmps", with(custom, "server", "rtmps://ingest.example/live"), ""},
		{"CustomHttp", with(custom, "server", "http://ingest.example/live"), "Enter a valid streaming server address."},
		{"CustomUpperCaseSchemeIsLowered", with(custom, "server", "RTMP://ingest.example/live"), ""},
		{"CustomNoHost", with(custom, "server", "rtmp:///live"), "Enter a valid streaming server address."},
		{"CustomNoScheme", with(custom, "server", "ingest.example/live"), "Enter a valid streaming server address."},
		{"AuthWithoutPassword", with(with(custom, "useAuth", true), "username", "ann"),
		 "Enter the server username and password."},
		{"AuthBlankUser", with(with(with(custom, "useAuth", true), "username", " "), "password", "pw"),
		 "Enter the server username and password."},
		{"AuthWithPassword", with(with(with(custom, "useAuth", true), "username", "ann"), "password", ""), ""},
		{"AuthAsTextIsOff", with(with(custom, "useAuth", "true"), "username", ""), ""},
		{"WhileAJobRuns", twitch, "A streaming setup operation is already in progress.",
		 [](Streaming &s) { StreamingProbe::begin(s, [] {}); }},
		{"ValidationBeforeTheRunningJob", with(twitch, "server", ""), "Choose the streaming server.",
		 [](Streaming &s) { StreamingProbe::begin(s, [] {}); }},
	};
}

// GoogleTest makes a new fixture for each case, so a job left by one case cannot block the next.
class SaveServiceTest : public StreamingTest, public ::testing::WithParamInterface<SaveCase> {};

} // namespace

TEST_P(SaveServiceTest, ChecksBeforeTheJob)
{
	const SaveCase &test = GetParam();
	ready();
	test.arrange(streaming);
	QJsonObject request = test.request;
	request["operation"] = "saveService";
	// Only the stale case brings its own revision. The others get the current one, read after the
	// arrangement, so that a change made there does not make the request stale.
	if (!request.contains("revision"))
		request["revision"] = streaming.summary()["revision"];
	// May already hold a job, begun by the arrangement, which a refused request has to leave
	// untouched.
	const QJsonObject before = job();
	QJsonObject reply;
	EXPECT_EQ(refusal([&] { reply = streaming.command(request); }), test.error);
	// Passing the checks means that a job starts, not that the save succeeds: the reply says
	// "running", and the failure arrives only once the body has run.
	if (test.error.empty()) {
		EXPECT_EQ(reply["operation"].toObject()["status"], QJsonValue("running"));
		pump(20);
		EXPECT_EQ(job()["status"], QJsonValue("failed"));
		EXPECT_EQ(job()["error"],
			  QJsonValue("OBS could not create a separate provider profile. Your previous setup was kept."))
			<< "no OBS frontend here to copy the profile";
	} else {
		EXPECT_EQ(job(), before) << "a refused request starts no job";
	}
}

// Uses the case's name as the test's suffix, so a failure reads ".../StaleRevision" and not a
// number. GoogleTest needs these to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, SaveServiceTest, ::testing::ValuesIn(saveCases()),
			 [](const auto &p) { return std::string(p.param.name); });

TEST_F(StreamingTest, OperationsNeedAStartedControllerAndAKnownName)
{
	EXPECT_EQ(refusal([&] { streaming.command({{"operation", "catalog"}}); }), "OBS is not ready for streaming setup.");
	streaming.start();
	EXPECT_EQ(refusal([&] { streaming.command({{"operation", "catalog"}}); }), "OBS is not ready for streaming setup.")
		<< "no OBS main window";
	ready();
	// Operation names are compared with their case, and a request without any operation is treated
	// like an unknown one.
	EXPECT_EQ(refusal([&] { streaming.command({{"operation", "Catalog"}}); }), "Unknown streaming setup action.");
	EXPECT_EQ(refusal([&] { streaming.command({}); }), "Unknown streaming setup action.");

	const QJsonObject catalog = streaming.command({{"operation", "catalog"}});
	EXPECT_EQ(catalog.keys(), QStringList({"job", "profiles", "providers", "summary"}));
	// Before the first job this is an empty object, not a missing key.
	EXPECT_EQ(catalog["job"], QJsonValue(QJsonObject()));
	const QJsonObject status = streaming.command({{"operation", "status"}});
	EXPECT_EQ(status["broadcast"].toObject()["open"], QJsonValue(false));
	EXPECT_EQ(status["job"], QJsonValue(QJsonObject()));
}

TEST_F(StreamingTest, BroadcastOperationsCheckTheRevisionThenEndTheirJob)
{
	ready();
	// Neither operation can succeed in this process, so what counts is that the job ends by
	// itself. If the first one stayed running, the second round would be refused as already in
	// progress.
	for (const char *operation : {"openBroadcast", "prepareBroadcast"}) {
		EXPECT_EQ(refusal([&] { streaming.command({{"operation", operation}, {"revision", "old"}}); }),
			  "The OBS streaming setup changed. Reload it before saving.");
		const QJsonObject reply =
			streaming.command({{"operation", operation}, {"revision", streaming.summary()["revision"]}});
		EXPECT_EQ(reply["operation"].toObject()["status"], QJsonValue("running"));
		pump(20);
		EXPECT_EQ(job()["status"], QJsonValue("failed")) << operation;
	}
	// The close below is sent without a revision and is refused because of this job, not as stale.
	StreamingProbe::begin(streaming, [] {});
	EXPECT_EQ(refusal([&] { streaming.command({{"operation", "closeBroadcast"}}); }),
		  "Wait for OBS to finish preparing the broadcast.");
}

TEST_F(StreamingTest, UseProfileRefusesWhileADialogIsOpenOrTheProfileIsUnknown)
{
	ready();
	const QJsonValue revision = streaming.summary()["revision"];
	const QJsonObject request{{"operation", "useProfile"}, {"profile", "Nowhere"}, {"revision", revision}};
	// With no dialog open the request gets as far as looking up the profile. The same request is
	// stopped earlier below, so the dialog check has to come before the lookup.
	EXPECT_EQ(refusal([&] { streaming.command(request); }),
		  "This OBS profile is no longer available for that provider.");

	QDialog modal(&window);
	// exec() blocks until the dialog closes, so the check runs from inside its event loop;
	// reject() then lets the test go on.
	QTimer::singleShot(0, &modal, [&] {
		EXPECT_EQ(refusal([&] { streaming.command(request); }),
			  "Finish the open OBS dialog before changing profiles.");
		modal.reject();
	});
	modal.exec();
}

// ---------------------------------------------------------------------------
// The Bridge's gates

namespace {

// One command to the Bridge. "requests" lists what OBS may receive before the closing refresh,
// "arrange" sets the scene beforehand and "verify" looks at the controller afterwards.
struct GateCase {
	const char *name;
	QJsonObject command;
	std::string error;
	QStringList requests;
	std::function<void(FakeObs &, Streaming &)> arrange = [](FakeObs &, Streaming &) {};
	std::function<void(Streaming &)> verify = [](Streaming &) {};
};

// Takes the parameters of "arrange", so a case can name it directly. Its job has an empty body and
// is not finished, so the controller stays busy for the rest of the case.
void busy(FakeObs &, Streaming &streaming)
{
	StreamingProbe::begin(streaming, [] {});
}

std::vector<GateCase> gateCases()
{
	// A refused stream or record start has still asked for the output's status, so that one
	// request is expected; the T-bar is refused before anything is sent. Stopping a stream passes
	// while the controller is busy, since only starts have to wait for the set-up. A start that
	// OBS itself refuses must not leave the watch running, or the next attempt would be turned
	// away as already starting.
	return {
		{"StreamStartWhileBusy", {{"action", "stream"}, {"enabled", true}},
		 "Finish streaming setup before starting an output", {"GetStreamStatus"}, busy},
		{"RecordStartWhileBusy", {{"action", "record"}, {"enabled", true}},
		 "Finish streaming setup before starting an output", {"GetRecordStatus"}, busy},
		{"TbarWhileBusy", {{"action", "tbar"}, {"phase", "begin"}, {"owner", "t"}},
		 "Finish OBS profile or stream setup before using the T-bar", {}, busy},
		{"StreamStopWhileBusy", {{"action", "stream"}, {"enabled", false}}, "", {"GetStreamStatus", "StopStream"},
		 [](FakeObs &obs, Streaming &streaming) {
			 obs.streaming = true;
			 busy(obs, streaming);
		 }},
		{"StreamStartArmsTheWatch", {{"action", "stream"}, {"enabled", true}}, "", {"GetStreamStatus", "StartStream"},
		 [](FakeObs &, Streaming &) {},
		 [](Streaming &streaming) { EXPECT_EQ(streaming.summary()["starting"], QJsonValue(true)); }},
		{"StreamStartWhileStarting", {{"action", "stream"}, {"enabled", true}},
		 "OBS is already starting this stream. Wait for it to finish.", {"GetStreamStatus"},
		 [](FakeObs &, Streaming &streaming) { streaming.afterStart(); }},
		{"StreamStartRefusedByObs", {{"action", "stream"}, {"enabled", true}}, "No stream key",
		 {"GetStreamStatus", "StartStream"},
		 [](FakeObs &obs, Streaming &) { obs.failures["StartStream"] = FakeFailure{500, "No stream key"}; },
		 [](Streaming &streaming) { EXPECT_EQ(streaming.summary()["starting"], QJsonValue(false)); }},
		{"StreamStopEndsTheWatch", {{"action", "stream"}, {"enabled", false}}, "", {"GetStreamStatus", "StopStream"},
		 [](FakeObs &obs, Streaming &streaming) {
			 // The output is on and the watch still armed, so the stop has both to end.
			 obs.streaming = true;
			 streaming.afterStart();
		 },
		 [](Streaming &streaming) { EXPECT_EQ(streaming.summary()["starting"], QJsonValue(false)); }},
	};
}

class BridgeGateTest : public BridgeTest, public ::testing::WithParamInterface<GateCase> {};

} // namespace

TEST_P(BridgeGateTest, RefusesOrPasses)
{
	const GateCase &test = GetParam();
	startBridge();
	test.arrange(obs, bridge->streamingSetup());
	// Drops the requests made while the Bridge started, so that only the command's own are
	// compared.
	obs.calls.clear();
	EXPECT_EQ(refusal([&] { bridge->command(test.command); }), test.error);
	const QStringList sent = obs.requestTypes();
	EXPECT_EQ(sent.contains("GetSceneList"), test.error.empty()) << "only a command that passed refreshes";
	// Cuts the list at the first request of the refresh: GetStreamStatus, StopStream, GetSceneList
	// and so on leaves the first two. After a refusal indexOf() gives -1, for which mid() returns
	// the whole list, so nothing sent goes unnoticed.
	EXPECT_EQ(sent.mid(0, sent.indexOf("GetSceneList")), test.requests);
	test.verify(bridge->streamingSetup());
}

INSTANTIATE_TEST_SUITE_P(Gates, BridgeGateTest, ::testing::ValuesIn(gateCases()),
			 [](const auto &p) { return std::string(p.param.name); });

using BridgeStreamingTest = BridgeTest;

TEST_F(BridgeStreamingTest, TheSnapshotCarriesTheSummaryAndTheActionRefreshesNothing)
{
	startBridge();
	const QJsonObject summary = bridge->currentSnapshot()["streamingSetup"].toObject();
	EXPECT_EQ(summary["available"], QJsonValue(true));
	EXPECT_EQ(summary["revision"].toString().size(), 36);

	obs.calls.clear();
	EXPECT_EQ(refusal([&] { bridge->command({{"action", "streamingSetup"}, {"operation", "status"}}); }),
		  "OBS is not ready for streaming setup.")
		<< "no OBS main window here";
	QWidget window;
	// Starts the Bridge's controller a second time, now with a window. The revision must stay the
	// one from the snapshot, as the comparison below checks.
	StreamingProbe::ready(bridge->streamingSetup(), &window);
	const QJsonObject status = bridge->command({{"action", "streamingSetup"}, {"operation", "status"}});
	EXPECT_EQ(status["summary"].toObject()["revision"], summary["revision"]);
	EXPECT_TRUE(obs.requestTypes().isEmpty()) << "no refresh";

	EventStream stream(port);
	// Gets the state sent on connecting out of the way, so that the second one can be put down to
	// the job.
	ASSERT_TRUE(stream.waitFor("state", 1));
	StreamingProbe::begin(bridge->streamingSetup(), [] {});
	ASSERT_TRUE(stream.waitFor("state", 2)) << "a job's begin is published";
	EXPECT_EQ(stream.all("state").last()["streamingSetup"].toObject()["busy"], QJsonValue(true));

	// Stopping the Bridge has to shut the controller down as well, or the job would stay running
	// with nobody left to end it.
	bridge->stop();
	EXPECT_EQ(StreamingProbe::job(bridge->streamingSetup())["status"], QJsonValue("failed"));
}
