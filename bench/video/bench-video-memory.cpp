// The video benchmark's memory run: OBS's resident memory while tablets open
// a session, fetch its offer and close it again, over and over, for each kind
// of picture (the multiview, a 1080p and a source-size "program" monitor),
// each build in a fresh OBS. No tablet answers, as from a careless one; the
// once-a-second tick stops a picture whenever it finds it without sessions,
// which every fourth cycle waits for.
// The curve shows resident memory and the C heap's bytes in use and kept
// free; at the end of each kind, the memory once the pictures have stopped
// and after malloc_trim(0).

#include "bench-video-internal.h"
#include "wait.h"

#include <QJsonArray>

#include <cstdio>
#include <functional>
#include <vector>

using namespace e2e;

namespace videobench {

namespace {

constexpr int step = 100;
// Every this many cycles the tablet waits for the tick to stop the picture,
// so that pictures start again and again too.
constexpr int restartEvery = 4;
constexpr int tickWaitMs = 1100;

struct Kind {
	const char *name;
	QJsonObject members;
};

QJsonObject monitor(const char *resolution)
{
	return {{"quality", QJsonObject{{"resolution", resolution}, {"adaptive", true}}}, {"monitor", "program"}};
}

const std::vector<Kind> &kinds()
{
	static const std::vector<Kind> all{
		{"multiview", {}},
		{"1080p program monitor", monitor("1080p")},
		{"source-size program monitor", monitor("source")},
	};
	return all;
}

// Megabytes, one decimal.
double megabytes(double bytes)
{
	return bytes / 1048576.0;
}

struct Sample {
	int cycles = 0;
	double resident = -1;
	double inUse = -1;
	double free = -1;
};

Sample sample(ObsSession &obs, int cycles)
{
	const QJsonObject heap = obs.helper("heap");
	return {cycles, obs.residentBytes(), heap["inUse"].toDouble(-1), heap["free"].toDouble(-1)};
}

// One session: open, wait for the offer with its candidates, close.
bool cycle(const TabletClient &http, QJsonObject members)
{
	members["action"] = "videoOpen";
	const QString session = http.command(members).json().value("session").toString();
	if (session.isEmpty())
		return false;
	const QJsonObject named{{"session", session}};
	QJsonObject offer = named;
	offer["action"] = "videoOffer";
	waitUntil([&] { return !http.command(offer).json().value("sdp").toString().isEmpty(); }, 5000);
	QJsonObject close = named;
	close["action"] = "videoClose";
	return http.command(close).status == 200;
}

struct KindRun {
	std::vector<Sample> curve;
	// Once every picture has stopped, then after trimming.
	Sample stopped;
	double trimmed = -1;
	int failures = 0;
	int starts = 0;
};

KindRun runKind(ObsSession &obs, const TabletClient &http, const Kind &kind, int cycles)
{
	KindRun run;
	const QString started = QStringLiteral("[Tavren] Compressed multiview started");
	const int before = int(obs.log().count(started));
	run.curve.push_back(sample(obs, 0));
	for (int i = 1; i <= cycles; i++) {
		if (!cycle(http, kind.members))
			run.failures++;
		if (i % restartEvery == 0)
			waitUntil([] { return false; }, tickWaitMs);
		if (i % step == 0 || i == cycles)
			run.curve.push_back(sample(obs, i));
	}
	// A few ticks later no picture runs, even on a busy machine.
	waitUntil([] { return false; }, 5000);
	run.starts = int(obs.log().count(started)) - before;
	run.stopped = sample(obs, cycles);
	obs.helper("trim");
	run.trimmed = obs.residentBytes();
	return run;
}

struct BuildRun {
	double baseline = -1;
	double baselineTrimmed = -1;
	std::vector<KindRun> kinds;
	bool clean = true;
};

BuildRun measureBuild(const QString &label, const QString &plugin, int cycles)
{
	BuildRun result;
	ObsSession obs(benchOptions(plugin));
	EventStream events(tabletPort);
	if (startObs(obs, events).isEmpty()) {
		result.clean = false;
		return result;
	}
	const TabletClient http(tabletPort);
	waitUntil([] { return false; }, 3000);
	result.baseline = obs.residentBytes();
	obs.helper("trim");
	result.baselineTrimmed = obs.residentBytes();
	std::printf("%s: OBS at rest %.1f MB, %.1f MB after trimming\n", qPrintable(label), megabytes(result.baseline),
		    megabytes(result.baselineTrimmed));
	std::printf("  %-30s %7s %12s %12s %12s\n", "", "cycles", "resident MB", "heap used MB", "heap free MB");
	for (const Kind &kind : kinds()) {
		KindRun run = runKind(obs, http, kind, cycles);
		for (const Sample &s : run.curve)
			std::printf("  %-30s %7d %12.1f %12.1f %12.1f\n", kind.name, s.cycles, megabytes(s.resident),
				    megabytes(s.inUse), megabytes(s.free));
		std::printf("  %-30s pictures started %d times, %d cycles failed; stopped: resident %.1f MB, "
			    "heap used %.1f MB, free %.1f MB; trimmed: resident %.1f MB\n",
			    kind.name, run.starts, run.failures, megabytes(run.stopped.resident),
			    megabytes(run.stopped.inUse), megabytes(run.stopped.free), megabytes(run.trimmed));
		std::fflush(stdout);
		result.kinds.push_back(std::move(run));
	}
	result.clean = obs.stop().clean();
	return result;
}

} // namespace

void compareMemory(const QStringList &labels, const QStringList &plugins, int cycles)
{
	std::printf("Video memory, %d open/offer/close cycles of each kind, each build in a fresh OBS\n", cycles);
	QList<BuildRun> runs;
	for (int i = 0; i < plugins.size(); i++)
		runs << measureBuild(labels[i], plugins[i], cycles);

	std::printf("\nOBS resident memory, MB\n  %-58s", "");
	for (const QString &label : labels)
		std::printf(" %11s", qPrintable(label));
	std::printf("\n");
	auto row = [&](const QByteArray &what, const std::function<double(const BuildRun &)> &value) {
		std::printf("  %-58s", what.constData());
		for (const BuildRun &run : runs)
			std::printf(" %11.1f", megabytes(value(run)));
		std::printf("\n");
	};
	row("at rest", [](const BuildRun &r) { return r.baseline; });
	row("at rest, trimmed", [](const BuildRun &r) { return r.baselineTrimmed; });
	for (size_t k = 0; k < kinds().size(); k++) {
		const QByteArray name = kinds()[k].name;
		auto kind = [k](const BuildRun &r) { return k < r.kinds.size() ? r.kinds[k] : KindRun(); };
		row("after the " + name + " cycles, pictures stopped",
		    [=](const BuildRun &r) { return kind(r).stopped.resident; });
		row("  then trimmed", [=](const BuildRun &r) { return kind(r).trimmed; });
		row("  C heap in use", [=](const BuildRun &r) { return kind(r).stopped.inUse; });
	}
	for (int i = 0; i < runs.size(); i++)
		if (!runs[i].clean)
			std::printf("  (%s: OBS did not start or end cleanly)\n", qPrintable(labels[i]));
	std::fflush(stdout);
}

} // namespace videobench
