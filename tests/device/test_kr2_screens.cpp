// The update screens through app_frame on the emulated KR2, headless: what each screen says
// (the GUI's text commands) and the file selection with a recording native dialog.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/emulator_harness.h"
#include "harness/app_harness.h"

namespace {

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
    // The first opening starts in the resources path, later ones where the last file was.
    ASSERT_GE(harness_record().startDirectories.size(), 2u);
    EXPECT_EQ(harness_record().startDirectories[0], "/opt/kr2/resources/");
    EXPECT_EQ(harness_record().startDirectories[1], dir + "/");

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
    h.frame();
    EXPECT_TRUE(h.shows("Waiting for the KR2 to restart in update modus...")) << joined(h.texts());
    EXPECT_TRUE(harness_record().boxes.empty());
    h.quit();
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), {'o', 'k'}));
}

struct ScreensRun {
    int status;
    std::string output, report;
};

ScreensRun run_screens(const std::vector<std::string>& options, const std::string& nameSuffix) {
    TempDir dir;
    std::vector<uint8_t> image = random_bytes(262144, 5);
    image[0] = 0x7B, image[1] = 0x8A, image[2] = 0xFF, image[3] = 0x00;
    write_bytes(dir.path("kr2_upgrade_screens.bin"), image);
    write_bytes(dir.path("firmware.bin"), image);
    EmulatorRun run = emulator_run_test(options, "ScreensOnBus.FoundAndFileSelection",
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

}  // namespace
