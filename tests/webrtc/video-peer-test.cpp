#include "receiver.h"
#include "video-peer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

namespace {

using State = VideoPeer::State;

// With TAVREN_VETH=1 the two ends talk over the namespace's veth pair, as a
// tablet on the LAN would; otherwise over loopback.
std::string peerAddress()
{
	return qEnvironmentVariableIntValue("TAVREN_VETH") == 1 ? "10.77.0.1" : "127.0.0.1";
}

std::string receiverAddress()
{
	return qEnvironmentVariableIntValue("TAVREN_VETH") == 1 ? "10.77.0.2" : "127.0.0.1";
}

// Two seconds of a moving test picture from a real H.264 encoder, one
// keyframe a second, large enough that keyframes need fragmenting.
const std::vector<Bytes> &encodedFrames()
{
	static const std::vector<Bytes> frames = [] {
		std::vector<Bytes> result;
		gst_init(nullptr, nullptr);
		GError *error = nullptr;
		GstElement *pipeline = gst_parse_launch(
			"videotestsrc num-buffers=60 pattern=smpte horizontal-speed=8 ! video/x-raw,width=640,height=360,framerate=30/1 "
			"! openh264enc gop-size=30 bitrate=3000000 ! video/x-h264,stream-format=byte-stream,alignment=au "
			"! appsink name=sink sync=false",
			&error);
		if (!pipeline)
			throw std::runtime_error(error ? error->message : "no encoder pipeline");
		GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
		gst_element_set_state(pipeline, GST_STATE_PLAYING);
		while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
			GstMapInfo map;
			GstBuffer *buffer = gst_sample_get_buffer(sample);
			gst_buffer_map(buffer, &map, GST_MAP_READ);
			result.emplace_back(map.data, map.data + map.size);
			gst_buffer_unmap(buffer, &map);
			gst_sample_unref(sample);
		}
		gst_element_set_state(pipeline, GST_STATE_NULL);
		gst_object_unref(sink);
		gst_object_unref(pipeline);
		return result;
	}();
	return frames;
}

// The NAL units of an Annex-B buffer, so that access units compare equal
// whatever start codes carry them.
std::vector<Bytes> nalUnits(const Bytes &data)
{
	std::vector<Bytes> units;
	std::size_t begin = 0;
	bool inside = false;
	for (std::size_t i = 0; i + 2 < data.size(); i++) {
		if (data[i] || data[i + 1] || data[i + 2] != 1)
			continue;
		if (inside) {
			std::size_t end = i;
			while (end > begin && !data[end - 1])
				end--;
			units.emplace_back(data.begin() + long(begin), data.begin() + long(end));
		}
		begin = i + 3;
		inside = true;
	}
	if (inside)
		units.emplace_back(data.begin() + long(begin), data.end());
	return units;
}

// The same access unit with three-byte start codes.
Bytes withShortStartCodes(const Bytes &data)
{
	Bytes result;
	for (const Bytes &unit : nalUnits(data)) {
		result.insert(result.end(), {0, 0, 1});
		result.insert(result.end(), unit.begin(), unit.end());
	}
	return result;
}

// Open files or threads of this process, as /proc lists them.
std::size_t countEntries(const char *folder)
{
	std::size_t n = 0;
	if (DIR *dir = opendir(folder)) {
		while (readdir(dir))
			n++;
		closedir(dir);
	}
	return n;
}

// A certificate digest as SDP writes it: count hex pairs joined by colons.
std::string hexPairs(std::size_t count)
{
	std::string digest;
	for (std::size_t i = 0; i < count; i++)
		digest += i ? ":AB" : "AB";
	return digest;
}

// A peer with every callback recorded, for the tests to look at.
struct Observed {
	VideoPeer peer{{peerAddress()}};
	std::atomic<bool> gathered{false};
	std::atomic<int> keyframeRequests{0};
	std::atomic<std::uint64_t> lastBitrate{0};
	std::mutex mutex;
	std::vector<State> states;

