// Stream settings typed into OBS's Settings window by the "saveService" job.

#include "streaming-fixture.h"
#include "streaming-setup-internal.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

using namespace streaming;

namespace {

// Expected both from control() called directly and from a job that meets a missing control, so the
// text has to match word for word.
const char *const controlsChanged =
	"This OBS version changed its streaming controls. Update Tavren, or use OBS to finish setup.";

QJsonObject custom(const QString &server, const QString &key)
{
	return {{"operation", "saveService"}, {"provider", "Custom"}, {"server", server}, {"key", key}};
}

QJsonObject twitch(const QString &server)
{
	return {{"operation", "saveService"}, {"provider", "Twitch"}, {"server", server}, {"key", "live_secret_1"}};
}

// Returns the text of the exception, or an empty string when nothing was thrown, so an action that
// wrongly succeeds fails the comparison with the expected message.
QString failure(const std::function<void()> &action)
{
	try {
		action();
	} catch (const std::exception &error) {
		return QString::fromUtf8(error.what());
	}
	return QString();
}

} // namespace

TEST(StreamingControls, MissingOrOtherClassControlIsReportedAsChangedOBS)
{
	QDialog dialog;
	auto *field = new QLineEdit(&dialog);
	field->setObjectName("key");
	EXPECT_EQ(control<QLineEdit>(&dialog, "key"), field);
	EXPECT_EQ(failure([&] { control<QLineEdit>(&dialog, "server"); }), controlsChanged);
	// The name exists here but belongs to a line edit, so asking for a button has to fail just as
	// a missing name does.
	EXPECT_EQ(failure([&] { control<QPushButton>(&dialog, "key"); }), controlsChanged);
	EXPECT_EQ(failure([] { control<QLineEdit>(nullptr, "key"); }), controlsChanged);
}

// QLineEdit::setText() alone emits no textEdited, and the Settings window enables Apply for typed
// text only through that signal. The second call checks that clearing a field is announced too.
TEST(StreamingControls, EditRunsTheHandlersOfUserEdits)
{
	QLineEdit field;
	QStringList heard;
	QObject::connect(&field, &QLineEdit::textEdited, [&heard](const QString &text) { heard << text; });
	edit(&field, "rtmp://127.0.0.1/live");
	edit(&field, "");
	EXPECT_EQ(field.text(), "");
	EXPECT_EQ(heard, (QStringList{"rtmp://127.0.0.1/live", ""}));
}

// The plain name counts as the first, so numbering starts at 2. A higher number already in use
// does not matter while the plain name is free, and the order of the existing profiles has no
// influence: with " 2" listed before the plain name the answer is still " 3".
TEST(StreamingControls, ProviderProfileTakesTheFirstFreeNumber)
{
	const QString base = QStringLiteral("Tavren \u00b7 Dacast");
	const struct {
		QStringList taken;
		QString expected;
	} cases[] = {
		{{}, base},
		{{"Main", base + " 3"}, base},
		{{base}, base + " 2"},
		{{base, base + " 2"}, base + " 3"},
		{{base + " 2", base}, base + " 3"},
	};
	for (const auto &entry : cases) {
		QJsonArray profiles;
		// Each profile reports the provider "Custom", so the expected number can come only from
		// the names.
		for (const QString &name : entry.taken)
			profiles.append(QJsonObject{{"name", name}, {"provider", "Custom"}});
		EXPECT_EQ(providerProfileName("Dacast", profiles), entry.expected) << entry.taken.join(", ").toStdString();
	}
}

