// The update flow through app_frame, driven frame by frame by the headless harness on the
// emulated KR2: search, choose, confirm, restart into update mode, download on the worker,
// finish. The screens' transitions are made through the same functions the screens call.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/emulator_harness.h"
#include "harness/app_harness.h"
#include "platforms/src/linux_platform_api.h"
#include "platforms/src/linux_work_queue.h"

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
    ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Found; })) << h.state();
    std::string image = env("KR2_IMAGE");
    ASSERT_EQ(flow_choose_file(h.flow(), &h.context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    ASSERT_EQ(h.state(), (u32)UpdateState_Confirm);
    flow_confirm(h.flow(), true);
    ASSERT_EQ(h.state(), (u32)UpdateState_Preparing);
}

// Runs frames of frameTime, a few milliseconds apart in real time (device work runs on the
// worker), until done() holds or the real-time limit passes; true when it held.
bool run_real(AppHarness& h, const std::function<bool()>& done, double seconds, f32 frameTime = 1.0f / 30.0f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        h.frame(frameTime);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return done();
}

bool wait_finished(AppHarness& h, double seconds) {
    return run_real(h, [&] { return h.state() == UpdateState_Finished; }, seconds);
}

std::string message(AppHarness& h) { return std::string((char*)h.flow()->message.data, h.flow()->message.size); }

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += "[" + t + "]";
    return all;
}

// From Preparing to the download on the worker, frames of 0.1 s.
void reach_downloading(AppHarness& h) {
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_Preparing; }, 20, 0.1f)) << h.state();
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_WaitForUpdateMode; }, 60, 0.1f));
    ASSERT_EQ(h.state(), (u32)UpdateState_Downloading) << message(h);
}

KR2_EMULATED_TEST(FlowOnBus, WholeUpdate) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_Preparing; }, 20));
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    // Give the device time to come back, so only the timer decides when the search starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // wDetachTimeOut 1000 ms of the normal-mode device + 2 s: with frames of exactly 1/16 s the
    // timer reaches 3.0 after 48 frames and passes it on the 49th. (The update-mode device's
    // own detach time-out, when the parent sets one, must not count.)
    for (int i = 0; i < 48; ++i) {
        h.frame(1.0f / 16.0f);
        ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode) << "frame " << i;
        ASSERT_FALSE(h.flow()->task.pending) << "searched early, frame " << i;
    }
    h.frame(1.0f / 16.0f);
    ASSERT_TRUE(h.flow()->task.pending) << "the search for the update-mode device starts";
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_WaitForUpdateMode; }, 20));
    ASSERT_EQ(h.state(), (u32)UpdateState_Downloading);
    // The block count comes from the update-mode device's transfer size.
    EXPECT_EQ(h.flow()->job.blockCount, (u32)atoi(env("KR2_BLOCKS").c_str()));
    // The frame returned while the worker sends blocks: the download does not block the UI.
    bool sawProgress = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (h.state() == UpdateState_Downloading && std::chrono::steady_clock::now() < end) {
        u32 block = __atomic_load_n(&h.flow()->job.currentBlock, __ATOMIC_RELAXED);
        if (block > 0 && block + 1 < h.flow()->job.blockCount) sawProgress = true;
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(h.state(), (u32)UpdateState_Finished);
    EXPECT_EQ(h.flow()->job.success, 1u);
    EXPECT_TRUE(sawProgress);
    h.frame();
    // Written is not yet successful: that waits for the KR2 back in normal mode.
    EXPECT_TRUE(h.shows("Image written")) << joined(h.texts());
    EXPECT_FALSE(h.shows("Update successful")) << joined(h.texts());
    EXPECT_TRUE(h.shows("Waiting for the KR2 to restart...")) << joined(h.texts());
    // The finish request goes out on the worker; the KR2 comes back in normal mode.
    ASSERT_TRUE(run_real(h, [&] { return h.flow()->restart != RestartCheck_Waiting && h.flow()->restart != RestartCheck_Sending; },
                         30, 0.05f));
    EXPECT_EQ(h.flow()->updateDevice.handle, nullptr);
    EXPECT_EQ(h.flow()->restart, (u32)RestartCheck_Restarted);
    h.frame();
    EXPECT_TRUE(h.shows("Update successful")) << joined(h.texts());
    EXPECT_TRUE(h.shows("The KR2 restarted with the new firmware.")) << joined(h.texts());
    flow_acknowledge(h.flow());
    EXPECT_EQ(h.state(), (u32)UpdateState_Searching);
    EXPECT_TRUE(harness_record().boxes.empty());
    h.quit();
    report("ok");
}

