// The tablet's hold of OBS's T-bar against real libobs transitions and a
// stand-in for OBS's main window and frontend.

#include "fake-frontend.h"
#include "obs-fixture.h"
#include "transition-control.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QJsonArray>

#include <functional>
#include <memory>

namespace {

const QString ended = "This manual transition ended or changed. Move the T-bar again.";
const QString changedOnComputer = QString::fromUtf8("OBS’s transition was changed on the computer.");
const QString noTbar = "Enable Studio Mode and update the Tavren plugin to use the T-bar.";
const QString otherDevice = "Another device is controlling this transition.";
const QString selectBusy = "Finish the current transition before changing its type.";

template<typename Case> std::string caseName(const ::testing::TestParamInfo<Case> &each)
{
	return each.param.name;
}

// The fraction a reply carries for a slider value: 1023 gives 1.0 and 409 gives about 0.3998, not
// the 0.4 that was asked for.
double at(int value)
{
	return value / 1023.0;
}

// A request of the tablet "tablet-1" within its session.
QJsonObject request(const QString &session, const QString &phase, const QJsonValue &position = QJsonValue::Undefined)
{
	QJsonObject command{{"phase", phase}, {"session", session}, {"owner", "tablet-1"}};
	// Only an undefined position leaves the key out. A default QJsonValue() is null, so the
	// "keepAlive" and "cancel" steps of the session table send an explicit null.
	if (!position.isUndefined())
		command["position"] = position;
	return command;
}

// Gives each test a running TransitionControl on a fresh window and frontend, with Studio Mode on
// and Fade and Cut to choose from. Tests usually call begin(), which stores the session, and then
// build further commands with step().
class TransitionControlTest : public BridgeTest {
protected:
	void SetUp() override
	{
		BridgeTest::SetUp();
		// The frontend is one shared instance, so whatever an earlier test left in it has to go
		// before this test's window and mode are set.
		frontend.reset();
		frontend.mainWindow = &window->window;
		frontend.studioMode = true;
		// The order matters: tests take transitions.front() as Fade and transitions.back() as Cut.
		ASSERT_TRUE(frontend.addTransition("fade_transition", "Fade"));
		ASSERT_TRUE(frontend.addTransition("cut_transition", "Cut"));
		control = std::make_unique<TransitionControl>();
		control->changed = [this] { ++changes; };
		control->start();
	}

	void TearDown() override
	{
		// The control goes first, while the window and frontend it works on still exist. The count
		// is read afterwards, so T-bar calls made during its destruction are checked too.
		control.reset();
		window.reset();
		EXPECT_EQ(frontend.callsOutsideStudioMode, 0) << "a T-bar call outside Studio Mode crashes OBS";
		frontend.reset();
		BridgeTest::TearDown();
	}

	// Exceptions pass through, so an unexpected refusal fails the test instead of going unnoticed;
	// use refusal() where one is expected.
	QJsonObject run(QJsonObject command) { return control->command(command); }

	// The refusal's message; empty when the command was accepted.
	QString refusal(const QJsonObject &command)
	{
		try {
			control->command(command);
		} catch (const std::exception &error) {
			return QString::fromUtf8(error.what());
		}
		return QString();
	}

	// Sends no session id, so a call while the same owner holds the T-bar starts a new session.
	// The new id replaces the stored one, and step() uses it from then on.
	QJsonObject begin(const QJsonValue &owner = "tablet-1")
	{
		QJsonObject command{{"phase", "begin"}};
		if (!owner.isUndefined())
			command["owner"] = owner;
		const QJsonObject reply = run(command);
		session = reply["session"].toString();
		return reply;
	}

	QJsonObject step(const QString &phase, const QJsonValue &position = QJsonValue::Undefined) const
	{
		return request(session, phase, position);
	}

	// Sends a real keepAlive for the stored session; a refusal for whatever reason counts as not
	// held.
	bool held() { return refusal(step("keepAlive")).isEmpty(); }

