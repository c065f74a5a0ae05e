/*
 * Runs libobs inside the test program, gives tests plain coloured pictures to encode, and records
 * what the encoders take in and put out. A global environment starts GStreamer, OBS video and
 * audio, the modules and the outputs once, before the first test. PictureTest then sets up
 * sources, a program scene and a Multiview for each test. FrameProbe collects raw frames and
 * PacketProbe encoded packets from OBS callbacks, and both hand them to the test under a mutex.
 */
#include "obs-video.h"
#include "obs-modules.h"

#include "test-video.h"

#include <obs-module.h>

#include <gst/gst.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <stdexcept>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <malloc.h>
#endif

namespace {

std::atomic<int> trims{0};

} // namespace

#if defined(__GLIBC__)
// Every heap trim of the code under test passes here on its way to glibc's.
extern "C" int malloc_trim(size_t pad) noexcept
{
	++trims;
	using Trim = int (*)(size_t);
	// RTLD_NEXT finds the definition after this one, which is glibc's; calling malloc_trim by name
	// here would recurse for ever.
	static const auto glibc = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
	return glibc(pad);
}
#endif

// The count runs from process start, so a test compares values before and after. Without glibc
// nothing raises it and it stays 0.
int heapTrims()
{
	return trims;
}

namespace {

struct PacketOutput {
	obs_output_t *output = nullptr;
	std::mutex lock;
	std::vector<Packet> packets;
};

void registerPacketOutput()
{
	obs_output_info info = {};
	info.id = "tavren_test_packets";
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.encoded_video_codecs = "h264";
	info.get_name = [](void *) { return "Packet probe"; };
	info.create = [](obs_data_t *, obs_output_t *output) -> void * { return new PacketOutput{output}; };
	info.destroy = [](void *data) { delete static_cast<PacketOutput *>(data); };
	info.start = [](void *data) {
		obs_output_t *output = static_cast<PacketOutput *>(data)->output;
		// The chain ends at the first step that fails, and the output then reports that it did not
		// start.
		return obs_output_can_begin_data_capture(output, 0) && obs_output_initialize_encoders(output, 0) &&
		       obs_output_begin_data_capture(output, 0);
	};
	info.stop = [](void *data, uint64_t) { obs_output_end_data_capture(static_cast<PacketOutput *>(data)->output); };
	info.encoded_packet = [](void *data, encoder_packet *packet) {
		auto *probe = static_cast<PacketOutput *>(data);
		Packet copy;
		copy.keyframe = packet->keyframe;
		copy.pts = packet->pts;
		copy.timebaseNum = packet->timebase_num;
		copy.timebaseDen = packet->timebase_den;
		// The packet's bytes belong to OBS and may go after this callback, so they are copied,
		// before the lock is taken to hold it only briefly.
		copy.data.assign(packet->data, packet->data + packet->size);
		std::lock_guard<std::mutex> guard(probe->lock);
		probe->packets.push_back(std::move(copy));
	};
	obs_register_output(&info);
}

class ObsVideo : public ::testing::Environment {
public:
	void SetUp() override
	{
		gst_init(nullptr, nullptr);
		ASSERT_TRUE(folder.isValid());
		ASSERT_TRUE(obs_startup("en-US", (folder.path() + "/config").toUtf8().constData(), nullptr));
		obs_video_info video = testVideoSettings();
		ASSERT_EQ(obs_reset_video(&video), OBS_VIDEO_SUCCESS);
		obs_audio_info audio = {48000, SPEAKERS_STEREO};
		ASSERT_TRUE(obs_reset_audio(&audio));
		loadObsModule("image-source");
		loadObsModule("obs-x264");
		obs_post_load_modules();
		Multiview::registerOutput();
		registerPacketOutput();
	}
	void TearDown() override { obs_shutdown(); }

private:
	QTemporaryDir folder;
};

// The initialiser registers the environment before main() runs. GoogleTest owns the object and
// deletes it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new ObsVideo);

} // namespace

obs_source_t *colourSource(const char *name, uint32_t colour, int width, int height)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "color", colour);
	obs_data_set_int(settings, "width", width);
	obs_data_set_int(settings, "height", height);
	obs_source_t *source = obs_source_create("color_source_v3", name, settings, nullptr);
	obs_data_release(settings);
	return source;
}

obs_scene_t *colourScene(const char *name, uint32_t colour)
{
	obs_scene_t *scene = obs_scene_create(name);
	obs_source_t *fill = colourSource((std::string(name) + " fill").c_str(), colour, 1280, 720);
	// The scene item holds its own reference, so the fill lives on with the scene after the
	// release below.
	obs_scene_add(scene, fill);
	obs_source_release(fill);
	return scene;
}

// Returns the first active picture encoder of exactly this size, or null. No reference is taken,
// so the pointer lasts only as long as its owner keeps the encoder.
obs_encoder_t *pictureEncoder(int width, int height)
{
	struct Search {
		int width, height;
		obs_encoder_t *found;
	} search{width, height, nullptr};
	obs_enum_encoders(
		[](void *param, obs_encoder_t *encoder) {
			auto *s = static_cast<Search *>(param);
			if (std::string(obs_encoder_get_name(encoder)) == "Tavren monitoring H.264" &&
			    int(obs_encoder_get_width(encoder)) == s->width &&
			    int(obs_encoder_get_height(encoder)) == s->height && obs_encoder_active(encoder)) {
				s->found = encoder;
				return false;
			}
			return true;
		},
		&search);
	return search.found;
}

// Unlike pictureEncoder(), this also counts inactive encoders, so 0 means that none is left at
// all.
int pictureEncoderCount()
{
	int count = 0;
	obs_enum_encoders(
		[](void *param, obs_encoder_t *encoder) {
			if (std::string(obs_encoder_get_name(encoder)) == "Tavren monitoring H.264")
				++*static_cast<int *>(param);
			return true;
		},
		&count);
	return count;
}

