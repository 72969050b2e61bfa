// A Wayland desktop, where most current desktops run X11 programs through Xwayland: weston with
// Xwayland, the program on Xwayland's display. Every connection of this test program goes to
// Xwayland: DISPLAY is set before the first one is opened.
//
// weston runs with its x11 back end, as a window on the test's Xvfb. Its headless back end has
// no input devices, and Xwayland 22 cannot take XTEST input from a client, so there the program
// could be shown but never used. Here the mouse and keyboard are the Xvfb's (xdotool on the
// outer display): weston's seat takes them from its window and hands them to the Wayland
// surfaces, Xwayland's among them, as it does with a person's mouse and keyboard. Nothing of
// the test reaches the program other than through weston.
#include "tests/e2e/e2e_screens.h"

#include <sys/prctl.h>

#include <filesystem>
#include <regex>

using namespace e2e;

namespace {

// weston --backend=x11-backend.so --xwayland in a runtime folder of its own, its output a
// window smaller than the Xvfb screen, so the pointer can come into it from outside. Xwayland
// starts on the first X connection, on the display weston reports in its log.
struct Weston {
    pid_t pid = -1;
    std::string runtime, log, display, outerDisplay, failure;
    Window outputWindow = 0;  // weston's output on the outer display
    static constexpr int WIDTH = 1024, HEIGHT = 700;

