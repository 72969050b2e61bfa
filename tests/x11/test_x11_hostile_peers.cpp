// Other X clients that send the window absurd or forged data: root-window properties a
// desktop never writes, an XdndPosition flood, Xft.dpi values no screen has, drops the
// window never asked for or whose source lies, stalls or dies, and close messages that are
// not the window manager's. Each peer here is a few Xlib calls of the test's own.
#include "tests/x11/x11_harness.h"

#include <atomic>

#include "platforms/src/linux_x11.h"

using namespace x11test;

namespace {

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A window that died under a test (the program crashed) must fail that test, not end the run.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
const bool g_errorHandlerSet = (XSetErrorHandler(ignore_x_error), true);

long resident_kilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void send_client_message(Display* d, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
}

bool wait_for_size(Display* d, Window w, unsigned width, unsigned height, int timeoutMs = 5000) {
    return eventually([&] {
        Geometry g = window_geometry(d, w);
        return g.width == width && g.height == height;
    }, timeoutMs);
}

// Xft.dpi as any text (xrdb takes it as written); removed again at the end.
struct RawDpi {
    explicit RawDpi(const std::string& value) { set(value); }
    ~RawDpi() { DpiSetting::apply(0); }
    static void set(const std::string& value) {
        ASSERT_EQ(system(("echo 'Xft.dpi: " + value + "' | xrdb -nocpp -merge").c_str()), 0);
    }
};

// ---------------------------------------------------------------- root-window numbers

// _NET_CURRENT_DESKTOP 0x40000000 times four wraps to 0 in 32 bits; with a four-value work
// area that passed as desktop 0 and read far outside the array. A work area larger than the
// screen must not place the window off it either.
TEST(HostileRootProperties, WorkAreaAndDesktopIndexAreBounded) {
    DpiSetting dpi(96);
    ASSERT_TRUE(dpi.ok);
    struct Case {
        long desktop;
        long area[4];
    } cases[] = {
        {0x40000000L, {0, 0, 1280, 800}},
        {0, {-100000, -100000, 400000, 400000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        XConnection x;
        Window root = DefaultRootWindow(x.display);
        XChangeProperty(x.display, root, atom(x.display, "_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                        (const unsigned char*)&c.desktop, 1);
        XChangeProperty(x.display, root, atom(x.display, "_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                        (const unsigned char*)c.area, 4);
        XSync(x.display, False);
        TestApp app;
        ASSERT_TRUE(app.start("workarea"));
        Window w = (Window)app.window;
        app.send("scale 2.0");
        EXPECT_TRUE(wait_for_size(x.display, w, 1200, 328));
        EXPECT_TRUE(app.sync("alive")) << "the rescale read the work area\n" << app.output();
        Geometry g = window_geometry(x.display, w);
        EXPECT_GE(g.x, 0);
        EXPECT_GE(g.y, 0);
        EXPECT_LE(g.x + (int)g.width, 1280);
        EXPECT_LE(g.y + (int)g.height, 800);
        app.stop();
        EXPECT_EQ(app.exitStatus, 0);
        XDeleteProperty(x.display, root, atom(x.display, "_NET_CURRENT_DESKTOP"));
        XDeleteProperty(x.display, root, atom(x.display, "_NET_WORKAREA"));
        XSync(x.display, False);
    }
}

// ---------------------------------------------------------------- display scale

// Xft.dpi from another client: values no screen has (1e6, 0.001, -96) leave the window as it
// is (the scale before them stays), and it is back at its size for 96 dpi once the value is; a
// real change (144) is followed.
TEST(HostileDisplayScale, AbsurdXftDpiKeepsTheWindowAtItsSize) {
    RawDpi dpi("96");
    TestApp app;
    ASSERT_TRUE(app.start("dpi-absurd"));
    XConnection x;
    Window w = (Window)app.window;
    ASSERT_TRUE(wait_for_size(x.display, w, 600, 164));
    struct Step {
        const char* value;
        unsigned width, height;
    } steps[] = {{"1e6", 600, 164}, {"0.001", 600, 164}, {"96", 600, 164},
                 {"144", 900, 246}, {"-96", 900, 246},   {"96", 600, 164}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        RawDpi::set(step.value);
        // A few frames pass after the change is announced.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.sync());
        EXPECT_TRUE(wait_for_size(x.display, w, step.width, step.height, 2000))
            << window_geometry(x.display, w).width << "x" << window_geometry(x.display, w).height;
    }
    app.stop();
    std::string output = app.output();
    size_t logged = 0;
    for (size_t at = output.find("Xft.dpi"); at != std::string::npos; at = output.find("Xft.dpi", at + 1)) ++logged;
    EXPECT_EQ(logged, 3u) << "one line for each unusable value\n" << output;
}

// An unusable value at start counts as none: the size then comes from the screen, as
// without Xft.dpi.
TEST(HostileDisplayScale, UnusableXftDpiAtStartFallsBackToTheScreen) {
    float screenScale = 0.0f;
    {
        DpiSetting none(0);
        screenScale = linux_query_display_scale(nullptr);
    }
    for (const char* value : {"-96", "1e6", "0.001", "nan"}) {
        SCOPED_TRACE(value);
        RawDpi dpi(value);
        TestApp app;
        ASSERT_TRUE(app.start("dpi-start"));
        XConnection x;
        EXPECT_TRUE(wait_for_size(x.display, (Window)app.window, scaled_extent(600, 1.0f, screenScale),
                                  scaled_extent(164, 1.0f, screenScale), 2000));
    }
}

// ---------------------------------------------------------------- drag sources

// A drag source of the test's own, on its own connection, driven step by step.
struct Peer {
    Display* d = XOpenDisplay(nullptr);
    Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom uriList = atom(d, "text/uri-list");
    ~Peer() {
        XDestroyWindow(d, window);
        XCloseDisplay(d);
    }
    void own_selection() {
        XSetSelectionOwner(d, atom(d, "XdndSelection"), window, CurrentTime);
        XSync(d, False);
    }
    void enter(Window target) {
        send_client_message(d, target, atom(d, "XdndEnter"), (long)window, 5L << 24, (long)uriList, 0, 0);
        XFlush(d);
    }
    void position(Window target, int rootX, int rootY, const char* action = "XdndActionCopy") {
        send_client_message(d, target, atom(d, "XdndPosition"), (long)window, 0, ((long)rootX << 16) | rootY,
                            CurrentTime, (long)atom(d, action));
        XFlush(d);
    }
    void drop(Window target) {
        send_client_message(d, target, atom(d, "XdndDrop"), (long)window, 0, CurrentTime, 0, 0);
        XFlush(d);
    }
    // The next XDND message of the given type; false after timeoutMs. Selection requests that
    // arrive meanwhile are answered by serve (or left unanswered without one).
    bool wait_message(const char* type, XClientMessageEvent* out, int timeoutMs,
                      const std::function<void(XSelectionRequestEvent*)>& serve = nullptr) {
        Atom wanted = atom(d, type);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == SelectionRequest && serve) serve(&e.xselectionrequest);
                if (e.type == ClientMessage && e.xclient.message_type == wanted) {
                    *out = e.xclient;
                    return true;
                }
            }
            sleep_ms(5);
        }
        return false;
    }
    // Answers a request with data written (or, without writeData, only named).
    void answer(XSelectionRequestEvent* r, const std::string& data, bool writeData = true) {
        if (writeData) {
            XChangeProperty(d, r->requestor, r->property, r->target, 8, PropModeReplace,
                            (const unsigned char*)data.data(), (int)data.size());
        }
        XEvent reply = {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r->requestor;
        reply.xselection.selection = r->selection;
        reply.xselection.target = r->target;
        reply.xselection.time = r->time;
        reply.xselection.property = r->property;
        XSendEvent(d, r->requestor, False, NoEventMask, &reply);
        XFlush(d);
    }
    // A whole drag onto window pixel (40, 30) of target; returns XdndFinished's accepted word,
    // or -1 when none came.
    long drag(Window target, const std::function<void(XSelectionRequestEvent*)>& serve, int timeoutMs = 6000,
              const char* action = "XdndActionCopy") {
        own_selection();
        enter(target);
        int rootX = 0, rootY = 0;
        Window child;
        XTranslateCoordinates(d, target, DefaultRootWindow(d), 40, 30, &rootX, &rootY, &child);
        position(target, rootX, rootY, action);
        XClientMessageEvent status = {};
        if (!wait_message("XdndStatus", &status, 3000)) return -2;
        statusAccept = status.data.l[1];
        statusAction = (Atom)status.data.l[4];
        drop(target);
        XClientMessageEvent finished = {};
        if (!wait_message("XdndFinished", &finished, timeoutMs, serve)) return -1;
        return finished.data.l[1];
    }
    long statusAccept = -1;
    Atom statusAction = None;
};

struct HostileDropTest : ::testing::Test {
    TestApp app;
    XConnection x;
    Window target = 0;
    void SetUp() override { start({}); }
    void start(const std::vector<std::string>& env) {
        ASSERT_TRUE(app.start("hostile-drop", env));
        target = (Window)app.window;
        app.send("dropon");
        ASSERT_TRUE(eventually([&] { return !window_property(x.display, target, "XdndAware", XA_ATOM).empty(); }));
    }
    int dropped_frames() {
        int count = 0;
        for (const std::string& line : app.lines()) count += fields(line)["dropped"] == "1";
        return count;
    }
};

// Drop A, then a source that names the property without writing it: A's data, still in the
// property, must not arrive a second time, and the source is told the drop failed. Then a
// SelectionNotify with no drag at all, naming another client's window where that client put
// a file list, and one naming our window: neither is a drop.
TEST_F(HostileDropTest, StaleAndInjectedDataIsRefused) {
    {
        Peer a;
        long accepted = a.drag(target, [&](XSelectionRequestEvent* r) { a.answer(r, "file:///tmp/a.bin\r\n"); });
        EXPECT_EQ(accepted, 1);
        ASSERT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["dropped"] == "1"; }).empty());
    }
    {
        Peer b;
        long accepted = b.drag(target, [&](XSelectionRequestEvent* r) { b.answer(r, "", false); });
        EXPECT_EQ(accepted, 0) << "the source gets XdndFinished(0)";
    }
    {
        Peer c;
        XChangeProperty(c.d, c.window, atom(c.d, "XdndSelection"), c.uriList, 8, PropModeReplace,
                        (const unsigned char*)"file:///tmp/injected.bin\r\n", 26);
        XChangeProperty(c.d, target, atom(c.d, "XdndSelection"), c.uriList, 8, PropModeReplace,
                        (const unsigned char*)"file:///tmp/ours.bin\r\n", 22);
        for (Window requestor : {c.window, target}) {
            XEvent e = {};
            e.xselection.type = SelectionNotify;
            e.xselection.requestor = requestor;
            e.xselection.selection = atom(c.d, "XdndSelection");
            e.xselection.target = c.uriList;
            e.xselection.property = atom(c.d, "XdndSelection");
            e.xselection.time = CurrentTime;
            XSendEvent(c.d, target, False, NoEventMask, &e);
        }
        XSync(c.d, False);
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.sync());
    EXPECT_EQ(dropped_frames(), 1) << "only drop A";
    for (const std::string& line : app.lines()) {
        EXPECT_EQ(line.find("injected"), std::string::npos) << line;
        EXPECT_EQ(line.find("ours.bin"), std::string::npos) << line;
    }
}

// Drops that go wrong on the source's side still end with XdndFinished(0): empty data, data
// of another type, and a source that never answers (refused after the time-out). A move is
// answered, as a copy, and taken.
TEST_F(HostileDropTest, EveryDropEnds) {
    struct Case {
        const char* name;
        std::function<void(Peer*, XSelectionRequestEvent*)> serve;
        long accepted;
        const char* action;
    } cases[] = {
        {"empty", [](Peer* p, XSelectionRequestEvent* r) { p->answer(r, ""); }, 0, "XdndActionCopy"},
        {"other type",
         [](Peer* p, XSelectionRequestEvent* r) {
             XChangeProperty(p->d, r->requestor, r->property, XA_STRING, 8, PropModeReplace,
                             (const unsigned char*)"file:///tmp/x\r\n", 15);
             p->answer(r, "", false);
         },
         0, "XdndActionCopy"},
        {"silent", [](Peer*, XSelectionRequestEvent*) {}, 0, "XdndActionCopy"},
        {"move", [](Peer* p, XSelectionRequestEvent* r) { p->answer(r, "file:///tmp/moved.bin\r\n"); }, 1,
         "XdndActionMove"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        long accepted = peer.drag(target, [&](XSelectionRequestEvent* r) { c.serve(&peer, r); }, 8000, c.action);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(peer.statusAccept, 1);
        EXPECT_EQ(peer.statusAction, atom(peer.d, "XdndActionCopy"));
    }
    ASSERT_TRUE(app.sync());
    EXPECT_EQ(dropped_frames(), 1);
    bool moved = false;
    for (const std::string& line : app.lines()) moved = moved || fields(line)["paths"] == "file:///tmp/moved.bin|";
    EXPECT_TRUE(moved);
}

// A source that dies after XdndDrop leaves no drop waiting: the next source's drop is taken.
// A 15 MB file list is read only as far as its first lines.
TEST_F(HostileDropTest, DeadSourceAndHugeListDoNotStallTheNextDrop) {
    {
        Peer dying;
        dying.own_selection();
        dying.enter(target);
        int rootX = 0, rootY = 0;
        Window child;
        XTranslateCoordinates(dying.d, target, DefaultRootWindow(dying.d), 40, 30, &rootX, &rootY, &child);
        dying.position(target, rootX, rootY);
        XClientMessageEvent status = {};
        ASSERT_TRUE(dying.wait_message("XdndStatus", &status, 3000));
        dying.drop(target);
        XSync(dying.d, False);
    }
    std::string huge = "file:///tmp/first.bin\r\n";
    while (huge.size() < 15u * 1024 * 1024) huge += "file:///tmp/filler/" + std::string(200, 'f') + ".bin\r\n";
    long before = resident_kilobytes(app.pid);
    Peer next;
    auto start = std::chrono::steady_clock::now();
    long accepted = next.drag(target, [&](XSelectionRequestEvent* r) { next.answer(r, huge); });
    EXPECT_EQ(accepted, 1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              2500)
        << "not held up by the dead source's drop";
    std::string frame = app.wait_for([](const std::string& l) { return fields(l)["dropped"] == "1"; });
    ASSERT_FALSE(frame.empty());
    std::string paths = fields(frame)["paths"];
    EXPECT_EQ(paths.compare(0, 22, "file:///tmp/first.bin|"), 0) << paths.substr(0, 80);
    EXPECT_LT(paths.size(), 8192u);
    long after = resident_kilobytes(app.pid);
    EXPECT_LT(after - before, 20 * 1024) << before << " kB before, " << after << " kB after";
}

// A source sending XdndPosition in a flood for 5 s: the frame loop keeps running
// meanwhile, the window draws again at once afterwards, the positions get one answer a frame
// (not one each), and the program's memory does not keep the flood.
struct HostileFloodTest : HostileDropTest {
    // The sanitizer keeps freed blocks in quarantine (256 MB by default), which a flood of
    // events fills with Xlib's and XCB's short-lived buffers; its RSS would measure that, not
    // the program. With a small quarantine the program's own memory shows.
    void SetUp() override { start({"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=1"}); }
};

TEST_F(HostileFloodTest, PositionFloodNeitherStallsNorGrows) {
    Peer peer;
    peer.own_selection();
    peer.enter(target);
    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates(peer.d, target, DefaultRootWindow(peer.d), 40, 30, &rootX, &rootY, &child);
    XClientMessageEvent status = {};
    peer.position(target, rootX, rootY);
    ASSERT_TRUE(peer.wait_message("XdndStatus", &status, 3000));
    ASSERT_TRUE(app.sync("before"));
    long before = resident_kilobytes(app.pid);

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        Display* d = XOpenDisplay(nullptr);
        Atom position = atom(d, "XdndPosition"), copy = atom(d, "XdndActionCopy");
        while (!stop) {
            for (int i = 0; i < 256; ++i) {
                send_client_message(d, target, position, (long)peer.window, 0,
                                    ((long)(rootX + i % 50) << 16) | rootY, CurrentTime, (long)copy);
            }
            // Some 200 000 positions a second, twenty times what the window could answer with
            // a round trip each. (A flood at the server's full speed outruns Xlib itself, which
            // reads all the server holds at each read, on a loaded machine.)
            XSync(d, False);
            sent += 256;
            sleep_ms(1);
        }
        XSync(d, False);
        XCloseDisplay(d);
    });
    sleep_ms(1000);
    printf("flood: %ld positions sent in the first second\n", sent.load());
    auto markSent = std::chrono::steady_clock::now();
    bool passed = app.sync("during");
    auto markSeen = std::chrono::steady_clock::now();
    sleep_ms(4000);
    stop = true;
    flood.join();
    EXPECT_TRUE(passed) << "frames go on during the flood";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(markSeen - markSent).count(), 1000);

