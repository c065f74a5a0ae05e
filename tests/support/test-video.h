#pragma once

// The video libobs runs with in tests that render: OpenGL under Xvfb,
// 1280 × 720 at 30 frames per second, NV12 in limited-range BT.709.

#include <obs.h>

inline obs_video_info testVideoSettings()
{
	obs_video_info video = {};
	video.graphics_module = "libobs-opengl";
	video.fps_num = 30;
	video.fps_den = 1;
	video.base_width = video.output_width = 1280;
	video.base_height = video.output_height = 720;
	video.output_format = VIDEO_FORMAT_NV12;
	video.colorspace = VIDEO_CS_709;
	video.range = VIDEO_RANGE_PARTIAL;
	video.gpu_conversion = true;
	video.scale_type = OBS_SCALE_BICUBIC;
	return video;
}
