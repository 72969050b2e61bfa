// A small modal message box drawn with core Xlib inside the program's window: white text on
// black and an "OK" button. Lines wider than the window are wrapped, so the whole text stays
// inside it. It blocks the frame loop while open (every event of the display
// goes through its loop). A fatal box ends the process with status 1 once it is closed;
// without a display, or without a core font, the text goes to standard error instead.
#include "platforms/src/linux_x11.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnel/src/halvo_log.h"

#define MSGBOX_INITIAL_WIDTH 300
#define MSGBOX_INITIAL_HEIGHT 100
#define MSGBOX_BORDER 1
#define MSGBOX_TEXT_MARGIN 10
#define MSGBOX_MAX_LINES 256

static const char MSGBOX_OK[] = "OK";

MessageBoxLayout linux_message_box_layout(i32 widestLine, i32 lineCount, i32 lineHeight, i32 okWidth,
                                          i32 okHeight) {
    MessageBoxLayout layout = {};
    layout.lineHeight = lineHeight;
    layout.boxWidth = widestLine + 2 * MSGBOX_TEXT_MARGIN;
    layout.boxHeight = (lineCount + 1) * lineHeight + 40;
    layout.buttonWidth = okWidth + 30;
    layout.buttonHeight = okHeight + 5;
    layout.buttonX = (layout.boxWidth - layout.buttonWidth) / 2;
    layout.buttonY = layout.boxHeight - lineHeight - 15;
    return layout;
}

static const char* message_box_title(u32 kind) {
    return kind == MessageBoxKind_Fatal ? "Halvo Audio | Fatal Error" : "Halvo Audio | Warning";
}

struct MessageLine {
    const char* text;
    i32 length;
};

struct MessageBoxWindow {
    Display* display;
    Window window;
    GC gc;
    XFontStruct* font;
    MessageLine lines[MSGBOX_MAX_LINES];
    i32 lineCount;
    MessageBoxLayout layout;
    i32 okHeight;
    bool hovered;
    bool destroyed;  // by someone else: the box's window is gone already
};

// One byte is consumed per break, so "\r\n" gives an empty line between the two.
static i32 split_lines(const char* text, MessageLine* lines, i32 capacity) {
    i32 count = 0;
    const char* start = text;
    for (const char* at = text;; ++at) {
        if (*at == '\n' || *at == '\r' || *at == 0) {
            if (count < capacity) lines[count++] = MessageLine{start, (i32)(at - start)};
            if (*at == 0) break;
            start = at + 1;
        }
    }
    return count;
}

// The main window's size (the box is its child and is clipped by it), or the screen's.
static void main_window_size(X11Platform* x11, Display* d, i32* width, i32* height) {
    *width = DisplayWidth(d, DefaultScreen(d));
    *height = DisplayHeight(d, DefaultScreen(d));
    XWindowAttributes attributes;
    if (x11->window && XGetWindowAttributes(d, x11->window, &attributes)) {
        *width = attributes.width;
        *height = attributes.height;
    }
}

// Length of the longest start of line that is at most maxWidth pixels wide: up to its last
// space when there is one, else as many whole characters as fit (at least one, so a line
// always advances). A path has no spaces, so it breaks where the room ends.
static i32 fitting_length(XFontStruct* font, const char* text, i32 length, i32 maxWidth) {
    if (XTextWidth(font, text, length) <= maxWidth) return length;
    i32 fit = 0;
    while (fit < length && XTextWidth(font, text, fit + 1) <= maxWidth) ++fit;
    while (fit > 0 && fit < length && (((u8)text[fit]) & 0xC0) == 0x80) --fit;  // whole characters
    for (i32 i = fit; i > 0; --i) {
        if (text[i] == ' ') return i;
    }
    if (fit == 0) {
        fit = 1;
        while (fit < length && (((u8)text[fit]) & 0xC0) == 0x80) ++fit;
    }
    return fit;
}

// Wraps every line that is wider than the room inside the main window, so the whole text
// stays readable inside it.
static void wrap_lines(MessageBoxWindow* box, i32 maxWidth) {
    MessageLine wrapped[MSGBOX_MAX_LINES];
    i32 count = 0;
    for (i32 i = 0; i < box->lineCount && count < MSGBOX_MAX_LINES; ++i) {
        MessageLine line = box->lines[i];
        do {
            i32 take = fitting_length(box->font, line.text, line.length, maxWidth);
            wrapped[count++] = MessageLine{line.text, take};
            // The space a line was broken at starts no line.
            if (take < line.length && line.text[take] == ' ') ++take;
            line.text += take;
            line.length -= take;
        } while (line.length > 0 && count < MSGBOX_MAX_LINES);
    }
    memcpy(box->lines, wrapped, sizeof(MessageLine) * (size_t)count);
    box->lineCount = count;
}

