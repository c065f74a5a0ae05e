/*
 * Builds the library and data paths from two directory constants and reports failures through
 * ASSERT macros, which return from this function only, not from its caller.
 */
#include "obs-modules.h"

#include <gtest/gtest.h>
#include <obs-module.h>

#include <string>

void loadObsModule(const char *name)
{
	obs_module_t *module = nullptr;
	const std::string file = std::string(OBS_MODULE_DIR) + "/" + name + ".so";
	const std::string data = std::string(OBS_MODULE_DATA_DIR) + "/" + name;
	ASSERT_EQ(obs_open_module(&module, file.c_str(), data.c_str()), MODULE_SUCCESS) << file;
	ASSERT_TRUE(obs_init_module(module)) << file;
}
