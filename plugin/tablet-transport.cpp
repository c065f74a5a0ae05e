#include "tablet-transport.h"
#include "tablet-transport-wire.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpSocket>

#include <exception>
#include <utility>

namespace {

// Bounds that keep one tablet from holding more than a little memory.
constexpr int maxConnections = 20;
constexpr qsizetype maxRequestBytes = 65536;
constexpr int maxBodyBytes = 48000;
constexpr qint64 maxBacklogBytes = 512000;

constexpr int requestTimeoutMs = 10000;
constexpr int heartbeatMs = 10000;
constexpr int announceMs = 60000;
constexpr int secondAnnounceMs = 1000;

constexpr quint16 mdnsPort = 5353;
constexpr quint32 recordTtl = 120;
constexpr int maxDatagramsPerRead = 64;
constexpr int maxQuestions = 32;
constexpr int maxNameSteps = 64;

enum RecordType : quint16 { typeA = 1, typePTR = 12, typeTXT = 16, typeSRV = 33 };

const char serviceType[] = "_stagedeck._tcp.local";
const char servicesName[] = "_services._dns-sd._udp.local";

const char streamHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
			  "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";

QHostAddress mdnsGroup()
{
	return QHostAddress(QStringLiteral("224.0.0.251"));
}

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

void u16(QByteArray &bytes, quint16 value)
{
	bytes += char(value >> 8);
	bytes += char(value & 0xff);
}

void u32(QByteArray &bytes, quint32 value)
{
	u16(bytes, quint16(value >> 16));
	u16(bytes, quint16(value & 0xffff));
}

QByteArray name(const QString &text)
{
	QByteArray bytes;
	const QStringList labels = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
	for (const QString &label : labels) {
		const QByteArray utf8 = label.toUtf8().left(63);
		bytes += char(utf8.size());
		bytes += utf8;
	}
	bytes += char(0);
	return bytes;
}

void record(QByteArray &packet, const QString &owner, quint16 type, quint32 ttl, const QByteArray &data, bool flush)
{
	packet += name(owner);
	u16(packet, type);
	u16(packet, flush ? 0x8001 : 0x0001);
	u32(packet, ttl);
	u16(packet, quint16(data.size()));
	packet += data;
}

quint8 byteAt(const QByteArray &bytes, qsizetype index)
{
	return quint8(bytes.constData()[index]);
}

QString readName(const QByteArray &datagram, qsizetype &position)
{
	QStringList labels;
	qsizetype at = position;
	bool jumped = false;
	for (int step = 0; step < maxNameSteps && at < datagram.size(); ++step) {
		const quint8 byte = byteAt(datagram, at++);
		if (byte == 0) {
			if (!jumped)
				position = at;
			return labels.join(QLatin1Char('.')).toLower();
		}
		if (byte >= 192) {
			if (at >= datagram.size())
				return {};
			const qsizetype target = ((byte & 0x3f) << 8) | byteAt(datagram, at);
			if (!jumped)
				position = at + 1;
			jumped = true;
			at = target;
		} else if (byte >= 64) {
			return {};
		} else {
			if (datagram.size() - at < byte)
				return {};
			labels << QString::fromUtf8(datagram.mid(at, byte));
			at += byte;
		}
	}
	return {};
}

QList<QNetworkInterface> multicastInterfaces()
{
	QList<QNetworkInterface> result;
	const auto interfaces = QNetworkInterface::allInterfaces();
	for (const QNetworkInterface &device : interfaces) {
		const auto flags = device.flags();
		if ((flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::CanMulticast) &&
		    !(flags & QNetworkInterface::IsLoopBack))
			result << device;
	}
	return result;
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
	if (buffer.size() < bodyStart + length)
		return {};

	const QByteArray method = requestLine[0];
	if (method == "POST" && (headers.contains("origin") ||
				 !headers.value("content-type").toLower().startsWith("application/json")))
		return refused(403, {{QStringLiteral("error"), QStringLiteral("Use the Tavren app to control OBS")}});

	HttpRequest request;
	request.state = HttpRequest::State::Complete;
	request.method = method;
	request.path = requestLine[1];
	request.body = buffer.mid(bodyStart, length);
	return request;
}

DnsQuery readQuery(const QByteArray &datagram, quint16 senderPort, const QStringList &names)
{
	DnsQuery query;
	if (datagram.size() < 12 || (byteAt(datagram, 2) & 0x80))
		return query;
	const int questions = (byteAt(datagram, 4) << 8) | byteAt(datagram, 5);
	if (questions > maxQuestions)
		return query;
	query.id = quint16((byteAt(datagram, 0) << 8) | byteAt(datagram, 1));
	query.unicast = senderPort != mdnsPort;
	qsizetype position = 12;
	for (int i = 0; i < questions; ++i) {
		const QString question = readName(datagram, position);
		if (question.isEmpty() || datagram.size() - position < 4)
			break;
		const bool unicastBit = byteAt(datagram, position + 2) & 0x80;
		position += 4;
		if (!names.contains(question))
			continue;
		query.matched = true;
		query.unicast = query.unicast || unicastBit;
	}
	return query;
}

QByteArray answerPacket(const DnsService &service, quint32 ttl, quint16 id, bool cacheFlush)
{
	QByteArray packet;
	u16(packet, id);
	u16(packet, 0x8400);
	u16(packet, 0);
	u16(packet, quint16(service.addresses.size() + 4));
	u16(packet, 0);
	u16(packet, 0);

	record(packet, QString::fromLatin1(servicesName), typePTR, ttl, name(QString::fromLatin1(serviceType)), false);
	record(packet, QString::fromLatin1(serviceType), typePTR, ttl, name(service.instanceName), false);

	QByteArray srv;
	u16(srv, 0);
	u16(srv, 0);
	u16(srv, service.port);
	srv += name(service.hostName);
	record(packet, service.instanceName, typeSRV, ttl, srv, cacheFlush);

	QByteArray txt;
	const QStringList entries{QStringLiteral("id=") + service.helperID,
				  QStringLiteral("name=") + service.machineHostName, QStringLiteral("version=1")};
	for (const QString &entry : entries) {
		const QByteArray utf8 = entry.toUtf8().left(255);
		txt += char(utf8.size());
		txt += utf8;
	}
	record(packet, service.instanceName, typeTXT, ttl, txt, cacheFlush);

	for (const QString &address : service.addresses) {
		QByteArray ip;
		u32(ip, QHostAddress(address).toIPv4Address());
		record(packet, service.hostName, typeA, ttl, ip, cacheFlush);
	}
	return packet;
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
		buffers.insert(connection, {});
		connect(connection, &QTcpSocket::readyRead, this, [this, connection] { read(connection); });
		connect(connection, &QTcpSocket::disconnected, this, [this, connection] {
			buffers.remove(connection);
			streams.remove(connection);
			if (!busy.contains(connection))
				connection->deleteLater();
		});
		QTimer::singleShot(requestTimeoutMs, connection, [this, connection] {
			if (!streams.contains(connection) && !busy.contains(connection))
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
	const auto buffer = buffers.find(connection);
	if (buffer == buffers.end())
		return;
	*buffer += connection->readAll();
	const HttpRequest request = readRequest(*buffer);
	if (request.state == HttpRequest::State::Waiting)
		return;
	// Only one request is read per connection: what follows it is dropped.
	buffer->clear();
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
	connection->disconnectFromHost();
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

QStringList Transport::addresses() const
{
	QStringList result;
	const auto interfaces = QNetworkInterface::allInterfaces();
	for (const QNetworkInterface &device : interfaces) {
		const auto flags = device.flags();
		if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
			continue;
		const auto entries = device.addressEntries();
		for (const QNetworkAddressEntry &entry : entries) {
			const QHostAddress ip = entry.ip();
			if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback() &&
			    !result.contains(ip.toString()))
				result << ip.toString();
		}
	}
	return result;
}

void Transport::startDiscovery()
{
	if (!mdns.bind(QHostAddress::AnyIPv4, mdnsPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
		errorText = QStringLiteral("The connection server is ready, but Bonjour discovery is unavailable. "
					   "Use the QR code or address. ") +
			    mdns.errorString();
		return;
	}
	const auto interfaces = multicastInterfaces();
	for (const QNetworkInterface &device : interfaces)
		mdns.joinMulticastGroup(mdnsGroup(), device);
	mdns.setSocketOption(QAbstractSocket::MulticastTtlOption, 255);
	advertise(recordTtl, mdnsGroup(), mdnsPort, 0);
	announcer.start(announceMs);
	// A second announcement covers listeners that missed the first one.
	QTimer::singleShot(secondAnnounceMs, this, [this] {
		if (server.isListening())
			advertise(recordTtl, mdnsGroup(), mdnsPort, 0);
	});
}

void Transport::advertise(quint32 ttl, const QHostAddress &destination, quint16 destinationPort, quint16 id)
{
	if (mdns.state() != QAbstractSocket::BoundState)
		return;
	DnsService service;
	service.instanceName = instanceName;
	service.hostName = hostName;
	service.helperID = helperID;
	service.machineHostName = QSysInfo::machineHostName();
	service.port = port;
	service.addresses = addresses();
	if (service.addresses.isEmpty())
		return;
	const QByteArray packet = answerPacket(service, ttl, id, destinationPort == mdnsPort);
	if (!destination.isMulticast()) {
		mdns.writeDatagram(packet, destination, destinationPort);
		return;
	}
	// Every copy lists all addresses, whichever interface it leaves by.
	const auto interfaces = multicastInterfaces();
	for (const QNetworkInterface &device : interfaces) {
		mdns.setMulticastInterface(device);
		mdns.writeDatagram(packet, destination, destinationPort);
	}
}

void Transport::query()
{
	const QStringList names{QString::fromLatin1(serviceType), QString::fromLatin1(servicesName),
				instanceName.toLower(), hostName};
	for (int count = 0; count < maxDatagramsPerRead && mdns.hasPendingDatagrams(); ++count) {
		const QNetworkDatagram datagram = mdns.receiveDatagram();
		const quint16 senderPort = quint16(datagram.senderPort());
		const DnsQuery question = readQuery(datagram.data(), senderPort, names);
		if (!question.matched)
			continue;
		if (question.unicast)
			advertise(recordTtl, datagram.senderAddress(), senderPort, question.id);
		else
			advertise(recordTtl, mdnsGroup(), mdnsPort, 0);
	}
}
