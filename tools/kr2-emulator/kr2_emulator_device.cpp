// The KR2 as the host sees it on endpoint 0: descriptors of both modes, the answers to the
// standard and class requests, the DFU 1.1 download state machine (USB DFU 1.1, section 6.1)
// and the faults of the fault plan. Bus events are returned as actions for the bus layer.
//
// Storage: blocks are appended in the order they arrive; a DNLOAD that repeats the previous
// block number replaces that block (a host retrying after a failed GETSTATUS). A DNLOAD with
// data after a finished or aborted download starts a new image.
#include "kr2_emulator.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace kr2emu {

namespace {

// Descriptor type codes go in the high byte of a GET_DESCRIPTOR wValue; 0x21 is the class-specific
// DFU functional descriptor type.
constexpr uint8_t USB_DT_DEVICE = 1;
constexpr uint8_t USB_DT_CONFIG = 2;
constexpr uint8_t USB_DT_STRING = 3;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_DFU_FUNCTIONAL = 0x21;

// Standard request codes for bRequest. Only these five get an answer; standard_request stalls any
// other standard request.
constexpr uint8_t USB_REQ_GET_STATUS = 0;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_REQ_GET_CONFIGURATION = 8;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
constexpr uint8_t USB_REQ_SET_INTERFACE = 11;

// String indexes used by the device and configuration descriptors. string_for_index gives
// interface names 4 and 5 only in their own mode.
constexpr uint8_t STRING_MANUFACTURER = 1;
constexpr uint8_t STRING_PRODUCT = 2;
constexpr uint8_t STRING_SERIAL = 3;
constexpr uint8_t STRING_RUNTIME_INTERFACE = 4;
constexpr uint8_t STRING_UPDATE_INTERFACE = 5;

// Bits of bmAttributes in the functional descriptor, tested against options->dfuAttributes.
constexpr uint8_t DFU_ATTRIBUTE_MANIFESTATION_TOLERANT = 0x04;
constexpr uint8_t DFU_ATTRIBUTE_WILL_DETACH = 0x08;

// The bytes of the earlier download that --interrupted-download leaves in the device.
constexpr uint8_t EARLIER_DOWNLOAD_FILL = 0xE5;

// Monotonic milliseconds from steady_clock, so poll deadlines in pollUntilMs are not moved by
// wall-clock changes.
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Appends a 16-bit value little-endian, as USB descriptors require: 0x0110 becomes 0x10, 0x01.
void put16(std::vector<uint8_t>* bytes, uint16_t value) {
    bytes->push_back(static_cast<uint8_t>(value & 0xFF));
    bytes->push_back(static_cast<uint8_t>(value >> 8));
}

// The printf attribute lets the compiler check each call's arguments against its format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Output longer than 511 characters is cut off by vsnprintf and stays NUL-terminated.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

// The trace callback may be empty, in which case tracing does nothing.
void trace(Kr2Device* device, const std::string& line) {
    if (device->trace) device->trace(line);
}

bool mode_in(uint32_t mask, Mode mode) {
    // Each mode has its own bit in a fault mask, so a fault can target normal mode, update mode or
    // both.
    return (mask & (mode == Mode::Normal ? ModeMask_Normal : ModeMask_Update)) != 0;
}

// Matches attempts firstTry through firstTry + tries - 1, or every attempt from firstTry on when
// tries is 0. For example, firstTry 2 and tries 3 match attempts 2, 3 and 4.
bool try_matches(uint32_t firstTry, uint32_t tries, uint32_t attempt) {
    if (attempt < firstTry) return false;
    return tries == 0 || attempt < firstTry + tries;
}

std::string block_name(uint32_t key) {
    // Names the zero-length ending block "end" in traces rather than giving a number.
    return key == BLOCK_END ? std::string("end") : std::to_string(key);
}

// Builds the 6-byte DFU GETSTATUS reply: bStatus, then bwPollTimeout as 24 bits little-endian,
// then bState and iString 0. A poll of 0x012345 ms becomes 0x45, 0x23, 0x01, and any bits above 24
// are dropped.
std::vector<uint8_t> getstatus_answer(uint8_t status, uint32_t pollMs, uint8_t state) {
    return {status, static_cast<uint8_t>(pollMs & 0xFF), static_cast<uint8_t>((pollMs >> 8) & 0xFF),
            static_cast<uint8_t>((pollMs >> 16) & 0xFF), state, 0};
}

// The control transfer fails with a STALL handshake and carries no data.
ControlResult stall() {
    ControlResult result;
    result.outcome = Outcome::Stall;
    return result;
}

// A successful transfer. Data is only filled for IN requests, and the action tells the bus layer
// what to do once the transfer completes.
ControlResult ok(std::vector<uint8_t> data = {}, BusAction action = BusAction::None) {
    ControlResult result;
    result.data = std::move(data);
    result.action = action;
    return result;
}

// A DFU request the current state does not allow: the device stalls it and, in update mode,
// enters dfuERROR as DFU 1.1 prescribes.
ControlResult dfu_stall(Kr2Device* device) {
    // In normal mode a stall leaves the run-time state (appIDLE or appDETACH) unchanged.
    if (device->mode == Mode::Update) {
        device->state = DfuState_Error;
        device->status = DfuStatus_ErrStalledPkt;
    }
    return stall();
}

// The reply never grows past the host's wLength, and it is never padded when shorter.
void truncate_to(std::vector<uint8_t>* data, uint16_t wLength) {
    if (data->size() > wLength) data->resize(wLength);
}

// ---------------------------------------------------------------------------------------------
// Standard requests.

std::vector<uint8_t> string_descriptor(const std::string& text) {
    // bLength counts the 2-byte header plus two bytes per character. Each char is zero-extended
    // into a UTF-16LE code unit, so "KR2" gives 8, 3, 'K', 0, 'R', 0, '2', 0.
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(2 + 2 * text.size()));
    bytes.push_back(USB_DT_STRING);
    for (char c : text) put16(&bytes, static_cast<uint8_t>(c));
    return bytes;
}

