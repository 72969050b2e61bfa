// The boundary between the program and its screen-reader module, kr2-corvane-access.so.
//
// ATK, its AT-SPI bridge and GIO pull some twenty shared libraries into a process. Linked into
// the program they would be loaded on every start, listener or not, and cost milliseconds
// before the first frame. So they live in a module of the platform unit that the program
// opens with dlopen() only after its first frame has been drawn, and only when an
// accessibility bus may exist. The module sees the program through this record alone.
#pragma once

#include <time.h>

#include "platforms/src/halvo_input.h"

#define LINUX_ACCESS_MODULE_NAME "kr2-corvane-access.so"
// Beside the executable (the build folder), else the installed private folder.
#define LINUX_ACCESS_MODULE_INSTALLED "../lib/kr2-corvane/modules/" LINUX_ACCESS_MODULE_NAME
#define LINUX_ACCESS_MODULE_ENTRY "kr2_corvane_access_module"

// What the program lends the module.
struct LinuxAccessHost {
    // A line for the program's log (its SYSTEM group); level as in halvo_log.h.
    void (*log)(u32 level, const char* file, u32 line, const char* format, ...);
    // Where the window's client area starts on the screen, asked of the X server.
    void (*windowOrigin)(i32* x, i32* y);
    const char* applicationName;
    // No session bus, but the X server names an accessibility bus (AT_SPI_BUS on the root
    // window): the bridge finds it there.
    b32 busOnRootWindow;
};

// What the module offers: the hooks of linux_access.h. The sizes and the version tell a module
// left from another build, which is not used.
struct LinuxAccessModule {
    const char* version;
    u32 hostSize;
    u32 inputSize;
    u32 treeSize;
    void (*start)(const LinuxAccessHost* host);
    void (*beforeFrame)(AppInput* input);
    void (*afterFrame)(AppInput* input);
    b32 (*wait)(const timespec* deadline);
    b32 (*active)(void);
};

extern "C" typedef const LinuxAccessModule* LinuxAccessModuleEntry(void);
