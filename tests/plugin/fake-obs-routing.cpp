// The stand-in's source-filter and scene-creation requests. Filters live on
// the real libobs sources of the inputs' names, so what the Bridge switches
// through libobs and what it asks through obs-websocket is the same object.

#include "fake-obs.h"

#include <obs.hpp>

#include <QJsonDocument>

#include <functional>

namespace {

using Handler = std::function<QJsonObject(FakeObs &, const QJsonObject &, FakeFailure &)>;

// Lets a handler fill in the failure and return in one statement. The empty object is not sent,
// since callRequest sends data only with status 100.
QJsonObject refuse(FakeFailure &failure, unsigned int status, const QString &comment)
{
	failure = FakeFailure{status, comment};
	return QJsonObject();
}

QJsonObject notFound(FakeFailure &failure, const QString &name)
{
	return refuse(failure, 600, QStringLiteral("No source was found by the name of `%1`.").arg(name));
}

QJsonObject settingsOf(obs_source_t *source)
{
	// The JSON text belongs to the settings object, so the reference must be held until Qt has
	// parsed it. Values that are only defaults do not appear in it.
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	return QJsonDocument::fromJson(obs_data_get_json(settings)).object();
}

QJsonObject describeFilter(obs_source_t *filter, int index)
{
	return QJsonObject{{"filterEnabled", obs_source_enabled(filter)},
			   {"filterIndex", index},
			   {"filterKind", obs_source_get_id(filter)},
			   {"filterName", obs_source_get_name(filter)},
			   {"filterSettings", settingsOf(filter)}};
}

QJsonArray filterList(obs_source_t *source)
{
	QJsonArray list;
	// libobs takes a plain C callback, so the lambda captures nothing and gets the list through
	// param.
	obs_source_enum_filters(
		source,
		[](obs_source_t *, obs_source_t *filter, void *param) {
			auto *filters = static_cast<QJsonArray *>(param);
			// The size before appending is the new entry's index: 0 for the first filter, 1 for
			// the second.
			filters->append(describeFilter(filter, int(filters->size())));
		},
		&list);
	return list;
}

// Runs fn with the named source and, when filterName is given, its filter.
QJsonObject withFilter(const QJsonObject &data, FakeFailure &failure, bool needFilter,
		       const std::function<QJsonObject(obs_source_t *, obs_source_t *)> &fn)
{
	const QString sourceName = data.value("sourceName").toString();
	// Both lookups add a reference that is held until fn has returned, so the source and filter
	// cannot go away while fn uses them.
	OBSSourceAutoRelease source = obs_get_source_by_name(sourceName.toUtf8().constData());
	if (!source)
		return notFound(failure, sourceName);
	const QString filterName = data.value("filterName").toString();
	// When needFilter is false, a filter that is not found reaches fn as null; createFilter reads
	// that as the name being free.
	OBSSourceAutoRelease filter = obs_source_get_filter_by_name(source, filterName.toUtf8().constData());
	if (needFilter && !filter)
		return refuse(failure, 600, QStringLiteral("No filter was found in the source `%1` with the name `%2`.")
						    .arg(sourceName, filterName));
	return fn(source, filter);
}

// Makes its checks before it creates anything, so a refused request leaves the source's filters
// unchanged.
QJsonObject createFilter(const QJsonObject &data, obs_source_t *source, obs_source_t *existing, FakeFailure &failure)
{
	if (existing)
		return refuse(failure, 601, "A filter already exists by that name.");
	const QByteArray kind = data.value("filterKind").toString().toUtf8();
	// An unregistered kind has no display name. The check has to come first, because libobs
	// creates a placeholder source even for an unknown kind.
	if (!obs_source_get_display_name(kind.constData()))
		return refuse(failure, 605, "Your specified filter kind is not supported by OBS.");
	// Missing settings turn into an empty object, so libobs still gets valid JSON.
	const QByteArray settingsJson = QJsonDocument(data.value("filterSettings").toObject()).toJson();
	OBSDataAutoRelease settings = obs_data_create_from_json(settingsJson.constData());
	// A private source stays out of libobs's global name lookup, so a filter cannot be mistaken
	// for an input of the same name.
	OBSSourceAutoRelease filter = obs_source_create_private(
		kind.constData(), data.value("filterName").toString().toUtf8().constData(), settings);
	// The source takes its own reference, which keeps the filter alive after the local one is
	// released.
	obs_source_filter_add(source, filter);
	return QJsonObject();
}

const QHash<QString, Handler> &filterHandlers()
{
	static const QHash<QString, Handler> handlers{
		{"GetSourceFilterList",
		 [](FakeObs &, const QJsonObject &data, FakeFailure &failure) {
			 return withFilter(data, failure, false, [](obs_source_t *source, obs_source_t *) {
				 return QJsonObject{{"filters", filterList(source)}};
			 });
		 }},
		{"CreateSourceFilter",
		 [](FakeObs &, const QJsonObject &data, FakeFailure &failure) {
			 // Capturing by reference works because withFilter calls the function before it
			 // returns and does not keep it.
			 return withFilter(data, failure, false, [&](obs_source_t *source, obs_source_t *existing) {
				 return createFilter(data, source, existing, failure);
			 });
		 }},
		{"GetSourceFilter",
		 [](FakeObs &, const QJsonObject &data, FakeFailure &failure) {
			 return withFilter(data, failure, true, [](obs_source_t *, obs_source_t *filter) {
				 QJsonObject description = describeFilter(filter, 0);
				 // The caller named the filter in its request, so this reply leaves the name out,
				 // unlike the entries of the filter list.
				 description.remove("filterName");
				 return description;
			 });
		 }},
		{"SetSourceFilterEnabled",
		 [](FakeObs &, const QJsonObject &data, FakeFailure &failure) {
			 return withFilter(data, failure, true, [&data](obs_source_t *, obs_source_t *filter) {
				 obs_source_set_enabled(filter, data.value("filterEnabled").toBool());
				 return QJsonObject();
			 });
		 }},
	};
	return handlers;
}

// These handlers change only the model's own scenes; no libobs scene is created or removed.
const QHash<QString, Handler> &sceneHandlers()
{
	static const QHash<QString, Handler> handlers{
		{"CreateScene",
		 [](FakeObs &obs, const QJsonObject &data, FakeFailure &failure) {
			 const QString name = data.value("sceneName").toString();
			 // Scenes and inputs share one set of names, so creating a scene called "Cam" is
			 // refused while an input has that name.
			 if (obs.sceneOrder.contains(name) || obs.input(name))
				 return refuse(failure, 601, "A source already exists by that scene name.");
			 // Both containers must change together: sceneOrder feeds the scene list and the scene
			 // switches, scenes holds the items. A name in sceneOrder alone would be listed, yet
			 // its items could not be read.
			 obs.sceneOrder.append(name);
			 obs.scenes[name] = {};
			 return QJsonObject{{"sceneUuid", "scene-" + name}};
		 }},
		{"CreateSceneItem",
		 [](FakeObs &obs, const QJsonObject &data, FakeFailure &failure) {
			 const QString scene = data.value("sceneName").toString();
			 const QString source = data.value("sourceName").toString();
			 if (!obs.scenes.contains(scene))
				 return notFound(failure, scene);
			 if (!obs.input(source))
				 return notFound(failure, source);
			 obs.scenes[scene].append(FakeItem{source, data.value("sceneItemEnabled").toBool(true)});
			 // The id is the item count after appending: adding to a scene that holds one item
			 // returns 2.
			 return QJsonObject{{"sceneItemId", int(obs.scenes[scene].size())}};
		 }},
		{"GetVideoSettings", [](FakeObs &obs, const QJsonObject &, FakeFailure &) { return obs.videoSettings; }},
		{"SetSceneItemTransform",
		 [](FakeObs &obs, const QJsonObject &data, FakeFailure &failure) {
			 const QString scene = data.value("sceneName").toString();
			 if (!obs.scenes.contains(scene))
				 return notFound(failure, scene);
			 // Kept per scene, not per item, so a second transform in the same scene replaces the
			 // first.
			 obs.transforms[scene] = data.value("sceneItemTransform").toObject();
			 return QJsonObject();
		 }},
		{"RemoveScene",
		 [](FakeObs &obs, const QJsonObject &data, FakeFailure &failure) {
			 const QString scene = data.value("sceneName").toString();
			 if (!obs.scenes.contains(scene))
				 return notFound(failure, scene);
			 obs.sceneOrder.removeAll(scene);
			 obs.scenes.remove(scene);
			 return QJsonObject();
		 }},
	};
	return handlers;
}

} // namespace

// Returns true for a refused request too; the refusal is then in failure. A handler leaves failure
// alone on success, so the caller must pass it in with status 100.
bool FakeObs::answerRouting(const QString &type, const QJsonObject &data, FakeFailure &failure, QJsonObject &result)
{
	for (const QHash<QString, Handler> *handlers : {&filterHandlers(), &sceneHandlers()}) {
		if (handlers->contains(type)) {
			result = handlers->value(type)(*this, data, failure);
			return true;
		}
	}
	return false;
}
