// The window under a real window manager (openbox): the full-screen and always-on-top toggles
// through _NET_WM_STATE and the states the window manager changes on its own (wmctrl), the
// UI-scale resize centred with the frame extents and kept on the screen, the icon name window
// lists show, and a second start that activates the running window, also from another
// desktop.
#include "tests/x11/x11_harness.h"

#include <X11/Xutil.h>
#include <fcntl.h>

using namespace x11test;

namespace {

pid_t g_openbox = -1;

bool has_state(Display* display, Window window, const char* state) {
    Atom wanted = XInternAtom(display, state, False);
    for (unsigned long atom : window_property(display, window, "_NET_WM_STATE", XA_ATOM)) {
        if (atom == wanted) return true;
    }
    return false;
}

struct WindowManagerTest : ::testing::Test {
    static void SetUpTestSuite() {
        g_openbox = fork();
        if (g_openbox == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("openbox", "openbox", "--sm-disable", (char*)nullptr);
            _exit(127);
        }
        XConnection x;
        Atom check = XInternAtom(x.display, "_NET_SUPPORTING_WM_CHECK", False);
        eventually([&] {
            Atom type;
            int format;
            unsigned long count = 0, remaining;
            unsigned char* data = nullptr;
            XGetWindowProperty(x.display, DefaultRootWindow(x.display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &remaining, &data);
            if (data) XFree(data);
            return count == 1;
        }, 10000);
    }
    static void TearDownTestSuite() {
        if (g_openbox > 0) {
            kill(g_openbox, SIGTERM);
            waitpid(g_openbox, nullptr, 0);
        }
    }

    DpiSetting dpi{96};  // sizes in whole numbers: 600 x 164 at UI scale 1.0
    TestApp app;
    XConnection x;
    std::string instance = "kr2-x11-wm-" + std::to_string(getpid());
    void SetUp() override {
        ASSERT_GT(g_openbox, 0);
        ASSERT_TRUE(dpi.ok);
        ASSERT_TRUE(app.start("wm", {"KR2_TEST_INSTANCE=" + instance}));
        // Managed: the window manager has put its frame around the window. The first window of
        // the suite can wait for openbox to finish starting: on a loaded machine (parallel
        // tests drawing with llvmpipe) that once took more than 5 s.
        ASSERT_TRUE(eventually([&] {
            return window_property(x.display, (Window)app.window, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4;
        }, 30000)) << "openbox did not manage the window";
    }
};

TEST_F(WindowManagerTest, FullscreenAndAlwaysOnTopToggle) {
    Window w = (Window)app.window;
    struct Case {
        const char* command;
        const char* state;
    } cases[] = {{"fullscreen", "_NET_WM_STATE_FULLSCREEN"}, {"ontop", "_NET_WM_STATE_ABOVE"}};
    for (const Case& c : cases) {
        app.send(c.command);
        EXPECT_TRUE(eventually([&] { return has_state(x.display, w, c.state); })) << c.state << " added";
        app.send(c.command);
        EXPECT_TRUE(eventually([&] { return !has_state(x.display, w, c.state); })) << c.state << " removed";
    }
}

unsigned long root_cardinal(Display* display, const char* name, Atom type = XA_CARDINAL) {
    std::vector<unsigned long> values = window_property(display, DefaultRootWindow(display), name, type);
    return values.empty() ? ~0ul : values[0];
}

// The window manager's frame around the window: x, y of its top-left corner and its size.
Geometry frame_geometry(Display* display, Window window) {
    Geometry g = window_geometry(display, window);
    std::vector<unsigned long> e = window_property(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (e.size() != 4) return g;
    return Geometry{g.x - (int)e[0], g.y - (int)e[2], g.width + (unsigned)(e[0] + e[1]),
                    g.height + (unsigned)(e[2] + e[3])};
}

TEST_F(WindowManagerTest, IconNameIsTheProgramsName) {
    std::string out = run_capture("xprop -id " + std::to_string(app.window) + " WM_ICON_NAME");
    EXPECT_EQ(out, "WM_ICON_NAME(STRING) = \"KR2 Corvane\"\n");
}

// wmctrl changes _NET_WM_STATE as the window manager's own menu and keys do: the states the
// program reports to the application follow, and its next toggle starts from them.
TEST_F(WindowManagerTest, StatesFollowTheWindowManager) {
    Window w = (Window)app.window;
    std::string id = std::to_string(app.window);
    auto reported = [&](const std::string& state) {
        return !app.wait_for([&](const std::string& l) { return fields(l)["wstate"] == state; }).empty();
    };
    struct Step {
        const char* wmctrl;  // or a command of the application
        const char* state;   // AppWindowState bits the application sees afterwards
    } steps[] = {
        {"add,above", "2"},
        {"add,fullscreen", "3"},
        {"remove,above", "1"},
        {"app fullscreen", "0"},  // the program's own toggle removes what the manager added
        {"app ontop", "2"},
        {"toggle,above", "0"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.wmctrl);
        std::string command = step.wmctrl;
        if (command.compare(0, 4, "app ") == 0) app.send(command.substr(4));
        else run_capture("wmctrl -i -r " + id + " -b " + command);
        EXPECT_TRUE(reported(step.state));
        bool fullscreen = std::string(step.state) == "1" || std::string(step.state) == "3";
        bool above = std::string(step.state) == "2" || std::string(step.state) == "3";
        EXPECT_TRUE(eventually([&] {
            return has_state(x.display, w, "_NET_WM_STATE_FULLSCREEN") == fullscreen &&
                   has_state(x.display, w, "_NET_WM_STATE_ABOVE") == above;
        }));
    }
}

// A second start activates the first window the EWMH way, so the window manager focuses it
// (not merely raises it under another window's focus) and switches to its desktop.
TEST_F(WindowManagerTest, SecondStartActivatesTheRunningWindow) {
    Window w = (Window)app.window;
    auto active = [&] { return root_cardinal(x.display, "_NET_ACTIVE_WINDOW", XA_WINDOW); };
    ASSERT_TRUE(eventually([&] { return active() == w; })) << "openbox focuses the new window";

    // Another window takes the focus.
    Window other = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 50, 50, 300, 200, 0, 0, 0);
    XMapWindow(x.display, other);
    XSync(x.display, False);
    ASSERT_TRUE(eventually([&] { return active() == other; })) << "openbox focuses the other window";

    struct Case {
        const char* name;
        std::function<bool()> away;  // puts the window out of the user's reach
        unsigned long desktop = 0;   // the desktop shown afterwards
    } cases[] = {
        {"under another window",
         [&] {
             run_capture("wmctrl -i -a " + std::to_string(other));
             return eventually([&] { return active() == other; });
         }},
        {"from another desktop",
         [&] {
             run_capture("wmctrl -s 1");
             return eventually([&] { return root_cardinal(x.display, "_NET_CURRENT_DESKTOP") == 1; });
         }},
        {"minimised",
         [&] {
             run_capture("xdotool windowminimize --sync " + std::to_string(w));
             return eventually([&] { return has_state(x.display, w, "_NET_WM_STATE_HIDDEN"); });
         }},
        {"on every desktop, another one shown",  // no desktop to go to: it is here
         [&] {
             for (Window on : {w, other}) {  // _NET_WM_DESKTOP 0xFFFFFFFF: on every desktop
                 XEvent e = {};
                 e.xclient.type = ClientMessage;
                 e.xclient.window = on;
                 e.xclient.message_type = XInternAtom(x.display, "_NET_WM_DESKTOP", False);
                 e.xclient.format = 32;
                 e.xclient.data.l[0] = 0xFFFFFFFFl;
                 e.xclient.data.l[1] = 2;
                 XSendEvent(x.display, DefaultRootWindow(x.display), False,
                            SubstructureRedirectMask | SubstructureNotifyMask, &e);
             }
             XSync(x.display, False);
             run_capture("wmctrl -s 2");
             run_capture("wmctrl -i -a " + std::to_string(other));
             return eventually([&] {
                 return root_cardinal(x.display, "_NET_CURRENT_DESKTOP") == 2 && active() == other &&
                        window_property(x.display, w, "_NET_WM_DESKTOP", XA_CARDINAL) ==
                            std::vector<unsigned long>{0xFFFFFFFFul};
             });
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.away());
        TestApp second;
        second.start("second", {"KR2_TEST_INSTANCE=" + instance}, false);
        EXPECT_EQ(second.wait_exit(10000), 1);
        EXPECT_TRUE(eventually([&] { return active() == w; })) << "the first window is the active one";
        EXPECT_EQ(root_cardinal(x.display, "_NET_CURRENT_DESKTOP"), c.desktop) << "on its own desktop";
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(x.display, &focus, &revert);
        EXPECT_EQ(focus, w) << "with the keyboard focus";
    }
    XDestroyWindow(x.display, other);
    XSync(x.display, False);
}

// From the default position, the top-left corner of the screen, a larger UI scale keeps the
// frame with its title bar on the screen (centred, it would reach past the top-left edges).
TEST_F(WindowManagerTest, UiScaleFromTheDefaultPositionStaysOnTheScreen) {
    Window w = (Window)app.window;
    Geometry before = frame_geometry(x.display, w);
    ASSERT_EQ(before.x, 0);
    ASSERT_EQ(before.y, 0);
    app.send("scale 2.0");
    EXPECT_TRUE(eventually([&] {
        Geometry g = window_geometry(x.display, w);
        return g.width == 1200 && g.height == 328;
    }));
    sleep_ms(200);
    Geometry frame = frame_geometry(x.display, w);
    int screenWidth = DisplayWidth(x.display, 0), screenHeight = DisplayHeight(x.display, 0);
    EXPECT_GE(frame.x, 0);
    EXPECT_GE(frame.y, 0);
    EXPECT_LE(frame.x + (int)frame.width, screenWidth);
    EXPECT_LE(frame.y + (int)frame.height, screenHeight);
}

TEST_F(WindowManagerTest, UiScaleKeepsTheWindowCentred) {
    Window w = (Window)app.window;
    // Move the window away from the screen edge so the larger one fits around the same centre.
    XMoveWindow(x.display, w, 300, 200);
    XSync(x.display, False);
    ASSERT_TRUE(eventually([&] { return window_geometry(x.display, w).x >= 250; }));
    sleep_ms(200);
    Geometry before = window_geometry(x.display, w);
    ASSERT_EQ(before.width, 600u);
    app.send("scale 2.0");
    EXPECT_TRUE(eventually([&] {
        Geometry g = window_geometry(x.display, w);
        return g.width == 1200 && g.height == 328;
    }));
    sleep_ms(200);
    Geometry after = window_geometry(x.display, w);
    EXPECT_NEAR(after.x + after.width / 2.0, before.x + before.width / 2.0, 1.0);
    EXPECT_NEAR(after.y + after.height / 2.0, before.y + before.height / 2.0, 1.0);
    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display, w, &hints, &supplied));
    EXPECT_EQ(hints.min_width, 1200);
    EXPECT_EQ(hints.min_height, 328);
}

}  // namespace
