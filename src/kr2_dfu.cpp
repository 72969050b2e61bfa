// Device discovery and the DFU download engine.
//
// Discovery walks libusb's device list for 7C3B:0002, finds its DFU interface (class 0xFE,
// subclass 0x01) and the DFU functional descriptor (USB DFU 1.1, 4.1.3) among the
// configuration's class-specific bytes, falling back to GET_DESCRIPTOR. The download sends
// the image block by block with DFU_DNLOAD / DFU_GETSTATUS / DFU_CLRSTATUS (DFU 1.1, 6.1)
// under the program's own retry policy.
//
// Sections: @names  @requests  @discovery  @download  @tasks
#include "kr2_dfu.h"

#include <string.h>
#include <time.h>

#include "tarnel/src/halvo_log.h"

u32 g_dfuRequestTimeoutMs = DFU_REQUEST_TIMEOUT_MS;

// ---------------------------------------------------------------- @names

const String DfuStatusNames[15] = {
    STR("Target Error"),   STR("File Error"),      STR("Write Error"),     STR("Erase Error"),
    STR("Check Erased Error"), STR("Program Error"), STR("Verify Error"),   STR("Address Error"),
    STR("Not Done Error"), STR("Firmware Error"),  STR("Vendor Error"),    STR("USB Reset Error"),
    STR("Power On Reset"), STR("Unknown Error"),   STR("Stalled Error"),
};

const String DfuStateNames[11] = {
    STR("App Idle"),          STR("App Detach"),   STR("DFU Idle"),
    STR("DFU Download Sync"), STR("DFU Download Busy"), STR("DFU Download Idle"),
    STR("DFU Manifest Sync"), STR("DFU Manifest"), STR("DFU Manifest Wait-Reset"),
    STR("DFU Upload Idle"),   STR("DFU Error"),
};

String dfu_status_name(u32 status) {
    return status >= 1 && status <= 15 ? DfuStatusNames[status - 1] : STR("Unknown Status");
}

String dfu_state_name(u32 state) { return state <= 10 ? DfuStateNames[state] : STR("Unknown State"); }

// ---------------------------------------------------------------- @requests
// One small function per request; a time-out of 0 would mean "wait for ever".

i32 dfu_request_functional_descriptor(libusb_device_handle* handle, DfuFunctionalDescriptor* out) {
    return libusb_control_transfer(handle, UsbRequestType_StandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                   DFU_FUNCTIONAL_DESCRIPTOR_TYPE << 8, 0, (u8*)out, sizeof(*out),
                                   DFU_DESCRIPTOR_TIMEOUT_MS);
}

i32 dfu_request_enter_update(DfuDevice* device) {
    return libusb_control_transfer(device->handle, UsbRequestType_ClassInterfaceOut, DFU_REQUEST_ENTER_UPDATE, 0,
                                   device->interfaceNumber, nullptr, 0, g_dfuRequestTimeoutMs);
}

i32 dfu_request_finish_update(DfuDevice* device) {
    return libusb_control_transfer(device->handle, UsbRequestType_ClassInterfaceOut, DFU_REQUEST_FINISH_UPDATE, 0,
                                   device->interfaceNumber, nullptr, 0, g_dfuRequestTimeoutMs);
}

i32 dfu_request_dnload(DfuDevice* device, u32 blockNumber, u32 length, const u8* data) {
    return libusb_control_transfer(device->handle, UsbRequestType_ClassInterfaceOut, DfuRequest_Dnload,
                                   (u16)blockNumber, device->interfaceNumber, (u8*)data, (u16)length,
                                   g_dfuRequestTimeoutMs);
}

i32 dfu_request_getstatus(DfuDevice* device, u8 answer[6]) {
    return libusb_control_transfer(device->handle, UsbRequestType_ClassInterfaceIn, DfuRequest_GetStatus, 0,
                                   device->interfaceNumber, answer, 6, g_dfuRequestTimeoutMs);
}

i32 dfu_request_clrstatus(DfuDevice* device) {
    return libusb_control_transfer(device->handle, UsbRequestType_ClassInterfaceOut, DfuRequest_ClrStatus, 0,
                                   device->interfaceNumber, nullptr, 0, g_dfuRequestTimeoutMs);
}

