// The update flow: app_frame's order of work, the state machine table and the upgrade image
// check. Device work comes first each frame, then the screens describe the current state.
//
// Sections: @setup  @image  @states  @texts  @frame
#include "kr2_update_app.h"

#include <string.h>
#include <time.h>

#include "tarnel/src/halvo_log.h"

// ---------------------------------------------------------------- @setup

static void set_error_v(UpdateAppState* app, const char* step, bool canReturn, const char* format, va_list args) {
    String text = string_format_v(BUFFER(app->messageBuffer), format, args);
    app->message = String{text.size, app->messageBuffer};
    app->errorStep = step;
    app->errorCanReturn = canReturn ? 1 : 0;
    app->state = UpdateState_Error;
}

void app_set_error(UpdateAppState* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_error_v(app, nullptr, false, format, args);
    va_end(args);
}

void app_set_error_with_step(UpdateAppState* app, const char* step, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_error_v(app, step, true, format, args);
    va_end(args);
    LOG_ERROR(HALVO_LOG_GLOBAL_ID, "%S", app->message);
}

static void set_message(UpdateAppState* app, const char* text) {
    String result = string_format(BUFFER(app->messageBuffer), text);
    app->message = String{result.size, app->messageBuffer};
}

// The record lives at the start of its own persistent arena's first block.
UpdateAppState* app_create_state(AppContext* context) {
    MemoryBlock* block = context->platform.allocateMemory(MEGABYTES(1));
    if (!block) {
        context->platform.messageBox(MessageBoxKind_Fatal, "Could not allocate the application's memory");
        return nullptr;
    }
    UpdateAppState* app = (UpdateAppState*)block->base;
    memset(app, 0, sizeof(*app));
    block->used = sizeof(*app);
    app->persistentArena.currentBlock = block;

    arena_push_size(&app->transientArena, 1, ARENA_ALIGN(1));
    app->transientArena.currentBlock->used = 0;
    app->transientMemory = arena_begin_temporary(&app->transientArena);
    context->applicationState = app;

    if (libusb_init(nullptr) < 0) {
        context->platform.messageBox(MessageBoxKind_Fatal, "Could not initialize the USB library");
    }
    app->path = String{0, arena_push_size(&app->persistentArena, KR2_PATH_BUFFER_SIZE, ARENA_ALIGN(1))};
    app->message = String{0, app->messageBuffer};
    app->state = UpdateState_Searching;
    return app;
}

// First frame of the window: the record, then the font and the GUI.
static UpdateAppState* app_create(AppContext* context, RenderCommands* commands) {
    UpdateAppState* app = app_create_state(context);
    if (!app) return nullptr;
    app->fontDpi = commands->displayScale;
    app->fontUiScale = commands->uiScale;
    app_screens_init(app, context, commands);
    return app;
}

// ---------------------------------------------------------------- @image
// An upgrade image: a name beginning with "kr2_upgrade_", exactly 262144 bytes, and the
// start bytes 7B 8A FF 00. The file is opened and its size known before anything is read,
// so choosing a huge file by mistake costs nothing, and one buffer serves every choice.

// A rejection: the check's text and, on the line under it, what the check wants.
static ImageCheck reject(UpdateAppState* app, const char* text, const char* reasonFormat, ...) {
    app->fileRejected = 1;
    set_message(app, text);
    va_list args;
    va_start(args, reasonFormat);
    String reason = string_format_v(BUFFER(app->reasonBuffer), reasonFormat, args);
    va_end(args);
    app->reason = String{reason.size, app->reasonBuffer};
    return ImageCheck_Rejected;
}

#define KR2_NAME_REASON "The name must be kr2_upgrade_\xE2\x80\xA6.bin."

static ImageCheck unreadable(UpdateAppState* app, FileHandle* file) {
    if (file->descriptor >= 0) g_platform.closeFile(file);
    g_platform.messageBoxFormatted(MessageBoxKind_Warning, "Could not read the firmware file '%S'", app->path);
    return ImageCheck_Unreadable;
}

