// startup: from the start of the process to its first drawn frame, for kr2-corvane, for a
// `zenity --info` window and for the floor (bench/startup_floor: a bare 3.3 core GLX window that
// draws a few bars of ink), in turn in the same run on the same private X server.
//
// How the end is seen: the benchmark polls the X server (a few milliseconds per poll) for a
// viewable top-level window of the program's class and reads it back with XGetImage; the
// frame counts as drawn once at least 100 pixels differ in brightness by 96 or more from the
// window's most common colour, i.e. its text is on screen, not just a cleared background.
// The same rule serves every program (light text on dark for ours and the floor, dark on light
// for zenity).
// The program runs without the emulator: the emulated bus is a test fixture with start-up
// costs of its own; without a device the first frame is the search screen.
//
// Each program is started RUNS times after one unmeasured warm-up start, the three in turn run
// by run (the order rotating, so none always follows the same one). The medians of the times
// are reported in milliseconds; each ratio is the median of the per-run ratios, which a slow
// phase of the machine stretches on both sides alike. The benchmark runs itself again under scripts/with-xvfb.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace {

const int RUNS = 21;
const int TIMEOUT_MS = 30000;
const int INK_PIXELS = 100;
const int INK_CONTRAST = 96;

using Clock = std::chrono::steady_clock;

pid_t spawn(char* const argv[], const std::string& dataHome) {
    fflush(stdout);  // the child must not repeat what is still buffered
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        FILE* out = freopen("/dev/null", "w", stdout);
        (void)out;
        dup2(fileno(stdout), 2);
        execvp(argv[0], argv);
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool has_class(Display* display, Window window, const char* wanted) {
    XClassHint hint = {};
    if (!XGetClassHint(display, window, &hint)) return false;
    bool match = (hint.res_class && strcasecmp(hint.res_class, wanted) == 0) ||
                 (hint.res_name && strcasecmp(hint.res_name, wanted) == 0);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

// A viewable window of the class anywhere under at (0 when none).
Window find_window(Display* display, Window at, const char* windowClass) {
    XWindowAttributes attributes = {};
    if (has_class(display, at, windowClass) && XGetWindowAttributes(display, at, &attributes) &&
        attributes.map_state == IsViewable)
        return at;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, at, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], windowClass);
        if (children) XFree(children);
    }
    return found;
}

int brightness(unsigned long pixel, const XImage* image) {
    auto channel = [](unsigned long p, unsigned long mask) {
        int shift = 0;
        while (mask && !((mask >> shift) & 1)) ++shift;
        unsigned long max = mask >> shift;
        return max ? (int)(((p & mask) >> shift) * 255 / max) : 0;
    };
    return (channel(pixel, image->red_mask) * 3 + channel(pixel, image->green_mask) * 6 +
            channel(pixel, image->blue_mask)) / 10;
}

// True once the window shows text: enough pixels far in brightness from the most common one.
bool drawn(Display* display, Window window) {
    XWindowAttributes attributes = {};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    std::vector<int> histogram(256, 0);
    std::vector<int> values((size_t)attributes.width * attributes.height);
    size_t i = 0;
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            values[i] = brightness(XGetPixel(image, x, y), image);
            ++histogram[values[i++]];
        }
    }
    XDestroyImage(image);
    int common = (int)(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
    int ink = 0;
    for (int v : values) ink += std::abs(v - common) >= INK_CONTRAST;
    return ink >= INK_PIXELS;
}

