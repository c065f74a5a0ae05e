// Command dispatch: the gates every command passes, then one named handler
// per action.

#include "control-bridge-internal.h"

using namespace bridge;

namespace {

// Carries out a tablet's command by looking up its action name in a table of member functions and
// then refreshing the snapshot. Handlers check their input against that snapshot, which dates from
// the last refresh, and then send requests to OBS. Errors travel as exceptions: a failed check or
// request skips the remaining steps, the closing refresh and the ok reply. Stream and record
// starts and stream stops also pass through streamingControl, whose calls must keep their order
// around the OBS request.
bool flag(const QJsonObject &object, const char *member)
{
	return object.value(member) == QJsonValue(true);
}

// The strict counterpart of flag(): a missing or non-boolean member throws, so that a malformed
// command cannot be taken for a "no".
bool requiredBool(const QJsonObject &object, const char *member, const char *message)
{
	const QJsonValue value = object.value(member);
	if (!value.isBool())
		fail(message);
	return value.toBool();
}

} // namespace

QJsonObject Bridge::command(const QJsonObject &object)
{
	const QString action = str(object, "action");
	// These actions are answered even while a scene collection loads, since this return comes
	// before that check.
	if (action.startsWith(QLatin1String("video")) && action != QLatin1String("videoRouting"))
		return multiviewService.command(object);

	if (collectionChanging)
		fail("Wait for the OBS scene collection to finish loading");

	// The streaming set-up replies for itself and refreshes nothing.
	if (action == QLatin1String("streamingSetup"))
		return streamingControl.command(object);

	// The handler receives the whole command object, which lets one function serve several actions
	// by reading "action" again, as outputAction does.
	const auto &table = actionTable();
	const auto handler = table.constFind(action);
	if (handler == table.constEnd())
		fail("Unsupported command");
	(this->*handler.value())(object);

	refresh();
	return QJsonObject{{"ok", true}};
}

// A new action needs an entry here; without one, command() refuses it as unsupported. The table is
// built on the first call and shared by later ones.
const QHash<QString, Bridge::Action> &Bridge::actionTable()
{
	static const QHash<QString, Action> table{
		{QStringLiteral("refresh"), &Bridge::refreshAction},
		{QStringLiteral("prepare"), &Bridge::prepareAction},
		{QStringLiteral("studio"), &Bridge::studioAction},
		{QStringLiteral("scene"), &Bridge::sceneAction},
		{QStringLiteral("select"), &Bridge::selectAction},
		{QStringLiteral("mute"), &Bridge::muteAction},
		{QStringLiteral("volume"), &Bridge::volumeAction},
		{QStringLiteral("stream"), &Bridge::outputAction},
		{QStringLiteral("record"), &Bridge::outputAction},
		{QStringLiteral("auto"), &Bridge::autoAction},
		{QStringLiteral("cut"), &Bridge::cutAction},
	};
	return table;
}

// ---------------------------------------------------------------------------
// Shared checks

void Bridge::switchScene(const QString &name, bool direct)
{
	// The name must equal a scene in the snapshot exactly, so an empty or outdated name is refused
	// before OBS sees it.
	if (!snapshot.value("scenes").toArray().contains(name))
		fail("Choose an OBS scene");
	if (!direct && snapshot.value("studioMode") != QJsonValue(true))
		fail("Enable OBS Studio Mode first");
	request(direct ? "SetCurrentProgramScene" : "SetCurrentPreviewScene", {{"sceneName", name}});
}

// Returns the snapshot's entry for the command's "sourceID". No return follows the loop because
// fail() always throws.
QJsonObject Bridge::findSource(const QJsonObject &object) const
{
	const QString sourceID = str(object, "sourceID");
	for (const QJsonValue &value : snapshot.value("sources").toArray()) {
		if (str(value.toObject(), "id") == sourceID)
			return value.toObject();
	}
	fail("Unknown source");
}

void Bridge::requireStudioMode() const
{
	// Before a snapshot holds "studioMode" the value is undefined, which counts as off.
	if (snapshot.value("studioMode") != QJsonValue(true))
		fail("Enable OBS Studio Mode first");
}

void Bridge::requireAudioInput(const QString &name) const
{
	// Inputs whose volume or mute could not be read have no entry in this list, so they are
	// refused as well.
	for (const QJsonValue &value : snapshot.value("audioInputs").toArray()) {
		if (str(value.toObject(), "name") == name)
			return;
	}
	fail("Choose an audio input");
}

void Bridge::markStudioSetupCompleted()
{
	// The flag is set on a copy and handed to save(), which keeps the other settings members as
	// they are.
	QJsonObject edited = settings;
	edited["studioSetupCompleted"] = true;
	save(edited);
}

// ---------------------------------------------------------------------------
// Actions