ImageCheck app_choose_file(UpdateAppState* app, String path) {
    // What the file services are given must be the whole path the user chose.
    if (path.size > KR2_PATH_MAX) {
        return reject(app, "The path of the chosen file is too long!",
                      "A path can have at most %u bytes; this one has %u.", (u32)KR2_PATH_MAX, path.size);
    }
    if (memchr(path.data, 0, path.size)) {
        return reject(app, "The path of the chosen file is not valid!", "It holds a NUL byte.");
    }
    memmove(app->path.data, path.data, path.size);
    app->path.data[path.size] = 0;
    app->path.size = path.size;

    FileHandle file = {};
    g_platform.openFile(&file, app->path.size, (const char*)app->path.data, FileOpenMode_Read);
    if (file.status != FileResult_Ok) return unreadable(app, &file);

    String separator = g_platform.pathSeparator.size ? g_platform.pathSeparator : STR("/");
    String name = {0, app->path.data + app->path.size};
    for (u32 i = app->path.size; i > 0; --i) {
        if (app->path.data[i - 1] == separator.data[0]) {
            name = String{app->path.size - i, app->path.data + i};
            break;
        }
    }
    u32 prefixLength = sizeof(KR2_UPGRADE_NAME_PREFIX) - 1;
    if (name.size < prefixLength || memcmp(name.data, KR2_UPGRADE_NAME_PREFIX, prefixLength) != 0) {
        g_platform.closeFile(&file);
        return reject(app, "File is not a KR2 upgrade image!", KR2_NAME_REASON);
    }
    if (file.size != KR2_UPGRADE_IMAGE_SIZE) {
        g_platform.closeFile(&file);
        return reject(app, "File size did not match an upgrade image!",
                      "The file has %llu bytes; an upgrade image has %u.", (unsigned long long)file.size,
                      (u32)KR2_UPGRADE_IMAGE_SIZE);
    }

    if (!app->imageBuffer) {
        app->imageBuffer = arena_push_size(&app->persistentArena, KR2_UPGRADE_IMAGE_SIZE, ARENA_ALIGN(64));
    }
    u64 got = 0;
    while (got < KR2_UPGRADE_IMAGE_SIZE) {
        u64 n = g_platform.readFromFile(&file, KR2_UPGRADE_IMAGE_SIZE - got, app->imageBuffer + got);
        if (n == 0) break;
        got += n;
    }
    // One more byte means the file grew after it was opened: not the file that was checked.
    u8 extra;
    bool grew = got == KR2_UPGRADE_IMAGE_SIZE && g_platform.readFromFile(&file, 1, &extra) != 0;
    if (got != KR2_UPGRADE_IMAGE_SIZE || grew) return unreadable(app, &file);
    g_platform.closeFile(&file);

    app->job.imageSize = KR2_UPGRADE_IMAGE_SIZE;
    app->job.imageData = app->imageBuffer;
    u32 start;
    memcpy(&start, app->imageBuffer, 4);
    if (start != KR2_UPGRADE_START_BYTES)
        return reject(app, "File start bytes invalid!", "The file does not begin like a KR2 upgrade image.");

    app->fileRejected = 0;
    app->state = UpdateState_Confirm;
    return ImageCheck_Accepted;
}

// A local file named by one dropped line: "file:///path" or "file://localhost/path" with its
// %XX escapes decoded (RFC 8089, RFC 3986), or a plain absolute path. False for anything else.
static bool dropped_file_path(String line, Buffer scratch, String* out) {
    String prefixes[] = {STR("file://localhost/"), STR("file:///"), STR("/")};
    u32 start = 0;
    bool uri = false;
    for (u32 i = 0; i < 3 && !start; ++i) {
        if (line.size >= prefixes[i].size && memcmp(line.data, prefixes[i].data, prefixes[i].size) == 0) {
            start = prefixes[i].size - 1;  // keep the slash that begins the path
            uri = i < 2;
        }
    }
    if (!start && !(line.size && line.data[0] == '/')) return false;
    u32 size = 0;
    for (u32 i = start; i < line.size; ++i) {
        u8 c = line.data[i];
        if (uri && c == '%' && i + 2 < line.size) {
            u32 value = 0;
            bool hex = true;
            for (u32 k = 1; k <= 2; ++k) {
                u8 d = line.data[i + k];
                u32 digit = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : 16;
                hex = hex && digit < 16;
                value = value * 16 + digit;
            }
            if (hex) {
                c = (u8)value;
                i += 2;
            }
        }
        if (size >= scratch.size) return false;
        scratch.data[size++] = c;
    }
    *out = String{size, scratch.data};
    return true;
}

