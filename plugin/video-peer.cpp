#include "video-peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

constexpr guint payloadType = 102;
constexpr guint32 ssrc = 42;
constexpr const char *cname = "tavren";
constexpr const char *streamId = "tavren";
constexpr const char *trackId = "multiview";
constexpr const char *mediaId = "video";
constexpr const char *formatParameters =
	"profile-level-id=42e033;packetization-mode=1;level-asymmetry-allowed=1";
constexpr std::size_t maxPayloadSize = 1220;
constexpr guint retransmissionHistory = 512;
// How long close() lets the BYE and the DTLS close_notify take to leave.
constexpr std::chrono::milliseconds farewellTimeout{200};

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

void requireGStreamer()
{
	static const std::string problem = initGStreamer();
	if (!problem.empty())
		throw std::runtime_error(problem);
}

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

void replaceAttributes(GstSDPMedia *media, const std::string &key, const std::string &oldPrefix,
		       const std::string &value)
{
	for (guint i = 0; i < gst_sdp_media_attributes_len(media); i++) {
		const GstSDPAttribute *a = gst_sdp_media_get_attribute(media, i);
		if (key != a->key || !a->value || std::string(a->value).rfind(oldPrefix, 0) != 0)
			continue;
		GstSDPAttribute replacement;
		gst_sdp_attribute_set(&replacement, key.c_str(), value.c_str());
		gst_sdp_media_replace_attribute(media, i, &replacement);
	}
}

// webrtcbin names the media itself and announces transport-wide congestion
// control, which it cannot honour without the header extension; the tablet
// is to see our own identity and estimate bandwidth by REMB instead.
void shapeOffer(GstSDPMessage *sdp)
{
	if (gst_sdp_message_medias_len(sdp) != 1)
		throw std::runtime_error("The offer does not hold exactly one video description");
	auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, 0));
	const std::string pt = std::to_string(payloadType) + " ";
	replaceAttributes(media, "fmtp", pt, pt + formatParameters);
	replaceAttributes(media, "rtcp-fb", pt + "transport-cc", pt + "goog-remb");

	const char *oldMid = gst_sdp_media_get_attribute_val(media, "mid");
	if (oldMid) {
		const std::string previous = oldMid;
		replaceAttributes(media, "mid", previous, mediaId);
		for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); i++) {
			const GstSDPAttribute *a = gst_sdp_message_get_attribute(sdp, i);
			if (std::string(a->key) != "group" || !a->value)
				continue;
			GstSDPAttribute group;
			gst_sdp_attribute_set(&group, "group", "BUNDLE video");
			gst_sdp_message_replace_attribute(sdp, i, &group);
		}
	}

	// Every SSRC line (the media's own and its retransmission stream's)
	// carries the same identity.
	const std::string msid = std::string(streamId) + " " + trackId;
	for (guint i = 0; i < gst_sdp_media_attributes_len(media);) {
		const GstSDPAttribute *a = gst_sdp_media_get_attribute(media, i);
		const std::string key = a->key;
		const std::string value = a->value ? a->value : "";
		if (key == "msid") {
			gst_sdp_media_remove_attribute(media, i);
			continue;
		}
		if (key == "ssrc") {
			const auto space = value.find(' ');
			const std::string id = value.substr(0, space);
			const std::string rest = space == std::string::npos ? "" : value.substr(space + 1);
			std::string replaced;
			if (rest.rfind("cname:", 0) == 0)
				replaced = id + " cname:" + cname;
			else if (rest.rfind("msid:", 0) == 0)
				replaced = id + " msid:" + msid;
			else {
				gst_sdp_media_remove_attribute(media, i);
				continue;
			}
			GstSDPAttribute attribute;
			gst_sdp_attribute_set(&attribute, "ssrc", replaced.c_str());
			gst_sdp_media_replace_attribute(media, i, &attribute);
		}
		i++;
	}
	gst_sdp_media_add_attribute(media, "msid", msid.c_str());
}

