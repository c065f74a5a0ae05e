// A picture's video sessions: set-up, the video actions that name them,
// sending the encoded packets, and the once-a-second upkeep.

#include "multiview-internal.h"

#include "video-peer.h"

#include <QUuid>

#include <algorithm>
#include <set>

using multiview::fail;
using multiview::nowMs;
using multiview::str;

// Carries one picture's encoded video to its sessions and keeps those sessions alive or ends them.
// open() starts the video, adds a session to the map and has it make an offer, which the tablet
// then fetches and answers through command(). Meanwhile send() passes each video packet to the
// open connections, and tick() drops dead sessions, sets the bitrate and stops the video once no
// session is left. The picture's mutex guards the session map and each session's own mutex its
// SDP; slow work such as closing or stopping is done with the picture's mutex released.
bool Picture::hasSessions()
{
	std::lock_guard<std::mutex> lock(mutex);
	return !peers.empty();
}

bool Picture::hasSession(const QString &id)
{
	std::lock_guard<std::mutex> lock(mutex);
	return peers.count(id) != 0;
}

namespace {

// Why an offer without a single candidate can reach no tablet.
std::string noCandidateReason(const std::vector<std::string> &addresses)
{
	if (addresses.empty())
		return "this computer has no network address besides loopback";
	std::string tried;
	for (const std::string &address : addresses)
		tried += (tried.empty() ? "" : ", ") + address;
	return "no connection candidate on " + tried;
}

// libnice never finishes gathering without a candidate, so a tablet would
// wait for an offer that never comes; only OBS's log can tell the user why,
// once per reason.
void warnWithoutOffer(const std::shared_ptr<Picture::Peer> &session)
{
	{
		std::lock_guard<std::mutex> lock(session->mutex);
		if (session->sdp.find("a=candidate:") != std::string::npos)
			return;
	}
	static std::mutex lock;
	static std::set<std::string> told;
	std::lock_guard<std::mutex> guard(lock);
	if (told.insert(session->noOfferReason).second)
		blog(LOG_WARNING, "[Tavren] Video previews cannot reach tablets: %s", session->noOfferReason.c_str());
}

} // namespace

// Needs maxBitrateKbps already set, so startVideo() comes first. The callbacks hold the session
// weakly: it owns the connection that keeps them, and a shared pointer in them would form a cycle
// that is never freed.
std::shared_ptr<Picture::Peer> Picture::openSession(const std::vector<std::string> &addresses)
{
	auto peer = std::make_shared<Peer>();
	peer->requestedKbps = maxBitrateKbps;
	peer->pc = std::make_shared<VideoPeer>(addresses);
	peer->lastSeenMs = peer->openedMs = nowMs();

	std::weak_ptr<Peer> weak = peer;
	const int maximum = maxBitrateKbps;
	peer->pc->onBitrate([weak, maximum](uint64_t bitsPerSecond) {
		if (auto session = weak.lock())
			session->requestedKbps = tavren::rembKbps(bitsPerSecond, maximum);
	});
	peer->pc->onKeyframeRequest([weak] {
		if (auto session = weak.lock())
			session->needKeyframe = true;
	});
	peer->noOfferReason = noCandidateReason(addresses);
	peer->pc->onGatheringComplete([weak] {
		auto session = weak.lock();
		if (!session)
			return;
		std::string offer = session->pc->localDescription();
		// Without a description the SDP stays empty, and "videoOffer" goes on answering with an
		// empty string.
		if (offer.empty())
			return;
		std::lock_guard<std::mutex> lock(session->mutex);
		session->sdp = std::move(offer);
	});
	return peer;
}

// Outside the picture's lock: closing waits for the connection's threads.
void Picture::closeSession(const std::shared_ptr<Peer> &session)
{
	session->pc->clearCallbacks();
	session->pc->close();
}

void Picture::send(encoder_packet *packet)
{
	if (!packet || packet->type != OBS_ENCODER_VIDEO)
		return;

	std::vector<uint8_t> buffer;
	if (packet->keyframe) {
		uint8_t *extra = nullptr;
		size_t extraSize = 0;
		if (obs_encoder_get_extra_data(encoder, &extra, &extraSize) && extra)
			buffer.assign(extra, extra + extraSize);
	}
	buffer.insert(buffer.end(), packet->data, packet->data + packet->size);

	std::vector<std::shared_ptr<Peer>> sessions;
	{
		// Only copies the pointers under the lock, so sending does not hold up commands; a session
		// erased meanwhile lives until this packet is done.
		std::lock_guard<std::mutex> lock(mutex);
		for (const auto &entry : peers)
			sessions.push_back(entry.second);
	}

	for (const auto &session : sessions) {
		VideoPeer &pc = *session->pc;
		if (!pc.isOpen())
			continue;
		// A full queue loses this frame, and later frames build on it, so the session also skips
		// what follows until a keyframe. The encoder is set to make one each second.
		if (pc.bufferedAmount() > multiview::maxQueuedBytes) {
			session->needKeyframe = true;
			continue;
		}
		if (session->needKeyframe && !packet->keyframe)
			continue;
		session->needKeyframe = false;
		try {
			pc.sendAccessUnit(buffer,
					  tavren::rtpTimestamp(pc.startTimestamp(), packet->pts, uint32_t(packet->timebase_den)));
		} catch (const std::exception &) {
			session->needKeyframe = true;
		}
	}
}

