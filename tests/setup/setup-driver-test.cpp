// The setup driver and its window, end to end: real downloads over Qt's
// network stack from a local HTTPS server, stand-in pkgutil, installer and
// Installer app in a machine folder of their own, a fake application list.
#include "package-server.h"
#include "setup-machine.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDirIterator>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <functional>

namespace {

using Phase = NDISetupFlow::Phase;

const QString initialText =
	"Finish and close the Tavren installer. Optional NDI setup will continue automatically. Keep OBS closed.";
// Shown while the setup is still waiting and goes on by itself. If OBS turns up after a download,
// another text asks for a click on Try again.
const QString quitOBSText =
	"Quit OBS to continue. Setup will resume automatically; it will not stop your stream or recording.";
const QString installerAppText = "Finish Apple’s NDI Runtime installer, including its license and permission prompts, "
				 "then close it. DistroAV will install automatically next.";
const QString installingText = "Installing DistroAV for your Mac user account…";
const QString doneText =
	"Tavren, DistroAV and NDI Runtime are ready. You can now reopen OBS and choose Tools → Tavren.";
const QString notInstalledText = "NDI Runtime was not installed. Click Try again to resume setup.";
const QString downloadFailedText = "The download failed. Check your internet connection and click Try again.";
const QString digestText = "The download could not be verified. Please try again.";

// Replaces the three calls that would look at or touch the real desktop; the rest of SetupSystem
// runs as it is.
class FakeSystem : public SetupSystem {
public:
	QList<RunningApplication> runningApplications() const override { return applications; }
	void beep() override { ++beeps; }
	void openUrl(const QUrl &url) override { opened.append(url); }

	// Tests change this list while a setup is running, and the change counts the next time the
	// setup asks.
	QList<RunningApplication> applications;
	int beeps = 0;
	QList<QUrl> opened;
};

// Sees the quit requests that the setup lets through, and keeps them from
// ending the test program.
class QuitRecorder : public QObject {
public:
	// Qt runs the filter installed last first. A recorder must therefore exist before start is
	// called, so that a filter the setup installs gets to refuse a quit before it is counted here.
	QuitRecorder() { QCoreApplication::instance()->installEventFilter(this); }
	bool eventFilter(QObject *watched, QEvent *event) override
	{
		// Other events go on untouched. For a quit, returning true stops the event before the
		// application acts on it.
		if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit)
			return false;
		++quits;
		return true;
	}
	int quits = 0;
};

bool requestQuit()
{
	// A new event counts as accepted, so the result is false only if a receiver ignored it.
	// sendEvent delivers at once, which makes the answer ready on return.
	QEvent quit(QEvent::Quit);
	QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
	return quit.isAccepted();
}

// Keeps processing events, which the downloads and tools need to make progress, and returns as
// soon as done holds. After 20 seconds it gives up and returns false, so callers assert the
// result.
bool waitFor(const std::function<bool()> &done)
{
	return QTest::qWaitFor(done, 20000);
}

