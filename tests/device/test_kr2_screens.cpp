// The update screens through app_frame on the emulated KR2, headless: what each screen says
// (the GUI's text commands) and the file selection with a recording native dialog.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/emulator_harness.h"
#include "harness/app_harness.h"

namespace {

std::string g_logText;
void capture_log(String, String text) { g_logText.append((const char*)text.data, text.size); }

size_t count_in(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += "[" + t + "]";
    return all;
}

void choose(AppHarness& h, const std::string& path, u32 result = DialogResult_Chosen) {
    harness_record().chosenPath = path;
    harness_record().dialogResult = result;
    ASSERT_TRUE(h.click("Select firmware")) << joined(h.texts());
    h.frame();  // the native dialog runs on the frame after the press
    h.frame();
}

KR2_EMULATED_TEST(ScreensOnBus, FoundAndFileSelection) {
    // Unplugged at first, so the search screen is certain to show; then plugged in.
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);  // the emulator is this process's parent
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AppHarness h;
    h.init();
    for (int i = 0; i < 3; ++i) {
        h.frame();
        EXPECT_EQ(h.state(), (u32)UpdateState_Searching);
        EXPECT_TRUE(h.shows("Searching for the KR2...")) << joined(h.texts());
    }
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.state() != UpdateState_Found && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(h.state(), (u32)UpdateState_Found);
    h.frame();
    EXPECT_FALSE(h.shows("Searching for the KR2...")) << joined(h.texts());
    std::string second = "on USB address 0001:000" + std::to_string(h.app()->normalDevice.deviceAddress) +
                         env("KR2_NAME_SUFFIX");
    EXPECT_TRUE(h.shows("KR2 [7C3B:0002] found")) << joined(h.texts());
    EXPECT_TRUE(h.shows(second)) << second << "\n" << joined(h.texts());
    EXPECT_TRUE(h.shows("Select firmware"));

    std::string dir = env("KR2_DIR");
    choose(h, dir + "/firmware.bin");
    EXPECT_EQ(h.state(), (u32)UpdateState_Found);
    EXPECT_TRUE(h.shows("File is not a KR2 upgrade image!")) << joined(h.texts());
    // Cancelling keeps the last rejection in place.
    choose(h, "", DialogResult_Cancelled);
    EXPECT_TRUE(h.shows("File is not a KR2 upgrade image!")) << joined(h.texts());
    // A failing dialog is reported once in the log, and the selection closes.
    log_set_writer(g_log, capture_log);
    choose(h, "", DialogResult_Error);
    log_flush(g_log, true);
    log_set_writer(g_log, nullptr);
    EXPECT_EQ(count_in(g_logText, "File dialog error!"), 1u) << g_logText;
    EXPECT_TRUE(h.shows("Select firmware")) << joined(h.texts());
    // The first opening starts in the resources path, later ones where the last file was.
    ASSERT_GE(harness_record().startDirectories.size(), 3u);
    EXPECT_EQ(harness_record().startDirectories[0], "/opt/kr2/resources/");
    EXPECT_EQ(harness_record().startDirectories[1], dir + "/");
    EXPECT_EQ(harness_record().startDirectories[2], dir + "/");

    std::string valid = dir + "/kr2_upgrade_screens.bin";
    choose(h, valid);
    ASSERT_EQ(h.state(), (u32)UpdateState_Confirm) << joined(h.texts());
    EXPECT_TRUE(h.shows("Are you sure you want to update to:")) << joined(h.texts());
    EXPECT_TRUE(h.shows("'" + valid + "'")) << joined(h.texts());
    ASSERT_TRUE(h.click("No"));
    EXPECT_EQ(h.state(), (u32)UpdateState_Found);
    EXPECT_FALSE(h.shows("File is not a KR2 upgrade image!")) << joined(h.texts());
    choose(h, valid);
    ASSERT_EQ(h.state(), (u32)UpdateState_Confirm);
    ASSERT_TRUE(h.click("Yes"));
    EXPECT_TRUE(h.state() == UpdateState_Preparing || h.state() == UpdateState_WaitForUpdateMode) << h.state();
    // The enter-update request goes out on the worker; the preparing screen shows meanwhile.
    for (int i = 0; i < 500 && h.state() == UpdateState_Preparing; ++i) {
        EXPECT_TRUE(h.shows("Preparing the update for the KR2...")) << joined(h.texts());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h.frame();
    }
    h.frame();
    EXPECT_TRUE(h.shows("Waiting for the KR2 to restart in update modus...")) << joined(h.texts());
    EXPECT_TRUE(harness_record().boxes.empty());
    h.quit();
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), {'o', 'k'}));
}

