/*
 * Checks the transport on a pair of linked network interfaces: which address a tablet is given,
 * which addresses are listed, and what is announced and answered over multicast DNS. Most tests
 * run against the service started by the fixture and are skipped unless the environment marks the
 * prepared network. The discovery tests build the expected packet from a DnsService and compare it
 * byte for byte with what a listener or plain socket received. Service and test share one thread's
 * event loop, so waits go through QTest, which keeps the service running.
 */
#include "harness.h"
#include "tablet-transport-wire.h"

#include <QJsonArray>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QSysInfo>
#include <QUdpSocket>

#include <functional>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace {

// The namespace's veth pair: the two ends stand for two network interfaces
// of the computer.
const QString lanFirst = QStringLiteral("10.77.0.1");
const QString lanSecond = QStringLiteral("10.77.0.2");

class Lan : public ServiceTest {
protected:
	// GTEST_SKIP returns from SetUp, so without the variable the base set-up does not run, and
	// GoogleTest leaves out the test body as well.
	void SetUp() override
	{
		if (qgetenv("TAVREN_VETH") != "1")
			GTEST_SKIP() << "needs scripts/netns-run with TAVREN_VETH=1";
		ServiceTest::SetUp();
	}
};

// Blocks until the command ends. A command that cannot be started or crashes gives a negative
// result, so it counts as failure just like a nonzero exit code.
bool ip(const QStringList &arguments)
{
	return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
}

} // namespace

using LanStream = Lan;

TEST_F(LanStream, RewritesLoopbackAddressesToTheAddressTheTabletReached)
{
	const QJsonObject loopbackState{
		{QStringLiteral("ndiSources"),
		 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("STUDIO (Cam)")},
					{QStringLiteral("url"), QStringLiteral("127.0.0.1:5961")}}}},
		{QStringLiteral("sources"),
		 QJsonArray{QJsonObject{{QStringLiteral("ndiURL"), QStringLiteral("localhost:5962")}}}}};
	state = loopbackState;
	for (const QString &host : {lanFirst, lanSecond}) {
		SCOPED_TRACE(host.toStdString());
		const QJsonObject expected{
			{QStringLiteral("ndiSources"),
			 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("STUDIO (Cam)")},
						{QStringLiteral("url"), host + QStringLiteral(":5961")}}}},
			{QStringLiteral("sources"),
			 QJsonArray{QJsonObject{{QStringLiteral("ndiURL"), host + QStringLiteral(":5962")}}}}};
		Client snapshot(host);
		EXPECT_EQ(snapshot.exchange("GET /state HTTP/1.1\r\n\r\n"), httpReply(200, compactJson(expected)));

		Client stream(host);
		stream.send("GET /events HTTP/1.1\r\n\r\n");
		ASSERT_TRUE(stream.waitReceived("\n\n"));
		transport.publish("state", loopbackState);
		// The first "event: state" is the one that opens the stream, the second comes from
		// publish, so a count of 2 means both have arrived.
		ASSERT_TRUE(QTest::qWaitFor([&] { return stream.received.count("event: state") == 2; }, 3000));
		EXPECT_EQ(stream.received, streamHead + frame("state", expected) + frame("state", expected));
	}
}

