// The module's entry points: wiring between OBS and the one Bridge.

#include "control-bridge.h"
#include "obs-compat.h"
#include "offair.h"
#include "video-peer.h"
#include "websocket-api.h"

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("tavren-obs", "en-US")

namespace {

Bridge *bridge = nullptr;
bool registered = false;

void websocketEvent(uint64_t, const char *eventName, const char *, void *)
{
	if (!bridge)
		return;
	const QString name = QString::fromUtf8(eventName);
	if (name == QLatin1String("InputVolumeMeters"))
		return;
	QPointer<Bridge> guarded(bridge);
	QMetaObject::invokeMethod(
		bridge,
		[guarded, name] {
			if (guarded)
				guarded->event(name, QJsonObject());
		},
		Qt::QueuedConnection);
}

void frontend(enum obs_frontend_event event, void *);

// OBS 30 unloads obs-websocket before this module and lets go of its frontend
// callbacks before either: both callbacks go at the EXIT event, each once.
void removeCallbacks()
{
	if (registered)
		obs_websocket_unregister_event_callback(websocketEvent, nullptr);
	registered = false;
	compat::removeFrontendEventCallback(frontend);
}

void frontend(enum obs_frontend_event event, void *)
{
	if (!bridge)
		return;
	if (event == OBS_FRONTEND_EVENT_EXIT) {
		bridge->stop();
		stopOffair();
		removeCallbacks();
		return;
	}
	if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
		bridge->start();
		compat::refreshWhenLoaded(bridge, [] {
			if (bridge)
				bridge->refresh();
		});
		return;
	}
	// OBS resets its video between these two, on this turn of the event loop:
	// obs-websocket's queued events about them would come too late.
	if (event == OBS_FRONTEND_EVENT_PROFILE_CHANGING || event == OBS_FRONTEND_EVENT_PROFILE_CHANGED)
		bridge->profileChanging(event == OBS_FRONTEND_EVENT_PROFILE_CHANGING);
	// Without obs-websocket's event callbacks, OBS's own frontend events tell
	// the Bridge what changed. They arrive on the UI thread already.
	if (!registered) {
		const QString name = compat::websocketEventName(event);
		if (!name.isEmpty())
			bridge->event(name, QJsonObject());
	}
}

} // namespace

bool obs_module_load(void)
{
	Multiview::registerOutput();
	VideoPeer::startWarmUp();
	return true;
}

void obs_module_post_load(void)
{
	bridge = new Bridge(QCoreApplication::instance());
	registered = obs_websocket_register_event_callback(websocketEvent, nullptr);
	if (registered) {
		blog(LOG_INFO, "[Tavren] OBS events arrive through obs-websocket's event callback");
	} else {
		compat::watchSourceSignals(websocketEvent);
		blog(LOG_INFO, "[Tavren] obs-websocket has no event callback; OBS's frontend events and source "
			       "signals stand in");
	}
	compat::addFrontendEventCallback(frontend);
	obs_frontend_add_tools_menu_item(
		"Tavren",
		[](void *) {
			if (bridge)
				bridge->showSettings();
		},
		nullptr);
	QTimer::singleShot(0, bridge, [] {
		if (bridge)
			bridge->start();
	});
	blog(LOG_INFO, "[Tavren] OBS plugin loaded; tablet service starts with OBS");
}

void obs_module_unload(void)
{
	removeCallbacks();
	compat::unwatchSourceSignals();
	stopOffair();
	if (bridge) {
		bridge->stop();
		delete bridge;
		bridge = nullptr;
	}
	VideoPeer::finishWarmUp();
}

const char *obs_module_name(void)
{
	return "Tavren for OBS";
}

const char *obs_module_description(void)
{
	return "Tavren tablet control, discovery and monitoring inside OBS";
}
