// Rules of the update flow that need no device: the clamped frame time that drives its timers,
// the error a refused claim ends in, and what the flow reports of a download's outcome.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "harness/app_harness.h"
#include "platforms/src/linux_platform_api.h"

namespace {

std::string text_of(String s) { return std::string((const char*)s.data, s.size); }

// The wait for update mode adds the clamped frame time to its timer: a 5 s frame (a stall,
// a suspended machine) counts 0.1 s, a 0 s frame 0.001 s.
TEST(FlowRules, FrameTimeIsClampedBeforeTheTimersSeeIt) {
    AppHarness h;
    h.init();
    h.frame();
    UpdateFlow* app = h.flow();
    ASSERT_NE(app, nullptr);
    app->state = UpdateState_WaitForUpdateMode;
    app->normalDevice.functional.wDetachTimeOut = 60000;  // the search would start only after 62 s
    app->timer = 0.0f;
    app->waitStartMs = h.context.platform.milliseconds();
    struct Case {
        f32 frameTime, clamped, timer;
    } cases[] = {{5.0f, 0.1f, 0.1f}, {0.0f, 0.001f, 0.101f}, {0.05f, 0.05f, 0.151f}, {-1e-3f, 0.001f, 0.152f}};
    for (const Case& c : cases) {
        h.input.frameTime = c.frameTime;
        h.input.requests = 0;
        app_frame(&h.context, &h.input, &h.commands);
        EXPECT_FLOAT_EQ(h.input.frameTime, c.clamped) << c.frameTime;
        EXPECT_NEAR(app->timer, c.timer, 1e-6f) << c.frameTime;
        EXPECT_EQ(app->state, (u32)UpdateState_WaitForUpdateMode);
    }
    h.quit();
}

// Frames of an unfocused window come 5 a second and count 0.1 s each: the wait for update
// mode also ends by the clock, 30 s after it began, with the error screen and its next step.
TEST(FlowRules, WaitForUpdateModeEndsByTheClockToo) {
    AppHarness h;
    h.init();
    h.frame();
    UpdateFlow* app = h.flow();
    ASSERT_NE(app, nullptr);
    app->state = UpdateState_WaitForUpdateMode;
    app->normalDevice.functional.wDetachTimeOut = 27000;  // no search before 29 s of frame time
    app->timer = 0.0f;
    app->claimTried = 0;
    app->waitStartMs = h.context.platform.milliseconds() - 29500;
    h.frame(0.1f);
    EXPECT_EQ(app->state, (u32)UpdateState_WaitForUpdateMode);
    app->waitStartMs = h.context.platform.milliseconds() - 30500;
    h.frame(0.1f);
    ASSERT_EQ(app->state, (u32)UpdateState_Error);
    EXPECT_EQ(text_of(app->message), "The KR2 did not switch to update mode.");
    EXPECT_STREQ(flow_next_step(app), "Unplug it, plug it in again, then choose the image again.");
    EXPECT_EQ(app->errorCanReturn, 1u);
    h.quit();
}

// A KR2 already in update mode goes straight to the wait: its clock starts then, not at an
// earlier update's wait, so the wait does not end at once with the error screen.
TEST(FlowRules, WaitOfADeviceAlreadyInUpdateModeStartsItsClock) {
    AppHarness h;
    h.init();
    h.frame();
    UpdateFlow* app = h.flow();
    ASSERT_NE(app, nullptr);
    // As on the confirmation screen: the first search (on an empty bus) has ended and no task runs.
    while (app->task.pending && !__atomic_load_n(&app->task.done, __ATOMIC_ACQUIRE)) usleep(1000);
    app->task.pending = 0;
    app->state = UpdateState_Preparing;
    app->normalDevice.interfaceProtocol = DFU_PROTOCOL_DFU_MODE;
    app->normalDevice.functional.wDetachTimeOut = 1000;
    app->waitStartMs = 0;  // long ago
    for (int i = 0; i < 5; ++i) {
        h.frame(0.1f);
        EXPECT_EQ(app->state, (u32)UpdateState_WaitForUpdateMode) << "frame " << i << ": " << text_of(app->message);
    }
    h.quit();
}

// A claim of the update-mode interface that keeps failing: the 1201st failure of the run ends
// the flow with the text for the claim's result, and only quitting leaves it; the 1200th does
// not. The claim's result arrives as the worker leaves it.
TEST(FlowRules, TheLastFailedClaimEndsTheFlowWithItsReason) {
    struct Case {
        i32 result;
        const char* text;
    } cases[] = {
        {LIBUSB_ERROR_BUSY, "Another program or driver has claimed the interface"},
        {LIBUSB_ERROR_NOT_FOUND, "The requested interface does not exist"},
        {LIBUSB_ERROR_NO_DEVICE, "The device has been disconnected"},
        {LIBUSB_ERROR_ACCESS, "Access denied"},
        {-7, "Unknown error code: -7"},
        {-99, "Unknown error code: -99"},
    };
    AppContext context = {};
    linux_fill_platform_api(&context.platform);
    for (const Case& c : cases) {
        static UpdateFlow flow;
        memset(&flow, 0, sizeof(flow));
        flow.state = UpdateState_WaitForUpdateMode;
        flow.waitStartMs = context.platform.milliseconds();
        flow.updateDevice.transferSize = 1024;
        flow.updateDevice.interfaceProtocol = DFU_PROTOCOL_DFU_MODE;
        flow.claimFailures = KR2_MAX_CLAIM_FAILURES - 2;
        for (u32 failure = KR2_MAX_CLAIM_FAILURES - 1; failure <= KR2_MAX_CLAIM_FAILURES; ++failure) {
            flow.task = UsbTask{};
            flow.task.kind = UsbTask_Claim;
            flow.task.device = &flow.updateDevice;
            flow.task.byPort = 1;
            flow.task.present = 1;
            flow.task.found = 1;
            flow.task.openResult = 0;
            flow.task.claimResult = c.result;
            flow.task.requestResult = USB_TASK_NOT_ATTEMPTED;
            flow.task.pending = 1;
            flow.task.done = 1;
            flow_step(&flow, &context, 0.1f);
            ASSERT_EQ(flow.claimFailures, failure);
        }
        u8 buffer[KR2_MESSAGE_BUFFER_SIZE];
        FlowStatus status = flow_status(&flow);
        EXPECT_EQ(status.standing, (u32)FlowStanding_Failed) << c.result;
        EXPECT_EQ(status.cause, (u32)FlowCause_ClaimFailed) << c.result;
        EXPECT_FALSE(status.canReturn) << c.result;
        EXPECT_EQ(text_of(flow_failure_cause(&flow, BUFFER(buffer))), c.text) << c.result;
        EXPECT_EQ(flow_next_step(&flow), nullptr);
        flow_acknowledge(&flow);
        EXPECT_EQ(flow.state, (u32)UpdateState_Error) << "only quitting leaves this error";
    }
}

// What the flow reports of a download, from the job's fields as the worker leaves them: the
// line under the bar while it runs, and once it has ended where the update stands, why, and
// what to do next.
TEST(FlowRules, DownloadProgressAndOutcome) {
    static UpdateFlow flow;
    memset(&flow, 0, sizeof(flow));
    u8 buffer[KR2_MESSAGE_BUFFER_SIZE];
    DownloadJob* job = &flow.job;
    job->blockCount = 256;
    flow.state = UpdateState_Downloading;

    job->currentBlock = 0;
    EXPECT_EQ(text_of(flow_progress_text(&flow, BUFFER(buffer))), "Block 0 of 256 (0 %)");
    EXPECT_FLOAT_EQ(flow_progress(&flow), 0.0f);
    job->currentBlock = 255;
    EXPECT_EQ(text_of(flow_progress_text(&flow, BUFFER(buffer))), "Block 255 of 256 (99 %)");
    job->currentBlock = 300;  // past the end: the bar stays full
    EXPECT_FLOAT_EQ(flow_progress(&flow), 1.0f);
    job->currentBlock = 7, job->refusedTry = 3, job->refusedStatus = 5, job->refusedState = 4;
    EXPECT_EQ(text_of(flow_progress_text(&flow, BUFFER(buffer))),
              "Block 7 refused (Check Erased Error in DFU Download Busy), try 3 of 20");
    job->refusedStatus = 16, job->refusedState = 11;
    EXPECT_EQ(text_of(flow_progress_text(&flow, BUFFER(buffer))), "Block 7 refused (Unknown Status in Unknown State), try 3 of 20");
    EXPECT_EQ(flow_status(&flow).standing, (u32)FlowStanding_Running);
    EXPECT_TRUE(flow_status(&flow).downloading);

    struct Case {
        u32 failure, atEnd, block;
        FlowCause cause;
        const char* text;
        const char* step;
    } cases[] = {
        {DownloadFailure_Refused, 0, 5, FlowCause_Refused, "Block 5 refused 20 times: Write Error in state DFU Error",
         "The KR2 stays in update mode: choose the image again to update it."},
        {DownloadFailure_Refused, 1, 255, FlowCause_Refused,
         "The whole image was sent, but its end was refused 20 times (Write Error in state DFU Error); the download was "
         "aborted.",
         "The KR2 stays in update mode: choose the image again to update it."},
        {DownloadFailure_NotAnswering, 0, 10, FlowCause_NotAnswering, "The KR2 stopped answering at block 10.",
         "Unplug the KR2, plug it in again, then choose the image again."},
        {DownloadFailure_NotAnswering, 1, 255, FlowCause_NotAnswering,
         "The KR2 stopped answering at the end of the download.",
         "Unplug the KR2, plug it in again, then choose the image again."},
        {DownloadFailure_Gone, 0, 10, FlowCause_Gone, "The KR2 was unplugged at block 10.",
         "Plug the KR2 in again and choose the image again."},
        {DownloadFailure_Gone, 1, 255, FlowCause_Gone, "The KR2 was unplugged at the end of the download.",
         "Plug the KR2 in again and choose the image again."},
        {DownloadFailure_NotIdle, 0, 0, FlowCause_NotIdle,
         "The KR2 was not ready for the download (Write Error in state DFU Error).",
         "Unplug the KR2, plug it in again, then choose the image again."},
    };
    flow.state = UpdateState_Finished;
    job->done = 1, job->success = 0;
    job->refusedStatus = 3, job->refusedState = 10;
    for (const Case& c : cases) {
        job->failure = c.failure, job->failedAtEnd = c.atEnd, job->currentBlock = c.block;
        FlowStatus status = flow_status(&flow);
        EXPECT_EQ(status.standing, (u32)FlowStanding_Failed) << c.text;
        EXPECT_EQ(status.cause, (u32)c.cause) << c.text;
        EXPECT_FALSE(status.imageSent);
        EXPECT_TRUE(status.canReturn);
        EXPECT_EQ(status.headline, (u32)Text_Failed) << c.text;
        EXPECT_EQ(text_of(flow_failure_cause(&flow, BUFFER(buffer))), c.text);
        EXPECT_STREQ(flow_next_step(&flow), c.step);
    }

    // A whole image: the restart decides. "Update successful" is the headline of the KR2 back
    // in normal mode alone; until then the image is only written, and a restart that went
    // wrong says why.
    struct Restart {
        RestartCheck check;
        FlowStanding standing;
        FlowCause cause;
        Kr2Text headline;
        const char* text;
        const char* failure;  // the cause shown under the headline
    } restarts[] = {
        {RestartCheck_Sending, FlowStanding_Restarting, FlowCause_None, Text_ImageWritten,
         "Waiting for the KR2 to restart...", ""},
        {RestartCheck_Waiting, FlowStanding_Restarting, FlowCause_None, Text_ImageWritten,
         "Waiting for the KR2 to restart...", ""},
        {RestartCheck_Restarted, FlowStanding_Succeeded, FlowCause_None, Text_Succeeded,
         "The KR2 restarted with the new firmware.", ""},
        {RestartCheck_InUpdateMode, FlowStanding_Failed, FlowCause_RestartInUpdateMode, Text_Failed,
         "The KR2 did not accept the image and stays in update mode: choose the image again.",
         "The KR2 did not accept the image and stays in update mode: choose the image again."},
        {RestartCheck_NotBack, FlowStanding_Failed, FlowCause_RestartNotBack, Text_NotConfirmed,
         "The KR2 did not come back: unplug it and plug it in again.",
         "The KR2 did not come back: unplug it and plug it in again."},
    };
    job->success = 1, job->failure = DownloadFailure_None;
    for (const Restart& r : restarts) {
        flow.restart = r.check;
        FlowStatus status = flow_status(&flow);
        EXPECT_EQ(status.standing, (u32)r.standing) << r.text;
        EXPECT_EQ(status.cause, (u32)r.cause) << r.text;
        EXPECT_EQ(status.headline, (u32)r.headline) << r.text;
        EXPECT_TRUE(status.imageSent);
        EXPECT_STREQ(flow_restart_text(&flow), r.text);
        EXPECT_EQ(text_of(flow_failure_cause(&flow, BUFFER(buffer))), r.failure);
        EXPECT_EQ(flow_next_step(&flow), nullptr);
    }
    // The finish request failing on the wire: the image is written, the restart unknown.
    flow.restart = RestartCheck_FinishFailed;
    flow.finishResult = LIBUSB_ERROR_PIPE;
    FlowStatus status = flow_status(&flow);
    EXPECT_EQ(status.cause, (u32)FlowCause_FinishFailed);
    EXPECT_EQ(status.headline, (u32)Text_NotConfirmed);
    EXPECT_EQ(text_of(flow_failure_cause(&flow, BUFFER(buffer))),
              "The whole image was written, but the request to finish the update failed (LIBUSB_ERROR_PIPE).");
    EXPECT_STREQ(flow_next_step(&flow), kr2_text(Text_StepFinishFailed));

    // A signal during the download: stopped, whether the job stopped at a block or had none
    // left (then the finish request is not sent either); never an image counted as sent.
    flow.restart = RestartCheck_None;
    flow.stopSignal = SIGTERM;
    struct Stop {
        u32 success, failure;
        const char* text;
    } stops[] = {
        {0, DownloadFailure_Stopped, "Stopped by SIGTERM at block 5 of 256: the download was aborted and the KR2 released."},
        {1, DownloadFailure_None,
         "Stopped by SIGTERM as the last block was written: the KR2 was released without the request to finish the "
         "update."},
    };
    job->blockCount = 256, job->currentBlock = 5;
    for (const Stop& c : stops) {
        job->success = c.success, job->failure = c.failure;
        FlowStatus stopped = flow_status(&flow);
        EXPECT_EQ(stopped.standing, (u32)FlowStanding_Failed) << c.text;
        EXPECT_EQ(stopped.cause, (u32)FlowCause_Stopped) << c.text;
        EXPECT_EQ(stopped.headline, (u32)Text_Stopped) << c.text;
        EXPECT_FALSE(stopped.imageSent) << c.text;
        EXPECT_EQ(text_of(flow_failure_cause(&flow, BUFFER(buffer))), c.text);
        EXPECT_STREQ(flow_next_step(&flow), kr2_text(Text_StepStopped));
    }
    flow.stopSignal = 0;
}

}  // namespace
