/*
 * Checks audio levels from the raw numbers OBS delivers to the meters events the tablets receive.
 * Meter::update turns peak decibels into linear levels for an input, programMeter takes the
 * program's samples, and publishMeters sends both as one event. refreshMeters decides which inputs
 * are listed, and the program's entry comes last.
 */
#include "obs-fixture.h"
#include "obs-objects.h"
#include "tablet-client.h"

#include <cmath>
#include <limits>

namespace {

struct LevelCase {
	float db;
	double expected;
};

// Later events overwrite earlier ones, so the newest list is returned, or an empty one if no
// meters event has come.
QJsonArray lastInputs(EventStream &stream)
{
	QJsonArray inputs;
	for (const StreamEvent &event : stream.events()) {
		if (event.name == "meters")
			inputs = event.data["inputs"].toArray();
	}
	return inputs;
}

} // namespace

TEST(MeterLevels, PeakDecibelsBecomeLinearLevelsOnTwoChannels)
{
	const float inf = std::numeric_limits<float>::infinity();
	// Level = 10^(dB / 20): -6 gives 0.501187, and +6 gives 1.995262, so levels above 1 are not
	// cut off. Infinities and NaN become 0, which JSON can carry.
	const LevelCase cases[] = {{0.0f, 1.0},  {-6.0f, 0.501187}, {6.0f, 1.995262},
				   {-inf, 0.0},  {inf, 0.0},        {std::nanf(""), 0.0}};
	for (const LevelCase &test : cases) {
		Meter meter;
		float magnitude[MAX_AUDIO_CHANNELS] = {};
		float peak[MAX_AUDIO_CHANNELS] = {};
		peak[0] = test.db;
		peak[1] = -inf;
		peak[2] = 0.0f; // channels past the second are not reported
		Meter::update(&meter, magnitude, peak, magnitude);
		ASSERT_EQ(meter.levels.size(), 2);
		const QJsonArray left = meter.levels[0].toArray();
		// Each channel has three values, and all three must equal the peak; the zero magnitudes
		// must not show through.
		ASSERT_EQ(left.size(), 3);
		for (const QJsonValue &value : left)
			EXPECT_NEAR(value.toDouble(), test.expected, 1e-5) << test.db;
		EXPECT_EQ(meter.levels[1], QJsonValue(QJsonArray{0.0, 0.0, 0.0}));
	}
}

using MetersTest = BridgeTest;

TEST_F(MetersTest, ProgramPeakIgnoresNaNAndMissingPlanes)
{
	startBridge();
	EventStream stream(port);
	ASSERT_TRUE(stream.waitFor("state", 1));

	// The peak is the largest absolute sample, so -0.75 wins over 0.5 and the NaN is skipped.
	float left[4] = {0.25f, -0.75f, std::nanf(""), 0.5f};
	audio_data packet = {};
	// Only the first plane is set. The others stay null and must count as silence, the 0.0 on the
	// right channel.
	packet.data[0] = reinterpret_cast<uint8_t *>(left);
	packet.frames = 4;
	Bridge::programMeter(bridge.get(), 0, &packet);
	const int before = stream.count("meters");
	// The first new event may have been sent before the packet and not read yet, so the test waits
	// for a second.
	ASSERT_TRUE(stream.waitFor("meters", before + 2, 1000));
	const QJsonArray inputs = lastInputs(stream);
	ASSERT_FALSE(inputs.isEmpty());
	EXPECT_EQ(inputs.last(), QJsonValue(QJsonObject{{"inputName", "__tavren_program"},
							 {"inputLevelsMul", QJsonArray{QJsonArray{0.75}, QJsonArray{0.0}}}}));
}

TEST_F(MetersTest, EntriesFollowTheAudioInputsInNameOrderThenTheProgram)
{
	TestSource a("a"), upperA("A"), b("b"), reserved("__tavren_program");
	startBridge();
	EventStream stream(port);
	ASSERT_TRUE(stream.waitFor("state", 1));

	// "missing" has no OBS source; "b" is listed twice.
	bridge->refreshMeters(QJsonArray{QJsonObject{{"name", "b"}}, QJsonObject{{"name", "a"}},
					 QJsonObject{{"name", "missing"}}, QJsonObject{{"name", "A"}},
					 QJsonObject{{"name", "__tavren_program"}}, QJsonObject{{"name", "b"}}});
	bridge->publishMeters();
	ASSERT_TRUE(stream.waitFor("meters", 1));
	QStringList names;
	for (const QJsonValue &entry : lastInputs(stream))
		names.append(entry.toObject()["inputName"].toString());
	// Names sort by character code: "A" (65), "_" (95), "a" (97). An input that bears the
	// program's reserved name keeps its own place, and the real program entry still ends the list.
	EXPECT_EQ(names, (QStringList{"A", "__tavren_program", "a", "b", "__tavren_program"}));
	// Meters that have not reported yet carry no levels.
	EXPECT_EQ(lastInputs(stream)[0].toObject()["inputLevelsMul"], QJsonValue(QJsonArray()));

	bridge->refreshMeters(QJsonArray{QJsonObject{{"name", "a"}}});
	bridge->publishMeters();
	ASSERT_TRUE(stream.waitFor("meters", stream.count("meters") + 1));
	// The new list replaces the old one: "a" and the program remain.
	EXPECT_EQ(lastInputs(stream).size(), 2);

	bridge->event("CurrentSceneCollectionChanging", {});
	bridge->publishMeters();
	ASSERT_TRUE(stream.waitFor("meters", stream.count("meters") + 1));
	EXPECT_EQ(lastInputs(stream).size(), 1) << "the switch drops every input meter";
}
