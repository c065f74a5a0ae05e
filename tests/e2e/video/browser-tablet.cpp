/*
 * Runs a Node script as a child process and exchanges one JSON object per line with it over
 * standard input and output. Each call carries an id and waits for the answer with the same id,
 * while a handler collects output in a shared buffer. A viewer joins this page side to the HTTP
 * commands: open() obtains a session, watch() carries the SDP offer to the page and the answer
 * back, and the remaining methods read statistics or pixels under the viewer's name. The process
 * must be started before any call, and open() comes before watch().
 */
#include "browser-tablet.h"

#include "wait.h"

#include <QJsonDocument>
#include <QProcessEnvironment>

#include <algorithm>
#include <cmath>
#include <vector>

namespace e2e {

namespace {

// One complete line of the bridge's output as a JSON object, taken from the
// front of buffer; empty when no line is complete yet.
QJsonObject takeLine(QByteArray &buffer)
{
	// Lines that are not JSON objects are removed and skipped, so other output cannot block the
	// answers behind it. An unfinished line stays in the buffer for the next read.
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
	// setProcessEnvironment replaces the whole environment, so the inherited one is copied before
	// NODE_PATH is added.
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
	// Closing standard input gives the script an end of input to exit on; it is killed only if it
	// is still running after 5 seconds.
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
	// The wait also ends when the process exits, so its result alone does not prove that the ready
	// line came.
	if (!started || !ready.value("ready").toBool()) {
		lastError = QStringLiteral("Chromium did not start (see the test's standard error)");
		return false;
	}
	return true;
}

QJsonValue BrowserTablet::call(const QString &fn, const QJsonArray &args, int timeoutMs)
{
	// The id tells a late answer from the current one: if call 3 times out and its answer arrives
	// during call 4, it is taken from the buffer and ignored.
	const int id = nextId++;
	const QJsonObject request{{"id", id}, {"fn", fn}, {"args", args}};
	// Compact JSON contains no raw line break, so the '\n' marks the end of the request.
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
		// Undefined turns into an empty string, object or array in the wrappers below, which is
		// how their callers notice a failure.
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

Viewer::Viewer(const TabletClient &http_, BrowserTablet &browser_, QString name_)
	: http(http_), browser(browser_), name(std::move(name_))
{
}

HttpReply Viewer::send(const char *action, QJsonObject members)
{
	// action and session are set last and replace members of the same name.
	members["action"] = action;
	if (!session.isEmpty())
		members["session"] = session;
	const HttpReply reply = http.command(members);
	lastSentAt = reply.sentAt;
	return reply;
}

bool Viewer::open(const QJsonObject &members)
{
	QJsonObject command = members;
	command["action"] = "videoOpen";
	// Bypasses send() so that an earlier session is not sent along; a failed open leaves the
	// session empty.
	const HttpReply reply = http.command(command);
	lastSentAt = reply.sentAt;
	session = reply.json().value("session").toString();
	lastError = reply.json().value("error").toString();
	return reply.status == 200 && !session.isEmpty();
}

bool Viewer::watch()
{
	QString offer;
	waitUntil(
		[&] {
			// Each try is a whole HTTP request with its own timeout, so a slow reply can stretch
			// the wait beyond 5 seconds.
			offer = send("videoOffer").json().value("sdp").toString();
			return !offer.isEmpty();
		},
		5000);
	if (offer.isEmpty())
		return false;
	const QString answer = browser.connect(name, offer);
	if (answer.isEmpty())
		return false;
	return send("videoAnswer", {{"sdp", answer}}).status == 200;
}

bool Viewer::decoding(int frames, int timeoutMs)
{
	// Failed statistics count as 0 frames, so polling simply goes on until the timeout.
	return waitUntil([&] { return browser.stats(name).value("framesDecoded").toInt() >= frames; }, timeoutMs);
}

Viewer::Rates Viewer::rate(int milliseconds)
{
	const QJsonObject before = browser.stats(name);
	const qint64 start = nowMs();
	waitUntil([] { return false; }, milliseconds);
	const QJsonObject after = browser.stats(name);
	const auto grown = [&](const char *key) { return after.value(key).toDouble() - before.value(key).toDouble(); };
	Rates rates;
	// Divides by the time really elapsed, including the second statistics call: 60 more frames in
	// 2000 ms give 30 per second.
	rates.decoded = grown("framesDecoded") * 1000.0 / double(nowMs() - start);
	rates.media = std::nan("");
	const QJsonArray spacings = after.value("mediaSpacings").toArray();
	// Only spacings from the measured interval count, and those are the newest: with 10 in the
	// list and 4 new frames, indexes 6 to 9 are used.
	const qsizetype shown = qMin<qsizetype>(qsizetype(grown("mediaFrames")), spacings.size());
	if (shown > 0) {
		std::vector<double> recent;
		for (qsizetype i = spacings.size() - shown; i < spacings.size(); ++i)
			recent.push_back(spacings[i].toDouble());
		// The median keeps single long gaps from distorting the rate. For an even count it is the
		// upper middle value, index 2 of 4.
		std::nth_element(recent.begin(), recent.begin() + recent.size() / 2, recent.end());
		const double median = recent[recent.size() / 2];
		// A median of 3000 gives 30. With no new frames or a median of zero, media stays NaN,
		// which compares false with any bound.
		if (median > 0)
			rates.media = 90000.0 / median;
	}
	return rates;
}

QJsonArray Viewer::pixelAt(const QJsonObject &tile)
{
	// Samples the middle of the tile, away from its edges: x 100 and width 640 give 420.
	return browser.pixel(name, tile["x"].toInt() + tile["width"].toInt() / 2,
			     tile["y"].toInt() + tile["height"].toInt() / 2);
}

} // namespace e2e
