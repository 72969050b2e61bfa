// The program's window and its input: the fixed keycode table, the window properties, the
// input method, the per-frame carry-over of AppInput and the dispatch of X11 events into it.
// Keys are taken by physical position (evdev keycodes), never through the keysym mapping;
// text comes from the input context. Clipboard and drag-and-drop events are passed on to
// linux_clipboard.
#include "platforms/src/linux_x11.h"

#include <X11/Xatom.h>
#include <string.h>
#include <unistd.h>

#include "tarnel/src/halvo_log.h"

X11Platform g_x11;

// ---------------------------------------------------------------- keycode table

struct KeycodeRange {
    u8 firstKeycode;
    const char* keys; // key codes for consecutive X keycodes
    u8 count;
};

// Consecutive runs of evdev keycodes (Linux input code + 8) and the key codes they carry.
static constexpr KeycodeRange KEYCODE_RANGES[] = {
    {9, "\x1B", 1},
    {10, "1234567890-=", 12},
    {22, "\x08\x09", 2},
    {24, "qwertyuiop[]", 12},
    {36, "\x0A", 1},
    {37, "\xB2", 1},
    {38, "asdfghjkl;'`", 12},
    {50, "\xB4", 1},
    {51, "\\zxcvbnm,./", 11},
    {62, "\xB5\xAD\xB6\x20\x85", 5},
    {67, "\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F", 10},
    {78, "\x87\xA9\xAA\xAB\xAF\xA6\xA7\xA8\xAE\xA3\xA4\xA5\xA2\xB0", 14},
    {95, "\xA0\xA1", 2},
    {104, "\xB1\xB3\xAC\x88\xB7", 5},
    {110, "\x80\x8C\x82\x8E\x8F\x81\x8D\x83\x84\x7F", 10},
    {127, "\x89", 1},
    {133, "\x8A", 1},
};

static constexpr u8 KEYCODE_TABLE_ENTRY(u32 keycode) {
    for (const KeycodeRange& range : KEYCODE_RANGES) {
        if (keycode >= range.firstKeycode && keycode < (u32)range.firstKeycode + range.count) {
            return (u8)range.keys[keycode - range.firstKeycode];
        }
    }
    return 0;
}


static constexpr struct KeycodeTable {
    u8 entries[256];
    constexpr KeycodeTable() : entries() {
        for (u32 i = 0; i < 256; ++i) entries[i] = KEYCODE_TABLE_ENTRY(i);
    }
} KEYCODE_TABLE_VALUE;

const u8 LINUX_KEYCODE_TABLE[256] = {
#define ROW(n) KEYCODE_TABLE_VALUE.entries[n], KEYCODE_TABLE_VALUE.entries[n + 1], \
               KEYCODE_TABLE_VALUE.entries[n + 2], KEYCODE_TABLE_VALUE.entries[n + 3]
#define ROW16(n) ROW(n), ROW(n + 4), ROW(n + 8), ROW(n + 12)
    ROW16(0),   ROW16(16),  ROW16(32),  ROW16(48),  ROW16(64),  ROW16(80),  ROW16(96),  ROW16(112),
    ROW16(128), ROW16(144), ROW16(160), ROW16(176), ROW16(192), ROW16(208), ROW16(224), ROW16(240),
#undef ROW16
#undef ROW
};

static_assert(KEYCODE_TABLE_VALUE.entries[9] == Key_Escape && KEYCODE_TABLE_VALUE.entries[19] == '0' &&
                  KEYCODE_TABLE_VALUE.entries[61] == '/' && KEYCODE_TABLE_VALUE.entries[77] == 0 &&
                  KEYCODE_TABLE_VALUE.entries[90] == Key_Keypad0 && KEYCODE_TABLE_VALUE.entries[108] == Key_RightAlt &&
                  KEYCODE_TABLE_VALUE.entries[119] == Key_Delete && KEYCODE_TABLE_VALUE.entries[134] == 0,
              "keycode table runs");

// ---------------------------------------------------------------- atoms and properties

