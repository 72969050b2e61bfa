// The command line's front end. Output goes through the platform's file services: the list
// to standard output, everything else (questions, progress, reasons) to standard error, so a
// script can read the list and still see why something failed.
//
// Sections: @output  @list  @choose  @update
#include "kr2_command_line.h"

#include <string.h>

#include "kr2_update_app.h"
#include "tarnel/src/halvo_log.h"

#define CLI_STEP_MS 10
// The window retries opening the KR2 for the restart request without end (its user can
// quit); a script must not hang, so the command line gives up after this bound.
#define CLI_PREPARE_LIMIT_SECONDS 10.0f
// The wait for update mode has the flow's own bound; this one only backs it up.
#define CLI_RETURN_LIMIT_SECONDS 40.0f  // beyond the detach time-out and the flow's own 2 s
#define CLI_BAR_WIDTH 40
#define CLI_ANSWER_SIZE 64

// The access hint of the README's troubleshooting, in short.
static const char ACCESS_HINT[] =
    "The udev rule 70-kr2-corvane.rules (installed with the package) gives the user at the machine's own "
    "seat access to the KR2; over ssh there is no seat, so run kr2-corvane as root or give the device a "
    "group (see Access denied in the README).";

// ---------------------------------------------------------------- @output

struct CommandLineStreams {
    FileHandle out;
    FileHandle err;
    FileHandle in;
};
static CommandLineStreams g_streams;

static void print_v(FileHandle* file, const char* format, va_list args) {
    u8 text[2048];
    String s = string_format_v(BUFFER(text), format, args);
    g_platform.writeToFile(file, s.size, s.data);
}

static void print_err(const char* format, ...) {
    // Log lines waiting in the log's buffer belong before this line.
    log_flush(g_log, false);
    va_list args;
    va_start(args, format);
    print_v(&g_streams.err, format, args);
    va_end(args);
}

static void open_streams(void) {
    g_platform.openFile(&g_streams.out, 6, "stdout", FileOpenMode_Write);
    g_platform.openFile(&g_streams.err, 6, "stderr", FileOpenMode_Write);
    g_platform.openFile(&g_streams.in, 5, "stdin", FileOpenMode_Read);
}

static const char* mode_name(const DfuDevice* device) {
    return device->interfaceProtocol == DFU_PROTOCOL_DFU_MODE ? "update" : "normal";
}

// ---------------------------------------------------------------- @list

// One line per KR2: "BUS:ADDRESS MODE NAME" (the name left out when the device has none).
// Returns how many were printed.
static u32 print_devices(FileHandle* file) {
    DfuDevice device = {};
    u32 count = 1, printed = 0;
    for (u32 i = 0; i < count; ++i) {
        device.interfaceName = String{0, device.interfaceNameBuffer};
        device.interfaceProtocol = 0;
        find_dfu_device_at(&device, i, &count);
        if (i >= count) break;  // one left the bus meanwhile
        u8 line[256];
        String text = string_format(BUFFER(line), "%03u:%03u %s%s%S\n", (u32)device.busNumber,
                                    (u32)device.deviceAddress, mode_name(&device), device.interfaceName.size ? " " : "",
                                    device.interfaceName);
        if (file == &g_streams.err) log_flush(g_log, false);
        g_platform.writeToFile(file, text.size, text.data);
        ++printed;
    }
    if (device.device) libusb_unref_device(device.device);
    return printed;
}

static i32 list_devices(void) {
    if (print_devices(&g_streams.out) == 0) {
        print_err("No KR2 found on the USB bus.\n");
        return ExitStatus_NoDevice;
    }
    return ExitStatus_Ok;
}

// ---------------------------------------------------------------- @choose

