// Tablets find the plug-in running in real OBS with a standard DNS-SD browser
// and dig, and follow its audio meters; runs with a veth pair (10.77.0.1 and
// 10.77.0.2) inside the test's private network namespace.

#include "obs-session.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <algorithm>

using namespace e2e;

namespace {

constexpr quint16 tabletPort = 4456;

QJsonObject readSettings(const ObsSession &obs)
{
	QFile file(obs.configDir() + "/plugin_config/tavren-obs/settings.json");
	file.open(QIODevice::ReadOnly);
	return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonArray levelsOf(const QJsonObject &meters, const QString &input)
{
	for (const QJsonValue &entry : meters["inputs"].toArray()) {
		if (entry["inputName"].toString() == input)
			return entry["inputLevelsMul"].toArray();
	}
	return QJsonArray();
}

// The first of a channel's values; every entry carries the peak three times.
double level(const QJsonArray &levels, int channel)
{
	return levels.at(channel).toArray().at(0).toDouble();
}

} // namespace

TEST(DiscoveryE2E, BrowserFindsTheServiceAndSeesItLeaveWhenObsQuits)
{
	ObsSession obs;
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	const QString helperID = readSettings(obs)["helperID"].toString();

	// dig asks the responder directly and gets a well-formed unicast answer.
	// It goes first: while the browser holds port 5353 too, the kernel may
	// hand dig's unicast query to the browser's socket instead.
	QProcess dig;
	dig.start("dig", {"+time=3", "+tries=1", "-p", "5353", "@10.77.0.1", "_stagedeck._tcp.local", "PTR"});
	ASSERT_TRUE(dig.waitForFinished(10000));
	const QString answer = QString::fromUtf8(dig.readAllStandardOutput());
	EXPECT_TRUE(answer.contains("status: NOERROR")) << answer.toStdString();
	EXPECT_TRUE(answer.contains(QRegularExpression("_stagedeck\\._tcp\\.local\\.\\s+\\d+\\s+IN\\s+PTR")))
		<< answer.toStdString();
	EXPECT_FALSE(answer.contains("malformed")) << answer.toStdString();

	QProcess browser;
	browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
	browser.start("/usr/bin/python3", {TAVREN_DNSSD_BROWSER, "10.77.0.2", "30"});
	QList<QJsonObject> events;
	const auto collect = [&] {
		while (browser.canReadLine())
			events << QJsonDocument::fromJson(browser.readLine()).object();
	};
	const auto seen = [&](const char *event) {
		collect();
		return std::any_of(events.begin(), events.end(), [&](const QJsonObject &e) { return e["event"] == event; });
	};
	ASSERT_TRUE(waitUntil([&] { return seen("added"); }, 15000));
	QJsonObject added;
	for (const QJsonObject &event : events) {
		if (event["event"] == "added")
			added = event;
	}
	EXPECT_EQ(added["port"].toInt(), tabletPort);
	EXPECT_TRUE(added["addresses"].toArray().contains("10.77.0.1")) << QJsonDocument(added).toJson().toStdString();
	const QJsonObject txt = added["properties"].toObject();
	EXPECT_EQ(txt["id"].toString(), helperID);
	EXPECT_FALSE(txt["name"].toString().isEmpty());
	EXPECT_FALSE(txt["version"].toString().isEmpty());

	const ObsExit end = obs.stop();
	EXPECT_TRUE(end.clean()) << end.describe().toStdString();
	EXPECT_TRUE(waitUntil([&] { return seen("removed"); }, 5000)) << "no goodbye after OBS quit";
	browser.kill();
	browser.waitForFinished();
}

TEST(MetersE2E, EventsCarryTheLevelsOfEveryInputAndOfTheProgramMix)
{
	QTemporaryDir media;
	ASSERT_TRUE(writeToneWav(media.filePath("tone.wav"), 440, 1.0, 0.5));
	ASSERT_TRUE(writeToneWav(media.filePath("silence.wav"), 440, 1.0, 0.0));
	SceneCollection collection("Meters");
	collection.addColor("Backdrop", Qt::darkGray)
		.addMedia("Tone", media.filePath("tone.wav"))
		.addMedia("Quiet", media.filePath("silence.wav"))
		.addScene("Live", {"Backdrop", "Tone", "Quiet"});
	ObsOptions options;
	options.collections = {collection};
	ObsSession obs(options);
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();

	EventStream stream(tabletPort);
	ASSERT_TRUE(stream.open());
	// Wait until the refresh has made meters for both inputs and they report.
	const int settled = stream.waitFor("meters", 10000, 0, [](const QJsonObject &meters) {
		return levelsOf(meters, "Tone").size() == 2 && levelsOf(meters, "Quiet").size() == 2 &&
		       level(levelsOf(meters, "Tone"), 0) > 0.3;
	});
	ASSERT_GE(settled, 0);
	ASSERT_GE(stream.waitFor("meters", 5000, settled + 25), 0);

	QList<double> tone, quiet, program;
	QList<qint64> arrivals;
	for (int i = settled; i < stream.events().size(); ++i) {
		const StreamEvent &event = stream.events()[i];
		if (event.name != "meters")
			continue;
		arrivals << event.at;
		const QJsonArray inputs = event.json["inputs"].toArray();
		EXPECT_EQ(inputs.last()["inputName"], QJsonValue("__tavren_program"));
		for (const QJsonValue &channel : levelsOf(event.json, "Tone")) {
			EXPECT_EQ(channel.toArray().size(), 3);
		}
		tone << level(levelsOf(event.json, "Tone"), 0);
		quiet << level(levelsOf(event.json, "Quiet"), 1);
		program << level(levelsOf(event.json, "__tavren_program"), 0);
	}
	std::sort(tone.begin(), tone.end());
	std::sort(program.begin(), program.end());
	// The tone's peak is 0.5 of full scale; the upper half of the samples is its steady level.
	EXPECT_NEAR(tone[tone.size() * 3 / 4], 0.5, 0.05);
	EXPECT_NEAR(program[program.size() * 3 / 4], 0.5, 0.05);
	EXPECT_EQ(*std::max_element(quiet.begin(), quiet.end()), 0.0);

	QList<qint64> gaps;
	for (int i = 1; i < arrivals.size(); ++i)
		gaps << arrivals[i] - arrivals[i - 1];
	std::sort(gaps.begin(), gaps.end());
	EXPECT_NEAR(double(gaps[gaps.size() / 2]), 100.0, 20.0);

	EXPECT_TRUE(obs.stop().clean());
}
