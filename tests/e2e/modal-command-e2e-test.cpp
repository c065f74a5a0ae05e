// OBS opens its modal "Bad File Path" box inside a tablet's "record" command
// when the recording folder is missing. The box's event loop keeps serving
// the tablet service meanwhile: neither the service's 10 s limit for
// connections nor the tablet closing its connection may harm the command that
// is still running, and OBS goes on running after the user dismissed the box.

#include "obs-session.h"
#include "raw-tablet.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>

#include <future>

using namespace e2e;

namespace {

constexpr quint16 tabletPort = 4456;

const QJsonObject recordOn{{"action", "record"}, {"enabled", true}};

class ModalCommandE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ObsOptions options;
		options.studioMode = true;
		obs = new ObsSession(options);
		ASSERT_TRUE(obs->start()) << obs->logTail().toStdString();
		ASSERT_TRUE(QDir(obs->recordingDir()).removeRecursively());
		const TabletClient tablet(tabletPort);
		ASSERT_TRUE(waitUntil([&] { return tablet.get("/state").json()["studioMode"] == QJsonValue(true); }, 10000));
	}
	static void TearDownTestSuite() { delete obs; }

	// Waits until OBS shows its box for the missing recording folder.
	static bool badPathBoxOpen(int timeoutMs = 10000)
	{
		return waitUntil([] { return obs->helper("modal")["title"] == QJsonValue("Bad File Path"); }, timeoutMs);
	}

	// Runs the event loop for that long, so the service and the test's
	// sockets are served meanwhile.
	static void pass(int milliseconds)
	{
		waitUntil([] { return false; }, milliseconds);
	}

	// OBS survived the box: it runs, serves tablets and reports no recording.
	void expectObsServing() const
	{
		pass(1000);
		ASSERT_TRUE(obs->running()) << obs->logTail().toStdString();
		EXPECT_EQ(tablet.get("/health").status, 200);
		EXPECT_EQ(tablet.get("/state").json()["recording"], QJsonValue(false));
		EXPECT_EQ(obs->helper("modal")["open"], QJsonValue(false));
	}

	static inline ObsSession *obs = nullptr;
	const TabletClient tablet{tabletPort};
};

} // namespace

TEST_F(ModalCommandE2E, BoxKeptOpenPastTheTenSecondLimitThenTheCommandIsAnswered)
{
	PendingCommand command(tabletPort, recordOn);
	ASSERT_TRUE(badPathBoxOpen()) << obs->logTail().toStdString();
	EXPECT_EQ(tablet.get("/health").status, 200) << "the service is served while the box is open";

	pass(12000);
	EXPECT_FALSE(command.finished()) << "the 10 s limit spares a connection whose command runs";
	ASSERT_EQ(obs->helper("dismiss")["ok"], QJsonValue(true));

	ASSERT_TRUE(waitUntil([&] { return command.finished(); }, 10000));
	const HttpReply reply = command.reply();
	EXPECT_EQ(reply.status, 200) << reply.error.toStdString();
	EXPECT_EQ(reply.json(), QJsonObject({{"ok", true}}));
	expectObsServing();
}

TEST_F(ModalCommandE2E, TabletClosesWhileTheBoxIsOpen)
{
	PendingCommand command(tabletPort, recordOn);
	ASSERT_TRUE(badPathBoxOpen()) << obs->logTail().toStdString();
	pass(2000);
	command.close();
	pass(1000);
	ASSERT_EQ(obs->helper("dismiss")["ok"], QJsonValue(true));
	expectObsServing();
}

// What the tablet sends behind its request waits unread while the box is
// open; once the command ends, the tablet still reads the whole reply and then
// an orderly end of stream, not a reset.
TEST_F(ModalCommandE2E, TabletStillSendingReadsTheReplyThenAnOrderlyEnd)
{
	const QByteArray body = QJsonDocument(recordOn).toJson(QJsonDocument::Compact);
	RawTalk talk;
	talk.request = "POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
		       QByteArray::number(body.size()) + "\r\n\r\n" + body;
	talk.filler = 1000000;
	talk.fillerAfterMs = 1000;
	talk.timeoutMs = 30000;
	std::future<RawOutcome> tablet = std::async(std::launch::async, rawTalk, tabletPort, talk);
	ASSERT_TRUE(badPathBoxOpen()) << obs->logTail().toStdString();
	pass(3000);
	ASSERT_EQ(obs->helper("dismiss")["ok"], QJsonValue(true));

	const RawOutcome outcome = tablet.get();
	EXPECT_TRUE(outcome.received.startsWith("HTTP/1.1 200 OK\r\n")) << outcome.received.left(200).constData();
	EXPECT_TRUE(outcome.received.endsWith("\r\n\r\n{\"ok\":true}")) << outcome.received.right(200).constData();
	// A reset reads as ECONNRESET (104), or as EPIPE (32) after the end of
	// stream.
	EXPECT_TRUE(outcome.ended);
	EXPECT_EQ(outcome.readError, 0);
	EXPECT_EQ(outcome.sendError, 0);
	EXPECT_EQ(outcome.sent, talk.request.size() + talk.filler);
	expectObsServing();
}

TEST_F(ModalCommandE2E, TextObsCannotTakeIsRefusedWithoutAskingObs)
{
	const qsizetype mark = obs->logMark();
	// A transition name holding U+0000, as JSON escapes it.
	const QByteArray body = R"({"action":"auto","transitionName":"Fa\u0000de"})";
	const HttpReply reply = tablet.send("POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
					    QByteArray::number(body.size()) + "\r\n\r\n" + body);
	EXPECT_EQ(reply.status, 400);
	EXPECT_EQ(reply.json(),
		  QJsonObject({{"error", "OBS cannot take text that holds a null character or broken Unicode"}}));
	EXPECT_FALSE(obs->waitForLog("obs-data.c", 1000, mark)) << "libobs was asked to read the text";
}

// Last: stops OBS.
TEST_F(ModalCommandE2E, StopsCleanly)
{
	const ObsExit end = obs->stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs->logTail().toStdString();
}
