// Pictures rendered by OBS at their own size, encoded to H.264, started by
// the first session and stopped when the last one is gone.

#include "obs-video.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTest>

#include <memory>

namespace {

// With both defaults the command carries nothing but its action and opens the main multiview
// picture. Naming a quality or a monitor opens a picture apart from it, even when that quality is
// "balanced".
QJsonObject open(const QJsonObject &quality = QJsonObject(), const QString &monitor = QString())
{
	QJsonObject command{{"action", "videoOpen"}};
	// A named monitor takes a quality member along even if that is empty, while a quality without
	// a monitor is sent alone and shows the multiview layout.
	if (!quality.isEmpty() || !monitor.isEmpty())
		command["quality"] = quality;
	if (!monitor.isEmpty())
		command["monitor"] = monitor;
	return command;
}

QJsonObject closeSession(const QJsonObject &reply)
{
	return {{"action", "videoClose"}, {"session", reply.value("session")}};
}

// Doubles as the tests' check on whether a session still lives: a live one answers with type
// "offer", an ended one is refused.
QJsonObject offer(const QJsonObject &reply)
{
	return {{"action", "videoOffer"}, {"session", reply.value("session")}};
}

// Waits past the picture's next tick and until the probe has seen several
// more frames, so the latest frame shows the current scene. Software
// rendering on a busy machine may take a while for them.
void settle(FrameProbe &probe)
{
	// Two counts are needed: this one shows that frames flow at all, and the one after the pump
	// leaves out frames rendered before the tick.
	const int before = probe.frames();
	pump(1200);
	const int afterTick = probe.frames();
	QElapsedTimer waited;
	waited.start();
	// Both margins must be passed. With 10 frames before and 28 after the pump, the first holds at
	// once and the loop waits for frame 31; with 10 and 12 it waits for frame 16. The 15 s limit
	// turns a stalled picture into the failed expectations below instead of a hang.
	while ((probe.frames() <= before + 5 || probe.frames() <= afterTick + 2) && waited.elapsed() < 15000)
		pump(50);
	EXPECT_GT(probe.frames(), before + 5);
	EXPECT_GT(probe.frames(), afterTick + 2);
}

} // namespace

