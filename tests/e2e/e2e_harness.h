// End-to-end helpers: run the real kr2-corvane on the emulated KR2 under the test's X server,
// look at its window like a person does (screenshots read back with XGetImage, saved as PNG)
// and drive it with xdotool.
//
// What is on screen is read from the screenshot's structure: the window is drawn on one flat
// background colour, so below the menu bar every element is either a text line or a box
// (button, progress bar) holding a run of one colour longer than any glyph stroke. A text
// line is named by its ink width, compared with the width the program's own font gives each
// label of the screens at the display's scale; labels of about the same width (the search
// label and the first line of the found label) are told apart by the screen's shape.
//
// Each program runs in a network namespace of its own when the system allows one (unshare
// -rn) and with a lock folder of its own (KR2_CORVANE_LOCK_DIR): the single-instance lock is
// otherwise the user's, which would tie every run to whatever kr2-corvane is open on the
// machine. Tests of this level also share a ctest
// resource lock for systems without namespaces.
#pragma once

// gtest first: Xlib defines macros (None, Bool, Status) that clash with its templates.
#include <gtest/gtest.h>

// Xlib has a type named Font of its own; keep it out of the way of the program's.
#define Font X11Font
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platforms/src/linux_x11.h"
#undef Font
#include "platforms/src/halvo_font.h"
#include "platforms/src/halvo_platform.h"
#include "platforms/src/simple_renderer.h"
#include "harness/run_capture.h"

extern PlatformResource g_linuxResources[1];

namespace e2e {

const u32 IMAGE_SIZE = 262144;
const int WINDOW_CLASS_WAIT_MS = 60000;

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline bool eventually(const std::function<bool()>& check, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sleep_ms(40);
    }
    return true;
}


inline std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
}

inline void write_text(const std::string& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (executable) chmod(path.c_str(), 0755);
}

// Lines of a text file that start with prefix.
inline size_t count_lines(const std::string& path, const std::string& prefix) {
    std::istringstream in(read_text(path));
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) count += line.compare(0, prefix.size(), prefix) == 0;
    return count;
}

// A valid image: the start bytes, then a byte pattern that repeats only after 251 bytes, so a
// block sent twice or out of order shows in the received copy.
inline std::string make_image(u32 size = IMAGE_SIZE) {
    std::string image(size, '\0');
    const u8 start[4] = {0x7B, 0x8A, 0xFF, 0x00};
    for (u32 i = 0; i < size; ++i) image[i] = (char)(i < 4 ? start[i] : (u8)((i * 7 + i / 251) % 251));
    return image;
}

// One connection for the whole test program, opened first and never closed: Xvfb resets
// itself (and refuses connections meanwhile) whenever its last client goes away.
inline Display* x_display() {
    static Display* display = [] {
        Display* d = XOpenDisplay(nullptr);
        // The window goes away when the program ends; a request on it must not end the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        return d;
    }();
    return display;
}

inline std::string screenshot_dir() {
    std::string dir = std::string(KR2_BINARY_DIR) + "/e2e-screenshots";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// ---------------------------------------------------------------- screenshots

struct Image {
    int width = 0, height = 0;
    std::vector<u32> pixels;  // 0xRRGGBB
    u32 at(int x, int y) const { return pixels[(size_t)y * width + x]; }
};

inline bool write_png(const std::string& path, const Image& image) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<u8> row((size_t)image.width * 3);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            u32 p = image.at(x, y);
            row[x * 3] = (u8)(p >> 16);
            row[x * 3 + 1] = (u8)(p >> 8);
            row[x * 3 + 2] = (u8)p;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(file) == 0;
}

// Channel value of a pixel under a visual's mask, scaled to 8 bits.
inline u32 channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    unsigned long max = mask >> shift;
    return (u32)(((pixel & mask) >> shift) * 255 / max);
}

inline Image grab_window(Display* display, Window window) {
    Image out;
    XWindowAttributes attributes = {};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return out;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return out;
    out.width = attributes.width;
    out.height = attributes.height;
    out.pixels.resize((size_t)out.width * out.height);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            out.pixels[(size_t)y * out.width + x] = channel(p, image->red_mask) << 16 |
                                                    channel(p, image->green_mask) << 8 |
                                                    channel(p, image->blue_mask);
        }
    }
    XDestroyImage(image);
    return out;
}

