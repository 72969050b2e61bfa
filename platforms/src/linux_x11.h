// The X11 side of the Linux platform: the process-wide window state, the event dispatch
// that turns X11 events into AppInput, the clipboard and drag-and-drop exchange, the
// message box, and the start-up helpers (CPU features, paths, single instance, icons,
// display scale). Everything here runs on the main thread; the display connection is the
// program's only one apart from the short-lived probes of the display scale query.
//
// Sections (grep for the tag):
//   @state      atoms, drop state, the process-wide X11Platform record
//   @window     keycode table, window properties, input method, carry-over, dispatch
//   @clipboard  clipboard services and XDND
//   @msgbox     the message box
//   @startup    CPU features, paths, single instance, icons, display scale
//   @run        the frame loop entry
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platforms/src/halvo_input.h"
#include "platforms/src/halvo_platform.h"
#include "platforms/src/linux_platform_api.h"
#include "tarnel/src/halvo_strings.h"

// ---------------------------------------------------------------- @state

#define LINUX_WINDOW_TITLE "KR2 Corvane | Halvo Audio"
#define LINUX_ICON_NAME "KR2 Corvane"
#define LINUX_WINDOW_CLASS "kr2-corvane"
// The window's default and minimum size at display scale and UI scale 1.0.
#define LINUX_DEFAULT_WIDTH 600
#define LINUX_DEFAULT_HEIGHT 164
#define LINUX_PATH_SIZE 1024
#define LINUX_CLIPBOARD_CAPACITY 16384
#define LINUX_WAKE_UP_MESSAGE 0x00942837u
#define LINUX_PASTE_TIMEOUT 1.0f
#define LINUX_XDND_VERSION 5
// How long re-centring after a UI-scale change waits for the window manager's frame extents.
#define LINUX_FRAME_EXTENTS_WAIT_MS 250
// How long an activation waits for the server's time.
#define LINUX_SERVER_TIME_WAIT_MS 250
// Work areas read from _NET_WORKAREA, one per desktop.
#define LINUX_MAX_DESKTOPS 32
// Xft.dpi values taken from the desktop; anything else keeps the scale the window has.
#define LINUX_MIN_DPI 24.0
#define LINUX_MAX_DPI 960.0
// The largest window side asked of the server (X coordinates are 16-bit signed).
#define LINUX_MAX_WINDOW_SIDE 32767u
// Events taken in one pump: a client that floods the window must not keep the frame loop
// from drawing.
#define LINUX_MAX_EVENTS_PER_PUMP 16384u
// How many bytes of the root window's RESOURCE_MANAGER are read for Xft.dpi.
#define LINUX_RESOURCES_CAP 65536u
// How long a drop waits for its source to deliver the data before it is refused.
#define LINUX_DROP_TIMEOUT_MS 3000u
// The bytes read of a drop: the first file line, percent-encoded, fits in this.
#define LINUX_DROP_READ_CAP (3u * LINUX_PATH_SIZE + 64u)

struct X11Atoms {
    Atom wmProtocols;
    Atom wmDeleteWindow;
    Atom netWmIcon;       // only-if-exists: None without a window manager that set it up
    Atom netWmState;
    Atom netWmStateFullscreen;
    Atom netWmStateAbove;
    Atom netFrameExtents;
    Atom netActiveWindow;
    Atom netSupported;
    Atom netWorkarea;
    Atom netCurrentDesktop;
    Atom netWmDesktop;
    Atom activationTime;  // a property of our own, touched to learn the server's time
    Atom clipboard;
    Atom utf8String;
    Atom pasteProperty;   // where pasted text is delivered on our window
    Atom targets;
    Atom xdndTypeList;
    Atom xdndSelection;
    Atom xdndStatus;
    Atom xdndEnter;
    Atom xdndLeave;
    Atom xdndPosition;
    Atom xdndDrop;
    Atom xdndFinished;
    Atom xdndActionCopy;
    Atom xdndActionMove;
    Atom uriList;
    Atom textPlainUtf8;
    Atom textPlain;
    Atom xdndAware;
};

