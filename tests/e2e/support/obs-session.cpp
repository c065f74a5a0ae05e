/*
 * Runs a real OBS on a private X display inside a temporary HOME and judges how it ended. The
 * constructor writes the configuration and installs the modules; start() then brings up Xvfb,
 * launches OBS and waits for the helper module's log line; stop() asks OBS to close, records the
 * result and ends the display. What OBS prints gathers in one buffer, which serves as log, as the
 * signal that loading is done and as proof of an orderly exit. Commands to the helper module take
 * a separate local socket in the HOME.
 */
#include "obs-session.h"
#include "obs-websocket-client.h"

#include "wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>

namespace e2e {

namespace {

constexpr char helperModule[] = TAVREN_E2E_HELPER;

// Only the exact value "1" counts; "true" or "yes" still removes the HOME.
bool keepHome()
{
	return qEnvironmentVariable("TAVREN_E2E_KEEP") == QLatin1String("1");
}

// OBS finds profiles and collections by the name inside them; the folder
// and file names only have to be safe.
QString fileSafe(QString name)
{
	// "Tavren E2E" becomes "Tavren_E2E"; letters outside ASCII turn into underscores too.
	return name.replace(QRegularExpression("[^A-Za-z0-9_.-]"), "_");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
	// Opening a file for writing does not create missing folders.
	QDir().mkpath(QFileInfo(path).path());
	QFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Debian's OBS; empty when it is not installed.
QString obsProgram()
{
	return QStandardPaths::findExecutable("obs", {"/usr/bin", "/bin"});
}

// The crashed thread's stack from a core OBS left in DIR, through gdb; the
// core (often hundreds of megabytes) is removed.
QString crashBacktrace(const QString &dir)
{
	// Finds a core only where the kernel writes it to the working directory as "core" or
	// "core.SUFFIX"; a system that pipes cores elsewhere yields no backtrace.
	const QFileInfoList cores = QDir(dir).entryInfoList({"core", "core.*"}, QDir::Files);
	if (cores.isEmpty())
		return QString();
	const QString core = cores.first().absoluteFilePath();
	const QString gdb = QStandardPaths::findExecutable("gdb", {"/usr/bin", "/bin"});
	QString text = "no gdb to read " + core;
	if (!gdb.isEmpty()) {
		QProcess reader;
		reader.setProcessChannelMode(QProcess::MergedChannels);
		reader.start(gdb, {"-batch", "-nx", "-ex", "bt 40", obsProgram(), core});
		reader.waitForFinished(120000);
		// gdb's notes on every thread it found would bury the frames.
		QStringList frames;
		// Stack frames start with "#", as in "#0", and the other line kept names the signal.
		for (const QString &line : QString::fromLocal8Bit(reader.readAll()).split('\n'))
			if (line.startsWith('#') || line.contains("terminated with signal"))
				frames << line;
		text = "backtrace of the crashed thread:\n" + frames.join('\n');
	}
	// Runs without gdb too, so no core stays behind in a HOME that is kept.
	for (const QFileInfo &each : cores)
		QFile::remove(each.absoluteFilePath());
	return text;
}

QByteArray iniBool(bool value)
{
	return value ? "true" : "false";
}

} // namespace

QString builtPluginPath()
{
	return QStringLiteral(TAVREN_E2E_PLUGIN);
}

QString ndiFilterStandInPath()
{
	return QStringLiteral(TAVREN_E2E_NDI_FILTER);
}

QString whipStandInPath()
{
	return QStringLiteral(TAVREN_E2E_WHIP);
}

QString ObsExit::describe() const
{
	if (!finished)
		return "OBS was not running";
	// A crash is named before a kill, and its exitCode is printed as the signal number.
	QString text = crashed  ? QString("crashed (signal %1)").arg(exitCode)
		       : killed ? QString("killed after not closing in time")
				: QString("exit code %1").arg(exitCode);
	text += exitEventSeen ? ", EXIT event seen" : ", no EXIT event";
	text += unloadSeen ? ", modules unloaded" : ", no module unload";
	text += QString(", %1 ms to stop").arg(stopMs);
	if (crashed)
		text += "\n" + (backtrace.isEmpty() ? QString("no core file for a backtrace") : backtrace);
	return text;
}

ObsSession::ObsSession(ObsOptions opts) : options(std::move(opts)), dir(QDir::tempPath() + "/tavren-e2e-XXXXXX")
{
	// Without a HOME of its own OBS has nowhere to run, so this ends the whole test process.
	if (!dir.isValid())
		qFatal("cannot create a temporary HOME: %s", qPrintable(dir.errorString()));
	dir.setAutoRemove(!keepHome());
	writeConfiguration();
}

ObsSession::~ObsSession()
{
	if (obs.state() != QProcess::NotRunning) {
		const ObsExit end = stop();
		if (!end.clean())
			qWarning("OBS did not stop cleanly: %s", qPrintable(end.describe()));
	}
	// stop() has already done this if OBS ran; the call here covers a display that came up when
	// OBS did not. The temporary folder goes only after this body, so the files below can still be
	// written.
	stopDisplay();
	if (keepHome()) {
		writeFile(home() + "/obs-output.txt", output);
		std::fprintf(stderr, "OBS test HOME kept: %s\n", qPrintable(home()));
	}
}

QString ObsSession::home() const
{
	return dir.path();
}

QString ObsSession::configDir() const
{
	return home() + "/.config/obs-studio";
}

QString ObsSession::recordingDir() const
{
	return home() + "/recordings";
}

void ObsSession::writeConfiguration()
{
	// The list of collections must not be empty, as first() requires an element.
	const SceneCollection &first = options.collections.first();
	const QString profileDir = fileSafe(options.profile);
	QByteArray global = "[General]\n"
			    "FirstRun=true\n"
			    "LastVersion=486539266\n"
			    "ConfirmOnExit=false\n"
			    "EnableAutoUpdates=false\n"
			    "\n[Basic]\n";
	global += "Profile=" + options.profile.toUtf8() + "\n";
	global += "ProfileDir=" + profileDir.toUtf8() + "\n";
	global += "SceneCollection=" + first.name().toUtf8() + "\n";
	global += "SceneCollectionFile=" + fileSafe(first.name()).toUtf8() + "\n";
	// A warning box would hold up a run in which nobody sits at the screen.
	global += "\n[BasicWindow]\n"
		  "SysTrayEnabled=false\n"
		  "WarnBeforeStartingStream=false\n"
		  "WarnBeforeStoppingStream=false\n"
		  "WarnBeforeStoppingRecord=false\n"
		  "\n[OBSWebSocket]\n"
		  "FirstLoad=false\n"
		  "AlertsEnabled=false\n"
		  "AuthRequired=false\n";
	global += "ServerEnabled=" + iniBool(options.webSocketPort != 0) + "\n";
	if (options.webSocketPort != 0)
		global += "ServerPort=" + QByteArray::number(options.webSocketPort) + "\n";
	writeFile(configDir() + "/global.ini", global);

	QByteArray profile = "[General]\nName=" + options.profile.toUtf8() + "\n";
	// Canvas and output share %1 and %2, so nothing is scaled: by default both are 640 by 360 at
	// 30 frames per second.
	profile += QString("\n[Video]\nBaseCX=%1\nBaseCY=%2\nOutputCX=%1\nOutputCY=%2\nFPSType=0\nFPSCommon=%3\n")
			   .arg(options.width)
			   .arg(options.height)
			   .arg(options.fps)
			   .toUtf8();
	profile += "\n[Output]\nMode=Simple\n"
		   "\n[SimpleOutput]\nRecFormat=mkv\nRecEncoder=x264\nPreset=ultrafast\nFilePath=" +
		   recordingDir().toUtf8() + "\n";
	writeFile(configDir() + "/basic/profiles/" + profileDir + "/basic.ini", profile);
	QDir().mkpath(recordingDir());

	for (const SceneCollection &collection : options.collections)
		writeFile(configDir() + "/basic/scenes/" + fileSafe(collection.name()) + ".json",
			  QJsonDocument(collection.toJson(options.studioMode)).toJson());

	// Goes in whatever the options say, because start() waits for its log line and stop() relies
	// on it to turn SIGINT into a close.
	installModule(helperModule);
	for (const QString &module : options.modules)
		installModule(module);

	QDir().mkpath(home() + "/run");
	// The folder becomes XDG_RUNTIME_DIR, which must be accessible to its owner alone.
	QFile::setPermissions(home() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void ObsSession::installModule(const QString &library)
{
	const QFileInfo info(library);
	// A library "/x/demo.so" lands in plugins/demo/bin/64bit/demo.so. copy() does not overwrite,
	// so installing the same file name twice is fatal.
	const QString binDir = configDir() + "/plugins/" + info.completeBaseName() + "/bin/64bit";
	QDir().mkpath(binDir);
	if (!QFile::copy(library, binDir + "/" + info.fileName()))
		qFatal("cannot install the OBS module %s", qPrintable(library));
}

bool ObsSession::startDisplay(int timeoutMs)
{
	// Under load Xvfb now and then fails to compile its keymap and exits at
	// once; a second start goes through.
	for (int attempt = 0; attempt < 3; ++attempt) {
		// Xvfb picks a free display number itself and writes it to stdout.
		display.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
		const bool numbered = waitUntil(
			[this] {
				// peek leaves the number in the buffer for the read below. The newline shows that
				// it is complete, as "9" could be the start of "99". A process that has ended
				// stops the wait as well.
				return display.state() == QProcess::NotRunning || display.peek(64).contains('\n');
			},
			timeoutMs);
		if (numbered && display.state() != QProcess::NotRunning) {
			// "99\n" becomes ":99", the form DISPLAY takes.
			displayName = ":" + QString::fromLatin1(display.readAllStandardOutput()).trimmed();
			return true;
		}
		output += "Xvfb did not start: " + display.errorString().toUtf8() + "\n" +
			  display.readAllStandardError();
		// A display that hangs is not tried again, since each attempt may use the full timeout;
		// only one that exited gets another.
		if (!numbered)
			return false;
		display.waitForFinished();
	}
	return false;
}

void ObsSession::stopDisplay()
{
	// Makes repeated calls harmless, as both stop() and the destructor come through here.
	if (display.state() == QProcess::NotRunning)
		return;
	// SIGTERM lets Xvfb remove its lock file and socket.
	display.terminate();
	if (!display.waitForFinished(5000)) {
		display.kill();
		display.waitForFinished(5000);
	}
}

bool ObsSession::start(int timeoutMs)
{
	// OBS and the plug-in announce themselves and listen on every address:
	// only a private network namespace (scripts/netns-run, as ctest runs
	// these tests) keeps that off the machine's real network.
	if (qgetenv("TAVREN_IN_NETNS") != "1") {
		output += "OBS only starts inside a private network namespace: run the test through ctest or "
			  "scripts/netns-run\n";
		return false;
	}
	// Starting the display counts against the same limit: if it takes 2000 of 30000 ms, OBS has
	// about 28000 left to finish loading.
	const qint64 deadline = nowMs() + timeoutMs;
	if (!startDisplay(timeoutMs))
		return false;

	// Starts out empty, so OBS gets these five variables and inherits nothing from the test's own
	// environment.
	QProcessEnvironment env;
	env.insert("HOME", home());
	env.insert("PATH", "/usr/bin:/bin");
	env.insert("LANG", "C.UTF-8");
	env.insert("DISPLAY", displayName);
	env.insert("XDG_RUNTIME_DIR", home() + "/run");
	obs.setProcessEnvironment(env);
	obs.setWorkingDirectory(home());
	obs.setProcessChannelMode(QProcess::MergedChannels);
	// Connected before the launch, so the first lines are collected too. With the channels merged,
	// stderr arrives here as well.
	QObject::connect(&obs, &QProcess::readyRead, [this] { output += obs.readAll(); });

	// --multi keeps OBS from asking about another instance that is already running.
	QStringList args{"--multi", "--disable-missing-files-check", "--collection",
			 options.collections.first().name(), "--profile", options.profile};
	if (options.studioMode)
		args << "--studio-mode";
	const QString program = obsProgram();
	if (program.isEmpty()) {
		output += "obs is not installed\n";
		return false;
	}
	// A crash at a random moment can only be explained from its core, which
	// lands in the HOME (its working directory). The shell execs OBS, so the
	// process is OBS's own.
	obs.start("/bin/sh", QStringList{"-c", "ulimit -c unlimited 2>/dev/null; exec \"$0\" \"$@\"", program} + args);
	// From here on stop() has a result to record, even if the launch fails. After an earlier
	// return it hands back the default one, "OBS was not running".
	started = true;
	if (!obs.waitForStarted(5000)) {
		output += "OBS did not start: " + obs.errorString().toUtf8() + "\n";
		return false;
	}
	return waitForLog(helperLog::finishedLoading, int(qMax<qint64>(0, deadline - nowMs())));
}

bool ObsSession::running() const
{
	return obs.state() != QProcess::NotRunning;
}

qint64 ObsSession::pid() const
{
	return obs.processId();
}

double ObsSession::residentBytes() const
{
	// With no process the pid is 0, /proc/0/status does not exist, and the answer is -1.
	QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
	if (!status.open(QIODevice::ReadOnly))
		return -1;
	// The kernel gives the figure in kB: "VmRSS: 204800 kB" yields 204800 * 1024 = 209715200
	// bytes.
	for (const QByteArray &line : status.readAll().split('\n'))
		if (line.startsWith("VmRSS:"))
			return line.mid(6).trimmed().split(' ').value(0).toDouble() * 1024;
	return -1;
}

QString ObsSession::logTail(int lines) const
{
	const QStringList all = log().split('\n');
	// Clamped at 0 for a log shorter than asked for. A final newline leaves an empty last element,
	// which counts as one of the lines.
	return all.mid(qMax(0, all.size() - lines)).join('\n');
}

// The search runs over UTF-8 bytes, so from is a byte offset as logMark() gives it, not a
// character position in log().
bool ObsSession::waitForLog(const QString &text, int timeoutMs, qsizetype from)
{
	const QByteArray wanted = text.toUtf8();
	const auto seen = [&] { return output.indexOf(wanted, int(from)) >= 0; };
	// After the process ends its last output may still be unread.
	waitUntil([&] { return seen() || obs.state() == QProcess::NotRunning; }, timeoutMs);
	output += obs.readAll();
	return seen();
}

// Debian's OBS 29 has crashed inside obs-websocket's shutdown while it closed
// a client's session. No tablet is an obs-websocket client, so the tests'
// observers leave first, and OBS is asked to close once obs-websocket has
// logged each of them gone.
void ObsSession::letObserversLeave()
{
	if (options.webSocketPort == 0)
		return;
	// Taken before the observers leave, so that an older disconnect line for the same port cannot
	// be mistaken for the new one.
	const qsizetype mark = logMark();
	// The result is ignored: a line that never comes costs up to 3 seconds, and the shutdown goes
	// on.
	for (const quint16 port : ObsWebSocket::leave(options.webSocketPort))
		waitForLog(QString("127.0.0.1]:%1` has disconnected").arg(port), 3000, mark);
}

ObsExit ObsSession::stop(int graceMs)
{
	// A second call returns the first result instead of measuring again.
	if (!started || result.finished)
		return result;
	const qint64 requested = nowMs();
	// An OBS that ended by itself skips the request but is still judged below, so an earlier crash
	// is reported here.
	if (obs.state() != QProcess::NotRunning) {
		letObserversLeave();
		::kill(pid_t(obs.processId()), SIGINT);
		if (!waitUntil([this] { return obs.state() == QProcess::NotRunning; }, graceMs)) {
			// SIGKILL also shows up as a crash exit; this flag keeps our own kill from being
			// reported as one.
			killedByUs = true;
			obs.kill();
			obs.waitForFinished(5000);
		}
	}
	// The markers below are looked for in the output, so what the process wrote last has to be
	// read first.
	output += obs.readAll();
	result.finished = obs.state() == QProcess::NotRunning;
	result.stopMs = nowMs() - requested;
	result.killed = killedByUs;
	result.crashed = obs.exitStatus() == QProcess::CrashExit && !killedByUs;
	result.exitCode = obs.exitCode();
	result.exitEventSeen = output.contains(helperLog::exitEvent);
	result.unloadSeen = output.contains(helperLog::unloaded);
	if (result.crashed)
		result.backtrace = crashBacktrace(home());
	// Comes after the end of OBS, which would otherwise lose its display while closing.
	stopDisplay();
	return result;
}

QJsonObject ObsSession::helper(const QString &command, int timeoutMs)
{
	QLocalSocket socket;
	// The helper module listens in its own $HOME, which start() set to this folder. Each command
	// uses a new connection.
	socket.connectToServer(home() + "/tavren-test.sock");
	if (!socket.waitForConnected(timeoutMs))
		return {{"error", "no test helper: " + socket.errorString()}};
	socket.write(command.toUtf8() + '\n');
	QByteArray line;
	// An answer may arrive in pieces; the newline marks its end. Connecting and answering each
	// have the full timeout, so a call can take twice timeoutMs.
	waitUntil(
		[&] {
			line += socket.readAll();
			return line.endsWith('\n');
		},
		timeoutMs);
	if (!line.endsWith('\n'))
		return {{"error", "no answer to " + command}};
	// An answer that is not a JSON object comes back as an empty object, without an "error" entry.
	return QJsonDocument::fromJson(line).object();
}

QString ObservedObs::start(const ObsOptions &options)
{
	// An earlier session is destroyed by this assignment, but only after the new one has been
	// constructed.
	obs = std::make_unique<ObsSession>(options);
	if (!obs->start())
		return obs->logTail();
	observer = std::make_unique<ObsWebSocket>();
	// The port must not be 0, which would leave the server off and the observer with nothing to
	// connect to.
	return observer->connect(options.webSocketPort) ? QString() : observer->error();
}

} // namespace e2e
