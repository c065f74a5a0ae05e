// The settings window.

#include "control-bridge-internal.h"

using namespace bridge;

// ---------------------------------------------------------------------------
// Settings window

namespace {

// Name of the dynamic property that marks a row the user has changed but not yet applied. The mark
// lives on the widget itself, so it goes with the window.
const char *editedMark = "edited";

bool edited(const QWidget *widget)
{
	return widget->property(editedMark).toBool();
}

// One entry per address, all with the same port: two addresses and port 4456 give two entries that
// end in :4456. Without an address the list is empty.
QStringList addressItems(const QStringList &addresses, int port)
{
	QStringList items;
	for (const QString &address : addresses)
		items.append(QStringLiteral("http://%1:%2").arg(address).arg(port));
	return items;
}

} // namespace

// Builds the window, fills its rows from the settings and the snapshot, and lets syncDialog keep
// each row current until the user edits it. Nothing is saved before Apply. The lambdas below
// capture plain widget pointers, which are valid only as long as the dialog that owns the widgets.
void Bridge::showSettings()
{
	auto *dialog = new SettingsDialog(QStringLiteral(TAVREN_VERSION),
					  static_cast<QWidget *>(obs_frontend_get_main_window()));
	dialog->setAttribute(Qt::WA_DeleteOnClose);
	// The window may outlive the Bridge (OBS keeps its main window's children
	// across a plug-in unload); it goes with the Bridge, before the code that
	// drives it is unloaded.
	connect(this, &QObject::destroyed, dialog, [dialog] { delete dialog; });
	QFormLayout *form = dialog->form();

	auto *introLabel = new QLabel("Open Tavren on your tablet and select this computer. Everything runs inside "
				      "OBS; no separate server app or OBS password is needed.");
	introLabel->setWordWrap(true);
	auto *routingBox = new QComboBox;
	routingBox->addItem("Direct NDI", "direct");
	routingBox->addItem("Through OBS (Recommended)", "server");
	routingBox->setCurrentIndex(serverMode() ? 1 : 0);
	auto *routingHelp = new QLabel;
	routingHelp->setWordWrap(true);
	auto *studioBox = new QCheckBox("Enable Preview and Program switching");
	studioBox->setChecked(snapshot.value("studioMode").toBool());
	auto *portBox = new QSpinBox;
	portBox->setRange(1024, 65535);
	portBox->setValue(settingsPort(settings));
	auto *programEdit = new QLineEdit(str(settings, "programNDI"));
	auto *previewEdit = new QLineEdit(str(settings, "previewNDI"));
	auto *ndiHelp = new QLabel(QStringLiteral("In OBS, open Tools \u2192 DistroAV NDI Settings and enable Main and "
						  "Preview outputs. Their names must match the names above. Studio "
						  "Mode must be on to use Preview."));
	ndiHelp->setWordWrap(true);

	form->addRow(introLabel);
	form->addRow("Video routing", routingBox);
	form->addRow(routingHelp);
	form->addRow("Studio Mode", studioBox);
	form->addRow("Connection port", portBox);
	form->addRow("Program output", programEdit);
	form->addRow("Preview output", previewEdit);
	form->addRow(ndiHelp);

	// The NDI names and their help matter only for direct routing, so in server mode those rows
	// are hidden, labels included. It reads the box and not the settings, so the form follows a
	// choice before Apply.
	const auto updateRouting = [routingBox, routingHelp, programEdit, previewEdit, ndiHelp, form] {
		const bool direct = routingBox->currentData().toString() == QLatin1String("direct");
		routingHelp->setText(
			direct ? "NDI cameras connect directly to the tablet. Other video previews come from OBS using "
				 "NDI. Change video routing here or from the tablet; it applies to all connected devices."
			       : "Your computer sends all video previews to the tablet. Preview quality adjusts "
				 "automatically to your network without changing your broadcast quality. Change video "
				 "routing here or from the tablet; it applies to all connected devices.");
		for (QWidget *field : {static_cast<QWidget *>(programEdit), static_cast<QWidget *>(previewEdit)}) {
			field->setVisible(direct);
			form->labelForField(field)->setVisible(direct);
		}
		ndiHelp->setVisible(direct);
	};
	connect(routingBox, QOverload<int>::of(&QComboBox::currentIndexChanged), dialog, updateRouting);
	updateRouting();

	// The rows are marked by signals of user input: activated, textEdited and clicked are not sent
	// for changes made in code. The port's valueChanged also follows setValue(), so it is
	// connected after the first value is set and blocked in syncDialog.
	const auto mark = [](QWidget *widget) { return [widget] { widget->setProperty(editedMark, true); }; };
	connect(routingBox, QOverload<int>::of(&QComboBox::activated), dialog, mark(routingBox));
	connect(portBox, QOverload<int>::of(&QSpinBox::valueChanged), dialog, mark(portBox));
	connect(programEdit, &QLineEdit::textEdited, dialog, mark(programEdit));
	connect(previewEdit, &QLineEdit::textEdited, dialog, mark(previewEdit));
	connect(studioBox, &QCheckBox::clicked, dialog, mark(studioBox));

	auto *addressBox = new QComboBox;
	addressBox->addItems(addressItems(transport.addresses(), settingsPort(settings)));
	form->addRow("Tablet address", addressBox);

	const auto updateConnectionURL = [this, addressBox, dialog] {
		if (addressBox->currentText().isEmpty()) {
			dialog->setConnectionURL(QUrl());
			return;
		}
		QUrl url("tavren://connect", QUrl::TolerantMode);
		QUrlQuery query;
		query.addQueryItem("address", addressBox->currentText());
		query.addQueryItem("id", str(settings, "helperID"));
		query.addQueryItem("name", QSysInfo::machineHostName());
		url.setQuery(query);
		dialog->setConnectionURL(url);
	};
	connect(addressBox, &QComboBox::currentTextChanged, dialog, updateConnectionURL);
	updateConnectionURL();

	// Runs at opening, every two seconds and after Apply. A row with an unsaved edit is skipped,
	// so the timer cannot overwrite what the user is typing; the others pick up changes made
	// elsewhere.
	const auto syncDialog = [this, dialog, routingBox, studioBox, portBox, programEdit, previewEdit, addressBox,
				 updateConnectionURL, updateRouting] {
		if (!edited(routingBox)) {
			// Blocking keeps currentIndexChanged from running updateRouting here; the call further
			// down does that once.
			const QSignalBlocker blocker(routingBox);
			routingBox->setCurrentIndex(serverMode() ? 1 : 0);
		}
		if (!edited(studioBox)) {
			const QSignalBlocker blocker(studioBox);
			studioBox->setChecked(snapshot.value("studioMode").toBool());
		}
		if (!edited(portBox)) {
			// Unblocked, a new value would mark the row as edited, and it would stop following the
			// settings.
			const QSignalBlocker blocker(portBox);
			portBox->setValue(settingsPort(settings));
		}
		if (!edited(programEdit))
			programEdit->setText(str(settings, "programNDI"));
		if (!edited(previewEdit))
			previewEdit->setText(str(settings, "previewNDI"));

		const QStringList wanted = addressItems(transport.addresses(), settingsPort(settings));
		QStringList shown;
		for (int i = 0; i < addressBox->count(); ++i)
			shown.append(addressBox->itemText(i));
		// Rebuilt only on a difference, so an unchanged list keeps the user's choice. The choice
		// is restored by its text: when the port goes from 4456 to 5000 every entry changes, none
		// matches, and the first one becomes current.
		if (shown != wanted) {
			const QString chosen = addressBox->currentText();
			addressBox->clear();
			addressBox->addItems(wanted);
			if (wanted.contains(chosen))
				addressBox->setCurrentText(chosen);
			updateConnectionURL();
		}
		updateRouting();

		QStringList messages;
		if (!transport.error().isEmpty())
			messages.append(transport.error());
		if (!serverMode())
			messages.append(discovery.status());
		if (snapshot.contains("error"))
			messages.append(str(snapshot, "error"));
		for (const QJsonValue &value : snapshot.value("sources").toArray()) {
			const QJsonObject source = value.toObject();
			if (source.contains("monitoringError"))
				messages.append(str(source, "name") + ": " + str(source, "monitoringError"));
		}
		dialog->setStatusMessages(messages);
	};

	// The Studio Mode request and the refresh may spin a nested event loop in
	// which the window closes and is deleted: its rows are read first and
	// touched afterwards only while it is still there.
	const auto applySettings = [this, window = QPointer<SettingsDialog>(dialog), routingBox, studioBox, portBox,
				    programEdit, previewEdit, syncDialog] {
		// Works on a copy: save() replaces settings only after the file is written, so a failure
		// on the way leaves them as they were.
		QJsonObject edit = settings;
		try {
			// Only marked rows are taken over; an untouched row may be up to two seconds old and
			// must not undo a newer value.
			if (edited(routingBox))
				edit["videoRouting"] = routingBox->currentData().toString();
			if (edited(portBox))
				edit["port"] = portBox->value();
			if (edited(programEdit))
				edit["programNDI"] = programEdit->text().trimmed();
			if (edited(previewEdit))
				edit["previewNDI"] = previewEdit->text().trimmed();
			// Studio Mode is OBS's own state, not a setting. The request comes before save(), so a
			// refusal throws and nothing from this Apply is stored.
			if (edited(studioBox)) {
				request("SetStudioModeEnabled", {{"studioModeEnabled", studioBox->isChecked()}});
				edit["studioSetupCompleted"] = true;
			}
			// Compared before save(), which makes both sides equal.
			const bool portChanged = edit.value("port") != settings.value("port");
			save(edit);
			// A transport that reports an error is started again even on the same port, so Apply
			// also serves as a retry.
			if (portChanged || !transport.error().isEmpty())
				transport.start(quint16(settingsPort(settings)), str(settings, "helperID"));
			if (window) {
				for (QWidget *row : {static_cast<QWidget *>(routingBox), static_cast<QWidget *>(portBox),
						     static_cast<QWidget *>(programEdit), static_cast<QWidget *>(previewEdit),
						     static_cast<QWidget *>(studioBox)})
					row->setProperty(editedMark, false);
			}
			settingsError.clear();
			refresh();
		} catch (const std::exception &error) {
			// When the failure came before the marks were cleared, the user's input stays in the
			// rows for another Apply.
			settingsError = QString::fromUtf8(error.what());
		}
		if (window)
			syncDialog();
	};

	syncDialog();
	auto *syncTimer = new QTimer(dialog);
	connect(syncTimer, &QTimer::timeout, dialog, syncDialog);
	syncTimer->start(2000);

	connect(dialog->buttons()->button(QDialogButtonBox::Close), &QPushButton::clicked, dialog, &QDialog::close);
	connect(dialog->buttons()->button(QDialogButtonBox::Apply), &QPushButton::clicked, dialog, applySettings);
	dialog->show();
}
