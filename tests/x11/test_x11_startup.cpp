// Start-up rules that need no window: CPU feature bits, the user data path, the Xft.dpi
// number, the clipboard cut, the keycode table, the per-frame carry-over of AppInput and the
// per-user single-instance name.
#include "tests/x11/x11_harness.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "platforms/src/linux_x11.h"
#include "tarnel/src/halvo_log.h"

using namespace x11test;

namespace {

TEST(CpuFeatures, BitsFollowLeavesAndOperatingSystemSupport) {
    // AES and SSE share bit 25 but sit in different registers, ECX and EDX of leaf 1, so the two
    // constants do not clash.
    const u32 OSXSAVE = 1u << 27, AVX = 1u << 28, SSE = 1u << 25, SSE2 = 1u << 26, AES = 1u << 25;
    const u32 AVX2 = 1u << 5, AVX512F = 1u << 16, SHA = 1u << 29;
    // The seven register values read, by the cases, as the highest basic leaf, the highest
    // extended leaf, leaf 1 ECX and EDX, leaf 7 EBX, the extended leaf's ECX and XCR0.
    struct Case {
        const char* name;
        CpuIdRegisters r;
        u32 features1, features2;
    } cases[] = {
        {"no leaf 1", {0, 0, AVX | OSXSAVE, SSE, 0, 0, 0}, 0, 0},
        {"SSE, SSE2, AES", {1, 0, AES, SSE | SSE2, 0, 0, 0}, 0x3, 0x1},
        {"leaf 7 only when reported", {1, 0, 0, 0, AVX2 | SHA, 0, 0}, 0, 0},
        {"AVX without OSXSAVE", {7, 0, AVX, 0, AVX2, 0, 0}, 0, 0},
        {"AVX with XCR0 6", {7, 0, AVX | OSXSAVE, 0, AVX2 | SHA, 0, 6}, (1u << 7) | (1u << 8), 0x2},
        {"AVX, XCR0 lacks YMM", {7, 0, AVX | OSXSAVE, 0, AVX2, 0, 2}, 0, 0},
        {"AVX-512 without ZMM state", {7, 0, AVX | OSXSAVE, 0, AVX2 | AVX512F | (1u << 31), 0, 6},
         (1u << 7) | (1u << 8), 0},
        {"AVX-512 with full state", {7, 0, AVX | OSXSAVE, 0, AVX2 | AVX512F, 0, 0xE6},
         (1u << 7) | (1u << 8) | (1u << 9), 0},
        {"SSE4a and FMA4 from extended leaf", {1, 0x80000001u, 0, 0, 0, (1u << 6) | (1u << 16), 0}, 1u << 6, 1u << 3},
        {"extended leaf not reported", {1, 0x80000000u, 0, 0, 0, (1u << 6) | (1u << 16), 0}, 0, 0},
    };
    // Traced from the expectations, SSE and SSE2 land in features1 bits 0 and 1 and AES in
    // features2 bit 0; AVX, AVX2 and AVX-512F take features1 bits 7, 8 and 9, and SHA takes
    // features2 bit 1. A leaf is read only when the highest reported leaf reaches it: with a
    // highest leaf of 0 even leaf 1 is ignored, and with 1 SHA and AVX2 are ignored.
    for (const Case& c : cases) {
        // AVX and AVX2 need OSXSAVE and XCR0 bits 1 and 2, that is 6; XCR0 2 alone drops both.
        // AVX-512F also needs bits 5 to 7 (0xE6), and with 6 it is dropped while AVX and AVX2
        // stay. SSE4a (features1 bit 6) and FMA4 (features2 bit 3) count only when the highest
        // extended leaf reaches 0x80000001.
        CpuFeatures f = linux_cpu_features_from(&c.r);
        EXPECT_EQ(f.features1, c.features1) << c.name;
        EXPECT_EQ(f.features2, c.features2) << c.name;
    }
    // The live detection runs on the test machine itself, so only a bit that every x86-64
    // processor has is checked.
    CpuFeatures here = linux_detect_cpu_features();
    EXPECT_TRUE(here.features1 & CpuFeature1_Sse2) << "every x86-64 has SSE2";
}

// Everything the log writer receives during a case collects here, and each case clears it first.
std::string g_logged;
// Installed with log_set_writer; only the text is kept and the first argument is not used.
void capture_log(String, String text) { g_logged.append((const char*)text.data, text.size); }

TEST(UserDataPath, FromTheEnvironment) {
    // The logger may already exist from another test in the same process, so it is made, and its
    // SYSTEM group added, only once.
    if (!g_log) {
        create_logger();
        g_logSystemId = log_add_group(g_log, STR("SYSTEM"), 4, 0xFFFFFFFFu);
    }
    log_set_writer(g_log, capture_log);
    u8 buffer[LINUX_PATH_SIZE];
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
        bool message;
    } cases[] = {
        {"/x", "/home/u", "/x/halvo-audio/kr2-corvane", false},
        {nullptr, "/home/u", "/home/u/.local/share/halvo-audio/kr2-corvane", false},
        {nullptr, nullptr, "/home/unknown/.local/share/halvo-audio/kr2-corvane", true},
    };
    // XDG_DATA_HOME wins over HOME. Without it the path goes under HOME's .local/share, and with
    // neither it falls back to /home/unknown; only that last case logs the warning.
    for (const Case& c : cases) {
        g_logged.clear();
        String path = linux_user_data_path(BUFFER(buffer), c.xdg, c.home);
        // Flushing with true hands pending messages to capture_log now, so the search below sees
        // the warning of this very case.
        log_flush(g_log, true);
        EXPECT_EQ(std::string((const char*)path.data, path.size), c.expected);
        EXPECT_EQ(g_logged.find("$HOME variable not set, defaulting to /home/unknown!!!") != std::string::npos,
                  c.message);
    }
    // Detaching the writer keeps later tests from appending to g_logged after this test ends.
    log_set_writer(g_log, nullptr);
}

