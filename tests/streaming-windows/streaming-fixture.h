#pragma once

// A started `Streaming` controller in front of stand-ins of OBS's windows,
// with real libobs and OBS's own streaming-service types.

#include "fake-frontend.h"
#include "obs-windows.h"
#include "streaming-setup.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QPointer>

#include <functional>
#include <memory>

class StreamingWindowsTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Runs a "streamingSetup" request carrying the current revision.
	QJsonObject run(QJsonObject request);
	QJsonObject job();
	// Runs the request as a job and waits until it has ended.
	QJsonObject runJob(const QJsonObject &request, int milliseconds = 3000);
	QJsonObject summary();
	QJsonObject storedService();
	// Processes events until the condition holds; false after the time.
	static bool pumpUntil(const std::function<bool()> &condition, int milliseconds);

	FakeFrontend &frontend = FakeFrontend::instance();
	QPointer<FakeMainWindow> window;
	std::unique_ptr<Streaming> streaming;
};