// This test does not use the Lan fixture, so it repeats the environment check. The Transport is
// never started here; listing addresses does not depend on it.
TEST(LanAddresses, ListsEveryIPv4AddressOfUpInterfacesOnce)
{
	if (qgetenv("TAVREN_VETH") != "1")
		GTEST_SKIP() << "needs scripts/netns-run with TAVREN_VETH=1";
	Transport transport;
	const auto sorted = [&transport] {
		QStringList found = transport.addresses();
		found.sort();
		return found;
	};
	EXPECT_EQ(sorted(), QStringList({lanFirst, lanSecond}));

	// One address on both interfaces, and an interface that is down; the
	// other tests of this process share the namespace, so they go again.
	const QStringList sharedAddress{QStringLiteral("10.77.0.1/32"), QStringLiteral("dev"), QStringLiteral("tavren1")};
	const QStringList downLink{QStringLiteral("tavren2")};
	// The destructor also runs when an ASSERT below returns early. It is set up before the first
	// change, and the results of the deletions are ignored because a step that was never reached
	// leaves nothing to delete. Deleting tavren2 removes its peer tavren3 too.
	struct Cleanup {
		std::function<void()> run;
		~Cleanup() { run(); }
	} cleanup{[&] {
		ip(QStringList{QStringLiteral("addr"), QStringLiteral("del")} + sharedAddress);
		ip(QStringList{QStringLiteral("link"), QStringLiteral("del")} + downLink);
	}};
	ASSERT_TRUE(ip(QStringList{QStringLiteral("addr"), QStringLiteral("add")} + sharedAddress));
	ASSERT_TRUE(ip(QStringList{QStringLiteral("link"), QStringLiteral("add")} + downLink +
		       QStringList{QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
				   QStringLiteral("name"), QStringLiteral("tavren3")}));
	ASSERT_TRUE(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.78.0.1/24"), QStringLiteral("dev"),
			QStringLiteral("tavren2")}));
	EXPECT_EQ(sorted(), QStringList({lanFirst, lanSecond}));
}

namespace {

const QHostAddress mdnsGroup(QStringLiteral("224.0.0.251"));

// What the service running in the fixture must announce.
DnsService expectedService(quint16 port)
{
	// The instance label uses the host name up to its first dot, cut to 30 characters, while
	// machineHostName keeps the full name. "Studio-Mac.local" therefore gives "Studio-Mac" in the
	// label.
	const QString machine = QSysInfo::machineHostName();
	DnsService service;
	service.instanceName = QStringLiteral("Tavren ") + machine.section(QLatin1Char('.'), 0, 0).left(30) +
			       QStringLiteral(" 0f8fad5b._stagedeck._tcp.local");
	service.hostName = QStringLiteral("tavren-0f8fad5b.local");
	service.helperID = testHelperID;
	service.machineHostName = machine;
	service.port = port;
	service.addresses = Transport().addresses();
	return service;
}

// One question for every record type of a name, class IN.
QByteArray query(quint16 id, const QString &name)
{
	// A DNS header is 12 bytes: ID, flags, then four counts, of which only the question count is
	// 1. The ID is written over the first two bytes, high byte first.
	QByteArray bytes = QByteArray::fromHex("0000 0000 0001 0000 0000 0000");
	bytes[0] = char(id >> 8);
	bytes[1] = char(id & 0xff);
	// Each label goes out as a length byte and its text: "_http._tcp.local" becomes 5 "_http" 4
	// "_tcp" 5 "local". The length counts UTF-8 bytes, not characters, and DNS allows at most 63.
	for (const QString &text : name.split(QLatin1Char('.'))) {
		bytes += char(text.toUtf8().size());
		bytes += text.toUtf8();
	}
	// The first zero byte is the empty label that ends the name; type 255 and class 1 follow.
	return bytes + QByteArray::fromHex("00 00ff 0001");
}

// A multicast DNS participant on port 5353 that joined the group on both
// ends of the veth pair; it records every datagram it receives.
class Listener {
public:
	Listener()
	{
		// The service in this process uses port 5353 too, so both sockets have to share it. A
		// constructor cannot use ASSERT, so the result is kept in `bound` for the test to check.
		bound = socket.bind(QHostAddress::AnyIPv4, 5353, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
		for (const QNetworkInterface &device : QNetworkInterface::allInterfaces()) {
			if (device.name().startsWith(QStringLiteral("tavren")))
				socket.joinMulticastGroup(mdnsGroup, device);
		}
		QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
			// Qt does not signal readyRead again while a datagram is left unread, so the loop
			// empties the socket. Byte 2 of a DNS message holds the flag that marks a response in
			// its top bit.
			while (socket.hasPendingDatagrams()) {
				const QNetworkDatagram datagram = socket.receiveDatagram();
				// Skip questions, this listener's own among them.
				if (quint8(datagram.data().at(2)) & 0x80)
					answers << datagram;
			}
		});
	}

	QList<QByteArray> payloads() const
	{
		QList<QByteArray> result;
		for (const QNetworkDatagram &datagram : answers)
			result << datagram.data();
		return result;
	}

