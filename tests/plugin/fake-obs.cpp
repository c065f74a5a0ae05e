/*
 * Plays obs-websocket inside the test process. The first instance() call publishes a procedure
 * that hands out apiHandler, so libobs must be running by then. A request to that handler is
 * parsed and recorded, then answered from a scripted failure, a raw text or the model, in that
 * order. Requests that change something write the same fields that later requests read, so a test
 * can follow a command through to its effect.
 */
#include "fake-obs.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <QJsonDocument>

// The caller reads this through a bare pointer, so the order and types of the fields must match
// obs-websocket's own response struct.
struct ResponseRecord {
	unsigned int status_code;
	char *comment;
	char *response_data;
};

namespace {

// Kept outside FakeObs so that reset(), which replaces the whole object, does not lose the
// registration.
proc_handler_t *apiHandler = nullptr;

char *copyText(const QByteArray &bytes)
{
	// The receiver frees the text with bfree, so it must come from libobs's allocator.
	return bstrdup(bytes.constData());
}

void callRequest(void *, calldata_t *data)
{
	FakeObs &obs = FakeObs::instance();
	const QString type = QString::fromUtf8(calldata_string(data, "request_type"));
	const char *json = calldata_string(data, "request_data");
	QJsonParseError error{};
	// Null data is parsed as empty text and fails like any broken JSON. An array such as "[]"
	// parses but is not an object, so it fails the test too.
	const QJsonDocument document = QJsonDocument::fromJson(json ? json : "", &error);
	// Real obs-websocket aborts OBS on request data that is not JSON.
	if (error.error != QJsonParseError::NoError || !document.isObject()) {
		ADD_FAILURE() << "request data of " << type.toStdString() << " is not a JSON object: "
			      << (json ? json : "(null)");
		return;
	}
	// Recorded before availability is looked at, so calls also holds requests that got no
	// response.
	obs.calls.append({type, document.object()});
	if (obs.whileAnswering)
		obs.whileAnswering(type);
	// Read after the callback, so whileAnswering can make obs-websocket disappear in the middle of
	// a request.
	if (!obs.available || obs.loading)
		return;

	// Zero-filled, so comment and response_data are null unless a branch below sets them. The
	// receiver takes over the record and its texts.
	auto *response = static_cast<ResponseRecord *>(bzalloc(sizeof(ResponseRecord)));
	if (obs.failures.contains(type)) {
		const FakeFailure failure = obs.failures.value(type);
		response->status_code = failure.status;
		// A null comment sends none, while an empty one is sent as empty text, so tests can script
		// both.
		if (!failure.comment.isNull())
			response->comment = copyText(failure.comment.toUtf8());
	} else if (obs.rawResponses.contains(type)) {
		response->status_code = 100;
		if (const char *raw = obs.rawResponses.value(type))
			response->response_data = bstrdup(raw);
	} else {
		// Starts as success; answer() overwrites it only when it refuses.
		FakeFailure failure{100, QString()};
		const QJsonObject result = obs.answer(type, document.object(), failure);
		response->status_code = failure.status;
		if (failure.status == 100)
			response->response_data = copyText(QJsonDocument(result).toJson(QJsonDocument::Compact));
		else if (!failure.comment.isEmpty())
			response->comment = copyText(failure.comment.toUtf8());
	}
	calldata_set_ptr(data, "response", response);
}

void getHandler(void *, calldata_t *data)
{
	// A handler handed out earlier stays usable after available turns false, which is why
	// callRequest checks the flag again.
	calldata_set_ptr(data, "ph", FakeObs::instance().available ? apiHandler : nullptr);
}

QJsonArray itemList(const QList<FakeItem> &items)
{
	QJsonArray list;
	for (const FakeItem &item : items) {
		// isGroup is either true or JSON null and never false, so readers have to cope with null.
		list.append(QJsonObject{
			{"sourceName", item.source},
			{"sceneItemEnabled", item.enabled},
			{"isGroup", item.group ? QJsonValue(true) : QJsonValue(QJsonValue::Null)},
			{"sourceType", item.scene ? "OBS_SOURCE_TYPE_SCENE" : "OBS_SOURCE_TYPE_INPUT"},
		});
	}
	return list;
}

} // namespace

