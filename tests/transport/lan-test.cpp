#include "harness.h"

#include <QJsonArray>
#include <QProcess>

namespace {

// The namespace's veth pair: the two ends stand for two network interfaces
// of the computer.
const QString lanFirst = QStringLiteral("10.77.0.1");
const QString lanSecond = QStringLiteral("10.77.0.2");

class Lan : public ServiceTest {
protected:
	void SetUp() override
	{
		if (qgetenv("TAVREN_VETH") != "1")
			GTEST_SKIP() << "needs scripts/netns-run with TAVREN_VETH=1";
		ServiceTest::SetUp();
	}
};

bool ip(const QStringList &arguments)
{
	return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
}

} // namespace

using LanStream = Lan;

TEST_F(LanStream, RewritesLoopbackAddressesToTheAddressTheTabletReached)
{
	const QJsonObject loopbackState{
		{QStringLiteral("ndiSources"),
		 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("STUDIO (Cam)")},
					{QStringLiteral("url"), QStringLiteral("127.0.0.1:5961")}}}},
		{QStringLiteral("sources"),
		 QJsonArray{QJsonObject{{QStringLiteral("ndiURL"), QStringLiteral("localhost:5962")}}}}};
	state = loopbackState;
	for (const QString &host : {lanFirst, lanSecond}) {
		SCOPED_TRACE(host.toStdString());
		const QJsonObject expected{
			{QStringLiteral("ndiSources"),
			 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("STUDIO (Cam)")},
						{QStringLiteral("url"), host + QStringLiteral(":5961")}}}},
			{QStringLiteral("sources"),
			 QJsonArray{QJsonObject{{QStringLiteral("ndiURL"), host + QStringLiteral(":5962")}}}}};
		Client snapshot(host);
		EXPECT_EQ(snapshot.exchange("GET /state HTTP/1.1\r\n\r\n"), httpReply(200, compactJson(expected)));

		Client stream(host);
		stream.send("GET /events HTTP/1.1\r\n\r\n");
		ASSERT_TRUE(stream.waitReceived("\n\n"));
		transport.publish("state", loopbackState);
		ASSERT_TRUE(QTest::qWaitFor([&] { return stream.received.count("event: state") == 2; }, 3000));
		EXPECT_EQ(stream.received, streamHead + frame("state", expected) + frame("state", expected));
	}
}

TEST(LanAddresses, ListsEveryIPv4AddressOfUpInterfacesOnce)
{
	if (qgetenv("TAVREN_VETH") != "1")
		GTEST_SKIP() << "needs scripts/netns-run with TAVREN_VETH=1";
	Transport transport;
	const auto sorted = [&transport] {
		QStringList found = transport.addresses();
		found.sort();
		return found;
	};
	EXPECT_EQ(sorted(), QStringList({lanFirst, lanSecond}));

	// One address on both interfaces, and an interface that is down.
	ASSERT_TRUE(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.77.0.1/32"), QStringLiteral("dev"),
			QStringLiteral("tavren1")}));
	ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("tavren2"), QStringLiteral("type"),
			QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("tavren3")}));
	ASSERT_TRUE(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.78.0.1/24"), QStringLiteral("dev"),
			QStringLiteral("tavren2")}));
	EXPECT_EQ(sorted(), QStringList({lanFirst, lanSecond}));
}
