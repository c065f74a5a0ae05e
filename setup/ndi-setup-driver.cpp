// The setup driver: the poll, its probes and the download, Installer and
// DistroAV installation steps.
#include "ndi-setup-internal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

using Phase = NDISetupFlow::Phase;

const char *const quitOBSFirst = "Quit OBS, then click Try again.";
const char *const downloadFailed = "The download failed. Check your internet connection and click Try again.";
const char *const obsBundle = "com.obsproject.obs-studio";
const char *const installerBundle = "com.apple.installer";

// Why a finished download cannot be used, or nothing when it can.
QString transferProblem(const QNetworkReply &reply)
{
	// The attribute is invalid when no HTTP response arrived, so a missing status and a wrong one
	// are told apart.
	const QVariant code = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
	const bool unexpectedStatus = code.isValid() && code.toInt() != 200;
	const bool downToPlainHTTP = reply.error() == QNetworkReply::InsecureRedirectError;
	// Qt's own text is shown for transport errors such as a lost connection. A status like 404
	// also sets error(), but gets the general message below instead.
	if (reply.error() != QNetworkReply::NoError && !unexpectedStatus && !downToPlainHTTP)
		return reply.errorString();
	// After redirects, url() is the final address, not the requested one.
	if (!code.isValid() || unexpectedStatus || downToPlainHTTP || reply.url().scheme() != QLatin1String("https"))
		return QString::fromUtf8(downloadFailed);
	return QString();
}

// Makes folder for its owner only; returns 0 or the system's error number.
int makePrivateFolder(const QString &folder)
{
	// The umask can take bits away from the mkdir mode, so chmod sets exactly 0700. An existing
	// folder already fails at mkdir and keeps its permissions.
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
	// ENOENT means a folder above is missing. For /a/b/c with just /a present, c fails, the
	// recursive call makes b, and c is tried again. The root is its own parent, which ends the
	// climb.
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
	// Throws before anything is moved, so on failure the file is still at its old path, where the
	// caller deletes it.
	verify(downloaded, package, system);
	const QString folder = makeDownloadFolder(system);
	QFile file(downloaded);
	const QString target = folder + QLatin1Char('/') + package.filename;
	// QFile::rename copies and deletes when the two folders are on different file systems, and
	// does not overwrite an existing target.
	if (!file.rename(target))
		systemFailure(QStringLiteral("Could not move the download to “%1”: %2.").arg(target, file.errorString()));
	return target;
}

} // namespace

QString makeDownloadFolder(const SetupSystem &system)
{
	// A random name gives every attempt a fresh folder, which is why createPrivateFolder() can
	// insist that the last folder is new.
	const QString folder = system.downloadCache() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
	createPrivateFolder(QDir::cleanPath(folder), false);
	return folder;
}

