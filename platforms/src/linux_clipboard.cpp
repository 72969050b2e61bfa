// Text exchange through the X11 CLIPBOARD selection (UTF-8 only) and file drops through
// XDND (freedesktop.org drag-and-drop protocol, versions 0-5). Both report into the current
// AppInput. The clipboard keeps one static 16 KiB buffer shared by offered and received
// text; drops keep their paths in an arena cleared at every delivered drop. Dropped lines
// are handed over as sent (URIs are not decoded).
#include "platforms/src/linux_x11.h"

#include <X11/Xatom.h>
#include <string.h>

#include "tarnel/src/halvo_log.h"

// ---------------------------------------------------------------- clipboard

u32 linux_clipboard_cut(const u8* text, u64 length) {
    // At most capacity - 1 bytes, so the terminating zero always fits; a cut never splits
    // a character: step back while the first dropped byte continues one.
    const u32 maxKept = LINUX_CLIPBOARD_CAPACITY - 1;
    if (length <= maxKept) return (u32)length;
    u32 cut = maxKept;
    while (cut > 0 && (text[cut] & 0xC0) == 0x80) --cut;
    return cut;
}

static void store_clipboard_text(X11Platform* x11, AppInput* input, const u8* text, u64 length) {
    u32 size = linux_clipboard_cut(text, length);
    memmove(x11->clipboardText, text, size);
    x11->clipboardText[size] = 0;
    input->clipboard = String{size, x11->clipboardText};
}

void linux_request_clipboard(void) {
    X11Platform* x11 = &g_x11;
    if (!x11->currentInput || !x11->display) return;
    x11->currentInput->clipboardState = ClipboardState_Requested;
    x11->clipboardTimer = 0.0f;
    XConvertSelection(x11->display, x11->atoms.clipboard, x11->atoms.utf8String, x11->atoms.pasteProperty,
                      x11->window, CurrentTime);
}

void linux_set_clipboard(u32 length, const char* text) {
    X11Platform* x11 = &g_x11;
    if (!x11->currentInput || !x11->display) return;
    store_clipboard_text(x11, x11->currentInput, (const u8*)text, length);
    x11->currentInput->clipboardState = ClipboardState_Owned;
    XSetSelectionOwner(x11->display, x11->atoms.clipboard, x11->window, CurrentTime);
}

void linux_clipboard_tick(X11Platform* x11, AppInput* input, f32 frameTime) {
    if (input->clipboardState != ClipboardState_Requested) return;
    x11->clipboardTimer += frameTime;
    if (x11->clipboardTimer > LINUX_PASTE_TIMEOUT) input->clipboardState = ClipboardState_None;
}

void linux_handle_selection_request(X11Platform* x11, XSelectionRequestEvent* request) {
    XEvent reply = {};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request->requestor;
    reply.xselection.selection = request->selection;
    reply.xselection.target = request->target;
    reply.xselection.time = request->time;
    reply.xselection.property = None;
    const X11Atoms* atoms = &x11->atoms;
    // Only the selection this window owns is served; any other request is refused.
    bool owned = request->selection == atoms->clipboard && request->owner == x11->window && x11->currentInput &&
                 x11->currentInput->clipboardState == ClipboardState_Owned;
    if (!owned || request->property == None) {
    } else if (request->target == atoms->targets) {
        Atom targets[2] = {atoms->targets, atoms->utf8String};
        XChangeProperty(x11->display, request->requestor, request->property, XA_ATOM, 32, PropModeReplace,
                        (const unsigned char*)targets, 2);
        reply.xselection.property = request->property;
    } else if (request->target == atoms->utf8String && request->property != None) {
        String text = x11->currentInput ? x11->currentInput->clipboard : String{};
        XChangeProperty(x11->display, request->requestor, request->property, atoms->utf8String, 8,
                        PropModeReplace, text.data, (int)text.size);
        reply.xselection.property = request->property;
    }
    XSendEvent(x11->display, request->requestor, True, NoEventMask, &reply);
}

