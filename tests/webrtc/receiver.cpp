/*
 * Receives one WebRTC video stream through webrtcbin, keeps what arrives and sends chosen RTCP
 * feedback. The constructor builds the pipeline; answer() negotiates and then hooks into the RTP
 * session, so feedback calls must come after it. Incoming packets are noted by a pad probe, and
 * the depayloaded access units by the appsink callback. Feedback runs the other way: a call leaves
 * its request in Shared and asks for RTCP, and the session's sending callback writes it into the
 * outgoing packet. Shared is used by GStreamer's threads and the test's thread alike.
 */
#include "receiver.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <QTest>

#include <atomic>
#include <stdexcept>

// Callbacks get this as a plain pointer, so it must outlive the running pipeline. The mutex guards
// the members except silent, which is atomic because the RTCP probe reads it without locking.
struct Receiver::Shared {
	std::mutex mutex;
	std::vector<RtpRecord> packets;
	std::vector<Bytes> units;
	// Zero means that no estimate is waiting, so an estimate of 0 can't be sent.
	std::uint64_t remb = 0;
	// Waiting to be sent; onSendingRtcp empties it.
	std::vector<std::uint16_t> nacks;
	std::atomic<bool> silent{false};
	bool bye = false;
};

namespace {

// Blocks until webrtcbin replies. The reply belongs to the promise, so the caller gets a copy that
// outlives gst_promise_unref and has to be freed. Null means a reply without content.
GstStructure *await(GstPromise *promise)
{
	if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
		throw std::runtime_error("webrtcbin gave no reply");
	const GstStructure *reply = gst_promise_get_reply(promise);
	// A promise counts as replied even when webrtcbin refuses; only this field tells the two
	// apart.
	if (reply && gst_structure_has_field(reply, "error"))
		throw std::runtime_error("webrtcbin refused: " + std::string(gst_structure_to_string(reply)));
	return reply ? gst_structure_copy(reply) : nullptr;
}

void record(Receiver::Shared *shared, GstBuffer *buffer)
{
	GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
	if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
		return;
	RtpRecord r{};
	r.sequence = gst_rtp_buffer_get_seq(&rtp);
	r.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
	r.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
	r.payloadType = gst_rtp_buffer_get_payload_type(&rtp);
	r.marker = gst_rtp_buffer_get_marker(&rtp);
	r.payloadSize = gst_rtp_buffer_get_payload_len(&rtp);
	// A retransmission starts its payload with the original sequence number, high byte first: 0x12
	// 0x34 gives 4660. The field is filled for ordinary packets too, where it is just payload, so
	// check the payload type or SSRC before using it. Shorter payloads leave 0.
	if (r.payloadSize >= 2) {
		auto *payload = static_cast<const std::uint8_t *>(gst_rtp_buffer_get_payload(&rtp));
		r.originalSequence = std::uint16_t(payload[0] << 8 | payload[1]);
	}
	gst_rtp_buffer_unmap(&rtp);
	std::lock_guard<std::mutex> lock(shared->mutex);
	shared->packets.push_back(r);
}

// Packets may arrive singly or in lists; leaving out either form would lose records. The probe
// only looks and lets the data pass on to rtpbin.
GstPadProbeReturn onRtp(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto *shared = static_cast<Receiver::Shared *>(data);
	if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
		record(shared, GST_PAD_PROBE_INFO_BUFFER(info));
	} else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
		GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
		for (guint i = 0; i < gst_buffer_list_length(list); i++)
			record(shared, gst_buffer_list_get(list, i));
	}
	return GST_PAD_PROBE_OK;
}

// Runs on the streaming thread. One sample is one access unit because the sink's caps demand
// alignment=au. The bytes are copied since the mapping ends here. A null sample means end of
// stream or a stopping pipeline.
GstFlowReturn onSample(GstAppSink *sink, gpointer data)
{
	auto *shared = static_cast<Receiver::Shared *>(data);
	GstSample *sample = gst_app_sink_pull_sample(sink);
	if (!sample)
		return GST_FLOW_EOS;
	GstMapInfo map;
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
		std::lock_guard<std::mutex> lock(shared->mutex);
		shared->units.emplace_back(map.data, map.data + map.size);
		gst_buffer_unmap(buffer, &map);
	}
	gst_sample_unref(sample);
	return GST_FLOW_OK;
}

