// The command line of the real kr2-corvane on the emulated KR2, always with DISPLAY unset:
// --list in both modes and with two KR2s, whole updates, rejected images, no device, a block
// that never succeeds, another instance, the question on a terminal, several KR2s with and
// without --device, the same received bytes as dfu-util, and every KR2 at once (--all).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "device/emulator_harness.h"
#include "platforms/src/linux_x11.h"

#ifndef KR2_CORVANE
#error "KR2_CORVANE must name the kr2-corvane executable"
#endif

namespace {

// A lock folder of this test program's own: the single-instance lock of every kr2-corvane it
// starts (and of its own checks) goes there, so a program open on the machine does not count
// as another instance, nor do the other tests' programs.
struct PrivateRuntime {
    TempDir dir;
    PrivateRuntime() {
        setenv("XDG_RUNTIME_DIR", dir.dir.c_str(), 1);
        setenv("KR2_CORVANE_LOCK_DIR", dir.dir.c_str(), 1);
        // The programs' log files stay out of the user's data folder too.
        setenv("XDG_DATA_HOME", (dir.dir + "/data").c_str(), 1);
    }
};
const PrivateRuntime g_runtime;

// How the command's standard input is set up.
enum class Input { Null, Terminal };

struct CliRun {
    int status = -1;
    std::string output;               // standard output and standard error together
    std::vector<std::string> trace;
    std::vector<uint8_t> received;    // what the (first) emulated KR2 stored
    std::vector<uint8_t> received2;   // what the second one stored (--two-devices)
};

// A valid upgrade image in dir; the same bytes for the same seed.
std::vector<uint8_t> make_image(const TempDir& dir, const std::string& name, uint32_t seed = 18) {
    std::vector<uint8_t> image = random_bytes(262144, seed);
    image[0] = 0x7B, image[1] = 0x8A, image[2] = 0xFF, image[3] = 0x00;
    write_bytes(dir.path(name), image);
    return image;
}

// Runs `kr2-emulator OPTIONS -- kr2-corvane ARGS` (or kr2-corvane alone when emulated is
// false) with DISPLAY unset and standard input from /dev/null or a pseudo-terminal. On a
// terminal, `answer` is typed once the question has been printed; `whileAsking` runs at
// that moment, while the program waits for the answer.
CliRun run_cli(const TempDir& dir, std::vector<std::string> options, const std::vector<std::string>& args,
               Input input = Input::Null, const std::string& answer = "",
               const std::function<void()>& whileAsking = nullptr, bool emulated = true) {
    std::string outputPath = dir.path("output.txt");
    for (const char* stale : {"trace", "received", "received.2"}) unlink(dir.path(stale).c_str());
    options.insert(options.end(), {"--trace", dir.path("trace"), "--received", dir.path("received")});
    std::vector<std::string> command;
    if (emulated) {
        command.push_back(KR2_EMULATOR);
        command.insert(command.end(), options.begin(), options.end());
        command.push_back("--");
    }
    command.push_back(KR2_CORVANE);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    std::string slaveName;
    if (input == Input::Terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        slaveName = ptsname(master);
    }
    int outputFd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        int in = -1;
        if (input == Input::Terminal) {
            setsid();
            in = open(slaveName.c_str(), O_RDWR);
        } else {
            in = open("/dev/null", O_RDONLY);
        }
        dup2(in, 0);
        dup2(outputFd, 1);
        dup2(outputFd, 2);
        unsetenv("DISPLAY");
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outputFd);