// Fills the flow's normal-mode record with the KR2 to update: the only one, or the one named
// with --device. Never guesses between several.
static i32 choose_device(UpdateAppState* app, const CommandLine* commandLine) {
    DfuDevice* device = &app->normalDevice;
    u32 count = 0;
    find_dfu_device_at(device, 0, &count);
    if (count == 0) {
        print_err("No KR2 found on the USB bus.\n");
        return ExitStatus_NoDevice;
    }
    u32 index = 0;
    if (commandLine->deviceGiven) {
        bool matched = false;
        for (u32 i = 0; i < count && !matched; ++i) {
            find_dfu_device_at(device, i, &count);
            if (i < count && device->busNumber == commandLine->busNumber &&
                device->deviceAddress == commandLine->deviceAddress) {
                index = i;
                matched = true;
            }
        }
        if (!matched) {
            print_err("No KR2 at bus address %03u:%03u. The KR2s on the USB bus:\n", (u32)commandLine->busNumber,
                      (u32)commandLine->deviceAddress);
            print_devices(&g_streams.err);
            return ExitStatus_NoDevice;
        }
    } else if (count > 1) {
        print_err("%u KR2s are on the USB bus; name the one to update with --device BUS:ADDRESS:\n", count);
        print_devices(&g_streams.err);
        return ExitStatus_Usage;
    }
    device->interfaceName = String{0, device->interfaceNameBuffer};
    find_dfu_device_at(device, index, &count);
    app->deviceIndex = index;
    app->deviceCount = count;

    libusb_device_handle* handle = nullptr;
    i32 result = libusb_open(device->device, &handle);
    if (result != 0) {
        print_err("Could not open the KR2 at bus address %03u:%03u: %s.\n", (u32)device->busNumber,
                  (u32)device->deviceAddress, libusb_strerror((libusb_error)result));
        if (result == LIBUSB_ERROR_ACCESS) print_err("%s\n", ACCESS_HINT);
        return ExitStatus_CannotOpen;
    }
    libusb_close(handle);
    return ExitStatus_Ok;
}

// "y" or "yes" in any case; anything else, or the end of the input, is no.
static bool ask(UpdateAppState* app, const CommandLine* commandLine) {
    print_err("Update the KR2 at bus address %03u:%03u to %S? [y/N] ", (u32)app->normalDevice.busNumber,
              (u32)app->normalDevice.deviceAddress, commandLine->imagePath);
    u8 answer[CLI_ANSWER_SIZE];
    u32 length = 0;
    for (;;) {
        u8 c;
        if (g_platform.readFromFile(&g_streams.in, 1, &c) != 1 || c == '\n') break;
        if (length < sizeof(answer)) answer[length++] = c;
    }
    while (length > 0 && (answer[length - 1] == '\r' || answer[length - 1] == ' ')) --length;
    for (u32 i = 0; i < length; ++i) {
        if (answer[i] >= 'A' && answer[i] <= 'Z') answer[i] = (u8)(answer[i] + ('a' - 'A'));
    }
    String text = {length, answer};
    return strings_differ(text, "y") == 0 || strings_differ(text, "yes") == 0;
}

// ---------------------------------------------------------------- @update

struct Progress {
    u32 shownBlock;    // the block the bar last showed, +1 (0: nothing shown yet)
    u32 shownTenths;   // the last 10 % step printed as a line
};