// Runs while the session assembles an RTCP packet and appends the waiting feedback to it. TRUE
// keeps the packet from being suppressed; FALSE leaves that to the session.
gboolean onSendingRtcp(GObject *session, GstBuffer *buffer, gboolean, gpointer data)
{
	auto *shared = static_cast<Receiver::Shared *>(data);
	std::uint64_t remb;
	std::vector<std::uint16_t> nacks;
	{
		// Taking and clearing under one lock keeps a request from being repeated in later regular
		// reports.
		std::lock_guard<std::mutex> lock(shared->mutex);
		remb = shared->remb;
		shared->remb = 0;
		nacks.swap(shared->nacks);
	}
	if (!remb && nacks.empty())
		return FALSE;
	guint ownSsrc = 0;
	g_object_get(session, "internal-ssrc", &ownSsrc, nullptr);
	GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
	gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
	GstRTCPPacket packet;
	if (remb && gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet)) {
		gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
		gst_rtcp_packet_fb_set_sender_ssrc(&packet, ownSsrc);
		gst_rtcp_packet_fb_set_media_ssrc(&packet, 0);
		// The length counts 32-bit words: three for the 12 bytes below.
		gst_rtcp_packet_fb_set_fci_length(&packet, 3);
		guint8 *fci = gst_rtcp_packet_fb_get_fci(&packet);
		unsigned exponent = 0;
		// REMB holds the rate as an 18-bit mantissa and a 6-bit exponent. 800000 is halved twice
		// to 200000, below 262144, so the exponent is 2. The bytes are then 2 << 2 | 3 = 11, 13
		// and 64. Low bits shifted out are lost, so large rates are rounded down.
		while ((remb >> exponent) >= (1u << 18))
			exponent++;
		const std::uint64_t mantissa = remb >> exponent;
		const guint8 bytes[12] = {'R', 'E', 'M', 'B', 1, guint8(exponent << 2 | mantissa >> 16),
					  guint8(mantissa >> 8), guint8(mantissa), 0, 0, 0, 42};
		std::copy(bytes, bytes + 12, fci);
	}
	if (!nacks.empty() && gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RTPFB, &packet)) {
		gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_RTPFB_TYPE_NACK);
		gst_rtcp_packet_fb_set_sender_ssrc(&packet, ownSsrc);
		gst_rtcp_packet_fb_set_media_ssrc(&packet, 42);
		// One word per lost packet: its sequence number and a mask for the 16 packets after it.
		// The mask stays 0, so each word asks for exactly one packet.
		gst_rtcp_packet_fb_set_fci_length(&packet, guint16(nacks.size()));
		guint8 *fci = gst_rtcp_packet_fb_get_fci(&packet);
		for (std::size_t i = 0; i < nacks.size(); i++) {
			fci[4 * i] = guint8(nacks[i] >> 8);
			fci[4 * i + 1] = guint8(nacks[i]);
			fci[4 * i + 2] = fci[4 * i + 3] = 0;
		}
	}
	gst_rtcp_buffer_unmap(&rtcp);
	return TRUE;
}

// Only a BYE from SSRC 42, the stream the feedback names, counts; one from another source changes
// nothing. Once set, the flag stays set.
void onBye(GObject *, GObject *source, gpointer data)
{
	guint ssrc = 0;
	g_object_get(source, "ssrc", &ssrc, nullptr);
	auto *shared = static_cast<Receiver::Shared *>(data);
	std::lock_guard<std::mutex> lock(shared->mutex);
	shared->bye = shared->bye || ssrc == 42;
}

} // namespace

