// A reply written while the tablet is still sending: the tablet reads the
// whole reply and then an orderly end of stream, never a reset, and one that
// never stops sending is cut off within a few seconds without the service
// holding what it sent.

#include "harness.h"
#include "raw-tablet.h"
#include "tablet-transport-wire.h"

#include <QFile>

#include <iostream>

namespace {

const QByteArray healthBody = "{\"helperID\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"service\":\"Tavren\",\"version\":2}";
const QByteArray tooLarge = "{\"error\":\"Request too large\"}";

struct ClosingCase {
	const char *name;
	QByteArray request;
	qint64 filler;    // bytes sent after the request
	int fillerAfterMs; // and how long after it
	QByteArray reply;
};

void PrintTo(const ClosingCase &test, std::ostream *out)
{
	*out << test.name;
}

std::vector<ClosingCase> closingCases()
{
	return {
		{"HeadOf70kB", "GET /" + QByteArray(69995, 'a'), 0, 0, httpReply(413, tooLarge)},
		{"HeadOf1MB", "GET /" + QByteArray(999995, 'a'), 0, 0, httpReply(413, tooLarge)},
		// Refused as soon as the head is in, while the body is on its way.
		{"BodyOf200kB", "POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 200000\r\n\r\n",
		 200000, 200, httpReply(400, "{}")},
		// Read together, the request and what follows it pass the limit.
		{"RequestFollowedBy200kB", "GET /health HTTP/1.1\r\n\r\n", 200000, 0, httpReply(413, tooLarge)},
	};
}

class ClosingWhileTheTabletSends : public ServiceTest, public ::testing::WithParamInterface<ClosingCase> {};
using TabletThatKeepsSending = ServiceTest;

double residentMegabytes()
{
	QFile status(QStringLiteral("/proc/self/status"));
	if (!status.open(QIODevice::ReadOnly))
		return -1;
	for (const QByteArray &line : status.readAll().split('\n')) {
		if (line.startsWith("VmRSS:"))
			return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
	}
	return -1;
}

} // namespace

// A connection closes at once only when its request is known to be all the
// tablet sent.
TEST(HttpRequestEnd, TellsWhetherTheTabletMayStillBeSending)
{
	const QByteArray health = "GET /health HTTP/1.1\r\n\r\n";
	const QByteArray typed = post("/command", "Content-Type: application/json\r\n", "{}");
	const QByteArray untyped = post("/command", "", "{}");
	const struct {
		const char *label;
		QByteArray buffer;
		bool unread;
	} cases[] = {
		{"exactly one request", health, false},
		{"a command with its body", typed, false},
		{"more behind the request", health + "GET", true},
		{"refused once whole (403)", untyped, false},
		{"refused once whole, more behind it", untyped + "x", true},
		{"refused on its request line", "GET / HTTP/1.0\r\n\r\n", true},
		{"refused on its head, body unread", "POST /command HTTP/1.1\r\nContent-Length: 48001\r\n\r\n", true},
		{"over the limit", QByteArray(65537, 'a'), true},
	};
	for (const auto &test : cases) {
		const HttpRequest request = readRequest(test.buffer);
		ASSERT_NE(request.state, HttpRequest::State::Waiting) << test.label;
		EXPECT_EQ(requestLeavesBytesUnread(request, test.buffer.size()), test.unread) << test.label;
	}
}

TEST_P(ClosingWhileTheTabletSends, TheWholeReplyArrivesThenAnOrderlyEnd)
{
	const ClosingCase &test = GetParam();
	const RawOutcome outcome = rawTalk(servicePort, {test.request, test.filler, 0, 10000, test.fillerAfterMs});
	ASSERT_TRUE(outcome.connected);
	EXPECT_EQ(outcome.received, test.reply);
	// A reset reads as ECONNRESET (104), or as EPIPE (32) once the service's
	// end of stream had arrived.
	EXPECT_TRUE(outcome.ended);
	EXPECT_EQ(outcome.readError, 0);
	EXPECT_EQ(outcome.sendError, 0);
	EXPECT_EQ(outcome.sent, test.request.size() + test.filler);
	EXPECT_TRUE(commands.isEmpty());

	Client next;
	EXPECT_EQ(next.exchange("GET /health HTTP/1.1\r\n\r\n"), httpReply(200, healthBody));
}

INSTANTIATE_TEST_SUITE_P(Requests, ClosingWhileTheTabletSends, ::testing::ValuesIn(closingCases()),
			 [](const auto &p) { return std::string(p.param.name); });

// Fast, the tablet runs through the bytes the service drops after a reply;
// slowly, through the time it waits for them.
TEST_F(TabletThatKeepsSending, IsCutOffWithinTheBoundsOfWhatIsDropped)
{
	struct Pace {
		const char *name;
		qint64 rate; // bytes a second, 0 as fast as the connection takes them
		qint64 beforeMs, afterMs; // when the service must have cut it off
		qint64 taken; // what the connection must have taken at least
	};
	for (const Pace pace : {Pace{"fast", 0, 0, 3000, qint64(1) << 20}, Pace{"slow", 100000, 4500, 8000, 0}}) {
		SCOPED_TRACE(pace.name);
		const double before = residentMegabytes();
		const RawOutcome outcome = rawTalk(servicePort, {"GET /" + QByteArray(70000, 'a'), -1, pace.rate, 15000, 0, true});
		const double after = residentMegabytes();
		std::cout << "[ MEASURE  ] " << pace.name << ": cut off after " << outcome.sendErrorMs << " ms and "
			  << outcome.sent << " bytes; resident memory " << before << " MB, then " << after << " MB"
			  << std::endl;
		EXPECT_EQ(outcome.received, httpReply(413, tooLarge));
		EXPECT_TRUE(outcome.ended) << "the reply's end came before the cut";
		EXPECT_NE(outcome.sendError, 0) << "never cut off";
		EXPECT_GE(outcome.sendErrorMs, pace.beforeMs);
		EXPECT_LT(outcome.sendErrorMs, pace.afterMs);
		EXPECT_GE(outcome.sent, pace.taken);
		EXPECT_LT(after - before, 8.0) << "the service kept what the tablet sent";
	}
	Client next;
	EXPECT_EQ(next.exchange("GET /health HTTP/1.1\r\n\r\n"), httpReply(200, healthBody));
}
