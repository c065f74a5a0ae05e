#include "setup-system.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <signal.h>

SetupSystem::SetupSystem()
	: home(QDir::homePath()),
	  caches(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)),
	  tls(QSslConfiguration::defaultConfiguration())
{
}

QString SetupSystem::place(const QString &absolute) const
{
	return QDir::cleanPath(root + absolute);
}

QString SetupSystem::runtimeLibrary() const
{
	return place(QStringLiteral("/usr/local/lib/libndi.dylib"));
}

QString SetupSystem::runtimeReceipt() const
{
	return place(QStringLiteral("/var/db/receipts/com.newtek.libndi.plist"));
}

QString SetupSystem::distroBundle() const
{
	return home + QStringLiteral("/Library/Application Support/obs-studio/plugins/distroav.plugin");
}

QString SetupSystem::pkgutil() const
{
	return place(QStringLiteral("/usr/sbin/pkgutil"));
}

QString SetupSystem::installer() const
{
	return place(QStringLiteral("/usr/sbin/installer"));
}

QString SetupSystem::installerApp() const
{
	return place(QStringLiteral("/System/Library/CoreServices/Installer.app"));
}

QString SetupSystem::downloadCache() const
{
	return caches + QStringLiteral("/com.brimholt.tavren.ndi-setup");
}

QList<RunningApplication> SetupSystem::runningApplications() const
{
	// Without an application registry every process counts as an application,
	// known by its command name. OBS Studio's process ("obs") gets the
	// identifier OBS has where there is a registry, so setup waits for it here too.
	QList<RunningApplication> applications;
	const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
	for (const QString &entry : entries) {
		bool isProcess = false;
		entry.toLongLong(&isProcess);
		QFile command(QStringLiteral("/proc/%1/comm").arg(entry));
		if (!isProcess || !command.open(QIODevice::ReadOnly))
			continue;
		const QString name = QString::fromUtf8(command.readAll()).trimmed();
		applications.append({name == QLatin1String("obs") ? QStringLiteral("com.obsproject.obs-studio") : QString(), name});
	}
	return applications;
}

qint64 SetupSystem::openApplication(const QString &application, const QString &file, QString &error)
{
	// Detached, so that the opened application outlives this program as it
	// would when the desktop opened it.
	QProcess opener;
	opener.setProgram(application + QStringLiteral("/Contents/MacOS/") + QFileInfo(application).completeBaseName());
	opener.setArguments({file});
	qint64 pid = 0;
	if (opener.startDetached(&pid) && pid > 0)
		return pid;
	if (opener.error() == QProcess::FailedToStart)
		error = opener.errorString();
	return 0;
}

bool SetupSystem::hasTerminated(qint64 pid) const
{
	if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
		return true;
	// An orphan that nobody reaps stays behind as a zombie; it has ended all the same.
	QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
	if (!stat.open(QIODevice::ReadOnly))
		return false;
	const QByteArray line = stat.readAll();
	const int nameEnd = line.lastIndexOf(')');
	return nameEnd >= 0 && line.mid(nameEnd + 2, 1) == "Z";
}

void SetupSystem::openUrl(const QUrl &url)
{
	QDesktopServices::openUrl(url);
}

void SetupSystem::beep()
{
	QApplication::beep();
}