Receiver::Receiver(const std::string &localAddress) : shared(new Shared)
{
	gst_init(nullptr, nullptr);
	pipeline = gst_pipeline_new(nullptr);
	webrtc = gst_element_factory_make("webrtcbin", nullptr);
	depayloader = gst_element_factory_make("rtph264depay", nullptr);
	sink = gst_element_factory_make("appsink", nullptr);
	// The factory returns null when a plugin isn't installed; stop here before the pointers are
	// used.
	if (!webrtc || !depayloader || !sink)
		throw std::runtime_error("GStreamer elements for the receiver are missing");
	g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
	// Has the depayloader deliver whole access units with start codes, one per buffer. With sync
	// off they arrive as soon as they are ready instead of waiting for their clock time.
	GstCaps *caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
	g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
	gst_caps_unref(caps);
	GstAppSinkCallbacks callbacks{};
	callbacks.new_sample = onSample;
	gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, shared, nullptr);
	gst_bin_add_many(GST_BIN(pipeline), webrtc, depayloader, sink, nullptr);
	gst_element_link(depayloader, sink);

	// webrtcbin's ICE object wraps a libnice agent. Giving the agent an address keeps it from
	// using each interface it finds, so candidates come from localAddress alone. Both getters
	// return references, released below.
	GObject *ice = nullptr;
	g_object_get(webrtc, "ice-agent", &ice, nullptr);
	NiceAgent *agent = nullptr;
	g_object_get(ice, "agent", &agent, nullptr);
	g_object_set(agent, "upnp", FALSE, nullptr);
	NiceAddress address;
	nice_address_init(&address);
	nice_address_set_from_string(&address, localAddress.c_str());
	nice_agent_add_local_address(agent, &address);
	g_object_unref(agent);
	gst_object_unref(ice);

	// Transceivers appear while the offer is applied, so NACK is switched on before the answer is
	// created and can be part of it.
	g_signal_connect(webrtc, "on-new-transceiver",
			 G_CALLBACK(+[](GstElement *, GstWebRTCRTPTransceiver *transceiver) {
				 g_object_set(transceiver, "do-nack", TRUE, nullptr);
			 }),
			 nullptr);
	// webrtcbin has no source pad until a stream is negotiated, so the link to the depayloader has
	// to wait. The signal fires for sink pads too, and those are skipped.
	g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, GstElement *depay) {
				 if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
					 return;
				 GstPad *target = gst_element_get_static_pad(depay, "sink");
				 gst_pad_link(pad, target);
				 gst_object_unref(target);
			 }),
			 depayloader);
	gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

// The pipeline must stop first: that ends the streaming threads whose callbacks use shared. The
// session exists only if answer() got far enough to fetch it.
Receiver::~Receiver()
{
	stop();
	if (session)
		g_object_unref(session);
	gst_object_unref(pipeline);
	delete shared;
}

// Remote description, answer and local description must follow in this order, each awaited before
// the next. The probes and signals are attached before the answer is returned; the sender can't
// start media without it, so the first packets are recorded too.
std::string Receiver::answer(const std::string &offerText)
{
	GstSDPMessage *sdp = nullptr;
	gst_sdp_message_new_from_text(offerText.c_str(), &sdp);
	// The description takes over sdp, so freeing the offer frees both.
	GstWebRTCSessionDescription *offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
	GstPromise *promise = gst_promise_new();
	g_signal_emit_by_name(webrtc, "set-remote-description", offer, promise);
	await(promise);
	gst_promise_unref(promise);
	gst_webrtc_session_description_free(offer);

	promise = gst_promise_new();
	g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
	GstStructure *reply = await(promise);
	gst_promise_unref(promise);
	GstWebRTCSessionDescription *answer = nullptr;
	gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
	gst_structure_free(reply);
	promise = gst_promise_new();
	g_signal_emit_by_name(webrtc, "set-local-description", answer, promise);
	await(promise);
	gst_promise_unref(promise);
	gst_webrtc_session_description_free(answer);

	// With everything bundled, session 0 carries the whole connection. The reference obtained here
	// is kept for the feedback calls and released by the destructor.
	GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
	g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
	// Feedback goes out within a tenth of a second instead of RTCP's usual
	// seconds, which keeps the tests short.
	g_object_set(session, "rtcp-min-interval", guint64(100 * GST_MSECOND), nullptr);
	g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(onSendingRtcp), shared);
	g_signal_connect(session, "on-bye-ssrc", G_CALLBACK(onBye), shared);
	GstPad *incoming = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
	gst_pad_add_probe(incoming, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onRtp,
			  shared, nullptr);
	gst_object_unref(incoming);
	GstPad *reports = gst_element_get_static_pad(rtpbin, "send_rtcp_src_0");
	if (!reports)
		throw std::runtime_error("The receiver sends no RTCP");
	gst_pad_add_probe(
		reports, GST_PAD_PROBE_TYPE_BUFFER,
		[](GstPad *, GstPadProbeInfo *, gpointer data) {
			// The drop comes after onSendingRtcp has run, so feedback requested while silent is
			// used up and not sent later.
			return static_cast<Shared *>(data)->silent ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
		},
		shared, nullptr);
	gst_object_unref(reports);
	gst_object_unref(rtpbin);

	auto gathered = [this] {
		GstWebRTCICEGatheringState state;
		g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
		return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
	};
	// qWaitFor keeps Qt's events running while it polls, for at most five seconds. The description
	// is read only after gathering, because its text has to contain the candidates.
	if (!QTest::qWaitFor(gathered, 5000))
		throw std::runtime_error("The receiver gathered no candidates");
	GstWebRTCSessionDescription *local = nullptr;
	g_object_get(webrtc, "local-description", &local, nullptr);
	gchar *text = gst_sdp_message_as_text(local->sdp);
	std::string result = text;
	g_free(text);
	gst_webrtc_session_description_free(local);
	return result;
}

