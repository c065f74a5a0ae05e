// The setup app's core: the package manifest, package verification, installed
// versions and the setup flow's state machine.
#include "ndi-setup-internal.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <plist/plist.h>

#include <cstdlib>

namespace {

using Phase = NDISetupFlow::Phase;

QByteArray readWhole(const QString &path)
{
	// Checked first, since Qt warns on standard error when it is asked to open no file.
	if (path.isEmpty())
		systemFailure(QStringLiteral("Could not read “”: No file name specified."));
	QFile file(path);
	QByteArray content;
	if (file.open(QIODevice::ReadOnly))
		content = file.readAll();
	// One check covers a failed open and a failed read. An empty file is no error and gives empty
	// content.
	if (file.error() != QFileDevice::NoError)
		systemFailure(QStringLiteral("Could not read “%1”: %2.").arg(path, file.errorString()));
	return content;
}

// index counts from 0 but messages count from 1, so index 0 is reported as entry 1. An absent key
// and a value of the wrong type get different messages.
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
	// Strict parsing rejects a malformed address instead of repairing it, so the mistake is
	// reported here and not as a failed download later.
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
	// Accepts ASCII digits alone; QChar::isDigit() would also accept digits of other scripts,
	// which the comparison by character code below does not expect.
	return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Compares the runs of digits that start at i and j by value and moves both past them.
int compareNumbers(const QString &left, int &i, const QString &right, int &j)
{
	auto run = [](const QString &text, int &at) {
		// Skips leading zeros but keeps the last digit, so "007" becomes "7" and "000" becomes
		// "0".
		while (at < text.size() && text[at] == QLatin1Char('0') && at + 1 < text.size() && isDigit(text[at + 1]))
			++at;
		const int start = at;
		while (at < text.size() && isDigit(text[at]))
			++at;
		return text.mid(start, at - start);
	};
	const QString a = run(left, i);
	const QString b = run(right, j);
	// Without leading zeros the longer run is the larger number: "10" beats "9" by length alone.
	// Runs of equal length compare digit by digit. Nothing is converted to an integer, so long
	// runs cannot overflow.
	if (a.size() != b.size())
		return a.size() < b.size() ? -1 : 1;
	const int order = a.compare(b);
	return order < 0 ? -1 : order > 0 ? 1 : 0;
}

} // namespace

[[noreturn]] void systemFailure(const QString &text)
{
	throw std::runtime_error(text.toStdString());
}

QString describe(const std::exception &error)
{
	// The message was stored as UTF-8 by toStdString(), so it is decoded the same way.
	return QString::fromUtf8(error.what());
}

// Blocks its thread until the tool exits, so the window application calls it from the pool. A tool
// that cannot start throws, while one that fails is reported through succeeded.
ToolRun runTool(const QString &program, const QStringList &arguments)
{
	QProcess tool;
	tool.setProgram(program);
	tool.setArguments(arguments);
	tool.setProcessChannelMode(QProcess::MergedChannels);
	// A tool that asks for input reads end of file instead of waiting for an answer that cannot
	// come.
	tool.setStandardInputFile(QProcess::nullDevice());
	tool.start(QIODevice::ReadOnly);
	if (!tool.waitForStarted(-1))
		systemFailure(QStringLiteral("Could not start %1: %2.").arg(program, tool.errorString()));
	tool.waitForFinished(-1);
	// The exit code means something just after a normal exit, so a crash is ruled out as well.
	const bool succeeded = tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
	return {succeeded, QString::fromUtf8(tool.readAll())};
}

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
	// A single bad entry throws and rejects the whole manifest. The order of the entries is kept,
	// as callers pick packages by position.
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
	// The digest is checked first, so pkgutil is not started for a damaged download.
	const QByteArray content = readWhole(file);
	const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
	// toHex() gives lowercase and the comparison is case-sensitive, so the manifest must hold the
	// digest in lowercase.
	if (digest != package.sha256)
		throw SetupError::invalid(QStringLiteral("The download could not be verified. Please try again."));
	const ToolRun check = runTool(system.pkgutil(), {QStringLiteral("--check-signature"), file});
	// The parentheses are part of the search, so the team cannot match inside a longer identifier.
	// A successful exit alone is not enough, because another team's valid signature would pass
	// too.
	if (!check.succeeded || !check.output.contains(QLatin1Char('(') + package.team + QLatin1Char(')')))
		throw SetupError::invalid(QStringLiteral("The ") + package.name +
					  QStringLiteral(" installer does not have the expected Apple developer signature."));
}

int compareVersions(const QString &left, const QString &right)
{
	// Each side has its own position because equal numbers can differ in length: "1.05" and "1.5"
	// compare equal, with i at 4 and j at 3. For "6.1.10" and "6.1.9" the first parts match, then
	// 10 beats 9 and the result is 1.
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
	// When one side runs out, the one with text left ranks higher: "6.1" against "6.1.0" gives -1,
	// and "6.1.0-beta" ranks above "6.1.0".
	return int(i < left.size()) - int(j < right.size());
}

// libplist 2.3 added an out argument for the format it found; the setup app
// builds against both forms.
static plist_t parsePropertyList(const QByteArray &data)
{
	// Stays null when the data cannot be parsed, which the caller tests for.
	plist_t root = nullptr;
#ifdef TAVREN_PLIST_REPORTS_FORMAT
	plist_from_memory(data.constData(), uint32_t(data.size()), &root, nullptr);
#else
	plist_from_memory(data.constData(), uint32_t(data.size()), &root);
#endif
	return root;
}

// A missing, unreadable or malformed file counts as not installed and gives false, not an error,
// so the flow goes on to download the package.
bool installedVersion(const QString &file, const QString &key, const QString &minimum)
{
	QFile input(file);
	if (!input.open(QIODevice::ReadOnly))
		return false;
	const QByteArray data = input.readAll();
	const plist_t root = data.isEmpty() ? nullptr : parsePropertyList(data);
	if (!root)
		return false;
	// Frees the whole tree on every return below. The value looked up next belongs to that tree
	// and must not be freed separately.
	const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
	if (plist_get_node_type(root) != PLIST_DICT)
		return false;
	const plist_t value = plist_dict_get_item(root, key.toUtf8().constData());
	if (!value || plist_get_node_type(value) != PLIST_STRING)
		return false;
	char *text = nullptr;
	// libplist hands out a newly allocated copy of the string, which the caller has to free.
	plist_get_string_val(value, &text);
	const QString installed = QString::fromUtf8(text);
	std::free(text);
	return compareVersions(installed, minimum) >= 0;
}

void NDISetupFlow::poll(bool installerRunning, bool runtimeReady, bool distroReady)
{
	// The flow does not judge the result while an installer is open, because the runtime may be
	// only partly in place.
	if (installerRunning || (phase != Phase::waiting && phase != Phase::runtimeInstaller))
		return;
	// A missing runtime has two meanings: from waiting it has yet to be downloaded, but after its
	// installer has closed the installation did not go through. With both parts present, the first
	// poll goes from waiting straight to complete.
	if (!runtimeReady)
		phase = phase == Phase::waiting ? Phase::downloadingRuntime : Phase::failed;
	else
		phase = distroReady ? Phase::complete : Phase::downloadingDistroAV;
}

void NDISetupFlow::runtimeOpened()
{
	// Like the two methods below, it does nothing in an unexpected phase, so a late callback
	// cannot pull a failed flow back into progress.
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
	// Leaves other phases alone, so a stray call cannot restart a step that is still running.
	if (phase == Phase::failed)
		phase = Phase::waiting;
}
