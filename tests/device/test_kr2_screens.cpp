// The update screens through app_frame on the emulated KR2, headless: what each screen says
// (the GUI's text commands) and the file selection with a recording native dialog.
#include <cerrno>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
    std::string second = "on USB address 0001:000" + std::to_string(h.flow()->normalDevice.deviceAddress) +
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
    // A failing dialog is reported once in the log, and the in-app window takes the choice over.
    log_set_writer(g_log, capture_log);
    choose(h, "", DialogResult_Error);
    log_flush(g_log, true);
    log_set_writer(g_log, nullptr);
    EXPECT_EQ(count_in(g_logText, "File dialog error!"), 1u) << g_logText;
    EXPECT_TRUE(h.shows("File Selection")) << joined(h.texts());
    ASSERT_TRUE(h.click("Cancel"));
    h.frame();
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

// Where the selection starts, the fallback to the in-app window, its size and what it lists,
// long and odd paths on the confirmation, the rejection lines and drops.
KR2_EMULATED_TEST(ScreensOnBus, ChoosingTheImage) {
    std::string dir = env("KR2_DIR");
    AppHarness h;
    h.init();
    h.context.platform.downloadPath = String{(u32)env("KR2_DOWNLOADS").size(), (u8*)strdup(env("KR2_DOWNLOADS").c_str())};
    h.context.platform.homePath = String{(u32)dir.size(), (u8*)dir.c_str()};
    ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Found; }));
    h.frame();

    // No resources folder (an installed program): the download folder; once the folder of the
    // last file is gone, the same list again.
    harness_record().missingDirectories = {"/opt/kr2/resources"};
    choose(h, dir + "/sub/firmware.bin");
    EXPECT_EQ(harness_record().startDirectories.back(), env("KR2_DOWNLOADS") + "/");
    choose(h, "", DialogResult_Cancelled);
    EXPECT_EQ(harness_record().startDirectories.back(), dir + "/sub/");
    std::filesystem::remove_all(dir + "/sub");
    choose(h, "", DialogResult_Cancelled);
    EXPECT_EQ(harness_record().startDirectories.back(), env("KR2_DOWNLOADS") + "/");

    // Each rejection shows its text and, under it, what the check wants.
    struct Rejection {
        std::string file, text, reason;
    } rejections[] = {
        {"firmware.bin", "File is not a KR2 upgrade image!", "The name must begin with \"kr2_upgrade_\"."},
        {"kr2_upgrade_short.bin", "File size did not match an upgrade image!",
         "The file has 1000 bytes; an upgrade image has 262144."},
        {"kr2_upgrade_start.bin", "File start bytes invalid!", "The file does not begin like a KR2 upgrade image."},
    };
    for (const Rejection& r : rejections) {
        choose(h, dir + "/" + r.file);
        EXPECT_TRUE(h.shows(r.text)) << joined(h.texts());
        EXPECT_TRUE(h.shows(r.reason)) << joined(h.texts());
    }
    // A file that cannot be read: the window says so in a warning box, and the last rejection
    // stays under the button.
    harness_record().boxes.clear();
    choose(h, dir + "/kr2_upgrade_missing.bin");
    ASSERT_EQ(harness_record().boxes.size(), 1u);
    EXPECT_EQ(harness_record().boxes[0], "2:Could not read the firmware file '" + dir + "/kr2_upgrade_missing.bin'");
    EXPECT_TRUE(h.shows("File start bytes invalid!")) << joined(h.texts());
    // The About popup is handed the program's own lines.
    EXPECT_EQ(h.app()->screens.menu.aboutLineCount, 4u);
    EXPECT_TRUE(strings_equal(h.app()->screens.menu.aboutLines[3], STR("USB device 7C3B:0002")));

    // The two lines do not fit the default window: it grew for them.
    h.frame();
    EXPECT_GT(h.windowHeight, 164u);

    // A chooser that fails (could not start, crashed, exit 255) hands this choice to the
    // in-app window; a cancel does not.
    choose(h, "", DialogResult_Error);
    EXPECT_TRUE(h.shows("File Selection")) << joined(h.texts());
    EXPECT_TRUE(h.shows("Cancel")) << joined(h.texts());
    ASSERT_TRUE(h.click("Cancel"));
    h.frame();
    EXPECT_FALSE(h.shows("File Selection")) << joined(h.texts());
    choose(h, "", DialogResult_Cancelled);
    EXPECT_FALSE(h.shows("File Selection")) << joined(h.texts());

    // A path of 400 bytes: the confirmation shortens its folder, never the file name. A control
    // character in a name shows as an escape, not as another line.
    std::string deep = env("KR2_DEEP");
    std::string longPath = deep + "/kr2_upgrade_long_path_name.bin";
    ASSERT_EQ(longPath.size(), 400u);
    choose(h, longPath);
    ASSERT_EQ(h.state(), (u32)UpdateState_Confirm) << joined(h.texts());
    std::string confirm;  // the label's second line
    for (const std::string& t : h.texts())
        if (t.compare(0, 1, "'") == 0) confirm = t;
    EXPECT_NE(confirm.find("/kr2_upgrade_long_path_name.bin'"), std::string::npos) << confirm;
    EXPECT_NE(confirm.find("\xE2\x80\xA6"), std::string::npos) << confirm;
    EXPECT_EQ(confirm.compare(0, 6, "'" + dir.substr(0, 5)), 0) << "the folder's start stays too: " << confirm;
    EXPECT_LT(confirm.size(), longPath.size());
    ASSERT_TRUE(h.click("No"));
    h.frame();
    EXPECT_EQ(h.windowHeight, 164u) << "without the rejection the window is back to its size";
    choose(h, dir + "/kr2_upgrade_new\nline.bin");
    ASSERT_EQ(h.state(), (u32)UpdateState_Confirm) << joined(h.texts());
    EXPECT_TRUE(h.shows("'" + dir + "/kr2_upgrade_new\\nline.bin'"))
        << joined(h.texts());
    ASSERT_TRUE(h.click("No"));

    // Dropped files are checked like chosen ones, on the found screen only.
    std::string uri = "file://" + dir + "/kr2_upgrade_good.bin";
    String line = {(u32)uri.size(), (u8*)uri.data()};
    h.input.dropped = 1, h.input.droppedCount = 1, h.input.droppedPaths = &line;
    h.frame();
    h.input.dropped = 0;
    ASSERT_EQ(h.state(), (u32)UpdateState_Confirm) << joined(h.texts());
    EXPECT_TRUE(h.shows("'" + dir + "/kr2_upgrade_good.bin'")) << joined(h.texts());
    EXPECT_FALSE(h.input.requests & AppRequest_EnableFileDrop);
    EXPECT_TRUE(h.input.requests & AppRequest_DisableFileDrop) << "no drops offered on the confirmation";
    std::string other = "file://" + dir + "/firmware.bin";
    line = String{(u32)other.size(), (u8*)other.data()};
    h.input.dropped = 1;
    h.frame();
    h.input.dropped = 0;
    EXPECT_EQ(h.state(), (u32)UpdateState_Confirm) << "a drop on the confirmation is ignored";
    ASSERT_TRUE(h.click("No"));
    EXPECT_TRUE(h.input.requests & AppRequest_EnableFileDrop);
    h.input.dropped = 1;
    h.frame();
    h.input.dropped = 0;
    EXPECT_TRUE(h.shows("File is not a KR2 upgrade image!")) << joined(h.texts());
    h.quit();
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), {'o', 'k'}));
}

