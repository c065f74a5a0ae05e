// The video commands that are refused before any picture renders, and the
// description that the state snapshot carries. OBS is not running here, so
// nothing may reach a picture's video.

#include "multiview.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>
#include <string>

namespace {

// The ids are what commands and tiles refer to. The name "Camera A" is used below as a monitor and
// refused, so a name can't stand in for an id.
const QJsonArray sources{
	QJsonObject{{"id", "cam-a"}, {"name", "Camera A"}, {"kind", "v4l2_input"}},
	QJsonObject{{"id", "cam-b"}, {"name", "Camera B"}, {"kind", "v4l2_input"}},
	QJsonObject{{"id", "slides"}, {"name", "Slides"}, {"kind", "image_source"}},
};

// Malformed text doesn't fail here: fromJson yields a null document and object() an empty object,
// so a typo in a case shows up as a command without an action.
QJsonObject parse(const char *json)
{
	return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Turns the outcome into text that a table can compare. "(accepted)" equals none of the expected
// messages, so a command that gets through fails its row. Exceptions other than runtime_error are
// not caught and fail the test.
std::string refusal(Multiview &multiview, const QJsonObject &command)
{
	try {
		multiview.command(command);
	} catch (const std::runtime_error &error) {
		return error.what();
	}
	return "(accepted)";
}

} // namespace

// The order shows in rows with two faults: quality null without a monitor must still report the
// quality, and the unknown videoRewind must report the missing session. One Multiview serves the
// whole table, so a refusal must not leave state behind that alters the next answer.
TEST(MultiviewCommands, RefusalsInTheOrderTheyAreTested)
{
	const struct {
		const char *command;
		const char *message;
	} cases[] = {
		{R"({"action":"videoOpen","quality":null})", "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":[]})", "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":{}})", "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":"1080p"})", "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":{"resolution":"1080p"},"monitor":"program"})",
		 "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":{"resolution":"1080p","adaptive":"yes"},"monitor":"program"})",
		 "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":{"resolution":"4k","adaptive":true},"monitor":"program"})",
		 "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":{"resolution":"Source","adaptive":true},"monitor":"program"})",
		 "Invalid monitor quality settings"},
		{R"({"action":"videoOpen","quality":{"resolution":"1080p","adaptive":true}})", "Choose a video monitor"},
		{R"({"action":"videoOpen","quality":{"resolution":"source","adaptive":false},"monitor":""})",
		 "Choose a video monitor"},
		{R"({"action":"videoOpen","quality":{"resolution":"source","adaptive":false},"monitor":7})",
		 "Choose a video monitor"},
		{R"({"action":"videoOpen","quality":{"resolution":"source","adaptive":true},"monitor":"cam-c"})",
		 "This video source is no longer available"},
		{R"({"action":"videoOpen","quality":{"resolution":"1080p","adaptive":true},"monitor":"Camera A"})",
		 "This video source is no longer available"},
		{R"({"action":"videoOpen","quality":{"resolution":"1080p","adaptive":true},"monitor":"Program"})",
		 "This video source is no longer available"},
		{R"({"action":"videoOffer","session":"5b0c1f7e-0000-4000-8000-000000000000"})",
		 "Monitoring session ended; reconnecting"},
		{R"({"action":"videoAnswer","session":"","sdp":"v=0"})", "Monitoring session ended; reconnecting"},
		{R"({"action":"videoFeedback","bitrateKbps":800})", "Monitoring session ended; reconnecting"},
		{R"({"action":"videoClose","session":42})", "Monitoring session ended; reconnecting"},
		{R"({"action":"videoRewind","session":"nobody"})", "Monitoring session ended; reconnecting"},
	};

	Multiview multiview;
	// Without routing through OBS each row would get the routing message instead, as the next test
	// shows.
	multiview.configure(true, sources, false);
	for (const auto &c : cases)
		EXPECT_EQ(refusal(multiview, parse(c.command)), c.message) << c.command;
}

