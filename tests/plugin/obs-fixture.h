#pragma once

// Real libobs in the test process: started once, with a module of the
// plug-in's name so the Bridge finds its configuration folder as in OBS.

#include "control-bridge.h"
#include "fake-obs.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include <sys/resource.h>

class BridgeTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// The folder the Bridge keeps "settings.json" in.
	static QString configFolder();
	static QString settingsFile();
	static void writeSettings(const QJsonObject &settings);
	static QJsonObject readSettings();

	// A Bridge with the given settings on a free loopback-only port, started.
	Bridge &startBridge(QJsonObject settings = QJsonObject());
	// Runs one command on the started Bridge and checks its outcome: the
	// error (empty: the reply {"ok": true} and a closing refresh; else no
	// refresh and the snapshot unchanged) and the command's own requests,
	// those before the closing refresh.
	void expectCommandOutcome(const QJsonObject &command, const std::string &error, const QStringList &requests);
	// Runs the Qt event loop for a while (timers, queued calls, sockets).
	static void pump(int milliseconds);

	FakeObs &obs = FakeObs::instance();
	QTemporaryDir home;
	std::unique_ptr<Bridge> bridge;
	quint16 port = 0;
};

quint16 freePort();

// While it lives, files cannot grow past a few bytes, so every settings save
// fails, even for root.
class FileSizeLimit {
public:
	FileSizeLimit();
	~FileSizeLimit();
	FileSizeLimit(const FileSizeLimit &) = delete;
	FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
	rlimit original{};
};