struct DropState {
    b32 enabled;
    Window source;
    u32 version;
    Atom chosenType;       // None when the source offers nothing usable
    b32 awaitingData;      // XdndDrop asked for the data; only then is a SelectionNotify a drop
    u64 awaitDeadline;     // milliseconds (linux_milliseconds) when an unanswered drop is refused
    b32 positionPending;   // the latest XdndPosition of this pump, answered once after it
    XClientMessageEvent position;
    MemoryArena pathArena; // cleared at every delivered drop
};

// The process-wide state of the window, owned by the frame loop. The clipboard services and
// the message box reach it because their PlatformApi signatures carry no context.
struct X11Platform {
    Display* display;
    Window window;
    XIM inputMethod;
    XIC inputContext;
    X11Atoms atoms;
    u32 width;             // recorded window size
    u32 height;
    b32 quitRequested;     // WM_DELETE_WINDOW or the window destroyed
    b32 windowDestroyed;   // the window is gone: its quit cannot be held back
    b32 steady;            // no focus or configure event since the last frame
    b32 fullscreen;        // as last requested, or as the window manager reported it since
    b32 alwaysOnTop;
    f32 uiScale;
    f32 displayScale;      // the display scale the window's size was made for
    b32 dndReplySent;      // a drag-and-drop message went out during the pump
    b32 originKnown;       // the window's root position below is current
    i32 originX;           // the window's top-left corner in root coordinates
    i32 originY;
    b32 resourcesChanged;  // the root window's RESOURCE_MANAGER changed (Xft.dpi may have)
    f32 clipboardTimer;
    AppInput* currentInput;
    DropState drop;
    u8 clipboardText[LINUX_CLIPBOARD_CAPACITY + 1];
};

extern X11Platform g_x11;

// ---------------------------------------------------------------- @window

// X keycode (evdev numbering) to key code; 0 means the key is ignored.
extern const u8 LINUX_KEYCODE_TABLE[256];

void linux_intern_atoms(X11Platform* x11);
// Size hints (the recorded size as size and minimum), names, WM_DELETE_WINDOW, the icon data
// (count 64-bit elements) and class.
void linux_set_window_properties(X11Platform* x11, const unsigned long* iconData, i32 iconCount);
// Up to max CARDINAL values of a format-32 property; returns how many were read.
u32 linux_read_cardinals(Display* display, Window window, Atom property, long* out, u32 max);
// Reads _NET_WM_STATE into the fullscreen and always-on-top states.
void linux_read_wm_state(X11Platform* x11);
// Brings the window to the user (a second start): where the window manager supports EWMH, to
// the window's desktop and _NET_ACTIVE_WINDOW, so it is focused as for a pager; else map and
// raise.
void linux_activate_window(X11Platform* x11);
// Returns false, after logging the failure, when no input context could be made.
bool linux_create_input_context(X11Platform* x11);
// Prepares the current frame's record from the previous one.
void linux_carry_input(AppInput* current, const AppInput* previous);
void linux_dispatch_event(X11Platform* x11, AppInput* input, XEvent* event);
// Takes the pending events (until quit is requested, at most LINUX_MAX_EVENTS_PER_PUMP),
// answers the latest drag position once and flushes drag-and-drop replies. Returns true when
// it stopped at the bound with events still queued.
bool linux_pump_events(X11Platform* x11, AppInput* input);
// From the first call on, an XdndPosition read from the server replaces the one at the end of
// Xlib's queue when both come from the same source, so a flood of positions holds one node.
void linux_squash_drag_positions(X11Platform* x11);
// The window's top-left corner in root coordinates: from ConfigureNotify, else one query.
void linux_window_origin(X11Platform* x11, i32* x, i32* y);
// Installs the protocol error handler that logs instead of ending the process.
void linux_install_error_handler(void);
u32 linux_x11_error_count(void);

