// The command line's front end. Output goes through the platform's file services: the list
// to standard output, everything else (questions, progress, reasons) to standard error, so a
// script can read the list and still see why something failed. It steps the same flow the
// window steps and prints where the update stands instead of drawing it.
//
// Sections: @output  @list  @choose  @update
#include "kr2_command_line.h"

#include <string.h>

#include "kr2_flow.h"
#include "tarnel/src/halvo_log.h"

#define CLI_STEP_MS 10
// The window retries opening the KR2 for the restart request without end (its user can
// quit); a script must not hang, so the command line gives up after this bound.
#define CLI_PREPARE_LIMIT_SECONDS 10.0f
// The wait for update mode has the flow's own bound; this one only backs it up, beyond the
// detach time-out and the flow's own 2 s.
#define CLI_RETURN_LIMIT_SECONDS 40.0f
#define CLI_BAR_WIDTH 40
#define CLI_ANSWER_SIZE 64

// One run of the command line: its streams, the flow and what was asked.
struct CommandLineRun {
    AppContext* context;
    const CommandLine* commandLine;
    UpdateFlow* flow;
    FileHandle out;
    FileHandle err;
    FileHandle in;
};

// ---------------------------------------------------------------- @output

static const char* text(Kr2Text id) { return kr2_command_line_text(id); }

static void print_v(CommandLineRun* run, FileHandle* file, const char* format, va_list args) {
    u8 bytes[2048];
    String s = string_format_v(BUFFER(bytes), format, args);
    run->context->platform.writeToFile(file, s.size, s.data);
}

static void print_err(CommandLineRun* run, const char* format, ...) {
    // Log lines waiting in the log's buffer belong before this line.
    log_flush(g_log, false);
    va_list args;
    va_start(args, format);
    print_v(run, &run->err, format, args);
    va_end(args);
}

static void open_streams(CommandLineRun* run) {
    const PlatformApi* platform = &run->context->platform;
    platform->openFile(&run->out, 6, "stdout", FileOpenMode_Write);
    platform->openFile(&run->err, 6, "stderr", FileOpenMode_Write);
    platform->openFile(&run->in, 5, "stdin", FileOpenMode_Read);
}

static const char* mode_name(const DfuDevice* device) {
    return device->interfaceProtocol == DFU_PROTOCOL_DFU_MODE ? "update" : "normal";
}

// ---------------------------------------------------------------- @list

// One line per KR2: "BUS:ADDRESS MODE NAME" (the name left out when the device has none).
// Returns how many were printed.
static u32 print_devices(CommandLineRun* run, FileHandle* file) {
    DfuDevice device = {};
    u32 count = 1, printed = 0;
    for (u32 i = 0; i < count; ++i) {
        device.interfaceName = String{0, device.interfaceNameBuffer};
        device.interfaceProtocol = 0;
        find_dfu_device_at(&device, i, &count);
        if (i >= count) break;  // one left the bus meanwhile
        u8 line[256];
        String s = string_format(BUFFER(line), "%03u:%03u %s%s%S\n", (u32)device.busNumber, (u32)device.deviceAddress,
                                 mode_name(&device), device.interfaceName.size ? " " : "", device.interfaceName);
        if (file == &run->err) log_flush(g_log, false);
        run->context->platform.writeToFile(file, s.size, s.data);
        ++printed;
    }
    if (device.device) libusb_unref_device(device.device);
    return printed;
}

static i32 list_devices(CommandLineRun* run) {
    if (print_devices(run, &run->out) == 0) {
        print_err(run, "No KR2 found on the USB bus.\n");
        return ExitStatus_NoDevice;
    }
    return ExitStatus_Ok;
}

// ---------------------------------------------------------------- @choose

// The KR2 to update: the only one, or the one named with --device. Never guesses between
// several.
static i32 choose_device(CommandLineRun* run) {
    const CommandLine* commandLine = run->commandLine;
    DeviceChoice choice = flow_pick_device(run->flow, commandLine->deviceGiven, commandLine->busNumber,
                                           commandLine->deviceAddress);
    const DfuDevice* device = flow_device(run->flow);
    switch (choice.pick) {
        case DevicePick_None: print_err(run, "No KR2 found on the USB bus.\n"); return ExitStatus_NoDevice;
        case DevicePick_NotAtAddress:
            print_err(run, "No KR2 at bus address %03u:%03u. The KR2s on the USB bus:\n", (u32)commandLine->busNumber,
                      (u32)commandLine->deviceAddress);
            print_devices(run, &run->err);
            return ExitStatus_NoDevice;
        case DevicePick_Several:
            print_err(run, "%u KR2s are on the USB bus; name the one to update with --device BUS:ADDRESS:\n", choice.count);
            print_devices(run, &run->err);
            return ExitStatus_Usage;
        case DevicePick_NoDescriptor:
            print_err(run, "%s\n%s\n", text(Text_CauseNoDescriptor), text(Text_StepNoDescriptor));
            return ExitStatus_Failed;
        case DevicePick_CannotOpen:
            print_err(run, text(Text_AccessDenied), (u32)device->busNumber, (u32)device->deviceAddress,
                      libusb_strerror((libusb_error)choice.openResult));
            print_err(run, "\n");
            if (choice.openResult == LIBUSB_ERROR_ACCESS) print_err(run, "%s\n", text(Text_AccessHint));
            return ExitStatus_CannotOpen;
        default: return ExitStatus_Ok;
    }
}

