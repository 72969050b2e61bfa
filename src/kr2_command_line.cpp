// The command line's front end. Output goes through the platform's file services: the list
// to standard output, everything else (questions, progress, reasons) to standard error, so a
// script can read the list and still see why something failed. It steps the same flow the
// window steps and prints where the update stands instead of drawing it.
//
// Sections: @output  @list  @choose  @update  @all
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
#define CLI_ALL_MAX_LINE_BYTES 320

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

// The answer to the question just printed: "y" or "yes" in any case; anything else, or the
// end of the input, is no.
static bool answer_is_yes(CommandLineRun* run) {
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

static void put_question(CommandLineRun* run, const void* data) {
    (void)data;
    const DfuDevice* device = flow_device(run->flow);
    ShownName name;
    print_err(run, text(Text_Confirm), (u32)device->busNumber, (u32)device->deviceAddress, shown(&name, run->flow->path));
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

// The headline, the cause and the next step of an outcome, a line each (the step when there is
// one).
static String outcome_text(const UpdateFlow* flow, const FlowStatus* status, Buffer out) {
    u8 cause[KR2_MESSAGE_BUFFER_SIZE];
    const char* step = flow_next_step(flow);
    return string_format(out, "%s %S\n%s%s", text((Kr2Text)status->headline), flow_failure_cause(flow, BUFFER(cause)),
                         step ? step : "", step ? "\n" : "");
}

static void print_outcome(CommandLineRun* run, const FlowStatus* status) {
    u8 bytes[KR2_MESSAGE_BUFFER_SIZE * 2];
    print_err(run, "%S", outcome_text(run->flow, status, BUFFER(bytes)));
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

// What the run of a flow ends with once it has stopped where it stands, with the lines that
// say so in said (a failed download's were said as it ended: announce_outcome); -1 while it
// goes on.
static i32 outcome(const UpdateFlow* flow, const FlowStatus* status, Buffer out, String* said) {
    *said = String{0, out.data};
    switch (status->standing) {
        case FlowStanding_Succeeded:
            *said = string_format(out, "%s\n%s\n", text(Text_Succeeded), flow_restart_text(flow));
            return ExitStatus_Ok;
        case FlowStanding_Failed: {
            if (status->state == UpdateState_Error) {
                u8 title[KR2_MESSAGE_BUFFER_SIZE + 64];
                const char* step = flow_next_step(flow);
                *said = string_format(out, "%S\n%s%s", string_format(BUFFER(title), text(Text_ErrorTitle), flow->message),
                                      step ? step : "", step ? "\n" : "");
                return ExitStatus_Failed;
            }
            if (status->imageSent) {
                *said = outcome_text(flow, status, out);
                return ExitStatus_Failed;
            }
            // A failed download's device is released on the worker; the run waits for it.
            if (status->deviceBusy) return -1;
            return status->cause == FlowCause_Stopped ? signalled_status() : ExitStatus_Failed;
        }
        case FlowStanding_Searching:
            *said = string_format(out, "%s\n", text(Text_CauseLeftBeforeStart));
            return ExitStatus_Failed;
        case FlowStanding_Running:
        case FlowStanding_Restarting: return -1;
        default:
            *said = string_format(out, "The update stopped in an unexpected state (%u).\n", status->state);
            return ExitStatus_Failed;
    }
}

// The command line's own bounds on the waits the window leaves to its user, with the lines
// that say which was passed in said; -1 within them.
static i32 past_bounds(const UpdateFlow* flow, u32 state, f32 inState, Buffer out, String* said) {
    *said = String{0, out.data};
    // Another process holds the KR2's interface (another user's kr2-corvane, or a driver):
    // the kernel's claim is what keeps two programs of different users apart.
    bool waiting = state == UpdateState_Preparing || state == UpdateState_WaitForUpdateMode;
    if (waiting && inState > CLI_BUSY_LIMIT_SECONDS && flow->task.claimResult == LIBUSB_ERROR_BUSY) {
        *said = string_format(out, "%s\n%s\n", text(Text_CauseInUse), text(Text_StepInUse));
        return ExitStatus_AlreadyRunning;
    }
    if (state == UpdateState_Preparing && inState > CLI_PREPARE_LIMIT_SECONDS) {
        *said = string_format(out, "Could not open and claim the KR2 to start the update.\n%s\n", text(Text_AccessHint));
        return ExitStatus_CannotOpen;
    }
    if (state == UpdateState_WaitForUpdateMode && inState > flow_update_mode_search_start(flow) + CLI_RETURN_LIMIT_SECONDS) {
        *said = string_format(out, "The KR2 did not come back in its update mode.\n");
        return ExitStatus_Failed;
    }
    return -1;
}

// Where a flow's run ends: past the command line's bounds, or where the flow stands.
static i32 flow_end(const UpdateFlow* flow, const FlowStatus* status, f32 inState, Buffer out, String* said) {
    i32 exitStatus = past_bounds(flow, status->state, inState, out, said);
    return exitStatus >= 0 ? exitStatus : outcome(flow, status, out, said);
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
        u8 endBytes[KR2_MESSAGE_BUFFER_SIZE * 2];
        String said;
        i32 exitStatus = flow_end(run->flow, &status, inState, BUFFER(endBytes), &said);
        if (said.size) print_err(run, "%S", said);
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

// The image check of flow with the path given, said as the window says it; ExitStatus_Ok when
// the image was accepted.
static i32 check_image(CommandLineRun* run, UpdateFlow* flow) {
    const CommandLine* commandLine = run->commandLine;
    ImageCheck check = flow_choose_file(flow, run->context, absolute_path(run, commandLine->imagePath));
    ShownName name;
    if (check == ImageCheck_Unreadable) {
        print_err(run, text(Text_Unreadable), shown(&name, commandLine->imagePath));
        print_err(run, "\n");
        return ExitStatus_Usage;
    }
    if (check == ImageCheck_Rejected) {
        print_err(run, "%S: %S\n", shown(&name, commandLine->imagePath), flow->message);
        if (flow->reason.size) print_err(run, "%S\n", flow->reason);
        return ExitStatus_Usage;
    }
    return ExitStatus_Ok;
}

// Without --yes, the question (put by question, with data) on the terminal; ExitStatus_Ok when
// the update may go on.
static i32 permission(CommandLineRun* run, void (*question)(CommandLineRun* run, const void* data), const void* data) {
    if (run->commandLine->yes) return ExitStatus_Ok;
    if (!run->commandLine->inputIsTerminal) {
        print_err(run, "Not updating: there is no terminal to ask on. Add --yes to update without the question.\n");
        return ExitStatus_Usage;
    }
    question(run, data);
    if (!answer_is_yes(run)) {
        print_err(run, "Nothing was changed.\n");
        return ExitStatus_Failed;
    }
    return ExitStatus_Ok;
}

static i32 update(CommandLineRun* run) {
    i32 status = check_image(run, run->flow);
    if (status == ExitStatus_Ok) status = choose_device(run);
    if (status == ExitStatus_Ok) status = permission(run, put_question, nullptr);
    return status == ExitStatus_Ok ? run_flow(run) : status;
}

// ---------------------------------------------------------------- @all
// --all: every KR2 on the bus at once. Each KR2 has the flow a single update steps, pinned to
// its port path by the choice of the KR2 at its address (the flow follows that path through
// the KR2's restarts, whatever address it comes back at), with a worker of its own (a download
// holds its worker for its whole length) and a log group named by its port path. The main
// thread steps every flow and shows a line for each: on a terminal a block of lines redrawn in
// place, each cut to the width; elsewhere a plain line for each change, led by the port path.

#define CLI_ALL_REDRAW_MS 100
#define CLI_ALL_UNCHANGED_MS 1000
#define CLI_PORT_NAME_SIZE 40

struct BenchKr2 {
    UpdateFlow* flow;
    AppContext context;              // the run's, with this KR2's own worker queue
    u16 busNumber;                   // where it was found
    u16 deviceAddress;
    DfuPort port;
    u8 portBytes[CLI_PORT_NAME_SIZE];
    String portName;                 // "1-2": how the lines, the summary and the log name it
    u32 shownState;
    f32 inState;
    u32 shownTenths;                 // the last 10 % step printed as a plain line
    i32 exitStatus;                  // -1 while its update runs
    u32 headline;                    // Kr2Text of its outcome
    u64 endMs;
    u8 saidBytes[KR2_MESSAGE_BUFFER_SIZE * 2];
    String said;                     // why it failed, as the single update says it
};

struct Bench {
    CommandLineRun* run;
    MemoryArena* arena;
    BenchKr2* kr2s;
    u32 count;
    u32 portWidth;     // characters of the longest port path
    b32 block;         // the lines are a block redrawn in place on the terminal
    u32 drawnLines;    // lines of the block drawn last, 0 before the first (or after a resize)
    u64 drawnMs;
    u64 drawnHash;     // of the block's bytes drawn last
    u64 startMs;
};

static void put_err(CommandLineRun* run, String s) { run->context->platform.writeToFile(&run->err, s.size, s.data); }

// name followed by spaces up to width characters.
static String padded(Buffer out, String name, u32 width) {
    String s = string_format(out, "%S", name);
    while (s.size < width && s.size + 1 < out.size) s.data[s.size++] = ' ';
    return s;
}

// Each line of lines, led by the KR2's port path.
static void print_led(CommandLineRun* run, const BenchKr2* k, String lines) {
    u32 start = 0;
    for (u32 i = 0; i < lines.size; ++i) {
        if (lines.data[i] != '\n') continue;
        print_err(run, "%S: %S\n", k->portName, String{i - start, lines.data + start});
        start = i + 1;
    }
    if (start < lines.size) print_err(run, "%S: %S\n", k->portName, String{lines.size - start, lines.data + start});
}

static void keep_said(BenchKr2* k, String said) {
    if (said.size) k->said = string_format(BUFFER(k->saidBytes), "%S", said);
}

// The KR2's update has ended; without a terminal that is said at once: success with the
// single update's lines (succeeded), a failure with its reason.
static void end_kr2(Bench* bench, BenchKr2* k, i32 exitStatus, u32 headline, String succeeded = {}) {
    k->exitStatus = exitStatus;
    k->headline = exitStatus == ExitStatus_Ok ? Text_Succeeded : headline < Text_Count ? headline : Text_Failed;
    k->endMs = bench->run->context->platform.milliseconds();
    u64 tenths = (k->endMs - bench->startMs) / 100;
    LOG_INFO(k->flow->logGroup, "%s after %u.%u s", kr2_text((Kr2Text)k->headline), (u32)(tenths / 10), (u32)(tenths % 10));
    if (bench->block) return;
    String lines = exitStatus == ExitStatus_Ok ? succeeded : k->said;
    print_led(bench->run, k, lines.size ? lines : string_from_cstr(kr2_text((Kr2Text)k->headline)));
}

// The KR2s on the bus, in libusb's order: up to capacity of them into found; returns how many
// there are.
static u32 find_kr2s(BenchKr2* found, u32 capacity) {
    DfuDevice device = {};
    u32 count = 1;
    u32 i = 0;
    for (; i < count; ++i) {
        device.interfaceName = String{0, device.interfaceNameBuffer};
        find_dfu_device_at(&device, i, &count);
        if (i >= count) break;
        if (i >= capacity) continue;
        found[i].busNumber = device.busNumber;
        found[i].deviceAddress = device.deviceAddress;
        found[i].port = device.port;
    }
    if (device.device) libusb_unref_device(device.device);
    return i < count ? count : i;
}

// Port paths in order (bus, then the port numbers from the root hub down), as a person reads
// a bench from left to right.
static bool port_before(const DfuPort* a, const DfuPort* b) {
    if (a->busNumber != b->busNumber) return a->busNumber < b->busNumber;
    for (u32 i = 0; i < a->depth && i < b->depth; ++i) {
        if (a->numbers[i] != b->numbers[i]) return a->numbers[i] < b->numbers[i];
    }
    return a->depth < b->depth;
}

static void sort_by_port(BenchKr2* kr2s, u32 count) {
    for (u32 i = 1; i < count; ++i) {
        for (u32 j = i; j > 0 && port_before(&kr2s[j].port, &kr2s[j - 1].port); --j) {
            BenchKr2 swap = kr2s[j];
            kr2s[j] = kr2s[j - 1];
            kr2s[j - 1] = swap;
        }
    }
}

// The flow of the KR2 k: its log group, the image (the first KR2's flow has checked it; every
// other checks the file again and must read the same bytes) and the choice of the KR2 at the
// address it was found at. A KR2 that cannot be chosen ends at once, with the single update's
// reason; an image that changed ends the run before anything is sent (returned, else -1).
static i32 ready_kr2(Bench* bench, BenchKr2* k, u32 index) {
    CommandLineRun* run = bench->run;
    k->portName = dfu_port_name(BUFFER(k->portBytes), &k->port);
    k->exitStatus = -1;
    k->context = *run->context;
    if (index == 0) {
        k->flow = run->flow;
    } else {
        k->flow = arena_push_struct<UpdateFlow>(bench->arena);
        if (flow_create(k->flow, bench->arena) == FlowCreate_NoUsbLibrary) {
            run->context->platform.messageBox(MessageBoxKind_Fatal, text(Text_NoUsbLibrary));
        }
        i32 status = check_image(run, k->flow);
        if (status != ExitStatus_Ok) return status;
        if (memcmp(k->flow->job.imageData, bench->kr2s[0].flow->job.imageData, KR2_UPGRADE_IMAGE_SIZE) != 0) {
            print_err(run, "The image file changed while it was read. Nothing was changed.\n");
            return ExitStatus_Failed;
        }
    }
    u8 groupName[CLI_PORT_NAME_SIZE + 8];
    flow_set_log_group(k->flow, log_add_group(g_log, string_format(BUFFER(groupName), "KR2 %S", k->portName), 0, 0xFFFFFFFFu));
    DeviceChoice choice = flow_pick_device(k->flow, true, k->busNumber, k->deviceAddress);
    const DfuDevice* device = flow_device(k->flow);
    u8 said[KR2_MESSAGE_BUFFER_SIZE];
    switch (choice.pick) {
        case DevicePick_Ok:
            LOG_INFO(k->flow->logGroup, "KR2 %03u:%03u in %s mode chosen, %u KR2s on the USB bus", (u32)device->busNumber,
                     (u32)device->deviceAddress, mode_name(device), choice.count);
            return -1;
        case DevicePick_NoDescriptor:
            keep_said(k, string_format(BUFFER(said), "%s\n%s\n", text(Text_CauseNoDescriptor), text(Text_StepNoDescriptor)));
            break;
        case DevicePick_CannotOpen: {
            u8 line[KR2_MESSAGE_BUFFER_SIZE];
            String denied = string_format(BUFFER(line), text(Text_AccessDenied), (u32)device->busNumber,
                                          (u32)device->deviceAddress, libusb_strerror((libusb_error)choice.openResult));
            bool access = choice.openResult == LIBUSB_ERROR_ACCESS;
            keep_said(k, string_format(BUFFER(said), "%S\n%s%s", denied, access ? text(Text_AccessHint) : "", access ? "\n" : ""));
            break;
        }
        default: keep_said(k, string_format(BUFFER(said), "%s\n", text(Text_CauseLeftBeforeStart))); break;
    }
    LOG_ERROR(k->flow->logGroup, "%S", k->said);
    print_led(run, k, k->said);
    end_kr2(bench, k, choice.pick == DevicePick_CannotOpen ? ExitStatus_CannotOpen : ExitStatus_Failed, Text_Failed);
    return -1;
}

// The question, once for all of them, with the list of the KR2s it is about.
static void put_bench_question(CommandLineRun* run, const void* data) {
    const Bench* bench = (const Bench*)data;
    u32 going = 0;
    for (u32 i = 0; i < bench->count; ++i) {
        const BenchKr2* k = &bench->kr2s[i];
        if (k->exitStatus >= 0) continue;
        ++going;
        u8 port[CLI_PORT_NAME_SIZE + 8];
        const DfuDevice* device = flow_device(k->flow);
        print_err(run, "  %S  %03u:%03u %s\n", padded(BUFFER(port), k->portName, bench->portWidth), (u32)device->busNumber,
                  (u32)device->deviceAddress, mode_name(device));
    }
    ShownName name;
    if (going == 1) print_err(run, "Update this KR2 to %S? [y/N] ", shown(&name, run->flow->path));
    else print_err(run, "Update these %u KR2s to %S? [y/N] ", going, shown(&name, run->flow->path));
}

// The state's words in a KR2's line (the same as the single update's lines).
static const char* state_words(const BenchKr2* k, const FlowStatus* status) {
    switch (status->state) {
        case UpdateState_WaitForUpdateMode:
            return text(k->flow->normalDevice.interfaceProtocol == DFU_PROTOCOL_DFU_MODE ? Text_AlreadyInUpdateMode
                                                                                          : Text_WaitForUpdateMode);
        case UpdateState_Downloading: return text(Text_Downloading);
        case UpdateState_Finished: return status->imageSent ? text(Text_RestartWaiting) : text(Text_Failed);
        default: return text(Text_Preparing);
    }
}

// The KR2's line in the block: its port path, then its bar, its state or its outcome with its
// time; at most width - 1 characters (a line that fills the last column wraps on some
// terminals).
static String block_line(const Bench* bench, const BenchKr2* k, Buffer out, u32 width) {
    u8 portBytes[CLI_PORT_NAME_SIZE + 8];
    String port = padded(BUFFER(portBytes), k->portName, bench->portWidth);
    u32 room = width > port.size + 3 ? width - port.size - 2 : 1;
    u8 restBytes[256];
    String rest;
    FlowStatus status = flow_status(k->flow);
    if (k->exitStatus >= 0) {
        u64 tenths = (k->endMs - bench->startMs) / 100;
        rest = string_format(BUFFER(restBytes), "%s (%u.%u s)", kr2_text((Kr2Text)k->headline), (u32)(tenths / 10), (u32)(tenths % 10));
    } else if (status.state == UpdateState_Downloading && flow_job(k->flow)->refusedTry) {
        rest = flow_progress_text(k->flow, BUFFER(restBytes));
    } else if (status.state == UpdateState_Downloading && flow_job(k->flow)->blockCount) {
        const DownloadJob* job = flow_job(k->flow);
        u32 block = flow_current_block(k->flow);
        rest = terminal_progress_line(BUFFER(restBytes), room, block, job->blockCount);
        if (!rest.size) rest = string_format(BUFFER(restBytes), "%u%%", (u32)((u64)block * 100 / job->blockCount));
    } else {
        rest = string_format(BUFFER(restBytes), "%s", status.state == UpdateState_Downloading ? text(Text_Preparing)
                                                                                                  : state_words(k, &status));
        // The command line's wording of the download carries figures; its line needs none.
    }
    String line = string_format(out, "%S  %S", port, rest);
    return terminal_cut(line, width > 1 ? width - 1 : 1);
}

// The block of lines on the terminal: back up to its first line and clear from there down,
// let the log's lines out where it stood, then draw it again below them.
static void draw_block(Bench* bench, u64 now, bool last) {
    CommandLineRun* run = bench->run;
    if (!last && bench->drawnLines && now - bench->drawnMs < CLI_ALL_REDRAW_MS) return;
    if (terminal_size_changed()) {
        // Lines drawn at the old width may have wrapped: the block starts again below them.
        run->columns = terminal_columns(2);
        if (bench->drawnLines) put_err(run, STR("\n"));
        bench->drawnLines = 0;
    }
    u8 bytes[CLI_ALL_MAX_LINE_BYTES * KR2_MAX_DOWNLOADS_AT_ONCE];
    u32 size = 0;
    for (u32 i = 0; i < bench->count; ++i) {
        u8 lineBytes[CLI_ALL_MAX_LINE_BYTES];
        String line = block_line(bench, &bench->kr2s[i], BUFFER(lineBytes), run->columns);
        if (size + line.size + 1 > sizeof(bytes)) break;
        memcpy(bytes + size, line.data, line.size);
        size += line.size;
        bytes[size++] = '\n';
    }
    // An unchanged block is drawn again only now and then, for the log's lines it lets out.
    u64 hash = 14695981039346656037ull;
    for (u32 i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    if (!last && bench->drawnLines && hash == bench->drawnHash && now - bench->drawnMs < CLI_ALL_UNCHANGED_MS) return;
    bench->drawnHash = hash;
    bench->drawnMs = now;
    u8 up[32];
    if (bench->drawnLines) put_err(run, string_format(BUFFER(up), "\x1b[%uA\r\x1b[J", bench->drawnLines));
    log_flush(g_log, false);
    put_err(run, String{size, bytes});
    bench->drawnLines = bench->count;
    run->column = 0;
}

// Without a terminal: the line of a state the KR2 entered, led by its port path.
static void announce_plain(Bench* bench, BenchKr2* k, const FlowStatus* status) {
    CommandLineRun* run = bench->run;
    u8 bytes[KR2_MESSAGE_BUFFER_SIZE * 2];
    switch (status->state) {
        case UpdateState_Preparing:
        case UpdateState_WaitForUpdateMode: print_led(run, k, string_from_cstr(state_words(k, status))); break;
        case UpdateState_Downloading: {
            const DownloadJob* job = flow_job(k->flow);
            print_led(run, k, string_format(BUFFER(bytes), text(Text_Downloading), (u32)job->imageSize, job->blockCount,
                                            (u32)k->flow->updateDevice.transferSize));
            break;
        }
        case UpdateState_Finished:
            if (status->imageSent) {
                print_led(run, k, string_format(BUFFER(bytes), "%s. %s", text(Text_ImageWritten), text(Text_RestartWaiting)));
            }
            break;
        default: break;
    }
}

static void progress_plain(Bench* bench, BenchKr2* k, bool finished) {
    const DownloadJob* job = flow_job(k->flow);
    u32 count = job->blockCount ? job->blockCount : 1;
    u32 block = finished && job->success ? count : flow_current_block(k->flow);
    if (block > count) block = count;
    u32 percent = (u32)((u64)block * 100 / count);
    while (k->shownTenths < percent / 10) {
        ++k->shownTenths;
        print_err(bench->run, "%S: Downloading: %u%%\n", k->portName, k->shownTenths * 10);
    }
}

// A signal stopped the downloads: a KR2 whose download is not the one being stopped is left
// where it stands, so that nothing new begins on it.
static void stop_kr2(Bench* bench, BenchKr2* k, const FlowStatus* status) {
    u8 said[KR2_MESSAGE_BUFFER_SIZE];
    if (status->state == UpdateState_Finished && status->imageSent) {
        keep_said(k, string_format(BUFFER(said), "Stopped by signal %d while the KR2 restarted; the image was written.\n",
                                   flow_stop_signal()));
    } else {
        bool inUpdateMode = status->state == UpdateState_WaitForUpdateMode;
        keep_said(k, string_format(BUFFER(said), "Stopped by signal %d before its download began.\n%s%s", flow_stop_signal(),
                                   inUpdateMode ? text(Text_StepStopped) : "", inUpdateMode ? "\n" : ""));
    }
    LOG_WARNING(k->flow->logGroup, "%S", k->said);
    end_kr2(bench, k, signalled_status(), Text_Stopped);
}

// One step of one KR2's flow, as run_flow steps the single one.
static void step_kr2(Bench* bench, BenchKr2* k, f32 dt) {
    FlowStatus status = flow_status(k->flow);
    bool beingStopped = status.state == UpdateState_Downloading || status.cause == FlowCause_Stopped;
    if (flow_stop_signal() && !beingStopped) return stop_kr2(bench, k, &status);
    flow_step(k->flow, &k->context, dt);
    status = flow_status(k->flow);
    u8 bytes[KR2_MESSAGE_BUFFER_SIZE * 2];
    if (status.state != k->shownState) {
        if (!bench->block && k->shownState == UpdateState_Downloading) progress_plain(bench, k, true);
        k->shownState = status.state;
        k->inState = 0.0f;
        if (status.state == UpdateState_Finished && !status.imageSent) keep_said(k, outcome_text(k->flow, &status, BUFFER(bytes)));
        if (!bench->block) announce_plain(bench, k, &status);
    }
    k->inState += dt;
    if (!bench->block && status.state == UpdateState_Downloading) progress_plain(bench, k, false);
    String said;
    i32 exitStatus = flow_end(k->flow, &status, k->inState, BUFFER(bytes), &said);
    if (exitStatus < 0) return;
    if (exitStatus != ExitStatus_Ok) keep_said(k, said);
    end_kr2(bench, k, exitStatus, status.headline, said);
}

// The table at the end: port path, outcome and time of each; then the ones not updated, with
// why.
static void print_summary(Bench* bench) {
    CommandLineRun* run = bench->run;
    u32 outcomeWidth = 7;
    for (u32 i = 0; i < bench->count; ++i) {
        u32 size = (u32)strlen(kr2_text((Kr2Text)bench->kr2s[i].headline));
        if (size > outcomeWidth) outcomeWidth = size;
    }
    u8 a[CLI_PORT_NAME_SIZE + 8], b[128];
    print_err(run, "\n%S  %S  TIME\n", padded(BUFFER(a), STR("PORT"), bench->portWidth), padded(BUFFER(b), STR("OUTCOME"), outcomeWidth));
    u32 failed = 0;
    for (u32 i = 0; i < bench->count; ++i) {
        const BenchKr2* k = &bench->kr2s[i];
        u64 tenths = (k->endMs - bench->startMs) / 100;
        print_err(run, "%S  %S  %u.%u s\n", padded(BUFFER(a), k->portName, bench->portWidth),
                  padded(BUFFER(b), string_from_cstr(kr2_text((Kr2Text)k->headline)), outcomeWidth), (u32)(tenths / 10), (u32)(tenths % 10));
        failed += k->exitStatus != ExitStatus_Ok ? 1 : 0;
    }
    if (!failed) return;
    u8 list[CLI_PORT_NAME_SIZE * KR2_MAX_DOWNLOADS_AT_ONCE];
    String names = {0, list};
    for (u32 i = 0; i < bench->count; ++i) {
        const BenchKr2* k = &bench->kr2s[i];
        if (k->exitStatus != ExitStatus_Ok) names = string_append_format(names, sizeof(list), "%s%S", names.size ? ", " : "", k->portName);
    }
    print_err(run, "Not updated (%u of %u): %S\n", failed, bench->count, names);
    // On a terminal the reasons were not said as they came; elsewhere they were, led by the
    // port path, and are said once more here, under the table.
    for (u32 i = 0; i < bench->count; ++i) {
        const BenchKr2* k = &bench->kr2s[i];
        if (k->exitStatus != ExitStatus_Ok && k->said.size) print_led(run, k, k->said);
    }
    u8 pathBytes[KR2_PATH_BUFFER_SIZE];
    String path = {0, pathBytes};
    if (bench->block && run->context->platform.logFileState) run->context->platform.logFileState(BUFFER(pathBytes), &path);
    ShownName name;
    if (path.size) print_err(run, "Every KR2's lines are in the log: %S\n", shown(&name, path));
}

static i32 run_bench(Bench* bench) {
    CommandLineRun* run = bench->run;
    const PlatformApi* platform = &run->context->platform;
    bench->startMs = platform->milliseconds();
    LOG_INFO(HALVO_LOG_GLOBAL_ID, "Updating %u KR2s at once", bench->count);
    for (u32 i = 0; i < bench->count; ++i) {
        BenchKr2* k = &bench->kr2s[i];
        if (k->exitStatus >= 0) {
            k->endMs = bench->startMs;
            continue;
        }
        flow_confirm(k->flow, true);
        k->shownState = k->flow->state;
        FlowStatus status = flow_status(k->flow);
        if (!bench->block) announce_plain(bench, k, &status);
    }
    u64 last = bench->startMs;
    for (;;) {
        platform->sleep(CLI_STEP_MS);
        u64 now = platform->milliseconds();
        f32 dt = flow_step_seconds((f32)(now - last) / 1000.0f);
        last = now;
        u32 running = 0;
        for (u32 i = 0; i < bench->count; ++i) {
            BenchKr2* k = &bench->kr2s[i];
            if (k->exitStatus < 0) step_kr2(bench, k, dt);
            running += k->exitStatus < 0 ? 1 : 0;
        }
        if (bench->block) draw_block(bench, now, running == 0);
        if (!running) break;
    }
    log_flush(g_log, false);
    print_summary(bench);
    i32 status = ExitStatus_Ok;
    for (u32 i = 0; i < bench->count; ++i) {
        if (bench->kr2s[i].exitStatus != ExitStatus_Ok) status = ExitStatus_Failed;
    }
    return flow_stop_signal() ? signalled_status() : status;
}

static i32 update_all(CommandLineRun* run, MemoryArena* arena) {
    Bench bench = {};
    bench.run = run;
    bench.arena = arena;
    bench.kr2s = arena_push_array<BenchKr2>(arena, KR2_MAX_DOWNLOADS_AT_ONCE);
    i32 status = check_image(run, run->flow);
    if (status != ExitStatus_Ok) return status;
    bench.count = find_kr2s(bench.kr2s, KR2_MAX_DOWNLOADS_AT_ONCE);
    if (bench.count == 0) {
        print_err(run, "No KR2 found on the USB bus.\n");
        return ExitStatus_NoDevice;
    }
    if (bench.count > KR2_MAX_DOWNLOADS_AT_ONCE) {
        print_err(run, "%u KR2s are on the USB bus; --all updates at most %u at once. Nothing was changed.\n", bench.count,
                  (u32)KR2_MAX_DOWNLOADS_AT_ONCE);
        return ExitStatus_Usage;
    }
    sort_by_port(bench.kr2s, bench.count);
    bench.portWidth = 4;  // "PORT"
    for (u32 i = 0; i < bench.count; ++i) {
        BenchKr2* k = &bench.kr2s[i];
        status = ready_kr2(&bench, k, i);
        if (status >= 0) return status;
        if (k->portName.size > bench.portWidth) bench.portWidth = k->portName.size;
    }
    // A worker for each KR2 that goes on, before anything is sent to any of them.
    u32 going = 0;
    for (u32 i = 0; i < bench.count; ++i) {
        BenchKr2* k = &bench.kr2s[i];
        if (k->exitStatus >= 0) continue;
        ++going;
        WorkQueue* queue = arena_push_struct<WorkQueue>(arena);
        const PlatformApi* platform = &run->context->platform;
        if (!platform->createWorkQueue || platform->createWorkQueue(queue, 1, arena) != 1) {
            print_err(run, "Could not start a worker for each KR2. Nothing was changed.\n");
            return ExitStatus_Failed;
        }
        k->context.lowPriorityQueue = queue;
    }
    if (going) status = permission(run, put_bench_question, &bench);
    if (status != ExitStatus_Ok) return status;
    u32 rows = run->commandLine->errorIsTerminal ? terminal_rows(2) : 0;
    bench.block = run->commandLine->errorIsTerminal && run->columns > 0 && rows > bench.count;
    // The block is the terminal's view of every KR2: the log's lines would push it around (and
    // run past a narrow terminal's edge), so while it is drawn they go to the log file only; the
    // summary says why each KR2 that failed did.
    String echo = g_log->outputTarget;
    if (bench.block) g_log->outputTarget = String{0, echo.data};
    status = run_bench(&bench);
    g_log->outputTarget = echo;
    for (u32 i = 1; i < bench.count; ++i) flow_release(bench.kr2s[i].flow, &bench.kr2s[i].context);
    return status;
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
    if (commandLine->mode == CommandLineMode_Update) status = commandLine->all ? update_all(&run, &arena) : update(&run);
    flow_release(run.flow, context);
    return status;
}