TEST(UserDataPath, LongValueIsCutOnACharacterBoundary) {
    // 1022 ASCII bytes then a two-byte character across the 1023-byte limit.
    std::string value(1022, 'a');
    value += "\xC3\xA9tail";
    u8 buffer[LINUX_PATH_SIZE];
    // Only the XDG value is given and it alone passes the 1023-byte limit. Byte 1022 starts the
    // two-byte character and byte 1023, its second half, lies past the limit, so the whole
    // character goes and the result stops at 1022 bytes.
    String path = linux_user_data_path(BUFFER(buffer), value.c_str(), nullptr);
    ASSERT_LE(path.size, 1023u);
    std::string text((const char*)path.data, path.size);
    EXPECT_EQ(text.substr(0, 1022), std::string(1022, 'a'));
    EXPECT_EQ(text.find("\xC3"), std::string::npos) << "the character is dropped whole";
    // A terminating zero is written right after the kept bytes, so the buffer can be passed on as
    // a C string.
    EXPECT_EQ(buffer[path.size], 0);
}

TEST(DisplayScale, LeadingNumberOfXftDpi) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {{"96", true, 96}, {"144.5", true, 144.5}, {"+1.92e2x", true, 192}, {".5", true, 0.5},
                 {"-12", true, -12},  {"abc", false, 0},   {"", false, 0},            {"e5", false, 0}};
    // Only the leading number is read. "+1.92e2x" gives 192 with the trailing x ignored, and a
    // sign or a bare ".5" is accepted. Text with no mantissa fails, such as "abc", "" or "e5" with
    // an exponent but no digits before it.
    for (const Case& c : cases) {
        f64 value = 0;
        EXPECT_EQ(linux_parse_leading_float(c.text, &value), c.ok) << c.text;
        // The value is only checked on success; what is stored on failure is not part of the rule.
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

// The scale comes from Xft.dpi, else from the screen's size in pixels (1280 x 800 under the
// test's own Xvfb) and millimetres: max(ceil(px x 25.4 / mm) of both sides) / 96. Both are set
// on this server for each case and put back afterwards.
TEST(DisplayScale, XftDpiElseTheScreenGeometry) {
    XConnection x;
    ASSERT_NE(x.display, nullptr);
    int screen = DefaultScreen(x.display);
    // The worked millimetre numbers in the cases hold only for this exact pixel size, so the test
    // stops if the server differs.
    ASSERT_EQ(DisplayWidth(x.display, screen), 1280);
    ASSERT_EQ(DisplayHeight(x.display, screen), 800);
    // The current physical size is saved as "WxH" and handed back to xrandr at the end, since
    // --fbmm changes the server for every later test.
    std::string savedMm =
        std::to_string(DisplayWidthMM(x.display, screen)) + "x" + std::to_string(DisplayHeightMM(x.display, screen));
    Window root = RootWindow(x.display, screen);
    Atom resourceManager = XInternAtom(x.display, "RESOURCE_MANAGER", False);
    struct Case {
        const char* resources;  // the root window's RESOURCE_MANAGER, "" for none
        const char* millimetres;
        f32 expected;
    } cases[] = {
        {"Xft.dpi:\t144\n", "325x203", 1.5f},
        {"*background: grey\nXft.dpi:\t192.0\n", "325x203", 2.0f},
        {"", "325x203", 101.0f / 96},         // 100.04 and 100.10 dots per inch, rounded up
        {"Xft.dpi:\tabc\n", "677x301", 68.0f / 96},  // no number: 48.02 and 67.51, the larger
        {"Xft.antialias:\t1\n", "200x400", 163.0f / 96},  // 162.56 across beats 50.8 down
    };
    // Xft.dpi is used as given when it parses: 144 / 96 = 1.5, and 192.0 after an unrelated
    // resource line gives 2.0. A missing property, a value with no number or a resource list
    // without Xft.dpi all fall back to the geometry.
    for (const Case& c : cases) {
        if (c.resources[0]) {
            XChangeProperty(x.display, root, resourceManager, XA_STRING, 8, PropModeReplace,
                            (const unsigned char*)c.resources, (int)strlen(c.resources));
        } else {
            XDeleteProperty(x.display, root, resourceManager);
        }
        // XSync makes the property change reach the server before linux_query_display_scale reads
        // it through the display it opens.
        XSync(x.display, False);
        // xrandr prints nothing on success, so empty output is the check that the millimetres were
        // set.
        ASSERT_EQ(run_capture(std::string("xrandr --fbmm ") + c.millimetres + " 2>&1"), "") << c.millimetres;
        EXPECT_FLOAT_EQ(linux_query_display_scale(nullptr), c.expected) << c.resources << " " << c.millimetres;
    }
    XDeleteProperty(x.display, root, resourceManager);
    XSync(x.display, False);
    run_capture("xrandr --fbmm " + savedMm);
    // No display to open, neither the named one nor the default: 1.0.
    std::string display = getenv("DISPLAY");
    unsetenv("DISPLAY");
    EXPECT_EQ(linux_query_display_scale("unix:999"), 1.0f);
    setenv("DISPLAY", display.c_str(), 1);
}

TEST(Clipboard, CutKeepsWholeCharactersBelowTheCapacity) {
    struct Case {
        std::string text;
        u32 expected;
    } cases[] = {
        {std::string(100, 'a'), 100},
        {std::string(16383, 'a'), 16383},
        {std::string(20000, 'a'), 16383},
        {std::string(16382, 'a') + "\xE2\x82\xAC" + "zz", 16382},      // a 3-byte character across the limit
        {std::string(16381, 'a') + "\xC3\xA9" + std::string(10, 'b'), 16383},
    };
    // The cut returns a byte count of at most 16383 that never ends inside a multi-byte character.
    // With 16382 bytes before a three-byte character, only one of its bytes is under the limit, so
    // the count drops to 16382. With 16381 bytes before a two-byte character, it ends exactly at
    // 16383 and is kept.
    for (const Case& c : cases) {
        EXPECT_EQ(linux_clipboard_cut((const u8*)c.text.data(), c.text.size()), c.expected) << c.text.size();
    }
}

TEST(KeycodeTable, PhysicalKeysAndIgnoredOnes) {
    struct Case {
        unsigned keycode, key;
    } cases[] = {
        {9, Key_Escape},   {10, '1'},          {19, '0'},           {24, 'q'},         {38, 'a'},
        {52, 'z'},         {61, '/'},          {66, Key_CapsLock},  {67, Key_F1},      {76, Key_F10},
        {95, Key_F11},     {90, Key_Keypad0},  {87, Key_Keypad1},   {81, Key_Keypad9}, {104, Key_KeypadEnter},
        {105, Key_RightCtrl}, {108, Key_RightAlt}, {110, Key_Home}, {119, Key_Delete}, {127, Key_Pause},
        {133, Key_LeftSuper}, {77, 0} /* Num Lock */, {134, 0} /* right Super */, {135, 0} /* Menu */, {0, 0},
    };
    // Printable keys map to their own lowercase character and the rest to Key_ constants. The
    // keypad keycodes do not follow digit order: 90 is 0, 87 is 1 and 81 is 9. Num Lock, right
    // Super, Menu and keycode 0 stay zero and are thus ignored.
    for (const Case& c : cases) EXPECT_EQ(LINUX_KEYCODE_TABLE[c.keycode], c.key) << c.keycode;
    unsigned mapped = 0;
    // Counting every non-zero entry over all 256 keycodes catches a stray mapping that the spot
    // checks above would miss.
    for (unsigned i = 0; i < 256; ++i) mapped += LINUX_KEYCODE_TABLE[i] != 0;
    EXPECT_EQ(mapped, 101u) << "every key of the table, no more";
}

TEST(CarryOver, PreviousFrameBecomesTheStartOfTheNext) {
    static AppInput previous, current;
    memset(&previous, 0, sizeof(previous));
    // Filling the target with 0xAB bytes makes any field that linux_carry_input leaves unwritten
    // show up as garbage rather than a lucky zero.
    memset(&current, 0xAB, sizeof(current));
    previous.keys['a'] = ButtonState{1, 1, 0, 3};
    previous.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 2};
    previous.mouse = V2{10, 20};
    previous.modifiers = AppModifier_LeftShift;
    previous.frameRate = 30;
    previous.wheel = 3;
    previous.requests = AppRequest_Quit;
    previous.dropped = 1;
    previous.droppedCount = 2;
    previous.clipboardState = ClipboardState_Arrived;
    // The held state of a key or button carries over while its per-frame edges are cleared. Mouse,
    // modifiers, frame rate and droppedCount carry over; wheel, requests, dropped and the text are
    // reset, with the text pointing back at the frame's own textBytes.
    linux_carry_input(&current, &previous);
    EXPECT_EQ(current.keys['a'].isDown, 1);
    EXPECT_EQ(current.keys['a'].pressed + current.keys['a'].released + current.keys['a'].transitionCount, 0);
    EXPECT_EQ(current.buttons[MouseButton_Left].released, 0);
    EXPECT_EQ(current.mouse.x, 10);
    EXPECT_EQ(current.modifiers, (u32)AppModifier_LeftShift);
    EXPECT_EQ(current.frameRate, 30);
    EXPECT_EQ(current.wheel, 0);
    EXPECT_EQ(current.requests, 0u);
    EXPECT_EQ(current.dropped, 0u);
    EXPECT_EQ(current.droppedCount, 2u);
    EXPECT_EQ(current.text.size, 0u);
    EXPECT_EQ(current.text.data, current.textBytes);
    EXPECT_EQ(current.clipboardState, (u32)ClipboardState_None) << "arrived lasts one frame";
    // Only Arrived is a one-frame state; Owned is carried over unchanged.
    previous.clipboardState = ClipboardState_Owned;
    linux_carry_input(&current, &previous);
    EXPECT_EQ(current.clipboardState, (u32)ClipboardState_Owned);
}

