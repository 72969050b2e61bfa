// The window on the desktop's accessibility bus (AT-SPI), through ATK and its AT-SPI bridge.
// The application publishes the accessible tree of each frame (haui_access); the module
// kr2-corvane-access.so (linux_access.cpp) keeps one ATK object per node across frames,
// answers the screen reader's questions (names, roles, states, extents, the progress bar's
// value), carries its presses back into the next frame and sends the events that make it
// speak: focus, children and names changed, the value of the bar (at most four times a second)
// and an announcement of each new screen's headline.
//
// The program itself links none of GLib or ATK (linux_access_loader.cpp): the module is opened
// only once the first frame is on the screen, and only when an accessibility bus may exist
// (NO_AT_BRIDGE is not 1, and AT_SPI_BUS_ADDRESS, a session bus or the root window's AT_SPI_BUS
// names one). Until then, and for good when no bus may exist, the hooks below do nothing and
// start-up pays nothing for them. Once open, the module waits without blocking for the
// accessibility bus (the name org.a11y.Bus) and only then starts the bridge and asks the GUI
// for its tree; GLib's main context is iterated from the frame loop without blocking, and the
// loop's idle sleep polls its descriptors, so a request is answered at once.
#pragma once

#include <time.h>

#include "platforms/src/halvo_input.h"

struct Logger;
struct X11Platform;

// Start-up: remembers the window; never blocks, loads nothing. The unit logs through log.
void linux_access_start(X11Platform* x11, Logger* log);
// After a frame has been drawn: the first call opens the module when a bus may exist.
void linux_access_frame_drawn(void);
// Before the application's frame: whether to build the tree, and the press a reader asked for.
void linux_access_before_frame(AppInput* input);
// After the application's frame: brings the bus's objects up to date with the published tree
// and answers what the bus asked meanwhile.
void linux_access_after_frame(AppInput* input);
// The idle sleep while the bus is in use: serves it until deadline (CLOCK_MONOTONIC), or until
// a reader's press wants a frame. False, at once, when the unit is off: sleep as usual.
b32 linux_access_wait(const timespec* deadline);
// Whether the tree is being served (the bridge is up).
b32 linux_access_active(void);