	Observed()
	{
		peer.onGatheringComplete([this] { gathered = true; });
		peer.onStateChange([this](State s) {
			std::lock_guard<std::mutex> lock(mutex);
			states.push_back(s);
		});
		peer.onBitrate([this](std::uint64_t bps) { lastBitrate = bps; });
		peer.onKeyframeRequest([this] { keyframeRequests++; });
	}

	std::string offer()
	{
		peer.createOffer();
		if (!QTest::qWaitFor([this] { return gathered.load(); }, 5000))
			return {};
		return peer.localDescription();
	}

	bool connect(Receiver &receiver)
	{
		const std::string sdp = offer();
		peer.setRemoteAnswer(receiver.answer(sdp));
		return QTest::qWaitFor([&] { return peer.state() == State::Connected && receiver.dtlsConnected(); }, 10000);
	}

	// Sends the test frames with RTP timestamps 3000 apart and returns the
	// timestamps used.
	std::vector<std::uint32_t> sendFrames(std::uint32_t first)
	{
		std::vector<std::uint32_t> timestamps;
		const auto &frames = encodedFrames();
		for (std::size_t i = 0; i < frames.size(); i++) {
			const std::uint32_t timestamp = first + std::uint32_t(i) * 3000;
			peer.sendAccessUnit(i % 2 ? withShortStartCodes(frames[i]) : frames[i], timestamp);
			timestamps.push_back(timestamp);
			std::this_thread::sleep_for(std::chrono::milliseconds(4));
		}
		return timestamps;
	}
};

// The video sessions skip frames up to the next keyframe while more than
// this is buffered for a tablet.
constexpr std::size_t skipLimit = 2097152;

bool isKeyframe(const Bytes &frame)
{
	for (const Bytes &unit : nalUnits(frame))
		if (!unit.empty() && (unit[0] & 0x1f) == 5)
			return true;
	return false;
}

struct Flow {
	std::size_t peakBuffered = 0;
	std::size_t sentFrames = 0;
	std::size_t skippedFrames = 0;
};

// Offers the test frames over and over at about bitsPerSecond for the given
// time and sends them as the video sessions do, skipping up to the next
// keyframe while more than the limit is buffered. Prints the buffered amount
// every quarter second.
Flow sendAtRate(VideoPeer &peer, double bitsPerSecond, std::chrono::milliseconds duration)
{
	using Clock = std::chrono::steady_clock;
	const auto &frames = encodedFrames();
	const auto begin = Clock::now();
	auto sample = begin;
	double offered = 0;
	bool needKeyframe = true;
	Flow flow;
	for (std::size_t i = 0; Clock::now() - begin < duration; i++) {
		const Bytes &frame = frames[i % frames.size()];
		const std::size_t buffered = peer.bufferedAmount();
		flow.peakBuffered = std::max(flow.peakBuffered, buffered);
		if (Clock::now() >= sample) {
			std::cout << std::chrono::duration_cast<std::chrono::milliseconds>(sample - begin).count()
				  << " ms: " << buffered << " bytes buffered" << std::endl;
			sample += std::chrono::milliseconds(250);
		}
		if (buffered > skipLimit)
			needKeyframe = true;
		if (buffered <= skipLimit && (!needKeyframe || isKeyframe(frame))) {
			needKeyframe = false;
			const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
			peer.sendAccessUnit(frame, peer.startTimestamp() + std::uint32_t(micros.count() * 9 / 100));
			flow.sentFrames++;
		} else {
			flow.skippedFrames++;
		}
		offered += double(frame.size());
		std::this_thread::sleep_until(begin + std::chrono::microseconds(std::int64_t(offered * 8e6 / bitsPerSecond)));
	}
	std::cout << flow.sentFrames << " frames sent, " << flow.skippedFrames << " skipped, at most "
		  << flow.peakBuffered << " bytes buffered" << std::endl;
	return flow;
}

