#include "ndi-discovery.h"
#include "obs-compat.h"
#include "stand-in.h"

#include <gtest/gtest.h>

#include <obs.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

class Libobs : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_TRUE(obs_startup("en-US", nullptr, nullptr)); }
	void TearDown() override { obs_shutdown(); }
};

const auto *libobs = ::testing::AddGlobalTestEnvironment(new Libobs);

// Opens the empty test module as the NDI plug-in `name`, the way OBS loads
// a plug-in from .../<name>/bin/64bit/<name>.so, and returns its folder.
QString openPlugin(const QString &plugins, const QString &name, const QString &openAs)
{
	const QString folder = plugins + '/' + name + "/bin/64bit";
	EXPECT_TRUE(QDir().mkpath(folder));
	EXPECT_TRUE(QFile::copy(QStringLiteral(TAVREN_NDI_PLUGIN_MODULE), folder + '/' + name + ".so"));
	obs_module_t *module = nullptr;
	EXPECT_EQ(obs_open_module(&module, openAs.toUtf8().constData(), nullptr), MODULE_SUCCESS);
	return folder;
}

// Uses a new discovery for each call, since one that is ready keeps its runtime and would not
// notice a better candidate.
QString firstSourceName()
{
	NdiDiscovery discovery;
	const QJsonArray sources = discovery.sources();
	return sources.isEmpty() ? QString() : sources[0].toObject()[QStringLiteral("name")].toString();
}

// Candidates are added from lowest to highest priority and the earlier ones stay in place, so each
// new answer shows the newcomer winning.
TEST(NdiDiscoveryBesidePlugins, TriesDistroAvThenObsNdiThenTheInstallFolders)
{
	QTemporaryDir root;
	ASSERT_TRUE(root.isValid());
	const QString installed = root.path() + "/installed";
	compat::setNdiLibraryFolders({installed});
	StandIn::install(installed).setSources("INSTALLED\t10.77.0.2:5961\n");
	EXPECT_EQ(firstSourceName(), QStringLiteral("INSTALLED"));

	const QString plugins = root.path() + "/plugins";
	const QString obsNdi = openPlugin(plugins, QStringLiteral("obs-ndi"), plugins + "/obs-ndi/bin/64bit/obs-ndi.so");
	StandIn::install(obsNdi, QStringLiteral("libndi.so.5")).setSources("BESIDE OBS-NDI\t10.77.0.2:5961\n");
	EXPECT_EQ(firstSourceName(), QStringLiteral("BESIDE OBS-NDI"));

	// OBS may name a module file relative to its working folder.
	const QString workingFolder = QDir::currentPath();
	// The relative module path leads to the copy only while root is the working folder, so the
	// search runs before the old folder is restored.
	ASSERT_TRUE(QDir::setCurrent(root.path()));
	const QString distroAv =
		openPlugin(plugins, QStringLiteral("distroav"), QStringLiteral("plugins/distroav/bin/64bit/distroav.so"));
	StandIn::install(distroAv).setSources("BESIDE DISTROAV\t10.77.0.2:5961\n");
	EXPECT_EQ(firstSourceName(), QStringLiteral("BESIDE DISTROAV"));
	QDir::setCurrent(workingFolder);
}

} // namespace
