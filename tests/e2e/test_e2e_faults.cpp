// The emulator's device faults with the real program, as a person meets them: each ends on a
// screen that says what happened and what to do, within a bound (a hang check with a generous
// margin, not a speed test), and the emulator's trace shows what reached the device. The
// failure and error screens are saved to <build>/e2e-screenshots/.
#include "tests/e2e/e2e_screens.h"

#include <filesystem>

using namespace e2e;

namespace {

const char* const FOUND_SECOND_UPDATE_MODE = "on USB address 0001:0002 - KR2 DFU Update Mode";
const char* const WAITING_FOR_RESTART = kr2_text(Text_RestartWaiting);
const char* const RESTARTED = kr2_text(Text_Restarted);
const char* const STAYS_IN_UPDATE_MODE = kr2_text(Text_StepRefused);
const char* const REPLUG_AND_CHOOSE = kr2_text(Text_StepNotAnswering);
const char* const PLUG_IN_AGAIN = kr2_text(Text_StepGone);
const char* const NO_UPDATE_MODE = kr2_text(Text_CauseNoUpdateMode);
const char* const NO_UPDATE_MODE_STEP = kr2_text(Text_StepReplug);

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The failure screen: "Update failed!", the cause, the next step and "Okay".
bool is_failure(const Shot& s, const std::string& cause, const char* step) {
    return is_finished(s, FAILED) && shows(s, 1, cause) && shows(s, 2, step);
}

// The downloading screen with the given line under the bar. A fill narrower than a box run
// leaves only the bar's ring rows as boxes, so the line is looked for as the last element.
bool shows_progress(const Shot& s, const std::string& line) {
    if (s.elements.size() < 3 || !shows(s, 0, IN_PROGRESS) || !s.elements[1].box || s.elements.back().box) return false;
    return text_is(label_font(), &s.elements.back(), line, all_labels(line));
}

// The found screen of a KR2 that is in update mode (after a failed download), with the line that
// says the earlier update did not finish.
bool is_found_in_update_mode(const Shot& s) {
    return s.shape() == "TTTB1" && shows(s, 0, FOUND_FIRST) && shows(s, 1, FOUND_SECOND_UPDATE_MODE) &&
           shows(s, 2, FOUND_IN_UPDATE_MODE);
}

struct FaultTest : ::testing::Test {
    std::string image = make_image();
    std::string valid;

    std::string home = getenv("HOME") ? getenv("HOME") : "";

    // The programs' home is /tmp, where their data folders are, so the screens show the log
    // file as a person sees theirs, under "~".
    void SetUp() override {
        setenv("HOME", "/tmp", 1);
        ASSERT_TRUE(label_font().loaded) << "the program's font did not load";
    }
    void TearDown() override { setenv("HOME", home.c_str(), 1); }

    Shot expect_screen(Program& p, const char* name, const std::function<bool(const Shot&)>& accept,
                       int timeoutMs = SCREEN_WAIT_MS) {
        Shot s = p.wait_screen(accept, timeoutMs);
        EXPECT_TRUE(accept(s)) << "no " << name << " screen; last seen (e2e-screenshots/"
                               << p.save(s, std::string("unexpected-fault-") + name) << "): " << describe(s)
                               << "\nprogram output:\n" << read_text(p.output) << "\ntrace:\n" << read_text(p.trace);
        return s;
    }

    // Starts the program on the emulator with the fault, chooses the image and waits for the
    // confirmation; "Yes" is the caller's.
    Shot start_to_confirmation(Program& p, const std::vector<std::string>& fault) {
        p.emulatorOptions = fault;
        valid = p.resources + "/kr2_upgrade_e2e.bin";
        write_text(valid, image);
        p.answer_zenity(valid);
        EXPECT_TRUE(p.start()) << p.failure;
        p.focus();
        Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
        p.click(found.box(0));
        return expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    }

    void start_update(Program& p, const std::vector<std::string>& fault) {
        Shot confirm = start_to_confirmation(p, fault);
        ASSERT_TRUE(is_confirm(confirm, valid));
        p.click(confirm.box(0), 0);  // "Yes"
    }

