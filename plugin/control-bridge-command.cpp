// Command dispatch.

#include "control-bridge-internal.h"

using namespace bridge;

// ---------------------------------------------------------------------------
// Commands

QJsonObject Bridge::command(const QJsonObject &object)
{
	const QString action = str(object, "action");
	// Actions with the video prefix leave before the scene collection check and the closing
	// refresh, and multiviewService gives their reply. videoRouting shares the prefix but stays on
	// the path below.
	if (action.startsWith(QLatin1String("video")) && action != QLatin1String("videoRouting"))
		return multiviewService.command(object);

	if (collectionChanging)
		fail("Wait for the OBS scene collection to finish loading");

	// A missing member or one of another type, such as the string "true", ends the command with
	// the message instead of being read as false.
	const auto requireBool = [&object](const char *member, const char *message) {
		const QJsonValue value = object.value(member);
		if (!value.isBool())
			fail(message);
		return value.toBool();
	};
	// Whatever is not the JSON value true, a missing member included, counts as false, so a bad
	// value here raises no error.
	const auto flag = [&object](const char *member) { return object.value(member) == QJsonValue(true); };
	const auto switchScene = [this](const QString &name, bool direct) {
		if (!snapshot.value("scenes").toArray().contains(name))
			fail("Choose an OBS scene");
		// A preview switch depends on Studio Mode; a direct one changes the program scene and
		// works without it.
		if (!direct && snapshot.value("studioMode") != QJsonValue(true))
			fail("Enable OBS Studio Mode first");
		request(direct ? "SetCurrentProgramScene" : "SetCurrentPreviewScene", {{"sceneName", name}});
	};
	const auto findSource = [this, &object]() {
		const QString sourceID = str(object, "sourceID");
		// The search covers the snapshot of the last refresh and does not ask OBS, so the id must
		// be one that refresh() put there.
		for (const QJsonValue &value : snapshot.value("sources").toArray()) {
			if (str(value.toObject(), "id") == sourceID)
				return value.toObject();
		}
		fail("Unknown source");
	};
	const auto requireStudioMode = [this] {
		if (snapshot.value("studioMode") != QJsonValue(true))
			fail("Enable OBS Studio Mode first");
	};
	const auto requireAudioInput = [this](const QString &name) {
		for (const QJsonValue &value : snapshot.value("audioInputs").toArray()) {
			if (str(value.toObject(), "name") == name)
				return;
		}
		fail("Choose an audio input");
	};
	const auto markStudioSetupCompleted = [this] {
		QJsonObject edited = settings;
		edited["studioSetupCompleted"] = true;
		save(edited);
	};

	if (action == QLatin1String("refresh")) {
	} else if (action == QLatin1String("prepare")) {
		// The request comes before the mark, so if it throws, the set-up stays unmarked and a
		// later prepare tries again.
		if (settings.value("studioSetupCompleted") != QJsonValue(true)) {
			request("SetStudioModeEnabled", {{"studioModeEnabled", true}});
			markStudioSetupCompleted();
		}
	} else if (action == QLatin1String("studio")) {
		const bool enabled = requireBool("enabled", "Choose Studio Mode on or off");
		request("SetStudioModeEnabled", {{"studioModeEnabled", enabled}});
		// Choosing off completes the set-up too, which keeps a later prepare from switching Studio
		// Mode on again.
		markStudioSetupCompleted();
	} else if (action == QLatin1String("scene")) {
		switchScene(str(object, "name"), flag("direct"));
	} else if (action == QLatin1String("select")) {
		switchScene(str(findSource(), "sceneName"), flag("direct"));
	} else if (action == QLatin1String("mute")) {
		const QString name = str(object, "name");
		requireAudioInput(name);
		const bool muted = requireBool("muted", "Choose mute or unmute");
		request("SetInputMute", {{"inputName", name}, {"inputMuted", muted}});
	} else if (action == QLatin1String("volume")) {
		const QString name = str(object, "name");
		requireAudioInput(name);
		// A missing or non-numeric level becomes -999, which the lower limit of -100 refuses. NaN
		// would pass both comparisons, hence the isfinite test.
		const double db = object.value("db").toDouble(-999.0);
		if (!std::isfinite(db) || db < -100.0 || db > 26.0)
			fail("Invalid audio level");
		request("SetInputVolume", {{"inputName", name}, {"inputVolumeDb", db}});
	} else if (action == QLatin1String("stream") || action == QLatin1String("record")) {
		const bool stream = action == QLatin1String("stream");
		const bool wanted = requireBool("enabled", "Choose start or stop");
		// OBS is asked for the current state because the snapshot may be older; a start while
		// already active then sends nothing.
		const bool active = request(stream ? "GetStreamStatus" : "GetRecordStatus").value("outputActive") ==
				    QJsonValue(true);
		if (active != wanted) {
			if (stream)
				request(wanted ? "StartStream" : "StopStream");
			else
				request(wanted ? "StartRecord" : "StopRecord");
		}
	} else if (action == QLatin1String("auto")) {
		requireStudioMode();
		if (object.contains("transitionName"))
			request("SetCurrentSceneTransition", {{"transitionName", str(object, "transitionName")}});
		request("TriggerStudioModeTransition");
	} else if (action == QLatin1String("cut")) {
		requireStudioMode();
		const QJsonObject list = request("GetSceneTransitionList");
		QString cut;
		for (const QJsonValue &value : list.value("transitions").toArray()) {
			const QJsonObject transition = value.toObject();
			if (str(transition, "transitionKind") == QLatin1String("cut_transition"))
				cut = str(transition, "transitionName");
		}
		if (cut.isEmpty())
			fail("OBS Cut transition was not found");
		// The current transition is taken from the list read before the switch, so it can be put
		// back whether the trigger succeeds or throws.
		const QString previous = str(list, "currentSceneTransitionName");
		request("SetCurrentSceneTransition", {{"transitionName", cut}});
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
	} else {
		fail("Unsupported command");
	}

	// Reached only when no step above threw. refresh() records its own read errors in the
	// snapshot, so ok speaks for the command alone.
	refresh();
	return QJsonObject{{"ok", true}};
}