// ---------------------------------------------------------------- what is on screen

struct Segment {
    int x0, x1;  // inclusive
};

struct Element {
    bool box = false;
    int y0 = 0, y1 = 0;  // inclusive
    int x0 = 0, x1 = 0;  // extent of everything not background in the band
    u32 colour = 0;      // a box's colour (its longest run's)
    // A box's runs of its colour on its middle row; a caption joins the pieces it splits, a
    // strip of background separates boxes side by side (Yes | No).
    std::vector<Segment> segments;
    int width() const { return x1 - x0 + 1; }
    int centre_x() const { return (x0 + x1) / 2; }
    int centre_y() const { return (y0 + y1) / 2; }
};

struct Shot {  // one screenshot and what was recognised in it
    Image image;
    u32 background = 0;
    int menuBottom = -1;            // last row of the menu bar
    std::vector<Element> elements;  // top to bottom, below the menu bar
    std::string shape() const {
        std::string s;
        for (const Element& e : elements) s += e.box ? "B" + std::to_string(e.segments.size()) : "T";
        return s;
    }
    const Element* box(size_t n = 0) const {
        for (const Element& e : elements) {
            if (e.box && n-- == 0) return &e;
        }
        return nullptr;
    }
    const Element* text(size_t n = 0) const {
        for (const Element& e : elements) {
            if (!e.box && n-- == 0) return &e;
        }
        return nullptr;
    }
};

inline u32 luminance(u32 p) { return ((p >> 16 & 255) * 3 + (p >> 8 & 255) * 6 + (p & 255)) / 10; }

// Runs of one colour other than the background at least minimum pixels long on row y.
struct Run {
    int x0, x1;
    u32 colour;
};

inline std::vector<Run> runs(const Image& image, int y, u32 background, int minimum) {
    std::vector<Run> out;
    for (int x = 0; x < image.width;) {
        u32 p = image.at(x, y);
        int start = x;
        while (x < image.width && image.at(x, y) == p) ++x;
        if (p != background && x - start >= minimum) out.push_back({start, x - 1, p});
    }
    return out;
}

// True when nothing between x0 and x1 on row y is the background (a caption, not a gap).
inline bool runs_joined(const Image& image, int y, u32 background, int x0, int x1) {
    for (int x = x0 + 1; x < x1; ++x) {
        if (image.at(x, y) == background) return false;
    }
    return true;
}

// A box row holds a run of one colour longer than any glyph stroke; text rows only ink.
const int BOX_RUN = 24;

inline Shot analyse(const Image& image) {
    Shot s;
    s.image = image;
    if (image.width == 0) return s;
    s.background = image.at(image.width - 1, image.height - 1);
    // 2: box row, 1: some ink, 0: background only; colour: the longest run's.
    std::vector<int> kinds(image.height);
    std::vector<u32> colours(image.height);
    for (int y = 0; y < image.height; ++y) {
        std::vector<Run> r = runs(image, y, s.background, BOX_RUN);
        if (!r.empty()) {
            kinds[y] = 2;
            const Run* longest = &r[0];
            for (const Run& run : r) {
                if (run.x1 - run.x0 > longest->x1 - longest->x0) longest = &run;
            }
            colours[y] = longest->colour;
            continue;
        }
        for (int x = 0; x < image.width && !kinds[y]; ++x) kinds[y] = image.at(x, y) != s.background;
    }

    // The menu bar: the first band of rows from the top that are not background only.
    int y = 0;
    while (y < image.height && kinds[y] == 0) ++y;
    while (y < image.height && kinds[y] != 0) ++y;
    s.menuBottom = y - 1;

    while (y < image.height) {
        if (kinds[y] == 0) {
            ++y;
            continue;
        }
        Element e;
        e.y0 = y;
        e.box = kinds[y] == 2;
        if (e.box) {
            // A box's faint one-pixel ring rows belong to it: its colour is its middle row's.
            while (y < image.height && kinds[y] == 2) ++y;
            e.colour = colours[(e.y0 + y - 1) / 2];
        } else {
            while (y < image.height && kinds[y] == 1) ++y;
        }
        e.y1 = y - 1;
        e.x0 = image.width;
        e.x1 = -1;
        for (int yy = e.y0; yy <= e.y1; ++yy) {
            for (int x = 0; x < image.width; ++x) {
                if (image.at(x, yy) != s.background) {
                    e.x0 = std::min(e.x0, x);
                    e.x1 = std::max(e.x1, x);
                }
            }
        }
        if (e.box) {
            for (const Run& r : runs(image, (e.y0 + e.y1) / 2, s.background, 1)) {
                if (r.colour != e.colour) continue;
                // Captions split a button's runs: pieces less than a caption apart are one.
                if (!e.segments.empty() && r.x0 - e.segments.back().x1 <= BOX_RUN * 4 &&
                    runs_joined(image, (e.y0 + e.y1) / 2, s.background, e.segments.back().x1, r.x0))
                    e.segments.back().x1 = r.x1;
                else
                    e.segments.push_back({r.x0, r.x1});
            }
        }
        s.elements.push_back(e);
    }
    return s;
}

