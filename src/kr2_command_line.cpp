// The command line's front end. Output goes through the platform's file services: the list
// to standard output, everything else (questions, progress, reasons) to standard error, so a
// script can read the list and still see why something failed. It steps the same flow the
// window steps and prints where the update stands instead of drawing it.
//
// Sections: @output  @list  @choose  @update
#include "kr2_command_line.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "kr2_flow.h"
#include "kr2_terminal.h"
#include "tarnel/src/halvo_log.h"

#define CLI_STEP_MS 10
// The window retries opening the KR2 for the restart request without end (its user can
// quit); a script must not hang, so the command line gives up after this bound.
#define CLI_PREPARE_LIMIT_SECONDS 10.0f
// The wait for update mode has the flow's own bound; this one only backs it up, beyond the
// detach time-out and the flow's own 2 s.
#define CLI_RETURN_LIMIT_SECONDS 40.0f
// A claim refused as busy this long is held by another program, not a moment's clash.
#define CLI_BUSY_LIMIT_SECONDS 3.0f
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
    u32 columns;        // of the terminal on standard error; 0: not a terminal, or it does not say
    u32 column;         // where the cursor stands on that terminal
    u8 pathBytes[1024]; // the image's path, made absolute
};

// ---------------------------------------------------------------- @output

static const char* text(Kr2Text id) { return kr2_command_line_text(id); }

// On a terminal the text is wrapped at its width, so no line runs past the edge.
static void print_v(CommandLineRun* run, FileHandle* file, const char* format, va_list args) {
    u8 bytes[2048];
    String s = string_format_v(BUFFER(bytes), format, args);
    u8 wrapped[2400];
    if (file == &run->err && run->commandLine->errorIsTerminal) {
        s = terminal_wrap(BUFFER(wrapped), s, run->columns, &run->column);
    }
    run->context->platform.writeToFile(file, s.size, s.data);
}

// A name as it is shown: control characters escaped, as the window shows them.
struct ShownName {
    u8 bytes[1024 * 6];
};
static String shown(ShownName* name, String text) { return terminal_escape(BUFFER(name->bytes), text); }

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

struct Listed {
    u32 printed;
    u32 denied;        // KR2s this user may not open
    i32 writeError;    // errno of a failed write of the list, 0 when all went out
};

// One line per KR2: "BUS:ADDRESS MODE NAME" (the name left out when the device has none);
// one this user may not open is marked so (its name cannot be read either).
static Listed print_devices(CommandLineRun* run, FileHandle* file) {
    DfuDevice device = {};
    Listed listed = {};
    u32 count = 1;
    for (u32 i = 0; i < count; ++i) {
        device.interfaceName = String{0, device.interfaceNameBuffer};
        device.interfaceProtocol = 0;
        find_dfu_device_at(&device, i, &count);
        if (i >= count) break;  // one left the bus meanwhile
        libusb_device_handle* handle = nullptr;
        bool denied = device.device && libusb_open(device.device, &handle) == LIBUSB_ERROR_ACCESS;
        if (handle) libusb_close(handle);
        u8 line[512];
        ShownName name;
        String s = string_format(BUFFER(line), "%03u:%03u %s%s%S%s\n", (u32)device.busNumber, (u32)device.deviceAddress,
                                 mode_name(&device), device.interfaceName.size ? " " : "",
                                 shown(&name, device.interfaceName), denied ? " (no access for this user)" : "");
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "Listed KR2 %03u:%03u %s%s", (u32)device.busNumber, (u32)device.deviceAddress,
                 mode_name(&device), denied ? ", no access" : "");
        if (file == &run->err) log_flush(g_log, false);
        errno = 0;
        if (run->context->platform.writeToFile(file, s.size, s.data) != s.size && !listed.writeError) {
            listed.writeError = errno ? errno : EIO;
        }
        ++listed.printed;
        listed.denied += denied ? 1 : 0;
    }
    if (device.device) libusb_unref_device(device.device);
    return listed;
}

// A list that did not reach its reader (a full disk, a closed pipe or standard output) is a
// failure: a script must not take a short list for the whole bus.
static i32 list_devices(CommandLineRun* run) {
    Listed listed = print_devices(run, &run->out);
    if (listed.writeError) {
        print_err(run, "The list could not be written to standard output: %s.\n", strerror(listed.writeError));
        return ExitStatus_Failed;
    }
    if (listed.printed == 0) {
        print_err(run, "No KR2 found on the USB bus.\n");
        return ExitStatus_NoDevice;
    }
    if (listed.denied) print_err(run, "%s\n", text(Text_AccessHint));
    return listed.denied == listed.printed ? ExitStatus_CannotOpen : ExitStatus_Ok;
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
        default:
            LOG_INFO(HALVO_LOG_GLOBAL_ID, "KR2 %03u:%03u in %s mode chosen, %u KR2s on the USB bus", (u32)device->busNumber,
                     (u32)device->deviceAddress, mode_name(device), choice.count);
            return ExitStatus_Ok;
    }
}

