// Two KR2s on the bus and the window's flow (app_frame through the headless harness): the
// found screen says which of them it shows and "Next KR2" reaches the other; either can be
// updated, only the picked one receives the image, and both stay reachable afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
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

std::string address_of(const DfuDevice& d) { return std::to_string(d.busNumber) + ":" + std::to_string(d.deviceAddress); }

// The search runs on the worker: frames in real time until it has found a KR2, so a busy
// machine only makes this slower.
bool reach_found(AppHarness& h) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (h.state() != UpdateState_Found && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return h.state() == UpdateState_Found;
}

KR2_EMULATED_TEST(TwoKr2sOnBus, WindowUpdatesThePickedOne) {
    AppHarness h;
    h.init();
    ASSERT_TRUE(reach_found(h)) << h.state();
    h.frame();
    EXPECT_EQ(h.flow()->deviceCount, 2u);
    EXPECT_TRUE(h.shows("KR2 1 of 2"));
    std::string first = address_of(h.flow()->normalDevice);
    if (env("KR2_PICK") == "2") {
        ASSERT_TRUE(h.click("Next KR2"));
        ASSERT_TRUE(reach_found(h)) << h.state();
        h.frame();
        EXPECT_TRUE(h.shows("KR2 2 of 2"));
        ASSERT_NE(address_of(h.flow()->normalDevice), first);
    }
    std::string picked = address_of(h.flow()->normalDevice);

    std::string image = env("KR2_IMAGE");
    ASSERT_EQ(flow_choose_file(h.flow(), &h.context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    flow_confirm(h.flow(), true);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (h.state() != UpdateState_Finished && h.state() != UpdateState_Error &&
           std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(h.state(), (u32)UpdateState_Finished);
    EXPECT_EQ(h.flow()->job.success, 1u);
    h.frame();  // the finish request

    // "Okay": both KR2s can be reached again, the updated one back in its normal mode.
    flow_acknowledge(h.flow());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the restart after 0xF3
    ASSERT_TRUE(reach_found(h));
    h.frame();
    std::string again = address_of(h.flow()->normalDevice);
    EXPECT_EQ(h.flow()->deviceCount, 2u);
    ASSERT_TRUE(h.click("Next KR2"));
    ASSERT_TRUE(reach_found(h));
    EXPECT_NE(address_of(h.flow()->normalDevice), again);
    h.quit();
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), std::vector<uint8_t>(picked.begin(), picked.end())));
}

// One run per pick ("KR2 1 of 2" as found, then "Next KR2" to the other). The emulator's first
// KR2 sits at 1:2 and writes "received"; the second at 1:3 writes "received.2" and its trace
// lines start with "#2 ". Between them the two runs must have updated both.
TEST(TwoKr2s, WindowUpdatesEither) {
    std::set<std::string> updated;
    for (const char* pick : {"1", "2"}) {
        SCOPED_TRACE(std::string("pick ") + pick);
        TempDir dir;
        std::vector<uint8_t> image = random_bytes(262144, 2);
        image[0] = 0x7B, image[1] = 0x8A, image[2] = 0xFF, image[3] = 0x00;
        std::string path = dir.path("kr2_upgrade_two.bin");
        ASSERT_TRUE(write_bytes(path, image));
        EmulatorRun run = emulator_run_test(
            {"--two-devices", "--trace", dir.path("trace"), "--received", dir.path("received")},
            "TwoKr2sOnBus.WindowUpdatesThePickedOne",
            {"KR2_IMAGE=" + path, "KR2_REPORT=" + dir.path("report"), std::string("KR2_PICK=") + pick}, 120);
        ASSERT_EQ(run.status, 0) << run.output;
        std::string picked = read_text(dir.path("report"));
        ASSERT_TRUE(picked == "1:2" || picked == "1:3") << picked;
        updated.insert(picked);
        bool second = picked == "1:3";
        std::vector<std::string> trace = read_lines(dir.path("trace"));
        EXPECT_EQ(count_lines(trace, "#2 ENTER_UPDATE"), second ? 1u : 0u);
        EXPECT_EQ(count_lines(trace, "ENTER_UPDATE"), second ? 0u : 1u);
        std::vector<uint8_t> got = read_bytes(dir.path(second ? "received.2" : "received"));
        std::vector<uint8_t> other = read_bytes(dir.path(second ? "received" : "received.2"));
        EXPECT_TRUE(got == image) << "the picked KR2 did not receive the image";
        EXPECT_TRUE(other.empty()) << "the other KR2 received something";
    }
    EXPECT_EQ(updated, (std::set<std::string>{"1:2", "1:3"}));
}

}  // namespace