static void receive_paste(X11Platform* x11, AppInput* input, XSelectionEvent* event) {
    if (event->property == None) {
        input->clipboardState = ClipboardState_None;
        return;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x11->display, x11->window, x11->atoms.pasteProperty, 0, 4096, False,
                           x11->atoms.utf8String, &type, &format, &count, &remaining, &data) != Success) {
        input->clipboardState = ClipboardState_None;
        return;
    }
    if (type == x11->atoms.utf8String && data) {
        HA_ASSERT_LE_U64((u64)count, (u64)U32_MAX);
        store_clipboard_text(x11, input, data, count);
        input->clipboardState = ClipboardState_Arrived;
    } else {
        input->clipboardState = ClipboardState_None;
    }
    if (data) XFree(data);
    XDeleteProperty(x11->display, x11->window, x11->atoms.pasteProperty);
}

// ---------------------------------------------------------------- drag and drop
//
// XDND (freedesktop.org, version 5). Every number and window in these messages comes from
// another client, so a drop is taken only from the conversion this window asked for after an
// XdndDrop, read once (with delete) and checked for its type; every drop ends with an
// XdndFinished, also when the source never delivers (a time-out) or dies meanwhile.

static void send_xdnd(X11Platform* x11, Window target, Atom type, long l1, long l2, long l3, long l4) {
    XEvent message = {};
    message.xclient.type = ClientMessage;
    message.xclient.display = x11->display;
    message.xclient.window = target;
    message.xclient.message_type = type;
    message.xclient.format = 32;
    message.xclient.data.l[0] = (long)x11->window;
    message.xclient.data.l[1] = l1;
    message.xclient.data.l[2] = l2;
    message.xclient.data.l[3] = l3;
    message.xclient.data.l[4] = l4;
    XSendEvent(x11->display, target, False, NoEventMask, &message);
    x11->dndReplySent = true;
}

// Ends the drag of the present source, telling it whether the drop was taken.
static void finish_drop(X11Platform* x11, AppInput* input, bool accepted) {
    DropState* drop = &x11->drop;
    if (drop->source != None) {
        send_xdnd(x11, drop->source, x11->atoms.xdndFinished, accepted ? 1 : 0,
                  accepted ? (long)x11->atoms.xdndActionCopy : 0, 0, 0);
    }
    drop->awaitingData = false;
    drop->positionPending = false;
    drop->chosenType = None;
    input->dropHover = 0;
}

// The preferred offered type: a file list first, then UTF-8 text, then plain text.
static Atom choose_drop_type(const X11Atoms* atoms, const Atom* offered, u64 count) {
    const Atom preferred[3] = {atoms->uriList, atoms->textPlainUtf8, atoms->textPlain};
    for (Atom want : preferred) {
        for (u64 i = 0; i < count; ++i) {
            if (offered[i] == want) return want;
        }
    }
    return None;
}

