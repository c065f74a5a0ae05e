/*
 * Provides small Qt windows that behave enough like OBS's for code that finds and drives their
 * controls. The settings window loads the fake frontend's current service, enables Apply when
 * something changes, and writes the fields back through setService() under a type picked from the
 * selected entry. The main window's settings slot runs it modally, so control stays inside exec()
 * while a timer polls the test's closing hook.
 */
#include "obs-windows.h"

#include "broadcast-stand-in.h"
#include "fake-frontend.h"
#include "whip-stand-in.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A few of each service's servers, as OBS lists them.
const struct {
	// A row is listed when `service` equals the selected entry's text. `name` is only shown, while
	// `url` travels as item data and is what apply() stores.
	const char *service;
	const char *name;
	const char *url;
} servers[] = {
	{"Twitch", "Auto (recommended)", "auto"},
	{"Twitch", "Asia: Hong Kong", "rtmp://live-hkg.twitch.tv/app"},
	{"YouTube - RTMPS", "Primary YouTube ingest server", "rtmps://a.rtmps.youtube.com:443/live2"},
	{"Picarto", "Autoselect closest server", "rtmp://live.us.picarto.tv/golive"},
	{"Restream.io", "Autodetect", "rtmp://live.restream.io/live"},
};

// Item data that marks the special entries of the service selector; named providers carry 0.
const int showAll = 1;
const int customEntry = 2;
const int whipEntry = 3;

} // namespace

OBSBasicSettings::OBSBasicSettings(QWidget *parent) : QDialog(parent)
{
	new QVBoxLayout(this);
	service = addControl<QComboBox>(this, "service");
	server = addControl<QComboBox>(this, "server");
	customServer = addControl<QLineEdit>(this, "customServer");
	key = addControl<QLineEdit>(this, "key");
	useAuth = addControl<QCheckBox>(this, "useAuth");
	authUsername = addControl<QLineEdit>(this, "authUsername");
	authPw = addControl<QLineEdit>(this, "authPw");
	addControl<QPushButton>(this, "disconnectAccount")->hide();
	buttons = addControl<QDialogButtonBox>(this, "buttonBox");
	buttons->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
	buttons->button(QDialogButtonBox::Apply)->setEnabled(false);
	fillServices(false);
	const OBSDataAutoRelease stored = FakeFrontend::instance().serviceSettings();
	customServer->setText(QString::fromUtf8(obs_data_get_string(stored, "server")));
	key->setText(QString::fromUtf8(obs_data_get_string(stored, "key")));

	// As in OBS, typed text counts as a change only through "textEdited".
	for (QLineEdit *field : {customServer, key, authUsername, authPw})
		connect(field, &QLineEdit::textEdited, this, &OBSBasicSettings::changed);
	connect(useAuth, &QCheckBox::toggled, this, &OBSBasicSettings::changed);
	connect(server, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &OBSBasicSettings::changed);
	connect(service, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &OBSBasicSettings::serviceChosen);
	connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &OBSBasicSettings::apply);
	connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] {
		// Apply's enabled state is the only record of a pending change, so OK without one closes
		// the window and stores nothing.
		if (buttons->button(QDialogButtonBox::Apply)->isEnabled())
			apply();
		accept();
	});
	connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
}

void OBSBasicSettings::fillServices(bool all)
{
	// Refilling moves the current index, which would otherwise run serviceChosen() halfway through
	// and mark a change nobody made.
	const QSignalBlocker quiet(service);
	service->clear();
	// Has to stay first: apply() takes index 0 for the custom service, and the selection below
	// falls back to it.
	service->addItem("Custom...", customEntry);
	QStringList names{"Twitch", "YouTube - RTMPS"};
	if (all)
		names << "Picarto" << "Restream.io";
	for (const QString &name : names)
		service->addItem(name, 0);
	// As OBS 30, which offers WHIP once its service type exists.
	if (hasServiceType("whip_custom"))
		service->addItem("WHIP", whipEntry);
	if (!all)
		service->addItem("Show All...", showAll);
	const OBSDataAutoRelease settings = FakeFrontend::instance().serviceSettings();
	// A stored service that names no listed provider, such as the one reset() makes, gives -1 here
	// and selects "Custom...".
	const int current = service->findText(QString::fromUtf8(obs_data_get_string(settings, "service")));
	service->setCurrentIndex(current < 0 ? 0 : current);
}

void OBSBasicSettings::serviceChosen()
{
	if (service->currentData().toInt() == showAll) {
		// "Show All..." is no provider: it swaps in the longer list, which lacks this entry, and
		// returns before changed(), so Apply keeps its state.
		fillServices(true);
		service->showPopup();
		return;
	}
	// Each added server could move the index and signal a change; blocking leaves the single
	// changed() call at the end. Custom and WHIP match no row, so their server list stays empty.
	const QSignalBlocker quiet(server);
	server->clear();
	for (const auto &entry : servers) {
		if (service->currentText() == QLatin1String(entry.service))
			server->addItem(entry.name, entry.url);
	}
	changed();
}

void OBSBasicSettings::changed()
{
	buttons->button(QDialogButtonBox::Apply)->setEnabled(acceptsSettings);
}

void OBSBasicSettings::apply()
{
	QJsonObject settings{{"server", customServer->text()}};
	const char *type = "rtmp_custom";
	if (service->currentData().toInt() == whipEntry) {
		type = "whip_custom";
		// WHIP shares the server and key fields with the custom service, but its token is stored
		// under another name.
		settings["bearer_token"] = key->text();
	} else if (service->currentIndex() == 0) {
		settings["key"] = key->text();
		settings["use_auth"] = useAuth->isChecked();
		settings["username"] = authUsername->text();
		settings["password"] = authPw->text();
	} else {
		type = "rtmp_common";
		// Replaces the whole object, so the custom server text is dropped. Twitch with "Auto
		// (recommended)" stores "auto", the item data, not the label.
		settings = {{"service", service->currentText()}, {"server", server->currentData().toString()}, {"key", key->text()}};
	}
	FakeFrontend::instance().setService(type, QJsonDocument(settings).toJson().constData());
	buttons->button(QDialogButtonBox::Apply)->setEnabled(false);
	if (messageAfterApply)
		(new QMessageBox(QMessageBox::Warning, "Stream", "Check the server.", QMessageBox::Ok, this))->show();
}

FakeMainWindow::FakeMainWindow()
{
	setObjectName("OBSBasic");
}

void FakeMainWindow::SetupBroadcast() {}

void FakeMainWindow::on_action_Settings_triggered()
{
	// Counted before the check, so a test can tell that the action ran even when no window opens.
	++settingsOpened;
	if (!opensSettings)
		return;
	OBSBasicSettings window(this);
	if (settingsMade)
		settingsMade(window);
	// Declared after the window and so destroyed before it, which keeps the captured reference
	// valid for each tick.
	QTimer closer;
	connect(&closer, &QTimer::timeout, &window, [this, &window] {
		if (closeWhen && closeWhen(window))
			window.reject();
	});
	closer.start(20);
	window.exec();
}