ControlResult get_descriptor(Kr2Device* device, const Setup& setup) {
    // wValue holds the descriptor type in its high byte and the index in its low byte.
    uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
    trace(device, format("GET_DESCRIPTOR type=0x%02x index=%u length=%u", type, index, setup.wLength));
    std::vector<uint8_t> data;
    switch (type) {
        case USB_DT_DEVICE:
            data = device_descriptor(*device);
            break;
        case USB_DT_CONFIG:
            // Only one configuration exists, so any other configuration index stalls.
            if (index != 0) return stall();
            data = configuration_descriptor(*device);
            break;
        case USB_DT_STRING: {
            if (index == 0) {
                // Index 0 is the language table, not a string: one LANGID, 0x0409.
                data = {4, USB_DT_STRING, 0x09, 0x04};  // English (United States)
                break;
            }
            // The interface-name fault is checked before the lookup, so it stalls even when the
            // name exists in the current mode.
            bool isInterfaceName = index == STRING_RUNTIME_INTERFACE || index == STRING_UPDATE_INTERFACE;
            if (isInterfaceName && mode_in(device->options->unreadableNameModes, device->mode)) {
                trace(device, "  -> stall (unreadable interface name)");
                return stall();
            }
            bool exists = false;
            std::string text = string_for_index(*device, index, &exists);
            // Unknown indexes stall, and so does the other mode's interface name.
            if (!exists) return stall();
            data = string_descriptor(text);
            break;
        }
        case USB_DT_DFU_FUNCTIONAL:
            // The fault hits only the standalone DFU functional descriptor request. Copies
            // embedded in the configuration descriptor are still served.
            if (device->options->failGetDescriptor) {
                trace(device, "  -> stall (failing GET_DESCRIPTOR)");
                return stall();
            }
            data = functional_descriptor(*device);
            break;
        default:
            return stall();
    }
    truncate_to(&data, setup.wLength);
    return ok(std::move(data));
}

ControlResult standard_request(Kr2Device* device, const Setup& setup) {
    // Bit 7 of bmRequestType is the direction (set means device to host). The low five bits are
    // the recipient: 0 is the device, 1 an interface.
    bool in = (setup.bmRequestType & 0x80) != 0;
    uint8_t recipient = setup.bmRequestType & 0x1F;
    if (in && setup.bRequest == USB_REQ_GET_DESCRIPTOR && recipient == 0) return get_descriptor(device, setup);
    if (in && setup.bRequest == USB_REQ_GET_STATUS) {
        trace(device, "GET_STATUS");
        // GET_STATUS answers two zero bytes whatever the recipient: no self-power, no remote
        // wakeup, no halt.
        std::vector<uint8_t> data = {0, 0};
        truncate_to(&data, setup.wLength);
        return ok(std::move(data));
    }
    if (in && setup.bRequest == USB_REQ_GET_CONFIGURATION) {
        trace(device, "GET_CONFIGURATION");
        // The device always reports configuration 1 as active, whatever SET_CONFIGURATION was last
        // sent.
        std::vector<uint8_t> data = {1};
        truncate_to(&data, setup.wLength);
        return ok(std::move(data));
    }
    if (!in && setup.bRequest == USB_REQ_SET_CONFIGURATION) {
        trace(device, format("SET_CONFIGURATION value=%u", setup.wValue));
        // Values 0 and 1 are accepted but not stored. Anything higher names a configuration that
        // does not exist.
        return setup.wValue <= 1 ? ok() : stall();
    }
    if (!in && setup.bRequest == USB_REQ_SET_INTERFACE && recipient == 1) {
        // Shares device_set_interface with the bus layer's own interface selection. Any non-zero
        // result becomes a stall.
        return device_set_interface(device, setup.wIndex, setup.wValue) == 0 ? ok() : stall();
    }
    trace(device, format("STANDARD request=0x%02x type=0x%02x -> stall", setup.bRequest, setup.bmRequestType));
    return stall();
}

// ---------------------------------------------------------------------------------------------
// Normal mode: the DFU run-time interface.

// Leaving the bus to restart in update mode: away for good with --no-return, back in normal
// mode with --return-mode normal.
BusAction leave_action(Kr2Device* device) {
    // noReturn is checked first, so it takes precedence over any returnMode.
    if (device->options->noReturn) return BusAction::LeaveForever;
    if (device->options->returnMode == ReturnMode::Normal) {
        trace(device, "  -> comes back in normal mode (injected)");
        return BusAction::RestartNormal;
    }
    return BusAction::RestartUpdate;
}

