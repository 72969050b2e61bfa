// The update flow: the state machine table, the upgrade image check, the choice of a KR2 and
// the query of where the update stands. Device work that may wait on the device runs on the
// worker thread, one task at a time, so neither front end blocks on it.
//
// Sections: @setup  @image  @choice  @states  @status  @texts  @release
#include "kr2_flow.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include "tarnel/src/halvo_log.h"

// ---------------------------------------------------------------- @setup

// Searches in a row that find a KR2 without its functional descriptor before that is said.
#define KR2_DESCRIPTOR_SEARCHES 10
// Claims in a row refused with EBUSY before the front ends say the KR2 is in use: a claim
// refused now and then while another program lets go is no reason to alarm anyone.
#define KR2_BUSY_CLAIMS_SHOWN 30

static void set_error_v(UpdateFlow* flow, FlowCause cause, u32 step, bool canReturn, const char* format,
                        va_list args) {
    String text = string_format_v(BUFFER(flow->messageBuffer), format, args);
    flow->message = String{text.size, flow->messageBuffer};
    flow->errorCause = cause;
    flow->errorStep = step;
    flow->errorCanReturn = canReturn ? 1 : 0;
    flow->state = UpdateState_Error;
}

// The error that only quitting leaves.
static void set_error(UpdateFlow* flow, FlowCause cause, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_error_v(flow, cause, Text_Count, false, format, args);
    va_end(args);
}

// The error with a next step (Text_Count: none) and "Okay", which goes back to searching.
static void set_error_with_step(UpdateFlow* flow, FlowCause cause, u32 step, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_error_v(flow, cause, step, true, format, args);
    va_end(args);
    LOG_ERROR(flow->logGroup, "%S", flow->message);
}

static void set_message(UpdateFlow* flow, const char* text) {
    String result = string_format(BUFFER(flow->messageBuffer), "%s", text);
    flow->message = String{result.size, flow->messageBuffer};
}

FlowCreateResult flow_create(UpdateFlow* flow, MemoryArena* arena) {
    memset(flow, 0, sizeof(*flow));
    flow->arena = arena;
    flow->path = String{0, arena_push_size(arena, KR2_PATH_BUFFER_SIZE, ARENA_ALIGN(1))};
    flow->message = String{0, flow->messageBuffer};
    flow->state = UpdateState_Searching;
    flow->errorStep = Text_Count;
    return libusb_init(nullptr) < 0 ? FlowCreate_NoUsbLibrary : FlowCreate_Ok;
}

void flow_set_log_group(UpdateFlow* flow, u32 group) {
    flow->logGroup = group;
    flow->normalDevice.logGroup = group;
    flow->updateDevice.logGroup = group;
}

f32 flow_step_seconds(f32 seconds) {
    if (seconds > KR2_MAX_STEP_SECONDS) return KR2_MAX_STEP_SECONDS;
    if (!(seconds >= KR2_MIN_STEP_SECONDS)) return KR2_MIN_STEP_SECONDS;
    return seconds;
}

// ---------------------------------------------------------------- @image
// An upgrade image: a name beginning with "kr2_upgrade_", exactly 262144 bytes, and the
// start bytes 7B 8A FF 00. The file is opened and its size known before anything is read,
// so choosing a huge file by mistake costs nothing, and one buffer serves every choice.

// A rejection: the check's text and, on the line under it, what the check wants.
static ImageCheck reject(UpdateFlow* flow, Kr2Text text, Kr2Text reasonFormat, ...) {
    flow->fileRejected = 1;
    set_message(flow, kr2_text(text));
    va_list args;
    va_start(args, reasonFormat);
    String reason = string_format_v(BUFFER(flow->reasonBuffer), kr2_text(reasonFormat), args);
    va_end(args);
    flow->reason = String{reason.size, flow->reasonBuffer};
    return ImageCheck_Rejected;
}

static ImageCheck unreadable(const PlatformApi* platform, FileHandle* file) {
    if (file->descriptor >= 0) platform->closeFile(file);
    return ImageCheck_Unreadable;
}

// The file name: what follows the path's last separator; empty without a separator.
static String file_name(String path, String separator) {
    for (u32 i = path.size; i > 0; --i) {
        if (path.data[i - 1] == separator.data[0]) return String{path.size - i, path.data + i};
    }
    return String{0, path.data + path.size};
}

// Reads the whole image into the flow's buffer; false when it could not, or when the file
// grew after it was opened (not the file that was checked).
static bool read_image(UpdateFlow* flow, const PlatformApi* platform, FileHandle* file) {
    if (!flow->imageBuffer) flow->imageBuffer = arena_push_size(flow->arena, KR2_UPGRADE_IMAGE_SIZE, ARENA_ALIGN(64));
    u64 got = 0;
    while (got < KR2_UPGRADE_IMAGE_SIZE) {
        u64 n = platform->readFromFile(file, KR2_UPGRADE_IMAGE_SIZE - got, flow->imageBuffer + got);
        if (n == 0) break;
        got += n;
    }
    u8 extra;
    bool grew = got == KR2_UPGRADE_IMAGE_SIZE && platform->readFromFile(file, 1, &extra) != 0;
    return got == KR2_UPGRADE_IMAGE_SIZE && !grew;
}

