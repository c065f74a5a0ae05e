// Tablets watch OBS's pictures in Chromium: real OBS 29 with the plug-in,
// signalling through the tablet service's /command as the tablet app does,
// video over WebRTC on the namespace's veth pair.

#include "browser-tablet.h"
#include "obs-session.h"
#include "obs-websocket-client.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>

using namespace e2e;

namespace {

constexpr quint16 tabletPort = 4456;
constexpr quint16 webSocketPort = 4455;

SceneCollection videoCollection()
{
	SceneCollection collection("Video");
	collection.addColor("Red fill", Qt::red, 1280, 720)
		.addColor("Blue fill", Qt::blue, 1280, 720)
		.addColor("Green cam", Qt::green, 640, 360)
		.addColor("White cam", Qt::white, 640, 360)
		.addScene("Red", {"Red fill"})
		.addScene("Blue", {"Blue fill"})
		.addScene("Cams", {"Green cam", "White cam"})
		.setProgramScene("Red");
	return collection;
}

bool near(const QJsonArray &rgb, const QColor &colour, int tolerance = 60)
{
	return rgb.size() == 3 && std::abs(rgb[0].toInt() - colour.red()) <= tolerance &&
	       std::abs(rgb[1].toInt() - colour.green()) <= tolerance &&
	       std::abs(rgb[2].toInt() - colour.blue()) <= tolerance;
}

std::string text(const QJsonValue &value)
{
	return value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString()
				: value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString()
						  : value.toVariant().toString().toStdString();
}

QJsonObject quality(const char *resolution, bool adaptive)
{
	return {{"resolution", resolution}, {"adaptive", adaptive}};
}

// An answer within the limit of 40000 characters whose one certificate
// fingerprint, at session level, has a digest of 13000 hex pairs.
QString overlongAnswer()
{
	QString digest = "AB";
	for (int i = 1; i < 13000; i++)
		digest += ":AB";
	return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + digest +
	       "\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:video\r\na=recvonly\r\n"
	       "a=rtpmap:102 H264/90000\r\n";
}

ObsOptions studioOptions(const SceneCollection &collection, bool studioMode)
{
	ObsOptions options;
	options.collections = {collection};
	options.studioMode = studioMode;
	options.webSocketPort = webSocketPort;
	options.width = 1280;
	options.height = 720;
	options.fps = 30;
	return options;
}

// OBS at 1280 × 720 and 30 fps with the plug-in, Chromium for the tablets,
// obs-websocket as an independent observer, and the plug-in's event stream.
struct Studio {
	explicit Studio(const SceneCollection &collection, bool studioMode = false)
		: obs(studioOptions(collection, studioMode))
	{
	}

	// Empty when everything started, else what did not.
	std::string start()
	{
		if (!obs.start())
			return "OBS: " + obs.logTail().toStdString();
		if (!browser.start())
			return "Chromium: " + browser.error().toStdString();
		if (!observer.connect(webSocketPort))
			return "obs-websocket: " + observer.error().toStdString();
		if (!events.open())
			return "the event stream did not open";
		return {};
	}

	ObsSession obs;
	BrowserTablet browser;
	ObsWebSocket observer;
	const TabletClient http{tabletPort};
	EventStream events{tabletPort};
};

} // namespace