// Returns a copy, so the caller can go through it while more units arrive.
std::vector<Bytes> Receiver::accessUnits()
{
	std::lock_guard<std::mutex> lock(shared->mutex);
	return shared->units;
}

std::vector<RtpRecord> Receiver::packets()
{
	std::lock_guard<std::mutex> lock(shared->mutex);
	return shared->packets;
}

// Asks for RTCP without delay. The signal returns a value and needs somewhere to put it, though
// the result isn't used. Needs the session from answer().
void Receiver::sendRtcpSoon()
{
	gboolean scheduled = FALSE;
	g_signal_emit_by_name(session, "send-rtcp-full", guint64(0), &scheduled);
}

// The lock ends before RTCP is requested, because onSendingRtcp takes the same mutex. A second
// estimate replaces one not yet sent.
void Receiver::sendRemb(std::uint64_t bitsPerSecond)
{
	{
		std::lock_guard<std::mutex> lock(shared->mutex);
		shared->remb = bitsPerSecond;
	}
	sendRtcpSoon();
}

// Replaces a list still waiting instead of adding to it; an empty list requests nothing.
void Receiver::sendNack(const std::vector<std::uint16_t> &sequences)
{
	{
		std::lock_guard<std::mutex> lock(shared->mutex);
		shared->nacks = sequences;
	}
	sendRtcpSoon();
}

void Receiver::setSilent(bool silent)
{
	shared->silent = silent;
}

void Receiver::requestKeyframe(bool full)
{
	// The way a GStreamer decoder asks: rtpbin turns it into a PLI.
	GstPad *pad = gst_element_get_static_pad(sink, "sink");
	gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, full, 0));
	gst_object_unref(pad);
}

bool Receiver::heardBye()
{
	std::lock_guard<std::mutex> lock(shared->mutex);
	return shared->bye;
}

namespace {

// Goes from the first transceiver to its receiver and on to the transport. Early on any of these
// may be absent; the state then stays NEW, and dtlsConnected and dtlsClosed both answer false.
// Each getter hands out a reference, released at the end.
GstWebRTCDTLSTransportState dtlsState(GstElement *webrtc)
{
	GstWebRTCRTPTransceiver *transceiver = nullptr;
	g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
	GstWebRTCRTPReceiver *receiver = nullptr;
	GstWebRTCDTLSTransport *transport = nullptr;
	GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
	if (transceiver)
		g_object_get(transceiver, "receiver", &receiver, nullptr);
	if (receiver)
		g_object_get(receiver, "transport", &transport, nullptr);
	if (transport)
		g_object_get(transport, "state", &state, nullptr);
	for (gpointer object : {gpointer(transport), gpointer(receiver), gpointer(transceiver)})
		if (object)
			gst_object_unref(object);
	return state;
}

} // namespace

bool Receiver::dtlsConnected()
{
	return dtlsState(webrtc) == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
}

bool Receiver::dtlsClosed()
{
	return dtlsState(webrtc) == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED;
}

// Leaves the pipeline and the records in place, so what was received can still be read afterwards.
// The destructor calls this again, which does nothing to a pipeline already stopped.
void Receiver::stop()
{
	gst_element_set_state(pipeline, GST_STATE_NULL);
}