// The flow alone, as the command line drives it: no window, no GUI state, only the platform's
// services, a worker queue and steps of the flow. It finds the KR2, takes the image and ends
// with the KR2 restarted, reporting where it stands on the way.
KR2_EMULATED_TEST(FlowOnBus, WithoutTheWindow) {
    if (!g_log) create_logger();
    MemoryArena arena = {};
    AppContext context = {};
    linux_fill_platform_api(&context.platform);
    context.log = g_log;
    WorkQueue* queue = arena_push_struct<WorkQueue>(&arena);
    linux_create_work_queue(queue, 1, 1, &arena);
    context.lowPriorityQueue = queue;
    UpdateFlow* flow = arena_push_struct<UpdateFlow>(&arena);
    ASSERT_EQ(flow_create(flow, &arena), FlowCreate_Ok);
    auto step_until = [&](const std::function<bool(const FlowStatus&)>& done, double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done(flow_status(flow))) return true;
            flow_step(flow, &context, 0.05f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done(flow_status(flow));
    };
    ASSERT_EQ(flow_status(flow).standing, (u32)FlowStanding_Searching);
    ASSERT_TRUE(step_until([](const FlowStatus& s) { return s.standing == FlowStanding_Found; }, 20));
    std::string image = env("KR2_IMAGE");
    ASSERT_EQ(flow_choose_file(flow, &context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    flow_confirm(flow, true);
    EXPECT_EQ(flow_status(flow).standing, (u32)FlowStanding_Running);
    bool sawDownloading = false;
    ASSERT_TRUE(step_until([&](const FlowStatus& s) {
        sawDownloading = sawDownloading || s.downloading;
        return s.standing != FlowStanding_Running;
    }, 90));
    EXPECT_TRUE(sawDownloading);
    ASSERT_TRUE(step_until([](const FlowStatus& s) { return s.standing != FlowStanding_Restarting; }, 40));
    FlowStatus status = flow_status(flow);
    EXPECT_EQ(status.standing, (u32)FlowStanding_Succeeded) << status.cause;
    EXPECT_EQ(status.cause, (u32)FlowCause_None);
    EXPECT_TRUE(status.imageSent);
    EXPECT_STREQ(flow_restart_text(flow), kr2_text(Text_Restarted));
    flow_release(flow, &context);
    report("ok");
}

// The download fails, the finish request goes out all the same; "Okay", and the KR2, still in
// update mode, is found again and takes the whole image on the second try.
KR2_EMULATED_TEST(FlowOnBus, FailingDownload) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_NO_FATAL_FAILURE(reach_downloading(h));
    ASSERT_TRUE(wait_finished(h, 60));
    EXPECT_EQ(h.flow()->job.success, 0u);
    h.frame();
    EXPECT_TRUE(h.shows("Update failed!")) << joined(h.texts());
    EXPECT_TRUE(h.shows("Block 7 refused 20 times: Write Error in state DFU Error")) << joined(h.texts());
    EXPECT_TRUE(h.shows("The KR2 stays in update mode: choose the image again to update it.")) << joined(h.texts());
    ASSERT_TRUE(run_real(h, [&] { return h.flow()->updateDevice.handle == nullptr; }, 10));
    // Retry from the failure screen.
    ASSERT_TRUE(h.click("Okay")) << joined(h.texts());
    EXPECT_EQ(h.flow()->restart, (u32)RestartCheck_None);
    ASSERT_TRUE(run_real(h, [&] { return h.state() == UpdateState_Found; }, 20)) << h.state();
    EXPECT_EQ(h.flow()->normalDevice.interfaceProtocol, DFU_PROTOCOL_DFU_MODE) << "found in update mode";
    std::string image = env("KR2_IMAGE");
    ASSERT_EQ(flow_choose_file(h.flow(), &h.context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    flow_confirm(h.flow(), true);
    ASSERT_NO_FATAL_FAILURE(reach_downloading(h));
    ASSERT_TRUE(wait_finished(h, 60));
    EXPECT_EQ(h.flow()->job.success, 1u);
    ASSERT_TRUE(run_real(h, [&] { return h.flow()->restart == RestartCheck_Restarted; }, 30, 0.05f));
    h.quit();
    report("ok");
}

KR2_EMULATED_TEST(FlowOnBus, ClaimBusy) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_Preparing; }, 20));
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Refused claims keep the wait going past its 30 s: the KR2 did come back.
    ASSERT_TRUE(run_real(h, [&] { return h.flow()->claimFailures == 1200; }, 120, 0.1f));
    EXPECT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    ASSERT_TRUE(run_real(h, [&] { return h.flow()->claimFailures == 1201; }, 10, 0.1f));
    ASSERT_EQ(h.state(), (u32)UpdateState_Error);
    EXPECT_EQ(message(h), "Another program or driver has claimed the interface");
    EXPECT_FALSE(h.flow()->errorCanReturn) << "only quitting leaves this error";
    h.quit();
    report("ok");
}

