// The catalog against real libobs with OBS's own rtmp-services module, and
// profile folders written the way OBS writes them.

#include "obs-modules.h"
#include "streaming-setup-catalog.h"
#include "streaming-setup.h"
#include "whip-stand-in.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <stdexcept>

namespace {

// Starts libobs once before the first test and shuts it down after the last. The tests therefore
// share one libobs: a service type that one test registers is still there for the tests that run
// after it. A fatal failure in SetUp makes GoogleTest skip the tests.
class ObsServices : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_TRUE(folder.isValid());
		const QString config = folder.path() + "/plugin_config";
		ASSERT_TRUE(QDir().mkpath(config));
		// The null profiler store lets libobs make one of its own. The folder for module settings
		// lies in the temporary directory, so the run does not use a real OBS configuration.
		ASSERT_TRUE(obs_startup("en-US", config.toUtf8().constData(), nullptr));
		// OBS 30 lists only the services whose protocol has an output type:
		// the RTMP outputs come first, as in OBS.
		loadObsModule("obs-outputs");
		loadObsModule("rtmp-services");
	}
	void TearDown() override { obs_shutdown(); }

private:
	// A member, not a local of SetUp: the directory is removed when the environment is destroyed,
	// which comes after TearDown has shut libobs down.
	QTemporaryDir folder;
};

// The variable is there for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new ObsServices);

void ensureWhipType()
{
	// In the written test order a second call comes when the type is already registered. The
	// assertion after it confirms that libobs really knows the type, so a later WHIP failure
	// points at the catalog and not at the registration.
	registerWhipService();
	ASSERT_TRUE(hasServiceType("whip_custom"));
}

// OBS's whole service list ("show_all") as it gives it, empty values included.
QStringList obsServiceValues()
{
	QStringList values;
	obs_properties_t *properties = obs_get_service_properties("rtmp_common");
	obs_data_t *settings = obs_data_create();
	obs_data_set_bool(settings, "show_all", true);
	// Setting "show_all" alone leaves the list as it was. Reporting the property as modified runs
	// the module's callback, which fills "service" again from the settings.
	obs_property_modified(obs_properties_get(properties, "show_all"), settings);
	obs_property_t *list = obs_properties_get(properties, "service");
	for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
		values.append(QString::fromUtf8(obs_property_list_item_string(list, i)));
	// These two are plain libobs pointers and need releasing by hand. The item texts belong to the
	// properties, so they have to be copied into values before this point.
	obs_data_release(settings);
	obs_properties_destroy(properties);
	return values;
}

// An entry without an "id" gives an empty string and is not skipped, so a malformed entry shows up
// as a difference in the compared lists.
QStringList ids(const QJsonArray &entries)
{
	QStringList list;
	for (const QJsonValue &entry : entries)
		list.append(entry.toObject().value("id").toString());
	return list;
}

OBSServiceAutoRelease makeService(const char *type, const QJsonObject &settings)
{
	// Goes through JSON text so that libobs parses the settings itself, as it would from a file.
	// The service keeps its own reference to them, so data may be released on return.
	OBSDataAutoRelease data = obs_data_create_from_json(QJsonDocument(settings).toJson().constData());
	return obs_service_create(type, "catalog test", data, nullptr);
}

// The provider is given by the caller and not worked out from the service, which lets a test pair
// the two as it needs. An empty accountType stands for a profile without a connected account.
streaming::StreamTarget targetOf(obs_service_t *service, const QString &provider, const QString &accountType = QString())
{
	streaming::StreamTarget target;
	target.provider = provider;
	target.settings = obs_service_get_settings(service);
	target.accountType = accountType;
	return target;
}

// In order: stream key, password, bearer token. The texts are distinctive so that a plain
// substring search does not hit them by chance.
const QStringList secrets{"key-5f1e9", "pass-77c2a", "token-0b3d4"};

