#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include <functional>

namespace e2e {

// One HTTP reply as the tablet sees it. Times are nowMs() values.
struct HttpReply {
	int status = 0;    // 0 when no complete reply arrived (see error)
	QByteArray head;   // status line and header lines as received
	QByteArray body;
	QString error;     // connection failure or timeout
	qint64 sentAt = 0;
	qint64 receivedAt = 0;

	// The first header of that name (compared case-insensitively), trimmed.
	QByteArray header(const QByteArray &name) const;
	// The body as a JSON object; empty when it is not one.
	QJsonObject json() const;
};

// HTTP/1.1 as the tablet app speaks it: one request per connection. Waiting
// runs the event loop, so event streams open at the same time keep receiving.
class TabletClient {
public:
	explicit TabletClient(quint16 port, QString host = QStringLiteral("127.0.0.1"));

	HttpReply get(const QByteArray &path, int timeoutMs = 5000) const;
	// POST with Content-Type application/json.
	HttpReply post(const QByteArray &path, const QJsonObject &body, int timeoutMs = 5000) const;
	HttpReply command(const QJsonObject &command, int timeoutMs = 10000) const;
	// Sends the bytes as they are, for requests a well-behaved client would not make.
	HttpReply send(const QByteArray &request, int timeoutMs = 5000) const;

private:
	QString host;
	quint16 port;
};

// A command whose reply the test does not wait for: OBS may keep it running
// (a modal window inside the request) while the test acts meanwhile. The
// connection is open once the constructor returns, or failed (finished()).
class PendingCommand {
public:
	PendingCommand(quint16 port, const QJsonObject &command, QString host = QStringLiteral("127.0.0.1"));

	// The tablet gives up and closes its side of the connection.
	void close();
	// A complete reply has arrived, or the connection has closed.
	bool finished() const;
	// What has arrived so far; status 0 while no complete reply is there.
	HttpReply reply() const;

private:
	QTcpSocket socket;
	QByteArray data;
	qint64 sentAt = 0;
	qint64 receivedAt = 0;
};

struct StreamEvent {
	QByteArray name;
	QByteArray data;
	QJsonObject json;  // data as a JSON object; empty when it is not one
	qint64 at = 0;     // nowMs() when the event was complete
};

// A GET /events reader that collects the server-sent events as they arrive.
class EventStream {
public:
	explicit EventStream(quint16 port, QString host = QStringLiteral("127.0.0.1"));

	// True once the reply head has arrived with status 200.
	bool open(int timeoutMs = 5000);
	void close();

	const QByteArray &head() const { return replyHead; }
	const QList<StreamEvent> &events() const { return received; }
	int heartbeats() const { return comments; }
	// The server has closed the stream.
	bool closed() const;

	// Index of the first event at or after from with that name for which
	// accept (when given) holds, waiting up to timeoutMs; -1 if none came.
	int waitFor(const QByteArray &name, int timeoutMs, int from = 0,
		    const std::function<bool(const QJsonObject &)> &accept = {});
	// Index of the last event of that name, -1 when there is none.
	int last(const QByteArray &name) const;

private:
	void read();
	void dispatch(const QByteArray &block);
	int find(const QByteArray &name, int from, const std::function<bool(const QJsonObject &)> &accept) const;

	QString host;
	quint16 port;
	QTcpSocket socket;
	QByteArray buffer;
	QByteArray replyHead;
	bool headDone = false;
	QList<StreamEvent> received;
	int comments = 0;
};

} // namespace e2e
