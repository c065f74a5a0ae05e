#include "ndi-discovery.h"
#include "obs-compat.h"
#include "stand-in.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <vector>

namespace {

const QString readyText = QStringLiteral("NDI discovery ready");
const QString installText = QStringLiteral("Install DistroAV and the NDI runtime, then restart OBS");
const QString createCall = QStringLiteral("create local=1 groups=none extra=none");

QJsonObject source(const QString &name, const QString &url)
{
	return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("url"), url}};
}

QStringList repeated(int times, const QString &text)
{
	QStringList list;
	for (int i = 0; i < times; ++i)
		list += text;
	return list;
}

// libobs is not running here, so only the install folders are searched;
// each test points them at folders of its own. A loaded library stays
// loaded by its path, so every case uses fresh folders.
class NdiDiscoveryTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(root.isValid()); }

	// Creates folders numbered from 1 and makes them the whole search list, in that order:
	// folders[0] is name/1 and is searched first.
	QStringList useFolders(const QString &name, int count)
	{
		QStringList folders;
		for (int i = 1; i <= count; ++i) {
			folders += QStringLiteral("%1/%2/%3").arg(root.path(), name).arg(i);
			EXPECT_TRUE(QDir().mkpath(folders.last()));
		}
		compat::setNdiLibraryFolders(folders);
		return folders;
	}

	QTemporaryDir root;
};

// A failed search is not remembered: three rounds of sources() and load() make 2 × 3 = 6 attempts,
// each recorded as one initialize. status() only reports, so neither construction nor the status
// checks add a line.
TEST_F(NdiDiscoveryTest, WithoutARuntimeStaysUnavailableAndSearchesAtEveryCall)
{
	const QStringList folders = useFolders(QStringLiteral("none"), 2);
	// The last candidate of all, an NDI 5 runtime that cannot run here.
	const StandIn broken = StandIn::install(folders[1], QStringLiteral("libndi.so.5"));
	broken.failOn("initialize");
	{
		NdiDiscovery discovery;
		EXPECT_EQ(discovery.status(), installText);
		EXPECT_TRUE(broken.calls().isEmpty());
		for (int i = 0; i < 3; ++i) {
			EXPECT_EQ(discovery.sources(), QJsonArray());
			EXPECT_FALSE(discovery.load());
			EXPECT_EQ(discovery.status(), installText);
		}
		EXPECT_EQ(broken.calls(), repeated(6, QStringLiteral("initialize")));
	}
	// Ending without a finder calls nothing in the runtime.
	EXPECT_EQ(broken.calls(), repeated(6, QStringLiteral("initialize")));
}

// One discovery object goes from no runtime to a ready one without being recreated. Later answers
// follow the .sources file, while the library is initialised once and its finder is destroyed when
// the object ends.
TEST_F(NdiDiscoveryTest, ListsSourcesOnceTheRuntimeAppears)
{
	const QStringList folders = useFolders(QStringLiteral("late"), 2);
	StandIn runtime;
	{
		NdiDiscovery discovery;
		EXPECT_EQ(discovery.sources(), QJsonArray());
		EXPECT_EQ(discovery.status(), installText);

		runtime = StandIn::install(folders[1], QStringLiteral("libndi.so.5"));
		// The second name holds ü as the UTF-8 bytes C3 BC. The third line has no TAB, so the
		// runtime reports a null address, which must come out as an empty string.
		runtime.setSources("STUDIO (Camera 1)\t10.77.0.2:5961\n"
				   "STUDIO (Kamera \xC3\xBC)\t10.77.0.2:5962\n"
				   "STUDIO (No address)\n");
		const QJsonArray expected{source(QStringLiteral("STUDIO (Camera 1)"), QStringLiteral("10.77.0.2:5961")),
					  source(QString::fromUtf8("STUDIO (Kamera \xC3\xBC)"), QStringLiteral("10.77.0.2:5962")),
					  source(QStringLiteral("STUDIO (No address)"), QString())};
		EXPECT_EQ(discovery.sources(), expected);
		EXPECT_EQ(discovery.status(), readyText);
		EXPECT_TRUE(discovery.load());
		EXPECT_EQ(runtime.calls(), QStringList({QStringLiteral("initialize"), createCall, QStringLiteral("sources")}));

		// Each call takes the runtime's current list; the runtime is not
		// searched again, even once its file is gone.
		ASSERT_TRUE(QFile::remove(runtime.path));
		runtime.setSources("STUDIO (Camera 2)\t10.77.0.2:5963\n");
		EXPECT_EQ(discovery.sources(), QJsonArray{source(QStringLiteral("STUDIO (Camera 2)"), QStringLiteral("10.77.0.2:5963"))});
		// Without this file the runtime returns a null array and a count of 0. That means no
		// sources, not a lost runtime, so the status stays ready.
		ASSERT_TRUE(QFile::remove(runtime.path + ".sources"));
		EXPECT_EQ(discovery.sources(), QJsonArray());
		EXPECT_EQ(discovery.status(), readyText);
		EXPECT_EQ(runtime.calls().count(QStringLiteral("initialize")), 1);
	}
	EXPECT_EQ(runtime.calls().last(), QStringLiteral("destroy"));
}

