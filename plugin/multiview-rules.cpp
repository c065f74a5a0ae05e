// The rules that size and rate the video pictures: pure functions, tested
// without libobs.

#include "multiview-internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

using multiview::fail;
using multiview::minSessionKbps;
using multiview::roundUpEven;

namespace tavren {

// Turns a quality choice, a source size or a feed list into the numbers a picture runs on: size,
// bitrate, tile positions, frame divisor and RTP timestamps. Picture takes its size and maximum
// bitrate from here before its video starts, then passes its sessions' wishes through the clamps
// to find the encoder's target. Nothing is kept between calls, and a size that cannot be monitored
// is refused through fail().
bool validMonitorQuality(const MonitorQuality &quality)
{
	return quality.resolution == "balanced" || quality.resolution == "1080p" || quality.resolution == "source";
}

std::pair<int, int> monitorSize(const MonitorQuality &quality, uint32_t width, uint32_t height)
{
	if (quality.resolution == "1080p")
		return {1920, 1080};
	if (width == 0 || height == 0)
		fail("The source has no video size yet. Check its camera connection.");
	// The area has a limit of its own: 3840x2160 is exactly 8294400 pixels and passes, 4096x2160
	// keeps within both sides but is refused.
	if (width > 4096 || height > 4096 || uint64_t(width) * height > 8294400)
		fail("This source exceeds supported source-resolution monitoring (up to 4K). Choose 1080p.");
	return {roundUpEven(width), roundUpEven(height)};
}

int monitorBitrate(const MonitorQuality &quality, int width, int height)
{
	if (quality.resolution == "balanced")
		return 3000;
	// Grows with the area from 12000 kbps at 1920x1080: 1280x720 gives 5333, while 640x360 gives
	// 1333 and is raised to 2000.
	const int64_t kbps = int64_t(width) * height * 12000 / 2073600;
	return int(std::clamp<int64_t>(kbps, 2000, 48000));
}

int monitorTarget(bool adaptive, int maximum, int requested)
{
	return adaptive ? std::clamp(requested, minSessionKbps, maximum) : maximum;
}

QString monitorKey(const QString &monitor, const MonitorQuality &quality)
{
	return monitor + '/' + QString::fromStdString(quality.resolution) +
	       (quality.adaptive ? QLatin1String("/auto") : QLatin1String("/fixed"));
}

Layout multiviewLayout(const QJsonArray &feeds)
{
	const int count = int(feeds.size());
	const int columns = count > 64 ? 16 : count > 16 ? 8 : 4;
	const int tileWidth = 1280 / columns;
	const int tileHeight = tileWidth * 9 / 16;
	const int rows = std::max(1, (count + columns - 1) / columns);

	Layout layout;
	layout.width = 1280;
	// 65 feeds make 5 rows of 45-pixel tiles: 225 + 360 = 585, rounded up to 586 because NV12
	// frames need even sides.
	layout.height = roundUpEven(int64_t(rows) * tileHeight + 360);
	layout.tiles = {
		{"program", QJsonObject{{"x", 640}, {"y", 0}, {"width", 640}, {"height", 360}}},
		{"preview", QJsonObject{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 360}}},
	};
	for (int i = 0; i < count; i++) {
		layout.tiles[feeds[i].toObject().value("id").toString()] = QJsonObject{
			{"x", (i % columns) * tileWidth},
			{"y", (i / columns) * tileHeight + 360},
			{"width", tileWidth},
			{"height", tileHeight},
		};
	}
	return layout;
}

uint32_t frameRateDivisor(uint32_t fpsNum, uint32_t fpsDen, uint32_t maxFps)
{
	const uint32_t cap = fpsDen * maxFps;
	if (cap == 0)
		return 1;
	// Rounds up so the cap holds: 50 fps with a cap of 30 gives 2, so 25 are encoded.
	return std::max<uint32_t>(1, (fpsNum + cap - 1) / cap);
}

uint32_t rtpTimestamp(uint32_t start, int64_t pts, uint32_t timebaseDen)
{
	if (timebaseDen == 0)
		return start;
	return uint32_t(uint64_t(start) + uint64_t(pts * 90000 / int64_t(timebaseDen)));
}

int rembKbps(uint64_t bitsPerSecond, int maximum)
{
	const uint64_t kbps = bitsPerSecond / 1000;
	// The upper bound is never below the lower one, which std::clamp requires; clamping in 64 bits
	// keeps a huge estimate from wrapping in int.
	return int(std::clamp<uint64_t>(kbps, minSessionKbps, uint64_t(std::max(maximum, minSessionKbps))));
}

int feedbackKbps(const QJsonValue &value, int maximum)
{
	int requested = maximum;
	if (value.isDouble()) {
		const double number = value.toDouble();
		// Fractions, NaN and numbers outside int32 count as no wish and leave the maximum.
		if (std::floor(number) == number && number >= std::numeric_limits<int32_t>::min() &&
		    number <= std::numeric_limits<int32_t>::max())
			requested = int(number);
	}
	return std::clamp(requested, minSessionKbps, maximum);
}

} // namespace tavren