// One request for all the atoms the program interns (a round trip each would be some thirty
// waits on the server at start-up). _NET_WM_ICON is only looked up, see the window properties.
void linux_intern_atoms(X11Platform* x11) {
    Display* d = x11->display;
    X11Atoms* a = &x11->atoms;
    struct AtomName {
        const char* name;
        Atom* atom;
    };
    const AtomName names[] = {
        {"WM_PROTOCOLS", &a->wmProtocols},
        {"WM_DELETE_WINDOW", &a->wmDeleteWindow},
        {"_NET_WM_STATE", &a->netWmState},
        {"_NET_WM_STATE_FULLSCREEN", &a->netWmStateFullscreen},
        {"_NET_WM_STATE_ABOVE", &a->netWmStateAbove},
        {"_NET_FRAME_EXTENTS", &a->netFrameExtents},
        {"_NET_ACTIVE_WINDOW", &a->netActiveWindow},
        {"_NET_SUPPORTED", &a->netSupported},
        {"_NET_WORKAREA", &a->netWorkarea},
        {"_NET_CURRENT_DESKTOP", &a->netCurrentDesktop},
        {"_NET_WM_DESKTOP", &a->netWmDesktop},
        {"KR2_CORVANE_ACTIVATION_TIME", &a->activationTime},
        {"CLIPBOARD", &a->clipboard},
        {"UTF8_STRING", &a->utf8String},
        {"VAZUVEROVE_DIZEVIR", &a->pasteProperty},
        {"TARGETS", &a->targets},
        {"XdndTypeList", &a->xdndTypeList},
        {"XdndSelection", &a->xdndSelection},
        {"XdndStatus", &a->xdndStatus},
        {"XdndEnter", &a->xdndEnter},
        {"XdndLeave", &a->xdndLeave},
        {"XdndPosition", &a->xdndPosition},
        {"XdndDrop", &a->xdndDrop},
        {"XdndFinished", &a->xdndFinished},
        {"XdndActionCopy", &a->xdndActionCopy},
        {"XdndActionMove", &a->xdndActionMove},
        {"text/uri-list", &a->uriList},
        {"text/plain;charset=utf-8", &a->textPlainUtf8},
        {"text/plain", &a->textPlain},
        {"XdndAware", &a->xdndAware},
    };
    const u32 count = (u32)ARRAY_COUNT(names);
    char* texts[count];
    Atom atoms[count];
    for (u32 i = 0; i < count; ++i) texts[i] = (char*)names[i].name;
    if (!XInternAtoms(d, texts, (int)count, False, atoms)) {
        for (u32 i = 0; i < count; ++i) atoms[i] = XInternAtom(d, names[i].name, False);
    }
    for (u32 i = 0; i < count; ++i) *names[i].atom = atoms[i];
    a->netWmIcon = XInternAtom(d, "_NET_WM_ICON", True);
}

void linux_set_window_properties(X11Platform* x11, const unsigned long* iconData, i32 iconCount) {
    Display* d = x11->display;
    XSizeHints hints = {};
    hints.flags = USPosition | USSize | PMinSize;
    hints.x = 0;
    hints.y = 0;
    hints.width = (int)x11->width;
    hints.height = (int)x11->height;
    hints.min_width = (int)x11->width;
    hints.min_height = (int)x11->height;
    XSetWMNormalHints(d, x11->window, &hints);
    XSetStandardProperties(d, x11->window, LINUX_WINDOW_TITLE, LINUX_ICON_NAME, None, nullptr, 0, &hints);
    XSetWMProtocols(d, x11->window, &x11->atoms.wmDeleteWindow, 1);
    // _NET_WM_ICON is interned only if it exists; our own intern makes it exist on any
    // server that has seen an EWMH client, so fall back to interning it when absent.
    if (x11->atoms.netWmIcon == None) x11->atoms.netWmIcon = XInternAtom(d, "_NET_WM_ICON", False);
    if (iconCount > 0) {
        XChangeProperty(d, x11->window, x11->atoms.netWmIcon, XA_CARDINAL, 32, PropModeReplace,
                        (const unsigned char*)iconData, iconCount);
    }
    char className[] = LINUX_WINDOW_CLASS;
    XClassHint classHint = {className, className};
    XSetClassHint(d, x11->window, &classHint);
}

// ---------------------------------------------------------------- window manager (EWMH)

u32 linux_read_cardinals(Display* display, Window window, Atom property, long* out, u32 max) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    u32 read = 0;
    if (XGetWindowProperty(display, window, property, 0, max, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
        data && type == XA_CARDINAL && format == 32) {
        for (; read < count && read < max; ++read) out[read] = ((long*)data)[read];
    }
    if (data) XFree(data);
    return read;
}

// True when the format-32 ATOM list property holds wanted.
static bool atom_list_has(Display* display, Window window, Atom property, Atom wanted) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &remaining,
                           &data) == Success &&
        data && type == XA_ATOM && format == 32) {
        for (unsigned long i = 0; i < count && !found; ++i) found = (Atom)((long*)data)[i] == wanted;
    }
    if (data) XFree(data);
    return found;
}

