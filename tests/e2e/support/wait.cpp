#include "wait.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace e2e {

qint64 nowMs()
{
	static QElapsedTimer clock = [] {
		QElapsedTimer started;
		started.start();
		return started;
	}();
	return clock.elapsed();
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
	const qint64 deadline = nowMs() + timeoutMs;
	// The tick bounds how long one blocking wait may last, so the deadline
	// is noticed even when nothing else happens.
	QTimer tick;
	tick.start(10);
	QEventLoop loop;
	while (!done()) {
		if (nowMs() >= deadline)
			return done();
		loop.processEvents(QEventLoop::WaitForMoreEvents);
	}
	return true;
}

} // namespace e2e
