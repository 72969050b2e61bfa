// The update flow: the eight-state machine that finds the KR2, checks the chosen upgrade
// image, switches the device into its update mode, hands the download to the worker thread,
// sends the finish-update request and checks that the KR2 restarted. It draws nothing, asks
// nothing and shows no message box: the two front ends (the window's screens and the command
// line) call the functions below and read where the update stands with flow_status. Every
// platform service is reached through the AppContext a function is given.
#pragma once

#include "kr2_dfu.h"
#include "kr2_texts.h"
#include "platforms/src/halvo_platform.h"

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
// Seconds the flow waits for the KR2 to come back in update mode after the enter-update
// request, and in normal mode after the finish-update request.
#define KR2_UPDATE_MODE_WAIT 30.0f
#define KR2_RESTART_WAIT 30.0f
// Frame times outside these bounds (a stall, a suspended machine, a zero) are clamped before
// any timer sees them.
#define KR2_MAX_STEP_SECONDS 0.1f
#define KR2_MIN_STEP_SECONDS 0.001f
// Downloads that may run at once (one per KR2, each flow on its own worker); a signal stops
// every one of them.
#define KR2_MAX_DOWNLOADS_AT_ONCE 30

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
    RestartCheck_FinishFailed, // the finish-update request failed on the wire
};

struct UpdateFlow {
    MemoryArena* arena;               // the path and image buffers come from here
    u32 state;                        // UpdateState
    f32 timer;                        // seconds, states 1 and 4 and the restart check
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
    UsbTask task;                     // the device work running on the worker, one at a time
    u32 claimTried;                   // a claim was tried since the wait for update mode began
    u64 waitStartMs;                  // the clock when the wait for update mode or the restart began
    u32 restart;                      // RestartCheck
    u32 restartSeenInUpdateMode;      // the last search found the KR2 still in update mode
    u32 errorStep;                    // Kr2Text of the error's next step, or Text_Count for none
    u32 errorCanReturn;               // the error offers "Okay" back to searching
    u32 errorCause;                   // FlowCause of the error
    u32 deviceIndex;                  // which of several KR2s the found screen shows
    u32 deviceCount;                  // KR2s on the bus at the last search
    DfuPort port;                     // the KR2 the update is for, followed through its restarts
    u32 claimBusy;                    // claims for the restart request refused with EBUSY in a row
    u32 descriptorMissing;            // searches in a row that found a KR2 without its descriptor
    i32 finishResult;                 // the finish-update request's result
    u32 stopSignal;                   // the signal that stopped the download (FlowCause_Stopped)
    u32 logGroup;                     // the log group of its lines (GLOBAL unless set)
};

// ---------------------------------------------------------------- where the update stands

enum FlowStanding : u32 {
    FlowStanding_Searching,   // no KR2 yet
    FlowStanding_Found,       // a KR2 is there (or is being confirmed); nothing is sent to it yet
    FlowStanding_Running,     // the restart request, the wait for update mode or the download
    FlowStanding_Restarting,  // the download succeeded; the KR2's restart is awaited
    FlowStanding_Succeeded,   // the KR2 restarted with the new firmware
    FlowStanding_Failed,      // the update failed or cannot go on: see the cause
};

// Why an update failed.
enum FlowCause : u32 {
    FlowCause_None,
    FlowCause_Refused,            // a block or the end was refused DFU_MAX_BLOCK_TRIES times
    FlowCause_NotAnswering,       // the KR2 stopped answering during the download
    FlowCause_Gone,               // the KR2 left the bus during the download
    FlowCause_NoUpdateMode,       // it did not come back in update mode
    FlowCause_ClaimFailed,        // its update-mode interface could not be claimed
    FlowCause_TransferSizeZero,   // it came back unable to take a block
    FlowCause_RestartInUpdateMode,  // after the download it came back (or stayed) in update mode
    FlowCause_RestartNotBack,     // after the download it did not come back
    FlowCause_NotIdle,            // it could not be made ready for the download
    FlowCause_Stopped,            // a signal stopped the download; it was aborted
    FlowCause_FinishFailed,       // the finish-update request failed on the wire
    FlowCause_NoDescriptor,       // a KR2 without a DFU functional descriptor
};

struct FlowStatus {
    u32 standing;      // FlowStanding
    u32 cause;         // FlowCause, for FlowStanding_Failed
    u32 state;         // UpdateState: which screen the window shows
    b32 deviceBusy;    // device work (the last release among it) still runs on the worker
    b32 downloading;   // blocks are being written: quitting now can leave the KR2 unusable
    b32 imageSent;     // the download has ended with the whole image taken by the KR2
    b32 accessDenied;  // the KR2 is there, but this user may not open it
    b32 canReturn;     // "Okay" goes back to searching
    b32 claimBusy;     // the KR2 is in use by another program or driver; the flow keeps trying
    u32 headline;      // Kr2Text of the outcome's first line (Finished and Error), else Text_Count
};