    bool start() {
        const char* outer = getenv("DISPLAY");
        if (!outer || !*outer) return fail("no outer X display to run weston on");
        outerDisplay = outer;
        char pattern[] = "/tmp/kr2-e2e-weston-XXXXXX";
        if (!mkdtemp(pattern)) return fail("no scratch folder");
        runtime = pattern;
        chmod(runtime.c_str(), 0700);
        log = runtime + "/weston.log";
        // A configuration of its own, not the user's: no panel, whose launcher would start a
        // terminal (a shell the test's keys could then type into) on a stray click.
        std::string config = runtime + "/weston.ini";
        write_text(config, "[core]\nidle-time=0\n\n[shell]\npanel-position=none\nlocking=false\n");
        pid = fork();
        if (pid == 0) {
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test ended by a broken connection takes weston along
            int out = open((runtime + "/weston.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::string logOption = "--log=" + log, configOption = "--config=" + config;
            std::string width = "--width=" + std::to_string(WIDTH), height = "--height=" + std::to_string(HEIGHT);
            // pixman: weston's own software renderer, no EGL needed on the Xvfb.
            execlp("weston", "weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland", "--socket=kr2-e2e",
                   width.c_str(), height.c_str(), "--idle-time=0", configOption.c_str(), logOption.c_str(),
                   (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) return fail("fork failed");
        std::regex listening("xserver listening on display (:[0-9]+)");
        std::regex output("x11 output [0-9]+x[0-9]+, window id ([0-9]+)");
        bool up = eventually([&] {
            std::smatch m, w;
            std::string text = read_text(log);
            if (!std::regex_search(text, m, listening) || !std::regex_search(text, w, output)) return false;
            display = m[1];
            outputWindow = (Window)std::stoul(w[1]);
            return true;
        }, 20000);
        return up ? true : fail("weston did not announce its output and Xwayland:\n" + read_text(log));
    }
    bool fail(const std::string& reason) {
        failure = reason;
        return false;
    }
    ~Weston() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (runtime.compare(0, 19, "/tmp/kr2-e2e-weston") == 0) run_capture("rm -rf '" + runtime + "'");
    }
};

struct WaylandTest : ScreenTest {
    static Weston* weston;
    static Display* outer;  // the Xvfb that shows weston, for screenshots of the whole desktop

    static void SetUpTestSuite() {
        if (which("weston").empty() || which("Xwayland").empty()) return;
        weston = new Weston;
        if (!weston->start()) return;
        outer = XOpenDisplay(weston->outerDisplay.c_str());
        // The program's session: X through Xwayland, the compositor named as a Wayland
        // session names it (an absolute socket path, since each program gets a runtime folder
        // of its own).
        setenv("DISPLAY", weston->display.c_str(), 1);
        setenv("WAYLAND_DISPLAY", (weston->runtime + "/kr2-e2e").c_str(), 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
    }
    static void TearDownTestSuite() {
        if (outer) XCloseDisplay(outer);
        outer = nullptr;
        delete weston;
        weston = nullptr;
    }
    void SetUp() override {
        if (!weston) GTEST_SKIP() << "weston or Xwayland is not installed (scripts/install-deps test)";
        ASSERT_FALSE(weston->display.empty()) << weston->failure;
        ASSERT_NE(outer, nullptr) << "no connection to " << weston->outerDisplay;
        ScreenTest::SetUp();
    }

    // The program on Xwayland, with the mouse and keyboard of weston's seat.
    void start(Program& p) {
        p.seatDisplay = weston->outerDisplay;
        p.seatWindow = weston->outputWindow;
        // The pointer waits outside weston's output: the compositor sees it come in.
        p.xdotool("mousemove " + std::to_string(Weston::WIDTH + 100) + " " + std::to_string(Weston::HEIGHT + 50));
        ASSERT_TRUE(p.start()) << p.failure;
        // Xwayland names its RandR outputs after itself (XWAYLAND0, ...).
        ASSERT_EQ(std::string(DisplayString(p.display)), weston->display);
        std::string outputs = run_capture("xrandr --display '" + weston->display + "' --query");
        ASSERT_NE(outputs.find("XWAYLAND"), std::string::npos) << weston->display << " is not Xwayland:\n" << outputs;
    }

    // What the person sees: weston's whole output, saved once the program's window in it shows
    // what the program draws (its own screenshot, taken alongside), pixel for pixel but for
    // weston's pointer over it.
    static void expect_desktop_shows(Program& p, const std::string& name) {
        int x = 0, y = 0;
        Image desktop, window;
        size_t differing = 0, total = 0;
        bool shown = eventually([&] {
            Window child;
            XTranslateCoordinates(p.display, p.window, DefaultRootWindow(p.display), 0, 0, &x, &y, &child);
            window = grab_window(p.display, p.window);
            desktop = grab_window(outer, weston->outputWindow);
            total = (size_t)window.width * window.height;
            if (total == 0 || x < 0 || y < 0 || x + window.width > desktop.width || y + window.height > desktop.height)
                return false;
            differing = 0;
            for (int yy = 0; yy < window.height; ++yy) {
                for (int xx = 0; xx < window.width; ++xx) differing += desktop.at(x + xx, y + yy) != window.at(xx, yy);
            }
            return differing * 100 < total;
        }, SCREEN_WAIT_MS);
        std::string file = screenshot_dir() + "/" + name + ".png";
        write_png(file, desktop);
        EXPECT_TRUE(shown) << "weston's output does not show the program's window at (" << x << ", " << y
                           << "): " << differing << " of " << total << " pixels differ (" << file << ")";
    }
};
Weston* WaylandTest::weston = nullptr;
Display* WaylandTest::outer = nullptr;

// The run's log file in the program's data folder, once it holds `until`.
std::string run_log(Program& p, const std::string& until) {
    std::string folder = p.dir + "/data/halvo-audio/kr2-corvane", text;
    eventually([&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) text = read_text(entry.path());
        return text.find(until) != std::string::npos;
    }, SCREEN_WAIT_MS);
    return text;
}

// The program starts on Xwayland, finds the KR2 and draws its found screen at the size it asks
// for; the close button of the title bar weston's window manager draws ends it with status 0.
TEST_F(WaylandTest, StartsDrawsAndClosesByTheTitleBarButton) {
    Program p("wayland");
    write_text(p.resources + "/kr2_upgrade_e2e.bin", image);
    ASSERT_NO_FATAL_FAILURE(start(p));
    Shot found = expect_screen(p, "found under Xwayland", [](const Shot& s) { return is_found(s); });
    p.save(found, "wayland-found");
    expect_desktop_shows(p, "wayland-desktop-found");

    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(p.display, p.window, &hints, &supplied));
    XWindowAttributes attributes = {};
    ASSERT_TRUE(XGetWindowAttributes(p.display, p.window, &attributes));
    EXPECT_EQ(attributes.width, hints.min_width) << "weston keeps the size the program asks for";
    EXPECT_EQ(attributes.height, hints.min_height);

    // weston 10's title bar: the close button's centre 14 px left of the window's right edge
    // and 14 px above its top.
    p.point_at(attributes.width - 14, -14, "click 1");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
    std::string log = run_log(p, "KR2 found");
    EXPECT_EQ(log.find("--ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("--WARNING"), std::string::npos) << log;
}

// A whole update as a person does it on a Wayland desktop without a dialog tool: a tap on
// "Select firmware" is the first pointer event into the window, the path of the image is typed
// into the in-app "File Selection", "Yes" is clicked; the KR2 receives the whole image and the
// success screen shows; Ctrl+Q ends the program.
TEST_F(WaylandTest, WholeUpdateThroughXwayland) {
    Program p("wayland-update");
    p.zenity = false;
    std::string folder = p.dir + "/images";
    mkdir(folder.c_str(), 0755);
    std::string valid = folder + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_NO_FATAL_FAILURE(start(p));
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    sleep_ms(1000);  // the program idles, the pointer stays outside
    const Element* select = found.box(0);
    ASSERT_NE(select, nullptr);
    p.point_at(select->centre_x(), select->centre_y(), "click 1");

    Shot shot;
    ASSERT_TRUE(eventually([&] {
        shot = p.screen();
        return dialog_parts(shot.image).open;
    }, SCREEN_WAIT_MS)) << "the tap did not open the File Selection (e2e-screenshots/"
                        << p.save(shot, "unexpected-wayland-file-selection") << ")";
    p.save(shot, "wayland-file-selection");

    // Ctrl+L and the path, typed on weston's keyboard: '/', '_' and '.' need its keymap too.
    p.key_now("ctrl+l");
    p.xdotool("type --delay 30 '" + valid + "'");
    sleep_ms(300);
    p.save(p.screen(), "wayland-path-line");
    expect_desktop_shows(p, "wayland-desktop-path-line");
    p.key_now("Return");

    Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    p.save(confirm, "wayland-confirm");
    p.click(confirm.box(0), 0);  // "Yes"
    Shot done = expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); },
                              DOWNLOAD_WAIT_MS);
    p.save(done, "wayland-successful");
    expect_desktop_shows(p, "wayland-desktop-successful");
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the whole image";
    EXPECT_EQ(count_lines(p.trace, "ENTER_UPDATE"), 1u);

    std::string log = run_log(p, "Update successful");
    EXPECT_NE(log.find("--INFO----::[GLOBAL]: Download of 262144 bytes in 256 blocks"), std::string::npos) << log;
    EXPECT_NE(log.find("--INFO----::[GLOBAL]: Update successful"), std::string::npos) << log;
    EXPECT_EQ(log.find("--ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("--WARNING"), std::string::npos) << log;

    p.key_now("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

}  // namespace