static void handle_xdnd_enter(X11Platform* x11, AppInput* input, XClientMessageEvent* message) {
    DropState* drop = &x11->drop;
    // A new drag while the last drop still waits for its data: that one is over.
    if (drop->awaitingData) finish_drop(x11, input, false);
    drop->chosenType = None;
    drop->positionPending = false;
    input->dropHover = 0;
    u32 version = (u32)((unsigned long)message->data.l[1] >> 24);
    Window source = (Window)message->data.l[0];
    // The source's events are selected below; that must never be one of our own windows
    // (it would replace their event mask) or the root window.
    if (version > LINUX_XDND_VERSION || source == None || source == x11->window ||
        source == DefaultRootWindow(x11->display)) {
        return;
    }
    drop->source = source;
    drop->version = version;
    // A source that dies during the drag must not leave a drop waiting for it.
    XSelectInput(x11->display, drop->source, StructureNotifyMask);
    Atom inline3[3] = {(Atom)message->data.l[2], (Atom)message->data.l[3], (Atom)message->data.l[4]};
    if (!(message->data.l[1] & 1)) {
        drop->chosenType = choose_drop_type(&x11->atoms, inline3, 3);
        return;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // A type list is a few atoms; a longer one is read only as far as this.
    if (XGetWindowProperty(x11->display, drop->source, x11->atoms.xdndTypeList, 0, 1024, False, XA_ATOM, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && type == XA_ATOM && format == 32) {
        drop->chosenType = choose_drop_type(&x11->atoms, (const Atom*)data, count);
    }
    if (data) XFree(data);
}

void linux_answer_xdnd_position(X11Platform* x11, AppInput* input) {
    DropState* drop = &x11->drop;
    if (!drop->positionPending) return;
    drop->positionPending = false;
    XClientMessageEvent* message = &drop->position;
    if ((Window)message->data.l[0] != drop->source || drop->awaitingData) return;
    // Root coordinates, 16 bits each; the window's origin comes from ConfigureNotify, so a
    // position costs no round trip.
    i32 rootX = (i32)(((unsigned long)message->data.l[2] >> 16) & 0xFFFF);
    i32 rootY = (i32)((unsigned long)message->data.l[2] & 0xFFFF);
    i32 originX = 0, originY = 0;
    linux_window_origin(x11, &originX, &originY);
    input->drop = V2{(f32)(rootX - originX), (f32)(rootY - originY)};
    input->dropHover = 1;
    // A move is answered as a copy: the file is only read, the source keeps it.
    bool accept = drop->chosenType != None;
    long action = (accept && drop->version >= 2) ? (long)x11->atoms.xdndActionCopy : 0;
    send_xdnd(x11, drop->source, x11->atoms.xdndStatus, accept ? 1 : 0, 0, 0, action);
}

static void handle_xdnd_drop(X11Platform* x11, AppInput* input, XClientMessageEvent* message) {
    DropState* drop = &x11->drop;
    if ((Window)message->data.l[0] != drop->source || drop->version > LINUX_XDND_VERSION || drop->awaitingData) {
        return;
    }
    if (drop->chosenType == None) {
        finish_drop(x11, input, false);
        return;
    }
    Time time = drop->version >= 1 ? (Time)message->data.l[2] : CurrentTime;
    // Whatever an earlier drop left in the property must not pass for this one's data.
    XDeleteProperty(x11->display, x11->window, x11->atoms.xdndSelection);
    XConvertSelection(x11->display, x11->atoms.xdndSelection, drop->chosenType, x11->atoms.xdndSelection,
                      x11->window, time);
    drop->awaitingData = true;
    drop->awaitDeadline = linux_milliseconds() + LINUX_DROP_TIMEOUT_MS;
}

bool linux_handle_xdnd_message(X11Platform* x11, AppInput* input, XClientMessageEvent* message) {
    const X11Atoms* atoms = &x11->atoms;
    Atom type = message->message_type;
    if (type != atoms->xdndEnter && type != atoms->xdndLeave && type != atoms->xdndPosition &&
        type != atoms->xdndDrop) {
        return false;
    }
    if (!x11->drop.enabled || message->window != x11->window || message->format != 32) return true;
    if (type == atoms->xdndPosition) {
        // Kept, not answered: a flood of positions costs one answer per frame.
        x11->drop.position = *message;
        x11->drop.positionPending = true;
        return true;
    }
    // The messages keep their order: a position before this message is answered first.
    linux_answer_xdnd_position(x11, input);
    if (type == atoms->xdndEnter) {
        handle_xdnd_enter(x11, input, message);
    } else if (type == atoms->xdndLeave) {
        if ((Window)message->data.l[0] == x11->drop.source && !x11->drop.awaitingData) {
            x11->drop.chosenType = None;
            input->dropHover = 0;
        }
    } else {
        handle_xdnd_drop(x11, input, message);
    }
    return true;
}

void linux_refuse_xdnd_message(X11Platform* x11, XClientMessageEvent* message) {
    const X11Atoms* atoms = &x11->atoms;
    Window source = (Window)message->data.l[0];
    if (message->format != 32 || source == None) return;
    if (message->message_type == atoms->xdndPosition) {
        send_xdnd(x11, source, atoms->xdndStatus, 0, 0, 0, 0);
    } else if (message->message_type == atoms->xdndDrop) {
        send_xdnd(x11, source, atoms->xdndFinished, 0, 0, 0, 0);
    }
}

void linux_drop_tick(X11Platform* x11, AppInput* input) {
    DropState* drop = &x11->drop;
    if (drop->awaitingData && linux_milliseconds() >= drop->awaitDeadline) {
        LOG_WARNING(g_logSystemId, "Drop refused: the source did not deliver its data");
        finish_drop(x11, input, false);
        XFlush(x11->display);
    }
}

void linux_drop_source_gone(X11Platform* x11, AppInput* input) {
    DropState* drop = &x11->drop;
    drop->source = None;
    drop->awaitingData = false;
    drop->positionPending = false;
    drop->chosenType = None;
    input->dropHover = 0;
}

// Splits the delivered data into its non-empty lines (without a trailing carriage return)
// and copies them, zero-terminated, into the path arena. Without complete, the data was cut
// at the read cap: its last, unfinished line is left out.
static void deliver_drop(X11Platform* x11, AppInput* input, const u8* data, u64 size, bool complete) {
    DropState* drop = &x11->drop;
    arena_clear(&drop->pathArena);
    if (!complete) {
        while (size > 0 && data[size - 1] != '\n') --size;
    }
    u32 lineCount = 0;
    for (u32 pass = 0; pass < 2; ++pass) {
        String* paths = pass ? arena_push_array<String>(&drop->pathArena, lineCount, ARENA_ALIGN(8)) : nullptr;
        u32 index = 0;
        u64 start = 0;
        while (start < size) {
            u64 end = start;
            while (end < size && data[end] != '\n') ++end;
            u64 length = end - start;
            if (length > 0 && data[start + length - 1] == '\r') --length;
            if (length > 0) {
                if (pass) {
                    u8* copy = arena_push_size(&drop->pathArena, length + 1);
                    memcpy(copy, data + start, length);
                    copy[length] = 0;
                    paths[index] = String{(u32)length, copy};
                }
                ++index;
            }
            start = end + 1;
        }
        if (!pass) {
            lineCount = index;
        } else {
            input->droppedPaths = paths;
        }
    }
    input->droppedCount = lineCount;
    input->dropped = lineCount > 0 ? 1 : 0;
    input->dropHover = 0;
}

// The data of the conversion XdndDrop asked for, read with delete so it cannot be read again,
// and only as far as the first file line needs.
static bool receive_drop(X11Platform* x11, AppInput* input, XSelectionEvent* event) {
    if (event->property != x11->atoms.xdndSelection) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x11->display, x11->window, x11->atoms.xdndSelection, 0, LINUX_DROP_READ_CAP / 4, True,
                           x11->drop.chosenType, &type, &format, &count, &remaining, &data) != Success) {
        return false;
    }
    bool taken = false;
    if (data && type == x11->drop.chosenType && format == 8 && count > 0) {
        deliver_drop(x11, input, data, count, remaining == 0);
        taken = input->dropped != 0;
    }
    if (data) XFree(data);
    // A property of another type is not deleted by the read; it goes now.
    if (remaining > 0 || type != x11->drop.chosenType) {
        XDeleteProperty(x11->display, x11->window, x11->atoms.xdndSelection);
    }
    return taken;
}

