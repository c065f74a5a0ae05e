// Stream settings go through OBS's own Settings window, so that OBS itself
// validates, stores and applies provider, server, key and authentication. The
// key, token and password are only ever typed into OBS's fields.

#include "streaming-setup-internal.h"

#include <obs-frontend-api.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

using namespace streaming;

namespace streaming {

const char *const controlsChangedText =
	"This OBS version changed its streaming controls. Update Tavren, or use OBS to finish setup.";

void edit(QLineEdit *field, const QString &text)
{
	field->setText(text);
	QMetaObject::invokeMethod(field, "textEdited", Qt::DirectConnection, Q_ARG(QString, text));
}

QString providerProfileName(const QString &provider, const QJsonArray &profiles)
{
	const QString base = QStringLiteral("Tavren \u00b7 ") + provider;
	auto taken = [&profiles](const QString &name) {
		for (const QJsonValue &entry : profiles) {
			if (entry.toObject().value("name").toString() == name)
				return true;
		}
		return false;
	};
	QString name = base;
	for (int counter = 2; taken(name); ++counter)
		name = base + " " + QString::number(counter);
	return name;
}

} // namespace streaming

namespace {

const int watchIntervalMs = 50;
const qint64 settingsWindowWaitMs = 10000;

int providerIndex(QComboBox *box, const QString &provider)
{
	return provider == QLatin1String("Custom") ? 0
						   : box->findText(provider, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

// OBS lists a few services first; its show-all entry (user-role data 1)
// widens the list to every service it knows.
void selectProvider(QComboBox *box, const QString &provider)
{
	int index = providerIndex(box, provider);
	if (index < 0) {
		for (int i = 0; i < box->count(); ++i) {
			if (box->itemData(i).toInt() == 1) {
				box->setCurrentIndex(i);
				box->hidePopup();
				break;
			}
		}
		index = providerIndex(box, provider);
	}
	if (index < 0)
		fail("OBS changed its provider selector. Use OBS Settings to finish setup.");
	box->setCurrentIndex(index);
}

bool typedServer(const QString &provider)
{
	return provider == QLatin1String("Custom") || provider == QLatin1String("WHIP");
}

// Provider, server, key and authentication, typed as a user would; nothing is
// applied yet.
void fillService(QDialog *dialog, const QJsonObject &request, const QString &provider)
{
	selectProvider(control<QComboBox>(dialog, "service"), provider);
	if (!control<QPushButton>(dialog, "disconnectAccount")->isHidden() && request.contains("key"))
		fail("This OBS profile uses a connected account. Keep its account-managed key, or use another OBS "
		     "profile.");
	const QString server = textOf(request, "server").trimmed();
	if (typedServer(provider)) {
		edit(control<QLineEdit>(dialog, "customServer"), server);
	} else {
		auto *servers = control<QComboBox>(dialog, "server");
		const int index = servers->findData(server, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
		if (index < 0)
			fail("Choose a server from the provider's available OBS servers.");
		servers->setCurrentIndex(index);
	}
	if (request.contains("key"))
		edit(control<QLineEdit>(dialog, "key"), textOf(request, "key"));
	if (provider != QLatin1String("Custom"))
		return;
	control<QCheckBox>(dialog, "useAuth")->setChecked(request.value("useAuth").toBool());
	edit(control<QLineEdit>(dialog, "authUsername"), textOf(request, "username"));
	if (request.contains("password"))
		edit(control<QLineEdit>(dialog, "authPw"), textOf(request, "password"));
}

} // namespace

struct Streaming::SettingsWatch {
	QJsonObject request;
	QString id;
	QString context;
	QString revision;
	qint64 deadline;
	QPointer<QTimer> timer;
};

void Streaming::applyService(const QJsonObject &request)
{
	requireIdle();
	requireRevision(request);
	if (broadcastDialog || QApplication::activeModalWidget() || settingsOpen(mainWindow) ||
	    blockingMessage(nullptr))
		fail("Finish the open OBS dialog before changing providers.");
	const QString provider = textOf(request, "provider");
	static_cast<void>(details(provider));
	if (provider != serviceName())
		createProviderProfile(provider);

	SettingsWatch watch{request, job.value("id").toString(), context(), QString(),
			    clock() + settingsWindowWaitMs, new QTimer(this)};
	sync();
	watch.revision = revision;
	watch.timer->setInterval(watchIntervalMs);
	connect(watch.timer, &QTimer::timeout, this, [this, watch] { watchSettings(watch); });
	watch.timer->start();
	QTimer::singleShot(0, this, [this, id = watch.id] { openSettings(id); });
}

// The previous profile keeps its set-up untouched: the new provider gets a
// copy of it under a name of its own.
void Streaming::createProviderProfile(const QString &provider)
{
	const QString previous = currentProfile();
	obs_frontend_save_streaming_service();
	const QString name = providerProfileName(provider, profiles());
	obs_frontend_duplicate_profile(name.toUtf8().constData());
	if (currentProfile() != name)
		fail("OBS could not create a separate provider profile. Your previous setup was kept.");
	job["previousProfile"] = previous;
}

// OBS's slot opens its modal Settings window and returns only once it has
// closed; the watch does its work in the window's own event loop meanwhile.
void Streaming::openSettings(const QString &id)
{
	if (!active || job.value("id") != id || job.value("status") != "running")
		return;
	if (!mainWindow ||
	    !QMetaObject::invokeMethod(mainWindow.data(), "on_action_Settings_triggered", Qt::DirectConnection))
		finish("OBS changed its settings handler. Update Tavren.");
}

void Streaming::watchSettings(const SettingsWatch &watch)
{
	const bool current = job.value("id") == watch.id && job.value("status") == "running";
	QPointer<QDialog> dialog = findDialog(mainWindow, "OBSBasicSettings");
	if (current && !dialog && clock() < watch.deadline)
		return;
	if (watch.timer) {
		watch.timer->stop();
		watch.timer->deleteLater();
	}
	if (!current)
		return;
	try {
		applySettings(dialog, watch);
	} catch (const std::exception &error) {
		// OBS's window stays open with whatever was already filled in.
		finish(QString::fromUtf8(error.what()));
	}
}

void Streaming::applySettings(QPointer<QDialog> dialog, const SettingsWatch &watch)
{
	requireIdle();
	sync();
	if (context() != watch.context || revision != watch.revision)
		fail("The OBS profile changed during setup. No stream settings were applied.");
	if (!dialog)
		fail("OBS could not open its stream settings.");
	const QString provider = textOf(watch.request, "provider");
	fillService(dialog, watch.request, provider);
	QPointer<QDialogButtonBox> box = control<QDialogButtonBox>(dialog, "buttonBox");
	QPushButton *apply = box->button(QDialogButtonBox::Apply);
	if (!apply || !apply->isEnabled())
		fail("OBS did not accept the stream settings. Check its dialog.");
	apply->click();
	if (serviceName() != provider)
		fail("OBS did not apply this provider. Check its settings window.");
	obs_frontend_save_streaming_service();
	finish(QString());
	// A message OBS raised over its window is left for the user to read.
	if (dialog && box && !blockingMessage(dialog)) {
		if (QPushButton *ok = box->button(QDialogButtonBox::Ok))
			ok->click();
	}
}
