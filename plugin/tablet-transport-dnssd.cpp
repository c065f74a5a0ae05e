// The tablet service's DNS-SD responder: multicast DNS announcements and
// answers for the service, its instance and its host name.

#include "tablet-transport.h"
#include "tablet-transport-internal.h"
#include "tablet-transport-wire.h"

#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSysInfo>
#include <QTimer>

using namespace transport;

namespace {

constexpr int announceMs = 60000;
constexpr int secondAnnounceMs = 1000;
constexpr int maxDatagramsPerRead = 64;
constexpr int maxQuestions = 32;
// Labels and pointer jumps both use up steps, which ends a name whose pointers form a loop.
constexpr int maxNameSteps = 64;

enum RecordType : quint16 { typeA = 1, typePTR = 12, typeTXT = 16, typeSRV = 33 };

// The DNS-SD name for asking which service types exist on the network.
const char servicesName[] = "_services._dns-sd._udp.local";

void u16(QByteArray &bytes, quint16 value)
{
	// DNS numbers go high byte first: 0x1234 is written as 12 34.
	bytes += char(value >> 8);
	bytes += char(value & 0xff);
}

void u32(QByteArray &bytes, quint32 value)
{
	u16(bytes, quint16(value >> 16));
	u16(bytes, quint16(value & 0xffff));
}

// Writes each label behind its length and ends with a zero byte: "a.local" becomes 1, "a", 5,
// "local", 0.
QByteArray name(const QString &text)
{
	QByteArray bytes;
	const QStringList labels = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
	for (const QString &label : labels) {
		// A label holds at most 63 bytes, because the top two bits of the length byte are kept for
		// compression pointers.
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
	// Class 1 is Internet; the top bit asks listeners to replace the records they have cached for
	// this name and type.
	u16(packet, flush ? 0x8001 : 0x0001);
	u32(packet, ttl);
	u16(packet, quint16(data.size()));
	packet += data;
}

quint8 byteAt(const QByteArray &bytes, qsizetype index)
{
	// There is no bounds check, so callers test the index first. The cast keeps bytes from 128 up
	// from turning negative where char is signed.
	return quint8(bytes.constData()[index]);
}

// Reads a possibly compressed name in lower case and moves position past it. An empty result
// stands for both a malformed name and the bare root name.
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
			// The low 14 bits are an offset from the start of the datagram: C0 0C continues at
			// byte 12. A target past the end stops the loop and gives an empty name.
			const qsizetype target = ((byte & 0x3f) << 8) | byteAt(datagram, at);
			// Only the first jump sets position, just after the two pointer bytes, since the
			// question goes on there and not at the target.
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

DnsQuery readQuery(const QByteArray &datagram, quint16 senderPort, const QStringList &names)
{
	DnsQuery query;
	// A DNS header has 12 bytes, and the top bit of byte 2 marks a response, so announcements,
	// including this service's own, are not answered.
	if (datagram.size() < 12 || (byteAt(datagram, 2) & 0x80))
		return query;
	const int questions = (byteAt(datagram, 4) << 8) | byteAt(datagram, 5);
	if (questions > maxQuestions)
		return query;
	query.id = quint16((byteAt(datagram, 0) << 8) | byteAt(datagram, 1));
	// A question sent from another port comes from a plain DNS resolver, which expects the answer
	// sent straight back to it.
	query.unicast = senderPort != mdnsPort;
	qsizetype position = 12;
	for (int i = 0; i < questions; ++i) {
		const QString question = readName(datagram, position);
		// Type and class need four more bytes. A broken question ends the reading, but matches
		// found before it still count.
		if (question.isEmpty() || datagram.size() - position < 4)
			break;
		// The top bit of the class asks for a unicast answer.
		const bool unicastBit = byteAt(datagram, position + 2) & 0x80;
		position += 4;
		if (!names.contains(question))
			continue;
		// The record type is not looked at, because a match is answered with the full set of
		// records.
		query.matched = true;
		query.unicast = query.unicast || unicastBit;
	}
	return query;
}

QByteArray answerPacket(const DnsService &service, quint32 ttl, quint16 id, bool cacheFlush)
{
	QByteArray packet;
	u16(packet, id);
	// Marks the packet as an authoritative response.
	u16(packet, 0x8400);
	u16(packet, 0);
	// Two PTR records, one SRV and one TXT make four, plus one A record per address: two addresses
	// give 6. This must stay in step with the records written below.
	u16(packet, quint16(service.addresses.size() + 4));
	u16(packet, 0);
	u16(packet, 0);

	// PTR names are shared with other responders, so neither PTR record asks for a cache flush.
	record(packet, QString::fromLatin1(servicesName), typePTR, ttl, name(QString::fromLatin1(serviceType)), false);
	record(packet, QString::fromLatin1(serviceType), typePTR, ttl, name(service.instanceName), false);

	QByteArray srv;
	// Priority and weight, both zero, come before the port.
	u16(srv, 0);
	u16(srv, 0);
	u16(srv, service.port);
	srv += name(service.hostName);
	record(packet, service.instanceName, typeSRV, ttl, srv, cacheFlush);

	QByteArray txt;
	const QStringList entries{QStringLiteral("id=") + service.helperID,
				  QStringLiteral("name=") + service.machineHostName, QStringLiteral("version=1")};
	for (const QString &entry : entries) {
		// Each TXT entry sits behind a single length byte, hence the limit of 255.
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
	// Sharing the port lets another mDNS responder on this computer use it as well. If binding
	// fails, only discovery is given up.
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
		// The server may have stopped listening during that second.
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
	// Without an address the SRV record would point to a host name that this packet cannot
	// resolve.
	if (service.addresses.isEmpty())
		return;
	// The flush bit is meant for mDNS listeners, so answers to other ports go without it.
	const QByteArray packet = answerPacket(service, ttl, id, destinationPort == mdnsPort);
	if (!destination.isMulticast()) {
		mdns.writeDatagram(packet, destination, destinationPort);
		return;
	}
	// Every copy lists all addresses, whichever interface it leaves by.
	const auto interfaces = multicastInterfaces();
	for (const QNetworkInterface &device : interfaces) {
		// The outgoing interface is a setting of the socket, so it is chosen again before each
		// copy is sent.
		mdns.setMulticastInterface(device);
		mdns.writeDatagram(packet, destination, destinationPort);
	}
}

void Transport::query()
{
	// readName() returns lower case, so the names to match have to be lower case too.
	const QStringList names{QString::fromLatin1(serviceType), QString::fromLatin1(servicesName),
				instanceName.toLower(), hostName};
	// The limit keeps a burst of datagrams from holding the event loop for long.
	for (int count = 0; count < maxDatagramsPerRead && mdns.hasPendingDatagrams(); ++count) {
		const QNetworkDatagram datagram = mdns.receiveDatagram();
		const quint16 senderPort = quint16(datagram.senderPort());
		const DnsQuery question = readQuery(datagram.data(), senderPort, names);
		if (!question.matched)
			continue;
		// A direct answer repeats the question's id so that the resolver can match it; multicast
		// answers use 0.
		if (question.unicast)
			advertise(recordTtl, datagram.senderAddress(), senderPort, question.id);
		else
			advertise(recordTtl, mdnsGroup(), mdnsPort, 0);
	}
}
