#include "obs-fixture.h"

#include <vector>

using RequestTest = BridgeTest;

namespace {

std::string failureOf(Bridge &bridge, const char *type, const QJsonObject &data = {})
{
	try {
		bridge.request(type, data);
	} catch (const std::exception &error) {
		return error.what();
	}
	// This text matches none of the expected messages, so a request that wrongly succeeds fails
	// the comparison.
	return "(no error)";
}

} // namespace

TEST_F(RequestTest, PassesDataAsJsonAndReturnsTheResponseObject)
{
	Bridge bridge;
	obs.studioMode = true;
	// Quotes and non-ASCII text in the name have to survive the trip through JSON text in both
	// directions.
	obs.inputs.append(FakeInput{"Mic \"quoted\" ✓", "pulse_input_capture", ""});
	EXPECT_EQ(bridge.request("GetStudioModeEnabled"), (QJsonObject{{"studioModeEnabled", true}}));
	bridge.request("SetInputVolume", {{"inputName", "Mic \"quoted\" ✓"}, {"inputVolumeDb", -12.5}});
	EXPECT_EQ(obs.lastData("SetInputVolume"),
		  (QJsonObject{{"inputName", "Mic \"quoted\" ✓"}, {"inputVolumeDb", -12.5}}));
}

TEST_F(RequestTest, ResponseDataThatIsMissingOrNotAnObjectReadsAsEmpty)
{
	Bridge bridge;
	// The cast gives the list one element type; a bare nullptr beside string literals would not
	// let the compiler deduce it.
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
	// A null comment and an empty one are treated alike: both fall back to the request's name.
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

TEST_F(RequestTest, ApiThatIsThereButSilentIsStillLoading)
{
	Bridge bridge;
	// Here the API can be found but does not answer yet, which must not lead to the upgrade
	// message.
	obs.loading = true;
	EXPECT_EQ(failureOf(bridge, "GetSceneList"),
		  "OBS is still loading: its built-in WebSocket API answers once OBS has finished loading.");
	obs.loading = false;
	EXPECT_TRUE(bridge.request("GetSceneList").contains("scenes"));
}

namespace {

struct UnreadableCase {
	const char *name;
	QJsonObject data;
};

QString withNull()
{
	// QChar() is U+0000, and QString keeps it inside the text: five characters, not a string cut
	// off after "Fa".
	return QStringLiteral("Fa") + QChar() + QStringLiteral("de");
}

std::vector<UnreadableCase> unreadableCases()
{
	// Together these two halves encode one emoji, U+1F600; either one alone is not valid Unicode.
	const QString highAlone(QChar(0xd83d));
	const QString lowAlone(QChar(0xde00));
	return {
		{"NullInText", {{"transitionName", withNull()}}},
		{"NullInName", {{withNull(), "Fade"}}},
		{"HighSurrogateAtTheEnd", {{"transitionName", "Fade" + highAlone}}},
		{"HighSurrogateBeforeText", {{"transitionName", highAlone + "Fade"}}},
		{"LowSurrogateAlone", {{"transitionName", lowAlone}}},
		{"NullDeepInside", {{"inputSettings", QJsonObject{{"items", QJsonArray{QJsonObject{{"name", withNull()}}}}}}}},
	};
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnreadableCase.
void PrintTo(const UnreadableCase &test, std::ostream *out)
{
	*out << test.name;
}

class UnreadableData : public BridgeTest, public ::testing::WithParamInterface<UnreadableCase> {};

} // namespace

TEST_P(UnreadableData, IsRefusedBeforeObsWebSocketIsCalled)
{
	Bridge bridge;
	obs.calls.clear();
	try {
		bridge.request("SetCurrentSceneTransition", GetParam().data);
		ADD_FAILURE() << "the request was not refused";
	} catch (const std::exception &error) {
		EXPECT_STREQ(error.what(), "OBS cannot take text that holds a null character or broken Unicode");
	}
	EXPECT_TRUE(obs.calls.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Requests, UnreadableData, ::testing::ValuesIn(unreadableCases()),
			 [](const auto &p) { return std::string(p.param.name); });

TEST_F(RequestTest, WholeUnicodeTextReachesObsUnchanged)
{
	Bridge bridge;
	// The emoji is a complete surrogate pair, so the check for broken Unicode must let it through.
	const QJsonObject data{{"transitionName", QStringLiteral("Überblende 😀 ✓")}};
	bridge.request("SetCurrentSceneTransition", data);
	EXPECT_EQ(obs.lastData("SetCurrentSceneTransition"), data);
}

TEST_F(RequestTest, DataLibobsCannotReadIsRefusedWithTheRequestName)
{
	// Deeper than libobs's JSON reader goes; Qt writes it all the same.
	QJsonObject data{{"level", 0}};
	// 2099 passes wrap the innermost object, which makes 2100 nested objects.
	for (int level = 1; level < 2100; ++level)
		data = QJsonObject{{"level", data}};
	Bridge bridge;
	obs.calls.clear();
	EXPECT_EQ(failureOf(bridge, "SetInputSettings", data), "OBS cannot read the data of SetInputSettings");
	EXPECT_TRUE(obs.calls.isEmpty());
}
