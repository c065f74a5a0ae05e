// The setup app's core without a window: manifest decoding, package
// verification against a stand-in pkgutil, version checks and the state machine.
#include "setup-machine.h"

#include <gtest/gtest.h>

#include "setup-system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QUuid>

#include <plist/plist.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Runs the setup core's functions directly and compares what they return, throw or leave on disk.
// Tests that need files make a StandInMachine, pass its folder to useMachine so that the
// SetupSystem looks there, and then write the files and tools for the case, in that order.
// Failures are read as exception text, through errorOf where the exception's type does not matter.
// The flow tests need no machine: they start an NDISetupFlow in a chosen phase, send it one event
// and look at the phase after it.
const char *const goodEntry = R"({"name": "NDI Runtime", "version": "6.0.0", "url": "https://example.test/runtime.pkg",
	"filename": "runtime.pkg", "sha256": "%1", "team": "TEAM123456"})";

// Adds just the brackets, so a caller that passes two entries supplies the comma between them.
QByteArray manifestOf(const QString &entries)
{
	return (QLatin1Char('[') + entries + QLatin1Char(']')).toUtf8();
}

// Returns the message of what body threw, or a null string if it threw nothing. Comparing the
// result with an expected message therefore also fails when the error did not happen at all. An
// exception not derived from std::exception passes through and fails the test.
QString errorOf(const std::function<void()> &body)
{
	try {
		body();
	} catch (const std::exception &error) {
		return QString::fromUtf8(error.what());
	}
	return QString();
}

TEST(SetupManifest, DecodesEveryEntryInOrderAndIgnoresExtraMembers)
{
	// The first entry carries "notes", which matches no field of VendorPackage and holds an array
	// where the fields hold strings; decoding must pass over it without an error.
	const QByteArray json = manifestOf(QStringLiteral(R"(
		{"name": "NDI Runtime", "version": "6.0.0", "url": "https://example.test/runtime.pkg",
		 "filename": "runtime.pkg", "sha256": "aa", "team": "TEAM123456", "notes": [1, 2]},
		{"name": "DistroAV", "version": "6.0.1", "url": "https://example.test/distro.pkg",
		 "filename": "distro.pkg", "sha256": "bb", "team": "TEAM654321"})"));
	const QList<VendorPackage> packages = decodeManifest(json);
	ASSERT_EQ(packages.size(), 2);
	EXPECT_EQ(packages[0].name, "NDI Runtime");
	EXPECT_EQ(packages[0].version, "6.0.0");
	EXPECT_EQ(packages[0].url, QUrl("https://example.test/runtime.pkg"));
	EXPECT_EQ(packages[0].filename, "runtime.pkg");
	EXPECT_EQ(packages[0].sha256, "aa");
	EXPECT_EQ(packages[0].team, "TEAM123456");
	EXPECT_EQ(packages[1].name, "DistroAV");
	EXPECT_EQ(packages[1].team, "TEAM654321");
	// An empty array is a valid manifest without packages, not an error.
	EXPECT_TRUE(decodeManifest("[]").isEmpty());
}

// A bad entry ends decoding with an exception, so the good entry in front of it is not returned
// either.
TEST(SetupManifest, RefusesTheWholeManifestForOneBadEntry)
{
	const QString good = QString::fromUtf8(goodEntry).arg("aa");
	// Puts the file name under test into the second entry, behind a good one. The arg call binds
	// to the second literal alone, before the two strings are joined.
	const auto withFilename = [&](const QString &filename) {
		return manifestOf(good + QStringLiteral(R"(, {"name": "DistroAV", "version": "6", "url": "https://a.test/d",
			"filename": "%1", "sha256": "bb", "team": "T"})").arg(filename));
	};
	// Messages count entries from one, so the second element of the array is "entry 2".
	const char *const fileNameError = R"("filename" of entry 2 is not a file name without folders)";
	// Some rows pin down which error wins. The row without "url" and "team" must name "url", which
	// comes earlier in the field order. An empty "url" is present and a string, so it is reported
	// as not a URL rather than as missing. "Team" does not stand in for "team".
	const struct {
		const char *what;
		QByteArray json;
		const char *error;
	} cases[] = {
		{"missing team", manifestOf(good + R"(, {"name": "DistroAV", "version": "6", "url": "https://a.test/d",
			"filename": "d.pkg", "sha256": "bb"})"),
		 R"(entry 2 has no "team")"},
		{"number version", manifestOf(R"({"name": "NDI Runtime", "version": 6, "url": "https://a.test/r",
			"filename": "r.pkg", "sha256": "aa", "team": "T"})"),
		 R"("version" of entry 1 is not a string)"},
		{"bad url", manifestOf(R"({"name": "NDI Runtime", "version": "6", "url": "https://exa mple.test/r",
			"filename": "r.pkg", "sha256": "aa", "team": "T"})"),
		 R"("url" of entry 1 is not a URL)"},
		{"empty url", manifestOf(R"({"name": "NDI Runtime", "version": "6", "url": "",
			"filename": "r.pkg", "sha256": "aa", "team": "T"})"),
		 R"("url" of entry 1 is not a URL)"},
		{"keys are case-sensitive", manifestOf(R"({"name": "NDI Runtime", "version": "6", "url": "https://a.test/r",
			"filename": "r.pkg", "sha256": "aa", "Team": "T"})"),
		 R"(entry 1 has no "team")"},
		{"first missing key in field order", manifestOf(R"({"name": "NDI Runtime", "version": "6",
			"filename": "r.pkg", "sha256": "aa"})"),
		 R"(entry 1 has no "url")"},
		{"entry not an object", manifestOf(good + ", \"DistroAV\""), "entry 2 is not an object"},
		{"file name climbing out", withFilename("../../../escaped.pkg"), fileNameError},
		{"file name in a folder", withFilename("packages/r.pkg"), fileNameError},
		{"absolute file name", withFilename("/tmp/r.pkg"), fileNameError},
		{"file name ending in a slash", withFilename("r.pkg/"), fileNameError},
		{"empty file name", withFilename(""), fileNameError},
		{"current folder", withFilename("."), fileNameError},
		{"parent folder", withFilename(".."), fileNameError},
		{"not an array", good.toUtf8(), "it is not a JSON array"},
		{"not JSON", "[{\"name\": ", "is not valid JSON"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// An accepted manifest gives a null string here, which fails the two checks below. The
		// specific part is searched for rather than compared whole, so a message may carry further
		// text around it.
		const QString error = errorOf([&] { decodeManifest(c.json); });
		EXPECT_TRUE(error.startsWith("The package manifest is not valid")) << error.toStdString();
		EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
	}
}

