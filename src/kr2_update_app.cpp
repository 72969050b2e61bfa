// The update flow: app_frame's order of work, the state machine table and the upgrade image
// check. Device work comes first each frame, then the screens describe the current state.
//
// Sections: @setup  @image  @states  @frame
#include "kr2_update_app.h"

#include <string.h>

#include "tarnel/src/halvo_log.h"

// ---------------------------------------------------------------- @setup

void app_set_error(UpdateAppState* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    String text = string_format_v(BUFFER(app->messageBuffer), format, args);
    va_end(args);
    app->message = String{text.size, app->messageBuffer};
    app->state = UpdateState_Error;
}

static void set_message(UpdateAppState* app, const char* text) {
    String result = string_format(BUFFER(app->messageBuffer), text);
    app->message = String{result.size, app->messageBuffer};
}

// First frame: the record lives at the start of its own persistent arena's first block.
static UpdateAppState* app_create(AppContext* context, RenderCommands* commands) {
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

    app->fontDpi = commands->displayScale;
    app->fontUiScale = commands->uiScale;
    app_screens_init(app, context, commands);
    context->applicationState = app;

    if (libusb_init(nullptr) < 0) {
        context->platform.messageBox(MessageBoxKind_Fatal, "Could not initialize the USB library");
    }
    app->path = String{0, arena_push_size(&app->persistentArena, KR2_PATH_BUFFER_SIZE, ARENA_ALIGN(1))};
    app->message = String{0, app->messageBuffer};
    app->state = UpdateState_Searching;
    return app;
}

// ---------------------------------------------------------------- @image
// An upgrade image: a name beginning with "kr2_upgrade_", exactly 262144 bytes, and the
// start bytes 7B 8A FF 00. The file is opened and its size known before anything is read,
// so choosing a huge file by mistake costs nothing, and one buffer serves every choice.

static ImageCheck reject(UpdateAppState* app, const char* text) {
    app->fileRejected = 1;
    set_message(app, text);
    return ImageCheck_Rejected;
}

static ImageCheck unreadable(UpdateAppState* app, FileHandle* file) {
    if (file->descriptor >= 0) g_platform.closeFile(file);
    g_platform.messageBoxFormatted(MessageBoxKind_Warning, "Could not read the firmware file '%S'", app->path);
    return ImageCheck_Unreadable;
}

ImageCheck app_choose_file(UpdateAppState* app, String path) {
    u32 length = utf8_cut_length(path, KR2_PATH_BUFFER_SIZE - 2);
    memmove(app->path.data, path.data, length);
    app->path.data[length] = 0;
    app->path.size = length;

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
        return reject(app, "File is not a KR2 upgrade image!");
    }
    if (file.size != KR2_UPGRADE_IMAGE_SIZE) {
        g_platform.closeFile(&file);
        return reject(app, "File size did not match an upgrade image!");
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
    if (start != KR2_UPGRADE_START_BYTES) return reject(app, "File start bytes invalid!");

    app->fileRejected = 0;
    app->state = UpdateState_Confirm;
    return ImageCheck_Accepted;
}

void app_confirm(UpdateAppState* app, bool yes) {
    if (app->state != UpdateState_Confirm) return;
    app->state = yes ? UpdateState_Preparing : UpdateState_Found;
}

void app_acknowledge_result(UpdateAppState* app) {
    if (app->state == UpdateState_Finished) app->state = UpdateState_Searching;
}

// ---------------------------------------------------------------- @states

