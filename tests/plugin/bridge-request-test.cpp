#include "obs-fixture.h"

using RequestTest = BridgeTest;

namespace {

std::string failureOf(Bridge &bridge, const char *type)
{
	try {
		bridge.request(type);
	} catch (const std::exception &error) {
		return error.what();
	}
	return "(no error)";
}

} // namespace

TEST_F(RequestTest, PassesDataAsJsonAndReturnsTheResponseObject)
{
	Bridge bridge;
	obs.studioMode = true;
	obs.inputs.append(FakeInput{"Mic \"quoted\" ✓", "pulse_input_capture", ""});
	EXPECT_EQ(bridge.request("GetStudioModeEnabled"), (QJsonObject{{"studioModeEnabled", true}}));
	bridge.request("SetInputVolume", {{"inputName", "Mic \"quoted\" ✓"}, {"inputVolumeDb", -12.5}});
	EXPECT_EQ(obs.lastData("SetInputVolume"),
		  (QJsonObject{{"inputName", "Mic \"quoted\" ✓"}, {"inputVolumeDb", -12.5}}));
}

TEST_F(RequestTest, ResponseDataThatIsMissingOrNotAnObjectReadsAsEmpty)
{
	Bridge bridge;
	for (const char *raw : {static_cast<const char *>(nullptr), "[1,2]", "not json"}) {
		obs.rawResponses["GetStats"] = raw;
		EXPECT_EQ(bridge.request("GetStats"), QJsonObject()) << (raw ? raw : "(none)");
	}
}

TEST_F(RequestTest, FailuresCarryObsCommentOrNameTheRequest)
{
	Bridge bridge;
	obs.failures["GetStats"] = FakeFailure{703, "Stats are busy."};
	EXPECT_EQ(failureOf(bridge, "GetStats"), "Stats are busy.");
	obs.failures["GetStats"] = FakeFailure{703, QString()};
	EXPECT_EQ(failureOf(bridge, "GetStats"), "OBS rejected GetStats");
	obs.failures["GetStats"] = FakeFailure{703, ""};
	EXPECT_EQ(failureOf(bridge, "GetStats"), "OBS rejected GetStats");
	EXPECT_EQ(failureOf(bridge, "NoSuchRequest"), "Your request type is not valid.");
}

TEST_F(RequestTest, MissingApiGivesTheUpgradeMessage)
{
	Bridge bridge;
	obs.available = false;
	EXPECT_EQ(failureOf(bridge, "GetSceneList"),
		  "OBS\u2019s built-in WebSocket API is unavailable. Use OBS 32.2.2 or newer with its bundled "
		  "obs-websocket plugin.");
}