    // Right after the flood: the frame after the one asked to draw reports it drawn.
    app.send("probe");
    ASSERT_FALSE(app.wait_for("probing", 2000).empty()) << "the frame loop is back within a moment";
    app.send("draw\nmark drawn");  // one write, so both run in the same frame
    ASSERT_FALSE(app.wait_for("mark drawn").empty());
    std::string probe = app.wait_for("probe frame=", 2000);
    EXPECT_EQ(fields(probe)["drawn"], "1") << probe;
    long after = resident_kilobytes(app.pid);
    EXPECT_LT(after - before, 20 * 1024) << before << " kB before, " << after << " kB after";

    // The answers: far fewer than the positions sent.
    long statuses = 0;
    XClientMessageEvent message = {};
    while (peer.wait_message("XdndStatus", &message, 1500)) ++statuses;
    printf("flood: %ld positions sent, %ld answered, RSS %ld -> %ld kB\n", sent.load(), statuses, before, after);
    EXPECT_GT(sent.load(), 300000);
    EXPECT_GE(statuses, 1);
    EXPECT_LT(statuses * 20, sent.load());
}

// Positions that pile up while the window is busy (a long frame, a slow machine) are read in
// one go when it comes back: a run of them from one source takes one place in Xlib's queue as
// it is read, where each would otherwise wait there for its turn, a pump's worth a frame.
TEST_F(HostileFloodTest, PositionsQueuedWhileBusyTakeOnePlace) {
    Peer peer;
    peer.own_selection();
    peer.enter(target);
    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates(peer.d, target, DefaultRootWindow(peer.d), 40, 30, &rootX, &rootY, &child);
    XClientMessageEvent status = {};
    peer.position(target, rootX, rootY);
    ASSERT_TRUE(peer.wait_message("XdndStatus", &status, 3000));
    ASSERT_TRUE(app.sync("before"));
    long before = resident_kilobytes(app.pid);

    const long count = 200000;
    app.send("pause 3000\nqueued");  // "queued" runs in the frame after the pause, after its pump
    ASSERT_FALSE(app.wait_for("paused", 2000).empty());
    auto start = std::chrono::steady_clock::now();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Atom position = atom(d, "XdndPosition"), copy = atom(d, "XdndActionCopy");
    for (long i = 0; i < count; ++i) {
        send_client_message(d, target, position, (long)peer.window, 0, ((long)(rootX + i % 50) << 16) | rootY,
                            CurrentTime, (long)copy);
        if (i % 256 == 255) XSync(d, False);
    }
    XSync(d, False);
    XCloseDisplay(d);
    long sendingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_LT(sendingMs, 2500) << "the positions must all wait for the paused window";

    std::string queued = app.wait_for("queued events=", 5000);
    ASSERT_FALSE(queued.empty());
    ASSERT_TRUE(app.sync("after"));
    long after = resident_kilobytes(app.pid);
    long statuses = 0;
    XClientMessageEvent message = {};
    while (peer.wait_message("XdndStatus", &message, 1500)) ++statuses;
    printf("queued positions: %ld sent in %ld ms, %s left after the first pump, %ld answered, RSS %ld -> %ld kB\n",
           count, sendingMs, fields(queued)["events"].c_str(), statuses, before, after);
    EXPECT_LE(std::stol(fields(queued)["events"]), 1L) << "the run holds one place";
    EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
    EXPECT_GE(statuses, 1);
}

