#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

class QSlider;

// The T-bar's rules that need no OBS.
namespace tbar {

// OBS's T-bar slider runs from 0 to this; tablets speak in fractions of it.
inline constexpr int top = 1023;

// A fraction from 0.0 to 1.0 as a slider value: nearest, halves away from zero.
int sliderValue(double fraction);

// What an "end" leaves at that slider value: "complete" near the far end,
// "cancel" near the rest position, "held" in between.
QString endOutcome(int value);

// Whether a widget's "class" property text, words split at single spaces,
// holds the T-bar's class word.
bool hasTbarClass(const QString &classText);

} // namespace tbar

// Lets one tablet at a time drive OBS's manual transition T-bar in Studio
// Mode, and any tablet choose OBS's current transition. A tablet's hold of the
// T-bar (its session) ends when the transition completes or is cancelled,
// when the tablet falls silent for over 10 s, or as soon as anything on the
// computer touches the T-bar, the profile, the scene collection or the
// transition. Everything runs on OBS's UI thread.
class TransitionControl : public QObject {
public:
	explicit TransitionControl(QObject *parent = nullptr);
	~TransitionControl() override;

	void start();
	void stop();
	bool busy() const;
	QJsonObject status() const;
	// Executes the command's "phase"; fails with a message for the tablet.
	QJsonObject command(const QJsonObject &object);

	// Called when the status may have changed; set by the owner.
	std::function<void()> changed;

private:
	QString context() const;
	QSlider *slider() const;
	bool busyWith(const QSlider *bar) const;
	void writePosition(int value);
	void abandon(bool release);
	void settleLeftOver();
	void watch();
	void notify() const;
	QJsonObject select(const QJsonObject &object);
	QJsonObject begin(const QJsonObject &object);
	QJsonObject sessionStep(const QJsonObject &object, const QString &phase);
	QJsonObject keepAlive(const QJsonObject &object);
	QJsonObject cancel(const QJsonObject &object);
	QJsonObject move(const QJsonObject &object);
	QJsonObject end(const QJsonObject &object);
	QJsonObject moveTo(const QJsonObject &object, bool ending);

	QPointer<QWidget> mainWindow;
	QTimer watchdog;
	QJsonObject lastStatus;
	QString session;
	QString owner;
	QString sessionContext;
	int position = 0;
	bool positionWritten = false;
	bool running = false;
	int64_t lastKeepAlive = 0;
};