std::uint64_t rembBitrate(GstBuffer *fci)
{
	GstMapInfo map;
	if (!fci || !gst_buffer_map(fci, &map, GST_MAP_READ))
		return 0;
	std::uint64_t bps = 0;
	if (map.size >= 8 && std::memcmp(map.data, "REMB", 4) == 0) {
		const unsigned exponent = map.data[5] >> 2;
		const std::uint64_t mantissa =
			(std::uint64_t(map.data[5] & 3) << 16) | (std::uint64_t(map.data[6]) << 8) | map.data[7];
		// 18 bits of mantissa shifted by up to 63 would overflow.
		bps = exponent + 18 > 64 && (mantissa >> (64 - exponent)) != 0 ? std::numeric_limits<std::uint64_t>::max()
									   : mantissa << exponent;
	}
	gst_buffer_unmap(fci, &map);
	return bps;
}

// A full intra request lists the streams it asks in its entries, eight
// bytes each, beginning with the SSRC.
bool firNamesUs(GstBuffer *fci)
{
	GstMapInfo map;
	if (!fci || !gst_buffer_map(fci, &map, GST_MAP_READ))
		return false;
	bool found = false;
	for (gsize i = 0; i + 8 <= map.size && !found; i += 8)
		found = GST_READ_UINT32_BE(map.data + i) == ssrc;
	gst_buffer_unmap(fci, &map);
	return found;
}

// The highest sequence number of our stream that a sender or receiver report
// says has arrived, when it has a report block about us.
bool highestReceived(GstRTCPPacket *report, std::uint16_t &highest)
{
	bool found = false;
	for (guint i = 0; i < gst_rtcp_packet_get_rb_count(report); i++) {
		guint32 about = 0, extended = 0, jitter = 0, lsr = 0, dlsr = 0;
		guint8 fraction = 0;
		gint32 lost = 0;
		gst_rtcp_packet_get_rb(report, i, &about, &fraction, &lost, &extended, &jitter, &lsr, &dlsr);
		if (about == ssrc) {
			highest = std::uint16_t(extended);
			found = true;
		}
	}
	return found;
}

// The NAL units of an Annex-B access unit, without start codes and without
// the zero bytes that may precede a four-byte start code.
std::vector<std::pair<const std::uint8_t *, std::size_t>> nalUnits(const std::vector<std::uint8_t> &data)
{
	std::vector<std::pair<const std::uint8_t *, std::size_t>> units;
	const std::size_t n = data.size();
	std::size_t begin = std::string::npos;
	auto finish = [&](std::size_t end) {
		while (end > begin && data[end - 1] == 0)
			end--;
		if (end > begin)
			units.emplace_back(data.data() + begin, end - begin);
	};
	for (std::size_t i = 0; i + 2 < n; i++) {
		if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
			continue;
		if (begin == std::string::npos) {
			for (std::size_t j = 0; j < i; j++)
				if (data[j] != 0)
					throw std::runtime_error("The access unit does not begin with a start code");
		} else {
			finish(i);
		}
		begin = i + 3;
		i += 2;
	}
	if (begin == std::string::npos)
		throw std::runtime_error("The access unit holds no NAL unit");
	finish(n);
	if (units.empty())
		throw std::runtime_error("The access unit holds no NAL unit");
	return units;
}

// Filler data (NAL unit type 12) only pads a constant-bitrate stream up to its
// rate; it carries no picture, and sent as it is it would keep every tablet
// at the full rate however little the picture changes.
constexpr std::uint8_t fillerData = 12;

void dropFiller(std::vector<std::pair<const std::uint8_t *, std::size_t>> &units)
{
	units.erase(std::remove_if(units.begin(), units.end(),
				   [](const auto &unit) { return (unit.first[0] & 0x1f) == fillerData; }),
		    units.end());
}

