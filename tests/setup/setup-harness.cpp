// The setup program on a stand-in machine: the environment variable
// TAVREN_SETUP_MACHINE names the folder that holds the machine.
#include "setup-machine.h"

int main(int argc, char **argv)
{
	const QString machine = qEnvironmentVariable("TAVREN_SETUP_MACHINE");
	return NDISetupApp::main(argc, argv, [&machine](SetupSystem &system) { useMachine(system, machine); });
}