void expectNoSecret(const QJsonObject &details)
{
	// Searching the serialized object finds a secret at any depth and under any member name. The
	// secrets hold only letters, digits and hyphens, so JSON escaping cannot disguise them.
	const QString json = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
	for (const QString &secret : secrets)
		EXPECT_FALSE(json.contains(secret)) << json.toStdString();
	// The exact member count makes a newly added field fail here until somebody has looked at it.
	EXPECT_EQ(details.size(), 13) << json.toStdString();
}

void writeFile(const QString &path, const QByteArray &content)
{
	// The file is closed, and so flushed, when it goes out of scope; the content is on disk once
	// this function returns.
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
	file.write(content);
}

// A profile folder as OBS keeps it; a null service leaves "service.json" out.
void writeProfile(const QString &folder, const QByteArray &basicIni, const QByteArray &service)
{
	ASSERT_TRUE(QDir().mkpath(folder));
	// Null and empty differ here: a null basicIni writes no file at all, while an empty one that
	// is not null would write an empty file.
	if (!basicIni.isNull())
		writeFile(folder + "/basic.ini", basicIni);
	if (!service.isNull())
		writeFile(folder + "/service.json", service);
}

} // namespace

TEST(CatalogObs, ProvidersAreOBSServicesThenCustomThenWHIP)
{
	// Items without a value, if OBS gives any, are left out.
	QStringList expected = obsServiceValues().filter(QRegularExpression("."));
	// All of OBS's services, not only the few it shows first.
	ASSERT_GT(expected.size(), 20);
	// Guards the expectation itself: if the full list had failed to load, a short expected list
	// could still agree with a short catalog and the test would prove little.
	ASSERT_TRUE(expected.contains("Twitch"));
	expected.append("Custom");
	// Whether the type exists depends on which tests ran before, so the expectation asks instead
	// of assuming.
	if (hasServiceType("whip_custom"))
		expected.append("WHIP");
	const QJsonArray providers = streaming::serviceProviders();
	EXPECT_EQ(ids(providers), expected);
	for (const QJsonValue &provider : providers)
		EXPECT_FALSE(provider.toObject().value("name").toString().isEmpty());
	EXPECT_EQ(providers.at(expected.indexOf("Custom")).toObject().value("name"), "Custom server");
}

TEST(CatalogObs, WHIPIsListedLastOnceOBSHasItsServiceType)
{
	// The state without WHIP can be checked only while no earlier test has registered the type.
	// Otherwise this part is skipped and just the final order is tested.
	if (!hasServiceType("whip_custom")) {
		const QStringList before = ids(streaming::serviceProviders());
		EXPECT_EQ(before.last(), "Custom");
		EXPECT_FALSE(before.contains("WHIP"));
		ensureWhipType();
	}
	const QJsonArray providers = streaming::serviceProviders();
	// Makes the index size() - 2 below valid.
	ASSERT_GE(providers.size(), 2);
	EXPECT_EQ(providers.last().toObject(), (QJsonObject{{"id", "WHIP"}, {"name", "WHIP"}}));
	EXPECT_EQ(providers.at(providers.size() - 2).toObject().value("id"), "Custom");
}

TEST(CatalogObs, UnlistedProviderIsRefused)
{
	// An empty name, an unknown one, and two that are wrong only in letter case: providers are
	// matched exactly.
	for (const char *provider : {"", "No Such Service", "custom", "twitch"}) {
		try {
			streaming::requireProvider(provider);
			// Reached only when requireProvider returned without throwing. An exception of another
			// type is not caught here and fails the test through GoogleTest.
			ADD_FAILURE() << "accepted " << provider;
		} catch (const std::runtime_error &error) {
			EXPECT_STREQ(error.what(), "This provider is not available in the installed OBS version.");
		}
	}
	EXPECT_NO_THROW(streaming::requireProvider("Custom"));
	EXPECT_NO_THROW(streaming::requireProvider("Twitch"));
}