// ---------------------------------------------------------------- single instance

// Each case runs with a name of its own; the lock folder is the user's own unless a case
// names one with KR2_CORVANE_LOCK_DIR. XDG_RUNTIME_DIR changes nothing.
struct SingleInstanceTest : ::testing::Test {
    // Read when the fixture is built, before SetUp replaces the global, and put back in TearDown.
    String savedName = g_linuxInstanceName;
    // The process id keeps concurrent runs of this suite from sharing a lock or socket name.
    std::string name = "kr2-unit-single-" + std::to_string(getpid());
    std::vector<std::string> dirs;
    void SetUp() override {
        // The global points into name's own bytes, which live as long as the fixture does.
        g_linuxInstanceName = String{(u32)name.size(), (u8*)name.data()};
        // Clearing the override makes each case start from the user's default lock folder.
        unsetenv("KR2_CORVANE_LOCK_DIR");
    }
    void TearDown() override {
        g_linuxInstanceName = savedName;
        // The override is cleared before linux_instance_folder below, so the lock file removed is
        // the one in the default folder.
        unsetenv("KR2_CORVANE_LOCK_DIR");
        // Every folder made by private_dir is removed together with whatever socket or file was
        // left inside.
        for (const std::string& d : dirs) run_capture("rm -rf '" + d + "'");
        char folder[LINUX_INSTANCE_FOLDER_SIZE];
        if (linux_instance_folder(folder, sizeof(folder))) {
            unlink((std::string(folder) + "/" + name + ".lock").c_str());
        }
    }
    // A private folder (mode 0700) owned by uid.
    std::string private_dir(uid_t uid) {
        // mkdtemp creates the folder with mode 0700, so only the owner set next may use it; the
        // same number serves as user and group.
        char pattern[] = "/tmp/kr2-runtime-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        EXPECT_EQ(chown(pattern, uid, uid), 0);
        dirs.push_back(pattern);
        return pattern;
    }
};