// Media packets the receiver never got, between the first and the newest
// that it did get; a retransmission makes up for its original.
std::size_t missingPackets(Receiver &receiver)
{
	std::set<std::int64_t> arrived;
	std::int64_t previous = -1;
	auto unwrap = [&](std::uint16_t sequence) {
		const std::int64_t extended =
			previous < 0 ? sequence : previous + std::int16_t(std::uint16_t(sequence - std::uint16_t(previous)));
		arrived.insert(extended);
		return extended;
	};
	for (const RtpRecord &r : receiver.packets()) {
		if (r.ssrc == 42)
			previous = std::max(previous, unwrap(r.sequence));
		else if (r.payloadType != 102 && previous >= 0)
			unwrap(r.originalSequence);
	}
	if (arrived.empty())
		return 0;
	return std::size_t(*arrived.rbegin() - *arrived.begin() + 1) - arrived.size();
}

void waitForUnits(Receiver &receiver, std::size_t count)
{
	EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.accessUnits().size() >= count; }, 10000)) << count;
}

// First in this file, while GStreamer has not started in this process yet.
TEST(VideoPeer, WarmsUpWhileTheFirstPeersAreMade)
{
	VideoPeer::startWarmUp();
	for (int i = 0; i < 2; i++) {
		Observed observed;
		EXPECT_FALSE(observed.offer().empty());
		VideoPeer::startWarmUp();
	}
	VideoPeer::finishWarmUp();
	VideoPeer::finishWarmUp();
	VideoPeer::startWarmUp();
	Observed after;
	EXPECT_FALSE(after.offer().empty());
}

// The receiver got every test frame, byte for byte.
void expectEveryFrame(Receiver &receiver)
{
	const auto &frames = encodedFrames();
	waitForUnits(receiver, frames.size());
	const auto units = receiver.accessUnits();
	ASSERT_EQ(units.size(), frames.size());
	for (std::size_t i = 0; i < frames.size(); i++)
		EXPECT_EQ(nalUnits(units[i]), nalUnits(frames[i])) << "access unit " << i;
}

TEST(VideoPeer, OffersOneSendOnlyH264TrackWithHostCandidates)
{
	Observed observed;
	EXPECT_EQ(observed.peer.state(), State::New);
	EXPECT_EQ(observed.peer.localDescription(), "");
	const auto started = std::chrono::steady_clock::now();
	const std::string sdp = observed.offer();
	const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
	std::cout << "Offer complete after " << ms << " ms" << std::endl;
	ASSERT_FALSE(sdp.empty());

	for (const char *line : {
		     "m=video ", "a=sendonly", "a=mid:video", "a=rtpmap:102 H264/90000",
		     "a=fmtp:102 profile-level-id=42e033;packetization-mode=1;level-asymmetry-allowed=1",
		     "a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 goog-remb",
		     "a=ssrc:42 cname:tavren", "a=ssrc:42 msid:tavren multiview", "a=msid:tavren multiview",
		     "a=end-of-candidates",
	     })
		EXPECT_NE(sdp.find(std::string("\n") + line), std::string::npos) << line << "\n" << sdp;
	EXPECT_EQ(sdp.find("m=application"), std::string::npos);
	EXPECT_EQ(sdp.find("transport-cc"), std::string::npos);
	EXPECT_EQ(std::count(sdp.begin(), sdp.end(), '\n') - std::count(sdp.begin(), sdp.end(), '\r'), 0);
	EXPECT_TRUE(std::regex_search(sdp, std::regex("a=rtpmap:(\\d+) rtx/90000\r\na=fmtp:\\1 apt=102")));
	EXPECT_TRUE(std::regex_search(sdp, std::regex("a=ssrc-group:FID 42 \\d+")));

	const std::regex candidate("a=candidate:\\S+ \\d+ UDP \\d+ (\\S+) \\d+ typ (\\S+)");
	int candidates = 0;
	for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), candidate); it != std::sregex_iterator(); ++it) {
		candidates++;
		EXPECT_EQ((*it)[1], peerAddress());
		EXPECT_EQ((*it)[2], "host");
	}
	EXPECT_GE(candidates, 1);
}

