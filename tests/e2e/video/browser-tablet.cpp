#include "browser-tablet.h"

#include "wait.h"

#include <QJsonDocument>
#include <QProcessEnvironment>

namespace e2e {

namespace {

// One complete line of the bridge's output as a JSON object, taken from the
// front of buffer; empty when no line is complete yet.
QJsonObject takeLine(QByteArray &buffer)
{
	while (true) {
		const int end = buffer.indexOf('\n');
		if (end < 0)
			return {};
		const QByteArray line = buffer.left(end);
		buffer.remove(0, end + 1);
		const QJsonDocument document = QJsonDocument::fromJson(line);
		if (document.isObject())
			return document.object();
	}
}

} // namespace

BrowserTablet::BrowserTablet()
{
	QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
	environment.insert("NODE_PATH", TAVREN_NODE_MODULES);
	node.setProcessEnvironment(environment);
	node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
	QObject::connect(&node, &QProcess::readyReadStandardOutput, [this] { pending += node.readAllStandardOutput(); });
}

BrowserTablet::~BrowserTablet()
{
	if (node.state() == QProcess::NotRunning)
		return;
	node.closeWriteChannel();
	if (!node.waitForFinished(5000)) {
		node.kill();
		node.waitForFinished(2000);
	}
}

bool BrowserTablet::start(int timeoutMs)
{
	node.start(TAVREN_NODE, {TAVREN_BROWSER_SCRIPT});
	QJsonObject ready;
	const bool started = waitUntil(
		[&] {
			ready = takeLine(pending);
			return ready.value("ready").toBool() || node.state() == QProcess::NotRunning;
		},
		timeoutMs);
	if (!started || !ready.value("ready").toBool()) {
		lastError = QStringLiteral("Chromium did not start (see the test's standard error)");
		return false;
	}
	return true;
}

QJsonValue BrowserTablet::call(const QString &fn, const QJsonArray &args, int timeoutMs)
{
	const int id = nextId++;
	const QJsonObject request{{"id", id}, {"fn", fn}, {"args", args}};
	node.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
	QJsonObject reply;
	waitUntil(
		[&] {
			reply = takeLine(pending);
			return reply.value("id").toInt() == id || node.state() == QProcess::NotRunning;
		},
		timeoutMs);
	if (reply.value("id").toInt() != id) {
		lastError = fn + QStringLiteral(": no answer from the page");
		return QJsonValue(QJsonValue::Undefined);
	}
	if (!reply.value("ok").toBool()) {
		lastError = fn + QStringLiteral(": ") + reply.value("error").toString();
		return QJsonValue(QJsonValue::Undefined);
	}
	return reply.value("result");
}

QString BrowserTablet::connect(const QString &name, const QString &offer)
{
	return call("connect", {name, offer}).toString();
}

QJsonObject BrowserTablet::stats(const QString &name)
{
	return call("stats", {name}).toObject();
}

QJsonArray BrowserTablet::pixel(const QString &name, int x, int y)
{
	return call("pixel", {name, x, y}).toArray();
}

void BrowserTablet::close(const QString &name)
{
	call("close", {name});
}

} // namespace e2e
