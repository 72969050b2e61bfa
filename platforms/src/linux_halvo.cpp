// Process entry of kr2-corvane. Everything else lives in the linuxplatform library
// (linux_run in linux_platform_main.cpp), so the X11 tests link the same start-up and frame
// loop with an application of their own; here app_frame and the command-line front end
// come from the application unit.
#include "platforms/src/linux_x11.h"

int main(int argc, char** argv) { return linux_main(argc, argv, app_command_line); }