TEST(E2EVideo, TabletsWatchObsPicturesOverWebRtc)
{
	Studio studio(videoCollection());
	ASSERT_EQ(studio.start(), "");
	ObsSession &obs = studio.obs;
	BrowserTablet &browser = studio.browser;
	ObsWebSocket &observer = studio.observer;
	const TabletClient &http = studio.http;
	EventStream &events = studio.events;

	const int ready = events.waitFor("state", 10000, 0, [](const QJsonObject &state) {
		return state["video"]["transport"] == "webrtc" && state["sources"].toArray().size() == 4;
	});
	ASSERT_GE(ready, 0) << events.events().value(events.last("state")).data.toStdString();
	const QJsonObject state = events.events()[ready].json;
	QHash<QString, QJsonObject> tileOf;
	const QJsonObject tiles = state["video"]["tiles"].toObject();
	for (const QJsonValue &source : state["sources"].toArray())
		tileOf[source["name"].toString()] = tiles[source["id"].toString()].toObject();
	tileOf["program"] = tiles["program"].toObject();
	tileOf["preview"] = tiles["preview"].toObject();

	// The multiview: 1280 × 540 for four feeds, about 15 frames a second.
	Viewer main(http, browser, "main");
	ASSERT_TRUE(main.open()) << main.lastError.toStdString();
	ASSERT_TRUE(main.watch()) << browser.error().toStdString();
	ASSERT_TRUE(main.decoding()) << text(browser.stats("main"));
	const QJsonObject mainStats = browser.stats("main");
	EXPECT_EQ(mainStats["frameWidth"], 1280);
	EXPECT_EQ(mainStats["frameHeight"], 540);
	// The rate is judged in the media's own time: on a loaded machine the
	// browser decodes late and bunched, which the wall clock would count.
	const Viewer::Rates multiviewRate = main.rate();
	EXPECT_GT(multiviewRate.decoded, 5.0);
	EXPECT_GE(multiviewRate.media, 12.0);
	EXPECT_LE(multiviewRate.media, 16.5);

	const struct {
		const char *tile;
		QColor colour;
	} expected[] = {
		{"program", Qt::red}, {"preview", Qt::black}, {"Red fill", Qt::red},
		{"Blue fill", Qt::blue}, {"Green cam", Qt::green}, {"White cam", Qt::white},
	};
	for (const auto &tile : expected)
		EXPECT_TRUE(near(main.pixelAt(tileOf[tile.tile]), tile.colour))
			<< tile.tile << ": " << text(main.pixelAt(tileOf[tile.tile]));

	// The preview tile follows Studio Mode.
	ASSERT_TRUE(observer.request("SetStudioModeEnabled", {{"studioModeEnabled", true}}).ok);
	ASSERT_TRUE(observer.request("SetCurrentPreviewScene", {{"sceneName", "Blue"}}).ok);
	EXPECT_TRUE(waitUntil([&] { return near(main.pixelAt(tileOf["preview"]), Qt::blue); }, 5000))
		<< text(main.pixelAt(tileOf["preview"]));
	EXPECT_TRUE(near(main.pixelAt(tileOf["program"]), Qt::red));

	// Two tablets on one key share one 1080p program picture.
	const qsizetype mark = obs.logMark();
	Viewer first(http, browser, "first");
	Viewer second(http, browser, "second");
	ASSERT_TRUE(first.open({{"quality", quality("1080p", true)}, {"monitor", "program"}})) << first.lastError.toStdString();
	ASSERT_TRUE(second.open({{"quality", quality("1080p", true)}, {"monitor", "program"}}));
	ASSERT_TRUE(first.watch());
	ASSERT_TRUE(second.watch());
	ASSERT_TRUE(first.decoding());
	ASSERT_TRUE(second.decoding());
	for (const char *name : {"first", "second"}) {
		const QJsonObject stats = browser.stats(name);
		EXPECT_EQ(stats["frameWidth"], 1920) << name;
		EXPECT_EQ(stats["frameHeight"], 1080) << name;
	}
	EXPECT_TRUE(near(browser.pixel("first", 960, 540), Qt::red));
	const Viewer::Rates fullHdRate = first.rate(4000);
	EXPECT_GT(fullHdRate.decoded, 5.0);
	EXPECT_LE(fullHdRate.media, 31.0);
	EXPECT_EQ(obs.log().mid(mark).count("[Tavren] Compressed multiview started: 1920x1080"), 1)
		<< obs.log().mid(mark).toStdString();

	// Four tablets per picture.
	Viewer third(http, browser, "third");
	Viewer fourth(http, browser, "fourth");
	Viewer fifth(http, browser, "fifth");
	EXPECT_TRUE(third.open({{"quality", quality("1080p", true)}, {"monitor", "program"}}));
	EXPECT_TRUE(fourth.open({{"quality", quality("1080p", true)}, {"monitor", "program"}}));
	EXPECT_FALSE(fifth.open({{"quality", quality("1080p", true)}, {"monitor", "program"}}));
	EXPECT_EQ(fifth.lastError, "Four tablets are already connected");

	// The bitrate follows the lowest wish at the next tick. A tablet that
	// never connected sends no bandwidth estimate of its own.
	Viewer quiet(http, browser, "quiet");
	ASSERT_TRUE(quiet.open());
	ASSERT_EQ(main.send("videoClose").status, 200);
	browser.close("main");
	auto bitrateBecomes = [&](int wish, int expectedKbps) {
		return waitUntil(
			[&] {
				const HttpReply reply = quiet.send("videoFeedback", {{"bitrateKbps", wish}});
				return reply.json().value("video")["bitrateKbps"].toInt() == expectedKbps;
			},
			3000);
	};
	EXPECT_TRUE(bitrateBecomes(800, 800));
	EXPECT_TRUE(bitrateBecomes(2500, 2500));
	EXPECT_TRUE(bitrateBecomes(100, 500));
	EXPECT_TRUE(bitrateBecomes(1000000, 3000));
	const int published = events.waitFor("state", 5000, events.last("state") + 1, [](const QJsonObject &s) {
		return s["video"]["bitrateKbps"] == 3000 && s["video"]["encoding"] == true;
	});
	EXPECT_GE(published, 0);

	// A refresh that finds a new source ends the sessions.
	Viewer late(http, browser, "late");
	ASSERT_TRUE(late.open());
	ASSERT_TRUE(late.watch());
	ASSERT_TRUE(late.decoding());
	ASSERT_TRUE(observer.request("CreateInput", {{"sceneName", "Cams"},
						     {"inputName", "Late cam"},
						     {"inputKind", "color_source_v3"},
						     {"inputSettings", QJsonObject{{"width", 320}, {"height", 180}}}})
			    .ok);
	const int grown = events.waitFor("state", 5000, events.last("state"), [](const QJsonObject &s) {
		return s["sources"].toArray().size() == 5;
	});
	ASSERT_GE(grown, 0);
	EXPECT_EQ(events.events()[grown].json["video"]["height"], 720);
	EXPECT_EQ(events.events()[grown].json["video"]["encoding"], false);
	EXPECT_EQ(late.send("videoOffer").json()["error"], "Monitoring session ended; reconnecting");
	EXPECT_EQ(quiet.send("videoOffer").json()["error"], "Monitoring session ended; reconnecting");
	EXPECT_EQ(first.send("videoOffer").json()["error"], "Monitoring session ended; reconnecting");

	// A tablet that sends nothing for more than 30 s is dropped, and with it
	// the picture's video.
	Viewer silent(http, browser, "silent");
	ASSERT_TRUE(silent.open());
	ASSERT_TRUE(silent.watch());
	ASSERT_TRUE(silent.decoding());
	const qint64 lastCommand = silent.lastSentAt;
	const int encoding = events.waitFor("state", 5000, events.last("state") + 1, [](const QJsonObject &s) {
		return s["video"]["encoding"] == true;
	});
	ASSERT_GE(encoding, 0);
	const int stopped = events.waitFor("state", 40000, encoding, [](const QJsonObject &s) {
		return s["video"]["encoding"] == false;
	});
	ASSERT_GE(stopped, 0);
	const qint64 silence = events.events()[stopped].at - lastCommand;
	EXPECT_GE(silence, 30000);
	EXPECT_LE(silence, 35000);
	EXPECT_EQ(silent.send("videoOffer").json()["error"], "Monitoring session ended; reconnecting");

	std::printf("[  VIDEO   ] multiview %.1f fps (%.1f in media time), 1080p program %.1f fps (%.1f in media time)\n",
		    multiviewRate.decoded, multiviewRate.media, fullHdRate.decoded, fullHdRate.media);
	const ObsExit end = obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs.logTail().toStdString();
}

