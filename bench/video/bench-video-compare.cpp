// The video benchmark's comparison of plug-in builds: the first and later
// "videoOpen" round trips and first frames, OBS's start and stop, what one
// tablet receives from fixed-rate pictures, and the "videoRouting" switch
// that ends every session, each build in fresh OBS processes.

#include "bench-video-internal.h"
#include "obs-websocket-client.h"
#include "percentile.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace e2e;

namespace videobench {

namespace {

constexpr int openRounds = 4;
constexpr int switchRounds = 3;
// Video sessions a routing switch ends: four on the multiview (all it
// takes), the rest on a program monitor.
constexpr int switchSessions = 8;

// What one tablet receives: RTP packets and kbit/s, headers included.
struct Traffic {
	double packets = -1;
	double kbps = -1;
};

// Packets and bytes the viewer's page has received so far.
std::pair<double, double> received(Viewer &viewer)
{
	const QJsonObject stats = viewer.browser.stats(viewer.name);
	if (!stats.contains("packetsReceived"))
		std::fprintf(stderr, "  %s: no statistics: %s\n", qPrintable(viewer.name), qPrintable(viewer.browser.error()));
	return {stats["packetsReceived"].toDouble(),
		stats["bytesReceived"].toDouble() + stats["headerBytesReceived"].toDouble()};
}

// The viewer's traffic over a while, once the picture has settled.
Traffic traffic(Viewer &viewer, int milliseconds = 6000)
{
	waitUntil([] { return false; }, 2000);
	viewer.send("videoFeedback", {{"bitrateKbps", 3000}});
	const auto before = received(viewer);
	const qint64 start = nowMs();
	waitUntil([] { return false; }, milliseconds);
	const auto after = received(viewer);
	const double seconds = double(nowMs() - start) / 1000.0;
	if (after.first == before.first)
		std::fprintf(stderr, "  %s received nothing; connection %s\n", qPrintable(viewer.name),
			     qPrintable(viewer.browser.stats(viewer.name)["connectionState"].toString()));
	return {(after.first - before.first) / seconds, (after.second - before.second) * 8 / 1000.0 / seconds};
}

// The clock source as still, running and as noise.
enum class Picture { Still, Moving, Noise };

struct Comparison {
	// The first open with GStreamer's plug-in registry as a user's OBS has
	// it after its first run, and as in the very first run.
	Opening first;
	Opening firstWithoutRegistry;
	// Later opens with the multiview stopped and joining it running.
	QList<double> coldOpen;
	QList<double> coldFrame;
	QList<double> joinOpen;
	QList<double> joinFrame;
	// By content: the multiview's, then the 1080p monitor's.
	QList<Traffic> traffic[3];
	// "videoRouting" round trips (the command runs on OBS's UI thread)
	// switching to direct routing without a session, and ending every
	// session of switchSessions connected tablets.
	QList<double> switchIdle;
	QList<double> switchEnding;
	// OBS's launch (to the plug-in's first state) and stop (through module unload),
	// in the last run.
	double startMs = -1;
	double stopMs = -1;
	bool clean = true;
};

// One tablet at a time, on fixed-rate pictures so that every build encodes
// at the same target.
void measureTraffic(const TabletClient &http, BrowserTablet &browser, const QString &label, Comparison &result)
{
	ObsWebSocket websocket;
	if (!websocket.connect(webSocketPort)) {
		std::fprintf(stderr, "obs-websocket: %s\n", qPrintable(websocket.error()));
		return;
	}
	const QJsonObject pictures[] = {
		{{"quality", QJsonObject{{"resolution", "balanced"}, {"adaptive", false}}}},
		{{"quality", QJsonObject{{"resolution", "1080p"}, {"adaptive", false}}}, {"monitor", "program"}}};
	for (const QJsonObject &members : pictures) {
		Viewer viewer(http, browser, label + "-" + members["quality"]["resolution"].toString());
		viewer.open(members);
		viewer.watch();
		viewer.decoding();
		for (Picture picture : {Picture::Still, Picture::Moving, Picture::Noise}) {
			const QJsonObject settings{{"still", picture == Picture::Still},
						   {"noise", picture == Picture::Noise}};
			websocket.request("SetInputSettings", {{"inputName", "Wall clock"}, {"inputSettings", settings}});
			result.traffic[int(picture)] << traffic(viewer);
		}
		endSession(viewer);
		waitUntil([] { return false; }, 1600);
	}
}

// "videoRouting" to direct, with that many tablets watching, and back; the
// round trip of the switch to direct, which ends every video session.
double routingSwitch(const TabletClient &http, BrowserTablet &browser, const QString &label, int sessions)
{
	const QJsonObject monitor{{"quality", QJsonObject{{"resolution", "source"}, {"adaptive", true}}},
				  {"monitor", "program"}};
	std::vector<std::unique_ptr<Viewer>> viewers;
	for (int i = 0; i < sessions; i++) {
		viewers.push_back(std::make_unique<Viewer>(http, browser, QStringLiteral("%1-switch%2").arg(label).arg(i)));
		Viewer &viewer = *viewers.back();
		if (!viewer.open(i < 4 ? QJsonObject{} : monitor) || !viewer.watch() || !viewer.decoding())
			std::fprintf(stderr, "  %s is not watching: %s\n", qPrintable(viewer.name), qPrintable(viewer.lastError));
	}
	const HttpReply reply = http.command({{"action", "videoRouting"}, {"mode", "direct"}});
	if (reply.status != 200)
		std::fprintf(stderr, "  switching to direct routing: %d %s\n", reply.status, reply.body.constData());
	for (auto &viewer : viewers)
		browser.close(viewer->name);
	http.command({{"action", "videoRouting"}, {"mode", "server"}});
	waitUntil([] { return false; }, 1600);
	return reply.status == 200 ? double(reply.receivedAt - reply.sentAt) : -1;
}

void measureSwitches(const TabletClient &http, BrowserTablet &browser, const QString &label, Comparison &result)
{
	for (int i = 0; i < switchRounds; i++) {
		result.switchIdle << routingSwitch(http, browser, label, 0);
		result.switchEnding << routingSwitch(http, browser, label, switchSessions);
	}
}

// A GStreamer plug-in registry as OBS leaves it in a user's cache: without
// one, GStreamer first scans every plug-in installed. Empty when none came.
QByteArray gstreamerRegistry()
{
	ObsSession obs(benchOptions(builtPluginPath()));
	QByteArray registry;
	if (obs.start()) {
		const QDir cache(obs.home() + "/.cache/gstreamer-1.0");
		waitUntil(
			[&] {
				const QStringList files = cache.entryList({"registry.*.bin"}, QDir::Files);
				QFile file(cache.filePath(files.value(0)));
				if (!files.isEmpty() && file.open(QIODevice::ReadOnly))
					registry = file.readAll();
				return !registry.isEmpty();
			},
			30000);
	}
	obs.stop();
	return registry;
}

void seedRegistry(const ObsSession &obs, const QByteArray &registry)
{
	QDir(obs.home()).mkpath(".cache/gstreamer-1.0");
	QFile file(obs.home() + "/.cache/gstreamer-1.0/registry." + QSysInfo::buildCpuArchitecture() + ".bin");
	if (!file.open(QIODevice::WriteOnly) || file.write(registry) != registry.size())
		std::fprintf(stderr, "Could not seed the GStreamer registry: %s\n", qPrintable(file.errorString()));
}

// One more tablet opens and closes again.
void openOnce(const TabletClient &http, BrowserTablet &browser, const QString &name, QList<double> &openMs,
	      QList<double> &frameMs)
{
	Viewer viewer(http, browser, name);
	const Opening opening = firstFrame(viewer);
	endSession(viewer);
	openMs << opening.openMs;
	frameMs << opening.frameMs;
}

// Later opens: with the multiview stopped (the tick stops it between rounds),
// then joining it while an anchor tablet keeps it running.
void laterOpens(const TabletClient &http, BrowserTablet &browser, const QString &label, Comparison &result)
{
	for (int i = 0; i < openRounds; i++) {
		openOnce(http, browser, QStringLiteral("%1-cold%2").arg(label).arg(i), result.coldOpen, result.coldFrame);
		waitUntil([] { return false; }, 1600);
	}
	Viewer anchor(http, browser, label + "-anchor");
	anchor.open();
	anchor.watch();
	anchor.decoding();
	for (int i = 0; i < openRounds; i++) {
		openOnce(http, browser, QStringLiteral("%1-join%2").arg(label).arg(i), result.joinOpen, result.joinFrame);
		waitUntil([] { return false; }, 300 + 149 * i);
	}
	endSession(anchor);
	waitUntil([] { return false; }, 1600);
}

// One build in a fresh OBS: the first open, and with a registry also the
// later opens and the traffic.
Opening compare(const QString &label, const QString &plugin, BrowserTablet &browser, const QByteArray &registry,
		Comparison &result)
{
	ObsSession obs(benchOptions(plugin));
	if (!registry.isEmpty())
		seedRegistry(obs, registry);
	EventStream events(tabletPort);
	const qint64 launched = nowMs();
	if (startObs(obs, events).isEmpty()) {
		result.clean = false;
		return {};
	}
	const double startMs = double(nowMs() - launched);
	const TabletClient http(tabletPort);
	Viewer viewer(http, browser, label + (registry.isEmpty() ? "-first" : "-cached"));
	const Opening first = firstFrame(viewer);
	endSession(viewer);
	waitUntil([] { return false; }, 1600);
	if (!registry.isEmpty()) {
		laterOpens(http, browser, label, result);
		measureTraffic(http, browser, label, result);
		measureSwitches(http, browser, label, result);
	}
	const ObsExit end = obs.stop();
	result.startMs = startMs;
	result.stopMs = double(end.stopMs);
	result.clean = end.clean() && result.clean;
	return first;
}

void printComparison(const QStringList &labels, const QList<Comparison> &runs)
{
	std::printf("Video comparison, each build in fresh OBS processes (later opens: medians of %d)\n  %-58s",
		    openRounds, "");
	for (const QString &label : labels)
		std::printf(" %11s", qPrintable(label));
	std::printf("\n");
	auto row = [&](const QByteArray &what, const std::function<double(const Comparison &)> &value) {
		std::printf("  %-58s", what.constData());
		for (const Comparison &run : runs)
			std::printf(" %11.1f", value(run));
		std::printf("\n");
	};
	using C = const Comparison &;
	row("first \"videoOpen\" round trip (UI thread), ms", [](C c) { return c.first.openMs; });
	row("  to its first frame, ms", [](C c) { return c.first.frameMs; });
	row("first \"videoOpen\" round trip, no plug-in registry yet, ms", [](C c) { return c.firstWithoutRegistry.openMs; });
	row("  to its first frame, ms", [](C c) { return c.firstWithoutRegistry.frameMs; });
	row("later \"videoOpen\", multiview stopped: round trip, ms", [](C c) { return percentile(c.coldOpen, 50); });
	row("  to its first frame, ms", [](C c) { return percentile(c.coldFrame, 50); });
	row("later \"videoOpen\", multiview running: round trip, ms", [](C c) { return percentile(c.joinOpen, 50); });
	row("  to its first frame, ms", [](C c) { return percentile(c.joinFrame, 50); });
	row("\"videoRouting\" to direct, no session: round trip, ms", [](C c) { return percentile(c.switchIdle, 50); });
	row(QByteArray("  ending ") + QByteArray::number(switchSessions) + " connected sessions: round trip, ms",
	    [](C c) { return percentile(c.switchEnding, 50); });
	row("OBS launch to the plug-in's first state, ms", [](C c) { return c.startMs; });
	row("OBS stop through module unload, ms", [](C c) { return c.stopMs; });
	const char *pictures[] = {"multiview 1280x540 15 fps 3000 kbps", "1080p monitor 30 fps 12000 kbps"};
	const char *contents[] = {", still", ", clock running", ", noise"};
	for (int content = 0; content < 3; content++) {
		for (int picture = 0; picture < 2; picture++) {
			const QByteArray what = QByteArray(pictures[picture]) + contents[content];
			auto at = [=](C c) { return c.traffic[content].value(picture); };
			row(what + ": RTP packets/s", [=](C c) { return at(c).packets; });
			row(what + ": kbit/s", [=](C c) { return at(c).kbps; });
		}
	}
	for (int i = 0; i < runs.size(); i++)
		if (!runs[i].clean)
			std::printf("  (%s: OBS did not start or end cleanly)\n", qPrintable(labels[i]));
	std::fflush(stdout);
}

} // namespace

void compareBuilds(BrowserTablet &browser, const QStringList &labels, const QStringList &plugins)
{
	const QByteArray registry = gstreamerRegistry();
	if (registry.isEmpty())
		std::fprintf(stderr, "OBS left no GStreamer registry\n");
	QList<Comparison> runs;
	for (int i = 0; i < plugins.size(); i++) {
		Comparison run;
		run.firstWithoutRegistry = compare(labels[i], plugins[i], browser, {}, run);
		run.first = compare(labels[i], plugins[i], browser, registry, run);
		runs << run;
	}
	printComparison(labels, runs);
}

} // namespace videobench