ImageCheck app_take_drop(UpdateAppState* app, u32 count, const String* lines, Buffer scratch, String* out) {
    *out = String{0, scratch.data};
    for (u32 i = 0; i < count; ++i) {
        if (dropped_file_path(lines[i], scratch, out)) return app_choose_file(app, *out);
    }
    // A path longer than the scratch space is as much a file as any other: too long.
    for (u32 i = 0; i < count; ++i) {
        if (lines[i].size > scratch.size) return app_choose_file(app, lines[i]);
    }
    return reject(app, "File is not a KR2 upgrade image!", KR2_NAME_REASON);
}

void app_confirm(UpdateAppState* app, bool yes) {
    if (app->state != UpdateState_Confirm) return;
    app->state = yes ? UpdateState_Preparing : UpdateState_Found;
}

void app_acknowledge_result(UpdateAppState* app) {
    bool leave = app->state == UpdateState_Finished || (app->state == UpdateState_Error && app->errorCanReturn);
    if (!leave) return;
    app->state = UpdateState_Searching;
    app->restart = RestartCheck_None;
}

void app_next_device(UpdateAppState* app) {
    if (app->state != UpdateState_Found || app->deviceCount < 2) return;
    app->deviceIndex = (app->deviceIndex + 1) % app->deviceCount;
    app->state = UpdateState_Searching;
}

// ---------------------------------------------------------------- @states

String app_claim_failure_message(Buffer buffer, i32 result) {
    switch (result) {
        case LIBUSB_ERROR_BUSY: return string_format(buffer, "Another program or driver has claimed the interface");
        case LIBUSB_ERROR_NOT_FOUND: return string_format(buffer, "The requested interface does not exist");
        case LIBUSB_ERROR_NO_DEVICE: return string_format(buffer, "The device has been disconnected");
        case LIBUSB_ERROR_ACCESS: return string_format(buffer, "Access denied");
        default: return string_format(buffer, "Unknown error code: %d", result);
    }
}

// Device work on the worker: one task at a time, started by the state that needs it and
// taken by it once done.
static void task_start(UpdateAppState* app, AppContext* context, UsbTaskKind kind, DfuDevice* device,
                       bool sendRequest = true) {
    UsbTask* task = &app->task;
    task->kind = kind;
    task->device = device;
    task->sendRequest = sendRequest ? 1 : 0;
    // Among several KR2s a search for the found screen takes the picked one; the searches
    // after the restart request look for the one in update mode (the others are still in
    // their normal mode and must not be taken).
    task->deviceIndex = app->deviceIndex;
    task->updateModeOnly = app->deviceCount > 1 && (kind == UsbTask_Claim || app->state == UpdateState_Finished);
    task->done = 0;
    task->pending = 1;
    context->platform.addWork(context->lowPriorityQueue, usb_task_job, task);
}

static bool task_running(UpdateAppState* app) {
    return app->task.pending && !__atomic_load_n(&app->task.done, __ATOMIC_ACQUIRE);
}

// The finished task of this kind, taken once; null while none is finished. A finished task of
// another kind belongs to a state left meanwhile (by "Okay"): its result is dropped.
static UsbTask* task_result(UpdateAppState* app, UsbTaskKind kind) {
    UsbTask* task = &app->task;
    if (!task->pending || !__atomic_load_n(&task->done, __ATOMIC_ACQUIRE)) return nullptr;
    task->pending = 0;
    return task->kind == kind ? task : nullptr;
}

// Without permission on the KR2's device node (no udev rule, a session without logind) every
// open fails with LIBUSB_ERROR_ACCESS: the device is there, only not ours to open. The screens
// then say so and what to do, steadily; the flow keeps trying quietly and goes on by itself
// once access is granted. Logged once when it begins and once when it ends.
static void note_open_result(UpdateAppState* app, i32 result) {
    if (result == LIBUSB_ERROR_ACCESS && !app->accessDenied) {
        app->accessDenied = 1;
        LOG_WARNING(HALVO_LOG_GLOBAL_ID,
                    "KR2 [%04X:%04X] found, but this user may not open it: install the udev rule (README: "
                    "Troubleshooting, Access denied)",
                    KR2_VENDOR_ID, KR2_PRODUCT_ID);
    } else if (result == 0 && app->accessDenied) {
        app->accessDenied = 0;
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "Access to the KR2 granted");
    }
}

