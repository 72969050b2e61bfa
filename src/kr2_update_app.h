// The application proper: app_frame, the persistent UpdateAppState and the eight-state update
// flow that finds the KR2, checks the chosen upgrade image, switches the device into its
// update mode, hands the download to the worker thread and shows the outcome.
#pragma once

#include "kr2_dfu.h"
#include "kr2_screens.h"
#include "platforms/src/halvo_input.h"
#include "platforms/src/halvo_platform.h"
#include "platforms/src/simple_renderer.h"

#define KR2_UPGRADE_IMAGE_SIZE 262144
#define KR2_UPGRADE_NAME_PREFIX "kr2_upgrade_"
#define KR2_UPGRADE_START_BYTES 0x00FF8A7Bu  // 7B 8A FF 00, read little-endian
#define KR2_PATH_BUFFER_SIZE 1025
#define KR2_MESSAGE_BUFFER_SIZE 1024
#define KR2_REASON_BUFFER_SIZE 128
#define KR2_PATH_MAX (KR2_PATH_BUFFER_SIZE - 2)  // 1023 bytes of path text
// The 1201st failed claim of the run ends the flow on the error screen.
#define KR2_MAX_CLAIM_FAILURES 1201
#define KR2_PRESENCE_TEST_PERIOD 0.3f
// A quit requested while blocks are being written only shows a note; a second request within
// this time quits anyway.
#define KR2_QUIT_NOTE_MS 5000
// Seconds of frame time the flow waits for the KR2 to come back in update mode after the
// enter-update request, and in normal mode after the finish-update request.
#define KR2_UPDATE_MODE_WAIT 30.0f
#define KR2_RESTART_WAIT 30.0f

enum UpdateState : u32 {
    UpdateState_Searching = 0,
    UpdateState_Found = 1,
    UpdateState_Confirm = 2,
    UpdateState_Preparing = 3,
    UpdateState_WaitForUpdateMode = 4,
    UpdateState_Downloading = 5,
    UpdateState_Finished = 6,
    UpdateState_Error = 7,
};

// After a successful download: did the KR2 restart with the new firmware?
enum RestartCheck : u32 {
    RestartCheck_None = 0,     // nothing to confirm (the download failed)
    RestartCheck_Sending,      // the finish-update request is on its way
    RestartCheck_Waiting,      // looking for the KR2 in normal mode
    RestartCheck_Restarted,    // back in normal mode
    RestartCheck_InUpdateMode, // back (or still) in update mode: the image was not taken
    RestartCheck_NotBack,      // not on the bus
};

struct UpdateAppState {
    MemoryArena persistentArena;      // the record is its first allocation
    MemoryArena transientArena;       // rolled back at the start of every frame
    TemporaryMemory transientMemory;
    f32 fontDpi;                      // the pair the font was last built for
    f32 fontUiScale;
    AppScreens screens;               // render set-up, GUI state, file selection
    u32 menuResult;                   // not read by the flow
    u32 state;                        // UpdateState
    f32 timer;                        // seconds, states 1 and 4
    DfuDevice normalDevice;
    DfuDevice updateDevice;
    DownloadJob job;                  // its image fields hold the chosen file
    u32 claimFailures;                // never reset during the run
    u32 fileRejected;
    String path;                      // over a 1025-byte buffer, always NUL-terminated
    String message;                   // over messageBuffer: rejection or error text
    u8 messageBuffer[KR2_MESSAGE_BUFFER_SIZE];
    String reason;                    // over reasonBuffer: under a rejection, what the check wants
    u8 reasonBuffer[KR2_REASON_BUFFER_SIZE];
    u8* imageBuffer;                  // one KR2_UPGRADE_IMAGE_SIZE buffer reused for every choice
    u32 accessDenied;                 // the KR2 is there, but this user may not open it
    u32 quitNoteShown;                // a quit during the download was held back; the note shows
    u64 quitNoteSince;                // platform milliseconds of that request
    UsbTask task;                     // the device work running on the worker, one at a time
    u32 claimTried;                   // a claim was tried since the wait for update mode began
    u64 waitStartMs;                  // the clock when the wait for update mode or the restart began
    u32 restart;                      // RestartCheck
    u32 restartSeenInUpdateMode;      // the last search found the KR2 still in update mode
    const char* errorStep;            // the error screen's next step, or null
    u32 errorCanReturn;               // the error screen offers "Okay" back to searching
    u32 deviceIndex;                  // which of several KR2s the found screen shows
    u32 deviceCount;                  // KR2s on the bus at the last search
};

static_assert(sizeof(UpdateAppState) < MEGABYTES(1) - 4096, "the record lives in its arena's first 1 MiB block");

// The application's frame function, called by the platform once per frame.
void app_frame(AppContext* context, AppInput* input, RenderCommands* commands);

// The flow without a window, for the command line: the record and the USB library (null when
// the memory could not be had), one step of the state machine with dt in seconds, and the
// release of the devices and of libusb at the end.
UpdateAppState* app_create_state(AppContext* context);
void app_flow_step(UpdateAppState* app, AppContext* context, f32 dt);
void app_release_usb(UpdateAppState* app);

// Formats the error text and shows the error screen, which only quitting leaves.
void app_set_error(UpdateAppState* app, const char* format, ...);
// The error screen with a next step and "Okay", which goes back to searching.
void app_set_error_with_step(UpdateAppState* app, const char* step, const char* format, ...);
// The error text for a failed claim of the update-mode interface.
String app_claim_failure_message(Buffer buffer, i32 result);

// Texts of the downloading and finished screens.
// "Block B of N (P %)" while blocks go out; the refusal and the try while one is retried.
String app_progress_text(UpdateAppState* app, Buffer buffer);
// Why the download failed, and what to do next.
String app_failure_cause(UpdateAppState* app, Buffer buffer);
const char* app_failure_next_step(UpdateAppState* app);
// What is known of the restart after a successful download.
const char* app_restart_text(UpdateAppState* app);

// Transitions made by the screens.
enum ImageCheck : u32 {
    ImageCheck_Accepted,
    ImageCheck_Rejected,    // message holds the reason, fileRejected = 1
    ImageCheck_Unreadable,  // the warning box was shown; nothing else changed
};
// Found: a path was chosen. Runs the image check and moves on to the confirmation on success.
// A path of more than 1023 bytes or with a NUL byte is refused as it is (never cut or ended
// early, which would name another file).
ImageCheck app_choose_file(UpdateAppState* app, String path);
// Found: files dropped on the window (the lines of a text/uri-list, or plain paths). The first
// local file among them is checked as a chosen path; without one, the drop is rejected.
// Returns the check's outcome, with the chosen path in out (decoded; empty when none).
ImageCheck app_take_drop(UpdateAppState* app, u32 count, const String* lines, Buffer scratch, String* out);
// Confirm: "Yes" (true) prepares the update, "No" goes back to the found screen.
void app_confirm(UpdateAppState* app, bool yes);
// Finished, or an error screen that offers it: "Okay" returns to searching.
void app_acknowledge_result(UpdateAppState* app);
// Found, with several KR2s on the bus: show the next one.
void app_next_device(UpdateAppState* app);
