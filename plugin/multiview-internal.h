#pragma once

// Shared by the multiview sources: the picture type, the output type's
// private data, and the small helpers of the video command path.

#include "multiview.h"

#include "obs-compat.h"

#include <obs.h>
#include <obs.hpp>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class VideoPeer;

namespace multiview {

constexpr const char *outputId = "tavren_webrtc_output";
constexpr int maxSessions = 4;
constexpr int maxMonitors = 16;
constexpr int minSessionKbps = 500;
constexpr qint64 sessionTimeoutMs = 30000;
constexpr int maxAnswerLength = 40000;
// An offer takes well under a second on a LAN.
constexpr qint64 gatheringLimitMs = 5000;
constexpr std::size_t maxQueuedBytes = 2097152;

[[noreturn]] inline void fail(const QString &text)
{
	throw std::runtime_error(text.toStdString());
}

inline QString str(const QJsonObject &object, const QString &key)
{
	const QJsonValue value = object.value(key);
	return value.isString() ? value.toString() : QString();
}

inline qint64 nowMs()
{
	return QDateTime::currentMSecsSinceEpoch();
}

inline int roundUpEven(int64_t value)
{
	return int((value + 1) & ~int64_t(1));
}

// The private data of one output of the plug-in's output type. The picture
// sets onPacket before starting the output; it lives until libobs destroys
// the output.
struct Sink {
	obs_output_t *output = nullptr;
	std::function<void(encoder_packet *)> onPacket;
	std::thread stopper;
};

// Waits for the thread that ends the output's data capture.
void join(Sink *sink);

} // namespace multiview

// The pictures that one pass over them stops: a tick, the service's stop, or
// an open that failed once its picture had started. A stopped picture frees
// its view's textures and its encoder's and sessions' memory, much of it on
// threads with arenas of their own, which the allocator would keep for reuse
// that may never come. Handing it back walks every arena on OBS's UI thread,
// so it happens once, when the pass is over: at the end of this object, which
// a pass declares before its Leaving, so that the connections of its ended
// sessions are gone by then too. Each stop is logged after it.
class StoppedPictures {
public:
	StoppedPictures() = default;
	StoppedPictures(const StoppedPictures &) = delete;
	StoppedPictures &operator=(const StoppedPictures &) = delete;
	~StoppedPictures();

	void add(bool stopped) { count += stopped ? 1 : 0; }

private:
	int count = 0;
};

// One rendered and encoded picture: a private scene with the shown sources,
// the view that renders it at the picture's size, the H.264 encoder, the
// output that hands the packets on, and up to four tablets' video sessions.
// Everything but send() runs on OBS's UI thread.
class Picture {
public:
	// One tablet's WebRTC connection to this picture.
	struct Peer {
		std::shared_ptr<VideoPeer> pc;
		std::atomic<int32_t> requestedKbps{3000};
		std::atomic<bool> needKeyframe{true};
		// Guarded by the picture's lock.
		int64_t lastSeenMs = 0;
		std::mutex mutex;
		std::string sdp;
		int64_t openedMs = 0;
		// Why the offer has no candidate when it has none.
		std::string noOfferReason;
	};

	// The monitored name ("program", "preview" or a feed id), or empty for
	// the multiview layout.
	explicit Picture(QString monitor = QString(), tavren::MonitorQuality quality = {});
	~Picture();
	Picture(const Picture &) = delete;
	Picture &operator=(const Picture &) = delete;

	// The routing and the feeds shown by the multiview layout; the layout
	// follows at the next geometry() or start.
	void setFeeds(bool serverMode, const QJsonArray &feeds);
	// Brings the shown program and preview (or the monitored source) in line
	// with OBS, with Studio Mode on or off.
	void follow(bool studio);
	void geometry();

	// "videoOpen": starts the video when needed and opens a session that
	// gathers on the given local addresses (every usable one when empty).
	QJsonObject open(const std::vector<std::string> &addresses);
	// Every other video action for one of this picture's sessions.
	QJsonObject command(const QJsonObject &command);
	QJsonObject description() const;
	// The connections of ended sessions, taken out of their pictures. The
	// caller closes them all at once (VideoPeer::closeTogether), outside any
	// picture's lock, so that their tablets' goodbyes overlap.
	using Leaving = std::vector<std::shared_ptr<VideoPeer>>;

	// Once a second: ages the sessions, hands the ended ones to leaving,
	// stops the video when none is left, sets the encoder bitrate and keeps
	// the shown items in line with OBS.
	void tick(Leaving &leaving, StoppedPictures &stopped);
	// Hands every session to leaving; the video goes on until stop or tick.
	void endSessions(Leaving &leaving);
	// Ends every session and the video.
	void stop(StoppedPictures &stopped);

	bool hasSessions();
	bool hasSession(const QString &id);
	// A source-resolution monitor whose source no longer has the size it
	// renders at.
	bool sourceSizeChanged() const;

private:
	void startVideo();
	void createEncoder();
	// Releases everything the video holds; true when it had started.
	bool stopVideo();
	void mainViews();
	void keep(OBSSceneItem &item, obs_source_t *source, const QString &tileName);
	obs_source_t *previewSource() const;
	obs_source_t *monitorSource() const;
	obs_sceneitem_t *add(obs_source_t *source, const QString &tileName);
	void setBitrate(int target);

	std::shared_ptr<Peer> openSession(const std::vector<std::string> &addresses);
	void closeSession(const std::shared_ptr<Peer> &session);
	void send(encoder_packet *packet);

	bool serverMode = false;
	bool studio = false;
	QString monitor;
	tavren::MonitorQuality quality;
	int maxBitrateKbps = 3000;
	int maxFps = 15;
	QJsonArray feeds;
	QJsonObject tiles;
	int width = 1280;
	int height = 720;
	int bitrateKbps = 3000;
	obs_scene_t *scene = nullptr;
	obs_view_t *view = nullptr;
	video_t *video = nullptr;
	obs_encoder_t *encoder = nullptr;
	// What feeds the encoder at its frame-rate cap where libobs cannot itself.
	compat::FrameRelayHandle relay;
	obs_output_t *output = nullptr;
	// Held: libobs frees an item of the private scene by itself once its
	// source is deleted.
	OBSSceneItem programItem;
	OBSSceneItem previewItem;
	std::mutex mutex;
	std::map<QString, std::shared_ptr<Peer>> peers;
};