class SetupDriver : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Stays null if TMPDIR was not set, in which case TearDown unsets the variable instead of
		// setting it to an empty value.
		previousTemp = qgetenv("TMPDIR");
		machine = std::make_unique<StandInMachine>();
		// Temporary files go to a folder of the test's own, so a test can check that nothing is
		// left in it.
		QDir().mkpath(machine->path("tmp"));
		qputenv("TMPDIR", machine->path("tmp").toUtf8());
		machine->writeFile("served/NDIRuntime.pkg", runtimeContent);
		machine->writeFile("served/DistroAV.pkg", distroContent);
		machine->writeFile("served/tampered.pkg", runtimeContent + "tampered");
		// Started before the system and the packages are set up, because they need its certificate
		// and its URLs.
		server = std::make_unique<PackageServer>(machine->path(""), machine->path("served"));

		useMachine(system, machine->folder.path());
		// The certificate is added to the list in this system's own TLS settings. Qt's default
		// configuration does not get it, which the untrusted certificate case uses.
		QList<QSslCertificate> trusted = system.tls.caCertificates();
		trusted.append(server->certificate);
		system.tls.setCaCertificates(trusted);

		runtime = {"NDI Runtime", "6.9", server->https("/files/NDIRuntime.pkg"), "NDIRuntime.pkg",
			   sha256Hex(runtimeContent), "RUNTIMETEAM"};
		// The manifest's file name is in lower case while the URL ends in DistroAV.pkg, so a test
		// can tell which of the two names the saved file.
		distro = {"DistroAV", "6.0.0", server->https("/files/DistroAV.pkg"), "distroav.pkg",
			  sha256Hex(distroContent), "DISTROTEAM"};
		// The defaults pass both signature checks and install nothing. Tests that need more
		// replace the scripts.
		machine->writeTool("root/usr/sbin/pkgutil", "echo 'Status: signed (RUNTIMETEAM) (DISTROTEAM)'");
		writeInstallerApp("exit 0");
		writeInstaller("exit 0");
		// Closing a window must not queue a quit for the tests that follow.
		QGuiApplication::setQuitOnLastWindowClosed(false);
	}

	void TearDown() override
	{
		// The setup goes first, because it still uses the server and the machine's files. The
		// server follows before the machine whose folder it serves.
		setup.reset();
		server.reset();
		machine.reset();
		if (previousTemp.isNull())
			qunsetenv("TMPDIR");
		else
			qputenv("TMPDIR", previousTemp);
	}

	void writeInstallerApp(const QString &body)
	{
		machine->writeTool("root/System/Library/CoreServices/Installer.app/Contents/MacOS/Installer", body);
	}

	// Not the same program as the Installer app above: this command installs DistroAV, the app is
	// opened for NDI Runtime. The call log tells them apart by the capital letter.
	void writeInstaller(const QString &body) { machine->writeTool("root/usr/sbin/installer", body); }

	// A setup that runs its own poll timer unless previewing, where the test polls.
	::Setup &start(bool previewing = true)
	{
		// Written at each start, so a changed runtime or distro takes effect with the next start.
		machine->writeManifest({runtime, distro});
		QStringList arguments{"tavren-ndi-setup"};
		if (previewing)
			arguments.append("--preview");
		// The new setup is built before the assignment destroys the previous one, so for a moment
		// both exist. A reference returned by an earlier start is invalid from here on.
		setup = std::make_unique<::Setup>(system, arguments);
		setup->launch();
		return *setup;
	}

	// The button is hidden while the setup works and shown once it has finished or failed. True
	// does not mean success, so tests check the text or the phase as well. isHidden asks about the
	// button's own state, not whether the window is on screen.
	bool settled() const { return !setup->action->isHidden(); }

	// The paths of the files in the download cache and its subfolders; empty if the cache does not
	// exist. They are sorted because the iterator promises no order.
	QStringList downloads() const
	{
		QStringList files;
		QDirIterator it(system.downloadCache(), QDir::Files, QDirIterator::Subdirectories);
		while (it.hasNext())
			files.append(it.next());
		files.sort();
		return files;
	}

	// 30 bytes repeated 3000 times, so 90,000 bytes. The tampered file is this content plus eight
	// more bytes, which the server delivers normally but whose digest no longer fits.
	const QByteArray runtimeContent = QByteArray("NDI Runtime installer package\n").repeated(3000);
	const QByteArray distroContent = QByteArray("DistroAV installer package\n").repeated(2000);
	QByteArray previousTemp;
	std::unique_ptr<StandInMachine> machine;
	std::unique_ptr<PackageServer> server;
	// One object for the whole test, kept across starts. Changes a test makes to its applications,
	// TLS settings or icon stay until they are changed back.
	FakeSystem system;
	VendorPackage runtime;
	VendorPackage distro;
	std::unique_ptr<::Setup> setup;
};