// Called by the timer and directly by retryOrClose(). Just two phases wait for something outside
// the app; the others move on through callbacks from the download or the DistroAV installation.
void Setup::poll()
{
	if (closed || (flow.phase != Phase::waiting && flow.phase != Phase::runtimeInstaller))
		return;
	// The phase stays as it is while OBS runs, so a later tick picks up at the same point.
	if (obsRunning()) {
		status->setText(QStringLiteral("Quit OBS to continue. Setup will resume automatically; it will not stop "
					       "your stream or recording."));
		return;
	}
	// A step starts on the change of phase, not on the phase itself; otherwise every tick would
	// start it again.
	const Phase before = flow.phase;
	const bool installer = installerRunning();
	const bool runtime = runtimeReady();
	const bool distro = distroReady();
	flow.poll(installer, runtime, distro);
	if (flow.phase == before)
		return;
	switch (flow.phase) {
	case Phase::downloadingRuntime:
		// Entry 0 of the manifest is the runtime and entry 1 is DistroAV; windowManifest() has
		// made sure that both exist.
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
	// Once openRuntime() has stored a process id, that process alone counts. Before that, any
	// running Apple Installer, such as the one installing Tavren, holds the setup back.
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
	// The receipt can stay behind after the library is deleted, so the library itself must exist
	// too.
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

// The reply is streamed into a temporary file, the finished handler checks the transfer, and a
// pool thread verifies and moves the file. A failure at any of these stages ends in failed().
void Setup::download(const VendorPackage &package, std::function<void(const QString &file)> completion)
{
	status->setText(QStringLiteral("Downloading and verifying ") + package.name + QLatin1Char(' ') +
			package.version + QStringLiteral("…"));
	// Both lambdas share the file, so it outlives this method, and it is deleted with its last
	// owner until auto-remove is switched off.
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
		// The reply is still emitting its signal here, so it must not be deleted directly.
		reply->deleteLater();
		body->write(reply->readAll());
		QString problem = transferProblem(*reply);
		// The writes above are not checked one by one; error() remembers a failed one, and flush()
		// brings out failures of data still buffered, such as a full disk.
		if (problem.isEmpty() && (body->error() != QFileDevice::NoError || !body->flush()))
			problem = body->errorString();
		if (!problem.isEmpty()) {
			body->remove();
			failed(problem);
			return;
		}
		body->close();
		// The pool thread works on the file by name after body is gone. From here keepVerified()
		// moves it or the catch block deletes it.
		body->setAutoRemove(false);
		const QString downloaded = body->fileName();
		// Hashing the file and waiting for pkgutil would freeze the window on the main thread.
		// Exceptions must be caught inside the task, as the pool does not pass them on.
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
	// The text is copied now because error no longer exists when the queued call runs.
	const QString message = describe(error);
	QMetaObject::invokeMethod(this, [this, message] { failed(message); }, Qt::QueuedConnection);
}

bool Setup::mayStartStep()
{
	if (closed)
		return false;
	// Asked again because poll() does not watch for OBS during a download, so it may have been
	// opened meanwhile.
	const bool obs = obsRunning();
	if (obs)
		failed(QString::fromUtf8(quitOBSFirst));
	return !obs;
}

void Setup::openRuntime(const QString &file)
{
	if (!mayStartStep())
		return;
	status->setText(QStringLiteral("Finish Apple’s NDI Runtime installer, including its license and permission "
				       "prompts, then close it. DistroAV will install automatically next."));
	QString error;
	const qint64 pid = system.openApplication(system.installerApp(), file, error);
	// There are three outcomes: an error text, a process id, or neither, which gets the general
	// message.
	if (!error.isEmpty()) {
		failed(error);
	} else if (pid) {
		// With the id stored and the phase changed, poll() resumes and waits for this process to
		// end before it looks for the runtime.
		runtimeInstaller = pid;
		flow.runtimeOpened();
	} else {
		failed(QStringLiteral("Could not open Apple’s Installer. Click Try again."));
	}
}

void Setup::installDistro(const QString &file)
{
	if (!mayStartStep())
		return;
	// The phase changes before the work is queued, so that eventFilter() refuses close and quit
	// from this point until the result is in.
	flow.distroDownloaded();
	status->setText(QStringLiteral("Installing DistroAV for your Mac user account…"));
	work.start([this, file] {
		try {
			const ToolRun run = runTool(system.installer(), {QStringLiteral("-pkg"), file, QStringLiteral("-target"),
									  QStringLiteral("CurrentUserHomeDirectory")});
			QMetaObject::invokeMethod(
				this,
				[this, run] {
					// A successful exit is not enough; the bundle must also be found in the
					// required version. Otherwise the tool's own output is shown.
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
	// Works from any phase, and leaves the flow where retry() can pick it up.
	flow.fail();
	status->setText(message);
	progress->hide();
	action->setText(QStringLiteral("Try again"));
	action->show();
}

void Setup::retryOrClose()
{
	// The same button serves as Done and Try again; the phase decides which.
	if (flow.phase == Phase::complete) {
		requestTermination();
		return;
	}
	flow.retry();
	// Forgets the last attempt's process, so that installerRunning() looks for any Apple Installer
	// again.
	runtimeInstaller.reset();
	action->hide();
	progress->show();
	// Checks at once instead of waiting for the next tick. Setup starts over from waiting, so a
	// runtime installed by now is not downloaded again.
	poll();
}
