// The video service: the multiview picture, the monitor pictures beside it
// and the feeds they show, and which picture a video action goes to.

#include "multiview-internal.h"

#include "video-peer.h"

using multiview::fail;
using multiview::str;

// Owns the pictures and decides which of them a video action reaches. A "videoOpen" goes to the
// main multiview, or with a quality to a monitor picture that is found or created by key; other
// actions go to the picture that holds the named session. A one-second timer ticks the pictures,
// closes the connections they let go of and drops monitors left without sessions. New feeds or
// another mode stop everything first, so tablets have to open their sessions again.
class Multiview::Impl {
public:
	void configure(bool serverMode, const QJsonArray &feeds, bool studioMode);
	QJsonObject command(const QJsonObject &command);
	void tickFeeds();
	void stop();

	bool serverMode = false;
	bool studio = false;
	// Refuses only "videoOpen"; actions on sessions are still passed on.
	bool profileChanging = false;
	QJsonArray feeds;
	std::vector<std::string> addresses;
	// The multiview, reached by every "videoOpen" without a quality.
	Picture main;
	// Pictures for a quality of their own, by monitorKey().
	std::map<QString, std::unique_ptr<Picture>> monitors;

private:
	using Monitor = std::map<QString, std::unique_ptr<Picture>>::iterator;
	Monitor monitorFor(const QJsonObject &command);
	Picture &sessionPicture(const QString &id);
};

void Multiview::Impl::configure(bool serverMode_, const QJsonArray &feeds_, bool studioMode)
{
	// Equal settings leave running sessions alone; a change of studio mode only swaps what the
	// pictures show.
	if (serverMode != serverMode_ || feeds != feeds_) {
		stop();
		serverMode = serverMode_;
		feeds = feeds_;
		main.setFeeds(serverMode, feeds);
		// Computed now, so description() gives the new size and tiles before any video starts.
		main.geometry();
	}

	studio = studioMode;
	main.follow(studio);
	for (auto &entry : monitors)
		entry.second->follow(studio);
}

// The monitor picture a "videoOpen" with a quality asks for, created when it
// is new.
Multiview::Impl::Monitor Multiview::Impl::monitorFor(const QJsonObject &command)
{
	const QJsonObject request = command.value("quality").toObject();
	tavren::MonitorQuality quality;
	quality.resolution = str(request, "resolution").toStdString();
	quality.adaptive = request.value("adaptive").toBool(true);
	// "adaptive" must be present as a real boolean: the default of true above does not let a
	// missing value through.
	if (!tavren::validMonitorQuality(quality) || !request.value("adaptive").isBool())
		fail("Invalid monitor quality settings");

	const bool balanced = quality.resolution == "balanced";
	// An empty name makes the picture a multiview, so "balanced" ignores the requested monitor and
	// gets the key "/balanced/auto" or "/balanced/fixed".
	const QString monitor = balanced ? QString() : str(command, "monitor");
	if (!balanced && monitor.isEmpty())
		fail("Choose a video monitor");
	bool known = monitor.isEmpty() || monitor == QLatin1String("program") || monitor == QLatin1String("preview");
	for (const QJsonValue &feed : feeds)
		known = known || feed.toObject().value("id").toString() == monitor;
	if (!known)
		fail("This video source is no longer available");

	const QString key = tavren::monitorKey(monitor, quality);
	// Tablets that ask for the same monitor and quality share one picture, and so one encoder.
	auto found = monitors.find(key);
	if (found != monitors.end())
		return found;
	if (monitors.size() >= multiview::maxMonitors)
		fail("Too many high-quality previews. Use Balanced quality or fewer visible feeds.");
	auto picture = std::make_unique<Picture>(monitor, quality);
	picture->setFeeds(true, feeds);
	picture->follow(studio);
	return monitors.emplace(key, std::move(picture)).first;
}

Picture &Multiview::Impl::sessionPicture(const QString &id)
{
	for (auto &entry : monitors) {
		if (entry.second->hasSession(id))
			return *entry.second;
	}
	// An unknown id also ends here, and the main picture then refuses it as an ended session.
	return main;
}

QJsonObject Multiview::Impl::command(const QJsonObject &command)
{
	if (!serverMode)
		fail("Select Through OBS in Tavren settings");

	if (str(command, "action") != QLatin1String("videoOpen"))
		return sessionPicture(str(command, "session")).command(command);
	if (profileChanging)
		fail("OBS video is unavailable");
	if (!command.contains("quality"))
		return main.open(addresses);

	const Monitor found = monitorFor(command);
	try {
		return found->second->open(addresses);
	} catch (...) {
		// Drops a picture that was created for this request or has nobody left; one that still
		// serves other tablets stays.
		if (!found->second->hasSessions())
			monitors.erase(found);
		throw;
	}
}

void Multiview::Impl::tickFeeds()
{
	// Declared first and so destroyed last: freed memory is handed back once, after the pictures
	// and connections are gone.
	StoppedPictures stopped;
	Picture::Leaving leaving;
	main.tick(leaving, stopped);
	for (auto it = monitors.begin(); it != monitors.end();) {
		Picture &picture = *it->second;
		// An encoder keeps the size it started with. Ending the sessions makes the tick below stop
		// the video and the picture is erased, so the next open measures the source anew.
		if (picture.sourceSizeChanged())
			picture.endSessions(leaving);
		picture.tick(leaving, stopped);
		if (!picture.hasSessions())
			it = monitors.erase(it);
		else
			++it;
	}
	VideoPeer::closeTogether(leaving);
}

void Multiview::Impl::stop()
{
	StoppedPictures stopped;
	Picture::Leaving leaving;
	// Sessions are gathered from all pictures before closing, so their connections end in one call
	// rather than picture by picture.
	main.endSessions(leaving);
	for (auto &entry : monitors)
		entry.second->endSessions(leaving);
	VideoPeer::closeTogether(leaving);
	main.stop(stopped);
	for (auto &entry : monitors)
		entry.second->stop(stopped);
	monitors.clear();
}

// --- The façade --------------------------------------------------------------

Multiview::Multiview(QObject *parent) : QObject(parent), impl(std::make_unique<Impl>())
{
	QObject::connect(&tickTimer, &QTimer::timeout, this, [this] { impl->tickFeeds(); });
	tickTimer.start(1000);
}

Multiview::~Multiview()
{
	stop();
}

void Multiview::configure(bool serverMode, const QJsonArray &sources, bool studioMode)
{
	QJsonArray feeds;
	for (const QJsonValue &source : sources)
		feeds.append(QJsonObject{{"id", source.toObject().value("id")}});
	impl->configure(serverMode, feeds, studioMode);
}

void Multiview::setAddresses(const QStringList &addresses)
{
	impl->addresses.clear();
	for (const QString &address : addresses)
		impl->addresses.push_back(address.toStdString());
}

QJsonObject Multiview::description() const
{
	return impl->main.description();
}

QJsonObject Multiview::command(const QJsonObject &command)
{
	return impl->command(command);
}

void Multiview::stop()
{
	impl->stop();
}

void Multiview::setProfileChanging(bool changing)
{
	// Set before stopping, so new pictures are refused from here on. Passing false only lifts that
	// refusal and restarts nothing.
	impl->profileChanging = changing;
	if (changing)
		impl->stop();
}
