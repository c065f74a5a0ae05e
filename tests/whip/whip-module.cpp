// Test-only OBS module in place of OBS's WHIP module, which Debian's OBS
// leaves out: the "whip_custom" service and an output for the protocol
// "WHIP", so OBS 30's Settings window offers WHIP. Never installed with the
// plug-in; end-to-end tests install it into OBS (e2e::whipStandInPath()).

#include "whip-stand-in.h"

#include <obs-module.h>

OBS_DECLARE_MODULE()

bool obs_module_load(void)
{
	registerWhipOutput();
	registerWhipService();
	return true;
}
