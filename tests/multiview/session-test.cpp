// Video sessions over the WebRTC layer to GStreamer's webrtcbin playing the
// tablet: signalling through the video commands, the picture's packets as
// RTP, bitrate wishes by REMB and by "videoFeedback". The sessions gather
// host candidates on the machine's network addresses, as on a LAN: the test
// runs with the namespace's veth pair, the tablet on 10.77.0.2.

#include "obs-video.h"
#include "receiver.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QTest>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>

namespace {

struct Decoded {
	int width = 0;
	int height = 0;
	std::vector<uint8_t> luma;
	int stride = 0;

	int at(int x, int y) const { return luma.empty() ? -1 : luma[size_t(y) * stride + x]; }
};

// Decodes access units with OpenH264, as a tablet's decoder would, and
// returns the last picture.
Decoded decode(const std::vector<Bytes> &units)
{
	GError *error = nullptr;
	GstElement *pipeline = gst_parse_launch(
		"appsrc name=in format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
		"! h264parse ! openh264dec ! videoconvert ! video/x-raw,format=I420 ! appsink name=out sync=false",
		&error);
	if (!pipeline) {
		ADD_FAILURE() << (error ? error->message : "no decoder");
		return {};
	}
	GstElement *in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
	GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
	gst_element_set_state(pipeline, GST_STATE_PLAYING);
	for (size_t i = 0; i < units.size(); i++) {
		GstBuffer *buffer = gst_buffer_new_memdup(units[i].data(), units[i].size());
		GST_BUFFER_PTS(buffer) = i * GST_SECOND / 15;
		gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
	}
	gst_app_src_end_of_stream(GST_APP_SRC(in));

	Decoded result;
	while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
		GstStructure *caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
		gst_structure_get_int(caps, "width", &result.width);
		gst_structure_get_int(caps, "height", &result.height);
		GstMapInfo map;
		GstBuffer *buffer = gst_sample_get_buffer(sample);
		gst_buffer_map(buffer, &map, GST_MAP_READ);
		result.stride = (result.width + 3) & ~3;
		result.luma.assign(map.data, map.data + size_t(result.stride) * result.height);
		gst_buffer_unmap(buffer, &map);
		gst_sample_unref(sample);
	}
	gst_element_set_state(pipeline, GST_STATE_NULL);
	gst_object_unref(in);
	gst_object_unref(out);
	gst_object_unref(pipeline);
	return result;
}

class Tablet {
public:
	Tablet(Multiview &multiview_, QJsonObject open = {{"action", "videoOpen"}}) : multiview(multiview_)
	{
		const QJsonObject reply = run(multiview, open);
		session = reply.value("session").toString();
	}

	QJsonObject command(const char *action, QJsonObject members = {})
	{
		members["action"] = action;
		members["session"] = session;
		return run(multiview, members);
	}

	// Fetches the offer once gathering completed, answers it, and waits for
	// the first access unit.
	void connect()
	{
		std::string offer;
		ASSERT_TRUE(QTest::qWaitFor(
			[&] {
				offer = command("videoOffer").value("sdp").toString().toStdString();
				return !offer.empty();
			},
			5000));
		receiver = std::make_unique<Receiver>("10.77.0.2");
		const std::string answer = receiver->answer(offer);
		const QJsonObject reply = command("videoAnswer", {{"sdp", QString::fromStdString(answer)}});
		EXPECT_EQ(reply.value("ok"), true);
		EXPECT_TRUE(reply.value("video").isObject());
		ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver->accessUnits().empty(); }, 10000));
	}

	Multiview &multiview;
	QString session;
	std::unique_ptr<Receiver> receiver;
};

} // namespace

using VideoSessionTest = PictureTest;

