#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QWebSocket>

#include <functional>

namespace e2e {

struct ObsResponse {
	bool received = false;  // false: no response in time (see ObsWebSocket::error)
	bool ok = false;        // requestStatus.result
	int code = 0;           // requestStatus.code; 100 is success
	QString comment;
	QJsonObject data;       // responseData
	qint64 at = 0;          // nowMs() on arrival
};

struct ObsEvent {
	QString type;
	QJsonObject data;
	qint64 at = 0;
};

// An independent observer of OBS through obs-websocket 5's own WebSocket
// server (protocol rpcVersion 1, authentication off).
class ObsWebSocket {
public:
	// obs-websocket's EventSubscription bits.
	static constexpr int allEvents = 0x7FF;
	static constexpr int inputVolumeMeters = 1 << 16;

	ObsWebSocket();
	~ObsWebSocket();

	// Closes every observer of the OBS whose server listens on port and
	// returns their own ports, by which obs-websocket's log names them.
	static QList<quint16> leave(quint16 port);

	// Connects to 127.0.0.1:port and identifies, retrying while the server
	// is not listening yet. False on failure; error() tells why.
	bool connect(quint16 port, int timeoutMs = 10000, int eventSubscriptions = allEvents);
	bool connected() const;
	QString error() const { return lastError; }

	ObsResponse request(const QString &type, const QJsonObject &data = {}, int timeoutMs = 5000);
	// One RequestBatch run serially in order (executionType SerialRealtime);
	// empty when no answer came in time.
	QList<ObsResponse> requestBatch(const QList<QPair<QString, QJsonObject>> &requests, int timeoutMs = 10000);

	const QList<ObsEvent> &events() const { return received; }
	// Index of the first event at or after from of that type for which
	// accept (when given) holds, waiting up to timeoutMs; -1 if none came.
	int waitForEvent(const QString &type, int timeoutMs, int from = 0,
			 const std::function<bool(const QJsonObject &)> &accept = {});

private:
	void onMessage(const QString &text);
	int find(const QString &type, int from, const std::function<bool(const QJsonObject &)> &accept) const;

	QWebSocket socket;
	bool identified = false;
	int nextRequest = 0;
	QMap<QString, ObsResponse> responses;
	QMap<QString, QList<ObsResponse>> batchResponses;
	QList<ObsEvent> received;
	QString lastError;
};

} // namespace e2e