    void quit(Program& p) {
        p.key("ctrl+q");
        EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
    }
};

// A KR2 that stops answering at block 10: the bar stays at block 10 while the requests wait
// out their time-outs, then the failure screen within 30 s of its last answer. Nothing more
// is sent to it: no closing block, no abort, no finish request.
TEST_F(FaultTest, DeviceStopsAnswering) {
    Program p("hang");
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--hang-at", "10"}));
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "  -> no answer from block 10 on") == 1; },
                           DOWNLOAD_WAIT_MS))
        << read_text(p.trace);
    auto lastAnswer = std::chrono::steady_clock::now();
    p.save(expect_screen(p, "download at block 10",
                         [](const Shot& s) { return shows_progress(s, "Block 10 of 256 (3 %)"); }),
           "fault-hang-downloading");
    Shot failed = expect_screen(p, "stopped answering", [](const Shot& s) {
        return is_failure(s, "The KR2 stopped answering at block 10.", REPLUG_AND_CHOOSE);
    }, 60000);
    double seconds = seconds_since(lastAnswer);
    p.save(failed, "fault-hang");
    EXPECT_LT(seconds, 30.0) << "the failure screen came " << seconds << " s after the last answer";
    EXPECT_EQ(count_lines(p.trace, "REQUEST "), 1u) << "only one request after the silent block\n"
                                                    << read_text(p.trace);
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=0 length=0"), 0u);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u);
    quit(p);
}

// A KR2 that never comes back after the enter-update request: an error screen 30 s after
// the wait began, with what to do; "Okay" searches again.
TEST_F(FaultTest, DeviceNeverReturnsInUpdateMode) {
    Program p("noret");
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--no-return"}));
    expect_screen(p, "waiting", is_waiting);
    auto waitBegan = std::chrono::steady_clock::now();
    Shot error = expect_screen(p, "no update mode", [](const Shot& s) {
        return is_error(s, NO_UPDATE_MODE, NO_UPDATE_MODE_STEP);
    }, 90000);
    double seconds = seconds_since(waitBegan);
    p.save(error, "fault-no-return");
    // 30 s of frames; a slow sanitizer frame is clamped to 0.1 s, so allow for slow frames.
    EXPECT_GT(seconds, 25.0);
    EXPECT_LT(seconds, 75.0);
    p.click(error.box(0));
    expect_screen(p, "searching after Okay", is_searching);
    quit(p);
}

// The finish request hangs: the image is written but no success is claimed, the window goes
// on drawing (the "Okay" button lights up under the pointer) and quitting does not wait for
// the device.
TEST_F(FaultTest, FinishRequestHangs) {
    Program p("finhang");  // short: the confirmation shows the whole path
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--finish-fault", "hang"}));
    Shot done = expect_screen(p, "image written", [](const Shot& s) {
        return is_finished(s, IMAGE_WRITTEN) && shows(s, 1, WAITING_FOR_RESTART);
    }, DOWNLOAD_WAIT_MS);
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE -> no answer (injected)") == 1; },
                           SCREEN_WAIT_MS));
    p.save(done, "fault-finish-hang");
    const Element* okay = done.box(0);
    ASSERT_NE(okay, nullptr);
    u32 idle = okay->colour;
    run_capture("xdotool mousemove --window " + std::to_string(p.window) + " " + std::to_string(okay->centre_x()) + " " +
                std::to_string(okay->centre_y()));
    Shot hovered = p.wait_screen([&](const Shot& s) { return s.box(0) && s.box(0)->colour != idle; }, 5000);
    ASSERT_NE(hovered.box(0), nullptr);
    EXPECT_NE(hovered.box(0)->colour, idle) << "the window did not draw the hover while the request hangs";
    // The device still does not answer (every request to it hangs); quitting does not wait.
    auto quitAt = std::chrono::steady_clock::now();
    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
    EXPECT_LT(seconds_since(quitAt), 3.0) << "quitting waited for the hung device";
}

// The cable pulled at block 10: the failure screen at once, and not one request to the device
// that is gone (the emulator traces such requests as GONE).
TEST_F(FaultTest, CablePulledDuringTheDownload) {
    Program p("unplug");
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--disconnect-at", "10"}));
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "  -> disconnect at block 10") == 1; }, DOWNLOAD_WAIT_MS));
    auto pulled = std::chrono::steady_clock::now();
    Shot failed = expect_screen(p, "unplugged", [](const Shot& s) {
        return is_failure(s, "The KR2 was unplugged at block 10.", PLUG_IN_AGAIN);
    });
    EXPECT_LT(seconds_since(pulled), 15.0);
    p.save(failed, "fault-unplugged");
    sleep_ms(1000);
    EXPECT_EQ(count_lines(p.trace, "GONE"), 0u) << read_text(p.trace);
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=0 length=0"), 0u);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u);
    quit(p);
}