// The in-app window, with no dialog tool at all: at least eight entries of a long folder at UI
// scales 1 and 2, the window grown for it and back to its size afterwards; linked files and
// folders listed, "..hidden" names too.
KR2_EMULATED_TEST(ScreensOnBus, InAppSelection) {
    std::string dir = env("KR2_DIR");
    for (f32 scale : {1.0f, 2.0f}) {
        AppHarness h;
        h.init(false);
        h.context.platform.resourcesPath = String{(u32)dir.size(), (u8*)dir.c_str()};
        h.commands.uiScale = scale;
        h.windowWidth = (u32)(600 * scale), h.windowHeight = (u32)(164 * scale);  // as the platform sizes it
        ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Found; }));
        h.frame();
        u32 width = h.windowWidth, height = h.windowHeight;
        ASSERT_TRUE(h.click("Select firmware"));
        for (int i = 0; i < 15; i++) h.frame();  // longer than a double click
        ASSERT_TRUE(h.shows("File Selection")) << joined(h.texts());
        // The list's lines are the texts between the path and "Cancel"; the last one drawn may
        // be cut by the panel's edge, so nine drawn are eight whole.
        std::vector<std::string> texts = h.texts();
        auto path = std::find(texts.begin(), texts.end(), dir + "/");
        auto cancel = std::find(texts.begin(), texts.end(), "Cancel");
        long listed = path < cancel ? cancel - path - 1 : 0;
        EXPECT_GE(listed, 9) << "scale " << scale << " window " << h.windowWidth << "x" << h.windowHeight << "\n"
                             << joined(h.texts());
        EXPECT_GT(h.windowHeight, height);
        for (const char* name : {"..hiddendir", "linked-dir", "a_linked_kr2_upgrade.bin"})
            EXPECT_TRUE(h.shows(name)) << name << "\n" << joined(h.texts());
        EXPECT_FALSE(h.shows("dangling")) << joined(h.texts());
        // Into the linked folder, where the linked image lies.
        if (scale == 1.0f) {
            ASSERT_TRUE(h.click("linked-dir"));
            for (int i = 0; i < 12; i++) h.frame();
            EXPECT_TRUE(h.shows(dir + "/linked-dir/")) << joined(h.texts());
            EXPECT_TRUE(h.shows("inside.bin")) << joined(h.texts());
        }
        ASSERT_TRUE(h.click("Cancel"));
        h.frame();
        EXPECT_FALSE(h.shows("File Selection"));
        EXPECT_EQ(h.windowWidth, width);
        EXPECT_EQ(h.windowHeight, height);
        h.quit();
    }
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), {'o', 'k'}));
}

