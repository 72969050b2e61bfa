// The program's arguments, read before anything else: --help, --version and mistakes are
// answered at once; --list and --update become a CommandLine for the application's
// command-line front end; no command (or --verbose alone) opens the window.
#pragma once

#include "platforms/src/halvo_platform.h"

enum ArgumentsResult : u32 {
    ArgumentsResult_Run = 0,      // the CommandLine says what to do (the window or a command)
    ArgumentsResult_Help = 1,
    ArgumentsResult_Version = 2,
    ArgumentsResult_Error = 3,    // error holds the reason; the exit status is 2
};

// Reads argv[1..argc-1] into out. On an error the reason is formatted into errorBuffer.
u32 linux_parse_arguments(i32 argc, char** argv, CommandLine* out, Buffer errorBuffer, String* error);
// "BUS:ADDRESS" in decimal, as lsusb and --list show it (leading zeros allowed).
bool linux_parse_bus_address(const char* text, u16* busNumber, u16* deviceAddress);

extern const char LINUX_USAGE_TEXT[];
