// Helpers for the X11 tests: start the recording test application (x11_test_app) in a
// scratch directory, send it commands, wait for lines of its record, run X tools, and look
// at windows through a connection of the test's own. Runs under scripts/with-xvfb.
#pragma once

// gtest first: Xlib defines macros (None, Bool, Status) that clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/run_capture.h"

namespace x11test {

inline std::string make_scratch_dir(const std::string& name) {
    std::string templ = "/tmp/kr2-x11-" + name + "-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back(0);
    char* dir = mkdtemp(buffer.data());
    return dir ? std::string(dir) : std::string("/tmp");
}

// One lock folder for the test process: the apps it starts find each other's lock there, and
// nothing is left behind in the user's runtime folder.
struct LockFolder {
    std::string path = make_scratch_dir("locks");
    ~LockFolder() { std::filesystem::remove_all(path); }
};
inline const std::string& lock_folder() {
    static LockFolder folder;
    return folder.path;
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Fields "name=value" of a record line.
inline std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string token;
    while (in >> token) {
        size_t eq = token.find('=');
        if (eq != std::string::npos) out[token.substr(0, eq)] = token.substr(eq + 1);
    }
    return out;
}

// "k:DPR,T;" of a keys= or buttons= field for one index, or "" when not listed.
inline std::string button_of(const std::string& list, unsigned index) {
    std::string prefix = std::to_string(index) + ":";
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(';', at);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(at, end - at);
        if (item.compare(0, prefix.size(), prefix) == 0) return item.substr(prefix.size());
        at = end + 1;
    }
    return "";
}

struct TestApp {
    std::string dir;
    std::string recordPath;
    std::string commandPath;
    pid_t pid = -1;
    unsigned long window = 0;
    size_t seen = 0;  // record lines already consumed by wait_for
    int exitStatus = -1;

    // Starts the application with extra environment assignments ("NAME=value", "-NAME" unsets).
    bool start(const std::string& name, const std::vector<std::string>& env = {}, bool waitReady = true) {
        dir = make_scratch_dir(name);
        recordPath = dir + "/record.txt";
        commandPath = dir + "/commands.txt";
        std::ofstream(commandPath).close();
        const std::string& lockFolder = lock_folder();
        pid = fork();
        if (pid == 0) {
            setenv("KR2_TEST_RECORD", recordPath.c_str(), 1);
            setenv("KR2_TEST_COMMANDS", commandPath.c_str(), 1);
            setenv("KR2_TEST_INSTANCE", ("kr2-test-" + name + "-" + std::to_string(getppid())).c_str(), 1);
            setenv("KR2_CORVANE_LOCK_DIR", lockFolder.c_str(), 1);
            setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
            for (const std::string& e : env) {
                if (!e.empty() && e[0] == '-') unsetenv(e.c_str() + 1);
                else putenv(strdup(e.c_str()));
            }
            std::string log = dir + "/output.txt";
            FILE* out = freopen(log.c_str(), "w", stdout);
            (void)out;
            dup2(fileno(stdout), 2);
            execl(KR2_X11_TEST_APP, KR2_X11_TEST_APP, (char*)nullptr);
            _exit(127);
        }
        if (!waitReady) return pid > 0;
        std::string ready = wait_for("ready", 20000);
        if (ready.empty()) return false;
        window = std::stoul(fields(ready)["window"]);
        return window != 0;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream file(recordPath);
        std::string line;
        while (std::getline(file, line)) out.push_back(line);
        return out;
    }

