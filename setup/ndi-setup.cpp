#include "ndi-setup.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryFile>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

using Phase = NDISetupFlow::Phase;

const char *const initialStatus =
	"Finish and close the Tavren installer. Optional NDI setup will continue automatically. Keep OBS closed.";
const char *const quitOBSFirst = "Quit OBS, then click Try again.";
const char *const downloadFailed = "The download failed. Check your internet connection and click Try again.";
const char *const obsBundle = "com.obsproject.obs-studio";
const char *const installerBundle = "com.apple.installer";

[[noreturn]] void systemFailure(const QString &text)
{
	throw std::runtime_error(text.toStdString());
}

QString describe(const std::exception &error)
{
	return QString::fromUtf8(error.what());
}

QByteArray readWhole(const QString &path)
{
	// Checked first, since Qt warns on standard error when it is asked to open no file.
	if (path.isEmpty())
		systemFailure(QStringLiteral("Could not read “”: No file name specified."));
	QFile file(path);
	QByteArray content;
	if (file.open(QIODevice::ReadOnly))
		content = file.readAll();
	if (file.error() != QFileDevice::NoError)
		systemFailure(QStringLiteral("Could not read “%1”: %2.").arg(path, file.errorString()));
	return content;
}

struct ToolRun {
	bool succeeded;
	QString output;
};

// Runs one of the platform's tools with its standard output and standard error
// in one stream, the way its messages are meant to be read together.
ToolRun runTool(const QString &program, const QStringList &arguments)
{
	QProcess tool;
	tool.setProgram(program);
	tool.setArguments(arguments);
	tool.setProcessChannelMode(QProcess::MergedChannels);
	tool.setStandardInputFile(QProcess::nullDevice());
	tool.start(QIODevice::ReadOnly);
	if (!tool.waitForStarted(-1))
		systemFailure(QStringLiteral("Could not start %1: %2.").arg(program, tool.errorString()));
	tool.waitForFinished(-1);
	const bool succeeded = tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
	return {succeeded, QString::fromUtf8(tool.readAll())};
}

QString member(const QJsonObject &entry, const char *key, int index)
{
	const QString name = QString::fromLatin1(key);
	if (!entry.contains(name))
		systemFailure(QStringLiteral("The package manifest is not valid: entry %1 has no \"%2\".").arg(index + 1).arg(name));
	const QJsonValue value = entry.value(name);
	if (!value.isString())
		systemFailure(QStringLiteral("The package manifest is not valid: \"%1\" of entry %2 is not a string.")
				      .arg(name)
				      .arg(index + 1));
	return value.toString();
}

// The download is moved to its folder under this name, which therefore must
// not lead out of that folder or name the folder itself.
bool isPlainFileName(const QString &name)
{
	return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
	       !name.contains(QLatin1Char('/'));
}

VendorPackage decodePackage(const QJsonValue &value, int index)
{
	if (!value.isObject())
		systemFailure(QStringLiteral("The package manifest is not valid: entry %1 is not an object.").arg(index + 1));
	const QJsonObject entry = value.toObject();
	VendorPackage package;
	package.name = member(entry, "name", index);
	package.version = member(entry, "version", index);
	package.url = QUrl(member(entry, "url", index), QUrl::StrictMode);
	if (!package.url.isValid())
		systemFailure(QStringLiteral("The package manifest is not valid: \"url\" of entry %1 is not a URL.").arg(index + 1));
	package.filename = member(entry, "filename", index);
	if (!isPlainFileName(package.filename))
		systemFailure(QStringLiteral("The package manifest is not valid: \"filename\" of entry %1 is not a file "
					     "name without folders.")
				      .arg(index + 1));
	package.sha256 = member(entry, "sha256", index);
	package.team = member(entry, "team", index);
	return package;
}

