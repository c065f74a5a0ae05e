// Scenes and sources deleted in OBS while a picture shows them: libobs takes
// their items out of the picture's private scene on its own, and the next
// upkeep must neither touch a freed item nor show a deleted source.
// The test runs with MALLOC_PERTURB_ set, so a freed item reads as garbage.

#include "obs-video.h"

#include <QTest>

namespace {

struct Removal {
	const char *what;
	QJsonObject quality;  // empty: the multiview
	const char *monitor;
	bool feed;            // deletes a feed, else the scene on program
	int x, y;             // a point of the tile that shows it
	bool sessionEnds;     // the next refresh ends the session
};

QJsonObject fullHd()
{
	return {{"resolution", "1080p"}, {"adaptive", true}};
}

// A blue thing to show and delete: a feed named "Doomed", or a scene put on
// program.
obs_source_t *doomed(const Removal &removal)
{
	if (removal.feed)
		return colourSource("Doomed", colour::blue, 320, 180);
	obs_scene_t *scene = colourScene("Doomed program", colour::blue);
	obs_source_t *source = obs_source_get_ref(obs_scene_get_source(scene));
	obs_scene_release(scene);
	obs_set_output_source(0, source);
	return source;
}

} // namespace

using PictureRemovalTest = PictureTest;

TEST_F(PictureRemovalTest, DeletedSceneOrSourceLeavesItsTileEmptyAndThePictureRunning)
{
	const Removal removals[] = {
		{"multiview program", {}, "", false, 960, 180, false},
		{"1080p program", fullHd(), "program", false, 960, 540, false},
		{"1080p feed", fullHd(), "Doomed", true, 960, 540, true},
	};
	for (const Removal &removal : removals) {
		SCOPED_TRACE(removal.what);
		obs_source_t *source = doomed(removal);
		QJsonArray list = sources();
		if (removal.feed)
			list.append(QJsonObject{{"id", "Doomed"}});
		multiview->configure(true, list, false);

		QJsonObject open{{"action", "videoOpen"}};
		if (!removal.quality.isEmpty()) {
			open["quality"] = removal.quality;
			open["monitor"] = removal.monitor;
		}
		const QJsonObject reply = run(*multiview, open);
		const QJsonObject offer{{"action", "videoOffer"}, {"session", reply.value("session")}};
		const QJsonObject video = reply.value("video").toObject();
		obs_encoder_t *encoder = pictureEncoder(video.value("width").toInt(), video.value("height").toInt());
		ASSERT_NE(encoder, nullptr);
		{
			FrameProbe frames(encoder);
			pump(1200);
			EXPECT_NEAR(frames.luma(removal.x, removal.y), luma::blue, 6);

			obs_source_remove(source);
			obs_source_release(source);
			// Rendering drops the deleted item; the ticks after it look at it.
			pump(2300);
			EXPECT_NEAR(frames.luma(removal.x, removal.y), luma::black, 6);
		}
		EXPECT_EQ(run(*multiview, offer).value("type"), "offer");

		// The refresh after a deleted feed no longer lists it.
		multiview->configure(true, sources(), false);
		if (removal.sessionEnds) {
			EXPECT_EQ(refusal(*multiview, offer), "Monitoring session ended; reconnecting");
		} else {
			EXPECT_EQ(run(*multiview, offer).value("type"), "offer");
			run(*multiview, {{"action", "videoClose"}, {"session", reply.value("session")}});
		}
		obs_set_output_source(0, obs_scene_get_source(program));
		pump(1300);
		EXPECT_EQ(pictureEncoderCount(), 0);
	}
}
