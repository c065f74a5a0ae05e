#pragma once

// The tablet's streaming set-up: OBS's streaming destination (provider,
// server, stream key), its profiles, and the supervision of a stream start.
// Everything here runs on OBS's UI thread.

#include <QByteArray>
#include <QDialog>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace streaming {

// UTF-8 C text to QString; null gives the empty text.
QString text(const char *utf8);
// Refuses with a message for the user (std::runtime_error).
[[noreturn]] void fail(const QString &message);
// A fresh UUID text without braces.
QString uid();
// A member read as text: missing or not a JSON string reads as the empty text.
QString textOf(const QJsonObject &object, const QString &key);

// OBS's current profile name.
QString currentProfile();
// The provider name of OBS's current streaming service: its setting
// "service", else "WHIP" or "Custom" by service type; empty without one.
QString serviceName();

// OBS's broadcast button below the widget, if any.
QPushButton *broadcastButton(QWidget *widget);
// The first visible dialog of that class below the widget, if any.
QDialog *findDialog(QWidget *widget, const char *className);
bool settingsOpen(QWidget *widget);
// A visible message box is on screen (one that the dialog is an ancestor of,
// when a dialog is given).
bool blockingMessage(QDialog *dialog);

// The checks of a "saveService" request that need no OBS call, in order,
// after the provider details were read: refuses with the user's message, and
// otherwise tells whether the request would change OBS's stored service.
// `stored` holds the current service's settings (only compared, never kept).
bool serviceRequestChanges(const QJsonObject &request, const QJsonObject &details, const QString &currentProvider,
			   const QJsonObject &stored);

// A server address is acceptable for "Custom" and "WHIP".
bool validServerAddress(const QString &provider, const QString &server);

} // namespace streaming

class Streaming : public QObject {
public:
	explicit Streaming(QObject *parent = nullptr);
	~Streaming() override;

	void start();
	void shutdown();
	// The streaming summary stored in the snapshot under "streamingSetup".
	QJsonObject summary();
	// Around the Bridge's own stream start and stop; beforeStart may refuse.
	void beforeStart();
	void afterStart();
	void stop();
	// The tablet action "streamingSetup".
	QJsonObject command(const QJsonObject &request);

	// What the tablet can choose: OBS's providers, its profiles with their
	// providers, and one provider's details.
	QJsonArray providers() const;
	QJsonArray profiles() const;
	QJsonObject details(const QString &provider) const;

	// The broadcast window's session and state, for the "status" reply.
	QJsonObject broadcast();

	// Filled by the Bridge; called when the summary may have changed.
	std::function<void()> changed;
	// Milliseconds since the epoch; tests replace it to pass the start deadline.
	std::function<qint64()> clock;

private:
	friend struct StreamingProbe;

	void poll();
	void sync();
	void syncRevision();
	void syncBroadcastWindow();
	void syncStartWatch();
	void scheduleBroadcastClick(QPushButton *button);
	QJsonObject begin(std::function<void()> body);
	void finish(const QString &error);
	bool idle() const;
	void requireIdle() const;
	void requireRevision(const QJsonObject &request);
	QString context() const;
	bool broadcastFlow() const;

	QJsonObject status();
	QJsonObject saveService(const QJsonObject &request);
	QJsonObject useProfile(const QJsonObject &request);
	QJsonObject closeBroadcast(const QJsonObject &request);
	void switchProfile(const QString &profile, const QJsonObject &request);

	// Job bodies that drive OBS's own Settings and broadcast windows.
	struct SettingsWatch;
	void applyService(const QJsonObject &request);
	void createProviderProfile(const QString &provider);
	void openSettings(const QString &id);
	void watchSettings(const SettingsWatch &watch);
	void applySettings(QPointer<QDialog> dialog, const SettingsWatch &watch);
	void openBroadcast();
	void prepareBroadcast(const QJsonObject &request);
	QString rowId(QObject *row);

	QPointer<QWidget> mainWindow;
	QPointer<QDialog> broadcastDialog;
	QHash<QString, QPointer<QObject>> broadcastRows;
	QTimer pollTimer;
	QJsonObject job;
	QJsonObject lastSummary;
	QByteArray fingerprint;
	QString revision;
	QString broadcastSession;
	QString broadcastTitle;
	bool active = false;
	bool broadcastOpenedHere = false;
	bool broadcastOpening = false;
	bool starting = false;
	QString startContext;
	qint64 startDeadline = 0;
	quint64 startGeneration = 0;
	QString startError;
};