// Fraction of a progress bar: its fill's run against the bar's whole extent.
inline double bar_fraction(const Element* bar) {
    if (!bar || !bar->box || bar->segments.empty() || bar->x1 <= bar->x0) return 0.0;
    return (double)(bar->segments.front().x1 - bar->x0 + 1) / (double)(bar->x1 - bar->x0 + 1);
}

// The in-app "File Selection" window: its file panel (darker than the window behind, while
// no entry in it is hovered), and the two buttons of its bottom row, the lowest row of the
// window holding two long runs.
struct DialogParts {
    bool open = false;
    int panelY0 = -1, panelY1 = -1, panelX0 = 0, panelX1 = 0;
    Run cancel = {}, openButton = {};
    int buttonY0 = -1, buttonY1 = -1;
    bool openEnabled = false;
};

inline DialogParts dialog_parts(const Image& image) {
    DialogParts d;
    if (image.width == 0) return d;
    u32 background = image.at(image.width - 1, image.height - 1);
    for (int y = image.height - 1; y >= 0; --y) {
        std::vector<Run> r = runs(image, y, background, image.width / 5);
        if (r.size() == 2) {
            if (!d.open) {
                d.cancel = r[0];
                d.openButton = r[1];
                d.open = true;
                d.buttonY1 = y;
                // A disabled button is drawn darker than an enabled one.
                d.openEnabled = luminance(r[1].colour) >= luminance(r[0].colour);
            }
            d.buttonY0 = y;
        } else if (d.open) {
            break;
        }
    }
    if (!d.open) return d;
    for (int y = d.buttonY0 - 1; y >= 0; --y) {
        bool dark = false;
        for (const Run& r : runs(image, y, background, image.width / 3)) {
            if (luminance(r.colour) < luminance(background)) {
                dark = true;
                if (d.panelY1 < 0) d.panelY1 = y, d.panelX0 = r.x0, d.panelX1 = r.x1;
                d.panelY0 = y;
            }
        }
        if (!dark && d.panelY1 >= 0) break;
    }
    return d;
}

// ---------------------------------------------------------------- label widths

// Ink widths of the screens' texts in the program's font at the display's scale.
struct LabelFont {
    std::vector<u8> transfer;
    TextureQueue queue = {};
    ::Font font = {};
    FontReference reference = {};
    bool loaded = false;

    LabelFont() : transfer(32u << 20) {
        queue.nextTextureIndex = 1;
        queue.transferMemoryCount = (u32)transfer.size();
        queue.transferMemory = transfer.data();
        PlatformResource* r = &g_linuxResources[0];
        String data = {(u32)r->size, (u8*)r->data};
        if (font_load_blob(&font, data, &queue) != (u32)FontLoad_Ok || !x_display()) return;
        f32 scale = linux_query_display_scale(getenv("DISPLAY"));
        font_reference_init(&reference, &font, g_fontReferencePixelSizes[0] * scale);
        loaded = true;
    }
    ~LabelFont() { arena_free(&font.arena); }

    int width(const std::string& text) {
        V2 size = font_measure_text(&reference, String{(u32)text.size(), (u8*)text.data()});
        return (int)lroundf(size.x);
    }
};

const int WIDTH_TOLERANCE = 4;

