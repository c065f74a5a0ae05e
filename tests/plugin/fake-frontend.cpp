/*
 * Answers OBS frontend calls from one process-wide model that tests set up and inspect. Results
 * follow the real calls' ownership: sources carry an added reference and strings come from
 * libobs's allocator, so callers release them as they would in OBS.
 */
#include "fake-frontend.h"

#include <obs-frontend-api.h>

#include <QVariant>

StandInWindow::StandInWindow()
{
	auto *slider = new QSlider(Qt::Horizontal, &window);
	slider->setRange(0, 1023);
	slider->setProperty("themeID", QStringLiteral("tBarSlider"));
	tbar = slider;
	// Other sliders of the window, as OBS has its volume sliders.
	(new QSlider(Qt::Vertical, &window))->setRange(0, 4096);
}

FakeFrontend &FakeFrontend::instance()
{
	static FakeFrontend frontend;
	return frontend;
}

void FakeFrontend::reset()
{
	*this = FakeFrontend();
}

obs_source_t *FakeFrontend::addTransition(const char *kind, const char *name)
{
	// Drops the creation reference on return; the list keeps its own. The returned pointer is
	// therefore borrowed and valid only while something such as the list holds the transition.
	OBSSourceAutoRelease created = obs_source_create_private(kind, name, nullptr);
	if (!created)
		return nullptr;
	transitions.emplace_back(created.Get());
	if (!current)
		current = created.Get();
	return created.Get();
}

namespace {

FakeFrontend &fake()
{
	return FakeFrontend::instance();
}

char *copy(const QString &text)
{
	return bstrdup(text.toUtf8().constData());
}

// Counts a call made at the wrong time without blocking it, so the position or release is still
// recorded.
void tbarCall()
{
	if (!fake().studioMode)
		++fake().callsOutsideStudioMode;
}

} // namespace

extern "C" {

void *obs_frontend_get_main_window(void)
{
	return fake().mainWindow.data();
}

bool obs_frontend_preview_program_mode_active(void)
{
	return fake().studioMode;
}

void obs_frontend_get_transitions(struct obs_frontend_source_list *sources)
{
	for (const OBSSource &each : fake().transitions) {
		// Each entry needs its own reference, because freeing the source list releases every
		// entry.
		obs_source_t *held = obs_source_get_ref(each);
		da_push_back(sources->sources, &held);
	}
}

obs_source_t *obs_frontend_get_current_transition(void)
{
	return obs_source_get_ref(fake().current);
}

void obs_frontend_set_current_transition(obs_source_t *transition)
{
	fake().current = transition;
}

int obs_frontend_get_transition_duration(void)
{
	return fake().duration;
}

void obs_frontend_set_tbar_position(int position)
{
	tbarCall();
	fake().tbarPositions.append(position);
}

void obs_frontend_release_tbar(void)
{
	tbarCall();
	++fake().releases;
}

char *obs_frontend_get_current_profile(void)
{
	return copy(fake().profile);
}

char *obs_frontend_get_current_scene_collection(void)
{
	return copy(fake().collection);
}

} // extern "C"
