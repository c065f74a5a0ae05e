/*
 * Checks the DNS wire format in both directions without opening a socket. Answer packets are
 * compared with bytes spelled out here, and query datagrams are read back into a match, a reply
 * route and an ID. Small builders put together labels, names and headers, so the expected bytes do
 * not come from the code under test. Both halves describe the same service, whose names the query
 * reader gets in lower case.
 */
#include "tablet-transport-wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// fromHex skips characters that are not hex digits, so the spaces in the literals only group the
// fields.
QByteArray hex(const char *digits)
{
	return QByteArray::fromHex(digits);
}

// One length byte and the label.
QByteArray label(const QByteArray &text)
{
	return char(text.size()) + text;
}

const QByteArray servicesOwner = label("_services") + label("_dns-sd") + label("_udp") + label("local") + hex("00");
const QByteArray typeName = label("_stagedeck") + label("_tcp") + label("local") + hex("00");
// typeName already ends in the zero byte that closes a name, so the instance label just goes in
// front. That gives 27 + 23 = 50 bytes, the length 0x32 in the second PTR record below. typeName
// has to be defined first, as globals of one file are initialised in order.
const QByteArray instanceOwner = label("Tavren Studio-Mac 0f8fad5b") + typeName;
const QByteArray hostOwner = label("tavren-0f8fad5b") + label("local") + hex("00");

DnsService studio()
{
	DnsService service;
	service.instanceName = QStringLiteral("Tavren Studio-Mac 0f8fad5b._stagedeck._tcp.local");
	service.hostName = QStringLiteral("tavren-0f8fad5b.local");
	service.helperID = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
	service.machineHostName = QStringLiteral("Studio-Mac.local");
	service.port = 4456;
	service.addresses = QStringList{QStringLiteral("192.168.1.20")};
	return service;
}

// Kept in lower case while studio() uses capitals: the reader is expected to fold the case of a
// question's name before it compares.
const QStringList ourNames{QStringLiteral("_stagedeck._tcp.local"), QStringLiteral("_services._dns-sd._udp.local"),
			   QStringLiteral("tavren studio-mac 0f8fad5b._stagedeck._tcp.local"),
			   QStringLiteral("tavren-0f8fad5b.local")};

} // namespace

TEST(DnsAnswer, CarriesTheFourServiceRecordsAndOneAddressRecordInOrder)
{
	const QByteArray txt = label("id=0f8fad5b-d9cb-469f-a165-70867728950e") + label("name=Studio-Mac.local") +
			       label("version=1");
	// The header holds ID 0, the flags of an authoritative response, no questions and five
	// answers. After each TTL (0x78 = 120 seconds) comes the length of the record's data: 0x17 =
	// 23 bytes for the type name, and 0x1d = 29 for the SRV record, six bytes of numbers and the
	// 23-byte host name.
	const QByteArray expected =
		hex("0000 8400 0000 0005 0000 0000") +
		// _services._dns-sd._udp.local PTR _stagedeck._tcp.local
		servicesOwner + hex("000c 0001 00000078 0017") + typeName +
		// _stagedeck._tcp.local PTR the instance
		typeName + hex("000c 0001 00000078 0032") + instanceOwner +
		// the instance's SRV: priority 0, weight 0, port 4456, the host
		instanceOwner + hex("0021 8001 00000078 001d 0000 0000 1168") + hostOwner +
		// the instance's TXT
		instanceOwner + hex("0010 8001 00000078") + char(0) + char(txt.size()) + txt +
		// the host's address
		hostOwner + hex("0001 8001 00000078 0004 c0a80114");
	// Comparing as spaced hex makes a mismatch readable byte by byte.
	EXPECT_EQ(answerPacket(studio(), 120, 0, true).toHex(' '), expected.toHex(' '));

	// Plain DNS resolvers get the same records without the cache-flush bit.
	QByteArray plain = expected;
	// Only the SRV, TXT and address records carry the flush bit. The two PTR records have class
	// 0001 in both forms, because other devices may answer for those names as well.
	plain.replace(hex("8001 00000078"), hex("0001 00000078"));
	EXPECT_EQ(answerPacket(studio(), 120, 0, false).toHex(' '), plain.toHex(' '));
}

