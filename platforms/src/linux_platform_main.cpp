// The program's life on the main thread: the arguments, start-up in a fixed order, the frame
// loop (events into AppInput, the application's frame, its window requests, draw or sleep)
// and shutdown. app_frame is an external symbol: the program links the application unit, the
// X11 tests a recording test unit. Start-up failures end with status 1; "already running"
// with 1; a quit or a closed / destroyed window with 0. A command on the command line runs
// without any X11 connection and ends with the front end's status.
//
// Sections (grep for the tag):
//   @arguments  the command line, answered before any X11 call
//   @startup    the start-up steps
//   @requests   window requests after the application's frame
//   @loop       the frame loop and shutdown
#include "platforms/src/linux_log_file.h"
#include "platforms/src/linux_x11.h"

#include <X11/Xatom.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platforms/src/linux_access.h"
#include "platforms/src/linux_command_line.h"
#include "platforms/src/linux_files.h"
#include "platforms/src/linux_platform_api.h"
#include "platforms/src/linux_process.h"
#include "platforms/src/linux_simple_opengl.h"
#include "platforms/src/linux_work_queue.h"
#include "tarnel/src/halvo_gzip.h"
#include "tarnel/src/halvo_log.h"

#define DEFAULT_FRAME_RATE 30.0f

static PlatformApi g_platformApi;
static LinuxPaths g_paths;
static WorkQueue g_highPriorityQueue;
static WorkQueue g_lowPriorityQueue;
static MemoryArena g_threadArena;
static AppInput g_inputs[2];

struct FrameLoop {
    X11Platform* x11;
    OpenGLRenderer* renderer;
    AppContext* context;
    i32 instanceSocket;
    f32 displayScale;
    f32 frameTime;
    timespec frameStart;
    u32 requestedWidth;
    u32 requestedHeight;
    V2 dropPixels;  // the last drop position the events reported, in window pixels
    bool firstFrameDrawn;
    bool startFailed;  // what follows the first frame failed: end as a failed start
};

// ---------------------------------------------------------------- @startup

static void create_log(void) {
    g_log = create_logger();
    HA_ASSERT_EQ_U32(g_log ? g_log->groupCount : 0, 1u);
    g_logSystemId = log_add_group(g_log, STR("SYSTEM"), 4, 0xFFFFFFFFu);
    g_logFileId = log_add_group(g_log, STR("FILE"), 4, 0xFFFFFFFFu);
    // Flushed text goes out through the platform's own file services; colour sequences only
    // to a terminal.
    linux_log_choose_colours();
    log_set_writer(g_log, linux_log_file_write);
}

// The slots this unit owns; the file, memory, work and dialog slots come from the services.
static void fill_own_services(PlatformApi* api) {
    api->messageBox = linux_message_box;
    api->messageBoxFormatted = linux_message_box_formatted;
    api->messageBoxFormattedV = linux_message_box_formatted_v;
    api->requestClipboard = linux_request_clipboard;
    api->setClipboard = linux_set_clipboard;
    api->resourceCount = 1;
    api->resources = g_linuxResources;
    api->pathSeparator = STR("/");
}

static LinuxInstance g_instance;

static void end_instance(void) { linux_single_instance_end(&g_instance); }

static void print_to(int fd, const char* format, ...);

// A window started while a command-line update runs: said in a message box (or on standard
// error without a display), since the person who started it may not see the terminal.
static void say_update_running(void) {
    static const char TEXT[] =
        "A KR2 is being updated by kr2-corvane --update right now.\n"
        "Only one program may use the KR2 at a time: start the window again once that update has ended.";
    const char* name = getenv("DISPLAY");
    Display* display = name ? XOpenDisplay(name) : nullptr;
    if (!display) {
        print_to(2, "kr2-corvane: %s\n", TEXT);
        return;
    }
    g_x11.display = display;
    linux_message_box(MessageBoxKind_Warning, TEXT);
    XCloseDisplay(display);
    g_x11.display = nullptr;
}

