#include "video-peer-internal.h"

#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace videopeer;

namespace {

// Waits for a webrtcbin promise and returns its reply (none for a plain
// success), or throws with the error webrtcbin reported.
const GstStructure *awaitReply(GstPromise *promise, const char *what)
{
	if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
		throw std::runtime_error(std::string(what) + " failed");
	const GstStructure *reply = gst_promise_get_reply(promise);
	if (reply && gst_structure_has_field(reply, "error")) {
		GError *error = nullptr;
		gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
		std::string text = std::string(what) + " failed: " + (error ? error->message : "unknown error");
		g_clear_error(&error);
		throw std::runtime_error(text);
	}
	return reply;
}

class Promise {
public:
	Promise() : promise(gst_promise_new()) {}
	~Promise() { gst_promise_unref(promise); }
	Promise(const Promise &) = delete;
	Promise &operator=(const Promise &) = delete;
	GstPromise *get() const { return promise; }

private:
	GstPromise *promise;
};

VideoPeer::State toState(GstWebRTCPeerConnectionState state)
{
	switch (state) {
	case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
		return VideoPeer::State::New;
	case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
		return VideoPeer::State::Connecting;
	case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
		return VideoPeer::State::Connected;
	case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
		return VideoPeer::State::Disconnected;
	case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
		return VideoPeer::State::Failed;
	case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
		break;
	}
	return VideoPeer::State::Closed;
}

// Candidates come from the given local addresses, or from every address of
// the machine when there are none.
void configureIce(GstElement *webrtc, const std::vector<std::string> &localAddresses)
{
	GObject *ice = nullptr;
	g_object_get(webrtc, "ice-agent", &ice, nullptr);
	NiceAgent *agent = nullptr;
	if (ice) {
		g_object_set(ice, "ice-tcp", FALSE, nullptr);
		g_object_get(ice, "agent", &agent, nullptr);
		gst_object_unref(ice);
	}
	if (!agent)
		throw std::runtime_error("GStreamer's WebRTC element has no ICE agent");
	// Without UPnP off, libnice looks for routers before every offer;
	// keepalives that want answers let a vanished tablet end as failed.
	g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
	for (const std::string &text : localAddresses) {
		NiceAddress address;
		nice_address_init(&address);
		if (!nice_address_set_from_string(&address, text.c_str()) ||
		    !nice_agent_add_local_address(agent, &address)) {
			g_object_unref(agent);
			throw std::runtime_error("Not a usable local address: " + text);
		}
	}
	g_object_unref(agent);
}

// The source becomes the connection's one video track, sent only.
void attachTrack(GstElement *source, GstElement *webrtc)
{
	GstCaps *caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
					    "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT,
					    int(payloadType), "clock-rate", G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT,
					    ssrc, "packetization-mode", G_TYPE_STRING, "1", nullptr);
	g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes",
		     guint64(0), nullptr);
	if (!gst_element_link_pads(source, "src", webrtc, "sink_%u")) {
		gst_caps_unref(caps);
		throw std::runtime_error("Could not attach the video track");
	}

	GstPad *pad = gst_element_get_static_pad(webrtc, "sink_0");
	GstWebRTCRTPTransceiver *transceiver = nullptr;
	if (pad) {
		g_object_get(pad, "transceiver", &transceiver, nullptr);
		gst_object_unref(pad);
	}
	if (!transceiver) {
		gst_caps_unref(caps);
		throw std::runtime_error("Could not attach the video track");
	}
	// Preferences make the offer independent of whether the caps have
	// already travelled down the not yet streaming source. They also name
	// the media: webrtcbin offers it under that name and, from 1.26 on,
	// finds the media of the answer by the name it offered.
	GstCaps *preferences = gst_caps_copy(caps);
	gst_caps_set_simple(preferences, "a-mid", G_TYPE_STRING, mediaId, nullptr);
	g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack",
		     TRUE, "codec-preferences", preferences, nullptr);
	gst_caps_unref(preferences);
	gst_object_unref(transceiver);
	gst_caps_unref(caps);
}

} // namespace

void VideoPeer::Core::setState(State next)
{
	if (closed || impostor)
		return;
	if (state.exchange(next) != next)
		call(&Core::stateChanged, next);
}

void VideoPeer::Core::onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data)
{
	auto core = static_cast<Handle *>(data)->lock();
	if (!core)
		return;
	GstWebRTCPeerConnectionState state;
	g_object_get(webrtc, "connection-state", &state, nullptr);
	if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !core->established) {
		if (!core->remoteIsAnswerer(webrtc)) {
			core->setState(State::Failed);
			core->impostor = true;
			return;
		}
		core->established = true;
	}
	core->setState(toState(state));
}

