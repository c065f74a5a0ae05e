// Profile switches while tablets watch OBS's pictures, in Debian's real OBS:
// libobs resets its video only while no encoder runs, so the pictures step
// aside for the switch, OBS takes the new profile's canvas, and the tablets
// open their pictures again afterwards.

#include "obs-session.h"
#include "obs-websocket-client.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <functional>

using namespace e2e;

namespace {

// One OBS, started once with a second profile already on disk, is driven from two sides: the
// tablet service's HTTP commands and an independent obs-websocket client. The first test opens
// pictures, switches profile by three routes and compares the reported canvas, the log and the
// answers to the old sessions. The second turns on direct routing and checks by frame counts that
// an off-air source is still rendered after each switch. Both share that OBS, so profile and
// routing carry over between steps.
constexpr quint16 tabletPort = 4456;
constexpr quint16 webSocketPort = 4455;
constexpr char mainProfile[] = "Tavren E2E";
constexpr char otherProfile[] = "Other Canvas";

// The output size falls back to the base size, so {640, 360, 30} also expects an output of
// 640x360. The defaults read width and height, which must therefore stay declared before them.
struct Canvas {
	int width;
	int height;
	int fps;
	int outputWidth = width;
	int outputHeight = height;
};

constexpr Canvas mainCanvas{640, 360, 30};
constexpr Canvas otherCanvas{1280, 720, 20};
constexpr char newProfile[] = "New profile";

// A second profile whose canvas and frame rate differ from the first one's.
void writeOtherProfile(const ObsSession &obs)
{
	// The folder spells the name with an underscore while Name= keeps the space, and switches use
	// the name with the space. QFile creates no folders, hence the mkpath before the open.
	QFile file(obs.configDir() + "/basic/profiles/Other_Canvas/basic.ini");
	QDir().mkpath(QFileInfo(file).path());
	// Each arg() fills every place of the lowest number left, so 1280 goes into both BaseCX and
	// OutputCX and no scaling is involved.
	const QByteArray ini = QString("[General]\nName=%1\n\n[Video]\nBaseCX=%2\nBaseCY=%3\nOutputCX=%2\nOutputCY=%3\n"
				       "FPSType=1\nFPSInt=%4\n\n[Output]\nMode=Simple\n")
				       .arg(otherProfile)
				       .arg(otherCanvas.width)
				       .arg(otherCanvas.height)
				       .arg(otherCanvas.fps)
				       .toUtf8();
	if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
		qFatal("cannot write the second profile");
}

std::string text(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

class ProfileSwitchE2E : public ::testing::Test {
protected:
	// The session is constructed first because writeOtherProfile needs its configuration folder,
	// and started only afterwards so that the profile is there when OBS launches. The observer
	// connects last, to the running OBS.
	static void SetUpTestSuite()
	{
		ObsOptions options;
		options.webSocketPort = webSocketPort;
		options.width = mainCanvas.width;
		options.height = mainCanvas.height;
		options.fps = mainCanvas.fps;
		SceneCollection collection("Profiles");
		// Blue is on neither program nor preview: only the off-air renderer
		// keeps it rendered in direct NDI routing.
		collection.addColor("Red", Qt::red).addColor("Blue", Qt::blue).addScene("Main", {"Red"}).addScene(
			"Second", {"Blue"});
		options.collections = {collection};
		options.modules = QStringList{builtPluginPath(), ndiFilterStandInPath()};
		studio.obs = std::make_unique<ObsSession>(options);
		writeOtherProfile(*studio.obs);
		ASSERT_TRUE(studio.obs->start()) << studio.obs->logTail().toStdString();
		studio.observer = std::make_unique<ObsWebSocket>();
		ASSERT_TRUE(studio.observer->connect(webSocketPort)) << studio.observer->error().toStdString();
	}
	static void TearDownTestSuite()
	{
		// OBS is stopped and judged while the session still exists, as the failure message reads
		// its log.
		if (studio.obs) {
			EXPECT_TRUE(studio.obs->stop().clean()) << studio.obs->logTail().toStdString();
		}
		studio.observer.reset();
		studio.obs.reset();
	}

	static QJsonObject canvas() { return studio.observer->request("GetVideoSettings").data; }
	static bool showsCanvas(const QJsonObject &settings, const Canvas &expected)
	{
		// A missing key reads as 0, so an answer without data never matches. The denominator must
		// be 1: 30/1 passes as 30 frames per second, 30000/1001 does not.
		return settings["baseWidth"].toInt() == expected.width && settings["baseHeight"].toInt() == expected.height &&
		       settings["outputWidth"].toInt() == expected.outputWidth &&
		       settings["outputHeight"].toInt() == expected.outputHeight &&
		       settings["fpsNumerator"].toInt() == expected.fps && settings["fpsDenominator"].toInt() == 1;
	}

	// The current profile's own canvas, for a profile OBS made with its
	// defaults (which follow the screen); 30 frames per second.
	static Canvas currentProfileCanvas()
	{
		const auto number = [](const char *name) {
			const QJsonObject answer =
				studio.observer
					->request("GetProfileParameter", {{"parameterCategory", "Video"}, {"parameterName", name}})
					.data;
			return answer.value("parameterValue").toString().toInt();
		};
		return {number("BaseCX"), number("BaseCY"), 30, number("OutputCX"), number("OutputCY")};
	}

	// The multiview and a monitor picture of its own, each with a tablet.
	static QStringList openPictures()
	{
		QStringList sessions;
		const QJsonObject monitor{{"action", "videoOpen"},
					  {"quality", QJsonObject{{"resolution", "balanced"}, {"adaptive", false}}}};
		// The checks are EXPECT because gtest's ASSERT needs a function returning void. A refused
		// open thus still adds an entry, an empty string when the reply has no session.
		for (const QJsonObject &open : {QJsonObject{{"action", "videoOpen"}}, monitor}) {
			const HttpReply reply = tablet.command(open);
			EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
			EXPECT_EQ(reply.json().value("video").toObject().value("encoding"), QJsonValue(true)) << reply.body.toStdString();
			sessions << reply.json().value("session").toString();
		}
		return sessions;
	}

	static bool switchProfile(const char *profile)
	{
		const ObsResponse response = studio.observer->request("SetCurrentProfile", {{"profileName", profile}}, 10000);
		EXPECT_TRUE(response.ok) << response.comment.toStdString();
		return response.ok;
	}

	static void route(const char *mode)
	{
		const HttpReply reply = tablet.command({{"action", "videoRouting"}, {"mode", mode}});
		ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
	}

	// Whether OBS renders the source: its NDI filter stand-in counts frames.
	static bool rendered(const QString &source)
	{
		// The target is relative to the count at entry: from 100 it must reach 110, which takes
		// half a second at 20 frames per second. A count that stands still, or a missing one read
		// as 0, ends in false after 6 s.
		const auto frames = [&] {
			return studio.obs->helper("ndiframes " + source).value("frames").toVariant().toLongLong();
		};
		const long long first = frames();
		return waitUntil([&] { return frames() >= first + 10; }, 6000);
	}

	static QJsonObject setupStatus()
	{
		return tablet.command({{"action", "streamingSetup"}, {"operation", "status"}}).json();
	}

	struct Studio {
		std::unique_ptr<ObsSession> obs;
		std::unique_ptr<ObsWebSocket> observer;
	};
	static inline Studio studio;
	static inline const TabletClient tablet{tabletPort};
};

} // namespace

TEST_F(ProfileSwitchE2E, ObsTakesTheNewProfilesCanvasWhileTabletsWatch)
{
	const auto throughObs = [] {
		return tablet.get("/state").json().value("video").toObject().value("transport") == "webrtc";
	};
	ASSERT_TRUE(waitUntil(throughObs, 10000));
	ASSERT_TRUE(showsCanvas(canvas(), mainCanvas)) << text(canvas());

	// The tablet's own switch runs as a streaming set-up job; OBS's own ones
	// come through obs-websocket, as from OBS's Profile menu. A new profile
	// takes the path of the provider profile the streaming set-up copies.
	const struct {
		// expected is a function because the third case's canvas is known only once OBS has made
		// and entered the new profile. The order matters: 1280x720 at 20, then 640x360 at 30, then
		// the new profile's own, so each step has a different canvas to leave.
		const char *how;
		const char *profile;
		std::function<Canvas()> expected;
		std::function<void(const char *)> switchTo;
	} switches[] = {
		{"useProfile", otherProfile, [] { return otherCanvas; },
		 [](const char *profile) {
			 const QString revision = setupStatus().value("summary").toObject().value("revision").toString();
			 const HttpReply started = tablet.command({{"action", "streamingSetup"},
								  {"operation", "useProfile"},
								  {"profile", profile},
								  {"revision", revision}});
			 ASSERT_EQ(started.status, 200) << started.body.toStdString();
			 QJsonObject job;
			 // The result of the wait is not used: after a timeout the job still says "running",
			 // and with no job the status is undefined, so the check below fails in both cases.
			 waitUntil(
				 [&] {
					 job = setupStatus().value("job").toObject();
					 return job["status"] != QJsonValue("running");
				 },
				 10000);
			 EXPECT_EQ(job["status"], QJsonValue("complete")) << text(job);
		 }},
		{"SetCurrentProfile", mainProfile, [] { return mainCanvas; },
		 [](const char *profile) { switchProfile(profile); }},
		{"CreateProfile", newProfile, currentProfileCanvas,
		 [](const char *profile) {
			 const ObsResponse response =
				 studio.observer->request("CreateProfile", {{"profileName", profile}}, 10000);
			 EXPECT_TRUE(response.ok) << response.comment.toStdString();
		 }},
	};

	for (const auto &each : switches) {
		SCOPED_TRACE(each.how);
		const QStringList watching = openPictures();
		const QJsonObject before = canvas();
		const qsizetype mark = studio.obs->logMark();

		each.switchTo(each.profile);
		const QJsonObject profiles = studio.observer->request("GetProfileList").data;
		EXPECT_EQ(profiles.value("currentProfileName"), QJsonValue(each.profile));
		// Asked for after the switch, since currentProfileCanvas reads whichever profile is
		// current.
		const Canvas expected = each.expected();
		EXPECT_FALSE(showsCanvas(before, expected)) << "each switch changes the canvas";
		EXPECT_TRUE(waitUntil([&] { return showsCanvas(canvas(), expected); }, 10000)) << text(canvas());
		// For the second profile this is "base resolution:   1280x720", spacing included. The line
		// comes from a video reset in libobs, so it backs up what obs-websocket reports.
		const QString reset = QString("base resolution:   %1x%2").arg(expected.width).arg(expected.height);
		EXPECT_TRUE(studio.obs->waitForLog(reset, 5000, mark)) << studio.obs->logTail().toStdString();

		// The tablets' sessions ended with the switch; they open again.
		for (const QString &session : watching) {
			const HttpReply ended = tablet.command({{"action", "videoOffer"}, {"session", session}});
			EXPECT_EQ(ended.json(), QJsonObject({{"error", "Monitoring session ended; reconnecting"}}));
		}
		// Opening again checks that encoding works on the new canvas; closing leaves no picture
		// over for the next round, which opens its own pair.
		const QStringList again = openPictures();
		for (const QString &session : again)
			EXPECT_EQ(tablet.command({{"action", "videoClose"}, {"session", session}}).status, 200);
	}
}

TEST_F(ProfileSwitchE2E, OffAirRenderingGoesOnAcrossProfileSwitches)
{
	const qsizetype mark = studio.obs->logMark();
	route("direct");
	ASSERT_TRUE(studio.obs->waitForLog("[Quillmere] Rendering 2 provisioned monitor sources", 8000, mark))
		<< studio.obs->logTail().toStdString();
	ASSERT_TRUE(rendered("Blue"));

	// Building the pairs turns the names into const char *, giving both the same type despite
	// their different lengths. Ending on the main profile brings back the canvas checked at the
	// end of the test.
	for (const auto &[profile, expected] : {std::pair{otherProfile, otherCanvas}, std::pair{mainProfile, mainCanvas}}) {
		SCOPED_TRACE(profile);
		ASSERT_TRUE(switchProfile(profile));
		EXPECT_TRUE(waitUntil([&] { return showsCanvas(canvas(), expected); }, 10000)) << text(canvas());
		EXPECT_TRUE(rendered("Blue")) << "the off-air scene is rendered on the new canvas";
	}

	route("server");
	EXPECT_TRUE(studio.obs->running());
	EXPECT_TRUE(showsCanvas(canvas(), mainCanvas)) << text(canvas());
}

