// The program's side of the screen-reader module: decides after the first frame whether an
// accessibility bus may exist, opens kr2-corvane-access.so if so, and forwards the frame
// loop's hooks to it. Without the module every hook is the "nobody listens" answer.
#include "platforms/src/linux_access.h"

#include <X11/Xatom.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platforms/src/haui_access.h"
#include "platforms/src/linux_access_module.h"
#include "platforms/src/linux_x11.h"
#include "tarnel/src/halvo_log.h"

// The loader's whole state: x11 and log come from linux_access_start, tried makes the load happen
// at most once, and module stays null when no bus may exist or the module is missing or from
// another build. Every hook then gives the "nobody listens" answer.
struct AccessLoader {
    X11Platform* x11;
    Logger* log;
    b32 tried;
    const LinuxAccessModule* module;
};

static AccessLoader g_accessLoader;

// Carries a module's log line into the program's log under the system group, passing the arguments
// on as a va_list; it needs linux_access_start to have set the logger.
static void access_host_log(u32 level, const char* file, u32 line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_message_v(g_accessLoader.log, g_logSystemId, level, file, line, format, args);
    va_end(args);
}

// Reports 0,0 when there is no display or window, or when the X server cannot translate. Otherwise
// it asks the server on each call, which is a round trip.
static void access_host_window_origin(i32* x, i32* y) {
    *x = 0;
    *y = 0;
    X11Platform* x11 = g_accessLoader.x11;
    if (!x11 || !x11->display || !x11->window) return;
    Window child;
    int rootX = 0, rootY = 0;
    if (XTranslateCoordinates(x11->display, x11->window, DefaultRootWindow(x11->display), 0, 0, &rootX, &rootY,
                              &child)) {
        *x = rootX;
        *y = rootY;
    }
}

// A variable set to the empty string counts as unset.
static b32 access_env_set(const char* name) {
    const char* value = getenv(name);
    return value && *value;
}

// The X server's word that an accessibility bus runs (at-spi-bus-launcher sets it).
static b32 access_bus_on_root_window(X11Platform* x11) {
    if (!x11 || !x11->display) return 0;
    // With only_if_exists True, a missing atom means no client ever set the property, so no
    // property read is needed.
    Atom property = XInternAtom(x11->display, "AT_SPI_BUS", True);
    if (property == None) return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of zero fetches no data, only the type; a type of None means the property is
    // absent.
    int status = XGetWindowProperty(x11->display, DefaultRootWindow(x11->display), property, 0, 0, False,
                                    AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return status == Success && type != None;
}

// Beside the executable (a build folder), else in the installed private folder.
static void* access_open_module(void) {
    char path[LINUX_PATH_SIZE + 64];
    // readlink writes no terminating zero and is held to LINUX_PATH_SIZE - 1 bytes; the extra 64
    // bytes leave room for a name after the folder.
    ssize_t length = readlink("/proc/self/exe", path, LINUX_PATH_SIZE - 1);
    if (length <= 0) return nullptr;
    path[length] = 0;
    char* slash = strrchr(path, '/');
    if (!slash) return nullptr;
    const char* names[2] = {LINUX_ACCESS_MODULE_NAME, LINUX_ACCESS_MODULE_INSTALLED};
    for (const char* name : names) {
        // Room counts the bytes after the last slash; a name that does not fit with its zero is
        // skipped. The installed name, starting with "..", is resolved from the executable's
        // folder.
        size_t room = sizeof(path) - (size_t)(slash + 1 - path);
        if (strlen(name) >= room) continue;
        memcpy(slash + 1, name, strlen(name) + 1);
        if (access(path, R_OK) != 0) continue;
        // RTLD_NOW makes unresolved symbols fail here rather than during a later frame; a file
        // that fails to load is logged and the next name is tried.
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle) return handle;
        LOG_WARNING(g_logSystemId, "The screen-reader module '%s' cannot be loaded: %s", path, dlerror());
    }
    return nullptr;
}

static const LinuxAccessModule* access_load(X11Platform* x11) {
    const char* off = getenv("NO_AT_BRIDGE");
    // Only the exact value "1" turns the unit off.
    if (off && strcmp(off, "1") == 0) return nullptr;
    b32 direct = access_env_set("AT_SPI_BUS_ADDRESS") || access_env_set("DBUS_SESSION_BUS_ADDRESS");
    // The root window is asked only when neither variable is set; the answer is passed to the
    // module.
    b32 onRoot = !direct && access_bus_on_root_window(x11);
    if (!direct && !onRoot) return nullptr;
    void* handle = access_open_module();
    if (!handle) {
        LOG_INFO(g_logSystemId, "No screen-reader module (%s) was found", LINUX_ACCESS_MODULE_NAME);
        return nullptr;
    }
    LinuxAccessModuleEntry* entry = (LinuxAccessModuleEntry*)dlsym(handle, LINUX_ACCESS_MODULE_ENTRY);
    const LinuxAccessModule* module = entry ? entry() : nullptr;
    // Any mismatch in version or record sizes marks a module built with other structures, so it is
    // closed unused.
    if (!module || !module->version || strcmp(module->version, KR2_CORVANE_VERSION) != 0 ||
        module->hostSize != sizeof(LinuxAccessHost) || module->inputSize != sizeof(AppInput) ||
        module->treeSize != sizeof(HauiAccessTree)) {
        LOG_WARNING(g_logSystemId, "The screen-reader module belongs to another build of the program; not used");
        dlclose(handle);
        return nullptr;
    }
    LinuxAccessHost host = {access_host_log, access_host_window_origin, LINUX_WINDOW_CLASS, onRoot};
    module->start(&host);
    return module;
}

void linux_access_start(X11Platform* x11, Logger* log) {
    g_accessLoader.x11 = x11;
    g_accessLoader.log = log;
    g_accessLoader.tried = 0;
    g_accessLoader.module = nullptr;
}

void linux_access_frame_drawn(void) {
    // Only the first call tries to load; a bus that appears later is not noticed.
    if (g_accessLoader.tried) return;
    g_accessLoader.tried = 1;
    g_accessLoader.module = access_load(g_accessLoader.x11);
}

void linux_access_before_frame(AppInput* input) {
    if (g_accessLoader.module) {
        g_accessLoader.module->beforeFrame(input);
        return;
    }
    // Without a module the input is cleared, so the application builds no tree and sees no press.
    input->accessWanted = 0;
    input->accessPress = 0;
    input->accessCommand = 0;
    input->accessTree = nullptr;
}

void linux_access_after_frame(AppInput* input) {
    if (g_accessLoader.module) g_accessLoader.module->afterFrame(input);
}

b32 linux_access_wait(const timespec* deadline) {
    // False without a module, so the frame loop sleeps as usual.
    return g_accessLoader.module ? g_accessLoader.module->wait(deadline) : 0;
}

b32 linux_access_active(void) { return g_accessLoader.module ? g_accessLoader.module->active() : 0; }
