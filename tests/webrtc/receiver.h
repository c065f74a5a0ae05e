#pragma once

// A tablet stand-in for the tests: GStreamer's webrtcbin answering the
// offer, receiving the video and talking back with REMB, PLI and NACK.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GObject GObject;

using Bytes = std::vector<std::uint8_t>;

struct RtpRecord {
	std::uint16_t sequence;
	std::uint32_t timestamp;
	std::uint32_t ssrc;
	std::uint8_t payloadType;
	bool marker;
	std::size_t payloadSize;
	// For retransmissions: the sequence number of the packet they repeat.
	std::uint16_t originalSequence;
};

class Receiver {
public:
	explicit Receiver(const std::string &localAddress);
	~Receiver();
	Receiver(const Receiver &) = delete;
	Receiver &operator=(const Receiver &) = delete;

	// Applies the offer and returns the complete answer (candidates included).
	std::string answer(const std::string &offer);

	// Access units depayloaded so far, in order.
	std::vector<Bytes> accessUnits();
	// RTP packets as they arrived, decrypted, before any reordering.
	std::vector<RtpRecord> packets();

	void sendRemb(std::uint64_t bitsPerSecond);
	// A picture loss indication, or with full a full intra request.
	void requestKeyframe(bool full = false);
	void sendNack(const std::vector<std::uint16_t> &sequences);
	// While silent the receiver sends no RTCP at all: no receiver reports,
	// no feedback. ICE keeps the connection up.
	void setSilent(bool silent);

	// True once the sender said BYE for its media stream.
	bool heardBye();
	// True once this side has the DTLS keys as well: the sender finishes
	// the handshake first, and media it sends before then is lost.
	bool dtlsConnected();
	// True once the sender closed the DTLS association (close_notify).
	bool dtlsClosed();

	void stop();

	struct Shared;

private:
	void sendRtcpSoon();

	GstElement *pipeline = nullptr;
	GstElement *webrtc = nullptr;
	GstElement *depayloader = nullptr;
	GstElement *sink = nullptr;
	GObject *session = nullptr;
	Shared *shared = nullptr;
};
