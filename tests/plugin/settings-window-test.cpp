#include "obs-fixture.h"
#include "obs-objects.h"
#include "settings-dialog.h"
#include "tablet-client.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>


namespace {

// The window's rows, found where the form puts them.
struct Window {
	SettingsDialog *dialog = nullptr;
	QComboBox *routing = nullptr;
	QLabel *routingHelp = nullptr;
	QCheckBox *studio = nullptr;
	QSpinBox *port = nullptr;
	QLineEdit *program = nullptr;
	QLineEdit *preview = nullptr;
	QLabel *ndiHelp = nullptr;
	QComboBox *address = nullptr;

	// Falls back to the spanning role for a row made of one widget without a label; null if the
	// row has neither.
	QWidget *field(int row) const
	{
		QLayoutItem *item = dialog->form()->itemAt(row, QFormLayout::FieldRole);
		if (!item)
			item = dialog->form()->itemAt(row, QFormLayout::SpanningRole);
		return item ? item->widget() : nullptr;
	}
	// Empty when the row has no QLabel as its label, so a missing label fails a comparison instead
	// of crashing the test.
	QString label(int row) const
	{
		QLayoutItem *item = dialog->form()->itemAt(row, QFormLayout::LabelRole);
		auto *text = item ? qobject_cast<QLabel *>(item->widget()) : nullptr;
		return text ? text->text() : QString();
	}
	// Clicks the button itself, so the dialog's handler has run when this returns and a test can
	// check the outcome at once.
	void apply() const { dialog->buttons()->button(QDialogButtonBox::Apply)->click(); }
	QString qrText() const { return dialog->findChild<QLabel *>("connectionQR")->text(); }
	QString status() const { return dialog->findChild<QLabel *>("connectionStatus")->text(); }
	// Syncs every 2 s in use; the tests make that quicker.
	void syncOften() const { dialog->findChild<QTimer *>()->start(20); }
};

class SettingsWindowTest : public BridgeTest {
protected:
	void TearDown() override
	{
		// Deleting a dialog deletes the top-level pop-up frames it owns (Qt
		// 6.8): pick the dialogs first.
		QList<QPointer<SettingsDialog>> dialogs;
		for (QWidget *widget : QApplication::topLevelWidgets()) {
			if (auto *dialog = dynamic_cast<SettingsDialog *>(widget))
				dialogs.append(dialog);
		}
		// A dialog that went along with an earlier one is null here, and deleting null does
		// nothing.
		for (const QPointer<SettingsDialog> &dialog : dialogs)
			delete dialog.data();
		BridgeTest::TearDown();
	}

	// Finds the new dialog by comparing the top-level widgets with those from before the call. If
	// none appeared, the Window comes back with null pointers only.
	Window open()
	{
		const QWidgetList before = QApplication::topLevelWidgets();
		bridge->showSettings();
		Window window;
		// Qt 6.8 makes other top-level widgets with the window (its combo
		// boxes' pop-up frames): pick the dialog by its class.
		for (QWidget *widget : QApplication::topLevelWidgets()) {
			auto *dialog = before.contains(widget) ? nullptr : dynamic_cast<SettingsDialog *>(widget);
			if (dialog)
				window.dialog = dialog;
		}
		if (!window.dialog)
			return window;
		// The numbers follow the form's order: row 0 is the introduction, rows 2 and 7 are help
		// texts. A cast gives null if a row holds another kind of widget, so a moved row shows up
		// here.
		window.routing = qobject_cast<QComboBox *>(window.field(1));
		window.routingHelp = qobject_cast<QLabel *>(window.field(2));
		window.studio = qobject_cast<QCheckBox *>(window.field(3));
		window.port = qobject_cast<QSpinBox *>(window.field(4));
		window.program = qobject_cast<QLineEdit *>(window.field(5));
		window.preview = qobject_cast<QLineEdit *>(window.field(6));
		window.ndiHelp = qobject_cast<QLabel *>(window.field(7));
		window.address = qobject_cast<QComboBox *>(window.field(8));
		return window;
	}
};

} // namespace