	QUdpSocket socket;
	bool bound = false;
	QList<QNetworkDatagram> answers;
};

} // namespace

using LanDiscovery = Lan;

namespace {

// A set hides repeats, so this shows only which interfaces were reached; the number of datagrams
// has to be checked separately.
QSet<uint> arrivals(const QList<QNetworkDatagram> &datagrams)
{
	QSet<uint> interfaces;
	for (const QNetworkDatagram &datagram : datagrams)
		interfaces.insert(datagram.interfaceIndex());
	return interfaces;
}

// Looked up while the program starts, so the interfaces must exist by then. A missing interface
// gives index 0, which does no harm where the tests are skipped.
const QSet<uint> bothEnds{uint(QNetworkInterface::interfaceIndexFromName(QStringLiteral("tavren0"))),
			  uint(QNetworkInterface::interfaceIndexFromName(QStringLiteral("tavren1")))};

} // namespace

TEST_F(LanDiscovery, AnnouncesOnEveryInterfaceAndSaysGoodbyeOnce)
{
	// Must be listening before the restart, or the goodbye for the old port would be missed.
	Listener listener;
	ASSERT_TRUE(listener.bound);

	// A restart says goodbye for the old port, then announces the new one at
	// once and again a second later (the first start's second announcement
	// may come too, already with the new port).
	ASSERT_TRUE(transport.start(4460, testHelperID));
	QTest::qWait(1500);
	const QList<QByteArray> restart = listener.payloads();
	// Two goodbyes plus two rounds of announcements on two interfaces make 6; the late
	// announcement mentioned above can add more. Stopping here also keeps the slices below
	// meaningful.
	ASSERT_GE(restart.size(), 6);
	// The second argument is the time to live in seconds: 0 withdraws the records, while
	// announcements carry 120.
	const QByteArray oldGoodbye = answerPacket(expectedService(servicePort), 0, 0, true);
	EXPECT_EQ(restart.mid(0, 2), QList<QByteArray>({oldGoodbye, oldGoodbye}));
	EXPECT_EQ(arrivals(listener.answers.mid(0, 2)), bothEnds);
	const QByteArray announcement = answerPacket(expectedService(4460), 120, 0, true);
	for (const QByteArray &payload : restart.mid(2))
		EXPECT_EQ(payload, announcement);
	EXPECT_EQ(arrivals(listener.answers.mid(2)), bothEnds);

	listener.answers.clear();
	transport.stop();
	// Long enough for a repeated goodbye or an announcement still pending from the start to show
	// up as an extra packet.
	QTest::qWait(1500);
	const QByteArray goodbye = answerPacket(expectedService(4460), 0, 0, true);
	EXPECT_EQ(listener.payloads(), QList<QByteArray>({goodbye, goodbye}));
	EXPECT_EQ(arrivals(listener.answers), bothEnds);
}

