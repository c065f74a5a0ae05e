// Which "saveService" requests are refused, and which would change nothing,
// against a given current provider and stored service.

#include "streaming-setup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table. The defaults describe a custom profile with a stored key, no server
// sign-in and no connected account, so a row spells out only what differs. `changes` counts only
// for accepted requests.
struct RequestCase {
	const char *name;
	QJsonObject request;
	std::string error; // empty: accepted
	bool changes = true;
	QJsonObject details = {{"hasKey", true}, {"accountConfigured", false}};
	QString current = "Custom";
	QJsonObject stored = {{"server", "rtmp://ingest.example/live"}, {"key", "secret"}, {"use_auth", false}};
};

// Works on a copy, so the shared constants stay as they are and calls can be nested to set several
// fields.
QJsonObject with(QJsonObject object, const char *key, const QJsonValue &value)
{
	object[key] = value;
	return object;
}

// Names the server of the default stored service and carries no key, which makes it the request
// that changes nothing; most custom rows alter one thing in it.
const QJsonObject customSame{{"provider", "Custom"}, {"server", "rtmp://ingest.example/live"}};
const QJsonObject authStored{{"server", "rtmp://ingest.example/live"},
			     {"key", "secret"},
			     {"use_auth", true},
			     {"username", "ann"},
			     {"password", "pw"}};

// The rows fix how a request is compared with the stored service. A missing key means that the
// stored one is kept, while a blank one passes but counts as a change. A custom address with a
// leading space is refused, whereas a listed provider's server is trimmed first, so " auto\t"
// equals "auto". For WHIP the key is compared with "bearer_token": the same "tok" stored under
// "key" still counts as a change.
std::vector<RequestCase> cases()
{
	// Sign-in follows a similar rule: leaving out the password keeps a stored one, but is refused
	// when none is stored, and a blank user name is refused even with a stored password. Listed
	// providers ignore sign-in fields. A connected account refuses the save even when server and
	// key would stay the same.
	return {
		{"SameServerNoKey", customSame, "", false},
		{"CustomAddressIsCheckedUntrimmed", with(customSame, "server", " rtmp://ingest.example/live"),
		 "Enter a valid streaming server address."},
		{"CommonServerComparedTrimmed", {{"provider", "Twitch"}, {"server", " auto\t"}}, "", false,
		 {{"hasKey", true}}, "Twitch", {{"service", "Twitch"}, {"server", "auto"}, {"key", "live_1"}}},
		{"SameKey", with(customSame, "key", "secret"), "", false},
		{"OtherKey", with(customSame, "key", "secret2"), "", true},
		{"BlankKeyWithStoredKeyPassesButChanges", with(customSame, "key", " "), "", true},
		{"OtherServer", with(customSame, "server", "rtmp://other.example/live"), "", true},
		{"AuthSwitchedOn", with(with(with(customSame, "useAuth", true), "username", "ann"), "password", "pw"), "",
		 true},
		{"SameAuthWithoutPassword", with(with(customSame, "useAuth", true), "username", "ann"), "", false,
		 {{"hasKey", true}}, "Custom", authStored},
		{"SameAuthOtherPassword",
		 with(with(with(customSame, "useAuth", true), "username", "ann"), "password", "other"), "", true,
		 {{"hasKey", true}}, "Custom", authStored},
		{"OtherUser", with(with(customSame, "useAuth", true), "username", "bob"), "", true, {{"hasKey", true}},
		 "Custom", authStored},
		{"AuthWithoutAnyPassword", with(with(customSame, "useAuth", true), "username", "ann"),
		 "Enter the server username and password."},
		{"AuthBlankUserEvenWhenUnchangedElsewhere", with(with(customSame, "useAuth", true), "username", ""),
		 "Enter the server username and password.", true, {{"hasKey", true}}, "Custom", authStored},
		{"AccountConfigured", customSame,
		 "This OBS profile uses a connected account. Use that account or choose a different OBS profile; do not "
		 "replace its stream key here.",
		 true, {{"hasKey", true}, {"accountConfigured", true}}},
		{"OtherProviderNeedsAKey", {{"provider", "Twitch"}, {"server", "auto"}},
		 "Paste the stream key before saving this provider.", true, {{"hasKey", false}}},
		{"CurrentProviderWithoutStoredKeyNeedsOne", customSame, "Paste the stream key before saving this provider.",
		 true, {{"hasKey", false}}},
		{"CommonProviderUnchanged", {{"provider", "Twitch"}, {"server", "auto"}, {"key", "live_1"}}, "", false,
		 {{"hasKey", true}}, "Twitch", {{"service", "Twitch"}, {"server", "auto"}, {"key", "live_1"}}},
		{"CommonProviderIgnoresAuth", {{"provider", "Twitch"}, {"server", "auto"}, {"useAuth", true}}, "", false,
		 {{"hasKey", true}}, "Twitch", {{"service", "Twitch"}, {"server", "auto"}, {"key", "live_1"}}},
		{"WhipHttps", {{"provider", "WHIP"}, {"server", "https://whip.example/endpoint"}, {"key", "tok"}}, "", false,
		 {{"hasKey", true}}, "WHIP", {{"server", "https://whip.example/endpoint"}, {"bearer_token", "tok"}}},
		{"WhipComparesTheBearerToken",
		 {{"provider", "WHIP"}, {"server", "https://whip.example/endpoint"}, {"key", "tok"}}, "", true,
		 {{"hasKey", true}}, "WHIP", {{"server", "https://whip.example/endpoint"}, {"key", "tok"}}},
		{"WhipHttp", {{"provider", "WHIP"}, {"server", "http://whip.example/endpoint"}, {"key", "tok"}},
		 "Enter a valid streaming server address."},
		{"WhipRtmp", {{"provider", "WHIP"}, {"server", "rtmp://whip.example/endpoint"}, {"key", "tok"}},
		 "Enter a valid streaming server address."},
	};
}

