#pragma once

// What the tablet can choose when it sets up streaming: OBS's providers, its
// profiles with the provider each streams to, and one provider's details.
// The rules are free functions so they can be tested without OBS's frontend;
// Streaming::providers, profiles and details feed them from the running OBS.

#include <obs.hpp>

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace streaming {

// --- Pure rules ------------------------------------------------------------

// OBS's common services as (stored name, shown name), in OBS's order.
using ServiceItems = QList<QPair<QString, QString>>;

// The provider entries {"id", "name"}: OBS's services (those with an empty
// stored name left out), then the custom server, then WHIP when OBS has it.
QJsonArray providerEntries(const ServiceItems &services, bool whip);

// The provider a profile's "service.json" streams to: its settings' "service",
// else "WHIP" for a WHIP service and "Custom" for anything else (also for a
// file that does not parse).
QString serviceFileProvider(const QByteArray &document);

// The profile entries {"name", "provider", "current"} in OBS's order; the
// current profile streams to currentProvider, the others to what their files
// said (empty when they said nothing).
QJsonArray profileEntries(const QStringList &names, const QString &current, const QString &currentProvider,
			  const QHash<QString, QString> &providers);

// OBS's service type for a provider id: "rtmp_custom", "whip_custom" or "rtmp_common".
QString providerServiceType(const QString &provider);
// The setting that holds the provider's secret: "bearer_token" for WHIP, else "key".
QString providerKeySetting(const QString &provider);
// What the provider calls its stream key.
QString streamKeyLabel(const QString &provider);
// Where the stream key is found: OBS's own link when it has one, else a
// known dashboard of the provider, else empty.
QString providerDashboard(const QString &provider, const QString &streamKeyLink);
// Whether YouTube broadcast rules apply: the provider is the current one, or
// both are YouTube services.
bool youtubeLike(const QString &provider, const QString &currentProvider);
// Whether the current profile streams to the provider through a connected
// account (whose type OBS keeps in the profile's [Auth] "Type").
bool accountConfigured(const QString &provider, const QString &currentProvider, const QString &accountType,
		       bool broadcastFlow);

// --- OBS's service definitions and profile files ---------------------------

// Every provider of the installed OBS, as providerEntries gives them.
QJsonArray serviceProviders();

// The providers that the profile folders below profilesFolder stream to, by
// profile name; only folders whose "basic.ini" names one of `names` and that
// have a "service.json" count.
QHash<QString, QString> profileProviders(const QString &profilesFolder, const QStringList &names);

// OBS's current streaming destination as the provider details need it.
struct StreamTarget {
	QString provider;           // the current provider's id, empty when OBS has no service
	OBSDataAutoRelease settings; // the current service's settings, null when none
	QString accountType;        // the current profile's [Auth] "Type"
	bool broadcastFlow = false; // OBS offers YouTube broadcast management now
};

// Fails with a runtime error unless serviceProviders() lists the provider.
void requireProvider(const QString &provider);

// The thirteen-member provider details of a listed provider. They tell
// whether a key or password is stored, never what it is.
QJsonObject providerDetails(const QString &provider, const StreamTarget &current, const QString &revision);

} // namespace streaming
