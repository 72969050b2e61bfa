// A Wayland desktop, where most current desktops run X11 programs through Xwayland: weston
// with its headless back end and Xwayland, the program on Xwayland's display. Every connection
// of this test program goes to Xwayland: DISPLAY is set before the first one is opened.
#include "tests/e2e/e2e_screens.h"

#include <sys/prctl.h>

#include <fstream>
#include <regex>

using namespace e2e;

namespace {

// weston --backend=headless-backend.so --xwayland in a runtime folder of its own; Xwayland
// starts on the first X connection, on the display weston reports in its log.
struct Weston {
    pid_t pid = -1;
    std::string runtime, log, display, failure;

    bool start() {
        char pattern[] = "/tmp/kr2-e2e-weston-XXXXXX";
        if (!mkdtemp(pattern)) return fail("no scratch folder");
        runtime = pattern;
        chmod(runtime.c_str(), 0700);
        log = runtime + "/weston.log";
        pid = fork();
        if (pid == 0) {
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test ended by a broken connection takes weston along
            int out = open((runtime + "/weston.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::string logOption = "--log=" + log;
            execlp("weston", "weston", "--backend=headless-backend.so", "--xwayland", "--socket=kr2-e2e",
                   "--width=1280", "--height=1024", "--idle-time=0", logOption.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) return fail("fork failed");
        std::regex listening("xserver listening on display (:[0-9]+)");
        bool up = eventually([&] {
            std::smatch m;
            std::string text = read_text(log);
            if (!std::regex_search(text, m, listening)) return false;
            display = m[1];
            return true;
        }, 20000);
        return up ? true : fail("weston did not announce Xwayland:\n" + read_text(log));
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
    static void SetUpTestSuite() {
        if (which("weston").empty() || which("Xwayland").empty()) return;
        weston = new Weston;
        if (weston->start()) setenv("DISPLAY", weston->display.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete weston;
        weston = nullptr;
    }
    void SetUp() override {
        if (!weston) GTEST_SKIP() << "weston or Xwayland is not installed (scripts/install-deps test)";
        ASSERT_FALSE(weston->display.empty()) << weston->failure;
        ScreenTest::SetUp();
    }
};
Weston* WaylandTest::weston = nullptr;

// The program starts on Xwayland, finds the KR2 and draws its found screen; the window's close
// (WM_DELETE_WINDOW, as weston's window manager sends it) ends it with status 0. Input cannot be
// driven here: the headless back end gives Xwayland's seat neither a pointer nor a keyboard, so
// XTEST keys reach no focus and a pointer warp crashes Xwayland 22.1.
TEST_F(WaylandTest, StartsDrawsAndClosesThroughXwayland) {
    Program p("wayland");
    write_text(p.resources + "/kr2_upgrade_e2e.bin", image);
    ASSERT_TRUE(p.start()) << p.failure;
    Shot found = expect_screen(p, "found under Xwayland", [](const Shot& s) { return is_found(s); });
    p.save(found, "wayland-found");
    std::string log = read_text(p.output);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    p.close_window();
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

}  // namespace