class ServiceRequestTest : public ::testing::TestWithParam<RequestCase> {};

} // namespace

TEST_P(ServiceRequestTest, RefusesOrTellsWhetherItChanges)
{
	const RequestCase &test = GetParam();
	std::string error;
	// A refusal leaves this at false while rows that expect an error keep the default true, so the
	// two are compared only when nothing was thrown.
	bool changes = false;
	try {
		changes = streaming::serviceRequestChanges(test.request, test.details, test.current, test.stored);
	} catch (const std::exception &failure) {
		error = failure.what();
	}
	EXPECT_EQ(error, test.error);
	if (error.empty()) {
		EXPECT_EQ(changes, test.changes);
	}
}

// The row's name becomes the end of the test's name, so GoogleTest needs it to be unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Requests, ServiceRequestTest, ::testing::ValuesIn(cases()),
			 [](const auto &p) { return std::string(p.param.name); });

// The scheme depends on the provider: a custom server takes srt and rtmp but not https, while WHIP
// takes https but not srt.
TEST(ServerAddress, SchemesPerProvider)
{
	EXPECT_TRUE(streaming::validServerAddress("Custom", "srt://ingest.example:9000"));
	EXPECT_TRUE(streaming::validServerAddress("Custom", "rtmp://127.0.0.1:1935/live"));
	// A port alone is not enough; the address needs a host in front of it.
	EXPECT_FALSE(streaming::validServerAddress("Custom", "rtmp://:1935/live"));
	EXPECT_FALSE(streaming::validServerAddress("Custom", "https://ingest.example/live"));
	EXPECT_FALSE(streaming::validServerAddress("Custom", "rtmp://in gest.example/live"));
	EXPECT_TRUE(streaming::validServerAddress("WHIP", "https://whip.example/"));
	EXPECT_FALSE(streaming::validServerAddress("WHIP", "srt://whip.example:9000"));
}
