// The program's window and process life under Xvfb without a window manager: window
// properties and icons, the single-instance socket, the user data directory, closing and
// destroying the window, surviving protocol errors, and the UI-scale resize.
#include "tests/x11/x11_harness.h"

#include <X11/Xutil.h>
#include <png.h>
#include <sys/stat.h>

#include "platforms/src/linux_x11.h"

using namespace x11test;

namespace {

bool is_directory(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder also counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// _NET_WM_ICON data of the embedded icons, decoded with libpng as the reference.
std::vector<unsigned long> reference_icon_data(unsigned* iconCount) {
    std::vector<unsigned long> out;
    *iconCount = 0;
    // Each icon that decodes adds its width, its height and then one value per pixel; an icon that
    // fails to decode is skipped and not counted.
    for (const IconSource& icon : g_linuxIcons) {
        png_image image = {};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, icon.pngData, icon.pngSize)) continue;
        image.format = PNG_FORMAT_RGBA;
        std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) continue;
        out.push_back(image.width);
        out.push_back(image.height);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            // Each RGBA pixel is packed as ARGB in one unsigned long, with alpha in bits 24 to 31
            // and blue in the lowest byte, the layout Xlib returns for _NET_WM_ICON; an opaque
            // pure red pixel gives 0xFFFF0000.
            out.push_back((unsigned long)pixels[i + 3] << 24 | (unsigned long)pixels[i] << 16 |
                          (unsigned long)pixels[i + 1] << 8 | pixels[i + 2]);
        }
        ++*iconCount;
    }
    return out;
}

// Moves the window (no window manager: the request is carried out as it stands).
void move_window(Display* display, Window window, int x, int y) {
    XMoveWindow(display, window, x, y);
    XSync(display, False);
    // The move reaches the screen asynchronously, so the geometry is polled until it matches. An
    // ASSERT inside a void helper ends only the helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(eventually([&] {
        Geometry g = window_geometry(display, window);
        return g.x == x && g.y == y;
    }));
}

TEST(X11Window, PropertiesIconsAndSizeHints) {
    TestApp app;
    ASSERT_TRUE(app.start("props"));
    XConnection x;
    Window w = (Window)app.window;

    char* name = nullptr;
    ASSERT_TRUE(XFetchName(x.display, w, &name));
    EXPECT_STREQ(name, "KR2 Corvane | Halvo Audio");
    XFree(name);
    char* iconName = nullptr;
    ASSERT_TRUE(XGetIconName(x.display, w, &iconName));
    EXPECT_STREQ(iconName, "KR2 Corvane");
    XFree(iconName);
    XClassHint classHint = {};
    ASSERT_TRUE(XGetClassHint(x.display, w, &classHint));
    EXPECT_STREQ(classHint.res_name, "kr2-corvane");
    EXPECT_STREQ(classHint.res_class, "kr2-corvane");
    XFree(classHint.res_name);
    XFree(classHint.res_class);

    Atom* protocols = nullptr;
    int protocolCount = 0;
    ASSERT_TRUE(XGetWMProtocols(x.display, w, &protocols, &protocolCount));
    // WM_DELETE_WINDOW is the only protocol announced, so a close request arrives as that client
    // message and nothing else.
    ASSERT_EQ(protocolCount, 1);
    EXPECT_EQ(protocols[0], XInternAtom(x.display, "WM_DELETE_WINDOW", False));
    XFree(protocols);

    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display, w, &hints, &supplied));
    // Position and size are marked as user-chosen, and a minimum is set equal to the window's
    // current geometry.
    EXPECT_EQ(hints.flags & (USPosition | USSize | PMinSize), USPosition | USSize | PMinSize);
    Geometry g = window_geometry(x.display, w);
    EXPECT_EQ((unsigned)hints.min_width, g.width) << "the start size is the minimum";
    EXPECT_EQ((unsigned)hints.min_height, g.height);

    unsigned iconCount = 0;
    std::vector<unsigned long> expected = reference_icon_data(&iconCount);
    EXPECT_EQ(iconCount, 5u) << "all five embedded icons decode";
    // The icons follow the first frame: they are there soon after, whole.
    std::vector<unsigned long> actual;
    // The result of the wait is not checked here; an empty property shows up as a size mismatch
    // just below.
    eventually([&] {
        actual = window_property(x.display, w, "_NET_WM_ICON", XA_CARDINAL);
        return !actual.empty();
    });
    ASSERT_EQ(actual.size(), expected.size());
    // The first index where the two sequences differ is reported, with both values in hex, instead
    // of a bare mismatch.
    size_t firstDifference = 0;
    while (firstDifference < actual.size() && actual[firstDifference] == expected[firstDifference]) ++firstDifference;
    EXPECT_EQ(firstDifference, actual.size()) << "icon data differs from libpng's decoding at element "
                                              << firstDifference << std::hex << ": 0x"
                                              << (firstDifference < actual.size() ? actual[firstDifference] : 0)
                                              << " vs 0x"
                                              << (firstDifference < actual.size() ? expected[firstDifference] : 0);
    std::vector<unsigned long> sides;
    // Each record is width, height and width × height pixels, so the 16-pixel icon spans 2 + 256
    // elements before the 32-pixel one begins. The widths must come in ascending order.
    for (size_t at = 0; at + 1 < actual.size(); at += 2 + actual[at] * actual[at + 1]) sides.push_back(actual[at]);
    EXPECT_EQ(sides, (std::vector<unsigned long>{16, 32, 64, 128, 256}));
}

