#pragma once

#include "tablet-transport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <ostream>
#include <stdexcept>

// Readable failure messages for the Qt types the tests compare.
inline void PrintTo(const QByteArray &bytes, std::ostream *out)
{
	*out << '"' << bytes.toPercentEncoding(" :/{}[],\"=-_.;*?!()@").constData() << '"';
}

inline void PrintTo(const QString &text, std::ostream *out)
{
	*out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QJsonObject &object, std::ostream *out)
{
	*out << QJsonDocument(object).toJson(QJsonDocument::Compact).constData();
}

constexpr quint16 servicePort = 4456;
const QString testHelperID = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// The service listens on every address and announces itself, so it may only
// run where nothing can leave the machine.
inline bool insideNamespace()
{
	return qgetenv("TAVREN_IN_NETNS") == "1";
}

inline QByteArray post(const QByteArray &path, const QByteArray &headers, const QByteArray &body)
{
	return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + QByteArray::number(body.size()) +
	       "\r\n\r\n" + body;
}

inline QByteArray command(const QByteArray &body)
{
	return post("/command", "Content-Type: application/json\r\n", body);
}

inline QByteArray compactJson(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QByteArray httpReply(int status, const QByteArray &body)
{
	return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") +
	       "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
	       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

inline const QByteArray streamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
				     "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";

inline QByteArray frame(const QByteArray &event, const QJsonObject &object)
{
	return "event: " + event + "\ndata: " + compactJson(object) + "\n\n";
}

// A tablet's side of one connection; everything it receives collects in
// `received` while the event loop runs.
class Client {
public:
	explicit Client(const QString &host = QStringLiteral("127.0.0.1"), quint16 port = servicePort)
	{
		QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
		socket.connectToHost(host, port);
		socket.waitForConnected(3000);
	}

	void send(const QByteArray &bytes)
	{
		socket.write(bytes);
		socket.flush();
	}

	bool open() const { return socket.state() == QAbstractSocket::ConnectedState; }

	// Waits until the service has closed the connection; false on time-out.
	bool waitClosed(int ms = 5000)
	{
		return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
	}

	bool waitReceived(const QByteArray &bytes, int ms = 5000)
	{
		return QTest::qWaitFor([&] { return received.contains(bytes); }, ms);
	}

	// Sends one request and returns everything up to the close.
	QByteArray exchange(const QByteArray &request)
	{
		send(request);
		waitClosed();
		return received;
	}

	QTcpSocket socket;
	QByteArray received;
};

// A running service on port 4456 with a snapshot and a command handler that
// the tests control.
class ServiceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!insideNamespace())
			GTEST_SKIP() << "run through scripts/netns-run";
		transport.stateProvider = [this] { return state; };
		transport.commandHandler = [this](const QJsonObject &command) {
			commands << command;
			if (command.value(QStringLiteral("action")) == QStringLiteral("fail"))
				throw std::runtime_error("Wähle eine OBS-Szene");
			return QJsonObject{{QStringLiteral("ok"), true},
					   {QStringLiteral("action"), command.value(QStringLiteral("action"))}};
		};
		ASSERT_TRUE(transport.start(servicePort, testHelperID)) << transport.error().toStdString();
	}

	Transport transport;
	QJsonObject state{{QStringLiteral("obsConnected"), true}};
	QList<QJsonObject> commands;
};