void VideoPeer::Core::onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data)
{
	auto core = static_cast<Handle *>(data)->lock();
	GstWebRTCICEGatheringState state;
	g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
	if (!core || state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
		return;
	GstWebRTCSessionDescription *description = nullptr;
	g_object_get(webrtc, "local-description", &description, nullptr);
	if (!description)
		return;
	// webrtcbin writes the candidates into the description but never
	// says that they are all there.
	for (guint i = 0; i < gst_sdp_message_medias_len(description->sdp); i++)
		gst_sdp_media_add_attribute(const_cast<GstSDPMedia *>(gst_sdp_message_get_media(description->sdp, i)),
					    "end-of-candidates", nullptr);
	gchar *text = gst_sdp_message_as_text(description->sdp);
	const std::string offer = text;
	g_free(text);
	gst_webrtc_session_description_free(description);
	{
		std::lock_guard<std::mutex> lock(core->sdpMutex);
		core->sdp = offer;
	}
	core->call(&Core::gatheringComplete);
}

GstBusSyncReply VideoPeer::Core::onMessage(GstBus *, GstMessage *message, gpointer data)
{
	if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
		if (auto core = static_cast<Handle *>(data)->lock())
			core->setState(State::Failed);
	}
	// Dropped messages are ours to release; a kept reference would keep
	// the whole pipeline alive.
	gst_message_unref(message);
	return GST_BUS_DROP;
}

VideoPeer::VideoPeer(const std::vector<std::string> &localAddresses) : core(std::make_shared<Core>())
{
	requireGStreamer();

	std::random_device random;
	core->startTimestamp = random();
	core->sequence = std::uint16_t(random());

	GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
	GstElement *source = gst_element_factory_make("appsrc", nullptr);
	if (!webrtc || !source) {
		for (GstElement *element : {webrtc, source})
			if (element)
				gst_object_unref(element);
		throw std::runtime_error("Could not create the GStreamer video connection");
	}
	core->pipeline = gst_pipeline_new("tavren-video-peer");
	core->webrtc = webrtc;
	// The sender keeps its own reference so it never races the pipeline's end.
	core->source = GST_ELEMENT(gst_object_ref(source));
	gst_bin_add_many(GST_BIN(core->pipeline), source, webrtc, nullptr);

	GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
	gst_bus_set_sync_handler(bus, &Core::onMessage, new Core::Handle(core),
				 [](gpointer data) { delete static_cast<Core::Handle *>(data); });
	gst_object_unref(bus);
	core->connect(core->pipeline, "deep-element-added", &Core::onElementAdded, core);

	try {
		configureIce(core->webrtc, localAddresses);

		g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
		GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin");
		if (rtpbin) {
			GstStructure *sdes = gst_structure_new("application/x-rtp-source-sdes", "cname", G_TYPE_STRING,
							       cname, nullptr);
			// Packets carry the time they are handed over as their
			// timestamp, which already is their send time. Left on, rtpbin
			// adds the pipeline latency to it, and from 1.26 on drops the
			// time of every packet sent before that latency is known (this
			// pipeline never gets told it): the source then never learns a
			// time, and rtpbin cannot make the sender report its BYE rides on.
			g_object_set(rtpbin, "sdes", sdes, "rtcp-sync-send-time", FALSE, nullptr);
			gst_structure_free(sdes);
			gst_object_unref(rtpbin);
		}

		attachTrack(core->source, core->webrtc);

		core->connect(core->webrtc, "notify::connection-state", &Core::onConnectionState, core);
		core->connect(core->webrtc, "notify::ice-gathering-state", &Core::onGatheringState, core);
		if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
			throw std::runtime_error("Could not start the GStreamer video connection");
	} catch (...) {
		close();
		throw;
	}
}

VideoPeer::~VideoPeer()
{
	close();
}

void VideoPeer::onGatheringComplete(std::function<void()> callback)
{
	std::lock_guard<std::recursive_mutex> lock(core->callbackMutex);
	core->gatheringComplete = std::move(callback);
}

void VideoPeer::onStateChange(std::function<void(State)> callback)
{
	std::lock_guard<std::recursive_mutex> lock(core->callbackMutex);
	core->stateChanged = std::move(callback);
}

void VideoPeer::onBitrate(std::function<void(std::uint64_t)> callback)
{
	std::lock_guard<std::recursive_mutex> lock(core->callbackMutex);
	core->bitrate = std::move(callback);
}

void VideoPeer::onKeyframeRequest(std::function<void()> callback)
{
	std::lock_guard<std::recursive_mutex> lock(core->callbackMutex);
	core->keyframeRequest = std::move(callback);
}

