#include "transition-control.h"

#include "obs-compat.h"

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QSignalBlocker>
#include <QSlider>
#include <QUuid>
#include <QVariant>

#include <cmath>
#include <stdexcept>

namespace tbar {

int sliderValue(double fraction)
{
	return int(std::lround(top * fraction));
}

QString endOutcome(int value)
{
	if (value >= 921)
		return QStringLiteral("complete");
	if (value <= 102)
		return QStringLiteral("cancel");
	return QStringLiteral("held");
}

bool hasTbarClass(const QString &classText)
{
	return classText.split(QLatin1Char(' '), Qt::KeepEmptyParts).contains(QStringLiteral("slider-tbar"));
}

} // namespace tbar

namespace {

constexpr int64_t silenceLimitMs = 10000;

[[noreturn]] void fail(const QString &message)
{
	throw std::runtime_error(message.toStdString());
}

QString text(const char *utf8)
{
	return utf8 ? QString::fromUtf8(utf8) : QString();
}

QString textMember(const QJsonObject &object, const char *key)
{
	const QJsonValue value = object.value(QLatin1String(key));
	return value.isString() ? value.toString() : QString();
}

int64_t now()
{
	return QDateTime::currentMSecsSinceEpoch();
}

// Where OBS's program transition stands. libobs gives a transition in manual
// mode the T-bar's last target as its time also when it runs no transition,
// and a change of transition hands over the scenes but not whether one runs:
// a fade taken out of OBS's output during a T-bar hold comes back later with
// the hold's time and nothing that would ever move it on. Only a shown scene
// other than the first (the second, or nothing when fading to black) means a
// transition is under way.
enum class Stage { atRest, underWay, leftOver };

Stage stage(obs_source_t *transition)
{
	const float time = obs_transition_get_time(transition);
	if (time <= 0.0f || time >= 1.0f)
		return Stage::atRest;
	const OBSSourceAutoRelease from = obs_transition_get_source(transition, OBS_TRANSITION_SOURCE_A);
	const OBSSourceAutoRelease shown = obs_transition_get_active_source(transition);
	return shown.Get() != from.Get() ? Stage::underWay : Stage::leftOver;
}

bool transitionUnderWay()
{
	const OBSSourceAutoRelease transition = obs_get_output_source(0);
	return transition && stage(transition) == Stage::underWay;
}

// Every T-bar call of OBS's frontend dereferences the T-bar, which only
// exists in Studio Mode; OBS 29 to 31 keep a dangling pointer to it after
// Studio Mode is left, so a call then crashes OBS.
void releaseTbar()
{
	if (obs_frontend_preview_program_mode_active())
		obs_frontend_release_tbar();
}

// OBS's transitions, held while the list lives.
class TransitionList {
public:
	TransitionList() { obs_frontend_get_transitions(&list); }
	~TransitionList() { obs_frontend_source_list_free(&list); }
	TransitionList(const TransitionList &) = delete;
	TransitionList &operator=(const TransitionList &) = delete;

	obs_source_t *const *begin() const { return list.sources.array; }
	obs_source_t *const *end() const { return list.sources.array + list.sources.num; }

private:
	obs_frontend_source_list list = {};
};

bool tbarMarked(const QObject *widget)
{
	return tbar::hasTbarClass(widget->property("class").toString()) || compat::olderTbarMarking(widget);
}

double fraction(int value)
{
	return value / double(tbar::top);
}

} // namespace

TransitionControl::TransitionControl(QObject *parent)
	: QObject(parent), mainWindow(static_cast<QWidget *>(obs_frontend_get_main_window()))
{
	watchdog.setInterval(100);
	connect(&watchdog, &QTimer::timeout, this, [this] { watch(); });
}

TransitionControl::~TransitionControl() = default;

void TransitionControl::start()
{
	running = true;
	watchdog.start();
}

void TransitionControl::stop()
{
	watchdog.stop();
	if (running)
		abandon(true);
	running = false;
}

QSlider *TransitionControl::slider() const
{
	if (!mainWindow || !obs_frontend_preview_program_mode_active())
		return nullptr;
	QSlider *found = nullptr;
	for (QSlider *candidate : mainWindow->findChildren<QSlider *>()) {
		if (!tbarMarked(candidate))
			continue;
		if (found)
			return nullptr;
		found = candidate;
	}
	if (found && (found->minimum() != 0 || found->maximum() != tbar::top))
		return nullptr;
	return found;
}