// Deleting in OBS what open pictures show: the preview scene under the
// multiview and a "preview" monitor, then an input under a 1080p monitor.
// OBS keeps running; the pictures of a deleted scene go on with OBS's next
// preview, and the refresh that finds the input gone ends the sessions.
TEST(E2EVideo, DeletingWhatPicturesShowKeepsObsRunning)
{
	Studio studio(videoCollection().setPreviewScene("Blue"), true);
	ASSERT_EQ(studio.start(), "");
	EventStream &events = studio.events;
	const int ready = events.waitFor("state", 10000, 0, [](const QJsonObject &state) {
		return state["video"]["transport"] == "webrtc" && state["sources"].toArray().size() == 4 &&
		       state["previewScene"] == "Blue";
	});
	ASSERT_GE(ready, 0) << events.events().value(events.last("state")).data.toStdString();
	QString greenCam;
	for (const QJsonValue &source : events.events()[ready].json["sources"].toArray()) {
		if (source["name"] == "Green cam")
			greenCam = source["id"].toString();
	}

	Viewer multiview(studio.http, studio.browser, "multiview");
	Viewer preview(studio.http, studio.browser, "preview");
	Viewer camera(studio.http, studio.browser, "camera");
	ASSERT_TRUE(multiview.open()) << multiview.lastError.toStdString();
	ASSERT_TRUE(preview.open({{"quality", quality("1080p", true)}, {"monitor", "preview"}}))
		<< preview.lastError.toStdString();
	ASSERT_TRUE(camera.open({{"quality", quality("1080p", true)}, {"monitor", greenCam}}))
		<< camera.lastError.toStdString();
	for (Viewer *viewer : {&multiview, &preview, &camera}) {
		ASSERT_TRUE(viewer->watch()) << viewer->name.toStdString() << ": " << studio.browser.error().toStdString() << " "
					     << text(viewer->send("videoOffer").json());
		ASSERT_TRUE(viewer->decoding()) << text(studio.browser.stats(viewer->name));
	}
	EXPECT_TRUE(near(studio.browser.pixel("preview", 960, 540), Qt::blue));

	// The ticks after the deletion look at the preview items again.
	ASSERT_TRUE(studio.observer.request("RemoveScene", {{"sceneName", "Blue"}}).ok);
	waitUntil([] { return false; }, 2500);
	ASSERT_TRUE(studio.obs.running()) << studio.obs.logTail().toStdString();
	for (Viewer *viewer : {&multiview, &preview, &camera}) {
		EXPECT_EQ(viewer->send("videoOffer").json()["type"], "offer") << viewer->name.toStdString();
		const int before = studio.browser.stats(viewer->name).value("framesDecoded").toInt();
		EXPECT_TRUE(viewer->decoding(before + 5)) << viewer->name.toStdString();
	}
	const QString newPreview = studio.observer.request("GetCurrentPreviewScene").data["currentPreviewSceneName"].toString();
	EXPECT_NE(newPreview, "Blue");

	ASSERT_TRUE(studio.observer.request("RemoveInput", {{"inputName", "Green cam"}}).ok);
	const int shrunk = events.waitFor("state", 10000, events.last("state"), [](const QJsonObject &s) {
		const QJsonArray sources = s["sources"].toArray();
		return !sources.isEmpty() && std::none_of(sources.begin(), sources.end(), [](const QJsonValue &source) {
			return source["name"] == "Green cam";
		});
	});
	ASSERT_GE(shrunk, 0) << events.events().value(events.last("state")).data.toStdString();
	waitUntil([] { return false; }, 1500);
	ASSERT_TRUE(studio.obs.running()) << studio.obs.logTail().toStdString();
	for (Viewer *viewer : {&multiview, &preview, &camera})
		EXPECT_EQ(viewer->send("videoOffer").json()["error"], "Monitoring session ended; reconnecting")
			<< viewer->name.toStdString();

	const ObsExit end = studio.obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << studio.obs.logTail().toStdString();
}

