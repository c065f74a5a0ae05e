#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include <functional>

class QHostAddress;
class QTcpSocket;

// The plug-in's network service for tablets: HTTP/1.1 JSON endpoints, the
// server-sent event stream and the DNS-SD responder.
class Transport : public QObject {
public:
	explicit Transport(QObject *parent = nullptr);
	~Transport() override;

	std::function<QJsonObject()> stateProvider;
	std::function<QJsonObject(const QJsonObject &)> commandHandler;

	bool start(quint16 port, const QString &helperID);
	void stop();
	void publish(const QByteArray &event, const QJsonObject &object);
	QStringList addresses() const;
	QString error() const;

private:
	void accept();
	void read(QTcpSocket *connection);
	void reply(QTcpSocket *connection, int status, const QJsonObject &object);
	void linger(QTcpSocket *connection);
	void drain(QTcpSocket *connection);
	void broadcast(const QByteArray &bytes);
	void command(QTcpSocket *connection, const QByteArray &body);
	void openStream(QTcpSocket *connection);
	void startDiscovery();
	void advertise(quint32 ttl, const QHostAddress &destination, quint16 destinationPort, quint16 id);
	void query();

	QTcpServer server;
	QUdpSocket mdns;
	QTimer heartbeat;
	QTimer announcer;
	// The bytes received on a connection and not yet answered, and what
	// reading them last gave: the size that completes the request, once its
	// head is in.
	struct Pending {
		QByteArray bytes;
		qsizetype awaited = 0;
		// Once the request is decided: the tablet may still be sending.
		bool unread = false;
		// Answered while the tablet may still be sending: the reply has gone
		// out or is going, our side is shut once it has, and what the tablet
		// still sends is dropped (counted in drained) until it closes its
		// side too.
		bool draining = false;
		qint64 drained = 0;
	};
	QHash<QTcpSocket *, Pending> buffers;
	QSet<QTcpSocket *> streams;
	// Connections whose command is running. The command may spin a nested
	// event loop (OBS's modal windows) in which the connection closes or the
	// service restarts; such a connection is released when its command
	// returns, never under the signal that started the command.
	QSet<QTcpSocket *> busy;
	QString helperID;
	QString hostName;
	QString instanceName;
	QString errorText;
	quint16 port = 4456;
};