// ---------------------------------------------------------------- close messages

// A ClientMessage whose first word is WM_DELETE_WINDOW but that is not WM_PROTOCOLS, or is
// meant for another window, closes neither a message box nor the window; the window
// manager's own close of the box does. A drag meanwhile is refused, not left waiting.
TEST(HostileCloseMessages, OnlyTheWindowManagersProtocolCloses) {
    TestApp app;
    ASSERT_TRUE(app.start("hostile-close"));
    XConnection x;
    Display* d = x.display;
    Window main = (Window)app.window;
    app.send("dropon");
    ASSERT_TRUE(app.sync("on"));
    app.send("msgbox 2 still open");
    ASSERT_FALSE(app.wait_for("msgbox_open").empty());
    Window box = 0;
    ASSERT_TRUE(eventually([&] {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, main, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                char* name = nullptr;
                if (XFetchName(d, children[i], &name) && name) {
                    if (strcmp(name, "Halvo Audio | Warning") == 0) box = children[i];
                    XFree(name);
                }
            }
        }
        if (children) XFree(children);
        return box != 0;
    }));
    Atom deleteWindow = atom(d, "WM_DELETE_WINDOW"), protocols = atom(d, "WM_PROTOCOLS");
    send_client_message(d, box, atom(d, "KR2_SOMETHING_ELSE"), (long)deleteWindow, CurrentTime, 0, 0, 0);
    send_client_message(d, main, protocols, (long)deleteWindow, CurrentTime, 0, 0, 0);
    XSync(d, False);
    sleep_ms(300);
    EXPECT_TRUE(app.wait_for("msgbox_closed", 200).empty()) << "the box stays open";

    Peer peer;
    peer.own_selection();
    peer.enter(main);
    peer.position(main, 10, 10);
    XClientMessageEvent status = {};
    EXPECT_TRUE(peer.wait_message("XdndStatus", &status, 2000)) << "a drag is answered while the box is open";
    EXPECT_EQ(status.data.l[1], 0);
    peer.drop(main);
    XClientMessageEvent finished = {};
    EXPECT_TRUE(peer.wait_message("XdndFinished", &finished, 2000));
    EXPECT_EQ(finished.data.l[1], 0);

    send_client_message(d, box, protocols, (long)deleteWindow, CurrentTime, 0, 0, 0);
    XSync(d, False);
    EXPECT_FALSE(app.wait_for("msgbox_closed").empty());

    // The window itself: the wrong message type does not quit it.
    send_client_message(d, main, atom(d, "KR2_SOMETHING_ELSE"), (long)deleteWindow, CurrentTime, 0, 0, 0);
    XSync(d, False);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.sync());
    EXPECT_EQ(app.wait_exit(300), -1) << "still running";
    for (const std::string& line : app.lines()) EXPECT_EQ(fields(line)["quit"].find('1'), std::string::npos);
}

}  // namespace