// The window opens at ceil(600 s) x ceil(164 s), s the display scale, which is also its
// minimum: at 200 % the screens are drawn twice as large and must still fit. Without Xft.dpi
// the scale comes from the screen's size (Xvfb: 1280 x 800 px on 325 x 203 mm).
TEST(X11Window, StartSizeFollowsTheDisplayScale) {
    struct Case {
        int dpi;
        unsigned width, height;
    } cases[] = {{96, 600, 164}, {144, 900, 246}, {192, 1200, 328}, {120, 750, 205}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        DpiSetting dpi(c.dpi);
        ASSERT_TRUE(dpi.ok);
        unsigned width = c.width, height = c.height;
        // The case with 0 leaves the scale to the screen geometry, so the expected size is
        // computed here with scaled_extent from the scale the program itself would read.
        if (c.dpi == 0) {
            float scale = linux_query_display_scale(nullptr);
            EXPECT_GT(scale, 1.0f) << "Xvfb's screen is about 100 dpi";
            width = scaled_extent(600, 1.0f, scale);
            height = scaled_extent(164, 1.0f, scale);
        }
        TestApp app;
        ASSERT_TRUE(app.start("dpi"));
        XConnection x;
        Geometry g = window_geometry(x.display, (Window)app.window);
        EXPECT_EQ(g.width, width);
        EXPECT_EQ(g.height, height);
        XSizeHints hints = {};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(x.display, (Window)app.window, &hints, &supplied));
        // The requested size in the hints must match the minimum as well as the real geometry.
        EXPECT_EQ((unsigned)hints.width, width);
        EXPECT_EQ((unsigned)hints.height, height);
        EXPECT_EQ((unsigned)hints.min_width, width);
        EXPECT_EQ((unsigned)hints.min_height, height);
    }
}

// A desktop switched to another scaling while the program runs: the window grows with the
// screens drawn at the new scale, and so does its minimum.
TEST(X11Window, DisplayScaleChangedWhileRunningResizesTheWindow) {
    DpiSetting dpi(96);
    ASSERT_TRUE(dpi.ok);
    TestApp app;
    ASSERT_TRUE(app.start("dpi-change"));
    XConnection x;
    Window w = (Window)app.window;
    ASSERT_NO_FATAL_FAILURE(move_window(x.display, w, 200, 200));
    ASSERT_TRUE(DpiSetting::apply(144));
    EXPECT_TRUE(eventually([&] {
        Geometry g = window_geometry(x.display, w);
        return g.width == 900 && g.height == 246;
    })) << "the display scale is polled once a second";
    Geometry g = window_geometry(x.display, w);
    // Before the change the window was 600 × 164 at (200, 200), centred at (500, 282); at 900 ×
    // 246 that same centre puts it at (50, 159).
    EXPECT_NEAR(g.x + g.width / 2.0, 200 + 300, 1.0) << "around the same centre";
    EXPECT_NEAR(g.y + g.height / 2.0, 200 + 82, 1.0);
    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display, w, &hints, &supplied));
    EXPECT_EQ(hints.min_width, 900);
    EXPECT_EQ(hints.min_height, 246);
}

TEST(X11Window, SecondInstanceWakesTheFirstAndExitsWithOne) {
    TestApp first;
    // Both starts get the same instance name, unique to this test process, so the second meets the
    // first one's lock.
    ASSERT_TRUE(first.start("first", {"KR2_TEST_INSTANCE=kr2-x11-single-" + std::to_string(getpid())}));
    XConnection x;
    // The first window is unmapped so that its reappearance proves the wake-up reached it.
    XUnmapWindow(x.display, (Window)first.window);
    XSync(x.display, False);
    auto mapState = [&] {
        XWindowAttributes a = {};
        XGetWindowAttributes(x.display, (Window)first.window, &a);
        return a.map_state;
    };
    ASSERT_TRUE(eventually([&] { return mapState() == IsUnmapped; }));

    TestApp second;
    second.start("second", {"KR2_TEST_INSTANCE=kr2-x11-single-" + std::to_string(getpid())}, false);
    // The second start must end by itself with status 1 within the wait.
    EXPECT_EQ(second.wait_exit(10000), 1);
    EXPECT_NE(second.output().find("Application already running"), std::string::npos) << second.output();
    EXPECT_TRUE(eventually([&] { return mapState() == IsViewable; })) << "the first instance maps its window again";
}

