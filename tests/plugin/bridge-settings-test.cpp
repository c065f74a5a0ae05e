/*
 * Constructs a Bridge over prepared files and compares what it leaves in settings.json with its
 * live settings. Stored and legacy files have to be in place before the constructor runs, because
 * loading, completing and importing all take place there. Results are read back from disk, so a
 * test sees what was really saved and not only what the Bridge holds in memory.
 */
#include "obs-fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>


namespace {

// Both paths are appended to the fixture's temporary home folder, hence the leading slash.
const QString legacyFirst = "/Library/Application Support/Tavren";
const QString legacySecond = "/Library/Containers/com.brimholt.tavren.server/Data/Library/Application Support/Tavren";

// A failed ASSERT leaves only this helper, not the calling test. The file is flushed and closed
// when it goes out of scope, so a Bridge constructed next reads all the bytes.
void writeFile(const QString &path, const QByteArray &bytes)
{
	QDir().mkpath(QFileInfo(path).absolutePath());
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.write(bytes);
}

bool isUuid(const QJsonValue &value)
{
	// Lower-case digits without braces only; version digits are not checked, so
	// "aaaaaaaa-0000-0000-0000-000000000001" passes too.
	static const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
	return value.isString() && uuid.match(value.toString()).hasMatch();
}

} // namespace

using SettingsTest = BridgeTest;

TEST_F(SettingsTest, FreshStartWritesExactlyTheDefaults)
{
	Bridge created;
	const QJsonObject written = readSettings();
	// keys() comes back sorted, so the expected list must be alphabetical; an extra key fails as
	// well as a missing one.
	EXPECT_EQ(written.keys(), (QStringList{"helperID", "port", "previewNDI", "programNDI", "videoRouting"}));
	EXPECT_TRUE(isUuid(written["helperID"]));
	EXPECT_EQ(written["port"], QJsonValue(4456));
	EXPECT_EQ(written["programNDI"], QJsonValue("OBS Program"));
	EXPECT_EQ(written["previewNDI"], QJsonValue("OBS Preview"));
	EXPECT_EQ(written["videoRouting"], QJsonValue("server"));
	EXPECT_EQ(created.currentSettings(), written);
	EXPECT_TRUE(created.serverMode());
}

struct StoredCase {
	// Becomes the end of the test's name, so it must be unique and hold only letters, digits and
	// underscores.
	const char *name;
	QJsonObject stored;
	QJsonObject expected; // members that must come out as given
	bool serverMode;
};

class StoredSettingsTest : public BridgeTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredSettingsTest, CompletesWithoutOverwriting)
{
	writeSettings(GetParam().stored);
	Bridge created;
	const QJsonObject written = readSettings();
	// A key absent from the file reads as undefined, which differs from every value expected here.
	for (auto it = GetParam().expected.begin(); it != GetParam().expected.end(); ++it)
		EXPECT_EQ(written.value(it.key()), it.value()) << it.key().toStdString();
	EXPECT_TRUE(isUuid(written["helperID"]));
	EXPECT_EQ(created.serverMode(), GetParam().serverMode);
}

// An empty helperID is replaced, while an empty programNDI is a value to keep. "Server" is stored
// unchanged but does not equal "server", so server mode is off.
INSTANTIATE_TEST_SUITE_P(
	Cases, StoredSettingsTest,
	::testing::Values(
		StoredCase{"EmptyHelperIdIsReplaced", {{"helperID", ""}, {"port", 5000}}, {{"port", 5000}}, true},
		StoredCase{"EmptyProgramNameStaysEmpty", {{"programNDI", ""}}, {{"programNDI", ""}, {"previewNDI", "OBS Preview"}}, true},
		StoredCase{"PortAsTextIsKept", {{"port", "5000"}}, {{"port", "5000"}}, true},
		StoredCase{"RoutingIsCaseSensitive", {{"videoRouting", "Server"}}, {{"videoRouting", "Server"}}, false},
		StoredCase{"DirectRouting", {{"videoRouting", "direct"}, {"mappings", QJsonObject{{"a", QJsonObject{}}}}},
			   {{"videoRouting", "direct"}, {"mappings", QJsonObject{{"a", QJsonObject{}}}}}, false}),
	[](const auto &p) { return std::string(p.param.name); });

