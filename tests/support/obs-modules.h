#pragma once

// OBS's own modules, loaded into a test process that has started libobs.

// Opens and initialises the installed OBS module of that name (e.g.
// "obs-x264") with its data folder; a failure is a test failure.
void loadObsModule(const char *name);
