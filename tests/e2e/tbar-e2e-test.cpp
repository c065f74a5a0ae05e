// A tablet holds OBS's T-bar in real OBS (Studio Mode, two scenes, a fade of
// known length); obs-websocket's own WebSocket server is the independent
// witness of OBS's scenes and transitions, the test helper module reads and
// drags OBS's own T-bar slider.

#include "obs-session.h"
#include "obs-websocket-client.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

using namespace e2e;

namespace {

constexpr quint16 webSocketPort = 4455;
constexpr quint16 tabletPort = 4456;
constexpr int fadeMs = 600;

const QString ended = "This manual transition ended or changed. Move the T-bar again.";
const QString noTbar = "Enable Studio Mode and update the Tavren plugin to use the T-bar.";

double at(int value)
{
	return value / 1023.0;
}

class TbarE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		SceneCollection studio("Studio");
		studio.addColor("Red", Qt::red).addColor("Blue", Qt::blue).addScene("Live", {"Red"}).addScene("Next", {"Blue"});
		ObsOptions options;
		options.collections = {studio};
		options.studioMode = true;
		options.webSocketPort = webSocketPort;
		obs = new ObsSession(options);
		ASSERT_TRUE(obs->start()) << obs->logTail().toStdString();
		observer = new ObsWebSocket;
		ASSERT_TRUE(observer->connect(webSocketPort)) << observer->error().toStdString();
		ASSERT_TRUE(observer->request("SetCurrentSceneTransition", {{"transitionName", "Fade"}}).ok);
		ASSERT_TRUE(observer->request("SetCurrentSceneTransitionDuration", {{"transitionDuration", fadeMs}}).ok);
	}

	static void TearDownTestSuite()
	{
		delete observer;
		observer = nullptr;
		if (obs) {
			const ObsExit exit = obs->stop();
			EXPECT_TRUE(exit.clean()) << exit.describe().toStdString();
		}
		delete obs;
		obs = nullptr;
	}

	// Live on program, Next on preview, OBS's T-bar at rest, no transition running.
	void SetUp() override
	{
		ASSERT_TRUE(obs && obs->running());
		ASSERT_TRUE(observer->request("SetStudioModeEnabled", {{"studioModeEnabled", true}}).ok);
		if (tbarValue() != 0)
			obs->helper("drag 0");
		if (programScene() != "Live") {
			observer->request("SetCurrentProgramScene", {{"sceneName", "Live"}});
			// The switch fades; the tablet's state shows the end only after it.
			waitUntil([] { return false; }, fadeMs + 300);
		}
		ASSERT_TRUE(waitUntil([this] { return programScene() == "Live"; }, 3000));
		observer->request("SetCurrentPreviewScene", {{"sceneName", "Next"}});
		ASSERT_TRUE(waitUntil(
			[this] {
				const QJsonObject now = state();
				const QJsonObject transition = now["transition"].toObject();
				return now["studioMode"] == QJsonValue(true) && transition["available"] == QJsonValue(true) &&
				       transition["busy"] == QJsonValue(false);
			},
			5000))
			<< QJsonDocument(state()).toJson().toStdString();
	}

	static QString programScene()
	{
		return observer->request("GetCurrentProgramScene").data["currentProgramSceneName"].toString();
	}
	static int tbarValue() { return obs->helper("tbar")["value"].toInt(-1); }
	QJsonObject state() const { return tablet.get("/state").json(); }

	HttpReply tbar(const QString &phase, const QJsonObject &extra = {})
	{
		QJsonObject command{{"action", "tbar"}, {"phase", phase}, {"owner", "tablet-1"}};
		if (!session.isEmpty())
			command["session"] = session;
		for (auto member = extra.begin(); member != extra.end(); ++member)
			command[member.key()] = member.value();
		return tablet.command(command);
	}

	void begin()
	{
		session.clear();
		const HttpReply reply = tbar("begin");
		ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
		session = reply.json()["session"].toString();
		ASSERT_FALSE(session.isEmpty());
	}

	void move(double position, int expected)
	{
		const HttpReply reply = tbar("move", {{"position", position}});
		ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
		EXPECT_EQ(reply.json()["position"], QJsonValue(at(expected)));
		EXPECT_EQ(tbarValue(), expected);
	}

	static QString error(const HttpReply &reply) { return reply.json()["error"].toString(); }
	QJsonObject transitionState() const { return state()["transition"].toObject(); }
	// After a cancelled or lapsed hold OBS 29 goes on naming the preview its
	// program scene, to obs-websocket too; the snapshot says what OBS says.
	void expectProgramAsObsReportsIt() const
	{
		EXPECT_TRUE(waitUntil([this] { return state()["programScene"] == QJsonValue(programScene()); }, 4000))
			<< "snapshot " << state()["programScene"].toString().toStdString() << ", OBS "
			<< programScene().toStdString();
	}
	void expectScenesChangeAgain();

	static inline ObsSession *obs = nullptr;
	static inline ObsWebSocket *observer = nullptr;
	const TabletClient tablet{tabletPort};
	QString session;
};

