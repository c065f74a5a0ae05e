/*
 * Builds an OBS scene collection as JSON through chained calls, and writes sine-tone WAV files.
 * The add methods append finished JSON objects to the sources or groups, and toJson assembles them
 * and fills in scene choices left open. Mute, volume and filter changes look an input up by name,
 * so they must follow the call that added it.
 */
#include "scene-collection.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

#include <cmath>
#include <stdexcept>

namespace e2e {

namespace {

// OBS stores colours as 0xAABBGGRR.
qint64 obsColor(const QColor &color)
{
	// Alpha is widened first because 255 << 24 does not fit a positive int. Opaque red becomes
	// 0xFF0000FF, stored as the positive number 4278190335.
	return (qint64(color.alpha()) << 24) | (color.blue() << 16) | (color.green() << 8) | color.red();
}

QJsonObject vec2(double x, double y)
{
	return {{"x", x}, {"y", y}};
}

} // namespace

SceneCollection::SceneCollection(QString name) : collectionName(std::move(name)) {}

SceneCollection &SceneCollection::addInput(const QString &name, const QString &kind, const QJsonObject &settings)
{
	sources.append({
		{"id", kind},
		{"versioned_id", kind},
		{"name", name},
		{"settings", settings},
		{"enabled", true},
		{"volume", 1.0},
		{"muted", false},
		// Every mix track, as OBS gives a new input.
		{"mixers", 255},
	});
	return *this;
}

SceneCollection &SceneCollection::addColor(const QString &name, const QColor &color, int width, int height)
{
	return addInput(name, "color_source_v3", {{"color", obsColor(color)}, {"width", width}, {"height", height}});
}

SceneCollection &SceneCollection::addText(const QString &name, const QString &text)
{
	const QJsonObject font{{"face", "DejaVu Sans"}, {"style", "Book"}, {"size", 48}, {"flags", 0}};
	return addInput(name, "text_ft2_source_v2", {{"text", text}, {"font", font}});
}

SceneCollection &SceneCollection::addMedia(const QString &name, const QString &file, bool loop)
{
	return addInput(name, "ffmpeg_source",
			{{"is_local_file", true},
			 {"local_file", file},
			 {"looping", loop},
			 {"restart_on_activate", false},
			 {"close_when_inactive", false}});
}

// Returns a reference into the stored list, so callers edit the collection itself. The first match
// wins; scenes share this list and can match too, while groups are kept elsewhere. An unknown name
// throws.
QJsonObject &SceneCollection::input(const QString &name)
{
	for (QJsonObject &source : sources)
		if (source["name"].toString() == name)
			return source;
	throw std::invalid_argument("no input named " + name.toStdString());
}

SceneCollection &SceneCollection::setMuted(const QString &name, bool muted)
{
	input(name)["muted"] = muted;
	return *this;
}

SceneCollection &SceneCollection::setVolume(const QString &name, double multiplier)
{
	input(name)["volume"] = multiplier;
	return *this;
}

SceneCollection &SceneCollection::addFilter(const QString &name, const QString &filterName, const QString &kind,
					     const QJsonObject &settings, bool enabled)
{
	QJsonObject &source = input(name);
	// This is a copy, empty for the first filter, so it has to be written back below or the new
	// filter is lost.
	QJsonArray filters = source["filters"].toArray();
	filters.append(QJsonObject{
		{"id", kind},
		{"versioned_id", kind},
		{"name", filterName},
		{"settings", settings},
		{"enabled", enabled},
	});
	source["filters"] = filters;
	return *this;
}

QJsonObject SceneCollection::sceneSource(const QString &kind, const QString &name, const QList<SceneItem> &items)
{
	QJsonArray list;
	// Item ids start at 1 and the final value is saved as id_counter: three items get 1, 2 and 3
	// with a counter of 3, and an empty scene saves 0.
	int id = 0;
	for (const SceneItem &item : items) {
		list.append(QJsonObject{
			{"name", item.source},
			{"id", ++id},
			{"visible", item.visible},
			{"locked", false},
			{"pos", vec2(0, 0)},
			{"scale", vec2(1, 1)},
			{"rot", 0.0},
			{"align", 5}, // top left
			{"bounds_type", 0},
			{"bounds", vec2(0, 0)},
		});
	}
	return {
		{"id", kind},
		{"versioned_id", kind},
		{"name", name},
		{"settings", QJsonObject{{"items", list}, {"id_counter", id}, {"custom_size", false}}},
		{"enabled", true},
		{"mixers", 0},
	};
}

SceneCollection &SceneCollection::addScene(const QString &name, const QList<SceneItem> &items)
{
	sources.append(sceneSource("scene", name, items));
	// Groups get no entry here, so a collection holding only groups still counts as having no
	// scene in toJson.
	sceneOrder.append(name);
	return *this;
}

SceneCollection &SceneCollection::addGroup(const QString &name, const QList<SceneItem> &items)
{
	groups.append(sceneSource("group", name, items));
	return *this;
}

SceneCollection &SceneCollection::setProgramScene(const QString &scene)
{
	programScene = scene;
	return *this;
}

SceneCollection &SceneCollection::setPreviewScene(const QString &scene)
{
	previewScene = scene;
	return *this;
}

QJsonObject SceneCollection::toJson(bool studioMode) const
{
	// OBS 30 aborts while loading a collection without any scene (OBS never
	// writes one): like a new collection of OBS's own, it gets one empty scene.
	if (sceneOrder.isEmpty()) {
		// Working on a copy leaves this object unchanged, and the nested call goes no deeper
		// because the copy has a scene.
		SceneCollection withScene(*this);
		withScene.addScene(QStringLiteral("Scene"));
		return withScene.toJson(studioMode);
	}
	const QString first = sceneOrder.value(0);
	// Unset choices fall back in turn: with scenes A and B, setting nothing gives A for both,
	// while setting only the program to B makes the preview B as well. The preview is used only in
	// studio mode.
	const QString program = programScene.isEmpty() ? first : programScene;
	const QString preview = previewScene.isEmpty() ? program : previewScene;
	QJsonArray order;
	for (const QString &scene : sceneOrder)
		order.append(QJsonObject{{"name", scene}});
	QJsonArray sourceList;
	for (const QJsonObject &source : sources)
		sourceList.append(source);
	QJsonArray groupList;
	for (const QJsonObject &group : groups)
		groupList.append(group);
	return {
		{"name", collectionName},
		{"current_scene", studioMode ? preview : program},
		{"current_program_scene", program},
		{"scene_order", order},
		{"sources", sourceList},
		{"groups", groupList},
		{"current_transition", "Fade"},
		{"transition_duration", 300},
		{"transitions", QJsonArray()},
	};
}

bool writeToneWav(const QString &path, double frequencyHz, double seconds, double amplitude, int sampleRate)
{
	constexpr int channels = 2;
	constexpr int bytesPerSample = 2;
	// Half a second at 48000 Hz gives 24000 frames and 96000 data bytes, so the RIFF size written
	// below is 96036.
	const quint32 frames = quint32(std::lround(seconds * sampleRate));
	const quint32 dataBytes = frames * channels * bytesPerSample;

	QSaveFile file(path);
	if (!file.open(QIODevice::WriteOnly))
		return false;
	QDataStream out(&file);
	// WAV numbers are little-endian, whereas QDataStream defaults to big-endian.
	out.setByteOrder(QDataStream::LittleEndian);
	out.writeRawData("RIFF", 4);
	out << quint32(36 + dataBytes);
	out.writeRawData("WAVEfmt ", 8);
	out << quint32(16) << quint16(1) << quint16(channels) << quint32(sampleRate)
	    << quint32(sampleRate * channels * bytesPerSample) << quint16(channels * bytesPerSample)
	    << quint16(bytesPerSample * 8);
	out.writeRawData("data", 4);
	out << dataBytes;
	for (quint32 i = 0; i < frames; ++i) {
		const double value = amplitude * std::sin(2 * M_PI * frequencyHz * i / sampleRate);
		// Clamping comes before scaling, so an amplitude above 1 clips at 32767 instead of
		// overflowing the 16-bit sample.
		const auto sample = qint16(std::lround(qBound(-1.0, value, 1.0) * 32767));
		for (int c = 0; c < channels; ++c)
			out << sample;
	}
	// QSaveFile replaces the target only on commit, so a failed write leaves an existing file at
	// path untouched.
	return out.status() == QDataStream::Ok && file.commit();
}

} // namespace e2e