FakeObs &FakeObs::instance()
{
	static FakeObs obs;
	// The null handler doubles as the mark of the first call, so the procedures are registered
	// once and the model gets its starting content.
	if (!apiHandler) {
		apiHandler = proc_handler_create();
		proc_handler_add(apiHandler, "void call_request(in string request_type, in string request_data, out ptr response)",
				 callRequest, nullptr);
		proc_handler_add(obs_get_proc_handler(), "void obs_websocket_api_get_ph(out ptr ph)", getHandler,
				 nullptr);
		obs.reset();
	}
	return obs;
}

// Also clears recorded calls, scripted failures, raw responses and the callback. Pointers obtained
// from input() before this are no longer valid.
void FakeObs::reset()
{
	*this = FakeObs();
	sceneOrder = QStringList{"Camera", "Slides"};
	scenes["Camera"] = {FakeItem{"Cam"}};
	scenes["Slides"] = {FakeItem{"Deck"}, FakeItem{"Mic"}};
	// Only Mic has audio, so a volume or mute request for Cam or Deck is refused with 604.
	inputs = {
		FakeInput{"Cam", "v4l2_input", "11111111-1111-1111-1111-111111111111", false},
		FakeInput{"Deck", "image_source", "22222222-2222-2222-2222-222222222222", false},
		FakeInput{"Mic", "pulse_input_capture", "33333333-3333-3333-3333-333333333333", true, -6.0},
	};
	program = "Camera";
	preview = "Slides";
	transitions = QJsonArray{
		QJsonObject{{"transitionName", "Fade"}, {"transitionKind", "fade_transition"}},
		QJsonObject{{"transitionName", "Cut"}, {"transitionKind", "cut_transition"}},
	};
	currentTransition = "Fade";
	// Canvas and output sizes differ, so code that mixes them up gives visibly different numbers.
	videoSettings = QJsonObject{{"baseWidth", 1920}, {"baseHeight", 1080}, {"outputWidth", 1280},
				    {"outputHeight", 720}, {"fpsNumerator", 30}, {"fpsDenominator", 1}};
}

QStringList FakeObs::requestTypes() const
{
	QStringList types;
	for (const auto &call : calls)
		types.append(call.first);
	return types;
}

// Searches from the newest call back. An empty result can mean no such request or one with empty
// data; requestTypes() tells them apart.
QJsonObject FakeObs::lastData(const QString &type) const
{
	for (auto it = calls.crbegin(); it != calls.crend(); ++it) {
		if (it->first == type)
			return it->second;
	}
	return QJsonObject();
}

// Points into the inputs list, so it holds only until that list is changed.
FakeInput *FakeObs::input(const QString &name)
{
	for (FakeInput &candidate : inputs) {
		if (candidate.name == name)
			return &candidate;
	}
	return nullptr;
}