TEST(VideoPeer, RefusesBadInput)
{
	EXPECT_THROW(VideoPeer({"not-an-address"}), std::runtime_error);

	Observed observed;
	EXPECT_THROW(observed.peer.setRemoteAnswer("v=0\r\n"), std::runtime_error);
	EXPECT_THROW(observed.peer.sendAccessUnit(encodedFrames()[0], 0), std::runtime_error);
	const std::string offer = observed.offer();
	ASSERT_FALSE(offer.empty());

	// A refused answer leaves the offer standing for a good one.
	Receiver receiver(receiverAddress());
	const std::string good = receiver.answer(offer);
	auto withFingerprint = [](const std::string &answer, const std::string &line) {
		return std::regex_replace(answer, std::regex("a=fingerprint:[^\r]*\r\n"), line);
	};
	// Fingerprints that a missing or unreadable certificate could match,
	// digests longer than any hash gives (SHA-512: 64 pairs, 191 characters)
	// up to one that fills the longest answer a tablet may send, and a hash
	// name of that length.
	const struct {
		std::string answer;
		const char *error;
	} badAnswers[] = {
		{std::string(), "empty"},
		{"garbage", "not a session description"},
		{withFingerprint(good, ""), "no certificate fingerprint"},
		{withFingerprint(good, "a=fingerprint:sha-256 \r\n"), "malformed"},
		{withFingerprint(good, "a=fingerprint:sha-256\r\n"), "malformed"},
		{withFingerprint(good, "a=fingerprint:sha-256 :\r\n"), "malformed"},
		{withFingerprint(good, "a=fingerprint:sha-256 zz:zz\r\n"), "malformed"},
		{withFingerprint(good, "a=fingerprint:sha-256 " + hexPairs(13000) + "\r\n"), "malformed"},
		{withFingerprint(good, "a=fingerprint:sha-512 " + hexPairs(64) + "C\r\n"), "malformed"},
		{withFingerprint(good, "a=fingerprint:sha-512 " + hexPairs(65) + "\r\n"), "malformed"},
		{withFingerprint(good, "a=fingerprint:" + std::string(39000, 'x') + " " + hexPairs(32) + "\r\n"),
		 "unknown hash"},
	};
	for (const auto &bad : badAnswers) {
		try {
			observed.peer.setRemoteAnswer(bad.answer);
			ADD_FAILURE() << "accepted: " << bad.answer.substr(0, 2000);
		} catch (const std::runtime_error &e) {
			EXPECT_NE(std::string(e.what()).find(bad.error), std::string::npos) << e.what();
			// The error goes back to the tablet and into the log.
			EXPECT_LE(std::strlen(e.what()), 200u) << e.what();
		}
	}
	observed.peer.setRemoteAnswer(good);
	ASSERT_TRUE(QTest::qWaitFor([&] { return observed.peer.state() == State::Connected; }, 10000));

	// The longest digest is still read.
	Observed longest;
	Receiver other(receiverAddress());
	const std::string answer = other.answer(longest.offer());
	ASSERT_FALSE(answer.empty());
	EXPECT_NO_THROW(longest.peer.setRemoteAnswer(
		withFingerprint(answer, "a=fingerprint:sha-512 " + hexPairs(64) + "\r\n")));

	const Bytes noUnits[] = {{}, {0, 0, 0}, {1, 2, 3, 4}, {9, 0, 0, 1, 0x65, 1}};
	for (const Bytes &bad : noUnits)
		EXPECT_THROW(observed.peer.sendAccessUnit(bad, 0), std::runtime_error);
}

