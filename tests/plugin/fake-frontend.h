#pragma once

// A stand-in for OBS's frontend in the test process: its main window, Studio
// Mode, its transitions and its T-bar. Outside OBS the frontend library
// answers nothing; the test binary's own definitions of the frontend calls
// below take the place of the library's and answer from this model.

#include <obs.hpp>

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSlider>
#include <QString>

#include <memory>
#include <vector>

// OBS's main window as far as the T-bar goes: a main window holding a slider
// marked the way OBS 29 and 30 mark their T-bar.
struct StandInWindow {
	StandInWindow();

	QMainWindow window;
	QPointer<QSlider> tbar;
};

class FakeFrontend {
public:
	static FakeFrontend &instance();

	// No main window, Studio Mode off, no transitions, no T-bar calls.
	void reset();
	// Adds a transition of that kind to OBS's list (the first becomes
	// current); null when libobs cannot create it.
	obs_source_t *addTransition(const char *kind, const char *name);

	QPointer<QWidget> mainWindow;
	bool studioMode = false;
	std::vector<OBSSource> transitions;
	OBSSource current;
	int duration = 300;
	QString profile = QStringLiteral("Tavren Test");
	QString collection = QStringLiteral("Tavren Test");

	// What the plug-in did to OBS's T-bar.
	QList<int> tbarPositions;
	int releases = 0;
	// T-bar calls made while Studio Mode was off: each one would crash OBS.
	int callsOutsideStudioMode = 0;
};
