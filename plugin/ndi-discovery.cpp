#include "ndi-discovery.h"

#include "obs-compat.h"

#include <obs.h>

#include <QFileInfo>
#include <QJsonObject>

// The runtime's C interface, as far as discovery uses it.
struct NdiDiscovery::Source {
	const char *ndiName;
	const char *urlAddress;
};

namespace {

struct FindSettings {
	bool showLocalSources;
	const char *groups;
	const char *extraIps;
};

using Initialize = bool (*)();
using CreateFinder = void *(*)(const FindSettings *settings);

// OBS plug-ins that may ship the runtime beside their module file.
const char *const ndiPlugins[] = {"distroav", "obs-ndi"};

QStringList candidates()
{
	QStringList files;
	// libobs keeps its module list in its core object, which exists only
	// between obs_startup and obs_shutdown.
	if (obs_initialized()) {
		for (const char *name : ndiPlugins) {
			obs_module_t *module = obs_get_module(name);
			if (!module)
				continue;
			const QFileInfo file(QString::fromUtf8(obs_get_module_binary_path(module)));
			files += compat::ndiLibrariesBesideModule(file.absolutePath());
		}
	}
	files += compat::ndiInstalledLibraries();
	return files;
}

QString text(const char *utf8)
{
	return utf8 ? QString::fromUtf8(utf8) : QString();
}

} // namespace

NdiDiscovery::~NdiDiscovery()
{
	// The library stays mapped (QLibrary does not unload on destruction), and
	// the runtime is never shut down: other plug-ins in OBS may be using it.
	if (finder && destroyFinder)
		destroyFinder(finder);
}

bool NdiDiscovery::load()
{
	if (finder)
		return true;
	for (const QString &file : candidates()) {
		library.setFileName(file);
		library.setLoadHints(QLibrary::PreventUnloadHint);
		if (library.load()) {
			const auto initialize = reinterpret_cast<Initialize>(library.resolve("NDIlib_initialize"));
			const auto create = reinterpret_cast<CreateFinder>(library.resolve("NDIlib_find_create_v2"));
			const auto get = reinterpret_cast<GetSources>(library.resolve("NDIlib_find_get_current_sources"));
			const auto destroy = reinterpret_cast<DestroyFinder>(library.resolve("NDIlib_find_destroy"));
			if (initialize && create && get && destroy && initialize()) {
				const FindSettings settings = {true, nullptr, nullptr};
				if (Finder created = create(&settings)) {
					finder = created;
					getSources = get;
					destroyFinder = destroy;
					return true;
				}
			}
		}
		library.unload();
	}
	return false;
}

QJsonArray NdiDiscovery::sources()
{
	QJsonArray list;
	if (!load())
		return list;
	uint32_t count = 0;
	const Source *entries = getSources(finder, &count);
	for (uint32_t i = 0; entries && i < count; ++i)
		list.append(QJsonObject{{"name", text(entries[i].ndiName)}, {"url", text(entries[i].urlAddress)}});
	return list;
}

QString NdiDiscovery::status() const
{
	return finder ? QStringLiteral("NDI discovery ready")
		      : QStringLiteral("Install DistroAV and the NDI runtime, then restart OBS");
}