static int fail_start(void) {
    log_flush(g_log, true);
    return 1;
}

static Display* open_display(void) {
    XInitThreads();
    const char* name = getenv("DISPLAY");
    Display* display = name ? XOpenDisplay(name) : nullptr;
    if (!display) display = XOpenDisplay(nullptr);
    return display;
}

static void log_keyboard_diagnostics(Display* display) {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    if (minCode < 1 || maxCode < 1 || maxCode <= minCode || maxCode > 255) {
        LOG_ERROR(g_logSystemId, "Keyboard error min/max, %d/%d", minCode, maxCode);
        return;
    }
    int count = maxCode - minCode + 1;
    int symsPerCode = 0;
    KeySym* mapping = XGetKeyboardMapping(display, (KeyCode)minCode, count, &symsPerCode);
    if (!mapping || symsPerCode < 2) {
        LOG_ERROR(g_logSystemId, "Keyboard mapping error");
    } else {
        LOG_INFO(g_logSystemId, "Nr syms/code: %d (min: %d, count: %d)", symsPerCode, minCode, count);
    }
    if (mapping) XFree(mapping);
}

// The two work queues and the context both front ends hand the application.
static AppContext create_app_context(PlatformApi* api, int argc, char** argv) {
    u32 high = linux_create_work_queue(&g_highPriorityQueue, 0, 0, &g_threadArena);
    LOG_INFO(g_logSystemId, "Created %d high priority threads.", (i32)high);
    u32 low = linux_create_work_queue(&g_lowPriorityQueue, 1, 1, &g_threadArena);
    LOG_INFO(g_logSystemId, "Created %d low priority threads.", (i32)low);
    AppContext context = {};
    context.platform = *api;
    context.log = g_log;
    context.highPriorityQueue = &g_highPriorityQueue;
    context.lowPriorityQueue = &g_lowPriorityQueue;
    context.argc = (u32)argc;
    context.argv = argv;
    return context;
}

// The pointer position the first frame inherits, when the pointer is on our screen.
static void read_first_pointer(X11Platform* x11, AppInput* previous) {
    Window root, child;
    int rootX, rootY, x, y;
    unsigned int mask;
    if (XQueryPointer(x11->display, x11->window, &root, &child, &rootX, &rootY, &x, &y, &mask)) {
        previous->mouse = V2{(f32)x, (f32)y};
    }
}

// ---------------------------------------------------------------- @requests