TEST_F(SetupDriver, FullRunShowsEveryStatusInOrder)
{
	machine->writeTool("root/usr/sbin/pkgutil", "gate pkgutil; echo 'Status: signed (RUNTIMETEAM) (DISTROTEAM)'");
	// The app installs 6.10, above the 6.9 that the manifest asks for, so the run also needs
	// versions compared by number and not as text.
	writeInstallerApp("gate installer-app\n" + machine->runtimeInstallCommands("6.10"));
	writeInstaller("gate installer\n" + machine->distroInstallCommands("6.0.0") +
		       "echo 'installer: The install was successful.'");
	::Setup &s = start(false);
	EXPECT_EQ(s.status->text(), initialText);
	EXPECT_FALSE(s.progress->isHidden());
	EXPECT_TRUE(s.action->isHidden());

	// Paired with the texts below by index. "pkgutil" appears twice because the checks of both
	// downloads wait at the same gate.
	const QStringList steps{"pkgutil", "installer-app", "pkgutil", "installer"};
	const QStringList texts{"Downloading and verifying NDI Runtime 6.9…", installerAppText,
				"Downloading and verifying DistroAV 6.0.0…", installingText};
	// While a status is shown, the tool belonging to that step is held at its gate, so the text
	// cannot change before it has been read. Opening the gate lets the setup go on to the next
	// one.
	for (int i = 0; i < steps.size(); ++i) {
		ASSERT_TRUE(waitFor([&] { return s.status->text() == texts[i]; })) << s.status->text().toStdString();
		EXPECT_FALSE(s.progress->isHidden());
		EXPECT_TRUE(s.action->isHidden());
		machine->open(steps[i]);
	}
	ASSERT_TRUE(waitFor([&] { return s.status->text() == doneText; })) << s.status->text().toStdString();
	EXPECT_EQ(s.flow.phase, Phase::complete);
	EXPECT_TRUE(s.progress->isHidden());
	EXPECT_FALSE(s.action->isHidden());
	EXPECT_EQ(s.action->text(), "Done");

	const QStringList files = downloads();
	ASSERT_EQ(files.size(), 2);
	// value(0) gives an empty string if nothing matches, so a wrong name fails the comparisons
	// below instead of reading past the end of the list.
	const QString runtimeFile = files.filter("/NDIRuntime.pkg").value(0);
	const QString distroFile = files.filter("/distroav.pkg").value(0);
	const QStringList calls = machine->calls();
	ASSERT_EQ(calls.size(), 4) << calls.join('\n').toStdString();
	// Only the start is compared: the file moves into the download cache after its check, so the
	// path pkgutil received is not the one in the list of downloads.
	EXPECT_TRUE(calls[0].startsWith("pkgutil --check-signature "));
	EXPECT_EQ(calls[1], "Installer " + runtimeFile);
	EXPECT_TRUE(calls[2].startsWith("pkgutil --check-signature "));
	EXPECT_EQ(calls[3], "installer -pkg " + distroFile + " -target CurrentUserHomeDirectory");
	EXPECT_EQ(server->requests(), QStringList({"https /files/NDIRuntime.pkg", "https /files/DistroAV.pkg"}));
}

TEST_F(SetupDriver, BothComponentsPresentFinishAtOnceAndDoneQuits)
{
	machine->installRuntime("6.10");
	machine->installDistro("6.0.0");
	QuitRecorder recorder;
	::Setup &s = start();
	s.poll();
	EXPECT_EQ(s.status->text(), doneText);
	EXPECT_EQ(s.action->text(), "Done");
	EXPECT_FALSE(s.action->isHidden());
	EXPECT_TRUE(s.progress->isHidden());
	// A poll after completion must leave the phase alone.
	s.poll();
	EXPECT_EQ(s.flow.phase, Phase::complete);
	EXPECT_TRUE(server->requests().isEmpty());
	EXPECT_TRUE(machine->calls().isEmpty());

	// The quit is counted directly after the click, so Done has to deliver it within the click
	// itself.
	QTest::mouseClick(s.action, Qt::LeftButton);
	EXPECT_EQ(recorder.quits, 1);
}

TEST_F(SetupDriver, ReadinessFollowsFilesAndVersions)
{
	::Setup &s = start();
	EXPECT_FALSE(s.runtimeReady());
	EXPECT_FALSE(s.distroReady());
	// Both are present but too old: 6.8 is below 6.9, and 5.9.9 is below 6.0.0. The exact versions
	// installed next are enough.
	machine->installRuntime("6.8");
	machine->installDistro("5.9.9");
	EXPECT_FALSE(s.runtimeReady());
	EXPECT_FALSE(s.distroReady());
	machine->installRuntime("6.9");
	machine->installDistro("6.0.0");
	EXPECT_TRUE(s.runtimeReady());
	EXPECT_TRUE(s.distroReady());
	// The installed versions still fit, so this shows that a component also needs its library or
	// plug-in file to count as ready.
	QFile::remove(system.runtimeLibrary());
	QFile::remove(system.distroBundle() + "/Contents/MacOS/distroav");
	EXPECT_FALSE(s.runtimeReady());
	EXPECT_FALSE(s.distroReady());
}

