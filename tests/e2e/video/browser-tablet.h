#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>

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
	//  framesPerSecond, shownFrames, videoWidth, videoHeight, firstFrameMs}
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

} // namespace e2e