TEST_F(PictureTest, MultiviewRendersAtItsSizeAndEncodesBaselineH264At15Fps)
{
	const QJsonObject reply = run(*multiview, open());
	ASSERT_TRUE(reply.value("session").isString());
	EXPECT_EQ(reply.value("session").toString().size(), 36);
	const QJsonObject video = reply.value("video").toObject();
	EXPECT_EQ(video.value("encoding"), true);
	EXPECT_EQ(video.value("width"), 1280);
	// The points sampled below fit this height: a top row of two 640 × 360 tiles and a row of four
	// 320 × 180 tiles, 360 + 180 = 540.
	EXPECT_EQ(video.value("height"), 540);
	EXPECT_EQ(video.value("maxFPS"), 15);
	EXPECT_EQ(video.value("bitrateKbps"), 3000);
	EXPECT_EQ(multiview->description(), video);

	obs_encoder_t *encoder = pictureEncoder(1280, 540);
	ASSERT_NE(encoder, nullptr);
	EXPECT_STREQ(obs_encoder_get_id(encoder), "obs_x264");
	EXPECT_EQ(obs_encoder_get_width(encoder), 1280u);
	EXPECT_EQ(obs_encoder_get_height(encoder), 540u);
	// OBS runs at 30 frames per second; the picture takes every second one.
	EXPECT_DOUBLE_EQ(compat::encoderFrameRate(encoder), 15.0);

	// Both probes are locals, so they are gone before TearDown runs. The session stays open
	// through the whole test, which keeps the encoder they listen to running.
	FrameProbe frames(encoder);
	EXPECT_EQ(frames.width(), 1280u);
	EXPECT_EQ(frames.height(), 540u);
	PacketProbe packets(encoder);
	pump(2000);
	// About 15 frames a second reach the encoder.
	EXPECT_GE(frames.frames(), 10);
	// The rate comes from frame timestamps and can be held to a narrow range. The count above
	// depends on delivery, so it asks for only 10 of the roughly 30 frames that two seconds bring.
	EXPECT_NEAR(frames.rate(), 15.0, 1.0);

	// Each point is the middle of its tile, well away from edges where scaling could blend two
	// colours.
	const struct {
		int x, y, luma;
		const char *what;
	} points[] = {
		{960, 180, luma::red, "program"},     {320, 180, luma::black, "preview outside Studio Mode"},
		{160, 450, luma::green, "first feed"}, {480, 450, luma::blue, "second feed"},
		{800, 450, luma::white, "third feed"}, {1120, 450, luma::black, "empty tile"},
	};
	// A tolerance of 6 still tells the closest two colours apart: black reaches up to 22 and blue
	// starts at 26.
	for (const auto &p : points)
		EXPECT_NEAR(frames.luma(p.x, p.y), p.luma, 6) << p.what;

	// A keyframe comes first and then one a second (every 15th packet).
	ASSERT_TRUE(QTest::qWaitFor([&] { return packets.packets().size() >= 25; }, 4000));
	// The wait above guarantees 25 packets, so the resize only cuts and never pads with empty
	// ones. The fixed length also fixes the keyframe count: packets 0 and 15 are inside, packet 30
	// would be outside.
	std::vector<Packet> sent = packets.packets();
	sent.resize(25);
	EXPECT_TRUE(sent.front().keyframe);
	int keyframes = 0;
	for (size_t i = 0; i < sent.size(); i++) {
		keyframes += sent[i].keyframe;
		// Timestamps count in OBS's 30 frames per second, so a picture taking every second frame
		// advances by 2, and 2/30 s is the 1/15 s between its frames.
		EXPECT_EQ(sent[i].timebaseDen, 30);
		if (i > 0) {
			EXPECT_EQ(sent[i].pts - sent[i - 1].pts, 2) << "packet " << i;
		}
	}
	EXPECT_EQ(keyframes, 2);
	EXPECT_TRUE(sent[15].keyframe);

	// The encoder keeps ownership of the bytes it hands out here; the test copies them and frees
	// nothing.
	uint8_t *extra = nullptr;
	size_t extraSize = 0;
	ASSERT_TRUE(obs_encoder_get_extra_data(encoder, &extra, &extraSize));
	const std::vector<uint8_t> header(extra, extra + extraSize);
	// Type 7 is the SPS and 8 the PPS, the parameter sets a decoder needs before the first slice.
	EXPECT_EQ(nalTypes(header), (std::vector<int>{7, 8}));
	// Constrained Baseline: profile 66 with constraint_set1.
	const auto profile = spsProfile(header);
	EXPECT_EQ(profile.first, 66);
	EXPECT_TRUE(profile.second & 0x40);
	const std::vector<int> firstUnits = nalTypes(sent.front().data);
	// Type 5 is an IDR slice. It is searched for rather than expected in front, because other
	// units may precede it in the packet.
	EXPECT_NE(std::find(firstUnits.begin(), firstUnits.end(), 5), firstUnits.end());

	// Another scene on program replaces the program tile at the next tick.
	obs_scene_t *blue = colourScene("Blue program", colour::blue);
	obs_set_output_source(0, obs_scene_get_source(blue));
	settle(frames);
	EXPECT_NEAR(frames.luma(960, 180), luma::blue, 6);
	// The fixture's scene returns to channel 0 before the blue one is released, so the channel no
	// longer holds a reference to the blue scene.
	obs_set_output_source(0, obs_scene_get_source(program));
	obs_scene_release(blue);
}