	FakeFrontend &frontend = FakeFrontend::instance();
	std::unique_ptr<StandInWindow> window = std::make_unique<StandInWindow>();
	std::unique_ptr<TransitionControl> control;
	QString session;
	int changes = 0;
};

TEST(TbarRules, FractionsBecomeSliderValuesHalvesAwayFromZero)
{
	EXPECT_EQ(tbar::sliderValue(0.0), 0);
	EXPECT_EQ(tbar::sliderValue(0.5), 512);
	EXPECT_EQ(tbar::sliderValue(0.9), 921);
	EXPECT_EQ(tbar::sliderValue(0.1), 102);
	EXPECT_EQ(tbar::sliderValue(1.0), 1023);
	EXPECT_EQ(tbar::endOutcome(921), "complete");
	EXPECT_EQ(tbar::endOutcome(920), "held");
	EXPECT_EQ(tbar::endOutcome(103), "held");
	EXPECT_EQ(tbar::endOutcome(102), "cancel");
	// The class property is a list of words separated by spaces; one whole word must match,
	// including its case.
	EXPECT_TRUE(tbar::hasTbarClass("slider-tbar"));
	EXPECT_TRUE(tbar::hasTbarClass("wide  slider-tbar"));
	EXPECT_FALSE(tbar::hasTbarClass("slider-tbar-x"));
	EXPECT_FALSE(tbar::hasTbarClass("Slider-tbar"));
	EXPECT_FALSE(tbar::hasTbarClass(""));
}

// One session: the steps after "begin", then what the last reply and OBS's
// T-bar show.
struct SessionCase {
	// Becomes part of the test's name, so it must be unique in its table and hold only letters,
	// digits and underscores.
	const char *name;
	QList<QPair<QString, QJsonValue>> steps;
	QString outcome;         // of the last step; empty for "keepAlive"
	int replyValue;          // the last reply's position as a slider value
	// A step that writes nothing adds no entry, so an empty list means OBS's T-bar was never
	// touched.
	QList<int> written;      // OBS's T-bar positions set, in order
	int releases;            // OBS's T-bar releases
	bool stillHeld;
};

std::vector<SessionCase> sessionCases()
{
	return {
		{"MoveHalfRoundsUp", {{"move", 0.5}}, "held", 512, {512}, 0, true},
		{"EndNinetyCompletes", {{"move", 0.5}, {"end", 0.9}}, "complete", 921, {512, 921}, 1, false},
		{"EndTenthCancels", {{"move", 0.3}, {"end", 0.1}}, "cancel", 102, {307, 102}, 1, false},
		{"EndHalfReleasesAndHolds", {{"end", 0.5}}, "held", 512, {512}, 1, true},
		{"MoveOnAfterHalfEnd", {{"end", 0.5}, {"move", 0.6}}, "held", 614, {512, 614}, 1, true},
		{"FirstMoveToZeroWritesNothing", {{"move", 0.0}}, "held", 0, {}, 0, true},
		{"MoveBackToZeroWrites", {{"move", 0.3}, {"move", 0.0}}, "held", 0, {307, 0}, 0, true},
		{"EndUntouchedCancelsWithoutRelease", {{"end", 0.0}}, "cancel", 0, {}, 0, false},
		{"EndFullCompletes", {{"end", 1.0}}, "complete", 1023, {1023}, 1, false},
		{"KeepAliveGivesLastWritten", {{"move", 0.4}, {"keepAlive", QJsonValue()}}, "", 409, {409}, 0, true},
		{"CancelResetsAndReleases", {{"move", 0.4}, {"cancel", QJsonValue()}}, "cancel", 0, {409, 0}, 1, false},
		{"CancelUntouchedLeavesObs", {{"cancel", QJsonValue()}}, "cancel", 0, {}, 0, false},
	};
}

class SessionTable : public TransitionControlTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionTable, StepsMoveObsTbar)
{
	const SessionCase &test = GetParam();
	int sliderSignals = 0;
	// Counts the slider's own change signal: its value has to follow each written position without
	// that signal being sent.
	QObject::connect(window->tbar, &QSlider::valueChanged, [&] { ++sliderSignals; });
	begin();
	QJsonObject reply;
	for (const auto &each : test.steps)
		reply = run(step(each.first, each.second));