// "y" or "yes" in any case; anything else, or the end of the input, is no.
static bool ask(CommandLineRun* run) {
    const DfuDevice* device = flow_device(run->flow);
    print_err(run, text(Text_Confirm), (u32)device->busNumber, (u32)device->deviceAddress, run->commandLine->imagePath);
    u8 answer[CLI_ANSWER_SIZE];
    u32 length = 0;
    for (;;) {
        u8 c;
        if (run->context->platform.readFromFile(&run->in, 1, &c) != 1 || c == '\n') break;
        if (length < sizeof(answer)) answer[length++] = c;
    }
    while (length > 0 && (answer[length - 1] == '\r' || answer[length - 1] == ' ')) --length;
    for (u32 i = 0; i < length; ++i) {
        if (answer[i] >= 'A' && answer[i] <= 'Z') answer[i] = (u8)(answer[i] + ('a' - 'A'));
    }
    String s = {length, answer};
    return strings_differ(s, "y") == 0 || strings_differ(s, "yes") == 0;
}

// ---------------------------------------------------------------- @update

struct Progress {
    u32 shownBlock;    // the block the bar last showed, +1 (0: nothing shown yet)
    u32 shownTenths;   // the last 10 % step printed as a line
};

static void show_progress(CommandLineRun* run, Progress* progress, bool finished) {
    const DownloadJob* job = flow_job(run->flow);
    u32 block = flow_current_block(run->flow);
    u32 count = job->blockCount ? job->blockCount : 1;
    if (finished && job->success) block = count;
    if (block > count) block = count;
    u32 percent = (u32)((u64)block * 100 / count);
    if (run->commandLine->errorIsTerminal) {
        if (progress->shownBlock == block + 1) return;
        progress->shownBlock = block + 1;
        u8 bar[CLI_BAR_WIDTH + 1];
        u32 filled = (u32)((u64)block * CLI_BAR_WIDTH / count);
        for (u32 i = 0; i < CLI_BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
        print_err(run, "\r[%S] %3u%% block %u/%u", String{CLI_BAR_WIDTH, bar}, percent, block, job->blockCount);
        if (finished) print_err(run, "\n");
    } else {
        while (progress->shownTenths < percent / 10) {
            ++progress->shownTenths;
            print_err(run, "Downloading: %u%%\n", progress->shownTenths * 10);
        }
    }
}

// The line that says the flow entered a state.
static void announce(CommandLineRun* run, u32 state) {
    const DownloadJob* job = flow_job(run->flow);
    switch (state) {
        case UpdateState_Preparing: print_err(run, "%s\n", text(Text_Preparing)); break;
        case UpdateState_WaitForUpdateMode: print_err(run, "%s\n", text(Text_WaitForUpdateMode)); break;
        case UpdateState_Downloading:
            print_err(run, text(Text_Downloading), (u32)job->imageSize, job->blockCount,
                      (u32)run->flow->updateDevice.transferSize);
            print_err(run, "\n");
            break;
        default: break;
    }
}

// The headline, the cause and the next step of an outcome.
static void print_outcome(CommandLineRun* run, const FlowStatus* status) {
    u8 cause[KR2_MESSAGE_BUFFER_SIZE];
    const char* step = flow_next_step(run->flow);
    print_err(run, "%s %S\n", text((Kr2Text)status->headline), flow_failure_cause(run->flow, BUFFER(cause)));
    if (step) print_err(run, "%s\n", step);
}

// The end of the download, once, as soon as the flow has it: the image written (success
// waits for the restart), or why not.
static void announce_outcome(CommandLineRun* run, const FlowStatus* status) {
    if (status->imageSent) {
        print_err(run, "%s. %s\n", text(Text_ImageWritten), text(Text_RestartWaiting));
        return;
    }
    print_outcome(run, status);
}

// A signal during the download ends the run with 128 + its number once the KR2 is released.
static i32 signalled_status() { return 128 + flow_stop_signal(); }

// What the run ends with once the flow has stopped where it stands; -1 while it goes on.
static i32 outcome(CommandLineRun* run, const FlowStatus* status) {
    switch (status->standing) {
        case FlowStanding_Succeeded:
            print_err(run, "%s\n%s\n", text(Text_Succeeded), flow_restart_text(run->flow));
            return ExitStatus_Ok;
        case FlowStanding_Failed: {
            if (status->state == UpdateState_Error) {
                print_err(run, text(Text_ErrorTitle), run->flow->message);
                const char* step = flow_next_step(run->flow);
                print_err(run, "\n");
                if (step) print_err(run, "%s\n", step);
                return ExitStatus_Failed;
            }
            if (status->imageSent) {
                print_outcome(run, status);
                return ExitStatus_Failed;
            }
            // A failed download's device is released on the worker; the run waits for it.
            if (status->deviceBusy) return -1;
            return status->cause == FlowCause_Stopped ? signalled_status() : ExitStatus_Failed;
        }
        case FlowStanding_Searching:
            print_err(run, "%s\n", text(Text_CauseLeftBeforeStart));
            return ExitStatus_Failed;
        case FlowStanding_Running:
        case FlowStanding_Restarting: return -1;
        default:
            print_err(run, "The update stopped in an unexpected state (%u).\n", status->state);
            return ExitStatus_Failed;
    }
}

// The command line's own bounds on the waits the window leaves to its user; -1 within them.
static i32 past_bounds(CommandLineRun* run, u32 state, f32 inState) {
    if (state == UpdateState_Preparing && inState > CLI_PREPARE_LIMIT_SECONDS) {
        if (flow_status(run->flow).claimBusy) {
            print_err(run, "%s\n%s\n", text(Text_CauseInUse), text(Text_StepInUse));
            return ExitStatus_Failed;
        }
        print_err(run, "Could not open and claim the KR2 to start the update.\n%s\n", text(Text_AccessHint));
        return ExitStatus_CannotOpen;
    }
    if (state == UpdateState_WaitForUpdateMode &&
        inState > flow_update_mode_search_start(run->flow) + CLI_RETURN_LIMIT_SECONDS) {
        print_err(run, "The KR2 did not come back in its update mode.\n");
        return ExitStatus_Failed;
    }
    return -1;
}

// Steps the flow from the confirmation on, as the window's frames would, until it has
// finished (and sent the finish-update request) or cannot go on.
static i32 run_flow(CommandLineRun* run) {
    const PlatformApi* platform = &run->context->platform;
    flow_confirm(run->flow, true);
    Progress progress = {};
    bool outcomeShown = false;
    u32 shownState = run->flow->state;
    announce(run, shownState);
    f32 inState = 0.0f;
    u64 last = platform->milliseconds();
    for (;;) {
        platform->sleep(CLI_STEP_MS);
        u64 now = platform->milliseconds();
        f32 dt = flow_step_seconds((f32)(now - last) / 1000.0f);
        last = now;
        flow_step(run->flow, run->context, dt);

        FlowStatus status = flow_status(run->flow);
        if (status.state != shownState) {
            if (shownState == UpdateState_Downloading) show_progress(run, &progress, true);
            announce(run, status.state);
            shownState = status.state;
            inState = 0.0f;
        }
        inState += dt;
        if (status.state == UpdateState_Downloading) show_progress(run, &progress, false);
        if (status.state == UpdateState_Finished && !outcomeShown) {
            outcomeShown = true;
            announce_outcome(run, &status);
        }
        i32 exitStatus = past_bounds(run, status.state, inState);
        if (exitStatus < 0) exitStatus = outcome(run, &status);
        if (exitStatus >= 0) return exitStatus;
        // A signal that came as the download ended (the job had no block left to stop at).
        if (flow_stop_signal() && !status.deviceBusy && status.cause != FlowCause_Stopped) {
            print_err(run, "Stopped by signal %d after the download.\n", flow_stop_signal());
            return signalled_status();
        }
    }
}

static i32 update(CommandLineRun* run) {
    const CommandLine* commandLine = run->commandLine;
    ImageCheck check = flow_choose_file(run->flow, run->context, commandLine->imagePath);
    if (check == ImageCheck_Unreadable) {
        run->context->platform.messageBoxFormatted(MessageBoxKind_Warning, text(Text_Unreadable), run->flow->path);
        return ExitStatus_Usage;
    }
    if (check == ImageCheck_Rejected) {
        print_err(run, "%S: %S\n", commandLine->imagePath, run->flow->message);
        return ExitStatus_Usage;
    }
    i32 status = choose_device(run);
    if (status != ExitStatus_Ok) return status;
    if (!commandLine->yes) {
        if (!commandLine->inputIsTerminal) {
            print_err(run, "Not updating: there is no terminal to ask on. Add --yes to update without the question.\n");
            return ExitStatus_Usage;
        }
        if (!ask(run)) {
            print_err(run, "Nothing was changed.\n");
            return ExitStatus_Failed;
        }
    }
    return run_flow(run);
}

i32 app_command_line(AppContext* context, const CommandLine* commandLine) {
    g_log = context->log;
    flow_catch_signals();
    CommandLineRun run = {};
    run.context = context;
    run.commandLine = commandLine;
    open_streams(&run);
    MemoryArena arena = {};
    run.flow = arena_push_struct<UpdateFlow>(&arena);
    if (flow_create(run.flow, &arena) == FlowCreate_NoUsbLibrary) {
        context->platform.messageBox(MessageBoxKind_Fatal, text(Text_NoUsbLibrary));
    }
    i32 status = ExitStatus_Usage;
    if (commandLine->mode == CommandLineMode_List) status = list_devices(&run);
    if (commandLine->mode == CommandLineMode_Update) status = update(&run);
    flow_release(run.flow, context);
    return status;
}