// The cable is pulled while the found screen shows: the presence test notices it within
// 0.3 s of frame time and the flow searches again; plugged back, the KR2 is found again.
KR2_EMULATED_TEST(FlowOnBus, UnplugWhileFound) {
    AppHarness h;
    h.init();
    ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Found; }));
    u16 address = h.flow()->normalDevice.deviceAddress;
    h.flow()->fileRejected = 1;  // a rejection shown for the device that goes away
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
    EXPECT_EQ(h.flow()->normalDevice.device, nullptr);
    EXPECT_EQ(h.flow()->fileRejected, 0u) << "the rejection went with the device";
    h.frame();
    EXPECT_EQ(h.state(), (u32)UpdateState_Searching);
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.state() != UpdateState_Found && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(h.state(), (u32)UpdateState_Found);
    EXPECT_NE(h.flow()->normalDevice.deviceAddress, address);
    h.quit();
    report("ok");
}

// The cable is pulled while the KR2 restarts into update mode: it must stay away, and come
// back in normal mode only when plugged in again.
KR2_EMULATED_TEST(FlowOnBus, CablePulledDuringRestart) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_Preparing; }, 20));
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

// The cable is pulled and plugged back in before "Yes" reaches the device: on the
// confirmation screen, or while the file chooser blocks the frames (no frame runs between the
// pull and the choice). The stale record is not retried for ever: the flow searches again and
// finds the KR2 at its new address.
KR2_EMULATED_TEST(FlowOnBus, ReplugBeforeYes) {
    AppHarness h;
    h.init();
    ASSERT_TRUE(h.run_until_real([&] { return h.state() == UpdateState_Found; }));
    u16 address = h.flow()->normalDevice.deviceAddress;
    bool onConfirmation = env("KR2_WHEN") == "confirmation";
    std::string image = env("KR2_IMAGE");
    if (onConfirmation) ASSERT_EQ(flow_choose_file(h.flow(), &h.context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!onConfirmation) ASSERT_EQ(flow_choose_file(h.flow(), &h.context, String{(u32)image.size(), (u8*)image.data()}), ImageCheck_Accepted);
    flow_confirm(h.flow(), true);
    ASSERT_EQ(h.state(), (u32)UpdateState_Preparing);
    bool searched = false;
    ASSERT_TRUE(run_real(h, [&] {
        searched = searched || h.state() == UpdateState_Searching;
        return h.state() == UpdateState_Found;
    }, 10)) << h.state();
    EXPECT_TRUE(searched);
    EXPECT_NE(h.flow()->normalDevice.deviceAddress, address);
    h.quit();
    report("ok");
}

// A KR2 that never comes back after the enter-update request: 30 s of frame time after the
// wait began, an error screen says so and what to do; "Okay" searches again.
KR2_EMULATED_TEST(FlowOnBus, NoReturn) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_Preparing; }, 20));
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    f32 waited = 0.0f;
    ASSERT_TRUE(run_real(h, [&] {
        if (h.state() == UpdateState_WaitForUpdateMode) waited = h.flow()->timer;
        return h.state() != UpdateState_WaitForUpdateMode;
    }, 60, 0.1f));
    ASSERT_EQ(h.state(), (u32)UpdateState_Error);
    EXPECT_GE(waited, 29.9f);
    EXPECT_LE(waited, 30.0f);
    h.frame();
    EXPECT_TRUE(h.shows("The KR2 did not switch to update mode.")) << joined(h.texts());
    EXPECT_TRUE(h.shows("Unplug it, plug it in again, then choose the image again.")) << joined(h.texts());
    ASSERT_TRUE(h.click("Okay")) << joined(h.texts());
    EXPECT_EQ(h.state(), (u32)UpdateState_Searching);
    h.quit();
    report("ok");
}

