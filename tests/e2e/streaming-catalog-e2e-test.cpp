// The streaming set-up's catalog in Debian's real OBS: the profiles OBS
// lists, each with the provider its own files name, among folders that are
// not profiles or whose service file is missing or broken.

#include "obs-session.h"
#include "tablet-client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace e2e;

namespace {

// Lays out a profiles folder by hand, starts OBS on it and compares what the tablet's streaming
// commands report with those files. The files have to be written after the session object exists,
// which supplies the folder, and before start(), so that OBS meets them as it comes up. The single
// test then asks for the catalog and for the details of three providers, and finally searches the
// replies for the stored key and password.
constexpr quint16 tabletPort = 4456;
// Distinctive texts, because whole reply bodies are searched for them and a common word could
// match by chance.
constexpr char key[] = "catalog-key-3c81f0";
constexpr char password[] = "catalog-pass-9e27d5";

// An ASSERT macro returns from the function it stands in, so this helper must return void; a
// failure ends only this call and marks the test as failed.
void writeFile(const QString &path, const QByteArray &content)
{
	QDir().mkpath(QFileInfo(path).path());
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
	ASSERT_EQ(file.write(content), content.size()) << path.toStdString();
}

QByteArray json(const QJsonObject &object)
{
	return QJsonDocument(object).toJson();
}

// Beside the session's own profile (a custom server with a key and a
// password): profiles with a broken, a missing and a WHIP service file, a
// folder with only a service file and a stray file.
void writeProfiles(const ObsSession &obs)
{
	const QString profiles = obs.configDir() + "/basic/profiles/";
	// Only the service file is written, as the session's own basic.ini already lies in this
	// folder.
	writeFile(profiles + "Tavren_E2E/service.json",
		  json({{"type", "rtmp_custom"},
			{"settings", QJsonObject{{"server", "rtmp://127.0.0.1:1935/live"}, {"key", key},
						 {"use_auth", true}, {"username", "ann"}, {"password", password}}}}));
	writeFile(profiles + "Broken/basic.ini", "[General]\nName=Broken Service\n");
	// The text stops inside an object and cannot be parsed. The test expects this profile under
	// Custom, but Fresh, which has no service file at all, with an empty provider.
	writeFile(profiles + "Broken/service.json", "{\"type\":\"rtmp_common\",\"settings\":{\"service\":");
	writeFile(profiles + "Fresh/basic.ini", "[General]\nName=Fresh\n");
	writeFile(profiles + "Whip_Out/basic.ini", "[General]\nName=Whip Out\n");
	writeFile(profiles + "Whip_Out/service.json",
		  json({{"type", "whip_custom"}, {"settings", QJsonObject{{"server", "https://127.0.0.1/whip"}}}}));
	// Without a basic.ini this folder must not be listed, although its service file names a
	// provider.
	writeFile(profiles + "stray/service.json", json({{"settings", QJsonObject{{"service", "Twitch"}}}}));
	writeFile(profiles + "notes.txt", "not a profile\n");
}

QJsonObject setup(const char *operation, QJsonObject command = {})
{
	command["action"] = "streamingSetup";
	command["operation"] = operation;
	return command;
}

} // namespace

TEST(StreamingCatalogE2E, ProfilesCarryTheirFilesProvidersAndNoSecretLeaves)
{
	ObsSession obs;
	writeProfiles(obs);
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	TabletClient tablet(tabletPort);

	const HttpReply catalog = tablet.command(setup("catalog"));
	ASSERT_EQ(catalog.status, 200) << catalog.body.toStdString();
	QStringList profiles;
	for (const QJsonValue &entry : catalog.json()["profiles"].toArray()) {
		const QJsonObject profile = entry.toObject();
		// The current Custom profile becomes "Tavren E2E=Custom*", and Fresh with no provider
		// becomes "Fresh=".
		profiles << profile["name"].toString() + "=" + profile["provider"].toString() +
				    (profile["current"].toBool() ? "*" : "");
	}
	// Sorting keeps the order of the reply out of the comparison.
	profiles.sort();
	EXPECT_EQ(profiles, QStringList({"Broken Service=Custom", "Fresh=", "Tavren E2E=Custom*", "Whip Out=WHIP"}));

	const HttpReply custom = tablet.command(setup("details", {{"provider", "Custom"}}));
	ASSERT_EQ(custom.status, 200) << custom.body.toStdString();
	EXPECT_EQ(custom.json()["selected"], QJsonValue(true));
	EXPECT_EQ(custom.json()["useAuth"], QJsonValue(true));
	EXPECT_EQ(custom.json()["username"], QJsonValue("ann"));
	EXPECT_EQ(custom.json()["hasPassword"], QJsonValue(true));

	const HttpReply twitch = tablet.command(setup("details", {{"provider", "Twitch"}}));
	ASSERT_EQ(twitch.status, 200) << twitch.body.toStdString();
	EXPECT_EQ(twitch.json()["selected"], QJsonValue(false));
	EXPECT_FALSE(twitch.json()["servers"].toArray().isEmpty());
	EXPECT_TRUE(twitch.json()["dashboard"].toString().startsWith("https://"));

	const HttpReply unknown = tablet.command(setup("details", {{"provider", "Nowhere TV"}}));
	EXPECT_EQ(unknown.json(), QJsonObject({{"error", "This provider is not available in the installed OBS version."}}));

	for (const HttpReply *reply : {&catalog, &custom, &twitch}) {
		EXPECT_FALSE(reply->body.contains(key));
		EXPECT_FALSE(reply->body.contains(password));
	}
	const ObsExit exit = obs.stop();
	EXPECT_TRUE(exit.clean()) << exit.describe().toStdString();
}
