/*
 * Builds real settings dialogs and checks them from outside, through their layouts, named child
 * widgets and pixels. One test walks the layout tree from the outer frame down to the last item,
 * and others feed in status messages and connection URLs and look at what the labels then show. QR
 * codes are checked twice: module by module against the qrcodegen library, and by saving the
 * rendered window as an image that the zbarimg program reads back. Most cases set an earlier state
 * first, because the dialog has to replace its old content completely.
 */
#include "settings-dialog.h"

#include <gtest/gtest.h>

#include <qrcodegen.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// The two texts that replace the QR code: the first when there is no URL, the second when the URL
// is too long for any symbol.
const QString noAddressText = QStringLiteral("Connect this computer to the local network.");
const QString tooLongText = QStringLiteral("Use the tablet address above to connect.");

QPixmap pixmapOf(const QLabel *label)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
	return label->pixmap();
#else
	// In Qt 5 the overload without an argument returns a pointer; this tag selects the one that
	// returns a pixmap by value, as Qt 6 does. A label without a picture gives a null pixmap.
	return label->pixmap(Qt::ReturnByValue);
#endif
}

QLabel *qrLabel(const SettingsDialog &dialog)
{
	// Searches all descendants by object name, so the names are part of what the dialog promises:
	// after a rename this returns null.
	return dialog.findChild<QLabel *>(QStringLiteral("connectionQR"));
}

QLabel *statusLabel(const SettingsDialog &dialog)
{
	return dialog.findChild<QLabel *>(QStringLiteral("connectionStatus"));
}

