#pragma once

// What the streaming set-up's end-to-end tests share: an OBS whose current
// profile streams to a local RTMP ingest and a second profile that streams
// to a common service, a tablet that keeps every reply it got, and the rig
// that runs them for a suite.

#include "obs-session.h"
#include "obs-websocket-client.h"
#include "rtmp-ingest.h"
#include "tablet-client.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

namespace e2e {

inline constexpr char mainProfile[] = "Tavren E2E";
inline constexpr char backupProfile[] = "Backup Twitch";

// Writes the two profiles' service settings: the main profile's custom
// server is the ingest's address with the given key; the backup profile
// streams to Twitch with another key.
void writeStreamingProfiles(const ObsSession &obs, const QString &ingestUrl, const QString &key,
			    const QString &backupKey);

// A stream key, token or password no test run has seen before.
QString secret(const char *prefix);

// A tablet that records every reply body it received.
class RecordingTablet {
public:
	explicit RecordingTablet(quint16 port) : client(port) {}
	HttpReply command(const QJsonObject &command, int timeoutMs = 10000);
	QJsonObject state();
	// The "streamingSetup" command's "status" reply.
	QJsonObject status();
	// Waits until the streaming set-up's job is no longer running and
	// returns it (still "running" when the time ran out).
	QJsonObject endedJob(int timeoutMs);
	const QByteArray &received() const { return bodies; }

private:
	TabletClient client;
	QByteArray bodies;
};

// The plug-in's tablet port.
inline constexpr quint16 tabletPort = 4456;

// One OBS for a suite: a local RTMP ingest when asked for (started first),
// OBS with obs-websocket's server on the options' port and its observer, the
// tablet's event stream and a recording tablet.
struct StreamingRig {
	// `prepare` writes OBS's files before it starts (the ingest already runs).
	// Returns why something did not start, or the empty text.
	QString start(const ObsOptions &options, bool withIngest,
		      const std::function<void(StreamingRig &)> &prepare = nullptr);
	// Stops everything, the tablet first and the ingest last.
	void stop();
	// Everything the plug-in let out so far: the tablet's replies and events,
	// the plug-in's settings file and OBS's log.
	QByteArray disclosed() const;
	// OBS's current profile, as obs-websocket reports it.
	QString currentProfile() const;

	std::unique_ptr<RtmpIngest> ingest;
	std::unique_ptr<ObsSession> obs;
	std::unique_ptr<ObsWebSocket> observer;
	std::unique_ptr<EventStream> events;
	std::unique_ptr<RecordingTablet> tablet;
};

} // namespace e2e