// Routing is tested before anything else: neither a null quality nor an unknown action may bring
// up its own message here.
TEST(MultiviewCommands, DirectRoutingRefusesEveryVideoAction)
{
	const char *commands[] = {
		R"({"action":"videoOpen"})",
		R"({"action":"videoOpen","quality":{"resolution":"1080p","adaptive":true},"monitor":"program"})",
		R"({"action":"videoOpen","quality":null})",
		R"({"action":"videoOffer","session":"x"})",
		R"({"action":"videoAnswer","session":"x","sdp":"v=0"})",
		R"({"action":"videoFeedback","session":"x","bitrateKbps":800})",
		R"({"action":"videoClose","session":"x"})",
		R"({"action":"videoSomethingNew"})",
	};

	// One object was never configured, the other was routed through OBS and then switched back.
	// Both must refuse alike, so the answer has to follow the present routing and not what was set
	// earlier.
	Multiview before;
	Multiview direct;
	direct.configure(true, sources, false);
	direct.configure(false, sources, true);
	for (const char *command : commands) {
		EXPECT_EQ(refusal(before, parse(command)), "Select Through OBS in Tavren settings") << command;
		EXPECT_EQ(refusal(direct, parse(command)), "Select Through OBS in Tavren settings") << command;
	}
}

TEST(MultiviewCommands, DescriptionFollowsRoutingAndFeeds)
{
	Multiview multiview;
	// Objects are compared whole, so an added or dropped key fails as well as a changed value.
	const QJsonObject initial{
		{"transport", "ndi"},   {"width", 1280},          {"height", 720},           {"tiles", QJsonObject()},
		{"maxFPS", 15},         {"maxBitrateKbps", 3000}, {"encoding", false},       {"bitrateKbps", 3000},
		{"qualityControls", true}, {"resolution", "balanced"}, {"adaptive", true},
	};
	EXPECT_EQ(multiview.description(), initial);

	// Nothing changed yet: the first refresh in direct routing keeps it.
	multiview.configure(false, QJsonArray(), true);
	EXPECT_EQ(multiview.description(), initial);

	// Height 540 is 360 for preview and program plus one feed row of 180. The third feed, slides,
	// has index 2 and so sits at x = 2 * 320 = 640, y = 360.
	multiview.configure(true, sources, false);
	QJsonObject server = multiview.description();
	EXPECT_EQ(server.value("transport"), "webrtc");
	EXPECT_EQ(server.value("width"), 1280);
	EXPECT_EQ(server.value("height"), 540);
	const QJsonObject tiles = server.value("tiles").toObject();
	// QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about the
	// order of the tiles.
	EXPECT_EQ(tiles.keys(), (QStringList{"cam-a", "cam-b", "preview", "program", "slides"}));
	EXPECT_EQ(tiles.value("slides").toObject(), (QJsonObject{{"x", 640}, {"y", 360}, {"width", 320}, {"height", 180}}));
	// Still the eleven keys of the initial description: routing changes values, not the set of
	// keys.
	EXPECT_EQ(server.size(), 11);

	// Five feeds need a second row.
	QJsonArray more = sources;
	// The layout needs only the id; name and kind may be absent.
	more.append(QJsonObject{{"id", "d"}});
	more.append(QJsonObject{{"id", "e"}});
	multiview.configure(true, more, true);
	// Feed "e" has index 4, so it starts row 1 at y = 360 + 180 = 540, and the height becomes 360
	// + 2 * 180 = 720. That is also the height before any configuration, so the tile is checked
	// too.
	EXPECT_EQ(multiview.description().value("height"), 720);
	EXPECT_EQ(multiview.description().value("tiles").toObject().value("e").toObject(),
		  (QJsonObject{{"x", 0}, {"y", 540}, {"width", 320}, {"height", 180}}));
}
