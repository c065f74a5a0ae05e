#include "tablet-transport.h"
#include "tablet-transport-internal.h"
#include "tablet-transport-wire.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpSocket>

#include <exception>
#include <utility>

#include <sys/socket.h>

using namespace transport;

namespace {

// Bounds that keep one tablet from holding more than a little memory.
constexpr int maxConnections = 20;
constexpr qsizetype maxRequestBytes = 65536;
constexpr int maxBodyBytes = 48000;
constexpr qint64 maxBacklogBytes = 512000;
// What a tablet may still send after its reply before it is cut off: enough
// for an over-long request of some hundreds of kilobytes to end cleanly.
constexpr qint64 maxDrainedBytes = qint64(2) << 20;
constexpr int drainMs = 5000;

constexpr int requestTimeoutMs = 10000;
constexpr int heartbeatMs = 10000;

const char streamHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
			  "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";

QByteArray compact(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

HttpRequest refused(int status, const QJsonObject &error = {})
{
	HttpRequest request;
	request.state = HttpRequest::State::Refused;
	request.status = status;
	request.error = error;
	return request;
}

QByteArray eventFrame(const QByteArray &event, const QByteArray &data)
{
	return "event: " + event + "\ndata: " + data + "\n\n";
}

// NDI sources on this computer are known by loopback addresses, which mean
// nothing on a tablet.
const QRegularExpression &loopback()
{
	static const QRegularExpression expression(QStringLiteral("^(?:127(?:\\.[0-9]{1,3}){3}|localhost|\\[::1\\])(?=:)"),
						   QRegularExpression::CaseInsensitiveOption);
	return expression;
}

QJsonValue clientValue(const QJsonValue &value, const QString &host)
{
	if (value.isArray()) {
		QJsonArray result;
		const QJsonArray elements = value.toArray();
		for (const QJsonValue &element : elements)
			result.append(clientValue(element, host));
		return result;
	}
	if (!value.isObject())
		return value;
	QJsonObject result = value.toObject();
	for (auto member = result.begin(); member != result.end(); ++member) {
		const QJsonValue memberValue = member.value();
		const bool address = member.key() == QLatin1String("url") || member.key() == QLatin1String("ndiURL");
		if (address && memberValue.isString())
			*member = memberValue.toString().replace(loopback(), host);
		else
			*member = clientValue(memberValue, host);
	}
	return result;
}

QJsonObject clientSnapshot(const QJsonObject &object, QTcpSocket *connection)
{
	return clientValue(object, connection->localAddress().toString()).toObject();
}

// A stream whose tablet stopped reading gets nothing more and is closed once
// what is already queued has gone out. A closing socket would still take
// bytes, and each write would put its close off again.
bool backlogged(QTcpSocket *stream)
{
	if (stream->state() != QAbstractSocket::ConnectedState)
		return true;
	if (stream->bytesToWrite() <= maxBacklogBytes)
		return false;
	stream->disconnectFromHost();
	return true;
}

} // namespace

HttpRequest readRequest(const QByteArray &buffer)
{
	if (buffer.size() > maxRequestBytes)
		return refused(413, {{QStringLiteral("error"), QStringLiteral("Request too large")}});
	const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
	if (headEnd < 0)
		return {};

	const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
	const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
	if (requestLine.size() != 3 || requestLine[2] != "HTTP/1.1")
		return refused(400);

	QHash<QByteArray, QByteArray> headers;
	for (qsizetype i = 1; i < lines.size(); ++i) {
		const QByteArray &line = lines[i];
		const qsizetype colon = line.indexOf(':');
		if (colon < 1)
			return refused(400);
		const QByteArray key = line.left(colon).trimmed().toLower();
		if (headers.contains(key))
			return refused(400);
		headers.insert(key, line.mid(colon + 1).trimmed());
	}

	bool numeric = false;
	const int length = headers.value("content-length", "0").toInt(&numeric, 10);
	if (!numeric || length < 0 || length > maxBodyBytes || headers.contains("transfer-encoding"))
		return refused(400);
	const qsizetype bodyStart = headEnd + 4;
	if (buffer.size() < bodyStart + length) {
		HttpRequest waiting;
		waiting.awaited = bodyStart + length;
		return waiting;
	}

	const QByteArray method = requestLine[0];
	if (method == "POST" && (headers.contains("origin") ||
				 !headers.value("content-type").toLower().startsWith("application/json"))) {
		HttpRequest forbidden =
			refused(403, {{QStringLiteral("error"), QStringLiteral("Use the Tavren app to control OBS")}});
		forbidden.size = bodyStart + length;
		return forbidden;
	}

	HttpRequest request;
	request.state = HttpRequest::State::Complete;
	request.method = method;
	request.path = requestLine[1];
	request.body = buffer.mid(bodyStart, length);
	request.size = bodyStart + length;
	return request;
}

bool requestMayBeDecided(const QByteArray &buffer, qsizetype before, qsizetype awaited)
{
	if (buffer.size() > maxRequestBytes)
		return true;
	if (awaited > 0)
		return buffer.size() >= awaited;
	// The head's end may straddle the old bytes and the new.
	return buffer.indexOf("\r\n\r\n", qMax<qsizetype>(0, before - 3)) >= 0;
}

bool requestLeavesBytesUnread(const HttpRequest &request, qsizetype received)
{
	return request.size == 0 || received > request.size;
}

Transport::Transport(QObject *parent) : QObject(parent)
{
	connect(&server, &QTcpServer::newConnection, this, &Transport::accept);
	connect(&mdns, &QUdpSocket::readyRead, this, &Transport::query);
	connect(&heartbeat, &QTimer::timeout, this, [this] { broadcast(": heartbeat\n\n"); });
	connect(&announcer, &QTimer::timeout, this, [this] { advertise(recordTtl, mdnsGroup(), mdnsPort, 0); });
}

Transport::~Transport()
{
	stop();
}

bool Transport::start(quint16 newPort, const QString &newHelperID)
{
	stop();
	port = newPort;
	helperID = newHelperID;
	errorText.clear();
	if (!server.listen(QHostAddress::AnyIPv4, port)) {
		errorText = QStringLiteral("Cannot listen on port ") + QString::number(port) + QStringLiteral(": ") +
			    server.errorString() + QStringLiteral(". Quit the old Tavren Server or choose a free port.");
		return false;
	}
	const QString id = helperID.left(8);
	const QString machine = QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0).left(30);
	hostName = QStringLiteral("tavren-") + id + QStringLiteral(".local");
	instanceName = QStringLiteral("Tavren ") + machine + QLatin1Char(' ') + id + QLatin1Char('.') +
		       QString::fromLatin1(serviceType);
	startDiscovery();
	heartbeat.start(heartbeatMs);
	return true;
}

