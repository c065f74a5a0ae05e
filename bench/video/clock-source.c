/* A test-only OBS source for the video benchmark: each time OBS renders it,
 * it draws the low 32 bits of the wall clock in milliseconds as an 8 × 4
 * grid of black and white cells (most significant bit top left), so a page
 * that shows the picture can read back when the frame was rendered. With
 * the setting "still" it keeps showing the time at which it was set, for
 * measurements of a picture that does not change; with "noise" it shows
 * fresh random noise each frame instead, a picture that no encoder rate
 * suffices for. */

#include <obs-module.h>
#include <util/threading.h>

#include <time.h>

OBS_DECLARE_MODULE()

#define CLOCK_WIDTH 1280
#define CLOCK_HEIGHT 720
#define COLUMNS 8
#define ROWS 4
#define NOISE_WIDTH 320
#define NOISE_HEIGHT 180

static const char *clock_name(void *unused)
{
	(void)unused;
	return "Tavren benchmark clock";
}

struct clock {
	/* 0 while the clock runs, else the shown time plus one (so that 0
	 * stays free); written by OBS's settings updates, read by rendering. */
	volatile long still;
	volatile bool noise;
	/* Used by rendering only: the noise, and the frame it was made for. */
	gs_texture_t *texture;
	uint64_t frame;
	uint32_t seed;
	uint32_t pixels[NOISE_WIDTH * NOISE_HEIGHT];
};

static uint32_t clock_now(void)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return (uint32_t)((uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000);
}

static void clock_update(void *data, obs_data_t *settings)
{
	struct clock *clock = data;
	os_atomic_set_long(&clock->still, obs_data_get_bool(settings, "still") ? (long)clock_now() + 1 : 0);
	os_atomic_set_bool(&clock->noise, obs_data_get_bool(settings, "noise"));
}

static void *clock_create(obs_data_t *settings, obs_source_t *source)
{
	(void)source;
	struct clock *clock = bzalloc(sizeof(struct clock));
	clock->seed = 2463534242u;
	clock_update(clock, settings);
	return clock;
}

static void clock_destroy(void *data)
{
	struct clock *clock = data;
	if (clock->texture) {
		obs_enter_graphics();
		gs_texture_destroy(clock->texture);
		obs_leave_graphics();
	}
	bfree(clock);
}

/* Every view that shows the source in one frame shows the same noise. */
static void clock_render_noise(struct clock *clock)
{
	const uint64_t frame = obs_get_video_frame_time();
	if (!clock->texture)
		clock->texture = gs_texture_create(NOISE_WIDTH, NOISE_HEIGHT, GS_BGRA, 1, NULL, GS_DYNAMIC);
	if (clock->frame != frame) {
		clock->frame = frame;
		for (size_t i = 0; i < NOISE_WIDTH * NOISE_HEIGHT; i++) {
			clock->seed ^= clock->seed << 13;
			clock->seed ^= clock->seed >> 17;
			clock->seed ^= clock->seed << 5;
			clock->pixels[i] = clock->seed | 0xff000000u;
		}
		gs_texture_set_image(clock->texture, (const uint8_t *)clock->pixels, NOISE_WIDTH * 4, false);
	}
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_technique_t *technique = gs_effect_get_technique(effect, "Draw");
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), clock->texture);
	gs_technique_begin(technique);
	gs_technique_begin_pass(technique, 0);
	gs_draw_sprite(clock->texture, 0, CLOCK_WIDTH, CLOCK_HEIGHT);
	gs_technique_end_pass(technique);
	gs_technique_end(technique);
}

static uint32_t clock_width(void *data)
{
	(void)data;
	return CLOCK_WIDTH;
}

static uint32_t clock_height(void *data)
{
	(void)data;
	return CLOCK_HEIGHT;
}

static void clock_render(void *data, gs_effect_t *unused)
{
	(void)unused;
	struct clock *clock = data;
	if (os_atomic_load_bool(&clock->noise)) {
		clock_render_noise(clock);
		return;
	}
	const long still = os_atomic_load_long(&clock->still);
	const uint32_t ms = still ? (uint32_t)(still - 1) : clock_now();

	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	gs_eparam_t *colour = gs_effect_get_param_by_name(solid, "color");
	gs_technique_t *technique = gs_effect_get_technique(solid, "Solid");
	const float cellWidth = (float)CLOCK_WIDTH / COLUMNS;
	const float cellHeight = (float)CLOCK_HEIGHT / ROWS;

	gs_technique_begin(technique);
	gs_technique_begin_pass(technique, 0);
	for (int bit = 0; bit < COLUMNS * ROWS; bit++) {
		const float level = (ms >> (31 - bit)) & 1 ? 1.0f : 0.0f;
		struct vec4 value;
		vec4_set(&value, level, level, level, 1.0f);
		gs_effect_set_vec4(colour, &value);
		gs_matrix_push();
		gs_matrix_translate3f((float)(bit % COLUMNS) * cellWidth, (float)(bit / COLUMNS) * cellHeight, 0.0f);
		gs_draw_sprite(NULL, 0, (uint32_t)cellWidth, (uint32_t)cellHeight);
		gs_matrix_pop();
	}
	gs_technique_end_pass(technique);
	gs_technique_end(technique);
}

bool obs_module_load(void)
{
	struct obs_source_info info = {0};
	info.id = "tavren_clock_source";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = clock_name;
	info.create = clock_create;
	info.update = clock_update;
	info.destroy = clock_destroy;
	info.get_width = clock_width;
	info.get_height = clock_height;
	info.video_render = clock_render;
	obs_register_source(&info);
	return true;
}
