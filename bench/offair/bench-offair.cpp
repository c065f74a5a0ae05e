// Off-air rendering's CPU cost in a libobs process: 16 sources (by default) that carry an
// enabled monitor filter and are on neither program nor preview, with the
// renderer switched off and on in alternating rounds. OBS renders with
// Mesa's llvmpipe here, so the GPU's share of the work shows as CPU time too.
// Reports the whole process and libobs's graphics thread in per cent of one
// core. Needs an X display (scripts/bench.sh offair gives it one).
// Usage: tavren-bench-offair [rounds] [seconds] [sources]

#include "offair.h"
#include "test-video.h"

#include <obs-module.h>
#include <obs.hpp>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// CPU seconds of every thread of this process, of libobs's graphics thread
// (libobs's own work, which a machine with a GPU spends too) and of
// llvmpipe's rasterizer threads (the GPU's work, done in software here).
struct Cpu {
	double process = 0;
	double graphics = 0;
	double rasterizer = 0;
};

Cpu cpuSeconds()
{
	const double tick = double(sysconf(_SC_CLK_TCK));
	Cpu cpu;
	const QDir tasks(QStringLiteral("/proc/self/task"));
	for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
		QFile stat(tasks.filePath(task + "/stat"));
		if (!stat.open(QIODevice::ReadOnly))
			continue;
		const QByteArray text = stat.readAll();
		// Fields after the name in parentheses: utime and stime are the 12th and 13th.
		const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
		const double seconds = (fields.value(11).toDouble() + fields.value(12).toDouble()) / tick;
		cpu.process += seconds;
		if (text.contains("(libobs: graph"))
			cpu.graphics += seconds;
		if (text.contains("(llvmpipe-"))
			cpu.rasterizer += seconds;
	}
	return cpu;
}

// Serves the UI task queue without spinning, as OBS's idle UI thread does.
void pump(int milliseconds)
{
	QEventLoop loop;
	QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
	loop.exec();
}

// Per cent of one core over that many seconds.
Cpu measure(int seconds)
{
	const Cpu before = cpuSeconds();
	QElapsedTimer timer;
	timer.start();
	pump(seconds * 1000);
	const Cpu after = cpuSeconds();
	const double elapsed = double(timer.elapsed()) / 1000.0;
	const auto share = [elapsed](double from, double to) { return 100.0 * (to - from) / elapsed; };
	return {share(before.process, after.process), share(before.graphics, after.graphics),
		share(before.rasterizer, after.rasterizer)};
}

bool openModule(const std::string &file, const std::string &data)
{
	obs_module_t *module = nullptr;
	return obs_open_module(&module, file.c_str(), data.c_str()) == MODULE_SUCCESS && obs_init_module(module);
}

void serveUiTask(obs_task_t task, void *param, bool wait)
{
	QMetaObject::invokeMethod(
		QCoreApplication::instance(), [task, param] { task(param); },
		wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

// A 1080p colour input with an enabled monitor filter.
OBSSourceAutoRelease provisioned(int index)
{
	const OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_int(settings, "color", 0xFF000000 | uint32_t(index * 0x0F0F0F));
	obs_data_set_int(settings, "width", 1920);
	obs_data_set_int(settings, "height", 1080);
	const std::string name = "Camera " + std::to_string(index);
	OBSSourceAutoRelease source = obs_source_create("color_source_v3", name.c_str(), settings, nullptr);
	const OBSDataAutoRelease filterSettings = obs_data_create();
	obs_data_set_string(filterSettings, "ndi_filter_ndiname", ("Multiview-" + name).c_str());
	const OBSSourceAutoRelease filter = obs_source_create_private("ndi_filter", "Quillmere Monitor", filterSettings);
	obs_source_filter_add(source, filter);
	return source;
}

// Each figure's median on its own.
Cpu median(const std::vector<Cpu> &samples)
{
	const auto middle = [&samples](double Cpu::*figure) {
		std::vector<double> values;
		for (const Cpu &sample : samples)
			values.push_back(sample.*figure);
		std::sort(values.begin(), values.end());
		return values[values.size() / 2];
	};
	return {middle(&Cpu::process), middle(&Cpu::graphics), middle(&Cpu::rasterizer)};
}

} // namespace

int main(int argc, char **argv)
{
	QApplication app(argc, argv);
	const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
	const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
	const int sourceCount = argc > 3 ? std::max(1, atoi(argv[3])) : 16;

	QTemporaryDir folder;
	if (!obs_startup("en-US", (folder.path() + "/config").toUtf8().constData(), nullptr))
		return 1;
	obs_video_info video = testVideoSettings();
	video.base_width = video.output_width = 1920;
	video.base_height = video.output_height = 1080;
	if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS)
		return 1;
	obs_set_ui_task_handler(serveUiTask);
	if (!openModule(std::string(OBS_MODULE_DIR) + "/image-source.so",
			std::string(OBS_MODULE_DATA_DIR) + "/image-source") ||
	    !openModule(TAVREN_NDI_FILTER, folder.path().toStdString()))
		return 1;
	obs_post_load_modules();
	{
		std::vector<OBSSourceAutoRelease> sources;
		for (int i = 0; i < sourceCount; ++i)
			sources.push_back(provisioned(i));

		std::printf("Off-air rendering of %d 1080p sources, 1080p30 OBS canvas, %d rounds of %d s\n", sourceCount,
			    rounds, seconds);
		std::vector<Cpu> off, on;
		for (int round = 0; round < rounds; ++round) {
			stopOffair();
			pump(1000);
			off.push_back(measure(seconds));
			startOffair();
			pump(3000);
			if (offair::identities().size() != size_t(sourceCount)) {
				std::fprintf(stderr, "the renderer shows %zu sources\n", offair::identities().size());
				return 1;
			}
			on.push_back(measure(seconds));
			std::printf("  round %d: off/on  process %.1f/%.1f %%  graphics thread %.1f/%.1f %%  llvmpipe "
				    "%.1f/%.1f %%\n",
				    round + 1, off.back().process, on.back().process, off.back().graphics,
				    on.back().graphics, off.back().rasterizer, on.back().rasterizer);
		}
		stopOffair();
		const Cpu less = median(off);
		const Cpu more = median(on);
		std::printf("median, %% of one core (off -> on, difference):\n"
			    "  process          %5.1f -> %5.1f  %+5.1f\n"
			    "  graphics thread  %5.1f -> %5.1f  %+5.1f\n"
			    "  llvmpipe         %5.1f -> %5.1f  %+5.1f\n",
			    less.process, more.process, more.process - less.process, less.graphics, more.graphics,
			    more.graphics - less.graphics, less.rasterizer, more.rasterizer,
			    more.rasterizer - less.rasterizer);
		for (OBSSourceAutoRelease &source : sources)
			obs_source_remove(source);
	}
	obs_shutdown();
	return 0;
}