i32 dfu_request_abort(DfuDevice* device) {
    return libusb_control_transfer(device->handle, UsbRequestType_ClassInterfaceOut, DfuRequest_Abort, 0,
                                   device->interfaceNumber, nullptr, 0, g_dfuRequestTimeoutMs);
}

// ---------------------------------------------------------------- @discovery

bool dfu_find_functional_descriptor(const u8* bytes, i32 count, DfuFunctionalDescriptor* out) {
    if (!bytes || count < 2) return false;
    i32 p = 0;
    do {
        u8 length = bytes[p];
        if (length == 0) {
            LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Invalid descriptor list");
            return false;
        }
        if (bytes[p + 1] == DFU_FUNCTIONAL_DESCRIPTOR_TYPE) {
            i32 copy = length;
            if (copy > (i32)sizeof(*out)) copy = sizeof(*out);
            if (copy > count - p) copy = count - p;
            memcpy(out, bytes + p, copy);
            return true;
        }
        p += length;
    } while (p + 1 < count);
    return false;
}

static void read_interface_name(libusb_device* device, u8 stringIndex, DfuDevice* out) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) {
        LOG_ERROR(out->logGroup, "Error opening device");
        return;
    }
    i32 count = libusb_get_string_descriptor_ascii(handle, stringIndex, out->interfaceNameBuffer, 127);
    if (count > 0) out->interfaceName = String{(u32)count, out->interfaceNameBuffer};
    libusb_close(handle);
}

// Searches one configuration; true once the functional descriptor is known.
static bool search_configuration(libusb_device* device, u8 index, DfuDevice* out) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, index, &config) != 0 || !config) {
        out->interfaceNumber = 0;
        return false;
    }
    bool found = dfu_find_functional_descriptor(config->extra, config->extra_length, &out->functional);
    for (u8 i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface* interface = &config->interface[i];
        for (i32 a = 0; a < interface->num_altsetting; ++a) {
            const libusb_interface_descriptor* setting = &interface->altsetting[a];
            if (setting->bInterfaceClass != LIBUSB_CLASS_APPLICATION || setting->bInterfaceSubClass != 0x01) continue;
            out->configurationValue = config->bConfigurationValue;
            out->interfaceNumber = setting->bInterfaceNumber;
            out->alternateSetting = setting->bAlternateSetting;
            out->interfaceProtocol = setting->bInterfaceProtocol;
            if (!found) found = dfu_find_functional_descriptor(setting->extra, setting->extra_length, &out->functional);
            if (setting->iInterface != 0) read_interface_name(device, setting->iInterface, out);
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

bool find_dfu_device(DfuDevice* out) { return find_dfu_device_at(out, 0, nullptr); }

static DfuPort port_of(libusb_device* device) {
    DfuPort port = {};
    port.busNumber = libusb_get_bus_number(device);
    i32 depth = libusb_get_port_numbers(device, port.numbers, DFU_MAX_PORT_DEPTH);
    port.depth = depth > 0 ? (u8)depth : 0;
    return port;
}

bool dfu_same_port(const DfuPort* a, const DfuPort* b) {
    return a->depth > 0 && a->busNumber == b->busNumber && a->depth == b->depth &&
           memcmp(a->numbers, b->numbers, a->depth) == 0;
}

String dfu_port_name(Buffer out, const DfuPort* port) {
    if (port->depth == 0) return string_format(out, "?");
    String name = string_format(out, "%u-%u", (u32)port->busNumber, (u32)port->numbers[0]);
    for (u32 i = 1; i < port->depth && i < DFU_MAX_PORT_DEPTH; ++i) {
        u8 piece[8];
        String more = string_format(BUFFER(piece), ".%u", (u32)port->numbers[i]);
        if (name.size + more.size > out.size) break;
        memcpy(out.data + name.size, more.data, more.size);
        name.size += more.size;
    }
    return name;
}

// Fills the record from the matching device: its DFU interface, the functional descriptor
// (from the configuration, else asked for), where it sits. True with the descriptor.
static bool describe_device(libusb_device* device, const libusb_device_descriptor* descriptor, DfuDevice* out) {
    bool result = false;
    bool found = false;
    for (u8 index = 0; index < descriptor->bNumConfigurations && !found; ++index) {
        found = search_configuration(device, index, out);
    }
    if (found) {
        out->transferSize = out->functional.wTransferSize;
        result = true;
    } else {
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != 0) {
            LOG_ERROR(out->logGroup, "Error opening device");
        } else {
            if (dfu_request_functional_descriptor(handle, &out->functional) < 0) {
                LOG_ERROR(out->logGroup, "Failed to get functional DFU descriptor");
                out->transferSize = descriptor->bMaxPacketSize0;
            } else {
                out->transferSize = out->functional.wTransferSize;
                result = true;
            }
            libusb_close(handle);
        }
    }

    // The record keeps one reference: give back the one from an earlier search.
    libusb_device* previous = out->device;
    out->device = libusb_ref_device(device);
    if (previous) libusb_unref_device(previous);
    out->handle = nullptr;
    out->busNumber = libusb_get_bus_number(device);
    out->deviceAddress = libusb_get_device_address(device);
    out->port = port_of(device);
    out->vendorId = KR2_VENDOR_ID;
    out->productId = KR2_PRODUCT_ID;
    out->bcdDevice = descriptor->bcdDevice;
    out->maxPacketSize0 = descriptor->bMaxPacketSize0;
    return result;
}

static bool is_kr2(libusb_device* device, libusb_device_descriptor* descriptor) {
    memset(descriptor, 0, sizeof(*descriptor));
    libusb_get_device_descriptor(device, descriptor);
    return descriptor->idVendor == KR2_VENDOR_ID && descriptor->idProduct == KR2_PRODUCT_ID;
}

bool find_dfu_device_at(DfuDevice* out, u32 index, u32* matchCount) {
    if (matchCount) *matchCount = 0;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count <= 0) {
        if (list) libusb_free_device_list(list, 1);
        return false;
    }
    libusb_device* device = nullptr;
    libusb_device_descriptor descriptor, candidate;
    u32 matches = 0;
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_kr2(list[i], &candidate)) continue;
        if (matches++ == index) {
            device = list[i];
            descriptor = candidate;
            // Without a count wanted, the walk ends at the device taken.
            if (!matchCount) break;
        }
    }
    if (matchCount) *matchCount = matches;
    bool result = device && describe_device(device, &descriptor, out);
    libusb_free_device_list(list, 1);
    return result;
}

