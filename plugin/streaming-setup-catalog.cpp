// The provider and profile catalog of the streaming set-up. It only reads:
// OBS's service definitions through libobs's service properties, OBS's
// profile list through the frontend, and the other profiles' files on disk.

#include "streaming-setup-catalog.h"
#include "streaming-setup.h"

#include <obs-frontend-api.h>
#include <util/util.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <memory>

namespace streaming {
namespace {

using Properties = std::unique_ptr<obs_properties_t, decltype(&obs_properties_destroy)>;

// The result is null when OBS has no service of this type, which serviceProviders uses to detect
// WHIP; otherwise the properties are destroyed with the returned pointer.
Properties serviceProperties(const QString &type)
{
	return Properties(obs_get_service_properties(type.toUtf8().constData()), obs_properties_destroy);
}

// Matches by prefix because OBS lists YouTube under more than one name, such as "YouTube - RTMPS"
// and "YouTube - HLS".
bool isYouTube(const QString &name)
{
	return name.startsWith(QLatin1String("YouTube"));
}

// OBS's services, all of them rather than only its common ones ("show_all").
ServiceItems commonServices()
{
	ServiceItems services;
	const Properties properties = serviceProperties("rtmp_common");
	if (!properties)
		return services;
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_bool(settings, "show_all", true);
	// Setting the value alone changes nothing in the properties; the modified callback is what
	// refills the "service" list, so it must run before the list is read.
	if (obs_property_t *showAll = obs_properties_get(properties.get(), "show_all"))
		obs_property_modified(showAll, settings);
	if (obs_property_t *list = obs_properties_get(properties.get(), "service")) {
		// The count is asked again for every item: a modified callback may refill the list.
		for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
			services.append({text(obs_property_list_item_string(list, i)),
					 text(obs_property_list_item_name(list, i))});
	}
	return services;
}

// The profile name a "basic.ini" holds; empty when the file cannot be opened
// (OBS never lists a profile without a name, so that never matches).
QString profileName(const QString &file)
{
	ConfigFile config;
	// CONFIG_OPEN_EXISTING keeps a folder without "basic.ini" from gaining one just by being read.
	if (config.Open(file.toUtf8().constData(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS)
		return QString();
	return text(config_get_string(config, "General", "Name"));
}

// The provider's server list after OBS has filled it for these settings;
// settings gains what OBS derives from the provider ("stream_key_link").
QJsonArray serverEntries(const QString &provider, obs_data_t *settings)
{
	QJsonArray servers;
	const Properties properties = serviceProperties(providerServiceType(provider));
	if (!properties)
		return servers;
	obs_properties_apply_settings(properties.get(), settings);
	// Run last, so that the server list read below is the one for the provider in settings.
	if (obs_property_t *service = obs_properties_get(properties.get(), "service"))
		obs_property_modified(service, settings);
	obs_property_t *list = obs_properties_get(properties.get(), "server");
	// Custom service types offer "server" as a text field instead of a list; they give no entries
	// and the address has to be typed.
	if (!list || obs_property_get_type(list) != OBS_PROPERTY_LIST)
		return servers;
	for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
		servers.append(QJsonObject{{"id", text(obs_property_list_item_string(list, i))},
					   {"label", text(obs_property_list_item_name(list, i))}});
	return servers;
}

} // namespace

QJsonArray providerEntries(const ServiceItems &services, bool whip)
{
	QJsonArray entries;
	for (const auto &service : services) {
		if (!service.first.isEmpty())
			entries.append(QJsonObject{{"id", service.first}, {"name", service.second}});
	}
	entries.append(QJsonObject{{"id", "Custom"}, {"name", "Custom server"}});
	if (whip)
		entries.append(QJsonObject{{"id", "WHIP"}, {"name", "WHIP"}});
	return entries;
}

// Needs no error branch: a document that does not parse gives an empty object, each lookup in it
// gives an empty string, and the result is "Custom". The "service" setting is looked at before the
// type.
QString serviceFileProvider(const QByteArray &document)
{
	const QJsonObject service = QJsonDocument::fromJson(document).object();
	const QString provider = service.value("settings").toObject().value("service").toString();
	if (!provider.isEmpty())
		return provider;
	return service.value("type").toString() == QLatin1String("whip_custom") ? "WHIP" : "Custom";
}

QJsonArray profileEntries(const QStringList &names, const QString &current, const QString &currentProvider,
			  const QHash<QString, QString> &providers)
{
	QJsonArray entries;
	for (const QString &name : names) {
		const bool isCurrent = name == current;
		// The current profile's provider comes from the running OBS, not from the file read for
		// it, so both can never disagree in the list. For the other profiles a name absent from
		// the hash gives an empty provider.
		entries.append(QJsonObject{{"name", name},
					   {"provider", isCurrent ? currentProvider : providers.value(name)},
					   {"current", isCurrent}});
	}
	return entries;
}

// Any id other than the two custom ones, even an unknown or empty one, maps to "rtmp_common";
// requireProvider is what rejects unlisted ids beforehand.
QString providerServiceType(const QString &provider)
{
	if (provider == QLatin1String("Custom"))
		return "rtmp_custom";
	if (provider == QLatin1String("WHIP"))
		return "whip_custom";
	return "rtmp_common";
}

QString providerKeySetting(const QString &provider)
{
	return provider == QLatin1String("WHIP") ? "bearer_token" : "key";
}

QString streamKeyLabel(const QString &provider)
{
	static const QHash<QString, QString> labels{
		{"Dacast", "OBS encoder setup key"},
		{"SHOWROOM", "Access key"},
		{"WHIP", "Bearer token"},
	};
	return labels.value(provider, "Stream key");
}

QString providerDashboard(const QString &provider, const QString &streamKeyLink)
{
	static const QHash<QString, QString> dashboards{
		{"Twitch", "https://dashboard.twitch.tv/settings/stream"},
		{"Restream.io", "https://app.restream.io/"},
		{"Dacast", "https://app.dacast.com/"},
	};
	if (!streamKeyLink.isEmpty())
		return streamKeyLink;
	// Tested by prefix rather than kept in the table, so that each YouTube service name finds the
	// same page.
	if (isYouTube(provider))
		return "https://studio.youtube.com/";
	return dashboards.value(provider);
}

// "YouTube - HLS" against "YouTube - RTMPS" is true; "Twitch" against either is false.
bool youtubeLike(const QString &provider, const QString &currentProvider)
{
	return provider == currentProvider || (isYouTube(provider) && isYouTube(currentProvider));
}

bool accountConfigured(const QString &provider, const QString &currentProvider, const QString &accountType,
		       bool broadcastFlow)
{
	if (!youtubeLike(provider, currentProvider))
		return false;
	// The empty check is needed because every string contains the empty one, so a profile without
	// an account would otherwise fit each provider. A type "Twitch" fits the provider "Twitch",
	// while YouTube types fit across their name variants.
	const bool accountFits = !accountType.isEmpty() &&
				 (provider.contains(accountType) || (isYouTube(provider) && isYouTube(accountType)));
	// Available broadcast management is proof enough of a connected account, even when the stored
	// type is empty.
	return broadcastFlow || accountFits;
}

QJsonArray serviceProviders()
{
	const bool whip = serviceProperties("whip_custom") != nullptr;
	return providerEntries(commonServices(), whip);
}

// Compares ids exactly, including case, against a list built anew on each call: "twitch" fails
// where OBS lists "Twitch".
void requireProvider(const QString &provider)
{
	for (const QJsonValue &entry : serviceProviders()) {
		if (entry.toObject().value("id").toString() == provider)
			return;
	}
	fail("This provider is not available in the installed OBS version.");
}

QHash<QString, QString> profileProviders(const QString &profilesFolder, const QStringList &names)
{
	QHash<QString, QString> providers;
	// An empty path would make QDir use the working directory and scan unrelated folders.
	if (profilesFolder.isEmpty())
		return providers;
	const QFileInfoList folders =
		QDir(profilesFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
	for (const QFileInfo &folder : folders) {
		// Profiles are matched by the name inside "basic.ini", since a folder's own name can
		// differ from it. If two folders hold the same name, the one read last wins.
		const QString name = profileName(folder.filePath() + "/basic.ini");
		if (!names.contains(name))
			continue;
		QFile service(folder.filePath() + "/service.json");
		if (service.open(QIODevice::ReadOnly))
			providers.insert(name, serviceFileProvider(service.readAll()));
	}
	return providers;
}

// Works on a settings object of its own: a copy of the current settings for the current provider,
// or just the service name for another. The property callbacks may therefore write to it without
// touching the running service.
QJsonObject providerDetails(const QString &provider, const StreamTarget &current, const QString &revision)
{
	const bool selected = provider == current.provider;
	OBSDataAutoRelease settings = obs_data_create();
	if (!selected)
		obs_data_set_string(settings, "service", provider.toUtf8().constData());
	else if (current.settings)
		obs_data_apply(settings, current.settings);
	// Must come before the result is built, because this call puts "stream_key_link" into
	// settings, from which "dashboard" is read.
	const QJsonArray servers = serverEntries(provider, settings);
	// Gives empty text for a provider that is not the current one, so its server, user name and
	// secrets never appear under another provider. For the key and password only the emptiness is
	// passed on.
	const auto stored = [&](const char *name) { return selected ? text(obs_data_get_string(settings, name)) : QString(); };
	return QJsonObject{
		{"accountConfigured", accountConfigured(provider, current.provider, current.accountType, current.broadcastFlow)},
		{"provider", provider},
		{"selected", selected},
		{"servers", servers},
		{"dashboard", providerDashboard(provider, text(obs_data_get_string(settings, "stream_key_link")))},
		{"server", stored("server")},
		{"hasKey", !stored(providerKeySetting(provider).toUtf8().constData()).isEmpty()},
		{"useAuth", selected && obs_data_get_bool(settings, "use_auth")},
		{"username", stored("username")},
		{"hasPassword", !stored("password").isEmpty()},
		{"keyLabel", streamKeyLabel(provider)},
		{"broadcastManagement", youtubeLike(provider, current.provider) && current.broadcastFlow},
		{"revision", revision},
	};
}

} // namespace streaming

QJsonArray Streaming::providers() const
{
	return streaming::serviceProviders();
}

QJsonArray Streaming::profiles() const
{
	char *path = obs_frontend_get_current_profile_path();
	const QString profileFolder = streaming::text(path);
	// The caller owns the returned path; the QString already holds its own copy.
	bfree(path);
	// Every profile folder sits in the folder that holds the current one.
	const QString profilesFolder =
		profileFolder.isEmpty() ? QString() : QFileInfo(QDir::cleanPath(profileFolder)).path();
	QStringList names;
	char **list = obs_frontend_get_profiles();
	for (char **name = list; name && *name; ++name)
		names.append(streaming::text(*name));
	// The list and its strings are one allocation, so a single bfree releases both, after the
	// names have been copied.
	bfree(list);
	return streaming::profileEntries(names, streaming::currentProfile(), streaming::serviceName(),
					 streaming::profileProviders(profilesFolder, names));
}

QJsonObject Streaming::details(const QString &provider) const
{
	// Comes first because everything after it assumes a provider that OBS lists.
	streaming::requireProvider(provider);
	streaming::StreamTarget current;
	current.provider = streaming::serviceName();
	if (obs_service_t *service = obs_frontend_get_streaming_service())
		current.settings = obs_service_get_settings(service);
	if (config_t *config = obs_frontend_get_profile_config())
		current.accountType = streaming::text(config_get_string(config, "Auth", "Type"));
	current.broadcastFlow = broadcastFlow();
	return streaming::providerDetails(provider, current, revision);
}
