#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace e2e {

// A real RTMP ingest: nginx with its RTMP module, on a free loopback port,
// recording every published stream to "<name>.flv". The test process must
// already run in a private network namespace.
class RtmpIngest {
public:
	RtmpIngest();
	~RtmpIngest();
	RtmpIngest(const RtmpIngest &) = delete;
	RtmpIngest &operator=(const RtmpIngest &) = delete;

	// Writes the configuration, starts nginx and waits until it accepts
	// connections. False on failure; log() tells why.
	bool start(int timeoutMs = 10000);
	void stop();

	quint16 port() const { return listenPort; }
	// The RTMP application address a publisher streams to.
	QString url() const;
	// The recording of a stream published under that name (its key).
	QByteArray recording(const QString &name) const;
	// nginx's error log so far (it names each published stream).
	QByteArray log() const;

private:
	QTemporaryDir dir;
	QProcess nginx;
	quint16 listenPort = 0;
};

// The FLV file holds a video tag with H.264 (AVC) video.
bool flvHasH264Video(const QByteArray &flv);

} // namespace e2e