bool find_dfu_device_at_port(DfuDevice* out, const DfuPort* port, bool* present) {
    if (present) *present = false;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count <= 0) {
        if (list) libusb_free_device_list(list, 1);
        return false;
    }
    bool result = false;
    libusb_device_descriptor descriptor;
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_kr2(list[i], &descriptor)) continue;
        DfuPort at = port_of(list[i]);
        if (!dfu_same_port(&at, port)) continue;
        if (present) *present = true;
        result = describe_device(list[i], &descriptor, out);
        break;
    }
    libusb_free_device_list(list, 1);
    return result;
}

u32 dfu_block_size(const DfuDevice* device) {
    return device->transferSize > DFU_MAX_BLOCK_SIZE ? DFU_MAX_BLOCK_SIZE : device->transferSize;
}

// ---------------------------------------------------------------- @download

// Waits until the clock reaches now + milliseconds, sleeping rather than spinning.
static void wait_milliseconds(PlatformMilliseconds clock, u32 milliseconds) {
    if (milliseconds == 0) return;
    u64 deadline = clock() + milliseconds;
    for (;;) {
        u64 now = clock();
        if (now >= deadline) return;
        u64 left = deadline - now;
        struct timespec pause = {(time_t)(left / 1000), (long)((left % 1000) * 1000000)};
        nanosleep(&pause, nullptr);
    }
}

// Counts transfers that timed out in a row; any other result breaks the run.
struct TransferWatch {
    u32 timeoutsInARow;
    bool gone;
};

// True while the device can still be talked to: it has not left the bus and has not let two
// transfers in a row time out.
static bool watch(TransferWatch* w, i32 result) {
    if (result == LIBUSB_ERROR_NO_DEVICE) w->gone = true;
    w->timeoutsInARow = result == LIBUSB_ERROR_TIMEOUT ? w->timeoutsInARow + 1 : 0;
    return !w->gone && w->timeoutsInARow < 2;
}

static DownloadFailure watch_failure(const TransferWatch* w) {
    return w->gone ? DownloadFailure_Gone : DownloadFailure_NotAnswering;
}

// A GETSTATUS answer (DFU 1.1, 6.1.2).
struct DfuAnswer {
    u32 status;
    u32 pollMs;  // bwPollTimeout, 24 bits
    u32 state;
};

