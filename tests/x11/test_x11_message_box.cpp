// The message box: its layout, closing by Return, Escape and a click on "OK", the input
// reset on close, the fatal exit, the end of a box whose windows another client destroys, and
// the standard-error fallback without a display.
#include "tests/x11/x11_harness.h"

#include "platforms/src/linux_x11.h"

using namespace x11test;

namespace {

TEST(MessageBoxLayout, FollowsTheLineAndButtonMetrics) {
    struct Case {
        int widest, lines, lineHeight, okWidth, okHeight;
        MessageBoxLayout expected;
    } cases[] = {
        // Three lines: 4 line heights + 40.
        {200, 3, 13, 12, 13, {13, 220, 92, 42, 18, 89, 64}},
        {0, 1, 10, 10, 10, {10, 20, 60, 40, 15, -10, 35}},
    };
    for (const Case& c : cases) {
        MessageBoxLayout l = linux_message_box_layout(c.widest, c.lines, c.lineHeight, c.okWidth, c.okHeight);
        EXPECT_EQ(l.lineHeight, c.expected.lineHeight);
        EXPECT_EQ(l.boxWidth, c.expected.boxWidth);
        EXPECT_EQ(l.boxHeight, c.expected.boxHeight);
        EXPECT_EQ(l.buttonWidth, c.expected.buttonWidth);
        EXPECT_EQ(l.buttonHeight, c.expected.buttonHeight);
        EXPECT_EQ(l.buttonX, c.expected.buttonX);
        EXPECT_EQ(l.buttonY, c.expected.buttonY);
    }
}

TEST(MessageBoxWithoutDisplay, WarningGoesToStandardError) {
    ASSERT_EQ(g_x11.display, nullptr);
    testing::internal::CaptureStderr();
    linux_message_box(MessageBoxKind_Warning, "disk almost full");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Halvo Audio | Warning: disk almost full\n");
}

TEST(MessageBoxWithoutDisplay, FatalExitsWithOne) {
    EXPECT_EXIT(linux_message_box_formatted(MessageBoxKind_Fatal, "device %s lost", "KR2"),
                testing::ExitedWithCode(1), "Halvo Audio \\| Fatal Error: device KR2 lost");
}

// The box window: a child of the program's window with the given name.
Window find_box(Display* display, Window parent, const char* title) {
    Window root, ignored, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, parent, &root, &ignored, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                if (strcmp(name, title) == 0) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    return found;
}

struct MessageBoxTest : ::testing::Test {
    TestApp app;
    XConnection x;
    Window box = 0;
    void SetUp() override {
        ASSERT_TRUE(app.start("msgbox"));
        std::string id = std::to_string(app.window);
        run_capture("xdotool mousemove --window " + id + " 5 5 windowfocus --sync " + id);
    }
    void open(const std::string& kind, const std::string& text, const char* title) {
        app.send("msgbox " + kind + " " + text);
        ASSERT_FALSE(app.wait_for("msgbox_open").empty());
        ASSERT_TRUE(eventually([&] {
            box = find_box(x.display, (Window)app.window, title);
            XWindowAttributes a = {};
            return box && XGetWindowAttributes(x.display, box, &a) && a.map_state == IsViewable;
        }));
    }
};

TEST_F(MessageBoxTest, ClosesOnReturnAndEscape) {
    for (const char* key : {"Return", "Escape"}) {
        open("2", std::string("closing with ") + key, "Halvo Audio | Warning");
        run_capture(std::string("xdotool key ") + key);
        EXPECT_FALSE(app.wait_for("msgbox_closed").empty()) << key;
        EXPECT_TRUE(eventually([&] { return find_box(x.display, (Window)app.window, "Halvo Audio | Warning") == 0; }));
    }
}

TEST_F(MessageBoxTest, ClosesOnAClickOnOkAndForgetsHeldKeys) {
    fake_key(38, true);  // 'a' held while the box is up
    ASSERT_FALSE(app.wait_for([](const std::string& l) { return button_of(fields(l)["keys"], 'a') == "110,1"; })
                     .empty());
    open("2", "first line|second line|third line", "Halvo Audio | Warning");
    // The button's place from the same font metrics the box uses.
    GC gc = XCreateGC(x.display, box, 0, nullptr);
    XFontStruct* font = XQueryFont(x.display, XGContextFromGC(gc));
    ASSERT_NE(font, nullptr);
    int direction, ascent, descent, widest = 0, lineHeight = 0;
    XCharStruct extents;
    for (const char* line : {"first line", "second line", "third line"}) {
        XTextExtents(font, line, (int)strlen(line), &direction, &ascent, &descent, &extents);
        widest = std::max(widest, (int)extents.width);
        lineHeight = std::max(lineHeight, ascent + descent);
    }
    XTextExtents(font, "OK", 2, &direction, &ascent, &descent, &extents);
    MessageBoxLayout layout = linux_message_box_layout(widest, 3, lineHeight, extents.width, ascent + descent);
    XFreeFontInfo(nullptr, font, 0);
    XFreeGC(x.display, gc);
    Geometry g = window_geometry(x.display, box);
    EXPECT_EQ((int)g.width, layout.boxWidth);
    EXPECT_EQ((int)g.height, layout.boxHeight);

    // A click outside the button does nothing.
    run_capture("xdotool mousemove --window " + std::to_string(box) + " 2 2 click 1");
    sleep_ms(200);
    EXPECT_TRUE(app.wait_for("msgbox_closed", 100).empty());
    run_capture("xdotool mousemove --window " + std::to_string(box) + " " +
                std::to_string(layout.buttonX + layout.buttonWidth / 2) + " " +
                std::to_string(layout.buttonY + layout.buttonHeight / 2) + " click 1");
    std::string closed = app.wait_for("msgbox_closed");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(fields(closed)["keys"], "") << "keys held around the box are forgotten";
    EXPECT_EQ(fields(closed)["buttons"], "");
    fake_key(38, false);
}

// A text far wider than the window (a long path that could not be read) is wrapped: the box
// lies inside the window, and its lines hold the whole text.
TEST_F(MessageBoxTest, LongTextIsWrappedInsideTheWindow) {
    std::string path = "/media/user/stick";
    while (path.size() < 400) path += "/firmware-folder-of-some-length";
    std::string text = "Could not read the firmware file '" + path + "/kr2_upgrade_missing.bin'";
    open("2", text, "Halvo Audio | Warning");
    GC gc = XCreateGC(x.display, box, 0, nullptr);
    XFontStruct* font = XQueryFont(x.display, XGContextFromGC(gc));
    ASSERT_NE(font, nullptr);
    int direction, ascent, descent;
    XCharStruct extents;
    XTextExtents(font, text.c_str(), (int)text.size(), &direction, &ascent, &descent, &extents);
    int textWidth = extents.width, lineHeight = ascent + descent;
    XFreeFontInfo(nullptr, font, 0);
    XFreeGC(x.display, gc);

    Geometry main = window_geometry(x.display, (Window)app.window);
    Geometry g = window_geometry(x.display, box);
    g.x -= main.x, g.y -= main.y;  // inside the program's window
    ASSERT_GT(textWidth, (int)main.width) << "the text must not fit on one line for this test";
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + (int)g.width + 2, (int)main.width) << "box " << g.x << "+" << g.width << " in " << main.width;
    EXPECT_LE(g.y + (int)g.height + 2, (int)main.height) << "box " << g.y << "+" << g.height << " in " << main.height;
    // (lines + 1) line heights and 40 pixels; the lines together are at least as wide as the text.
    int lines = ((int)g.height - 40) / lineHeight - 1;
    EXPECT_GE(lines * ((int)g.width - 20), textWidth) << lines << " lines";
    run_capture("xdotool key Return");
    EXPECT_FALSE(app.wait_for("msgbox_closed").empty());
}

