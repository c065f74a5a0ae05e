/*
 * Runs nginx as a child process inside a temporary directory that holds its configuration, logs
 * and recordings. start must come first; recording and log then read the files afresh at each call
 * and return empty bytes when a file cannot be opened. flvHasH264Video can check the bytes that
 * recording returns.
 */
#include "rtmp-ingest.h"

#include "wait.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

namespace e2e {

namespace {

constexpr char rtmpModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

quint16 freeLoopbackPort()
{
	QTcpServer probe;
	// Port 0 lets the system choose; the listener closes on return, leaving the number for nginx
	// to bind.
	probe.listen(QHostAddress::LocalHost, 0);
	return probe.serverPort();
}

bool accepts(quint16 port)
{
	QTcpSocket socket;
	socket.connectToHost(QHostAddress::LocalHost, port);
	return socket.waitForConnected(200);
}

} // namespace

RtmpIngest::RtmpIngest() : dir(QDir::tempPath() + "/tavren-rtmp-XXXXXX") {}

RtmpIngest::~RtmpIngest()
{
	stop();
}

bool RtmpIngest::start(int timeoutMs)
{
	listenPort = freeLoopbackPort();
	QDir(dir.path()).mkpath("records");
	QDir(dir.path()).mkpath("logs");
	// daemon and master_process off keep nginx in the very process QProcess started, so state and
	// terminate act on it; record_unique off keeps the plain file name that recording expects.
	const QByteArray config = "load_module " + QByteArray(rtmpModule) +
				  ";\n"
				  "daemon off;\nmaster_process off;\n"
				  "pid " + dir.filePath("nginx.pid").toUtf8() +
				  ";\n"
				  "error_log " + dir.filePath("logs/error.log").toUtf8() +
				  " info;\n"
				  "events {}\n"
				  "rtmp { server { listen 127.0.0.1:" + QByteArray::number(listenPort) +
				  ";\n  application live { live on; record all; record_path " +
				  dir.filePath("records").toUtf8() + "; record_unique off; } } }\n";
	QFile file(dir.filePath("nginx.conf"));
	if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
		return false;
	file.close();
	nginx.setProcessChannelMode(QProcess::MergedChannels);
	nginx.start("nginx", {"-c", file.fileName(), "-p", dir.path(), "-e", dir.filePath("logs/error.log")});
	if (!nginx.waitForStarted(timeoutMs))
		return false;
	return waitUntil([this] { return nginx.state() == QProcess::Running && accepts(listenPort); }, timeoutMs);
}

void RtmpIngest::stop()
{
	if (nginx.state() == QProcess::NotRunning)
		return;
	nginx.terminate();
	if (!nginx.waitForFinished(5000)) {
		nginx.kill();
		nginx.waitForFinished(5000);
	}
}

QString RtmpIngest::url() const
{
	return QString("rtmp://127.0.0.1:%1/live").arg(listenPort);
}

QByteArray RtmpIngest::recording(const QString &name) const
{
	QFile file(dir.filePath("records/" + name + ".flv"));
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray RtmpIngest::log() const
{
	QFile file(dir.filePath("logs/error.log"));
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool flvHasH264Video(const QByteArray &flv)
{
	if (!flv.startsWith("FLV") || flv.size() < 13)
		return false;
	// Header, then tags: type, 24-bit data size, timestamp (4), stream id
	// (3), data, and the 32-bit size of the tag before the next one.
	qsizetype at = 13;
	// Needs the 11 header bytes plus one data byte, so a recording cut off mid-tag simply ends the
	// loop.
	while (at + 12 <= flv.size()) {
		const auto byte = [&](qsizetype i) { return quint8(flv.at(i)); };
		// Big-endian: bytes 00 01 2C give 300, and the next tag starts 11 + 300 + 4 = 315 bytes
		// on.
		const qsizetype size = (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
		// Type 9 is video; the low four bits of its first data byte are the codec, so 0x17 gives
		// 7, H.264.
		if (byte(at) == 9 && (byte(at + 11) & 0x0f) == 7)
			return true;
		at += 11 + size + 4;
	}
	return false;
}

} // namespace e2e
