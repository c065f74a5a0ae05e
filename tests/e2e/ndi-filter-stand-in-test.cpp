// The NDI filter stand-in inside a real OBS, as tests of the plug-in's NDI
// routing and off-air rendering use it: its filter counts the frames of the
// sources OBS renders, and its input is an OBS input of an NDI kind.

#include "obs-session.h"
#include "wait.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

long long ndiFrames(ObsSession &obs, const QString &source)
{
	const QJsonObject answer = obs.helper("ndiframes " + source);
	EXPECT_TRUE(answer["ok"].toBool()) << answer["error"].toString().toStdString();
	return answer["frames"].toVariant().toLongLong();
}

TEST(NdiFilterStandIn, CountsTheFramesOfRenderedSourcesOnly)
{
	SceneCollection collection("Stand-in");
	collection.addColor("On air", Qt::red)
		.addColor("Off air", Qt::blue)
		.addColor("Disabled", Qt::green)
		.addInput("Camera over NDI", "ndi_source", {{"ndi_source_name", "STUDIO (Camera)"}})
		.addFilter("On air", "Quillmere Monitor", "ndi_filter", {{"ndi_filter_ndiname", "Multiview-on"}})
		.addFilter("Off air", "Quillmere Monitor", "ndi_filter", {{"ndi_filter_ndiname", "Multiview-off"}})
		.addFilter("Disabled", "Quillmere Monitor", "ndi_filter", {{"ndi_filter_ndiname", "Multiview-x"}},
			   false)
		.addScene("Main", {"On air", "Disabled", "Camera over NDI"})
		// OBS keeps an input only while a scene holds it.
		.addScene("Elsewhere", {"Off air"});
	ObsOptions options;
	options.collections = {collection};
	options.modules = QStringList{ndiFilterStandInPath()};
	ObsSession obs(options);
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();

	const long long first = ndiFrames(obs, "On air");
	EXPECT_TRUE(waitUntil([&] { return ndiFrames(obs, "On air") >= first + 20; }, 5000));
	EXPECT_EQ(ndiFrames(obs, "Off air"), 0);
	EXPECT_EQ(ndiFrames(obs, "Disabled"), 0);
	EXPECT_EQ(ndiFrames(obs, "Camera over NDI"), -1);
	EXPECT_EQ(ndiFrames(obs, "No such source"), -1);
	EXPECT_FALSE(obs.log().contains("Source ID 'ndi_source' not found"));
	EXPECT_TRUE(obs.stop().clean());
}

} // namespace
