/*
 * Builds a throwaway computer for the setup tests inside a temporary folder and points the setup
 * program at it. StandInMachine lays out the folder, writes files, the manifest and shell tools
 * into it, and reads back the log those tools append to. useMachine hands the same layout to a
 * SetupSystem, so the relative paths used by both must change together. Vendor installs exist as
 * shell text first: tests can run it directly through installRuntime and installDistro or use the
 * text elsewhere. Failures throw std::runtime_error, so a broken set-up ends a test early.
 */
#include "setup-machine.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <stdexcept>

namespace {

// Closes the quotes, adds an escaped quote and opens them again, since nothing can be escaped
// inside single quotes: it's becomes 'it'\''s'.
QString shellQuoted(const QString &text)
{
	QString quoted = text;
	quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
	return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The quoted END_OF_FILE keeps the shell from expanding $ or backquotes in content. Content must
// end with a newline, or the end marker would share its last line and not be recognised.
QString writeCommands(const QString &path, const QByteArray &content)
{
	return QStringLiteral("mkdir -p %1\ncat > %2 <<'END_OF_FILE'\n%3END_OF_FILE\n")
		.arg(shellQuoted(QFileInfo(path).absolutePath()), shellQuoted(path), QString::fromUtf8(content));
}

void runShell(const QString &commands)
{
	if (QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commands}) != 0)
		throw std::runtime_error("shell commands failed");
}

} // namespace

StandInMachine::StandInMachine()
{
	if (!folder.isValid())
		throw std::runtime_error("no temporary folder");
	QDir().mkpath(path(QStringLiteral("root")));
	QDir().mkpath(path(QStringLiteral("home")));
}

QString StandInMachine::path(const QString &relative) const
{
	return folder.path() + QLatin1Char('/') + relative;
}

void StandInMachine::writeFile(const QString &relative, const QByteArray &content) const
{
	const QString target = path(relative);
	QDir().mkpath(QFileInfo(target).absolutePath());
	QFile file(target);
	// A short write counts as a failure too, so a test never goes on with half a file.
	if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
		throw std::runtime_error(("cannot write " + target).toStdString());
}

void StandInMachine::writeTool(const QString &relative, const QString &body) const
{
	const QString here = shellQuoted(folder.path());
	// The gate polls every 0.02 seconds and gives up with status 99 after 1000 rounds, about 20
	// seconds, so a forgotten open() cannot hang a test. The body is appended after arg() has run,
	// so percent signs in it stay as written.
	const QString script = QStringLiteral(
		"#!/bin/sh\n"
		"gate() { n=0; while [ ! -e %1/\"$1\" ]; do n=$((n+1)); [ $n -gt 1000 ] && exit 99; sleep 0.02; done; "
		"rm -f %1/\"$1\"; }\n"
		"echo \"$(basename \"$0\") $*\" >> %1/calls.log\n")
				       .arg(here) +
			       body + QLatin1Char('\n');
	writeFile(relative, script.toUtf8());
	QFile::setPermissions(path(relative), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void StandInMachine::writeManifest(const QList<VendorPackage> &packages) const
{
	QJsonArray entries;
	for (const VendorPackage &package : packages)
		entries.append(QJsonObject{{"name", package.name},
					   {"version", package.version},
					   {"url", package.url.toString()},
					   {"filename", package.filename},
					   {"sha256", package.sha256},
					   {"team", package.team}});
	writeFile(QStringLiteral("ndi-packages.json"), QJsonDocument(entries).toJson());
}

QStringList StandInMachine::calls() const
{
	// The log appears with the first tool call, so a missing one means that nothing was started.
	QFile log(path(QStringLiteral("calls.log")));
	if (!log.open(QIODevice::ReadOnly))
		return {};
	return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void StandInMachine::open(const QString &gateName) const
{
	// The gate deletes the file as it passes, so one open() lets one waiting gate through.
	writeFile(gateName, QByteArray());
}

QString StandInMachine::runtimeInstallCommands(const QString &version) const
{
	return writeCommands(path(QStringLiteral("root/usr/local/lib/libndi.dylib")), "library\n") +
	       writeCommands(path(QStringLiteral("root/var/db/receipts/com.newtek.libndi.plist")),
			     xmlPropertyList(QStringLiteral("PackageVersion"), version));
}

QString StandInMachine::distroInstallCommands(const QString &version) const
{
	const QString bundle = path(QStringLiteral("home/Library/Application Support/obs-studio/plugins/distroav.plugin"));
	return writeCommands(bundle + QStringLiteral("/Contents/MacOS/distroav"), "plug-in\n") +
	       writeCommands(bundle + QStringLiteral("/Contents/Info.plist"),
			     xmlPropertyList(QStringLiteral("CFBundleShortVersionString"), version));
}

void StandInMachine::installRuntime(const QString &version) const
{
	runShell(runtimeInstallCommands(version));
}

void StandInMachine::installDistro(const QString &version) const
{
	runShell(distroInstallCommands(version));
}

void useMachine(SetupSystem &system, const QString &folder)
{
	system.root = folder + QStringLiteral("/root");
	system.home = folder + QStringLiteral("/home");
	system.caches = folder + QStringLiteral("/caches");
	system.manifest = folder + QStringLiteral("/ndi-packages.json");
	system.icon = folder + QStringLiteral("/tavren-icon.png");
}

QString sha256Hex(const QByteArray &content)
{
	return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Key and value go in unescaped, so they must not contain XML special characters such as & or <.
QByteArray xmlPropertyList(const QString &key, const QString &value)
{
	return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
			      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
			      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
			      "<plist version=\"1.0\">\n<dict>\n\t<key>%1</key>\n\t<string>%2</string>\n</dict>\n</plist>\n")
		.arg(key, value)
		.toUtf8();
}
