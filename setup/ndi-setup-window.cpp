// The setup window, its close and quit guards, and the program entry with the
// command-line verification mode.
#include "ndi-setup-internal.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QNetworkReply>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

using Phase = NDISetupFlow::Phase;

const char *const initialStatus =
	"Finish and close the Tavren installer. Optional NDI setup will continue automatically. Keep OBS closed.";

// The label has no parent yet; the caller or the layout it joins must provide one, which then owns
// it.
QLabel *label(const QString &text, int size, QFont::Weight weight, bool wrapping)
{
	auto *view = new QLabel(text);
	QFont font = view->font();
	font.setPixelSize(size);
	font.setWeight(weight);
	view->setFont(font);
	view->setWordWrap(wrapping);
	return view;
}

// The icon, when its picture loads (it then is the application's icon too), and the title.
QHBoxLayout *headerRow(const QString &iconPath, qreal pixelRatio)
{
	auto *header = new QHBoxLayout;
	header->setSpacing(14);
	const QPixmap icon(iconPath);
	if (!icon.isNull()) {
		auto *image = new QLabel;
		image->setFixedSize(48, 48);
		image->setPixmap(icon.scaled(image->size() * pixelRatio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
		header->addWidget(image);
		QApplication::setWindowIcon(QIcon(icon));
	}
	header->addWidget(label(QStringLiteral("Tavren for OBS"), 23, QFont::Bold, false));
	header->addStretch();
	return header;
}

void makeSecondary(QLabel *view)
{
	// Starts from the label's current text colour and changes just its opacity, so the result
	// follows a light or dark palette.
	QPalette palette = view->palette();
	QColor colour = palette.color(QPalette::WindowText);
	colour.setAlphaF(0.55);
	palette.setColor(QPalette::WindowText, colour);
	view->setPalette(palette);
}

QList<VendorPackage> windowManifest(const SetupSystem &system)
{
	QList<VendorPackage> packages = loadManifest(system);
	// poll() reads entries 0 and 1 without checking. This runs in the constructor's initialiser
	// list, so a short manifest stops the setup before a window exists.
	if (packages.size() < 2)
		systemFailure(QStringLiteral("The package manifest must list the NDI Runtime and DistroAV installers."));
	return packages;
}

void writeLine(std::FILE *stream, const QString &text)
{
	const QByteArray line = text.toUtf8() + '\n';
	std::fwrite(line.constData(), 1, size_t(line.size()), stream);
	// Flushed per line, so a finished result shows while the next package is still being checked.
	std::fflush(stream);
}

int verifyPackages(const QStringList &arguments, const SetupSystem &system)
{
	try {
		const QList<VendorPackage> packages = loadManifest(system);
		// Index 0 is the program and index 1 the option, followed by one path per package in
		// manifest order. Two packages therefore need exactly four arguments.
		if (arguments.size() != packages.size() + 2)
			throw SetupError::invalid(QStringLiteral("Supply both official installer paths."));
		for (int i = 0; i < packages.size(); ++i) {
			const VendorPackage &package = packages[i];
			// The first package that fails throws and ends the loop with exit code 1; lines for
			// earlier packages are already printed.
			verify(QFileInfo(arguments[i + 2]).absoluteFilePath(), package, system);
			writeLine(stdout, QStringLiteral("Verified ") + package.name + QLatin1Char(' ') + package.version);
		}
		return 0;
	} catch (const std::exception &error) {
		writeLine(stderr, describe(error));
		return 1;
	}
}

} // namespace

// Asks the application to quit the way the platform's quit command does, so the
// quit guard can refuse.
void requestTermination()
{
	// sendEvent() delivers the event before it returns and does not take ownership, so it can live
	// on the stack. It passes through Setup's filter on the application object first.
	QEvent quit(QEvent::Quit);
	QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
}

// Members are initialised in the order of their declaration: a bad manifest throws before any
// widget is made, and window exists before the widgets that take it as parent.
Setup::Setup(SetupSystem &system_, const QStringList &arguments)
	: system(system_),
	  packages(windowManifest(system_)),
	  window(std::make_unique<QWidget>()),
	  status(label(QString::fromUtf8(initialStatus), 13, QFont::Normal, true)),
	  progress(new QProgressBar(window.get())),
	  action(new QPushButton(QStringLiteral("Try again"), window.get())),
	  preview(arguments.contains(QStringLiteral("--preview")))
{
	// label() returns a widget without a parent; from here the window owns it, even if launch() is
	// not called.
	status->setParent(window.get());
}

Setup::~Setup()
{
	// A download still under way must not report into a half-destroyed object.
	for (QNetworkReply *reply : network.findChildren<QNetworkReply *>())
		disconnect(reply, nullptr, this, nullptr);
}

QHBoxLayout *Setup::buttonRow()
{
	auto *buttons = new QHBoxLayout;
	buttons->setSpacing(12);
	auto *about = new QPushButton(QStringLiteral("About NDI"));
	about->setFlat(true);
	QFont buttonFont = about->font();
	buttonFont.setPixelSize(13);
	about->setFont(buttonFont);
	action->setFont(buttonFont);
	connect(about, &QPushButton::clicked, this, [this] { aboutNDI(); });
	buttons->addWidget(about);
	connect(action, &QPushButton::clicked, this, [this] { retryOrClose(); });
	// Hidden until completed() or failed() gives the user something to click; retryOrClose() hides
	// it again on a new attempt.
	action->hide();
	buttons->addWidget(action);
	buttons->addStretch();
	return buttons;
}

void Setup::launch()
{
	window->setWindowTitle(QStringLiteral("Tavren for OBS · Optional NDI Setup"));
	window->setFixedSize(590, 350);
	// eventFilter() serves two objects: the window for close events and the application for quit
	// events.
	window->installEventFilter(this);
	QCoreApplication::instance()->installEventFilter(this);

	auto *root = new QVBoxLayout(window.get());
	root->setContentsMargins(28, 28, 28, 24);
	root->setSpacing(18);

	root->addLayout(headerRow(system.icon, window->devicePixelRatioF()));

	root->addWidget(label(QStringLiteral("Installing optional DistroAV + NDI® support"), 15, QFont::Medium, true));

	makeSecondary(status);
	root->addWidget(status);

	// An empty range makes the bar show activity without a percentage, since no download progress
	// is tracked.
	progress->setRange(0, 0);
	progress->setTextVisible(false);
	progress->setFixedSize(160, 8);
	root->addWidget(progress);

	QLabel *note = label(QStringLiteral("Setup downloads and verifies the official installers. Respond to Apple’s "
					    "license and permission prompts, then close Apple’s Installer. DistroAV "
					    "will install automatically afterward.\n"
					    "NDI® is a registered trademark of Vizrt NDI AB."),
			     11, QFont::Normal, true);
	makeSecondary(note);
	root->addWidget(note);

	root->addLayout(buttonRow());
	// The content keeps its natural height and may end above the bottom margin.
	root->addStretch();

	// Centres the window in the area left free by the menu bar and Dock. In a free area of 1440 by
	// 900 at the origin, (719, 449) minus (294, 174) puts the corner at (425, 275).
	if (const QScreen *screen = window->screen())
		window->move(screen->availableGeometry().center() - window->rect().center());
	window->show();
	window->raise();
	window->activateWindow();

	// Without the timer no step starts, and the action button stays hidden, so a preview just
	// shows the window.
	if (!preview) {
		timer = new QTimer(this);
		connect(timer, &QTimer::timeout, this, [this] { poll(); });
		timer->start(1000);
	}
}

void Setup::aboutNDI()
{
	system.openUrl(QUrl(QStringLiteral("https://ndi.video/")));
}

bool Setup::eventFilter(QObject *watched, QEvent *event)
{
	// In this phase a pool thread waits for the installer tool without a time limit, and
	// destroying Setup would block until it ends.
	const bool installing = flow.phase == Phase::installingDistroAV;
	if (watched == window.get() && event->type() == QEvent::Close) {
		// The program ends soon after, through a quit that is still queued:
		// a step starting in between would hold it there without a window.
		if (!installing) {
			closed = true;
			return false;
		}
		// ignore() marks the close as refused, and returning true keeps the event from reaching
		// the window.
		event->ignore();
		return true;
	}
	if (installing && watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
		system.beep();
		event->ignore();
		return true;
	}
	return false;
}

int NDISetupApp::main(int argc, char **argv, const std::function<void(SetupSystem &)> &configure)
{
	// Read before an application object exists, because the arguments decide which kind is made:
	// verification runs without a window system. The copy also keeps options that QApplication
	// removes from argv.
	QStringList arguments;
	for (int i = 0; i < argc; ++i)
		arguments.append(QFile::decodeName(argv[i]));

	if (arguments.contains(QStringLiteral("--verify-packages"))) {
		QCoreApplication application(argc, argv);
		SetupSystem system;
		if (configure)
			configure(system);
		return verifyPackages(arguments, system);
	}

	QApplication application(argc, argv);
	SetupSystem system;
	if (configure)
		configure(system);
	// Declared after system, to which Setup keeps a reference, so that Setup is destroyed first.
	std::unique_ptr<Setup> setup;
	try {
		setup = std::make_unique<Setup>(system, arguments);
	} catch (const std::exception &error) {
		writeLine(stderr, describe(error));
		return 1;
	}

	QMenuBar menuBar;
	QMenu *menu = menuBar.addMenu(QString());
	QAction *quit = menu->addAction(QStringLiteral("Quit Tavren Setup"));
	quit->setShortcut(QKeySequence::Quit);
	// On macOS this role moves the action into the application menu, so the menu it is created in
	// needs no title.
	quit->setMenuRole(QAction::QuitRole);
	QObject::connect(quit, &QAction::triggered, setup.get(), [] { requestTermination(); });
	// Where the menu bar is not global, the window carries the quit shortcut itself.
	setup->window->addAction(quit);

	setup->launch();
	application.exec();
	// Returns 0 however the setup ended; just a failure to create Setup gives 1.
	return 0;
}
