#include "harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace {

using EventStream = ServiceTest;

const QByteArray eventsRequest = "GET /events HTTP/1.1\r\n\r\n";

QJsonObject object(const QByteArray &json)
{
	return QJsonDocument::fromJson(json).object();
}

// The data line of the last complete frame of a stream.
QJsonObject lastData(const QByteArray &received)
{
	const qsizetype end = received.lastIndexOf("\n\n");
	const qsizetype start = received.lastIndexOf("\ndata: ", end) + 7;
	return object(received.mid(start, end - start));
}

struct Rewrite {
	const char *url;
	const char *expected; // with HOST standing for the tablet's address
};

// Every text below is placed under "url", "ndiURL" and "name", inside an
// object inside an array, and as a bare array element.
const std::vector<Rewrite> rewrites = {
	{"127.0.0.1:5961", "HOST:5961"},
	{"127.250.3.4:80/path", "HOST:80/path"},
	{"localhost:5961", "HOST:5961"},
	{"LocalHost:5961", "HOST:5961"},
	{"[::1]:5961", "HOST:5961"},
	{"127.0.0.1", "127.0.0.1"},
	{"localhost", "localhost"},
	{"10.0.0.5:5961", "10.0.0.5:5961"},
	{"http://127.0.0.1:5961", "http://127.0.0.1:5961"},
	{"127.0.0.1234:5961", "127.0.0.1234:5961"},
	{"localhost.lan:5961", "localhost.lan:5961"},
	{"[::2]:5961", "[::2]:5961"},
};

QJsonObject rewriteDocument(bool rewritten, const QString &host)
{
	QJsonArray sources;
	QJsonArray bare;
	for (const Rewrite &row : rewrites) {
		const QString url = QString::fromUtf8(row.url);
		const QString out = rewritten ? QString::fromUtf8(row.expected).replace(QStringLiteral("HOST"), host) : url;
		sources.append(QJsonObject{{QStringLiteral("url"), out}, {QStringLiteral("ndiURL"), out}, {QStringLiteral("name"), url}});
		bare.append(url);
	}
	const QString nestedURL = rewritten ? host + QStringLiteral(":1") : QStringLiteral("localhost:1");
	return {
		{QStringLiteral("sources"), sources},
		{QStringLiteral("bare"), bare},
		{QStringLiteral("url"), QJsonObject{{QStringLiteral("url"), nestedURL}}},
		{QStringLiteral("ndiURL"), 5961},
		{QStringLiteral("ndiSources"),
		 QJsonArray{QJsonArray{QJsonObject{{QStringLiteral("url"), nestedURL}, {QStringLiteral("count"), 2}}}}},
	};
}

// A socket that connects and then never reads, with a small receive buffer
// so that the service's queue builds up quickly.
class StalledReader {
public:
	StalledReader()
	{
		fd = ::socket(AF_INET, SOCK_STREAM, 0);
		int small = 4096;
		::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_port = htons(servicePort);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
		::send(fd, eventsRequest.constData(), size_t(eventsRequest.size()), 0);
		::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
	}
	~StalledReader() { ::close(fd); }

	// Reads until the service closes the connection, keeping its event loop
	// going and calling `meanwhile` every few milliseconds; false on time-out.
	bool drain(int ms, const std::function<void()> &meanwhile)
	{
		QElapsedTimer clock;
		clock.start();
		// Small reads, so that the service's queue shrinks step by step.
		char chunk[32768];
		while (clock.elapsed() < ms) {
			const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
			if (count == 0)
				return true;
			if (count > 0)
				received.append(chunk, int(count));
			QTest::qWait(1);
			meanwhile();
		}
		return false;
	}

	int fd = -1;
	bool connected = false;
	QByteArray received;
};

} // namespace