TEST(E2EVideo, SessionsKeepTheirTabletAndEndAtOnce)
{
	Studio studio(videoCollection());
	ASSERT_EQ(studio.start(), "");
	ObsSession &obs = studio.obs;
	BrowserTablet &browser = studio.browser;
	const TabletClient &http = studio.http;
	EventStream &events = studio.events;
	ASSERT_GE(events.waitFor("state", 10000, 0,
				 [](const QJsonObject &state) { return state["video"]["transport"] == "webrtc"; }),
		  0);

	Viewer tablet(http, browser, "tablet");
	ASSERT_TRUE(tablet.open()) << tablet.lastError.toStdString();

	// A hostile answer is refused with a short error and costs neither OBS
	// nor the session anything.
	const QString overlong = overlongAnswer();
	ASSERT_LT(overlong.size(), 40000);
	const HttpReply hostile = tablet.send("videoAnswer", {{"sdp", overlong}});
	EXPECT_EQ(hostile.status, 400) << hostile.error.toStdString();
	const QString error = hostile.json().value("error").toString();
	EXPECT_TRUE(error.contains("malformed")) << error.toStdString();
	EXPECT_LE(error.size(), 200) << error.toStdString();
	EXPECT_EQ(http.get("/health").status, 200);
	ASSERT_TRUE(obs.running()) << obs.logTail().toStdString();

	// Another page's answer to the same offer names another certificate. It
	// comes while the tablet's handshake runs and must not cost it the video.
	ASSERT_TRUE(tablet.watch()) << browser.error().toStdString();
	const QString offer = tablet.send("videoOffer").json().value("sdp").toString();
	const QString forged = browser.connect("forger", offer);
	ASSERT_FALSE(forged.isEmpty()) << browser.error().toStdString();
	browser.close("forger");
	const HttpReply refused = tablet.send("videoAnswer", {{"sdp", forged}});
	EXPECT_EQ(refused.status, 400);
	EXPECT_EQ(refused.json().value("error").toString(), "The video connection already has an answer");
	ASSERT_TRUE(tablet.decoding(30)) << text(browser.stats("tablet"));
	EXPECT_EQ(browser.stats("tablet")["connectionState"], "connected");

	// "videoClose" ends the session at the tablet too: Chromium's DTLS
	// transport closes at once, where it used to wait for its ICE checks to
	// time out. (Chromium counts a closed DTLS transport as connected, so the
	// connection state itself changes only when ICE gives up.)
	ASSERT_EQ(tablet.send("videoClose").status, 200);
	const qint64 closed = nowMs();
	EXPECT_TRUE(waitUntil([&] { return browser.stats("tablet")["dtlsState"] == "closed"; }, 1000))
		<< text(browser.stats("tablet"));
	std::printf("[  VIDEO   ] the tablet's DTLS transport closed %lld ms after videoClose\n", nowMs() - closed);
	browser.close("tablet");
	const ObsExit end = obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs.logTail().toStdString();
}