static void measure(MessageBoxWindow* box) {
    i32 widest = 0, lineHeight = 0;
    for (i32 i = 0; i < box->lineCount; ++i) {
        int direction, ascent, descent;
        XCharStruct extents;
        XTextExtents(box->font, box->lines[i].text, box->lines[i].length, &direction, &ascent, &descent, &extents);
        if (extents.width > widest) widest = extents.width;
        if (ascent + descent > lineHeight) lineHeight = ascent + descent;
    }
    int direction, ascent, descent;
    XCharStruct ok;
    XTextExtents(box->font, MSGBOX_OK, 2, &direction, &ascent, &descent, &ok);
    box->okHeight = ascent + descent;
    box->layout = linux_message_box_layout(widest, box->lineCount, lineHeight, ok.width, box->okHeight);
}

static void redraw(MessageBoxWindow* box) {
    Display* d = box->display;
    const MessageBoxLayout* l = &box->layout;
    int screen = DefaultScreen(d);
    unsigned long white = WhitePixel(d, screen), black = BlackPixel(d, screen);
    XClearWindow(d, box->window);
    XSetForeground(d, box->gc, white);
    for (i32 i = 0; i < box->lineCount; ++i) {
        XDrawString(d, box->window, box->gc, MSGBOX_TEXT_MARGIN, MSGBOX_TEXT_MARGIN + (i + 1) * l->lineHeight,
                    box->lines[i].text, box->lines[i].length);
    }
    if (box->hovered) {
        XFillRectangle(d, box->window, box->gc, l->buttonX, l->buttonY, (u32)l->buttonWidth, (u32)l->buttonHeight);
        XSetForeground(d, box->gc, black);
    } else {
        XDrawRectangle(d, box->window, box->gc, l->buttonX, l->buttonY, (u32)l->buttonWidth, (u32)l->buttonHeight);
    }
    XDrawString(d, box->window, box->gc, l->buttonX + 15, l->buttonY + 2 + box->okHeight, MSGBOX_OK, 2);
    XSetForeground(d, box->gc, white);
    XFlush(d);
}

static bool inside_button(const MessageBoxLayout* l, int x, int y) {
    return x >= l->buttonX && x < l->buttonX + l->buttonWidth && y >= l->buttonY && y < l->buttonY + l->buttonHeight;
}

static Window create_box_window(X11Platform* x11, const char* title, Atom* deleteAtom) {
    Display* d = x11->display;
    int screen = DefaultScreen(d);
    Window parent = x11->window ? x11->window : RootWindow(d, screen);
    Window window = XCreateSimpleWindow(d, parent, 0, 0, MSGBOX_INITIAL_WIDTH, MSGBOX_INITIAL_HEIGHT, MSGBOX_BORDER,
                                        WhitePixel(d, screen), BlackPixel(d, screen));
    XSelectInput(d, window,
                 ButtonPressMask | ButtonReleaseMask | KeyReleaseMask | KeyPressMask | PointerMotionMask |
                     ExposureMask | StructureNotifyMask);
    XStoreName(d, window, title);
    *deleteAtom = XInternAtom(d, "WM_DELETE_WINDOW", True);
    if (*deleteAtom != None) XSetWMProtocols(d, window, deleteAtom, 1);
    XEvent above = {};
    above.xclient.type = ClientMessage;
    above.xclient.window = window;
    above.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    above.xclient.format = 32;
    above.xclient.data.l[0] = 1;
    above.xclient.data.l[1] = (long)XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    XSendEvent(d, RootWindow(d, screen), False, SubstructureRedirectMask | SubstructureNotifyMask, &above);
    XFlush(d);
    return window;
}

static void place_box(X11Platform* x11, MessageBoxWindow* box) {
    Display* d = box->display;
    i32 mainWidth, mainHeight;
    main_window_size(x11, d, &mainWidth, &mainHeight);
    const MessageBoxLayout* l = &box->layout;
    // Never above or left of the window: the start of the text is what is read first.
    i32 x = (mainWidth - l->boxWidth) / 2, y = (mainHeight - l->boxHeight) / 2;
    XMoveResizeWindow(d, box->window, x > 0 ? x : 0, y > 0 ? y : 0, (u32)l->boxWidth, (u32)l->boxHeight);
    XMapWindow(d, box->window);
    XSizeHints hints = {};
    hints.flags = PSize | PMinSize | PMaxSize;
    hints.width = hints.min_width = hints.max_width = l->boxWidth;
    hints.height = hints.min_height = hints.max_height = l->boxHeight;
    XSetWMNormalHints(d, box->window, &hints);
    XMapRaised(d, box->window);
    XFlush(d);
}