static void send_wm_state(X11Platform* x11, bool add, Atom state) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = x11->window;
    event.xclient.message_type = x11->atoms.netWmState;
    event.xclient.format = 32;
    event.xclient.data.l[0] = add ? 1 : 0;
    event.xclient.data.l[1] = (long)state;
    XSendEvent(x11->display, DefaultRootWindow(x11->display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// The window manager's frame extents (left, right, top, bottom), waited for only briefly:
// a window manager that never sets them must not stall the frame loop, and events stay
// queued for the next pump meanwhile.
static bool read_frame_extents(X11Platform* x11, long extents[4]) {
    u64 deadline = linux_milliseconds() + LINUX_FRAME_EXTENTS_WAIT_MS;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        bool ok = XGetWindowProperty(x11->display, x11->window, x11->atoms.netFrameExtents, 0, 4, False,
                                     XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
                  data && type == XA_CARDINAL && format == 32 && count == 4 && remaining == 0;
        if (ok) {
            // The window manager's numbers, kept to the screen: a frame wider than the
            // screen would only push the window off it.
            Display* d = x11->display;
            long limits[4] = {DisplayWidth(d, DefaultScreen(d)), DisplayWidth(d, DefaultScreen(d)),
                              DisplayHeight(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
            for (u32 i = 0; i < 4; ++i) {
                long value = ((long*)data)[i];
                extents[i] = value < 0 ? 0 : value > limits[i] ? limits[i] : value;
            }
        }
        if (data) XFree(data);
        if (ok) return true;
        if (linux_milliseconds() >= deadline) return false;
        usleep(10000);
    }
}

// ceil(base × s) with s = UI scale × display scale: the start size, the minimum size and the
// menu's default size all come from this one expression, so they agree to the pixel. Kept
// within what the server can carry; a scale that is no number gives the base.
static u32 scaled_extent(u32 base, f32 uiScale, f32 displayScale) {
    f32 s = uiScale * displayScale;
    f32 extent = ceilf((f32)base * s);
    if (!(extent >= 1.0f)) return extent != extent ? base : 1u;
    return extent >= (f32)LINUX_MAX_WINDOW_SIDE ? LINUX_MAX_WINDOW_SIDE : (u32)extent;
}

struct ScreenArea {
    long x, y, width, height;
};

// Where windows may go: the window manager's work area of the current desktop (the screen
// without its panels), else the whole root window.
static ScreenArea screen_area(X11Platform* x11) {
    Display* d = x11->display;
    Window root = DefaultRootWindow(d);
    ScreenArea area = {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    long desktop = 0;
    if (linux_read_cardinals(d, root, x11->atoms.netCurrentDesktop, &desktop, 1) != 1) desktop = 0;
    long workArea[4 * LINUX_MAX_DESKTOPS];
    u32 count = linux_read_cardinals(d, root, x11->atoms.netWorkarea, workArea, 4 * LINUX_MAX_DESKTOPS);
    // Both numbers come from other clients: the index is checked in 64 bits (desktop * 4
    // wraps in 32), and the area is cut to the screen.
    if (desktop >= 0 && (u64)desktop * 4 + 4 <= (u64)count) {
        const long* w = workArea + desktop * 4;
        long x0 = w[0] < 0 ? 0 : w[0] > area.width ? area.width : w[0];
        long y0 = w[1] < 0 ? 0 : w[1] > area.height ? area.height : w[1];
        long x1 = w[2] > area.width - x0 ? area.width : x0 + w[2];
        long y1 = w[3] > area.height - y0 ? area.height : y0 + w[3];
        if (x1 > x0 && y1 > y0) area = ScreenArea{x0, y0, x1 - x0, y1 - y0};
    }
    return area;
}

// The start of a frame of the given size moved inside [start, start + extent); a frame larger
// than that keeps its start (the title bar, the menu bar) inside.
static long keep_inside(long position, long size, long start, long extent) {
    if (position + size > start + extent) position = start + extent - size;
    if (position < start) position = start;
    return position;
}

// Sizes the window for the present scales (the default size times both, never the current
// size times a ratio: ratios compound their errors, and a scale that was absurd for a moment
// would leave its size behind), sets the minimum size and moves the window so it keeps its
// centre, but never past the edges of the screen area: a window grown from the screen's
// corner would otherwise lose its title and menu bar off-screen.
static void rescale_window(X11Platform* x11) {
    u32 newWidth = scaled_extent(LINUX_DEFAULT_WIDTH, x11->uiScale, x11->displayScale);
    u32 newHeight = scaled_extent(LINUX_DEFAULT_HEIGHT, x11->uiScale, x11->displayScale);
    x11->width = newWidth;
    x11->height = newHeight;

    // The present geometry is read before the new minimum size goes out: a window manager
    // may enforce the minimum at once, and the centre must be the one the user saw.
    XWindowAttributes attributes = {};
    XGetWindowAttributes(x11->display, x11->window, &attributes);
    long extents[4] = {0, 0, 0, 0};
    read_frame_extents(x11, extents);
    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates(x11->display, x11->window, DefaultRootWindow(x11->display), (int)-extents[0],
                          (int)-extents[2], &rootX, &rootY, &child);

    XSizeHints hints = {};
    hints.flags = PMinSize;
    hints.min_width = (int)scaled_extent(LINUX_DEFAULT_WIDTH, x11->uiScale, x11->displayScale);
    hints.min_height = (int)scaled_extent(LINUX_DEFAULT_HEIGHT, x11->uiScale, x11->displayScale);
    XSetWMNormalHints(x11->display, x11->window, &hints);

    // (x, y) is the frame's top-left corner, as the window's north-west gravity takes it.
    ScreenArea area = screen_area(x11);
    long frameWidth = (long)newWidth + extents[0] + extents[1];
    long frameHeight = (long)newHeight + extents[2] + extents[3];
    long x = rootX + lroundf((f32)(attributes.width - (int)newWidth) * 0.5f);
    long y = rootY + lroundf((f32)(attributes.height - (int)newHeight) * 0.5f);
    x = keep_inside(x, frameWidth, area.x, area.width);
    y = keep_inside(y, frameHeight, area.y, area.height);
    XMoveResizeWindow(x11->display, x11->window, (int)x, (int)y, newWidth, newHeight);
}

static void apply_ui_scale(X11Platform* x11, f32 newScale) {
    if (!(newScale > 0.0f)) return;
    x11->uiScale = newScale;
    rescale_window(x11);
}

// A display scale that changed while running (the desktop's scaling was switched) resizes the
// window as a UI-scale change does, so the screens, drawn at the new scale, still fit.
static void follow_display_scale(X11Platform* x11, f32 newScale) {
    if (!(newScale > 0.0f) || newScale == x11->displayScale) return;
    x11->displayScale = newScale;
    rescale_window(x11);
}

static void apply_window_requests(FrameLoop* loop, AppInput* input, RenderCommands* commands) {
    X11Platform* x11 = loop->x11;
    if (loop->requestedWidth > LINUX_MAX_WINDOW_SIDE) loop->requestedWidth = LINUX_MAX_WINDOW_SIDE;
    if (loop->requestedHeight > LINUX_MAX_WINDOW_SIDE) loop->requestedHeight = LINUX_MAX_WINDOW_SIDE;
    if (loop->requestedWidth != x11->width || loop->requestedHeight != x11->height) {
        if (XResizeWindow(x11->display, x11->window, loop->requestedWidth, loop->requestedHeight) == 1) {
            x11->width = loop->requestedWidth;
            x11->height = loop->requestedHeight;
        }
    }
    u32 requests = input->requests;
    if (requests & AppRequest_ToggleFullscreen) {
        x11->fullscreen = !x11->fullscreen;
        send_wm_state(x11, x11->fullscreen, x11->atoms.netWmStateFullscreen);
    }
    if (requests & AppRequest_ToggleAlwaysOnTop) {
        x11->alwaysOnTop = !x11->alwaysOnTop;
        send_wm_state(x11, x11->alwaysOnTop, x11->atoms.netWmStateAbove);
    }
    if ((requests & AppRequest_ApplyUiScale) && commands) apply_ui_scale(x11, commands->uiScale);
    if ((requests & AppRequest_DisableFileDrop) && x11->drop.enabled) {
        linux_enable_file_drop(x11, false);
    } else if ((requests & AppRequest_EnableFileDrop) && !x11->drop.enabled) {
        linux_enable_file_drop(x11, true);
    }
}

// ---------------------------------------------------------------- @loop

static f32 seconds_between(const timespec* from, const timespec* to) {
    return (f32)(to->tv_sec - from->tv_sec) + (f32)(to->tv_nsec - from->tv_nsec) * 1e-9f;
}

static f32 normalize(f32 value, u32 minimum, u32 maximum) {
    if (maximum <= minimum) return -1.0f;
    return ((value - (f32)minimum) / (f32)(maximum - minimum)) * 2.0f - 1.0f;
}

// Before the first focus event the frame rate is still 0: aim at the focused rate then.
// An absolute monotonic deadline ends the sleep on time without spinning on the clock, which
// matters for the idle CPU load.
static void sleep_to_frame_rate(FrameLoop* loop, f32 frameRate) {
    f32 target = 1.0f / (frameRate > 0.0f ? frameRate : DEFAULT_FRAME_RATE);
    timespec deadline = loop->frameStart;
    i64 nanoseconds = (i64)deadline.tv_nsec + (i64)(target * 1e9f);
    deadline.tv_sec += (time_t)(nanoseconds / 1000000000);
    deadline.tv_nsec = (long)(nanoseconds % 1000000000);
    // A screen reader's requests are answered during the sleep, not after it.
    if (linux_access_wait(&deadline)) return;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// What the first frame does not need waits until it is on the screen: the input method (the
// locale's compose table is read and parsed), the window's icons (five PNGs to decode, a
// 350 KB property to send) and the screen-reader module. False when the input method fails,
// which ends the program as a failed start.
static bool after_first_frame(FrameLoop* loop) {
    loop->firstFrameDrawn = true;
    if (!linux_create_input_context(loop->x11)) return false;
    MemoryArena iconArena = {};
    unsigned long* iconData = nullptr;
    i32 iconCount = linux_build_icon_data(&iconArena, g_linuxIcons, 5, &iconData);
    X11Platform* x11 = loop->x11;
    if (iconCount > 0) {
        XChangeProperty(x11->display, x11->window, x11->atoms.netWmIcon, XA_CARDINAL, 32, PropModeReplace,
                        (const unsigned char*)iconData, iconCount);
    }
    arena_free(&iconArena);
    x11->resourcesChanged = true;
    linux_access_frame_drawn();
    return true;
}

// The dialog tool is looked for (`which`, a child process to wait for) on a thread of its own,
// while the main thread opens the display and loads the OpenGL driver; its answer is in the
// services before the application's first frame.
struct DialogDiscovery {
    pthread_t thread;
    bool started;
    PlatformApi found;
};

static DialogDiscovery g_dialogDiscovery;

static void* discover_dialogs_main(void*) {
    linux_discover_dialogs(&g_dialogDiscovery.found);
    return nullptr;
}

static void begin_dialog_discovery(void) {
    g_dialogDiscovery.started = pthread_create(&g_dialogDiscovery.thread, nullptr, discover_dialogs_main, nullptr) == 0;
}

static void end_dialog_discovery(PlatformApi* api) {
    if (!g_dialogDiscovery.started) {
        linux_discover_dialogs(api);
        return;
    }
    pthread_join(g_dialogDiscovery.thread, nullptr);
    g_dialogDiscovery.started = false;
    const PlatformApi* found = &g_dialogDiscovery.found;
    api->openFileDialog = found->openFileDialog;
    api->openFilesDialog = found->openFilesDialog;
    api->chooseDirectoryDialog = found->chooseDirectoryDialog;
    api->saveFileDialog = found->saveFileDialog;
    api->beginFileDialog = found->beginFileDialog;
    api->pollFileDialog = found->pollFileDialog;
    api->endFileDialog = found->endFileDialog;
}

// One iteration; returns false when the loop is to end.
static bool run_frame(FrameLoop* loop, AppInput* current, const AppInput* previous) {
    X11Platform* x11 = loop->x11;
    bool running = true;
    if (linux_single_instance_poll(loop->instanceSocket)) linux_activate_window(x11);

    linux_carry_input(current, previous);
    // The carried drop position is the normalised one; the events and the normalisation below
    // work in window pixels, so a frame without a new XdndPosition starts from those.
    current->drop = loop->dropPixels;
    current->frameTime = loop->frameTime;
    x11->currentInput = current;

    // Events left at the pump's bound are taken in the next frame without the idle sleep: a
    // flood is worked off at full speed, in frames that still draw.
    bool eventsLeft = linux_pump_events(x11, current);
    // The desktop's scaling is followed as it changes (PropertyNotify of RESOURCE_MANAGER),
    // read on this connection.
    if (x11->resourcesChanged) {
        x11->resourcesChanged = false;
        loop->displayScale = linux_follow_display_scale(x11, loop->displayScale);
        follow_display_scale(x11, loop->displayScale);
    }
    linux_drop_tick(x11, current);
    loop->dropPixels = current->drop;
    if (x11->quitRequested) current->quit = 1;
    current->windowState = (x11->fullscreen ? AppWindowState_Fullscreen : 0u) |
                           (x11->alwaysOnTop ? AppWindowState_AlwaysOnTop : 0u);
    linux_clipboard_tick(x11, current, loop->frameTime);

    u32 maxX = x11->width, maxY = x11->height;
    if (maxX == 0 || maxY == 0) maxX = maxY = 0;
    RenderCommands* commands =
        opengl_begin_frame(loop->renderer, g_log, opengl_pack_size(x11->width, x11->height),
                           opengl_pack_size(x11->width, x11->height), opengl_pack_size(0, 0),
                           opengl_pack_size(maxX, maxY));
    current->mouseNormalized = V2{normalize(current->mouse.x, 0, maxX), normalize(current->mouse.y, 0, maxY)};
    current->drop = V2{normalize(current->drop.x, 0, maxX), normalize(current->drop.y, 0, maxY)};
    if (x11->drop.chosenType == None) current->dropHover = 0;

    bool unchanged = false;
    if (commands) {
        commands->displayScale = loop->displayScale;
        commands->uiScale = x11->uiScale;
        linux_access_before_frame(current);
        app_frame(loop->context, current, commands);
        linux_access_after_frame(current);
        // The application may hold a close request back (an update is being written); the
        // window's destruction cannot be held back.
        if (x11->windowDestroyed) current->quit = 1;
        if (!current->quit) x11->quitRequested = false;
        if (current->requests & AppRequest_Quit) running = false;
        loop->requestedWidth = commands->requestedWidth;
        loop->requestedHeight = commands->requestedHeight;
        unchanged = (current->requests & AppRequest_Unchanged) && x11->steady;
    }
    x11->steady = true;

    apply_window_requests(loop, current, commands);

    if (!unchanged && commands) {
        opengl_draw_frame(loop->renderer, commands);
        if (!loop->firstFrameDrawn && !after_first_frame(loop)) {
            loop->startFailed = true;
            running = false;
        }
    } else {
        // Requests of this frame (selection ownership, resizes) go out before the sleep.
        XFlush(x11->display);
        if (!eventsLeft) sleep_to_frame_rate(loop, current->frameRate);
    }
    if (current->quit) running = false;

    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    loop->frameTime = seconds_between(&loop->frameStart, &now);
    loop->frameStart = now;
    log_flush(g_log, false);
    return running;
}

// --verbose: INFO lines too, also in groups added later (they start at GLOBAL's level).
static void show_info_lines(void) {
    for (u32 i = 0; i < g_log->groupCount; ++i) {
        if (g_log->groups[i].minimumLevel > (i32)LogLevel_Info) g_log->groups[i].minimumLevel = LogLevel_Info;
    }
}

static int run_window(int argc, char** argv, bool verbose) {
    X11Platform* x11 = &g_x11;
    PlatformApi* api = &g_platformApi;

    // The font is unpacked on another core while this one loads the OpenGL driver; the
    // application's first frame takes it (gzip_take_ahead) or unpacks it itself.
    gzip_unpack_ahead(String{(u32)g_linuxResources[0].size, (u8*)g_linuxResources[0].data}, MEGABYTES(256));

    // 1-3: processor, log, services.
    CpuFeatures cpu = linux_detect_cpu_features();
    api->cpuFeatures1 = cpu.features1;
    api->cpuFeatures2 = cpu.features2;
    create_log();
    if (verbose) show_info_lines();
    linux_fill_platform_api(api);
    fill_own_services(api);

    // 4: single instance.
    if (linux_single_instance_begin(&g_instance, LinuxInstanceRole_Window) == LinuxInstanceStart_Running) {
        LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Application already running");
        log_flush(g_log, true);
        if (g_instance.runningRole == LinuxInstanceRole_Update) say_update_running();
        return 1;
    }
    atexit(end_instance);

    // 5-7: dialog tools (found meanwhile, end_dialog_discovery), paths, icons.
    begin_dialog_discovery();
    linux_setup_paths(api, &g_paths, api->makeDirectory);
    linux_open_log_file(g_log, api->userDataPath, argc, argv);
    // 7: the icons follow the first frame (after_first_frame).

    // 8-9: display.
    Display* display = open_display();
    if (!display) {
        LOG_FATAL(g_logSystemId, "Unable to open X11 display.");
        log_flush(g_log, true);
        print_to(2, "kr2-corvane: the window needs an X display (DISPLAY); without one, use the command line: "
                    "kr2-corvane --list, kr2-corvane --update FILE (see kr2-corvane --help)\n");
        return fail_start();
    }
    linux_install_error_handler();
    log_keyboard_diagnostics(display);

    // 10-11: renderer, window, properties. The window opens at its default size for the
    // display scale: the screens are drawn at that scale and must fit from the first frame.
    XrmInitialize();
    // Read on this connection, which brought the desktop's resources along when it opened: a
    // second connection would cost its own set-up and round trips before the first frame.
    f32 displayScale = linux_display_scale_of(display);
    u32 startWidth = scaled_extent(LINUX_DEFAULT_WIDTH, 1.0f, displayScale);
    u32 startHeight = scaled_extent(LINUX_DEFAULT_HEIGHT, 1.0f, displayScale);
    RendererLimits limits = {0x400000, 0x100, 0x8000000};
    OpenGLRenderer* renderer =
        linux_create_opengl_renderer(display, g_log, 0, 0, startWidth, startHeight, &limits);
    if (!renderer || !renderer->windowHandle || !renderer->windowHandle->window || !renderer->gl.glCreateShader) {
        LOG_FATAL(g_logSystemId, "Couldn't get a window to render to.");
        return fail_start();
    }
    x11->display = display;
    x11->window = renderer->windowHandle->window;
    x11->width = startWidth;
    x11->height = startHeight;
    x11->uiScale = 1.0f;
    x11->displayScale = displayScale;
    linux_intern_atoms(x11);
    linux_set_window_properties(x11, nullptr, 0);

    // 12-13: work queues, context, input records.
    end_dialog_discovery(api);
    AppContext context = create_app_context(api, argc, argv);
    context.renderer = renderer;
    context.textures = &renderer->textureQueue;
    FrameLoop loop = {};
    loop.x11 = x11;
    loop.renderer = renderer;
    loop.context = &context;
    loop.instanceSocket = g_instance.socket;
    loop.requestedWidth = x11->width;
    loop.requestedHeight = x11->height;
    clock_gettime(CLOCK_MONOTONIC, &loop.frameStart);

    // 14-16: input method (after the first frame), map, pointer, display scale.
    XMapRaised(display, x11->window);
    XWindowAttributes attributes = {};
    if (XGetWindowAttributes(display, x11->window, &attributes)) {
        x11->width = (u32)attributes.width;
        x11->height = (u32)attributes.height;
    }
    read_first_pointer(x11, &g_inputs[1]);
    linux_access_start(x11, g_log);
    loop.displayScale = displayScale;
    loop.frameTime = 1.0f / 30.0f;
    // A change of the desktop's resources (Xft.dpi) arrives as a PropertyNotify; the scale is
    // read once more after the first frame, for a change made while the window was being
    // created.
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);

    AppInput* current = &g_inputs[0];
    AppInput* previous = &g_inputs[1];
    while (run_frame(&loop, current, previous)) {
        AppInput* swap = current;
        current = previous;
        previous = swap;
    }
    if (loop.startFailed) return fail_start();

    // Shutdown: a file chooser still open goes with the program; jobs still queued for the
    // main thread run now.
    linux_end_file_dialog();
    linux_complete_all_work(&g_highPriorityQueue);
    log_flush(g_log, true);
    return 0;
}

int linux_run(int argc, char** argv) { return run_window(argc, argv, false); }

// ---------------------------------------------------------------- @arguments

static void write_text(int fd, String text) {
    u32 done = 0;
    while (done < text.size) {
        ssize_t n = write(fd, text.data + done, text.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += (u32)n;
    }
}

static void print_to(int fd, const char* format, ...) {
    u8 text[2048];
    va_list args;
    va_start(args, format);
    String s = string_format_v(BUFFER(text), format, args);
    va_end(args);
    write_text(fd, s);
}

// Without a window the message boxes become lines on standard error; a fatal one still ends
// the process with status 1.
static void command_line_message_box_v(u32 kind, const char* format, va_list args) {
    u8 text[1024];
    String s = string_format_v(BUFFER(text), format, args);
    log_flush(g_log, true);
    print_to(2, "kr2-corvane: %S\n", s);
    if (kind == MessageBoxKind_Fatal) exit(ExitStatus_Failed);
}

static void command_line_message_box_formatted(u32 kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    command_line_message_box_v(kind, format, args);
    va_end(args);
}

static void command_line_message_box(u32 kind, const char* text) { command_line_message_box_formatted(kind, "%s", text); }

// The command's own start-up: the log (on standard error, so standard output carries only
// what the command prints), the services without the X11 ones, the single-instance name for
// an update (a listing only reads, so it may run beside the window), the paths and the work
// queues; then the application's front end.
static int run_command_line(int argc, char** argv, CommandLine* options, AppCommandLineFunction frontEnd) {
    PlatformApi* api = &g_platformApi;
    CpuFeatures cpu = linux_detect_cpu_features();
    api->cpuFeatures1 = cpu.features1;
    api->cpuFeatures2 = cpu.features2;
    create_log();
    g_log->outputTarget = STR("stderr");
    if (options->verbose) show_info_lines();
    linux_fill_platform_api(api);
    fill_own_services(api);
    api->messageBox = command_line_message_box;
    api->messageBoxFormatted = command_line_message_box_formatted;
    api->messageBoxFormattedV = command_line_message_box_v;
    api->requestClipboard = nullptr;
    api->setClipboard = nullptr;
    if (!frontEnd) {
        print_to(2, "kr2-corvane: this build has no command line\n");
        return ExitStatus_Usage;
    }

    if (options->mode == CommandLineMode_Update) {
        if (linux_single_instance_begin(&g_instance, LinuxInstanceRole_Update) == LinuxInstanceStart_Running) {
            LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Application already running");
            log_flush(g_log, true);
            print_to(2, "kr2-corvane: another kr2-corvane is running (a window or an update); only one may "
                        "use the KR2 at a time\n");
            return ExitStatus_AlreadyRunning;
        }
    }
    linux_setup_paths(api, &g_paths, api->makeDirectory);
    linux_open_log_file(g_log, api->userDataPath, argc, argv);
    AppContext context = create_app_context(api, argc, argv);
    options->inputIsTerminal = isatty(0) ? 1 : 0;
    options->errorIsTerminal = isatty(2) ? 1 : 0;
    i32 status = frontEnd(&context, options);

    linux_complete_all_work(&g_highPriorityQueue);
    log_flush(g_log, true);
    linux_single_instance_end(&g_instance);
    return status;
}

// A standard stream the caller closed (`--list >&-`) is held by /dev/null opened the other
// way round: writes to it still fail, as they should, and no file opened later (the log)
// takes its number and receives what was meant for it.
static void hold_closed_standard_streams(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

int linux_main(int argc, char** argv, AppCommandLineFunction commandLine) {
    hold_closed_standard_streams();
    CommandLine options;
    u8 errorBytes[512];
    String error;
    switch (linux_parse_arguments(argc, argv, &options, BUFFER(errorBytes), &error)) {
        case ArgumentsResult_Help: print_to(1, "%s", LINUX_USAGE_TEXT); return ExitStatus_Ok;
        case ArgumentsResult_Version: print_to(1, "kr2-corvane %s\n", KR2_CORVANE_VERSION); return ExitStatus_Ok;
        case ArgumentsResult_Error:
            print_to(2, "kr2-corvane: %S\nTry 'kr2-corvane --help' for more.\n", error);
            return ExitStatus_Usage;
        default: break;
    }
    if (options.mode == CommandLineMode_Window) return run_window(argc, argv, options.verbose);
    return run_command_line(argc, argv, &options, commandLine);
}