TEST(E2EVideo, DirectNdiRoutingRefusesEveryVideoAction)
{
	ObsOptions options;
	options.collections = {videoCollection()};
	ObsSession obs(options);
	const QString settings = obs.configDir() + "/plugin_config/tavren-obs";
	ASSERT_TRUE(QDir().mkpath(settings));
	QFile file(settings + "/settings.json");
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.write(QJsonDocument(QJsonObject{{"videoRouting", "direct"}}).toJson());
	file.close();
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();

	const TabletClient http(tabletPort);
	EventStream events(tabletPort);
	ASSERT_TRUE(events.open());
	const int ready = events.waitFor("state", 10000, 0, [](const QJsonObject &state) {
		return state["videoRouting"] == "direct" && state["sources"].toArray().size() == 4;
	});
	ASSERT_GE(ready, 0) << events.events().value(events.last("state")).data.toStdString();
	EXPECT_EQ(events.events()[ready].json["video"]["transport"], "ndi");

	const QJsonObject commands[] = {
		{{"action", "videoOpen"}},
		{{"action", "videoOpen"}, {"quality", quality("1080p", true)}, {"monitor", "program"}},
		{{"action", "videoOffer"}, {"session", "x"}},
		{{"action", "videoAnswer"}, {"session", "x"}, {"sdp", "v=0"}},
		{{"action", "videoFeedback"}, {"session", "x"}, {"bitrateKbps", 800}},
		{{"action", "videoClose"}, {"session", "x"}},
		{{"action", "videoAnything"}},
	};
	for (const QJsonObject &command : commands) {
		const HttpReply reply = http.command(command);
		EXPECT_EQ(reply.status, 400) << text(command);
		EXPECT_EQ(reply.json().value("error"), "Select Through OBS in Tavren settings") << text(command);
	}
	const ObsExit end = obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs.logTail().toStdString();
}