// Files are not merged: the first one supplies helperID and port, and programNDI then takes its
// default rather than "Second".
TEST_F(SettingsTest, ImportsFromTheFirstLegacyFileThatHasKnownKeys)
{
	writeSettings(QJsonObject()); // "{}" counts as empty
	writeFile(home.path() + legacyFirst + "/settings.json",
		  R"({"helperID":"aaaaaaaa-0000-0000-0000-000000000001","port":4999,"colour":"red"})");
	writeFile(home.path() + legacySecond + "/settings.json", R"({"programNDI":"Second"})");
	Bridge created;
	const QJsonObject written = readSettings();
	EXPECT_EQ(written["helperID"], QJsonValue("aaaaaaaa-0000-0000-0000-000000000001"));
	EXPECT_EQ(written["port"], QJsonValue(4999));
	EXPECT_EQ(written["programNDI"], QJsonValue("OBS Program"));
	EXPECT_FALSE(written.contains("colour"));
}

TEST_F(SettingsTest, LegacyFileWithoutKnownKeysFallsThroughToTheSecond)
{
	writeFile(home.path() + legacyFirst + "/settings.json", R"({"colour":"red"})");
	// The json delimiter is needed because the text contains a closing parenthesis followed by a
	// quote, which would end a plain raw string.
	writeFile(home.path() + legacySecond + "/settings.json",
		  R"json({"programNDI":"Studio (Program)","mappings":{"x":{"sceneName":"A"}},"studioSetupCompleted":true})json");
	Bridge created;
	const QJsonObject written = readSettings();
	EXPECT_EQ(written["programNDI"], QJsonValue("Studio (Program)"));
	EXPECT_EQ(written["mappings"].toObject()["x"].toObject()["sceneName"], QJsonValue("A"));
	EXPECT_FALSE(written.contains("studioSetupCompleted"));
	EXPECT_FALSE(written.contains("colour"));
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsideBeforeDefaultsReplaceIt)
{
	QDir().mkpath(configFolder());
	writeFile(settingsFile(), "{\"port\": 5000,");
	Bridge created;
	EXPECT_EQ(readSettings()["port"], QJsonValue(4456));
	// The part after the hyphen varies, so the copy is found by pattern.
	const QStringList aside = QDir(configFolder()).entryList({"settings.json.unreadable-*"}, QDir::Files);
	// Must stop the test on an empty list, since first() below needs an element.
	ASSERT_EQ(aside.size(), 1);
	QFile kept(configFolder() + "/" + aside.first());
	ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
	EXPECT_EQ(kept.readAll(), QByteArray("{\"port\": 5000,"));
}

TEST_F(SettingsTest, FailedSaveChangesNeitherFileNorLiveSettings)
{
	Bridge created;
	const QJsonObject before = created.currentSettings();
	QFile file(settingsFile());
	ASSERT_TRUE(file.open(QIODevice::ReadOnly));
	const QByteArray bytesBefore = file.readAll();
	file.close();

	QJsonObject edited = before;
	edited["studioSetupCompleted"] = true;
	std::string message;
	try {
		// Lives only inside the try block, so the limit is lifted before the checks run or report
		// anything.
		const FileSizeLimit limit;
		created.save(edited);
	} catch (const std::exception &error) {
		message = error.what();
	}

	// rfind with position 0 tests for a prefix. If save() did not throw, message is still empty
	// and this fails.
	EXPECT_EQ(message.rfind("Cannot save Tavren settings: ", 0), 0u) << message;
	EXPECT_EQ(created.currentSettings(), before);
	ASSERT_TRUE(file.open(QIODevice::ReadOnly));
	EXPECT_EQ(file.readAll(), bytesBefore);
	// No half-written temporary file may stay beside the settings.
	EXPECT_EQ(QDir(configFolder()).entryList(QDir::Files), QStringList{"settings.json"});
}

TEST_F(SettingsTest, SaveFailureAtStartIsShownAsTheSnapshotError)
{
	// The configuration folder's place is taken by a file.
	QDir(configFolder()).removeRecursively();
	writeFile(configFolder(), "not a folder");
	Bridge created;
	EXPECT_EQ(created.currentSettings()["port"], QJsonValue(4456));
	port = freePort();
	created.start();
	const QString error = created.currentSnapshot()["error"].toString();
	created.stop();
	// The fixture's removeRecursively() works on folders, so this file would otherwise stay and
	// block the next test's configuration folder.
	QFile::remove(configFolder());
	EXPECT_TRUE(error.startsWith("Cannot save Tavren settings: ")) << error.toStdString();
}