GstBuffer *rtpPacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, std::size_t payloadSize,
		     std::uint8_t **payload)
{
	GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 12 + payloadSize, nullptr);
	GstMapInfo map;
	gst_buffer_map(buffer, &map, GST_MAP_WRITE);
	std::uint8_t *p = map.data;
	p[0] = 0x80;
	p[1] = std::uint8_t((marker ? 0x80 : 0) | payloadType);
	p[2] = std::uint8_t(sequence >> 8);
	p[3] = std::uint8_t(sequence);
	for (int i = 0; i < 4; i++) {
		p[4 + i] = std::uint8_t(timestamp >> (24 - 8 * i));
		p[8 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
	}
	*payload = p + 12;
	gst_buffer_unmap(buffer, &map);
	return buffer;
}

struct Fingerprint {
	GChecksumType algorithm;
	std::string digest; // upper-case hex pairs joined by colons
};

std::string upper(std::string text)
{
	for (char &c : text)
		c = char(g_ascii_toupper(c));
	return text;
}

// The answer's certificate fingerprint (media level before session level).
Fingerprint answerFingerprint(const GstSDPMessage *sdp)
{
	const char *value = nullptr;
	if (gst_sdp_message_medias_len(sdp) > 0)
		value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, 0), "fingerprint");
	if (!value)
		value = gst_sdp_message_get_attribute_val(sdp, "fingerprint");
	if (!value)
		throw std::runtime_error("The answer has no certificate fingerprint");
	const std::string text = value;
	const auto space = text.find(' ');
	const std::string name = upper(text.substr(0, space));
	static const std::pair<const char *, GChecksumType> algorithms[] = {
		{"SHA-1", G_CHECKSUM_SHA1}, {"SHA-256", G_CHECKSUM_SHA256},
		{"SHA-384", G_CHECKSUM_SHA384}, {"SHA-512", G_CHECKSUM_SHA512}};
	const std::string digest = space == std::string::npos ? std::string() : upper(text.substr(space + 1));
	// An empty digest would match a missing certificate.
	if (!std::regex_match(digest, std::regex("[0-9A-F]{2}(:[0-9A-F]{2})+")))
		throw std::runtime_error("The answer's certificate fingerprint is malformed: " + text);
	for (const auto &a : algorithms)
		if (name == a.first)
			return {a.second, digest};
	throw std::runtime_error("The answer's certificate fingerprint uses an unknown hash: " + text);
}

// The fingerprint of a PEM certificate, as SDP writes it.
std::string certificateFingerprint(const std::string &pem, GChecksumType algorithm)
{
	const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
	const auto from = pem.find(begin), to = pem.find(end);
	if (from == std::string::npos || to == std::string::npos || to < from)
		return {};
	const std::string body = pem.substr(from + begin.size(), to - from - begin.size());
	gsize size = 0;
	guchar *der = g_base64_decode(body.c_str(), &size);
	gchar *hex = g_compute_checksum_for_data(algorithm, der, size);
	g_free(der);
	std::string digest;
	for (const gchar *c = hex; c && *c; c += 2) {
		if (!digest.empty())
			digest += ':';
		digest.append(c, 2);
	}
	g_free(hex);
	return upper(digest);
}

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

// The RTP packets sent and not yet reported received. A receiver report
// names the highest sequence number that arrived; everything up to it has
// left the sender's queues and the network's, whether it arrived or was lost
// (loss shows in the reports, not here). Packets sent after the latest report
// could not have been in it, so they count only once it is overdue: then a
// receiver that stopped reporting lets the amount grow without bound, as does
// a link that queues faster than it delivers.
class SentPackets {
public:
	using Clock = std::chrono::steady_clock;