// Every line the downloading screen showed under its bar, one per line of the report.
KR2_EMULATED_TEST(ScreensOnBus, DownloadLines) {
    AppHarness h;
    h.init();
    ASSERT_TRUE(h.run_until([&] { return h.state() == UpdateState_Found; }, 200));
    std::string image = env("KR2_DIR") + "/kr2_upgrade_screens.bin";
    ASSERT_EQ(app_choose_file(h.app(), String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    app_confirm(h.app(), true);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<std::string> lines;
    while (h.state() != UpdateState_Finished && std::chrono::steady_clock::now() < end) {
        h.frame(0.1f);
        if (h.state() == UpdateState_Downloading) {
            // After the menu: the title, then the line under the bar (the bar draws no text),
            // broken in two after its comma when it is wider than the window.
            std::vector<std::string> texts = h.texts();
            size_t title = 0;
            while (title < texts.size() && texts[title] != "Update in progress...") ++title;
            ASSERT_LT(title, texts.size());
            std::string line;
            for (size_t i = title + 1; i < texts.size(); ++i) line += (i > title + 1 ? " | " : "") + texts[i];
            if (lines.empty() || lines.back() != line) lines.push_back(line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(h.state(), (u32)UpdateState_Finished);
    EXPECT_EQ(h.app()->job.success, 1u);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    h.quit();
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), std::vector<uint8_t>(all.begin(), all.end())));
}

struct ScreensRun {
    int status;
    std::string output, report;
};

ScreensRun run_screens(const std::vector<std::string>& options, const std::string& nameSuffix,
                       const std::string& test = "ScreensOnBus.FoundAndFileSelection") {
    TempDir dir;
    std::vector<uint8_t> image = random_bytes(262144, 5);
    image[0] = 0x7B, image[1] = 0x8A, image[2] = 0xFF, image[3] = 0x00;
    write_bytes(dir.path("kr2_upgrade_screens.bin"), image);
    write_bytes(dir.path("firmware.bin"), image);
    EmulatorRun run = emulator_run_test(options, test,
                                        {"KR2_DIR=" + dir.dir, "KR2_REPORT=" + dir.path("report"),
                                         "KR2_NAME_SUFFIX=" + nameSuffix});
    return ScreensRun{run.status, run.output, read_text(dir.path("report"))};
}

TEST(Screens, FoundLabelFileSelectionAndConfirmation) {
    ScreensRun r = run_screens({}, " - KR2 DFU Run-Time");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
}

TEST(Screens, FoundLabelWithoutInterfaceNameEndsAfterTheAddress) {
    ScreensRun r = run_screens({"--unreadable-interface-name"}, "");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// While blocks go out: "Block B of N (P %)" with P the bar's share, B counting up.
TEST(Screens, ProgressLineDuringASlowDownload) {
    ScreensRun r = run_screens({"--poll-timeout", "300"}, "", "ScreensOnBus.DownloadLines");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = lines_of(r.report);
    ASSERT_GE(lines.size(), 2u) << r.report;
    std::regex progress("Block ([0-9]+) of 256 \\(([0-9]+) %\\)");
    int previous = -1;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, progress)) << line;
        int block = std::stoi(m[1]), percent = std::stoi(m[2]);
        EXPECT_EQ(percent, block * 100 / 256) << line;
        EXPECT_GT(block, previous) << line;
        previous = block;
    }
}

// A block refused three times shows the refusal and the try, then the progress goes on.
TEST(Screens, RetryLineWhileABlockIsRefused) {
    ScreensRun r = run_screens({"--status-error", "block=5,tries=3,poll=400"}, "", "ScreensOnBus.DownloadLines");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = lines_of(r.report);
    std::vector<std::string> refusals;
    for (const std::string& line : lines)
        if (line.find("refused") != std::string::npos) refusals.push_back(line);
    EXPECT_EQ(refusals, (std::vector<std::string>{"Block 5 refused (Write Error in DFU Error), try 1 of 20",
                                                  "Block 5 refused (Write Error in DFU Error), try 2 of 20",
                                                  "Block 5 refused (Write Error in DFU Error), try 3 of 20"}))
        << r.report;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Block ", 0), 0u);
    EXPECT_EQ(lines.back().find("refused"), std::string::npos) << "the progress goes on after the refusals";
}

// Wider than the window's 600 pixels: the line is broken after its comma.
TEST(Screens, LongRetryLineIsBrokenAfterTheComma) {
    ScreensRun r = run_screens({"--status-error", "block=200,status=5,state=8,poll=400"}, "", "ScreensOnBus.DownloadLines");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = lines_of(r.report);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Block 200 refused (Check Erased Error in DFU Manifest Wait-Reset), | try 1 of 20"),
              lines.end())
        << r.report;
}

}  // namespace