TEST_F(EventStream, OpensWithTheStateAndFramesEveryPublication)
{
	state = {{QStringLiteral("obsConnected"), true}, {QStringLiteral("programScene"), QStringLiteral("Cam 1")}};
	Client client;
	client.send(eventsRequest);
	ASSERT_TRUE(client.waitReceived("\n\n", 3000));
	EXPECT_EQ(client.received, streamHead + "event: state\ndata: {\"obsConnected\":true,\"programScene\":\"Cam 1\"}\n\n");

	// What a tablet sends on its stream is read and has no effect.
	client.send("GET /health HTTP/1.1\r\n\r\nPOST /command HTTP/1.1\r\n\r\n");
	QTest::qWait(100);
	client.received.clear();

	const QJsonObject meters{{QStringLiteral("inputs"),
				  QJsonArray{QJsonObject{{QStringLiteral("inputName"), QStringLiteral("Mic")},
							 {QStringLiteral("inputLevelsMul"), QJsonArray{0.5, 1.25}}}}}};
	transport.publish("meters", meters);
	transport.publish("state", {{QStringLiteral("obsConnected"), false}});
	ASSERT_TRUE(client.waitReceived("obsConnected"));
	EXPECT_EQ(client.received, "event: meters\ndata: {\"inputs\":[{\"inputLevelsMul\":[0.5,1.25],\"inputName\":\"Mic\"}]}\n\n"
				   "event: state\ndata: {\"obsConnected\":false}\n\n");
	EXPECT_TRUE(client.open());
	EXPECT_TRUE(commands.isEmpty());

	transport.stop();
	EXPECT_TRUE(client.waitClosed());
	EXPECT_TRUE(client.received.endsWith("{\"obsConnected\":false}\n\n"));
}

TEST_F(EventStream, RewritesLoopbackAddressesForEachTablet)
{
	state = rewriteDocument(false, {});
	const QStringList hosts{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
	std::vector<std::unique_ptr<Client>> streams;
	for (const QString &host : hosts) {
		streams.push_back(std::make_unique<Client>(host));
		streams.back()->send(eventsRequest);
	}
	Client snapshot(QStringLiteral("127.0.0.2"));
	const QByteArray reply = snapshot.exchange("GET /state HTTP/1.1\r\n\r\n");
	EXPECT_EQ(object(reply.mid(reply.indexOf("\r\n\r\n") + 4)), rewriteDocument(true, QStringLiteral("127.0.0.2")));

	for (size_t i = 0; i < streams.size(); ++i) {
		ASSERT_TRUE(streams[i]->waitReceived("\n\n"));
		EXPECT_EQ(lastData(streams[i]->received), rewriteDocument(true, hosts[int(i)]));
		streams[i]->received.clear();
	}
	transport.publish("state", rewriteDocument(false, {}));
	for (size_t i = 0; i < streams.size(); ++i) {
		ASSERT_TRUE(streams[i]->waitReceived("\n\n"));
		EXPECT_EQ(lastData(streams[i]->received), rewriteDocument(true, hosts[int(i)]));
	}
}

TEST_F(EventStream, ClosesAStalledTabletAndKeepsServingTheOthers)
{
	StalledReader stalled;
	ASSERT_TRUE(stalled.connected);
	Client reader;
	reader.send(eventsRequest);
	ASSERT_TRUE(reader.waitReceived("event: state"));

	const QJsonObject big{{QStringLiteral("blob"), QString(200000, QLatin1Char('x'))}};
	const int publications = 60;
	for (int i = 0; i < publications; ++i) {
		transport.publish("state", big);
		QTest::qWait(5);
	}
	ASSERT_TRUE(QTest::qWaitFor([&] { return reader.received.count("event: state") == publications + 1; }, 10000));
	EXPECT_TRUE(reader.open());

	// Once it is closing, the stalled stream gets nothing more, even when it
	// reads again and its queue shrinks.
	const QJsonObject meters{{QStringLiteral("inputs"), QJsonArray()}};
	ASSERT_TRUE(stalled.drain(10000, [&] { transport.publish("meters", meters); })) << "the stalled stream was not closed";
	const int delivered = int(stalled.received.count("event: state"));
	EXPECT_GT(delivered, 1);
	EXPECT_LT(delivered, publications);
	EXPECT_TRUE(stalled.received.endsWith("\"}\n\n"));
	EXPECT_FALSE(stalled.received.contains("event: meters"));
	EXPECT_TRUE(reader.waitReceived("event: meters"));

	// The closed stream no longer counts; the other one still receives.
	transport.publish("state", state);
	EXPECT_TRUE(reader.waitReceived("{\"obsConnected\":true}\n\n"));
}