// The first folder holds a broken runtime and the second a working one, so GOOD is found only by
// moving past the failure. brokenCalls shows how far each candidate got: one that lacks an entry
// point is not even initialised, and a failed create is not followed by destroy.
TEST_F(NdiDiscoveryTest, SkipsCandidatesThatCannotRun)
{
	struct Case {
		const char *what;
		QByteArray content;  // the file's content instead of the stand-in, when not empty
		const char *build;
		QByteArray fail;
		QStringList brokenCalls;
	};
	const Case cases[] = {
		{"not a library", "not a library\n", TAVREN_NDI_STAND_IN, {}, {}},
		{"an entry point missing", {}, TAVREN_NDI_STAND_IN_INCOMPLETE, {}, {}},
		{"initialisation fails", {}, TAVREN_NDI_STAND_IN, "initialize", {QStringLiteral("initialize")}},
		{"no finder", {}, TAVREN_NDI_STAND_IN, "create", {QStringLiteral("initialize"), createCall}},
	};
	int index = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const QStringList folders = useFolders(QString::number(++index), 2);
		const StandIn broken = StandIn::install(folders[0], QStringLiteral("libndi.so.6"), QString::fromUtf8(c.build));
		if (!c.content.isEmpty())
			broken.write("", c.content);
		broken.failOn(c.fail);
		const StandIn good = StandIn::install(folders[1]);
		good.setSources("GOOD\t10.77.0.2:5961\n");
		{
			NdiDiscovery discovery;
			EXPECT_EQ(discovery.sources(), QJsonArray{source(QStringLiteral("GOOD"), QStringLiteral("10.77.0.2:5961"))});
			EXPECT_EQ(discovery.status(), readyText);
		}
		EXPECT_EQ(broken.calls(), c.brokenCalls);
		EXPECT_EQ(good.calls().last(), QStringLiteral("destroy"));
	}
}

// The same library file fails first and works later for the same discovery object, so one failure
// must not rule a candidate out for good.
TEST_F(NdiDiscoveryTest, TriesAgainAfterTheRuntimeFailed)
{
	for (const char *call : {"initialize", "create"}) {
		SCOPED_TRACE(call);
		const StandIn runtime = StandIn::install(useFolders(QString::fromLatin1(call), 1)[0]);
		runtime.setSources("LATE\t10.77.0.2:5961\n");
		runtime.failOn(call);
		NdiDiscovery discovery;
		EXPECT_EQ(discovery.sources(), QJsonArray());
		EXPECT_EQ(discovery.status(), installText);
		runtime.failOn({});
		EXPECT_EQ(discovery.sources(), QJsonArray{source(QStringLiteral("LATE"), QStringLiteral("10.77.0.2:5961"))});
		EXPECT_EQ(discovery.status(), readyText);
	}
}

// Folder order outranks version: in the first case NDI 5 in folders[0] wins over NDI 6 in
// folders[1]. Version decides only within one folder, as in the second case. Each copy lists one
// source, whose name tells which library answered.
TEST_F(NdiDiscoveryTest, PrefersEarlierFoldersThenNdi6)
{
	struct Placement {
		int folder;
		const char *file;
		QByteArray name;
	};
	struct Case {
		const char *what;
		std::vector<Placement> placements;
		const char *found;
	};
	const Case cases[] = {
		{"an earlier folder before a newer runtime",
		 {{1, "libndi.so.6", "SIX LATER"}, {0, "libndi.so.5", "FIVE FIRST"}},
		 "FIVE FIRST"},
		{"NDI 6 before NDI 5 in one folder", {{0, "libndi.so.5", "FIVE"}, {0, "libndi.so.6", "SIX"}}, "SIX"},
	};
	int index = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const QStringList folders = useFolders(QStringLiteral("order%1").arg(++index), 2);
		for (const Placement &p : c.placements)
			StandIn::install(folders[p.folder], QString::fromLatin1(p.file)).setSources(p.name + "\t10.77.0.2:5961\n");
		NdiDiscovery discovery;
		const QJsonArray sources = discovery.sources();
		ASSERT_EQ(sources.size(), 1);
		EXPECT_EQ(sources[0].toObject()[QStringLiteral("name")].toString(), QString::fromLatin1(c.found));
	}
}

} // namespace