TEST_F(StreamingWindowsTest, CustomServerAndKeyAreAppliedThroughOBSWindowWhichThenCloses)
{
	const QJsonObject reply = run(custom("rtmp://127.0.0.1:1935/live", "secret-key-7"));
	// The key must not come back in the direct reply, nor in the status asked for at the end of
	// the test.
	EXPECT_FALSE(QJsonDocument(reply).toJson().contains("secret-key-7"));
	pumpUntil([this] { return job().value("status") != "running"; }, 3000);
	// Comparing the whole object also rules out an "error" or a "previousProfile" entry, since a
	// custom service saved over a custom one stays in the same profile.
	EXPECT_EQ(job(), (QJsonObject{{"id", job().value("id")}, {"status", "complete"}}));
	EXPECT_EQ(window->settingsOpened, 1);
	EXPECT_FALSE(findDialog(window, "OBSBasicSettings"));
	const QJsonObject stored = storedService();
	EXPECT_EQ(stored.value("type"), "rtmp_custom");
	EXPECT_EQ(stored.value("server"), "rtmp://127.0.0.1:1935/live");
	EXPECT_EQ(stored.value("key"), "secret-key-7");
	EXPECT_EQ(frontend.current, "Main");
	EXPECT_GE(frontend.serviceSaves, 1);
	EXPECT_FALSE(QJsonDocument(streaming->command({{"operation", "status"}})).toJson().contains("secret-key-7"));
}

TEST_F(StreamingWindowsTest, NewProviderGetsItsOwnNumberedProfileAndThePreviousStaysAsItWas)
{
	const QString base = QStringLiteral("Tavren \u00b7 Twitch");
	// The plain name and " 2" are taken, so the job has to arrive at " 3".
	frontend.profiles << base << base + " 2";
	const QJsonObject finished = runJob(twitch("rtmp://live-hkg.twitch.tv/app"));
	EXPECT_EQ(finished.value("status"), "complete") << finished.value("error").toString().toStdString();
	EXPECT_EQ(finished.value("previousProfile"), "Main");
	EXPECT_EQ(frontend.current, base + " 3");
	EXPECT_EQ(storedService().value("service"), "Twitch");
	EXPECT_EQ(storedService().value("server"), "rtmp://live-hkg.twitch.tv/app");
	// Read from the map by name, because storedService() now follows the new profile. The key set
	// by reset() shows that the save went to the copy and not to "Main".
	const OBSDataAutoRelease previous = obs_service_get_settings(frontend.services.at("Main"));
	EXPECT_STREQ(obs_data_get_string(previous, "key"), "old");
}

// The short list holds only Twitch and YouTube besides the special entries, so Picarto can be
// selected only after "Show All..." has refilled it. The server has to equal the URL of Picarto's
// row.
TEST_F(StreamingWindowsTest, ProviderOnlyInTheFullListIsFoundThroughShowAll)
{
	const QJsonObject finished = runJob({{"operation", "saveService"},
					     {"provider", "Picarto"},
					     {"server", "rtmp://live.us.picarto.tv/golive"},
					     {"key", "k"}});
	EXPECT_EQ(finished.value("status"), "complete") << finished.value("error").toString().toStdString();
	EXPECT_EQ(storedService().value("service"), "Picarto");
}

// Each refusal inside OBS's window leaves the window open with nothing applied.
TEST_F(StreamingWindowsTest, RefusalsInsideTheWindowLeaveItOpenAndApplyNothing)
{
	// `arrange` changes the window after its construction and before it shows; null leaves it as
	// made. The first two cases fail on what the lists offer, the others on the state of the
	// window or its controls.
	const struct {
		const char *name;
		QJsonObject request;
		std::function<void(OBSBasicSettings &)> arrange;
		QString error;
	} cases[] = {
		{"server not listed", twitch("rtmp://live-sel.twitch.tv/app"), nullptr,
		 "Choose a server from the provider's available OBS servers."},
		{"provider not even in the full list",
		 {{"operation", "saveService"}, {"provider", "Facebook Live"}, {"server", "rtmps://live-api-s.facebook.com:443/rtmp/"}, {"key", "k"}},
		 nullptr, "OBS changed its provider selector. Use OBS Settings to finish setup."},
		{"key for a connected account", custom("rtmp://127.0.0.1/live", "k2"),
		 [](OBSBasicSettings &settings) { settings.findChild<QPushButton *>("disconnectAccount")->show(); },
		 "This OBS profile uses a connected account. Keep its account-managed key, or use another OBS profile."},
		{"apply disabled", custom("rtmp://127.0.0.1/live", "k2"),
		 [](OBSBasicSettings &settings) { settings.acceptsSettings = false; },
		 "OBS did not accept the stream settings. Check its dialog."},
		{"a control missing", custom("rtmp://127.0.0.1/live", "k2"),
		 [](OBSBasicSettings &settings) { delete settings.findChild<QLineEdit *>("authUsername"); }, controlsChanged},
	};
	for (const auto &entry : cases) {
		SCOPED_TRACE(entry.name);
		// Taken anew in each turn, because the cases run one after another against the same
		// frontend.
		const QJsonObject before = storedService();
		bool openWhenFailed = false;
		window->settingsMade = entry.arrange;
		// Holds the window open while the job runs, then notes whether it is still visible and
		// closes it. Without that the modal loop would go on and runJob() could not return. Had
		// the job closed the window itself, the flag would stay false.
		window->closeWhen = [&](OBSBasicSettings &settings) {
			if (job().value("status") == "running")
				return false;
			openWhenFailed = settings.isVisible();
			return true;
		};
		const QJsonObject finished = runJob(entry.request);
		EXPECT_EQ(finished.value("status"), "failed");
		EXPECT_EQ(finished.value("error"), entry.error);
		EXPECT_TRUE(openWhenFailed);
		// This holds whether or not the job switched profiles first, since a duplicated profile
		// starts with the same key and server.
		EXPECT_EQ(storedService().value("key"), before.value("key"));
		EXPECT_EQ(storedService().value("server"), before.value("server"));
	}
}