TEST(X11Window, UserDataDirectoryIsCreated) {
    std::string base = make_scratch_dir("paths");
    struct Case {
        std::vector<std::string> env;
        std::string expected;
        const char* message;
    } cases[] = {
        {{"XDG_DATA_HOME=" + base + "/xdg"}, base + "/xdg/halvo-audio/kr2-corvane", nullptr},
        {{"-XDG_DATA_HOME", "HOME=" + base + "/home"}, base + "/home/.local/share/halvo-audio/kr2-corvane", nullptr},
        {{"-XDG_DATA_HOME", "-HOME"}, "/home/unknown/.local/share/halvo-audio/kr2-corvane",
         "$HOME variable not set, defaulting to /home/unknown!!!"},
    };
    // The three cases follow linux_user_data_path: XDG_DATA_HOME first, then HOME, then
    // /home/unknown with the warning. The program must also create the folder it reports.
    for (const Case& c : cases) {
        bool existedBefore = is_directory(c.expected);
        TestApp app;
        ASSERT_TRUE(app.start("paths", c.env));
        // The first line the program prints carries the user data path in its userdata field.
        std::string ready = app.lines()[0];
        EXPECT_EQ(fields(ready)["userdata"], c.expected);
        EXPECT_TRUE(is_directory(c.expected)) << c.expected;
        app.stop();
        if (c.message) {
            EXPECT_NE(app.output().find(c.message), std::string::npos) << app.output();
        }
        // /home/unknown is removed only when this run created it, so a folder that existed before
        // is left alone.
        if (!existedBefore && c.expected.compare(0, 14, "/home/unknown/") == 0) {
            run_capture("rm -rf /home/unknown");
        }
    }
}

TEST(X11Window, MissingDisplayIsAFailedStart) {
    TestApp app;
    // No X server listens on display 4242, so opening the display fails and the program exits with
    // status 1 and its message.
    app.start("nodisplay", {"DISPLAY=:4242"}, false);
    EXPECT_EQ(app.wait_exit(), 1);
    EXPECT_NE(app.output().find("Unable to open X11 display."), std::string::npos) << app.output();
}

TEST(X11Window, BeforeAnyFocusTheLoopRunsNearThirtyFrames) {
    TestApp app;
    ASSERT_TRUE(app.start("pace"));
    // The pointer is off the window and nothing focuses it: the input's frame rate stays 0.
    app.send("frames");
    std::string a = app.wait_for("frames");
    sleep_ms(2000);
    app.send("frames");
    std::string b = app.wait_for("frames");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // The two frame counts are read about two seconds apart; the rate field stays 0 because the
    // window never had focus.
    EXPECT_EQ(fields(b)["rate"], "0");
    int frames = std::stoi(fields(b)["count"]) - std::stoi(fields(a)["count"]);
    // Coarse bounds: a stalled loop gives none, a spinning one hundreds.
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, 90);
}

TEST(X11Window, DeleteWindowMessageEndsWithStatusZero) {
    TestApp app;
    ASSERT_TRUE(app.start("delete"));
    XConnection x;
    XEvent e = {};
    // The event is built as a window manager would build it: a 32-bit ClientMessage of type
    // WM_PROTOCOLS whose first data word names WM_DELETE_WINDOW and whose second holds a
    // timestamp.
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)app.window;
    e.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(x.display, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, XSendEvent delivers the event to the client that created the
    // window, which is the program under test.
    XSendEvent(x.display, (Window)app.window, False, NoEventMask, &e);
    XSync(x.display, False);
    EXPECT_EQ(app.wait_exit(), 0);
    // Within 100 ms, an output line must show quit set, so the request reached a frame as a quit
    // before the loop ended.
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["quit"] == "1"; }, 100).empty())
        << "the last frame saw quit";
}