TEST_F(SetupDriver, DistroAVInstallerOutcomes)
{
	// With the runtime in place, the first poll goes straight to the DistroAV download.
	machine->installRuntime("6.9");
	const QString prefix = "DistroAV could not finish installing. ";
	// Success takes both an exit status of 0 and the plug-in on disk; each of the failing rows
	// lacks one of them. The tool's output is appended to the message with its outer blanks
	// trimmed and its inner line breaks kept. Without output the message ends after the prefix.
	const struct {
		const char *what;
		QString installer;
		QString status;
	} cases[] = {
		{"exit 0 without the plug-in", "echo '  installer: Package name is DistroAV'; echo 'installer: done.  '",
		 prefix + "installer: Package name is DistroAV\ninstaller: done."},
		{"exit 0 without output", "exit 0", prefix},
		{"exit 3 with the plug-in", machine->distroInstallCommands("6.0.0") + "echo 'installer: failed'; exit 3",
		 prefix + "installer: failed"},
		{"installed", machine->distroInstallCommands("6.0.0") + "echo ok", doneText},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Takes away a plug-in that an earlier row installed. With it still there, the first poll
		// would find both components ready and never run the installer.
		QDir(system.home + "/Library").removeRecursively();
		writeInstaller(c.installer);
		::Setup &s = start();
		s.poll();
		ASSERT_TRUE(waitFor([&] { return settled(); }));
		EXPECT_EQ(s.status->text(), c.status);
		EXPECT_EQ(s.flow.phase, c.status == doneText ? Phase::complete : Phase::failed);
	}
	// The runtime was ready from the start, so it must not have been requested in any row.
	for (const QString &request : server->requests())
		EXPECT_EQ(request, "https /files/DistroAV.pkg");
}

TEST_F(SetupDriver, WaitsWhileOBSRuns)
{
	// Either the exact identifier or the exact name "OBS" is enough. The name is case-sensitive,
	// and neither "OBS Studio" nor the helper's longer identifier matches.
	const struct {
		RunningApplication application;
		bool isOBS;
	} cases[] = {
		{{"com.obsproject.obs-studio", "Something"}, true},
		{{"", "OBS"}, true},
		{{"org.example.other", "OBS"}, true},
		{{"", "obs"}, false},
		{{"", "OBS Studio"}, false},
		{{"com.obsproject.obs-studio.helper", "OBS Helper"}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.application.localizedName.toStdString());
		// The application under test comes second, so a check that stopped at the first entry
		// would miss it.
		system.applications = {{"com.example.editor", "Editor"}, c.application};
		::Setup &s = start();
		EXPECT_EQ(s.obsRunning(), c.isOBS);
		s.poll();
		EXPECT_EQ(s.flow.phase, c.isOBS ? Phase::waiting : Phase::downloadingRuntime);
		if (c.isOBS) {
			EXPECT_EQ(s.status->text(), quitOBSText);
		}
		// A row that is not OBS has started a real download. Its end is awaited before the next
		// row replaces the setup; an OBS row passes at once.
		ASSERT_TRUE(waitFor([&] { return c.isOBS || s.flow.phase != Phase::downloadingRuntime; }));
	}
}

TEST_F(SetupDriver, OBSStartedDuringADownloadStopsTheNextStep)
{
	machine->writeTool("root/usr/sbin/pkgutil", "gate pkgutil; echo '(RUNTIMETEAM)'");
	::Setup &s = start();
	s.poll();
	EXPECT_EQ(s.flow.phase, Phase::downloadingRuntime);
	// OBS appears while the signature check is held at its gate, so the download is already under
	// way when the list changes.
	system.applications = {{"", "OBS"}};
	s.poll();
	EXPECT_EQ(s.status->text(), "Downloading and verifying NDI Runtime 6.9…") << "no probe runs during a download";
	machine->open("pkgutil");
	// Once the check has passed, the setup looks for OBS again before it opens the Installer app,
	// and it fails here instead of returning to waiting.
	ASSERT_TRUE(waitFor([&] { return settled(); }));
	EXPECT_EQ(s.status->text(), "Quit OBS, then click Try again.");
	EXPECT_EQ(s.flow.phase, Phase::failed);
	EXPECT_TRUE(machine->calls().filter("Installer").isEmpty());

	system.applications.clear();
	// With nothing in the way, the click retries and polls in one go: the phase passes through
	// waiting and is downloading again before the click returns.
	QTest::mouseClick(s.action, Qt::LeftButton);
	EXPECT_EQ(s.flow.phase, Phase::downloadingRuntime);
	// The second download is checked anew and waits at the gate again.
	machine->open("pkgutil");
	ASSERT_TRUE(waitFor([&] { return s.flow.phase == Phase::runtimeInstaller; }));
}