TEST(DnsAnswer, ListsEveryAddressEchoesTheIDAndSaysGoodbyeWithTTLZero)
{
	DnsService service = studio();
	service.addresses << QStringLiteral("10.0.0.7");
	const QByteArray packet = answerPacket(service, 0, 0xbeef, true);
	EXPECT_EQ(packet.left(12), hex("beef 8400 0000 0006 0000 0000"));
	const QByteArray addressRecords =
		hostOwner + hex("0001 8001 00000000 0004 c0a80114") + hostOwner + hex("0001 8001 00000000 0004 0a000007");
	EXPECT_TRUE(packet.endsWith(addressRecords));
	// Every record carries the same TTL: no 120 anywhere.
	EXPECT_FALSE(packet.contains(hex("00000078")));
	// The pattern is a zero TTL plus the high byte of the data length, which is zero in these
	// short records. It therefore occurs once per record: five from studio() and one for the added
	// address.
	EXPECT_EQ(packet.count(hex("00000000 00")), 6);
}

TEST(DnsAnswer, EncodesNamesLabelByLabel)
{
	DnsService service = studio();
	// The leading, doubled and trailing dots each produce an empty label. Encoded as a zero byte,
	// an empty label would end the name early.
	service.hostName = QStringLiteral(".tavren-0f8fad5b..local.");
	service.instanceName = QString(70, QLatin1Char('i')) + QStringLiteral("._stagedeck._tcp.local");
	// With "name=" in front this makes 305 bytes, more than the single length byte of a TXT string
	// can express, so 250 of the 300 letters remain.
	service.machineHostName = QString(300, QLatin1Char('m'));
	const QByteArray packet = answerPacket(service, 120, 0, true);
	// Empty labels vanish, and nothing is compressed.
	EXPECT_EQ(packet.count(hostOwner), 2);
	// A label's length has only six bits, so the 70 letters are cut to 63 and the rest of the name
	// follows intact.
	EXPECT_TRUE(packet.contains(char(63) + QByteArray(63, 'i') + typeName));
	EXPECT_FALSE(packet.contains(QByteArray(64, 'i')));
	// A TXT string holds at most 255 bytes.
	EXPECT_TRUE(packet.contains(char(255) + QByteArray("name=") + QByteArray(250, 'm') + label("version=1")));
}

namespace {

// Writes six big-endian 16-bit fields. The last three, the counts of answer, authority and
// additional records, stay zero.
QByteArray header(quint16 id, quint16 flags, quint16 questions)
{
	QByteArray bytes;
	for (quint16 value : {id, flags, questions, quint16(0), quint16(0), quint16(0)}) {
		bytes += char(value >> 8);
		bytes += char(value & 0xff);
	}
	return bytes;
}

QByteArray dnsName(std::initializer_list<const char *> labels)
{
	QByteArray bytes;
	for (const char *text : labels)
		bytes += label(text);
	return bytes + hex("00");
}

const QByteArray stagedeck = dnsName({"_stagedeck", "_tcp", "local"});
// Type 12 (PTR) and class 1 (IN). In ptrQU the top bit of the class is set, which asks for a
// unicast reply.
const QByteArray ptrQM = hex("000c 0001");
const QByteArray ptrQU = hex("000c 8001");

// One datagram with the port it came from and what the reader should make of it.
struct Query {
	const char *label;
	QByteArray datagram;
	quint16 senderPort;
	bool matched;
	bool unicast;
};

// Repeats one matching question, so that the count alone decides whether the datagram is accepted.
QByteArray questions(int count)
{
	QByteArray bytes = header(7, 0, quint16(count));
	for (int i = 0; i < count; ++i)
		bytes += stagedeck + ptrQM;
	return bytes;
}

} // namespace