// WHIP: the server goes into the custom server field and the bearer token
// into the key field; server authentication stays untouched.
TEST_F(StreamingWindowsTest, WHIPTypesServerAndBearerTokenButNoAuthentication)
{
	QStringList touched;
	// The listeners are attached before the window shows, so they hear whatever the job types. The
	// check box starts unticked, which means that obeying the request's "useAuth" would emit
	// toggled.
	window->settingsMade = [&touched](OBSBasicSettings &settings) {
		for (const char *name : {"authUsername", "authPw"})
			QObject::connect(settings.findChild<QLineEdit *>(name), &QLineEdit::textEdited,
					 [&touched, name] { touched << name; });
		QObject::connect(settings.findChild<QCheckBox *>("useAuth"), &QCheckBox::toggled,
				 [&touched] { touched << "useAuth"; });
	};
	// The request carries sign-in fields on purpose, to prove that they are left out, and a server
	// padded with a space and a tab, which has to be stored trimmed.
	const QJsonObject finished = runJob({{"operation", "saveService"},
					     {"provider", "WHIP"},
					     {"server", "https://127.0.0.1:8443/whip \t"},
					     {"key", "bearer-secret-8"},
					     {"useAuth", true},
					     {"username", "someone"},
					     {"password", "pass-8"}});
	EXPECT_EQ(finished.value("status"), "complete") << finished.value("error").toString().toStdString();
	EXPECT_EQ(finished.value("previousProfile"), "Main");
	const QJsonObject stored = storedService();
	EXPECT_EQ(stored.value("type"), "whip_custom");
	EXPECT_EQ(stored.value("server"), "https://127.0.0.1:8443/whip");
	// The window stores its key field under this name only when the WHIP entry is selected, so
	// this checks the field and the selection together.
	EXPECT_EQ(stored.value("bearer_token"), "bearer-secret-8");
	EXPECT_TRUE(touched.isEmpty()) << touched.join(", ").toStdString();
	EXPECT_EQ(serviceName(), "WHIP");
	EXPECT_EQ(summary().value("provider"), "WHIP");
	EXPECT_FALSE(QJsonDocument(streaming->command({{"operation", "status"}})).toJson().contains("bearer-secret-8"));
}

TEST_F(StreamingWindowsTest, ConnectedAccountKeepsItsKeyWhenTheRequestCarriesNone)
{
	window->settingsMade = [](OBSBasicSettings &settings) {
		// The visible button stands for a connected account. A request with a key is refused in
		// this state, as the table of refusals shows; this one carries no key and has to pass.
		settings.findChild<QPushButton *>("disconnectAccount")->show();
	};
	const QJsonObject finished =
		runJob({{"operation", "saveService"}, {"provider", "Custom"}, {"server", "rtmp://127.0.0.1:1936/live"}});
	EXPECT_EQ(finished.value("status"), "complete") << finished.value("error").toString().toStdString();
	EXPECT_EQ(storedService().value("server"), "rtmp://127.0.0.1:1936/live");
	// The window loaded this key when it was made and wrote it back on Apply, so finding it
	// unchanged shows that the job did not clear or retype the field.
	EXPECT_EQ(storedService().value("key"), "old");
}