TEST_F(SettingsWindowTest, RowsStartFromTheSettingsAndTheSnapshot)
{
	// Set before the Bridge starts, so that its first snapshot already has Studio Mode on.
	obs.studioMode = true;
	startBridge({{"programNDI", "Main out"}, {"previewNDI", "Side out"}});
	const Window window = open();
	ASSERT_TRUE(window.dialog);
	EXPECT_TRUE(window.dialog->isVisible());
	EXPECT_EQ(window.dialog->form()->rowCount(), 9);
	EXPECT_EQ(qobject_cast<QLabel *>(window.field(0))->text(),
		  "Open Tavren on your tablet and select this computer. Everything runs inside OBS; no separate "
		  "server app or OBS password is needed.");
	const QStringList labels = {window.label(1), window.label(3), window.label(4),
				    window.label(5), window.label(6), window.label(8)};
	EXPECT_EQ(labels, (QStringList{"Video routing", "Studio Mode", "Connection port", "Program output",
				       "Preview output", "Tablet address"}));
	ASSERT_TRUE(window.routing && window.studio && window.port && window.program && window.preview &&
		    window.address);
	EXPECT_EQ(window.routing->currentText(), "Through OBS (Recommended)");
	// Direct NDI is item 0 although another item is current; the switch by index further down
	// relies on this.
	EXPECT_EQ(window.routing->itemData(0).toString(), "direct");
	EXPECT_TRUE(window.studio->isChecked());
	EXPECT_EQ(window.port->value(), port);
	EXPECT_EQ(window.program->text(), "Main out");
	EXPECT_EQ(window.preview->text(), "Side out");
	// Through OBS: the NDI rows are hidden.
	EXPECT_FALSE(window.program->isVisibleTo(window.dialog));
	EXPECT_FALSE(window.ndiHelp->isVisibleTo(window.dialog));
	EXPECT_TRUE(window.routingHelp->text().startsWith("Your computer sends all video previews"));
	EXPECT_EQ(window.ndiHelp->text(),
		  "In OBS, open Tools \u2192 DistroAV NDI Settings and enable Main and Preview outputs. Their names "
		  "must match the names above. Studio Mode must be on to use Preview.");

	// Choosing direct NDI shows them at once, before Apply.
	window.routing->setCurrentIndex(0);
	EXPECT_TRUE(window.program->isVisibleTo(window.dialog));
	// The label is a widget of its own, so it is checked apart from its field.
	EXPECT_TRUE(window.label(5) == "Program output" &&
		    window.dialog->form()->labelForField(window.program)->isVisibleTo(window.dialog));
}

TEST_F(SettingsWindowTest, WithoutAddressesTheQrAreaAsksForANetwork)
{
	// The test namespace has loopback only.
	startBridge();
	const Window window = open();
	EXPECT_EQ(window.address->count(), 0);
	EXPECT_EQ(window.qrText(), "Connect this computer to the local network.");
}

TEST_F(SettingsWindowTest, EditedRowsSurviveSyncsAndApplySavesThemTrimmed)
{
	startBridge();
	const Window window = open();
	window.syncOften();
	// This goes in after the default name. The second round, typed over the selection, leaves just
	// the padded name in the row.
	QTest::keyClicks(window.program, "  Studio A  ");
	window.program->selectAll();
	QTest::keyClicks(window.program, "  Studio A  ");
	// At one sync every 20 ms, several get the chance to overwrite the row.
	pump(100);
	EXPECT_EQ(window.program->text(), "  Studio A  ");
	EXPECT_EQ(bridge->currentSettings()["programNDI"], QJsonValue("OBS Program"));

	// A tablet changes the preview name meanwhile: the untouched row follows.
	QJsonObject changed = bridge->currentSettings();
	changed["previewNDI"] = "From tablet";
	// Goes past the dialog, so only a later sync can bring the new name into the row.
	bridge->save(changed);
	pump(100);
	EXPECT_EQ(window.preview->text(), "From tablet");

	window.apply();
	EXPECT_EQ(bridge->currentSettings()["programNDI"], QJsonValue("Studio A"));
	EXPECT_EQ(readSettings()["programNDI"], QJsonValue("Studio A"));
	// After a successful Apply the row shows the stored name without its spaces, and with the mark
	// gone it follows the settings again.
	EXPECT_EQ(window.program->text(), "Studio A");
	EXPECT_FALSE(window.program->property("edited").toBool());
}

TEST_F(SettingsWindowTest, PortChangeRestartsTheServiceOnTheNewPort)
{
	startBridge();
	const quint16 oldPort = port;
	const quint16 newPort = freePort();
	const Window window = open();
	// Opened on the old port before the change, so that its end can prove the restart.
	EventStream stream(oldPort);
	ASSERT_TRUE(stream.waitFor("state", 1));

	window.port->setValue(newPort);
	window.apply();
	EXPECT_EQ(bridge->currentSettings()["port"], QJsonValue(newPort));
	EXPECT_EQ(httpRequest(newPort, "GET", "/health").status, 200);
	EXPECT_EQ(httpRequest(oldPort, "GET", "/health").status, 0);
	// The close reaches the client through the event loop, which needs a moment to run.
	pump(50);
	EXPECT_FALSE(stream.open()) << "a restart closes every event stream";
}

// The "edited" mark only tells that a row was touched. Going to port + 1 and back leaves it set
// with the value unchanged, so Apply has to compare the port itself before it restarts the service
// and cuts off the tablets.
TEST_F(SettingsWindowTest, PortSetBackBeforeApplyDoesNotRestart)
{
	startBridge();
	const Window window = open();
	EventStream stream(port);
	ASSERT_TRUE(stream.waitFor("state", 1));
	window.port->setValue(port + 1);
	window.port->setValue(port);
	EXPECT_TRUE(window.port->property("edited").toBool());
	window.apply();
	pump(50);
	EXPECT_TRUE(stream.open());
}

