/*
 * Starts the setup program and passes its exit code on.
 */
#include "ndi-setup.h"

int main(int argc, char **argv)
{
	return NDISetupApp::main(argc, argv);
}