FlowStatus flow_status(const UpdateFlow* flow);

// ---------------------------------------------------------------- life and steps

enum FlowCreateResult : u32 {
    FlowCreate_Ok,
    FlowCreate_NoUsbLibrary,  // libusb_init failed: Text_NoUsbLibrary is the front end's to show
};

// Zeroes the flow, takes its path buffer from arena (which the flow keeps for the image
// buffer) and initialises the USB library.
FlowCreateResult flow_create(UpdateFlow* flow, MemoryArena* arena);

// The log group of the flow's lines and of its device work (the download's included), so that
// the lines of several flows at once say which KR2 each is about.
void flow_set_log_group(UpdateFlow* flow, u32 group);

// A frame time clamped to what the flow's timers take.
f32 flow_step_seconds(f32 seconds);

// One step of the state machine; seconds is the time since the last step (clamped here).
void flow_step(UpdateFlow* flow, AppContext* context, f32 seconds);

// Signals. SIGPIPE is ignored (a reader of the output that went away is no reason to leave a
// KR2 half written). SIGINT, SIGTERM and SIGHUP end the program at once, as by default, except
// while a download runs: then every running download's job finishes the block in flight,
// aborts the download and releases its KR2, and flow_stop_signal tells the front end to end.
// A download that starts after such a signal stops before its first block.
void flow_catch_signals();
// The signal that asked the program to end during a download; 0 for none.
i32 flow_stop_signal();

// At the end of the run: the devices and the USB library. While the download job runs it
// owns the device, so nothing is released (the process exit ends both); device work still
// running gets at most a second to end.
void flow_release(UpdateFlow* flow, AppContext* context);

// ---------------------------------------------------------------- transitions

enum ImageCheck : u32 {
    ImageCheck_Accepted,
    ImageCheck_Rejected,    // message holds the reason, fileRejected = 1
    ImageCheck_Unreadable,  // nothing changed; the front end says Text_Unreadable with the path
};
// Found: a path was chosen. Runs the image check and moves on to the confirmation on success.
// A path of more than 1023 bytes or with a NUL byte is refused as it is (never cut or ended
// early, which would name another file).
ImageCheck flow_choose_file(UpdateFlow* flow, AppContext* context, String path);
// Found: files dropped on the window (the lines of a text/uri-list, or plain paths). The first
// local file among them is checked as a chosen path; without one, the drop is rejected.
// Returns the check's outcome, with the chosen path in out (decoded; empty when none).
ImageCheck flow_take_drop(UpdateFlow* flow, AppContext* context, u32 count, const String* lines, Buffer scratch,
                          String* out);
// Confirm: "Yes" (true) prepares the update, "No" goes back to the found screen.
void flow_confirm(UpdateFlow* flow, bool yes);
// Finished, or a failure that offers it: "Okay" returns to searching.
void flow_acknowledge(UpdateFlow* flow);
// Found, with several KR2s on the bus: the next one.
void flow_next_device(UpdateFlow* flow);

// The choice of a KR2 before a search has run (the command line): the only one on the bus, or
// the one at BUS:ADDRESS when byAddress. On DevicePick_Ok the flow is found on it and it
// opens; count tells how many KR2s are on the bus and openResult what libusb_open said.
enum DevicePick : u32 {
    DevicePick_Ok,
    DevicePick_None,          // no KR2 on the bus
    DevicePick_NotAtAddress,  // none at the address asked for
    DevicePick_Several,       // more than one, and none named
    DevicePick_CannotOpen,    // there, but libusb_open failed
    DevicePick_NoDescriptor,  // there, but without a DFU functional descriptor
};
struct DeviceChoice {
    u32 pick;  // DevicePick
    u32 count;
    i32 openResult;
};
DeviceChoice flow_pick_device(UpdateFlow* flow, bool byAddress, u16 busNumber, u16 deviceAddress);

// ---------------------------------------------------------------- what the front ends show

// The KR2 the flow works with (in its normal mode as found), and the download.
const DfuDevice* flow_device(const UpdateFlow* flow);
const DownloadJob* flow_job(const UpdateFlow* flow);
// The block being sent and the share done, 0..1.
u32 flow_current_block(const UpdateFlow* flow);
f32 flow_progress(const UpdateFlow* flow);
// When the search for the KR2 in update mode starts: its detach time-out plus 2 s.
f32 flow_update_mode_search_start(const UpdateFlow* flow);

// The error text for a failed claim of the update-mode interface.
String flow_claim_failure_message(Buffer buffer, i32 result);
// "Block B of N (P %)" while blocks go out; the refusal and the try while one is retried.
String flow_progress_text(const UpdateFlow* flow, Buffer buffer);
// Why the update failed (empty when it did not), and what to do next (null when nothing is
// to be said).
String flow_failure_cause(const UpdateFlow* flow, Buffer buffer);
const char* flow_next_step(const UpdateFlow* flow);
// What is known of the restart after a successful download.
const char* flow_restart_text(const UpdateFlow* flow);
