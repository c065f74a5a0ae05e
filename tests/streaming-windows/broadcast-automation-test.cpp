// OBS's broadcast window described, opened and filled for the tablet.

#include "broadcast-stand-in.h"
#include "streaming-fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

using namespace streaming;

namespace {

// Rich text as the rows hold it, with a tag, a line break and an entity, so the tests can check
// that the tablet receives plain text: "&amp;" must arrive as "&" and <br/> as a new line.
const QStringList rows{"<b>Morning show</b><br/>Tomorrow 09:00", "<b>Evening &amp; news</b><br/>Today 18:00"};

// A complete request for a new broadcast that passes the checks for an ordinary title. Tests
// change single members of it, so a refusal can be traced to that one change. The empty
// scheduledTime is acceptable because checkScheduledLater is false.
QJsonObject fields(const QString &title)
{
	return {{"title", title},
		{"description", "About the show"},
		{"privacyBox", "unlisted"},
		{"categoryBox", "27"},
		{"latencyBox", "low"},
		{"checkScheduledLater", false},
		{"checkAutoStart", true},
		{"checkAutoStop", true},
		{"checkDVR", false},
		{"check360Video", false},
		{"checkRememberSettings", false},
		{"madeForKids", "no"},
		{"scheduledTime", ""}};
}

} // namespace