// ---------------------------------------------------------------- @clipboard

void linux_request_clipboard(void);
void linux_set_clipboard(u32 length, const char* text);
// Length of text cut to below the clipboard capacity at a UTF-8 character boundary.
u32 linux_clipboard_cut(const u8* text, u64 length);
void linux_handle_selection_request(X11Platform* x11, XSelectionRequestEvent* request);
void linux_handle_selection_notify(X11Platform* x11, AppInput* input, XSelectionEvent* event);
// True when the message belonged to XDND (handled or ignored because drops are off).
// XdndPosition is only kept as the pending position; linux_answer_xdnd_position answers it.
bool linux_handle_xdnd_message(X11Platform* x11, AppInput* input, XClientMessageEvent* message);
void linux_answer_xdnd_position(X11Platform* x11, AppInput* input);
// Called every frame: refuses a drop whose source has not delivered in time.
void linux_drop_tick(X11Platform* x11, AppInput* input);
// The drag source's window is gone: its drag ends without an answer.
void linux_drop_source_gone(X11Platform* x11, AppInput* input);
// Refuses a drag while the program cannot take it (a message box is open).
void linux_refuse_xdnd_message(X11Platform* x11, XClientMessageEvent* message);
void linux_enable_file_drop(X11Platform* x11, bool enable);
// Called every frame after the pump: drops an unanswered paste request after one second.
void linux_clipboard_tick(X11Platform* x11, AppInput* input, f32 frameTime);

// ---------------------------------------------------------------- @msgbox

#define LINUX_MSGBOX_TEXT_SIZE 4096

struct MessageBoxLayout {
    i32 lineHeight;
    i32 boxWidth;
    i32 boxHeight;
    i32 buttonWidth;
    i32 buttonHeight;
    i32 buttonX;
    i32 buttonY;
};

// widestLine and the line metrics come from XTextExtents.
MessageBoxLayout linux_message_box_layout(i32 widestLine, i32 lineCount, i32 lineHeight, i32 okWidth,
                                          i32 okHeight);
void linux_message_box(u32 kind, const char* text);
void linux_message_box_formatted(u32 kind, const char* format, ...);
void linux_message_box_formatted_v(u32 kind, const char* format, va_list args);

// ---------------------------------------------------------------- @startup

struct CpuFeatures {
    u32 features1;
    u32 features2;
};

// Raw CPUID results a detection works from, so the rules can be checked for any processor.
struct CpuIdRegisters {
    u32 maxBasicLeaf;
    u32 maxExtendedLeaf;
    u32 leaf1Ecx, leaf1Edx;
    u32 leaf7Ebx;
    u32 ext1Ecx;
    u64 xcr0;         // read only when the OS saves extended state (OSXSAVE)
};

CpuFeatures linux_cpu_features_from(const CpuIdRegisters* registers);
CpuFeatures linux_detect_cpu_features(void);


struct LinuxPaths {
    u8 executable[LINUX_PATH_SIZE];
    u8 resources[LINUX_PATH_SIZE];
    u8 userData[LINUX_PATH_SIZE];
    u8 home[LINUX_PATH_SIZE];
    u8 download[LINUX_PATH_SIZE];
};

// Fills the executable, resources and user data paths of the table (creating the user
// directory with makeDirectory). Environment values come from getenv.
void linux_setup_paths(PlatformApi* api, LinuxPaths* paths, PlatformMakeDirectory makeDirectory);
// The user data path from the given environment values (null when unset).
String linux_user_data_path(Buffer buffer, const char* xdgDataHome, const char* home);

