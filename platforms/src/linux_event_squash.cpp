// Drag positions squashed as Xlib reads them. A drag source may send XdndPosition as fast as
// the server carries it; every read of the connection takes all the server holds, and each
// message would otherwise take a node in Xlib's queue until the pump reaches it: a flood of
// a few seconds grows the queue by gigabytes. Only the latest position of a run matters (it is
// answered once a frame), so a position that follows one from the same source at the end of
// the queue replaces it there instead of being queued. The reader hook is Xlib's own event
// conversion, which lets a converter drop an event for this kind of compression (Xlibint.h).
#include <X11/Xlibint.h>

#include "platforms/src/linux_x11.h"

static Bool (*g_convertClientMessage)(Display*, XEvent*, xEvent*);
static Window g_squashWindow;
static Atom g_squashType;

static Bool convert_and_squash(Display* display, XEvent* event, xEvent* wire) {
    if (!g_convertClientMessage(display, event, wire)) return False;
    XClientMessageEvent* message = &event->xclient;
    if (message->message_type != g_squashType || message->window != g_squashWindow || message->format != 32)
        return True;
    _XQEvent* last = display->tail;
    if (!last || last->event.type != ClientMessage) return True;
    XClientMessageEvent* queued = &last->event.xclient;
    if (queued->message_type != g_squashType || queued->window != g_squashWindow || queued->format != 32 ||
        queued->data.l[0] != message->data.l[0])
        return True;
    *queued = *message;  // the same source: only its latest position stays
    return False;
}

void linux_squash_drag_positions(X11Platform* x11) {
    if (g_convertClientMessage || !x11->display || !x11->window) return;
    g_squashWindow = x11->window;
    g_squashType = x11->atoms.xdndPosition;
    g_convertClientMessage = XESetWireToEvent(x11->display, ClientMessage, convert_and_squash);
    if (!g_convertClientMessage) XESetWireToEvent(x11->display, ClientMessage, _XWireToEvent);
}
