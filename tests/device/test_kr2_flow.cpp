// The update flow through app_frame, driven frame by frame by the headless harness on the
// emulated KR2: search, choose, confirm, restart into update mode, download on the worker,
// finish. The screens' transitions are made through the same functions the screens call.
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

void report(const std::string& text) {
    ASSERT_TRUE(write_bytes(env("KR2_REPORT"), std::vector<uint8_t>(text.begin(), text.end())));
}

// Searching until found, a valid image chosen, "Yes": the flow is in Preparing.
void reach_preparing(AppHarness& h) {
    ASSERT_TRUE(h.run_until([&] { return h.state() == UpdateState_Found; }, 200)) << h.state();
    std::string image = env("KR2_IMAGE");
    ASSERT_EQ(app_choose_file(h.app(), String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    ASSERT_EQ(h.state(), (u32)UpdateState_Confirm);
    app_confirm(h.app(), true);
    ASSERT_EQ(h.state(), (u32)UpdateState_Preparing);
}

// Runs frames in real time (the download runs on the worker) until the flow has finished.
bool wait_finished(AppHarness& h, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        h.frame();
        if (h.state() == UpdateState_Finished) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

KR2_EMULATED_TEST(FlowOnBus, WholeUpdate) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    h.frame();
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    // Give the device time to come back, so only the timer decides when the search starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // wDetachTimeOut 1000 ms + 2 s: with frames of exactly 1/16 s the timer reaches 3.0 after
    // 48 frames and passes it on the 49th.
    for (int i = 0; i < 48; ++i) {
        h.frame(1.0f / 16.0f);
        ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode) << "frame " << i;
        ASSERT_EQ(h.app()->updateDevice.device, nullptr) << "searched early, frame " << i;
    }
    h.frame(1.0f / 16.0f);
    ASSERT_EQ(h.state(), (u32)UpdateState_Downloading);
    EXPECT_EQ(h.app()->job.blockCount, 256u);
    // The frame returned while the worker sends blocks: the download does not block the UI.
    bool sawProgress = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (h.state() == UpdateState_Downloading && std::chrono::steady_clock::now() < end) {
        u32 block = __atomic_load_n(&h.app()->job.currentBlock, __ATOMIC_RELAXED);
        if (block > 0 && block < 255) sawProgress = true;
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(h.state(), (u32)UpdateState_Finished);
    EXPECT_EQ(h.app()->job.success, 1u);
    EXPECT_TRUE(sawProgress);
    h.frame();  // the finished state sends the finish request once
    EXPECT_EQ(h.app()->updateDevice.handle, nullptr);
    h.frame();
    app_acknowledge_result(h.app());
    EXPECT_EQ(h.state(), (u32)UpdateState_Searching);
    EXPECT_TRUE(harness_record().boxes.empty());
    h.quit();
    report("ok");
}

KR2_EMULATED_TEST(FlowOnBus, FailingDownload) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    h.frame();
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    // Frames here are much faster than real time: let the device leave and come back first.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(h.run_until([&] { return h.state() != UpdateState_WaitForUpdateMode; }, 2000, 0.1f));
    ASSERT_EQ(h.state(), (u32)UpdateState_Downloading);
    ASSERT_TRUE(wait_finished(h, 60));
    EXPECT_EQ(h.app()->job.success, 0u);
    h.frame();
    EXPECT_EQ(h.app()->updateDevice.handle, nullptr);
    h.quit();
    report("ok");
}

KR2_EMULATED_TEST(FlowOnBus, ClaimBusy) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    h.frame();
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(h.run_until([&] { return h.app()->claimFailures == 1200; }, 1500, 0.1f));
    EXPECT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    h.frame(0.1f);
    EXPECT_EQ(h.app()->claimFailures, 1201u);
    ASSERT_EQ(h.state(), (u32)UpdateState_Error);
    EXPECT_EQ(std::string((char*)h.app()->message.data, h.app()->message.size),
              "Another program or driver has claimed the interface");
    h.quit();
    report("ok");
}