// Twenty refusals of block 5: the screen names the block, the refusal and the next step. The
// download is aborted and the interface released; no finish request follows a partial image.
TEST_F(FaultTest, BlockRefusedTwentyTimes) {
    Program p("refused");
    setenv("HOME", p.dir.c_str(), 1);  // the program inherits it
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--status-error", "block=5,tries=0"}));
    Shot failed = expect_screen(p, "refused", [](const Shot& s) {
        return is_failure(s, "Block 5 refused 20 times: Write Error in state DFU Error", STAYS_IN_UPDATE_MODE);
    }, DOWNLOAD_WAIT_MS);
    p.save(failed, "fault-refused");
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "RELEASE") >= 1; }, SCREEN_WAIT_MS));
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=5 "), 20u);
    EXPECT_EQ(count_lines(p.trace, "ABORT"), 1u);
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=0 length=0"), 0u);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u);

    // The screen names the log file, which holds the run's INFO lines (standard output does
    // not) and the failure, without colour sequences. HOME is the program's scratch directory here.
    std::string folder = p.dir + "/data/halvo-audio/kr2-corvane";
    std::string name;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) name = entry.path().filename();
    ASSERT_EQ(name.rfind("kr2-corvane-", 0), 0u) << "the run's file, named by its start: " << name;
    std::string logFile = folder + "/" + name;
    EXPECT_TRUE(shows(failed, 3, "Log: ~/data/halvo-audio/kr2-corvane/" + name)) << describe(failed);
    ASSERT_TRUE(eventually([&] { return read_text(logFile).find("Update failed: Block 5") != std::string::npos; },
                           SCREEN_WAIT_MS))
        << read_text(logFile);
    std::string log = read_text(logFile);
    EXPECT_NE(log.find("--INFO----::[GLOBAL]: KR2 found on USB address 0001:0002"), std::string::npos) << log;
    EXPECT_NE(log.find("--INFO----::[GLOBAL]: Download of 262144 bytes in 256 blocks of 1024 bytes"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Error in dowloading block 5 [1024 bytes]: Write Error, in state DFU Error, try 20/20"),
              std::string::npos);
    EXPECT_NE(log.find("--ERROR---::[GLOBAL]: Update failed: Block 5 refused 20 times: Write Error in state DFU Error "
                       "The KR2 stays in update mode"),
              std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "colour sequences in the log file";
    quit(p);
    std::string output = read_text(p.output);
    EXPECT_EQ(output.find("--INFO----"), std::string::npos) << "standard output stays as it was";
    EXPECT_NE(output.find("Too many unhandled errors!"), std::string::npos);
}

// A full disk: the log file cannot be written. Standard error says so once, and the failure
// screen says it instead of naming an empty file. The data folder is a tiny tmpfs, filled.
TEST_F(FaultTest, FullDiskLogIsSaid) {
    Program p("full-disk");
    std::string data = p.dir + "/data";
    mkdir(data.c_str(), 0700);
    if (geteuid() != 0 || run_capture("mount -t tmpfs -o size=64k tmpfs '" + data + "' 2>&1").size()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    run_capture("mkdir -p '" + data + "/halvo-audio/kr2-corvane' && dd if=/dev/zero of='" + data +
                "/fill' bs=4k 2>/dev/null");
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--status-error", "block=5,tries=0"}));
    Shot failed = expect_screen(p, "refused", [](const Shot& s) {
        return is_failure(s, "Block 5 refused 20 times: Write Error in state DFU Error", STAYS_IN_UPDATE_MODE);
    }, DOWNLOAD_WAIT_MS);
    p.save(failed, "fault-full-disk");
    EXPECT_TRUE(shows(failed, 3, "Log: the log file could not be written (No space left on device).")) << describe(failed);
    quit(p);
    run_capture("umount -l '" + data + "'");
    std::string output = read_text(p.output);
    size_t said = output.find("kr2-corvane: the log file ");
    EXPECT_NE(said, std::string::npos) << output;
    EXPECT_NE(output.find("cannot be written: No space left on device"), std::string::npos) << output;
    EXPECT_EQ(output.find("kr2-corvane: the log file ", said + 1), std::string::npos) << "said once";
}

// Twenty refusals of block 7 in the first download: no partial image is announced complete,
// and the update chosen again from the failure screen sends the whole image.
TEST_F(FaultTest, RefusedBlockThenRetryFromTheFailureScreen) {
    Program p("retry");
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--status-error", "block=7,tries=0,download=1"}));
    Shot failed = expect_screen(p, "refused", [](const Shot& s) {
        return is_failure(s, "Block 7 refused 20 times: Write Error in state DFU Error", STAYS_IN_UPDATE_MODE);
    }, DOWNLOAD_WAIT_MS);
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "ABORT") == 1; }, SCREEN_WAIT_MS));
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u) << "a partial image was finished";
    EXPECT_EQ(count_lines(p.trace, "  -> image"), 0u) << "the partial image was announced complete";
    EXPECT_EQ(count_lines(p.trace, "ARRIVE address=3 mode=update"), 1u);

    p.click(failed.box(0));  // "Okay"
    Shot found = expect_screen(p, "found in update mode", is_found_in_update_mode);
    p.click(found.box(0));
    Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    p.click(confirm.box(0), 0);
    Shot done = expect_screen(p, "restarted", [](const Shot& s) {
        return is_finished(s, SUCCESSFUL) && shows(s, 1, RESTARTED);
    }, DOWNLOAD_WAIT_MS);
    p.save(done, "fault-retry-successful");
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image as it is on disk";
    EXPECT_EQ(count_lines(p.trace, "  -> image complete, 262144 bytes"), 1u);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 1u);
    quit(p);
}