TEST(VideoPeer, SendsAccessUnitsWithTheirTimestamps)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	ASSERT_TRUE(observed.connect(receiver));
	EXPECT_TRUE(observed.peer.isOpen());
	{
		std::lock_guard<std::mutex> lock(observed.mutex);
		EXPECT_EQ(observed.states, (std::vector<State>{State::Connecting, State::Connected}));
	}

	const auto timestamps = observed.sendFrames(observed.peer.startTimestamp());
	expectEveryFrame(receiver);

	// A marked packet lost on a busy link arrives as its retransmission,
	// which keeps the original's timestamp and marker.
	std::set<std::uint32_t> marked;
	std::size_t largest = 0;
	for (const RtpRecord &r : receiver.packets()) {
		if (r.payloadType == 102) {
			EXPECT_EQ(r.ssrc, 42u);
			largest = std::max(largest, r.payloadSize);
		}
		if (r.marker)
			marked.insert(r.timestamp);
	}
	EXPECT_EQ(marked, std::set<std::uint32_t>(timestamps.begin(), timestamps.end()));
	EXPECT_LE(largest, 1220u);
	EXPECT_GT(largest, 1100u);
	EXPECT_TRUE(QTest::qWaitFor([&] { return observed.peer.bufferedAmount() == 0; }, 2000));
}

TEST(VideoPeer, BufferedAmountIsWhatTheReceiverHasNotReported)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	ASSERT_TRUE(observed.connect(receiver));

	const Flow reported = sendAtRate(observed.peer, 8e6, std::chrono::milliseconds(3000));
	EXPECT_LT(reported.peakBuffered, skipLimit / 16);
	EXPECT_EQ(reported.skippedFrames, 0u);
	EXPECT_TRUE(QTest::qWaitFor([&] { return observed.peer.bufferedAmount() == 0; }, 3000));

	receiver.setSilent(true);
	const Flow unreported = sendAtRate(observed.peer, 8e6, std::chrono::milliseconds(6500));
	EXPECT_GT(unreported.peakBuffered, skipLimit);
	EXPECT_GT(unreported.skippedFrames, 0u);

	receiver.setSilent(false);
	EXPECT_TRUE(QTest::qWaitFor([&] { return observed.peer.bufferedAmount() == 0; }, 3000))
		<< observed.peer.bufferedAmount();
}

// Runs as webrtc.slow-link, where the way to the receiver is a 1 Mbit/s link
// that queues up to ten seconds: eight times as much offered must make the
// sender skip to keyframes, and the backlog must drain once it stops.
TEST(VideoPeer, SkipsToKeyframesOnASlowLink)
{
	if (qEnvironmentVariableIntValue("TAVREN_SLOW_LINK") != 1)
		GTEST_SKIP() << "needs the slow link of webrtc.slow-link";
	Observed observed;
	Receiver receiver(receiverAddress());
	ASSERT_TRUE(observed.connect(receiver));

	const Flow flow = sendAtRate(observed.peer, 8e6, std::chrono::milliseconds(12000));
	std::cout << missingPackets(receiver) << " media packets never arrived" << std::endl;
	EXPECT_GT(flow.peakBuffered, skipLimit);
	EXPECT_GT(flow.skippedFrames, 0u);
	EXPECT_TRUE(QTest::qWaitFor([&] { return observed.peer.bufferedAmount() == 0; }, 30000))
		<< observed.peer.bufferedAmount();
}

// A filler data NAL unit (type 12) as an encoder pads a constant bitrate with.
Bytes filler(std::size_t size)
{
	Bytes unit{0, 0, 0, 1, 0x0c};
	unit.insert(unit.end(), size, 0xff);
	unit.push_back(0x80);
	return unit;
}

