// Rules of the update flow that need no device: the clamped frame time that drives its timers,
// the texts of a refused claim, and the texts the download and finished screens are made of.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "harness/app_harness.h"

namespace {

std::string text_of(String s) { return std::string((const char*)s.data, s.size); }

// The wait for update mode adds the clamped frame time to its timer: a 5 s frame (a stall,
// a suspended machine) counts 0.1 s, a 0 s frame 0.001 s.
TEST(FlowRules, FrameTimeIsClampedBeforeTheTimersSeeIt) {
    AppHarness h;
    h.init();
    h.frame();
    UpdateAppState* app = h.app();
    ASSERT_NE(app, nullptr);
    app->state = UpdateState_WaitForUpdateMode;
    app->normalDevice.functional.wDetachTimeOut = 60000;  // the search would start only after 62 s
    app->timer = 0.0f;
    app->waitStartMs = g_platform.milliseconds();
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
    UpdateAppState* app = h.app();
    ASSERT_NE(app, nullptr);
    app->state = UpdateState_WaitForUpdateMode;
    app->normalDevice.functional.wDetachTimeOut = 27000;  // no search before 29 s of frame time
    app->timer = 0.0f;
    app->claimTried = 0;
    app->waitStartMs = g_platform.milliseconds() - 29500;
    h.frame(0.1f);
    EXPECT_EQ(app->state, (u32)UpdateState_WaitForUpdateMode);
    app->waitStartMs = g_platform.milliseconds() - 30500;
    h.frame(0.1f);
    ASSERT_EQ(app->state, (u32)UpdateState_Error);
    EXPECT_EQ(text_of(app->message), "The KR2 did not restart in update mode.");
    EXPECT_STREQ(app->errorStep, "Unplug it, plug it in again, then choose the image again.");
    EXPECT_EQ(app->errorCanReturn, 1u);
    h.quit();
}

TEST(FlowRules, ClaimFailureTexts) {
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
    for (const Case& c : cases) {
        u8 buffer[KR2_MESSAGE_BUFFER_SIZE];
        EXPECT_EQ(text_of(app_claim_failure_message(BUFFER(buffer), c.result)), c.text) << c.result;
    }
}

// What the screens say about a download, from the job's fields as the worker leaves them.
TEST(FlowRules, DownloadAndFailureTexts) {
    static UpdateAppState app;
    memset(&app, 0, sizeof(app));
    u8 buffer[KR2_MESSAGE_BUFFER_SIZE];
    DownloadJob* job = &app.job;
    job->blockCount = 256;

    job->currentBlock = 0;
    EXPECT_EQ(text_of(app_progress_text(&app, BUFFER(buffer))), "Block 0 of 256 (0 %)");
    job->currentBlock = 255;
    EXPECT_EQ(text_of(app_progress_text(&app, BUFFER(buffer))), "Block 255 of 256 (99 %)");
    job->currentBlock = 7, job->refusedTry = 3, job->refusedStatus = 5, job->refusedState = 4;
    EXPECT_EQ(text_of(app_progress_text(&app, BUFFER(buffer))),
              "Block 7 refused (Check Erased Error in DFU Download Busy), try 3 of 20");
    job->refusedStatus = 16, job->refusedState = 11;
    EXPECT_EQ(text_of(app_progress_text(&app, BUFFER(buffer))), "Block 7 refused (Unknown Status in Unknown State), try 3 of 20");

    struct Case {
        u32 failure, atEnd, block;
        const char* cause;
        const char* step;
    } cases[] = {
        {DownloadFailure_Refused, 0, 5, "Block 5 refused 20 times: Write Error in state DFU Error",
         "The KR2 stays in update mode: choose the image again to update it."},
        {DownloadFailure_Refused, 1, 255, "The end of the download was refused 20 times: Write Error in state DFU Error",
         "The KR2 stays in update mode: choose the image again to update it."},
        {DownloadFailure_NotAnswering, 0, 10, "The KR2 stopped answering at block 10.",
         "Unplug the KR2, plug it in again, then choose the image again."},
        {DownloadFailure_NotAnswering, 1, 255, "The KR2 stopped answering at the end of the download.",
         "Unplug the KR2, plug it in again, then choose the image again."},
        {DownloadFailure_Gone, 0, 10, "The KR2 was unplugged at block 10.",
         "Plug the KR2 in again and choose the image again."},
        {DownloadFailure_Gone, 1, 255, "The KR2 was unplugged at the end of the download.",
         "Plug the KR2 in again and choose the image again."},
    };
    job->refusedStatus = 3, job->refusedState = 10;
    for (const Case& c : cases) {
        job->failure = c.failure, job->failedAtEnd = c.atEnd, job->currentBlock = c.block;
        EXPECT_EQ(text_of(app_failure_cause(&app, BUFFER(buffer))), c.cause);
        EXPECT_STREQ(app_failure_next_step(&app), c.step);
    }
}

}  // namespace