TEST(CatalogObs, SelectedCustomServerShowsWhatIsStoredButNoSecret)
{
	// Fills in the key, user name and password together, so that one comparison covers the values
	// that are shown and the secrets that are reduced to hasKey and hasPassword.
	OBSServiceAutoRelease service = makeService(
		"rtmp_custom", {{"server", "rtmp://127.0.0.1:1935/live"}, {"key", secrets[0]}, {"use_auth", true},
				{"username", "ann"}, {"password", secrets[1]}});
	const streaming::StreamTarget current = targetOf(service, "Custom");
	const QJsonObject details = streaming::providerDetails("Custom", current, "rev-1");
	const QJsonObject expected{
		{"accountConfigured", false}, {"provider", "Custom"},     {"selected", true},
		{"servers", QJsonArray()},    {"dashboard", ""},          {"server", "rtmp://127.0.0.1:1935/live"},
		{"hasKey", true},             {"useAuth", true},          {"username", "ann"},
		{"hasPassword", true},        {"keyLabel", "Stream key"}, {"broadcastManagement", false},
		{"revision", "rev-1"},
	};
	// QJsonObject equality ignores the order of members but not additional or missing ones. The
	// revision must come back exactly as it was passed in.
	EXPECT_EQ(details, expected);
	expectNoSecret(details);

	// A service with nothing but a server: the flags must turn false rather than be left out,
	// since expectNoSecret still counts 13 members.
	OBSServiceAutoRelease bare = makeService("rtmp_custom", {{"server", "srt://127.0.0.1:9000"}});
	const QJsonObject empty = streaming::providerDetails("Custom", targetOf(bare, "Custom"), "rev-2");
	EXPECT_EQ(empty.value("server"), "srt://127.0.0.1:9000");
	EXPECT_FALSE(empty.value("hasKey").toBool());
	EXPECT_FALSE(empty.value("useAuth").toBool());
	EXPECT_FALSE(empty.value("hasPassword").toBool());
	expectNoSecret(empty);
}

TEST(CatalogObs, UnselectedCommonProviderShowsOBSServersAndNothingStored)
{
	OBSServiceAutoRelease service = makeService(
		"rtmp_custom", {{"server", "rtmp://127.0.0.1/live"}, {"key", secrets[0]}, {"use_auth", true},
				{"username", "ann"}, {"password", secrets[1]}});
	// The selected target is a custom server full of credentials, while the details asked for
	// below belong to other providers. Nothing stored may cross over to them.
	const streaming::StreamTarget current = targetOf(service, "Custom");
	const struct {
		const char *provider;
		const char *keyLabel;
		bool dashboard;
	} cases[] = {{"Twitch", "Stream key", true},
		     {"YouTube - RTMPS", "Stream key", true},
		     {"Restream.io", "Stream key", true},
		     {"Dacast", "OBS encoder setup key", true},
		     {"SHOWROOM", "Access key", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.provider);
		const QJsonObject details = streaming::providerDetails(c.provider, current, "rev-3");
		expectNoSecret(details);
		EXPECT_EQ(details.value("provider"), c.provider);
		EXPECT_FALSE(details.value("selected").toBool());
		EXPECT_EQ(details.value("server"), "");
		EXPECT_EQ(details.value("username"), "");
		EXPECT_FALSE(details.value("hasKey").toBool());
		EXPECT_FALSE(details.value("useAuth").toBool());
		EXPECT_FALSE(details.value("hasPassword").toBool());
		EXPECT_FALSE(details.value("accountConfigured").toBool());
		EXPECT_FALSE(details.value("broadcastManagement").toBool());
		EXPECT_EQ(details.value("keyLabel"), c.keyLabel);
		// Compares two booleans, so for SHOWROOM the check is that no https link is given.
		EXPECT_EQ(details.value("dashboard").toString().startsWith("https://"), c.dashboard);
		const QJsonArray servers = details.value("servers").toArray();
		ASSERT_FALSE(servers.isEmpty());
		for (const QJsonValue &server : servers) {
			// keys() returns the names sorted, so the comparison does not depend on the order in
			// which they were inserted. It also rules out additional members.
			EXPECT_EQ(server.toObject().keys(), (QStringList{"id", "label"}));
			EXPECT_FALSE(server.toObject().value("id").toString().isEmpty());
		}
	}
	const QJsonArray youtube = streaming::providerDetails("YouTube - RTMPS", current, "").value("servers").toArray();
	// The id of a server entry is its address, which is why it can be searched for the host.
	EXPECT_TRUE(youtube.first().toObject().value("id").toString().contains("youtube.com"));
}