	if (!test.outcome.isEmpty()) {
		EXPECT_EQ(reply["outcome"].toString(), test.outcome);
	}
	// A missing position reads as -1, which matches no expected value, so it can't pass for a
	// T-bar at 0.
	EXPECT_DOUBLE_EQ(reply["position"].toDouble(-1), at(test.replyValue));
	EXPECT_EQ(frontend.tbarPositions, test.written);
	EXPECT_EQ(frontend.releases, test.releases);
	EXPECT_EQ(window->tbar->value(), test.written.isEmpty() ? 0 : test.written.last());
	EXPECT_EQ(sliderSignals, 0) << "OBS's own slider handlers ran";
	const bool over = test.outcome == "complete" || test.outcome == "cancel";
	// The reply to a cancel has no session key at all. Other replies have one, and it is an empty
	// string once an end has completed or cancelled the transition.
	EXPECT_EQ(reply.contains("session"), test.steps.last().first != "cancel");
	if (reply.contains("session")) {
		EXPECT_EQ(reply["session"], QJsonValue(over ? QString() : session));
	}
	// Comes last because it sends a command of its own, after the reply and the T-bar have been
	// checked.
	EXPECT_EQ(held(), test.stillHeld);
}

INSTANTIATE_TEST_SUITE_P(Phases, SessionTable, ::testing::ValuesIn(sessionCases()),
			 caseName<SessionCase>);

struct RefusalCase {
	const char *name;
	// A function rather than a finished command, because the session id is known only after the
	// test has begun its session.
	std::function<QJsonObject(const QString &session)> command;
	QString error;
};

class RefusalTable : public TransitionControlTest, public ::testing::WithParamInterface<RefusalCase> {};

std::vector<RefusalCase> refusalCases()
{
	const auto stepOf = [](const QString &phase, const QJsonValue &position) {
		return [phase, position](const QString &session) { return request(session, phase, position); };
	};
	// Starts from a valid move and replaces a single key, so only that key can cause the refusal.
	const auto with = [](const char *key, const QJsonValue &value) {
		return [key, value](const QString &session) {
			QJsonObject command = request(session, "move", 0.5);
			command[key] = value;
			return command;
		};
	};
	const auto fixed = [](const QJsonObject &command) { return [command](const QString &) { return command; }; };
	// The limits apply to the fraction itself: 1.0001 times 1023 is 1023.1, which would round to
	// the valid 1023, yet it is refused.
	return {
		{"PositionAsText", stepOf("move", "0.5"), "Choose a T-bar position."},
		{"PositionMissing", stepOf("end", QJsonValue::Undefined), "Choose a T-bar position."},
		{"PositionAboveOne", stepOf("move", 1.0001), "Choose a T-bar position between its two ends."},
		{"PositionBelowZero", stepOf("move", -0.01), "Choose a T-bar position between its two ends."},
		{"UnknownPhase", stepOf("jump", 0.5), "Choose a valid T-bar action."},
		{"MissingPhase", stepOf("", 0.5), "Choose a valid T-bar action."},
		{"WrongSession", with("session", "other"), ended},
		{"SessionNotText", with("session", 7), ended},
		{"WrongOwner", with("owner", "tablet-2"), ended},
		{"OtherOwnerBegins", fixed({{"phase", "begin"}, {"owner", "tablet-2"}}), otherDevice},
		{"SameOwnerOutdatedSession", fixed({{"phase", "begin"}, {"owner", "tablet-1"}, {"session", "old"}}),
		 otherDevice},
		{"SelectWhileHeld", fixed({{"phase", "select"}, {"name", "Cut"}}), selectBusy},
	};
}

