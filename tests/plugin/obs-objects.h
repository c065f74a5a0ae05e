#pragma once

// Real libobs sources for the tests: plain inputs named like the stand-in's
// inputs, and a stand-in for DistroAV's NDI output filter kind "ndi_filter".

#include <obs.h>

#include <QString>

void registerTestSourceKinds();

class TestSource {
public:
	explicit TestSource(const QString &name);
	~TestSource();
	TestSource(const TestSource &) = delete;
	TestSource &operator=(const TestSource &) = delete;

	// Adds a filter named "Quillmere Monitor" of the given kind.
	obs_source_t *addMonitorFilter(const char *kind, const QString &ndiName, bool enabled);

	obs_source_t *source = nullptr;
};
