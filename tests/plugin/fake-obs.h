#pragma once

// A scripted stand-in for obs-websocket's in-process request API, registered on
// libobs's global procedure handler the way obs-websocket registers itself. It
// answers from a small model of OBS and records every request.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

struct FakeItem {
	QString source;
	bool enabled = true;
	bool group = false;
	bool scene = false;
};

struct FakeInput {
	QString name;
	QString kind;
	QString uuid;
	bool audio = true;
	double volumeDb = 0.0;
	bool muted = false;
	QJsonObject settings;
};

struct FakeFailure {
	unsigned int status;
	QString comment;
};

class FakeObs {
public:
	// The one stand-in of the process; the first call registers it with libobs.
	static FakeObs &instance();

	void reset();
	QStringList requestTypes() const;
	QJsonObject lastData(const QString &type) const;
	FakeInput *input(const QString &name);

	// When false, obs-websocket is absent: its API is not published and
	// "call_request" (reached through a handler found earlier) leaves no response.
	bool available = true;
	// When true, the API is published but "call_request" leaves no response,
	// as obs-websocket 5.5 does until OBS has finished loading.
	bool loading = false;
	QList<QPair<QString, QJsonObject>> calls;
	QHash<QString, FakeFailure> failures;
	// Raw response data by request type, served with status 100; a null text sends none.
	QHash<QString, const char *> rawResponses;
	// Runs inside "call_request" before the answer, the way OBS runs a modal
	// window's event loop inside some requests.
	std::function<void(const QString &type)> whileAnswering;

	QStringList sceneOrder;
	QHash<QString, QList<FakeItem>> scenes;
	QHash<QString, QList<FakeItem>> groups;
	QList<FakeInput> inputs;
	QString program;
	QString preview;
	bool studioMode = false;
	bool streaming = false;
	bool recording = false;
	QJsonArray transitions;
	QString currentTransition;
	QJsonObject videoSettings;
	// The last "sceneItemTransform" set per scene.
	QHash<QString, QJsonObject> transforms;

	QJsonObject answer(const QString &type, const QJsonObject &data, FakeFailure &failure);
	// Source filters (answered from the real libobs sources of the same
	// names) and scene creation; false when type is none of these.
	bool answerRouting(const QString &type, const QJsonObject &data, FakeFailure &failure, QJsonObject &result);
};