// The restart request completes, but with --return-mode stay the device never leaves.
ControlResult restart_into_update(Kr2Device* device) {
    // The transfer still succeeds, so the host only finds out from the device still being in
    // normal mode.
    if (device->options->returnMode == ReturnMode::Stay) {
        trace(device, "  -> stays in normal mode (injected)");
        return ok();
    }
    return ok({}, leave_action(device));
}

// A request of the download (or the finish request) sent to the normal-mode device: its
// run-time interface stalls it, and the trace names it so that the misuse shows.
ControlResult runtime_misuse(Kr2Device* device, const Setup& setup) {
    // The trace line repeats the request as update mode would log it, so a log shows which
    // download step was sent too early.
    switch (setup.bRequest) {
        case DfuRequest_Dnload:
            trace(device, format("DNLOAD block=%u length=%u", setup.wValue, setup.wLength));
            break;
        case DfuRequest_ClrStatus:
            trace(device, "CLRSTATUS");
            break;
        case DfuRequest_Abort:
            trace(device, "ABORT");
            break;
        case DfuRequest_Upload:
            trace(device, format("UPLOAD block=%u length=%u", setup.wValue, setup.wLength));
            break;
        case DfuRequest_FinishUpdate:
            trace(device, "FINISH_UPDATE");
            break;
        default:
            trace(device, format("CLASS request=0x%02x type=0x%02x", setup.bRequest, setup.bmRequestType));
            break;
    }
    trace(device, "  -> stall (normal mode, appIDLE)");
    return stall();
}

ControlResult runtime_request(Kr2Device* device, const Setup& setup) {
    switch (setup.bRequest) {
        case DfuRequest_EnterUpdate:
            // Each run-time request is accepted only with its expected class-to-interface request
            // type: 0x21 for OUT, 0xA1 for IN. Any other type falls through to the stall at the
            // end.
            if (setup.bmRequestType != 0x21) break;
            trace(device, "ENTER_UPDATE");
            return restart_into_update(device);
        case DfuRequest_Detach:
            if (setup.bmRequestType != 0x21) break;
            trace(device, format("DETACH timeout=%u", setup.wValue));
            // With the will-detach bit the device leaves on its own. Without it, it waits in
            // appDETACH for a bus reset, and ArmDetach asks the bus layer to start the detach
            // timer, which ends in device_usb_reset or device_detach_expired.
            if (device->options->dfuAttributes & DFU_ATTRIBUTE_WILL_DETACH) return restart_into_update(device);
            device->state = DfuState_AppDetach;
            return ok({}, BusAction::ArmDetach);
        case DfuRequest_GetStatus: {
            if (setup.bmRequestType != 0xA1) break;
            trace(device, format("GETSTATUS status=0 state=%u poll=0", device->state));
            trace(device, "  -> normal mode, not a download");
            // The state reported here is appIDLE or appDETACH, with poll time-out 0, so a host can
            // tell it is not talking to the update mode.
            std::vector<uint8_t> data = getstatus_answer(DfuStatus_Ok, 0, device->state);
            truncate_to(&data, setup.wLength);
            return ok(std::move(data));
        }
        case DfuRequest_GetState: {
            if (setup.bmRequestType != 0xA1) break;
            trace(device, "GETSTATE");
            std::vector<uint8_t> data = {device->state};
            truncate_to(&data, setup.wLength);
            return ok(std::move(data));
        }
        default:
            // Any other class request of a valid type is stalled by runtime_misuse, which traces
            // it first. Requests of other types are traced at the end.
            if (setup.bmRequestType == 0x21 || setup.bmRequestType == 0xA1) return runtime_misuse(device, setup);
            break;
    }
    trace(device, format("CLASS request=0x%02x type=0x%02x -> stall", setup.bRequest, setup.bmRequestType));
    return stall();
}

// ---------------------------------------------------------------------------------------------
// Update mode: DFU 1.1 download.

}  // namespace

void device_write_received(const Kr2Device& device) {
    // An empty path turns the saving of received images off.
    const std::string& path = device.options->receivedPath;
    if (path.empty()) return;
    // The second emulated device (index other than 0) writes to the same path with ".2" appended,
    // so two devices never overwrite each other's image.
    std::string target = device.index == 0 ? path : path + ".2";
    FILE* file = fopen(target.c_str(), "wb");
    if (!file) {
        fprintf(stderr, "kr2-emulator: cannot write %s\n", target.c_str());
        return;
    }
    // An empty image still leaves a file, truncated to zero bytes by "wb".
    if (!device.image.empty()) fwrite(device.image.data(), 1, device.image.size(), file);
    fclose(file);
}