static const char* claim_failure_text(i32 result) {
    switch (result) {
        case LIBUSB_ERROR_BUSY: return "Another program or driver has claimed the interface";
        case LIBUSB_ERROR_NOT_FOUND: return "The requested interface does not exist";
        case LIBUSB_ERROR_NO_DEVICE: return "The device has been disconnected";
        case LIBUSB_ERROR_ACCESS: return "Access denied";
        default: return nullptr;
    }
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

// Access was just granted: search again, so the record gets what could not be read without it
// (the interface's name).
static void refresh_found_device(UpdateAppState* app) {
    DfuDevice* device = &app->normalDevice;
    libusb_unref_device(device->device);
    device->device = nullptr;
    if (find_dfu_device(device)) return;
    if (device->device) libusb_unref_device(device->device);
    device->device = nullptr;
    app->state = UpdateState_Searching;
}

// The presence test: a device that opens is there, one that refuses access is there too; any
// other failure means it is gone.
static void presence_test(UpdateAppState* app) {
    libusb_device_handle* handle = nullptr;
    bool wasDenied = app->accessDenied;
    i32 result = libusb_open(app->normalDevice.device, &handle);
    note_open_result(app, result);
    if (result == 0) {
        libusb_close(handle);
        if (wasDenied) refresh_found_device(app);
        return;
    }
    if (result == LIBUSB_ERROR_ACCESS) return;
    libusb_unref_device(app->normalDevice.device);
    app->normalDevice.device = nullptr;
    app->accessDenied = 0;
    app->state = UpdateState_Searching;
}

static void state_found(UpdateAppState* app, f32 dt) {
    app->timer += dt;
    if (app->timer <= KR2_PRESENCE_TEST_PERIOD) return;
    app->timer = 0;
    presence_test(app);
}

static void state_preparing(UpdateAppState* app) {
    DfuDevice* device = &app->normalDevice;
    i32 opened = device->device ? libusb_open(device->device, &device->handle) : LIBUSB_ERROR_NO_DEVICE;
    if (device->device) note_open_result(app, opened);
    if (opened != 0) {
        device->handle = nullptr;
        return;
    }
    libusb_set_auto_detach_kernel_driver(device->handle, 1);
    bool sent = false;
    i32 claimed = libusb_claim_interface(device->handle, device->interfaceNumber);
    note_open_result(app, claimed);
    if (claimed == 0) {
        dfu_request_enter_update(device);
        libusb_release_interface(device->handle, device->interfaceNumber);
        sent = true;
    }
    libusb_close(device->handle);
    device->handle = nullptr;
    if (sent) {
        app->timer = 0;
        app->state = UpdateState_WaitForUpdateMode;
    }
}

static void start_download(UpdateAppState* app, AppContext* context) {
    DownloadJob* job = &app->job;
    job->device = &app->updateDevice;
    u32 transferSize = app->updateDevice.transferSize;
    job->blockCount = (u32)((job->imageSize + transferSize - 1) / transferSize);
    job->currentBlock = 0;
    job->success = 0;
    job->done = 0;
    context->platform.addWork(context->lowPriorityQueue, dfu_download_job, job);
    app->state = UpdateState_Downloading;
}

static void state_wait_for_update_mode(UpdateAppState* app, AppContext* context, f32 dt) {
    app->timer += dt;
    if (app->timer <= app->normalDevice.functional.wDetachTimeOut / 1000.0f + 2.0f) return;
    DfuDevice* device = &app->updateDevice;
    if (!find_dfu_device(device)) return;
    i32 opened = libusb_open(device->device, &device->handle);
    note_open_result(app, opened);
    if (opened != 0) {
        device->handle = nullptr;
        return;
    }
    libusb_set_auto_detach_kernel_driver(device->handle, 1);
    i32 result = libusb_claim_interface(device->handle, device->interfaceNumber);
    note_open_result(app, result);
    if (result == 0) {
        start_download(app, context);
        return;
    }
    libusb_close(device->handle);
    device->handle = nullptr;
    if (++app->claimFailures >= KR2_MAX_CLAIM_FAILURES) {
        const char* text = claim_failure_text(result);
        if (text) {
            app_set_error(app, "%s", text);
        } else {
            app_set_error(app, "Unknown error code: %d", result);
        }
    }
}

static void state_finished(UpdateAppState* app) {
    DfuDevice* device = &app->updateDevice;
    if (!device->handle) return;
    dfu_request_finish_update(device);
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    device->handle = nullptr;
}

static void advance_state_machine(UpdateAppState* app, AppContext* context, f32 dt) {
    switch (app->state) {
        case UpdateState_Searching:
            if (find_dfu_device(&app->normalDevice)) {
                app->timer = 0;
                app->state = UpdateState_Found;
                // At once, so a device this user may not open never shows the found screen.
                presence_test(app);
            }
            break;
        case UpdateState_Found: state_found(app, dt); break;
        case UpdateState_Confirm: break;
        case UpdateState_Preparing: state_preparing(app); break;
        case UpdateState_WaitForUpdateMode: state_wait_for_update_mode(app, context, dt); break;
        case UpdateState_Downloading:
            if (__atomic_load_n(&app->job.done, __ATOMIC_ACQUIRE)) app->state = UpdateState_Finished;
            break;
        case UpdateState_Finished: state_finished(app); break;
        case UpdateState_Error: break;
    }
}

// ---------------------------------------------------------------- @frame

static void release_device(DfuDevice* device) {
    if (device->handle) libusb_close(device->handle);
    if (device->device) libusb_unref_device(device->device);
    device->handle = nullptr;
    device->device = nullptr;
}

// On the quitting frame. While the worker still sends blocks it owns the device handle:
// tearing libusb down under it would crash mid-transfer, so the process exit ends both.
static void app_shutdown_usb(UpdateAppState* app) {
    bool jobRunning = app->state == UpdateState_Downloading && !__atomic_load_n(&app->job.done, __ATOMIC_ACQUIRE);
    if (jobRunning) return;
    if (app->state == UpdateState_Finished) state_finished(app);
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

    advance_state_machine(app, context, dt);
    app_screens_frame(app, context, input, commands);
    hold_quit_during_download(app, input);

    if (input->quit || (input->requests & AppRequest_Quit)) app_shutdown_usb(app);
}