TEST_F(SetupDriver, InstallerClosedWithoutInstallingAndTryAgainDownloadsAgain)
{
	writeInstallerApp("exit 0");
	::Setup &s = start();
	s.poll();
	ASSERT_TRUE(waitFor([&] { return s.flow.phase == Phase::runtimeInstaller; })) << s.status->text().toStdString();
	// A preview has no timer, so the condition polls by itself until the setup notices that the
	// Installer app has ended.
	ASSERT_TRUE(waitFor([&] {
		s.poll();
		return settled();
	}));
	EXPECT_EQ(s.status->text(), notInstalledText);
	EXPECT_EQ(s.action->text(), "Try again");
	const QStringList first = downloads();
	ASSERT_EQ(first.size(), 1);

	// Try again forgets the closed Installer: any other Installer window now holds the setup.
	system.applications = {{"com.apple.installer", "Installer"}};
	QTest::mouseClick(s.action, Qt::LeftButton);
	// The click polls at once, but the Installer window keeps that poll from moving the flow. The
	// next poll, without the window, starts the download.
	EXPECT_EQ(s.flow.phase, Phase::waiting);
	system.applications.clear();
	s.poll();
	ASSERT_TRUE(waitFor([&] { return s.flow.phase == Phase::runtimeInstaller; })) << s.status->text().toStdString();
	const QStringList both = downloads();
	ASSERT_EQ(both.size(), 2);
	EXPECT_TRUE(both.contains(first[0])) << "the first download stays";
	const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
	const auto all = ownerOnly | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
			 QFile::WriteOther | QFile::ExeOther;
	EXPECT_EQ(QFile::permissions(system.caches) & all, ownerOnly);
	EXPECT_EQ(QFile::permissions(system.downloadCache()) & all, ownerOnly);
	for (const QString &file : both) {
		// The file keeps the manifest's name, while the UUID folder around it is new for each
		// attempt. That is how two downloads of the same name can lie side by side.
		const QFileInfo info(file);
		EXPECT_EQ(info.fileName(), "NDIRuntime.pkg");
		EXPECT_EQ(QFile::permissions(info.absolutePath()) & all, ownerOnly);
		EXPECT_EQ(QUuid(info.dir().dirName()).toString(QUuid::WithoutBraces), info.dir().dirName());
		QFile content(file);
		ASSERT_TRUE(content.open(QIODevice::ReadOnly));
		EXPECT_EQ(content.readAll(), runtimeContent);
	}
	EXPECT_NE(QFileInfo(both[0]).absolutePath(), QFileInfo(both[1]).absolutePath());
}

TEST_F(SetupDriver, DownloadFailures)
{
	// Listening and closing again yields a port number that was just free, so a connection to it
	// is refused.
	QTcpServer closed;
	ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
	const QUrl refused(QStringLiteral("https://127.0.0.1:%1/files/NDIRuntime.pkg").arg(closed.serverPort()));
	closed.close();
	const QString trustedPkgutil = "echo 'Status: signed (RUNTIMETEAM) (DISTROTEAM)'";
	// The scheme at the end of the redirects decides: plain HTTP is accepted if it leads to HTTPS
	// and fails if it delivers the file itself. Status 201 fails too, although it is a success
	// code. A failed connection shows the network error's own text instead of the general message.
	const struct {
		const char *what;
		QUrl url;
		QString pkgutil;
		bool trusted;
		QString status; // empty: accepted, the Installer opens
	} cases[] = {
		{"good", server->https("/files/NDIRuntime.pkg"), trustedPkgutil, true, ""},
		{"plain HTTP redirected to HTTPS", server->http("/to-https/NDIRuntime.pkg"), trustedPkgutil, true, ""},
		{"tampered", server->https("/files/tampered.pkg"), trustedPkgutil, true, digestText},
		{"status 201", server->https("/status/201/NDIRuntime.pkg"), trustedPkgutil, true, downloadFailedText},
		{"status 304", server->https("/status/304/NDIRuntime.pkg"), trustedPkgutil, true, downloadFailedText},
		{"status 404", server->https("/files/absent.pkg"), trustedPkgutil, true, downloadFailedText},
		{"plain HTTP", server->http("/files/NDIRuntime.pkg"), trustedPkgutil, true, downloadFailedText},
		{"other team", server->https("/files/NDIRuntime.pkg"), "echo 'Status: signed (DISTROTEAM)'", true,
		 "The NDI Runtime installer does not have the expected Apple developer signature."},
		{"untrusted certificate", server->https("/files/NDIRuntime.pkg"), trustedPkgutil, false,
		 "SSL handshake failed"},
		{"connection refused", refused, trustedPkgutil, true, "Connection refused"},
	};
	const QSslConfiguration trusting = system.tls;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Removes the downloads of earlier rows, so the counts below are for this row alone.
		QDir(system.caches).removeRecursively();
		machine->writeTool("root/usr/sbin/pkgutil", c.pkgutil);
		system.tls = c.trusted ? trusting : QSslConfiguration::defaultConfiguration();
		runtime.url = c.url;
		::Setup &s = start();
		s.poll();
		// Success never shows the button here, because the flow goes on to the runtime installer.
		// Either outcome has to end the wait.
		ASSERT_TRUE(waitFor([&] { return settled() || s.flow.phase == Phase::runtimeInstaller; }));
		if (c.status.isEmpty()) {
			EXPECT_EQ(s.status->text(), installerAppText);
			EXPECT_EQ(downloads().size(), 1);
		} else {
			// Compared by its start, since a network error can go on with details of the
			// connection.
			EXPECT_TRUE(s.status->text().startsWith(c.status)) << s.status->text().toStdString();
			EXPECT_EQ(s.flow.phase, Phase::failed);
			EXPECT_TRUE(downloads().isEmpty());
		}
		EXPECT_TRUE(QDir(machine->path("tmp")).isEmpty()) << "no temporary download is left behind";
	}
}

