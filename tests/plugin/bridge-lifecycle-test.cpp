/*
 * Checks how the Bridge starts, stops and starts again, and how OBS events turn into refreshes.
 * The tests count the requests that reach the fake OBS, usually after clearing the list, and watch
 * the state events on a stream. Timing matters here: an event schedules a refresh for later, so
 * each check that nothing happens first pumps past that delay.
 */
#include "obs-fixture.h"
#include "offair.h"
#include "tablet-client.h"

#include <QElapsedTimer>

using LifecycleTest = BridgeTest;

TEST_F(LifecycleTest, StartTwiceStopTwiceAndStartAgain)
{
	startBridge();
	const int requestsAfterStart = obs.calls.size();
	bridge->start();
	EXPECT_EQ(obs.calls.size(), requestsAfterStart) << "a second start does nothing";
	EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);

	bridge->stop();
	bridge->stop();
	EXPECT_FALSE(bridge->isRunning());
	// Status 0 means that no HTTP answer came at all.
	EXPECT_EQ(httpRequest(port, "GET", "/health").status, 0) << "the service is closed";

	// Settings are not read again: a changed file has no effect until the next construction.
	writeSettings({{"port", 1}});
	obs.calls.clear();
	bridge->start();
	EXPECT_TRUE(obs.requestTypes().contains("GetSceneList"));
	// The answer on the old port shows that the port written above was not picked up.
	EXPECT_EQ(httpRequest(port, "GET", "/health").body["service"], QJsonValue("Tavren"));
}

TEST_F(LifecycleTest, StopWithoutStartIsHarmless)
{
	Bridge idle;
	idle.stop();
	idle.stop();
	EXPECT_FALSE(idle.isRunning());
}

TEST_F(LifecycleTest, EventBurstGivesOneRefreshAfterTheLast)
{
	startBridge();
	EventStream stream(port);
	ASSERT_TRUE(stream.waitFor("state", 1));
	obs.calls.clear();

	QElapsedTimer clock;
	clock.start();
	qint64 lastEvent = 0;
	for (int i = 0; i < 5; ++i) {
		// Pauses of 50 ms are shorter than the refresh delay, so each event puts the refresh off
		// again.
		if (i > 0)
			pump(50);
		bridge->event("CurrentProgramSceneChanged", {});
		lastEvent = clock.elapsed();
	}
	ASSERT_TRUE(stream.waitFor("state", 2, 1000));
	const qint64 published = clock.elapsed();
	// Measured from the last event: a delay counted from the first, about 200 ms earlier, would
	// fall short.
	EXPECT_GE(published - lastEvent, 140);
	EXPECT_EQ(obs.requestTypes().count("GetSceneList"), 1);

	bridge->event("InputVolumeMeters", {});
	// Well past the delay, so a refresh caused by the meter event would have been counted.
	pump(300);
	EXPECT_EQ(obs.requestTypes().count("GetSceneList"), 1) << "meter events never refresh";
}

TEST_F(LifecycleTest, CollectionSwitchEndingAfterStopSchedulesANoOpRefresh)
{
	startBridge();
	bridge->event("CurrentSceneCollectionChanging", {});
	bridge->stop();
	obs.calls.clear();
	bridge->event("CurrentSceneCollectionChanged", {});
	pump(300);
	EXPECT_TRUE(obs.calls.isEmpty());
	// Had the stopped Bridge missed the end of the switch, the snapshot would still say
	// disconnected.
	bridge->start();
	EXPECT_EQ(bridge->currentSnapshot()["obsConnected"], QJsonValue(true));
}

// The collection's sources are on their way out; the refresh after the
// switch starts rendering again as the routing asks.
TEST_F(LifecycleTest, CollectionSwitchStopsOffairRendering)
{
	startBridge();
	startOffair();
	ASSERT_TRUE(offair::active());
	bridge->event("CurrentSceneCollectionChanging", {});
	EXPECT_FALSE(offair::active());
	stopOffair();
}

TEST_F(LifecycleTest, PortTakenKeepsRunningAndReportsIt)
{
	QTcpServer squatter;
	// Port 0 lets the system pick a free port, which the squatter then keeps occupied.
	ASSERT_TRUE(squatter.listen(QHostAddress::AnyIPv4, 0));
	// Must be written before the Bridge is constructed, as it reads its settings then.
	writeSettings({{"port", squatter.serverPort()}});
	Bridge blocked;
	blocked.start();
	EXPECT_TRUE(blocked.isRunning());
	const QString error = blocked.currentSnapshot()["error"].toString();
	// The system's own error text stands in the middle and varies, so only the start and end are
	// compared.
	EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot listen on port %1: ").arg(squatter.serverPort())))
		<< error.toStdString();
	EXPECT_TRUE(error.endsWith("Quit the old Tavren Server or choose a free port.")) << error.toStdString();
	EXPECT_EQ(blocked.currentSnapshot()["obsConnected"], QJsonValue(true));
}