// Tablets that open a monitor, fetch its offer and close it again start and
// stop its picture each time, with a new encoder, view and connection. What
// these free must go back to the system: OBS's memory stays where it was
// after the first pictures. (Trimming OBS's heap afterwards shows what the
// allocator still kept; OBS's own work frees some of that too.)
TEST(E2EVideo, RestartedPicturesGiveTheirMemoryBack)
{
	ObsSession obs(studioOptions(videoCollection(), false));
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	const TabletClient http(tabletPort);
	EventStream events(tabletPort);
	ASSERT_TRUE(events.open());
	ASSERT_GE(events.waitFor("state", 10000, 0,
				 [](const QJsonObject &state) { return state["video"]["transport"] == "webrtc"; }),
		  0);

	auto restart = [&] {
		const QJsonObject open{{"action", "videoOpen"}, {"quality", quality("1080p", true)}, {"monitor", "program"}};
		const qsizetype mark = obs.logMark();
		const QString session = http.command(open).json().value("session").toString();
		ASSERT_FALSE(session.isEmpty());
		const QJsonObject offer{{"action", "videoOffer"}, {"session", session}};
		ASSERT_TRUE(waitUntil([&] { return !http.command(offer).json().value("sdp").toString().isEmpty(); },
				      5000));
		ASSERT_EQ(http.command({{"action", "videoClose"}, {"session", session}}).status, 200);
		// The next tick stops the picture.
		ASSERT_TRUE(obs.waitForLog("[Tavren] Compressed multiview stopped", 10000, mark));
	};
	constexpr double megabyte = 1048576.0;
	// The first pictures load the encoder's and GStreamer's libraries and
	// make what they keep for good.
	for (int i = 0; i < 2; i++)
		restart();
	obs.helper("trim");
	const double settled = obs.residentBytes();
	constexpr int rounds = 20;
	for (int i = 0; i < rounds; i++)
		restart();
	const double after = obs.residentBytes();
	ASSERT_TRUE(obs.helper("trim").value("ok").toBool());
	const double trimmed = obs.residentBytes();
	std::printf("[  VIDEO   ] OBS %.1f MB after the first pictures, %.1f MB after %d more, %.1f MB trimmed\n",
		    settled / megabyte, after / megabyte, rounds, trimmed / megabyte);
	// Kept by the allocator, twenty restarts added 112-131 MB; given back,
	// what stays is what Mesa and GStreamer still cache in the first few
	// dozen pictures, up to about 40 MB on a loaded machine.
	EXPECT_LT(after - settled, 64 * megabyte);
	const ObsExit end = obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString() << "\n" << obs.logTail().toStdString();
}
