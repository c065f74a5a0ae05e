#pragma once

#include "scene-collection.h"

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace e2e {

class ObsWebSocket;

// Lines the test helper module writes to OBS's log.
namespace helperLog {
inline constexpr char loaded[] = "[tavren-test] loaded";
inline constexpr char finishedLoading[] = "[tavren-test] finished loading";
inline constexpr char closing[] = "[tavren-test] closing the main window";
inline constexpr char exitEvent[] = "[tavren-test] exit event";
inline constexpr char unloaded[] = "[tavren-test] unloaded";
} // namespace helperLog

// The tavren-obs module of this build.
QString builtPluginPath();
// The test-only stand-in for DistroAV's NDI output filter and NDI input
// (tests/ndi-filter); add it to ObsOptions::modules. The helper command
// "ndiframes NAME" reads how often a source's NDI filters rendered.
QString ndiFilterStandInPath();
// The test-only stand-in for OBS's WHIP service and output (tests/whip), which
// Debian's OBS leaves out; add it to ObsOptions::modules.
QString whipStandInPath();

struct ObsOptions {
	// OBS starts with the first collection; the others are there to switch to.
	QList<SceneCollection> collections{SceneCollection()};
	bool studioMode = false;
	// Port of obs-websocket's own WebSocket server (auth off); 0 leaves it off.
	quint16 webSocketPort = 0;
	// Modules installed as per-user plug-ins besides the test helper; the
	// built plug-in by default.
	QStringList modules{builtPluginPath()};
	QString profile = QStringLiteral("Tavren E2E");
	int width = 640;
	int height = 360;
	int fps = 30;
};

// How one OBS run ended.
struct ObsExit {
	bool finished = false;       // the process has ended
	bool killed = false;         // it did not close in time and was killed
	bool crashed = false;        // a signal nobody here sent ended it
	int exitCode = -1;           // exit status when it exited normally
	bool exitEventSeen = false;  // OBS_FRONTEND_EVENT_EXIT reached the modules
	bool unloadSeen = false;     // the modules were unloaded
	qint64 stopMs = 0;           // from the stop request to the process's end
	QString backtrace;           // the crashed thread's stack, when a core was left

	bool clean() const { return finished && !killed && !crashed && exitCode == 0 && exitEventSeen && unloadSeen; }
	QString describe() const;
};

// One headless OBS in a fresh HOME, with its own Xvfb display. The test
// process must already run in a private network namespace (scripts/netns-run).
// The constructor writes the configuration; start() launches; the
// destructor stops whatever still runs and removes the HOME unless
// TAVREN_E2E_KEEP=1 is set, in which case its path is printed.
class ObsSession {
public:
	explicit ObsSession(ObsOptions options = {});
	~ObsSession();
	ObsSession(const ObsSession &) = delete;
	ObsSession &operator=(const ObsSession &) = delete;

	QString home() const;
	// $HOME/.config/obs-studio: tests may add files (e.g. a plug-in's
	// settings under plugin_config/) before start().
	QString configDir() const;
	// Where recordings are written.
	QString recordingDir() const;

	// Launches Xvfb and OBS and waits until OBS has finished loading (its
	// FINISHED_LOADING event). False on failure; log() tells why.
	bool start(int timeoutMs = 30000);
	bool running() const;
	qint64 pid() const;
	// OBS's resident memory (VmRSS), bytes; -1 when it cannot be read.
	double residentBytes() const;

	// Everything OBS wrote to stdout and stderr so far (its log included).
	QString log() const { return QString::fromUtf8(output); }
	// The last lines of the log, for failure messages.
	QString logTail(int lines = 40) const;
	// Position in the log; pass it to waitForLog to look only at newer text.
	qsizetype logMark() const { return output.size(); }
	// Waits until the log holds text after position from; false on timeout
	// or when OBS has ended without writing it.
	bool waitForLog(const QString &text, int timeoutMs = 10000, qsizetype from = 0);

	// Sends one command to the test helper module inside OBS (see
	// obs-test-helper.cpp) and returns its JSON answer; {"error": …} when
	// none came.
	QJsonObject helper(const QString &command, int timeoutMs = 5000);

	// SIGINT, which the test helper turns into a close of OBS's main window;
	// SIGKILL after graceMs as a last resort (reported as not clean).
	ObsExit stop(int graceMs = 15000);

private:
	void letObserversLeave();
	void writeConfiguration();
	void installModule(const QString &library);
	bool startDisplay(int timeoutMs);
	void stopDisplay();

	ObsOptions options;
	QTemporaryDir dir;
	QProcess display;
	QProcess obs;
	QString displayName;
	QByteArray output;
	bool started = false;
	bool killedByUs = false;
	ObsExit result;
};

// The OBS and the obs-websocket observer that the tests of one suite share:
// start() launches OBS with its obs-websocket server on options'
// webSocketPort and connects the observer; it returns why not, or the empty
// text on success.
struct ObservedObs {
	QString start(const ObsOptions &options);

	std::unique_ptr<ObsSession> obs;
	std::unique_ptr<ObsWebSocket> observer;
};

} // namespace e2e
