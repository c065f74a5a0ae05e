// WHIP chosen from the tablet goes through OBS's own Settings window, which
// offers it from OBS 30 on once a WHIP service and output exist (stand-ins
// here, as Debian's OBS leaves OBS's WHIP module out).

#include "streaming-setup-support.h"
#include "wait.h"

#include <gtest/gtest.h>
#include <obs-config.h>

using namespace e2e;

namespace {

constexpr quint16 webSocketPort = 4469;
const char *const whipServer = "https://127.0.0.1:8443/whip";
// The libobs headers of the build decide this, not the OBS that runs: 29.x gives false, 30.0.0 and
// later true.
constexpr bool obsHasWhip = LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(30, 0, 0);

class StreamingWhipE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Returning here does not skip the tests of the suite, so the test repeats the check
		// itself.
		if (!obsHasWhip)
			return;
		ObsOptions options;
		options.webSocketPort = webSocketPort;
		options.modules << whipStandInPath();
		ASSERT_EQ(rig.start(options, false), QString());
	}
	static void TearDownTestSuite() { rig.stop(); }

	static inline StreamingRig rig;
};

} // namespace

TEST_F(StreamingWhipE2E, ServerAndBearerTokenGoThroughOBSSettingsWindowAndStayInOBS)
{
	if (!obsHasWhip)
		GTEST_SKIP() << "OBS 29 has no WHIP streaming service";
	const QString token = secret("whip-");
	QJsonObject command{{"action", "streamingSetup"},
			    {"operation", "saveService"},
			    {"provider", "WHIP"},
			    {"server", whipServer},
			    {"key", token}};
	command["revision"] = rig.tablet->status()["summary"].toObject()["revision"];
	const HttpReply reply = rig.tablet->command(command);
	// The reply only tells that the job was taken on; its outcome comes from endedJob below.
	ASSERT_EQ(reply.json()["operation"].toObject()["status"], QJsonValue("running")) << reply.body.toStdString();
	const QJsonObject job = rig.tablet->endedJob(20000);
	// Tells a job still running after 20 seconds apart from one that ended in another state.
	EXPECT_NE(job["status"], QJsonValue("running"));
	EXPECT_EQ(job["status"], QJsonValue("complete")) << job["error"].toString().toStdString();
	EXPECT_EQ(rig.tablet->status()["summary"].toObject()["provider"], QJsonValue("WHIP"));
	// Asks OBS through obs-websocket, so the check does not rest on what the plug-in reports about
	// itself.
	const QJsonObject service = rig.observer->request("GetStreamServiceSettings").data;
	EXPECT_EQ(service["streamServiceType"], QJsonValue("whip_custom"));
	EXPECT_EQ(service["streamServiceSettings"].toObject()["server"], QJsonValue(whipServer));
	EXPECT_EQ(service["streamServiceSettings"].toObject()["bearer_token"], QJsonValue(token));
	EXPECT_TRUE(waitUntil([] { return !rig.obs->helper("window OBSBasicSettings")["open"].toBool(); }, 5000));

	// Clean means exit code 0 with both the EXIT event and the module unload logged, without a
	// crash or kill.
	const ObsExit end = rig.obs->stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString();
	EXPECT_FALSE(rig.disclosed().contains(token.toUtf8()));
}