TEST_F(PictureTest, VideoStopsAtTheTickAfterTheLastSessionLeft)
{
	const QJsonObject first = run(*multiview, open());
	const QJsonObject second = run(*multiview, open());
	EXPECT_NE(first.value("session"), second.value("session"));
	// Sessions asking for the same picture share one encoder, yet each has an id of its own.
	EXPECT_EQ(pictureEncoderCount(), 1);

	// A second start while running changes nothing.
	const QJsonObject closed = run(*multiview, closeSession(first));
	EXPECT_EQ(closed.value("ok"), true);
	EXPECT_EQ(closed.value("video").toObject().value("encoding"), true);
	// A close takes effect on the session at once, so its id is unknown the second time, although
	// the picture runs on for the other tablet.
	EXPECT_EQ(refusal(*multiview, closeSession(first)), "Monitoring session ended; reconnecting");
	// Long enough for a tick to pass, which shows that a tick leaves a picture alone while a
	// session remains.
	pump(1300);
	EXPECT_EQ(multiview->description().value("encoding"), true);
	EXPECT_NE(pictureEncoder(1280, 540), nullptr);

	run(*multiview, closeSession(second));
	// Closing the last session does not stop the encoder by itself; the picture runs on until the
	// tick inside the next pump.
	EXPECT_EQ(multiview->description().value("encoding"), true);
	pump(1300);
	EXPECT_EQ(multiview->description().value("encoding"), false);
	EXPECT_EQ(pictureEncoderCount(), 0);

	// And starts again with the next tablet.
	const QJsonObject again = run(*multiview, open());
	EXPECT_EQ(again.value("video").toObject().value("encoding"), true);
	EXPECT_NE(pictureEncoder(1280, 540), nullptr);
	// Unlike a close, this takes down pictures and sessions before it returns, so the checks
	// follow without a pump.
	multiview->stop();
	EXPECT_EQ(multiview->description().value("encoding"), false);
	EXPECT_EQ(pictureEncoderCount(), 0);
	EXPECT_EQ(refusal(*multiview, offer(again)), "Monitoring session ended; reconnecting");
}

// Each trim of the heap walks every arena on OBS's UI thread: pictures that
// stop together, at a tick or at a stop of the service, give their memory
// back in one.
TEST_F(PictureTest, PicturesThatStopTogetherGiveTheirMemoryBackInOneTrim)
{
	const QJsonObject monitor = open({{"resolution", "1080p"}, {"adaptive", true}}, "program");
	auto openBoth = [&] {
		const QJsonObject sessions[] = {run(*multiview, open()), run(*multiview, monitor)};
		EXPECT_EQ(pictureEncoderCount(), 2);
		return std::vector<QJsonObject>(std::begin(sessions), std::end(sessions));
	};

	const std::vector<QJsonObject> sessions = openBoth();
	// The counter covers the whole process, so only differences mean anything. The baseline is
	// taken after opening, to leave out whatever happened before.
	int before = heapTrims();
	// Nothing pumps the event loop between the two closes, so one tick finds both pictures without
	// sessions.
	for (const QJsonObject &session : sessions)
		run(*multiview, closeSession(session));
	ASSERT_TRUE(QTest::qWaitFor([] { return pictureEncoderCount() == 0; }, 3000));
	EXPECT_EQ(heapTrims() - before, 1) << "at the tick";

	// The replies are dropped on purpose: these sessions stay open, and the stop below has to end
	// them itself.
	openBoth();
	before = heapTrims();
	multiview->stop();
	EXPECT_EQ(pictureEncoderCount(), 0);
	EXPECT_EQ(heapTrims() - before, 1) << "at the stop";

	pump(1300);
	EXPECT_EQ(heapTrims() - before, 1) << "a tick with nothing to stop trims nothing";
}

