// The catalog's rules, without OBS.

#include "streaming-setup-catalog.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

// Compares as text so that a failure prints readable JSON. Object members are written in sorted
// order, so only the order of the array entries matters.
std::string dump(const QJsonArray &array)
{
	return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

QJsonObject entry(const char *id, const char *name)
{
	return QJsonObject{{"id", id}, {"name", name}};
}

} // namespace

TEST(CatalogRules, ProvidersKeepOBSOrderThenCustomThenWHIP)
{
	// Each item is an id followed by its display name. Items with an empty id are dropped even if
	// they have a name, so these four give two services, and "Custom" makes the third entry.
	const streaming::ServiceItems services{{"Twitch", "Twitch"}, {"", "(separator)"}, {"YouTube - HLS", "YouTube HLS"}, {"", ""}};
	const QJsonArray common{entry("Twitch", "Twitch"), entry("YouTube - HLS", "YouTube HLS"),
				entry("Custom", "Custom server")};
	EXPECT_EQ(dump(streaming::providerEntries(services, false)), dump(common));
	QJsonArray withWhip = common;
	withWhip.append(entry("WHIP", "WHIP"));
	EXPECT_EQ(dump(streaming::providerEntries(services, true)), dump(withWhip));
	// "Custom" does not depend on OBS's list and remains when that list is empty.
	EXPECT_EQ(dump(streaming::providerEntries({}, false)), dump(QJsonArray{entry("Custom", "Custom server")}));
}