TEST_F(SettingsWindowTest, StudioModeBoxSendsItsRequestOnApply)
{
	startBridge();
	const Window window = open();
	window.syncOften();
	QTest::mouseClick(window.studio, Qt::LeftButton);
	ASSERT_TRUE(window.studio->isChecked());
	// OBS still has Studio Mode off here, so a sync that ignored the edit would clear the box in
	// this time.
	pump(100);
	EXPECT_TRUE(window.studio->isChecked()) << "an edited box stops following OBS";
	// Drops the earlier calls, so that the request found below is Apply's own.
	obs.calls.clear();
	window.apply();
	EXPECT_EQ(obs.lastData("SetStudioModeEnabled"), (QJsonObject{{"studioModeEnabled", true}}));
	EXPECT_EQ(bridge->currentSettings()["studioSetupCompleted"], QJsonValue(true));
	EXPECT_EQ(bridge->currentSnapshot()["studioMode"], QJsonValue(true));
}

TEST_F(SettingsWindowTest, WindowClosedWhileApplyWaitsForObsStillSavesTheEdits)
{
	startBridge();
	const Window window = open();
	QTest::keyClicks(window.preview, " 2");
	QTest::mouseClick(window.studio, Qt::LeftButton);
	// The dialog is gone once it has been closed, so nothing after Apply may use the pointers in
	// window; this one turns null instead of dangling.
	const QPointer<SettingsDialog> dialog(window.dialog);
	// The user closes the window while OBS runs a modal window inside the request.
	obs.whileAnswering = [dialog](const QString &type) {
		// Other requests are answered at once, so the close falls in the middle of this one.
		if (type != QLatin1String("SetStudioModeEnabled"))
			return;
		// The nested loop plays the modal window: the close comes at 0 ms, well before the loop
		// ends at 100 ms and the request gets its answer. Apply then goes on without its dialog.
		QEventLoop modal;
		QTimer::singleShot(0, dialog, &QWidget::close);
		QTimer::singleShot(100, &modal, &QEventLoop::quit);
		modal.exec();
	};
	window.apply();
	// Cleared so that a later Studio Mode request does not run the nested loop again.
	obs.whileAnswering = nullptr;

	EXPECT_TRUE(dialog.isNull());
	EXPECT_TRUE(obs.studioMode);
	// The typed text has to outlive the row it was typed in: "OBS Preview" plus " 2" is saved
	// although the row no longer exists.
	EXPECT_EQ(bridge->currentSettings()["previewNDI"], QJsonValue("OBS Preview 2"));
	EXPECT_EQ(readSettings()["studioSetupCompleted"], QJsonValue(true));
	EXPECT_EQ(bridge->currentSnapshot()["studioMode"], QJsonValue(true)) << "Apply refreshes as usual";
}

TEST_F(SettingsWindowTest, FailedSaveKeepsTheMarksAndShowsTheMessageAfterTheNextRefresh)
{
	startBridge();
	const Window window = open();
	window.syncOften();
	QTest::keyClicks(window.preview, " 2");

	obs.calls.clear();
	{
		// The scope ends the limit right after Apply, so that only this save fails.
		const FileSizeLimit limit;
		window.apply();
	}

	// Neither side may act as if the save had worked: the row stays marked for another Apply, and
	// the Bridge keeps the old name.
	EXPECT_TRUE(window.preview->property("edited").toBool());
	EXPECT_EQ(bridge->currentSettings()["previewNDI"], QJsonValue("OBS Preview"));
	EXPECT_FALSE(obs.requestTypes().contains("GetSceneList")) << "a failed Apply does not refresh";
	pump(100);
	// Several syncs pass without the message; it takes the refresh below to bring it up.
	EXPECT_FALSE(window.status().contains("Cannot save Tavren settings"));

	bridge->refresh();
	pump(100);
	EXPECT_TRUE(window.status().startsWith("Cannot save Tavren settings: ")) << window.status().toStdString();
	EXPECT_EQ(window.preview->text(), "OBS Preview 2");
}

TEST_F(SettingsWindowTest, DirectRoutingListsTheDiscoveryStatus)
{
	startBridge({{"videoRouting", "direct"}});
	// The routing comes from the saved settings, not from the combo box, so the status has to be
	// right as soon as the window opens.
	const Window window = open();
	EXPECT_TRUE(window.status().contains("Install DistroAV and the NDI runtime, then restart OBS"));
}

TEST_F(SettingsWindowTest, WindowGoesWithTheBridge)
{
	startBridge();
	const Window window = open();
	QPointer<SettingsDialog> dialog(window.dialog);
	// Destroys the Bridge with its window still open. The dialog must go too, or it would outlive
	// the Bridge it works on.
	bridge.reset();
	EXPECT_TRUE(dialog.isNull());
}

TEST_F(SettingsWindowTest, DirectRoutingListsEachSourcesMonitoringError)
{
	// Both exist before the Bridge starts. Only Deck gets a filter, one with the monitor's name
	// but of another kind, so one source has an error to list and the other none.
	TestSource cam("Cam"), deck("Deck");
	deck.addMonitorFilter("other_filter", "Multiview-deck", true);
	startBridge({{"videoRouting", "direct"}});
	const Window window = open();
	EXPECT_TRUE(window.status().contains("Deck: Another filter uses the Tavren monitor name"))
		<< window.status().toStdString();
	EXPECT_FALSE(window.status().contains("Cam:"));
}