TEST_F(TbarE2E, MovedToTheEndThePreviewBecomesProgram)
{
	begin();
	move(0.5, 512);
	const HttpReply end = tbar("end", {{"position", 1.0}});
	ASSERT_EQ(end.status, 200) << end.body.toStdString();
	EXPECT_EQ(end.json()["outcome"], QJsonValue("complete"));
	EXPECT_EQ(end.json()["session"], QJsonValue(""));
	EXPECT_TRUE(waitUntil([this] { return programScene() == "Next"; }, 3000));
	EXPECT_TRUE(waitUntil([] { return tbarValue() == 0; }, 3000)) << "OBS puts its T-bar back after completing";
	EXPECT_EQ(error(tbar("keepAlive")), ended);
}

TEST_F(TbarE2E, EndAtHalfLeavesObsHalfWayAndTheSessionHeld)
{
	begin();
	const HttpReply end = tbar("end", {{"position", 0.5}});
	ASSERT_EQ(end.status, 200) << end.body.toStdString();
	EXPECT_EQ(end.json()["outcome"], QJsonValue("held"));
	EXPECT_EQ(end.json()["session"], QJsonValue(session));
	waitUntil([] { return false; }, fadeMs + 300);
	EXPECT_EQ(tbarValue(), 512) << "released half-way, OBS stays there";
	EXPECT_EQ(tbar("keepAlive").status, 200);

	const HttpReply cancel = tbar("cancel");
	EXPECT_EQ(cancel.json(), QJsonObject({{"outcome", "cancel"}, {"position", 0.0}}));
	EXPECT_TRUE(waitUntil([] { return tbarValue() == 0; }, 2000));
	expectProgramAsObsReportsIt();
}

TEST_F(TbarE2E, OperatorsDragEndsTheSessionAndKeepsObsTbar)
{
	EventStream stream(tabletPort);
	ASSERT_TRUE(stream.open());
	begin();
	move(0.3, 307);
	const int mark = stream.events().size();
	const qint64 dragged = nowMs();
	ASSERT_EQ(obs->helper("drag 600")["value"], QJsonValue(600));
	const int seen = stream.waitFor("state", 2000, mark, [](const QJsonObject &state) {
		const QJsonObject transition = state["transition"].toObject();
		return transition["position"] == QJsonValue(at(600));
	});
	ASSERT_GE(seen, 0);
	const qint64 delay = stream.events()[seen].at - dragged;
	std::printf("operator's drag reported to the tablet after %lld ms\n", static_cast<long long>(delay));
	// The watchdog looks every 100 ms; without it the drag would only show
	// at the next periodic refresh, seconds later. The bound leaves room for a
	// loaded two-core machine (the figure above is the measurement).
	EXPECT_LT(delay, 1000);
	EXPECT_EQ(error(tbar("keepAlive")), ended) << "the watchdog, not the request, ended it";
	waitUntil([] { return false; }, 500);
	EXPECT_EQ(tbarValue(), 600) << "OBS's T-bar is the operator's";
}