class BroadcastWindowTest : public StreamingWindowsTest {
protected:
	void SetUp() override
	{
		StreamingWindowsTest::SetUp();
		// The broadcast window opens only for a YouTube service; OpeningForAnotherServiceIsRefused
		// replaces this one to show the refusal.
		frontend.setService("rtmp_common",
				    R"({"service": "YouTube - RTMPS", "server": "rtmps://a.rtmps.youtube.com:443/live2"})");
		standIn.rows = rows;
		standIn.loading = true;
		installBroadcastButton(window, &standIn);
	}

	QJsonObject description() { return streaming->command({{"operation", "status"}}).value("broadcast").toObject(); }
	QDialog *broadcastWindow() { return findDialog(window, "OBSYoutubeActions"); }

	// Opens OBS's broadcast window from the tablet and runs `body` inside
	// its event loop; a window still open afterwards is closed.
	void whileOpen(const std::function<void()> &body)
	{
		bool ran = false;
		QTimer watch;
		// Waits until the window exists and the opening job is no longer running, then calls body
		// once.
		QObject::connect(&watch, &QTimer::timeout, [&] {
			if (ran || !broadcastWindow() || job().value("status") == "running")
				return;
			// Set before body runs, because body may process events itself and a further timeout
			// would otherwise start it a second time.
			ran = true;
			body();
			// Looked up again because body may have closed the window, as a successful save does.
			// A window left open would keep its event loop going and the wait below would time
			// out.
			if (QDialog *open = broadcastWindow())
				open->reject();
		});
		watch.start(10);
		// The command has to answer while the job is still running; the window is then served by
		// the pumping that follows.
		EXPECT_EQ(run({{"operation", "openBroadcast"}}).value("operation").toObject().value("status"), "running");
		EXPECT_TRUE(pumpUntil([&] { return ran && !broadcastWindow(); }, 5000));
	}

	QJsonObject prepare(const QJsonObject &request)
	{
		QJsonObject full = request;
		full["operation"] = "prepareBroadcast";
		// Fills in the current session only when the request has none, so that a test can pass an
		// outdated one on purpose.
		if (!full.contains("session"))
			full["session"] = description().value("session");
		return runJob(full);
	}

	BroadcastButtonStandIn standIn;
};

// Checks the description in three states: closed, open, and opened a second time. Row ids and the
// session must survive a click on a row, yet differ in the next window, so that a tablet holding
// old ids cannot pick a row by mistake.
TEST_F(BroadcastWindowTest, DescriptionListsRowsFieldsAndChoicesWithStableIds)
{
	const QJsonObject closed = description();
	// QJsonObject returns its keys sorted, hence the alphabetical order here. A closed window
	// offers no rows or fields.
	EXPECT_EQ(closed.keys(), (QStringList{"open", "opening", "session"}));
	EXPECT_FALSE(closed.value("open").toBool());
	QJsonArray firstIds;
	QString firstSession;
	whileOpen([&] {
		EXPECT_EQ(job().value("status"), "complete");
		const QJsonObject seen = description();
		EXPECT_TRUE(seen.value("open").toBool());
		EXPECT_TRUE(seen.value("loading").toBool());
		EXPECT_EQ(seen.value("tab"), "create");
		EXPECT_FALSE(seen.value("canPrepare").toBool());
		EXPECT_FALSE(seen.value("blocked").toBool());
		const QJsonArray events = seen.value("events").toArray();
		ASSERT_EQ(events.size(), 2);
		EXPECT_EQ(events[0].toObject().value("text"), "Morning show\nTomorrow 09:00");
		EXPECT_EQ(events[1].toObject().value("text"), "Evening & news\nToday 18:00");
		EXPECT_FALSE(events[0].toObject().value("selected").toBool());
		const QJsonObject values = seen.value("fields").toObject();
		EXPECT_EQ(values.value("privacyBox"), "public");
		// Empty means that neither answer has been chosen; the request must bring one, as the
		// "kids unset" case below shows.
		EXPECT_EQ(values.value("madeForKids"), "");
		EXPECT_EQ(values.value("checkDVR"), false);
		EXPECT_EQ(values.size(), 13);
		EXPECT_EQ(seen.value("latencyBox").toArray().at(2), (QJsonObject{{"id", "ultraLow"}, {"label", "Ultra low"}}));
		for (const QJsonValue &event : events)
			firstIds.append(event.toObject().value("id"));
		firstSession = seen.value("session").toString();

		// Selecting a row changes only its selected flag, so ids read before the click stay usable
		// after it.
		broadcastWindow()->findChildren<EventRow *>().at(1)->clicked();
		const QJsonObject again = description();
		QJsonArray ids;
		for (const QJsonValue &event : again.value("events").toArray())
			ids.append(event.toObject().value("id"));
		EXPECT_EQ(ids, firstIds);
		EXPECT_TRUE(again.value("events").toArray().at(1).toObject().value("selected").toBool());
		EXPECT_EQ(again.value("session"), firstSession);
	});
	whileOpen([&] {
		const QJsonObject reopened = description();
		EXPECT_NE(reopened.value("session"), firstSession);
		EXPECT_NE(reopened.value("events").toArray().at(0).toObject().value("id"), firstIds.at(0));
	});
}

// Sends one request after another to the same open window. Bad ones must fail with the message for
// their own mistake, and the window must stay open each time.
TEST_F(BroadcastWindowTest, PrepareRefusesBadRequestsBeforeSaving)
{
	// Keeps the window open on saving. Requests that pass the checks therefore fail too, but with
	// the unsaved text, which shows that they got as far as the save.
	standIn.saveCloses = false;
	auto with = [](const char *member, const QJsonValue &value) {
		QJsonObject changed = fields("Show");
		changed[member] = value;
		return changed;
	};
	const QString inPast = QDateTime::currentDateTime().addSecs(-60).toString(Qt::ISODate);
	// The same past time is used twice: with checkScheduledLater set it is refused, while in
	// pastIgnored, where the box is off, it must not matter.
	QJsonObject scheduledPast = with("checkScheduledLater", true);
	scheduledPast["scheduledTime"] = inPast;
	QJsonObject pastIgnored = fields("Show");
	pastIgnored["scheduledTime"] = inPast;
	// This title has 104 characters, 2 + 100 + 2, and is still accepted, so the limit of 100
	// applies after trimming. The description sits exactly on its limit of 5000.
	QJsonObject longest = with("title", "  " + QString(100, 'x') + "  ");
	longest["description"] = QString(5000, 'd');
	const QString titleText = "Enter a title (up to 100 characters) and a description of up to 5,000 characters.";
	const QString unsaved = "OBS could not prepare the broadcast. Check its message, then retry deliberately.";
	const struct {
		const char *name;
		QJsonObject request;
		QString error;
	} cases[] = {
		{"title 100, description 5000", {{"mode", "create"}, {"fields", longest}}, unsaved},
		{"title 101", {{"mode", "create"}, {"fields", with("title", QString(101, 'x'))}}, titleText},
		{"title blank", {{"mode", "create"}, {"fields", with("title", "   ")}}, titleText},
		{"description 5001", {{"mode", "create"}, {"fields", with("description", QString(5001, 'd'))}}, titleText},
		{"kids unset", {{"mode", "create"}, {"fields", with("madeForKids", "")}}, "Choose whether the broadcast is made for kids."},
		{"DVR as text", {{"mode", "create"}, {"fields", with("checkDVR", "true")}}, "Reload the broadcast options before saving."},
		{"past time", {{"mode", "create"}, {"fields", scheduledPast}}, "Choose a future broadcast date and time."},
		{"past time not scheduled", {{"mode", "create"}, {"fields", pastIgnored}}, unsaved},
		{"unknown privacy", {{"mode", "create"}, {"fields", with("privacyBox", "friends")}},
		 "That option is no longer available in OBS. Reload the broadcast setup."},
		{"unknown mode", {{"mode", "later"}, {"fields", fields("Show")}}, "Choose a new or existing broadcast."},
		{"unknown row", {{"mode", "existing"}, {"row", "not-a-row"}}, "That broadcast is no longer available. Reload the list."},
		{"old session", {{"mode", "create"}, {"fields", fields("Show")}, {"session", "an-older-window"}},
		 "Reload broadcast setup. Its OBS dialog changed or needs attention."},
	};
	whileOpen([&] {
		for (const auto &entry : cases) {
			SCOPED_TRACE(entry.name);
			const QJsonObject finished = prepare(entry.request);
			EXPECT_EQ(finished.value("status"), "failed");
			EXPECT_EQ(finished.value("error"), entry.error);
			EXPECT_TRUE(broadcastWindow());
		}
		// No failed request may leave its title behind in the summary.
		EXPECT_EQ(summary().value("broadcastTitle"), "");
	});
}

// The request carries both the session and the row id of a closed window. The expected text is the
// one for an old session rather than the one for an unknown row, so the session has to be checked
// first.
TEST_F(BroadcastWindowTest, RowOfAnEarlierWindowIsRefusedAtTheSessionCheck)
{
	QJsonObject earlier;
	whileOpen([&] {
		const QJsonObject seen = description();
		earlier = {{"mode", "existing"},
			   {"session", seen.value("session")},
			   {"row", seen.value("events").toArray().at(0).toObject().value("id")}};
	});
	whileOpen([&] {
		EXPECT_EQ(prepare(earlier).value("error"), "Reload broadcast setup. Its OBS dialog changed or needs attention.");
	});
}

// Follows a valid request through to the end: the window closes itself, the title is kept without
// its outer spaces and OBS's button changes to ready.
TEST_F(BroadcastWindowTest, CreateFillsAndSavesTheWindowAndSetsTheTitle)
{
	whileOpen([&] {
		const QJsonObject finished = prepare({{"mode", "create"}, {"fields", fields("  Friday rehearsal  ")}});
		EXPECT_EQ(finished.value("status"), "complete") << finished.value("error").toString().toStdString();
		EXPECT_FALSE(broadcastWindow());
	});
	EXPECT_EQ(summary().value("broadcastTitle"), "Friday rehearsal");
	EXPECT_EQ(window->findChild<QPushButton *>("broadcastButton")->property("broadcastState"), "ready");
}

// Row 1 holds "Evening &amp; news" above its time; only the first line, as plain text, becomes the
// title.
TEST_F(BroadcastWindowTest, ExistingSelectsTheRowAndTakesItsFirstLineAsTitle)
{
	whileOpen([&] {
		const QJsonObject seen = description();
		const QJsonObject finished =
			prepare({{"mode", "existing"}, {"row", seen.value("events").toArray().at(1).toObject().value("id")}});
		EXPECT_EQ(finished.value("status"), "complete") << finished.value("error").toString().toStdString();
	});
	EXPECT_EQ(summary().value("broadcastTitle"), "Evening & news");
}

TEST_F(BroadcastWindowTest, OpeningForAnotherServiceIsRefused)
{
	frontend.setService("rtmp_custom", R"({"server": "rtmp://127.0.0.1/live", "key": "k"})");
	// Uses runJob instead of whileOpen, which would wait for a window that is not meant to appear
	// here.
	const QJsonObject finished = runJob({{"operation", "openBroadcast"}});
	EXPECT_EQ(finished.value("error"), "Connect your YouTube account in this OBS profile first. Stream keys can still "
					   "be configured from the app.");
}

// Once OBS streams, a broadcast that waits for its start is taken live with
// one click of OBS's button, and only while nothing stands in the way.
TEST_F(BroadcastWindowTest, StreamStartClicksAReadyBroadcastOnceAndOnlyThen)
{
	// Each case gives the button's state and the obstacles, then the number of clicks expected and
	// whether the summary still reports starting afterwards.
	const struct {
		const char *name;
		const char *state;
		bool enabled;
		bool message;
		bool stopAtOnce;
		int clicks;
		bool stillStarting;
	} cases[] = {
		{"ready", "ready", true, false, false, 1, false},
		{"already live", "active", false, false, false, 0, false},
		{"not prepared", "idle", true, false, false, 0, true},
		{"ready but disabled", "ready", false, false, false, 0, true},
		{"a message box open", "ready", true, true, false, 0, true},
		{"stopped before the click ran", "ready", true, false, true, 0, false},
	};
	auto *button = window->findChild<QPushButton *>("broadcastButton");
	for (const auto &entry : cases) {
		SCOPED_TRACE(entry.name);
		// Installed anew for each case, since the expected clicks are counted per case: 1 in the
		// first, 0 in the next.
		installBroadcastButton(window, &standIn);
		button->setProperty("class", "state-active");
		button->setProperty("broadcastState", entry.state);
		button->setEnabled(entry.enabled);
		// Shown without exec(), so the test carries on while the box is open; it goes away at the
		// end of the round.
		QMessageBox message(QMessageBox::Warning, "Stream", "Check the server.", QMessageBox::Ok);
		if (entry.message)
			message.show();
		frontend.streaming = true;
		streaming->beforeStart();
		streaming->afterStart();
		summary();
		// Stops before any events are pumped, so a click that is still pending must be dropped
		// instead of reaching the button.
		if (entry.stopAtOnce)
			streaming->stop();
		// The condition is never true, so this simply runs the event loop for 50 milliseconds.
		// That gives a delayed click time to arrive, and an unwanted one time to show itself.
		pumpUntil([] { return false; }, 50);
		EXPECT_EQ(standIn.clicks, entry.clicks);
		// A click turns the state to active; without one it must be exactly what the case set.
		EXPECT_EQ(button->property("broadcastState"), entry.clicks ? "active" : entry.state);
		// A broadcast that could not be clicked keeps the start pending without an error, whereas
		// one that is live or stopped does not.
		EXPECT_EQ(summary().value("starting").toBool(), entry.stillStarting);
		EXPECT_EQ(summary().value("error"), "");
		// Ends the stream on both sides, so the next case begins from a fresh start.
		streaming->stop();
		frontend.streaming = false;
	}
}