// "y" or "yes" in any case; anything else, or the end of the input, is no.
static bool ask(CommandLineRun* run) {
    const DfuDevice* device = flow_device(run->flow);
    ShownName name;
    print_err(run, text(Text_Confirm), (u32)device->busNumber, (u32)device->deviceAddress, shown(&name, run->flow->path));
    u8 answer[CLI_ANSWER_SIZE];
    u32 length = 0;
    for (;;) {
        u8 c;
        if (run->context->platform.readFromFile(&run->in, 1, &c) != 1) {
            // The end of the input (Ctrl+D) leaves the cursor behind the question.
            print_err(run, "\n");
            break;
        }
        if (c == '\n') break;
        if (length < sizeof(answer)) answer[length++] = c;
    }
    run->column = 0;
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
    // A resized terminal: the line drawn at the old width may have wrapped, so the bar goes
    // on in a line of its own.
    if (run->commandLine->errorIsTerminal && terminal_size_changed()) {
        run->columns = terminal_columns(2);
        if (progress->shownBlock) print_err(run, "\n");
        progress->shownBlock = 0;
    }
    u8 line[128];
    String bar = run->commandLine->errorIsTerminal
                     ? terminal_progress_line(BUFFER(line), run->columns ? run->columns : CLI_BAR_WIDTH + 24, block, count)
                     : String{0, line};
    if (bar.size) {
        if (progress->shownBlock == block + 1) return;
        progress->shownBlock = block + 1;
        print_err(run, "\r%S", bar);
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
        case UpdateState_WaitForUpdateMode:
            // A KR2 found in update mode is not restarted, so nothing is waited for.
            if (run->flow->normalDevice.interfaceProtocol == DFU_PROTOCOL_DFU_MODE) {
                print_err(run, "%s\n", text(Text_AlreadyInUpdateMode));
            } else {
                print_err(run, "%s\n", text(Text_WaitForUpdateMode));
            }
            break;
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
    // Another process holds the KR2's interface (another user's kr2-corvane, or a driver):
    // the kernel's claim is what keeps two programs of different users apart.
    bool waiting = state == UpdateState_Preparing || state == UpdateState_WaitForUpdateMode;
    if (waiting && inState > CLI_BUSY_LIMIT_SECONDS && run->flow->task.claimResult == LIBUSB_ERROR_BUSY) {
        print_err(run, "%s\n%s\n", text(Text_CauseInUse), text(Text_StepInUse));
        return ExitStatus_AlreadyRunning;
    }
    if (state == UpdateState_Preparing && inState > CLI_PREPARE_LIMIT_SECONDS) {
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

// A relative path (a bare name too) is taken in the current folder, as a shell user means it.
// A path that does not fit stays as given: the image check refuses it with its own text.
static String absolute_path(CommandLineRun* run, String path) {
    if (path.size == 0 || path.data[0] == '/') return path;
    char folder[1024];
    if (!getcwd(folder, sizeof(folder))) return path;
    u32 needed = (u32)strlen(folder) + 1 + path.size;
    if (needed >= sizeof(run->pathBytes)) return path;
    return string_format(BUFFER(run->pathBytes), "%s/%S", folder, path);
}

static i32 update(CommandLineRun* run) {
    const CommandLine* commandLine = run->commandLine;
    ImageCheck check = flow_choose_file(run->flow, run->context, absolute_path(run, commandLine->imagePath));
    ShownName name;
    if (check == ImageCheck_Unreadable) {
        print_err(run, text(Text_Unreadable), shown(&name, commandLine->imagePath));
        print_err(run, "\n");
        return ExitStatus_Usage;
    }
    if (check == ImageCheck_Rejected) {
        print_err(run, "%S: %S\n", shown(&name, commandLine->imagePath), run->flow->message);
        if (run->flow->reason.size) print_err(run, "%S\n", run->flow->reason);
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
    if (commandLine->errorIsTerminal) {
        run.columns = terminal_columns(2);
        terminal_watch_size();
    }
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