ImageCheck flow_choose_file(UpdateFlow* flow, AppContext* context, String path) {
    const PlatformApi* platform = &context->platform;
    // What the file services are given must be the whole path the user chose.
    if (path.size > KR2_PATH_MAX) {
        return reject(flow, Text_RejectPathTooLong, Text_ReasonPathTooLong, (u32)KR2_PATH_MAX, path.size);
    }
    if (memchr(path.data, 0, path.size)) return reject(flow, Text_RejectPathNotValid, Text_ReasonNul);
    memmove(flow->path.data, path.data, path.size);
    flow->path.data[path.size] = 0;
    flow->path.size = path.size;

    FileHandle file = {};
    platform->openFile(&file, flow->path.size, (const char*)flow->path.data, FileOpenMode_Read);
    if (file.status != FileResult_Ok) return unreadable(platform, &file);

    String name = file_name(flow->path, platform->pathSeparator.size ? platform->pathSeparator : STR("/"));
    u32 prefixLength = sizeof(KR2_UPGRADE_NAME_PREFIX) - 1;
    if (name.size < prefixLength || memcmp(name.data, KR2_UPGRADE_NAME_PREFIX, prefixLength) != 0) {
        platform->closeFile(&file);
        return reject(flow, Text_RejectNotAnImage, Text_ReasonName);
    }
    if (file.size != KR2_UPGRADE_IMAGE_SIZE) {
        platform->closeFile(&file);
        return reject(flow, Text_RejectSize, Text_ReasonSize, (unsigned long long)file.size, (u32)KR2_UPGRADE_IMAGE_SIZE);
    }
    if (!read_image(flow, platform, &file)) return unreadable(platform, &file);
    platform->closeFile(&file);

    flow->job.imageSize = KR2_UPGRADE_IMAGE_SIZE;
    flow->job.imageData = flow->imageBuffer;
    u32 start;
    memcpy(&start, flow->imageBuffer, 4);
    if (start != KR2_UPGRADE_START_BYTES) return reject(flow, Text_RejectStart, Text_ReasonStart);

    flow->fileRejected = 0;
    flow->state = UpdateState_Confirm;
    return ImageCheck_Accepted;
}

static u32 hex_digit(u8 d) {
    return d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : 16;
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
            u32 high = hex_digit(line.data[i + 1]), low = hex_digit(line.data[i + 2]);
            if (high < 16 && low < 16) {
                c = (u8)(high * 16 + low);
                i += 2;
            }
        }
        if (size >= scratch.size) return false;
        scratch.data[size++] = c;
    }
    *out = String{size, scratch.data};
    return true;
}

ImageCheck flow_take_drop(UpdateFlow* flow, AppContext* context, u32 count, const String* lines, Buffer scratch,
                          String* out) {
    *out = String{0, scratch.data};
    for (u32 i = 0; i < count; ++i) {
        if (dropped_file_path(lines[i], scratch, out)) return flow_choose_file(flow, context, *out);
    }
    // A path longer than the scratch space is as much a file as any other: too long.
    for (u32 i = 0; i < count; ++i) {
        if (lines[i].size > scratch.size) return flow_choose_file(flow, context, lines[i]);
    }
    return reject(flow, Text_RejectNotAnImage, Text_ReasonName);
}

void flow_confirm(UpdateFlow* flow, bool yes) {
    if (flow->state != UpdateState_Confirm) return;
    flow->state = yes ? UpdateState_Preparing : UpdateState_Found;
}

void flow_acknowledge(UpdateFlow* flow) {
    bool leave = flow->state == UpdateState_Finished || (flow->state == UpdateState_Error && flow->errorCanReturn);
    if (!leave) return;
    flow->state = UpdateState_Searching;
    flow->restart = RestartCheck_None;
}

void flow_next_device(UpdateFlow* flow) {
    if (flow->state != UpdateState_Found || flow->deviceCount < 2) return;
    flow->deviceIndex = (flow->deviceIndex + 1) % flow->deviceCount;
    flow->state = UpdateState_Searching;
}

// ---------------------------------------------------------------- @choice

// libusb_open's answer for the device; a device that opens is closed again at once.
static i32 open_test(DfuDevice* device) {
    libusb_device_handle* handle = nullptr;
    i32 result = libusb_open(device->device, &handle);
    if (result == 0) libusb_close(handle);
    return result;
}

// Without permission on the KR2's device node (no udev rule, a session without logind) every
// open fails with LIBUSB_ERROR_ACCESS: the device is there, only not ours to open. The front
// ends then say so and what to do; the flow keeps trying quietly and goes on by itself once
// access is granted. Logged once when it begins and once when it ends.
static void note_open_result(UpdateFlow* flow, i32 result) {
    if (result == LIBUSB_ERROR_ACCESS && !flow->accessDenied) {
        flow->accessDenied = 1;
        LOG_WARNING(flow->logGroup,
                    "KR2 [%04X:%04X] found, but this user may not open it: install the udev rule (README: "
                    "Troubleshooting, Access denied)",
                    KR2_VENDOR_ID, KR2_PRODUCT_ID);
    } else if (result == 0 && flow->accessDenied) {
        flow->accessDenied = 0;
        LOG_INFO(flow->logGroup, "Access to the KR2 granted");
    }
}