// The label among candidates whose ink width is nearest to the text line's, or "" when none is
// within the tolerance.
inline std::string name_text(LabelFont& font, const Element* line, const std::vector<std::string>& candidates) {
    if (!line || line->box) return "";
    std::string best;
    int bestDiff = WIDTH_TOLERANCE + 1;
    for (const std::string& c : candidates) {
        int diff = std::abs(font.width(c) - line->width());
        if (diff < bestDiff) bestDiff = diff, best = c;
    }
    return best;
}

// True when the text line can be expected: within the tolerance of its width and no other
// candidate clearly nearer. Labels of (nearly) equal width pass for each other; the screens'
// shapes tell those apart.
inline bool text_is(LabelFont& font, const Element* line, const std::string& expected,
                    const std::vector<std::string>& candidates) {
    if (!line || line->box) return false;
    int diff = std::abs(font.width(expected) - line->width());
    if (diff > WIDTH_TOLERANCE) return false;
    for (const std::string& c : candidates) {
        if (std::abs(font.width(c) - line->width()) + 1 < diff) return false;
    }
    return true;
}

// ---------------------------------------------------------------- the program under test

inline std::string which(const std::string& tool) {
    std::string out = run_capture("command -v " + tool);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline bool network_namespace_available() {
    static int available = -1;
    if (available < 0) available = system("unshare -rn true >/dev/null 2>&1") == 0;
    return available == 1;
}

struct Program {
    std::string dir;          // scratch directory
    std::string appDir;       // holds the copied executable and its resources/
    std::string resources;
    std::string trace, received, output;
    std::string zenityAnswer, zenityCalls;
    std::vector<std::string> emulatorOptions;
    bool zenity = true;       // stub zenity first on PATH; false: no dialog tool at all (but `tools`)
    std::vector<std::string> tools;  // without the stub: the system's tools put on the private PATH
    bool otherUser = false;   // the emulator runs the program as another user (--deny-access as root)
    bool realZenity = false;  // the system's own zenity instead of the stub
    bool stubOnly = false;    // PATH holds the stub and the few tools it uses, not the system's zenity
    // Replaces the stub zenity's answer (after it recorded its call), e.g. "exit 255".
    std::string zenityBody;
    // Runs the program from a DESTDIR install with the prefix /usr, as a package puts it: no
    // resources folder beside it, HOME in the scratch directory with a download folder
    // named in its user-dirs.dirs, and a working directory of its own.
    bool installed = false;
    // Runs the program twice on the same emulated KR2, which keeps what the first run left: the
    // first run's pid goes to firstPid, its exit status to firstStatus.
    bool twice = false;
    std::string firstPid, firstStatus;
    std::string home, downloads, workingDirectory;
    pid_t pid = -1;           // the emulator (unshare replaces itself with it)
    int exitStatus = -1;
    Display* display = nullptr;
    Window window = 0;

    explicit Program(const std::string& name) {
        std::string templ = "/tmp/kr2-e2e-" + name + "-XXXXXX";
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back(0);
        dir = mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
        appDir = dir + "/app";
        resources = appDir + "/resources";
        trace = dir + "/trace.txt";
        received = dir + "/received.bin";
        output = dir + "/output.txt";
        zenityAnswer = dir + "/zenity-answer";
        zenityCalls = dir + "/zenity-calls.txt";
        mkdir(appDir.c_str(), 0755);
        mkdir(resources.c_str(), 0755);
        mkdir((dir + "/data").c_str(), 0755);
        home = dir + "/home";
        downloads = home + "/Fetched";
        workingDirectory = dir + "/cwd";
        for (const std::string& d : {home, home + "/.config", downloads, workingDirectory}) mkdir(d.c_str(), 0755);
        write_text(home + "/.config/user-dirs.dirs", "# written by the test\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
        display = x_display();
    }

    ~Program() {
        stop();
        if (dir.compare(0, 13, "/tmp/kr2-e2e-") == 0) run_capture("rm -rf '" + dir + "'");
    }

    // A private PATH: the stub zenity (which prints the prepared answer, or cancels when there
    // is none) and the system's tools; or, without a dialog tool, only `which`, which the
    // program needs to look for one.
    std::string make_path() {
        std::string bin = dir + "/bin";
        mkdir(bin.c_str(), 0755);
        if (!zenity) {
            std::vector<std::string> linked = tools;
            linked.push_back("which");
            for (const std::string& tool : linked) {
                std::string target = which(tool);
                if (target.empty() || symlink(target.c_str(), (bin + "/" + tool).c_str()) != 0) return "";
            }
            return bin;
        }
        if (realZenity) return getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        if (stubOnly) {
            for (const char* tool : {"which", "cat", "sleep"}) {
                std::string target = which(tool);
                if (symlink(target.c_str(), (bin + "/" + tool).c_str()) != 0) return "";
            }
        }
        write_text(bin + "/zenity",
                   "#!/bin/sh\n"
                   "printf '%s' \"$PWD\" >> '" + zenityCalls + "'\n"
                   "for a in \"$@\"; do printf ' [%s]' \"$a\" >> '" + zenityCalls + "'; done\n"
                   "echo >> '" + zenityCalls + "'\n" +
                   (zenityBody.empty() ? "[ -f '" + zenityAnswer + "' ] || exit 1\n"
                                         "cat '" + zenityAnswer + "'\n"
                                       : zenityBody + "\n"),
                   true);
        if (stubOnly) return bin;
        return bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    }

    void answer_zenity(const std::string& path) { write_text(zenityAnswer, path + "\n"); }

    // Starts the program on the emulated bus and waits for its window; false (with the
    // reason in failure) when that does not happen.
    bool start() {
        std::string program = appDir + "/kr2-corvane";
        if (installed) {
            std::string root = dir + "/root";
            std::string install = std::string(KR2_CMAKE) + " -E env DESTDIR='" + root + "' " + KR2_CMAKE +
                                  " --install '" + KR2_BINARY_DIR + "' --prefix /usr >'" + dir + "/install.txt' 2>&1";
            if (system(install.c_str()) != 0) return fail("could not install: " + read_text(dir + "/install.txt"));
            program = root + "/usr/bin/kr2-corvane";
            struct stat info;
            if (stat((root + "/usr/bin/resources").c_str(), &info) == 0) return fail("the install has a resources folder");
        } else {
            // The program looks for its resources beside its executable, so each run has a copy.
            // The screen-reader module goes along: the program finds it beside itself.
            std::string module = std::string(KR2_CORVANE);
            module = module.substr(0, module.rfind('/') + 1) + "kr2-corvane-access.so";
            std::string copy = "cp '" + std::string(KR2_CORVANE) + "' '" + program + "' && cp '" + module + "' '" +
                               appDir + "/'";
            if (system(copy.c_str()) != 0) return fail("could not copy " + std::string(KR2_CORVANE));
        }
        std::string path = make_path();
        if (path.empty()) return fail("could not make the private PATH");
        if (!display) return fail(std::string("no X display ") + (getenv("DISPLAY") ? getenv("DISPLAY") : "(DISPLAY unset)"));
        std::vector<std::string> args;
        if (otherUser && geteuid() == 0) {
            // A user namespace would map root alone, and the program is to run as another user:
            // root makes the network namespace without one. Everything the program touches
            // must be open to that user.
            for (const std::string& d : {dir, appDir, resources, dir + "/data", dir + "/bin"}) chmod(d.c_str(), 0777);
            for (const std::string& f : {zenityCalls, output}) {
                write_text(f, "");
                chmod(f.c_str(), 0666);
            }
            if (system("unshare -n true >/dev/null 2>&1") == 0) args = {which("unshare"), "-n"};
        } else if (network_namespace_available()) {
            args = {which("unshare"), "-rn"};
        }
        args.push_back(KR2_EMULATOR);
        args.insert(args.end(), {"--trace", trace, "--received", received});
        args.insert(args.end(), emulatorOptions.begin(), emulatorOptions.end());
        firstPid = dir + "/first.pid";
        firstStatus = dir + "/first.status";
        if (twice) {
            args.insert(args.end(), {"--", "/bin/sh", "-c",
                                     "\"$0\" & echo $! > '" + firstPid + "'; wait $!; echo $? > '" + firstStatus +
                                         "'; exec \"$0\"",
                                     program});
        } else {
            args.insert(args.end(), {"--", program});
        }
        pid = fork();
        if (pid == 0) {
            setenv("PATH", path.c_str(), 1);
            setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
            // The single-instance lock and socket go there: a program open on the machine
            // must not count as this run's first instance.
            std::string runtime = dir + "/runtime";
            mkdir(runtime.c_str(), 0700);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            setenv("KR2_CORVANE_LOCK_DIR", runtime.c_str(), 1);
            if (installed) {
                setenv("HOME", home.c_str(), 1);
                unsetenv("XDG_CONFIG_HOME");
                if (chdir(workingDirectory.c_str()) != 0) _exit(126);
            }
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0) return fail("fork failed");
        bool shown = eventually(
            [&] {
                Window root = DefaultRootWindow(display);
                return !running() || (window = find_window(root)) != 0 ||
                       (messageBox = find_named(root, "Halvo Audio | Warning")) != 0;
            },
            WINDOW_CLASS_WAIT_MS);
        if (messageBox) return fail("a message box instead of the window");
        if (!shown || !window)
            return fail(pid > 0 ? "no window" : "ended with status " + std::to_string(exitStatus) + " before its window");
        return true;
    }

    std::string failure;
    bool fail(const std::string& reason) {
        failure = reason + "\n" + read_text(output);
        return false;
    }

    // The program's window: WM_CLASS "kr2-corvane", viewable (searched through a window
    // manager's frames too).
    Window find_window(Window at) {
        XClassHint hint = {};
        if (XGetClassHint(display, at, &hint)) {
            bool ours = hint.res_class && std::string(hint.res_class) == LINUX_WINDOW_CLASS;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            XWindowAttributes attributes = {};
            if (ours && XGetWindowAttributes(display, at, &attributes) && attributes.map_state == IsViewable)
                return at;
        }
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(display, at, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) found = find_window(children[i]);
            if (children) XFree(children);
        }
        return found;
    }

    // A window of the program without its class: the message box a start can end with.
    Window messageBox = 0;
    Window find_named(Window at, const char* title) {
        char* name = nullptr;
        bool match = XFetchName(display, at, &name) && name && std::string(name) == title;
        if (name) XFree(name);
        XWindowAttributes attributes = {};
        if (match && XGetWindowAttributes(display, at, &attributes) && attributes.map_state == IsViewable) return at;
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(display, at, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) found = find_named(children[i], title);
            if (children) XFree(children);
        }
        return found;
    }

    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    // The program's exit status (the emulator passes it on), or -1 after timeoutMs.
    int wait_exit(int timeoutMs) {
        eventually([&] { return !running(); }, timeoutMs);
        return pid > 0 ? -1 : exitStatus;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);  // passed on to the program by the emulator
            if (wait_exit(10000) < 0 && pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
    }

    // Pulls the cable or plugs it back in.
    void toggle_cable() { kill(pid, SIGUSR1); }
    // Lifts the emulator's --deny-access: the device nodes open from now on.
    void grant_access() { kill(pid, SIGUSR2); }

    Shot screen() { return analyse(grab_window(display, window)); }

    // Polls screenshots until accept() holds; the last screen either way.
    Shot wait_screen(const std::function<bool(const Shot&)>& accept, int timeoutMs = 30000) {
        Shot s;
        eventually([&] {
            s = screen();
            return accept(s);
        }, timeoutMs);
        return s;
    }

    // Writes the screenshot as <name>.png among the artefacts; returns the file name.
    std::string save(const Shot& s, std::string name) {
        for (char& c : name) c = c == ' ' || c == '/' ? '-' : c;
        name += ".png";
        write_png(screenshot_dir() + "/" + name, s.image);
        return name;
    }

    // Trace lines starting with prefix after the last line starting with mark (0 without mark).
    size_t trace_after(const std::string& mark, const std::string& prefix) {
        std::istringstream in(read_text(trace));
        std::string line;
        size_t count = 0;
        bool seen = false;
        while (std::getline(in, line)) {
            if (line.compare(0, mark.size(), mark) == 0) {
                seen = true;
                count = 0;
            } else if (seen && line.compare(0, prefix.size(), prefix) == 0) {
                ++count;
            }
        }
        return count;
    }

    // ---- input, through xdotool and the XTEST pointer like a person's mouse and keyboard

    // Where the mouse and keyboard are. Empty: on the program's own X server. Otherwise an
    // outer X server on which seatWindow shows a nested compositor's output: its seat passes
    // the outer pointer and keys on to the program, and a position on the program's root
    // window is the same position in seatWindow (one output at the origin, scale 1).
    std::string seatDisplay;
    Window seatWindow = 0;

    std::string xdotool(const std::string& arguments) {
        std::string prefix = seatDisplay.empty() ? "" : "DISPLAY=" + seatDisplay + " ";
        return run_capture(prefix + "xdotool " + arguments);
    }

    // Moves the pointer to (x, y) of the program's window; `then` (say "click 1") follows in
    // the same burst.
    void point_at(int x, int y, const std::string& then = "") {
        std::string tail = then.empty() ? "" : " " + then;
        if (seatDisplay.empty()) {
            xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
                    tail);
            return;
        }
        int rootX = 0, rootY = 0;
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
        xdotool("mousemove --window " + std::to_string(seatWindow) + " " + std::to_string(rootX) + " " +
                std::to_string(rootY) + tail);
    }

    // Keys go to the focused window. Behind a compositor the focus is the compositor's to give
    // (it activates a new window), as on a person's desktop.
    void focus() {
        if (!seatDisplay.empty()) return;
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }

    // Points at (x, y) of the window, lets frames see the hover, then presses and releases
    // with a person's timing: the program reads the button per frame, so a press and release
    // within one frame would not count (a slow sanitizer frame can take 100 ms).
    void click(int x, int y) {
        point_at(x, y);
        sleep_ms(400);
        xdotool("mousedown 1");
        sleep_ms(150);
        xdotool("mouseup 1");
        sleep_ms(100);
    }

    void click(const Element* e, int segment = -1) {
        if (!e) return;
        if (segment >= 0 && segment < (int)e->segments.size()) {
            click((e->segments[segment].x0 + e->segments[segment].x1) / 2, e->centre_y());
        } else {
            click(e->centre_x(), e->centre_y());
        }
    }

    // A key combination such as "ctrl+q", held the way fingers hold it: the modifiers down
    // over several frames around the key (the program reads them at the end of each frame).
    void key(const std::string& combination) {
        focus();
        std::vector<std::string> keys;
        std::istringstream in(combination);
        std::string k;
        while (std::getline(in, k, '+')) keys.push_back(k);
        for (const std::string& key : keys) {
            xdotool("keydown " + key);
            sleep_ms(120);
        }
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            xdotool("keyup " + *it);
            sleep_ms(60);
        }
    }

    // The instant way, as a touchpad's tap-to-click and fast fingers do: the pointer arrives and
    // hovers, then press and release go out at once (`xdotool click 1`, no delay between them),
    // so both may land in one frame.
    void tap(int x, int y) {
        point_at(x, y);
        sleep_ms(400);
        xdotool("click 1");
        sleep_ms(100);
    }
    void tap(const Element* e, int segment = -1) {
        if (!e) return;
        if (segment >= 0 && segment < (int)e->segments.size())
            tap((e->segments[segment].x0 + e->segments[segment].x1) / 2, e->centre_y());
        else
            tap(e->centre_x(), e->centre_y());
    }
    // A key combination sent at once (`xdotool key ctrl+q`): modifier down, key down and up,
    // modifier up, all within one frame.
    void key_now(const std::string& combination) {
        focus();
        xdotool("key " + combination);
        sleep_ms(100);
    }

    // What a window manager's close button sends: WM_DELETE_WINDOW in a WM_PROTOCOLS message.
    void close_window() {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
};

// openbox for the test's X server, up until the test ends.
struct WindowManager {
    pid_t pid = -1;
    WindowManager() {
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("openbox", "openbox", "--sm-disable", (char*)nullptr);
            _exit(127);
        }
    }
    ~WindowManager() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // True once openbox has announced itself on the root window.
    bool ready(Display* display, int timeoutMs = 30000) {
        Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        return eventually([&] {
            Atom type;
            int format;
            unsigned long count = 0, remaining;
            unsigned char* data = nullptr;
            XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &remaining, &data);
            if (data) XFree(data);
            return count == 1;
        }, timeoutMs);
    }
};

}  // namespace e2e