// Single instance: one lock per user, found by every start of that user whatever its
// environment says (sudo, cron and a desktop session alike): a lock file in /run/user/UID, else
// in a private folder /tmp/kr2-corvane-UID. The holder writes its role into the file; a window
// also binds a socket beside it, which later starts use only to wake it. Across users the
// kernel's claim of the KR2's interface is the guard. KR2_CORVANE_LOCK_DIR names another folder
// (the tests give each run a folder of its own).
enum LinuxInstanceRole : u32 {
    LinuxInstanceRole_Unknown = 0,  // the holder has not written its role yet
    LinuxInstanceRole_Window = 1,
    LinuxInstanceRole_Update = 2,   // a command-line update
};

enum LinuxInstanceStart : u32 {
    LinuxInstanceStart_Unguarded = 0,  // no lock could be taken (no usable folder): the start goes on
    LinuxInstanceStart_Started = 1,    // this process holds the lock
    LinuxInstanceStart_Running = 2,    // another process holds it (a window was sent the wake-up)
};

#define LINUX_INSTANCE_FOLDER_SIZE 256

struct LinuxInstance {
    i32 lock;                 // the locked file, -1 without
    i32 socket;               // a window's wake-up socket, -1 without
    u32 runningRole;          // LinuxInstanceRole of the holder when Running
    char folder[LINUX_INSTANCE_FOLDER_SIZE];
    char socketPath[108];     // empty when no socket was bound
};

extern String g_linuxInstanceName;
// The folder of the lock (created 0700 when it is the one under /tmp); false, with an empty
// folder, when none is safe to use: not a folder, another user's, or writable by others.
bool linux_instance_folder(char* folder, u32 size);
// Takes the lock for role, or learns the running holder's role and wakes a running window.
u32 linux_single_instance_begin(LinuxInstance* instance, u32 role);
// Removes the wake-up socket; the lock goes with the process.
void linux_single_instance_end(LinuxInstance* instance);
// True when a wake-up message arrived (all waiting ones are taken).
bool linux_single_instance_poll(i32 socket);

// The five window icons as _NET_WM_ICON data in arena memory; returns the element count.
struct IconSource {
    u32 side;
    u32 pixelBytes;
    u64 pngSize;
    const u8* pngData;
};
i32 linux_build_icon_data(MemoryArena* arena, const IconSource* icons, u32 iconCount, unsigned long** out);

f32 linux_query_display_scale(const char* displayName);
// The same from an open connection's resources (read when it opened): no round trip.
f32 linux_display_scale_of(Display* display);
// True for an Xft.dpi the window can be drawn at: finite and within LINUX_MIN_DPI..MAX_DPI.
bool linux_dpi_usable(f64 dpi);
// The display scale after a change of the root window's resources, read on the program's own
// connection: Xft.dpi / 96 when usable, previous (with one log line) when Xft.dpi is there
// but unusable or the resources are too large, the screen's own scale without Xft.dpi.
f32 linux_follow_display_scale(X11Platform* x11, f32 previous);
// The scale the screen's size in pixels and millimetres gives (96 dpi is 1.0).
f32 linux_screen_scale(Display* display);
// A decimal floating-point number at the start of text (sign, digits, fraction, exponent).
bool linux_parse_leading_float(const char* text, f64* out);

// Embedded resources (linux_resources.cpp).
extern PlatformResource g_linuxResources[1];
extern const IconSource g_linuxIcons[5];

// ---------------------------------------------------------------- @run

struct AppContext;
struct RenderCommands;
// The application's frame function, provided by the application unit (or a test unit).
void app_frame(AppContext* context, AppInput* input, RenderCommands* commands);

// The window: start-up, frame loop, shutdown. Returns the exit status.
int linux_run(int argc, char** argv);
// The whole program: the arguments first, then the window or, for a command, the
// application's command-line front end without any X11 connection.
int linux_main(int argc, char** argv, AppCommandLineFunction commandLine);
// The application's command-line front end, provided by the application unit.
i32 app_command_line(AppContext* context, const CommandLine* commandLine);
