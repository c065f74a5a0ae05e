/*
 * Talks HTTP to a service on the loopback address, both as one-shot requests and as a long-lived
 * event stream. Each wait goes through one helper that runs the Qt event loop, so a service living
 * in the same thread can answer meanwhile. The stream keeps all received bytes and parses them
 * again from the start on each query, so queries consume nothing and may be repeated in any order.
 */
#include "tablet-client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>

namespace {

// The condition is tested before the deadline, so it runs at least once even with a timeout of 0.
template<typename Done> bool pumpUntil(Done done, int timeoutMs)
{
	QDeadlineTimer deadline(timeoutMs);
	while (!done()) {
		if (deadline.hasExpired())
			return false;
		QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
	}
	return true;
}

} // namespace

HttpReply httpRequest(quint16 port, const QByteArray &method, const QByteArray &path, const QJsonObject &body)
{
	QTcpSocket socket;
	socket.connectToHost(QHostAddress::LocalHost, port);
	QByteArray request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
	if (method == "POST") {
		const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
		request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) +
			   "\r\n\r\n" + json;
	} else {
		request += "\r\n";
	}
	socket.write(request);
	QByteArray response;
	// The reply counts as finished when the service closes the connection. If it stays open, the
	// wait lasts the full 5 seconds and whatever arrived is parsed.
	pumpUntil(
		[&] {
			response += socket.readAll();
			return socket.state() == QAbstractSocket::UnconnectedState;
		},
		5000);
	response += socket.readAll();
	HttpReply reply;
	const int space = response.indexOf(' ');
	// In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. An
	// empty response gives 0.
	reply.status = response.mid(space + 1, 3).toInt();
	reply.body = QJsonDocument::fromJson(response.mid(response.indexOf("\r\n\r\n") + 4)).object();
	return reply;
}

EventStream::EventStream(quint16 port)
{
	socket.connectToHost(QHostAddress::LocalHost, port);
	socket.write("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

QList<StreamEvent> EventStream::events()
{
	received += socket.readAll();
	QList<StreamEvent> list;
	int at = received.indexOf("\r\n\r\n");
	if (at < 0)
		return list;
	at += 4;
	for (;;) {
		const int end = received.indexOf("\n\n", at);
		// An unfinished frame stays in the buffer and is picked up whole by a later call.
		if (end < 0)
			break;
		const QByteArray frame = received.mid(at, end - at);
		at = end + 2;
		if (!frame.startsWith("event: "))
			continue;
		const int line = frame.indexOf('\n');
		// Both "event: " and the line break plus "data: " are 7 bytes long, hence the same offset
		// twice.
		list.append(StreamEvent{frame.mid(7, line - 7),
					QJsonDocument::fromJson(frame.mid(line + 7)).object()});
	}
	return list;
}

QList<QJsonObject> EventStream::all(const QByteArray &name)
{
	QList<QJsonObject> found;
	for (const StreamEvent &event : events()) {
		if (event.name == name)
			found.append(event.data);
	}
	return found;
}

int EventStream::count(const QByteArray &name)
{
	return all(name).size();
}

bool EventStream::waitFor(const QByteArray &name, int wanted, int timeoutMs)
{
	return pumpUntil([&] { return count(name) >= wanted; }, timeoutMs);
}
