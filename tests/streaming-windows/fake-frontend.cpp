/*
 * Answers the OBS frontend's C calls from one shared model in the test process, so a test can
 * arrange profiles, services and output states and read back what its subject did to them. The
 * free functions reach that model through instance(), and every service lookup or store goes by
 * the name in `current`. The profile therefore has to be switched before a service is stored for
 * it. reset() has to run before the current service is read, because at() throws for a profile
 * without one.
 */
#include "fake-frontend.h"

#include <obs-frontend-api.h>

#include <cstring>

FakeFrontend &FakeFrontend::instance()
{
	static FakeFrontend frontend;
	return frontend;
}

void FakeFrontend::reset()
{
	profiles = QStringList{"Main"};
	current = "Main";
	services.clear();
	streaming = false;
	recording = false;
	refuseDuplicate = false;
	serviceSaves = 0;
	setService("rtmp_custom", R"({"server": "rtmp://127.0.0.1/live", "key": "old"})");
}

void FakeFrontend::setService(const char *type, const char *json)
{
	OBSDataAutoRelease settings = obs_data_create_from_json(json);
	OBSServiceAutoRelease service = obs_service_create(type, "tavren test service", settings, nullptr);
	// The map's OBSService takes its own reference, so the service outlives the auto-release
	// handle that created it.
	services[current] = service.Get();
}

obs_data_t *FakeFrontend::serviceSettings() const
{
	// The caller owns the returned reference and has to release it.
	return obs_service_get_settings(services.at(current));
}

namespace {

char *copy(const QString &text)
{
	return bstrdup(text.toUtf8().constData());
}

} // namespace

void *obs_frontend_get_main_window(void)
{
	return FakeFrontend::instance().mainWindow.data();
}

// One allocation holding the pointers and the texts, as OBS hands it out:
// the caller frees it with a single bfree.
char **obs_frontend_get_profiles(void)
{
	QList<QByteArray> names;
	// Starts with room for the null pointer that ends the list, which bzalloc's zeroing provides.
	// "Main" alone, with 8-byte pointers, needs 8 + 8 + 5 = 21 bytes.
	size_t size = sizeof(char *);
	for (const QString &name : FakeFrontend::instance().profiles) {
		names.append(name.toUtf8());
		size += sizeof(char *) + size_t(names.last().size()) + 1;
	}
	auto **list = static_cast<char **>(bzalloc(size));
	char *text = reinterpret_cast<char *>(list + names.size() + 1);
	for (int i = 0; i < names.size(); ++i) {
		list[i] = text;
		// The extra byte copies the null that QByteArray keeps behind its data.
		memcpy(text, names[i].constData(), size_t(names[i].size()) + 1);
		text += names[i].size() + 1;
	}
	return list;
}

char *obs_frontend_get_current_profile(void)
{
	return copy(FakeFrontend::instance().current);
}

void obs_frontend_set_current_profile(const char *profile)
{
	FakeFrontend &frontend = FakeFrontend::instance();
	if (frontend.profiles.contains(QString::fromUtf8(profile)))
		frontend.current = QString::fromUtf8(profile);
}

void obs_frontend_duplicate_profile(const char *name)
{
	FakeFrontend &frontend = FakeFrontend::instance();
	if (frontend.refuseDuplicate || frontend.profiles.contains(QString::fromUtf8(name)))
		return;
	// Read before `current` moves, because setService() files the copy under the new name.
	obs_service_t *service = frontend.services.at(frontend.current);
	OBSDataAutoRelease settings = obs_service_get_settings(service);
	const QString type = QString::fromUtf8(obs_service_get_type(service));
	frontend.profiles.append(QString::fromUtf8(name));
	frontend.current = QString::fromUtf8(name);
	frontend.setService(type.toUtf8().constData(), obs_data_get_json(settings));
}

obs_service_t *obs_frontend_get_streaming_service(void)
{
	const FakeFrontend &frontend = FakeFrontend::instance();
	const auto found = frontend.services.find(frontend.current);
	// The pointer is borrowed: the map keeps the reference.
	return found == frontend.services.end() ? nullptr : found->second.Get();
}

void obs_frontend_save_streaming_service(void)
{
	++FakeFrontend::instance().serviceSaves;
}

bool obs_frontend_streaming_active(void)
{
	return FakeFrontend::instance().streaming;
}

bool obs_frontend_recording_active(void)
{
	return FakeFrontend::instance().recording;
}

bool obs_frontend_replay_buffer_active(void)
{
	return false;
}

bool obs_frontend_virtualcam_active(void)
{
	return false;
}