void VideoPeer::clearCallbacks()
{
	// Taking the lock waits for a callback that is running right now.
	std::lock_guard<std::recursive_mutex> lock(core->callbackMutex);
	core->gatheringComplete = nullptr;
	core->stateChanged = nullptr;
	core->bitrate = nullptr;
	core->keyframeRequest = nullptr;
}

void VideoPeer::createOffer()
{
	if (core->closed)
		throw std::runtime_error("The video connection is closed");
	GstWebRTCSessionDescription *offer = nullptr;
	{
		Promise promise;
		g_signal_emit_by_name(core->webrtc, "create-offer", nullptr, promise.get());
		if (const GstStructure *reply = awaitReply(promise.get(), "Creating the offer"))
			gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
	}
	if (!offer)
		throw std::runtime_error("Creating the offer failed");
	try {
		shapeOffer(offer->sdp);
		Promise promise;
		g_signal_emit_by_name(core->webrtc, "set-local-description", offer, promise.get());
		awaitReply(promise.get(), "Setting the offer");
	} catch (...) {
		gst_webrtc_session_description_free(offer);
		throw;
	}
	gst_webrtc_session_description_free(offer);

	// The RTP session exists once the local description is set; REMB and PLI
	// reach us through it.
	GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin");
	if (rtpbin && !core->session) {
		g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &core->session);
		if (core->session) {
			core->connect(core->session, "on-feedback-rtcp", &Core::onFeedback, core);
			core->connect(core->session, "on-receiving-rtcp", &Core::onReceivingRtcp, core);
		}
	}
	if (rtpbin)
		gst_object_unref(rtpbin);
	if (!core->session)
		throw std::runtime_error("The video connection has no RTP session");
}

std::string VideoPeer::localDescription() const
{
	std::lock_guard<std::mutex> lock(core->sdpMutex);
	return core->sdp;
}

void VideoPeer::setRemoteAnswer(const std::string &sdp)
{
	if (core->closed)
		throw std::runtime_error("The video connection is closed");
	if (sdp.empty())
		throw std::runtime_error("The answer is empty");
	// The certificate that the connection accepts is fixed by the answer
	// that webrtcbin applied; a later one must not replace it.
	GstWebRTCSessionDescription *applied = nullptr;
	g_object_get(core->webrtc, "remote-description", &applied, nullptr);
	if (applied) {
		gst_webrtc_session_description_free(applied);
		throw std::runtime_error("The video connection already has an answer");
	}
	GstSDPMessage *message = nullptr;
	gst_sdp_message_new(&message);
	if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(sdp.data()), guint(sdp.size()), message) !=
		    GST_SDP_OK ||
	    gst_sdp_message_medias_len(message) == 0) {
		gst_sdp_message_free(message);
		throw std::runtime_error("The answer is not a session description with media");
	}
	try {
		const Fingerprint fingerprint = answerFingerprint(message);
		std::lock_guard<std::mutex> lock(core->sdpMutex);
		core->expected = fingerprint;
	} catch (...) {
		gst_sdp_message_free(message);
		throw;
	}
	GstWebRTCSessionDescription *answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
	Promise promise;
	g_signal_emit_by_name(core->webrtc, "set-remote-description", answer, promise.get());
	gst_webrtc_session_description_free(answer);
	try {
		awaitReply(promise.get(), "Applying the answer");
	} catch (...) {
		std::lock_guard<std::mutex> lock(core->sdpMutex);
		core->expected = Fingerprint{G_CHECKSUM_SHA256, {}};
		throw;
	}
}

VideoPeer::State VideoPeer::state() const
{
	return core->state;
}

bool VideoPeer::isOpen() const
{
	const State now = core->state;
	return core->established && !core->impostor && now != State::Failed && now != State::Closed;
}

std::uint32_t VideoPeer::startTimestamp() const
{
	return core->startTimestamp;
}

bool VideoPeer::leave()
{
	clearCallbacks();
	const bool wasOpen = isOpen();
	core->closed = true;
	core->state = State::Closed;
	return wasOpen && core->pipeline;
}

void VideoPeer::close()
{
	if (leave())
		Core::sayGoodbye({core.get()});
	if (!core->pipeline)
		return;
	gst_element_set_state(core->pipeline, GST_STATE_NULL);
	{
		std::lock_guard<std::mutex> lock(core->sendMutex);
		if (core->source)
			gst_object_unref(core->source);
		core->source = nullptr;
	}
	if (core->session)
		g_object_unref(core->session);
	core->session = nullptr;
	GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
	gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
	gst_object_unref(bus);
	gst_object_unref(core->pipeline);
	core->pipeline = nullptr;
	core->webrtc = nullptr;
}