TEST(X11Window, WindowDestroyedFromOutsideEndsWithStatusZero) {
    TestApp app;
    ASSERT_TRUE(app.start("destroy"));
    app.send("draw");
    XConnection x;
    // Destroying the window from this separate connection must end the program normally, with
    // status 0 rather than a failure.
    XDestroyWindow(x.display, (Window)app.window);
    XSync(x.display, False);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

TEST(X11Window, ProtocolErrorIsLoggedAndTheProgramGoesOn) {
    TestApp app;
    ASSERT_TRUE(app.start("xerror"));
    app.send("xerror");
    std::string survived = app.wait_for("xerror_survived");
    ASSERT_FALSE(survived.empty());
    // After the xerror command the program reports its error count, which must be at least one. It
    // must then still answer a sync, exit with 0 and name BadWindow in its log.
    EXPECT_GE(std::stoi(fields(survived)["errors"]), 1);
    EXPECT_TRUE(app.sync("after-error"));
    app.stop();
    EXPECT_EQ(app.exitStatus, 0);
    EXPECT_NE(app.output().find("X11 error: BadWindow"), std::string::npos) << app.output();
}

TEST(X11Window, UiScaleWithoutWindowManagerResizesAroundTheCentre) {
    DpiSetting dpi(96);
    ASSERT_TRUE(dpi.ok);
    TestApp app;
    ASSERT_TRUE(app.start("scale"));
    XConnection x;
    Window w = (Window)app.window;
    ASSERT_NO_FATAL_FAILURE(move_window(x.display, w, 300, 200));
    std::string id = std::to_string(app.window);
    // xdotool puts the pointer inside the window and focuses it, so the faked key events reach the
    // program.
    run_capture("xdotool mousemove --window " + id + " 100 50 windowfocus --sync " + id);
    Geometry before = window_geometry(x.display, w);
    // A key held across the request must still be released afterwards: the bounded wait for
    // the frame extents leaves events in the queue.
    fake_key(38, true);
    // "110,1" is what the 'a' entry reads while held; the wait makes sure the press was seen
    // before the scale request.
    ASSERT_FALSE(app.wait_for([](const std::string& l) { return button_of(fields(l)["keys"], 'a') == "110,1"; })
                     .empty());
    auto start = std::chrono::steady_clock::now();
    app.send("scale 2.0");
    ASSERT_FALSE(app.wait_for("scale_requested").empty());
    // The release is sent while the resize is under way and must still show up as "001,1"
    // afterwards, not be lost during the wait for frame extents.
    fake_key(38, false);
    EXPECT_TRUE(eventually([&] {
        Geometry g = window_geometry(x.display, w);
        return g.width == 1200 && g.height == 328;
    }));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(elapsed.count(), 2000) << "the request completes within the bounded wait";
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return button_of(fields(l)["keys"], 'a') == "001,1"; })
                     .empty())
        << "key release kept";

    Geometry after = window_geometry(x.display, w);
    // Both centres must match within a pixel: growing 600 × 164 to 1200 × 328 moves the corner up
    // by 82 and left by 300.
    EXPECT_NEAR(after.x + after.width / 2.0, before.x + before.width / 2.0, 1.0);
    EXPECT_NEAR(after.y + after.height / 2.0, before.y + before.height / 2.0, 1.0);
    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display, w, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 1200);
    EXPECT_EQ(hints.min_height, 328);
}

// Grown around its centre a window near an edge would reach past it; it is pushed back onto
// the screen (1280 x 800) instead, wholly when it fits. The default position (0, 0) is one.
TEST(X11Window, UiScaleKeepsTheWindowOnTheScreen) {
    DpiSetting dpi(96);
    ASSERT_TRUE(dpi.ok);
    struct Case {
        int x, y;
        const char* scale;
        int expectedX, expectedY;
        unsigned width, height;
    } cases[] = {
        {0, 0, "2.0", 0, 0, 1200, 328},          // the default position
        {680, 636, "2.0", 80, 472, 1200, 328},   // the bottom-right corner
        {100, 100, "1.5", 0, 59, 900, 246},      // past the left edge only
    };
    // The grown window is centred on the old centre, then pushed back within 1280 × 800. At (680,
    // 636) the centre is (980, 718), so 1200 × 328 would start at (380, 554) and end at 1580 and
    // 882, past the screen; it moves to (80, 472). At (100, 100) with 1.5 the centre is (400,
    // 182), giving (-50, 59) for 900 × 246, so only x is pushed, to 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        TestApp app;
        ASSERT_TRUE(app.start("scale-edge"));
        XConnection x;
        Window w = (Window)app.window;
        ASSERT_NO_FATAL_FAILURE(move_window(x.display, w, c.x, c.y));
        app.send(std::string("scale ") + c.scale);
        EXPECT_TRUE(eventually([&] {
            Geometry g = window_geometry(x.display, w);
            return g.width == c.width && g.height == c.height;
        }));
        Geometry g = window_geometry(x.display, w);
        EXPECT_EQ(g.x, c.expectedX);
        EXPECT_EQ(g.y, c.expectedY);
    }
}

}  // namespace
