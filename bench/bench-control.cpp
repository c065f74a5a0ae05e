// Control-path benchmarks in real OBS:
//   refresh  a tablet's "scene" command (round trip, and the delay until the
//            new state reaches 19 event streams, all the connection cap leaves) against an obs-websocket
//            client doing the same switch and state read, sequentially and as
//            one serial RequestBatch, for collections of two sizes;
//   routing  the refresh's UI-thread time (a tablet's "refresh" command,
//            which is one refresh run synchronously) with every monitor
//            filter provisioned in direct NDI routing against through-OBS
//            routing, alternating in one OBS, with the NDI filter stand-in;
//   meters   OBS's extra CPU for 19 event streams receiving meters at 10 Hz
//            from 16 audio inputs, against the same OBS with no streams;
//   tbar     a tablet's T-bar "move" round trip while 19 event streams are
//            open, how far OBS's T-bar trails the tablet's finger at 60 moves
//            a second, and the CPU of OBS's UI thread, where the T-bar
//            watchdog runs, with and without the plug-in (and with an older
//            build of it given as a fourth argument, e.g. one without the
//            watchdog).
// Run inside a private network namespace (scripts/bench.sh does).

#include "obs-session.h"
#include "percentile.h"
#include "obs-websocket-client.h"
#include "tablet-client.h"
#include "wait.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace e2e;