FrameProbe::FrameProbe(obs_encoder_t *encoder_)
	: encoder(encoder_),
	  frameWidth(video_output_get_width(obs_encoder_video(encoder_))),
	  frameHeight(video_output_get_height(obs_encoder_video(encoder_)))
{
	// Connected last, because receive() may run at once and needs frameHeight.
	compat::connectEncoderInput(encoder, receive, this);
}

FrameProbe::~FrameProbe()
{
	compat::disconnectEncoderInput(encoder, receive, this);
}

void FrameProbe::receive(void *param, struct video_data *frame)
{
	auto *probe = static_cast<FrameProbe *>(param);
	std::lock_guard<std::mutex> guard(probe->lock);
	probe->linesize = frame->linesize[0];
	// Only the first plane is kept, with its row padding: a linesize of 1344 and 720 rows make
	// 967680 bytes.
	probe->plane.assign(frame->data[0], frame->data[0] + size_t(frame->linesize[0]) * probe->frameHeight);
	if (probe->count++ == 0)
		probe->firstTimestamp = frame->timestamp;
	probe->lastTimestamp = frame->timestamp;
}

int FrameProbe::frames()
{
	std::lock_guard<std::mutex> guard(lock);
	return count;
}

double FrameProbe::rate()
{
	std::lock_guard<std::mutex> guard(lock);
	if (count < 2 || lastTimestamp <= firstTimestamp)
		return 0;
	// Timestamps are in nanoseconds, and n frames span n - 1 intervals: 31 frames over 1e9 ns give
	// 30.
	return (count - 1) * 1e9 / double(lastTimestamp - firstTimestamp);
}

// Returns -1 before the first frame. The position must lie inside the frame; rows are linesize
// apart, not the frame's width.
int FrameProbe::luma(int x, int y)
{
	std::lock_guard<std::mutex> guard(lock);
	if (plane.empty())
		return -1;
	return plane[size_t(y) * linesize + size_t(x)];
}

PacketProbe::PacketProbe(obs_encoder_t *encoder)
{
	output = obs_output_create("tavren_test_packets", "Packet probe", nullptr, nullptr);
	obs_output_set_video_encoder(output, encoder);
	EXPECT_TRUE(obs_output_start(output));
}

PacketProbe::~PacketProbe()
{
	obs_output_stop(output);
	obs_output_release(output);
}

std::vector<Packet> PacketProbe::packets()
{
	auto *data = static_cast<PacketOutput *>(obs_obj_get_data(output));
	std::lock_guard<std::mutex> guard(data->lock);
	return data->packets;
}

// Lists the H.264 NAL unit types in an Annex B stream. A four-byte start code matches from its
// second zero. The low five bits of the next byte are the type: 0x67 gives 7 (SPS), 0x65 gives 5
// (IDR slice).
std::vector<int> nalTypes(const std::vector<uint8_t> &stream)
{
	std::vector<int> types;
	for (size_t i = 0; i + 3 < stream.size(); i++) {
		if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
			types.push_back(stream[i + 3] & 0x1f);
			i += 3;
		}
	}
	return types;
}

// The two bytes after the first SPS header are the profile and its constraint flags: 67 42 c0
// gives {66, 192}. Without an SPS both are -1.
std::pair<int, int> spsProfile(const std::vector<uint8_t> &stream)
{
	for (size_t i = 0; i + 5 < stream.size(); i++) {
		if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 7)
			return {stream[i + 4], stream[i + 5]};
	}
	return {-1, -1};
}

// Handles events at least once, so pump(0) makes a single pass.
void pump(int milliseconds)
{
	QElapsedTimer timer;
	timer.start();
	do {
		QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
	} while (timer.elapsed() < milliseconds);
}

QJsonObject run(Multiview &multiview, const QJsonObject &command)
{
	try {
		return multiview.command(command);
	} catch (const std::exception &error) {
		// The failure is not fatal: the test goes on with an empty reply.
		ADD_FAILURE() << "refused: " << error.what();
		return QJsonObject();
	}
}

std::string refusal(Multiview &multiview, const QJsonObject &command)
{
	try {
		multiview.command(command);
	} catch (const std::exception &error) {
		return error.what();
	}
	return "(accepted)";
}

void PictureTest::SetUp()
{
	feeds.push_back(colourSource("Green feed", colour::green, 320, 180));
	feeds.push_back(colourSource("Blue feed", colour::blue, 320, 180));
	feeds.push_back(colourSource("White feed", colour::white, 320, 180));
	program = colourScene("Red program", colour::red);
	obs_set_output_source(0, obs_scene_get_source(program));
	multiview = std::make_unique<Multiview>();
	multiview->configure(true, sources(), false);
}

void PictureTest::TearDown()
{
	// The Multiview goes first, while its sources still exist, and must take its encoders with it.
	// Output channel 0 holds a reference to the program scene, so it is cleared before the scene
	// is released.
	multiview.reset();
	EXPECT_EQ(pictureEncoderCount(), 0);
	obs_set_output_source(0, nullptr);
	obs_scene_release(program);
	for (obs_source_t *source : feeds) {
		obs_source_remove(source);
		obs_source_release(source);
	}
	pump(0);
}

QJsonArray PictureTest::sources() const
{
	QJsonArray list;
	for (obs_source_t *source : feeds) {
		const QString name = QString::fromUtf8(obs_source_get_name(source));
		// The name doubles as the id, so a command can ask for "Green feed" directly.
		list.append(QJsonObject{{"id", name}, {"name", name}, {"kind", "color_source_v3"}});
	}
	return list;
}
