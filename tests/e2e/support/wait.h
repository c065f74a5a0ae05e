#pragma once

#include <QtGlobal>

#include <functional>

namespace e2e {

// Milliseconds on one monotonic clock shared by every e2e helper, so the
// arrival times of HTTP replies, event-stream events and obs-websocket
// messages can be compared with each other.
qint64 nowMs();

// Runs the Qt event loop until done() holds or timeoutMs has passed; returns
// done()'s last value. Socket and process events are handled as they arrive,
// so their arrival times stay accurate while a test waits.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

} // namespace e2e