TEST(SetupManifest, LoadingReportsAMissingManifest)
{
	StandInMachine machine;
	SetupSystem system;
	useMachine(system, machine.folder.path());
	// The manifest is not written until after this check, so the first call finds no file and the
	// second, on the same system, loads it.
	EXPECT_EQ(errorOf([&] { loadManifest(system); }),
		  QStringLiteral("The package manifest “%1” is missing.").arg(system.manifest));
	machine.writeFile("ndi-packages.json", manifestOf(QString::fromUtf8(goodEntry).arg("aa")));
	EXPECT_EQ(loadManifest(system).size(), 1);
}

// The order of the two checks is read from the call log: a wrong digest must fail with no pkgutil
// call logged, while a wrong signature fails after exactly one.
TEST(SetupVerify, ChecksDigestThenSignature)
{
	StandInMachine machine;
	SetupSystem system;
	useMachine(system, machine.folder.path());
	const QByteArray content = "a vendor installer package\n";
	machine.writeFile("runtime.pkg", content);
	const QString file = machine.path("runtime.pkg");
	// The entry's file name, r.pkg, differs from runtime.pkg on disk, because verify takes the
	// path as an argument of its own.
	const VendorPackage package{"NDI Runtime", "6.0.0", QUrl("https://example.test/r.pkg"), "r.pkg",
				    sha256Hex(content), "TEAM123456"};
	const QString digestMessage = "The download could not be verified. Please try again.";
	const QString signatureMessage = "The NDI Runtime installer does not have the expected Apple developer signature.";

	// The digest is compared as text, so the right digest in upper case fails. The team counts
	// only in parentheses, on either output stream, and only if pkgutil ends with status 0: the
	// row that prints (TEAM123456) and exits with 1 fails.
	const struct {
		const char *what;
		QString pkgutil; // empty: no pkgutil at all
		QString sha256;
		QString path;
		QString error;	  // empty: passes
		bool checked;	  // pkgutil was started
		bool systemError; // a system error rather than a SetupError
	} cases[] = {
		{"signed by the team", "echo 'Developer ID Installer: Vendor (TEAM123456)'", package.sha256, file, "", true,
		 false},
		{"team only on the error stream", "echo 'Status: signed' ; echo '(TEAM123456)' >&2", package.sha256, file, "",
		 true, false},
		{"upper-case digest", "echo '(TEAM123456)'", package.sha256.toUpper(), file, digestMessage, false, false},
		{"other digest", "echo '(TEAM123456)'", sha256Hex("other"), file, digestMessage, false, false},
		{"team without parentheses", "echo 'Developer ID Installer: Vendor TEAM123456'", package.sha256, file,
		 signatureMessage, true, false},
		{"another team", "echo 'Developer ID Installer: Other (TEAM999999)'", package.sha256, file, signatureMessage,
		 true, false},
		{"non-zero status with the team printed", "echo '(TEAM123456)'; exit 1", package.sha256, file,
		 signatureMessage, true, false},
		{"missing file", "echo '(TEAM123456)'", package.sha256, machine.path("absent.pkg"),
		 QStringLiteral("Could not read “%1”: No such file or directory.").arg(machine.path("absent.pkg")), false,
		 true},
		{"pkgutil cannot start", "", package.sha256, file, "Could not start " + system.pkgutil(), false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Both leftovers of the previous row must go. An old log would add calls to this row, and
		// an old tool would let the "pkgutil cannot start" row start one.
		QFile::remove(machine.path("calls.log"));
		QFile::remove(system.pkgutil());
		if (!c.pkgutil.isEmpty())
			machine.writeTool("root/usr/sbin/pkgutil", c.pkgutil);
		VendorPackage entry = package;
		entry.sha256 = c.sha256;
		bool isSetupError = false;
		QString error;
		// The SetupError handler stands first, since a std::exception handler in front of it would
		// also take any exception derived from that class and the difference in type would be
		// lost.
		try {
			verify(c.path, entry, system);
		} catch (const SetupError &e) {
			isSetupError = true;
			error = QString::fromUtf8(e.what());
		} catch (const std::exception &e) {
			error = QString::fromUtf8(e.what());
		}
		// An empty expectation needs its own branch: startsWith("") is true for any text and would
		// let an unexpected error pass.
		if (c.error.isEmpty()) {
			EXPECT_TRUE(error.isEmpty()) << error.toStdString();
		} else {
			EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
			EXPECT_EQ(isSetupError, !c.systemError);
		}
		// The log is compared with file rather than c.path. The two differ only in the "missing
		// file" row, which expects no call.
		EXPECT_EQ(machine.calls(), c.checked ? QStringList{"pkgutil --check-signature " + file} : QStringList());
		EXPECT_TRUE(QFile::exists(file)) << "verify leaves the file where it was";
	}
}

const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
// The nine owner, group and other bits. QFile::permissions also reports the current user's rights
// in separate flags, so results are masked with this before they are compared.
const auto anyone = ownerOnly | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
		    QFile::WriteOther | QFile::ExeOther;

TEST(SetupDownloadFolder, CopiesStartingTogetherEachGetAFreshPrivateFolder)
{
	StandInMachine machine;
	SetupSystem system;
	useMachine(system, machine.folder.path());
	// Eight threads play eight copies of the setup. The twenty rounds each use a new caches path,
	// so the race to create the folders is run afresh each time.
	const int copies = 8;
	for (int round = 0; round < 20; ++round) {
		SCOPED_TRACE(round);
		// Neither the caches folder nor the download cache exists yet: every copy makes them.
		system.caches = machine.path(QStringLiteral("caches-%1/of/user").arg(round));
		// A starting gate: each thread adds one and spins until the count is 8, so the calls to
		// makeDownloadFolder begin close together instead of in the order the threads were made.
		std::atomic<int> ready{0};
		// Sized before the threads start and never resized, so each thread can write its own
		// element without a lock. The elements are read after the joins.
		std::vector<QString> results(copies);
		std::vector<std::thread> threads;
		for (int i = 0; i < copies; ++i)
			threads.emplace_back([&, i] {
				++ready;
				while (ready < copies)
					std::this_thread::yield();
				// An exception that left the thread's function would end the whole program, so it
				// is turned into a text that the checks below recognise.
				try {
					results[size_t(i)] = makeDownloadFolder(system);
				} catch (const std::exception &error) {
					results[size_t(i)] = QStringLiteral("failed: ") + QString::fromUtf8(error.what());
				}
			});
		for (std::thread &thread : threads)
			thread.join();
		// Equal paths collapse in a set, so its size reaches 8 only if no two copies got the same
		// folder.
		QSet<QString> folders;
		for (const QString &folder : results) {
			ASSERT_FALSE(folder.startsWith("failed: ")) << folder.toStdString();
			EXPECT_EQ(QFileInfo(folder).absolutePath(), system.downloadCache());
			const QString name = QFileInfo(folder).fileName();
			// A name that is not a UUID parses to the null UUID, whose text differs from the name.
			// The round trip also rejects braces and upper case.
			EXPECT_EQ(QUuid(name).toString(QUuid::WithoutBraces), name);
			EXPECT_TRUE(QDir(folder).isEmpty());
			EXPECT_EQ(QFile::permissions(folder) & anyone, ownerOnly);
			folders.insert(folder);
		}
		EXPECT_EQ(folders.size(), copies);
		// In round 3 these are the download cache, caches-3/of/user and caches-3/of, so parent
		// folders made on the way are checked for owner-only rights too.
		for (const QString &made : {system.downloadCache(), system.caches, QFileInfo(system.caches).absolutePath()})
			EXPECT_EQ(QFile::permissions(made) & anyone, ownerOnly) << made.toStdString();
	}
}

TEST(SetupDownloadFolder, KeepsExistingFoldersAsTheyAreAndReportsAFileInTheWay)
{
	StandInMachine machine;
	SetupSystem system;
	useMachine(system, machine.folder.path());
	// Read and enter for group and others, write for the owner alone: 0755.
	const auto shared = ownerOnly | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
	ASSERT_TRUE(QDir().mkpath(system.downloadCache()));
	// Set explicitly, so that the starting rights do not depend on the umask of the test run.
	ASSERT_TRUE(QFile::setPermissions(system.caches, shared));
	const QString folder = makeDownloadFolder(system);
	EXPECT_EQ(QFileInfo(folder).absolutePath(), system.downloadCache());
	EXPECT_EQ(QFile::permissions(folder) & anyone, ownerOnly);
	EXPECT_EQ(QFile::permissions(system.caches) & anyone, shared) << "an existing folder is left as it is";

	// The caches path now names a plain file, so no folder can be created beneath it.
	system.caches = machine.path("taken");
	machine.writeFile("taken", "a file where a folder belongs");
	const QString error = errorOf([&] { makeDownloadFolder(system); });
	// The folder's own name is not known in advance, so the message is compared up to the slash
	// before it and again from the closing quote.
	EXPECT_TRUE(error.startsWith("Could not create the folder “" + system.downloadCache() + "/")) << error.toStdString();
	EXPECT_TRUE(error.endsWith("”: Not a directory.")) << error.toStdString();
}

TEST(SetupVersions, ComparesRunsOfDigitsByValue)
{
	// Runs of digits compare as numbers: 10 beats 9 in "6.10" against "6.9", and "007" equals "7".
	// A version that merely continues another is higher, so "6.0" is below "6.0.0". Letters
	// compare by character, upper case first. The twenty-digit pair is beyond the range of a
	// signed 64-bit integer and must still differ in its last digit.
	const struct {
		const char *left;
		const char *right;
		int order;
	} cases[] = {
		{"6.10", "6.9", 1},   {"6.9", "6.10", -1}, {"6.0.0", "6.0.0", 0}, {"6.0.1", "6.0.0", 1},
		{"6.0", "6.0.0", -1}, {"6", "6.0", -1},	   {"10", "9", 1},	  {"007", "7", 0},
		{"6.0b2", "6.0b10", -1}, {"6.0a", "6.0b", -1}, {"6.0A", "6.0a", -1}, {"", "1", -1},
		{"", "", 0},	      {"12345678901234567890", "12345678901234567891", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
		EXPECT_EQ(compareVersions(c.left, c.right), c.order);
		// Swapping the sides must flip the sign, and the results are exactly -1, 0 or 1.
		EXPECT_EQ(compareVersions(c.right, c.left), -c.order);
	}
}

// Takes ownership of value: the dictionary adopts it, and freeing the root frees it too, so the
// caller must not free it or use it again.
QByteArray binaryPropertyList(const char *key, plist_t value)
{
	plist_t root = plist_new_dict();
	plist_dict_set_item(root, key, value);
	char *data = nullptr;
	uint32_t length = 0;
	plist_to_bin(root, &data, &length);
	// Copies with the explicit length, because a binary property list can contain zero bytes. The
	// library's buffer can then be freed.
	QByteArray bytes(data, int(length));
	std::free(data);
	plist_free(root);
	return bytes;
}

TEST(SetupVersions, ReadsInstalledVersionsFromPropertyLists)
{
	StandInMachine machine;
	const QString key = "CFBundleShortVersionString";
	// The version asked for is "6.9". An equal version is enough, while "6.8.9" falls short at 8
	// against 9 and its last part no longer matters. Whatever cannot be read as a string under the
	// key counts as not installed, without an exception; the number 7 does too, although it would
	// be high enough.
	const struct {
		const char *what;
		QByteArray content; // empty: no file
		bool installed;
	} cases[] = {
		{"XML, higher", xmlPropertyList(key, "6.10"), true},
		{"XML, equal", xmlPropertyList(key, "6.9"), true},
		{"XML, lower", xmlPropertyList(key, "6.8.9"), false},
		{"binary, higher", binaryPropertyList("CFBundleShortVersionString", plist_new_string("7.0")), true},
		{"binary, lower", binaryPropertyList("CFBundleShortVersionString", plist_new_string("6.1")), false},
		{"value not a string", binaryPropertyList("CFBundleShortVersionString", plist_new_uint(7)), false},
		{"key absent", xmlPropertyList("PackageVersion", "7.0"), false},
		{"top level not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>7.0</string>"
					       "</array></plist>",
		 false},
		{"not a property list", "version=7.0\n", false},
		{"no file", QByteArray(), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Without this, the "no file" row would read the file of the row before it.
		QFile::remove(machine.path("Info.plist"));
		if (!c.content.isEmpty())
			machine.writeFile("Info.plist", c.content);
		EXPECT_EQ(installedVersion(machine.path("Info.plist"), key, "6.9"), c.installed);
	}
}

using Phase = NDISetupFlow::Phase;
// The flow tests loop over this list, so a phase missing from it is not tested.
const Phase allPhases[] = {Phase::waiting,	       Phase::downloadingRuntime, Phase::runtimeInstaller,
			   Phase::downloadingDistroAV, Phase::installingDistroAV, Phase::complete,
			   Phase::failed};

TEST(SetupFlow, StartsWaiting)
{
	EXPECT_EQ(NDISetupFlow().phase, Phase::waiting);
	// The later tests rely on this constructor to begin in any phase without walking there.
	EXPECT_EQ(NDISetupFlow(Phase::complete).phase, Phase::complete);
}

TEST(SetupFlow, PollMovesOnlyWaitingAndRuntimeInstaller)
{
	// Lists just the combinations that change the phase. The runtime is looked at first: while
	// waiting, DistroAV alone still leads to the runtime download. After the runtime installer, a
	// missing runtime means failure instead of another download.
	const struct {
		Phase before;
		bool runtimeReady;
		bool distroReady;
		Phase after;
	} moves[] = {
		{Phase::waiting, false, false, Phase::downloadingRuntime},
		{Phase::waiting, false, true, Phase::downloadingRuntime},
		{Phase::waiting, true, false, Phase::downloadingDistroAV},
		{Phase::waiting, true, true, Phase::complete},
		{Phase::runtimeInstaller, false, false, Phase::failed},
		{Phase::runtimeInstaller, false, true, Phase::failed},
		{Phase::runtimeInstaller, true, false, Phase::downloadingDistroAV},
		{Phase::runtimeInstaller, true, true, Phase::complete},
	};
	for (const Phase before : allPhases)
		for (const bool installerRunning : {false, true})
			for (const bool runtimeReady : {false, true})
				for (const bool distroReady : {false, true}) {
					// Seven phases times eight flag combinations make 56 cases. Staying put is the
					// default, and the eight rows above replace it only while no installer is
					// running.
					Phase expected = before;
					for (const auto &move : moves)
						if (!installerRunning && move.before == before &&
						    move.runtimeReady == runtimeReady && move.distroReady == distroReady)
							expected = move.after;
					NDISetupFlow flow(before);
					flow.poll(installerRunning, runtimeReady, distroReady);
					EXPECT_EQ(flow.phase, expected)
						<< "phase " << int(before) << " installer " << installerRunning
						<< " runtime " << runtimeReady << " distro " << distroReady;
				}
}

TEST(SetupFlow, EventsActInTheirOnePhase)
{
	// An event outside its phase must change nothing, so a late or repeated one cannot move the
	// flow. The exception is fail, which acts even in the complete phase. distroFinished leads to
	// completion only if both of its arguments are true.
	const struct {
		const char *what;
		std::function<void(NDISetupFlow &)> event;
		std::optional<Phase> actsIn; // none: every phase
		Phase after;
	} events[] = {
		{"runtimeOpened", [](NDISetupFlow &f) { f.runtimeOpened(); }, Phase::downloadingRuntime,
		 Phase::runtimeInstaller},
		{"distroDownloaded", [](NDISetupFlow &f) { f.distroDownloaded(); }, Phase::downloadingDistroAV,
		 Phase::installingDistroAV},
		{"distroFinished(true, true)", [](NDISetupFlow &f) { f.distroFinished(true, true); },
		 Phase::installingDistroAV, Phase::complete},
		{"distroFinished(true, false)", [](NDISetupFlow &f) { f.distroFinished(true, false); },
		 Phase::installingDistroAV, Phase::failed},
		{"distroFinished(false, true)", [](NDISetupFlow &f) { f.distroFinished(false, true); },
		 Phase::installingDistroAV, Phase::failed},
		{"distroFinished(false, false)", [](NDISetupFlow &f) { f.distroFinished(false, false); },
		 Phase::installingDistroAV, Phase::failed},
		{"fail", [](NDISetupFlow &f) { f.fail(); }, std::nullopt, Phase::failed},
		{"retry", [](NDISetupFlow &f) { f.retry(); }, Phase::failed, Phase::waiting},
	};
	for (const auto &e : events)
		for (const Phase before : allPhases) {
			NDISetupFlow flow(before);
			e.event(flow);
			// No phase given means that the event acts everywhere, so for fail the expected phase
			// is the same in each round.
			const bool acts = !e.actsIn || *e.actsIn == before;
			EXPECT_EQ(flow.phase, acts ? e.after : before) << e.what << " in phase " << int(before);
		}
}

} // namespace

TEST(SetupSystemLayer, ReportsObsStudioByItsIdentifier)
{
	// A process whose command name is "obs", as Debian's OBS Studio runs.
	QTemporaryDir folder;
	const QString obs = folder.filePath("obs");
	// The process takes its command name from the link it was started through, so sleep shows up
	// as "obs".
	ASSERT_TRUE(QFile::link("/bin/sleep", obs));
	QProcess process;
	// Sleeping for 30 seconds keeps the process alive while the list is read, and lets it end by
	// itself should the test stop early.
	process.start(obs, {"30"});
	ASSERT_TRUE(process.waitForStarted());
	const QList<RunningApplication> running = SetupSystem().runningApplications();
	// The process is ended before the result is checked, so a failed expectation does not leave it
	// running.
	process.kill();
	process.waitForFinished();
	// This is the real process list of the computer, which holds other programs too, so the test
	// searches it instead of comparing it whole.
	const bool found = std::any_of(running.begin(), running.end(), [](const RunningApplication &application) {
		return application.bundleIdentifier == "com.obsproject.obs-studio" && application.localizedName == "obs";
	});
	EXPECT_TRUE(found);
}