    CliRun run;
    bool answered = input != Input::Terminal;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0) {
        if (!answered && read_text(outputPath).find("[y/N] ") != std::string::npos) {
            if (whileAsking) whileAsking();
            std::string typed = answer + "\n";
            EXPECT_EQ(write(master, typed.data(), typed.size()), (ssize_t)typed.size());
            answered = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "kr2-corvane did not end within 120 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (master >= 0) close(master);
    if (done == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.output = read_text(outputPath);
    run.trace = read_lines(dir.path("trace"));
    run.received = read_bytes(dir.path("received"));
    run.received2 = read_bytes(dir.path("received.2"));
    return run;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// The lines of the output that look like --list lines.
std::vector<std::string> list_lines(const std::string& output) {
    static const std::regex line("^[0-9]{3}:[0-9]{3} (normal|update)( .*)?$");
    std::vector<std::string> lines;
    std::stringstream in(output);
    for (std::string l; std::getline(in, l);) {
        if (std::regex_match(l, line)) lines.push_back(l);
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------

struct ListCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> expected;  // the list's lines, in libusb's order
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class CommandLineList : public ::testing::TestWithParam<ListCase> {};

TEST_P(CommandLineList, ShowsEveryKr2WithItsMode) {
    const ListCase& param = GetParam();
    TempDir dir;
    CliRun run = run_cli(dir, param.options, {"--list"});
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = list_lines(run.output);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, param.expected) << run.output;
    // Listing only looks: no claim, no request beyond the descriptors.
    EXPECT_EQ(count_lines(run.trace, "CLAIM"), 0u) << joined(run.trace);
    EXPECT_EQ(count_lines(run.trace, "ENTER_UPDATE"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CommandLineList,
    ::testing::Values(ListCase{"NormalMode", {}, {"001:002 normal KR2 DFU Run-Time"}},
                      ListCase{"UpdateMode", {"--dfu-mode"}, {"001:002 update KR2 DFU Update Mode"}},
                      ListCase{"TwoDevices",
                               {"--two-devices"},
                               {"001:002 normal KR2 DFU Run-Time", "001:003 normal KR2 DFU Run-Time"}},
                      // A name that cannot be read leaves the line without one.
                      ListCase{"NoName", {"--unreadable-interface-name"}, {"001:002 normal"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// Without an emulated bus the machine's own has no KR2 (the test machines have no USB device
// of this kind); the exit status says so, for --list and --update alike.
TEST(CommandLine, NoKr2Exits3) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_none.bin");
    CliRun list = run_cli(dir, {}, {"--list"}, Input::Null, "", nullptr, false);
    EXPECT_EQ(list.status, 3) << list.output;
    EXPECT_NE(list.output.find("No KR2 found on the USB bus."), std::string::npos) << list.output;
    CliRun update = run_cli(dir, {}, {"--update", dir.path("kr2_upgrade_none.bin"), "--yes"}, Input::Null, "",
                            nullptr, false);
    EXPECT_EQ(update.status, 3) << update.output;
}

// A user without access to the KR2's device node (no udev rule): the emulator runs the
// command as an unprivileged user whose open fails with LIBUSB_ERROR_ACCESS. Exit 4 with the
// hint, and nothing sent to the device.
TEST(CommandLine, AccessDeniedExits4WithTheHint) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_denied.bin");
    // The unprivileged user reads the image; its home is the scratch folder.
    ASSERT_EQ(chmod(dir.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.path("kr2_upgrade_denied.bin").c_str(), 0644), 0);
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir.dir.c_str(), 1);
    CliRun run = run_cli(dir, {"--deny-access"}, {"--update", dir.path("kr2_upgrade_denied.bin"), "--yes"});
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("Access denied"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("70-kr2-corvane.rules"), std::string::npos) << run.output;
    EXPECT_EQ(count_lines(run.trace, "ENTER_UPDATE"), 0u) << joined(run.trace);
    EXPECT_TRUE(run.received.empty());
}

TEST(CommandLine, WholeUpdateWritesTheImage) {
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_whole.bin");
    CliRun run = run_cli(dir, {}, {"--update", dir.path("kr2_upgrade_whole.bin"), "--yes"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.received == image) << "the received image differs from the file";
    EXPECT_EQ(count_lines(run.trace, "ENTER_UPDATE"), 1u) << joined(run.trace);
    EXPECT_EQ(count_lines(run.trace, "DNLOAD "), 257u);
    EXPECT_EQ(count_lines(run.trace, "FINISH_UPDATE"), 1u);
    // Without a terminal the progress is a line per 10 %, each once.
    for (int p = 10; p <= 100; p += 10) {
        std::string line = "Downloading: " + std::to_string(p) + "%\n";
        size_t at = run.output.find(line);
        EXPECT_NE(at, std::string::npos) << line << run.output;
        EXPECT_EQ(run.output.find(line, at + 1), std::string::npos) << line << run.output;
    }
    // Success is said once the KR2 is back in normal mode, after the image is written.
    size_t written = run.output.find("Image written");
    size_t successful = run.output.find("Update successful");
    EXPECT_NE(written, std::string::npos) << run.output;
    EXPECT_NE(successful, std::string::npos) << run.output;
    EXPECT_LT(written, successful) << run.output;
}

struct RejectCase {
    const char* name;
    const char* fileName;
    size_t size;
    uint8_t lastStartByte;
    const char* text;
};

void PrintTo(const RejectCase& c, std::ostream* out) { *out << c.name; }

class CommandLineRejects : public ::testing::TestWithParam<RejectCase> {};

// The image check of the window, with its texts, before the KR2 is touched at all.
TEST_P(CommandLineRejects, ImageWithTheCheckText) {
    const RejectCase& param = GetParam();
    TempDir dir;
    std::vector<uint8_t> bytes = random_bytes(param.size, 5);
    if (bytes.size() >= 4) bytes[0] = 0x7B, bytes[1] = 0x8A, bytes[2] = 0xFF, bytes[3] = param.lastStartByte;
    std::string path = dir.path(param.fileName);
    if (param.size > 0) write_bytes(path, bytes);
    CliRun run = run_cli(dir, {}, {"--update", path, "--yes"});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(param.text), std::string::npos) << run.output;
    EXPECT_EQ(count_lines(run.trace, "CLAIM"), 0u) << joined(run.trace);
    EXPECT_EQ(count_lines(run.trace, "ENTER_UPDATE"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, CommandLineRejects,
    ::testing::Values(RejectCase{"Name", "KR2_UPGRADE_x.bin", 262144, 0x00, "File is not a KR2 upgrade image!"},
                      RejectCase{"Size", "kr2_upgrade_short.bin", 262143, 0x00, "File size did not match an upgrade image!"},
                      RejectCase{"StartBytes", "kr2_upgrade_start.bin", 262144, 0x01, "File start bytes invalid!"},
                      RejectCase{"Missing", "kr2_upgrade_missing.bin", 0, 0x00,
                                 "Could not read the firmware file '"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// Every try of block 3 fails: the same 20 tries as the window, then the download is aborted
// (no closing block, no finish request) and the command ends with status 1.
TEST(CommandLine, BlockFailingEveryTryExits1) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_fail.bin");
    auto start = std::chrono::steady_clock::now();
    CliRun run = run_cli(dir, {"--status-error", "block=3,try=1,tries=0"},
                         {"--update", dir.path("kr2_upgrade_fail.bin"), "--yes"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Update failed!"), std::string::npos) << run.output;
    EXPECT_EQ(count_lines(run.trace, "DNLOAD block=3 "), 20u) << joined(run.trace);
    EXPECT_EQ(count_lines(run.trace, "DNLOAD block=4 "), 0u);
    EXPECT_EQ(count_lines(run.trace, "ABORT"), 1u);
    EXPECT_EQ(count_lines(run.trace, "DNLOAD block=0 length=0"), 0u);
    EXPECT_EQ(count_lines(run.trace, "FINISH_UPDATE"), 0u);
    EXPECT_LT(seconds, 60.0);
}

// The window holds the single-instance name: an update refuses with 5 before touching the
// KR2, a listing (which only looks) still runs.
TEST(CommandLine, WindowOpenExits5) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_busy.bin");
    LinuxInstance window;  // what the window's start-up does
    ASSERT_EQ(linux_single_instance_begin(&window, LinuxInstanceRole_Window), (u32)LinuxInstanceStart_Started);
    CliRun update = run_cli(dir, {}, {"--update", dir.path("kr2_upgrade_busy.bin"), "--yes"});
    CliRun list = run_cli(dir, {}, {"--list"});
    linux_single_instance_end(&window);
    close(window.lock);
    EXPECT_EQ(update.status, 5) << update.output;
    EXPECT_EQ(count_lines(update.trace, "CLAIM"), 0u) << joined(update.trace);
    EXPECT_EQ(list.status, 0) << list.output;
}

struct PromptCase {
    const char* name;
    const char* answer;
    int status;
    size_t enterUpdates;
};

void PrintTo(const PromptCase& c, std::ostream* out) { *out << c.name; }

class CommandLinePrompt : public ::testing::TestWithParam<PromptCase> {};

// On a terminal the command asks first. Only "y" or "yes" goes on; anything else leaves the
// device untouched (no 0xF2). While it asks, it holds the single-instance name, so a window
// started meanwhile would stop at its own check.
TEST_P(CommandLinePrompt, AnswerDecides) {
    const PromptCase& param = GetParam();
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_prompt.bin");
    LinuxInstance window = {};
    u32 windowCheck = 0;
    CliRun run = run_cli(dir, {}, {"--update", dir.path("kr2_upgrade_prompt.bin")}, Input::Terminal, param.answer,
                         [&] { windowCheck = linux_single_instance_begin(&window, LinuxInstanceRole_Window); });
    if (window.lock >= 0) close(window.lock);
    EXPECT_EQ(windowCheck, (u32)LinuxInstanceStart_Running) << "a window could start while the command line was asking";
    EXPECT_EQ(window.runningRole, (u32)LinuxInstanceRole_Update) << "the window learns that an update runs";
    EXPECT_EQ(run.status, param.status) << run.output;
    EXPECT_NE(run.output.find("Update the KR2 at bus address 001:002 to " + dir.path("kr2_upgrade_prompt.bin") +
                              "? [y/N] "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(count_lines(run.trace, "ENTER_UPDATE"), param.enterUpdates) << joined(run.trace);
    if (param.status == 0) {
        EXPECT_TRUE(run.received == image);
    } else {
        EXPECT_EQ(count_lines(run.trace, "CLAIM"), 0u);
        EXPECT_TRUE(run.received.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CommandLinePrompt,
                         ::testing::Values(PromptCase{"No", "n", 1, 0}, PromptCase{"Empty", "", 1, 0},
                                           PromptCase{"Other", "sure", 1, 0}, PromptCase{"Yes", "Yes", 0, 1}),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

// No terminal to ask on and no --yes: refused before the device is touched.
TEST(CommandLine, NoTerminalWithoutYesRefuses) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_quiet.bin");
    CliRun run = run_cli(dir, {}, {"--update", dir.path("kr2_upgrade_quiet.bin")});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("--yes"), std::string::npos) << run.output;
    EXPECT_EQ(count_lines(run.trace, "CLAIM"), 0u) << joined(run.trace);
}

// With two KR2s the command line does not guess; --device names the one to update, and only
// that one receives the image.
TEST(CommandLine, TwoKr2sNeedDevice) {
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_two.bin");
    std::string path = dir.path("kr2_upgrade_two.bin");

    CliRun guess = run_cli(dir, {"--two-devices"}, {"--update", path, "--yes"});
    EXPECT_EQ(guess.status, 2) << guess.output;
    std::vector<std::string> listed = list_lines(guess.output);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"001:002 normal KR2 DFU Run-Time", "001:003 normal KR2 DFU Run-Time"}))
        << guess.output;
    EXPECT_EQ(count_lines(guess.trace, "CLAIM"), 0u);
    EXPECT_EQ(count_lines(guess.trace, "#2 CLAIM"), 0u);

    CliRun absent = run_cli(dir, {"--two-devices"}, {"--update", path, "--yes", "--device", "1:9"});
    EXPECT_EQ(absent.status, 3) << absent.output;

    // The second device (port 1-2) is at address 3; its trace lines start with "#2 ".
    CliRun second = run_cli(dir, {"--two-devices"}, {"--update", path, "--yes", "--device", "001:003"});
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(count_lines(second.trace, "#2 ENTER_UPDATE"), 1u) << joined(second.trace);
    EXPECT_EQ(count_lines(second.trace, "ENTER_UPDATE"), 0u);
    EXPECT_TRUE(second.received2 == image) << "the second KR2 did not receive the image";
    EXPECT_TRUE(second.received.empty()) << "the first KR2 received something";

    CliRun first = run_cli(dir, {"--two-devices"}, {"--update", path, "--yes", "--device=1:2"});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(first.received == image);
    EXPECT_TRUE(first.received2.empty());
}

// The same emulated KR2 in update mode, once through dfu-util and once through the command
// line: both leave exactly the image's bytes on the device.
TEST(CommandLine, SameBytesAsDfuUtil) {
    std::string dfuUtil = find_program("dfu-util");
    if (dfuUtil.empty()) GTEST_SKIP() << "dfu-util is not installed (scripts/install-deps test installs it)";
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_peer.bin");
    EmulatorRun peer = emulator_run({"--dfu-mode", "--received", dir.path("peer")},
                                    {dfuUtil, "-d", "7c3b:0002", "-D", dir.path("kr2_upgrade_peer.bin")});
    ASSERT_EQ(peer.status, 0) << peer.output;
    CliRun ours = run_cli(dir, {"--dfu-mode"}, {"--update", dir.path("kr2_upgrade_peer.bin"), "--yes"});
    ASSERT_EQ(ours.status, 0) << ours.output;
    std::vector<uint8_t> byPeer = read_bytes(dir.path("peer"));
    EXPECT_TRUE(byPeer == image) << "dfu-util's download differs from the file";
    EXPECT_TRUE(ours.received == byPeer) << "the command line left other bytes than dfu-util";
    // Already in update mode: no restart request.
    EXPECT_EQ(count_lines(ours.trace, "ENTER_UPDATE"), 0u) << joined(ours.trace);
}

// The arguments are read before anything else: without any display --help, --version and
// mistakes are answered, and a bogus DISPLAY does not matter to a listing.
TEST(CommandLine, ArgumentsWithoutDisplay) {
    TempDir dir;
    CliRun help = run_cli(dir, {}, {"--help"}, Input::Null, "", nullptr, false);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("Usage: kr2-corvane", 0), 0u) << help.output;
    CliRun version = run_cli(dir, {}, {"--version"}, Input::Null, "", nullptr, false);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("kr2-corvane ") + KR2_CORVANE_VERSION + "\n");
    CliRun wrong = run_cli(dir, {}, {"--list", "--bogus"}, Input::Null, "", nullptr, false);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.output.find("unknown option '--bogus'"), std::string::npos) << wrong.output;
}

// ---------------------------------------------------------------- one program per KR2

// Several kr2-corvane on one emulated bus, started by a shell script under one emulator.
// Each line of the script's output that begins with "status" is kept.
EmulatorRun run_script(const TempDir& dir, const std::vector<std::string>& options, const std::string& script,
                       int seconds = 120) {
    std::vector<std::string> all = options;
    all.insert(all.end(), {"--trace", dir.path("trace"), "--received", dir.path("received")});
    return emulator_run(all, {"/bin/sh", "-c", script},
                        {"P=" + std::string(KR2_CORVANE), "D=" + dir.dir, "XDG_DATA_HOME=" + dir.path("data")},
                        seconds, {"DISPLAY"});
}

// The lock is the user's whatever the environment says: an update started from cron or sudo
// (no XDG_RUNTIME_DIR) and one from the desktop (with it) do not both reach the KR2. This
// test uses the user's real lock folder, not the tests' private one.
TEST(CommandLineInstance, DifferentRuntimeFoldersStillOneUpdate) {
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_one.bin");
    mkdir(dir.path("runtime").c_str(), 0700);
    EmulatorRun run = run_script(dir, {"--poll-timeout", "10"}, R"SH(
unset KR2_CORVANE_LOCK_DIR
env -u XDG_RUNTIME_DIR "$P" --update "$D/kr2_upgrade_one.bin" --yes > "$D/first" 2>&1 &
first=$!
while ! grep -q "^DNLOAD" "$D/trace" 2>/dev/null; do sleep 0.01; done
XDG_RUNTIME_DIR="$D/runtime" "$P" --update "$D/kr2_upgrade_one.bin" --yes > "$D/second" 2>&1
echo "status second $?"
wait $first
echo "status first $?"
)SH");
    EXPECT_NE(run.output.find("status second 5"), std::string::npos) << run.output << read_text(dir.path("second"));
    EXPECT_NE(run.output.find("status first 0"), std::string::npos) << run.output << read_text(dir.path("first"));
    EXPECT_NE(read_text(dir.path("second")).find("another kr2-corvane is running"), std::string::npos);
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    EXPECT_EQ(count_lines(trace, "ENTER_UPDATE"), 1u) << joined(trace);
    EXPECT_EQ(count_lines(trace, "FINISH_UPDATE"), 1u);
    EXPECT_EQ(count_lines(trace, "DNLOAD block=0 length=1024"), 1u) << "one image, sent once";
    EXPECT_TRUE(read_bytes(dir.path("received")) == image);
}

// While an update runs, other starts neither wait on it nor disturb it: updates end with 5,
// windows (here without a display) with 1 and a line saying an update runs; each within 2 s.
// The KR2 stops answering at block 5, so the update holds the KR2 for the two 5-second
// time-outs of the download while the starts come.
TEST(CommandLineInstance, TwentyStartsDuringAnUpdateEachEndAtOnce) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_many.bin");
    EmulatorRun run = run_script(dir, {"--hang-at", "5"}, R"SH(
"$P" --update "$D/kr2_upgrade_many.bin" --yes > "$D/first" 2>&1 &
first=$!
while ! grep -q "^DNLOAD block=5 " "$D/trace" 2>/dev/null; do sleep 0.01; done
for n in $(seq 1 20); do
    s=$(date +%s%N)
    if [ $((n % 2)) = 0 ]; then "$P" --update "$D/kr2_upgrade_many.bin" --yes > "$D/start.$n" 2>&1
    else "$P" > "$D/start.$n" 2>&1; fi
    status=$?
    e=$(date +%s%N)
    echo "status $n $status $(( (e - s) / 1000000 ))"
done
kill -0 $first && echo "first still running"
wait $first
echo "status first $?"
)SH");
    EXPECT_NE(run.output.find("first still running"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("status first 1"), std::string::npos) << run.output << read_text(dir.path("first"));
    std::regex line("status ([0-9]+) ([0-9]+) ([0-9]+)");
    int seen = 0;
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), line), end; it != end; ++it, ++seen) {
        int n = std::stoi((*it)[1]), status = std::stoi((*it)[2]), ms = std::stoi((*it)[3]);
        std::string output = read_text(dir.path("start." + std::to_string(n)));
        EXPECT_EQ(status, n % 2 == 0 ? 5 : 1) << "start " << n << ": " << output;
        EXPECT_LT(ms, 2000) << "start " << n;
        if (n % 2 == 1) EXPECT_NE(output.find("being updated by kr2-corvane --update"), std::string::npos) << output;
    }
    EXPECT_EQ(seen, 20) << run.output;
    EXPECT_EQ(count_lines(read_lines(dir.path("trace")), "ENTER_UPDATE"), 1u);
}

// Two users each hold their own lock; the kernel's claim of the interface keeps them apart.
// Two lock folders stand for the two users here: the second update meets the first one's
// claim (EBUSY) while the first waits on a KR2 that stopped answering, says so and ends
// with 5; nothing of it reaches the KR2.
TEST(CommandLineInstance, ClaimedByAnotherProgramIsExplained) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_claim.bin");
    mkdir(dir.path("other").c_str(), 0700);
    EmulatorRun run = run_script(dir, {"--hang-at", "5"}, R"SH(
"$P" --update "$D/kr2_upgrade_claim.bin" --yes > "$D/first" 2>&1 &
first=$!
while ! grep -q "^DNLOAD block=5 " "$D/trace" 2>/dev/null; do sleep 0.01; done
KR2_CORVANE_LOCK_DIR="$D/other" "$P" --update "$D/kr2_upgrade_claim.bin" --yes > "$D/second" 2>&1
echo "status second $?"
wait $first
echo "status first $?"
)SH");
    std::string second = read_text(dir.path("second"));
    EXPECT_NE(run.output.find("status second 5"), std::string::npos) << run.output << second;
    EXPECT_NE(second.find("The KR2 is in use by another program"), std::string::npos) << second;
    EXPECT_NE(run.output.find("status first 1"), std::string::npos) << run.output << read_text(dir.path("first"));
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    EXPECT_GE(count_lines(trace, "CLAIM interface=0 -> busy (claimed by another program)"), 1u) << joined(trace);
    EXPECT_EQ(count_lines(trace, "DNLOAD block=0 length=1024"), 1u) << "only the first update sent blocks";
}

// ---------------------------------------------------------------- logs

// The log files of a data folder, oldest first.
std::vector<std::string> log_files(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename();
        if (name.rfind("kr2-corvane-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// After a failed update and five more starts (one of them a window without a display) the
// failure is still in a file of the data folder; every line of every file has its time, and
// each run's file begins with the version and the arguments.
TEST(CommandLineLog, FailureSurvivesLaterStarts) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_log.bin");
    EmulatorRun run = run_script(dir, {"--status-error", "block=3,tries=0"}, R"SH(
"$P" --update "$D/kr2_upgrade_log.bin" --yes > "$D/failed" 2>&1; echo "status failed $?"
for n in 1 2 3 4; do "$P" --list > /dev/null 2>&1; done
"$P" > "$D/window" 2>&1; echo "status window $?"
)SH");
    EXPECT_NE(run.output.find("status failed 1"), std::string::npos) << run.output << read_text(dir.path("failed"));
    EXPECT_NE(run.output.find("status window 1"), std::string::npos) << run.output;
    EXPECT_NE(read_text(dir.path("window")).find("--list"), std::string::npos)
        << "without a display the window points at the command line: " << read_text(dir.path("window"));
    std::vector<std::string> files = log_files(dir.path("data/halvo-audio/kr2-corvane"));
    ASSERT_EQ(files.size(), 6u) << "one file per run";
    std::string first = read_text(files[0]);
    EXPECT_NE(first.find("Update failed: Block 3 refused 20 times"), std::string::npos) << first;
    static const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4} \[\d{4}\]:.*)");
    for (const std::string& file : files) {
        std::vector<std::string> lines = read_lines(file);
        ASSERT_FALSE(lines.empty()) << file;
        EXPECT_NE(lines[0].find("kr2-corvane " KR2_CORVANE_VERSION " started, arguments:"), std::string::npos) << lines[0];
        for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, stamped)) << file << ": " << l;
        EXPECT_EQ(read_text(file).find('\x1b'), std::string::npos) << file;
    }
    EXPECT_NE(read_lines(files[0])[0].find("--update " + dir.path("kr2_upgrade_log.bin") + " --yes"), std::string::npos);
}

// ---------------------------------------------------------------- terminals and scripts

// A bare name is taken in the current folder, like ./name.
TEST(CommandLineTerminal, BareNameInTheImagesFolder) {
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_x.bin");
    EmulatorRun run = run_script(dir, {}, R"SH(
cd "$D" && "$P" --update kr2_upgrade_x.bin --yes; echo "status $?"
)SH");
    EXPECT_NE(run.output.find("status 0"), std::string::npos) << run.output;
    EXPECT_TRUE(read_bytes(dir.path("received")) == image);
}

// Standard error to a file or pipe: no colour or cursor sequence, also in the log lines of a
// failed update, and the rejection's two lines with the name's control characters escaped.
TEST(CommandLineTerminal, FilesGetNoEscapeSequencesAndNamesAreEscaped) {
    TempDir dir;
    CliRun failed = run_cli(dir, {"--status-error", "block=2,tries=0"},
                            {"--update", (make_image(dir, "kr2_upgrade_f.bin"), dir.path("kr2_upgrade_f.bin")), "--yes",
                             "--verbose"});
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("--ERROR---"), std::string::npos) << "the log's lines are there";
    EXPECT_EQ(failed.output.find('\x1b'), std::string::npos) << failed.output;

    std::string name = "kr2_\x1b[2K\rhidden\nsplit.bin";
    std::vector<uint8_t> bytes = random_bytes(10, 1);
    write_bytes(dir.path(name), bytes);
    CliRun rejected = run_cli(dir, {}, {"--update", dir.path(name), "--yes"});
    EXPECT_EQ(rejected.status, 2) << rejected.output;
    EXPECT_NE(rejected.output.find("kr2_\\x1B[2K\\rhidden\\nsplit.bin: File is not a KR2 upgrade image!\n"
                                   "The name must begin with \"kr2_upgrade_\".\n"),
              std::string::npos)
        << rejected.output;
    EXPECT_EQ(rejected.output.find('\x1b'), std::string::npos);
}

// A program on a pseudo-terminal of the given width; "y" is typed at the question, or the
// input is ended (Ctrl+D) when endInput is set. Returns everything the terminal received.
std::string run_on_terminal(const TempDir& dir, const std::vector<std::string>& options,
                            const std::vector<std::string>& args, unsigned short columns, bool endInput,
                            int* status) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    ioctl(master, TIOCSWINSZ, &size);
    std::string slave = ptsname(master);
    std::vector<std::string> command = {KR2_EMULATOR};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"--trace", dir.path("trace"), "--received", dir.path("received"), "--", KR2_CORVANE});
    command.insert(command.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
        unsetenv("DISPLAY");
        unsetenv("NO_COLOR");
        std::vector<char*> argv;
        for (std::string& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string seen;
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof(buffer));
            if (n <= 0) break;  // the last holder of the terminal closed it
            seen.append(buffer, (size_t)n);
        }
        if (!answered && seen.find("[y/N]") != std::string::npos) {
            // What is typed echoes: the terminal's line discipline shows it as the person sees it.
            if (endInput) {
                char eof = 4;
                EXPECT_EQ(write(master, &eof, 1), 1);
            } else {
                EXPECT_EQ(write(master, "y\n", 2), 2);
            }
            answered = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGTERM);
            break;
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(master);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return seen;
}

