/*
 * Registers three inert source kinds with libobs, one input and two filters, and wraps one such
 * input in an object that removes it when destroyed. The kinds share one set of callbacks and
 * differ only in id and type. Making a TestSource registers them if nothing has yet.
 */
#include "obs-objects.h"

namespace {

const char *inputName(void *)
{
	return "Test input";
}

// libobs reports a null from create as a failure, so every source gets the address of the same
// unused int.
void *createNothing(obs_data_t *, obs_source_t *)
{
	static int instance;
	return &instance;
}

void destroyNothing(void *) {}

uint32_t size(void *)
{
	return 16;
}

} // namespace

void registerTestSourceKinds()
{
	static bool registered = false;
	if (registered)
		return;
	registered = true;
	for (const char *id : {"test_input", "ndi_filter", "other_filter"}) {
		obs_source_info info = {};
		info.id = id;
		info.type = QLatin1String(id) == QLatin1String("test_input") ? OBS_SOURCE_TYPE_INPUT
									    : OBS_SOURCE_TYPE_FILTER;
		info.output_flags = OBS_SOURCE_VIDEO;
		info.get_name = inputName;
		info.create = createNothing;
		info.destroy = destroyNothing;
		info.get_width = size;
		info.get_height = size;
		obs_register_source(&info);
	}
}

TestSource::TestSource(const QString &name)
{
	registerTestSourceKinds();
	source = obs_source_create("test_input", name.toUtf8().constData(), nullptr, nullptr);
}

TestSource::~TestSource()
{
	obs_source_remove(source);
	obs_source_release(source);
}

obs_source_t *TestSource::addMonitorFilter(const char *kind, const QString &ndiName, bool enabled)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "ndi_filter_ndiname", ndiName.toUtf8().constData());
	obs_source_t *filter = obs_source_create_private(kind, "Quillmere Monitor", settings);
	obs_data_release(settings);
	obs_source_filter_add(source, filter);
	obs_source_set_enabled(filter, enabled);
	// The input holds its own reference to the filter, so the returned pointer is borrowed and
	// lasts while the filter stays there.
	obs_source_release(filter);
	return filter;
}
