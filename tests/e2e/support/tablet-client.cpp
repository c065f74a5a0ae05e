/*
 * Talks HTTP/1.1 over plain Qt sockets, with request bytes put together by hand. One-shot requests
 * block until answered, a pending command returns as soon as its request is queued, and an event
 * stream keeps its connection open. Incoming bytes are gathered by readyRead handlers, so they
 * only advance while something runs the event loop, usually waitUntil. Both request styles let
 * splitReply decide when a reply is complete. The stream instead cuts off the reply head and then
 * turns each block ending in an empty line into an entry of a growing list, whose indexes the
 * search methods return.
 */
#include "tablet-client.h"

#include "wait.h"

#include <QJsonDocument>

namespace e2e {

namespace {

QJsonObject jsonObject(const QByteArray &bytes)
{
	return QJsonDocument::fromJson(bytes).object();
}

// Splits a received reply into head and body; false while it is incomplete.
// A body without Content-Length ends when the server closes the connection.
bool splitReply(const QByteArray &data, bool closed, HttpReply &reply)
{
	// The reply's head and body may already be filled when this returns false, so callers must not
	// take them for a finished reply.
	const int end = data.indexOf("\r\n\r\n");
	if (end < 0)
		return false;
	reply.head = data.left(end);
	reply.body = data.mid(end + 4);
	const QByteArray length = reply.header("content-length");
	// With Content-Length 10 and 4 body bytes the reply stays incomplete even after the connection
	// closes; closing counts only when the header is absent.
	if (!length.isEmpty() ? reply.body.size() < length.toInt() : !closed)
		return false;
	// "HTTP/1.1 200 OK" yields "200" at index 1; value() returns an empty array for a malformed
	// line, which makes the status 0.
	const QList<QByteArray> statusLine = reply.head.left(reply.head.indexOf("\r\n")).split(' ');
	reply.status = statusLine.value(1).toInt();
	return true;
}

bool connectSocket(QTcpSocket &socket, const QString &host, quint16 port, int timeoutMs)
{
	socket.connectToHost(host, port);
	// connectToHost only starts the attempt. Waiting for UnconnectedState too lets a refused
	// connection end the wait early instead of using up the timeout.
	waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState ||
			       socket.state() == QAbstractSocket::UnconnectedState; },
		  timeoutMs);
	return socket.state() == QAbstractSocket::ConnectedState;
}

QByteArray postRequest(const QString &host, const QByteArray &path, const QJsonObject &body)
{
	// Content-Length has to count encoded bytes, not characters, so the JSON is serialized before
	// the head is built.
	const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
	return "POST " + path + " HTTP/1.1\r\nHost: " + host.toUtf8() +
	       "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" +
	       json;
}

} // namespace

QByteArray HttpReply::header(const QByteArray &name) const
{
	const QByteArray wanted = name.toLower();
	const QList<QByteArray> lines = head.split('\n');
	// Index 0 is the status line. Splitting at '\n' leaves a '\r' on each line, which trimmed()
	// removes from the value.
	for (int i = 1; i < lines.size(); ++i) {
		const int colon = lines[i].indexOf(':');
		if (colon > 0 && lines[i].left(colon).trimmed().toLower() == wanted)
			return lines[i].mid(colon + 1).trimmed();
	}
	return {};
}

QJsonObject HttpReply::json() const
{
	return jsonObject(body);
}

TabletClient::TabletClient(quint16 servicePort, QString serviceHost) : host(std::move(serviceHost)), port(servicePort)
{
}

HttpReply TabletClient::get(const QByteArray &path, int timeoutMs) const
{
	return send("GET " + path + " HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\n\r\n", timeoutMs);
}

HttpReply TabletClient::post(const QByteArray &path, const QJsonObject &body, int timeoutMs) const
{
	return send(postRequest(host, path, body), timeoutMs);
}

HttpReply TabletClient::command(const QJsonObject &command, int timeoutMs) const
{
	return post("/command", command, timeoutMs);
}

HttpReply TabletClient::send(const QByteArray &request, int timeoutMs) const
{
	// Connecting and waiting for the reply share one budget: if connecting takes 2000 of 5000 ms,
	// 3000 ms remain for the reply.
	const qint64 deadline = nowMs() + timeoutMs;
	HttpReply reply;
	QTcpSocket socket;
	if (!connectSocket(socket, host, port, timeoutMs)) {
		reply.error = "cannot connect: " + socket.errorString();
		return reply;
	}
	QByteArray data;
	bool closed = false;
	bool complete = false;
	// Runs on new data and again on disconnect, because a body without Content-Length is complete
	// only then. Once complete is set the reply is not parsed again, and receivedAt keeps the
	// first time.
	const auto check = [&] {
		complete = complete || splitReply(data, closed, reply);
		if (complete && reply.receivedAt == 0)
			reply.receivedAt = nowMs();
	};
	QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
		data += socket.readAll();
		check();
	});
	QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
		closed = true;
		check();
	});
	reply.sentAt = nowMs();
	socket.write(request);
	waitUntil([&] { return complete || closed; }, int(qMax<qint64>(0, deadline - nowMs())));
	if (!complete) {
		reply.status = 0;
		reply.error = closed ? "connection closed before a complete reply" : "no complete reply in time";
		// Keeps the raw bytes received so far, so a failing test can show how far the reply got.
		reply.head = data;
	}
	return reply;
}