	void sent(std::uint16_t sequence, std::size_t bytes)
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Sequence numbers compare by their 16-bit distance; half their range
		// is where that comparison ends. The oldest packets are forgotten
		// then, long after the amount has passed any useful limit.
		if (packets.size() == window)
			forgetOldest();
		packets.push_back({sequence, bytes, Clock::now()});
	}

	// Any report from the receiver: it is alive, so what it has not reported
	// long after it was sent was lost on the way.
	void heard()
	{
		std::lock_guard<std::mutex> lock(mutex);
		forgetSentBefore(Clock::now() - lossAge);
	}

	// A report about our stream: the highest sequence number that arrived.
	// Reports without one (a receiver that got nothing new) say nothing
	// about the packets in between.
	void reported(std::uint16_t highest)
	{
		std::lock_guard<std::mutex> lock(mutex);
		const Clock::time_point now = Clock::now();
		lastReport = now;
		if (!progressed || std::int16_t(highest - lastHighest) > 0) {
			progressed = true;
			lastHighest = highest;
			lastProgress = now;
		} else if (now - lastProgress >= stall) {
			// Reports go on but nothing newer arrives: even a slow link
			// would have delivered something of what was sent before. A lost
			// tail would otherwise count until it ages out, since a sender
			// holding back sends nothing that a report could cover.
			forgetSentBefore(now - stall);
		}
		while (!packets.empty() && std::int16_t(highest - packets.front().sequence) >= 0)
			forgetOldest();
	}

	std::size_t bytes()
	{
		std::lock_guard<std::mutex> lock(mutex);
		const Clock::time_point cutoff = std::max(lastReport, Clock::now() - overdue);
		for (; counted < packets.size() && packets[counted].at <= cutoff; counted++)
			countedBytes += packets[counted].bytes;
		return countedBytes;
	}

private:
	struct Packet {
		std::uint16_t sequence;
		std::size_t bytes;
		Clock::time_point at;
	};

	void forgetSentBefore(Clock::time_point time)
	{
		while (!packets.empty() && packets.front().at < time)
			forgetOldest();
	}

	void forgetOldest()
	{
		if (counted > 0) {
			counted--;
			countedBytes -= packets.front().bytes;
		}
		packets.pop_front();
	}

	static constexpr std::size_t window = 32768;
	// Browsers report about once a second, at random up to 1.5 s apart: one
	// report may be lost and the next late before silence means anything.
	static constexpr std::chrono::seconds overdue{3};
	// Far beyond any queue worth waiting for in live video.
	static constexpr std::chrono::seconds lossAge{10};
	static constexpr std::chrono::seconds stall{1};
	std::mutex mutex;
	std::deque<Packet> packets;
	Clock::time_point lastReport;
	bool progressed = false;
	std::uint16_t lastHighest = 0;
	Clock::time_point lastProgress;
	// The oldest packets, sent before the latest report or long enough ago,
	// are the ones that count; the rest may still be reported any moment.
	std::size_t counted = 0;
	std::size_t countedBytes = 0;
};

} // namespace

struct VideoPeer::Core {
	// Signal handlers hold the core weakly: a handler that GStreamer runs
	// while the peer is being destroyed finds it gone and does nothing.
	using Handle = std::weak_ptr<Core>;

	GstElement *pipeline = nullptr;
	GstElement *webrtc = nullptr;
	GstElement *source = nullptr;
	GObject *session = nullptr;

	std::atomic<State> state{State::New};
	// The remote certificate matched the answer; media and feedback flow
	// only from then on.
	std::atomic<bool> established{false};
	// The remote certificate did not match: the connection stays failed.
	std::atomic<bool> impostor{false};
	std::atomic<bool> closed{false};
	std::uint32_t startTimestamp = 0;

	std::recursive_mutex callbackMutex;
	std::function<void()> gatheringComplete;
	std::function<void(State)> stateChanged;
	std::function<void(std::uint64_t)> bitrate;
	std::function<void()> keyframeRequest;

	mutable std::mutex sdpMutex;
	std::string sdp;
	Fingerprint expected{G_CHECKSUM_SHA256, {}};