// Runs until the box is closed. Events of other windows are consumed and dropped meanwhile.
// The box also ends when its window or the program's window is destroyed (by another client,
// or at the end of the session): nothing could close it any more, and waiting for events
// would block for ever.
static void modal_loop(MessageBoxWindow* box, Window mainWindow, Atom deleteAtom) {
    Display* d = box->display;
    Atom protocolsAtom = XInternAtom(d, "WM_PROTOCOLS", False);
    for (;;) {
        XEvent event;
        XNextEvent(d, &event);
        switch (event.type) {
        case KeyRelease:
            if (XEventsQueued(d, QueuedAfterReading)) {
                XEvent next;
                XPeekEvent(d, &next);
                if (next.type == KeyPress && next.xkey.time == event.xkey.time &&
                    next.xkey.keycode == event.xkey.keycode) {
                    XNextEvent(d, &next);
                }
            }
            break;
        case KeyPress: {
            KeySym sym = XLookupKeysym(&event.xkey, 0);
            if (sym == XK_Escape || sym == XK_Return) return;
        } break;
        case MotionNotify:
            if (event.xmotion.window == box->window) {
                bool hovered = inside_button(&box->layout, event.xmotion.x, event.xmotion.y);
                if (hovered != box->hovered) {
                    box->hovered = hovered;
                    redraw(box);
                }
            }
            break;
        case ButtonRelease:
            if (event.xbutton.window == box->window && event.xbutton.button == Button1 &&
                inside_button(&box->layout, event.xbutton.x, event.xbutton.y)) {
                return;
            }
            break;
        case Expose:
        case MapNotify:
            if (event.xany.window == box->window) redraw(box);
            break;
        case ClientMessage:
            // Only the window manager's close of this box: any client can send a message
            // whose first word is WM_DELETE_WINDOW.
            if (deleteAtom != None && event.xclient.window == box->window &&
                event.xclient.message_type == protocolsAtom && event.xclient.format == 32 &&
                (Atom)event.xclient.data.l[0] == deleteAtom) {
                return;
            }
            // A drag over the program meanwhile is told no, rather than left waiting.
            if (g_x11.display == d && g_x11.window && event.xclient.window == g_x11.window) {
                linux_refuse_xdnd_message(&g_x11, &event.xclient);
                XFlush(d);
            }
            break;
        case DestroyNotify:
            if (event.xdestroywindow.window == box->window) {
                box->destroyed = true;
                return;
            }
            if (mainWindow && event.xdestroywindow.window == mainWindow) {
                // The frame loop ends the program on this event, so it is left for it.
                XPutBackEvent(d, &event);
                return;
            }
            break;
        default:
            break;
        }
    }
}

// Keys held, text typed and buttons clicked around the box must not reach the next frame.
static void forget_input(AppInput* input) {
    if (!input) return;
    memset(input->keys, 0, sizeof(input->keys));
    memset(input->buttons, 0, sizeof(input->buttons));
    input->text = String{0, input->textBytes};
    input->textBytes[0] = 0;
    input->wheel = 0;
}

static void finish(u32 kind) {
    if (kind != MessageBoxKind_Fatal) return;
    if (g_log) log_flush(g_log, true);
    exit(1);
}

void linux_message_box(u32 kind, const char* text) {
    X11Platform* x11 = &g_x11;
    const char* title = message_box_title(kind);
    if (!text) text = "";
    if (!x11->display) {
        fprintf(stderr, "%s: %s\n", title, text);
        finish(kind);
        return;
    }
    MessageBoxWindow box = {};
    box.display = x11->display;
    Atom deleteAtom = None;
    box.window = create_box_window(x11, title, &deleteAtom);
    XGCValues values = {};
    values.foreground = WhitePixel(box.display, DefaultScreen(box.display));
    values.background = BlackPixel(box.display, DefaultScreen(box.display));
    box.gc = XCreateGC(box.display, box.window, GCForeground | GCBackground, &values);
    box.font = XQueryFont(box.display, XGContextFromGC(box.gc));
    if (!box.font) {
        fprintf(stderr, "Unable to load a X11 font while trying to display an error message\n");
        fprintf(stderr, "%s: %s\n", title, text);
        XDestroyWindow(box.display, box.window);
    } else {
        box.lineCount = split_lines(text, box.lines, MSGBOX_MAX_LINES);
        i32 mainWidth, mainHeight;
        main_window_size(x11, box.display, &mainWidth, &mainHeight);
        // The text's room: the window less the box's margins and borders, and a margin around it.
        i32 room = mainWidth - 4 * MSGBOX_TEXT_MARGIN - 2 * MSGBOX_BORDER;
        wrap_lines(&box, room > 40 ? room : 40);
        measure(&box);
        place_box(x11, &box);
        modal_loop(&box, x11->window, deleteAtom);
        XFreeFontInfo(nullptr, box.font, 0);
        if (!box.destroyed) XDestroyWindow(box.display, box.window);
    }
    XFreeGC(box.display, box.gc);
    XFlush(box.display);
    finish(kind);
    forget_input(x11->currentInput);
}

void linux_message_box_formatted_v(u32 kind, const char* format, va_list args) {
    char text[LINUX_MSGBOX_TEXT_SIZE];
    string_format_v(Buffer{sizeof(text), (u8*)text}, format, args);
    linux_message_box(kind, text);
}

void linux_message_box_formatted(u32 kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    linux_message_box_formatted_v(kind, format, args);
    va_end(args);
}