// The index of the KR2 at BUS:ADDRESS among count, or count when none is there.
static u32 index_at_address(DfuDevice* device, u32 count, u16 busNumber, u16 deviceAddress) {
    for (u32 i = 0; i < count; ++i) {
        find_dfu_device_at(device, i, &count);
        if (i < count && device->busNumber == busNumber && device->deviceAddress == deviceAddress) return i;
    }
    return count;
}

DeviceChoice flow_pick_device(UpdateFlow* flow, bool byAddress, u16 busNumber, u16 deviceAddress) {
    DeviceChoice choice = {DevicePick_Ok, 0, 0};
    DfuDevice* device = &flow->normalDevice;
    find_dfu_device_at(device, 0, &choice.count);
    if (choice.count == 0) return DeviceChoice{DevicePick_None, 0, 0};
    u32 index = 0;
    if (byAddress) {
        index = index_at_address(device, choice.count, busNumber, deviceAddress);
        if (index >= choice.count) return DeviceChoice{DevicePick_NotAtAddress, choice.count, 0};
    } else if (choice.count > 1) {
        return DeviceChoice{DevicePick_Several, choice.count, 0};
    }
    device->interfaceName = String{0, device->interfaceNameBuffer};
    bool described = find_dfu_device_at(device, index, &choice.count);
    flow->deviceIndex = index;
    flow->deviceCount = choice.count;
    flow->port = device->port;
    choice.openResult = open_test(device);
    if (choice.openResult != 0) choice.pick = DevicePick_CannotOpen;
    else if (!described) choice.pick = DevicePick_NoDescriptor;
    return choice;
}

// ---------------------------------------------------------------- @signals
// The handler only stores: the job (on the worker) reads the stop request between blocks, the
// front end reads the signal after the job has ended.

// The running downloads, one slot each (null: free). Slots are written with atomic stores on
// the thread that steps the flows and read by the handler.
static DownloadJob* g_signalJobs[KR2_MAX_DOWNLOADS_AT_ONCE];
static volatile sig_atomic_t g_stopSignal;

static void stop_or_end(int signal) {
    bool stopped = false;
    for (DownloadJob*& slot : g_signalJobs) {
        DownloadJob* job = __atomic_load_n(&slot, __ATOMIC_SEQ_CST);
        if (!job) continue;
        if (!g_stopSignal) g_stopSignal = signal;
        __atomic_store_n(&job->stopRequested, 1u, __ATOMIC_RELEASE);
        stopped = true;
    }
    if (stopped) return;
    // No download runs: end as the signal would by default.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

void flow_catch_signals() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction action = {};
    action.sa_handler = stop_or_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signal : signals) sigaction(signal, &action, nullptr);
}

i32 flow_stop_signal() { return g_stopSignal; }