TEST(CatalogObs, SelectedWHIPCountsItsBearerToken)
{
	ensureWhipType();
	// No "key" setting is stored here. hasKey can become true only by reading "bearer_token", the
	// setting in which WHIP keeps its credential.
	OBSServiceAutoRelease service =
		makeService("whip_custom", {{"server", "https://127.0.0.1/whip"}, {"bearer_token", secrets[2]}});
	const QJsonObject details = streaming::providerDetails("WHIP", targetOf(service, "WHIP"), "rev-4");
	expectNoSecret(details);
	EXPECT_TRUE(details.value("selected").toBool());
	EXPECT_EQ(details.value("server"), "https://127.0.0.1/whip");
	EXPECT_TRUE(details.value("hasKey").toBool());
	EXPECT_EQ(details.value("keyLabel"), "Bearer token");
	EXPECT_EQ(details.value("servers"), QJsonArray());

	OBSServiceAutoRelease custom = makeService("rtmp_custom", {{"server", "rtmp://127.0.0.1/live"}});
	const QJsonObject other = streaming::providerDetails("WHIP", targetOf(custom, "Custom"), "rev-4");
	EXPECT_FALSE(other.value("selected").toBool());
	EXPECT_FALSE(other.value("hasKey").toBool());
}

TEST(CatalogObs, ConnectedAccountOfTheCurrentProfile)
{
	OBSServiceAutoRelease twitch = makeService("rtmp_common", {{"service", "Twitch"}});
	OBSServiceAutoRelease youtube = makeService("rtmp_common", {{"service", "YouTube - RTMPS"}});
	// service, current and accountType describe the profile; provider is the one asked about. The
	// service pointers are borrowed from the two holders above, which live until the test ends.
	const struct {
		obs_service_t *service;
		const char *current;
		const char *accountType;
		const char *provider;
		bool configured;
	} cases[] = {
		{twitch, "Twitch", "Twitch", "Twitch", true},
		{twitch, "Twitch", "", "Twitch", false},
		{twitch, "Twitch", "Twitch", "YouTube - RTMPS", false},
		{youtube, "YouTube - RTMPS", "YouTube", "YouTube - RTMPS", true},
		{youtube, "YouTube - RTMPS", "YouTube", "YouTube - HLS", true},
		{youtube, "YouTube - RTMPS", "YouTube", "Twitch", false},
	};
	for (const auto &c : cases) {
		const QJsonObject details =
			streaming::providerDetails(c.provider, targetOf(c.service, c.current, c.accountType), "");
		EXPECT_EQ(details.value("accountConfigured").toBool(), c.configured)
			<< c.current << " / " << c.accountType << " / " << c.provider;
		// Selection needs the same name, while an account also counts across YouTube services.
		// With "YouTube - RTMPS" current and "YouTube - HLS" asked about, configured is true but
		// selected is false.
		EXPECT_EQ(details.value("selected").toBool(), QString(c.provider) == c.current) << c.provider;
	}
}