bool isDigit(QChar c)
{
	return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Compares the runs of digits that start at i and j by value and moves both past them.
int compareNumbers(const QString &left, int &i, const QString &right, int &j)
{
	auto run = [](const QString &text, int &at) {
		while (at < text.size() && text[at] == QLatin1Char('0') && at + 1 < text.size() && isDigit(text[at + 1]))
			++at;
		const int start = at;
		while (at < text.size() && isDigit(text[at]))
			++at;
		return text.mid(start, at - start);
	};
	const QString a = run(left, i);
	const QString b = run(right, j);
	if (a.size() != b.size())
		return a.size() < b.size() ? -1 : 1;
	const int order = a.compare(b);
	return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Why a finished download cannot be used, or nothing when it can.
QString transferProblem(const QNetworkReply &reply)
{
	const QVariant code = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
	const bool unexpectedStatus = code.isValid() && code.toInt() != 200;
	const bool downToPlainHTTP = reply.error() == QNetworkReply::InsecureRedirectError;
	if (reply.error() != QNetworkReply::NoError && !unexpectedStatus && !downToPlainHTTP)
		return reply.errorString();
	if (!code.isValid() || unexpectedStatus || downToPlainHTTP || reply.url().scheme() != QLatin1String("https"))
		return QString::fromUtf8(downloadFailed);
	return QString();
}

// Makes folder for its owner only; returns 0 or the system's error number.
int makePrivateFolder(const QString &folder)
{
	const QByteArray name = QFile::encodeName(folder);
	if (::mkdir(name.constData(), 0700) != 0 || ::chmod(name.constData(), 0700) != 0)
		return errno;
	return 0;
}

// Makes folder, and the missing folders above it, each for its owner only. A
// folder above that exists already is fine, also when another copy of the app
// has just made it; folder itself must be new unless existingIsFine. The
// creation is the check, so two copies never race between checking and making.
void createPrivateFolder(const QString &folder, bool existingIsFine)
{
	int error = makePrivateFolder(folder);
	const QString parent = QFileInfo(folder).absolutePath();
	if (error == ENOENT && parent != folder) {
		createPrivateFolder(parent, true);
		error = makePrivateFolder(folder);
	}
	if (error != 0 && !(error == EEXIST && existingIsFine))
		systemFailure(QStringLiteral("Could not create the folder “%1”: %2.")
				      .arg(folder, QString::fromLocal8Bit(std::strerror(error))));
}

// Checks a finished download and moves it into a new folder of its own in the
// download cache; returns where it now is.
QString keepVerified(const QString &downloaded, const VendorPackage &package, const SetupSystem &system)
{
	verify(downloaded, package, system);
	const QString folder = makeDownloadFolder(system);
	QFile file(downloaded);
	const QString target = folder + QLatin1Char('/') + package.filename;
	if (!file.rename(target))
		systemFailure(QStringLiteral("Could not move the download to “%1”: %2.").arg(target, file.errorString()));
	return target;
}

// Asks the application to quit the way the platform's quit command does, so the
// quit guard can refuse.
void requestTermination()
{
	QEvent quit(QEvent::Quit);
	QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
}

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

void makeSecondary(QLabel *view)
{
	QPalette palette = view->palette();
	QColor colour = palette.color(QPalette::WindowText);
	colour.setAlphaF(0.55);
	palette.setColor(QPalette::WindowText, colour);
	view->setPalette(palette);
}

QList<VendorPackage> windowManifest(const SetupSystem &system)
{
	QList<VendorPackage> packages = loadManifest(system);
	if (packages.size() < 2)
		systemFailure(QStringLiteral("The package manifest must list the NDI Runtime and DistroAV installers."));
	return packages;
}

void writeLine(std::FILE *stream, const QString &text)
{
	const QByteArray line = text.toUtf8() + '\n';
	std::fwrite(line.constData(), 1, size_t(line.size()), stream);
	std::fflush(stream);
}

int verifyPackages(const QStringList &arguments, const SetupSystem &system)
{
	try {
		const QList<VendorPackage> packages = loadManifest(system);
		if (arguments.size() != packages.size() + 2)
			throw SetupError::invalid(QStringLiteral("Supply both official installer paths."));
		for (int i = 0; i < packages.size(); ++i) {
			const VendorPackage &package = packages[i];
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

SetupError SetupError::invalid(const QString &message)
{
	return SetupError(message.toStdString());
}

QList<VendorPackage> decodeManifest(const QByteArray &json)
{
	QJsonParseError parseError;
	const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
	if (parseError.error != QJsonParseError::NoError)
		systemFailure(QStringLiteral("The package manifest is not valid JSON: %1 at offset %2.")
				      .arg(parseError.errorString())
				      .arg(parseError.offset));
	if (!document.isArray())
		systemFailure(QStringLiteral("The package manifest is not valid: it is not a JSON array."));
	const QJsonArray entries = document.array();
	QList<VendorPackage> packages;
	for (int i = 0; i < entries.size(); ++i)
		packages.append(decodePackage(entries[i], i));
	return packages;
}

QList<VendorPackage> loadManifest(const SetupSystem &system)
{
	if (!QFileInfo::exists(system.manifest))
		systemFailure(QStringLiteral("The package manifest “%1” is missing.").arg(system.manifest));
	return decodeManifest(readWhole(system.manifest));
}

void verify(const QString &file, const VendorPackage &package, const SetupSystem &system)
{
	const QByteArray content = readWhole(file);
	const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
	if (digest != package.sha256)
		throw SetupError::invalid(QStringLiteral("The download could not be verified. Please try again."));
	const ToolRun check = runTool(system.pkgutil(), {QStringLiteral("--check-signature"), file});
	if (!check.succeeded || !check.output.contains(QLatin1Char('(') + package.team + QLatin1Char(')')))
		throw SetupError::invalid(QStringLiteral("The ") + package.name +
					  QStringLiteral(" installer does not have the expected Apple developer signature."));
}

QString makeDownloadFolder(const SetupSystem &system)
{
	const QString folder = system.downloadCache() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
	createPrivateFolder(QDir::cleanPath(folder), false);
	return folder;
}

int compareVersions(const QString &left, const QString &right)
{
	int i = 0;
	int j = 0;
	while (i < left.size() && j < right.size()) {
		if (isDigit(left[i]) && isDigit(right[j])) {
			if (const int order = compareNumbers(left, i, right, j))
				return order;
		} else if (left[i] != right[j]) {
			return left[i] < right[j] ? -1 : 1;
		} else {
			++i;
			++j;
		}
	}
	return int(i < left.size()) - int(j < right.size());
}

bool installedVersion(const QString &file, const QString &key, const QString &minimum)
{
	QFile input(file);
	if (!input.open(QIODevice::ReadOnly))
		return false;
	const QByteArray data = input.readAll();
	plist_t root = nullptr;
	if (!data.isEmpty())
		plist_from_memory(data.constData(), uint32_t(data.size()), &root);
	if (!root)
		return false;
	const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
	if (plist_get_node_type(root) != PLIST_DICT)
		return false;
	const plist_t value = plist_dict_get_item(root, key.toUtf8().constData());
	if (!value || plist_get_node_type(value) != PLIST_STRING)
		return false;
	char *text = nullptr;
	plist_get_string_val(value, &text);
	const QString installed = QString::fromUtf8(text);
	std::free(text);
	return compareVersions(installed, minimum) >= 0;
}

void NDISetupFlow::poll(bool installerRunning, bool runtimeReady, bool distroReady)
{
	if (installerRunning || (phase != Phase::waiting && phase != Phase::runtimeInstaller))
		return;
	if (!runtimeReady)
		phase = phase == Phase::waiting ? Phase::downloadingRuntime : Phase::failed;
	else
		phase = distroReady ? Phase::complete : Phase::downloadingDistroAV;
}

void NDISetupFlow::runtimeOpened()
{
	if (phase == Phase::downloadingRuntime)
		phase = Phase::runtimeInstaller;
}

void NDISetupFlow::distroDownloaded()
{
	if (phase == Phase::downloadingDistroAV)
		phase = Phase::installingDistroAV;
}

void NDISetupFlow::distroFinished(bool success, bool installed)
{
	if (phase == Phase::installingDistroAV)
		phase = success && installed ? Phase::complete : Phase::failed;
}

void NDISetupFlow::fail()
{
	phase = Phase::failed;
}

void NDISetupFlow::retry()
{
	if (phase == Phase::failed)
		phase = Phase::waiting;
}

Setup::Setup(SetupSystem &system_, const QStringList &arguments)
	: system(system_),
	  packages(windowManifest(system_)),
	  window(std::make_unique<QWidget>()),
	  status(label(QString::fromUtf8(initialStatus), 13, QFont::Normal, true)),
	  progress(new QProgressBar(window.get())),
	  action(new QPushButton(QStringLiteral("Try again"), window.get())),
	  preview(arguments.contains(QStringLiteral("--preview")))
{
	status->setParent(window.get());
}

Setup::~Setup()
{
	// A download still under way must not report into a half-destroyed object.
	for (QNetworkReply *reply : network.findChildren<QNetworkReply *>())
		disconnect(reply, nullptr, this, nullptr);
}

void Setup::launch()
{
	window->setWindowTitle(QStringLiteral("Tavren for OBS · Optional NDI Setup"));
	window->setFixedSize(590, 350);
	window->installEventFilter(this);
	QCoreApplication::instance()->installEventFilter(this);

	auto *root = new QVBoxLayout(window.get());
	root->setContentsMargins(28, 28, 28, 24);
	root->setSpacing(18);

	auto *header = new QHBoxLayout;
	header->setSpacing(14);
	const QPixmap icon(system.icon);
	if (!icon.isNull()) {
		auto *image = new QLabel;
		image->setFixedSize(48, 48);
		image->setPixmap(icon.scaled(image->size() * window->devicePixelRatioF(), Qt::KeepAspectRatio,
					     Qt::SmoothTransformation));
		header->addWidget(image);
		QApplication::setWindowIcon(QIcon(icon));
	}
	header->addWidget(label(QStringLiteral("Tavren for OBS"), 23, QFont::Bold, false));
	header->addStretch();
	root->addLayout(header);

	root->addWidget(label(QStringLiteral("Installing optional DistroAV + NDI® support"), 15, QFont::Medium, true));

	makeSecondary(status);
	root->addWidget(status);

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
	action->hide();
	buttons->addWidget(action);
	buttons->addStretch();
	root->addLayout(buttons);
	// The content keeps its natural height and may end above the bottom margin.
	root->addStretch();

	if (const QScreen *screen = window->screen())
		window->move(screen->availableGeometry().center() - window->rect().center());
	window->show();
	window->raise();
	window->activateWindow();

	if (!preview) {
		timer = new QTimer(this);
		connect(timer, &QTimer::timeout, this, [this] { poll(); });
		timer->start(1000);
	}
}

void Setup::poll()
{
	if (closed || (flow.phase != Phase::waiting && flow.phase != Phase::runtimeInstaller))
		return;
	if (obsRunning()) {
		status->setText(QStringLiteral("Quit OBS to continue. Setup will resume automatically; it will not stop "
					       "your stream or recording."));
		return;
	}
	const Phase before = flow.phase;
	const bool installer = installerRunning();
	const bool runtime = runtimeReady();
	const bool distro = distroReady();
	flow.poll(installer, runtime, distro);
	if (flow.phase == before)
		return;
	switch (flow.phase) {
	case Phase::downloadingRuntime:
		download(packages[0], [this](const QString &file) { openRuntime(file); });
		break;
	case Phase::downloadingDistroAV:
		download(packages[1], [this](const QString &file) { installDistro(file); });
		break;
	case Phase::complete:
		completed();
		break;
	case Phase::failed:
		failed(QStringLiteral("NDI Runtime was not installed. Click Try again to resume setup."));
		break;
	default:
		break;
	}
}

bool Setup::obsRunning() const
{
	const QList<RunningApplication> applications = system.runningApplications();
	for (const RunningApplication &application : applications)
		if (application.bundleIdentifier == QLatin1String(obsBundle) ||
		    application.localizedName == QLatin1String("OBS"))
			return true;
	return false;
}

bool Setup::installerRunning() const
{
	if (runtimeInstaller)
		return !system.hasTerminated(*runtimeInstaller);
	const QList<RunningApplication> applications = system.runningApplications();
	for (const RunningApplication &application : applications)
		if (application.bundleIdentifier == QLatin1String(installerBundle))
			return true;
	return false;
}

bool Setup::runtimeReady() const
{
	return QFileInfo::exists(system.runtimeLibrary()) &&
	       installedVersion(system.runtimeReceipt(), QStringLiteral("PackageVersion"), packages[0].version);
}

bool Setup::distroReady() const
{
	const QString bundle = system.distroBundle();
	return QFileInfo::exists(bundle + QStringLiteral("/Contents/MacOS/distroav")) &&
	       installedVersion(bundle + QStringLiteral("/Contents/Info.plist"),
				QStringLiteral("CFBundleShortVersionString"), packages[1].version);
}

void Setup::download(const VendorPackage &package, std::function<void(const QString &file)> completion)
{
	status->setText(QStringLiteral("Downloading and verifying ") + package.name + QLatin1Char(' ') +
			package.version + QStringLiteral("…"));
	auto body = std::make_shared<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/tavren-download-XXXXXX"));
	if (!body->open()) {
		failed(body->errorString());
		return;
	}
	QNetworkRequest request(package.url);
	request.setSslConfiguration(system.tls);
	// Redirects are followed up to Qt's hop limit, but never from HTTPS down to
	// plain HTTP; where the download ends up must be HTTPS.
	request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
	QNetworkReply *reply = network.get(request);
	connect(reply, &QNetworkReply::readyRead, this, [reply, body] { body->write(reply->readAll()); });
	connect(reply, &QNetworkReply::finished, this, [this, reply, body, package, completion] {
		reply->deleteLater();
		body->write(reply->readAll());
		QString problem = transferProblem(*reply);
		if (problem.isEmpty() && (body->error() != QFileDevice::NoError || !body->flush()))
			problem = body->errorString();
		if (!problem.isEmpty()) {
			body->remove();
			failed(problem);
			return;
		}
		body->close();
		body->setAutoRemove(false);
		const QString downloaded = body->fileName();
		work.start([this, downloaded, package, completion] {
			try {
				const QString kept = keepVerified(downloaded, package, system);
				QMetaObject::invokeMethod(this, [completion, kept] { completion(kept); }, Qt::QueuedConnection);
			} catch (const std::exception &error) {
				QFile::remove(downloaded);
				failLater(error);
			}
		});
	});
}

void Setup::failLater(const std::exception &error)
{
	const QString message = describe(error);
	QMetaObject::invokeMethod(this, [this, message] { failed(message); }, Qt::QueuedConnection);
}

void Setup::openRuntime(const QString &file)
{
	if (closed)
		return;
	if (obsRunning()) {
		failed(QString::fromUtf8(quitOBSFirst));
		return;
	}
	status->setText(QStringLiteral("Finish Apple’s NDI Runtime installer, including its license and permission "
				       "prompts, then close it. DistroAV will install automatically next."));
	QString error;
	const qint64 pid = system.openApplication(system.installerApp(), file, error);
	if (!error.isEmpty()) {
		failed(error);
	} else if (pid) {
		runtimeInstaller = pid;
		flow.runtimeOpened();
	} else {
		failed(QStringLiteral("Could not open Apple’s Installer. Click Try again."));
	}
}

void Setup::installDistro(const QString &file)
{
	if (closed)
		return;
	if (obsRunning()) {
		failed(QString::fromUtf8(quitOBSFirst));
		return;
	}
	flow.distroDownloaded();
	status->setText(QStringLiteral("Installing DistroAV for your Mac user account…"));
	work.start([this, file] {
		try {
			const ToolRun run = runTool(system.installer(), {QStringLiteral("-pkg"), file, QStringLiteral("-target"),
									  QStringLiteral("CurrentUserHomeDirectory")});
			QMetaObject::invokeMethod(
				this,
				[this, run] {
					flow.distroFinished(run.succeeded, distroReady());
					if (flow.phase == Phase::complete)
						completed();
					else
						failed(QStringLiteral("DistroAV could not finish installing. ") +
						       run.output.trimmed());
				},
				Qt::QueuedConnection);
		} catch (const std::exception &error) {
			failLater(error);
		}
	});
}

void Setup::completed()
{
	status->setText(QStringLiteral("Tavren, DistroAV and NDI Runtime are ready. You can now reopen OBS and choose "
				       "Tools → Tavren."));
	progress->hide();
	action->setText(QStringLiteral("Done"));
	action->show();
}

void Setup::failed(const QString &message)
{
	flow.fail();
	status->setText(message);
	progress->hide();
	action->setText(QStringLiteral("Try again"));
	action->show();
}

void Setup::retryOrClose()
{
	if (flow.phase == Phase::complete) {
		requestTermination();
		return;
	}
	flow.retry();
	runtimeInstaller.reset();
	action->hide();
	progress->show();
	poll();
}

void Setup::aboutNDI()
{
	system.openUrl(QUrl(QStringLiteral("https://ndi.video/")));
}

bool Setup::eventFilter(QObject *watched, QEvent *event)
{
	const bool installing = flow.phase == Phase::installingDistroAV;
	if (watched == window.get() && event->type() == QEvent::Close) {
		// The program ends soon after, through a quit that is still queued:
		// a step starting in between would hold it there without a window.
		if (!installing) {
			closed = true;
			return false;
		}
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
	quit->setMenuRole(QAction::QuitRole);
	QObject::connect(quit, &QAction::triggered, setup.get(), [] { requestTermination(); });
	// Where the menu bar is not global, the window carries the quit shortcut itself.
	setup->window->addAction(quit);

	setup->launch();
	application.exec();
	return 0;
}
