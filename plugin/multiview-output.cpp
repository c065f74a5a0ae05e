// The output type that hands a picture's encoded packets to its sessions.

#include "multiview-internal.h"

namespace multiview {

void join(Sink *sink)
{
	if (sink->stopper.joinable())
		sink->stopper.join();
}

} // namespace multiview

namespace {

using multiview::Sink;

void *sinkCreate(obs_data_t *, obs_output_t *output)
{
	Sink *sink = new Sink;
	sink->output = output;
	return sink;
}

void sinkDestroy(void *data)
{
	Sink *sink = static_cast<Sink *>(data);
	multiview::join(sink);
	delete sink;
}

bool sinkStart(void *data)
{
	Sink *sink = static_cast<Sink *>(data);
	multiview::join(sink);
	return obs_output_can_begin_data_capture(sink->output, 0) &&
	       obs_output_initialize_encoders(sink->output, 0) && obs_output_begin_data_capture(sink->output, 0);
}

// Ending data capture waits for the encoder, which may be the thread that
// called stop: it runs on a thread of its own.
void sinkStop(void *data, uint64_t)
{
	Sink *sink = static_cast<Sink *>(data);
	multiview::join(sink);
	sink->stopper = std::thread([output = sink->output] { obs_output_end_data_capture(output); });
}

void sinkPacket(void *data, encoder_packet *packet)
{
	Sink *sink = static_cast<Sink *>(data);
	if (sink->onPacket)
		sink->onPacket(packet);
}

} // namespace

void Multiview::registerOutput()
{
	obs_output_info info = {};
	info.id = multiview::outputId;
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.encoded_video_codecs = "h264";
	info.get_name = [](void *) { return "Tavren compressed monitoring"; };
	info.create = sinkCreate;
	info.destroy = sinkDestroy;
	info.start = sinkStart;
	info.stop = sinkStop;
	info.encoded_packet = sinkPacket;
	obs_register_output_s(&info, sizeof(info));
	compat::registerVideoTypes();
}