void Picture::tick(Leaving &leaving, StoppedPictures &stopped)
{
	// One encoder serves the whole picture, so the lowest wish wins: with a maximum of 12000,
	// wishes of 8000 and 5000 give 5000, provided the session minimum is no higher.
	int target = maxBitrateKbps;
	std::vector<std::shared_ptr<Peer>> gathering;
	bool empty = false;
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (auto it = peers.begin(); it != peers.end();) {
			if (nowMs() - it->second->openedMs > multiview::gatheringLimitMs)
				gathering.push_back(it->second);
			const VideoPeer::State state = it->second->pc->state();
			if (nowMs() - it->second->lastSeenMs > multiview::sessionTimeoutMs ||
			    state == VideoPeer::State::Failed || state == VideoPeer::State::Closed) {
				// Only collected here; the caller closes the connections of several pictures in
				// one go.
				leaving.push_back(it->second->pc);
				it = peers.erase(it);
				continue;
			}
			target = std::min(target, tavren::monitorTarget(quality.adaptive, maxBitrateKbps,
									it->second->requestedKbps));
			++it;
		}
		empty = peers.empty();
	}

	for (const auto &session : gathering)
		warnWithoutOffer(session);

	if (empty) {
		// The picture's lock must be free here: stopVideo() waits for data capture to end, and a
		// packet still under way takes that lock in send().
		if (output)
			stopped.add(stopVideo());
		return;
	}

	if (encoder && target != bitrateKbps)
		setBitrate(target);
	// Repeated each tick so that a changed program or preview scene, or a deleted source, shows
	// within about a second.
	mainViews();
}

QJsonObject Picture::open(const std::vector<std::string> &addresses)
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (peers.size() >= multiview::maxSessions)
			fail("Four tablets are already connected");
	}
	// Does nothing when the video already runs, and otherwise sets the maximum bitrate that
	// openSession() copies.
	startVideo();
	std::shared_ptr<Peer> session = openSession(addresses);
	const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
	{
		std::lock_guard<std::mutex> lock(mutex);
		peers[sessionId] = session;
	}
	try {
		session->pc->createOffer();
	} catch (...) {
		{
			std::lock_guard<std::mutex> lock(mutex);
			// The session was already in the map, so a failed offer must take it out again. Video
			// started for it is left to the next tick() or to the picture's destruction.
			peers.erase(sessionId);
		}
		closeSession(session);
		throw;
	}
	return {{"session", sessionId}, {"video", description()}};
}

QJsonObject Picture::command(const QJsonObject &command)
{
	const QString action = str(command, "action");
	std::shared_ptr<Peer> session;
	{
		std::lock_guard<std::mutex> lock(mutex);
		auto found = peers.find(str(command, "session"));
		if (found == peers.end())
			fail("Monitoring session ended; reconnecting");
		session = found->second;
		// Any command that names the session counts as a sign of life and puts off the timeout in
		// tick().
		session->lastSeenMs = nowMs();
		if (action == QLatin1String("videoClose"))
			peers.erase(found);
	}

	if (action == QLatin1String("videoOffer")) {
		std::lock_guard<std::mutex> lock(session->mutex);
		return {{"sdp", QString::fromStdString(session->sdp)}, {"type", "offer"}};
	}
	if (action == QLatin1String("videoAnswer")) {
		const QString sdp = str(command, "sdp");
		if (sdp.size() > multiview::maxAnswerLength)
			fail("Invalid video answer");
		session->pc->setRemoteAnswer(sdp.toStdString());
	} else if (action == QLatin1String("videoFeedback")) {
		// Writes the same field as the receiver's own estimate in openSession(), so the latest of
		// the two counts.
		session->requestedKbps = tavren::feedbackKbps(command.value("bitrateKbps"), maxBitrateKbps);
	} else if (action == QLatin1String("videoClose")) {
		closeSession(session);
	} else {
		fail("Unknown video command");
	}
	return {{"ok", true}, {"video", description()}};
}

void Picture::endSessions(Leaving &leaving)
{
	std::lock_guard<std::mutex> lock(mutex);
	for (const auto &entry : peers)
		leaving.push_back(entry.second->pc);
	peers.clear();
}

// Connections close before the encoder and output go. A second call finds no session and no scene
// and changes nothing, so the destructor may follow an earlier stop.
void Picture::stop(StoppedPictures &stopped)
{
	Leaving leaving;
	endSessions(leaving);
	VideoPeer::closeTogether(leaving);
	stopped.add(stopVideo());
}
