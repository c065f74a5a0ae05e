// A stream start that never reaches its ingest: the tablet sees the
// streaming set-up's start error once OBS's real 90 s start deadline passed.

#include "obs-websocket-client.h"
#include "streaming-setup-support.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace e2e;

TEST(StreamingStartTimeoutE2E, AStartWithoutIngestEndsWithTheStartError)
{
	RtmpIngest ingest;
	ASSERT_TRUE(ingest.start()) << ingest.log().toStdString();
	ObsSession obs;
	writeStreamingProfiles(obs, ingest.url(), "timeout-key", "timeout-backup-key");
	ingest.stop();
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	RecordingTablet tablet(4456);

	QElapsedTimer clock;
	clock.start();
	const HttpReply start = tablet.command({{"action", "stream"}, {"enabled", true}});
	ASSERT_EQ(start.json(), QJsonObject({{"ok", true}})) << start.body.toStdString();
	EXPECT_EQ(tablet.state()["streamingSetup"].toObject()["starting"], QJsonValue(true));

	QJsonObject summary;
	const bool ended = waitUntil(
		[&] {
			// OBS reports the failed connection in a message box, as to a user.
			if (obs.helper("modal")["open"].toBool())
				obs.helper("dismiss");
			summary = tablet.state()["streamingSetup"].toObject();
			return summary["starting"] == QJsonValue(false);
		},
		120000);
	ASSERT_TRUE(ended);
	// The deadline runs on the wall clock, which time synchronisation may
	// slew by up to 500 ppm against this test's steady clock: 45 ms in 90 s.
	EXPECT_GE(clock.elapsed(), 90000 - 50);
	EXPECT_LE(clock.elapsed(), 90000 + 5000);
	EXPECT_EQ(summary["error"], QJsonValue("Streaming did not finish starting. Check OBS, then try again."));

	// OBS never streamed, so there is nothing to stop and the error stays
	// until the next accepted start.
	EXPECT_EQ(tablet.command({{"action", "stream"}, {"enabled", false}}).json(), QJsonObject({{"ok", true}}));
	EXPECT_EQ(tablet.state()["streamingSetup"].toObject()["error"], summary["error"]);
	EXPECT_TRUE(obs.stop().clean());
}