TEST_F(VideoSessionTest, TabletDecodesTheMultiviewFromTheFirstKeyframe)
{
	Tablet tablet(*multiview);
	// Right after opening, the offer may still be gathering.
	const QJsonObject early = tablet.command("videoOffer");
	EXPECT_EQ(early.keys(), (QStringList{"sdp", "type"}));
	EXPECT_EQ(early.value("type"), "offer");

	ASSERT_NO_FATAL_FAILURE(tablet.connect());
	ASSERT_TRUE(QTest::qWaitFor([&] { return tablet.receiver->accessUnits().size() >= 20; }, 10000));
	const std::vector<Bytes> units = tablet.receiver->accessUnits();
	// The first unit a tablet gets is a keyframe with SPS and PPS in front.
	const std::vector<int> first = nalTypes(units.front());
	ASSERT_GE(first.size(), 3u);
	EXPECT_EQ(first[0], 7);
	EXPECT_EQ(first[1], 8);
	EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end());

	const Decoded picture = decode(units);
	EXPECT_EQ(picture.width, 1280);
	EXPECT_EQ(picture.height, 540);
	EXPECT_NEAR(picture.at(960, 180), luma::red, 8);
	EXPECT_NEAR(picture.at(160, 450), luma::green, 8);
	EXPECT_NEAR(picture.at(320, 180), luma::black, 8);

	// One RTP timestamp per frame, 1/15 s apart on the 90 kHz clock.
	std::set<uint32_t> stamps;
	for (const RtpRecord &packet : tablet.receiver->packets()) {
		// A loaded machine loses packets now and then; their retransmissions
		// come on the repair stream, with a payload type and SSRC of their own.
		if (packet.payloadType != 102)
			continue;
		EXPECT_EQ(packet.ssrc, 42u);
		stamps.insert(packet.timestamp);
	}
	ASSERT_GE(stamps.size(), 10u);
	int regular = 0;
	for (auto it = std::next(stamps.begin()); it != stamps.end(); ++it)
		regular += *it - *std::prev(it) == 6000;
	EXPECT_GE(regular, int(stamps.size()) - 3);

	const QString tooLong(40001, QLatin1Char('a'));
	EXPECT_EQ(refusal(*multiview, {{"action", "videoAnswer"}, {"session", tablet.session}, {"sdp", tooLong}}),
		  "Invalid video answer");
	EXPECT_EQ(refusal(*multiview, {{"action", "videoSeek"}, {"session", tablet.session}}), "Unknown video command");
	// Neither ended the session.
	EXPECT_EQ(tablet.command("videoOffer").value("type"), "offer");
	EXPECT_EQ(tablet.command("videoClose").value("ok"), true);
}

TEST_F(VideoSessionTest, EncoderFollowsTheLowestWishOfItsTablets)
{
	Tablet slow(*multiview);
	Tablet fast(*multiview);
	ASSERT_NO_FATAL_FAILURE(slow.connect());
	obs_encoder_t *encoder = pictureEncoder(1280, 540);
	ASSERT_NE(encoder, nullptr);
	auto encoderBitrate = [&] {
		obs_data_t *settings = obs_encoder_get_settings(encoder);
		const long long kbps = obs_data_get_int(settings, "bitrate");
		obs_data_release(settings);
		return kbps;
	};

	// The receiver's estimate arrives by REMB; the other tablet says it.
	slow.receiver->sendRemb(800000);
	EXPECT_EQ(fast.command("videoFeedback", {{"bitrateKbps", 2500}}).value("ok"), true);
	EXPECT_TRUE(QTest::qWaitFor([&] { return multiview->description().value("bitrateKbps") == 800; }, 4000));
	EXPECT_EQ(encoderBitrate(), 800);

	slow.command("videoClose");
	EXPECT_TRUE(QTest::qWaitFor([&] { return multiview->description().value("bitrateKbps") == 2500; }, 2500));
	EXPECT_EQ(encoderBitrate(), 2500);

	// Wishes are clamped to 500 … the maximum; a non-integer asks for the maximum.
	fast.command("videoFeedback", {{"bitrateKbps", 100}});
	EXPECT_TRUE(QTest::qWaitFor([&] { return multiview->description().value("bitrateKbps") == 500; }, 2500));
	fast.command("videoFeedback", {{"bitrateKbps", 2500.5}});
	EXPECT_TRUE(QTest::qWaitFor([&] { return multiview->description().value("bitrateKbps") == 3000; }, 2500));

	// A fixed-bitrate picture stays at its maximum whatever its tablets ask.
	Tablet fixed(*multiview, {{"action", "videoOpen"},
				  {"quality", QJsonObject{{"resolution", "balanced"}, {"adaptive", false}}}});
	fixed.command("videoFeedback", {{"bitrateKbps", 600}});
	pump(1300);
	const QJsonObject fixedVideo = fixed.command("videoFeedback", {{"bitrateKbps", 600}}).value("video").toObject();
	EXPECT_EQ(fixedVideo.value("bitrateKbps"), 3000);
	EXPECT_EQ(fixedVideo.value("adaptive"), false);
}