TEST_F(PictureTest, FullHdMonitorRendersProgramAt30Fps)
{
	const QJsonObject reply = run(*multiview, open({{"resolution", "1080p"}, {"adaptive", true}}, "program"));
	const QJsonObject video = reply.value("video").toObject();
	// The whole object is compared, so a missing or an additional member fails the test too.
	const QJsonObject expected{
		{"transport", "webrtc"}, {"width", 1920}, {"height", 1080},
		{"tiles", QJsonObject{{"program", QJsonObject{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}}},
		{"maxFPS", 30}, {"maxBitrateKbps", 12000}, {"encoding", true}, {"bitrateKbps", 12000},
		{"qualityControls", true}, {"resolution", "1080p"}, {"adaptive", true},
	};
	EXPECT_EQ(video, expected) << QJsonDocument(video).toJson().toStdString();
	// The main picture is not involved.
	EXPECT_EQ(multiview->description().value("encoding"), false);

	obs_encoder_t *encoder = pictureEncoder(1920, 1080);
	ASSERT_NE(encoder, nullptr);
	EXPECT_DOUBLE_EQ(compat::encoderFrameRate(encoder), 30.0);
	{
		// The inner scope disconnects the probe long before the picture stops at the end of the
		// test.
		FrameProbe frames(encoder);
		EXPECT_EQ(frames.width(), 1920u);
		EXPECT_EQ(frames.height(), 1080u);
		settle(frames);
		// Two points near opposite corners show that program fills the frame and not just a tile
		// of it.
		EXPECT_NEAR(frames.luma(100, 100), luma::red, 6);
		EXPECT_NEAR(frames.luma(1800, 1000), luma::red, 6);
	}

	// A second tablet asking the same joins that picture; another
	// adaptation makes another picture.
	const QJsonObject joined = run(*multiview, open({{"resolution", "1080p"}, {"adaptive", true}}, "program"));
	// Pictures are shared by what was asked for: the same monitor, resolution and adaptation give
	// one encoder, and changing only the adaptation gives a second.
	EXPECT_EQ(pictureEncoderCount(), 1);
	const QJsonObject fixed = run(*multiview, open({{"resolution", "1080p"}, {"adaptive", false}}, "program"));
	EXPECT_EQ(fixed.value("video").toObject().value("adaptive"), false);
	EXPECT_EQ(pictureEncoderCount(), 2);

	// A balanced monitor picture shows the multiview layout beside the main one.
	const QJsonObject balanced = run(*multiview, open({{"resolution", "balanced"}, {"adaptive", false}}));
	const QJsonObject balancedVideo = balanced.value("video").toObject();
	EXPECT_EQ(balancedVideo.value("height"), 540);
	EXPECT_EQ(balancedVideo.value("resolution"), "balanced");
	EXPECT_EQ(balancedVideo.value("adaptive"), false);
	// Program, preview and the three feeds; the empty place in the lower row is not listed as a
	// tile.
	EXPECT_EQ(balancedVideo.value("tiles").toObject().size(), 5);
	EXPECT_EQ(multiview->description().value("encoding"), false);

	for (const QJsonObject &session : {reply, joined, fixed, balanced})
		run(*multiview, closeSession(session));
	pump(1300);
	EXPECT_EQ(pictureEncoderCount(), 0);
}

TEST_F(PictureTest, SourceMonitorTakesTheSourceSizeAndEndsWhenItChanges)
{
	// Outside Studio Mode the preview has nothing to show and so no size to take over.
	const QJsonObject noSize = open({{"resolution", "source"}, {"adaptive", true}}, "preview");
	EXPECT_EQ(refusal(*multiview, noSize), "The source has no video size yet. Check its camera connection.");
	EXPECT_EQ(pictureEncoderCount(), 0);

	const QJsonObject reply = run(*multiview, open({{"resolution", "source"}, {"adaptive", false}}, "Blue feed"));
	const QJsonObject video = reply.value("video").toObject();
	EXPECT_EQ(video.value("width"), 320);
	EXPECT_EQ(video.value("height"), 180);
	EXPECT_EQ(video.value("maxBitrateKbps"), 2000);
	EXPECT_EQ(video.value("tiles").toObject().keys(), QStringList{"Blue feed"});
	obs_encoder_t *encoder = pictureEncoder(320, 180);
	ASSERT_NE(encoder, nullptr);
	{
		FrameProbe frames(encoder);
		settle(frames);
		EXPECT_NEAR(frames.luma(160, 90), luma::blue, 6);
	}

	// The same size again keeps the session; a new size ends it.
	pump(1200);
	EXPECT_EQ(run(*multiview, offer(reply)).value("type"), "offer");
	obs_data_t *settings = obs_data_create();
	// Updating merges into the source's settings, so only the width changes. The odd value serves
	// the rounding check at the end.
	obs_data_set_int(settings, "width", 641);
	obs_source_update(feeds[1], settings);
	obs_data_release(settings);
	pump(1300);
	EXPECT_EQ(refusal(*multiview, offer(reply)), "Monitoring session ended; reconnecting");
	EXPECT_EQ(pictureEncoderCount(), 0);

	const QJsonObject reopened = run(*multiview, open({{"resolution", "source"}, {"adaptive", false}}, "Blue feed"));
	// 641 is rounded up to the even 642; 4:2:0 video halves the chroma in both directions and
	// needs even sizes.
	EXPECT_EQ(reopened.value("video").toObject().value("width"), 642);
}

TEST_F(PictureTest, SessionAndPictureLimits)
{
	std::vector<QJsonObject> sessions;
	for (int i = 0; i < 4; i++)
		sessions.push_back(run(*multiview, open()));
	EXPECT_EQ(refusal(*multiview, open()), "Four tablets are already connected");

	// Sixteen monitor pictures of small sources, two per source.
	std::vector<obs_source_t *> small;
	QJsonArray list = sources();
	for (int i = 0; i < 8; i++) {
		const std::string name = "Small " + std::to_string(i);
		small.push_back(colourSource(name.c_str(), colour::white, 64, 36));
		list.append(QJsonObject{{"id", QString::fromStdString(name)}});
	}
	// A new feed list ends every session.
	multiview->configure(true, list, false);
	for (const QJsonObject &session : sessions)
		EXPECT_EQ(refusal(*multiview, offer(session)), "Monitoring session ended; reconnecting");

	// Eight sources with two adaptations each make 16 different pictures, the most allowed beside
	// the main one.
	for (int i = 0; i < 8; i++) {
		for (bool adaptive : {true, false}) {
			const QString name = QStringLiteral("Small %1").arg(i);
			const QJsonObject reply =
				run(*multiview, open({{"resolution", "source"}, {"adaptive", adaptive}}, name));
			EXPECT_EQ(reply.value("video").toObject().value("width"), 64) << name.toStdString();
		}
	}
	EXPECT_EQ(pictureEncoderCount(), 16);
	EXPECT_EQ(refusal(*multiview, open({{"resolution", "1080p"}, {"adaptive", true}}, "program")),
		  "Too many high-quality previews. Use Balanced quality or fewer visible feeds.");
	// A failed open leaves no picture behind, and a known key still takes tablets.
	EXPECT_EQ(pictureEncoderCount(), 16);
	// The loop above left one session on this picture, so three more make four and the next is
	// refused. The limit of four counts per picture, not over the whole service.
	for (int i = 0; i < 3; i++)
		run(*multiview, open({{"resolution", "source"}, {"adaptive", true}}, "Small 0"));
	EXPECT_EQ(refusal(*multiview, open({{"resolution", "source"}, {"adaptive", true}}, "Small 0")),
		  "Four tablets are already connected");
	// The main picture still takes its own tablets.
	EXPECT_EQ(run(*multiview, open()).value("video").toObject().value("encoding"), true);
	EXPECT_EQ(pictureEncoderCount(), 17);

	// The pictures go first, so none still shows the small sources when they are removed.
	multiview->stop();
	EXPECT_EQ(pictureEncoderCount(), 0);
	for (obs_source_t *source : small) {
		obs_source_remove(source);
		obs_source_release(source);
	}
}

TEST_F(PictureTest, StudioModeChangesKeepSessionsAndSourceChangesEndThem)
{
	const QJsonObject reply = run(*multiview, open());
	// Only the Studio Mode argument differs between these two calls; the feed list is the same,
	// and that keeps the session.
	multiview->configure(true, sources(), true);
	multiview->configure(true, sources(), false);
	EXPECT_EQ(run(*multiview, offer(reply)).value("type"), "offer");

	// Routing to NDI directly ends everything and refuses video.
	multiview->configure(false, sources(), false);
	EXPECT_EQ(multiview->description().value("encoding"), false);
	EXPECT_EQ(multiview->description().value("transport"), "ndi");
	// An ended session gets the routing message here, not the one about reconnecting, so routing
	// is checked before the session is looked up.
	EXPECT_EQ(refusal(*multiview, offer(reply)), "Select Through OBS in Tavren settings");
	EXPECT_EQ(refusal(*multiview, open()), "Select Through OBS in Tavren settings");

	multiview->configure(true, sources(), false);
	const QJsonObject again = run(*multiview, open());
	QJsonArray reordered = sources();
	// No source of this name is created; the added id alone makes the list a new one and gives it
	// a sixth tile.
	reordered.append(QJsonObject{{"id", "New camera"}});
	multiview->configure(true, reordered, false);
	EXPECT_EQ(refusal(*multiview, offer(again)), "Monitoring session ended; reconnecting");
	EXPECT_EQ(multiview->description().value("encoding"), false);
	EXPECT_EQ(multiview->description().value("tiles").toObject().size(), 6);
	EXPECT_EQ(pictureEncoderCount(), 0);
}

TEST_F(PictureTest, APictureStepsAsideWhileObsChangesProfilesSoItsVideoCanBeReset)
{
	// Kept for the last line: libobs runs once per process, so later tests need the original
	// canvas back.
	obs_video_info before{};
	ASSERT_TRUE(obs_get_video_info(&before));
	obs_video_info changed = before;
	changed.base_width = changed.output_width = 960;
	changed.base_height = changed.output_height = 540;

	const QJsonObject main = run(*multiview, open());
	const QJsonObject monitor = run(*multiview, open({{"resolution", "balanced"}, {"adaptive", false}}));
	// libobs keeps its video while any encoder runs, the pictures' own included.
	EXPECT_EQ(obs_reset_video(&changed), OBS_VIDEO_CURRENTLY_ACTIVE);

	multiview->setProfileChanging(true);
	// The encoders are already gone when the call returns, with no tick in between; that is what
	// lets the reset below succeed.
	EXPECT_EQ(pictureEncoderCount(), 0);
	for (const QJsonObject &session : {main, monitor})
		EXPECT_EQ(refusal(*multiview, offer(session)), "Monitoring session ended; reconnecting");
	EXPECT_EQ(refusal(*multiview, open()), "OBS video is unavailable");
	EXPECT_EQ(refusal(*multiview, open({{"resolution", "balanced"}, {"adaptive", false}})),
		  "OBS video is unavailable");
	EXPECT_EQ(obs_reset_video(&changed), OBS_VIDEO_SUCCESS);

	multiview->setProfileChanging(false);
	const QJsonObject reopened = run(*multiview, open());
	EXPECT_EQ(reopened.value("video").toObject().value("encoding"), true);
	// The multiview keeps its 1280 × 540 although the canvas is now 960 × 540.
	ASSERT_NE(pictureEncoder(1280, 540), nullptr);
	{
		// Disconnected before the picture's encoder goes.
		FrameProbe probe(pictureEncoder(1280, 540));
		settle(probe);
	}

	// The picture has to stop before the reset, which libobs refuses while an encoder runs.
	multiview->stop();
	EXPECT_EQ(obs_reset_video(&before), OBS_VIDEO_SUCCESS);
}