// Each refused command arrives while a session holds the T-bar at 307. The session must survive
// it, with no further position written and no release.
TEST_P(RefusalTable, RefusedAndStateKept)
{
	begin();
	run(step("move", 0.3));
	EXPECT_EQ(refusal(GetParam().command(session)), GetParam().error);
	EXPECT_TRUE(held());
	EXPECT_EQ(frontend.tbarPositions, QList<int>{307});
	EXPECT_EQ(frontend.releases, 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTable, ::testing::ValuesIn(refusalCases()),
			 caseName<RefusalCase>);

// An owner must be text of 1 to 100 characters: 101 characters, empty, missing and a number are
// all refused alike.
TEST_F(TransitionControlTest, OwnerLengthDecidesBegin)
{
	const QString reconnect = "Reconnect the tablet before using the T-bar.";
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", QString(101, 'o')}}), reconnect);
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", ""}}), reconnect);
	EXPECT_EQ(refusal({{"phase", "begin"}}), reconnect);
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", 5}}), reconnect);
	// With no session held, an unknown session id is no obstacle and begin simply starts a new
	// one.
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", "tablet-2"}, {"session", "x"}}), QString())
		<< "a refused owner left no session behind";
	// Ends the session of tablet-2, which would otherwise make the next begin fail as coming from
	// another device.
	control->stop();
	control->start();
	const QJsonObject reply = run({{"phase", "begin"}, {"owner", QString(100, 'o')}});
	EXPECT_FALSE(reply["session"].toString().isEmpty());
	EXPECT_EQ(reply["position"], QJsonValue(0.0));
}

TEST_F(TransitionControlTest, HolderResumesAndSameOwnerStartsOver)
{
	begin();
	run(step("move", 0.4));
	const QString first = session;
	// Naming the current session resumes it: same id, last written position, and nothing new sent
	// to OBS.
	const QJsonObject resumed = run({{"phase", "begin"}, {"owner", "tablet-1"}, {"session", first}});
	EXPECT_EQ(resumed, QJsonObject({{"session", first}, {"position", at(409)}}));
	EXPECT_EQ(frontend.tbarPositions, QList<int>{409});

	// Without the session id the same owner gets a new session. The old one had written 409, so it
	// is first set back to 0 and released.
	const QJsonObject restarted = begin();
	EXPECT_NE(session, first);
	EXPECT_EQ(restarted["position"], QJsonValue(0.0));
	EXPECT_EQ(frontend.tbarPositions, (QList<int>{409, 0})) << "the old session was reset";
	EXPECT_EQ(frontend.releases, 1);
	EXPECT_TRUE(held());
}

TEST_F(TransitionControlTest, BeginRefusedWhileObsIsBusy)
{
	// A slider away from 0 with no session counts as a transition already under way.
	window->tbar->setValue(300);
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", "tablet-1"}}), "Wait for the current OBS transition to finish.");
	// Back to 0, so that the next refusal can come only from the dialog.
	window->tbar->setValue(0);
	QDialog dialog;
	dialog.setWindowModality(Qt::ApplicationModal);
	// Shown without exec(), which would block here until the dialog closed.
	dialog.show();
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", "tablet-1"}}), "Finish the open OBS dialog before using the T-bar.");
	dialog.hide();
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", "tablet-1"}}), QString());
}

TEST_F(TransitionControlTest, TenSecondsOfSilenceResetTheTbar)
{
	begin();
	run(step("move", 0.4));
	// The two waits add up to 10.3 seconds, leaving 0.5 seconds before the limit and 0.3 after it
	// for timers to run late.
	pump(9500);
	EXPECT_TRUE(frontend.tbarPositions == QList<int>{409}) << "still held before 10 s";
	pump(800);
	EXPECT_EQ(frontend.tbarPositions, (QList<int>{409, 0}));
	EXPECT_EQ(frontend.releases, 1);
	EXPECT_EQ(refusal(step("keepAlive")), ended);
}

// Something on the computer takes the T-bar over: the session is forgotten
// within one watchdog step and OBS's T-bar is left as it is.
struct TakeOver {
	const char *name;
	std::function<void(FakeFrontend &, StandInWindow &)> act;
	// What the status must report afterwards: true if a T-bar could still be used for a new
	// session, false if Studio Mode or a single usable slider is gone.
	bool available;
};

class TakeOverTable : public TransitionControlTest, public ::testing::WithParamInterface<TakeOver> {};

TEST_P(TakeOverTable, SessionForgottenAndObsLeftAlone)
{
	begin();
	run(step("move", 0.4));
	GetParam().act(frontend, *window);
	// Lets the watchdog run; no command is sent before it, so the loss is noticed without the
	// tablet's help.
	pump(150);
	EXPECT_EQ(frontend.tbarPositions, QList<int>{409});
	EXPECT_EQ(frontend.releases, 0);
	// An unusable T-bar is reported ahead of the ended session, so those cases expect the other
	// message.
	EXPECT_EQ(refusal(step("keepAlive")), frontend.studioMode && GetParam().available ? ended : noTbar);
	EXPECT_EQ(control->status()["available"], QJsonValue(GetParam().available));
	// With a session still remembered, stop would write 0 and release, as it does after an
	// ordinary move. The unchanged list shows there was none.
	control->stop();
	EXPECT_EQ(frontend.tbarPositions, QList<int>{409}) << "stop found no session";
}

INSTANTIATE_TEST_SUITE_P(
	Computer, TakeOverTable,
	::testing::Values(
		TakeOver{"OperatorMovesSlider", [](FakeFrontend &, StandInWindow &w) { w.tbar->setValue(600); }, true},
		TakeOver{"ProfileChanged", [](FakeFrontend &f, StandInWindow &) { f.profile = "Other"; }, true},
		TakeOver{"CollectionChanged", [](FakeFrontend &f, StandInWindow &) { f.collection = "Other"; }, true},
		TakeOver{"TransitionChanged",
			 [](FakeFrontend &f, StandInWindow &) { f.current = f.transitions.back(); }, true},
		TakeOver{"StudioModeOff", [](FakeFrontend &f, StandInWindow &) { f.studioMode = false; }, false},
		TakeOver{"SliderGone", [](FakeFrontend &, StandInWindow &w) { delete w.tbar; }, false},
		TakeOver{"SecondMarkedSlider",
			 [](FakeFrontend &, StandInWindow &w) {
				 // The first slider is still marked by its themeID, so two now qualify and neither
				 // is used. The window owns this one and deletes it.
				 auto *second = new QSlider(&w.window);
				 second->setRange(0, 1023);
				 second->setProperty("class", "slider-tbar");
			 },
			 false}),
	caseName<TakeOver>);

TEST_F(TransitionControlTest, ChangeSeenByARequestBeforeTheWatchdog)
{
	begin();
	run(step("move", 0.4));
	window->tbar->setValue(700);
	// No event loop runs after the slider moves, so the command itself must notice 700 instead of
	// the written 409. This first refusal names the cause and drops the session; the next one only
	// says that it ended.
	EXPECT_EQ(refusal(step("move", 0.5)), changedOnComputer);
	EXPECT_EQ(refusal(step("keepAlive")), ended);
	EXPECT_EQ(frontend.tbarPositions, QList<int>{409});
	EXPECT_EQ(frontend.releases, 0);
}

struct Marking {
	const char *name;
	std::function<void(QSlider &)> mark;
	bool found;
};

class MarkingTable : public TransitionControlTest, public ::testing::WithParamInterface<Marking> {};

// Status and begin must agree on whether the slider is usable.
TEST_P(MarkingTable, SliderFoundOnlyWhenMarkedOnceWithTheRange)
{
	GetParam().mark(*window->tbar);
	EXPECT_EQ(control->status()["available"], QJsonValue(GetParam().found));
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", "tablet-1"}}), GetParam().found ? QString() : noTbar);
}

INSTANTIATE_TEST_SUITE_P(
	Slider, MarkingTable,
	::testing::Values(Marking{"ThemeIdOfObs29And30", [](QSlider &) {}, true},
			  Marking{"ClassWordOfObs31",
				  [](QSlider &s) {
					  // Setting an invalid QVariant removes the dynamic property, leaving the
					  // class as the only mark.
					  s.setProperty("themeID", QVariant());
					  s.setProperty("class", "slider-tbar wide");
				  },
				  true},
			  Marking{"ClassWithoutTheWordOverridesThemeId",
				  [](QSlider &s) { s.setProperty("class", "slider"); }, false},
			  Marking{"OtherRange", [](QSlider &s) { s.setRange(0, 100); }, false},
			  Marking{"Unmarked", [](QSlider &s) { s.setProperty("themeID", QVariant()); }, false}),
	caseName<Marking>);

TEST_F(TransitionControlTest, StopResetsAWrittenSessionOnlyInStudioMode)
{
	begin();
	run(step("move", 0.4));
	control->stop();
	EXPECT_EQ(frontend.tbarPositions, (QList<int>{409, 0}));
	EXPECT_EQ(frontend.releases, 1);
	// While stopped, every phase tried here is refused with this message, even select, which needs
	// no session.
	EXPECT_EQ(refusal(step("keepAlive")), "OBS is not ready for transitions.");
	EXPECT_EQ(refusal({{"phase", "select"}, {"name", "Cut"}}), "OBS is not ready for transitions.");

	control->start();
	begin();
	run(step("move", 0.4));
	// Studio Mode ends before the watchdog can see it, so stop still has a written session but
	// must not touch the T-bar. Only the new 409 is added, with no 0 and no second release.
	frontend.studioMode = false;
	control->stop();
	EXPECT_EQ(frontend.tbarPositions, (QList<int>{409, 0, 409}));
	EXPECT_EQ(frontend.releases, 1);
}

TEST_F(TransitionControlTest, StudioModeOffAllowsOnlySelect)
{
	frontend.studioMode = false;
	// Shows that the slider's value is ignored outside Studio Mode: the status still gives
	// position 0.
	window->tbar->setValue(500);
	const QJsonObject status = control->status();
	EXPECT_EQ(status["position"], QJsonValue(0.0));
	EXPECT_EQ(status["available"], QJsonValue(false));
	EXPECT_EQ(refusal({{"phase", "begin"}, {"owner", "tablet-1"}}), noTbar);
	EXPECT_EQ(refusal({{"phase", "keepAlive"}}), noTbar);
	const QJsonObject selected = run({{"phase", "select"}, {"name", "Cut"}});
	EXPECT_EQ(selected["name"], QJsonValue("Cut"));
	EXPECT_EQ(frontend.current.Get(), frontend.transitions.back().Get());
	// The event loop has not run in this test, so the report comes from select itself.
	EXPECT_EQ(changes, 1);
}

TEST_F(TransitionControlTest, SelectUnknownTransition)
{
	EXPECT_EQ(refusal({{"phase", "select"}, {"name", "Swipe"}}), "That transition is no longer available in OBS.");
	// A missing name is refused just like an unknown one, and the current transition stays.
	EXPECT_EQ(refusal({{"phase", "select"}}), "That transition is no longer available in OBS.");
	EXPECT_EQ(frontend.current.Get(), frontend.transitions.front().Get());
	EXPECT_EQ(changes, 0);
}

TEST_F(TransitionControlTest, StatusDescribesTransitionsAndTbar)
{
	// Moved without a session, so manualActive and busy follow from the slider alone.
	window->tbar->setValue(256);
	const QJsonObject status = control->status();
	const QJsonArray items{QJsonObject{{"name", "Fade"}, {"kind", "fade_transition"}, {"fixed", false}},
			       QJsonObject{{"name", "Cut"}, {"kind", "cut_transition"}, {"fixed", true}}};
	// Compares the whole object, so a key added to the status fails here until it is listed.
	EXPECT_EQ(status, QJsonObject({{"items", items},
				       {"name", "Fade"},
				       {"duration", 300},
				       {"position", at(256)},
				       {"manualActive", true},
				       {"busy", true},
				       {"available", true}}));
	window->tbar->setValue(0);
	// Without a current transition the T-bar is unavailable, even though Studio Mode is on and the
	// slider is in place.
	frontend.current = OBSSource();
	EXPECT_EQ(control->status()["name"], QJsonValue(""));
	EXPECT_EQ(control->status()["available"], QJsonValue(false));
	EXPECT_EQ(control->status()["manualActive"], QJsonValue(false));
}

TEST_F(TransitionControlTest, ChangesReportedByWatchdogEndAndCancel)
{
	// Lets the reports that follow start() pass, so the later counts are relative to a quiet
	// state.
	pump(150);
	const int settled = changes;
	begin();
	EXPECT_EQ(changes, settled) << "begin reports through the watchdog";
	pump(150);
	EXPECT_EQ(changes, settled + 1);
	run(step("move", 0.3));
	pump(150);
	EXPECT_EQ(changes, settled + 2);
	// 0.5 keeps the session held, so the cancel below still has something to end. Both report
	// before they return, as no event loop runs in between.
	run(step("end", 0.5));
	EXPECT_EQ(changes, settled + 3);
	run(step("cancel"));
	EXPECT_EQ(changes, settled + 4);
	pump(150);
	EXPECT_EQ(changes, settled + 5) << "the watchdog reports the end once more";
	// With nothing new to tell, the watchdog stays silent.
	pump(150);
	EXPECT_EQ(changes, settled + 5);
}

} // namespace