// The presence test: a device that opens is there, one that refuses access is there too; any
// other failure means it is gone. Access granted after a refusal searches again, so the record
// gets what could not be read without it (the interface's name).
static void presence_test(UpdateAppState* app) {
    libusb_device_handle* handle = nullptr;
    bool wasDenied = app->accessDenied;
    i32 result = libusb_open(app->normalDevice.device, &handle);
    note_open_result(app, result);
    if (result == 0) libusb_close(handle);
    if (result == LIBUSB_ERROR_ACCESS || (result == 0 && !wasDenied)) return;
    libusb_unref_device(app->normalDevice.device);
    app->normalDevice.device = nullptr;
    app->accessDenied = 0;
    app->state = UpdateState_Searching;
    app->fileRejected = 0;  // the reason was about a choice for the device that went away
}

// The KR2 the found screen shows: the first one, or the one picked among several (back to
// the first when the picked one has gone).
static void state_searching(UpdateAppState* app, AppContext* context) {
    UsbTask* task = task_result(app, UsbTask_Search);
    if (task) app->deviceCount = task->matchCount;
    if (task && !task->found && task->matchCount > 0 && app->deviceIndex >= task->matchCount) app->deviceIndex = 0;
    if (task && task->found) {
        DfuDevice* d = &app->normalDevice;
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "KR2 found on USB address %04X:%04X, interface protocol %u, transfer size %u",
                 (u32)d->busNumber, (u32)d->deviceAddress, (u32)d->interfaceProtocol, (u32)d->transferSize);
        app->timer = 0;
        app->state = UpdateState_Found;
        // At once, so a device this user may not open never shows the found screen.
        presence_test(app);
        return;
    }
    if (!app->task.pending) task_start(app, context, UsbTask_Search, &app->normalDevice);
}

static void state_found(UpdateAppState* app, f32 dt) {
    app->timer += dt;
    if (app->timer <= KR2_PRESENCE_TEST_PERIOD) return;
    app->timer = 0;
    presence_test(app);
}

// The record found before the confirmation may be stale: a KR2 that left the bus meanwhile
// (and maybe came back at another address) is searched for again instead of retried for ever.
static void state_preparing(UpdateAppState* app, AppContext* context) {
    // A KR2 already in its update mode (an update cut short) takes the image as it is: no
    // restart request, and the search for it starts at once.
    if (!app->task.pending && app->normalDevice.interfaceProtocol == DFU_PROTOCOL_DFU_MODE) {
        app->timer = app->normalDevice.functional.wDetachTimeOut / 1000.0f + 2.0f;
        app->waitStartMs = g_platform.milliseconds();
        app->claimTried = 0;
        app->state = UpdateState_WaitForUpdateMode;
        return;
    }
    UsbTask* task = task_result(app, UsbTask_EnterUpdate);
    if (task) note_open_result(app, task->openResult != 0 ? task->openResult : task->claimResult);
    if (task && task->claimResult == 0) {
        app->timer = 0;
        app->waitStartMs = g_platform.milliseconds();
        app->claimTried = 0;
        app->state = UpdateState_WaitForUpdateMode;
        return;
    }
    if (task && (task->openResult == LIBUSB_ERROR_NO_DEVICE || task->claimResult == LIBUSB_ERROR_NO_DEVICE)) {
        LOG_WARNING(HALVO_LOG_GLOBAL_ID, "The KR2 left the bus before the update started; searching again");
        if (app->normalDevice.device) libusb_unref_device(app->normalDevice.device);
        app->normalDevice.device = nullptr;
        app->state = UpdateState_Searching;
        return;
    }
    if (!app->task.pending) task_start(app, context, UsbTask_EnterUpdate, &app->normalDevice);
}

static void start_download(UpdateAppState* app, AppContext* context) {
    DownloadJob* job = &app->job;
    job->device = &app->updateDevice;
    u32 transferSize = app->updateDevice.transferSize;
    job->blockCount = (u32)((job->imageSize + transferSize - 1) / transferSize);
    job->currentBlock = 0;
    job->success = 0;
    job->done = 0;
    job->refusedTry = 0;
    job->failure = DownloadFailure_None;
    job->failedAtEnd = 0;
    context->platform.addWork(context->lowPriorityQueue, dfu_download_job, job);
    app->state = UpdateState_Downloading;
}