TEST_F(MessageBoxTest, FatalBoxEndsTheProcessWithOne) {
    open("1", "cannot continue", "Halvo Audio | Fatal Error");
    run_capture("xdotool key Return");
    EXPECT_EQ(app.wait_exit(), 1);
}

TEST_F(MessageBoxTest, EndsWhenItOrTheProgramWindowIsDestroyed) {
    // Destroyed by another client, a warning box returns to the program, which goes on.
    open("2", "about to vanish", "Halvo Audio | Warning");
    XDestroyWindow(x.display, box);
    XSync(x.display, False);
    EXPECT_FALSE(app.wait_for("msgbox_closed").empty());
    EXPECT_TRUE(app.sync("after_box"));

    // With the program's window gone a fatal box can never be dismissed: it ends the program
    // with status 1 instead of waiting for events for ever.
    open("1", "window about to vanish", "Halvo Audio | Fatal Error");
    XDestroyWindow(x.display, (Window)app.window);
    XSync(x.display, False);
    EXPECT_EQ(app.wait_exit(), 1);
}

TEST_F(MessageBoxTest, WarningEndsWithTheProgramWindowAndTheProgramQuits) {
    open("2", "window about to vanish", "Halvo Audio | Warning");
    XDestroyWindow(x.display, (Window)app.window);
    XSync(x.display, False);
    EXPECT_FALSE(app.wait_for("msgbox_closed").empty());
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