void Transport::stop()
{
	if (server.isListening() && mdns.state() == QAbstractSocket::BoundState)
		advertise(0, mdnsGroup(), mdnsPort, 0);
	announcer.stop();
	heartbeat.stop();
	server.close();
	mdns.close();
	const auto connections = buffers.keys();
	for (QTcpSocket *connection : connections) {
		connection->disconnect(this);
		connection->abort();
		if (!busy.contains(connection))
			connection->deleteLater();
	}
	buffers.clear();
	streams.clear();
}

QString Transport::error() const
{
	return errorText;
}

void Transport::accept()
{
	while (server.hasPendingConnections()) {
		QTcpSocket *connection = server.nextPendingConnection();
		if (buffers.size() >= maxConnections) {
			connection->abort();
			connection->deleteLater();
			continue;
		}
		// Qt goes on reading a connection into its own buffer while the
		// connection's command runs, and never tells us (readyRead is not
		// emitted again inside its own handler): bounded, the kernel holds
		// back the rest of a tablet that keeps sending. One byte past the
		// limit is enough to refuse the request.
		connection->setReadBufferSize(maxRequestBytes + 1);
		buffers.insert(connection, {});
		connect(connection, &QTcpSocket::readyRead, this, [this, connection] { read(connection); });
		connect(connection, &QTcpSocket::disconnected, this, [this, connection] {
			buffers.remove(connection);
			streams.remove(connection);
			if (!busy.contains(connection))
				connection->deleteLater();
		});
		QTimer::singleShot(requestTimeoutMs, connection, [this, connection] {
			if (!streams.contains(connection) && !busy.contains(connection) &&
			    !buffers.value(connection).draining)
				connection->disconnectFromHost();
		});
	}
}