QString TransitionControl::context() const
{
	const auto owned = [](char *utf8) {
		const QString result = text(utf8);
		bfree(utf8);
		return result;
	};
	const OBSSourceAutoRelease transition = obs_frontend_get_current_transition();
	const QChar separator(0x1f);
	return owned(obs_frontend_get_current_profile()) + separator +
	       owned(obs_frontend_get_current_scene_collection()) + separator +
	       (transition ? text(obs_source_get_name(transition)) : QString());
}

bool TransitionControl::busy() const
{
	return session.isEmpty() ? busyWith(slider()) : true;
}

bool TransitionControl::busyWith(const QSlider *bar) const
{
	return !session.isEmpty() || (bar && bar->value() > 0) || transitionUnderWay();
}

QJsonObject TransitionControl::status() const
{
	QJsonArray items;
	{
		const TransitionList transitions;
		for (obs_source_t *each : transitions) {
			items.append(QJsonObject{{"name", text(obs_source_get_name(each))},
						 {"kind", text(obs_source_get_id(each))},
						 {"fixed", obs_transition_fixed(each)}});
		}
	}
	const OBSSourceAutoRelease current = obs_frontend_get_current_transition();
	const QSlider *bar = slider();
	const int value = bar ? bar->value() : 0;
	return QJsonObject{
		{"items", items},
		{"name", current ? text(obs_source_get_name(current)) : QString()},
		{"duration", obs_frontend_get_transition_duration()},
		{"position", fraction(value)},
		{"manualActive", !session.isEmpty() || value > 0},
		// The slider search is the watchdog's main cost: one per status.
		{"busy", busyWith(bar)},
		{"available", bar && current},
	};
}

void TransitionControl::writePosition(int value)
{
	// OBS's frontend call may run a nested event loop that takes the slider away.
	const QPointer<QSlider> bar = slider();
	if (!bar)
		fail(QStringLiteral("OBS’s manual transition control is unavailable. Update Tavren or enable Studio Mode."));
	obs_frontend_set_tbar_position(value);
	if (bar && bar->value() != value) {
		// OBS's own slider handlers would move the T-bar a second time.
		const QSignalBlocker blocker(bar.data());
		bar->setValue(value);
	}
	position = value;
	positionWritten = true;
}

void TransitionControl::abandon(bool release)
{
	// Reset only a T-bar that is still where the tablet left it: anything
	// else means the computer has taken it over, or nothing was written.
	if (release && positionWritten && context() == sessionContext) {
		const QSlider *bar = slider();
		if (bar && bar->value() == position) {
			writePosition(0);
			releaseTbar();
		}
	}
	session.clear();
	owner.clear();
	sessionContext.clear();
	positionWritten = false;
	position = 0;
}

// OBS refuses every Studio Mode transition while its program transition's
// time is between the ends, so a time left over would lock out the computer
// and every tablet for good. Unless a tablet or the operator holds the T-bar,
// it is put at its end without easing (OBS sets the T-bar's easing afresh
// whenever a drag starts); a transition that is not running shows its first
// scene whatever its time, so the picture does not change.
void TransitionControl::settleLeftOver()
{
	const OBSSourceAutoRelease transition = obs_get_output_source(0);
	if (!transition || stage(transition) != Stage::leftOver || busy())
		return;
	obs_transition_set_manual_torque(transition, 0.0f, 0.0f);
	obs_transition_set_manual_time(transition, 1.0f);
}

void TransitionControl::notify() const
{
	if (changed)
		changed();
}

void TransitionControl::watch()
{
	if (!session.isEmpty()) {
		const QSlider *bar = slider();
		if (!bar || bar->value() != position || context() != sessionContext)
			abandon(false);
		else if (now() - lastKeepAlive > silenceLimitMs)
			abandon(true);
	}
	settleLeftOver();
	const QJsonObject current = status();
	if (current != lastStatus) {
		lastStatus = current;
		notify();
	}
}

// ---------------------------------------------------------------------------
// Commands

QJsonObject TransitionControl::command(const QJsonObject &object)
{
	if (!running)
		fail(QStringLiteral("OBS is not ready for transitions."));
	const QString phase = textMember(object, "phase");
	if (phase == QLatin1String("select"))
		return select(object);
	if (!slider())
		fail(QStringLiteral("Enable Studio Mode and update the Tavren plugin to use the T-bar."));
	if (phase == QLatin1String("begin"))
		return begin(object);
	return sessionStep(object, phase);
}

