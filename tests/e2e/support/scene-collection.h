#pragma once

#include <QColor>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace e2e {

// One scene item: the name of an input, a group or another scene (nesting).
struct SceneItem {
	SceneItem(const char *name) : source(QString::fromUtf8(name)) {}
	SceneItem(QString name, bool shown = true) : source(std::move(name)), visible(shown) {}

	QString source;
	bool visible = true;
};

// Builds an OBS 29 scene collection file. Inputs, groups and scenes are
// written in the order they were added; scenes appear in OBS's scene list
// in that order too.
class SceneCollection {
public:
	explicit SceneCollection(QString name = QStringLiteral("Tavren E2E"));

	const QString &name() const { return collectionName; }

	// Any input kind with its settings, e.g. "image_source".
	SceneCollection &addInput(const QString &name, const QString &kind, const QJsonObject &settings = {});
	SceneCollection &addColor(const QString &name, const QColor &color, int width = 640, int height = 360);
	SceneCollection &addText(const QString &name, const QString &text);
	// A media input playing a local file with its audio on every mix track,
	// e.g. a tone written by writeToneWav.
	SceneCollection &addMedia(const QString &name, const QString &file, bool loop = true);
	SceneCollection &setMuted(const QString &input, bool muted);
	SceneCollection &setVolume(const QString &input, double multiplier);
	// A filter on an input, e.g. the NDI filter stand-in's "ndi_filter".
	SceneCollection &addFilter(const QString &input, const QString &name, const QString &kind,
				   const QJsonObject &settings = {}, bool enabled = true);

	SceneCollection &addScene(const QString &name, const QList<SceneItem> &items = {});
	SceneCollection &addGroup(const QString &name, const QList<SceneItem> &items);

	// Without these the first scene is on program (and on preview).
	SceneCollection &setProgramScene(const QString &scene);
	SceneCollection &setPreviewScene(const QString &scene);

	// OBS reads "current_scene" as the preview in Studio Mode and as the
	// program scene otherwise, so the file depends on the mode OBS starts in.
	QJsonObject toJson(bool studioMode) const;

private:
	QJsonObject &input(const QString &name);
	static QJsonObject sceneSource(const QString &kind, const QString &name, const QList<SceneItem> &items);

	QString collectionName;
	QList<QJsonObject> sources;
	QList<QJsonObject> groups;
	QStringList sceneOrder;
	QString programScene;
	QString previewScene;
};

// Writes a 16-bit PCM stereo WAV file of a sine tone (amplitude 1.0 is full
// scale). Returns false when the file cannot be written.
bool writeToneWav(const QString &path, double frequencyHz = 440.0, double seconds = 1.0, double amplitude = 0.5,
		  int sampleRate = 48000);

} // namespace e2e
