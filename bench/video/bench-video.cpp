// Video benchmarks in real OBS with Debian's Chromium as the tablet:
//   first frame  "videoOpen" to the first decoded frame shown by the page,
//                with the multiview stopped (cold) and already running (warm);
//   latency      from OBS rendering a frame of the benchmark clock source on
//                program to the page showing it, in the multiview at 15 fps
//                and in a 1080p program monitor at 30 fps;
//   cpu          OBS's CPU with no session, one and four sessions watching
//                the multiview, in all and in the sessions' own threads (the
//                whole process varies by several per cent with llvmpipe's
//                rendering);
//   comparison   per plug-in build, each in a fresh OBS: the first and later
//                "videoOpen" round trips (the command runs on OBS's UI
//                thread) with their first frames; the RTP packets and bit
//                rate one tablet receives from a fixed-rate multiview and a
//                fixed-rate 1080p program monitor, for a still picture, a
//                running clock and noise; and the round trip of a
//                "videoRouting" switch to direct routing (also on the UI
//                thread) without a session and ending eight connected ones.
//                With --before LABEL PLUGIN another build of the plug-in is
//                measured the same way and shown beside this one.
//   memory       (argument "memory [CYCLES]") OBS's memory over CYCLES video
//                sessions of each kind opened and closed, 1000 by default;
//                see bench-video-memory.cpp.
// Run inside a private network namespace with its veth pair (scripts/bench.sh).

#include "bench-video-internal.h"
#include "percentile.h"
#include "wait.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace e2e;
using namespace videobench;

namespace {

constexpr int rounds = 8;

struct Figures {
	double median = 0;
	double p90 = 0;
	double worst = 0;
};

Figures figures(const QList<double> &samples)
{
	return {percentile(samples, 50), percentile(samples, 90), percentile(samples, 100)};
}

void print(const char *what, const Figures &f, int count, const char *goal)
{
	std::printf("  %-40s median %7.1f ms   p90 %7.1f ms   max %7.1f ms   (%d samples) %s\n", what, f.median, f.p90,
		    f.worst, count, goal);
	std::fflush(stdout);
}

struct Cpu {
	double total = 0;
	// The threads GStreamer and libnice run for the video sessions.
	double sessions = 0;
};

bool sessionThread(const QByteArray &name)
{
	for (const char *part : {"appsrc", "webrtcbin", "nicesrc", "nicesink", "queue", "rtpsession", "dtls", "srtp"})
		if (name.contains(part))
			return true;
	return false;
}

// CPU seconds (user and system) OBS's threads have used so far.
Cpu cpuSeconds(qint64 pid)
{
	Cpu cpu;
	const double tick = double(sysconf(_SC_CLK_TCK));
	const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
	for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
		QFile stat(tasks.filePath(task) + "/stat");
		if (!stat.open(QIODevice::ReadOnly))
			continue;
		const QByteArray line = stat.readAll();
		const QByteArray name = line.mid(line.indexOf('(') + 1, line.lastIndexOf(')') - line.indexOf('(') - 1);
		// Fields after the thread name, which is in parentheses.
		const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
		const double seconds = (fields.value(11).toDouble() + fields.value(12).toDouble()) / tick;
		cpu.total += seconds;
		if (sessionThread(name))
			cpu.sessions += seconds;
	}
	return cpu;
}

// Cores OBS keeps busy over a while, keeping the viewers' sessions alive.
// Threads that ended during the window are not counted.
Cpu coresUsed(qint64 pid, QList<Viewer *> viewers, int milliseconds = 10000)
{
	const Cpu before = cpuSeconds(pid);
	const qint64 start = nowMs();
	for (Viewer *viewer : viewers)
		viewer->send("videoFeedback", {{"bitrateKbps", 3000}});
	waitUntil([] { return false; }, milliseconds);
	const Cpu after = cpuSeconds(pid);
	const double seconds = double(nowMs() - start) / 1000.0;
	return {(after.total - before.total) / seconds, (after.sessions - before.sessions) / seconds};
}

