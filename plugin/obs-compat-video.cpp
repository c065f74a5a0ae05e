// Encoding at a fraction of OBS's frame rate: libobs's own divisor where it
// has one, else a frame relay of the plug-in's own.

#include "obs-compat.h"

#include <obs.hpp>

#if LIBOBS_API_MAJOR_VER >= 30

namespace compat {

class FrameRelay {};

void FrameRelayDeleter::operator()(FrameRelay *relay) const
{
	delete relay;
}

void registerVideoTypes() {}

bool setEncoderVideo(obs_encoder_t *encoder, video_t *video, uint32_t divisor, FrameRelayHandle &relay)
{
	relay.reset();
	if (!obs_encoder_set_frame_rate_divisor(encoder, divisor))
		return false;
	obs_encoder_set_video(encoder, video);
	return true;
}

double encoderFrameRate(const obs_encoder_t *encoder)
{
	return video_output_get_frame_rate(obs_encoder_parent_video(encoder)) /
	       obs_encoder_get_frame_rate_divisor(encoder);
}

bool connectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame), void *param)
{
	return video_output_connect2(obs_encoder_parent_video(encoder), nullptr,
				     obs_encoder_get_frame_rate_divisor(encoder), callback, param);
}

void disconnectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame),
			    void *param)
{
	video_output_disconnect(obs_encoder_parent_video(encoder), callback, param);
}

} // namespace compat

#else

// This libobs header declares its functions without C linkage.
extern "C" {
#include <media-io/video-frame.h>
}

// A raw output on the view's mix keeps that mix rendering (libobs renders a
// view only while something takes its raw frames) and passes every
// divisor-th frame into a video output of its own at the lower frame rate,
// which the encoder takes its frames from.

namespace {

const char *relayOutputId = "tavren_frame_relay";

struct RelayData {
	obs_output_t *output = nullptr;
	compat::FrameRelay *relay = nullptr;
};

} // namespace

namespace compat {

class FrameRelay {
public:
	obs_output_t *output = nullptr;
	video_t *divided = nullptr;
	uint32_t divisor = 1;
	// Touched only by the mix's video thread.
	uint64_t count = 0;

	void forward(const video_data *frame)
	{
		if (count++ % divisor != 0)
			return;
		const video_output_info *info = video_output_get_info(divided);
		video_frame target = {};
		if (!video_output_lock_frame(divided, &target, 1, frame->timestamp))
			return;
		video_frame source = {};
		for (size_t plane = 0; plane < MAX_AV_PLANES; plane++) {
			source.data[plane] = frame->data[plane];
			source.linesize[plane] = frame->linesize[plane];
		}
		video_frame_copy(&target, &source, info->format, info->height);
		video_output_unlock_frame(divided);
	}
};

void FrameRelayDeleter::operator()(FrameRelay *relay) const
{
	if (relay->output) {
		obs_output_force_stop(relay->output);
		// Destroying the output waits until its frames have stopped.
		obs_output_release(relay->output);
	}
	if (relay->divided)
		video_output_close(relay->divided);
	delete relay;
}

void registerVideoTypes()
{
	obs_output_info info = {};
	info.id = relayOutputId;
	info.flags = OBS_OUTPUT_VIDEO;
	info.get_name = [](void *) { return "Tavren frame relay"; };
	info.create = [](obs_data_t *, obs_output_t *output) -> void * { return new RelayData{output}; };
	info.destroy = [](void *data) { delete static_cast<RelayData *>(data); };
	info.start = [](void *data) {
		obs_output_t *output = static_cast<RelayData *>(data)->output;
		return obs_output_can_begin_data_capture(output, 0) && obs_output_begin_data_capture(output, 0);
	};
	info.stop = [](void *data, uint64_t) { obs_output_end_data_capture(static_cast<RelayData *>(data)->output); };
	info.raw_video = [](void *data, video_data *frame) { static_cast<RelayData *>(data)->relay->forward(frame); };
	obs_register_output(&info);
}

bool setEncoderVideo(obs_encoder_t *encoder, video_t *video, uint32_t divisor, FrameRelayHandle &relay)
{
	relay.reset();
	if (divisor <= 1) {
		// The encoder keeps the mix rendering itself.
		obs_encoder_set_video(encoder, video);
		return true;
	}

	FrameRelayHandle made(new FrameRelay);
	made->divisor = divisor;
	video_output_info info = *video_output_get_info(video);
	info.name = "tavren divided video";
	info.fps_den *= divisor;
	if (video_output_open(&made->divided, &info) != VIDEO_OUTPUT_SUCCESS) {
		made->divided = nullptr;
		return false;
	}
	made->output = obs_output_create(relayOutputId, "Tavren frame relay", nullptr, nullptr);
	if (!made->output)
		return false;
	static_cast<RelayData *>(obs_obj_get_data(made->output))->relay = made.get();
	obs_output_set_media(made->output, video, obs_get_audio());
	if (!obs_output_start(made->output))
		return false;
	obs_encoder_set_video(encoder, made->divided);
	relay = std::move(made);
	return true;
}

// Here the encoder's own video is the divided one.
double encoderFrameRate(const obs_encoder_t *encoder)
{
	return video_output_get_frame_rate(obs_encoder_video(encoder));
}

bool connectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame), void *param)
{
	return video_output_connect(obs_encoder_video(encoder), nullptr, callback, param);
}

void disconnectEncoderInput(const obs_encoder_t *encoder, void (*callback)(void *param, video_data *frame),
			    void *param)
{
	video_output_disconnect(obs_encoder_video(encoder), callback, param);
}

} // namespace compat

#endif
