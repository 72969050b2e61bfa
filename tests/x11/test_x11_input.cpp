// Keyboard, mouse and focus events from a real X server (Xvfb, driven through XTEST by
// xdotool) reaching AppInput in the recording test application.
#include "tests/x11/x11_harness.h"

using namespace x11test;

namespace {

// Keys and buttons as listed in a record line: "DPR,T" = isDown pressed released, transitions.
const unsigned KEY_A = 'a', KEY_B = 'b', KEY_RIGHT_CTRL = 0xB3, KEY_KEYPAD_1 = 0xA3;
// evdev keycodes of the physical keys.
const unsigned XK_CODE_LEFT_CTRL = 37, XK_CODE_RIGHT_CTRL = 105, XK_CODE_LEFT_SHIFT = 50, XK_CODE_RIGHT_SHIFT = 62,
               XK_CODE_LEFT_ALT = 64, XK_CODE_NUM_LOCK = 77, XK_CODE_KEYPAD_1 = 87;

// Each test starts the recording application in "input" mode, then puts the pointer inside its
// window and focuses it; a record line with rate 30 shows the focus-in has been handled, so every
// test begins with a focused window.
struct InputTest : ::testing::Test {
    TestApp app;
    void SetUp() override {
        ASSERT_TRUE(app.start("input"));
        std::string w = std::to_string(app.window);
        // The --sync option makes xdotool wait until the focus has really moved before the fixture
        // starts waiting for the rate.
        run_capture("xdotool mousemove --window " + w + " 100 50 windowfocus --sync " + w);
        ASSERT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["rate"] == "30"; }).empty())
            << "no focus-in frame";
    }
    void xdotool(const std::string& args) { run_capture("xdotool " + args); }
    // Runs the action while the application sleeps inside one frame, so every event it causes
    // lands in the next frame; returns that frame's line.
    std::vector<std::string> frames_of(const std::function<void()>& action) {
        // Waiting for "paused" before acting makes sure the application is already asleep, so no
        // event from the action can reach a frame that began earlier.
        app.send("pause 300");
        EXPECT_FALSE(app.wait_for("paused").empty());
        action();
        // "draw" ends the pause; frames_until_mark collects the frames up to the "one-frame" mark,
        // and callers read the first of them as the frame holding the action's events.
        app.send("draw");
        std::vector<std::string> frames = app.frames_until_mark("one-frame");
        return frames;
    }
    std::string in_one_frame(const std::string& args) {
        std::vector<std::string> frames = frames_of([&] { xdotool(args); });
        // With no frame recorded this gives an empty line, so every field is empty and the
        // caller's checks fail while printing that empty line.
        return frames.empty() ? "" : frames.front();
    }
    // Press and release are sent back to back by keycode, so the application normally sees both
    // within one frame.
    void key_tap(unsigned keycode) {
        fake_key(keycode, true);
        fake_key(keycode, false);
    }
};

TEST_F(InputTest, KeyPressedAndReleasedWithinOneFrame) {
    std::string frame = in_one_frame("key a");
    auto f = fields(frame);
    // "001,2": the key is up, was released this frame, and made two transitions, a press and a
    // release.
    EXPECT_EQ(button_of(f["keys"], KEY_A), "001,2") << frame;
    EXPECT_EQ(f["text"], "61") << frame;  // "a"
}

// Holding b for 1.5 s gives the server time to auto-repeat before the single keyup.
TEST_F(InputTest, HeldKeyAutoRepeatsWithoutRelease) {
    xdotool("keydown b");
    sleep_ms(1500);
    xdotool("keyup b");
    std::vector<std::string> frames = app.frames_until_mark("repeat");
    int repeatFrames = 0;
    std::string texts;
    bool releasedWhileHeld = false, finalRelease = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto f = fields(frames[i]);
        std::string b = button_of(f["keys"], KEY_B);
        texts += f["text"];
        // A repeat step leaves the key down with an even transition count, for example "100,2" for
        // a repeated release and press.
        if (b.size() > 4 && b.compare(0, 4, "100,") == 0 && std::stoi(b.substr(4)) % 2 == 0) ++repeatFrames;
        // The release may share its frame with a last repeat step (three transitions).
        bool release = b.size() > 4 && b.compare(0, 4, "001,") == 0 && std::stoi(b.substr(4)) % 2 == 1;
        // Any other frame where b shows as up, without being the odd-count final release, means
        // the key was let go during the hold.
        if (release) finalRelease = true;
        else if (!b.empty() && b[0] == '0') releasedWhileHeld = true;
    }
    std::string all;
    for (const std::string& line : frames) all += line + "\n";
    EXPECT_GE(repeatFrames, 1) << "no auto-repeat step seen\n" << all;
    EXPECT_FALSE(releasedWhileHeld) << all;
    EXPECT_TRUE(finalRelease) << all;
    // One "b" for the press plus one per repeat.
    size_t count = 0;
    // Counts "62", the hex code of 'b', across all frames' texts; two or more means the press plus
    // at least one repeat.
    for (size_t at = texts.find("62"); at != std::string::npos; at = texts.find("62", at + 2)) ++count;
    EXPECT_GE(count, 2u);
}