void Transport::read(QTcpSocket *connection)
{
	if (streams.contains(connection)) {
		connection->readAll();
		return;
	}
	const auto pending = buffers.find(connection);
	if (pending == buffers.end())
		return;
	if (pending->draining) {
		drain(connection);
		return;
	}
	const qsizetype before = pending->bytes.size();
	pending->bytes += connection->readAll();
	if (!requestMayBeDecided(pending->bytes, before, pending->awaited))
		return;
	const HttpRequest request = readRequest(pending->bytes);
	if (request.state == HttpRequest::State::Waiting) {
		pending->awaited = request.awaited;
		return;
	}
	// Only one request is read per connection: what follows it is dropped.
	const bool unread = requestLeavesBytesUnread(request, pending->bytes.size());
	*pending = Pending();
	pending->unread = unread;
	if (request.state == HttpRequest::State::Refused)
		reply(connection, request.status, request.error);
	else if (request.method == "GET" && request.path == "/health")
		reply(connection, 200,
		      {{QStringLiteral("service"), QStringLiteral("Tavren")},
		       {QStringLiteral("version"), 2},
		       {QStringLiteral("helperID"), helperID}});
	else if (request.method == "GET" && request.path == "/state")
		reply(connection, 200, clientSnapshot(stateProvider(), connection));
	else if (request.method == "GET" && request.path == "/events")
		openStream(connection);
	else if (request.method == "POST" && request.path == "/command")
		command(connection, request.body);
	else
		reply(connection, 404, {{QStringLiteral("error"), QStringLiteral("Not found")}});
}

void Transport::command(QTcpSocket *connection, const QByteArray &body)
{
	QJsonParseError parseError;
	const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
	if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
		reply(connection, 400, {{QStringLiteral("error"), QStringLiteral("Invalid command")}});
		return;
	}
	busy.insert(connection);
	int status = 200;
	QJsonObject answer;
	try {
		answer = commandHandler(document.object());
	} catch (const std::exception &failure) {
		status = 400;
		answer = {{QStringLiteral("error"), QString::fromUtf8(failure.what())}};
	}
	busy.remove(connection);
	// Closed by the tablet, or dropped by a restart of the service, while the
	// command ran: nobody is left to answer.
	if (!buffers.contains(connection)) {
		connection->deleteLater();
		return;
	}
	reply(connection, status, answer);
}

void Transport::reply(QTcpSocket *connection, int status, const QJsonObject &object)
{
	const QByteArray body = compact(object);
	connection->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK\r\n" : " Error\r\n") +
			  "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
			  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
	connection->flush();
	// Bytes that came while a command ran wait in the socket's buffer.
	const auto pending = buffers.constFind(connection);
	if (pending != buffers.cend() && (pending->unread || connection->bytesAvailable() > 0))
		linger(connection);
	else
		connection->disconnectFromHost();
}

// Closing a socket that still holds unread bytes, or that gets more after it
// closed, resets the connection, and the reset may erase the reply in the
// tablet's buffers before it is read. So a connection whose tablet may still
// be sending closes in stages: the reply goes out, our side is shut, and what
// the tablet still sends is dropped unparsed until it closes its side, as an
// HTTP client does at the end of a "Connection: close" reply; one that goes on
// sending past the byte budget or the time limit is cut off.
void Transport::linger(QTcpSocket *connection)
{
	buffers[connection].draining = true;
	const auto shutSending = [connection] {
		if (connection->bytesToWrite() == 0)
			::shutdown(int(connection->socketDescriptor()), SHUT_WR);
	};
	if (connection->bytesToWrite() > 0)
		connect(connection, &QTcpSocket::bytesWritten, this, shutSending);
	else
		shutSending();
	QTimer::singleShot(drainMs, connection, &QTcpSocket::abort);
	// What arrived while a command ran gets no readyRead of its own.
	drain(connection);
}

void Transport::drain(QTcpSocket *connection)
{
	const auto pending = buffers.find(connection);
	if (pending == buffers.end())
		return;
	// readAll, not skip: only a read from the socket lets Qt go on reading
	// once its bounded buffer was full.
	pending->drained += connection->readAll().size();
	if (pending->drained > maxDrainedBytes)
		connection->abort();
}

void Transport::openStream(QTcpSocket *connection)
{
	streams.insert(connection);
	const QByteArray snapshot = compact(clientSnapshot(stateProvider(), connection));
	connection->write(streamHead + eventFrame("state", snapshot));
}

void Transport::publish(const QByteArray &event, const QJsonObject &object)
{
	// The rewrite depends only on the address a tablet connected to, so each
	// address's frame is built once per publication, not once per stream.
	QHash<QString, QByteArray> frames;
	const auto list = streams.values();
	for (QTcpSocket *stream : list) {
		if (backlogged(stream))
			continue;
		const QString host = stream->localAddress().toString();
		auto frame = frames.find(host);
		if (frame == frames.end())
			frame = frames.insert(host, eventFrame(event, compact(clientSnapshot(object, stream))));
		stream->write(*frame);
		// Out now rather than when the UI thread next returns to its event
		// loop, which OBS may keep busy after a command (scene switch redraws).
		stream->flush();
	}
}

void Transport::broadcast(const QByteArray &bytes)
{
	for (QTcpSocket *stream : std::as_const(streams)) {
		if (!backlogged(stream))
			stream->write(bytes);
	}
}