TEST_F(SetupDriver, RedirectsAreFollowedButNeverDownToPlainHTTP)
{
	const QString file = "files/NDIRuntime.pkg";
	// Each "/via/SCHEME" at the front of a path redirects to the rest of the path over that
	// scheme, so three hops make four requests. A step from HTTPS down to HTTP must fail before
	// the plain request goes out, so those lists end with an HTTPS one. Plain HTTP throughout is
	// followed to the file and refused afterwards.
	const struct {
		const char *what;
		QUrl url;
		QStringList requests;
		QString status; // empty: accepted, the Installer opens
	} cases[] = {
		{"three HTTPS hops", server->https("/via/https/via/https/via/https/" + file),
		 {"https /via/https/via/https/via/https/" + file, "https /via/https/via/https/" + file,
		  "https /via/https/" + file, "https /" + file},
		 ""},
		{"plain HTTP up to HTTPS, then another hop", server->http("/via/https/via/https/" + file),
		 {"http /via/https/via/https/" + file, "https /via/https/" + file, "https /" + file}, ""},
		{"HTTPS down to plain HTTP", server->https("/via/http/" + file), {"https /via/http/" + file},
		 downloadFailedText},
		{"down to plain HTTP after two HTTPS hops", server->https("/via/https/via/https/via/http/" + file),
		 {"https /via/https/via/https/via/http/" + file, "https /via/https/via/http/" + file,
		  "https /via/http/" + file},
		 downloadFailedText},
		{"plain HTTP throughout", server->http("/via/http/" + file), {"http /via/http/" + file, "http /" + file},
		 downloadFailedText},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The server's list covers the whole test, so this row's requests are those after the
		// first "before" entries.
		const int before = server->requests().size();
		runtime.url = c.url;
		::Setup &s = start();
		s.poll();
		ASSERT_TRUE(waitFor([&] { return settled() || s.flow.phase == Phase::runtimeInstaller; }));
		EXPECT_EQ(s.status->text().toStdString(), (c.status.isEmpty() ? installerAppText : c.status).toStdString());
		EXPECT_EQ(server->requests().mid(before).join(" then ").toStdString(), c.requests.join(" then ").toStdString());
	}
}

TEST_F(SetupDriver, InstallerWindowsHoldTheSetupAlsoAfterTryAgain)
{
	// This window was not opened by the setup, yet it must hold back the first download, however
	// often the setup polls.
	system.applications = {{"com.apple.installer", "Installer"}};
	// A wrong digest ends the download in a failure that can be retried, without any Installer app
	// being opened.
	runtime.url = server->https("/files/tampered.pkg");
	::Setup &s = start();
	s.poll();
	s.poll();
	EXPECT_EQ(s.flow.phase, Phase::waiting);
	EXPECT_EQ(s.status->text(), initialText);
	EXPECT_TRUE(server->requests().isEmpty());

	system.applications.clear();
	s.poll();
	ASSERT_TRUE(waitFor([&] { return settled(); }));
	EXPECT_EQ(s.status->text(), digestText);

	system.applications = {{"com.apple.installer", "Installer"}};
	QTest::mouseClick(s.action, Qt::LeftButton);
	EXPECT_EQ(s.flow.phase, Phase::waiting);
	// Try again changes the button and the progress bar but writes no new text, so the old message
	// stays until a later step replaces it.
	EXPECT_EQ(s.status->text(), digestText);
	EXPECT_TRUE(s.action->isHidden());
	EXPECT_FALSE(s.progress->isHidden());
	s.poll();
	EXPECT_EQ(s.flow.phase, Phase::waiting);
	// Still the one request from before the click: the window holds back the second download as
	// well.
	EXPECT_EQ(server->requests().size(), 1);

	system.applications.clear();
	s.poll();
	EXPECT_EQ(s.flow.phase, Phase::downloadingRuntime);
	ASSERT_TRUE(waitFor([&] { return settled(); }));
	EXPECT_EQ(server->requests().size(), 2);
}