	// Guards the source element against close() and orders sequence numbers.
	mutable std::mutex sendMutex;
	std::uint16_t sequence = 0;
	SentPackets unreported;

	template<typename Handler>
	static void connect(gpointer instance, const char *signal, Handler handler, const std::shared_ptr<Core> &self)
	{
		g_signal_connect_data(instance, signal, G_CALLBACK(handler), new Handle(self),
				      [](gpointer data, GClosure *) { delete static_cast<Handle *>(data); },
				      GConnectFlags(0));
	}

	template<typename... Args>
	void call(std::function<void(Args...)> Core::*member, Args... args)
	{
		std::lock_guard<std::recursive_mutex> lock(callbackMutex);
		if (this->*member)
			(this->*member)(args...);
	}

	void setState(State next)
	{
		if (closed || impostor)
			return;
		if (state.exchange(next) != next)
			call(&Core::stateChanged, next);
	}

	// webrtcbin completes the DTLS handshake with any certificate; the
	// answer's fingerprint is what tells the tablet from anyone else.
	bool remoteIsAnswerer(GstElement *webrtc)
	{
		GstWebRTCRTPTransceiver *transceiver = nullptr;
		g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
		GstWebRTCRTPSender *sender = nullptr;
		GstWebRTCDTLSTransport *transport = nullptr;
		gchar *pem = nullptr;
		if (transceiver)
			g_object_get(transceiver, "sender", &sender, nullptr);
		if (sender)
			g_object_get(sender, "transport", &transport, nullptr);
		if (transport)
			g_object_get(transport, "remote-certificate", &pem, nullptr);
		const std::string certificate = pem ? pem : "";
		g_free(pem);
		for (gpointer object : {gpointer(transport), gpointer(sender), gpointer(transceiver)})
			if (object)
				gst_object_unref(object);
		std::lock_guard<std::mutex> lock(sdpMutex);
		return !expected.digest.empty() && certificateFingerprint(certificate, expected.algorithm) == expected.digest;
	}

	// Tells the tablet that the session ends, so that it does not wait for
	// its checks to time out: the media stream's end makes rtpbin send a
	// BYE, and the end of the DTLS input makes dtlsenc send a close_notify.
	// The BYE gets half the time, so that the close_notify always has some.
	void sayGoodbye()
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

	static void onElementAdded(GstBin *, GstBin *, GstElement *element, gpointer)
	{
		GstElementFactory *factory = gst_element_get_factory(element);
		if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") == 0)
			g_object_set(element, "max-size-packets", retransmissionHistory, nullptr);
	}

	static void onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data)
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

	static void onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data)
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

	static void onFeedback(GObject *, guint type, guint format, guint, guint mediaSsrc, GstBuffer *fci,
			       gpointer data)
	{
		auto core = static_cast<Handle *>(data)->lock();
		if (!core || !core->established || core->impostor || type != GST_RTCP_TYPE_PSFB)
			return;
		if (format == GST_RTCP_PSFB_TYPE_AFB) {
			const std::uint64_t bps = rembBitrate(fci);
			if (bps > 0)
				core->call(&Core::bitrate, bps);
		} else if ((format == GST_RTCP_PSFB_TYPE_PLI && mediaSsrc == ssrc) ||
			   (format == GST_RTCP_PSFB_TYPE_FIR && firNamesUs(fci))) {
			core->call(&Core::keyframeRequest);
		}
	}

	static void onReceivingRtcp(GObject *, GstBuffer *buffer, gpointer data)
	{
		auto core = static_cast<Handle *>(data)->lock();
		GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
		if (!core || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
			return;
		GstRTCPPacket packet;
		for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
		     more = gst_rtcp_packet_move_to_next(&packet)) {
			const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
			if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR)
				continue;
			std::uint16_t highest = 0;
			if (highestReceived(&packet, highest))
				core->unreported.reported(highest);
			core->unreported.heard();
		}
		gst_rtcp_buffer_unmap(&rtcp);
	}

	static GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data)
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
};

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
		GObject *ice = nullptr;
		g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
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

		g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
		GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin");
		if (rtpbin) {
			GstStructure *sdes = gst_structure_new("application/x-rtp-source-sdes", "cname", G_TYPE_STRING,
							       cname, nullptr);
			g_object_set(rtpbin, "sdes", sdes, nullptr);
			gst_structure_free(sdes);
			gst_object_unref(rtpbin);
		}

		GstCaps *caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
						    "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT,
						    int(payloadType), "clock-rate", G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT,
						    ssrc, "packetization-mode", G_TYPE_STRING, "1", nullptr);
		g_object_set(core->source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes",
			     guint64(0), nullptr);
		if (!gst_element_link_pads(core->source, "src", core->webrtc, "sink_%u")) {
			gst_caps_unref(caps);
			throw std::runtime_error("Could not attach the video track");
		}

		GstPad *pad = gst_element_get_static_pad(core->webrtc, "sink_0");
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
		// already travelled down the not yet streaming source.
		g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack",
			     TRUE, "codec-preferences", caps, nullptr);
		gst_object_unref(transceiver);
		gst_caps_unref(caps);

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

