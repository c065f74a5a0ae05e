/*
 * Judges set-up requests from the JSON handed in, without calling OBS. serviceRequestChanges()
 * first refuses incomplete or unacceptable input through fail(), then compares what is left with
 * the stored service, so that true means there is something to write. The small text helpers are
 * shared with the code that talks to OBS.
 */
#include "streaming-setup.h"

#include <QUrl>
#include <QUuid>

#include <stdexcept>

namespace streaming {

QString text(const char *utf8)
{
	return utf8 ? QString::fromUtf8(utf8) : QString();
}

void fail(const QString &message)
{
	// toStdString() gives UTF-8, which is how begin() decodes what() again.
	throw std::runtime_error(message.toStdString());
}

QString uid()
{
	return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString textOf(const QJsonObject &object, const QString &key)
{
	const QJsonValue value = object.value(key);
	return value.isString() ? value.toString() : QString();
}

namespace {

// The request's server authentication of a "Custom" server is complete.
void requireCredentials(const QJsonObject &request, const QJsonObject &stored)
{
	// Leaving out "password" means keeping the stored one, so that is refused only when none is
	// stored.
	if (textOf(request, "username").trimmed().isEmpty() ||
	    (!request.contains("password") && textOf(stored, "password").isEmpty()))
		fail("Enter the server username and password.");
}

bool sameCredentials(const QJsonObject &request, const QJsonObject &stored, bool useAuth)
{
	if (stored.value("use_auth").toBool() != useAuth)
		return false;
	// With authentication off on both sides, leftover names and passwords do not count as a
	// change.
	if (!useAuth)
		return true;
	return textOf(stored, "username") == textOf(request, "username") &&
	       (!request.contains("password") || textOf(stored, "password") == textOf(request, "password"));
}

} // namespace

bool validServerAddress(const QString &provider, const QString &server)
{
	// An address without a scheme, such as "example.com/live", parses as a path with no host and
	// is refused.
	const QUrl url(server, QUrl::TolerantMode);
	if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty())
		return false;
	const QStringList schemes = provider == "WHIP" ? QStringList{"https"} : QStringList{"rtmp", "rtmps", "srt", "rist"};
	return schemes.contains(url.scheme());
}

bool serviceRequestChanges(const QJsonObject &request, const QJsonObject &details, const QString &currentProvider,
			   const QJsonObject &stored)
{
	const QString provider = textOf(request, "provider");
	if (details.value("accountConfigured").toBool())
		fail("This OBS profile uses a connected account. Use that account or choose a different OBS profile; "
		     "do not replace its stream key here.");
	const QString server = textOf(request, "server");
	if (!request.value("server").isString() || server.trimmed().isEmpty())
		fail("Choose the streaming server.");
	const QString key = textOf(request, "key");
	// A stored key counts only for the provider it was saved with; changing provider always needs
	// a new key.
	const bool keyStored = provider == currentProvider && details.value("hasKey").toBool();
	if (!keyStored && key.trimmed().isEmpty())
		fail("Paste the stream key before saving this provider.");
	if (server.size() > 4096 || key.size() > 8192)
		fail("The streaming connection details are too long.");
	const bool custom = provider == "Custom";
	if ((custom || provider == "WHIP") && !validServerAddress(provider, server))
		fail("Enter a valid streaming server address.");
	const bool useAuth = request.value("useAuth") == QJsonValue(true);
	if (custom && useAuth)
		requireCredentials(request, stored);
	const char *keyName = provider == "WHIP" ? "bearer_token" : "key";
	const bool unchanged = provider == currentProvider && textOf(stored, "server") == server.trimmed() &&
			       (!request.contains("key") || textOf(stored, keyName) == key) &&
			       (!custom || sameCredentials(request, stored, useAuth));
	return !unchanged;
}

} // namespace streaming
