// The settings window in real OBS, opened from the Tools menu as a user would:
// its pairing QR code read back from the screen with zbarimg, and a port
// change applied. Runs with a veth pair (10.77.0.1, 10.77.0.2) so the
// computer has network addresses to offer.

#include "obs-session.h"
#include "tablet-client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSysInfo>
#include <QTcpServer>

using namespace e2e;

namespace {

QJsonObject openSettings(ObsSession &obs)
{
	EXPECT_EQ(obs.helper("menu Tavren")["ok"], QJsonValue(true));
	QJsonObject window;
	waitUntil(
		[&] {
			window = obs.helper("settings");
			return window["ok"] == QJsonValue(true);
		},
		5000);
	return window;
}

QString helperID(const ObsSession &obs)
{
	QFile file(obs.configDir() + "/plugin_config/tavren-obs/settings.json");
	file.open(QIODevice::ReadOnly);
	return QJsonDocument::fromJson(file.readAll()).object()["helperID"].toString();
}

} // namespace

TEST(SettingsWindowE2E, ToolsMenuOpensTheWindowWhoseQrCodePairsAndApplyMovesThePort)
{
	ObsSession obs;
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	const QJsonObject window = openSettings(obs);
	ASSERT_EQ(window["ok"], QJsonValue(true)) << QJsonDocument(window).toJson().toStdString();
	EXPECT_EQ(window["port"].toInt(), 4456);
	EXPECT_EQ(window["qrShown"], QJsonValue(true));

	// The window may not be on the screen yet when it first reports in; look
	// again until the code can be read. Beside another OBS on two cores,
	// 10 s has not always been enough for a readable picture.
	const QString screen = obs.home() + "/screen.png";
	QString decoded;
	int looks = 0;
	waitUntil(
		[&] {
			++looks;
			if (obs.helper("screenshot " + screen)["ok"] != QJsonValue(true))
				return false;
			QProcess zbar;
			zbar.start("zbarimg", {"--raw", "-q", screen});
			zbar.waitForFinished(15000);
			decoded = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
			return !decoded.isEmpty();
		},
		30000);
	const QRegularExpression pairing(
		QStringLiteral("^tavren://connect\\?address=http://10\\.77\\.0\\.[12]:4456&id=%1&name=%2$")
			.arg(helperID(obs), QRegularExpression::escape(QString::fromUtf8(
						    QUrl::toPercentEncoding(QSysInfo::machineHostName())))));
	EXPECT_TRUE(pairing.match(decoded).hasMatch())
		<< "read \"" << decoded.toStdString() << "\" after " << looks << " screenshots";

	ASSERT_EQ(obs.helper("port 4470")["ok"], QJsonValue(true));
	ASSERT_EQ(obs.helper("apply")["ok"], QJsonValue(true));
	EXPECT_EQ(TabletClient(4470).get("/health").status, 200);
	EXPECT_NE(TabletClient(4456).get("/health", 1000).status, 200);
	// The address items follow the saved port, and the QR code with them.
	const QJsonObject after = obs.helper("settings");
	EXPECT_TRUE(after["address"].toString().endsWith(":4470")) << after["address"].toString().toStdString();
	EXPECT_EQ(after["qrShown"], QJsonValue(true));

	EXPECT_TRUE(obs.stop().clean());
}

TEST(SettingsWindowE2E, TakenPortIsShownAndApplyRecoversOnAnotherPort)
{
	QTcpServer squatter;
	ASSERT_TRUE(squatter.listen(QHostAddress::AnyIPv4, 4456));
	ObsSession obs;
	ASSERT_TRUE(obs.start()) << obs.logTail().toStdString();
	EXPECT_TRUE(obs.running());

	QJsonObject window;
	openSettings(obs);
	waitUntil(
		[&] {
			window = obs.helper("settings");
			return window["status"].toString().contains("Cannot listen on port 4456: ");
		},
		5000);
	EXPECT_TRUE(window["status"].toString().contains(
		"Cannot listen on port 4456: ")) << window["status"].toString().toStdString();
	EXPECT_TRUE(window["status"].toString().contains("Quit the old Tavren Server or choose a free port."));

	ASSERT_EQ(obs.helper("port 4471")["ok"], QJsonValue(true));
	ASSERT_EQ(obs.helper("apply")["ok"], QJsonValue(true));
	const HttpReply state = TabletClient(4471).get("/state");
	ASSERT_EQ(state.status, 200);
	EXPECT_FALSE(state.json().contains("error")) << state.body.toStdString();
	EXPECT_TRUE(obs.stop().clean());
}
