// The setup program as a process: the command-line verification mode and the
// window application's start-up failures, by exit status and output streams.
#include "setup-machine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

// What a finished process left behind; status is -1 when it did not exit normally.
struct Outcome {
	int status;
	QString out;
	QString err;
};

// The states the manifest can be in before a run: missing leaves no file at all, while broken
// writes an entry that has a name and nothing else.
enum class Manifest { two, one, empty, missing, broken };

class SetupProgram : public ::testing::Test {
protected:
	void SetUp() override
	{
		machine.writeFile("packages/runtime.pkg", runtimeContent);
		machine.writeFile("packages/distro.pkg", distroContent);
		QDir().mkpath(machine.path("run"));
		// Only the owner gets access, as Qt expects of the folder named by XDG_RUNTIME_DIR;
		// otherwise its warning would end up in the compared error output.
		QFile::setPermissions(machine.path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
	}

	void writeManifest(Manifest kind)
	{
		// The hashes are computed from the same contents that SetUp writes, so the packages match
		// the manifest as long as both use these constants.
		const VendorPackage runtime{"NDI Runtime", "6.9", QUrl("https://127.0.0.1:9/runtime.pkg"), "runtime.pkg",
					    sha256Hex(runtimeContent), "RUNTIMETEAM"};
		const VendorPackage distro{"DistroAV", "6.0.0", QUrl("https://127.0.0.1:9/distro.pkg"), "distro.pkg",
					   sha256Hex(distroContent), "DISTROTEAM"};
		// Removing the old manifest first is all that Manifest::missing needs, and it keeps one
		// case's manifest from reaching the next.
		QFile::remove(machine.path("ndi-packages.json"));
		if (kind == Manifest::two)
			machine.writeManifest({runtime, distro});
		else if (kind == Manifest::one)
			machine.writeManifest({runtime});
		else if (kind == Manifest::empty)
			machine.writeManifest({});
		else if (kind == Manifest::broken)
			machine.writeFile("ndi-packages.json", "[{\"name\": \"NDI Runtime\"}]");
	}

	// Runs program in the machine's packages folder, argument 0 being argv0.
	Outcome run(const QString &program, const QString &argv0, const QStringList &arguments)
	{
		QProcess process;
		QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
		// The harness reads this variable to find the machine; without it the paths would not lead
		// to the temporary folder.
		environment.insert("TAVREN_SETUP_MACHINE", machine.folder.path());
		environment.insert("QT_QPA_PLATFORM", "offscreen");
		// Qt warns on standard error without a runtime folder of the user's own.
		environment.insert("XDG_RUNTIME_DIR", machine.path("run"));
		process.setProcessEnvironment(environment);
		// Lets cases name packages by relative path, such as runtime.pkg.
		process.setWorkingDirectory(machine.path("packages"));
		// With -c, bash takes argv0 as $0 and the rest as "$@", so exec -a starts program under a
		// freely chosen argument 0. This needs bash, because exec -a is not part of the POSIX
		// shell.
		process.start("/bin/bash", QStringList{"-c", "exec -a \"$0\" \"$@\"", argv0, program} + arguments);
		EXPECT_TRUE(process.waitForFinished(30000));
		return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
			QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
	}

	const QByteArray runtimeContent = "NDI Runtime installer package\n";
	const QByteArray distroContent = "DistroAV installer package\n";
	StandInMachine machine;
};

// Runs a table of command lines through the programs. The expected results fix how arguments are
// read: the option is found at any position, even as argument 0, but the packages are always taken
// from arguments 2 and 3. With x, runtime.pkg and --verify-packages, the runtime is verified and
// then the option itself is read as the second path. The number of arguments must fit the
// manifest, so an empty manifest succeeds with no paths and refuses one.
TEST_F(SetupProgram, VerificationModeAndStartFailures)
{
	const QString harness = TAVREN_SETUP_HARNESS;
	// One output names both teams, so the same tool satisfies the signature check of either
	// package.
	const QString bothTeams = "echo 'Status: signed (RUNTIMETEAM) (DISTROTEAM)'";
	const QString supplyBoth = "Supply both official installer paths.\n";
	const QString verifiedBoth = "Verified NDI Runtime 6.9\nVerified DistroAV 6.0.0\n";
	const QString verifiedRuntime = "Verified NDI Runtime 6.9\n";
	// The %1 stays in the text until a case fills in its file name with arg().
	const QString unreadable = "Could not read “" + machine.path("packages/%1") + "”: No such file or directory.\n";
	const struct {
		const char *what;
		Manifest manifest;
		QString argv0;
		QStringList arguments;
		QString pkgutil;
		Outcome outcome;
	} cases[] = {
		{"both packages, relative paths", Manifest::two, harness, {"--verify-packages", "runtime.pkg", "distro.pkg"},
		 bothTeams, {0, verifiedBoth, ""}},
		{"absolute paths", Manifest::two, harness,
		 {"--verify-packages", machine.path("packages/runtime.pkg"), machine.path("packages/distro.pkg")}, bothTeams,
		 {0, verifiedBoth, ""}},
		{"swapped", Manifest::two, harness, {"--verify-packages", "distro.pkg", "runtime.pkg"}, bothTeams,
		 {1, "", "The download could not be verified. Please try again.\n"}},
		{"second signature wrong", Manifest::two, harness, {"--verify-packages", "runtime.pkg", "distro.pkg"},
		 "echo '(RUNTIMETEAM)'",
		 {1, verifiedRuntime, "The DistroAV installer does not have the expected Apple developer signature.\n"}},
		{"no paths", Manifest::two, harness, {"--verify-packages"}, bothTeams, {1, "", supplyBoth}},
		{"one path", Manifest::two, harness, {"--verify-packages", "runtime.pkg"}, bothTeams, {1, "", supplyBoth}},
		{"three paths", Manifest::two, harness, {"--verify-packages", "runtime.pkg", "distro.pkg", "distro.pkg"},
		 bothTeams, {1, "", supplyBoth}},
		{"option after the paths", Manifest::two, harness, {"x", "runtime.pkg", "--verify-packages"}, bothTeams,
		 {1, verifiedRuntime, unreadable.arg("--verify-packages")}},
		{"--preview counts as a path", Manifest::two, harness, {"--verify-packages", "--preview", "distro.pkg"},
		 bothTeams, {1, "", unreadable.arg("--preview")}},
		{"--preview counts as an argument", Manifest::two, harness,
		 {"--verify-packages", "--preview", "runtime.pkg", "distro.pkg"}, bothTeams, {1, "", supplyBoth}},
		{"option as argument 0", Manifest::two, "--verify-packages", {"x", "runtime.pkg", "distro.pkg"}, bothTeams,
		 {0, verifiedBoth, ""}},
		{"missing file", Manifest::two, harness, {"--verify-packages", "absent.pkg", "distro.pkg"}, bothTeams,
		 {1, "", unreadable.arg("absent.pkg")}},
		{"empty path", Manifest::two, harness, {"--verify-packages", "runtime.pkg", ""}, bothTeams,
		 {1, verifiedRuntime, "Could not read “”: No file name specified.\n"}},
		{"empty manifest", Manifest::empty, harness, {"--verify-packages"}, bothTeams, {0, "", ""}},
		{"empty manifest and a path", Manifest::empty, harness, {"--verify-packages", "runtime.pkg"}, bothTeams,
		 {1, "", supplyBoth}},
		{"missing manifest", Manifest::missing, harness, {"--verify-packages", "runtime.pkg", "distro.pkg"}, bothTeams,
		 {1, "", "The package manifest “" + machine.path("ndi-packages.json") + "” is missing.\n"}},
		{"broken manifest", Manifest::broken, harness, {"--verify-packages"}, bothTeams,
		 {1, "", "The package manifest is not valid: entry 1 has no \"version\".\n"}},
		{"window, missing manifest", Manifest::missing, harness, {}, bothTeams,
		 {1, "", "The package manifest “" + machine.path("ndi-packages.json") + "” is missing.\n"}},
		{"window, broken manifest", Manifest::broken, harness, {"--preview"}, bothTeams,
		 {1, "", "The package manifest is not valid: entry 1 has no \"version\".\n"}},
		{"window, one entry", Manifest::one, harness, {}, bothTeams,
		 {1, "", "The package manifest must list the NDI Runtime and DistroAV installers.\n"}},
		{"product, no paths", Manifest::missing, TAVREN_SETUP_PROGRAM, {"--verify-packages"}, "",
		 {1, "", supplyBoth}},
		{"product, its own two-entry manifest", Manifest::missing, TAVREN_SETUP_PROGRAM,
		 {"--verify-packages", "/absent/runtime.pkg", "/absent/distro.pkg"}, "",
		 {1, "", "Could not read “/absent/runtime.pkg”: No such file or directory.\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		writeManifest(c.manifest);
		// Takes away the previous case's tool, so that a case with an empty body really runs
		// without one.
		QFile::remove(machine.path("root/usr/sbin/pkgutil"));
		if (!c.pkgutil.isEmpty())
			machine.writeTool("root/usr/sbin/pkgutil", c.pkgutil);
		// Argument 0 also selects the executable. The case that passes --verify-packages as
		// argument 0 does not match the product's path and so runs the harness.
		const bool product = c.argv0 == TAVREN_SETUP_PROGRAM;
		const Outcome outcome = run(product ? TAVREN_SETUP_PROGRAM : harness, c.argv0, c.arguments);
		EXPECT_EQ(outcome.status, c.outcome.status);
		// Compared as std::string so that a failure prints readable text.
		EXPECT_EQ(outcome.out.toStdString(), c.outcome.out.toStdString());
		EXPECT_EQ(outcome.err.toStdString(), c.outcome.err.toStdString());
	}
}

} // namespace
