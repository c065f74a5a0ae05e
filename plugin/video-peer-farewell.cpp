// Ending an established connection: the RTCP BYE and the DTLS close_notify
// that tell the tablet, awaited until they have left.

#include "video-peer-internal.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace {

// How long close() lets the BYE and the DTLS close_notify take to leave.
constexpr std::chrono::milliseconds farewellTimeout{200};

// One buffer on its way out: seen arriving at a pad, it has gone through
// once the pad that pushed it is idle again (only a pushing pad knows).
struct Passage {
	bool (*matches)(GstBuffer *);
	std::mutex mutex;
	std::condition_variable changed;
	bool seen = false;
	bool done = false;

	explicit Passage(bool (*test)(GstBuffer *)) : matches(test) {}

	void mark(bool Passage::*flag)
	{
		std::lock_guard<std::mutex> lock(mutex);
		this->*flag = true;
		changed.notify_all();
	}

	bool await(bool Passage::*flag, std::chrono::steady_clock::time_point deadline)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_until(lock, deadline, [&] { return this->*flag; });
	}

	static Passage &of(gpointer data) { return **static_cast<std::shared_ptr<Passage> *>(data); }

	static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
	{
		if (of(data).matches(GST_PAD_PROBE_INFO_BUFFER(info)))
			of(data).mark(&Passage::seen);
		return GST_PAD_PROBE_OK;
	}

	static GstPadProbeReturn onIdle(GstPad *, GstPadProbeInfo *, gpointer data)
	{
		of(data).mark(&Passage::done);
		return GST_PAD_PROBE_OK;
	}

	static gulong watch(GstPad *pad, GstPadProbeType type, GstPadProbeCallback callback,
			    const std::shared_ptr<Passage> &passage)
	{
		return gst_pad_add_probe(pad, type, callback, new std::shared_ptr<Passage>(passage),
					 [](gpointer data) { delete static_cast<std::shared_ptr<Passage> *>(data); });
	}
};

// Runs cause and waits, at most until the deadline, for a matching buffer to
// pass through the sink pad into its element.
bool awaitPassage(GstPad *sink, bool (*matches)(GstBuffer *), const std::function<void()> &cause,
		  std::chrono::steady_clock::time_point deadline)
{
	GstPad *pusher = sink ? gst_pad_get_peer(sink) : nullptr;
	if (!pusher)
		return false;
	auto passage = std::make_shared<Passage>(matches);
	const gulong arrival = Passage::watch(sink, GST_PAD_PROBE_TYPE_BUFFER, &Passage::onBuffer, passage);
	cause();
	bool done = false;
	if (passage->await(&Passage::seen, deadline)) {
		const gulong idle = Passage::watch(pusher, GST_PAD_PROBE_TYPE_IDLE, &Passage::onIdle, passage);
		done = passage->await(&Passage::done, deadline);
		gst_pad_remove_probe(pusher, idle);
	}
	gst_pad_remove_probe(sink, arrival);
	gst_object_unref(pusher);
	return done;
}

bool isBye(GstBuffer *buffer)
{
	GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
	if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
		return false;
	bool bye = false;
	GstRTCPPacket packet;
	for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more && !bye;
	     more = gst_rtcp_packet_move_to_next(&packet))
		bye = gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_BYE;
	gst_rtcp_buffer_unmap(&rtcp);
	return bye;
}

// DTLS records of content type 21 are alerts; after the handshake the only
// one is the close_notify.
bool isDtlsAlert(GstBuffer *buffer)
{
	guint8 type = 0;
	return gst_buffer_extract(buffer, 0, &type, 1) == 1 && type == 21;
}

// The first element made by the named factory anywhere inside a bin.
GstElement *findElement(GstBin *bin, const char *factoryName)
{
	GstIterator *it = gst_bin_iterate_recurse(bin);
	GValue item = G_VALUE_INIT;
	GstElement *found = nullptr;
	while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
		auto *element = GST_ELEMENT(g_value_get_object(&item));
		GstElementFactory *factory = gst_element_get_factory(element);
		if (factory && std::strcmp(GST_OBJECT_NAME(factory), factoryName) == 0)
			found = GST_ELEMENT(gst_object_ref(element));
		g_value_reset(&item);
	}
	g_value_unset(&item);
	gst_iterator_free(it);
	return found;
}

} // namespace

// Tells the tablet that the session ends, so that it does not wait for
// its checks to time out: the media stream's end makes rtpbin send a
// BYE, and the end of the DTLS input makes dtlsenc send a close_notify.
// The BYE gets half the time, so that the close_notify always has some.
void VideoPeer::Core::sayGoodbye()
{
	const auto start = std::chrono::steady_clock::now();
	GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
	GstElement *dtls = findElement(GST_BIN(webrtc), "dtlsenc");
	GstElement *ice = findElement(GST_BIN(webrtc), "nicesink");
	GstPad *rtcp = rtpbin ? gst_element_get_static_pad(rtpbin, "send_rtcp_src_0") : nullptr;
	GstPad *rtcpIn = rtcp ? gst_pad_get_peer(rtcp) : nullptr;
	GstPad *dtlsIn = dtls ? gst_element_get_static_pad(dtls, "sink") : nullptr;
	GstPad *iceIn = ice ? gst_element_get_static_pad(ice, "sink") : nullptr;
	awaitPassage(rtcpIn, isBye, [this] {
		std::lock_guard<std::mutex> lock(sendMutex);
		if (source)
			gst_app_src_end_of_stream(GST_APP_SRC(source));
	}, start + farewellTimeout / 2);
	if (dtlsIn)
		awaitPassage(iceIn, isDtlsAlert, [dtlsIn] { gst_pad_send_event(dtlsIn, gst_event_new_eos()); },
			     start + farewellTimeout);
	for (GstObject *object : {GST_OBJECT_CAST(rtcp), GST_OBJECT_CAST(rtcpIn), GST_OBJECT_CAST(dtlsIn),
				  GST_OBJECT_CAST(iceIn), GST_OBJECT_CAST(ice), GST_OBJECT_CAST(dtls),
				  GST_OBJECT_CAST(rtpbin)})
		if (object)
			gst_object_unref(object);
}
