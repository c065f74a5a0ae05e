#pragma once

#include "setup-system.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

// One vendor installer package of the manifest.
struct VendorPackage {
	QString name;
	QString version;
	QUrl url;
	QString filename;
	QString sha256;
	QString team;
};

// A failure the setup app reports itself; what() is the text the user sees.
// Failures of the system travel as plain std::runtime_error with the system's text.
class SetupError : public std::runtime_error {
public:
	static SetupError invalid(const QString &message);

private:
	using std::runtime_error::runtime_error;
};

QList<VendorPackage> decodeManifest(const QByteArray &json);
QList<VendorPackage> loadManifest(const SetupSystem &system);
// Passes when file is the package the entry describes: its digest and the
// signing team that pkgutil reports. Blocks until pkgutil has exited.
void verify(const QString &file, const VendorPackage &package, const SetupSystem &system);

// Makes a new folder of its own for one download in the download cache, and
// any missing folders above it, each for its owner only; returns its path.
QString makeDownloadFolder(const SetupSystem &system);

// Orders versions with runs of digits compared by value: -1, 0 or 1.
int compareVersions(const QString &left, const QString &right);
// True when the property list at file holds, under key, a version no lower than minimum.
bool installedVersion(const QString &file, const QString &key, const QString &minimum);

class NDISetupFlow {
public:
	enum class Phase {
		waiting,
		downloadingRuntime,
		runtimeInstaller,
		downloadingDistroAV,
		installingDistroAV,
		complete,
		failed,
	};

	explicit NDISetupFlow(Phase start = Phase::waiting) : phase(start) {}

	void poll(bool installerRunning, bool runtimeReady, bool distroReady);
	void runtimeOpened();
	void distroDownloaded();
	void distroFinished(bool success, bool installed);
	void fail();
	void retry();

	Phase phase;
};

// The application object: owns the window, the state machine and the manifest,
// and drives the setup from a once-a-second poll.
class Setup : public QObject {
public:
	// Throws when the manifest cannot be loaded or lacks either package.
	Setup(SetupSystem &system, const QStringList &arguments);
	~Setup() override;

	// Builds and shows the window and, unless previewing, starts the poll timer.
	void launch();
	void poll();
	bool obsRunning() const;
	bool installerRunning() const;
	bool runtimeReady() const;
	bool distroReady() const;
	// completion runs on the main thread, and only with a verified file.
	void download(const VendorPackage &package, std::function<void(const QString &file)> completion);
	void openRuntime(const QString &file);
	void installDistro(const QString &file);
	void completed();
	void failed(const QString &message);
	void retryOrClose();
	void aboutNDI();

	SetupSystem &system;
	const QList<VendorPackage> packages;
	const std::unique_ptr<QWidget> window;
	QLabel *const status;
	QProgressBar *const progress;
	QPushButton *const action;
	NDISetupFlow flow;
	QTimer *timer = nullptr;
	std::optional<qint64> runtimeInstaller;
	const bool preview;

protected:
	bool eventFilter(QObject *watched, QEvent *event) override;

private:
	// Reports a failure of work off the main thread on the main thread.
	void failLater(const std::exception &error);
	// "About NDI" and the action button.
	QHBoxLayout *buttonRow();
	// Whether a step after a download may start: never once the window has
	// closed, and not while OBS runs, which fails the setup.
	bool mayStartStep();

	// Set once the window's close went through; nothing starts after it.
	bool closed = false;
	QNetworkAccessManager network;
	// Last, so that it is destroyed first: it waits for the running step while
	// everything that step reports to still exists.
	QThreadPool work;
};

struct NDISetupApp {
	// The program: the command-line verification mode or the window application.
	// configure, when given, adjusts the system before anything uses it.
	static int main(int argc, char **argv, const std::function<void(SetupSystem &)> &configure = {});
};
