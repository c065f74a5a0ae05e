/*
 * Runs a local package server as a child process, reachable over HTTPS and plain HTTP, for as long
 * as the object lives. The constructor makes a one-day certificate, starts the server and reads
 * its two ports from the first line of output. Later lines are its request log, so both readers
 * share one output buffer.
 */
#include "package-server.h"

#include <QFile>

#include <stdexcept>

PackageServer::PackageServer(const QString &workFolder, const QString &servedFolder)
{
	const QString key = workFolder + QStringLiteral("/server-key.pem");
	const QString certificatePath = workFolder + QStringLiteral("/server-certificate.pem");
	QProcess openssl;
	openssl.setStandardOutputFile(QProcess::nullDevice());
	openssl.setStandardErrorFile(QProcess::nullDevice());
	openssl.start(
		QStringLiteral("openssl"),
		{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
		 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
		 certificatePath});
	const bool made = openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
			  openssl.exitCode() == 0;
	const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificatePath);
	if (!made || certificates.size() != 1)
		throw std::runtime_error("openssl could not make the server certificate");
	certificate = certificates.first();

	process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
	process.start(QStringLiteral("python3"), {TAVREN_PACKAGE_SERVER, certificatePath, key, servedFolder});
	// The line may arrive in pieces; each piece gets up to 10 seconds.
	while (!output.contains('\n') && process.waitForReadyRead(10000))
		output += process.readAllStandardOutput();
	const int end = output.indexOf('\n');
	const QList<QByteArray> ports = output.left(end).split(' ');
	if (end < 0 || ports.size() != 2)
		throw std::runtime_error("the package server did not start");
	// The first line holds two numbers, "HTTPS HTTP", separated by one space.
	httpsPort = ports[0].toInt();
	httpPort = ports[1].toInt();
	// Drops only the port line; log text that came with it stays for requests().
	output.remove(0, end + 1);
}

PackageServer::~PackageServer()
{
	// The server gets 5 seconds to end once its input closes, and is killed after that.
	process.closeWriteChannel();
	if (!process.waitForFinished(5000))
		process.kill();
	process.waitForFinished();
}

QUrl PackageServer::https(const QString &path) const
{
	return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(httpsPort).arg(path));
}

QUrl PackageServer::http(const QString &path) const
{
	return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path));
}

QStringList PackageServer::requests()
{
	// Waits until 50 ms pass without new output, so that log lines still on their way are
	// included.
	while (process.waitForReadyRead(50))
		;
	output += process.readAllStandardOutput();
	// The buffer is kept, so each call returns all requests since the start, not just the new
	// ones.
	return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
