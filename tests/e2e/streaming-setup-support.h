#pragma once

// What the streaming set-up's end-to-end tests share: an OBS whose current
// profile streams to a local RTMP ingest and a second profile that streams
// to a common service, and a tablet that keeps every reply and event it got.

#include "obs-session.h"
#include "rtmp-ingest.h"
#include "tablet-client.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace e2e {

inline constexpr char mainProfile[] = "Tavren E2E";
inline constexpr char backupProfile[] = "Backup Twitch";

// Writes the two profiles' service settings: the main profile's custom
// server is the ingest's address with the given key; the backup profile
// streams to Twitch with another key.
void writeStreamingProfiles(const ObsSession &obs, const QString &ingestUrl, const QString &key,
			    const QString &backupKey);

// A tablet that records every reply body it received.
class RecordingTablet {
public:
	explicit RecordingTablet(quint16 port) : client(port) {}
	HttpReply command(const QJsonObject &command, int timeoutMs = 10000);
	QJsonObject state();
	// The "streamingSetup" command's "status" reply.
	QJsonObject status();
	const QByteArray &received() const { return bodies; }

private:
	TabletClient client;
	QByteArray bodies;
};

} // namespace e2e
