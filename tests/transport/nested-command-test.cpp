// A command may open one of OBS's modal windows. Its nested event loop keeps
// serving the tablet's connection, the service's timers and deferred deletes
// while the command is still running.

#include "harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/socket.h>

#include <functional>
#include <iostream>
#include <vector>

namespace {

// Sends to the service for that long, as fast as the connection takes bytes
// (up to the cap), with the event loop served between sends; returns how many
// bytes the connection took.
qint64 flood(Client &tablet, int ms, qint64 cap)
{
	const QByteArray chunk(65536, 'x');
	const int descriptor = int(tablet.socket.socketDescriptor());
	qint64 taken = 0;
	QElapsedTimer clock;
	clock.start();
	while (clock.elapsed() < ms && taken < cap) {
		const ssize_t sent =
			::send(descriptor, chunk.constData(), size_t(chunk.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (sent > 0)
			taken += sent;
		QCoreApplication::processEvents();
	}
	return taken;
}

struct NestedCase {
	const char *name;
	int runMs; // how long the command keeps its nested event loop running
	// What happens 100 ms into the command, inside its nested event loop.
	std::function<void(Client &tablet, Transport &service)> during;
	bool answered; // the tablet receives the command's reply
};

std::vector<NestedCase> cases()
{
	return {
		{"TabletClosesItsConnection", 500, [](Client &tablet, Transport &) { tablet.socket.disconnectFromHost(); },
		 false},
		{"TabletResetsItsConnection", 500, [](Client &tablet, Transport &) { tablet.socket.abort(); }, false},
		{"ServiceRestarts", 500,
		 [](Client &, Transport &service) { ASSERT_TRUE(service.start(servicePort, testHelperID)); }, false},
		{"TabletSendsAnotherRequest", 500,
		 [](Client &tablet, Transport &) { tablet.send(command("{\"action\":\"second\"}")); }, true},
		// What a tablet sends after its request may wait in the kernel's
		// socket buffers (a few MB at most), never in the service, for as
		// long as the command runs.
		{"TabletKeepsSendingWhileTheCommandRuns", 1500,
		 [](Client &tablet, Transport &) {
			 const qint64 taken = flood(tablet, 1000, qint64(64) << 20);
			 std::cout << "[ MEASURE  ] the connection took " << taken << " bytes in 1 s" << std::endl;
			 EXPECT_LT(taken, qint64(16) << 20);
		 },
		 true},
		// The limit for connections that never complete a request is not one
		// for a command that takes long.
		// (Past the latest moment a coarse 10 s timer may fire.)
		{"TenSecondLimitPasses", 11500, [](Client &, Transport &) {}, true},
	};
}

void PrintTo(const NestedCase &test, std::ostream *out)
{
	*out << test.name;
}

class NestedCommand : public ServiceTest, public ::testing::WithParamInterface<NestedCase> {};

} // namespace

TEST_P(NestedCommand, RepliesOnlyOnALiveConnectionThatIsStillOurs)
{
	const NestedCase &test = GetParam();
	Client tablet;
	transport.commandHandler = [&](const QJsonObject &object) {
		commands << object;
		QEventLoop modal;
		QTimer::singleShot(100, &modal, [&] { test.during(tablet, transport); });
		QTimer::singleShot(test.runMs, Qt::PreciseTimer, &modal, &QEventLoop::quit);
		modal.exec();
		return QJsonObject{{QStringLiteral("ok"), true}};
	};

	QElapsedTimer clock;
	clock.start();
	tablet.send(command("{\"action\":\"record\"}"));
	ASSERT_TRUE(QTest::qWaitFor([&] { return !commands.isEmpty(); }, 3000));
	ASSERT_TRUE(tablet.waitClosed(test.runMs + 5000));
	QTest::qWait(200);

	EXPECT_EQ(commands.size(), 1) << "only the first request of a connection is read";
	if (test.answered) {
		EXPECT_EQ(tablet.received, httpReply(200, "{\"ok\":true}"));
		EXPECT_GE(clock.elapsed(), test.runMs - 100);
	} else {
		EXPECT_TRUE(tablet.received.isEmpty());
	}

	Client next;
	EXPECT_TRUE(next.exchange("GET /health HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 OK\r\n"))
		<< "the service goes on serving";
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedCommand, ::testing::ValuesIn(cases()),
			 [](const auto &p) { return std::string(p.param.name); });
