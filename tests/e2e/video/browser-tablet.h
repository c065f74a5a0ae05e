#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>

#include "tablet-client.h"

namespace e2e {

// Debian's Chromium as the tablet's video view, through browser.cjs: a page
// that answers the plug-in's offers and reports what it decodes. Signalling
// goes through the test, which talks to the plug-in's /command itself (a page
// cannot: the service refuses requests that carry an Origin).
class BrowserTablet {
public:
	BrowserTablet();
	~BrowserTablet();
	BrowserTablet(const BrowserTablet &) = delete;
	BrowserTablet &operator=(const BrowserTablet &) = delete;

	// True once Chromium has loaded the page; error() tells why not.
	bool start(int timeoutMs = 30000);
	QString error() const { return lastError; }

	// Calls window.tablet[fn](...args) in the page; an undefined value and
	// sets error() when it failed or did not answer in time.
	QJsonValue call(const QString &fn, const QJsonArray &args = {}, int timeoutMs = 10000);

	// Answers an offer for a named view and returns the answer's SDP.
	QString connect(const QString &name, const QString &offer);
	// {connectionState, framesDecoded, frameWidth, frameHeight,
	//  framesPerSecond, packetsReceived, bytesReceived, headerBytesReceived,
	//  shownFrames, videoWidth, videoHeight, firstFrameMs,
	//  firstFrameAt (wall-clock milliseconds)}
	QJsonObject stats(const QString &name);
	// The colour of the latest frame at a picture position, [r, g, b].
	QJsonArray pixel(const QString &name, int x, int y);
	void close(const QString &name);

private:
	QProcess node;
	QByteArray pending;
	int nextId = 1;
	QString lastError;
};

// One tablet's side of the video protocol: the commands to the plug-in over
// HTTP, the picture in a named view of the browser page.
class Viewer {
public:
	Viewer(const TabletClient &http, BrowserTablet &browser, QString name);

	// A command naming this viewer's session.
	HttpReply send(const char *action, QJsonObject members = {});
	// "videoOpen" with the given members; false when refused (lastError).
	bool open(const QJsonObject &members = {});
	// Fetches the complete offer, has the page answer it and sends the answer.
	bool watch();
	// Waits until the page has decoded that many frames.
	bool decoding(int frames = 10, int timeoutMs = 10000);
	// Frames per second over a while: decoded per second of wall time, and
	// the sender's pace in the media's own RTP time (from the median spacing
	// of the frames shown meanwhile), which frames arriving bunched or left
	// unshown on a loaded machine cannot move (NaN when none were shown).
	struct Rates {
		double decoded = 0;
		double media = 0;
	};
	Rates rate(int milliseconds = 3000);
	// The colour at the centre of a tile, [r, g, b].
	QJsonArray pixelAt(const QJsonObject &tile);

	const TabletClient &http;
	BrowserTablet &browser;
	QString name;
	QString session;
	QString lastError;
	// nowMs() when the last command was sent.
	qint64 lastSentAt = 0;
};

} // namespace e2e
