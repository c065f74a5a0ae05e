/*
 * Speaks obs-websocket's JSON protocol over one socket and lets a test wait for answers in
 * straight-line code. Incoming text goes through onMessage, which sorts it into the identified
 * flag, the event list and the two response maps. The calling methods send a message, then block
 * in waitUntil until that state changes, the socket drops or time runs out, so socket signals must
 * be delivered during the wait.
 */
#include "obs-websocket-client.h"

#include "wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace e2e {

namespace {

// obs-websocket's message kinds ("op").
enum Op {
	hello = 0,
	identify = 1,
	identifiedOp = 2,
	event = 5,
	requestOp = 6,
	requestResponse = 7,
	requestBatchOp = 8,
	requestBatchResponse = 9
};

// Absent fields turn into empty objects, false or 0, so a malformed answer still counts as
// received but not as ok. The initializer is positional and must follow the field order of
// ObsResponse.
ObsResponse response(const QJsonObject &d)
{
	const QJsonObject status = d["requestStatus"].toObject();
	return {true,
		status["result"].toBool(),
		status["code"].toInt(),
		status["comment"].toString(),
		d["responseData"].toObject(),
		nowMs()};
}

QString message(Op op, const QJsonObject &data)
{
	return QString::fromUtf8(QJsonDocument(QJsonObject{{"op", op}, {"d", data}}).toJson(QJsonDocument::Compact));
}

// Every observer alive in this process; the tests run on one thread.
QList<ObsWebSocket *> &observers()
{
	static QList<ObsWebSocket *> all;
	return all;
}

} // namespace

ObsWebSocket::ObsWebSocket()
{
	QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) { onMessage(text); });
	observers().append(this);
}

ObsWebSocket::~ObsWebSocket()
{
	observers().removeOne(this);
}

QList<quint16> ObsWebSocket::leave(quint16 port)
{
	QList<quint16> left;
	for (ObsWebSocket *each : observers()) {
		QWebSocket &socket = each->socket;
		if (socket.state() == QAbstractSocket::UnconnectedState || socket.peerPort() != port)
			continue;
		// Read before close, because a disconnected socket no longer reports its local port.
		left << socket.localPort();
		// Qt sends the close frame and ends the connection at once.
		socket.close();
	}
	return left;
}

bool ObsWebSocket::connected() const
{
	// identified stays set after a connection is lost, so the socket state has to be checked too.
	return identified && socket.state() == QAbstractSocket::ConnectedState;
}

bool ObsWebSocket::connect(quint16 port, int timeoutMs, int eventSubscriptions)
{
	const qint64 deadline = nowMs() + timeoutMs;
	bool helloSeen = false;
	// This second handler serves the handshake alone, as onMessage ignores hello. It captures
	// locals by reference and must be disconnected before connect returns.
	const auto onHello = QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
		// The -1 default matters: hello is 0, so a plain toInt() would take a message without an
		// op for a hello.
		helloSeen = helloSeen || QJsonDocument::fromJson(text.toUtf8()).object()["op"].toInt(-1) == hello;
	});
	// obs-websocket starts listening only once OBS has finished loading.
	while (!helloSeen && nowMs() < deadline) {
		socket.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
		waitUntil([&] { return helloSeen || socket.state() == QAbstractSocket::UnconnectedState; },
			  int(qMax<qint64>(0, deadline - nowMs())));
		if (!helloSeen) {
			lastError = "no obs-websocket server: " + socket.errorString();
			socket.abort();
			waitUntil([] { return false; }, 100);
		}
	}
	QObject::disconnect(onHello);
	if (!helloSeen)
		return false;
	socket.sendTextMessage(message(identify, {{"rpcVersion", 1}, {"eventSubscriptions", eventSubscriptions}}));
	// A dropped connection also ends this wait, so success here does not yet mean identified; the
	// check below tells the two apart.
	if (!waitUntil([this] { return identified || socket.state() != QAbstractSocket::ConnectedState; },
		       int(qMax<qint64>(0, deadline - nowMs())))) {
		lastError = "obs-websocket did not identify this client";
		return false;
	}
	if (!identified)
		lastError = QString("obs-websocket closed the connection (%1 %2)")
				    .arg(socket.closeCode())
				    .arg(socket.closeReason());
	return identified;
}

void ObsWebSocket::onMessage(const QString &text)
{
	const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
	const QJsonObject d = message["d"].toObject();
	switch (message["op"].toInt(-1)) {
	case identifiedOp:
		identified = true;
		break;
	case event:
		received.append({d["eventType"].toString(), d["eventData"].toObject(), nowMs()});
		break;
	case requestResponse:
		responses.insert(d["requestId"].toString(), response(d));
		break;
	case requestBatchResponse: {
		QList<ObsResponse> results;
		for (const QJsonValue &result : d["results"].toArray())
			results.append(response(result.toObject()));
		batchResponses.insert(d["requestId"].toString(), results);
		break;
	}
	default:
		break;
	}
}

ObsResponse ObsWebSocket::request(const QString &type, const QJsonObject &data, int timeoutMs)
{
	// Single requests and batches draw from one counter and ids are not reused, so an answer
	// arriving after its timeout cannot be mistaken for a later one's.
	const QString id = QString::number(++nextRequest);
	QJsonObject d{{"requestType", type}, {"requestId", id}};
	if (!data.isEmpty())
		d["requestData"] = data;
	socket.sendTextMessage(message(requestOp, d));
	// The second lookup tells an answer from a lost connection; an answer that came just before
	// the loss still counts.
	if (!waitUntil([&] { return responses.contains(id) || socket.state() != QAbstractSocket::ConnectedState; },
		       timeoutMs) ||
	    !responses.contains(id)) {
		lastError = QString("no response to %1").arg(type);
		return {};
	}
	return responses.take(id);
}

QList<ObsResponse> ObsWebSocket::requestBatch(const QList<QPair<QString, QJsonObject>> &requests, int timeoutMs)
{
	const QString id = QString::number(++nextRequest);
	QJsonArray list;
	for (const auto &each : requests) {
		QJsonObject request{{"requestType", each.first}};
		if (!each.second.isEmpty())
			request["requestData"] = each.second;
		list.append(request);
	}
	socket.sendTextMessage(
		message(requestBatchOp, {{"requestId", id}, {"haltOnFailure", false}, {"executionType", 0}, {"requests", list}}));
	if (!waitUntil([&] { return batchResponses.contains(id) || socket.state() != QAbstractSocket::ConnectedState; },
		       timeoutMs)) {
		lastError = QStringLiteral("no response to a batch of %1 requests").arg(requests.size());
		return {};
	}
	return batchResponses.take(id);
}

int ObsWebSocket::find(const QString &type, int from, const std::function<bool(const QJsonObject &)> &accept) const
{
	for (int i = from; i < received.size(); ++i)
		if (received[i].type == type && (!accept || accept(received[i].data)))
			return i;
	return -1;
}

int ObsWebSocket::waitForEvent(const QString &type, int timeoutMs, int from,
			       const std::function<bool(const QJsonObject &)> &accept)
{
	int found = -1;
	// Events already stored count as well. With 7 events stored, passing from = 7 accepts only
	// later ones; indexes stay valid because onMessage only appends.
	waitUntil([&] { return (found = find(type, from, accept)) >= 0; }, timeoutMs);
	return found;
}

} // namespace e2e