// The GETSTATUS transfer's result: 6 when the answer came whole.
static i32 get_status(DfuDevice* device, DfuAnswer* answer) {
    u8 bytes[6] = {};
    i32 received = dfu_request_getstatus(device, bytes);
    answer->status = bytes[0];
    answer->pollMs = bytes[1] | (bytes[2] << 8) | ((u32)bytes[3] << 16);
    answer->state = bytes[4];
    return received;
}

static const char* transfer_error_name(i32 result) {
    return result < 0 ? libusb_error_name(result) : "a short transfer";
}

// How one try of a block went.
enum TryOutcome : u32 {
    Try_Taken,   // the device has the block
    Try_Failed,  // logged; clear the device and send the block again
    Try_Ended,   // the download cannot go on: see the failure
};

struct BlockTry {
    DownloadJob* job;
    TransferWatch watch;
    u64 startMs;   // the clock at the block's first try
    u32 blockNumber;
    u32 length;
    u32 attempt;
    u32 waitMs;    // what a failed try asks to wait before the next
    DownloadFailure failure;
};

static void note_refusal(BlockTry* t, u32 status, u32 state) {
    __atomic_store_n(&t->job->refusedStatus, status, __ATOMIC_RELAXED);
    __atomic_store_n(&t->job->refusedState, state, __ATOMIC_RELAXED);
    __atomic_store_n(&t->job->refusedTry, t->attempt, __ATOMIC_RELAXED);
}

// A transfer that failed on the wire: a failed try, or the end when the device is gone or has
// stopped answering.
static TryOutcome transfer_failed(BlockTry* t, const char* request, i32 result) {
    if (!watch(&t->watch, result)) {
        t->failure = watch_failure(&t->watch);
        return Try_Ended;
    }
    LOG_ERROR(t->job->device->logGroup, "Error in dowloading block %u [%u bytes]: %s failed on the wire (%s), try %u/%u",
              t->blockNumber, t->length, request, transfer_error_name(result), t->attempt, DFU_MAX_BLOCK_TRIES);
    note_refusal(t, 14, 10);
    t->waitMs = 0;
    return Try_Failed;
}

// A wait the device asked for: within the caps, or the device is treated as not answering.
static bool wait_allowed(BlockTry* t, u32 milliseconds) {
    u64 elapsed = t->job->milliseconds() - t->startMs;
    if (milliseconds <= DFU_MAX_POLL_WAIT_MS && elapsed + milliseconds <= DFU_MAX_BLOCK_MS) return true;
    LOG_ERROR(t->job->device->logGroup,
              "The device asks to wait %u ms at block %u after %lu ms on it: more than a write takes (%u ms a wait, "
              "%u ms a block)",
              milliseconds, t->blockNumber, elapsed, DFU_MAX_POLL_WAIT_MS, DFU_MAX_BLOCK_MS);
    t->failure = DownloadFailure_NotAnswering;
    return false;
}

// The device's state after a block: dfuDNBUSY and dfuDNLOAD-SYNC (after the zero-length block
// dfuMANIFEST-SYNC and dfuMANIFEST) are polled again after bwPollTimeout; the block is taken in
// dfuDNLOAD-IDLE (after the zero-length block dfuIDLE, or dfuMANIFEST / dfuMANIFEST-WAIT-RESET
// from a device that is not manifestation tolerant: it waits for its restart). Status OK in
// any other state is a failed try.
static TryOutcome poll_block(BlockTry* t) {
    DfuDevice* device = t->job->device;
    bool end = t->length == 0;
    bool tolerant = (device->functional.bmAttributes & DFU_ATTRIBUTE_MANIFESTATION_TOLERANT) != 0;
    for (;;) {
        DfuAnswer a;
        i32 received = get_status(device, &a);
        if (received != 6) return transfer_failed(t, "GETSTATUS", received);
        watch(&t->watch, received);
        if (a.status != 0) {
            LOG_ERROR(device->logGroup, "Error in dowloading block %u [%u bytes]: %S, in state %S, try %u/%u",
                      t->blockNumber, t->length, dfu_status_name(a.status), dfu_state_name(a.state), t->attempt,
                      DFU_MAX_BLOCK_TRIES);
            note_refusal(t, a.status, a.state);
            if (!wait_allowed(t, a.pollMs)) return Try_Ended;
            t->waitMs = a.pollMs;
            return Try_Failed;
        }
        bool busy = end ? a.state == DfuState_ManifestSync || a.state == DfuState_Manifest
                        : a.state == DfuState_DnBusy || a.state == DfuState_DnloadSync;
        bool taken = end ? a.state == DfuState_Idle || a.state == DfuState_ManifestWaitReset ||
                               (a.state == DfuState_Manifest && !tolerant)
                         : a.state == DfuState_DnloadIdle;
        if (taken || busy) {
            if (!wait_allowed(t, a.pollMs)) return Try_Ended;
            // The poll time-out is the least the device needs; a millisecond more keeps a
            // request from arriving on its last tick.
            wait_milliseconds(t->job->milliseconds, a.pollMs ? a.pollMs + 1 : 0);
            if (taken) return Try_Taken;
            continue;
        }
        LOG_ERROR(device->logGroup, "Error in dowloading block %u [%u bytes]: status OK, but in state %S, try %u/%u",
                  t->blockNumber, t->length, dfu_state_name(a.state), t->attempt, DFU_MAX_BLOCK_TRIES);
        note_refusal(t, 0, a.state);
        t->waitMs = 0;
        return Try_Failed;
    }
}

