// GStreamer's start and the one-time warm-up of a process.

#include "video-peer-internal.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace videopeer;

namespace {

struct Requirement {
	const char *element;
	const char *package;
};

// webrtcbin builds its transport and RTP chains from these at run time; a
// missing one would only show up as a connection that never forms.
constexpr Requirement requirements[] = {
	{"webrtcbin", "gstreamer1.0-plugins-bad"},  {"dtlssrtpenc", "gstreamer1.0-plugins-bad"},
	{"srtpenc", "gstreamer1.0-plugins-bad"},    {"nicesink", "gstreamer1.0-nice"},
	{"nicesrc", "gstreamer1.0-nice"},           {"rtpbin", "gstreamer1.0-plugins-good"},
	{"rtprtxsend", "gstreamer1.0-plugins-good"}, {"appsrc", "gstreamer1.0-plugins-base"},
};

std::string initGStreamer()
{
	GError *error = nullptr;
	if (!gst_init_check(nullptr, nullptr, &error)) {
		std::string text = "GStreamer could not start: ";
		text += error ? error->message : "unknown error";
		g_clear_error(&error);
		return text;
	}
	for (const Requirement &r : requirements) {
		GstElementFactory *factory = gst_element_factory_find(r.element);
		if (!factory)
			return std::string("GStreamer element ") + r.element + " is missing (Debian package " +
			       r.package + ")";
		gst_object_unref(factory);
	}
	return {};
}

} // namespace

namespace videopeer {

void requireGStreamer()
{
	static const std::string problem = initGStreamer();
	if (!problem.empty())
		throw std::runtime_error(problem);
}

} // namespace videopeer

namespace {

// The first connection of a process would otherwise pay for loading the
// plug-ins behind these elements and, in the DTLS decoder, for making the
// certificate that every later connection of the process shares.
void warmUp()
{
	try {
		requireGStreamer();
	} catch (const std::runtime_error &) {
		// The first connection reports the same problem to its tablet.
		return;
	}
	for (const Requirement &r : requirements)
		if (GstElement *element = gst_element_factory_make(r.element, nullptr))
			gst_object_unref(element);
	if (GstElement *element = gst_element_factory_make("dtlssrtpdec", nullptr))
		gst_object_unref(element);
}

// The one warm-up worker. It is joined before the code it runs can go away:
// by finishWarmUp, or at the latest when the library's objects are destroyed.
class WarmUpThread {
public:
	~WarmUpThread() { finish(); }

	void start()
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (!started)
			worker = std::thread(warmUp);
		started = true;
	}

	void finish()
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (worker.joinable())
			worker.join();
	}

private:
	std::mutex mutex;
	std::thread worker;
	bool started = false;
};

WarmUpThread warmUpThread;

} // namespace

void VideoPeer::startWarmUp()
{
	warmUpThread.start();
}

void VideoPeer::finishWarmUp()
{
	warmUpThread.finish();
}