PendingCommand::PendingCommand(quint16 port, const QJsonObject &command, QString host)
{
	// The handler is in place before connecting, so it sees the first bytes; receivedAt is set
	// once, by the read that completes the reply.
	QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
		data += socket.readAll();
		if (receivedAt == 0 && finished())
			receivedAt = nowMs();
	});
	if (!connectSocket(socket, host, port, 5000))
		return;
	sentAt = nowMs();
	// The bytes are only queued here and leave when the event loop next runs, so the test has to
	// wait on something for the command to go out.
	socket.write(postRequest(host, "/command", command));
}

void PendingCommand::close()
{
	// Unlike abort(), this lets queued bytes go out before the connection closes.
	socket.disconnectFromHost();
}

bool PendingCommand::finished() const
{
	HttpReply complete;
	// A closed connection already answers true by its state, so splitReply is asked with closed as
	// false and its parsed result is thrown away.
	return socket.state() == QAbstractSocket::UnconnectedState ||
	       splitReply(data, false, complete);
}

HttpReply PendingCommand::reply() const
{
	HttpReply result;
	if (!splitReply(data, socket.state() == QAbstractSocket::UnconnectedState, result)) {
		// Drops what splitReply filled in before it gave up, so that status and body are empty and
		// head holds the raw bytes.
		result = HttpReply();
		result.head = data;
		result.error = "no complete reply";
	}
	result.sentAt = sentAt;
	result.receivedAt = receivedAt;
	return result;
}

EventStream::EventStream(quint16 servicePort, QString serviceHost) : host(std::move(serviceHost)), port(servicePort)
{
	QObject::connect(&socket, &QTcpSocket::readyRead, [this] { read(); });
}

bool EventStream::open(int timeoutMs)
{
	const qint64 deadline = nowMs() + timeoutMs;
	if (!connectSocket(socket, host, port, timeoutMs))
		return false;
	socket.write("GET /events HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nAccept: text/event-stream\r\n\r\n");
	waitUntil([this] { return headDone || closed(); }, int(qMax<qint64>(0, deadline - nowMs())));
	return headDone && replyHead.startsWith("HTTP/1.1 200 ");
}

void EventStream::close()
{
	// Drops the connection at once, after which closed() is true here as well, not only when the
	// server ends the stream.
	socket.abort();
}

bool EventStream::closed() const
{
	return socket.state() == QAbstractSocket::UnconnectedState;
}

void EventStream::read()
{
	buffer += socket.readAll();
	if (!headDone) {
		const int end = buffer.indexOf("\r\n\r\n");
		if (end < 0)
			return;
		replyHead = buffer.left(end);
		// Bytes behind the head stay in the buffer, since the first events can arrive in the same
		// read.
		buffer.remove(0, end + 4);
		headDone = true;
	}
	// Frames end with an empty line.
	for (int end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
		dispatch(buffer.left(end));
		buffer.remove(0, end + 2);
	}
}

void EventStream::dispatch(const QByteArray &block)
{
	StreamEvent event;
	bool hasData = false;
	for (QByteArray line : block.split('\n')) {
		if (line.endsWith('\r'))
			line.chop(1);
		if (line.startsWith(':'))
			continue;
		const int colon = line.indexOf(':');
		const QByteArray field = colon < 0 ? line : line.left(colon);
		QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
		// Only one space after the colon belongs to the syntax; further spaces are part of the
		// value.
		if (value.startsWith(' '))
			value.remove(0, 1);
		if (field == "event") {
			event.name = value;
		} else if (field == "data") {
			// Several data lines form one value: "data: a" and "data: b" give "a\nb". hasData
			// rather than an empty check decides on the separator, so an empty first line still
			// counts.
			event.data += (hasData ? "\n" : "") + value;
			hasData = true;
		}
	}
	// A block with neither a name nor data, such as a lone ": ping" line, raises the heartbeat
	// count and never enters the event list.
	if (event.name.isEmpty() && !hasData) {
		++comments;
		return;
	}
	event.json = jsonObject(event.data);
	event.at = nowMs();
	received.append(event);
}

int EventStream::find(const QByteArray &name, int from, const std::function<bool(const QJsonObject &)> &accept) const
{
	for (int i = from; i < received.size(); ++i)
		if (received[i].name == name && (!accept || accept(received[i].json)))
			return i;
	return -1;
}

int EventStream::waitFor(const QByteArray &name, int timeoutMs, int from,
			 const std::function<bool(const QJsonObject &)> &accept)
{
	int found = -1;
	// Events already received match at once, so a caller interested only in new ones passes the
	// current list size as from. A closed stream ends the wait early.
	waitUntil([&] { return (found = find(name, from, accept)) >= 0 || closed(); }, timeoutMs);
	return found >= 0 ? found : find(name, from, accept);
}

int EventStream::last(const QByteArray &name) const
{
	for (int i = received.size() - 1; i >= 0; --i)
		if (received[i].name == name)
			return i;
	return -1;
}

} // namespace e2e