    // The first unseen record line satisfying match; "" after timeoutMs.
    std::string wait_for(const std::function<bool(const std::string&)>& match, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::vector<std::string> all = lines();
            for (size_t i = seen; i < all.size(); ++i) {
                if (match(all[i])) {
                    seen = i + 1;
                    return all[i];
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return "";
            sleep_ms(10);
        }
    }

    std::string wait_for(const std::string& prefix, int timeoutMs = 5000) {
        return wait_for([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, timeoutMs);
    }

    void send(const std::string& command) {
        std::ofstream file(commandPath, std::ios::app);
        file << command << "\n";
    }

    // Sends a mark and waits until the application has passed it.
    bool sync(const std::string& name = "sync") {
        send("mark " + name);
        return !wait_for("mark " + name).empty();
    }

    // Frame lines from here on, until the mark, after the action ran.
    std::vector<std::string> frames_until_mark(const std::string& name) {
        size_t from = seen;
        send("mark " + name);
        wait_for("mark " + name);
        std::vector<std::string> all = lines(), out;
        for (size_t i = from; i < seen && i < all.size(); ++i) {
            if (all[i].compare(0, 6, "frame=") == 0) out.push_back(all[i]);
        }
        return out;
    }

    // Waits for the process to end; returns its exit status, or -1 on time-out / signal.
    int wait_exit(int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exitStatus;
            }
            sleep_ms(10);
        }
        return -1;
    }

    std::string output() const {
        std::ifstream file(dir + "/output.txt");
        std::stringstream s;
        s << file.rdbuf();
        return s.str();
    }

    void stop() {
        if (pid > 0) {
            send("quit");
            if (wait_exit(3000) < 0 && pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
    }

    ~TestApp() {
        stop();
        if (dir.compare(0, 12, "/tmp/kr2-x11") == 0) run_capture("rm -rf '" + dir + "'");
    }
};

// The last frame line up to now that the predicate accepts ("" when none).
inline std::string last_frame(const std::vector<std::string>& frames) { return frames.empty() ? "" : frames.back(); }

struct XConnection {
    Display* display = XOpenDisplay(nullptr);
    ~XConnection() {
        if (display) XCloseDisplay(display);
    }
};

// Presses or releases a physical key by X keycode through XTEST (xdotool would add the
// modifier keys it believes a modifier keysym needs, e.g. Control_L for Control_R).
inline void fake_key(unsigned keycode, bool press) {
    XConnection x;
    XTestFakeKeyEvent(x.display, keycode, press ? True : False, CurrentTime);
    XSync(x.display, False);
}

// Root position and size of a window.
struct Geometry {
    int x, y;
    unsigned width, height;
};

inline Geometry window_geometry(Display* display, Window window) {
    XWindowAttributes attributes = {};
    XGetWindowAttributes(display, window, &attributes);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return Geometry{x, y, (unsigned)attributes.width, (unsigned)attributes.height};
}

inline std::vector<unsigned long> window_property(Display* display, Window window, const char* name, Atom type) {
    Atom property = XInternAtom(display, name, False);
    Atom actualType;
    int format;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, False, type, &actualType, &format, &count,
                           &remaining, &data) == Success && data) {
        // Format-32 items arrive as C longs, sign-extended; the protocol values are 32 bits.
        if (format == 32) {
            for (unsigned long i = 0; i < count; ++i) out.push_back(((unsigned long*)data)[i] & 0xFFFFFFFFul);
        }
        XFree(data);
    }
    return out;
}

// Xft.dpi on the server, set as a desktop sets it (xrdb on a server that keeps its resources);
// the resources are removed again when the setting goes. 0 sets none: the program then
// takes the scale from the screen's size in millimetres.
struct DpiSetting {
    explicit DpiSetting(int dpi) { ok = apply(dpi); }
    ~DpiSetting() { apply(0); }
    static bool apply(int dpi) {
        if (dpi == 0) return system("xrdb -nocpp -remove") == 0;
        return system(("echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -nocpp -merge").c_str()) == 0;
    }
    bool ok = false;
};

// ceil(base × s) with s = UI scale × display scale: the window sizes the program makes.
inline unsigned scaled_extent(unsigned base, float uiScale, float displayScale) {
    float s = uiScale * displayScale;
    return (unsigned)std::ceil((float)base * s);
}

// Polls until check() holds; false after timeoutMs.
inline bool eventually(const std::function<bool()>& check, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sleep_ms(20);
    }
    return true;
}

}  // namespace x11test