static void show_progress(Progress* progress, const DownloadJob* job, bool terminal, bool finished) {
    u32 block = __atomic_load_n(&job->currentBlock, __ATOMIC_RELAXED);
    u32 count = job->blockCount ? job->blockCount : 1;
    if (finished && job->success) block = count;
    if (block > count) block = count;
    u32 percent = (u32)((u64)block * 100 / count);
    if (terminal) {
        if (progress->shownBlock == block + 1) return;
        progress->shownBlock = block + 1;
        u8 bar[CLI_BAR_WIDTH + 1];
        u32 filled = (u32)((u64)block * CLI_BAR_WIDTH / count);
        for (u32 i = 0; i < CLI_BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
        print_err("\r[%S] %3u%% block %u/%u", String{CLI_BAR_WIDTH, bar}, percent, block, job->blockCount);
        if (finished) print_err("\n");
    } else {
        while (progress->shownTenths < percent / 10) {
            ++progress->shownTenths;
            print_err("Downloading: %u%%\n", progress->shownTenths * 10);
        }
    }
}

static void announce(UpdateAppState* app, u32 state) {
    switch (state) {
        case UpdateState_Preparing: print_err("Preparing the update for the KR2...\n"); break;
        case UpdateState_WaitForUpdateMode: print_err("Waiting for the KR2 to restart in update mode...\n"); break;
        case UpdateState_Downloading:
            print_err("Downloading %u bytes in %u blocks of %u bytes...\n", (u32)app->job.imageSize, app->job.blockCount,
                      (u32)app->updateDevice.transferSize);
            break;
        default: break;
    }
}

// Steps the flow from the confirmation on, as the window's frames would, until it has
// finished (and sent the finish-update request) or cannot go on.
static i32 run_flow(UpdateAppState* app, AppContext* context, const CommandLine* commandLine) {
    app_confirm(app, true);
    Progress progress = {};
    bool finishedShown = false;
    u32 shownState = app->state;
    announce(app, shownState);
    f32 inState = 0.0f;
    u64 last = g_platform.milliseconds();
    for (;;) {
        g_platform.sleep(CLI_STEP_MS);
        u64 now = g_platform.milliseconds();
        f32 dt = (f32)(now - last) / 1000.0f;
        last = now;
        if (dt > 0.1f) dt = 0.1f;
        if (dt < 0.001f) dt = 0.001f;
        app_flow_step(app, context, dt);

        u32 state = app->state;
        if (state != shownState) {
            if (shownState == UpdateState_Downloading) show_progress(&progress, &app->job, commandLine->errorIsTerminal, true);
            announce(app, state);
            shownState = state;
            inState = 0.0f;
        }
        inState += dt;
        switch (state) {
            case UpdateState_Preparing:
                if (inState > CLI_PREPARE_LIMIT_SECONDS) {
                    print_err("Could not open and claim the KR2 to start the update.\n%s\n", ACCESS_HINT);
                    return ExitStatus_CannotOpen;
                }
                break;
            case UpdateState_WaitForUpdateMode: {
                f32 limit = app->normalDevice.functional.wDetachTimeOut / 1000.0f + 2.0f + CLI_RETURN_LIMIT_SECONDS;
                if (inState > limit) {
                    print_err("The KR2 did not come back in its update mode.\n");
                    return ExitStatus_Failed;
                }
                break;
            }
            case UpdateState_Downloading: show_progress(&progress, &app->job, commandLine->errorIsTerminal, false); break;
            case UpdateState_Finished: {
                // The download's outcome once; then the end of the finish request (and, after a
                // successful download, the KR2's restart) is awaited as the window awaits it.
                if (!finishedShown) {
                    finishedShown = true;
                    if (app->job.success) {
                        print_err("Update successful\n");
                    } else {
                        u8 cause[KR2_MESSAGE_BUFFER_SIZE];
                        print_err("Update failed! %S\n%s\n", app_failure_cause(app, BUFFER(cause)),
                                  app_failure_next_step(app));
                    }
                }
                u32 restart = app->restart;
                if (!app->job.success) {
                    if (app->task.pending) break;
                    return ExitStatus_Failed;
                }
                if (restart == RestartCheck_Sending || restart == RestartCheck_Waiting) break;
                print_err("%s\n", app_restart_text(app));
                return restart == RestartCheck_Restarted ? ExitStatus_Ok : ExitStatus_Failed;
            }
            case UpdateState_Error:
                print_err("Error encountered: %S\n", app->message);
                if (app->errorStep) print_err("%s\n", app->errorStep);
                return ExitStatus_Failed;
            case UpdateState_Searching:
                print_err("The KR2 left the USB bus before the update started.\n");
                return ExitStatus_Failed;
            default:
                print_err("The update stopped in an unexpected state (%u).\n", state);
                return ExitStatus_Failed;
        }
    }
}

static i32 update(UpdateAppState* app, AppContext* context, const CommandLine* commandLine) {
    ImageCheck check = app_choose_file(app, commandLine->imagePath);
    if (check == ImageCheck_Unreadable) return ExitStatus_Usage;  // the reason is printed
    if (check == ImageCheck_Rejected) {
        print_err("%S: %S\n", commandLine->imagePath, app->message);
        return ExitStatus_Usage;
    }
    i32 status = choose_device(app, commandLine);
    if (status != ExitStatus_Ok) return status;
    if (!commandLine->yes) {
        if (!commandLine->inputIsTerminal) {
            print_err("Not updating: there is no terminal to ask on. Add --yes to update without the question.\n");
            return ExitStatus_Usage;
        }
        if (!ask(app, commandLine)) {
            print_err("Nothing was changed.\n");
            return ExitStatus_Failed;
        }
    }
    return run_flow(app, context, commandLine);
}

i32 app_command_line(AppContext* context, const CommandLine* commandLine) {
    g_platform = context->platform;
    g_log = context->log;
    open_streams();
    UpdateAppState* app = app_create_state(context);
    if (!app) return ExitStatus_Failed;
    i32 status = ExitStatus_Usage;
    if (commandLine->mode == CommandLineMode_List) status = list_devices();
    if (commandLine->mode == CommandLineMode_Update) status = update(app, context, commandLine);
    app_release_usb(app);
    return status;
}