// A signal that came before the job was followed stops it too: of several downloads, one that
// starts after the others were stopped must not run to its end.
static void signals_follow_job(DownloadJob* job) {
    for (DownloadJob*& slot : g_signalJobs) {
        DownloadJob* expected = nullptr;
        if (__atomic_compare_exchange_n(&slot, &expected, job, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
    }
    if (g_stopSignal) __atomic_store_n(&job->stopRequested, 1u, __ATOMIC_RELEASE);
}

static void signals_forget_job(DownloadJob* job) {
    for (DownloadJob*& slot : g_signalJobs) {
        DownloadJob* expected = job;
        __atomic_compare_exchange_n(&slot, &expected, (DownloadJob*)nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
}

// ---------------------------------------------------------------- @states

String flow_claim_failure_message(Buffer buffer, i32 result) {
    switch (result) {
        case LIBUSB_ERROR_BUSY: return string_format(buffer, kr2_text(Text_ClaimBusy));
        case LIBUSB_ERROR_NOT_FOUND: return string_format(buffer, kr2_text(Text_ClaimNotFound));
        case LIBUSB_ERROR_NO_DEVICE: return string_format(buffer, kr2_text(Text_ClaimNoDevice));
        case LIBUSB_ERROR_ACCESS: return string_format(buffer, kr2_text(Text_ClaimAccess));
        default: return string_format(buffer, kr2_text(Text_ClaimUnknown), result);
    }
}

// Device work on the worker: one task at a time, started by the state that needs it and
// taken by it once done.
static void task_start(UpdateFlow* flow, AppContext* context, UsbTaskKind kind, DfuDevice* device,
                       bool sendRequest = true) {
    UsbTask* task = &flow->task;
    task->kind = kind;
    task->device = device;
    task->sendRequest = sendRequest ? 1 : 0;
    // Among several KR2s a search for the found screen takes the picked one; once the update
    // has begun every search looks only at the port of that one.
    task->deviceIndex = flow->deviceIndex;
    task->byPort = flow->state >= UpdateState_Preparing ? 1 : 0;
    task->port = flow->port;
    task->done = 0;
    task->pending = 1;
    context->platform.addWork(context->lowPriorityQueue, usb_task_job, task);
}

static bool task_running(const UpdateFlow* flow) {
    return flow->task.pending && !__atomic_load_n(&flow->task.done, __ATOMIC_ACQUIRE);
}

// The finished task of this kind, taken once; null while none is finished. A finished task of
// another kind belongs to a state left meanwhile (by "Okay"): its result is dropped.
static UsbTask* task_result(UpdateFlow* flow, UsbTaskKind kind) {
    UsbTask* task = &flow->task;
    if (!task->pending || !__atomic_load_n(&task->done, __ATOMIC_ACQUIRE)) return nullptr;
    task->pending = 0;
    if (task->kind == kind) return task;
    // A claim that succeeded after the flow moved on would hold the interface until the
    // program ends, and the next update would meet EBUSY: it is given back.
    if (task->kind == UsbTask_Claim && task->claimResult == 0 && task->device->handle) {
        libusb_release_interface(task->device->handle, task->device->interfaceNumber);
        libusb_close(task->device->handle);
        task->device->handle = nullptr;
        LOG_INFO(flow->logGroup, "A claim that ended after the flow moved on was released");
    }
    return nullptr;
}

// The presence test: a device that opens is there, one that refuses access is there too; any
// other failure means it is gone. Access granted after a refusal searches again, so the record
// gets what could not be read without it (the interface's name).
static void presence_test(UpdateFlow* flow) {
    bool wasDenied = flow->accessDenied;
    i32 result = open_test(&flow->normalDevice);
    note_open_result(flow, result);
    if (result == LIBUSB_ERROR_ACCESS || (result == 0 && !wasDenied)) return;
    libusb_unref_device(flow->normalDevice.device);
    flow->normalDevice.device = nullptr;
    flow->accessDenied = 0;
    flow->state = UpdateState_Searching;
    flow->fileRejected = 0;  // the reason was about a choice for the device that went away
}

// The KR2 the found screen shows: the first one, or the one picked among several (back to
// the first when the picked one has gone).
static void state_searching(UpdateFlow* flow, AppContext* context) {
    UsbTask* task = task_result(flow, UsbTask_Search);
    if (task) flow->deviceCount = task->matchCount;
    if (task && !task->found && task->matchCount > 0 && flow->deviceIndex >= task->matchCount) flow->deviceIndex = 0;
    // A KR2 whose functional descriptor cannot be had (neither among its descriptors nor when
    // asked for) is no passing glitch after a few searches: it is said.
    if (task) flow->descriptorMissing = task->present && !task->found ? flow->descriptorMissing + 1 : 0;
    if (flow->descriptorMissing >= KR2_DESCRIPTOR_SEARCHES) {
        flow->descriptorMissing = 0;
        set_error_with_step(flow, FlowCause_NoDescriptor, Text_StepNoDescriptor, "%s", kr2_text(Text_CauseNoDescriptor));
        return;
    }
    if (task && task->found) {
        DfuDevice* d = &flow->normalDevice;
        flow->port = d->port;
        LOG_INFO(flow->logGroup, "KR2 found on USB address %04X:%04X, interface protocol %u, transfer size %u",
                 (u32)d->busNumber, (u32)d->deviceAddress, (u32)d->interfaceProtocol, (u32)d->transferSize);
        flow->timer = 0;
        flow->state = UpdateState_Found;
        // At once, so a device this user may not open never shows the found screen.
        presence_test(flow);
        return;
    }
    if (!flow->task.pending) task_start(flow, context, UsbTask_Search, &flow->normalDevice);
}

static void state_found(UpdateFlow* flow, f32 dt) {
    flow->timer += dt;
    if (flow->timer <= KR2_PRESENCE_TEST_PERIOD) return;
    flow->timer = 0;
    presence_test(flow);
}

f32 flow_update_mode_search_start(const UpdateFlow* flow) {
    return flow->normalDevice.functional.wDetachTimeOut / 1000.0f + 2.0f;
}

static void begin_wait_for_update_mode(UpdateFlow* flow, AppContext* context, f32 timer) {
    flow->timer = timer;
    flow->waitStartMs = context->platform.milliseconds();
    flow->claimTried = 0;
    flow->state = UpdateState_WaitForUpdateMode;
}

// The record found before the confirmation may be stale: a KR2 that left the bus meanwhile
// (and maybe came back at another address) is searched for again instead of retried for ever.
static void state_preparing(UpdateFlow* flow, AppContext* context) {
    // A KR2 already in its update mode (an update cut short) takes the image as it is: no
    // restart request, and the search for it starts at once.
    if (!flow->task.pending && flow->normalDevice.interfaceProtocol == DFU_PROTOCOL_DFU_MODE) {
        begin_wait_for_update_mode(flow, context, flow_update_mode_search_start(flow));
        return;
    }
    UsbTask* task = task_result(flow, UsbTask_EnterUpdate);
    if (task) note_open_result(flow, task->openResult != 0 ? task->openResult : task->claimResult);
    if (task) flow->claimBusy = task->claimResult == LIBUSB_ERROR_BUSY ? flow->claimBusy + 1 : 0;
    // A device that restarts at once may be gone before it acknowledges the request.
    if (task && task->claimResult == 0 && task->requestResult < 0 && task->requestResult != LIBUSB_ERROR_NO_DEVICE) {
        set_error_with_step(flow, FlowCause_NoUpdateMode, Text_StepReplug, "%s", kr2_text(Text_CauseNoUpdateMode));
        return;
    }
    if (task && task->claimResult == 0) {
        begin_wait_for_update_mode(flow, context, 0.0f);
        return;
    }
    if (task && (task->openResult == LIBUSB_ERROR_NO_DEVICE || task->claimResult == LIBUSB_ERROR_NO_DEVICE)) {
        LOG_WARNING(flow->logGroup, "The KR2 left the bus before the update started; searching again");
        if (flow->normalDevice.device) libusb_unref_device(flow->normalDevice.device);
        flow->normalDevice.device = nullptr;
        flow->state = UpdateState_Searching;
        return;
    }
    if (!flow->task.pending) task_start(flow, context, UsbTask_EnterUpdate, &flow->normalDevice);
}

static void start_download(UpdateFlow* flow, AppContext* context) {
    DownloadJob* job = &flow->job;
    job->device = &flow->updateDevice;
    job->milliseconds = context->platform.milliseconds;
    u32 transferSize = flow->updateDevice.transferSize;
    job->blockSize = dfu_block_size(&flow->updateDevice);
    if (job->blockSize < transferSize) {
        LOG_INFO(flow->logGroup, "wTransferSize %u is more than one control transfer carries: blocks of %u bytes",
                 transferSize, job->blockSize);
    }
    job->blockCount = (u32)((job->imageSize + job->blockSize - 1) / job->blockSize);
    job->currentBlock = 0;
    job->stopRequested = 0;
    job->success = 0;
    job->done = 0;
    job->refusedTry = 0;
    job->failure = DownloadFailure_None;
    job->failedAtEnd = 0;
    flow->stopSignal = 0;
    signals_follow_job(job);
    context->platform.addWork(context->lowPriorityQueue, dfu_download_job, job);
    flow->state = UpdateState_Downloading;
}

// The waits for the KR2 end by the step time like the flow's other timers, and also by the
// clock: frames of an unfocused window come 5 a second, and clamped to 0.1 s each they would
// stretch a wait to twice its length.
static bool waited_longer_than(UpdateFlow* flow, AppContext* context, f32 seconds) {
    return flow->timer > seconds || context->platform.milliseconds() - flow->waitStartMs > (u64)(seconds * 1000.0f);
}

// A claim that failed: counted over the whole run, the 1201st ends the flow.
static void claim_failed(UpdateFlow* flow, i32 result) {
    flow->claimTried = 1;
    if (++flow->claimFailures < KR2_MAX_CLAIM_FAILURES) return;
    u8 text[KR2_MESSAGE_BUFFER_SIZE];
    set_error(flow, FlowCause_ClaimFailed, "%S", flow_claim_failure_message(BUFFER(text), result));
    LOG_ERROR(flow->logGroup, "Claiming the update-mode interface failed %u times: %S", flow->claimFailures,
              flow->message);
}

// What the claim task saw at the followed port. A KR2 there in normal mode at another address
// has restarted without switching; at its old address it has not left yet (or never will).
static void wait_saw(UpdateFlow* flow, const UsbTask* task) {
    const DfuDevice* d = &flow->updateDevice;
    flow->descriptorMissing = task->present && !task->found ? flow->descriptorMissing + 1 : 0;
    if (flow->descriptorMissing >= KR2_DESCRIPTOR_SEARCHES) {
        flow->descriptorMissing = 0;
        set_error_with_step(flow, FlowCause_NoDescriptor, Text_StepNoDescriptor, "%s", kr2_text(Text_CauseNoDescriptor));
        return;
    }
    bool normalMode = task->found && d->interfaceProtocol != DFU_PROTOCOL_DFU_MODE;
    if (normalMode && d->deviceAddress != flow->normalDevice.deviceAddress) {
        LOG_ERROR(flow->logGroup, "The KR2 came back in normal mode on USB address %04X:%04X", (u32)d->busNumber,
                  (u32)d->deviceAddress);
        set_error_with_step(flow, FlowCause_NoUpdateMode, Text_StepReplug, "%s", kr2_text(Text_CauseNoUpdateMode));
    }
}

static void state_wait_for_update_mode(UpdateFlow* flow, AppContext* context, f32 dt) {
    flow->timer += dt;
    DfuDevice* device = &flow->updateDevice;
    UsbTask* task = task_result(flow, UsbTask_Claim);
    if (task && task->found) note_open_result(flow, task->openResult != 0 ? task->openResult : task->claimResult);
    if (task) {
        wait_saw(flow, task);
        if (flow->state == UpdateState_Error) return;
    }
    bool updateMode = task && task->found && device->interfaceProtocol == DFU_PROTOCOL_DFU_MODE;
    if (updateMode && device->transferSize == 0) {
        set_error_with_step(flow, FlowCause_TransferSizeZero, Text_Count, "%s", kr2_text(Text_CauseTransferSizeZero));
        return;
    }
    if (updateMode && task->claimResult == 0) {
        LOG_INFO(flow->logGroup, "KR2 in update mode on USB address %04X:%04X, transfer size %u",
                 (u32)device->busNumber, (u32)device->deviceAddress, (u32)device->transferSize);
        start_download(flow, context);
        return;
    }
    if (task && task->claimResult != USB_TASK_NOT_ATTEMPTED) {
        claim_failed(flow, task->claimResult);
        if (flow->state == UpdateState_Error) return;
    }
    // The search starts after the detach time-out plus 2 s; a KR2 that has not been seen
    // again in update mode well after that is not coming back in it by itself.
    f32 searchStart = flow_update_mode_search_start(flow);
    f32 limit = searchStart + 1.0f > KR2_UPDATE_MODE_WAIT ? searchStart + 1.0f : KR2_UPDATE_MODE_WAIT;
    if (!flow->claimTried && waited_longer_than(flow, context, limit)) {
        set_error_with_step(flow, FlowCause_NoUpdateMode, Text_StepReplug, "%s", kr2_text(Text_CauseNoUpdateMode));
        return;
    }
    if (flow->timer <= searchStart) return;
    if (!flow->task.pending) task_start(flow, context, UsbTask_Claim, device);
}

// The download has ended. Only a whole image, taken by the device to its end, gets the
// finish-update request; after a failure or an abort the interface is only released. A
// device that is gone or hung gets no more requests at all.
//
// A signal that came while the job ran stops the update even when the job had no block left
// to stop at: the KR2 is only released (it keeps waiting in update mode, as after an abort),
// since the program is to end now and cannot see a restart through.
static void begin_finish(UpdateFlow* flow, AppContext* context) {
    flow->state = UpdateState_Finished;
    signals_forget_job(&flow->job);
    flow->stopSignal = (u32)flow_stop_signal();
    bool whole = flow->job.success != 0 && !flow->stopSignal;
    flow->finishResult = USB_TASK_NOT_ATTEMPTED;
    task_start(flow, context, UsbTask_Finish, &flow->updateDevice, whole);
    flow->restart = whole ? RestartCheck_Sending : RestartCheck_None;
    if (whole) {
        LOG_INFO(flow->logGroup, "Image written; waiting for the KR2 to restart");
    } else {
        u8 text[KR2_MESSAGE_BUFFER_SIZE];
        const char* step = flow_next_step(flow);
        LOG_ERROR(flow->logGroup, "Update failed: %S %s", flow_failure_cause(flow, BUFFER(text)), step ? step : "");
    }
}

static void set_restart(UpdateFlow* flow, RestartCheck outcome) {
    flow->restart = outcome;
    if (outcome == RestartCheck_Restarted) {
        LOG_INFO(flow->logGroup, "Update successful: %s", flow_restart_text(flow));
    } else {
        LOG_ERROR(flow->logGroup, "%s", flow_restart_text(flow));
    }
}

// What the last search at the port says of the restart; RestartCheck_Waiting while it says
// nothing yet. The KR2 in normal mode has restarted; in update mode at its old address it has
// not left yet; at another address it came back without taking the image.
static RestartCheck restart_seen(UpdateFlow* flow, UsbTask* task) {
    DfuDevice* d = &flow->normalDevice;
    bool moved = d->busNumber != flow->updateDevice.busNumber || d->deviceAddress != flow->updateDevice.deviceAddress;
    bool updateMode = d->interfaceProtocol == DFU_PROTOCOL_DFU_MODE;
    flow->restartSeenInUpdateMode = task->found && updateMode;
    if (task->found && !updateMode) return RestartCheck_Restarted;
    return task->found && moved ? RestartCheck_InUpdateMode : RestartCheck_Waiting;
}

// After a whole download the KR2 should leave the bus and come back in normal mode.
static void state_finished(UpdateFlow* flow, AppContext* context, f32 dt) {
    if (flow->restart == RestartCheck_Sending) {
        UsbTask* task = task_result(flow, UsbTask_Finish);
        if (!task) return;
        flow->finishResult = task->requestResult;
        // A device that restarts at once may be gone before it acknowledges the request.
        if (task->requestResult < 0 && task->requestResult != LIBUSB_ERROR_NO_DEVICE) {
            return set_restart(flow, RestartCheck_FinishFailed);
        }
        flow->timer = 0;
        flow->waitStartMs = context->platform.milliseconds();
        flow->restartSeenInUpdateMode = 0;
        flow->restart = RestartCheck_Waiting;
    }
    if (flow->restart != RestartCheck_Waiting) {
        task_result(flow, UsbTask_Finish);
        return;
    }
    flow->timer += dt;
    UsbTask* task = task_result(flow, UsbTask_Search);
    RestartCheck seen = task ? restart_seen(flow, task) : RestartCheck_Waiting;
    if (seen != RestartCheck_Waiting) return set_restart(flow, seen);
    if (waited_longer_than(flow, context, KR2_RESTART_WAIT)) {
        return set_restart(flow, flow->restartSeenInUpdateMode ? RestartCheck_InUpdateMode : RestartCheck_NotBack);
    }
    if (!flow->task.pending) task_start(flow, context, UsbTask_Search, &flow->normalDevice);
}

void flow_step(UpdateFlow* flow, AppContext* context, f32 seconds) {
    f32 dt = flow_step_seconds(seconds);
    switch (flow->state) {
        case UpdateState_Searching: state_searching(flow, context); break;
        case UpdateState_Found: state_found(flow, dt); break;
        case UpdateState_Confirm: break;
        case UpdateState_Preparing: state_preparing(flow, context); break;
        case UpdateState_WaitForUpdateMode: state_wait_for_update_mode(flow, context, dt); break;
        case UpdateState_Downloading:
            if (__atomic_load_n(&flow->job.done, __ATOMIC_ACQUIRE)) begin_finish(flow, context);
            break;
        case UpdateState_Finished: state_finished(flow, context, dt); break;
        case UpdateState_Error:
            // Device work still running when the error came is settled (a claim given back).
            task_result(flow, UsbTask_Search);
            break;
    }
}

// ---------------------------------------------------------------- @status

static bool job_running(const UpdateFlow* flow) {
    return flow->state == UpdateState_Downloading && !__atomic_load_n(&flow->job.done, __ATOMIC_ACQUIRE);
}

static FlowCause download_cause(const UpdateFlow* flow) {
    switch (flow->job.failure) {
        case DownloadFailure_Refused: return FlowCause_Refused;
        case DownloadFailure_NotAnswering: return FlowCause_NotAnswering;
        case DownloadFailure_Gone: return FlowCause_Gone;
        case DownloadFailure_NotIdle: return FlowCause_NotIdle;
        case DownloadFailure_Stopped: return FlowCause_Stopped;
        default: return FlowCause_None;
    }
}

// Finished: failed with the download, or after it by the restart, or still restarting.
static void finished_standing(const UpdateFlow* flow, FlowStatus* status) {
    if (flow->stopSignal) {
        status->standing = FlowStanding_Failed;
        status->cause = FlowCause_Stopped;
        return;
    }
    if (!flow->job.success) {
        status->standing = FlowStanding_Failed;
        status->cause = download_cause(flow);
        return;
    }
    switch (flow->restart) {
        case RestartCheck_Restarted: status->standing = FlowStanding_Succeeded; break;
        case RestartCheck_InUpdateMode:
            status->standing = FlowStanding_Failed;
            status->cause = FlowCause_RestartInUpdateMode;
            break;
        case RestartCheck_NotBack:
            status->standing = FlowStanding_Failed;
            status->cause = FlowCause_RestartNotBack;
            break;
        case RestartCheck_FinishFailed:
            status->standing = FlowStanding_Failed;
            status->cause = FlowCause_FinishFailed;
            break;
        default: status->standing = FlowStanding_Restarting; break;
    }
}

// The first line of an outcome: "Update successful" only for a KR2 back in normal mode after
// the whole image and the finish request; every other ending has its own.
static u32 headline(const FlowStatus* status) {
    if (status->state != UpdateState_Finished && status->state != UpdateState_Error) return Text_Count;
    if (status->state == UpdateState_Error) return Text_ErrorTitle;
    switch (status->standing) {
        case FlowStanding_Succeeded: return Text_Succeeded;
        case FlowStanding_Restarting: return Text_ImageWritten;
        default: break;
    }
    if (status->cause == FlowCause_Stopped) return Text_Stopped;
    if (status->cause == FlowCause_RestartNotBack || status->cause == FlowCause_FinishFailed) return Text_NotConfirmed;
    return Text_Failed;
}

FlowStatus flow_status(const UpdateFlow* flow) {
    FlowStatus status = {};
    status.state = flow->state;
    status.deviceBusy = task_running(flow) || job_running(flow);
    status.downloading = job_running(flow);
    status.imageSent = flow->state == UpdateState_Finished && flow->job.success && !flow->stopSignal;
    status.accessDenied = flow->accessDenied && (flow->state == UpdateState_Found ||
                                                 flow->state == UpdateState_Preparing ||
                                                 flow->state == UpdateState_WaitForUpdateMode);
    status.canReturn = flow->state == UpdateState_Finished || (flow->state == UpdateState_Error && flow->errorCanReturn);
    switch (flow->state) {
        case UpdateState_Searching: status.standing = FlowStanding_Searching; break;
        case UpdateState_Found:
        case UpdateState_Confirm: status.standing = FlowStanding_Found; break;
        case UpdateState_Preparing:
        case UpdateState_WaitForUpdateMode:
        case UpdateState_Downloading: status.standing = FlowStanding_Running; break;
        case UpdateState_Finished: finished_standing(flow, &status); break;
        default:
            status.standing = FlowStanding_Failed;
            status.cause = flow->errorCause;
            break;
    }
    status.claimBusy = flow->claimBusy >= KR2_BUSY_CLAIMS_SHOWN && flow->state == UpdateState_Preparing;
    status.headline = headline(&status);
    return status;
}

const DfuDevice* flow_device(const UpdateFlow* flow) { return &flow->normalDevice; }

const DownloadJob* flow_job(const UpdateFlow* flow) { return &flow->job; }

u32 flow_current_block(const UpdateFlow* flow) { return __atomic_load_n(&flow->job.currentBlock, __ATOMIC_RELAXED); }

f32 flow_progress(const UpdateFlow* flow) {
    f32 fraction = flow->job.blockCount ? (f32)flow_current_block(flow) / (f32)flow->job.blockCount : 0.0f;
    return fraction > 1.0f ? 1.0f : fraction;
}

// ---------------------------------------------------------------- @texts

String flow_progress_text(const UpdateFlow* flow, Buffer buffer) {
    const DownloadJob* job = &flow->job;
    u32 block = flow_current_block(flow);
    u32 refusedTry = __atomic_load_n(&job->refusedTry, __ATOMIC_RELAXED);
    if (refusedTry) {
        u32 status = __atomic_load_n(&job->refusedStatus, __ATOMIC_RELAXED);
        u32 state = __atomic_load_n(&job->refusedState, __ATOMIC_RELAXED);
        return string_format(buffer, kr2_text(Text_ProgressRefused), block, dfu_status_name(status),
                             dfu_state_name(state), refusedTry, DFU_MAX_BLOCK_TRIES);
    }
    u32 percent = job->blockCount ? (u32)((u64)block * 100 / job->blockCount) : 0;
    return string_format(buffer, kr2_text(Text_Progress), block, job->blockCount, percent);
}

static String download_failure_text(const DownloadJob* job, Buffer buffer) {
    u32 block = job->currentBlock;
    String status = dfu_status_name(job->refusedStatus), state = dfu_state_name(job->refusedState);
    switch (job->failure) {
        case DownloadFailure_Refused:
            if (job->failedAtEnd) return string_format(buffer, kr2_text(Text_CauseRefusedAtEnd), DFU_MAX_BLOCK_TRIES, status, state);
            return string_format(buffer, kr2_text(Text_CauseRefused), block, DFU_MAX_BLOCK_TRIES, status, state);
        case DownloadFailure_NotAnswering:
            if (job->failedAtEnd) return string_format(buffer, kr2_text(Text_CauseNotAnsweringAtEnd));
            return string_format(buffer, kr2_text(Text_CauseNotAnswering), block);
        case DownloadFailure_Gone:
            if (job->failedAtEnd) return string_format(buffer, kr2_text(Text_CauseGoneAtEnd));
            return string_format(buffer, kr2_text(Text_CauseGone), block);
        case DownloadFailure_NotIdle: return string_format(buffer, kr2_text(Text_CauseNotIdle), status, state);
        default: return string_format(buffer, "");
    }
}

static const char* signal_name(u32 signal) {
    switch (signal) {
        case SIGINT: return "INT";
        case SIGTERM: return "TERM";
        case SIGHUP: return "HUP";
        default: return "NAL";
    }
}

String flow_failure_cause(const UpdateFlow* flow, Buffer buffer) {
    if (flow->state == UpdateState_Error) return string_format(buffer, "%S", flow->message);
    if (flow->state == UpdateState_Finished && flow->stopSignal && flow->job.success) {
        return string_format(buffer, kr2_text(Text_CauseStoppedAtEnd), signal_name(flow->stopSignal));
    }
    if (flow->state == UpdateState_Finished && flow->stopSignal) {
        return string_format(buffer, kr2_text(Text_CauseStopped), signal_name(flow->stopSignal), flow->job.currentBlock,
                             flow->job.blockCount);
    }
    if (flow->state == UpdateState_Finished && !flow->job.success) return download_failure_text(&flow->job, buffer);
    if (flow->state == UpdateState_Finished && flow->restart == RestartCheck_FinishFailed) {
        return string_format(buffer, kr2_text(Text_CauseFinishFailed), libusb_error_name(flow->finishResult));
    }
    if (flow->state == UpdateState_Finished && flow->restart > RestartCheck_Restarted) {
        return string_format(buffer, "%s", flow_restart_text(flow));
    }
    return string_format(buffer, "");
}

const char* flow_next_step(const UpdateFlow* flow) {
    if (flow->state == UpdateState_Error) return flow->errorStep < Text_Count ? kr2_text((Kr2Text)flow->errorStep) : nullptr;
    if (flow->state != UpdateState_Finished) return nullptr;
    if (flow->stopSignal) return kr2_text(Text_StepStopped);
    if (flow->job.success) return flow->restart == RestartCheck_FinishFailed ? kr2_text(Text_StepFinishFailed) : nullptr;
    switch (flow->job.failure) {
        case DownloadFailure_Refused: return kr2_text(Text_StepRefused);
        case DownloadFailure_NotAnswering: return kr2_text(Text_StepNotAnswering);
        case DownloadFailure_Gone: return kr2_text(Text_StepGone);
        case DownloadFailure_NotIdle: return kr2_text(Text_StepNotAnswering);
        case DownloadFailure_Stopped: return kr2_text(Text_StepStopped);
        default: return nullptr;
    }
}

const char* flow_restart_text(const UpdateFlow* flow) {
    switch (flow->restart) {
        case RestartCheck_Sending:
        case RestartCheck_Waiting: return kr2_text(Text_RestartWaiting);
        case RestartCheck_Restarted: return kr2_text(Text_Restarted);
        case RestartCheck_InUpdateMode: return kr2_text(Text_CauseRestartInUpdateMode);
        case RestartCheck_NotBack: return kr2_text(Text_CauseRestartNotBack);
        case RestartCheck_FinishFailed: return kr2_text(Text_StepFinishFailed);
        default: return "";
    }
}

// ---------------------------------------------------------------- @release

static void release_device(DfuDevice* device) {
    if (device->handle) libusb_close(device->handle);
    if (device->device) libusb_unref_device(device->device);
    device->handle = nullptr;
    device->device = nullptr;
}

// While the worker still talks to the device it owns the records and the handle: tearing
// libusb down under it would crash mid-transfer, so the process exit ends both.
void flow_release(UpdateFlow* flow, AppContext* context) {
    if (job_running(flow)) return;
    u64 deadline = context->platform.milliseconds() + 1000;
    while (task_running(flow)) {
        if (context->platform.milliseconds() >= deadline) return;
        struct timespec pause = {0, 5 * 1000000};
        nanosleep(&pause, nullptr);
    }
    task_result(flow, UsbTask_Search);  // a claim that ended meanwhile is given back
    if (flow->updateDevice.handle) libusb_release_interface(flow->updateDevice.handle, flow->updateDevice.interfaceNumber);
    release_device(&flow->normalDevice);
    release_device(&flow->updateDevice);
    libusb_exit(nullptr);
}