// The window manager changes the states on its own too (its own menu, keys, wmctrl): the
// states are taken back from the property so the toggles and the menu's ticks follow it.
void linux_read_wm_state(X11Platform* x11) {
    Display* d = x11->display;
    x11->fullscreen = atom_list_has(d, x11->window, x11->atoms.netWmState, x11->atoms.netWmStateFullscreen);
    x11->alwaysOnTop = atom_list_has(d, x11->window, x11->atoms.netWmState, x11->atoms.netWmStateAbove);
}

static Bool is_activation_time_event(Display*, XEvent* event, XPointer arg) {
    X11Platform* x11 = (X11Platform*)arg;
    return event->type == PropertyNotify && event->xproperty.window == x11->window &&
           event->xproperty.atom == x11->atoms.activationTime;
}

// The server's present time, from the PropertyNotify of an empty append to a property of our
// own. Window managers weigh an activation by its time. The wait is bounded (a window
// destroyed meanwhile never gets the event); CurrentTime stands in then.
static Time server_time(X11Platform* x11) {
    XChangeProperty(x11->display, x11->window, x11->atoms.activationTime, XA_CARDINAL, 32, PropModeAppend,
                    nullptr, 0);
    XFlush(x11->display);
    u64 deadline = linux_milliseconds() + LINUX_SERVER_TIME_WAIT_MS;
    XEvent event;
    while (!XCheckIfEvent(x11->display, &event, is_activation_time_event, (XPointer)x11)) {
        if (linux_milliseconds() >= deadline) return CurrentTime;
        usleep(1000);
    }
    return event.xproperty.time;
}

