/*
 * Builds the settings window once, in the constructor: a scrolling column of header, empty form,
 * QR code, status and help text above a button row that stays in view. The owner adds its rows
 * through form() and reaches the buttons through buttons(). After that, setConnectionURL and
 * setStatusMessages only rewrite their own label, so they can be called repeatedly and in either
 * order.
 */
#include "settings-dialog.h"

#include <qrcodegen.hpp>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

namespace {

// Pixels per QR module, and the white border around the symbol (4 modules,
// the quiet zone that scanners need).
constexpr int moduleSize = 4;
constexpr int quietZone = 4 * moduleSize;

// Plain text format keeps Qt from guessing that a message or version holding "<" is rich text and
// rendering it as markup.
QLabel *plainLabel(const QString &text)
{
	auto *label = new QLabel(text);
	label->setTextFormat(Qt::PlainText);
	label->setWordWrap(true);
	label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
	return label;
}

// Throws the QR library's exception when the text fits no symbol.
QImage qrImage(const QByteArray &text)
{
	const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(text.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
	const int n = code.getSize();
	// Both borders are included: a 25-module symbol gives 4 * 25 + 2 * 16 = 132 pixels a side.
	QImage image(moduleSize * n + 2 * quietZone, moduleSize * n + 2 * quietZone, QImage::Format_RGB32);
	// A new QImage has uninitialized pixels; the fill also supplies the light modules and the
	// quiet zone, as only dark modules are painted below.
	image.fill(Qt::white);
	QPainter painter(&image);
	for (int y = 0; y < n; ++y)
		for (int x = 0; x < n; ++x)
			if (code.getModule(x, y))
				painter.fillRect(quietZone + moduleSize * x, quietZone + moduleSize * y, moduleSize,
						 moduleSize, QColor(0, 0, 0));
	return image;
}

} // namespace

SettingsDialog::SettingsDialog(const QString &version, QWidget *parent) : QDialog(parent)
{
	setWindowTitle(QStringLiteral("Tavren for OBS"));
	resize(620, 720);

	auto *layout = new QVBoxLayout(this);
	auto *scroll = new QScrollArea;
	scroll->setObjectName(QStringLiteral("settingsScroll"));
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	layout->addWidget(scroll, 1);
	buttonBox = new QDialogButtonBox(QDialogButtonBox::Apply | QDialogButtonBox::Close);
	layout->addWidget(buttonBox, 0);

	auto *content = new QWidget;
	auto *contentLayout = new QVBoxLayout(content);
	// Holds the content between its layout's minimum and maximum size, so a low window scrolls
	// instead of squeezing the rows.
	contentLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
	contentLayout->setSpacing(18);

	auto *header = new QHBoxLayout;
	QLabel *title = plainLabel(QStringLiteral("Tavren for OBS"));
	QFont titleFont = title->font();
	titleFont.setPointSizeF(titleFont.pointSizeF() + 3.0);
	titleFont.setBold(true);
	title->setFont(titleFont);
	header->addWidget(title, 1);
	QLabel *versionLabel = plainLabel(QStringLiteral("Version ") + version);
	versionLabel->setObjectName(QStringLiteral("pluginVersion"));
	header->addWidget(versionLabel, 0, Qt::AlignVCenter);
	contentLayout->addLayout(header, 0);

	formLayout = new QFormLayout;
	formLayout->setRowWrapPolicy(QFormLayout::WrapLongRows);
	formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
	formLayout->setVerticalSpacing(12);
	contentLayout->addLayout(formLayout, 0);

	connectionQR = new QLabel;
	connectionQR->setObjectName(QStringLiteral("connectionQR"));
	connectionQR->setAlignment(Qt::AlignCenter);
	connectionQR->setTextFormat(Qt::PlainText);
	connectionQR->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
	contentLayout->addWidget(connectionQR, 0, Qt::AlignHCenter);

	connectionStatus = plainLabel(QString());
	connectionStatus->setObjectName(QStringLiteral("connectionStatus"));
	connectionStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
	connectionStatus->hide();
	contentLayout->addWidget(connectionStatus, 0);

	QLabel *help = plainLabel(QStringLiteral(
		"Keep the computer and tablet on the same network. If they cannot connect, allow OBS in "
		"System Settings \u2192 Privacy & Security \u2192 Local Network and through the Mac firewall. "
		"You can also scan the QR code or enter the tablet address manually."));
	help->setObjectName(QStringLiteral("networkHelp"));
	contentLayout->addWidget(help, 0);
	contentLayout->addStretch(0);

	// Set last: a scroll area needs the widget's layout to be in place first. It also takes
	// ownership of the content.
	scroll->setWidget(content);
}

SettingsDialog::~SettingsDialog() = default;

QFormLayout *SettingsDialog::form() const
{
	return formLayout;
}

QDialogButtonBox *SettingsDialog::buttons() const
{
	return buttonBox;
}

void SettingsDialog::setConnectionURL(const QUrl &url)
{
	connectionQR->clear();
	// Undoes the setFixedSize of an earlier QR code; otherwise a sentence would be confined to the
	// old code's square.
	connectionQR->setMinimumSize(0, 0);
	connectionQR->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
	if (url.isEmpty()) {
		connectionQR->setText(QStringLiteral("Connect this computer to the local network."));
		return;
	}
	try {
		const QImage image = qrImage(url.toEncoded(QUrl::FullyEncoded));
		connectionQR->setPixmap(QPixmap::fromImage(image));
		// The label must not get smaller than the image, since cropping the border or any modules
		// would make the code unreadable.
		connectionQR->setFixedSize(image.size());
	} catch (const std::exception &) {
		// The label was cleared above and the pixmap is set only after encoding succeeds, so no
		// code for an earlier URL stays visible.
		connectionQR->setText(QStringLiteral("Use the tablet address above to connect."));
	}
}

void SettingsDialog::setStatusMessages(const QStringList &messages)
{
	QStringList shown;
	for (const QString &message : messages) {
		const QString trimmed = message.trimmed();
		// Repeats are compared after trimming and the first one keeps its place: " A ", "", "A",
		// "B" becomes "A" and "B" on two lines.
		if (!trimmed.isEmpty() && !shown.contains(trimmed))
			shown += trimmed;
	}
	connectionStatus->setText(shown.join(QLatin1Char('\n')));
	connectionStatus->setVisible(!shown.isEmpty());
}
