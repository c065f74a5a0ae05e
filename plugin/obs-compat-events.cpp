// OBS 29's stand-in for obs-websocket's event callbacks: libobs's own source
// signals, reported under obs-websocket's event names.

#include "obs-compat.h"

#include <obs.hpp>

#include <atomic>
#include <vector>

namespace compat {

namespace {

struct SignalName {
	enum obs_source_type type;
	const char *signal;
	const char *event;
};

const SignalName signalNames[] = {
	{OBS_SOURCE_TYPE_INPUT, "source_create", "InputCreated"},
	{OBS_SOURCE_TYPE_INPUT, "source_remove", "InputRemoved"},
	{OBS_SOURCE_TYPE_INPUT, "source_rename", "InputNameChanged"},
	{OBS_SOURCE_TYPE_INPUT, "source_volume", "InputVolumeChanged"},
	{OBS_SOURCE_TYPE_INPUT, "mute", "InputMuteStateChanged"},
	{OBS_SOURCE_TYPE_SCENE, "source_create", "SceneCreated"},
	{OBS_SOURCE_TYPE_SCENE, "source_remove", "SceneRemoved"},
	{OBS_SOURCE_TYPE_SCENE, "source_rename", "SceneNameChanged"},
	{OBS_SOURCE_TYPE_SCENE, "item_add", "SceneItemCreated"},
	{OBS_SOURCE_TYPE_SCENE, "item_remove", "SceneItemRemoved"},
	{OBS_SOURCE_TYPE_SCENE, "item_visible", "SceneItemEnableStateChanged"},
};

} // namespace

QString websocketEventName(enum obs_source_type type, const char *signal)
{
	for (const SignalName &each : signalNames) {
		if (each.type == type && qstrcmp(each.signal, signal) == 0)
			return QLatin1String(each.event);
	}
	return QString();
}

namespace {

std::atomic<EventCallback> sourceCallback{nullptr};

// Private sources (the plug-in's own pictures and their scenes among them)
// are not the user's; groups are scenes.
bool followed(obs_source_t *source)
{
	if (!source || obs_obj_is_private(source))
		return false;
	const enum obs_source_type type = obs_source_get_type(source);
	return type == OBS_SOURCE_TYPE_INPUT || type == OBS_SOURCE_TYPE_SCENE;
}

void report(enum obs_source_type type, const char *signal)
{
	const EventCallback callback = sourceCallback.load();
	const QByteArray name = websocketEventName(type, signal).toUtf8();
	if (callback && !name.isEmpty())
		callback(0, name.constData(), "{}", nullptr);
}

// Signals an input or a scene sends on its own handler. Items inside a group
// signal on the group's handler.
struct OwnSignal {
	enum obs_source_type type;
	const char *signal;
};

const OwnSignal ownSignals[] = {
	{OBS_SOURCE_TYPE_INPUT, "mute"},
	{OBS_SOURCE_TYPE_SCENE, "item_add"},
	{OBS_SOURCE_TYPE_SCENE, "item_remove"},
	{OBS_SOURCE_TYPE_SCENE, "item_visible"},
};

void ownSignal(void *data, calldata_t *)
{
	const auto *each = static_cast<const OwnSignal *>(data);
	report(each->type, each->signal);
}

using HandlerChange = void (*)(signal_handler_t *, const char *, signal_callback_t, void *);

// A source's handler goes with the source, so a destroyed source leaves
// nothing behind; a removed one that lives on is let go explicitly.
void changeOwnHandlers(obs_source_t *source, HandlerChange change)
{
	const enum obs_source_type type = obs_source_get_type(source);
	for (const OwnSignal &each : ownSignals) {
		if (each.type == type)
			change(obs_source_get_signal_handler(source), each.signal, ownSignal,
			       const_cast<OwnSignal *>(&each));
	}
}

void follow(obs_source_t *source)
{
	// Connecting twice keeps one connection.
	changeOwnHandlers(source, signal_handler_connect);
}

void letGo(obs_source_t *source)
{
	changeOwnHandlers(source, signal_handler_disconnect);
}

// Signals libobs sends for every source on its global handler, and what each
// asks of the source's own handler.
struct GlobalSignal {
	const char *signal;
	void (*change)(obs_source_t *);
};

const GlobalSignal globalSignals[] = {
	{"source_create", follow},
	{"source_remove", letGo},
	{"source_rename", nullptr},
	{"source_volume", nullptr},
};

void globalSignal(void *data, calldata_t *call)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(call, "source"));
	if (!followed(source))
		return;
	const auto *each = static_cast<const GlobalSignal *>(data);
	if (each->change)
		each->change(source);
	report(obs_source_get_type(source), each->signal);
}

// Held references, so that handlers are changed outside libobs's lock of its
// source list.
std::vector<OBSSourceAutoRelease> followedSources()
{
	std::vector<OBSSourceAutoRelease> sources;
	obs_enum_all_sources(
		[](void *list, obs_source_t *source) {
			// Nothing is released here: a last release would destroy a
			// source inside the walk over the list.
			obs_source_t *held = followed(source) ? obs_source_get_ref(source) : nullptr;
			if (held)
				static_cast<std::vector<OBSSourceAutoRelease> *>(list)->emplace_back(held);
			return true;
		},
		&sources);
	return sources;
}

} // namespace

void watchSourceSignals(EventCallback callback)
{
	unwatchSourceSignals();
	sourceCallback = callback;
	for (const GlobalSignal &each : globalSignals)
		signal_handler_connect(obs_get_signal_handler(), each.signal, globalSignal,
				       const_cast<GlobalSignal *>(&each));
	for (const OBSSourceAutoRelease &source : followedSources()) {
		if (!obs_source_removed(source))
			follow(source);
	}
}

void unwatchSourceSignals()
{
	if (!sourceCallback.load())
		return;
	// Once the global handler is off, no source is followed any more.
	for (const GlobalSignal &each : globalSignals)
		signal_handler_disconnect(obs_get_signal_handler(), each.signal, globalSignal,
					  const_cast<GlobalSignal *>(&each));
	for (const OBSSourceAutoRelease &source : followedSources())
		letGo(source);
	sourceCallback = nullptr;
}

} // namespace compat