// The waits for the KR2 end by frame time like the flow's other timers, and also by the
// clock: frames of an unfocused window come 5 a second, and clamped to 0.1 s each they would
// stretch a wait to twice its length.
static bool waited_longer_than(UpdateAppState* app, f32 seconds) {
    return app->timer > seconds || g_platform.milliseconds() - app->waitStartMs > (u64)(seconds * 1000.0f);
}

static const char* const REPLUG_STEP = "Unplug it, plug it in again, then choose the image again.";

static void state_wait_for_update_mode(UpdateAppState* app, AppContext* context, f32 dt) {
    app->timer += dt;
    DfuDevice* device = &app->updateDevice;
    UsbTask* task = task_result(app, UsbTask_Claim);
    if (task && task->found) note_open_result(app, task->openResult != 0 ? task->openResult : task->claimResult);
    if (task && task->found && device->transferSize == 0) {
        app_set_error_with_step(app, nullptr, "The KR2 reports a transfer size of 0 in update mode and cannot be updated.");
        return;
    }
    if (task && task->claimResult == 0) {
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "KR2 in update mode on USB address %04X:%04X, transfer size %u",
                 (u32)device->busNumber, (u32)device->deviceAddress, (u32)device->transferSize);
        start_download(app, context);
        return;
    }
    if (task && task->claimResult != USB_TASK_NOT_ATTEMPTED) {
        app->claimTried = 1;
        if (++app->claimFailures >= KR2_MAX_CLAIM_FAILURES) {
            u8 text[KR2_MESSAGE_BUFFER_SIZE];
            app_set_error(app, "%S", app_claim_failure_message(BUFFER(text), task->claimResult));
            LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Claiming the update-mode interface failed %u times: %S", app->claimFailures,
                      app->message);
            return;
        }
    }
    // The search starts after the detach time-out plus 2 s; a KR2 that has not been seen
    // again well after that is not coming back by itself.
    f32 searchStart = app->normalDevice.functional.wDetachTimeOut / 1000.0f + 2.0f;
    f32 limit = searchStart + 1.0f > KR2_UPDATE_MODE_WAIT ? searchStart + 1.0f : KR2_UPDATE_MODE_WAIT;
    if (!app->claimTried && waited_longer_than(app, limit)) {
        app_set_error_with_step(app, REPLUG_STEP, "The KR2 did not restart in update mode.");
        return;
    }
    if (app->timer <= searchStart) return;
    if (!app->task.pending) task_start(app, context, UsbTask_Claim, device);
}

// The download has ended: release the update-mode device, after the finish-update request
// when the device still answers. A device that is gone or hung gets no more requests.
static void begin_finish(UpdateAppState* app, AppContext* context) {
    app->state = UpdateState_Finished;
    u32 failure = __atomic_load_n(&app->job.failure, __ATOMIC_RELAXED);
    bool answering = failure == DownloadFailure_None || failure == DownloadFailure_Refused;
    task_start(app, context, UsbTask_Finish, &app->updateDevice, answering);
    app->restart = app->job.success ? RestartCheck_Sending : RestartCheck_None;
    if (app->job.success) {
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "Update successful");
    } else {
        u8 text[KR2_MESSAGE_BUFFER_SIZE];
        LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Update failed: %S %s", app_failure_cause(app, BUFFER(text)),
                  app_failure_next_step(app));
    }
}

static void set_restart(UpdateAppState* app, RestartCheck outcome) {
    app->restart = outcome;
    if (outcome == RestartCheck_Restarted) {
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "%s", app_restart_text(app));
    } else {
        LOG_ERROR(HALVO_LOG_GLOBAL_ID, "%s", app_restart_text(app));
    }
}