void VideoPeer::startWarmUp()
{
	warmUpThread.start();
}

void VideoPeer::finishWarmUp()
{
	warmUpThread.finish();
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

void VideoPeer::sendAccessUnit(const std::vector<std::uint8_t> &accessUnit, std::uint32_t rtpTimestamp)
{
	auto units = nalUnits(accessUnit);
	dropFiller(units);
	if (units.empty())
		return;
	std::lock_guard<std::mutex> lock(core->sendMutex);
	if (!isOpen() || !core->source)
		throw std::runtime_error("The video connection is not open");

	GstClockTime now = GST_CLOCK_TIME_NONE;
	if (GstClock *clock = gst_element_get_clock(core->pipeline)) {
		now = gst_clock_get_time(clock) - gst_element_get_base_time(core->pipeline);
		gst_object_unref(clock);
	}
	GstBufferList *packets = gst_buffer_list_new();
	auto add = [&](bool last, std::size_t size) {
		std::uint8_t *payload = nullptr;
		core->unreported.sent(core->sequence, 12 + size);
		GstBuffer *packet = rtpPacket(core->sequence++, rtpTimestamp, last, size, &payload);
		GST_BUFFER_PTS(packet) = now;
		gst_buffer_list_add(packets, packet);
		return payload;
	};
	for (std::size_t u = 0; u < units.size(); u++) {
		const std::uint8_t *nal = units[u].first;
		const std::size_t size = units[u].second;
		const bool lastUnit = u + 1 == units.size();
		if (size <= maxPayloadSize) {
			std::memcpy(add(lastUnit, size), nal, size);
			continue;
		}
		// FU-A: the NAL header is carried in the two fragment headers.
		constexpr std::size_t chunk = maxPayloadSize - 2;
		for (std::size_t offset = 1; offset < size; offset += chunk) {
			const std::size_t length = std::min(chunk, size - offset);
			const bool end = offset + length == size;
			std::uint8_t *payload = add(lastUnit && end, length + 2);
			payload[0] = std::uint8_t((nal[0] & 0xe0) | 28);
			payload[1] = std::uint8_t((offset == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1f));
			std::memcpy(payload + 2, nal + offset, length);
		}
	}
	if (gst_app_src_push_buffer_list(GST_APP_SRC(core->source), packets) != GST_FLOW_OK)
		throw std::runtime_error("The video connection refused the access unit");
}

std::size_t VideoPeer::bufferedAmount() const
{
	return core->unreported.bytes();
}

void VideoPeer::close()
{
	clearCallbacks();
	const bool wasOpen = isOpen();
	core->closed = true;
	core->state = State::Closed;
	if (!core->pipeline)
		return;
	if (wasOpen)
		core->sayGoodbye();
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
