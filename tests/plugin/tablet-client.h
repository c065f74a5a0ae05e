#pragma once

// A tablet's side of the HTTP service, for tests in the plug-in's own process:
// every wait runs the Qt event loop so the service can answer.

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QTcpSocket>

struct HttpReply {
	int status = 0;
	QJsonObject body;
};

HttpReply httpRequest(quint16 port, const QByteArray &method, const QByteArray &path,
		      const QJsonObject &body = QJsonObject());

struct StreamEvent {
	QByteArray name;
	QJsonObject data;
};

class EventStream {
public:
	explicit EventStream(quint16 port);
	// Events received so far (the stream keeps reading while the loop runs).
	QList<StreamEvent> events();
	// The payloads of the events of that name so far, in order.
	QList<QJsonObject> all(const QByteArray &name);
	// Waits until at least count events named name have arrived.
	bool waitFor(const QByteArray &name, int count, int timeoutMs = 3000);
	int count(const QByteArray &name);
	bool open() const { return socket.state() == QAbstractSocket::ConnectedState; }

private:
	QTcpSocket socket;
	QByteArray received;
};