TEST_F(TbarE2E, TenSecondsOfSilencePutTheTbarBack)
{
	begin();
	move(0.4, 409);
	waitUntil([] { return false; }, 9000);
	EXPECT_EQ(tbarValue(), 409) << "held for 10 s";
	EXPECT_TRUE(waitUntil([] { return tbarValue() == 0; }, 2500));
	EXPECT_EQ(error(tbar("keepAlive")), ended);
	expectProgramAsObsReportsIt();
}

TEST_F(TbarE2E, TransitionSelectChangesObsTransition)
{
	const int mark = observer->events().size();
	const HttpReply reply = tablet.command({{"action", "transitionSelect"}, {"name", "Cut"}});
	ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
	EXPECT_EQ(reply.json()["name"], QJsonValue("Cut"));
	EXPECT_GE(observer->waitForEvent("CurrentSceneTransitionChanged", 3000, mark,
					 [](const QJsonObject &data) { return data["transitionName"] == QJsonValue("Cut"); }),
		  0);
	EXPECT_EQ(observer->request("GetCurrentSceneTransition").data["transitionName"], QJsonValue("Cut"));
	EXPECT_EQ(state()["transition"].toObject()["name"], QJsonValue("Cut"));
	ASSERT_EQ(tablet.command({{"action", "transitionSelect"}, {"name", "Fade"}}).status, 200);
}

TEST_F(TbarE2E, SelectWaitsForARunningFade)
{
	ASSERT_TRUE(observer->request("SetCurrentSceneTransitionDuration", {{"transitionDuration", 2000}}).ok);
	ASSERT_EQ(tablet.command({{"action", "auto"}}).status, 200);
	// OBS starts the fade's clock at its next video frame.
	waitUntil([] { return false; }, 200);
	const HttpReply refused = tablet.command({{"action", "transitionSelect"}, {"name", "Cut"}});
	EXPECT_EQ(error(refused), "Finish the current transition before changing its type.");
	waitUntil([] { return false; }, 2500);
	ASSERT_TRUE(observer->request("SetCurrentSceneTransitionDuration", {{"transitionDuration", fadeMs}}).ok);
	EXPECT_EQ(observer->request("GetCurrentSceneTransition").data["transitionName"], QJsonValue("Fade"));
}

// Scene changes of a tablet go through, and OBS really makes them: the
// other scene becomes program by "auto", then by the T-bar.
void TbarE2E::expectScenesChangeAgain()
{
	for (const bool byTbar : {false, true}) {
		const QString other = programScene() == "Live" ? "Next" : "Live";
		const HttpReply preview = tablet.command({{"action", "scene"}, {"name", other}});
		EXPECT_EQ(preview.status, 200) << preview.body.toStdString();
		if (byTbar) {
			begin();
			move(0.5, 512);
			EXPECT_EQ(tbar("end", {{"position", 1.0}}).json()["outcome"], QJsonValue("complete"));
		} else {
			const HttpReply automatic = tablet.command({{"action", "auto"}});
			EXPECT_EQ(automatic.status, 200) << automatic.body.toStdString();
		}
		EXPECT_TRUE(waitUntil([&] { return programScene() == other; }, 3000)) << (byTbar ? "T-bar" : "auto");
		// OBS's fade ends.
		waitUntil([] { return false; }, 1200);
	}
}