// Every line the downloading screen showed under its bar, one per line of the report.
KR2_EMULATED_TEST(ScreensOnBus, DownloadLines) {
    AppHarness h;
    h.init();
    ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Found; }));
    std::string image = env("KR2_DIR") + "/kr2_upgrade_screens.bin";
    ASSERT_EQ(flow_choose_file(h.flow(), &h.context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    flow_confirm(h.flow(), true);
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
    EXPECT_EQ(h.flow()->job.success, 1u);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    h.quit();
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), std::vector<uint8_t>(all.begin(), all.end())));
}

// A log file deep under the home folder, as a per-run name under ~/.local/share makes it.
static const char LONG_LOG_TAIL[] =
    "/.local/share/halvo-audio/kr2-corvane/a-folder-that-makes-the-line-long/kr2-corvane-20261213-120912.log";

static i32 long_log_file_state(Buffer out, String* path) {
    std::string full = std::string(getenv("HOME")) + LONG_LOG_TAIL;
    if (full.size() > out.size) return ENAMETOOLONG;
    memcpy(out.data, full.data(), full.size());
    *path = String{(u32)full.size(), out.data};
    return 0;
}

// The failure screen names the run's log file; a path wider than the window keeps the file's
// name whole and gives up the middle of its folder instead.
KR2_EMULATED_TEST(ScreensOnBus, FailureNamesTheLogFileWhole) {
    AppHarness h;
    h.init();
    h.context.platform.logFileState = long_log_file_state;
    ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Found; }));
    std::string image = env("KR2_DIR") + "/kr2_upgrade_screens.bin";
    ASSERT_EQ(flow_choose_file(h.flow(), &h.context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    flow_confirm(h.flow(), true);
    ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Finished; }));
    h.frame(0.1f);
    std::string log;
    for (const std::string& t : h.texts()) {
        if (t.rfind("Log: ", 0) == 0) log = t;
    }
    h.quit();
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), std::vector<uint8_t>(log.begin(), log.end())));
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

TEST(Screens, ChoosingTheImage) {
    TempDir dir;
    std::vector<uint8_t> image = random_bytes(262144, 5);
    image[0] = 0x7B, image[1] = 0x8A, image[2] = 0xFF, image[3] = 0x00;
    write_bytes(dir.path("kr2_upgrade_good.bin"), image);
    write_bytes(dir.path("kr2_upgrade_new\nline.bin"), image);
    write_bytes(dir.path("firmware.bin"), image);
    write_bytes(dir.path("kr2_upgrade_short.bin"), std::vector<uint8_t>(1000, 0x7B));
    std::vector<uint8_t> badStart = image;
    badStart[3] = 1;
    write_bytes(dir.path("kr2_upgrade_start.bin"), badStart);
    std::filesystem::create_directories(dir.path("sub"));
    std::filesystem::create_directories(dir.path("downloads"));
    std::string deep = dir.dir;
    while (deep.size() < 300) deep += "/" + std::string(60, 'f');
    deep += "/" + std::string(400 - 31 - deep.size() - 1, 'g');
    std::filesystem::create_directories(deep);
    write_bytes(deep + "/kr2_upgrade_long_path_name.bin", image);
    EmulatorRun run = emulator_run_test({}, "ScreensOnBus.ChoosingTheImage",
                                        {"KR2_DIR=" + dir.dir, "KR2_REPORT=" + dir.path("report"),
                                         "KR2_DOWNLOADS=" + dir.path("downloads"), "KR2_DEEP=" + deep});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_text(dir.path("report")), "ok");
}

TEST(Screens, InAppSelection) {
    TempDir dir;
    for (int i = 0; i < 20; i++) write_bytes(dir.path("entry" + std::to_string(100 + i)), {1});
    std::filesystem::create_directories(dir.path("..hiddendir"));
    std::filesystem::create_directories(dir.path("target"));
    write_bytes(dir.path("target/inside.bin"), {1});
    std::filesystem::create_directory_symlink(dir.path("target"), dir.path("linked-dir"));
    std::filesystem::create_symlink(dir.path("entry100"), dir.path("a_linked_kr2_upgrade.bin"));
    std::filesystem::create_symlink(dir.path("gone"), dir.path("dangling"));
    EmulatorRun run = emulator_run_test({}, "ScreensOnBus.InAppSelection",
                                        {"KR2_DIR=" + dir.dir, "KR2_REPORT=" + dir.path("report")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_text(dir.path("report")), "ok");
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

TEST(Screens, FailureNamesTheLogFileWhole) {
    ScreensRun r = run_screens({"--status-error", "block=3,tries=0"}, "", "ScreensOnBus.FailureNamesTheLogFileWhole");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string name = "/kr2-corvane-20261213-120912.log";
    ASSERT_GT(r.report.size(), name.size()) << r.output;
    EXPECT_EQ(r.report.compare(r.report.size() - name.size(), name.size(), name), 0) << r.report;
    EXPECT_EQ(r.report.rfind("Log: ~/.local/", 0), 0u) << r.report;
    EXPECT_NE(r.report.find("\xE2\x80\xA6"), std::string::npos) << "the folder is shortened: " << r.report;
}

}  // namespace