namespace {

void start_download(Kr2Device* device) {
    // downloadCount numbers the images of this device, and StatusFault.download is matched against
    // it. tries is cleared so attempt counts start again with each image.
    device->downloading = true;
    device->complete = false;
    ++device->downloadCount;
    device->image.clear();
    device->hasLastBlock = false;
    device->inOrder = true;
    device->nextBlockNumber = 0;
    device->tries.clear();
}

void store_block(Kr2Device* device, uint16_t blockNumber, const uint8_t* data, size_t length) {
    // Only a repeat of the most recent block replaces data. The image is cut back to where that
    // block began and the new payload is appended. For example, blocks 0 and 1 of 1024 bytes give
    // lastBlockOffset 1024, and a retried block 1 of 512 bytes leaves 1536 bytes.
    if (device->hasLastBlock && device->lastBlockNumber == blockNumber) {
        device->image.resize(device->lastBlockOffset);
    } else {
        device->lastBlockOffset = device->image.size();
        // Any number that is neither a repeat nor the expected next one marks the image out of
        // order, and such an image is never taken as complete.
        if (blockNumber != device->nextBlockNumber) device->inOrder = false;
        // The uint16_t cast makes the expected number wrap from 65535 to 0, as wValue does.
        device->nextBlockNumber = static_cast<uint16_t>(blockNumber + 1);
    }
    device->image.insert(device->image.end(), data, data + length);
    // saved goes false until the end block writes the image out through device_write_received.
    device->saved = false;
    device->hasLastBlock = true;
    device->lastBlockNumber = blockNumber;
}

ControlResult dnload(Kr2Device* device, const Setup& setup, const uint8_t* out, size_t outLength) {
    const Options& options = *device->options;
    // A zero-length DNLOAD is the end of the download whatever its wValue, so faults and tries use
    // the key BLOCK_END for it.
    uint32_t key = setup.wLength == 0 ? BLOCK_END : setup.wValue;
    trace(device, format("DNLOAD block=%u length=%u", setup.wValue, setup.wLength));
    bool acceptsData = device->state == DfuState_DfuIdle || device->state == DfuState_DnloadIdle;
    // A zero-length block needs a download to end; one cleared by CLRSTATUS still counts.
    if (!acceptsData || (key == BLOCK_END && !device->downloading)) {
        trace(device, format("  -> stall (state %u)", device->state));
        return dfu_stall(device);
    }
    // The limit is the update mode's wTransferSize. A size of 0 means any length is accepted.
    uint16_t transferSize = options.transferSize[mode_index(Mode::Update)];
    if (transferSize != 0 && setup.wLength > transferSize) {
        trace(device, format("  -> stall (longer than wTransferSize %u)", transferSize));
        return dfu_stall(device);
    }
    // A data block with no open download, or one after a complete image, starts a new image. A
    // data block after an incomplete ending keeps appending to the same image.
    if (key != BLOCK_END && (!device->downloading || device->complete)) start_download(device);
    // Counts tries of each block within this download: the first try of a block is attempt 1, and
    // each retry raises it.
    uint32_t attempt = ++device->tries[key];
    device->lastKey = key;

    // The hang fault fires on every try of its block. Once hung is set, device_control gives no
    // answer to any request until device_enter_mode clears it.
    if (options.hasHangAt && options.hangAt == key) {
        trace(device, format("  -> no answer from block %s on (injected)", block_name(key).c_str()));
        device->hung = true;
        ControlResult result;
        result.outcome = Outcome::Hang;
        return result;
    }
    // The disconnect fault fires only on the first try, so the same block can succeed if it is
    // sent again.
    if (options.hasDisconnectAt && options.disconnectAt == key && attempt == 1) {
        trace(device, format("  -> disconnect at block %s (injected)", block_name(key).c_str()));
        ControlResult result;
        result.outcome = Outcome::Disconnect;
        result.action = BusAction::LeaveForever;
        return result;
    }
    if (key == BLOCK_END) {
        // The download stays open until a GETSTATUS reports the manifestation, so an ending
        // the host has to repeat after a cleared error is still accepted.
        // The end of a partial image is acknowledged as DFU 1.1 has it, but the device keeps
        // its old firmware: a partial image is never taken.
        device->state = DfuState_ManifestSync;
        bool tolerant = (options.dfuAttributes & DFU_ATTRIBUTE_MANIFESTATION_TOLERANT) != 0;
        // If manifestPolls is 0, a tolerant device gets 0 polls and its next GETSTATUS goes
        // straight to dfuIDLE. A device that is not tolerant still gets 1 poll, so it passes
        // through dfuMANIFEST and then waits for a reset. Any other value is used as it is.
        device->manifestPollsLeft = options.manifestPolls > 0 || tolerant ? options.manifestPolls : 1;
        // The image counts as complete only if every block arrived in order and the total length
        // is exactly options.imageSize bytes.
        device->complete = device->inOrder && device->image.size() == options.imageSize;
        // The image is written at the ending whether complete or not.
        device_write_received(*device);
        device->saved = true;
        trace(device, format(device->complete ? "  -> image complete, %zu bytes" : "  -> image incomplete, %zu bytes",
                             device->image.size()));
        return ok();
    }
    // The payload stored is the data actually received (outLength), not the wLength the setup
    // packet announced.
    store_block(device, setup.wValue, out, outLength);
    device->state = DfuState_DnloadSync;
    device->busyPollsLeft = 0;
    // The first busy fault that matches wins. A fault with everyBlock set matches every data
    // block. Its polls is the number of GETSTATUS answers that report dfuDNBUSY for this block.
    for (const BusyFault& fault : options.busyFaults) {
        if (!fault.everyBlock && fault.block != key) continue;
        device->busyPollsLeft = fault.polls;
        device->busyPollMs = fault.pollMs;
        break;
    }
    return ok();
}

ControlResult getstatus(Kr2Device* device, const Setup& setup) {
    const Options& options = *device->options;
    // Faults apply only to the first GETSTATUS after a DNLOAD. They use the try count of the block
    // that DNLOAD sent.
    bool afterDnload = device->state == DfuState_DnloadSync || device->state == DfuState_ManifestSync;
    if (afterDnload) {
        uint32_t attempt = device->tries[device->lastKey];
        for (const GetStatusFault& fault : options.getStatusFaults) {
            if (fault.block != device->lastKey || !try_matches(fault.firstTry, fault.tries, attempt)) continue;
            device->state = DfuState_Error;
            device->status = DfuStatus_ErrStalledPkt;
            // Both failures leave the device in dfuERROR. The host has to send CLRSTATUS and
            // repeat the block, which then counts as the next attempt.
            if (fault.failure == GetStatusFailure::Stall) {
                trace(device, "GETSTATUS -> stall (injected)");
                return stall();
            }
            trace(device, "GETSTATUS -> short answer (injected)");
            // Three bytes instead of six, so a host that checks the reply length sees a truncated
            // status.
            return ok({DfuStatus_Ok, 0, 0});
        }
        for (const StatusFault& fault : options.statusFaults) {
            if (fault.block != device->lastKey || !try_matches(fault.firstTry, fault.tries, attempt)) continue;
            // download 0 matches every image. Any other value matches only that image of
            // downloadCount, the first being 1.
            if (fault.download != 0 && fault.download != device->downloadCount) continue;
            // The reply carries fault.state, but the device itself always moves to dfuERROR,
            // whatever state it reported.
            device->state = DfuState_Error;
            device->status = fault.status;
            trace(device, format("GETSTATUS status=%u state=%u poll=%u (injected)", fault.status, fault.state,
                                 fault.pollMs));
            std::vector<uint8_t> data = getstatus_answer(fault.status, fault.pollMs, fault.state);
            truncate_to(&data, setup.wLength);
            return ok(std::move(data));
        }
    }
    // The transitions GETSTATUS drives: a block still being written answers dfuDNBUSY, a
    // manifestation still running dfuMANIFEST, each with its own poll time-out.
    uint32_t pollMs = options.pollTimeoutMs;
    // With polls 2 the sequence is: dfuDNBUSY, then after the poll time-out busy_request returns
    // to dfuDNLOAD-SYNC, dfuDNBUSY again, then after the next time-out dfuDNLOAD-IDLE.
    if (device->state == DfuState_DnloadSync && device->busyPollsLeft > 0) {
        --device->busyPollsLeft;
        device->state = DfuState_DnBusy;
        pollMs = device->busyPollMs;
        // busy_request compares later requests against this deadline. Any request before it is
        // stalled.
        device->pollUntilMs = now_ms() + pollMs;
    } else if (device->state == DfuState_DnloadSync) {
        device->state = DfuState_DnloadIdle;
    } else if (device->state == DfuState_ManifestSync && device->manifestPollsLeft > 0) {
        --device->manifestPollsLeft;
        device->state = DfuState_Manifest;
        pollMs = options.manifestPollMs;
        device->pollUntilMs = now_ms() + pollMs;
    } else if (device->state == DfuState_ManifestSync) {
        device->state = DfuState_DfuIdle;
        // Only a GETSTATUS reporting the end of manifestation closes the download. The complete
        // flag stays set for FINISH_UPDATE and device_usb_reset.
        device->downloading = false;
    }
    // In every other state, dfuERROR included, the device reports its current status and state
    // without changing them.
    trace(device, format("GETSTATUS status=%u state=%u poll=%u", device->status, device->state, pollMs));
    std::vector<uint8_t> data = getstatus_answer(device->status, pollMs, device->state);
    truncate_to(&data, setup.wLength);
    return ok(std::move(data));
}

ControlResult finish_update(Kr2Device* device) {
    // Any injected fault is applied before the complete flag is checked, so a fault also hits a
    // finish that would have worked.
    switch (device->options->finishFault) {
        case FinishFault::Stall:
            trace(device, "FINISH_UPDATE -> stall (injected)");
            return stall();
        case FinishFault::Hang:
            trace(device, "FINISH_UPDATE -> no answer (injected)");
            device->hung = true;
            // Aggregate order is outcome, data, action. hung makes every later request go
            // unanswered too.
            return ControlResult{Outcome::Hang, {}, BusAction::None};
        case FinishFault::Ignore:
            trace(device, "FINISH_UPDATE -> ignored (injected)");
            return ok();
        case FinishFault::Leave:
            trace(device, "FINISH_UPDATE -> leaves for good (injected)");
            return ok({}, BusAction::LeaveForever);
        case FinishFault::None:
            break;
    }
    // Without a complete image the request succeeds but nothing restarts.
    if (!device->complete) {
        trace(device, "FINISH_UPDATE -> no complete image, staying in update mode");
        return ok();
    }
    trace(device, "FINISH_UPDATE");
    return ok({}, BusAction::RestartNormal);
}

// Gives a DFU request's name for traces. Anything unknown is traced as "CLASS".
const char* request_name(uint8_t bRequest) {
    switch (bRequest) {
        case DfuRequest_Detach: return "DETACH";
        case DfuRequest_Dnload: return "DNLOAD";
        case DfuRequest_Upload: return "UPLOAD";
        case DfuRequest_GetStatus: return "GETSTATUS";
        case DfuRequest_ClrStatus: return "CLRSTATUS";
        case DfuRequest_GetState: return "GETSTATE";
        case DfuRequest_Abort: return "ABORT";
        case DfuRequest_FinishUpdate: return "FINISH_UPDATE";
        default: return "CLASS";
    }
}

// dfuDNBUSY and dfuMANIFEST end when the poll time-out the device gave has passed. Until then
// the device is writing and answers nothing: every request is stalled (DFU 1.1 knows no
// request in these states), which leaves it in dfuERROR.
ControlResult* busy_request(Kr2Device* device, const Setup& setup, ControlResult* result) {
    // nullptr tells update_request to handle the request normally. A non-null return is the stall
    // it must send.
    if (device->state != DfuState_DnBusy && device->state != DfuState_Manifest) return nullptr;
    // After the deadline, the first request moves the busy state on to its next state and is then
    // handled as usual. A pending dfuMANIFEST goes to dfuMANIFEST-SYNC when tolerant and to
    // dfuMANIFEST-WAIT-RESET when not.
    if (now_ms() >= device->pollUntilMs) {
        if (device->state == DfuState_DnBusy) {
            device->state = DfuState_DnloadSync;
        } else if (device->options->dfuAttributes & DFU_ATTRIBUTE_MANIFESTATION_TOLERANT) {
            device->state = DfuState_ManifestSync;
        } else {
            device->state = DfuState_ManifestWaitReset;
        }
        return nullptr;
    }
    if (setup.bRequest == DfuRequest_Dnload) {
        trace(device, format("DNLOAD block=%u length=%u", setup.wValue, setup.wLength));
    } else {
        trace(device, request_name(setup.bRequest));
    }
    trace(device, format("  -> stall (state %u before its poll time-out)", device->state));
    *result = dfu_stall(device);
    return result;
}

ControlResult update_request(Kr2Device* device, const Setup& setup, const uint8_t* out, size_t outLength) {
    // Update-mode requests are checked against their exact class-to-interface request type. A
    // mismatch falls through to the stall at the end, which also enters dfuERROR.
    bool classOut = setup.bmRequestType == 0x21;
    bool classIn = setup.bmRequestType == 0xA1;
    ControlResult busy;
    if (busy_request(device, setup, &busy)) return busy;
    // After a manifestation that is not tolerant the device only waits for a reset (or the
    // finish request, which restarts it).
    if (device->state == DfuState_ManifestWaitReset && setup.bRequest != DfuRequest_FinishUpdate) {
        trace(device, request_name(setup.bRequest));
        trace(device, "  -> stall (state 8, waiting for a reset)");
        // A plain stall, not dfu_stall, so the device stays in state 8 instead of moving to
        // dfuERROR.
        return stall();
    }
    switch (setup.bRequest) {
        case DfuRequest_Dnload:
            if (classOut) return dnload(device, setup, out, outLength);
            break;
        case DfuRequest_GetStatus:
            if (classIn) return getstatus(device, setup);
            break;
        case DfuRequest_ClrStatus:
            if (!classOut) break;
            trace(device, "CLRSTATUS");
            // CLRSTATUS is valid only in dfuERROR. It does not close an open download, so the host
            // can repeat the failed block or the ending.
            if (device->state != DfuState_Error) return dfu_stall(device);
            device->state = DfuState_DfuIdle;
            device->status = DfuStatus_Ok;
            return ok();
        case DfuRequest_GetState:
            if (!classIn) break;
            trace(device, format("GETSTATE state=%u", device->state));
            return ok({device->state});
        case DfuRequest_Abort:
            if (!classOut) break;
            trace(device, "ABORT");
            // In dfuERROR only CLRSTATUS helps. Otherwise ABORT closes the download, and the next
            // data block starts a new image.
            if (device->state == DfuState_Error) return dfu_stall(device);
            device->state = DfuState_DfuIdle;
            device->downloading = false;
            return ok();
        case DfuRequest_FinishUpdate:
            if (classOut) return finish_update(device);
            break;
        default:
            break;
    }
    trace(device, format("CLASS request=0x%02x type=0x%02x -> stall", setup.bRequest, setup.bmRequestType));
    // Unhandled requests, UPLOAD included, stall and put the device into dfuERROR.
    return dfu_stall(device);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptors.

void device_init(Kr2Device* device, const Options* options, int index, Mode mode) {
    // options must outlive the device: every request and descriptor reads it through this pointer.
    device->options = options;
    device->index = index;
    device_enter_mode(device, mode);
}

void device_enter_mode(Kr2Device* device, Mode mode) {
    device->mode = mode;
    // Entering a mode resets the DFU state machine and per-mode fault counters. The received
    // image, downloadCount and saved are kept.
    device->state = mode == Mode::Normal ? DfuState_AppIdle : DfuState_DfuIdle;
    device->status = DfuStatus_Ok;
    device->hung = false;
    device->downloading = false;
    device->complete = false;
    device->hasLastBlock = false;
    device->tries.clear();
    // Claim refusals are counted again after each restart, for each mode separately.
    device->claimsRefused[0] = device->claimsRefused[1] = 0;
    device->busyPollsLeft = 0;
    device->manifestPollsLeft = 0;
}

void device_hold_interrupted_download(Kr2Device* device) {
    const Options& options = *device->options;
    // Opens a download and fills it with blocks of the fill byte, so the host meets a device
    // already in the middle of a download. For example, 3 blocks with wTransferSize 0 hold 3072
    // bytes with nextBlockNumber 3.
    start_download(device);
    uint32_t blockSize = options.transferSize[mode_index(Mode::Update)];
    // A wTransferSize of 0 gives no block size, so 1024 is used.
    if (blockSize == 0) blockSize = 1024;
    // A host that sends block 0 without ABORT appends it as an out-of-order block after these.
    // That image can never become complete.
    for (uint32_t block = 0; block < options.interruptedBlocks; ++block) {
        std::vector<uint8_t> data(blockSize, EARLIER_DOWNLOAD_FILL);
        store_block(device, static_cast<uint16_t>(block), data.data(), data.size());
    }
    device->saved = true;  // nothing of it came from the command
    device->state = options.interruptedInError ? DfuState_Error : DfuState_DnloadIdle;
    device->status = options.interruptedInError ? DfuStatus_ErrStalledPkt : DfuStatus_Ok;
    trace(device, format("  -> holding %u blocks of an earlier download (state %u)", options.interruptedBlocks,
                         device->state));
}

// The DFU interface is interface 0 in both modes. Claims, releases, SET_INTERFACE and class
// requests are all checked against it.
uint8_t dfu_interface_number(const Kr2Device&) { return 0; }

std::vector<uint8_t> device_descriptor(const Kr2Device& device) {
    std::vector<uint8_t> d;
    // An 18-byte device descriptor. The product ID is the same in both modes, so the host tells
    // them apart by the interface protocol.
    d.push_back(18);
    d.push_back(USB_DT_DEVICE);
    put16(&d, 0x0200);  // bcdUSB
    d.push_back(0);     // class, subclass, protocol: per interface
    d.push_back(0);
    d.push_back(0);
    d.push_back(64);  // bMaxPacketSize0
    put16(&d, KR2_VENDOR_ID);
    put16(&d, KR2_PRODUCT_ID);
    // bcdDevice comes from options->release.
    put16(&d, device.options->release);
    d.push_back(STRING_MANUFACTURER);
    d.push_back(STRING_PRODUCT);
    d.push_back(STRING_SERIAL);
    d.push_back(1);  // bNumConfigurations
    return d;
}

std::vector<uint8_t> functional_descriptor(const Kr2Device& device) {
    std::vector<uint8_t> d;
    // A 9-byte DFU functional descriptor. The detach time-out and transfer size come from the
    // current mode's entries, so the two modes can report different values.
    d.push_back(9);
    d.push_back(USB_DT_DFU_FUNCTIONAL);
    d.push_back(device.options->dfuAttributes);
    put16(&d, device.options->detachTimeoutMs[mode_index(device.mode)]);
    put16(&d, device.options->transferSize[mode_index(device.mode)]);
    put16(&d, 0x0110);  // bcdDFUVersion
    return d;
}

std::vector<uint8_t> configuration_descriptor(const Kr2Device& device) {
    const Options& options = *device.options;
    bool update = device.mode == Mode::Update;
    std::vector<uint8_t> body;
    if (options.zeroLengthDescriptor) {
        // A class-specific descriptor claiming length 0, ahead of everything the host looks for.
        body.push_back(0);
        body.push_back(0x24);
    }
    if (options.functionalAt == FunctionalAt::Config) {
        std::vector<uint8_t> f = functional_descriptor(device);
        body.insert(body.end(), f.begin(), f.end());
    }
    // The DFU interface: run-time (protocol 1) in normal mode, DFU mode (protocol 2) in update mode.
    body.push_back(9);
    body.push_back(USB_DT_INTERFACE);
    body.push_back(dfu_interface_number(device));
    body.push_back(0);  // bAlternateSetting
    body.push_back(0);  // bNumEndpoints
    // Interface class 0xFE and subclass 0x01 mark a DFU interface.
    body.push_back(0xFE);
    body.push_back(0x01);
    body.push_back(update ? 0x02 : 0x01);
    body.push_back(update ? STRING_UPDATE_INTERFACE : STRING_RUNTIME_INTERFACE);
    if (options.functionalAt == FunctionalAt::Interface) {
        std::vector<uint8_t> f = functional_descriptor(device);
        body.insert(body.end(), f.begin(), f.end());
    }
    std::vector<uint8_t> d;
    d.push_back(9);
    d.push_back(USB_DT_CONFIG);
    // wTotalLength counts the 9-byte header and everything after it. For example, the interface
    // plus a functional descriptor gives 9 + 9 + 9 = 27.
    put16(&d, static_cast<uint16_t>(9 + body.size()));
    d.push_back(1);     // bNumInterfaces
    d.push_back(1);     // bConfigurationValue
    d.push_back(0);     // iConfiguration
    d.push_back(0x80);  // bus powered
    // bMaxPower is in 2 mA units.
    d.push_back(50);    // 100 mA
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

std::string string_for_index(const Kr2Device& device, uint8_t index, bool* exists) {
    *exists = true;
    switch (index) {
        case STRING_MANUFACTURER:
            return "Halvo Audio";
        case STRING_PRODUCT:
            return "KR2";
        case STRING_SERIAL:
            // Each device has its own serial, so a host can tell two emulated devices apart.
            return device.index == 0 ? "KR2-000001" : "KR2-000002";
        case STRING_RUNTIME_INTERFACE:
            if (device.mode == Mode::Normal) return "KR2 DFU Run-Time";
            break;
        case STRING_UPDATE_INTERFACE:
            if (device.mode == Mode::Update) return "KR2 DFU Update Mode";
            break;
        default:
            break;
    }
    *exists = false;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Requests.

ControlResult device_control(Kr2Device* device, const Setup& setup, const uint8_t* out, size_t outLength) {
    // A hung device answers nothing, standard requests included, until device_enter_mode clears
    // the flag.
    if (device->hung) {
        trace(device, format("REQUEST request=0x%02x type=0x%02x -> no answer", setup.bRequest, setup.bmRequestType));
        return ControlResult{Outcome::Hang, {}, BusAction::None};
    }
    // Bits 5 and 6 give the request type: 0x00 standard, 0x20 class. Vendor and reserved types are
    // stalled below.
    uint8_t type = setup.bmRequestType & 0x60;
    uint8_t recipient = setup.bmRequestType & 0x1F;
    if (type == 0x00) return standard_request(device, setup);
    // Only class requests to the DFU interface, matched on the low byte of wIndex, reach the DFU
    // handlers.
    if (type == 0x20 && recipient == 1 && (setup.wIndex & 0xFF) == dfu_interface_number(*device)) {
        if (device->mode == Mode::Normal) return runtime_request(device, setup);
        return update_request(device, setup, out, outLength);
    }
    trace(device, format("REQUEST request=0x%02x type=0x%02x index=%u -> stall", setup.bRequest,
                         setup.bmRequestType, setup.wIndex));
    return stall();
}

int device_claim(Kr2Device* device, uint32_t interfaceNumber) {
    const Options& options = *device->options;
    // Returns 0 or an errno value, as a claim on a real bus would.
    if (interfaceNumber != dfu_interface_number(*device)) {
        trace(device, format("CLAIM interface=%u -> no such interface", interfaceNumber));
        return ENOENT;
    }
    if (mode_in(options.claimBusyModes, device->mode)) {
        uint32_t& refused = device->claimsRefused[device->mode == Mode::Normal ? 0 : 1];
        // A claimBusyCount of 0 refuses every claim in the selected modes. Otherwise the first
        // claimBusyCount claims are refused: with a count of 2, claims 1 and 2 get EBUSY and claim
        // 3 succeeds.
        if (options.claimBusyCount == 0 || refused < options.claimBusyCount) {
            ++refused;
            trace(device, format("CLAIM interface=%u -> busy (injected)", interfaceNumber));
            return EBUSY;
        }
    }
    trace(device, format("CLAIM interface=%u", interfaceNumber));
    return 0;
}

int device_release(Kr2Device* device, uint32_t interfaceNumber) {
    trace(device, format("RELEASE interface=%u", interfaceNumber));
    // Release is traced even for a wrong interface, which gets EINVAL.
    return interfaceNumber == dfu_interface_number(*device) ? 0 : EINVAL;
}

int device_set_interface(Kr2Device* device, uint32_t interfaceNumber, uint32_t alternate) {
    trace(device, format("SET_INTERFACE interface=%u alt=%u", interfaceNumber, alternate));
    // Interface 0 has only alternate setting 0.
    if (interfaceNumber != dfu_interface_number(*device) || alternate != 0) return EINVAL;
    return 0;
}

BusAction device_usb_reset(Kr2Device* device) {
    trace(device, "RESET");
    // A reset in appDETACH is the DETACH handshake completing, so the device leaves as
    // leave_action decides.
    if (device->mode == Mode::Normal && device->state == DfuState_AppDetach) {
        if (device->options->returnMode == ReturnMode::Stay) {
            trace(device, "  -> stays in normal mode (injected)");
            device->state = DfuState_AppIdle;
            return BusAction::None;
        }
        return leave_action(device);
    }
    // A reset once the image is complete starts the new firmware, as DFU 1.1 has a device
    // leave DFU mode on a USB reset after manifestation.
    if (device->mode == Mode::Update && device->complete) {
        // complete is set at the ending DNLOAD, so a reset any time after a complete image's end
        // block restarts into normal mode.
        return BusAction::RestartNormal;
    }
    return BusAction::None;
}

void device_detach_expired(Kr2Device* device) {
    // Called by the bus layer when the timer armed by ArmDetach runs out with no reset. In any
    // other state it does nothing.
    if (device->mode == Mode::Normal && device->state == DfuState_AppDetach) {
        trace(device, "DETACH timed out, back to appIDLE");
        device->state = DfuState_AppIdle;
    }
}

}  // namespace kr2emu