QJsonObject FakeObs::answer(const QString &type, const QJsonObject &data, FakeFailure &failure)
{
	const auto refuse = [&failure](unsigned int status, const QString &comment) {
		failure = FakeFailure{status, comment};
		return QJsonObject();
	};
	const QString sceneName = data.value("sceneName").toString();
	const QString inputName = data.value("inputName").toString();
	// Null for requests without a known inputName; only the branch for single inputs uses it,
	// after checking.
	FakeInput *target = input(inputName);

	if (type == "GetSceneList") {
		QJsonArray list;
		for (const QString &scene : sceneOrder)
			list.append(QJsonObject{{"sceneName", scene}});
		// Outside Studio Mode the preview name is JSON null, even though the model keeps its
		// preview scene.
		return QJsonObject{{"scenes", list},
				   {"currentProgramSceneName", program},
				   {"currentPreviewSceneName", studioMode ? QJsonValue(preview) : QJsonValue()}};
	}
	// Must come before the "GetInput" prefix test below, which this type also matches and which
	// would refuse it with 600 for want of an input name.
	if (type == "GetInputList") {
		QJsonArray list;
		for (const FakeInput &each : inputs) {
			QJsonObject entry{{"inputName", each.name}, {"inputKind", each.kind}};
			if (!each.uuid.isEmpty())
				entry["inputUuid"] = each.uuid;
			list.append(entry);
		}
		return QJsonObject{{"inputs", list}};
	}
	if (type == "GetStudioModeEnabled")
		return QJsonObject{{"studioModeEnabled", studioMode}};
	if (type == "GetSceneItemList" || type == "GetGroupSceneItemList") {
		// Scenes and groups are separate tables: a group's name asked for as a scene is refused
		// with 600.
		const auto &table = type == "GetSceneItemList" ? scenes : groups;
		if (!table.contains(sceneName))
			return refuse(600, QStringLiteral("No source was found by the name of `%1`.").arg(sceneName));
		return QJsonObject{{"sceneItems", itemList(table.value(sceneName))}};
	}
	if (type.startsWith("GetInput") || type.startsWith("SetInput")) {
		if (!target)
			return refuse(600, QStringLiteral("No source was found by the name of `%1`.").arg(inputName));
		// Comes before the audio check because inputs without sound have settings too.
		if (type == "GetInputSettings")
			return QJsonObject{{"inputSettings", target->settings}, {"inputKind", target->kind}};
		if (!target->audio)
			return refuse(604, "The specified input does not support audio.");
		if (type == "GetInputVolume")
			return QJsonObject{{"inputVolumeDb", target->volumeDb}, {"inputVolumeMul", 1.0}};
		if (type == "GetInputMute")
			return QJsonObject{{"inputMuted", target->muted}};
		if (type == "SetInputMute")
			target->muted = data.value("inputMuted").toBool();
		if (type == "SetInputVolume")
			target->volumeDb = data.value("inputVolumeDb").toDouble();
		// Reached by both setters, and by any other type with these prefixes on an audio input,
		// which then counts as a success without data.
		return QJsonObject();
	}
	if (type == "SetStudioModeEnabled") {
		studioMode = data.value("studioModeEnabled").toBool();
		return QJsonObject();
	}
	if (type == "SetCurrentProgramScene" || type == "SetCurrentPreviewScene") {
		// The name is checked before Studio Mode, so an unknown preview scene gives 600 even when
		// Studio Mode is off.
		if (!sceneOrder.contains(sceneName))
			return refuse(600, QStringLiteral("No source was found by the name of `%1`.").arg(sceneName));
		if (type == "SetCurrentPreviewScene" && !studioMode)
			return refuse(506, "Studio mode is not active.");
		(type == "SetCurrentProgramScene" ? program : preview) = sceneName;
		return QJsonObject();
	}
	if (type == "GetStreamStatus")
		return QJsonObject{{"outputActive", streaming}};
	if (type == "GetRecordStatus")
		return QJsonObject{{"outputActive", recording}};
	if (type == "StartStream" || type == "StopStream") {
		// The comparison is the new state: true for StartStream, false for StopStream. Repeating
		// either one succeeds.
		streaming = type == "StartStream";
		return QJsonObject();
	}
	if (type == "StartRecord" || type == "StopRecord") {
		recording = type == "StartRecord";
		return QJsonObject();
	}
	if (type == "GetStats")
		return QJsonObject{{"cpuUsage", 1.5}, {"activeFps", 30.0}};
	if (type == "GetSceneTransitionList")
		return QJsonObject{{"transitions", transitions}, {"currentSceneTransitionName", currentTransition}};
	if (type == "SetCurrentSceneTransition") {
		currentTransition = data.value("transitionName").toString();
		return QJsonObject();
	}
	if (type == "TriggerStudioModeTransition") {
		if (!studioMode)
			return refuse(506, "Studio mode is not active.");
		// With Camera on program and Slides in preview, Slides goes on program and Camera into
		// preview.
		std::swap(program, preview);
		return QJsonObject();
	}
	QJsonObject routed;
	// A refusal from a routing handler also returns here, so its status is not replaced by 204.
	if (answerRouting(type, data, failure, routed))
		return routed;
	return refuse(204, QStringLiteral("Your request type is not valid."));
}