// At 20 columns no line the terminal shows passes 20 characters: the messages are wrapped and
// the bar fits, redrawn in place; on a wide terminal the bar is wider. The output holds no
// colour there either when nothing is logged.
TEST(CommandLineTerminal, BarAndLinesFitTheTerminal) {
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_narrow.bin");
    int status = -1;
    std::string narrow = run_on_terminal(dir, {}, {"--update", dir.path("kr2_upgrade_narrow.bin")}, 20, false, &status);
    EXPECT_EQ(status, 0) << narrow;
    EXPECT_TRUE(read_bytes(dir.path("received")) == image);
    std::string segment;
    size_t longest = 0;
    for (char c : narrow) {
        if (c == '\r' || c == '\n') {
            longest = std::max(longest, segment.size());
            segment.clear();
        } else if (((unsigned char)c & 0xC0) != 0x80) {
            segment += c;
        }
    }
    EXPECT_LE(longest, 20u) << narrow;
    EXPECT_NE(narrow.find("] 100%"), std::string::npos) << "the bar is drawn: " << narrow;

    std::string wide = run_on_terminal(dir, {}, {"--update", dir.path("kr2_upgrade_narrow.bin")}, 100, false, &status);
    EXPECT_EQ(status, 0) << wide;
    EXPECT_NE(wide.find("] 100% block 256/256"), std::string::npos) << wide;
    EXPECT_NE(wide.find("[" + std::string(60, '#') + "]"), std::string::npos) << wide;
}

