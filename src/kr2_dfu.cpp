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
        LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Error opening device");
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
        memset(&candidate, 0, sizeof(candidate));
        libusb_get_device_descriptor(list[i], &candidate);
        if (candidate.idVendor != KR2_VENDOR_ID || candidate.idProduct != KR2_PRODUCT_ID) continue;
        if (matches++ == index) {
            device = list[i];
            descriptor = candidate;
            // Without a count wanted, the walk ends at the device taken.
            if (!matchCount) break;
        }
    }
    if (matchCount) *matchCount = matches;
    if (!device) {
        libusb_free_device_list(list, 1);
        return false;
    }

    bool result = false;
    bool found = false;
    for (u8 index = 0; index < descriptor.bNumConfigurations && !found; ++index) {
        found = search_configuration(device, index, out);
    }
    if (found) {
        out->transferSize = out->functional.wTransferSize;
        result = true;
    } else {
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != 0) {
            LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Error opening device");
        } else {
            if (dfu_request_functional_descriptor(handle, &out->functional) < 0) {
                LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Failed to get functional DFU descriptor");
                out->transferSize = descriptor.bMaxPacketSize0;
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
    out->vendorId = KR2_VENDOR_ID;
    out->productId = KR2_PRODUCT_ID;
    out->bcdDevice = descriptor.bcdDevice;
    out->maxPacketSize0 = descriptor.bMaxPacketSize0;
    libusb_free_device_list(list, 1);
    return result;
}

bool find_dfu_update_mode_device(DfuDevice* out, u32* matchCount) {
    u32 count = 1;
    if (matchCount) *matchCount = 0;
    for (u32 i = 0; i < count; ++i) {
        bool usable = find_dfu_device_at(out, i, &count);
        if (matchCount) *matchCount = count;
        if (usable && out->interfaceProtocol == DFU_PROTOCOL_DFU_MODE) return true;
    }
    return false;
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

DownloadFailure dfu_download_block(DownloadJob* job, u32 blockNumber, u32 length, const u8* data) {
    DfuDevice* device = job->device;
    TransferWatch w = {};
    for (u32 attempt = 1; attempt <= DFU_MAX_BLOCK_TRIES; ++attempt) {
        if (!watch(&w, dfu_request_dnload(device, blockNumber, length, data))) return watch_failure(&w);
        u8 answer[6] = {};
        i32 received = dfu_request_getstatus(device, answer);
        if (!watch(&w, received)) return watch_failure(&w);
        u32 status = 14, state = 10, wait = 0;
        if (received == 6) {
            if (answer[0] == 0) return DownloadFailure_None;
            status = answer[0];
            wait = answer[1] | (answer[2] << 8) | (answer[3] << 16);
            state = answer[4];
        }
        LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Error in dowloading block %u [%u bytes]: %S, in state %S, try %u/%u", blockNumber,
                  length, dfu_status_name(status), dfu_state_name(state), attempt, DFU_MAX_BLOCK_TRIES);
        __atomic_store_n(&job->refusedStatus, status, __ATOMIC_RELAXED);
        __atomic_store_n(&job->refusedState, state, __ATOMIC_RELAXED);
        __atomic_store_n(&job->refusedTry, attempt, __ATOMIC_RELAXED);
        wait_milliseconds(job->milliseconds, wait);
        if (!watch(&w, dfu_request_clrstatus(device))) return watch_failure(&w);
    }
    return DownloadFailure_Refused;
}

static void end_job(DownloadJob* job, DownloadFailure failure, bool atEnd) {
    __atomic_store_n(&job->failure, (u32)failure, __ATOMIC_RELAXED);
    __atomic_store_n(&job->failedAtEnd, atEnd ? 1u : 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->success, failure == DownloadFailure_None ? 1u : 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->done, 1u, __ATOMIC_RELEASE);
}

// The UI thread polls the job's fields while this runs: every store to them is atomic, and
// done is stored last with release order so the outcome is settled when it is seen.
//
// A block that failed for good is never followed by the closing zero-length block: that block
// tells a DFU device its image is whole, and a partial image taken as whole can leave the
// device without working firmware. A refused download is aborted instead (the device answers,
// so it gets DFU_ABORT); a device that is gone or not answering gets nothing more.
void dfu_download_job(WorkQueue* queue, void* data) {
    (void)queue;
    DownloadJob* job = (DownloadJob*)data;
    __atomic_store_n(&job->done, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->success, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&job->failure, (u32)DownloadFailure_None, __ATOMIC_RELAXED);
    LOG_INFO(HALVO_LOG_GLOBAL_ID, "Download of %lu bytes in %u blocks of %u bytes", job->imageSize, job->blockCount,
             (u32)job->device->transferSize);
    u64 remaining = job->imageSize;
    const u8* p = job->imageData;
    for (u32 block = 0; block < job->blockCount; ++block) {
        __atomic_store_n(&job->refusedTry, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&job->currentBlock, block, __ATOMIC_RELAXED);
        u32 length = job->device->transferSize;
        if (remaining < length) length = (u32)remaining;
        DownloadFailure failure = dfu_download_block(job, block, length, p);
        if (failure == DownloadFailure_Refused) {
            LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Too many unhandled errors!");
            dfu_request_abort(job->device);
        } else if (failure == DownloadFailure_NotAnswering) {
            LOG_ERROR(HALVO_LOG_GLOBAL_ID, "The device stopped answering at block %u", block);
        } else if (failure == DownloadFailure_Gone) {
            LOG_ERROR(HALVO_LOG_GLOBAL_ID, "The device left the bus at block %u", block);
        }
        if (failure != DownloadFailure_None) return end_job(job, failure, false);
        remaining -= length;
        p += length;
    }
    __atomic_store_n(&job->refusedTry, 0u, __ATOMIC_RELAXED);
    DownloadFailure failure = dfu_download_block(job, 0, 0, nullptr);
    if (failure != DownloadFailure_None) {
        LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Can't complete the download!");
        if (failure == DownloadFailure_Refused) dfu_request_abort(job->device);
        return end_job(job, failure, true);
    }
    LOG_INFO(HALVO_LOG_GLOBAL_ID, "Download complete");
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
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "Enter-update request sent (result %d)", task->requestResult);
        libusb_release_interface(device->handle, device->interfaceNumber);
    }
    libusb_close(device->handle);
    device->handle = nullptr;
}