// Right Ctrl alone gives mods 2; a tap of Left Ctrl then clears both Ctrl bits even though Right
// Ctrl is still held.
TEST_F(InputTest, ReleasingOneCtrlClearsBothUntilTheServerReportsCtrlAgain) {
    fake_key(XK_CODE_RIGHT_CTRL, true);
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["mods"] == "2"; }).empty());
    key_tap(XK_CODE_LEFT_CTRL);
    std::vector<std::string> frames = app.frames_until_mark("ctrl");
    auto last = fields(last_frame(frames));
    EXPECT_EQ(last["mods"], "0") << last_frame(frames);
    // The first character of a key record is isDown, so Right Ctrl stays reported as down while
    // mods reads 0.
    EXPECT_EQ(button_of(last["keys"], KEY_RIGHT_CTRL).substr(0, 1), "1");
    xdotool("mousemove_relative 1 1");
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["mods"] == "3"; }).empty())
        << "motion with ControlMask sets both Ctrl bits";
    fake_key(XK_CODE_RIGHT_CTRL, false);
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["mods"] == "0"; }).empty());
}

// Each release is awaited until mods is 0 again, so the next case starts with no bits set.
TEST_F(InputTest, ShiftAndAltSetTheirOwnBits) {
    struct Case {
        unsigned keycode;
        const char* mods;
    } cases[] = {{XK_CODE_LEFT_SHIFT, "4"}, {XK_CODE_RIGHT_SHIFT, "8"}, {XK_CODE_LEFT_ALT, "16"}};
    for (const Case& c : cases) {
        fake_key(c.keycode, true);
        EXPECT_FALSE(app.wait_for([&](const std::string& l) { return fields(l)["mods"] == c.mods; }).empty())
            << c.keycode;
        fake_key(c.keycode, false);
        EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["mods"] == "0"; }).empty()) << c.keycode;
    }
}

// Num Lock is turned on first and turned off again at the end of the test.
TEST_F(InputTest, KeypadKeyKeepsItsOwnCodeWithNumLock) {
    key_tap(XK_CODE_NUM_LOCK);
    std::vector<std::string> frames = frames_of([&] { key_tap(XK_CODE_KEYPAD_1); });
    std::string frame = frames.empty() ? "" : frames.front();
    auto f = fields(frame);
    EXPECT_EQ(button_of(f["keys"], KEY_KEYPAD_1), "001,2") << frame;
    // No record under '1': the keypad key is stored only under its own code.
    EXPECT_EQ(button_of(f["keys"], '1'), "");
    // "31" is the hex byte of the digit the layout gives.
    EXPECT_EQ(f["text"], "31") << "Num Lock on: the layout gives a digit";
    key_tap(XK_CODE_NUM_LOCK);
}

// X buttons 1 to 3 keep their numbers, and X buttons 8 and 9 go to slots 4 and 5.
TEST_F(InputTest, MouseButtonsMapToTheirSlots) {
    struct Case {
        int xButton;
        unsigned index;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {8, 4}, {9, 5}};
    for (const Case& c : cases) {
        xdotool("mousedown " + std::to_string(c.xButton));
        std::string down = app.wait_for(
            [&](const std::string& l) { return button_of(fields(l)["buttons"], c.index) == "110,1"; });
        EXPECT_FALSE(down.empty()) << "button " << c.xButton;
        xdotool("mouseup " + std::to_string(c.xButton));
        std::string up = app.wait_for(
            [&](const std::string& l) { return button_of(fields(l)["buttons"], c.index) == "001,1"; });
        EXPECT_FALSE(up.empty()) << "button " << c.xButton;
    }
}

TEST_F(InputTest, WheelNotchesAddUpWithinAFrame) {
    // Two notches of button 4 and one of button 5 sum to a wheel value of 1 in a single frame.
    std::vector<std::string> frames = frames_of([&] { xdotool("click 4 click 4 click 5"); });
    // Two frames are needed to check that the wheel value drops back to 0 in the next one.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(fields(frames[0])["wheel"], "1") << frames[0] << "\n" << frames[1];
    EXPECT_EQ(fields(frames[1])["wheel"], "0") << "the next frame starts from zero";
}

TEST_F(InputTest, MotionGivesWindowPixels) {
    xdotool("mousemove --window " + std::to_string(app.window) + " 123 45");
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["mouse"] == "123,45"; }).empty());
}

TEST_F(InputTest, FocusOutLowersTheRateAndClearsModifiers) {
    fake_key(XK_CODE_LEFT_SHIFT, true);
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["mods"] == "4"; }).empty());
    // A second client connection takes the focus away from the window.
    XConnection x;
    XSetInputFocus(x.display, None, RevertToNone, CurrentTime);
    // XSync makes the server handle the focus change before the test waits for rate 5.
    XSync(x.display, False);
    std::string out = app.wait_for([](const std::string& l) { return fields(l)["rate"] == "5"; });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(fields(out)["mods"], "0");
    fake_key(XK_CODE_LEFT_SHIFT, false);
    // Giving the focus back must bring the rate back to 30.
    XSetInputFocus(x.display, (Window)app.window, RevertToNone, CurrentTime);
    XSync(x.display, False);
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["rate"] == "30"; }).empty());
}

}  // namespace
