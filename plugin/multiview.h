#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The rules that turn a tablet's monitor quality choice into a picture size
// and bitrates, and the other arithmetic of the video pictures. Pure
// functions: any thread may call them.
namespace tavren {

struct MonitorQuality {
	// "balanced" (the multiview), "1080p" or "source"; compared byte for byte.
	std::string resolution = "balanced";
	// Session bitrates follow the tablets' wishes (true) or stay at the maximum.
	bool adaptive = true;
};

bool validMonitorQuality(const MonitorQuality &quality);
// The picture size for a monitored source of the given size (0 when there is
// none). Throws std::runtime_error with a message for the user.
std::pair<int, int> monitorSize(const MonitorQuality &quality, uint32_t width, uint32_t height);
// The picture's maximum encoder bitrate, kbps.
int monitorBitrate(const MonitorQuality &quality, int width, int height);
// The bitrate one session may have, kbps.
int monitorTarget(bool adaptive, int maximum, int requested);

// The monitor pictures' map key: monitored name, resolution, "/auto" or "/fixed".
QString monitorKey(const QString &monitor, const MonitorQuality &quality);

// The multiview layout for a feed list [{"id"}, ...]: preview and program side
// by side, the feeds' tiles in a grid below.
struct Layout {
	int width = 0;
	int height = 0;
	QJsonObject tiles;
};
Layout multiviewLayout(const QJsonArray &feeds);

// How many of OBS's frames make one encoded frame so that at most maxFps
// frames per second are encoded.
uint32_t frameRateDivisor(uint32_t fpsNum, uint32_t fpsDen, uint32_t maxFps);

// The 90 kHz RTP timestamp of an encoder packet. libobs counts pts in units
// of 1/timebaseDen seconds (the numerator is the step per frame).
uint32_t rtpTimestamp(uint32_t start, int64_t pts, uint32_t timebaseDen);

// A session's requested bitrate from the receiver's estimate (REMB), kbps.
int rembKbps(uint64_t bitsPerSecond, int maximum);

// A session's requested bitrate from a "videoFeedback" value, kbps.
int feedbackKbps(const QJsonValue &value, int maximum);

} // namespace tavren

// The video façade: the multiview picture and the monitor pictures, their
// WebRTC sessions, and the video actions of the command protocol.
class Multiview : public QObject {
public:
	explicit Multiview(QObject *parent = nullptr);
	~Multiview() override;

	// Registers the output type that hands encoded pictures to the sessions.
	// Once per process, at module load.
	static void registerOutput();

	void configure(bool serverMode, const QJsonArray &sources, bool studioMode);
	// The addresses tablets reach the plug-in at: new video sessions gather
	// their candidates there, whatever the interfaces are called.
	void setAddresses(const QStringList &addresses);
	QJsonObject description() const;
	// Throws std::runtime_error with the refusal for the tablet.
	QJsonObject command(const QJsonObject &command);
	void stop();
	// OBS resets its video when it changes profiles, and libobs refuses that
	// while any encoder runs: from OBS's announcement of the change until its
	// end every picture steps aside (its sessions end, as at any
	// reconfiguration) and a new picture is refused as OBS video being
	// unavailable.
	void setProfileChanging(bool changing);

	class Impl;

private:
	std::unique_ptr<Impl> impl;
	QTimer tickTimer;
};
