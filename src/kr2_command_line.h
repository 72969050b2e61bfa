// The command line's front end on the update flow: --list prints the KR2s on the bus;
// --update checks the image, picks the KR2, asks, then steps the same state machine and the
// same download job the window runs, printing their state instead of drawing it.
#pragma once

#include "platforms/src/halvo_platform.h"

// Called by the platform instead of the frame loop when the arguments name a command;
// returns the exit status (ExitStatus).
i32 app_command_line(AppContext* context, const CommandLine* commandLine);
