// Ending established connections: the RTCP BYE and the DTLS close_notify
// that tell each tablet, awaited until they have left.

#include "video-peer-internal.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// How long closing lets the BYEs and the DTLS close_notifies take to leave,
// however many connections close together.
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

template<typename T>
struct Unref {
	void operator()(T *object) const { gst_object_unref(object); }
};
template<typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

// A matching buffer on its way into the element of a sink pad, watched from
// before whatever causes it. Without a linked pad nothing is watched.
class Departure {
public:
	Departure(GstPad *sink, bool (*matches)(GstBuffer *)) : passage(std::make_shared<Passage>(matches))
	{
		pusher.reset(sink ? gst_pad_get_peer(sink) : nullptr);
		if (!pusher)
			return;
		pad.reset(GST_PAD(gst_object_ref(sink)));
		arrival = Passage::watch(sink, GST_PAD_PROBE_TYPE_BUFFER, &Passage::onBuffer, passage);
	}
	~Departure()
	{
		if (pad)
			gst_pad_remove_probe(pad.get(), arrival);
	}
	Departure(const Departure &) = delete;
	Departure &operator=(const Departure &) = delete;

	bool watching() const { return pad != nullptr; }

	// Waits, at most until the deadline, for the buffer to pass through.
	bool await(std::chrono::steady_clock::time_point deadline)
	{
		if (!pad || !passage->await(&Passage::seen, deadline))
			return false;
		const gulong idle = Passage::watch(pusher.get(), GST_PAD_PROBE_TYPE_IDLE, &Passage::onIdle, passage);
		const bool done = passage->await(&Passage::done, deadline);
		gst_pad_remove_probe(pusher.get(), idle);
		return done;
	}

private:
	std::shared_ptr<Passage> passage;
	Owned<GstPad> pusher;
	Owned<GstPad> pad;
	gulong arrival = 0;
};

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

// One connection's goodbye, in steps that several connections take side by
// side: the media stream's end makes rtpbin send a BYE, and the end of the
// DTLS input makes dtlsenc send a close_notify, which must come after it.
class Farewell {
public:
	explicit Farewell(VideoPeer::Core &core) : core(core)
	{
		const Owned<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(core.webrtc), "rtpbin"));
		const Owned<GstElement> dtls(findElement(GST_BIN(core.webrtc), "dtlsenc"));
		const Owned<GstElement> ice(findElement(GST_BIN(core.webrtc), "nicesink"));
		const Owned<GstPad> rtcp(rtpbin ? gst_element_get_static_pad(rtpbin.get(), "send_rtcp_src_0") : nullptr);
		rtcpIn.reset(rtcp ? gst_pad_get_peer(rtcp.get()) : nullptr);
		dtlsIn.reset(dtls ? gst_element_get_static_pad(dtls.get(), "sink") : nullptr);
		iceIn.reset(ice ? gst_element_get_static_pad(ice.get(), "sink") : nullptr);
	}

	void sayBye()
	{
		bye = std::make_unique<Departure>(rtcpIn.get(), isBye);
		if (!bye->watching())
			return;
		std::lock_guard<std::mutex> lock(core.sendMutex);
		if (core.source)
			gst_app_src_end_of_stream(GST_APP_SRC(core.source));
	}

	// Once the BYE has left or its time is up.
	void closeDtls(std::chrono::steady_clock::time_point byeDeadline)
	{
		bye->await(byeDeadline);
		if (!dtlsIn)
			return;
		closeNotify = std::make_unique<Departure>(iceIn.get(), isDtlsAlert);
		if (closeNotify->watching())
			gst_pad_send_event(dtlsIn.get(), gst_event_new_eos());
	}

	void awaitClose(std::chrono::steady_clock::time_point deadline)
	{
		if (closeNotify)
			closeNotify->await(deadline);
	}

private:
	VideoPeer::Core &core;
	Owned<GstPad> rtcpIn;
	Owned<GstPad> dtlsIn;
	Owned<GstPad> iceIn;
	std::unique_ptr<Departure> bye;
	std::unique_ptr<Departure> closeNotify;
};

} // namespace

// Tells the tablets that their sessions end, so that they do not wait for
// their checks to time out. Every BYE starts at once and each close_notify
// as soon as its BYE has left, so the waits overlap. The BYEs get half the
// time, so that the close_notify always has some.
void VideoPeer::Core::sayGoodbye(const std::vector<Core *> &cores)
{
	const auto start = std::chrono::steady_clock::now();
	std::deque<Farewell> farewells;
	for (Core *core : cores) {
		farewells.emplace_back(*core);
		farewells.back().sayBye();
	}
	for (Farewell &farewell : farewells)
		farewell.closeDtls(start + farewellTimeout / 2);
	for (Farewell &farewell : farewells)
		farewell.awaitClose(start + farewellTimeout);
}

void VideoPeer::closeTogether(const std::vector<std::shared_ptr<VideoPeer>> &peers)
{
	std::vector<Core *> leaving;
	for (const auto &peer : peers)
		if (peer && peer->leave())
			leaving.push_back(peer->core.get());
	Core::sayGoodbye(leaving);
	// Each finds itself left and only ends its pipeline.
	for (const auto &peer : peers)
		if (peer)
			peer->close();
}
