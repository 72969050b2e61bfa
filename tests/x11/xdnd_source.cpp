// A minimal XDND (version 5) drag source for the tests, in plain Xlib:
//   xdnd_source TARGET_WINDOW files [URI...]
//                                     offers four types through XdndTypeList (one of them
//                                     text/uri-list) and drops the URIs given, or two file URIs
//   xdnd_source TARGET_WINDOW none    offers only a type the target cannot use
// It prints one line per answer ("status accept=A action=ACTION", "finished accepted=A
// action=ACTION") and exits 0 once the drop is finished, 3 after a status-only exchange in
// "none" mode without a finish, and 2 on a time-out.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include <string>

static const char DROP_DATA[] = "file:///tmp/first%20file.txt\r\nfile:///tmp/second.txt\r\n";

static Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

static void send_message(Display* d, Window target, Window source, Atom type, long l1, long l2, long l3, long l4) {
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)source;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
}

static bool next_event(Display* d, XEvent* event, int timeoutMs) {
    int fd = ConnectionNumber(d);
    while (!XPending(d)) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return false;
    }
    XNextEvent(d, event);
    return true;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: xdnd_source TARGET_WINDOW files|none\n");
        return 1;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    Window target = (Window)strtoul(argv[1], nullptr, 0);
    bool files = strcmp(argv[2], "files") == 0;
    // A text/uri-list: one URI a line, each ended by CR LF.
    std::string dropData = DROP_DATA;
    if (argc > 3) {
        dropData.clear();
        for (int i = 3; i < argc; i++) dropData += std::string(argv[i]) + "\r\n";
    }
    Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom selection = atom(d, "XdndSelection");
    Atom copy = atom(d, "XdndActionCopy");
    XSetSelectionOwner(d, selection, source, CurrentTime);

    long enterFlags = 5L << 24;
    Atom inlineTypes[3] = {atom(d, "application/x-kr2-nothing"), None, None};
    if (files) {
        Atom list[4] = {atom(d, "application/x-kr2-a"), atom(d, "text/plain"), atom(d, "text/uri-list"),
                        atom(d, "application/x-kr2-b")};
        XChangeProperty(d, source, atom(d, "XdndTypeList"), XA_ATOM, 32, PropModeReplace, (unsigned char*)list, 4);
        enterFlags |= 1;
        inlineTypes[0] = list[0];
        inlineTypes[1] = list[1];
        inlineTypes[2] = list[2];
    }
    send_message(d, target, source, atom(d, "XdndEnter"), enterFlags, (long)inlineTypes[0], (long)inlineTypes[1],
                 (long)inlineTypes[2]);

    // A point inside the target window, in root coordinates.
    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates(d, target, DefaultRootWindow(d), 40, 30, &rootX, &rootY, &child);
    send_message(d, target, source, atom(d, "XdndPosition"), 0, ((long)rootX << 16) | rootY, CurrentTime, (long)copy);

    bool dropped = false;
    for (;;) {
        XEvent e;
        if (!next_event(d, &e, 5000)) {
            printf("timeout\n");
            return files || !dropped ? 2 : 3;
        }
        if (e.type == ClientMessage && e.xclient.message_type == atom(d, "XdndStatus")) {
            printf("status accept=%ld action=%ld\n", e.xclient.data.l[1], e.xclient.data.l[4] == (long)copy ? 1L : 0L);
            fflush(stdout);
            if (!dropped) {
                dropped = true;
                send_message(d, target, source, atom(d, "XdndDrop"), 0, CurrentTime, 0, 0);
            }
        } else if (e.type == ClientMessage && e.xclient.message_type == atom(d, "XdndFinished")) {
            printf("finished accepted=%ld action=%ld\n", e.xclient.data.l[1],
                   e.xclient.data.l[2] == (long)copy ? 1L : 0L);
            return 0;
        } else if (e.type == SelectionRequest) {
            XSelectionRequestEvent* r = &e.xselectionrequest;
            XEvent reply = {};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r->requestor;
            reply.xselection.selection = r->selection;
            reply.xselection.target = r->target;
            reply.xselection.time = r->time;
            reply.xselection.property = None;
            if (r->target == atom(d, "text/uri-list")) {
                XChangeProperty(d, r->requestor, r->property, r->target, 8, PropModeReplace,
                                (const unsigned char*)dropData.data(), (int)dropData.size());
                reply.xselection.property = r->property;
            }
            XSendEvent(d, r->requestor, False, NoEventMask, &reply);
            XFlush(d);
        }
    }
}
