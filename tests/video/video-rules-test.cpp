/*
 * Checks, as tables of inputs and results, the rules that turn a monitor's quality and source size
 * into a picture size, bitrate, grid, frame divisor and RTP timestamp. The functions are called
 * with plain values, and no Multiview object is created. Quality decides the size, size and
 * quality decide the maximum bitrate, and that maximum is the upper bound for the session target,
 * the receiver's estimate and the feedback. The tests don't chain these steps: each table states
 * its own inputs, so a failure points at one rule.
 */
#include "multiview.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <limits>
#include <stdexcept>
#include <string>

using tavren::MonitorQuality;

namespace {

// Compared word for word with the exception text, so rewording a message means changing it here
// too.
const char *noSize = "The source has no video size yet. Check its camera connection.";
const char *tooLarge = "This source exceeds supported source-resolution monitoring (up to 4K). Choose 1080p.";

MonitorQuality quality(const char *resolution, bool adaptive = true)
{
	MonitorQuality value;
	value.resolution = resolution;
	value.adaptive = adaptive;
	return value;
}

// Feeds are numbered from 0 so that the number in the id is also the index from which the expected
// cell is worked out.
QJsonArray feedList(int count)
{
	QJsonArray feeds;
	for (int i = 0; i < count; i++)
		feeds.append(QJsonObject{{"id", QStringLiteral("feed-%1").arg(i)}});
	return feeds;
}

QJsonObject tile(int x, int y, int width, int height)
{
	return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

} // namespace

// The match is exact: case counts, spaces are not trimmed and a prefix such as "balance" is not
// enough. Each name is tried with both adaptive values, which must make no difference.
TEST(MonitorQualityRules, OnlyTheThreeResolutionsAreValid)
{
	const struct {
		const char *resolution;
		bool valid;
	} cases[] = {
		{"balanced", true}, {"1080p", true},     {"source", true},    {"", false},
		{"Balanced", false}, {"1080P", false},   {"SOURCE", false},   {"1080p ", false},
		{" source", false}, {"balance", false},  {"720p", false},     {"4k", false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(tavren::validMonitorQuality(quality(c.resolution)), c.valid) << c.resolution;
		EXPECT_EQ(tavren::validMonitorQuality(quality(c.resolution, false)), c.valid) << c.resolution;
	}
}

// "1080p" ignores the source size, even 0x0. "source" rounds odd sides up to even ones, so
// 1919x1079 becomes 1920x1080. The limit applies before rounding: 4096 * 2025 is 8294400 pixels,
// the same as 3840 * 2160, and passes although it becomes 4096x2026, while a source of 4096x2026
// is refused. A side above 4096 is refused however few pixels there are.
TEST(MonitorQualityRules, PictureSizeFollowsTheSource)
{
	const struct {
		const char *resolution;
		uint32_t width, height;
		int pictureWidth, pictureHeight;
		// Null marks a row that must succeed; otherwise the expected sizes are unused.
		const char *error;
	} cases[] = {
		{"1080p", 0, 0, 1920, 1080, nullptr},
		{"1080p", 1080, 1920, 1920, 1080, nullptr},
		{"1080p", 7680, 4320, 1920, 1080, nullptr},
		{"source", 0, 0, 0, 0, noSize},
		{"source", 1920, 0, 0, 0, noSize},
		{"source", 0, 1080, 0, 0, noSize},
		{"source", 3840, 2160, 3840, 2160, nullptr},
		{"source", 4096, 2025, 4096, 2026, nullptr},
		{"source", 4096, 2026, 0, 0, tooLarge},
		{"source", 4097, 100, 0, 0, tooLarge},
		{"source", 100, 4097, 0, 0, tooLarge},
		{"source", 4095, 2025, 4096, 2026, nullptr},
		{"source", 1919, 1079, 1920, 1080, nullptr},
		{"source", 1, 1, 2, 2, nullptr},
		{"source", 1080, 1920, 1080, 1920, nullptr},
	};
	for (const auto &c : cases) {
		const std::string label = std::string(c.resolution) + " " + std::to_string(c.width) + "x" +
					  std::to_string(c.height);
		if (c.error) {
			try {
				tavren::monitorSize(quality(c.resolution), c.width, c.height);
				// Without this a row that should throw but doesn't would pass unnoticed. It is not
				// fatal, so the remaining rows still run.
				ADD_FAILURE() << label << " was accepted";
			} catch (const std::runtime_error &error) {
				EXPECT_STREQ(error.what(), c.error) << label;
			}
			continue;
		}
		const auto size = tavren::monitorSize(quality(c.resolution), c.width, c.height);
		EXPECT_EQ(size.first, c.pictureWidth) << label;
		EXPECT_EQ(size.second, c.pictureHeight) << label;
	}
}

// For "source" the rate is 12000 kbps scaled by pixels over 1920 * 1080, truncated and kept within
// 2000 to 48000. 2560x1440 has 1.78 times the pixels and gets 21333; 640x360 would get 1333 and is
// raised to 2000; 4096x4096 is cut to 48000. "balanced" stays at 3000 whatever the size.
TEST(MonitorQualityRules, MaximumBitrateScalesWithPixels)
{
	const struct {
		const char *resolution;
		int width, height, kbps;
	} cases[] = {
		{"balanced", 1280, 540, 3000}, {"balanced", 3840, 2160, 3000}, {"1080p", 1920, 1080, 12000},
		{"source", 3840, 2160, 48000}, {"source", 2560, 1440, 21333}, {"source", 1280, 720, 5333},
		{"source", 1024, 576, 3413},   {"source", 720, 480, 2000},    {"source", 640, 360, 2000},
		{"source", 2, 2, 2000},        {"source", 4096, 4096, 48000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tavren::monitorBitrate(quality(c.resolution), c.width, c.height), c.kbps)
			<< c.resolution << " " << c.width << "x" << c.height;
}

// Adaptive sessions keep the request within 500 and the maximum, so -5 becomes 500 and 9000
// becomes 3000. Fixed sessions ignore the request and run at the maximum: 800 asked of 12000 still
// gives 12000.
TEST(MonitorQualityRules, SessionTargetIsClampedOnlyWhenAdaptive)
{
	const struct {
		bool adaptive;
		int maximum, requested, target;
	} cases[] = {
		{true, 3000, 200, 500},      {true, 3000, 9000, 3000},   {true, 3000, 800, 800},
		{true, 3000, 500, 500},      {true, 3000, 3000, 3000},   {true, 12000, -5, 500},
		{false, 12000, 800, 12000},  {false, 3000, 100000, 3000}, {false, 2000, 2000, 2000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tavren::monitorTarget(c.adaptive, c.maximum, c.requested), c.target)
			<< c.adaptive << " " << c.maximum << " " << c.requested;
}

// The monitor goes into the key unchanged, and an empty one leaves a leading slash. Adaptive and
// fixed sessions of the same picture get different keys.
TEST(MonitorQualityRules, KeysNameMonitorResolutionAndAdaptation)
{
	const struct {
		const char *monitor;
		const char *resolution;
		bool adaptive;
		const char *key;
	} cases[] = {
		{"program", "1080p", true, "program/1080p/auto"},
		{"preview", "source", false, "preview/source/fixed"},
		{"", "balanced", true, "/balanced/auto"},
		{"", "balanced", false, "/balanced/fixed"},
		{"0f8a6d3c-1b2e-4c5d-9e7f-123456789abc", "source", false,
		 "0f8a6d3c-1b2e-4c5d-9e7f-123456789abc/source/fixed"},
		{"Caméra 1", "source", true, "Caméra 1/source/auto"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tavren::monitorKey(QString::fromUtf8(c.monitor), quality(c.resolution, c.adaptive)),
			  QString::fromUtf8(c.key));
}

// Columns times tile width is 1280 in each row; tiles halve above 16 feeds and again above 64.
// Height is 360 plus the feed rows: 17 feeds in 8 columns need 3 rows, 360 + 3 * 90 = 630. Odd
// heights go up to even: 65 feeds need 5 rows of 45, giving 585 and so 586. No feeds still reserve
// one row.
TEST(MultiviewLayout, GridFollowsTheFeedCount)
{
	const struct {
		int feeds, tileWidth, tileHeight, columns, height;
	} cases[] = {
		{0, 320, 180, 4, 540},  {1, 320, 180, 4, 540},   {4, 320, 180, 4, 540},   {5, 320, 180, 4, 720},
		{8, 320, 180, 4, 720},  {16, 320, 180, 4, 1080}, {17, 160, 90, 8, 630},   {24, 160, 90, 8, 630},
		{64, 160, 90, 8, 1080}, {65, 80, 45, 16, 586},   {80, 80, 45, 16, 586},   {100, 80, 45, 16, 676},
		{256, 80, 45, 16, 1080},
	};
	for (const auto &c : cases) {
		const tavren::Layout layout = tavren::multiviewLayout(feedList(c.feeds));
		EXPECT_EQ(layout.width, 1280) << c.feeds;
		EXPECT_EQ(layout.height, c.height) << c.feeds;
		// Preview and program add two tiles to the feeds. Duplicate ids would overwrite each other
		// in the object and show up here as a smaller count.
		ASSERT_EQ(layout.tiles.size(), c.feeds + 2) << c.feeds;
		EXPECT_EQ(layout.tiles.value("preview").toObject(), tile(0, 0, 640, 360));
		EXPECT_EQ(layout.tiles.value("program").toObject(), tile(640, 0, 640, 360));
		for (int i = 0; i < c.feeds; i++) {
			// Feeds fill row by row; the 360 moves them below preview and program.
			const QJsonObject expected = tile((i % c.columns) * c.tileWidth,
							  (i / c.columns) * c.tileHeight + 360, c.tileWidth,
							  c.tileHeight);
			EXPECT_EQ(layout.tiles.value(QStringLiteral("feed-%1").arg(i)).toObject(), expected)
				<< c.feeds << " feeds, feed " << i;
		}
	}
	// Worked by hand, independent of the formula above: feed 8 in 8 columns opens row 1, at y =
	// 360 + 90 = 450.
	EXPECT_EQ(tavren::multiviewLayout(feedList(17)).tiles.value("feed-8").toObject(), tile(0, 450, 160, 90));
}

// The divisor is the smallest whole number that brings the rate to the cap or below. 50 fps capped
// at 15 needs 4 (12.5 fps), since 3 would leave 16.7. Rates already under the cap give 1, not 0.
TEST(FrameRateDivisor, CapsTheEncodedFrameRate)
{
	const struct {
		uint32_t num, den, cap, divisor;
	} cases[] = {
		{60, 1, 15, 4},         {30, 1, 15, 2},  {30000, 1001, 15, 2}, {60000, 1001, 15, 4},
		{50, 1, 15, 4},         {25, 1, 15, 2},  {24, 1, 15, 2},       {120, 1, 15, 8},
		{10, 1, 15, 1},         {15, 1, 15, 1},  {60, 1, 30, 2},       {30, 1, 30, 1},
		{50, 1, 30, 2},         {24000, 1001, 30, 1}, {1, 1, 15, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tavren::frameRateDivisor(c.num, c.den, c.cap), c.divisor)
			<< c.num << "/" << c.den << " capped at " << c.cap;
}

// The result is start + pts * 90000 / den, modulo 2^32. A start of 0xFFFFFF00 is 256 short of the
// wrap, so one frame of 3000 ticks lands on 2744. The row of a full day has a product far beyond
// 32 bits, so the arithmetic must be 64-bit until the final cut.
TEST(RtpTimestamp, CountsNinetyKilohertzFromTheStart)
{
	// libobs counts pts in units of 1/timebase_den seconds: at 29.97 fps
	// (timebase 1001/30000) pts advances by 1001 per frame.
	const struct {
		uint32_t start;
		int64_t pts;
		uint32_t den;
		uint32_t timestamp;
	} cases[] = {
		{0, 90, 30, 270000},
		{1000, 0, 30, 1000},
		{1000, 1, 30, 4000},
		{0, 1001, 30000, 3003},
		{0, 2002, 30000, 6006},
		{0, 4, 60, 6000},
		{0xFFFFFF00u, 1, 30, 2744},
		{5, 30 * 3600 * 24, 30, uint32_t(5 + uint64_t(90000) * 3600 * 24)},
		{0, 7, 15, 42000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tavren::rtpTimestamp(c.start, c.pts, c.den), c.timestamp)
			<< c.start << " + pts " << c.pts << " at 1/" << c.den;
}

// Bits become kilobits by whole division, so 2500999 gives 2500, and the result is kept within 500
// and the maximum. The largest 64-bit value must be limited before it is narrowed to int, or the
// cut-off bits would give a wrong rate.
TEST(SessionBitrate, ReceiverEstimatesAreClamped)
{
	const struct {
		uint64_t bitsPerSecond;
		int maximum, kbps;
	} cases[] = {
		{250000, 3000, 500},       {0, 3000, 500},          {500999, 3000, 500},
		{800000, 3000, 800},       {2500999, 3000, 2500},   {3000000, 3000, 3000},
		{100000000, 3000, 3000},   {100000000, 12000, 12000}, {std::numeric_limits<uint64_t>::max(), 48000, 48000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tavren::rembKbps(c.bitsPerSecond, c.maximum), c.kbps) << c.bitsPerSecond;
}

// A value that isn't a whole number within int range counts as no feedback and yields the maximum:
// 2500.5 gives 3000, not 2500. Whole numbers are clamped, so -800 gives 500. JSON has one number
// type, so 800.0 counts as whole. Undefined is what a missing key reads as.
TEST(SessionBitrate, FeedbackTakesOnlyExactIntegers)
{
	const struct {
		QJsonValue value;
		int maximum, kbps;
	} cases[] = {
		{100, 3000, 500},
		{1000000000, 3000, 3000},
		{2500, 3000, 2500},
		{2500.5, 3000, 3000},
		{QStringLiteral("2500"), 3000, 3000},
		{QJsonValue(), 3000, 3000},
		{QJsonValue(QJsonValue::Undefined), 12000, 12000},
		{true, 3000, 3000},
		{QJsonArray{800}, 3000, 3000},
		{-800, 3000, 500},
		{4294967296.0, 3000, 3000},
		{2147483647.0, 3000, 3000},
		{800.0, 12000, 800},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tavren::feedbackKbps(c.value, c.maximum), c.kbps) << c.value.toVariant().toString().toStdString();
}