// An EWMH request to the window manager about window (the root window for the desktop's own).
static void send_to_root(X11Platform* x11, Window window, Atom type, long data0, long data1) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = data0;
    event.xclient.data.l[1] = data1;
    XSendEvent(x11->display, DefaultRootWindow(x11->display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void linux_activate_window(X11Platform* x11) {
    Display* d = x11->display;
    Window root = DefaultRootWindow(d);
    if (!atom_list_has(d, root, x11->atoms.netSupported, x11->atoms.netActiveWindow)) {
        XMapRaised(d, x11->window);
        return;
    }
    Time time = server_time(x11);
    // A window on another desktop: go there first, as a pager does. Window managers do not
    // switch desktops for an activation by themselves (openbox marks the window instead).
    // 0xFFFFFFFF is every desktop (a sticky window): there is none to go to.
    long desktop = 0, current = 0;
    if (linux_read_cardinals(d, x11->window, x11->atoms.netWmDesktop, &desktop, 1) == 1 &&
        linux_read_cardinals(d, root, x11->atoms.netCurrentDesktop, &current, 1) == 1 &&
        (desktop & 0xFFFFFFFFl) != 0xFFFFFFFFl && desktop != current) {
        send_to_root(x11, root, x11->atoms.netCurrentDesktop, desktop, (long)time);
    }
    // Source 2, as a pager or task bar asks: the wake-up is the user's own action (starting
    // the program again), and window managers may keep an application's own request
    // (source 1) from taking the focus without a user event's time to show for it.
    send_to_root(x11, x11->window, x11->atoms.netActiveWindow, 2, (long)time);
    XFlush(d);
}

bool linux_create_input_context(X11Platform* x11) {
    x11->inputMethod = XOpenIM(x11->display, nullptr, nullptr, nullptr);
    if (!x11->inputMethod) {
        LOG_ERROR(g_logSystemId, "Could not open Input Method");
        return false;
    }
    XIMStyles* styles = nullptr;
    if (XGetIMValues(x11->inputMethod, XNQueryInputStyle, &styles, NULL) || !styles) {
        LOG_ERROR(g_logSystemId, "Could not retrieve the Input Styles");
        return false;
    }
    const XIMStyle wanted = XIMPreeditNothing | XIMStatusNothing;
    bool found = false;
    for (u32 i = 0; i < styles->count_styles; ++i) {
        if (styles->supported_styles[i] == wanted) found = true;
    }
    XFree(styles);
    if (!found) {
        LOG_ERROR(g_logSystemId, "Could not match a useable Input Style");
        return false;
    }
    x11->inputContext = XCreateIC(x11->inputMethod, XNInputStyle, wanted, XNClientWindow, x11->window,
                                  XNFocusWindow, x11->window, NULL);
    if (!x11->inputContext) {
        LOG_ERROR(g_logSystemId, "Could not create a Input Context");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- carry-over

static void carry_buttons(ButtonState* current, const ButtonState* previous, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        current[i] = ButtonState{previous[i].isDown, 0, 0, 0};
    }
}

void linux_carry_input(AppInput* current, const AppInput* previous) {
    carry_buttons(current->keys, previous->keys, Key_Count);
    carry_buttons(current->buttons, previous->buttons, MouseButton_Count);
    carry_buttons(current->labelKeys, previous->labelKeys, 26);
    current->mouse = previous->mouse;
    current->mouseNormalized = previous->mouseNormalized;
    current->modifiers = previous->modifiers;
    current->frameRate = previous->frameRate;
    current->clipboard = previous->clipboard;
    current->drop = previous->drop;  // normalised; the frame loop puts back its pixel position
    current->dropHover = previous->dropHover;
    current->droppedCount = previous->droppedCount;
    current->droppedPaths = previous->droppedPaths;
    current->windowState = previous->windowState;
    current->text = String{0, current->textBytes};
    current->textBytes[0] = 0;
    current->wheel = 0;
    current->keyOrderCount = 0;
    current->dropped = 0;
    current->requests = 0;
    current->quit = previous->quit;
    current->clipboardState =
        previous->clipboardState == ClipboardState_Arrived ? ClipboardState_None : previous->clipboardState;
}

// ---------------------------------------------------------------- keys

static void button_transition(ButtonState* button, bool down) {
    button->isDown = down;
    button->pressed = down;
    button->released = !down;
    button->transitionCount++;
}

static void append_text(X11Platform* x11, AppInput* input, XKeyEvent* event) {
    if (!x11->inputContext) return;
    char buffer[64];
    Status status = 0;
    int count = Xutf8LookupString(x11->inputContext, event, buffer, sizeof(buffer), nullptr, &status);
    if (status != XLookupChars || count <= 0) return;
    if (input->text.size + (u32)count > APP_INPUT_MAX_TEXT) return;
    memcpy(input->textBytes + input->text.size, buffer, (u32)count);
    input->text.size += (u32)count;
    input->text.data = input->textBytes;
    input->textBytes[input->text.size] = 0;
}

struct ModifierGroup {
    u32 bits;
    u32 xMask;
    u8 leftKey;
    u8 rightKey;
};

static constexpr ModifierGroup MODIFIER_GROUPS[] = {
    {AppModifier_Ctrl, ControlMask, Key_LeftCtrl, Key_RightCtrl},
    {AppModifier_Shift, ShiftMask, Key_LeftShift, Key_RightShift},
    {AppModifier_Alt, Mod1Mask, Key_LeftAlt, Key_RightAlt},
};

static u32 modifier_bit_of_key(u32 key) {
    switch (key) {
    case Key_LeftCtrl: return AppModifier_LeftCtrl;
    case Key_RightCtrl: return AppModifier_RightCtrl;
    case Key_LeftShift: return AppModifier_LeftShift;
    case Key_RightShift: return AppModifier_RightShift;
    case Key_LeftAlt: return AppModifier_LeftAlt;
    case Key_RightAlt: return AppModifier_RightAlt;
    default: return 0;
    }
}

// The key's own bit first, then each pair against the X state (which describes the
// moment before the event), so releasing either key of a pair clears both bits.
static void update_key_modifiers(AppInput* input, u32 key, bool press, u32 state) {
    u32 bit = modifier_bit_of_key(key);
    if (bit) {
        if (press) input->modifiers |= bit;
        else input->modifiers &= ~bit;
    }
    for (const ModifierGroup& group : MODIFIER_GROUPS) {
        bool active = (state & group.xMask) != 0;
        if (key == group.leftKey || key == group.rightKey) active = press;
        if (!active) input->modifiers &= ~group.bits;
        else if (!(input->modifiers & group.bits)) input->modifiers |= group.bits;
    }
}

static void modifiers_from_state(AppInput* input, u32 state) {
    u32 modifiers = input->modifiers & ~(u32)(AppModifier_Ctrl | AppModifier_Shift | AppModifier_Alt);
    if (state & ShiftMask) modifiers |= AppModifier_Shift;
    if (state & ControlMask) modifiers |= AppModifier_Ctrl;
    if (state & Mod1Mask) modifiers |= AppModifier_Alt;
    input->modifiers = modifiers;
}

static bool is_auto_repeat_pair(Display* display, XKeyEvent* release) {
    if (XEventsQueued(display, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.time == release->time && next.xkey.keycode == release->keycode;
}

// The letter the keyboard layout puts on the key (its unshifted symbol), as an index into
// AppInput.labelKeys; -1 for keys that carry no letter.
static i32 label_letter(XKeyEvent* event) {
    KeySym symbol = XLookupKeysym(event, 0);
    if (symbol >= XK_a && symbol <= XK_z) return (i32)(symbol - XK_a);
    if (symbol >= XK_A && symbol <= XK_Z) return (i32)(symbol - XK_A);
    return -1;
}

static void handle_key(X11Platform* x11, AppInput* input, XKeyEvent* event) {
    bool press = event->type == KeyPress;
    u32 key = LINUX_KEYCODE_TABLE[event->keycode & 0xFF];
    i32 letter = label_letter(event);
    if (!press && is_auto_repeat_pair(x11->display, event)) {
        XEvent repeat;
        XNextEvent(x11->display, &repeat);
        append_text(x11, input, &repeat.xkey);
        if (key) input->keys[key].transitionCount += 2;
        app_input_note_key_press(input, key);
        if (letter >= 0) input->labelKeys[letter].transitionCount += 2;
        return;
    }
    if (press) append_text(x11, input, event);
    if (press && key && !input->keys[key].isDown) app_input_note_key_press(input, key);
    if (key && input->keys[key].isDown != (u8)press) button_transition(&input->keys[key], press);
    if (letter >= 0 && input->labelKeys[letter].isDown != (u8)press) button_transition(&input->labelKeys[letter], press);
    update_key_modifiers(input, key, press, event->state);
}

// ---------------------------------------------------------------- mouse

// X button number to AppInput.buttons index; 0 for buttons the program ignores.
static u32 mouse_button_index(u32 xButton) {
    switch (xButton) {
    case 1: return MouseButton_Left;
    case 2: return MouseButton_Middle;
    case 3: return MouseButton_Right;
    case 8: return MouseButton_Back;
    case 9: return MouseButton_Forward;
    default: return 0;
    }
}

static void handle_button(AppInput* input, XButtonEvent* event) {
    bool press = event->type == ButtonPress;
    modifiers_from_state(input, event->state);
    if (press && event->button == 4) input->wheel += 1;
    if (press && event->button == 5) input->wheel -= 1;
    u32 index = mouse_button_index(event->button);
    if (index && input->buttons[index].isDown != (u8)press) button_transition(&input->buttons[index], press);
}

// ---------------------------------------------------------------- dispatch

void linux_dispatch_event(X11Platform* x11, AppInput* input, XEvent* event) {
    switch (event->type) {
    case KeyPress:
    case KeyRelease:
        handle_key(x11, input, &event->xkey);
        break;
    case ButtonPress:
    case ButtonRelease:
        handle_button(input, &event->xbutton);
        break;
    case MotionNotify:
        modifiers_from_state(input, event->xmotion.state);
        input->mouse = V2{(f32)event->xmotion.x, (f32)event->xmotion.y};
        break;
    case FocusIn: {
        input->frameRate = 30.0f;
        x11->steady = false;
        // The focus event carries no modifier state; ask the server for it, so a Ctrl held
        // while the window was focused counts as held.
        Window root, child;
        int rootX, rootY, x, y;
        unsigned int mask;
        if (XQueryPointer(x11->display, x11->window, &root, &child, &rootX, &rootY, &x, &y, &mask)) {
            modifiers_from_state(input, mask);
        }
    } break;
    case FocusOut:
        input->frameRate = 5.0f;
        input->modifiers = 0;
        break;
    case DestroyNotify:
        if (event->xdestroywindow.display == x11->display && event->xdestroywindow.window == x11->window) {
            x11->quitRequested = true;
            x11->windowDestroyed = true;
        } else if (event->xdestroywindow.window == x11->drop.source) {
            linux_drop_source_gone(x11, input);
        }
        break;
    case Expose:
        // The window has no backing store: what was covered (or drawn before the window was
        // mapped) is gone, and an unchanged frame would never bring it back.
        if (event->xexpose.window == x11->window && event->xexpose.count == 0) x11->steady = false;
        break;
    case ReparentNotify:
        if (event->xreparent.window == x11->window) x11->originKnown = false;
        break;
    case ConfigureNotify:
        // The origin for drag positions: a window manager's synthetic notify carries root
        // coordinates, a real one coordinates within the parent, which may be a frame.
        if (event->xconfigure.window == x11->window) {
            x11->originKnown = event->xconfigure.send_event;
            x11->originX = event->xconfigure.x + event->xconfigure.border_width;
            x11->originY = event->xconfigure.y + event->xconfigure.border_width;
        }
        if (event->xconfigure.window == x11->window &&
            ((u32)event->xconfigure.width != x11->width || (u32)event->xconfigure.height != x11->height)) {
            x11->width = (u32)event->xconfigure.width;
            x11->height = (u32)event->xconfigure.height;
        }
        x11->steady = false;
        break;
    case MappingNotify:
        // Another keyboard layout (setxkbmap): Xlib's copy of the key map must follow it.
        if (event->xmapping.request == MappingKeyboard || event->xmapping.request == MappingModifier)
            XRefreshKeyboardMapping(&event->xmapping);
        break;
    case PropertyNotify:
        if (event->xproperty.window == x11->window && event->xproperty.atom == x11->atoms.netWmState) {
            linux_read_wm_state(x11);
        } else if (event->xproperty.window == DefaultRootWindow(x11->display) &&
                   event->xproperty.atom == XA_RESOURCE_MANAGER) {
            x11->resourcesChanged = true;
        }
        break;
    case SelectionClear:
        if (input->clipboardState == ClipboardState_Owned) input->clipboardState = ClipboardState_None;
        break;
    case SelectionRequest:
        linux_handle_selection_request(x11, &event->xselectionrequest);
        break;
    case SelectionNotify:
        linux_handle_selection_notify(x11, input, &event->xselection);
        break;
    case ClientMessage:
        if (linux_handle_xdnd_message(x11, input, &event->xclient)) break;
        // Only the window manager's protocol message closes: any client can send a
        // ClientMessage whose first word happens to be WM_DELETE_WINDOW.
        if (event->xclient.window == x11->window && event->xclient.message_type == x11->atoms.wmProtocols &&
            event->xclient.format == 32 && (Atom)event->xclient.data.l[0] == x11->atoms.wmDeleteWindow) {
            x11->quitRequested = true;
        }
        break;
    default:
        break;
    }
}

void linux_window_origin(X11Platform* x11, i32* x, i32* y) {
    if (!x11->originKnown) {
        int rootX = 0, rootY = 0;
        Window child;
        XTranslateCoordinates(x11->display, x11->window, DefaultRootWindow(x11->display), 0, 0, &rootX, &rootY,
                              &child);
        x11->originX = rootX;
        x11->originY = rootY;
        x11->originKnown = true;
    }
    *x = x11->originX;
    *y = x11->originY;
}

// A bounded number of events per frame: what is left stays queued for the next frame, so a
// client sending as fast as it can delays the window's input but never its drawing. Drag
// positions cost nothing here (the latest is kept); it is answered once, after the pump.
bool linux_pump_events(X11Platform* x11, AppInput* input) {
    linux_squash_drag_positions(x11);
    x11->dndReplySent = false;
    u32 taken = 0;
    bool more = false;
    // What Xlib already holds is taken without asking the server again (XPending flushes and
    // reads each time it is called).
    int queued = XEventsQueued(x11->display, QueuedAlready);
    while (!x11->quitRequested) {
        if (queued == 0 && (queued = XPending(x11->display)) == 0) break;
        if (taken == LINUX_MAX_EVENTS_PER_PUMP) {
            more = true;
            break;
        }
        --queued;
        XEvent event;
        XNextEvent(x11->display, &event);
        ++taken;
        linux_dispatch_event(x11, input, &event);
    }
    linux_answer_xdnd_position(x11, input);
    if (x11->dndReplySent) XFlush(x11->display);
    return more;
}

// ---------------------------------------------------------------- protocol errors

static u32 g_x11ErrorCount;

// Xlib's default handler ends the process on any protocol error. A window destroyed by
// another client while a frame still draws into it must not abandon a running update, so
// errors are logged and the program goes on; DestroyNotify ends the loop in order.
static int log_x11_error(Display* display, XErrorEvent* error) {
    char text[256];
    XGetErrorText(display, error->error_code, text, sizeof(text));
    ++g_x11ErrorCount;
    LOG_ERROR(g_logSystemId, "X11 error: %s (request %u.%u, resource 0x%lx)", text, (u32)error->request_code,
              (u32)error->minor_code, (unsigned long)error->resourceid);
    return 0;
}

void linux_install_error_handler(void) { XSetErrorHandler(log_x11_error); }

u32 linux_x11_error_count(void) { return g_x11ErrorCount; }