// One try: the whole block must go out in one DNLOAD, then the device's answers decide.
static TryOutcome try_block(BlockTry* t, const u8* data) {
    i32 sent = dfu_request_dnload(t->job->device, t->blockNumber, t->length, data);
    if (sent != (i32)t->length) return transfer_failed(t, "DNLOAD", sent);
    watch(&t->watch, sent);
    return poll_block(t);
}

DownloadFailure dfu_download_block(DownloadJob* job, u32 blockNumber, u32 length, const u8* data) {
    BlockTry t = {};
    t.job = job;
    t.startMs = job->milliseconds();
    t.blockNumber = blockNumber;
    t.length = length;
    for (t.attempt = 1; t.attempt <= DFU_MAX_BLOCK_TRIES; ++t.attempt) {
        TryOutcome outcome = try_block(&t, data);
        if (outcome == Try_Taken) return DownloadFailure_None;
        if (outcome == Try_Ended) return t.failure;
        if (t.waitMs && !wait_allowed(&t, t.waitMs)) return t.failure;
        wait_milliseconds(job->milliseconds, t.waitMs);
        // The device leaves dfuERROR for dfuIDLE; the block is then sent again.
        i32 cleared = dfu_request_clrstatus(job->device);
        if (!watch(&t.watch, cleared)) return watch_failure(&t.watch);
        if (cleared < 0) {
            LOG_ERROR(job->device->logGroup, "CLRSTATUS after block %u failed on the wire (%s)", blockNumber,
                      libusb_error_name(cleared));
        }
    }
    return DownloadFailure_Refused;
}

DownloadFailure dfu_start_from_idle(DownloadJob* job) {
    DfuDevice* device = job->device;
    BlockTry t = {};
    t.job = job;
    t.startMs = job->milliseconds();
    DfuAnswer a = {};
    // A few rounds: an error to clear, then a download to abort, then the check.
    for (u32 round = 0; round < 6; ++round) {
        i32 received = get_status(device, &a);
        if (received != 6) {
            if (!watch(&t.watch, received)) return watch_failure(&t.watch);
            LOG_ERROR(device->logGroup, "GETSTATUS before the download failed on the wire (%s)",
                      transfer_error_name(received));
            continue;
        }
        watch(&t.watch, received);
        if (a.state == DfuState_Idle && a.status == 0) return DownloadFailure_None;
        LOG_WARNING(device->logGroup, "Before the download the device reports %S in state %S", dfu_status_name(a.status),
                    dfu_state_name(a.state));
        i32 result = 0;
        switch (a.state) {
            case DfuState_Error:
            case DfuState_Idle:
                // CLRSTATUS leaves dfuERROR; ABORT then drops whatever the cut-short download
                // left behind (DFU 1.1 allows it in dfuIDLE).
                result = dfu_request_clrstatus(device);
                if (result >= 0) result = dfu_request_abort(device);
                break;
            case DfuState_DnloadIdle:
            case DfuState_UploadIdle: result = dfu_request_abort(device); break;
            case DfuState_DnloadSync:
            case DfuState_DnBusy:
            case DfuState_ManifestSync:
            case DfuState_Manifest:
                if (!wait_allowed(&t, a.pollMs)) return t.failure;
                wait_milliseconds(job->milliseconds, a.pollMs + 1);
                break;
            default: round = 6; break;  // normal mode, or waiting for a reset: nothing to do here
        }
        if (!watch(&t.watch, result)) return watch_failure(&t.watch);
    }
    LOG_ERROR(device->logGroup, "The device is not ready for a download: %S in state %S", dfu_status_name(a.status),
              dfu_state_name(a.state));
    __atomic_store_n(&job->refusedStatus, a.status, __ATOMIC_RELAXED);
    __atomic_store_n(&job->refusedState, a.state, __ATOMIC_RELAXED);
    return DownloadFailure_NotIdle;
}