// Ctrl+D at the question: "Nothing was changed." on a line of its own.
TEST(CommandLineTerminal, EndOfInputAtTheQuestion) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_eof.bin");
    int status = -1;
    std::string seen = run_on_terminal(dir, {}, {"--update", dir.path("kr2_upgrade_eof.bin")}, 200, true, &status);
    EXPECT_EQ(status, 1) << seen;
    EXPECT_NE(seen.find("[y/N] \r\nNothing was changed."), std::string::npos) << seen;
    EXPECT_EQ(count_lines(read_lines(dir.path("trace")), "ENTER_UPDATE"), 0u);
}

// A KR2 already in update mode is not said to be restarting.
TEST(CommandLineTerminal, KR2InUpdateModeIsNotWaitedFor) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_dfu.bin");
    CliRun run = run_cli(dir, {"--dfu-mode"}, {"--update", dir.path("kr2_upgrade_dfu.bin"), "--yes"});
    EXPECT_EQ(run.status, 0) << run.output;
    // The restart after the finish request is waited for, the one into update mode is not.
    EXPECT_EQ(run.output.find("Waiting for the KR2 to restart in update mode"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The KR2 is in update mode already"), std::string::npos) << run.output;
}

// A list that does not reach its reader is no success; a KR2 the user may not open is marked.
TEST(CommandLineTerminal, ListFailuresAndAccess) {
    TempDir dir;
    EmulatorRun run = run_script(dir, {}, R"SH(
"$P" --list > /dev/full 2> "$D/full"; echo "status full $?"
"$P" --list >&- 2> "$D/closed"; echo "status closed $?"
"$P" --list > "$D/list"; echo "status listed $?"
)SH");
    EXPECT_NE(run.output.find("status full 1"), std::string::npos) << run.output;
    EXPECT_NE(read_text(dir.path("full")).find("No space left on device"), std::string::npos);
    EXPECT_NE(run.output.find("status closed 1"), std::string::npos) << run.output << read_text(dir.path("closed"));
    EXPECT_NE(run.output.find("status listed 0"), std::string::npos) << run.output;
    EXPECT_EQ(read_text(dir.path("list")), "001:002 normal KR2 DFU Run-Time\n");

    ASSERT_EQ(chmod(dir.dir.c_str(), 0777), 0);
    CliRun denied = run_cli(dir, {"--deny-access"}, {"--list"});
    EXPECT_EQ(denied.status, 4) << denied.output;
    EXPECT_NE(denied.output.find("001:002 normal (no access for this user)\n"), std::string::npos) << denied.output;
    EXPECT_NE(denied.output.find("70-kr2-corvane.rules"), std::string::npos) << denied.output;
}

// ---------------------------------------------------------------- every KR2 at once (--all)

// The summary's row of a KR2: its port path, its outcome and its time.
bool summary_row(const std::string& output, const std::string& port, const std::string& outcome) {
    std::regex row("(^|\n)" + port + " +" + std::regex_replace(outcome, std::regex("[!.]"), "\\$&") +
                   " +[0-9]+\\.[0-9] s\n");
    return std::regex_search(output, row);
}

// Trace lines of one emulated KR2: the first (port 1-1) writes them plain, the second
// (port 1-2) with "#2 " before them.
size_t count_of(const std::vector<std::string>& trace, int kr2, const std::string& prefix) {
    return count_lines(trace, (kr2 == 2 ? "#2 " : "") + prefix);
}

struct AllCase {
    const char* name;
    std::vector<std::string> faults;  // emulator options that apply to the failing KR2 only
    int failing;                      // 1 or 2
    const char* why;                  // in the failing KR2's reason
    bool downloads;                   // the failing KR2 gets blocks at all
};

void PrintTo(const AllCase& c, std::ostream* out) { *out << c.name; }

class CommandLineAll : public ::testing::TestWithParam<AllCase> {};

// One KR2 fails, the other is updated all the same. Each flow keeps to its own KR2 through
// the restart into update mode (both come back at new addresses): the failing one's blocks
// never reach the other, and a KR2 that came back in normal mode is not swapped for the other
// one waiting in update mode.
TEST_P(CommandLineAll, OneFailsTheOtherIsUpdated) {
    const AllCase& param = GetParam();
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_all.bin");
    std::vector<std::string> options = {"--two-devices", "--faults-on", std::to_string(param.failing)};
    options.insert(options.end(), param.faults.begin(), param.faults.end());
    CliRun run = run_cli(dir, options, {"--update", dir.path("kr2_upgrade_all.bin"), "--all", "--yes"});
    EXPECT_EQ(run.status, 1) << run.output;
    int good = 3 - param.failing;
    std::string goodPort = "1-" + std::to_string(good), badPort = "1-" + std::to_string(param.failing);
    const std::vector<uint8_t>& goodReceived = good == 1 ? run.received : run.received2;
    const std::vector<uint8_t>& badReceived = good == 1 ? run.received2 : run.received;
    EXPECT_TRUE(goodReceived == image) << "the good KR2 did not receive the image\n" << run.output;
    EXPECT_LT(badReceived.size(), image.size());
    EXPECT_TRUE(std::equal(badReceived.begin(), badReceived.end(), image.begin())) << "the failing KR2 got foreign bytes";
    EXPECT_EQ(badReceived.empty(), !param.downloads);

    EXPECT_EQ(count_of(run.trace, good, "ENTER_UPDATE"), 1u) << joined(run.trace);
    EXPECT_EQ(count_of(run.trace, good, "FINISH_UPDATE"), 1u);
    EXPECT_EQ(count_of(run.trace, param.failing, "ENTER_UPDATE"), 1u);
    EXPECT_EQ(count_of(run.trace, param.failing, "FINISH_UPDATE"), 0u);
    EXPECT_EQ(count_of(run.trace, param.failing, "DNLOAD block=0 length=0"), 0u) << "no end after a partial image";

    EXPECT_TRUE(summary_row(run.output, goodPort, "Update successful")) << run.output;
    EXPECT_TRUE(summary_row(run.output, badPort, param.downloads ? "Update failed!" : "Error encountered")) << run.output;
    EXPECT_NE(run.output.find("Not updated (1 of 2): " + badPort + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(badPort + ": " + param.why), std::string::npos) << run.output;
    // The log's lines say which KR2 they are about; a file gets neither colour nor cursor moves.
    EXPECT_NE(run.output.find("[KR2 " + badPort + "]: "), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[GLOBAL]: Error"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CommandLineAll,
    ::testing::Values(AllCase{"FirstRefusesABlock", {"--status-error", "block=3,tries=0"}, 1,
                              "Update failed! Block 3 refused 20 times", true},
                      AllCase{"SecondRefusesABlock", {"--status-error", "block=3,tries=0"}, 2,
                              "Update failed! Block 3 refused 20 times", true},
                      AllCase{"SecondComesBackInNormalMode", {"--return-mode", "normal"}, 2,
                              "Error encountered: The KR2 did not switch to update mode.", false}),
    [](const ::testing::TestParamInfo<AllCase>& info) { return std::string(info.param.name); });

// Without a fault both KR2s get the whole image, at the same time (the second's download
// begins before the first's ends), and each says its progress on lines of its own.
TEST(CommandLineAllKr2s, EveryKr2UpdatedAtOnce) {
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_both.bin");
    CliRun run = run_cli(dir, {"--two-devices", "--poll-timeout", "2"},
                         {"--update", dir.path("kr2_upgrade_both.bin"), "--all", "--yes"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.received == image);
    EXPECT_TRUE(run.received2 == image);
    for (int kr2 : {1, 2}) {
        EXPECT_EQ(count_of(run.trace, kr2, "ENTER_UPDATE"), 1u) << joined(run.trace);
        EXPECT_EQ(count_of(run.trace, kr2, "FINISH_UPDATE"), 1u);
        std::string port = "1-" + std::to_string(kr2);
        EXPECT_TRUE(summary_row(run.output, port, "Update successful")) << run.output;
        for (const char* line : {": Downloading: 100%\n", ": Update successful\n"}) {
            size_t at = run.output.find(port + line);
            EXPECT_NE(at, std::string::npos) << port << line << run.output;
            EXPECT_EQ(run.output.find(port + line, at + 1), std::string::npos) << port << line << run.output;
        }
    }
    size_t firstEnds = 0, secondBegins = run.trace.size();
    for (size_t i = 0; i < run.trace.size(); ++i) {
        if (run.trace[i].rfind("DNLOAD ", 0) == 0) firstEnds = i;
        if (run.trace[i].rfind("#2 DNLOAD ", 0) == 0 && secondBegins == run.trace.size()) secondBegins = i;
    }
    EXPECT_LT(secondBegins, firstEnds) << "the downloads ran one after the other";
    EXPECT_EQ(run.output.find("Not updated"), std::string::npos) << run.output;
}

// Usage, no KR2, and the question: --all belongs to --update; with no KR2 it says so and ends
// as the single update does (3); on a terminal the question lists the port paths once, "n"
// changes nothing, and without a terminal nor --yes nothing is asked or sent.
TEST(CommandLineAllKr2s, UsageNoKr2AndTheQuestion) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_ask.bin");
    std::string path = dir.path("kr2_upgrade_ask.bin");
    CliRun alone = run_cli(dir, {}, {"--all"}, Input::Null, "", nullptr, false);
    EXPECT_EQ(alone.status, 2) << alone.output;
    EXPECT_NE(alone.output.find("'--all' belongs to --update"), std::string::npos) << alone.output;

    CliRun none = run_cli(dir, {}, {"--update", path, "--all", "--yes"}, Input::Null, "", nullptr, false);
    EXPECT_EQ(none.status, 3) << none.output;
    EXPECT_NE(none.output.find("No KR2 found on the USB bus."), std::string::npos) << none.output;

    CliRun declined = run_cli(dir, {"--two-devices"}, {"--update", path, "--all"}, Input::Terminal, "n");
    EXPECT_EQ(declined.status, 1) << declined.output;
    EXPECT_NE(declined.output.find("  1-1   001:002 normal\n  1-2   001:003 normal\nUpdate these 2 KR2s to " + path +
                                   "? [y/N] "),
              std::string::npos)
        << declined.output;
    size_t asked = declined.output.find("Update these");
    EXPECT_EQ(declined.output.find("Update these", asked + 1), std::string::npos) << "asked once for all";
    EXPECT_NE(declined.output.find("Nothing was changed."), std::string::npos) << declined.output;
    EXPECT_EQ(count_lines(declined.trace, "CLAIM"), 0u) << joined(declined.trace);
    EXPECT_EQ(count_lines(declined.trace, "#2 CLAIM"), 0u);

    CliRun unasked = run_cli(dir, {"--two-devices"}, {"--update", path, "--all"});
    EXPECT_EQ(unasked.status, 2) << unasked.output;
    EXPECT_EQ(count_lines(unasked.trace, "CLAIM"), 0u);
    EXPECT_EQ(count_lines(unasked.trace, "#2 CLAIM"), 0u);
}

// SIGTERM while both download: each download is aborted after its block in flight, neither
// KR2 gets the finish request, both are listed as stopped and the status is 128 + 15.
TEST(CommandLineAllKr2s, SignalStopsEveryDownload) {
    TempDir dir;
    make_image(dir, "kr2_upgrade_sig.bin");
    EmulatorRun run = run_script(dir, {"--two-devices", "--poll-timeout", "10"}, R"SH(
"$P" --update "$D/kr2_upgrade_sig.bin" --all --yes > "$D/out" 2>&1 &
pid=$!
while ! { grep -q "^DNLOAD block=20 " "$D/trace" && grep -q "^#2 DNLOAD block=20 " "$D/trace"; } 2>/dev/null; do
    sleep 0.01
done
kill -TERM $pid
wait $pid
echo "status $?"
)SH");
    std::string output = read_text(dir.path("out"));
    EXPECT_NE(run.output.find("status 143"), std::string::npos) << run.output << output;
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    for (int kr2 : {1, 2}) {
        EXPECT_EQ(count_of(trace, kr2, "ABORT"), 1u) << joined(trace);
        EXPECT_EQ(count_of(trace, kr2, "FINISH_UPDATE"), 0u);
        EXPECT_EQ(count_of(trace, kr2, "DNLOAD block=255 "), 0u) << "a download ran to its end";
        EXPECT_TRUE(summary_row(output, "1-" + std::to_string(kr2), "Update stopped")) << output;
    }
    EXPECT_NE(output.find("Not updated (2 of 2): 1-1, 1-2"), std::string::npos) << output;
}

// Escape sequences other than colour and cursor moves, cut out of what a terminal received.
std::string without_escapes(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
}

// On a terminal: a line per KR2 redrawn in place (cursor up, clear, the lines again), cut to
// the width, so that at 20 columns no line passes 20 characters; the summary follows.
TEST(CommandLineAllKr2s, TerminalLinesFitAndAreRedrawnInPlace) {
    TempDir dir;
    std::vector<uint8_t> image = make_image(dir, "kr2_upgrade_tty.bin");
    for (unsigned short columns : {20, 100}) {
        SCOPED_TRACE(columns);
        int status = -1;
        std::string seen = run_on_terminal(dir, {"--two-devices", "--faults-on", "2", "--status-error", "block=9,tries=0"},
                                           {"--update", dir.path("kr2_upgrade_tty.bin"), "--all"}, columns, false, &status);
        EXPECT_EQ(status, 1) << seen;
        EXPECT_TRUE(read_bytes(dir.path("received")) == image);
        EXPECT_NE(seen.find("\x1b[2A\r\x1b[J"), std::string::npos) << "the block is redrawn in place: " << seen;
        size_t longest = 0;
        std::string plain = without_escapes(seen);
        std::string segment;
        for (char c : plain) {
            if (c == '\r' || c == '\n') {
                longest = std::max(longest, segment.size());
                segment.clear();
            } else if (((unsigned char)c & 0xC0) != 0x80) {
                segment += c;
            }
        }
        EXPECT_LE(longest, (size_t)columns) << seen;
        EXPECT_EQ(seen.find("--ERROR---"), std::string::npos) << "the log's lines stay off the block: " << seen;
        if (columns == 100) {
            plain.erase(std::remove(plain.begin(), plain.end(), '\r'), plain.end());
            EXPECT_NE(plain.find("Every KR2's lines are in the log:"), std::string::npos) << seen;
            EXPECT_NE(plain.find("1-1   [####"), std::string::npos) << "a bar per KR2: " << seen;
            EXPECT_TRUE(summary_row(plain, "1-1", "Update successful")) << plain;
            EXPECT_TRUE(summary_row(plain, "1-2", "Update failed!")) << plain;
            EXPECT_NE(plain.find("1-2: Update failed! Block 9 refused 20 times"), std::string::npos) << plain;
        }
    }
}

}  // namespace