TEST_F(SetupDriver, QuitIsRefusedOnlyWhileDistroAVInstalls)
{
	machine->installRuntime("6.9");
	// The gate keeps the installation running for as long as the test needs to try closing and
	// quitting.
	writeInstaller("gate installer\n" + machine->distroInstallCommands("6.0.0"));
	QuitRecorder recorder;
	::Setup &s = start();
	s.poll();
	ASSERT_TRUE(waitFor([&] { return s.status->text() == installingText; }));
	EXPECT_EQ(s.flow.phase, Phase::installingDistroAV);
	// close returns false if the window refuses.
	EXPECT_FALSE(s.window->close());
	EXPECT_TRUE(s.window->isVisible());
	EXPECT_FALSE(requestQuit());
	// Two refusals, of the close and of the quit, but one beep between them.
	EXPECT_EQ(system.beeps, 1);
	EXPECT_EQ(recorder.quits, 0);

	machine->open("installer");
	ASSERT_TRUE(waitFor([&] { return settled(); }));
	EXPECT_EQ(s.status->text(), doneText);
	// With the installation over, the same request goes through to the recorder, and no further
	// beep sounds.
	EXPECT_TRUE(requestQuit());
	EXPECT_EQ(recorder.quits, 1);
	EXPECT_EQ(system.beeps, 1);
	EXPECT_TRUE(s.window->close());
}

TEST_F(SetupDriver, ClosingDuringADownloadDropsItsCompletion)
{
	machine->writeTool("root/usr/sbin/pkgutil", "gate pkgutil; echo '(RUNTIMETEAM)'");
	::Setup &s = start();
	s.poll();
	// A logged call means that the download has arrived and its check is waiting at the gate.
	ASSERT_TRUE(waitFor([&] { return !machine->calls().isEmpty(); }));
	EXPECT_TRUE(s.window->close());
	machine->open("pkgutil");
	// The setup is destroyed while the check's result may still be on its way. The wait after it
	// runs the event loop, so a completion that was not dropped would show up here.
	setup.reset();
	QTest::qWait(300);
	EXPECT_TRUE(machine->calls().filter("Installer").isEmpty());
}