// After a successful download the KR2 should leave the bus and come back in normal mode. A
// KR2 in update mode at its old address has not left yet; at another address it came back
// without taking the image.
static void state_finished(UpdateAppState* app, AppContext* context, f32 dt) {
    if (app->restart == RestartCheck_Sending) {
        if (!task_result(app, UsbTask_Finish)) return;
        app->timer = 0;
        app->waitStartMs = g_platform.milliseconds();
        app->restartSeenInUpdateMode = 0;
        app->restart = RestartCheck_Waiting;
    }
    if (app->restart != RestartCheck_Waiting) {
        task_result(app, UsbTask_Finish);
        return;
    }
    app->timer += dt;
    UsbTask* task = task_result(app, UsbTask_Search);
    if (task) {
        DfuDevice* d = &app->normalDevice;
        bool moved = d->busNumber != app->updateDevice.busNumber || d->deviceAddress != app->updateDevice.deviceAddress;
        bool updateMode = d->interfaceProtocol == DFU_PROTOCOL_DFU_MODE;
        app->restartSeenInUpdateMode = task->found && updateMode;
        if (task->updateModeOnly) {
            // Several KR2s: the others are in normal mode anyway, so the updated one has
            // restarted when all are back and none is in update mode.
            if (!task->found && task->matchCount >= app->deviceCount) return set_restart(app, RestartCheck_Restarted);
        } else if (task->found && !updateMode) {
            return set_restart(app, RestartCheck_Restarted);
        }
        if (task->found && moved) return set_restart(app, RestartCheck_InUpdateMode);
    }
    if (waited_longer_than(app, KR2_RESTART_WAIT)) {
        return set_restart(app, app->restartSeenInUpdateMode ? RestartCheck_InUpdateMode : RestartCheck_NotBack);
    }
    if (!app->task.pending) task_start(app, context, UsbTask_Search, &app->normalDevice);
}

void app_flow_step(UpdateAppState* app, AppContext* context, f32 dt) {
    switch (app->state) {
        case UpdateState_Searching: state_searching(app, context); break;
        case UpdateState_Found: state_found(app, dt); break;
        case UpdateState_Confirm: break;
        case UpdateState_Preparing: state_preparing(app, context); break;
        case UpdateState_WaitForUpdateMode: state_wait_for_update_mode(app, context, dt); break;
        case UpdateState_Downloading:
            if (__atomic_load_n(&app->job.done, __ATOMIC_ACQUIRE)) begin_finish(app, context);
            break;
        case UpdateState_Finished: state_finished(app, context, dt); break;
        case UpdateState_Error: break;
    }
}

// ---------------------------------------------------------------- @texts

String app_progress_text(UpdateAppState* app, Buffer buffer) {
    DownloadJob* job = &app->job;
    u32 block = __atomic_load_n(&job->currentBlock, __ATOMIC_RELAXED);
    u32 refusedTry = __atomic_load_n(&job->refusedTry, __ATOMIC_RELAXED);
    if (refusedTry) {
        u32 status = __atomic_load_n(&job->refusedStatus, __ATOMIC_RELAXED);
        u32 state = __atomic_load_n(&job->refusedState, __ATOMIC_RELAXED);
        return string_format(buffer, "Block %u refused (%S in %S), try %u of %u", block, dfu_status_name(status),
                             dfu_state_name(state), refusedTry, DFU_MAX_BLOCK_TRIES);
    }
    u32 percent = job->blockCount ? (u32)((u64)block * 100 / job->blockCount) : 0;
    return string_format(buffer, "Block %u of %u (%u %%)", block, job->blockCount, percent);
}

String app_failure_cause(UpdateAppState* app, Buffer buffer) {
    DownloadJob* job = &app->job;
    u32 block = job->currentBlock;
    String status = dfu_status_name(job->refusedStatus), state = dfu_state_name(job->refusedState);
    switch (job->failure) {
        case DownloadFailure_Refused:
            if (job->failedAtEnd) {
                return string_format(buffer, "The end of the download was refused %u times: %S in state %S",
                                     DFU_MAX_BLOCK_TRIES, status, state);
            }
            return string_format(buffer, "Block %u refused %u times: %S in state %S", block, DFU_MAX_BLOCK_TRIES,
                                 status, state);
        case DownloadFailure_NotAnswering:
            if (job->failedAtEnd) return string_format(buffer, "The KR2 stopped answering at the end of the download.");
            return string_format(buffer, "The KR2 stopped answering at block %u.", block);
        case DownloadFailure_Gone:
            if (job->failedAtEnd) return string_format(buffer, "The KR2 was unplugged at the end of the download.");
            return string_format(buffer, "The KR2 was unplugged at block %u.", block);
        default: return string_format(buffer, "");
    }
}