TEST(CatalogRules, ServiceFileProvider)
{
	// A non-empty service text wins over the type, as "Named" shows. Without one, "whip_custom"
	// gives "WHIP" and everything else "Custom", including a number as service, an array at the
	// top level, broken JSON and an empty document.
	const struct {
		const char *document;
		const char *provider;
	} cases[] = {
		{R"({"type":"rtmp_common","settings":{"service":"Twitch","key":"k"}})", "Twitch"},
		{R"({"type":"whip_custom","settings":{"service":"Named"}})", "Named"},
		{R"({"type":"whip_custom","settings":{"server":"https://host/whip"}})", "WHIP"},
		{R"({"type":"whip_custom","settings":{"service":""}})", "WHIP"},
		{R"({"type":"whip_custom"})", "WHIP"},
		{R"({"type":"rtmp_custom","settings":{"server":"rtmp://host/live"}})", "Custom"},
		{R"({"type":"rtmp_common","settings":{"service":7}})", "Custom"},
		{R"({"settings":{}})", "Custom"},
		{R"(["whip_custom"])", "Custom"},
		{"{not json", "Custom"},
		{"", "Custom"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(streaming::serviceFileProvider(c.document), c.provider) << c.document;
}

TEST(CatalogRules, ProfilesInOBSOrderWithTheCurrentProvider)
{
	// "Gone" has a file but is not a listed profile, so it gets no entry. For Studio the file says
	// Twitch, but the provider passed for the current profile replaces it. "Fresh" has no file and
	// stays empty.
	const QHash<QString, QString> files{{"Studio", "Twitch"}, {"Travel", "Custom"}, {"Gone", "WHIP"}};
	const QJsonArray entries =
		streaming::profileEntries({"Travel", "Studio", "Fresh"}, "Studio", "YouTube - RTMPS", files);
	const QJsonArray expected{
		QJsonObject{{"name", "Travel"}, {"provider", "Custom"}, {"current", false}},
		QJsonObject{{"name", "Studio"}, {"provider", "YouTube - RTMPS"}, {"current", true}},
		QJsonObject{{"name", "Fresh"}, {"provider", ""}, {"current", false}},
	};
	EXPECT_EQ(dump(entries), dump(expected));
}

TEST(CatalogRules, ServiceTypeKeySettingAndKeyLabel)
{
	// The last two rows differ from known names in letter case alone and fall back to the values
	// of an ordinary OBS service, so the lookup is exact.
	const struct {
		const char *provider;
		const char *type;
		const char *keySetting;
		const char *label;
	} cases[] = {
		{"Custom", "rtmp_custom", "key", "Stream key"},
		{"WHIP", "whip_custom", "bearer_token", "Bearer token"},
		{"Dacast", "rtmp_common", "key", "OBS encoder setup key"},
		{"SHOWROOM", "rtmp_common", "key", "Access key"},
		{"Twitch", "rtmp_common", "key", "Stream key"},
		{"showroom", "rtmp_common", "key", "Stream key"},
		{"whip", "rtmp_common", "key", "Stream key"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(streaming::providerServiceType(c.provider), c.type) << c.provider;
		EXPECT_EQ(streaming::providerKeySetting(c.provider), c.keySetting) << c.provider;
		EXPECT_EQ(streaming::streamKeyLabel(c.provider), c.label) << c.provider;
	}
}

TEST(CatalogRules, DashboardPrefersOBSLinkThenKnownDashboards)
{
	// known tells whether a dashboard is expected when OBS supplies no link. "Restream" without
	// ".io" and lower-case "youtube" must not match.
	const struct {
		const char *provider;
		const char *link;
		bool known;
	} cases[] = {
		{"YouTube - RTMPS", "", true}, {"YouTube - HLS", "", true}, {"Twitch", "", true},
		{"Restream.io", "", true},    {"Dacast", "", true},        {"Restream", "", false},
		{"youtube", "", false},       {"Custom", "", false},       {"Facebook Live", "", false},
	};
	for (const auto &c : cases) {
		const QString dashboard = streaming::providerDashboard(c.provider, c.link);
		EXPECT_EQ(dashboard.startsWith("https://"), c.known) << c.provider;
		EXPECT_EQ(dashboard.isEmpty(), !c.known) << c.provider;
		// A link from OBS wins for each row, also for providers that have no dashboard of their
		// own.
		EXPECT_EQ(streaming::providerDashboard(c.provider, "https://example.test/key"), "https://example.test/key")
			<< c.provider;
	}
	// Guards against one address being returned for all known providers, which the loop above
	// would not notice.
	EXPECT_NE(streaming::providerDashboard("Twitch", ""), streaming::providerDashboard("YouTube - RTMPS", ""));
}

TEST(CatalogRules, AccountConfigured)
{
	// The account type is not simply the provider's name: "Restream" belongs to "Restream.io", and
	// "YouTube-Account" counts for YouTube too. Letter case matters, as "twitch" shows.
	// broadcastFlow can replace the account type only where the current provider is a YouTube
	// service, so it does not help in the rows whose current provider is Twitch or empty.
	const struct {
		const char *provider;
		const char *current;
		const char *accountType;
		bool broadcastFlow;
		bool expected;
	} cases[] = {
		// The current provider: its account type, or YouTube's broadcast management.
		{"Twitch", "Twitch", "Twitch", false, true},
		{"Restream.io", "Restream.io", "Restream", false, true},
		{"YouTube - RTMPS", "YouTube - RTMPS", "YouTube", false, true},
		{"YouTube - RTMPS", "YouTube - RTMPS", "", true, true},
		{"YouTube - HLS", "YouTube - HLS", "YouTube-Account", false, true},
		{"Twitch", "Twitch", "", false, false},
		{"Twitch", "Twitch", "twitch", false, false},
		{"Facebook Live", "Facebook Live", "YouTube", false, false},
		// Another provider: only when both are YouTube services.
		{"YouTube - HLS", "YouTube - RTMPS", "YouTube", false, true},
		{"YouTube - HLS", "YouTube - RTMPS", "", true, true},
		{"YouTube - HLS", "YouTube - RTMPS", "", false, false},
		{"Twitch", "YouTube - RTMPS", "Twitch", true, false},
		{"YouTube - HLS", "Twitch", "YouTube", true, false},
		{"YouTube - HLS", "", "YouTube", true, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(streaming::accountConfigured(c.provider, c.current, c.accountType, c.broadcastFlow), c.expected)
			<< c.provider << " / " << c.current << " / " << c.accountType << " / " << c.broadcastFlow;
	}
}

TEST(CatalogRules, YouTubeLike)
{
	// Two equal names count as alike even when neither is YouTube. Different names must both be
	// YouTube services, in the exact spelling.
	EXPECT_TRUE(streaming::youtubeLike("Twitch", "Twitch"));
	EXPECT_TRUE(streaming::youtubeLike("YouTube - HLS", "YouTube - RTMPS"));
	EXPECT_FALSE(streaming::youtubeLike("YouTube - HLS", "Twitch"));
	EXPECT_FALSE(streaming::youtubeLike("Twitch", "YouTube - RTMPS"));
	EXPECT_FALSE(streaming::youtubeLike("YouTube - HLS", "youtube"));
}