TEST(VideoPeer, LeavesOutFillerData)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	ASSERT_TRUE(observed.connect(receiver));

	// A keyframe with its parameter sets, padded between its units and at
	// its end; then a unit of filler alone; then a padded frame.
	const auto &frames = encodedFrames();
	const std::vector<Bytes> keyframeUnits = nalUnits(frames[0]);
	ASSERT_GE(keyframeUnits.size(), 3u);
	Bytes keyframe;
	for (const Bytes &unit : keyframeUnits) {
		keyframe.insert(keyframe.end(), {0, 0, 0, 1});
		keyframe.insert(keyframe.end(), unit.begin(), unit.end());
		const Bytes padding = filler(unit == keyframeUnits.front() ? 40 : 3000);
		keyframe.insert(keyframe.end(), padding.begin(), padding.end());
	}
	Bytes padded = frames[1];
	const Bytes padding = filler(5000);
	padded.insert(padded.end(), padding.begin(), padding.end());

	const std::uint32_t first = observed.peer.startTimestamp();
	observed.peer.sendAccessUnit(keyframe, first);
	EXPECT_NO_THROW(observed.peer.sendAccessUnit(filler(2000), first + 3000));
	observed.peer.sendAccessUnit(padded, first + 6000);

	waitForUnits(receiver, 2);
	QTest::qWait(300);
	const auto units = receiver.accessUnits();
	ASSERT_EQ(units.size(), 2u);
	EXPECT_EQ(nalUnits(units[0]), keyframeUnits);
	EXPECT_EQ(nalUnits(units[1]), nalUnits(frames[1]));

	std::vector<std::uint32_t> marked;
	std::size_t payload = 0;
	for (const RtpRecord &r : receiver.packets()) {
		if (r.ssrc != 42)
			continue;
		payload += r.payloadSize;
		if (r.marker)
			marked.push_back(r.timestamp);
	}
	EXPECT_EQ(marked, (std::vector<std::uint32_t>{first, first + 6000}));
	EXPECT_LT(payload, frames[0].size() + frames[1].size() + 200);
}

// An answer whose certificate fingerprint is another one's, as a forger
// would send it.
std::string forgedAnswer(std::string answer)
{
	const std::size_t fingerprint = answer.find("a=fingerprint:sha-256 ");
	if (fingerprint == std::string::npos)
		return {};
	for (std::size_t i = fingerprint + 22; answer[i] != '\r'; i++)
		if (answer[i] != ':')
			answer[i] = '0';
	return answer;
}

TEST(VideoPeer, FailsWhenTheReceiverIsNotWhoTheAnswerSays)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	// Another certificate's fingerprint: ICE connects, DTLS must not.
	const std::string forged = forgedAnswer(receiver.answer(observed.offer()));
	ASSERT_FALSE(forged.empty());
	observed.peer.setRemoteAnswer(forged);
	EXPECT_TRUE(QTest::qWaitFor([&] { return observed.peer.state() == State::Failed; }, 10000));
	EXPECT_FALSE(observed.peer.isOpen());
	EXPECT_THROW(observed.peer.sendAccessUnit(encodedFrames()[0], 0), std::runtime_error);
}

TEST(VideoPeer, KeepsTheCertificateOfTheFirstAnswer)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	const std::string answer = receiver.answer(observed.offer());
	const std::string forged = forgedAnswer(answer);
	ASSERT_FALSE(forged.empty());
	observed.peer.setRemoteAnswer(answer);
	// Once while the handshake runs, once when connected; the first answer
	// again is refused just the same.
	EXPECT_THROW(observed.peer.setRemoteAnswer(forged), std::runtime_error);
	ASSERT_TRUE(QTest::qWaitFor([&] { return observed.peer.state() == State::Connected; }, 10000));
	for (const std::string &again : {forged, answer})
		EXPECT_THROW(observed.peer.setRemoteAnswer(again), std::runtime_error);
	EXPECT_TRUE(observed.peer.isOpen());

	observed.sendFrames(observed.peer.startTimestamp());
	expectEveryFrame(receiver);
	std::lock_guard<std::mutex> lock(observed.mutex);
	EXPECT_EQ(observed.states, (std::vector<State>{State::Connecting, State::Connected}));
}