namespace {

constexpr quint16 webSocketPort = 4455;
constexpr quint16 tabletPort = 4456;
// The service takes 20 connections at most, so 19 streams leave room for the command.
constexpr int streamCount = 19;

struct Figures {
	double median = 0;
	double p95 = 0;
};

Figures figures(const QList<double> &samples)
{
	return {percentile(samples, 50), percentile(samples, 95)};
}

void print(const char *what, const Figures &f)
{
	std::printf("  %-44s median %7.1f ms   p95 %7.1f ms\n", what, f.median, f.p95);
	std::fflush(stdout);
}

// scenes × inputs: every scene shows a run of inputs, scene 0 holds a group,
// scene 1 nests scene 0; a quarter of the inputs carry audio.
SceneCollection generated(int scenes, int inputs, const QString &tone)
{
	SceneCollection collection(QStringLiteral("Bench %1x%2").arg(scenes).arg(inputs));
	for (int i = 0; i < inputs; ++i) {
		const QString name = QStringLiteral("Input %1").arg(i);
		if (i % 4 == 3)
			collection.addMedia(name, tone);
		else
			collection.addColor(name, QColor::fromHsv((i * 37) % 360, 200, 200));
	}
	collection.addGroup("Group", {"Input 0", "Input 1"});
	const int perScene = std::max(3, inputs / scenes + 2);
	for (int s = 0; s < scenes; ++s) {
		QList<SceneItem> items;
		if (s == 0)
			items << SceneItem("Group");
		if (s == 1)
			items << SceneItem(QStringLiteral("Scene 0"));
		for (int k = 0; k < perScene; ++k)
			items << SceneItem(QStringLiteral("Input %1").arg((s * (inputs / scenes) + k) % inputs));
		collection.addScene(QStringLiteral("Scene %1").arg(s), items);
	}
	return collection;
}

// The requests an obs-websocket client needs for the same state as the snapshot.
using Requests = QList<QPair<QString, QJsonObject>>;

Requests stateReads(ObsWebSocket &observer)
{
	Requests reads;
	const auto add = [&reads](const char *type, const QJsonObject &data = {}) {
		reads.append(qMakePair(QString::fromLatin1(type), data));
	};
	add("GetSceneList");
	add("GetInputList");
	add("GetStudioModeEnabled");
	for (const QJsonValue &scene : observer.request("GetSceneList").data["scenes"].toArray())
		add("GetSceneItemList", {{"sceneName", scene["sceneName"]}});
	add("GetGroupSceneItemList", {{"sceneName", "Group"}});
	for (const QJsonValue &input : observer.request("GetInputList").data["inputs"].toArray()) {
		const QJsonObject name{{"inputName", input["inputName"]}};
		add("GetInputVolume", name);
		add("GetInputMute", name);
		add("GetInputSettings", name);
	}
	add("GetStreamStatus");
	add("GetRecordStatus");
	add("GetStats");
	return reads;
}

void benchRefresh(int scenes, int inputs, int rounds, const QString &tone)
{
	ObsOptions options;
	options.collections = {generated(scenes, inputs, tone)};
	options.webSocketPort = webSocketPort;
	ObsSession obs(options);
	if (!obs.start()) {
		std::printf("OBS did not start:\n%s\n", qPrintable(obs.logTail()));
		return;
	}
	ObsWebSocket observer;
	observer.connect(webSocketPort);
	// Rounds come faster than OBS's default fade, and tablets may not change
	// scenes while a transition runs.
	if (!observer.request("SetCurrentSceneTransition", {{"transitionName", "Cut"}}).ok) {
		std::printf("OBS's Cut transition could not be chosen: %s\n", qPrintable(observer.error()));
		return;
	}
	const TabletClient tablet(tabletPort);
	std::vector<std::unique_ptr<EventStream>> streams;
	for (int i = 0; i < streamCount; ++i) {
		streams.push_back(std::make_unique<EventStream>(tabletPort));
		streams.back()->open();
	}
	waitUntil([] { return false; }, 4000); // the first refreshes settle

	QList<double> roundTrips, deliveries;
	for (int round = 0; round < rounds + 5; ++round) {
		const QString scene = QStringLiteral("Scene %1").arg((round + 1) % scenes);
		QList<int> marks;
		for (auto &stream : streams)
			marks << stream->events().size();
		const HttpReply reply = tablet.command({{"action", "scene"}, {"name", scene}, {"direct", true}});
		if (reply.status != 200) {
			std::printf("command failed: %d %s\n", reply.status, reply.body.constData());
			return;
		}
		for (int i = 0; i < streamCount; ++i) {
			const int at = streams[i]->waitFor("state", 2000, marks[i], [&](const QJsonObject &state) {
				return state["programScene"].toString() == scene;
			});
			if (round >= 5 && at >= 0)
				deliveries << double(streams[i]->events()[at].at - reply.sentAt);
		}
		if (round >= 5)
			roundTrips << double(reply.receivedAt - reply.sentAt);
		waitUntil([] { return false; }, 200); // let OBS's own early refresh pass
	}

	const auto reads = stateReads(observer);
	QList<double> sequential, batched;
	for (int round = 0; round < rounds + 5; ++round) {
		const QString scene = QStringLiteral("Scene %1").arg((round + 1) % scenes);
		const qint64 start = nowMs();
		observer.request("SetCurrentProgramScene", {{"sceneName", scene}});
		for (const auto &read : reads)
			observer.request(read.first, read.second);
		if (round >= 5)
			sequential << double(nowMs() - start);
		waitUntil([] { return false; }, 200); // the plug-in's own early refresh runs in between, as above
	}
	QJsonArray batch;
	for (int round = 0; round < rounds + 5; ++round) {
		const QString scene = QStringLiteral("Scene %1").arg((round + 1) % scenes);
		Requests requests{qMakePair(QStringLiteral("SetCurrentProgramScene"), QJsonObject{{"sceneName", scene}})};
		requests += reads;
		const qint64 start = nowMs();
		const QList<ObsResponse> responses = observer.requestBatch(requests);
		if (round >= 5 && responses.size() == requests.size())
			batched << double(nowMs() - start);
		waitUntil([] { return false; }, 200);
	}

	std::printf("\n%d scenes x %d inputs (%d requests for an obs-websocket client's switch and read)\n", scenes,
		    inputs, int(reads.size()) + 1);
	print("tablet \"scene\" command round trip", figures(roundTrips));
	print("command to \"state\" on 19 event streams", figures(deliveries));
	print("obs-websocket client, sequential requests", figures(sequential));
	print("obs-websocket client, one serial RequestBatch", figures(batched));
	obs.stop();
}

struct Cpu {
	double user = 0;
	double system = 0;
};

// The process's user and system CPU time in seconds, all threads; with a
// thread id, that thread's alone.
Cpu cpuSeconds(qint64 pid, qint64 thread = 0)
{
	QFile stat(thread ? QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(thread)
			  : QStringLiteral("/proc/%1/stat").arg(pid));
	if (!stat.open(QIODevice::ReadOnly))
		return {};
	const QByteArray text = stat.readAll();
	const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
	// utime and stime are fields 14 and 15 of the whole line.
	const double tick = double(sysconf(_SC_CLK_TCK));
	return {fields.value(11).toDouble() / tick, fields.value(12).toDouble() / tick};
}

// Shares of one core over a window: user, system.
Cpu cpuShare(qint64 pid, int seconds)
{
	const Cpu before = cpuSeconds(pid);
	const qint64 start = nowMs();
	waitUntil([] { return false; }, seconds * 1000);
	const Cpu after = cpuSeconds(pid);
	const double elapsed = double(nowMs() - start) / 1000.0;
	return {(after.user - before.user) / elapsed * 100.0, (after.system - before.system) / elapsed * 100.0};
}

void benchMeters(int seconds, const QString &tone)
{
	SceneCollection collection("Bench meters");
	QList<SceneItem> items;
	for (int i = 0; i < 16; ++i) {
		const QString name = QStringLiteral("Audio %1").arg(i);
		collection.addMedia(name, tone);
		items << SceneItem(name);
	}
	collection.addScene("Audio", items);
	ObsOptions options;
	options.collections = {collection};
	ObsSession obs(options);
	if (!obs.start())
		return;
	waitUntil([] { return false; }, 4000);

	std::printf("\nmeters: 16 audio inputs, OBS process CPU in %% of one core, %d s windows\n", seconds);
	QList<double> without, with;
	for (int pass = 0; pass < 3; ++pass) {
		const Cpu idle = cpuShare(obs.pid(), seconds);
		without << idle.user + idle.system;
		std::vector<std::unique_ptr<EventStream>> streams;
		for (int i = 0; i < streamCount; ++i) {
			streams.push_back(std::make_unique<EventStream>(tabletPort));
			streams.back()->open();
		}
		waitUntil([] { return false; }, 1000);
		const Cpu busy = cpuShare(obs.pid(), seconds);
		with << busy.user + busy.system;
		int meters = 0;
		for (auto &stream : streams)
			meters += std::count_if(stream->events().begin(), stream->events().end(),
						[](const StreamEvent &e) { return e.name == "meters"; });
		std::printf("  pass %d: no streams %5.2f %% (system %4.2f)   19 streams %5.2f %% (system %4.2f)   "
			    "(%d meters events received)\n",
			    pass + 1, without.last(), idle.system, with.last(), busy.system, meters);
	}
	std::sort(without.begin(), without.end());
	std::sort(with.begin(), with.end());
	std::printf("  extra CPU for 19 streams (median of passes): %.2f %% of one core\n", with[1] - without[1]);
	obs.stop();
}

// CPU seconds of one thread of a process.
double threadCpuSeconds(qint64 pid, qint64 tid)
{
	QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
	if (!stat.open(QIODevice::ReadOnly))
		return 0;
	const QByteArray text = stat.readAll();
	const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
	return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// Share of one core that OBS's UI thread (the process's main thread) used
// over the window, in Studio Mode with nothing else going on.
double uiThreadShare(const QStringList &modules, int seconds)
{
	ObsOptions options;
	options.studioMode = true;
	options.modules = modules;
	ObsSession obs(options);
	if (!obs.start())
		return -1;
	waitUntil([] { return false; }, 3000);
	const double before = threadCpuSeconds(obs.pid(), obs.pid());
	const qint64 start = nowMs();
	waitUntil([] { return false; }, seconds * 1000);
	const double share =
		(threadCpuSeconds(obs.pid(), obs.pid()) - before) / (double(nowMs() - start) / 1000.0) * 100.0;
	obs.stop();
	return share;
}

// The finger sweeps between 5 % and 85 % of the T-bar, once a second each way.
double finger(qint64 sinceMs)
{
	const double phase = std::fmod(double(sinceMs) / 1000.0, 2.0);
	return 0.05 + 0.8 * (phase < 1.0 ? phase : 2.0 - phase);
}

void benchTbar(int moves, int seconds, const QString &olderPlugin)
{
	SceneCollection collection("Bench T-bar");
	collection.addColor("Red", Qt::red).addColor("Blue", Qt::blue).addScene("Live", {"Red"}).addScene("Next", {"Blue"});
	ObsOptions options;
	options.collections = {collection};
	options.studioMode = true;
	ObsSession obs(options);
	if (!obs.start()) {
		std::printf("OBS did not start:\n%s\n", qPrintable(obs.logTail()));
		return;
	}
	const TabletClient tablet(tabletPort);
	std::vector<std::unique_ptr<EventStream>> streams;
	for (int i = 0; i < streamCount; ++i) {
		streams.push_back(std::make_unique<EventStream>(tabletPort));
		streams.back()->open();
	}
	waitUntil([] { return false; }, 3000);

	const QJsonObject begun = tablet.command({{"action", "tbar"}, {"phase", "begin"}, {"owner", "bench"}}).json();
	QJsonObject move{{"action", "tbar"}, {"phase", "move"}, {"owner", "bench"}, {"session", begun["session"]}};
	QList<double> roundTrips, behindUnits, behindMs;
	const qint64 start = nowMs();
	for (int i = 0; i < moves; ++i) {
		const qint64 due = start + qint64(i * 1000.0 / 60.0);
		waitUntil([due] { return nowMs() >= due; }, 100);
		move["position"] = finger(nowMs() - start);
		const HttpReply reply = tablet.command(move);
		if (reply.status != 200) {
			std::printf("move failed: %d %s\n", reply.status, reply.body.constData());
			return;
		}
		roundTrips << double(reply.receivedAt - reply.sentAt);
		// Halfway to the next move, where the finger is already ahead again.
		waitUntil([due] { return nowMs() >= due + 8; }, 100);
		const qint64 asked = nowMs();
		const int value = obs.helper("tbar")["value"].toInt();
		const double fingerNow = finger((asked + nowMs()) / 2 - start) * 1023.0;
		const double units = std::fabs(fingerNow - value);
		behindUnits << units;
		behindMs << units / (0.8 * 1023.0) * 1000.0; // the finger covers 80 % of the bar a second
	}
	tablet.command({{"action", "tbar"}, {"phase", "cancel"}, {"owner", "bench"}, {"session", begun["session"]}});

	std::printf("\nT-bar: %d moves at 60 a second, %d event streams open\n", moves, streamCount);
	print("tablet \"move\" round trip", figures(roundTrips));
	print("OBS's T-bar behind the finger (ms of finger travel)", figures(behindMs));
	const Figures units = figures(behindUnits);
	std::printf("  %-44s median %7.1f      p95 %7.1f   of 1023\n", "same in slider units", units.median, units.p95);
	obs.stop();

	const double with = uiThreadShare({builtPluginPath()}, seconds);
	const double without = uiThreadShare({}, seconds);
	std::printf("  OBS UI thread, Studio Mode, idle, %d s: with the plug-in %.2f %% of one core, without %.2f %%\n",
		    seconds, with, without);
	std::printf("  the plug-in's whole UI-thread cost (an upper bound on the watchdog's): %.2f %%\n", with - without);
	if (!olderPlugin.isEmpty()) {
		const double older = uiThreadShare({olderPlugin}, seconds);
		std::printf("  with %s: %.2f %%, so this build adds %.2f %%\n", qPrintable(olderPlugin), older,
			    with - older);
	}
}

// Round trips of "refresh" commands, after a few that settle the routing;
// uiCpu gets OBS's UI-thread CPU time per refresh in ms.
QList<double> refreshTimes(const TabletClient &tablet, qint64 pid, int rounds, QList<double> &uiCpu)
{
	QList<double> times;
	Cpu before;
	for (int round = 0; round < rounds + 3; ++round) {
		const HttpReply reply = tablet.command({{"action", "refresh"}});
		if (reply.status != 200)
			std::printf("refresh failed: %d %s\n", reply.status, reply.body.constData());
		else if (round >= 3)
			times << double(reply.receivedAt - reply.sentAt);
		if (round == 2)
			before = cpuSeconds(pid, pid);
	}
	const Cpu after = cpuSeconds(pid, pid);
	uiCpu << (after.user + after.system - before.user - before.system) * 1000.0 / rounds;
	return times;
}

void benchRouting(int scenes, int inputs, int rounds, const QString &tone)
{
	ObsOptions options;
	options.collections = {generated(scenes, inputs, tone)};
	options.modules = QStringList{builtPluginPath(), ndiFilterStandInPath()};
	ObsSession obs(options);
	if (!obs.start()) {
		std::printf("OBS did not start:\n%s\n", qPrintable(obs.logTail()));
		return;
	}
	const TabletClient tablet(tabletPort);
	// The first direct refresh creates every filter; the rounds below find them all in place.
	tablet.command({{"action", "videoRouting"}, {"mode", "direct"}});
	waitUntil([] { return false; }, 4000);
	int provisioned = 0, refused = 0;
	for (const QJsonValue &source : tablet.get("/state").json()["sources"].toArray()) {
		provisioned += source["ndiName"].toString().startsWith("Multiview-");
		refused += source.toObject().contains("monitoringError");
	}

	QList<double> server, direct, serverCpu, directCpu;
	for (int pass = 0; pass < 4; ++pass) {
		tablet.command({{"action", "videoRouting"}, {"mode", "server"}});
		server += refreshTimes(tablet, obs.pid(), rounds / 4, serverCpu);
		tablet.command({{"action", "videoRouting"}, {"mode", "direct"}});
		direct += refreshTimes(tablet, obs.pid(), rounds / 4, directCpu);
	}
	const Figures s = figures(server), d = figures(direct);
	const double sCpu = percentile(serverCpu, 50), dCpu = percentile(directCpu, 50);

	// The same direct routing with every source's NDI name mapped: the filters
	// stay on and rendered, but the refresh sends no provisioning request.
	for (const QJsonValue &source : tablet.get("/state").json()["sources"].toArray())
		tablet.command({{"action", "mapping"}, {"sourceID", source["id"]}, {"ndiName", source["ndiName"]}});
	QList<double> mapped, mappedCpu;
	for (int pass = 0; pass < 4; ++pass)
		mapped += refreshTimes(tablet, obs.pid(), rounds / 4, mappedCpu);
	const Figures m = figures(mapped);
	const double mCpu = percentile(mappedCpu, 50);
	// Each provisioned input costs "GetSourceFilterList" and "GetSourceFilter" per refresh.
	const int extraRequests = 2 * provisioned;
	std::printf("\nrouting: %d scenes x %d inputs, %d monitor filters provisioned, %d refused\n", scenes, inputs,
		    provisioned, refused);
	print("refresh, through-OBS routing", s);
	print("refresh, direct NDI routing", d);
	print("refresh, direct, NDI names mapped", m);
	std::printf("  UI-thread CPU per refresh (median of 4 passes): through OBS %.1f ms, direct %.1f ms (+%.1f %%), "
		    "direct with names mapped %.1f ms\n",
		    sCpu, dCpu, (dCpu - sCpu) / sCpu * 100.0, mCpu);
	std::printf("  round trip: direct adds %.1f %% (median); %d provisioning requests per refresh cost %.1f ms "
		    "round trip, %.1f ms UI-thread CPU (%.3f ms each)\n",
		    (d.median - s.median) / s.median * 100.0, extraRequests, d.median - m.median, dCpu - mCpu,
		    extraRequests ? (dCpu - mCpu) / extraRequests : 0.0);
	std::fflush(stdout);
	obs.stop();
}

} // namespace

int main(int argc, char **argv)
{
	qputenv("QT_QPA_PLATFORM", "offscreen");
	QApplication app(argc, argv);
	const QStringList args = app.arguments().mid(1);
	const QString what = args.value(0, "all");
	QTemporaryDir media;
	const QString tone = media.filePath("tone.wav");
	writeToneWav(tone, 440, 1.0, 0.5);

	if (what == "refresh" || what == "all") {
		const int rounds = args.value(1, "40").toInt();
		benchRefresh(10, 20, rounds, tone);
		benchRefresh(40, 80, rounds, tone);
	}
	if (what == "routing" || what == "all")
		benchRouting(40, 80, args.value(1, "40").toInt(), tone);
	if (what == "meters" || what == "all")
		benchMeters(args.value(2, "10").toInt(), tone);
	if (what == "tbar" || what == "all")
		benchTbar(args.value(1, "600").toInt(), args.value(2, "20").toInt(), args.value(3));
	return 0;
}
