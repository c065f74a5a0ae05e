// Test-only OBS module in place of DistroAV, which tests cannot have: its NDI
// output filter ("ndi_filter", setting "ndi_filter_ndiname") and its NDI
// input ("ndi_source", setting "ndi_source_name"). Never installed with the
// plug-in.
//
// The filter passes video through unchanged and counts how often OBS renders
// it, which is how often its source is rendered while the filter is enabled.
// The global procedure "tavren_test_ndi_frames" (in: "source", a source name;
// out: "frames") answers the sum over that source's NDI filters, or -1 when
// there is no such source or it has no NDI filter. Plug-in tests call it on
// obs_get_proc_handler(); end-to-end tests ask the test helper module
// ("ndiframes NAME").

#include <obs-module.h>

#include <atomic>
#include <cstring>

OBS_DECLARE_MODULE()

namespace {

constexpr char filterKind[] = "ndi_filter";

struct Filter {
	obs_source_t *self;
	std::atomic<long long> frames{0};
};

void *createFilter(obs_data_t *, obs_source_t *self)
{
	return new Filter{self};
}

void destroyFilter(void *data)
{
	delete static_cast<Filter *>(data);
}

void renderFilter(void *data, gs_effect_t *)
{
	auto *filter = static_cast<Filter *>(data);
	++filter->frames;
	obs_source_skip_video_filter(filter->self);
}

obs_properties_t *filterProperties(void *)
{
	obs_properties_t *properties = obs_properties_create();
	obs_properties_add_text(properties, "ndi_filter_ndiname", "NDI name", OBS_TEXT_DEFAULT);
	return properties;
}

void registerFilter()
{
	obs_source_info info = {};
	info.id = filterKind;
	info.type = OBS_SOURCE_TYPE_FILTER;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = [](void *) { return "NDI output (test stand-in)"; };
	info.create = createFilter;
	info.destroy = destroyFilter;
	info.video_render = renderFilter;
	info.get_properties = filterProperties;
	obs_register_source(&info);
}

// A grey 320 × 180 picture, enough for an input that OBS renders.
void renderInput(void *, gs_effect_t *)
{
	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	vec4 grey;
	vec4_set(&grey, 0.5f, 0.5f, 0.5f, 1.0f);
	gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &grey);
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, 320, 180);
}

obs_properties_t *inputProperties(void *)
{
	obs_properties_t *properties = obs_properties_create();
	obs_properties_add_text(properties, "ndi_source_name", "NDI source", OBS_TEXT_DEFAULT);
	return properties;
}

void registerInput()
{
	obs_source_info info = {};
	info.id = "ndi_source";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = [](void *) { return "NDI source (test stand-in)"; };
	info.create = [](obs_data_t *, obs_source_t *) -> void * { return new char; };
	info.destroy = [](void *data) { delete static_cast<char *>(data); };
	info.get_width = [](void *) -> uint32_t { return 320; };
	info.get_height = [](void *) -> uint32_t { return 180; };
	info.video_render = renderInput;
	info.get_properties = inputProperties;
	obs_register_source(&info);
}

void addFrames(obs_source_t *, obs_source_t *filter, void *param)
{
	if (std::strcmp(obs_source_get_id(filter), filterKind) != 0)
		return;
	auto *sum = static_cast<long long *>(param);
	*sum = (*sum < 0 ? 0 : *sum) + static_cast<Filter *>(obs_obj_get_data(filter))->frames.load();
}

void countFrames(void *, calldata_t *call)
{
	long long frames = -1;
	if (obs_source_t *source = obs_get_source_by_name(calldata_string(call, "source"))) {
		obs_source_enum_filters(source, addFrames, &frames);
		obs_source_release(source);
	}
	calldata_set_int(call, "frames", frames);
}

} // namespace

bool obs_module_load(void)
{
	registerFilter();
	registerInput();
	proc_handler_add(obs_get_proc_handler(), "void tavren_test_ndi_frames(in string source, out int frames)",
			 countFrames, nullptr);
	return true;
}