static void end_job(DownloadJob* job, DownloadFailure failure, bool atEnd) {
    __atomic_store_n(&job->failure, (u32)failure, __ATOMIC_RELAXED);
    __atomic_store_n(&job->failedAtEnd, atEnd ? 1u : 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->success, failure == DownloadFailure_None ? 1u : 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->done, 1u, __ATOMIC_RELEASE);
}

// A download that ends early is aborted when the device still answers, so it drops the
// partial image and waits in dfuIDLE for the next update.
static void abort_download(DownloadJob* job, DownloadFailure failure) {
    if (failure != DownloadFailure_Refused && failure != DownloadFailure_Stopped) return;
    i32 result = dfu_request_abort(job->device);
    if (result < 0) LOG_ERROR(job->device->logGroup, "DFU_ABORT failed on the wire (%s)", libusb_error_name(result));
    else LOG_INFO(job->device->logGroup, "Download aborted");
}

static bool stop_requested(DownloadJob* job) { return __atomic_load_n(&job->stopRequested, __ATOMIC_ACQUIRE) != 0; }

// The UI thread polls the job's fields while this runs: every store to them is atomic, and
// done is stored last with release order so the outcome is settled when it is seen.
//
// The device is first brought to dfuIDLE, so nothing of an earlier download cut short is
// added to. A block that failed for good is never followed by the closing zero-length block:
// that block tells a DFU device its image is whole, and a partial image taken as whole can
// leave the device without working firmware. A refused or stopped download is aborted instead
// (the device answers, so it gets DFU_ABORT); a device that is gone or not answering gets
// nothing more.
void dfu_download_job(WorkQueue* queue, void* data) {
    (void)queue;
    DownloadJob* job = (DownloadJob*)data;
    __atomic_store_n(&job->done, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->success, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->failure, (u32)DownloadFailure_None, __ATOMIC_RELAXED);
    __atomic_store_n(&job->refusedTry, 0u, __ATOMIC_RELAXED);
    u32 blockSize = job->blockSize ? job->blockSize : dfu_block_size(job->device);
    LOG_INFO(job->device->logGroup, "Download of %lu bytes in %u blocks of %u bytes", job->imageSize, job->blockCount,
             blockSize);
    DownloadFailure failure = dfu_start_from_idle(job);
    if (failure != DownloadFailure_None) return end_job(job, failure, false);
    u64 remaining = job->imageSize;
    const u8* p = job->imageData;
    for (u32 block = 0; block < job->blockCount; ++block) {
        if (stop_requested(job)) {
            LOG_WARNING(job->device->logGroup, "Download stopped before block %u of %u", block, job->blockCount);
            abort_download(job, DownloadFailure_Stopped);
            return end_job(job, DownloadFailure_Stopped, false);
        }
        __atomic_store_n(&job->refusedTry, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&job->currentBlock, block, __ATOMIC_RELAXED);
        u32 length = blockSize;
        if (remaining < length) length = (u32)remaining;
        failure = dfu_download_block(job, block, length, p);
        if (failure == DownloadFailure_Refused) {
            LOG_ERROR(job->device->logGroup, "Too many unhandled errors!");
        } else if (failure == DownloadFailure_NotAnswering) {
            LOG_ERROR(job->device->logGroup, "The device stopped answering at block %u", block);
        } else if (failure == DownloadFailure_Gone) {
            LOG_ERROR(job->device->logGroup, "The device left the bus at block %u", block);
        }
        if (failure != DownloadFailure_None) {
            abort_download(job, failure);
            return end_job(job, failure, false);
        }
        remaining -= length;
        p += length;
    }
    if (stop_requested(job)) {
        LOG_WARNING(job->device->logGroup, "Download stopped before its end");
        abort_download(job, DownloadFailure_Stopped);
        return end_job(job, DownloadFailure_Stopped, false);
    }
    __atomic_store_n(&job->refusedTry, 0u, __ATOMIC_RELAXED);
    failure = dfu_download_block(job, 0, 0, nullptr);
    if (failure != DownloadFailure_None) {
        LOG_ERROR(job->device->logGroup, "Can't complete the download!");
        abort_download(job, failure);
        return end_job(job, failure, true);
    }
    LOG_INFO(job->device->logGroup, "Download complete");
    end_job(job, DownloadFailure_None, false);
}

