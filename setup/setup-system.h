#pragma once

#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

// One application as the operating system lists it; either text may be empty.
struct RunningApplication {
	QString bundleIdentifier;
	QString localizedName;
};

// Everything the setup app takes from the operating system. A default-made
// SetupSystem is the real machine; tests move the places into a folder of their
// own and replace the services with stand-ins.
class SetupSystem {
public:
	SetupSystem();
	virtual ~SetupSystem() = default;

	// The machine's fixed places, which never move, hang below this folder.
	QString root = QStringLiteral("/");
	QString home;
	QString caches;
	QString manifest = QStringLiteral(":/ndi-packages.json");
	QString icon = QStringLiteral(":/tavren-icon.png");
	// Whom downloads trust.
	QSslConfiguration tls;

	QString runtimeLibrary() const;
	QString runtimeReceipt() const;
	QString distroBundle() const;
	QString pkgutil() const;
	QString installer() const;
	QString installerApp() const;
	QString downloadCache() const;

	virtual QList<RunningApplication> runningApplications() const;
	// Opens file with the application bundle at application and returns the
	// process id of what was opened. On failure returns 0 and leaves the
	// system's reason in error, or error empty when the system gave none.
	virtual qint64 openApplication(const QString &application, const QString &file, QString &error);
	virtual bool hasTerminated(qint64 pid) const;
	virtual void openUrl(const QUrl &url);
	virtual void beep();

private:
	QString place(const QString &absolute) const;
};