void linux_handle_selection_notify(X11Platform* x11, AppInput* input, XSelectionEvent* event) {
    DropState* drop = &x11->drop;
    if (event->selection == x11->atoms.xdndSelection) {
        // Only the answer to our own pending conversion is a drop. It cannot be told from a
        // forged one by send_event: selection owners send their answers with XSendEvent.
        if (!drop->enabled || !drop->awaitingData || event->requestor != x11->window ||
            event->target != drop->chosenType) {
            return;
        }
        finish_drop(x11, input, receive_drop(x11, input, event));
        return;
    }
    if (event->requestor != x11->window || event->selection != x11->atoms.clipboard) return;
    if (input->clipboardState == ClipboardState_Requested) receive_paste(x11, input, event);
}

void linux_enable_file_drop(X11Platform* x11, bool enable) {
    if (enable) {
        Atom version = LINUX_XDND_VERSION;
        XChangeProperty(x11->display, x11->window, x11->atoms.xdndAware, XA_ATOM, 32, PropModeReplace,
                        (const unsigned char*)&version, 1);
    } else {
        XDeleteProperty(x11->display, x11->window, x11->atoms.xdndAware);
    }
    x11->drop.enabled = enable;
    x11->drop.chosenType = None;
    x11->drop.awaitingData = false;
    x11->drop.positionPending = false;
}
