#pragma once

#include "ndi-setup.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A machine of its own inside a temporary folder: the fixed places below
// "root", a home and a caches folder, the manifest and stand-in tools.
class StandInMachine {
public:
	StandInMachine();

	QString path(const QString &relative) const;
	void writeFile(const QString &relative, const QByteArray &content) const;
	// A shell script with two helpers: `gate NAME` waits until the file NAME
	// appears in the machine's folder and consumes it; every call is logged.
	void writeTool(const QString &relative, const QString &body) const;
	void writeManifest(const QList<VendorPackage> &packages) const;
	// The lines "TOOL ARGUMENTS" of every stand-in started so far.
	QStringList calls() const;
	void open(const QString &gateName) const;

	void installRuntime(const QString &version) const;
	void installDistro(const QString &version) const;
	// Shell commands that install like the vendors' packages would.
	QString runtimeInstallCommands(const QString &version) const;
	QString distroInstallCommands(const QString &version) const;

	QTemporaryDir folder;
};

// Points system at the machine kept in folder.
void useMachine(SetupSystem &system, const QString &folder);
QString sha256Hex(const QByteArray &content);
QByteArray xmlPropertyList(const QString &key, const QString &value);
