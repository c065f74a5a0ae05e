#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One WebRTC peer connection that sends one H.264 video track to one tablet.
//
// The connection makes the offer itself and hands it out only once ICE
// gathering has completed (no trickle ICE); it uses host candidates only and
// opens no data channel. Media goes out as RTP with payload type 102 and SSRC
// 42, with sender reports, retransmission of the last 512 packets on NACK,
// bitrate estimates from REMB and keyframe requests from PLI.
//
// Threads: createOffer, setRemoteAnswer, close and closeTogether belong to
// the thread that owns the peer; they wait for the connection's worker
// threads and so must not be called from inside a callback. Every other
// member may be called from any thread. Callbacks run on the connection's
// worker threads; none runs after clearCallbacks or close has returned.
class VideoPeer {
public:
	enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };

	// Gathers host candidates on the given local addresses, or on every
	// address of the machine when the list is empty. Throws
	// std::runtime_error when GStreamer or one of its parts is missing or an
	// address is unusable.
	explicit VideoPeer(const std::vector<std::string> &localAddresses = {});
	~VideoPeer();
	VideoPeer(const VideoPeer &) = delete;
	VideoPeer &operator=(const VideoPeer &) = delete;

	// Starts GStreamer's one-time work of a process (loading its plug-ins,
	// making the DTLS certificate) on a worker thread, once per process, so
	// that the first connection costs no more than later ones. Returns at
	// once; connections made meanwhile wait only for what they need.
	static void startWarmUp();
	// Waits for that worker, if one runs. Call before the code of this
	// library may be unloaded.
	static void finishWarmUp();

	void onGatheringComplete(std::function<void()> callback);
	void onStateChange(std::function<void(State)> callback);
	// The receiver's bandwidth estimate (REMB), bits per second.
	void onBitrate(std::function<void(std::uint64_t)> callback);
	// The receiver asked for a keyframe (PLI).
	void onKeyframeRequest(std::function<void()> callback);
	void clearCallbacks();

	// Creates the offer, sets it as the local description and starts
	// gathering. Throws std::runtime_error on failure.
	void createOffer();
	// The offer with its candidates once gathering has completed, else empty.
	std::string localDescription() const;
	// Throws std::runtime_error with the reason when the answer is refused.
	// Only one answer is ever applied: any later one is refused and changes
	// nothing, in particular not the certificate the tablet must present.
	void setRemoteAnswer(const std::string &sdp);

	State state() const;
	// True while media can be sent: the connection has been established and
	// has neither failed nor been closed.
	bool isOpen() const;

	// The RTP timestamp this connection's stream starts from, chosen at random.
	std::uint32_t startTimestamp() const;
	// Sends one access unit in Annex-B form (00 00 01 or 00 00 00 01 start
	// codes) as RTP packets carrying rtpTimestamp, leaving out filler data;
	// a unit of nothing but filler sends nothing. Throws std::runtime_error
	// when the connection is not open or the data holds no NAL unit.
	void sendAccessUnit(const std::vector<std::uint8_t> &accessUnit, std::uint32_t rtpTimestamp);
	// Bytes of the RTP packets made from sendAccessUnit's data that the
	// receiver has not reported received although it could have: sent before
	// its latest report, or more than three seconds ago. Lost packets count
	// as gone once a later one is reported, once the receiver has reported
	// for a second without anything newer arriving, or ten seconds after
	// they were sent while it keeps reporting. Grows while the receiver sends
	// no reports or the link queues more than it delivers.
	std::size_t bufferedAmount() const;

	// Clears the callbacks and ends the connection. Safe to call repeatedly.
	// An established connection first tells the tablet, with an RTCP BYE and
	// a DTLS close_notify; close waits at most 200 ms for them to leave.
	void close();
	// Closes several connections as close() does one, but tells every
	// tablet before waiting for any, so that the goodbyes take at most
	// 200 ms in all rather than up to 200 ms each. Null entries are skipped.
	static void closeTogether(const std::vector<std::shared_ptr<VideoPeer>> &peers);

	struct Core;

private:
	// Clears the callbacks and marks the connection closed. True when it had
	// been established, so that its tablet is to be told.
	bool leave();

	std::shared_ptr<Core> core;
};