TEST(DnsQueryReader, MatchesOnlyQuestionsForOurNamesAndPicksTheReplyRoute)
{
	// "_http" at offset 12, "_tcp.local" at offset 18.
	const QByteArray http = dnsName({"_http", "_tcp", "local"});
	// The offsets in the pointer rows count from the start of the datagram. c034 is 52: 12 bytes
	// of header, 6 for the first question, 30 for the services name and 4 for its type and class.
	// c00c is 12, the pointer's own position. A row that adds, removes or resizes bytes before a
	// pointer's target needs a new offset. In the malformed rows, a match found before the damage
	// still counts, while nothing behind it is read.
	const std::vector<Query> queries = {
		{"multicast question", header(0x1234, 0, 1) + stagedeck + ptrQM, 5353, true, false},
		{"unicast-response bit", header(0x1234, 0, 1) + stagedeck + ptrQU, 5353, true, true},
		{"legacy port", header(0x1234, 0, 1) + stagedeck + ptrQM, 40000, true, true},
		{"capital letters", header(0x1234, 0, 1) + dnsName({"_STAGEDECK", "_TCP", "LOCAL"}) + ptrQM, 5353, true,
		 false},
		{"services enumeration",
		 header(0x1234, 0, 1) + dnsName({"_services", "_dns-sd", "_udp", "local"}) + ptrQM, 5353, true, false},
		{"instance", header(0x1234, 0, 1) + label("TAVREN Studio-MAC 0f8fad5b") + stagedeck + hex("0021 0001"),
		 5353, true, false},
		{"host", header(0x1234, 0, 1) + dnsName({"tavren-0f8fad5b", "local"}) + hex("0001 0001"), 5353, true,
		 false},
		{"another service", header(0x1234, 0, 1) + http + ptrQU, 40000, false, true},
		{"pointer backwards", header(1, 0, 2) + http + ptrQM + label("_stagedeck") + hex("c012") + ptrQM, 5353,
		 true, false},
		// The first question points past the second to its name; the second
		// must still be read from just after the pointer.
		{"pointer forwards",
		 header(1, 0, 2) + hex("c034") + ptrQM + dnsName({"_services", "_dns-sd", "_udp", "local"}) + ptrQU +
			 stagedeck,
		 5353, true, true},
		{"pointer loop", header(1, 0, 1) + hex("c00c") + ptrQU, 5353, false, false},
		{"pointer cut off", header(1, 0, 1) + hex("c0"), 5353, false, false},
		{"label length 64", header(1, 0, 1) + char(64) + QByteArray(64, 'a') + hex("00") + ptrQM, 5353, false,
		 false},
		{"label past the end", header(1, 0, 1) + hex("0a") + "_stage", 5353, false, false},
		{"no zero byte", header(1, 0, 1) + label("_stagedeck"), 5353, false, false},
		{"question cut short", header(1, 0, 1) + stagedeck + hex("000c 00"), 5353, false, false},
		{"root name stops reading", header(1, 0, 2) + hex("00") + ptrQM + stagedeck + ptrQM, 5353, false, false},
		{"match then malformed", header(1, 0, 2) + stagedeck + ptrQM + char(64) + QByteArray(64, 'a'), 5353, true,
		 false},
		{"match then unicast match", header(1, 0, 2) + stagedeck + ptrQM + stagedeck + ptrQU, 5353, true, true},
		{"unicast bit on another name", header(1, 0, 2) + stagedeck + ptrQM + http + ptrQU, 5353, true, false},
		{"no questions", header(1, 0, 0) + stagedeck + ptrQM, 5353, false, false},
		{"32 questions", questions(32), 5353, true, false},
		{"33 questions", questions(33), 5353, false, false},
		{"response", header(1, 0x8400, 1) + stagedeck + ptrQM, 5353, false, false},
		{"11 bytes", header(1, 0, 1).left(11), 5353, false, false},
	};
	for (const Query &query : queries) {
		SCOPED_TRACE(query.label);
		const DnsQuery result = readQuery(query.datagram, query.senderPort, ourNames);
		EXPECT_EQ(result.matched, query.matched);
		// Route and ID matter only for a query that gets an answer, so the unicast column has no
		// effect in rows that expect no match.
		if (query.matched) {
			EXPECT_EQ(result.unicast, query.unicast);
			// The cast to quint8 keeps a low byte of 0x80 or more from being sign-extended over
			// the high byte.
			EXPECT_EQ(result.id, quint16(query.datagram[0] << 8 | quint8(query.datagram[1])));
		}
	}
}
