/*
 * Drives a running service over real TCP connections and compares its replies byte for byte. Most
 * tests use the shared fixture, whose handler records each command, so they can check both what
 * the tablet reads and what reached the handler. They cover the parsing of requests, whole or in
 * pieces, the limits on size, connections and time, and repeated starts and stops. The port tests
 * create their own Transport, because they must occupy a port before it starts. Client and service
 * take turns through the event loop, so a test has to wait or process events before it sees an
 * effect.
 */
#include "harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QUdpSocket>

#include <ctime>
#include <iostream>
#include <vector>

namespace {

// The keys are in alphabetical order because QJsonObject sorts them, and the replies are compared
// as exact bytes.
const QByteArray health = "{\"helperID\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"service\":\"Tavren\",\"version\":2}";
const QByteArray forbidden = "{\"error\":\"Use the Tavren app to control OBS\"}";
const QByteArray invalid = "{\"error\":\"Invalid command\"}";
const QByteArray notFound = "{\"error\":\"Not found\"}";

struct Exchange {
	const char *label;
	QByteArray request;
	int status;
	QByteArray body;
};

using HttpService = ServiceTest;

// Counts only the CPU time of the calling thread, so waiting and other processes do not distort
// the measurement. The test's own sending is included.
double threadCpuSeconds()
{
	timespec now{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

TEST_F(HttpService, AnswersEveryKindOfRequestExactlyAndCloses)
{
	// Set before the first request, since the fixture's stateProvider returns this member when the
	// service asks for the state.
	state = {{QStringLiteral("programScene"), QStringLiteral("Cam 1")}};
	// The rows also fix the order of the checks. A POST without the JSON type gets 403 even for
	// /health, while the same path with the type gets 404, so the type is judged before the path.
	// A malformed head gives 400 with an empty object, and a body that is not a JSON object gives
	// 400 with a message. The command {} is valid: its missing action is an undefined value, which
	// QJsonObject leaves out of the reply.
	const std::vector<Exchange> exchanges = {
		{"health without header lines", "GET /health HTTP/1.1\r\n\r\n", 200, health},
		{"health with headers", "GET /health HTTP/1.1\r\nHost: studio\r\nAccept:*/*\r\n\r\n", 200, health},
		{"request line trimmed", " GET /health HTTP/1.1 \r\n\r\n", 200, health},
		{"state", "GET /state HTTP/1.1\r\n\r\n", 200, "{\"programScene\":\"Cam 1\"}"},
		{"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", 400, "{}"},
		{"lower-case version", "GET /health http/1.1\r\n\r\n", 400, "{}"},
		{"two spaces", "GET  /health HTTP/1.1\r\n\r\n", 400, "{}"},
		{"fourth part", "GET /health HTTP/1.1 extra\r\n\r\n", 400, "{}"},
		{"empty request line", "\r\n\r\n", 400, "{}"},
		{"header without colon", "GET /health HTTP/1.1\r\nHost\r\n\r\n", 400, "{}"},
		{"header starting with colon", "GET /health HTTP/1.1\r\n: value\r\n\r\n", 400, "{}"},
		{"header given twice", "GET /health HTTP/1.1\r\nHost: a\r\n host : b\r\n\r\n", 400, "{}"},
		{"content length too large", "GET /health HTTP/1.1\r\nContent-Length: 48001\r\n\r\n", 400, "{}"},
		{"content length empty", "GET /health HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, "{}"},
		{"content length not a number", "GET /health HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, "{}"},
		{"content length negative", "GET /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "{}"},
		{"transfer encoding", "GET /health HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400, "{}"},
		{"post as text", post("/command", "Content-Type: text/plain\r\n", "{}"), 403, forbidden},
		{"post without type", post("/command", "", "{}"), 403, forbidden},
		{"post with origin", post("/command", "Content-Type: application/json\r\nOrigin: null\r\n", "{}"), 403,
		 forbidden},
		{"post elsewhere as text", post("/health", "", ""), 403, forbidden},
		{"command", command("{\"action\":\"ping\"}"), 200, "{\"action\":\"ping\",\"ok\":true}"},
		{"command with type parameters",
		 post("/command", "Content-Type: Application/JSON; charset=utf-8\r\n", "{\"action\":\"ping\"}"), 200,
		 "{\"action\":\"ping\",\"ok\":true}"},
		{"bytes past the body ignored",
		 "POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}]]", 200,
		 "{\"ok\":true}"},
		{"refused command", command("{\"action\":\"fail\"}"), 400, "{\"error\":\"Wähle eine OBS-Szene\"}"},
		{"command without body",
		 "POST /command HTTP/1.1\r\nContent-Type: application/json\r\n\r\n", 400, invalid},
		{"command array", command("[{\"action\":\"ping\"}]"), 400, invalid},
		{"command not JSON", command("{action:ping}"), 400, invalid},
		{"command string", command("\"ping\""), 400, invalid},
		{"lower-case method", "get /health HTTP/1.1\r\n\r\n", 404, notFound},
		{"query string", "GET /state?full=1 HTTP/1.1\r\n\r\n", 404, notFound},
		{"trailing slash", "GET /health/ HTTP/1.1\r\n\r\n", 404, notFound},
		{"other method", "DELETE /state HTTP/1.1\r\n\r\n", 404, notFound},
		{"post to health", post("/health", "Content-Type: application/json\r\n", ""), 404, notFound},
		{"get command", "GET /command HTTP/1.1\r\n\r\n", 404, notFound},
	};
	for (const Exchange &exchange : exchanges) {
		SCOPED_TRACE(exchange.label);
		// The service closes after its reply, so each row needs a connection of its own.
		Client client;
		EXPECT_EQ(client.exchange(exchange.request), httpReply(exchange.status, exchange.body));
		EXPECT_FALSE(client.open());
	}
	// Only the well-formed commands reached the handler, each once.
	ASSERT_EQ(commands.size(), 4);
	// The fixture's handler records a command before it throws, so the refused one is the last of
	// the four, after two pings and the empty object.
	EXPECT_EQ(commands[3].value(QStringLiteral("action")), QStringLiteral("fail"));
}

TEST_F(HttpService, AnswersARequestArrivingInPiecesOnce)
{
	const QByteArray request = command("{\"action\":\"pieces\"}");
	// Between them, these sizes split the head's end at every place.
	for (const qsizetype piece : {1, 2, 3, 5}) {
		Client client;
		for (qsizetype at = 0; at < request.size(); at += piece) {
			// mid() returns just what is left when the last piece is shorter than the step.
			client.send(request.mid(at, piece));
			// Running the event loop between the pieces lets the service read them one at a time
			// instead of finding them joined in its buffer.
			QTest::qWait(2);
		}
		ASSERT_TRUE(client.waitClosed());
		EXPECT_EQ(client.received, httpReply(200, "{\"action\":\"pieces\",\"ok\":true}")) << piece;
	}
	// One command for each of the four piece sizes, so no partial body reached the handler and no
	// request was run twice.
	EXPECT_EQ(commands.size(), 4);
}

// However much of its request a tablet has sent, a further piece costs the
// service little: the head is not parsed again for each piece of the body.
TEST_F(HttpService, ReadsARequestInTinyPiecesWithoutParsingItAgainEachTime)
{
	QByteArray head = "POST /command HTTP/1.1\r\nContent-Type: application/json\r\n";
	// Numbered names keep the header lines distinct, because a header given twice is refused with
	// 400. The 16000 bytes make parsing expensive yet stay well below the limit of 65536.
	for (int i = 0; head.size() < 16000; i++)
		head += "X" + QByteArray::number(i) + ":1\r\n";
	const QByteArray body = "{\"action\":\"trickle\",\"pad\":\"" + QByteArray(3000, 'x') + "\"}";
	Client client;
	client.send(head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
	// Lets the service take in the head before the clock is read, so that its one necessary parse
	// is not measured.
	QTest::qWait(50);
	const double start = threadCpuSeconds();
	for (const char byte : body) {
		client.send(QByteArray(1, byte));
		// Without this the bytes would pile up in the socket and arrive as a few large pieces, and
		// the test would measure nothing.
		QCoreApplication::processEvents();
	}
	const double spent = threadCpuSeconds() - start;
	std::cout << "[ MEASURE  ] " << body.size() << " one-byte pieces after a " << head.size()
		  << "-byte head: " << spent << " s of CPU" << std::endl;
	ASSERT_TRUE(client.waitClosed());
	EXPECT_EQ(client.received, httpReply(200, "{\"action\":\"trickle\",\"ok\":true}"));
	// Parsing the head once takes about 1 ms: for each piece, that would be
	// several seconds.
	EXPECT_LT(spent, 0.5);
}

TEST_F(HttpService, WaitsForTheWholeDeclaredBody)
{
	const QByteArray prefix = "{\"action\":\"large\",\"pad\":\"";
	// The 2 stands for the closing quote and brace. With a prefix of 25 bytes, 47973 letters bring
	// the body to exactly 48000, the largest length accepted: a declared 48001 is refused in the
	// table above.
	const QByteArray body = prefix + QByteArray(48000 - prefix.size() - 2, 'x') + "\"}";
	ASSERT_EQ(body.size(), 48000);
	const QByteArray request = command(body);
	Client client;
	// Holds back only the final brace, so the head is complete and the body is one byte short.
	client.send(request.chopped(1));
	QTest::qWait(300);
	EXPECT_TRUE(client.open());
	EXPECT_TRUE(client.received.isEmpty());
	EXPECT_TRUE(commands.isEmpty());
	// The missing byte completes the body, and the same connection now gets its reply.
	EXPECT_EQ(client.exchange(request.right(1)), httpReply(200, "{\"action\":\"large\",\"ok\":true}"));
}

TEST_F(HttpService, RefusesMoreThan65536BytesWithoutARequest)
{
	Client client;
	// Exactly the limit, without the blank line that would end a head. The service must go on
	// waiting here, and only byte 65537 brings the refusal.
	client.send(QByteArray(65536, 'a'));
	QTest::qWait(300);
	EXPECT_TRUE(client.open());
	EXPECT_TRUE(client.received.isEmpty());
	EXPECT_EQ(client.exchange("a"), httpReply(413, "{\"error\":\"Request too large\"}"));
}

TEST_F(HttpService, AnswersOnlyTheFirstRequestOfAConnection)
{
	Client client;
	// Both requests are sent in one write, so the second is probably in the buffer when the first
	// is answered. It must be dropped and not run.
	EXPECT_EQ(client.exchange("GET /health HTTP/1.1\r\n\r\n" + command("{\"action\":\"second\"}")),
		  httpReply(200, health));
	EXPECT_TRUE(commands.isEmpty());
}

TEST_F(HttpService, AcceptsAtMostTwentyConnections)
{
	// Held by pointer because a Client cannot be moved: it owns a QTcpSocket, and its readyRead
	// handler captures this.
	std::vector<std::unique_ptr<Client>> open;
	// Two event streams and 18 silent connections make twenty, which shows that streams count
	// towards the limit too.
	for (int i = 0; i < 2; ++i) {
		open.push_back(std::make_unique<Client>());
		open.back()->send("GET /events HTTP/1.1\r\n\r\n");
		ASSERT_TRUE(open.back()->waitReceived("event: state"));
	}
	for (int i = 0; i < 18; ++i)
		open.push_back(std::make_unique<Client>());
	QTest::qWait(200);

	Client refused;
	// The connection over the limit is closed without a single byte, not even an error reply.
	EXPECT_EQ(refused.exchange("GET /health HTTP/1.1\r\n\r\n"), QByteArray());
	for (const auto &client : open)
		EXPECT_TRUE(client->open());

	// The last of the silent connections goes, which must free its place for a new one.
	open.back()->socket.disconnectFromHost();
	QTest::qWait(200);
	Client accepted;
	EXPECT_EQ(accepted.exchange("GET /health HTTP/1.1\r\n\r\n"), httpReply(200, health));
}

// A connection that sent nothing and one that stopped within its request line are both closed
// without a reply, while an event stream outlives the same span.
TEST_F(HttpService, ClosesUnfinishedRequestsAfterTenSecondsAndKeepsStreams)
{
	// Both timers start together here: the heartbeat's with the service, the
	// idle connections' at acceptance.
	QElapsedTimer clock;
	clock.start();
	Client stream;
	stream.send("GET /events HTTP/1.1\r\n\r\n");
	Client silent;
	Client partial;
	partial.send("GET /hea");
	ASSERT_TRUE(stream.waitReceived("event: state"));

	ASSERT_TRUE(silent.waitClosed(12000));
	// Opened right after the silent one, so it needs only a short further wait.
	ASSERT_TRUE(partial.waitClosed(2000));
	// Leaves half a second below the ten seconds for timers that fire a little early.
	EXPECT_GE(clock.elapsed(), 9500);
	EXPECT_TRUE(silent.received.isEmpty());
	EXPECT_TRUE(partial.received.isEmpty());

	ASSERT_TRUE(stream.waitReceived(": heartbeat\n\n", 2000));
	// The blank line in front belongs to the message before it, so the heartbeat did not land
	// inside an event.
	EXPECT_TRUE(stream.received.endsWith("\n\n: heartbeat\n\n"));
	EXPECT_TRUE(stream.open());
}

TEST_F(HttpService, StartAndStopCanBeRepeated)
{
	Client stream;
	stream.send("GET /events HTTP/1.1\r\n\r\n");
	ASSERT_TRUE(stream.waitReceived("event: state"));

	// Starts the running service again without a stop. The old stream must end and the same port
	// must be free to listen on at once.
	ASSERT_TRUE(transport.start(servicePort, testHelperID));
	EXPECT_TRUE(stream.waitClosed());
	EXPECT_TRUE(transport.error().isEmpty());
	Client again;
	EXPECT_EQ(again.exchange("GET /health HTTP/1.1\r\n\r\n"), httpReply(200, health));

	transport.stop();
	// A second stop, like the stop below of a Transport that was never started, must do no harm.
	transport.stop();
	Client refused;
	EXPECT_FALSE(refused.open());

	Transport never;
	never.stop();
}

TEST(HttpPorts, ReportsATakenPortAndRecovers)
{
	if (!insideNamespace())
		GTEST_SKIP() << "run through scripts/netns-run";
	QTcpServer other;
	// Holds the port for the whole test, so the first start fails and the later one needs another
	// port.
	ASSERT_TRUE(other.listen(QHostAddress::AnyIPv4, 4457));
	Transport transport;
	EXPECT_FALSE(transport.start(4457, testHelperID));
	EXPECT_EQ(transport.error(), QStringLiteral("Cannot listen on port 4457: The bound address is already in use. "
						    "Quit the old Tavren Server or choose a free port."));
	// The same object must start after a failure, and the old error text must be gone.
	EXPECT_TRUE(transport.start(4458, testHelperID));
	EXPECT_TRUE(transport.error().isEmpty());
}

TEST(HttpPorts, RunsWithoutDiscoveryWhenItsPortIsTaken)
{
	if (!insideNamespace())
		GTEST_SKIP() << "run through scripts/netns-run";
	QUdpSocket other;
	// DontShareAddress keeps any other socket from binding the mDNS port, even one that asks to
	// share it.
	ASSERT_TRUE(other.bind(QHostAddress::AnyIPv4, 5353, QUdpSocket::DontShareAddress));
	Transport transport;
	transport.stateProvider = [] { return QJsonObject(); };
	// Losing discovery is not fatal: start succeeds and error() carries a warning. A caller
	// therefore cannot take a non-empty error() as a sign that the service is down.
	EXPECT_TRUE(transport.start(servicePort, testHelperID));
	EXPECT_TRUE(transport.error().startsWith(
		QStringLiteral("The connection server is ready, but Bonjour discovery is unavailable. "
			       "Use the QR code or address. ")))
		<< transport.error().toStdString();
	EXPECT_GT(transport.error().size(), 95);
	Client client;
	EXPECT_EQ(client.exchange("GET /state HTTP/1.1\r\n\r\n"), httpReply(200, "{}"));
}
