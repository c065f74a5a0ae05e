#pragma once

// Shared by the video connection's sources: the connection's state, the
// bookkeeping of sent packets, and the helpers that more than one facet uses.

#include "video-peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace videopeer {

constexpr guint payloadType = 102;
constexpr guint32 ssrc = 42;
constexpr const char *cname = "tavren";
constexpr const char *mediaId = "video";

// Throws std::runtime_error when GStreamer cannot start or one of the
// elements a connection needs is missing; the check runs once per process.
void requireGStreamer();

void shapeOffer(GstSDPMessage *sdp);

struct Fingerprint {
	GChecksumType algorithm;
	std::string digest; // upper-case hex pairs joined by colons
};

Fingerprint answerFingerprint(const GstSDPMessage *sdp);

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

	void sent(std::uint16_t sequence, std::size_t bytes);
	void heard();
	void reported(std::uint16_t highest);
	std::size_t bytes();

private:
	struct Packet {
		std::uint16_t sequence;
		std::size_t bytes;
		Clock::time_point at;
	};

	void forgetSentBefore(Clock::time_point time);
	void forgetOldest();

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

} // namespace videopeer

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
	videopeer::Fingerprint expected{G_CHECKSUM_SHA256, {}};

	// Guards the source element against close() and orders sequence numbers.
	mutable std::mutex sendMutex;
	std::uint16_t sequence = 0;
	videopeer::SentPackets unreported;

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

	void setState(State next);
	bool remoteIsAnswerer(GstElement *webrtc);
	// Tells the tablets of these established connections that their sessions
	// end, all at once, and waits for the goodbyes to leave.
	static void sayGoodbye(const std::vector<Core *> &cores);

	static void onElementAdded(GstBin *, GstBin *, GstElement *element, gpointer);
	static void onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data);
	static void onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data);
	static void onFeedback(GObject *, guint type, guint format, guint, guint mediaSsrc, GstBuffer *fci,
			       gpointer data);
	static void onReceivingRtcp(GObject *, GstBuffer *buffer, gpointer data);
	static GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data);
};