// ---------------------------------------------------------------- @tasks

static void task_enter_update(UsbTask* task) {
    DfuDevice* device = task->device;
    task->openResult = device->device ? libusb_open(device->device, &device->handle) : LIBUSB_ERROR_NO_DEVICE;
    if (task->openResult != 0) {
        device->handle = nullptr;
        return;
    }
    libusb_set_auto_detach_kernel_driver(device->handle, 1);
    task->claimResult = libusb_claim_interface(device->handle, device->interfaceNumber);
    if (task->claimResult == 0) {
        task->requestResult = dfu_request_enter_update(device);
        if (task->requestResult < 0) {
            LOG_ERROR(device->logGroup, "Enter-update request failed (%s)", libusb_error_name(task->requestResult));
        } else {
            LOG_INFO(device->logGroup, "Enter-update request sent");
        }
        libusb_release_interface(device->handle, device->interfaceNumber);
    }
    libusb_close(device->handle);
    device->handle = nullptr;
}

// Only the KR2 at the followed port, and only in update mode: a KR2 back in its normal mode
// (or never gone from it) gets no download.
static void task_claim(UsbTask* task) {
    DfuDevice* device = task->device;
    bool present = false;
    bool found = find_dfu_device_at_port(device, &task->port, &present);
    task->present = present ? 1 : 0;
    task->found = found ? 1 : 0;
    // A transfer size of 0 cannot carry a block; the flow refuses such a device unopened.
    if (!found || device->interfaceProtocol != DFU_PROTOCOL_DFU_MODE || device->transferSize == 0) return;
    task->openResult = libusb_open(device->device, &device->handle);
    if (task->openResult != 0) {
        device->handle = nullptr;
        return;
    }
    libusb_set_auto_detach_kernel_driver(device->handle, 1);
    task->claimResult = libusb_claim_interface(device->handle, device->interfaceNumber);
    if (task->claimResult != 0) {
        libusb_close(device->handle);
        device->handle = nullptr;
    }
}

static void task_finish(UsbTask* task) {
    DfuDevice* device = task->device;
    if (!device->handle) return;
    if (task->sendRequest) {
        task->requestResult = dfu_request_finish_update(device);
        if (task->requestResult < 0) {
            LOG_ERROR(device->logGroup, "Finish-update request failed (%s)", libusb_error_name(task->requestResult));
        } else {
            LOG_INFO(device->logGroup, "Finish-update request sent");
        }
    }
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    device->handle = nullptr;
}

void usb_task_job(WorkQueue* queue, void* data) {
    (void)queue;
    UsbTask* task = (UsbTask*)data;
    task->found = 0;
    task->present = 0;
    task->openResult = USB_TASK_NOT_ATTEMPTED;
    task->claimResult = USB_TASK_NOT_ATTEMPTED;
    task->requestResult = USB_TASK_NOT_ATTEMPTED;
    switch (task->kind) {
        case UsbTask_Search: {
            bool present = false;
            bool found = task->byPort ? find_dfu_device_at_port(task->device, &task->port, &present)
                                      : find_dfu_device_at(task->device, task->deviceIndex, &task->matchCount);
            task->present = task->byPort ? present : task->matchCount > task->deviceIndex;
            task->found = found ? 1 : 0;
            break;
        }
        case UsbTask_EnterUpdate: task_enter_update(task); break;
        case UsbTask_Claim: task_claim(task); break;
        case UsbTask_Finish: task_finish(task); break;
    }
    __atomic_store_n(&task->done, 1u, __ATOMIC_RELEASE);
}