const char* app_failure_next_step(UpdateAppState* app) {
    switch (app->job.failure) {
        case DownloadFailure_Refused: return "The KR2 stays in update mode: choose the image again to update it.";
        case DownloadFailure_NotAnswering: return "Unplug the KR2, plug it in again, then choose the image again.";
        case DownloadFailure_Gone: return "Plug the KR2 in again and choose the image again.";
        default: return "";
    }
}

const char* app_restart_text(UpdateAppState* app) {
    switch (app->restart) {
        case RestartCheck_Sending:
        case RestartCheck_Waiting: return "Waiting for the KR2 to restart...";
        case RestartCheck_Restarted: return "The KR2 restarted with the new firmware.";
        case RestartCheck_InUpdateMode:
            return "The KR2 did not accept the image and stays in update mode: choose the image again.";
        case RestartCheck_NotBack: return "The KR2 did not come back: unplug it and plug it in again.";
        default: return "";
    }
}

// ---------------------------------------------------------------- @frame

static void release_device(DfuDevice* device) {
    if (device->handle) libusb_close(device->handle);
    if (device->device) libusb_unref_device(device->device);
    device->handle = nullptr;
    device->device = nullptr;
}

// On the quitting frame. While the worker still talks to the device it owns the records and
// the handle: tearing libusb down under it would crash mid-transfer, so the process exit ends
// both. A task (a search, the finish request) gets at most a second to end.
void app_release_usb(UpdateAppState* app) {
    bool jobRunning = app->state == UpdateState_Downloading && !__atomic_load_n(&app->job.done, __ATOMIC_ACQUIRE);
    if (jobRunning) return;
    u64 deadline = g_platform.milliseconds() + 1000;
    while (task_running(app)) {
        if (g_platform.milliseconds() >= deadline) return;
        struct timespec pause = {0, 5 * 1000000};
        nanosleep(&pause, nullptr);
    }
    if (app->updateDevice.handle) {
        libusb_release_interface(app->updateDevice.handle, app->updateDevice.interfaceNumber);
    }
    release_device(&app->normalDevice);
    release_device(&app->updateDevice);
    libusb_exit(nullptr);
}

// Ending the program while blocks are being written can leave the KR2 unusable until it is
// updated again. So while the download job runs the first quit request (Ctrl+Q, File -> Quit
// or the window's close) is held back and a note says so; a second one within
// KR2_QUIT_NOTE_MS quits. Outside a download a quit is immediate.
static void hold_quit_during_download(UpdateAppState* app, AppInput* input) {
    bool jobRunning = app->state == UpdateState_Downloading && !__atomic_load_n(&app->job.done, __ATOMIC_ACQUIRE);
    u64 now = g_platform.milliseconds ? g_platform.milliseconds() : 0;
    if (!jobRunning || (app->quitNoteShown && now - app->quitNoteSince >= KR2_QUIT_NOTE_MS)) app->quitNoteShown = 0;
    bool quitRequested = input->quit || (input->requests & AppRequest_Quit);
    if (!jobRunning || !quitRequested) return;
    if (app->quitNoteShown) {
        LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Quitting during the download at block %u of %u",
                    __atomic_load_n(&app->job.currentBlock, __ATOMIC_RELAXED), app->job.blockCount);
        return;
    }
    app->quitNoteShown = 1;
    app->quitNoteSince = now;
    input->quit = 0;
    input->requests &= ~(u32)AppRequest_Quit;
    LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Quit held back: the download is running");
}

void app_frame(AppContext* context, AppInput* input, RenderCommands* commands) {
    // The program-wide copies. The worker reads them while a download runs, so they are only
    // written when they change (the platform fills its table once, at start-up).
    if (memcmp(&g_platform, &context->platform, sizeof(g_platform)) != 0) g_platform = context->platform;
    if (g_log != context->log) g_log = context->log;

    if (input->frameTime > 0.1f) input->frameTime = 0.1f;
    if (input->frameTime < 0.001f) input->frameTime = 0.001f;
    f32 dt = input->frameTime;

    UpdateAppState* app = (UpdateAppState*)context->applicationState;
    if (!app) {
        app = app_create(context, commands);
        if (!app) return;
    }

    arena_end_temporary(app->transientMemory);
    app->transientMemory = arena_begin_temporary(&app->transientArena);

    app_flow_step(app, context, dt);
    app_screens_frame(app, context, input, commands);
    hold_quit_during_download(app, input);

    if (input->quit || (input->requests & AppRequest_Quit)) app_release_usb(app);
}