TEST_F(LanDiscovery, AnswersQueriesByUnicastOrMulticast)
{
	// A query from another port than 5353 is answered straight to it, with
	// its ID. (No other socket may share port 5353 yet: the query would go to
	// that one.)
	QUdpSocket legacy;
	ASSERT_TRUE(legacy.bind(QHostAddress(lanSecond), 0));
	const DnsService service = expectedService(servicePort);
	// The changed letter case in two of the names checks that matching ignores case, as DNS
	// requires.
	const QStringList names{QStringLiteral("_stagedeck._tcp.local"), QStringLiteral("_Services._DNS-SD._udp.local"),
				service.instanceName.toUpper(), service.hostName};
	quint16 id = 0x4240;
	// Each query gets its own ID, 0x4241 to 0x4244, so a late reply to one cannot pass for the
	// next. Whichever name is asked for, the same full set of records is expected.
	for (const QString &name : names) {
		SCOPED_TRACE(name.toStdString());
		legacy.writeDatagram(query(++id, name), QHostAddress(lanFirst), 5353);
		ASSERT_TRUE(QTest::qWaitFor([&] { return legacy.hasPendingDatagrams(); }, 2000));
		const QNetworkDatagram direct = legacy.receiveDatagram();
		EXPECT_EQ(direct.data(), answerPacket(service, 120, id, false));
		EXPECT_EQ(direct.senderPort(), 5353);
	}
	legacy.writeDatagram(query(++id, QStringLiteral("_http._tcp.local")), QHostAddress(lanFirst), 5353);
	QTest::qWait(300);
	EXPECT_FALSE(legacy.hasPendingDatagrams());

	// A multicast question from port 5353 is answered to the group, with ID 0.
	QTest::qWait(1200); // past the second announcement
	Listener listener;
	ASSERT_TRUE(listener.bound);
	listener.socket.writeDatagram(query(0x4343, QStringLiteral("_stagedeck._tcp.local")), mdnsGroup, 5353);
	// One answer is expected at each end of the pair. The extra wait afterwards would reveal a
	// third.
	ASSERT_TRUE(QTest::qWaitFor([&] { return listener.answers.size() == 2; }, 2000));
	QTest::qWait(200);
	const QByteArray answer = answerPacket(expectedService(servicePort), 120, 0, true);
	EXPECT_EQ(listener.payloads(), QList<QByteArray>({answer, answer}));
	EXPECT_EQ(arrivals(listener.answers), bothEnds);
	EXPECT_FALSE(legacy.hasPendingDatagrams());
}

// The new UTS namespace lasts beyond this test, so later tests in the same process see the last
// name set here. They read the host name when they run, so their expectations follow it.
TEST_F(LanDiscovery, NamesTheInstanceAfterTheComputer)
{
	// A host name of this process's own, so the computer's stays as it is.
	ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
	struct Naming {
		QByteArray machine;
		QString instance;
	};
	const std::vector<Naming> namings = {
		{"Studio-Mac.local", QStringLiteral("Tavren Studio-Mac 0f8fad5b")},
		{"studio", QStringLiteral("Tavren studio 0f8fad5b")},
		{"a-studio-computer-with-a-long-name.example.lan", QStringLiteral("Tavren a-studio-computer-with-a-long- 0f8fad5b")},
	};
	for (const Naming &naming : namings) {
		SCOPED_TRACE(naming.machine.toStdString());
		ASSERT_EQ(sethostname(naming.machine.constData(), size_t(naming.machine.size())), 0);
		DnsService service = expectedService(servicePort);
		// Confirms that Qt reports the new name, and in full. The instance name is then replaced
		// by the literal from the table, so the shortening is not checked against its own
		// calculation: the third name is cut after "long-", its 30th character.
		ASSERT_EQ(service.machineHostName, QString::fromLatin1(naming.machine));
		service.instanceName = naming.instance + QStringLiteral("._stagedeck._tcp.local");
		const QByteArray announcement = answerPacket(service, 120, 0, true);
		Listener listener;
		// Starting again makes the service pick up the new host name. Goodbyes or repeated
		// announcements may arrive as well, so the wait looks for the packet among all received.
		ASSERT_TRUE(transport.start(servicePort, testHelperID));
		EXPECT_TRUE(QTest::qWaitFor([&] { return listener.payloads().contains(announcement); }, 2000));
	}
}

namespace {

// Runs a program to its end while the service keeps answering.
QByteArray run(const QString &program, const QStringList &arguments, int ms)
{
	QProcess process;
	process.setProcessChannelMode(QProcess::MergedChannels);
	process.start(program, arguments);
	// The service answers from this thread's event loop, so blocking in waitForFinished for the
	// whole run would leave the program without a reply. After a time-out the program is killed,
	// and whatever it had printed is returned.
	if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms))
		process.kill();
	process.waitForFinished();
	return process.readAll();
}

} // namespace

