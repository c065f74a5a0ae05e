// The output type on its own: packets without a receiver are dropped, and a
// stop's thread is waited for by the next start and by destruction.

#include "obs-video.h"

#include <obs.h>

#include <QTest>

namespace {

obs_encoder_t *smallEncoder()
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "bitrate", 500);
	obs_data_set_string(settings, "preset", "ultrafast");
	obs_encoder_t *encoder = obs_video_encoder_create("obs_x264", "Output type probe", settings, nullptr);
	obs_data_release(settings);
	obs_encoder_set_scaled_size(encoder, 160, 90);
	obs_encoder_set_video(encoder, obs_get_video());
	return encoder;
}

} // namespace

TEST(OutputType, RestartsAndDestroysSafelyWithoutAReceiver)
{
	EXPECT_STREQ(obs_output_get_display_name("tavren_webrtc_output"), "Tavren compressed monitoring");
	obs_encoder_t *encoder = smallEncoder();
	ASSERT_NE(encoder, nullptr);
	obs_output_t *output = obs_output_create("tavren_webrtc_output", "Output type probe", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	obs_output_set_video_encoder(output, encoder);

	// Stopping and at once starting again: the start waits for the stop.
	for (int round = 0; round < 3; round++) {
		ASSERT_TRUE(obs_output_start(output)) << round;
		EXPECT_TRUE(obs_output_active(output));
		obs_output_stop(output);
	}
	ASSERT_TRUE(obs_output_start(output));
	{
		// Packets flow; the output has no receiver and drops them.
		PacketProbe packets(encoder);
		EXPECT_TRUE(QTest::qWaitFor([&] { return packets.packets().size() >= 5; }, 3000));
	}
	// Destroying right after a stop waits for the stop's thread.
	obs_output_stop(output);
	obs_output_release(output);
	EXPECT_TRUE(QTest::qWaitFor([&] { return !obs_encoder_active(encoder); }, 3000));
	obs_encoder_release(encoder);
}
