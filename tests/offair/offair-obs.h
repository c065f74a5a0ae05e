#pragma once

// Real libobs with video in the test process (OpenGL under Xvfb), OBS's
// colour source, the NDI filter stand-in, and a UI task queue served by the
// Qt event loop, as OBS's own frontend serves it.

#include <obs.h>
#include <obs.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

constexpr char monitorName[] = "Quillmere Monitor";
constexpr char readyLine[] = "[Quillmere] Off-air monitor ready";
constexpr char renderingLine[] = "[Quillmere] Rendering";

// How many tasks have been queued on the UI task queue so far.
int queuedUiTasks();

// Log lines of libobs since the last clearLog, from any thread.
void clearLog();
std::vector<std::string> logLines();
// Lines that start with that text.
int logCount(const char *prefix);

// How often the stand-in NDI filters of that source have rendered; -1 when
// the source has none.
long long ndiFrames(const char *source);

// Runs the Qt event loop (the UI task queue) until done() holds.
bool pumpUntil(const std::function<bool()> &done, int timeoutMs);
void pump(int milliseconds);

// One item of the private off-air scene.
struct OffairItem {
	std::string source;
	float x, y;
	float boundsWidth, boundsHeight;
	obs_bounds_type boundsType;
};
// The items of the off-air scene, bottom first; empty when there is none.
std::vector<OffairItem> offairItems();
bool offairSceneExists();

// Colour sources with or without a monitor filter; removed at the end of
// each test, with off-air rendering switched off first.
class OffairTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// A 640 × 360 colour input; with a filter named "Quillmere Monitor" of
	// that kind (none when kind is empty).
	obs_source_t *addSource(const std::string &name, const char *kind = "ndi_filter", bool enabled = true);
	obs_source_t *monitorFilter(obs_source_t *source);
	// Starts off-air rendering and waits until it renders that many sources.
	bool startAndWaitFor(size_t count);

	std::vector<OBSSourceAutoRelease> sources;
};