// Milliseconds from fork to the first drawn frame, or -1 when it does not come.
double time_to_first_frame(Display* display, char* const argv[], const char* windowClass,
                           const std::string& dataHome) {
    Clock::time_point start = Clock::now();
    pid_t pid = spawn(argv, dataHome);
    double ms = -1.0;
    Window window = 0;
    while (Clock::now() - start < std::chrono::milliseconds(TIMEOUT_MS)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        if (!window) window = find_window(display, DefaultRootWindow(display), windowClass);
        if (window && drawn(display, window)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pid > 0) stop(pid);
    // Wait for the window to go, so the next run cannot find this one.
    Clock::time_point gone = Clock::now();
    while (find_window(display, DefaultRootWindow(display), windowClass) &&
           Clock::now() - gone < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
}

int rerun_under_xvfb(int argc, char** argv) {
    setenv("KR2_BENCH_STARTUP_XVFB", "1", 1);
    std::string script = std::string(KR2_SOURCE_DIR) + "/scripts/with-xvfb";
    char resolved[4096];
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (n <= 0) return 1;
    resolved[n] = 0;
    std::vector<char*> args = {(char*)script.c_str(), resolved};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    perror("bench_startup: with-xvfb");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Always on a private server, so the figures do not depend on the desktop it runs from.
    if (!getenv("KR2_BENCH_STARTUP_XVFB")) return rerun_under_xvfb(argc, argv);
    // A network namespace of the benchmark's own where the system allows it (root), so the
    // single-instance socket of a kr2-corvane started elsewhere on the machine (a test run
    // beside the benchmark) cannot make ours exit as "already running". Made once, here: every
    // program measured runs in it alike, and the X server is still reached by its socket file.
    if (unshare(CLONE_NEWNET) != 0) {
        // Not permitted: measure in the shared namespace.
    }
    std::string program = std::string(KR2_BINARY_DIR) + "/kr2-corvane";
    if (access(program.c_str(), X_OK) != 0) {
        fprintf(stderr, "bench_startup: %s is not built\n", program.c_str());
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "bench_startup: no X display\n");
        return 1;
    }
    char dataHome[] = "/tmp/kr2-bench-startup-XXXXXX";
    if (!mkdtemp(dataHome)) return 1;

    std::string floorProgram = std::string(KR2_BINARY_DIR) + "/bench/startup_floor";
    char* ourArgs[] = {(char*)program.c_str(), nullptr};
    char* zenityArgs[] = {(char*)"zenity", (char*)"--info", (char*)"--text=startup", nullptr};
    char* floorArgs[] = {(char*)floorProgram.c_str(), nullptr};
    std::vector<double> ours, peer, floor, toPeer, toFloor;
    for (int run = 0; run <= RUNS; ++run) {
        double ms[3] = {};
        for (int k = 0; k < 3; ++k) {
            int which = (run + k) % 3;
            if (which == 0) ms[0] = time_to_first_frame(display, ourArgs, "kr2-corvane", dataHome);
            if (which == 1) ms[1] = time_to_first_frame(display, zenityArgs, "zenity", dataHome);
            if (which == 2) ms[2] = time_to_first_frame(display, floorArgs, "kr2-startup-floor", dataHome);
        }
        double a = ms[0], b = ms[1], c = ms[2];
        if (a < 0 || b < 0 || c < 0) {
            fprintf(stderr, "bench_startup: %s showed no drawn window (another kr2-corvane running?)\n",
                    a < 0 ? "kr2-corvane" : b < 0 ? "zenity" : "startup_floor");
            XCloseDisplay(display);
            return 1;
        }
        if (run == 0) continue;  // warm-up: file caches, the X server's first GLX client
        ours.push_back(a);
        peer.push_back(b);
        floor.push_back(c);
        toPeer.push_back(a / b);
        toFloor.push_back(a / c);
        printf("startup run %d: kr2-corvane %.1f ms, zenity --info %.1f ms, startup_floor %.1f ms\n", run, a, b, c);
    }
    XCloseDisplay(display);
    std::string cleanup = std::string("rm -rf ") + dataHome;
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "bench_startup: could not remove %s\n", dataHome);

    double oursMs = median(ours), peerMs = median(peer), floorMs = median(floor);
    BenchSpread vsPeer = bench_spread(toPeer), vsFloor = bench_spread(toFloor);
    bench_record("startup", oursMs, peerMs, "zenity --info", "ms", &vsPeer);
    bench_record("startup", oursMs, floorMs, "startup_floor", "ms", &vsFloor);
    printf("startup goal: at most 0.6 of zenity's (%s) and at most 1.25 of the floor's (%s)\n",
           vsPeer.median <= 0.6 ? "met" : "NOT met", vsFloor.median <= 1.25 ? "met" : "NOT met");
    return 0;
}