// The update-mode device reports a transfer size of 0: the error screen says why.
KR2_EMULATED_TEST(FlowOnBus, UpdateModeTransferSizeZero) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_Preparing; }, 20));
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_WaitForUpdateMode; }, 60, 0.1f));
    ASSERT_EQ(h.state(), (u32)UpdateState_Error);
    EXPECT_EQ(message(h), "The KR2 reports a transfer size of 0 in update mode and cannot be updated.");
    h.quit();
    report("ok");
}

// A claim of the update-mode interface still under way when the flow moves on (the wait's
// bound passed, an error came): once it ends it is given back, so the next update (or another
// program) can claim the KR2 instead of meeting EBUSY.
KR2_EMULATED_TEST(FlowOnBus, ClaimEndingAfterTheFlowMovedOnIsReleased) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_TRUE(run_real(h, [&] { return h.state() != UpdateState_Preparing; }, 20));
    ASSERT_EQ(h.state(), (u32)UpdateState_WaitForUpdateMode);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // back in update mode by now
    UsbTask* task = &h.flow()->task;
    ASSERT_TRUE(run_real(h, [&] { return task->pending && task->kind == UsbTask_Claim; }, 20, 0.1f));
    h.flow()->state = UpdateState_Error;
    h.flow()->errorCanReturn = 1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!__atomic_load_n(&task->done, __ATOMIC_ACQUIRE) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(task->claimResult, 0) << "the claim did not succeed, so nothing shows";
    ASSERT_NE(h.flow()->updateDevice.handle, nullptr);
    h.frame();
    EXPECT_EQ(h.flow()->updateDevice.handle, nullptr);
    DfuDevice other = {};
    ASSERT_TRUE(find_dfu_device(&other));
    ASSERT_EQ(libusb_open(other.device, &other.handle), 0);
    EXPECT_EQ(libusb_claim_interface(other.handle, other.interfaceNumber), 0) << "the interface is still held";
    libusb_release_interface(other.handle, other.interfaceNumber);
    libusb_close(other.handle);
    libusb_unref_device(other.device);
    h.quit();
    report("ok");
}

// After the download, the finish request and the KR2's restart are awaited; what happened is
// shown under its own headline (never "Update successful"): the finish request refused, the
// KR2 still in update mode, or not back at all.
KR2_EMULATED_TEST(FlowOnBus, RestartConfirmation) {
    AppHarness h;
    h.init();
    reach_preparing(h);
    ASSERT_NO_FATAL_FAILURE(reach_downloading(h));
    ASSERT_TRUE(wait_finished(h, 60));
    ASSERT_EQ(h.flow()->job.success, 1u);
    f32 waited = 0.0f;
    ASSERT_TRUE(run_real(h, [&] {
        u32 r = h.flow()->restart;
        if (r == RestartCheck_Waiting) waited = h.flow()->timer;
        return r != RestartCheck_Waiting && r != RestartCheck_Sending;
    }, 60, 0.1f));
    EXPECT_LE(waited, 30.0f);
    h.frame();
    EXPECT_FALSE(h.shows("Update successful")) << joined(h.texts());
    EXPECT_TRUE(h.shows(env("KR2_HEADLINE"))) << joined(h.texts());
    EXPECT_TRUE(h.shows(env("KR2_EXPECT"))) << joined(h.texts());
    EXPECT_TRUE(h.shows("Okay"));
    h.quit();
    report("ok");
}

struct FlowRun {
    int status;
    std::string output, report;
    std::vector<std::string> trace;
    std::vector<uint8_t> image, received;
};

FlowRun run_flow(const std::string& testName, std::vector<std::string> options, std::vector<std::string> extraEnv = {}) {
    TempDir dir;
    FlowRun r;
    r.image = random_bytes(262144, 11);
    r.image[0] = 0x7B, r.image[1] = 0x8A, r.image[2] = 0xFF, r.image[3] = 0x00;
    std::string image = dir.path("kr2_upgrade_flow.bin");
    write_bytes(image, r.image);
    options.insert(options.end(), {"--trace", dir.path("trace"), "--received", dir.path("received")});
    extraEnv.insert(extraEnv.end(), {"KR2_IMAGE=" + image, "KR2_REPORT=" + dir.path("report")});
    EmulatorRun run = emulator_run_test(options, testName, extraEnv, 240);
    r.status = run.status;
    r.output = run.output;
    r.report = read_text(dir.path("report"));
    r.trace = read_lines(dir.path("trace"));
    r.received = read_bytes(dir.path("received"));
    return r;
}