QJsonObject TransitionControl::select(const QJsonObject &object)
{
	if (busy())
		fail(QStringLiteral("Finish the current transition before changing its type."));
	const QString name = textMember(object, "name");
	bool found = false;
	{
		const TransitionList transitions;
		for (obs_source_t *each : transitions) {
			if (text(obs_source_get_name(each)) == name) {
				obs_frontend_set_current_transition(each);
				found = true;
				break;
			}
		}
	}
	if (!found)
		fail(QStringLiteral("That transition is no longer available in OBS."));
	// The chosen one may carry a time left over from an earlier T-bar drag.
	settleLeftOver();
	notify();
	return status();
}

QJsonObject TransitionControl::begin(const QJsonObject &object)
{
	if (!session.isEmpty()) {
		const bool sameOwner = object.value("owner") == QJsonValue(owner);
		if (sameOwner && object.value("session") == QJsonValue(session)) {
			lastKeepAlive = now();
			return QJsonObject{{"session", session}, {"position", fraction(position)}};
		}
		if (!sameOwner || object.contains("session"))
			fail(QStringLiteral("Another device is controlling this transition."));
		abandon(true);
	}
	if (busy())
		fail(QStringLiteral("Wait for the current OBS transition to finish."));
	if (QApplication::activeModalWidget())
		fail(QStringLiteral("Finish the open OBS dialog before using the T-bar."));
	const QString tablet = textMember(object, "owner");
	if (tablet.isEmpty() || tablet.size() > 100)
		fail(QStringLiteral("Reconnect the tablet before using the T-bar."));
	owner = tablet;
	sessionContext = context();
	session = QUuid::createUuid().toString(QUuid::WithoutBraces);
	lastKeepAlive = now();
	position = 0;
	positionWritten = false;
	return QJsonObject{{"session", session}, {"position", 0.0}};
}

QJsonObject TransitionControl::sessionStep(const QJsonObject &object, const QString &phase)
{
	if (session.isEmpty() || object.value("session") != QJsonValue(session) ||
	    object.value("owner") != QJsonValue(owner))
		fail(QStringLiteral("This manual transition ended or changed. Move the T-bar again."));
	const QSlider *bar = slider();
	if (!bar || bar->value() != position || context() != sessionContext) {
		abandon(false);
		fail(QStringLiteral("OBS’s transition was changed on the computer."));
	}
	// Any request of the holder keeps its session alive, a wrong phase too.
	lastKeepAlive = now();

	using Handler = QJsonObject (TransitionControl::*)(const QJsonObject &);
	static const struct {
		const char *phase;
		Handler handler;
	} handlers[] = {
		{"keepAlive", &TransitionControl::keepAlive},
		{"cancel", &TransitionControl::cancel},
		{"move", &TransitionControl::move},
		{"end", &TransitionControl::end},
	};
	for (const auto &each : handlers) {
		if (phase == QLatin1String(each.phase))
			return (this->*each.handler)(object);
	}
	fail(QStringLiteral("Choose a valid T-bar action."));
}

QJsonObject TransitionControl::keepAlive(const QJsonObject &)
{
	return QJsonObject{{"session", session}, {"position", fraction(position)}};
}

QJsonObject TransitionControl::cancel(const QJsonObject &)
{
	abandon(true);
	notify();
	return QJsonObject{{"outcome", "cancel"}, {"position", 0.0}};
}

QJsonObject TransitionControl::move(const QJsonObject &object)
{
	return moveTo(object, false);
}

QJsonObject TransitionControl::end(const QJsonObject &object)
{
	return moveTo(object, true);
}

QJsonObject TransitionControl::moveTo(const QJsonObject &object, bool ending)
{
	const QJsonValue requested = object.value("position");
	if (!requested.isDouble())
		fail(QStringLiteral("Choose a T-bar position."));
	const double wanted = requested.toDouble();
	if (!std::isfinite(wanted) || wanted < 0.0 || wanted > 1.0)
		fail(QStringLiteral("Choose a T-bar position between its two ends."));
	const int value = tbar::sliderValue(wanted);
	// A session that never left 0 leaves OBS's T-bar alone.
	if (value > 0 || positionWritten)
		writePosition(value);

	QString outcome = QStringLiteral("held");
	if (ending) {
		if (positionWritten)
			releaseTbar();
		outcome = tbar::endOutcome(value);
		if (outcome != QLatin1String("held"))
			abandon(false);
		notify();
	}
	const QSlider *bar = slider();
	return QJsonObject{{"session", session}, {"outcome", outcome}, {"position", fraction(bar ? bar->value() : 0)}};
}