void expectPlainLabel(const QLabel *label)
{
	ASSERT_NE(label, nullptr);
	// Plain text keeps characters such as "<" in a message from being read as markup.
	EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
	EXPECT_TRUE(label->wordWrap()) << label->text().toStdString();
	EXPECT_EQ(label->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
	EXPECT_EQ(label->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
}

// The QR label shows text, not a picture, and is no longer fixed in size.
void expectQrText(const SettingsDialog &dialog, const QString &text)
{
	const QLabel *qr = qrLabel(dialog);
	EXPECT_EQ(qr->text(), text);
	EXPECT_TRUE(pixmapOf(qr).isNull());
	// Zero and QWIDGETSIZE_MAX are the limits of a widget that was never constrained. Both must be
	// back, or the text would be squeezed into the square of the previous code.
	EXPECT_EQ(qr->minimumSize(), QSize(0, 0));
	EXPECT_EQ(qr->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

// A URL whose encoded form is exactly `length` bytes.
QUrl urlOfLength(int length)
{
	// The prefix takes 7 bytes, so length must be at least 7; a length of 10 adds three letters.
	// Lower-case letters need no percent-encoding, so the encoded size stays as counted.
	QByteArray text = "tavren:";
	text += QByteArray(length - text.size(), 'a');
	QUrl url = QUrl::fromEncoded(text);
	EXPECT_EQ(url.toEncoded(QUrl::FullyEncoded).size(), length);
	return url;
}

QUrl pairingURL(const QString &address, const QString &id, const QString &name)
{
	QUrl url(QStringLiteral("tavren://connect"), QUrl::TolerantMode);
	// The items are written in the order they are added, and the encoded URLs compared later rely
	// on address, id, name.
	QUrlQuery query;
	query.addQueryItem(QStringLiteral("address"), address);
	query.addQueryItem(QStringLiteral("id"), id);
	query.addQueryItem(QStringLiteral("name"), name);
	url.setQuery(query);
	return url;
}

// Rows like those the bridge adds, so the window is rendered as users see it.
void addExampleRows(SettingsDialog &dialog, const QString &address)
{
	// The rows are handed to the form, whose dialog becomes the parent of the widgets and deletes
	// them.
	QFormLayout *form = dialog.form();
	auto *intro = new QLabel(QStringLiteral(
		"Open Tavren on your tablet and select this computer. Everything runs inside OBS; no separate "
		"server app or OBS password is needed."));
	intro->setWordWrap(true);
	form->addRow(intro);
	auto *routing = new QComboBox;
	routing->addItem(QStringLiteral("Direct NDI"), QStringLiteral("direct"));
	routing->addItem(QStringLiteral("Through OBS (Recommended)"), QStringLiteral("server"));
	routing->setCurrentIndex(1);
	form->addRow(QStringLiteral("Video routing"), routing);
	auto *routingHelp = new QLabel(QStringLiteral(
		"Your computer sends all video previews to the tablet. Preview quality adjusts automatically to "
		"your network without changing your broadcast quality. Change video routing here or from the "
		"tablet; it applies to all connected devices."));
	routingHelp->setWordWrap(true);
	form->addRow(routingHelp);
	form->addRow(QStringLiteral("Studio Mode"), new QCheckBox(QStringLiteral("Enable Preview and Program switching")));
	auto *port = new QSpinBox;
	port->setRange(1024, 65535);
	port->setValue(4456);
	form->addRow(QStringLiteral("Connection port"), port);
	auto *addresses = new QComboBox;
	addresses->addItem(address);
	form->addRow(QStringLiteral("Tablet address"), addresses);
}

TEST(SettingsWindow, BuildsTheFixedFrame)
{
	// Declared before the dialog so that it is destroyed after it. The other way round, the owner
	// would delete a child that lives on the stack.
	QWidget owner;
	SettingsDialog dialog(QStringLiteral("1.3.0"), &owner);
	EXPECT_EQ(dialog.parentWidget(), &owner);
	EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tavren for OBS"));
	EXPECT_EQ(dialog.size(), QSize(620, 720));
	// An unlimited maximum shows that 620 by 720 is only the starting size and the user can
	// enlarge the window.
	EXPECT_EQ(dialog.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
	EXPECT_FALSE(dialog.isVisible());

	auto *outer = qobject_cast<QVBoxLayout *>(dialog.layout());
	ASSERT_NE(outer, nullptr);
	ASSERT_EQ(outer->count(), 2);
	auto *scroll = qobject_cast<QScrollArea *>(outer->itemAt(0)->widget());
	ASSERT_NE(scroll, nullptr);
	EXPECT_EQ(scroll->objectName(), QStringLiteral("settingsScroll"));
	EXPECT_TRUE(scroll->widgetResizable());
	EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);
	// The scroll area takes all additional height and the button row none, so the buttons stay in
	// view below the scrolled content.
	EXPECT_EQ(outer->stretch(0), 1);
	EXPECT_EQ(outer->itemAt(1)->widget(), dialog.buttons());
	EXPECT_EQ(outer->stretch(1), 0);
	EXPECT_EQ(dialog.buttons()->standardButtons(), QDialogButtonBox::Apply | QDialogButtonBox::Close);

	ASSERT_NE(scroll->widget(), nullptr);
	auto *column = qobject_cast<QVBoxLayout *>(scroll->widget()->layout());
	ASSERT_NE(column, nullptr);
	// From top to bottom: header, form, QR code, status, help and a closing spacer. The fixed
	// indices below depend on this count, so a mismatch ends the test here.
	ASSERT_EQ(column->count(), 6);
	EXPECT_EQ(column->sizeConstraint(), QLayout::SetMinAndMaxSize);
	EXPECT_EQ(column->spacing(), 18);
	for (int i = 0; i < column->count(); ++i)
		EXPECT_EQ(column->stretch(i), 0) << "item " << i;

	auto *header = qobject_cast<QHBoxLayout *>(column->itemAt(0)->layout());
	ASSERT_NE(header, nullptr);
	ASSERT_EQ(header->count(), 2);
	auto *title = qobject_cast<QLabel *>(header->itemAt(0)->widget());
	auto *version = qobject_cast<QLabel *>(header->itemAt(1)->widget());
	expectPlainLabel(title);
	expectPlainLabel(version);
	EXPECT_EQ(title->text(), QStringLiteral("Tavren for OBS"));
	EXPECT_TRUE(title->font().bold());
	EXPECT_DOUBLE_EQ(title->font().pointSizeF(), version->font().pointSizeF() + 3.0);
	EXPECT_EQ(header->stretch(0), 1);
	EXPECT_EQ(version->objectName(), QStringLiteral("pluginVersion"));
	EXPECT_EQ(version->text(), QStringLiteral("Version 1.3.0"));
	EXPECT_EQ(header->stretch(1), 0);
	EXPECT_EQ(header->itemAt(1)->alignment(), Qt::AlignVCenter);

	QFormLayout *form = dialog.form();
	EXPECT_EQ(column->itemAt(1)->layout(), form);
	// The form starts empty, because its rows are added later by whoever owns the dialog.
	EXPECT_EQ(form->rowCount(), 0);
	EXPECT_EQ(form->rowWrapPolicy(), QFormLayout::WrapLongRows);
	EXPECT_EQ(form->fieldGrowthPolicy(), QFormLayout::AllNonFixedFieldsGrow);
	EXPECT_EQ(form->verticalSpacing(), 12);

	QLabel *qr = qrLabel(dialog);
	ASSERT_NE(qr, nullptr);
	EXPECT_EQ(column->itemAt(2)->widget(), qr);
	EXPECT_EQ(column->itemAt(2)->alignment(), Qt::AlignHCenter);
	EXPECT_EQ(qr->alignment(), Qt::AlignCenter);
	EXPECT_EQ(qr->textFormat(), Qt::PlainText);
	EXPECT_EQ(qr->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
	EXPECT_EQ(qr->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
	EXPECT_TRUE(qr->text().isEmpty());
	EXPECT_TRUE(pixmapOf(qr).isNull());

	QLabel *status = statusLabel(dialog);
	EXPECT_EQ(column->itemAt(3)->widget(), status);
	expectPlainLabel(status);
	// isHidden() and not isVisible(): the dialog is not shown yet, so isVisible() would be false
	// for every child and prove nothing.
	EXPECT_TRUE(status->isHidden());
	EXPECT_TRUE(status->text().isEmpty());
	EXPECT_EQ(status->textInteractionFlags(), Qt::TextSelectableByMouse);

	auto *help = qobject_cast<QLabel *>(column->itemAt(4)->widget());
	expectPlainLabel(help);
	EXPECT_EQ(help->objectName(), QStringLiteral("networkHelp"));
	EXPECT_EQ(help->text(),
		  QString::fromUtf8("Keep the computer and tablet on the same network. If they cannot connect, allow "
				    "OBS in System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 Local Network "
				    "and through the Mac firewall. You can also scan the QR code or enter the tablet "
				    "address manually."));
	// The arrows are written above as three UTF-8 bytes each. Counting them as single characters
	// confirms that the bytes were decoded and not shown one by one.
	EXPECT_EQ(help->text().count(QChar(0x2192)), 2);

	EXPECT_NE(column->itemAt(5)->spacerItem(), nullptr);
}

TEST(SettingsWindow, ListsEachStatusMessageOnce)
{
	struct Case {
		const char *what;
		QStringList messages;
		QString shown;
	};
	// Texts are trimmed before they are compared: "\tB\n" equals the earlier "B" and is dropped,
	// which leaves "B" and "A" in their first order. Letter case is kept and makes texts
	// different.
	const Case cases[] = {
		{"trimmed, repeated and empty texts",
		 {QStringLiteral("  Port 4456 is in use.  "), QStringLiteral("Port 4456 is in use."), QString(),
		  QStringLiteral("NDI discovery ready")},
		 QStringLiteral("Port 4456 is in use.\nNDI discovery ready")},
		{"first occurrence keeps its place",
		 {QStringLiteral("B"), QStringLiteral("A"), QStringLiteral("\tB\n")},
		 QStringLiteral("B\nA")},
		{"letter case differs", {QStringLiteral("Error"), QStringLiteral("error")}, QStringLiteral("Error\nerror")},
		{"blank texts only", {QString(), QStringLiteral("   "), QStringLiteral("\n\t")}, QString()},
		{"no messages", {}, QString()},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		SettingsDialog dialog(QStringLiteral("1.3.0"), nullptr);
		// Shows another message first, so each case also checks that the old text is gone. For the
		// empty cases the label must be cleared and hidden again.
		dialog.setStatusMessages({QStringLiteral("An earlier problem")});
		dialog.setStatusMessages(c.messages);
		EXPECT_EQ(statusLabel(dialog)->text(), c.shown);
		EXPECT_EQ(statusLabel(dialog)->isHidden(), c.shown.isEmpty());
	}
}

// Every pixel against the QR library's own modules: 4 × 4 pixels per module
// inside a 16-pixel white border.
TEST(SettingsWindow, DrawsTheQrCodeAtFourPixelsPerModule)
{
	struct Case {
		int urlBytes;
		// A symbol of version v has 17 + 4v modules on a side. Version 1 has 21, so 4 × 21 + 2 ×
		// 16 = 116 pixels; version 40 has 177, which gives 740.
		int side;
	};
	// Versions 1, 7 (107 to 122 bytes), 8 and 40, the largest.
	const Case cases[] = {{10, 116}, {107, 212}, {122, 212}, {123, 228}, {2331, 740}};
	// One dialog serves all sizes, so each code must also replace the fixed size left by the one
	// before.
	SettingsDialog dialog(QStringLiteral("1.3.0"), nullptr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.urlBytes);
		const QUrl url = urlOfLength(c.urlBytes);
		dialog.setConnectionURL(url);
		const QLabel *qr = qrLabel(dialog);
		EXPECT_TRUE(qr->text().isEmpty());
		EXPECT_EQ(qr->minimumSize(), QSize(c.side, c.side));
		EXPECT_EQ(qr->maximumSize(), QSize(c.side, c.side));
		// RGB32 pixels read back fully opaque, like the values qRgb() makes, so the comparison
		// below can be exact.
		const QImage image = pixmapOf(qr).toImage().convertToFormat(QImage::Format_RGB32);
		ASSERT_EQ(image.size(), QSize(c.side, c.side));

		// The expected code must use the same error correction level as the dialog, since another
		// level can change the version and the modules.
		const auto code = qrcodegen::QrCode::encodeText(url.toEncoded().constData(), qrcodegen::QrCode::Ecc::MEDIUM);
		ASSERT_EQ(4 * code.getSize() + 32, c.side);
		int wrong = 0;
		for (int y = 0; y < c.side; ++y) {
			for (int x = 0; x < c.side; ++x) {
				const int mx = (x - 16) / 4, my = (y - 16) / 4;
				// The checks for x and y are needed because integer division rounds toward zero: x
				// = 15 gives (15 - 16) / 4 = 0 and would pass for the first module. On the far
				// side, x = 100 in version 1 gives module 21, which is already border.
				const bool dark = x >= 16 && y >= 16 && mx < code.getSize() && my < code.getSize() &&
						  code.getModule(mx, my);
				// Adds up the differences instead of testing each pixel on its own; the largest
				// image has 547,600 of them and would flood the output.
				wrong += image.pixel(x, y) != (dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
			}
		}
		EXPECT_EQ(wrong, 0);
	}
}

TEST(SettingsWindow, ShowsATextWhenThereIsNoQrCode)
{
	SettingsDialog dialog(QStringLiteral("1.3.0"), nullptr);
	// A code comes first, so the text has to remove both the picture and the fixed size.
	dialog.setConnectionURL(urlOfLength(60));
	dialog.setConnectionURL(QUrl());
	expectQrText(dialog, noAddressText);

	// One byte more than a version 40 symbol holds at level M.
	dialog.setConnectionURL(urlOfLength(60));
	dialog.setConnectionURL(urlOfLength(2332));
	expectQrText(dialog, tooLongText);

	// The way back: after a text, a short URL must bring back the picture and its fixed size.
	dialog.setConnectionURL(urlOfLength(10));
	EXPECT_EQ(qrLabel(dialog)->size(), QSize(116, 116));
}

// The window as a whole is rendered and its QR code read back by zbarimg.
TEST(SettingsWindow, QrCodeScansAsThePairingUrl)
{
	struct Case {
		QString name;
		QByteArray encoded;
	};
	const QString id = QStringLiteral("5f0c2a8e-3b7d-4c1e-9a6f-2d8b7e4c1a90");
	const Case cases[] = {
		{QStringLiteral("My Mac"),
		 "tavren://connect?address=http://10.77.0.1:4456&id=5f0c2a8e-3b7d-4c1e-9a6f-2d8b7e4c1a90&name=My%20Mac"},
		{QString::fromUtf8("Anna\xE2\x80\x99s MacBook Pro"),
		 "tavren://connect?address=http://10.77.0.1:4456&id=5f0c2a8e-3b7d-4c1e-9a6f-2d8b7e4c1a90"
		 "&name=Anna%E2%80%99s%20MacBook%20Pro"},
	};
	int index = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.encoded.constData());
		const QString address = QStringLiteral("http://10.77.0.1:4456");
		const QUrl url = pairingURL(address, id, c.name);
		// Settles the encoding before anything is drawn, so a wrong scan below points at the
		// rendering and not at the URL.
		ASSERT_EQ(url.toEncoded(QUrl::FullyEncoded), c.encoded);

		SettingsDialog dialog(QStringLiteral("1.3.0"), nullptr);
		addExampleRows(dialog, address);
		dialog.setConnectionURL(url);
		dialog.setStatusMessages({QStringLiteral("Install DistroAV and the NDI runtime, then restart OBS")});
		dialog.show();
		// Waits until the window system has exposed the window, so that the layout is in place
		// before it is captured.
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
		// The folder is a string literal supplied by the build and joined to the file name at
		// compile time. The images are numbered from 1 and stay there after the test.
		const QString file = QStringLiteral(TAVREN_RENDER_FOLDER "/settings-window-%1.png").arg(++index);
		ASSERT_TRUE(dialog.grab().save(file));

		QProcess zbar;
		// "--raw" leaves out the symbol type in front of the data, and "-q" the summary, so the
		// output is just the decoded text.
		zbar.start(QStringLiteral(TAVREN_ZBARIMG), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
		// Also false when the program cannot be started, hence the hint about the package.
		ASSERT_TRUE(zbar.waitForFinished(30000))
			<< "zbarimg (package zbar-tools) did not run: " << zbar.errorString().toStdString();
		EXPECT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
		// zbarimg ends each decoded symbol with a newline. An exact match therefore also means
		// that exactly one code was found in the window.
		EXPECT_EQ(zbar.readAllStandardOutput(), c.encoded + '\n');
	}
}

} // namespace