// Routing to NDI directly ends the sessions of every picture at once, and
// each tablet hears the goodbye.
TEST_F(VideoSessionTest, RoutingAwayTellsTheTabletsOfEveryPicture)
{
	const QJsonObject monitor{{"action", "videoOpen"},
				  {"monitor", "program"},
				  {"quality", QJsonObject{{"resolution", "1080p"}, {"adaptive", true}}}};
	std::vector<std::unique_ptr<Tablet>> tablets;
	for (int i = 0; i < 6; i++) {
		tablets.push_back(std::make_unique<Tablet>(*multiview, i < 4 ? QJsonObject{{"action", "videoOpen"}} : monitor));
		ASSERT_NO_FATAL_FAILURE(tablets.back()->connect());
	}
	const auto started = std::chrono::steady_clock::now();
	multiview->configure(false, sources(), false);
	std::cout << "Routing away from " << tablets.size() << " sessions took "
		  << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()
		  << " ms" << std::endl;
	for (const auto &tablet : tablets) {
		EXPECT_TRUE(QTest::qWaitFor([&] { return tablet->receiver->heardBye(); }, 1000));
		EXPECT_TRUE(QTest::qWaitFor([&] { return tablet->receiver->dtlsClosed(); }, 1000));
	}
	EXPECT_EQ(pictureEncoderCount(), 0);
}

namespace {

std::mutex logLock;
std::vector<std::string> warnings;

void keepWarnings(int level, const char *format, va_list args, void *)
{
	char line[1024];
	vsnprintf(line, sizeof line, format, args);
	if (level == LOG_WARNING) {
		std::lock_guard<std::mutex> guard(logLock);
		warnings.push_back(line);
	}
}

std::string offerOf(Tablet &tablet)
{
	std::string offer;
	const bool arrived = QTest::qWaitFor(
		[&] {
			offer = tablet.command("videoOffer").value("sdp").toString().toStdString();
			return !offer.empty();
		},
		5000);
	return arrived ? offer : std::string();
}

} // namespace

// Sessions gather on the addresses tablets reach the plug-in at, whatever
// their interfaces are called; an offer without a single candidate says why
// in OBS's log, once per reason.
TEST_F(VideoSessionTest, SessionsGatherOnTheServiceAddresses)
{
	multiview->setAddresses({"10.77.0.1"});
	Tablet tablet(*multiview);
	const std::string offer = offerOf(tablet);
	EXPECT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
	EXPECT_NE(offer.find(" 10.77.0.1 "), std::string::npos) << offer;
	EXPECT_EQ(offer.find(" 10.77.0.2 "), std::string::npos) << offer;

	// An address no interface has yields no candidate, and then no offer.
	base_set_log_handler(keepWarnings, nullptr);
	multiview->setAddresses({"192.0.2.1"});
	Tablet lost(*multiview);
	Tablet alsoLost(*multiview);
	EXPECT_EQ(offerOf(lost), "");
	pump(1500);
	base_set_log_handler(nullptr, nullptr);
	std::lock_guard<std::mutex> guard(logLock);
	EXPECT_EQ(warnings, std::vector<std::string>{
				    "[Tavren] Video previews cannot reach tablets: no connection candidate on 192.0.2.1"});
}
