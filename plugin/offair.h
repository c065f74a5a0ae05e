#pragma once

// Off-air rendering: in direct NDI routing the tablets watch sources through
// the monitor filters on them, and such a filter sends only while OBS renders
// its source. Every source with an enabled monitor filter is therefore kept
// rendered in a private scene behind a small private view, also while it is
// on neither program nor preview. UI thread only.

#include <obs-frontend-api.h>
#include <obs.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Switches rendering on; does nothing when it is on, or when OBS has the
// "quillmere-monitor" module loaded (that module keeps the sources rendered
// itself). The scene is built about 2 seconds later and follows the set of
// provisioned sources from then on.
void startOffair();
// Switches rendering off and releases the scene and view; does nothing when
// it is off. A rebuild still queued then does nothing.
void stopOffair();

namespace offair {

struct Size {
	uint32_t width;
	uint32_t height;
};

struct Point {
	uint32_t x;
	uint32_t y;
};

// The off-air scene's grid: 4 columns of 320 × 180 cells, in UUID order.
constexpr uint32_t columns = 4;
constexpr Size cellSize = {320, 180};
// Top-left corner of the cell of the source at that index.
Point cellOrigin(size_t index);
// The view's canvas for that many sources.
Size canvasFor(size_t count);
// OBS's video settings turned into the view's: the canvas for that many
// sources, a 128 × 72 RGBA output without GPU conversion.
obs_video_info viewSettings(obs_video_info settings, size_t count);

// The frontend-event callback: a scene-collection cleanup, a profile change
// or OBS's exit drops the scene at once (rendering stays on, and the next
// rebuild renders on the new canvas). Tests without OBS's frontend deliver
// events through it.
void frontend(enum obs_frontend_event event, void *data);

// Whether rendering is switched on.
bool active();
// What is rendered now: the sources' UUIDs (names on libobs without UUIDs),
// and the view's canvas ({0, 0} without a view).
std::vector<std::string> identities();
Size canvas();

} // namespace offair
