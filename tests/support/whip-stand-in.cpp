/*
 * Registers a service type and an output type with libobs that can be listed and configured but
 * carry no media. Their instance data is a dummy int, made on creation and deleted by the shared
 * destroy callback. Registering the service first asks libobs whether the type exists, while the
 * output is registered without such a check.
 */
#include "whip-stand-in.h"

#include <obs-module.h>

namespace {

void *createNothing(obs_data_t *, obs_service_t *)
{
	// libobs treats a null result from create as a failure, so even an empty instance needs a real
	// pointer.
	return new int(0);
}

void destroyNothing(void *data)
{
	delete static_cast<int *>(data);
}

} // namespace

bool hasServiceType(const char *type)
{
	// A type without a get_properties callback would give null here too and count as unknown.
	obs_properties_t *properties = obs_get_service_properties(type);
	obs_properties_destroy(properties);
	return properties != nullptr;
}

void registerWhipService()
{
	if (hasServiceType("whip_custom"))
		return;
	obs_service_info info = {};
	info.id = "whip_custom";
	info.get_name = [](void *) { return "WHIP"; };
	info.create = createNothing;
	info.destroy = destroyNothing;
	info.get_properties = [](void *) {
		obs_properties_t *properties = obs_properties_create();
		obs_properties_add_text(properties, "server", "Server", OBS_TEXT_DEFAULT);
		obs_properties_add_text(properties, "bearer_token", "Bearer token", OBS_TEXT_PASSWORD);
		return properties;
	};
#if LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(29, 1, 0)
	info.get_protocol = [](void *) { return "WHIP"; };
	info.get_output_type = [](void *) { return "whip_output"; };
#endif
	obs_register_service(&info);
}

void registerWhipOutput()
{
#if LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(29, 1, 0)
	obs_output_info info = {};
	info.id = "whip_output";
	info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE;
	info.get_name = [](void *) { return "WHIP Output"; };
	info.create = [](obs_data_t *, obs_output_t *) -> void * { return new int(0); };
	info.destroy = destroyNothing;
	// Returning false tells libobs that the output did not start.
	info.start = [](void *) { return false; };
	info.stop = [](void *, uint64_t) {};
	info.encoded_packet = [](void *, encoder_packet *) {};
	info.encoded_video_codecs = "h264";
	info.encoded_audio_codecs = "aac;opus";
	info.protocols = "WHIP";
	obs_register_output(&info);
#endif
}