static void task_claim(UsbTask* task) {
    DfuDevice* device = task->device;
    bool found = task->updateModeOnly ? find_dfu_update_mode_device(device, nullptr) : find_dfu_device(device);
    task->found = found ? 1 : 0;
    // A transfer size of 0 cannot carry a block; the flow refuses such a device unopened.
    if (!task->found || device->transferSize == 0) return;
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
        LOG_INFO(HALVO_LOG_GLOBAL_ID, "Finish-update request sent (result %d)", task->requestResult);
    }
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    device->handle = nullptr;
}

void usb_task_job(WorkQueue* queue, void* data) {
    (void)queue;
    UsbTask* task = (UsbTask*)data;
    task->found = 0;
    task->openResult = USB_TASK_NOT_ATTEMPTED;
    task->claimResult = USB_TASK_NOT_ATTEMPTED;
    task->requestResult = USB_TASK_NOT_ATTEMPTED;
    switch (task->kind) {
        case UsbTask_Search: {
            bool found = task->updateModeOnly
                             ? find_dfu_update_mode_device(task->device, &task->matchCount)
                             : find_dfu_device_at(task->device, task->deviceIndex, &task->matchCount);
            task->found = found ? 1 : 0;
            break;
        }
        case UsbTask_EnterUpdate: task_enter_update(task); break;
        case UsbTask_Claim: task_claim(task); break;
        case UsbTask_Finish: task_finish(task); break;
    }
    __atomic_store_n(&task->done, 1u, __ATOMIC_RELEASE);
}