TEST(Flow, WholeUpdateReachesTheDeviceExactlyOnce) {
    FlowRun r = run_flow("FlowOnBus.WholeUpdate", {}, {"KR2_BLOCKS=256"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(count_lines(r.trace, "ENTER_UPDATE"), 1u);
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 1u);
    EXPECT_EQ(r.received, r.image);
}

TEST(Flow, TheFlowRunsWithoutTheWindow) {
    FlowRun r = run_flow("FlowOnBus.WithoutTheWindow", {});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(count_lines(r.trace, "ENTER_UPDATE"), 1u);
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 1u);
    EXPECT_EQ(r.received, r.image);
}

// Each mode has its own descriptor: the wait takes the detach time-out from the normal-mode
// device, the block count the transfer size of the update-mode device, and a normal-mode
// transfer size of 0 (never used) does not keep the KR2 from being found.
TEST(Flow, DescriptorValuesFromTheirOwnMode) {
    FlowRun r = run_flow("FlowOnBus.WholeUpdate",
                         {"--normal-transfer-size", "0", "--update-transfer-size", "2048", "--update-detach-timeout", "20000"},
                         {"KR2_BLOCKS=128"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(r.received, r.image);
}

TEST(Flow, UpdateModeTransferSizeZeroIsExplained) {
    FlowRun r = run_flow("FlowOnBus.UpdateModeTransferSizeZero", {"--update-transfer-size", "0"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(count_lines(r.trace, "CLAIM interface=0"), 1u) << "the update-mode device is not claimed";
}

// A block refused for good in the first download only: aborted, never announced complete,
// and the retry from the failure screen sends the whole image.
TEST(Flow, FailedDownloadIsAbortedAndTheRetryWorks) {
    FlowRun r = run_flow("FlowOnBus.FailingDownload", {"--status-error", "block=7,tries=0,download=1"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    std::string trace;
    for (const std::string& l : r.trace) trace += l + "\n";
    EXPECT_EQ(count_lines(r.trace, "ABORT"), 1u) << trace;
    // Only the whole image of the retry is finished; the aborted download gets no finish request.
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 1u) << trace;
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE -> no complete image, staying in update mode"), 0u) << trace;
    EXPECT_EQ(count_lines(r.trace, "  -> image incomplete"), 0u) << "the partial image was announced complete";
    EXPECT_EQ(count_lines(r.trace, "  -> image complete, 262144 bytes"), 1u) << trace;
    EXPECT_EQ(count_lines(r.trace, "DNLOAD block=0 length=0"), 1u) << trace;
    EXPECT_EQ(r.received, r.image);
}

TEST(Flow, ReplugBeforeYesSearchesAgain) {
    for (const char* when : {"confirmation", "chooser"}) {
        FlowRun r = run_flow("FlowOnBus.ReplugBeforeYes", {}, {std::string("KR2_WHEN=") + when});
        ASSERT_EQ(r.status, 0) << when << "\n" << r.output;
        EXPECT_EQ(r.report, "ok") << when;
        EXPECT_EQ(count_lines(r.trace, "ENTER_UPDATE"), 0u) << when;
    }
}

TEST(Flow, NoReturnEndsOnAnErrorScreen) {
    FlowRun r = run_flow("FlowOnBus.NoReturn", {"--no-return"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
}

TEST(Flow, RestartAfterTheUpdateIsConfirmed) {
    struct Case {
        const char* fault;
        const char* headline;
        const char* expect;
    } cases[] = {
        {"ignore", "Update failed!", "The KR2 did not accept the image and stays in update mode: choose the image again."},
        {"stall", "Update not confirmed",
         "The whole image was written, but the request to finish the update failed (LIBUSB_ERROR_PIPE)."},
        {"leave", "Update not confirmed", "The KR2 did not come back: unplug it and plug it in again."},
    };
    for (const Case& c : cases) {
        FlowRun r = run_flow("FlowOnBus.RestartConfirmation", {"--finish-fault", c.fault},
                             {std::string("KR2_EXPECT=") + c.expect, std::string("KR2_HEADLINE=") + c.headline});
        ASSERT_EQ(r.status, 0) << c.fault << "\n" << r.output;
        EXPECT_EQ(r.report, "ok") << c.fault;
        EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 1u) << c.fault;
    }
}

TEST(Flow, ClaimEndingAfterTheFlowMovedOnIsReleased) {
    FlowRun r = run_flow("FlowOnBus.ClaimEndingAfterTheFlowMovedOnIsReleased", {});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report, "ok");
    EXPECT_EQ(count_lines(r.trace, "CLAIM interface=0 -> busy"), 0u);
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