TEST(VideoPeer, CloseSaysByeAndEndsTheDtlsAssociation)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	ASSERT_TRUE(observed.connect(receiver));
	observed.peer.sendAccessUnit(encodedFrames()[0], observed.peer.startTimestamp());
	waitForUnits(receiver, 1);
	EXPECT_FALSE(receiver.heardBye());
	EXPECT_FALSE(receiver.dtlsClosed());

	const auto started = std::chrono::steady_clock::now();
	observed.peer.close();
	const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
	std::cout << "Close took " << ms << " ms" << std::endl;
	EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.heardBye(); }, 1000));
	EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.dtlsClosed(); }, 1000));
}

TEST(VideoPeer, ClosingTogetherTellsEveryTabletWithinOneWait)
{
	// Half of the tablets have had a frame. The others are still waiting
	// for their first keyframe, as new sessions do: their BYE cannot come
	// (rtpbin has no sender report for it to ride on), so each of their
	// goodbyes waits out the BYE's 100 ms share of the window. Closed one
	// after another they alone would take 400 ms.
	constexpr int watching = 4;
	constexpr int waiting = 4;
	std::vector<std::shared_ptr<Observed>> observed;
	std::vector<std::unique_ptr<Receiver>> tablets;
	for (int i = 0; i < watching + waiting; i++) {
		observed.push_back(std::make_shared<Observed>());
		tablets.push_back(std::make_unique<Receiver>(receiverAddress()));
		ASSERT_TRUE(observed[i]->connect(*tablets[i]));
		if (i < watching) {
			observed[i]->peer.sendAccessUnit(encodedFrames()[0], observed[i]->peer.startTimestamp());
			waitForUnits(*tablets[i], 1);
		}
	}
	// A connection that never got an answer has no tablet to tell.
	auto unanswered = std::make_shared<Observed>();
	unanswered->offer();

	// Null entries and repeats are allowed.
	std::vector<std::shared_ptr<VideoPeer>> peers{nullptr};
	for (const auto &entry : observed)
		peers.emplace_back(entry, &entry->peer);
	peers.emplace_back(unanswered, &unanswered->peer);
	peers.push_back(peers[1]);
	const auto started = std::chrono::steady_clock::now();
	VideoPeer::closeTogether(peers);
	const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
	std::cout << "Closing " << observed.size() << " connections together took " << ms << " ms" << std::endl;
	EXPECT_LT(ms, waiting * 100.0);

	for (std::size_t i = 0; i < observed.size(); i++) {
		EXPECT_EQ(observed[i]->peer.state(), State::Closed) << i;
		EXPECT_EQ(QTest::qWaitFor([&] { return tablets[i]->heardBye(); }, 1000), int(i) < watching) << i;
		EXPECT_TRUE(QTest::qWaitFor([&] { return tablets[i]->dtlsClosed(); }, 1000)) << i;
	}
	EXPECT_EQ(unanswered->peer.state(), State::Closed);
}

TEST(VideoPeer, ReportsReceiverFeedback)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	ASSERT_TRUE(observed.connect(receiver));
	observed.sendFrames(observed.peer.startTimestamp());
	waitForUnits(receiver, 1);

	// Values that REMB's 18-bit mantissa carries exactly.
	for (std::uint64_t bps : {250000ull, 1500000ull, 100663296ull, 3000000ull}) {
		receiver.sendRemb(bps);
		EXPECT_TRUE(QTest::qWaitFor([&] { return observed.lastBitrate == bps; }, 5000)) << bps;
	}

	for (bool full : {false, true}) {
		const int before = observed.keyframeRequests;
		receiver.requestKeyframe(full);
		EXPECT_TRUE(QTest::qWaitFor([&] { return observed.keyframeRequests > before; }, 5000)) << full;
	}
}