// The cable is pulled while the found screen shows: the presence test notices it within
// 0.3 s of frame time and the flow searches again; plugged back, the KR2 is found again.
KR2_EMULATED_TEST(FlowOnBus, UnplugWhileFound) {
    AppHarness h;
    h.init();
    ASSERT_TRUE(h.run_until([&] { return h.state() == UpdateState_Found; }, 200));
    u16 address = h.app()->normalDevice.deviceAddress;
    h.app()->fileRejected = 1;  // a rejection shown for the device that goes away
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);  // the emulator is this process's parent
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 0.3 s is passed on the tenth frame of 1/30 s at the latest (the timer must exceed 0.3).
    f32 frameTime = 0.0f;
    while (h.state() == UpdateState_Found && frameTime < 0.5f) {
        h.frame(1.0f / 30.0f);
        frameTime += 1.0f / 30.0f;
    }
    EXPECT_EQ(h.state(), (u32)UpdateState_Searching);
    EXPECT_LE(frameTime, 0.3f + 2.0f / 30.0f);
    EXPECT_EQ(h.app()->normalDevice.device, nullptr);
    EXPECT_EQ(h.app()->fileRejected, 0u) << "the rejection went with the device";
    h.frame();
    EXPECT_EQ(h.state(), (u32)UpdateState_Searching);
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.state() != UpdateState_Found && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(h.state(), (u32)UpdateState_Found);
    EXPECT_NE(h.app()->normalDevice.deviceAddress, address);
    h.quit();
    report("ok");
}

// The cable is pulled while the KR2 restarts into update mode: it must stay away, and come
// back in normal mode only when plugged in again.
KR2_EMULATED_TEST(FlowOnBus, CablePulledDuringRestart) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    h.frame();
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // longer than the restart takes
    DfuDevice probe = {};
    EXPECT_FALSE(find_dfu_device(&probe));
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
    bool back = false;
    for (int i = 0; i < 200 && !back; ++i) {
        back = find_dfu_device(&probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(back);
    if (probe.device) libusb_unref_device(probe.device);
    h.quit();
    report("ok");
}

struct FlowRun {
    int status;
    std::string output, report;
    std::vector<std::string> trace;
    std::vector<uint8_t> image, received;
};

FlowRun run_flow(const std::string& testName, std::vector<std::string> options) {
    TempDir dir;
    FlowRun r;
    r.image = random_bytes(262144, 11);
    r.image[0] = 0x7B, r.image[1] = 0x8A, r.image[2] = 0xFF, r.image[3] = 0x00;
    std::string image = dir.path("kr2_upgrade_flow.bin");
    write_bytes(image, r.image);
    options.insert(options.end(), {"--trace", dir.path("trace"), "--received", dir.path("received")});
    EmulatorRun run = emulator_run_test(options, testName, {"KR2_IMAGE=" + image, "KR2_REPORT=" + dir.path("report")}, 240);
    r.status = run.status;
    r.output = run.output;
    r.report = read_text(dir.path("report"));
    r.trace = read_lines(dir.path("trace"));
    r.received = read_bytes(dir.path("received"));
    return r;
}

TEST(Flow, WholeUpdateReachesTheDeviceExactlyOnce) {
    FlowRun r = run_flow("FlowOnBus.WholeUpdate", {});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(count_lines(r.trace, "ENTER_UPDATE"), 1u);
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 1u);
    EXPECT_EQ(r.received, r.image);
}

TEST(Flow, FailingDownloadStillSendsTheFinishRequest) {
    FlowRun r = run_flow("FlowOnBus.FailingDownload", {"--status-error", "block=3,try=1,tries=0"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    std::string trace;
    for (const std::string& l : r.trace) trace += l + "\n";
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 1u) << trace;
    EXPECT_NE(r.received, r.image);
}

TEST(Flow, UnplugWhileFoundSearchesAgain) {
    FlowRun r = run_flow("FlowOnBus.UnplugWhileFound", {});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(count_lines(r.trace, "LEAVE"), 1u);
    EXPECT_EQ(count_lines(r.trace, "ARRIVE"), 2u);
}

TEST(Flow, CablePulledDuringRestartStaysOut) {
    FlowRun r = run_flow("FlowOnBus.CablePulledDuringRestart", {});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(count_lines(r.trace, "ARRIVE address=2 mode=normal"), 1u);
    // Back in, it is a normal-mode device again; it never came back in update mode.
    EXPECT_EQ(count_lines(r.trace, "ARRIVE address=3 mode=normal"), 1u);
    std::string trace;
    for (const std::string& l : r.trace) trace += l + "\n";
    EXPECT_EQ(trace.find("mode=update"), std::string::npos) << trace;
}

TEST(Flow, ClaimBusy1201TimesShowsTheError) {
    FlowRun r = run_flow("FlowOnBus.ClaimBusy", {"--claim-busy=update"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
}

}  // namespace
