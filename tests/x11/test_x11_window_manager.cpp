// Window requests under a real window manager (openbox): the full-screen and always-on-top
// toggles through _NET_WM_STATE, and the UI-scale resize centred with the frame extents.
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

    TestApp app;
    XConnection x;
    void SetUp() override {
        ASSERT_GT(g_openbox, 0);
        ASSERT_TRUE(app.start("wm"));
        // Managed: the window manager has put its frame around the window.
        ASSERT_TRUE(eventually([&] {
            return window_property(x.display, (Window)app.window, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4;
        })) << "openbox did not manage the window";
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
