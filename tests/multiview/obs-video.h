#pragma once

// Real libobs with video in the test process: OpenGL under Xvfb at
// 1280 × 720 and 30 frames per second, OBS's colour source and x264 encoder,
// and the plug-in's output type. Started once per process.

#include "multiview.h"
#include "obs-compat.h"

#include <obs.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace colour {
// OBS's colour source takes 0xAABBGGRR.
constexpr uint32_t red = 0xFF0000FF;
constexpr uint32_t green = 0xFF00FF00;
constexpr uint32_t blue = 0xFFFF0000;
constexpr uint32_t white = 0xFFFFFFFF;
} // namespace colour

// Luma of those colours in limited-range BT.709, as the pictures encode them.
namespace luma {
constexpr int black = 16;
constexpr int red = 63;
constexpr int green = 173;
constexpr int blue = 32;
constexpr int white = 235;
} // namespace luma

// A public colour source; the snapshot names it by its name on this OBS.
obs_source_t *colourSource(const char *name, uint32_t colour, int width, int height);
// A scene filled with one colour at the canvas size.
obs_scene_t *colourScene(const char *name, uint32_t colour);

// The running encoder of a picture of that size, borrowed; null when none.
obs_encoder_t *pictureEncoder(int width, int height);
int pictureEncoderCount();

// How often the process has trimmed its heap (malloc_trim) so far.
int heapTrims();

// The raw frames an encoder takes in, as libobs hands them over. Must go
// before the picture stops: the video it listens to ends with the picture.
class FrameProbe {
public:
	explicit FrameProbe(obs_encoder_t *encoder);
	~FrameProbe();
	FrameProbe(const FrameProbe &) = delete;
	FrameProbe &operator=(const FrameProbe &) = delete;

	int frames();
	// Frames per second in OBS's own video time (the frames' timestamps),
	// which a loaded machine delivering them late or bunched cannot change;
	// 0 before two frames.
	double rate();
	uint32_t width() const { return frameWidth; }
	uint32_t height() const { return frameHeight; }
	// Luma of the latest frame at a picture position; -1 before any frame.
	int luma(int x, int y);

private:
	static void receive(void *param, struct video_data *frame);

	obs_encoder_t *encoder;
	uint32_t frameWidth;
	uint32_t frameHeight;
	std::mutex lock;
	std::vector<uint8_t> plane;
	uint32_t linesize = 0;
	int count = 0;
	uint64_t firstTimestamp = 0;
	uint64_t lastTimestamp = 0;
};

struct Packet {
	bool keyframe = false;
	int64_t pts = 0;
	int32_t timebaseNum = 0;
	int32_t timebaseDen = 0;
	std::vector<uint8_t> data;
};

// A second output on an encoder that records what the encoder delivers.
class PacketProbe {
public:
	explicit PacketProbe(obs_encoder_t *encoder);
	~PacketProbe();
	PacketProbe(const PacketProbe &) = delete;
	PacketProbe &operator=(const PacketProbe &) = delete;

	std::vector<Packet> packets();

	struct Data;

private:
	obs_output_t *output = nullptr;
};

// The NAL unit types of an Annex-B byte stream, in order.
std::vector<int> nalTypes(const std::vector<uint8_t> &stream);
// The SPS's profile_idc and constraint flags byte, or -1 when there is no SPS.
std::pair<int, int> spsProfile(const std::vector<uint8_t> &stream);

// Runs Qt's event loop (the pictures' tick) for a while.
void pump(int milliseconds);

// Runs a command and returns its reply, failing the test on a refusal.
QJsonObject run(Multiview &multiview, const QJsonObject &command);
// Runs a command that must be refused and returns the message.
std::string refusal(Multiview &multiview, const QJsonObject &command);

// Colour sources as feeds, a red program scene on output channel 0, and a
// Multiview in through-OBS routing with those feeds.
class PictureTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// The snapshot's "sources" for the feeds.
	QJsonArray sources() const;

	std::vector<obs_source_t *> feeds;
	obs_scene_t *program = nullptr;
	std::unique_ptr<Multiview> multiview;
};
