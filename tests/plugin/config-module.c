/* An empty OBS module named like the plug-in: opening it gives the tests a
   module whose configuration folder is the plug-in's own. */
#include <obs-module.h>

OBS_DECLARE_MODULE()

bool obs_module_load(void)
{
	return true;
}
