#include "obs-compat.h"
#include "obs-fixture.h"
#include "tablet-client.h"

#include <QElapsedTimer>
#include <QFile>

namespace {

// Discovery finds the stand-in NDI runtime, which lists the sources of a file
// beside it, as it would find the real runtime in an install folder.
class NdiTest : public BridgeTest {
protected:
	void SetUp() override
	{
		BridgeTest::SetUp();
		ASSERT_TRUE(runtime.isValid());
		ASSERT_TRUE(QFile::copy(TAVREN_NDI_STAND_IN, runtime.filePath("libndi.so.6")));
		// The folder is handed over only once the library is in it, and before a test starts its
		// bridge.
		compat::setNdiLibraryFolders({runtime.path()});
	}
	void TearDown() override
	{
		// The base fixture goes first, then the folder list; the temporary folder itself is
		// deleted later, with the fixture object.
		BridgeTest::TearDown();
		compat::setNdiLibraryFolders({});
	}
	void announce(const QByteArray &lines)
	{
		// A line holds a name, a tab and an address. Opening for writing truncates the file, so a
		// call replaces the whole list and can make sources vanish.
		QFile file(runtime.filePath("libndi.so.6.sources"));
		ASSERT_TRUE(file.open(QIODevice::WriteOnly));
		file.write(lines);
	}

	QTemporaryDir runtime;
};

QJsonObject sourceNamed(const QJsonObject &snapshot, const QString &name)
{
	for (const QJsonValue &value : snapshot["sources"].toArray()) {
		if (value.toObject()["name"] == name)
			return value.toObject();
	}
	return QJsonObject();
}

} // namespace

TEST_F(NdiTest, DiscoveredSourcesResolveConfiguredNames)
{
	announce("STUDIO (OBS Program)\t127.0.0.1:5961\nCAM (Camera 1)\t10.0.0.9:5962\n");
	const QJsonObject mappings{{"11111111-1111-1111-1111-111111111111", QJsonObject{{"ndiName", "Camera 1"}}}};
	startBridge({{"videoRouting", "direct"}, {"mappings", mappings}});
	const QJsonObject snapshot = bridge->currentSnapshot();
	EXPECT_EQ(snapshot["ndiVersion"], QJsonValue("NDI discovery ready"));
	EXPECT_EQ(snapshot["ndiSources"].toArray(),
		  (QJsonArray{QJsonObject{{"name", "STUDIO (OBS Program)"}, {"url", "127.0.0.1:5961"}},
			      QJsonObject{{"name", "CAM (Camera 1)"}, {"url", "10.0.0.9:5962"}}}));
	// No program name was set: the default "OBS Program" matches the part in brackets, as "Camera
	// 1" does for the mapping.
	EXPECT_EQ(snapshot["programNDI"], QJsonValue("STUDIO (OBS Program)"));
	const QJsonObject cam = sourceNamed(snapshot, "Cam");
	EXPECT_EQ(cam["ndiName"], QJsonValue("CAM (Camera 1)"));
	EXPECT_EQ(cam["ndiURL"], QJsonValue("10.0.0.9:5962"));
}

TEST_F(NdiTest, AmbiguousOrVanishedSourcesKeepTheLastGoodMatch)
{
	announce("STUDIO (OBS Program)\t127.0.0.1:5961\n");
	startBridge({{"videoRouting", "direct"}});
	EventStream stream(port);
	// The first state must arrive before the list changes, so that the second one shows the
	// change.
	ASSERT_TRUE(stream.waitFor("state", 1));

	// A second machine with the same output name, and the first one gone.
	announce("OTHER (OBS Program)\t10.0.0.7:5961\nTHIRD (OBS Program)\t10.0.0.8:5961\n");
	QElapsedTimer clock;
	clock.start();
	ASSERT_TRUE(stream.waitFor("state", 2, 2800)) << "a changed NDI list refreshes early";
	EXPECT_LT(clock.elapsed(), 2800);
	const QJsonObject snapshot = stream.all("state").last();
	EXPECT_EQ(snapshot["programNDI"], QJsonValue("STUDIO (OBS Program)"));
	// The remembered record is still offered with its address.
	EXPECT_TRUE(snapshot["ndiSources"].toArray().contains(
		QJsonObject{{"name", "STUDIO (OBS Program)"}, {"url", "127.0.0.1:5961"}}));
	// Two announced sources plus the remembered one. "OBS Program" now fits both OTHER and THIRD,
	// so neither replaces STUDIO.
	EXPECT_EQ(snapshot["ndiSources"].toArray().size(), 3);
}

TEST_F(NdiTest, UnmatchedNameIsShownAsConfigured)
{
	announce("");
	startBridge({{"videoRouting", "direct"}, {"programNDI", "Main"}});
	EXPECT_EQ(bridge->currentSnapshot()["programNDI"], QJsonValue("Main"));
	EXPECT_EQ(bridge->currentSnapshot()["ndiSources"].toArray(), QJsonArray());
}

TEST_F(BridgeTest, WithoutTheRuntimeDiscoveryAsksForIt)
{
	compat::setNdiLibraryFolders({});
	startBridge();
	EXPECT_EQ(bridge->currentSnapshot()["ndiVersion"],
		  QJsonValue("Install DistroAV and the NDI runtime, then restart OBS"));
}