void Bridge::refreshAction(const QJsonObject &)
{
	// The closing refresh is the whole action.
}

// Switches Studio Mode on once; after the mark is saved, further calls do nothing and leave the
// user's choice alone.
void Bridge::prepareAction(const QJsonObject &)
{
	if (settings.value("studioSetupCompleted") == QJsonValue(true))
		return;
	request("SetStudioModeEnabled", {{"studioModeEnabled", true}});
	markStudioSetupCompleted();
}

void Bridge::studioAction(const QJsonObject &object)
{
	const bool enabled = requiredBool(object, "enabled", "Choose Studio Mode on or off");
	request("SetStudioModeEnabled", {{"studioModeEnabled", enabled}});
	// Saved for on and off alike, so a deliberate "off" is not undone by prepareAction.
	markStudioSetupCompleted();
}

void Bridge::sceneAction(const QJsonObject &object)
{
	switchScene(str(object, "name"), flag(object, "direct"));
}

// Switches to the scene recorded for a source. An entry without "sceneName" gives an empty name,
// which switchScene refuses.
void Bridge::selectAction(const QJsonObject &object)
{
	switchScene(str(findSource(object), "sceneName"), flag(object, "direct"));
}

void Bridge::muteAction(const QJsonObject &object)
{
	const QString name = str(object, "name");
	requireAudioInput(name);
	const bool muted = requiredBool(object, "muted", "Choose mute or unmute");
	request("SetInputMute", {{"inputName", name}, {"inputMuted", muted}});
}

void Bridge::volumeAction(const QJsonObject &object)
{
	const QString name = str(object, "name");
	requireAudioInput(name);
	// For example, "db": "loud" becomes -999 and fails the range check, while -100 and 26
	// themselves are accepted.
	const double db = object.value("db").toDouble(-999.0);
	if (!std::isfinite(db) || db < -100.0 || db > 26.0)
		fail("Invalid audio level");
	request("SetInputVolume", {{"inputName", name}, {"inputVolumeDb", db}});
}

// "stream" and "record": start or stop the output unless it already is as wanted.
void Bridge::outputAction(const QJsonObject &object)
{
	const bool stream = str(object, "action") == QLatin1String("stream");
	const bool wanted = requiredBool(object, "enabled", "Choose start or stop");
	const bool active =
		request(stream ? "GetStreamStatus" : "GetRecordStatus").value("outputActive") == QJsonValue(true);
	if (active == wanted)
		return;
	// Both calls come before the request to OBS: a refused start throws here and leaves the output
	// untouched. Stopping a recording involves neither.
	if (wanted)
		requireOutputStartAllowed(stream);
	else if (stream)
		streamingControl.stop();
	if (stream)
		request(wanted ? "StartStream" : "StopStream");
	else
		request(wanted ? "StartRecord" : "StopRecord");
	// Runs only after StartStream returned without an exception.
	if (stream && wanted)
		streamingControl.afterStart();
}

// No output starts while a streaming set-up job may be changing OBS's profile
// or service; a stream start also asks the streaming set-up.
void Bridge::requireOutputStartAllowed(bool stream)
{
	if (streamingControl.summary().value("busy") == QJsonValue(true))
		fail("Finish streaming setup before starting an output");
	if (stream)
		streamingControl.beforeStart();
}

// The named transition stays selected afterwards, unlike in cutAction, which puts the former one
// back.
void Bridge::autoAction(const QJsonObject &object)
{
	requireStudioMode();
	if (object.contains("transitionName"))
		request("SetCurrentSceneTransition", {{"transitionName", str(object, "transitionName")}});
	request("TriggerStudioModeTransition");
}

void Bridge::cutAction(const QJsonObject &)
{
	requireStudioMode();
	const QJsonObject list = request("GetSceneTransitionList");
	QString cut;
	// The cut is found by its kind, because its display name can differ. If several match, the
	// last one wins.
	for (const QJsonValue &value : list.value("transitions").toArray()) {
		const QJsonObject transition = value.toObject();
		if (str(transition, "transitionKind") == QLatin1String("cut_transition"))
			cut = str(transition, "transitionName");
	}
	if (cut.isEmpty())
		fail("OBS Cut transition was not found");
	const QString previous = str(list, "currentSceneTransitionName");
	request("SetCurrentSceneTransition", {{"transitionName", cut}});
	// A failed trigger must not leave Cut selected, so the former transition is restored on this
	// path too before the error goes on.
	try {
		request("TriggerStudioModeTransition");
	} catch (const std::exception &) {
		try {
			request("SetCurrentSceneTransition", {{"transitionName", previous}});
		} catch (const std::exception &) {
			// The trigger's error is the one the tablet needs to see.
		}
		throw;
	}
	request("SetCurrentSceneTransition", {{"transitionName", previous}});
}