qint64 wallMs()
{
	return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

namespace videobench {

Opening firstFrame(Viewer &viewer)
{
	const qint64 opened = wallMs();
	const qint64 start = nowMs();
	if (!viewer.open())
		return {};
	const Opening failed{double(nowMs() - start), -1};
	if (!viewer.watch())
		return failed;
	QJsonValue shown;
	waitUntil(
		[&] {
			shown = viewer.browser.stats(viewer.name).value("firstFrameAt");
			return shown.isDouble();
		},
		5000);
	return shown.isDouble() ? Opening{failed.openMs, shown.toDouble() - double(opened)} : failed;
}

void endSession(Viewer &viewer)
{
	viewer.send("videoClose");
	viewer.browser.close(viewer.name);
	viewer.session.clear();
}


ObsOptions benchOptions(const QString &plugin)
{
	SceneCollection collection("Video bench");
	collection.addInput("Wall clock", "tavren_clock_source")
		.addColor("Green cam", Qt::green, 640, 360)
		.addColor("White cam", Qt::white, 640, 360)
		.addScene("Clock", {"Wall clock"})
		.addScene("Cams", {"Green cam", "White cam"})
		.setProgramScene("Clock");
	ObsOptions options;
	options.collections = {collection};
	options.modules = QStringList{plugin, QStringLiteral(TAVREN_CLOCK_MODULE)};
	options.width = 1280;
	options.height = 720;
	options.fps = 30;
	options.webSocketPort = webSocketPort;
	return options;
}

QJsonObject startObs(ObsSession &obs, EventStream &events)
{
	if (!obs.start()) {
		std::fprintf(stderr, "OBS did not start:\n%s\n", qPrintable(obs.logTail()));
		return {};
	}
	events.open();
	const int ready = events.waitFor("state", 10000, 0, [](const QJsonObject &state) {
		return state["video"]["transport"] == "webrtc" && state["sources"].toArray().size() == 3;
	});
	if (ready < 0) {
		std::fprintf(stderr, "The plug-in published no through-OBS state: %s\n%s\n",
			     events.events().value(events.last("state")).data.constData(), qPrintable(obs.logTail()));
		return {};
	}
	return events.events()[ready].json["video"]["tiles"]["program"].toObject();
}

} // namespace videobench

namespace {

void latency(BrowserTablet &browser, Viewer &viewer, const QJsonObject &tile, const char *what, const char *goal)
{
	const QJsonObject result = browser
					   .call("clockLatencies",
						 {viewer.name, tile["x"].toInt(), tile["y"].toInt(), tile["width"].toInt(),
						  tile["height"].toInt(), 20},
						 40000)
					   .toObject();
	if (result.isEmpty())
		std::printf("  %s: %s\n", what, qPrintable(browser.error()));
	QList<double> samples;
	for (const QJsonValue &sample : result["samples"].toArray())
		samples << sample.toDouble();
	print(what, figures(samples), int(samples.size()), goal);
	if (result["unreadable"].toInt() > 0)
		std::printf("  (%d frames unreadable)\n", result["unreadable"].toInt());
}

// "videoOpen" to the first frame, then capture to display.
void firstFrames(const TabletClient &http, BrowserTablet &browser, const QJsonObject &program)
{
	// The first session after OBS started also pays for loading the
	// encoder and the WebRTC libraries and for the first DTLS certificate.
	{
		Viewer viewer(http, browser, "first");
		const Opening first = firstFrame(viewer);
		endSession(viewer);
		std::printf("  %-40s %7.1f ms (\"videoOpen\" round trip %.1f ms)\n", "first frame, first session after start",
			    first.frameMs, first.openMs);
		waitUntil([] { return false; }, 1600);
	}

	// First frame with the multiview stopped: video starts, then the first
	// keyframe; the tick stops the video again between rounds.
	QList<double> cold;
	for (int i = 0; i < rounds; i++) {
		Viewer viewer(http, browser, QStringLiteral("cold%1").arg(i));
		cold << firstFrame(viewer).frameMs;
		endSession(viewer);
		waitUntil([] { return false; }, 1600);
	}
	print("first frame, multiview stopped", figures(cold), int(cold.size()), "(goal: within 1500 ms)");

	// First frame joining a running multiview, at different points between
	// two keyframes.
	Viewer anchor(http, browser, "anchor");
	anchor.open();
	anchor.watch();
	anchor.decoding();
	QList<double> warm;
	for (int i = 0; i < rounds; i++) {
		anchor.send("videoFeedback", {{"bitrateKbps", 3000}});
		Viewer viewer(http, browser, QStringLiteral("warm%1").arg(i));
		warm << firstFrame(viewer).frameMs;
		endSession(viewer);
		waitUntil([] { return false; }, 300 + 97 * i);
	}
	print("first frame, multiview running", figures(warm), int(warm.size()), "(goal: within 1500 ms)");

	anchor.send("videoFeedback", {{"bitrateKbps", 3000}});
	latency(browser, anchor, program, "capture to display, multiview 15 fps",
		"(goal: median < 120 ms, p90 < 180 ms)");
	Viewer monitor(http, browser, "monitor");
	monitor.open({{"quality", QJsonObject{{"resolution", "1080p"}, {"adaptive", true}}}, {"monitor", "program"}});
	monitor.watch();
	monitor.decoding();
	latency(browser, monitor, {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
		"capture to display, 1080p monitor 30 fps", "");
	endSession(monitor);
	endSession(anchor);
	waitUntil([] { return false; }, 1600);
}

// OBS's CPU: idle, then one, four and again one tablet on the multiview;
// each window starts after the new sessions have settled.
void cpuUse(qint64 pid, const TabletClient &http, BrowserTablet &browser)
{
	const Cpu idle = coresUsed(pid, {});
	std::vector<std::unique_ptr<Viewer>> viewers;
	QList<Viewer *> watching;
	auto watchers = [&](int count) {
		while (int(viewers.size()) < count) {
			viewers.push_back(std::make_unique<Viewer>(http, browser, QStringLiteral("cpu%1").arg(viewers.size())));
			viewers.back()->open();
			viewers.back()->watch();
			viewers.back()->decoding();
			watching << viewers.back().get();
		}
		while (int(viewers.size()) > count) {
			endSession(*viewers.back());
			watching.removeLast();
			viewers.pop_back();
		}
		coresUsed(pid, watching, 5000);
		return coresUsed(pid, watching, 15000);
	};
	const Cpu one = watchers(1);
	const Cpu four = watchers(4);
	const Cpu oneAgain = watchers(1);
	const double single = (one.total + oneAgain.total) / 2;
	std::printf("  OBS CPU: idle %.1f%%, 1 session %.1f%% and %.1f%%, 4 sessions %.1f%% of a core\n",
		    idle.total * 100, one.total * 100, oneAgain.total * 100, four.total * 100);
	std::printf("  video start (render and encode) %.1f%%, each further session %.1f%% of a core\n",
		    (single - idle.total) * 100, (four.total - single) / 3 * 100);
	std::printf("  the sessions' own threads: %.1f%% for 1, %.1f%% for 4, %.1f%% of a core per session "
		    "(goal: under 3%%)\n",
		    one.sessions * 100, four.sessions * 100, four.sessions / 4 * 100);
	std::fflush(stdout);

	for (auto &viewer : viewers)
		endSession(*viewer);
}

// First frame, latency and CPU of this build in one OBS.
int details(BrowserTablet &browser)
{
	ObsOptions options = benchOptions(builtPluginPath());
	ObsSession obs(options);
	EventStream events(tabletPort);
	const QJsonObject program = startObs(obs, events);
	if (program.isEmpty())
		return 1;
	const TabletClient http(tabletPort);
	std::printf("Video benchmarks (OBS %dx%d at %d fps, %ld cores)\n", options.width, options.height, options.fps,
		    sysconf(_SC_NPROCESSORS_ONLN));
	firstFrames(http, browser, program);
	cpuUse(obs.pid(), http, browser);
	return obs.stop().clean() ? 0 : 1;
}

} // namespace

// Usage: tavren-bench-video [memory [CYCLES]] [--before LABEL PLUGIN]
int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	QStringList arguments = app.arguments().mid(1);
	const bool memory = !arguments.isEmpty() && arguments.first() == QLatin1String("memory");
	int cycles = 1000;
	if (memory) {
		arguments.removeFirst();
		if (!arguments.isEmpty() && arguments.first().toInt() > 0)
			cycles = arguments.takeFirst().toInt();
	}
	QStringList labels, plugins;
	if (arguments.size() == 3 && arguments.first() == QLatin1String("--before")) {
		labels << arguments[1];
		plugins << arguments[2];
	}
	labels << QStringLiteral("this build");
	plugins << builtPluginPath();
	if (memory) {
		compareMemory(labels, plugins, cycles);
		return 0;
	}
	BrowserTablet browser;
	if (!browser.start()) {
		std::fprintf(stderr, "%s\n", qPrintable(browser.error()));
		return 1;
	}
	compareBuilds(browser, labels, plugins);
	return plugins.size() > 1 ? 0 : details(browser);
}