TEST(CatalogObs, ProfileFoldersGiveTheirProviders)
{
	QTemporaryDir profiles;
	ASSERT_TRUE(profiles.isValid());
	const QString root = profiles.path();
	writeProfile(root + "/Alpha", "[General]\nName=Alpha\n",
		     R"({"type":"rtmp_common","settings":{"service":"Twitch","key":"key-5f1e9"}})");
	// Beta is a valid profile without a service file, so it gets no entry in the result instead of
	// a default provider.
	writeProfile(root + "/Beta", "[General]\nName=Beta\n", QByteArray());
	// The folder name differs from the profile name, and the name in basic.ini must win. The
	// service file is cut off in the middle, which counts as "Custom".
	writeProfile(root + "/Gamma_Folder", "[General]\nName=Gamma Ω\n", "{\"type\":\"rtmp_common\",\"settings\":");
	writeProfile(root + "/Delta", "[General]\nName=Delta\n",
		     R"({"type":"whip_custom","settings":{"server":"https://127.0.0.1/whip"}})");
	// The next three folders must be ignored: one whose name is not in the list, one without
	// basic.ini and one whose basic.ini holds no name.
	writeProfile(root + "/Unlisted", "[General]\nName=Unlisted\n", R"({"settings":{"service":"Twitch"}})");
	writeProfile(root + "/Foreign", QByteArray(), R"({"settings":{"service":"Twitch"}})");
	writeProfile(root + "/Nameless", "[Video]\nBaseCX=1280\n", R"({"settings":{"service":"Twitch"}})");
	// Files directly in the root look like a complete profile, and Epsilon is even a listed name.
	// Only subfolders count, so it must not be found.
	writeFile(root + "/basic.ini", "[General]\nName=Epsilon\n");
	writeFile(root + "/service.json", R"({"settings":{"service":"Twitch"}})");

	const QStringList names{"Alpha", "Beta", "Gamma Ω", "Delta", "Epsilon"};
	const QHash<QString, QString> providers = streaming::profileProviders(root, names);
	const QHash<QString, QString> expected{{"Alpha", "Twitch"}, {"Gamma Ω", "Custom"}, {"Delta", "WHIP"}};
	EXPECT_EQ(providers, expected);

	// Beta is current, so it takes the provider passed in although its folder gave none. Epsilon
	// has neither source and ends up with an empty provider.
	const QJsonArray entries = streaming::profileEntries(names, "Beta", "YouTube - RTMPS", providers);
	QStringList described;
	for (const QJsonValue &entry : entries) {
		const QJsonObject profile = entry.toObject();
		described.append(profile.value("name").toString() + "=" + profile.value("provider").toString() +
				 (profile.value("current").toBool() ? "*" : ""));
	}
	EXPECT_EQ(described, (QStringList{"Alpha=Twitch", "Beta=YouTube - RTMPS*", "Gamma Ω=Custom", "Delta=WHIP",
					  "Epsilon="}));
	EXPECT_TRUE(streaming::profileProviders(root + "/missing", names).isEmpty());
	// QDir takes an empty path for the working directory, so an empty root needs its own case: it
	// must give nothing.
	EXPECT_TRUE(streaming::profileProviders(QString(), names).isEmpty());
}

TEST(CatalogObs, WithoutOBSWindowsNothingIsSelectedAndNoProfileIsListed)
{
	// This process has libobs but no OBS frontend: no streaming service, no profiles.
	const Streaming controller;
	EXPECT_EQ(controller.providers(), streaming::serviceProviders());
	EXPECT_EQ(controller.profiles(), QJsonArray());
	const QJsonObject details = controller.details("Custom");
	EXPECT_FALSE(details.value("selected").toBool());
	EXPECT_FALSE(details.value("accountConfigured").toBool());
	EXPECT_EQ(details.value("revision"), "");
	EXPECT_EQ(details.size(), 13);
	// An unknown provider is refused with an exception even when nothing is selected, instead of
	// giving empty details.
	EXPECT_THROW(controller.details("Nope"), std::runtime_error);
}
