/* An empty OBS module. Copied under the file names of the NDI plug-ins, it
   lets libobs report those plug-ins as loaded from a folder of the test's. */
#include <obs-module.h>

OBS_DECLARE_MODULE()

bool obs_module_load(void)
{
	return true;
}