TEST_F(SetupDriver, NothingStartsAfterTheWindowClosed)
{
	machine->writeTool("root/usr/sbin/pkgutil", "gate pkgutil; echo '(RUNTIMETEAM) (DISTROTEAM)'");
	writeInstaller("gate installer");
	const struct {
		const char *what;
		bool runtimeInstalled;
		bool downloading; // else a poll comes after the close
	} cases[] = {
		{"the NDI Runtime download ends after the close", false, true},
		{"the DistroAV download ends after the close", true, true},
		{"a poll comes after the close", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each row needs a clean start. An old call log would end the wait for pkgutil at once,
		// and a runtime library left by the second row would send the third to the DistroAV step.
		QDir(system.caches).removeRecursively();
		QFile::remove(machine->path("calls.log"));
		QFile::remove(machine->path("installer"));
		QFile::remove(system.runtimeLibrary());
		if (c.runtimeInstalled)
			machine->installRuntime("6.9");
		const int requests = server->requests().size();
		// Made inside the loop and before start, so each row counts its own quits from zero and
		// stands behind the setup's handling.
		QuitRecorder recorder;
		::Setup &s = start();
		if (c.downloading) {
			s.poll();
			ASSERT_TRUE(waitFor([&] { return !machine->calls().isEmpty(); }));
		}
		EXPECT_TRUE(s.window->close());
		if (c.downloading) {
			machine->open("pkgutil");
			// The download that was under way is still verified and kept after the close. Only the
			// step that would follow it must not happen.
			ASSERT_TRUE(waitFor([&] { return downloads().size() == 1; }));
			// The verified download's next step is queued right after the move.
			QTest::qWait(300);
		} else {
			// Without the close, this poll would have started the runtime download.
			s.poll();
			EXPECT_EQ(s.flow.phase, Phase::waiting);
			EXPECT_EQ(s.status->text(), initialText);
			QTest::qWait(300);
			EXPECT_EQ(server->requests().size(), requests);
		}
		// Leaving out the first letter matches both "installer" and "Installer", so neither tool
		// may have been called.
		EXPECT_EQ(machine->calls().filter("nstaller").join('\n').toStdString(), "");
		EXPECT_TRUE(requestQuit()) << "nothing holds the program once its window is closed";
		EXPECT_EQ(recorder.quits, 1);
		EXPECT_EQ(system.beeps, 0);
		// Lets an installer that was started wrongly end with the case.
		machine->open("installer");
	}
}

// Adds nothing to the fixture; it gives the window tests a suite name of their own.
class SetupWindow : public SetupDriver {};

TEST_F(SetupWindow, PreviewShowsTheWindowAndNeverPolls)
{
	// Makes a poll visible: it would replace the initial text with the request to quit OBS.
	system.applications = {{"", "OBS"}};
	::Setup &previewing = start(true);
	EXPECT_TRUE(previewing.window->isVisible());
	EXPECT_EQ(previewing.window->windowTitle(), "Tavren for OBS · Optional NDI Setup");
	EXPECT_EQ(previewing.window->size(), QSize(590, 350));
	// Equal limits fix the size, so the window cannot be resized.
	EXPECT_EQ(previewing.window->minimumSize(), previewing.window->maximumSize());
	EXPECT_EQ(previewing.timer, nullptr);
	// Longer than the 1000 ms poll interval, so a timer would have fired at least once.
	QTest::qWait(1500);
	EXPECT_EQ(previewing.status->text(), initialText);
	EXPECT_FALSE(previewing.progress->isHidden());
	EXPECT_TRUE(previewing.action->isHidden());

	::Setup &running = start(false);
	ASSERT_NE(running.timer, nullptr);
	EXPECT_EQ(running.timer->interval(), 1000);
	ASSERT_TRUE(QTest::qWaitFor([&] { return running.status->text() == quitOBSText; }, 3000));
}

// Lists a layout's contents in order as text, with a nested layout as one bracketed entry such as
// "[About NDI|Try again]". Hidden widgets are included, and items of other kinds, such as spacers,
// are left out.
QStringList arrangedTexts(QLayout *layout)
{
	QStringList texts;
	for (int i = 0; i < layout->count(); ++i) {
		QLayoutItem *item = layout->itemAt(i);
		// layout() returns null for a widget or a spacer, so the first branch takes nested layouts
		// alone. A label counts as an icon if its pixmap property holds an image.
		if (QLayout *inner = item->layout())
			texts.append(QLatin1Char('[') + arrangedTexts(inner).join(QLatin1Char('|')) + QLatin1Char(']'));
		else if (auto *view = qobject_cast<QLabel *>(item->widget()))
			texts.append(view->property("pixmap").value<QPixmap>().isNull() ? view->text() : "icon");
		else if (auto *button = qobject_cast<QPushButton *>(item->widget()))
			texts.append(button->text());
		else if (qobject_cast<QProgressBar *>(item->widget()))
			texts.append("progress");
	}
	return texts;
}

TEST_F(SetupWindow, ShowsItsPartsInOrderAndSavesAScreenshot)
{
	const QString note = "Setup downloads and verifies the official installers. Respond to Apple’s license and "
			     "permission prompts, then close Apple’s Installer. DistroAV will install automatically "
			     "afterward.\nNDI® is a registered trademark of Vizrt NDI AB.";
	const QString subtitle = "Installing optional DistroAV + NDI® support";

	::Setup &plain = start();
	// Without an icon file the title stands alone in its row. "Try again" is listed although the
	// button is hidden at this point.
	EXPECT_EQ(arrangedTexts(plain.window->layout()),
		  QStringList({"[Tavren for OBS]", subtitle, initialText, "progress", note, "[About NDI|Try again]"}));

	// Set before the start, because the window is built with the icon that the system names at
	// that time.
	system.icon = TAVREN_SETUP_ICON;
	::Setup &s = start();
	EXPECT_EQ(arrangedTexts(s.window->layout()),
		  QStringList({"[icon|Tavren for OBS]", subtitle, initialText, "progress", note, "[About NDI|Try again]"}));
	EXPECT_FALSE(QApplication::windowIcon().isNull());
	const QList<QPushButton *> buttons = s.window->findChildren<QPushButton *>();
	const auto about = std::find_if(buttons.begin(), buttons.end(),
					[](const QPushButton *button) { return button->text() == "About NDI"; });
	// Checked before the iterator is used, since an end iterator must not be dereferenced.
	ASSERT_NE(about, buttons.end());
	QTest::mouseClick(*about, Qt::LeftButton);
	// The fake system records the address instead of opening a browser.
	ASSERT_EQ(system.opened.size(), 1);
	EXPECT_EQ(system.opened[0].scheme(), "https");

	QTest::qWait(200);
	// save returns false if the picture cannot be written, so an unusable target path fails the
	// test.
	EXPECT_TRUE(s.window->grab().save(TAVREN_SETUP_SCREENSHOT));
}

} // namespace