// The cable pulled and plugged back in on the confirmation screen, then "Yes": the KR2 is
// searched for again and found at its new address, instead of "Preparing..." for ever.
TEST_F(FaultTest, CableRepluggedOnTheConfirmation) {
    Program p("replug");
    Shot confirm = start_to_confirmation(p, {});
    ASSERT_TRUE(is_confirm(confirm, valid));
    p.toggle_cable();
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "LEAVE") == 1; }, SCREEN_WAIT_MS));
    p.toggle_cable();
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "ARRIVE") == 2; }, SCREEN_WAIT_MS));
    auto yes = std::chrono::steady_clock::now();
    p.click(confirm.box(0), 0);
    expect_screen(p, "found again", [](const Shot& s) { return is_found(s); });
    EXPECT_LT(seconds_since(yes), 15.0);
    EXPECT_EQ(count_lines(p.trace, "ENTER_UPDATE"), 0u);
    quit(p);
}

// SIGTERM during the download: the window finishes the block in flight, aborts the download,
// releases the KR2 and quits as if asked to. Started again on the same KR2 (which stayed in
// update mode), the program finds it there and the whole update goes through.
TEST_F(FaultTest, UpdateCutShortBySigtermIsRecoveredByTheNextRun) {
    Program p("sigterm");
    p.twice = true;
    ASSERT_NO_FATAL_FAILURE(start_update(p, {}));
    ASSERT_TRUE(eventually([&] { return count_lines(p.trace, "DNLOAD block=100 ") >= 1; }, DOWNLOAD_WAIT_MS))
        << read_text(p.trace);
    pid_t first = (pid_t)atoi(read_text(p.firstPid).c_str());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !read_text(p.firstStatus).empty(); }, SCREEN_WAIT_MS)) << read_text(p.output);
    EXPECT_EQ(atoi(read_text(p.firstStatus).c_str()), 0) << "a signal during the download ends as a quit\n"
                                                         << read_text(p.output);
    EXPECT_EQ(count_lines(p.trace, "ABORT"), 1u) << read_text(p.trace);
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=0 length=0"), 0u) << "the partial image was closed";
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u);
    EXPECT_NE(read_text(p.output).find("the download was aborted and the KR2 released"), std::string::npos)
        << read_text(p.output);

    // The second run: the KR2 waits in update mode.
    p.window = 0;
    ASSERT_TRUE(eventually([&] { return (p.window = p.find_window(DefaultRootWindow(p.display))) != 0; },
                           WINDOW_CLASS_WAIT_MS));
    p.focus();
    Shot found = expect_screen(p, "found in update mode", is_found_in_update_mode);
    p.save(found, "fault-sigterm-found-in-update-mode");
    p.click(found.box(0));
    Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    p.click(confirm.box(0), 0);
    Shot done = expect_screen(p, "restarted", [](const Shot& s) {
        return is_finished(s, SUCCESSFUL) && shows(s, 1, RESTARTED);
    }, DOWNLOAD_WAIT_MS);
    p.save(done, "fault-sigterm-recovered");
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image as it is on disk";
    EXPECT_EQ(count_lines(p.trace, "  -> image complete, 262144 bytes"), 1u);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 1u);
    quit(p);
}

// The KR2 takes the enter-update request but comes back in its normal mode: nothing of the
// image reaches it, and an error screen says it did not switch and what to do, well within
// the 30 s the wait may take.
TEST_F(FaultTest, Kr2BackInNormalModeIsExplained) {
    Program p("normal");
    ASSERT_NO_FATAL_FAILURE(start_update(p, {"--return-mode", "normal"}));
    auto began = std::chrono::steady_clock::now();
    Shot error = expect_screen(p, "no update mode", [](const Shot& s) {
        return is_error(s, NO_UPDATE_MODE, NO_UPDATE_MODE_STEP);
    }, 60000);
    EXPECT_LT(seconds_since(began), 30.0);
    p.save(error, "fault-back-in-normal-mode");
    EXPECT_EQ(count_lines(p.trace, "  -> comes back in normal mode (injected)"), 1u) << read_text(p.trace);
    EXPECT_EQ(count_lines(p.trace, "DNLOAD"), 0u);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u);
    p.click(error.box(0));
    expect_screen(p, "searching or found after Okay", [](const Shot& s) { return is_searching(s) || is_found(s); });
    quit(p);
}

}  // namespace