TEST_F(StreamingWindowsTest, MessageAfterApplyCompletesTheJobAndLeavesTheWindowOpen)
{
	bool openAfterComplete = false;
	window->settingsMade = [](OBSBasicSettings &settings) { settings.messageAfterApply = true; };
	// The message box does not block the timer behind this hook, so the window can be examined
	// with the box still up. The flag needs both: a visible window and a message found over it.
	window->closeWhen = [&](OBSBasicSettings &settings) {
		if (job().value("status") == "running")
			return false;
		openAfterComplete = settings.isVisible() && blockingMessage(&settings);
		return true;
	};
	const QJsonObject finished = runJob(custom("rtmp://127.0.0.1/live", "k3"));
	EXPECT_EQ(finished.value("status"), "complete");
	EXPECT_TRUE(openAfterComplete);
	EXPECT_EQ(storedService().value("key"), "k3");
}

TEST_F(StreamingWindowsTest, WindowThatNeverOpensFailsAfterTenSeconds)
{
	window->opensSettings = false;
	run(custom("rtmp://127.0.0.1/live", "k4"));
	// A condition that never holds turns pumpUntil() into a plain wait that keeps events running.
	pumpUntil([] { return false; }, 300);
	EXPECT_EQ(job().value("status"), "running");
	EXPECT_EQ(window->settingsOpened, 1);
	// Moving the controller's clock spares the test the real wait. The job began before this
	// moment, so now plus 10001 ms lies past its ten seconds.
	const qint64 later = QDateTime::currentMSecsSinceEpoch() + 10001;
	streaming->clock = [later] { return later; };
	pumpUntil([this] { return job().value("status") != "running"; }, 1000);
	EXPECT_EQ(job().value("error"), "OBS could not open its stream settings.");
}

TEST_F(StreamingWindowsTest, ProfileChangedWhileWaitingAppliesNothing)
{
	frontend.profiles << "Other";
	window->settingsMade = [this](OBSBasicSettings &) {
		// `current` has to change first, because setService() stores under that name. The hook
		// runs once the window has been requested and before it shows, so the job finds another
		// profile than the one it started with.
		frontend.current = "Other";
		frontend.setService("rtmp_custom", R"({"server": "rtmp://127.0.0.1/other", "key": "other"})");
	};
	// The failed job leaves the window open, so the hook has to close it to end the modal loop.
	window->closeWhen = [this](OBSBasicSettings &) { return job().value("status") != "running"; };
	const QJsonObject finished = runJob(custom("rtmp://127.0.0.1/live", "k5"));
	EXPECT_EQ(finished.value("error"), "The OBS profile changed during setup. No stream settings were applied.");
	// The key of the other profile is still there, so nothing meant for "Main" reached it.
	EXPECT_EQ(storedService().value("key"), "other");
}

TEST_F(StreamingWindowsTest, ShutdownWhileWaitingFailsTheJobAndRemovesTheWatch)
{
	// With no window to find, the job stays in its waiting state until shutdown() interrupts it.
	window->opensSettings = false;
	run(custom("rtmp://127.0.0.1/live", "k6"));
	pumpUntil([] { return false; }, 200);
	// Proves that a timer exists before shutdown; otherwise finding none afterwards would show
	// nothing.
	ASSERT_FALSE(streaming->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
	streaming->shutdown();
	// Also delivers pending deleteLater() calls, so a timer released that way is gone before the
	// next check.
	pumpUntil([] { return false; }, 100);
	EXPECT_TRUE(streaming->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
	// The outcome is read after starting again, so it has to survive the shutdown.
	streaming->start();
	EXPECT_EQ(job().value("status"), "failed");
	EXPECT_EQ(job().value("error"), "OBS closed before setup finished.");
}