TEST_F(LanDiscovery, GivesAPlainDnsResolverAWellFormedAnswer)
{
	const QString output = QString::fromUtf8(
		run(QStringLiteral("dig"),
		    {QStringLiteral("-p"), QStringLiteral("5353"), QStringLiteral("@") + lanFirst,
		     QStringLiteral("_stagedeck._tcp.local"), QStringLiteral("PTR"), QStringLiteral("+time=2"),
		     QStringLiteral("+tries=1")},
		    5000))
				     .simplified(); // dig's columns depend on the names' lengths
	SCOPED_TRACE(output.toStdString());
	// dig drops answers whose ID differs from its query's, so an answer at
	// all shows the ID came back.
	EXPECT_TRUE(output.contains(QStringLiteral("status: NOERROR")));
	// The semicolon closes dig's flag list, so this also rules out any further flag after "qr aa".
	EXPECT_TRUE(output.contains(QStringLiteral("flags: qr aa;")));
	// Two PTR, one SRV, one TXT and two A records.
	EXPECT_TRUE(output.contains(QStringLiteral("ANSWER: 6,")));
	EXPECT_FALSE(output.contains(QStringLiteral("malformed"), Qt::CaseInsensitive));
	// dig prints a space inside a name as \032. The second entry stops there because the
	// computer's name follows, and the SRV and TXT entries start at the fixed end of the instance
	// name for the same reason.
	const QStringList answers{
		QStringLiteral("_services._dns-sd._udp.local. 120 IN PTR _stagedeck._tcp.local."),
		QStringLiteral("_stagedeck._tcp.local. 120 IN PTR Tavren\\032"),
		QStringLiteral("0f8fad5b._stagedeck._tcp.local. 120 IN SRV 0 0 4456 tavren-0f8fad5b.local."),
		QStringLiteral("0f8fad5b._stagedeck._tcp.local. 120 IN TXT \"id=0f8fad5b-d9cb-469f-a165-70867728950e\" \"name=") +
			QSysInfo::machineHostName() + QStringLiteral("\" \"version=1\""),
		QStringLiteral("tavren-0f8fad5b.local. 120 IN A 10.77.0.1"),
		QStringLiteral("tavren-0f8fad5b.local. 120 IN A 10.77.0.2"),
	};
	for (const QString &answer : answers)
		EXPECT_TRUE(output.contains(answer)) << answer.toStdString();
}

TEST_F(LanDiscovery, IsFoundByADnsSdBrowserAndLeavesOnStop)
{
	QProcess browser;
	browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
	browser.start(QStringLiteral("/usr/bin/python3"),
		      {QStringLiteral(TRANSPORT_TEST_DIR "/dnssd-browse.py"), lanSecond, QStringLiteral("20")});
	QList<QJsonObject> events;
	// Reads the browser's output as one JSON object per line and compares only the latest event,
	// so an earlier one of the same name does not satisfy a later wait.
	const auto waitEvent = [&](const QString &name) {
		return QTest::qWaitFor(
			[&] {
				while (browser.canReadLine())
					events << QJsonDocument::fromJson(browser.readLine()).object();
				return !events.isEmpty() && events.last().value(QStringLiteral("event")) == name;
			},
			10000);
	};
	ASSERT_TRUE(waitEvent(QStringLiteral("added")));
	const DnsService service = expectedService(servicePort);
	// The browser reports names in full form, with the final dot that DnsService leaves out.
	const QJsonObject added{
		{QStringLiteral("event"), QStringLiteral("added")},
		{QStringLiteral("name"), service.instanceName + QLatin1Char('.')},
		{QStringLiteral("server"), service.hostName + QLatin1Char('.')},
		{QStringLiteral("port"), servicePort},
		{QStringLiteral("addresses"), QJsonArray{lanFirst, lanSecond}},
		{QStringLiteral("properties"),
		 QJsonObject{{QStringLiteral("id"), testHelperID},
			     {QStringLiteral("name"), QSysInfo::machineHostName()},
			     {QStringLiteral("version"), QStringLiteral("1")}}},
	};
	EXPECT_EQ(events.last(), added);

	// The browser runs in its own process and learns of the stop only through the network, so
	// "removed" shows that the goodbye was understood. It must then exit by itself.
	transport.stop();
	ASSERT_TRUE(waitEvent(QStringLiteral("removed")));
	EXPECT_EQ(events.last().value(QStringLiteral("name")), added.value(QStringLiteral("name")));
	EXPECT_TRUE(browser.waitForFinished(5000));
}