TEST(VideoPeer, RetransmitsFromTheLast512Packets)
{
	Observed observed;
	Receiver receiver(receiverAddress());
	ASSERT_TRUE(observed.connect(receiver));
	std::uint32_t timestamp = observed.peer.startTimestamp();
	auto mediaPackets = [&] {
		std::vector<std::uint16_t> sequences;
		for (const RtpRecord &r : receiver.packets())
			if (r.ssrc == 42)
				sequences.push_back(r.sequence);
		return sequences;
	};
	while (mediaPackets().size() < 700) {
		const auto sent = observed.sendFrames(timestamp);
		timestamp = sent.back() + 3000;
		QTest::qWait(100);
	}
	QTest::qWait(200);
	const auto sequences = mediaPackets();
	const std::uint16_t newest = sequences.back();
	const std::uint16_t recent = std::uint16_t(newest - 5);
	const std::uint16_t oldestKept = std::uint16_t(newest - 511);
	const std::uint16_t forgotten = std::uint16_t(newest - 600);

	receiver.sendNack({recent, oldestKept, forgotten});
	auto repeated = [&](std::uint16_t sequence) {
		for (const RtpRecord &r : receiver.packets())
			if (r.ssrc != 42 && r.payloadType != 102 && r.originalSequence == sequence)
				return true;
		return false;
	};
	EXPECT_TRUE(QTest::qWaitFor([&] { return repeated(recent) && repeated(oldestKept); }, 5000));
	QTest::qWait(500);
	EXPECT_FALSE(repeated(forgotten));
}

TEST(VideoPeer, CloseWhileSendingEndsEveryCallback)
{
	// Rounds alternate between close() while a thread keeps sending and
	// plain destruction; after the first round (which starts GStreamer's
	// process-wide threads) nothing may be left behind.
	std::size_t files = 0;
	std::size_t threads = 0;
	for (int round = 0; round < 3; round++) {
		if (round == 1) {
			files = countEntries("/proc/self/fd");
			threads = countEntries("/proc/self/task");
		}
		auto observed = std::make_unique<Observed>();
		Receiver receiver(receiverAddress());
		ASSERT_TRUE(observed->connect(receiver));

		std::atomic<bool> closed{false};
		std::atomic<int> late{0};
		observed->peer.onBitrate([&](std::uint64_t) { late += closed; });
		observed->peer.onKeyframeRequest([&] { late += closed; });
		observed->peer.onStateChange([&](State) { late += closed; });

		std::atomic<bool> sending{true};
		std::atomic<int> refused{0};
		std::thread sender([&] {
			const auto &frames = encodedFrames();
			for (std::uint32_t i = 0; sending; i++) {
				try {
					observed->peer.sendAccessUnit(frames[i % frames.size()], i * 3000);
				} catch (const std::runtime_error &) {
					refused++;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
		});
		waitForUnits(receiver, 10);
		auto talkBack = [&] {
			for (int i = 0; i < 5; i++) {
				receiver.sendRemb(1000000);
				receiver.requestKeyframe();
				QTest::qWait(20);
			}
		};
		talkBack();
		if (round % 2 == 0) {
			observed->peer.close();
			closed = true;
			EXPECT_EQ(observed->peer.state(), State::Closed);
			EXPECT_FALSE(observed->peer.isOpen());
			talkBack();
			QTest::qWait(100);
			EXPECT_GT(refused, 0);
		}
		sending = false;
		sender.join();
		observed.reset();
		closed = true;
		talkBack();
		EXPECT_EQ(late, 0);
	}
	EXPECT_EQ(countEntries("/proc/self/fd"), files);
	// GLib keeps up to two idle threads of its shared pool for later use.
	EXPECT_LE(countEntries("/proc/self/task"), threads + 2);
}

} // namespace