// A second start finds the first whatever XDG_RUNTIME_DIR says (unset, as under sudo or
// cron; or another folder), wakes a window without waiting, and learns what runs.
TEST_F(SingleInstanceTest, EveryStartOfTheUserFindsTheLock) {
    LinuxInstance window;
    // The first start gets a private runtime folder and the later ones get none, "/tmp" or a
    // relative path. Each still finds the running window, which shows the lock folder does not
    // come from XDG_RUNTIME_DIR.
    setenv("XDG_RUNTIME_DIR", private_dir(getuid()).c_str(), 1);
    ASSERT_EQ(linux_single_instance_begin(&window, LinuxInstanceRole_Window), (u32)LinuxInstanceStart_Started);
    // Nothing has been sent yet, so polling the fresh socket reports no wake-up.
    EXPECT_FALSE(linux_single_instance_poll(window.socket));
    for (const char* runtime : {(const char*)nullptr, "/tmp", "relative"}) {
        if (runtime) setenv("XDG_RUNTIME_DIR", runtime, 1);
        else unsetenv("XDG_RUNTIME_DIR");
        LinuxInstance second;
        EXPECT_EQ(linux_single_instance_begin(&second, LinuxInstanceRole_Update), (u32)LinuxInstanceStart_Running);
        EXPECT_EQ(second.runningRole, (u32)LinuxInstanceRole_Window);
        EXPECT_TRUE(linux_single_instance_poll(window.socket)) << "the window is woken";
    }
    // A window that never reads its socket does not hold later starts up: a wake-up never waits.
    auto start = std::chrono::steady_clock::now();
    // The window polls none of these 200 starts, so their wake-ups pile up unread; the 5 s bound
    // holds only if a start never waits on that.
    for (int i = 0; i < 200; ++i) {
        LinuxInstance other;
        EXPECT_EQ(linux_single_instance_begin(&other, LinuxInstanceRole_Window), (u32)LinuxInstanceStart_Running);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::string socketPath = window.socketPath;
    EXPECT_EQ(socketPath, std::string(window.folder) + "/" + name + ".socket");
    linux_single_instance_end(&window);
    struct stat info;
    EXPECT_NE(lstat(socketPath.c_str(), &info), 0) << "the socket is removed at the end";
    // The lock descriptor is still open after linux_single_instance_end, so it is closed here to
    // let the next start take the lock.
    close(window.lock);

    // With the window gone the next start of any role takes the lock, and a window started
    // afterwards is told which role holds it.
    LinuxInstance next;
    EXPECT_EQ(linux_single_instance_begin(&next, LinuxInstanceRole_Update), (u32)LinuxInstanceStart_Started);
    LinuxInstance window2;
    EXPECT_EQ(linux_single_instance_begin(&window2, LinuxInstanceRole_Window), (u32)LinuxInstanceStart_Running);
    EXPECT_EQ(window2.runningRole, (u32)LinuxInstanceRole_Update) << "a window learns that an update runs";
    linux_single_instance_end(&next);
    close(next.lock);
}

// A lock folder that is not safe is not used: another user's, or one others may write.
TEST_F(SingleInstanceTest, UnsafeFoldersAreRefused) {
    // Only root can make a folder owned by another uid, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    std::string others = private_dir(65534);
    std::string open = private_dir(getuid());
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // Both folders are refused: one owned by a uid other than the caller's, and one of the
    // caller's own that any user may write (mode 0777). In either case begin goes on without a
    // guard and reports Unguarded.
    for (const std::string& dir : {others, open}) {
        char folder[LINUX_INSTANCE_FOLDER_SIZE];
        setenv("KR2_CORVANE_LOCK_DIR", dir.c_str(), 1);
        EXPECT_FALSE(linux_instance_folder(folder, sizeof(folder))) << dir;
        LinuxInstance instance;
        EXPECT_EQ(linux_single_instance_begin(&instance, LinuxInstanceRole_Window), (u32)LinuxInstanceStart_Unguarded);
    }
}

// A run as root that kept the user's environment left a root-owned socket file in the user's
// folder: it is stale, and the user's start replaces it instead of counting it as running.
// A file that is no socket is left alone.
TEST_F(SingleInstanceTest, RootsLeftoverSocketDoesNotBlockTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start as a second user";
    const uid_t user = 65534;
    std::string folder = private_dir(user);
    std::string socketPath = folder + "/" + name + ".socket";
    // The socket is bound by root, so the file it leaves is owned by root inside the other user's
    // folder.
    int leftover = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(bind(leftover, (sockaddr*)&address, sizeof(address)), 0);
    close(leftover);  // root's program ended without removing it
    // The rest runs in a child that becomes the other user, so the parent keeps root for the
    // checks that follow.
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because once the user id is dropped the process can no
        // longer change its group.
        if (setgid(user) != 0 || setuid(user) != 0) _exit(10);
        setenv("KR2_CORVANE_LOCK_DIR", folder.c_str(), 1);
        LinuxInstance first, second;
        // Distinct exit codes 10 to 14 tell which step failed; the parent reads them back through
        // WEXITSTATUS.
        if (linux_single_instance_begin(&first, LinuxInstanceRole_Window) != LinuxInstanceStart_Started) _exit(11);
        if (first.socket < 0) _exit(12);
        if (linux_single_instance_begin(&second, LinuxInstanceRole_Window) != LinuxInstanceStart_Running) _exit(13);
        if (!linux_single_instance_poll(first.socket)) _exit(14);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string other = private_dir(getuid());
    setenv("KR2_CORVANE_LOCK_DIR", other.c_str(), 1);
    // A plain file lies at the socket path. The start still succeeds and holds the lock, but makes
    // no socket and leaves the file as it was.
    std::ofstream(other + "/" + name + ".socket") << "not a socket";
    LinuxInstance instance;
    EXPECT_EQ(linux_single_instance_begin(&instance, LinuxInstanceRole_Window), (u32)LinuxInstanceStart_Started);
    EXPECT_LT(instance.socket, 0) << "no socket where a file that is not ours lies";
    close(instance.lock);
    std::ifstream kept(other + "/" + name + ".socket");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a socket");
}

}  // namespace
