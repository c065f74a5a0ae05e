#pragma once

#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

// The local package server (package-server.py) on 127.0.0.1 with a
// certificate made for this run, serving the files of one folder.
class PackageServer {
public:
	PackageServer(const QString &workFolder, const QString &servedFolder);
	~PackageServer();

	QUrl https(const QString &path) const;
	QUrl http(const QString &path) const;
	// "SCHEME PATH" of every request answered so far.
	QStringList requests();

	QSslCertificate certificate;

private:
	QProcess process;
	QByteArray output;
	int httpsPort = 0;
	int httpPort = 0;
};