// The operator switches to Cut while a tablet holds the fade half-way, then
// puts OBS's T-bar back: the fade keeps the hold's time without running, and
// choosing it again must not lock everyone out.
TEST_F(TbarE2E, FadeTakenAwayDuringAHoldComesBackIdle)
{
	begin();
	move(0.45, 460);
	waitUntil([] { return false; }, 1000);
	ASSERT_TRUE(observer->request("SetCurrentSceneTransition", {{"transitionName", "Cut"}}).ok);
	ASSERT_EQ(obs->helper("drag 0")["value"], QJsonValue(0));
	ASSERT_TRUE(waitUntil([this] { return transitionState()["name"] == QJsonValue("Cut"); }, 3000));
	const HttpReply fade = tablet.command({{"action", "transitionSelect"}, {"name", "Fade"}});
	ASSERT_EQ(fade.status, 200) << fade.body.toStdString();
	EXPECT_EQ(fade.json()["busy"], QJsonValue(false)) << fade.body.toStdString();
	waitUntil([] { return false; }, 1000);
	EXPECT_EQ(transitionState()["busy"], QJsonValue(false));
	expectScenesChangeAgain();
}

// The sequence reported before tablets were locked out for minutes: Cut
// current, a T-bar run over the scene already on program ends at 1.0, Studio
// Mode is asked for again and the fade chosen right after. OBS runs that
// T-bar's fade from the scene to a copy of it and eases it to its end for
// about a second, and both commands are refused until then, as they should.
TEST_F(TbarE2E, TbarOverTheProgramSceneWithCutCurrent)
{
	const auto acceptedSoon = [this](const QJsonObject &command) {
		return waitUntil([&] { return tablet.command(command).status == 200; }, 5000);
	};
	ASSERT_EQ(tablet.command({{"action", "transitionSelect"}, {"name", "Cut"}}).status, 200);
	ASSERT_TRUE(observer->request("SetCurrentPreviewScene", {{"sceneName", "Live"}}).ok);
	ASSERT_TRUE(waitUntil([this] { return state()["previewScene"] == QJsonValue("Live"); }, 3000));
	begin();
	move(0.45, 460);
	ASSERT_EQ(tbar("end", {{"position", 1.0}}).json()["outcome"], QJsonValue("complete"));
	ASSERT_TRUE(acceptedSoon({{"action", "studio"}, {"enabled", true}}));
	waitUntil([] { return false; }, 20);
	ASSERT_TRUE(acceptedSoon({{"action", "transitionSelect"}, {"name", "Fade"}}));
	EXPECT_TRUE(waitUntil([this] { return transitionState()["busy"] == QJsonValue(false); }, 3000));
	expectScenesChangeAgain();
}

TEST_F(TbarE2E, StudioModeOffDuringASession)
{
	begin();
	move(0.3, 307);
	ASSERT_TRUE(observer->request("SetStudioModeEnabled", {{"studioModeEnabled", false}}).ok);
	EXPECT_TRUE(waitUntil([this] { return state()["transition"].toObject()["available"] == QJsonValue(false); },
			      2000));
	waitUntil([] { return false; }, 500);
	ASSERT_TRUE(obs->running()) << obs->logTail().toStdString();
	EXPECT_EQ(error(tbar("keepAlive")), noTbar);
	ASSERT_TRUE(observer->request("SetStudioModeEnabled", {{"studioModeEnabled", true}}).ok);
	ASSERT_TRUE(waitUntil([this] { return state()["transition"].toObject()["available"] == QJsonValue(true); },
			      3000));
	EXPECT_EQ(error(tbar("keepAlive")), ended) << "the session is gone";
}

TEST_F(TbarE2E, SceneAndAutoWaitForTheHolder)
{
	begin();
	const QString finishFirst = "Finish the current transition first";
	EXPECT_EQ(error(tablet.command({{"action", "scene"}, {"name", "Next"}, {"direct", true}})), finishFirst);
	EXPECT_EQ(error(tablet.command({{"action", "auto"}})), finishFirst);
	EXPECT_EQ(programScene(), "Live");
	EXPECT_EQ(tbar("cancel").status, 200);
	const HttpReply automatic = tablet.command({{"action", "auto"}});
	EXPECT_EQ(automatic.status, 200) << automatic.body.toStdString();
	EXPECT_TRUE(waitUntil([this] { return programScene() == "Next"; }, 3000));
}

} // namespace
