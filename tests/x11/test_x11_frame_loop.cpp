// The frame loop's draw-or-sleep decision, seen through the recording application's draw
// probe: a frame the application reports unchanged is not drawn; FocusIn, ConfigureNotify
// and Expose force a draw; undrawn frames are paced to 30 frames per second with the focus
// and 5 without.
#include "tests/x11/x11_harness.h"

using namespace x11test;

namespace {

struct Probe {
    unsigned frame;
    bool drawn;
    std::string rate;
    int ms;  // the frame's time, sleep included
};

struct FrameLoopTest : ::testing::Test {
    TestApp app;
    XConnection x;
    size_t from = 0;
    void SetUp() override {
        ASSERT_TRUE(app.start("frameloop"));
        app.send("probe");
        ASSERT_FALSE(app.wait_for("probing").empty());
        ASSERT_TRUE(wait_steady()) << "the first frames are drawn and the loop settles";
    }
    void mark_start() { from = app.lines().size(); }
    // The probe lines recorded since mark_start.
    std::vector<Probe> probes() {
        std::vector<Probe> out;
        std::vector<std::string> all = app.lines();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].compare(0, 6, "probe ") != 0) continue;
            std::map<std::string, std::string> f = fields(all[i]);
            out.push_back(Probe{(unsigned)std::stoul(f["frame"]), f["drawn"] == "1", f["rate"], std::stoi(f["ms"])});
        }
        return out;
    }
    static size_t drawn_count(const std::vector<Probe>& p) {
        size_t n = 0;
        for (const Probe& q : p) n += q.drawn;
        return n;
    }
    // Waits (a hang bound, not a timing check) until the probes since mark_start satisfy done.
    bool wait_until(const std::function<bool(const std::vector<Probe>&)>& done, int ms = 10000) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (done(probes())) return true;
            sleep_ms(20);
        }
        return done(probes());
    }
    // Three undrawn frames in a row: whatever was pending has been drawn.
    static bool steady(const std::vector<Probe>& p) {
        if (p.size() < 3) return false;
        for (size_t i = p.size() - 3; i < p.size(); ++i) {
            if (p[i].drawn) return false;
        }
        return true;
    }
    bool wait_steady() {
        mark_start();
        return wait_until(steady);
    }
    // After a cause: at least one drawn frame, then steady again.
    static bool drawn_then_steady(const std::vector<Probe>& p) {
        size_t last = p.size();
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i].drawn) last = i;
        }
        return last < p.size() && steady(std::vector<Probe>(p.begin() + (long)last + 1, p.end()));
    }
    // Probes of the frames that run within ms of now.
    std::vector<Probe> watch(int ms) {
        mark_start();
        sleep_ms(ms);
        return probes();
    }
    void focus(Window window) {
        XSetInputFocus(x.display, window, RevertToPointerRoot, CurrentTime);
        XSync(x.display, False);
    }
};

TEST_F(FrameLoopTest, UnchangedFramesAreNotDrawnAndAChangedOneIs) {
    std::vector<Probe> quiet = watch(400);
    ASSERT_GE(quiet.size(), 5u);
    EXPECT_EQ(drawn_count(quiet), 0u);

    mark_start();
    app.send("draw");
    ASSERT_TRUE(wait_until(drawn_then_steady));
    std::vector<Probe> after = probes();
    EXPECT_EQ(drawn_count(after), 1u);
    ASSERT_GE(after.size(), 3u);
    EXPECT_FALSE(after.back().drawn);
}

TEST_F(FrameLoopTest, FocusInConfigureNotifyAndExposeForceADraw) {
    Window window = (Window)app.window;
    struct Case {
        const char* event;
        std::function<void()> cause;
    } cases[] = {
        {"FocusIn", [&] { focus(window); }},
        {"ConfigureNotify", [&] {
             XResizeWindow(x.display, window, 500, 150);
             XSync(x.display, False);
         }},
        {"Expose", [&] {
             XClearArea(x.display, window, 0, 0, 20, 20, True);
             XSync(x.display, False);
         }},
        {"FocusIn again", [&] {
             focus(PointerRoot);
             ASSERT_TRUE(wait_steady());
             mark_start();
             focus(window);
         }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(wait_steady()) << c.event;
        std::vector<Probe> before = watch(300);
        ASSERT_GE(before.size(), 2u) << c.event;
        EXPECT_EQ(drawn_count(before), 0u) << c.event << ": nothing drawn while steady";
        mark_start();
        c.cause();
        ASSERT_TRUE(wait_until(drawn_then_steady)) << c.event;
        std::vector<Probe> after = probes();
        EXPECT_GE(drawn_count(after), 1u) << c.event;
        EXPECT_LE(drawn_count(after), 2u) << c.event;
        ASSERT_GE(after.size(), 2u) << c.event;
        EXPECT_FALSE(after.back().drawn) << c.event << ": steady again";
    }
}

TEST_F(FrameLoopTest, ThirtyFramesASecondFocusedAndFiveUnfocused) {
    Window window = (Window)app.window;
    focus(window);
    sleep_ms(200);
    std::vector<Probe> focused = watch(1000);
    // Undrawn frames sleep to an absolute deadline, so none is shorter than 1/30 s; a loop
    // that stalls or spins shows far fewer or far more.
    size_t sleeping = 0;
    for (const Probe& p : focused) {
        EXPECT_EQ(p.rate, "30");
        if (!p.drawn) {
            ++sleeping;
            EXPECT_GE(p.ms, 33) << "frame " << p.frame;
        }
    }
    EXPECT_GE(sleeping, 10u);
    EXPECT_LE(focused.size(), 32u);

    focus(PointerRoot);
    sleep_ms(300);
    std::vector<Probe> unfocused = watch(1500);
    for (const Probe& p : unfocused) {
        EXPECT_EQ(p.rate, "5");
        if (!p.drawn) {
            EXPECT_GE(p.ms, 199) << "frame " << p.frame;
        }
    }
    EXPECT_GE(unfocused.size(), 4u);
    EXPECT_LE(unfocused.size(), 8u);
}

}  // namespace
