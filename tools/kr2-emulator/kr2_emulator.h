// kr2-emulator: an emulated KR2 on a umockdev testbed, for tests, development and the demo.
//
// The emulator has three layers:
//   - options (kr2_emulator_options.cpp): the command line, including the fault plan;
//   - the device model (kr2_emulator_device.cpp): descriptors of both modes, the answers to
//     control requests, the DFU 1.1 download state machine and the injected faults. It knows
//     nothing about umockdev and reports bus events (leave, come back) as actions;
//   - the bus (kr2_emulator_bus.cpp): the umockdev testbed, the sysfs entries, the usbfs ioctls
//     libusb issues, URB submit/reap and the device node that wakes libusb's poll.
// kr2_emulator_main.cpp runs the command under umockdev's preload and ties them together.
//
// Limits: one bus, control transfers on endpoint 0 only (the KR2 exposes no other
// endpoints to the updater), no isochronous audio. Block numbers wrap at 65536 like the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kr2emu {

constexpr uint16_t KR2_VENDOR_ID = 0x7C3B;
constexpr uint16_t KR2_PRODUCT_ID = 0x0002;

// DFU 1.1 request numbers and the KR2's own two class requests.
enum DfuRequest : uint8_t {
    DfuRequest_Detach = 0,
    DfuRequest_Dnload = 1,
    DfuRequest_Upload = 2,
    DfuRequest_GetStatus = 3,
    DfuRequest_ClrStatus = 4,
    DfuRequest_GetState = 5,
    DfuRequest_Abort = 6,
    DfuRequest_EnterUpdate = 0xF2,
    DfuRequest_FinishUpdate = 0xF3,
};

// DFU 1.1 states and the status codes the emulator produces itself.
enum DfuState : uint8_t {
    DfuState_AppIdle = 0,
    DfuState_AppDetach = 1,
    DfuState_DfuIdle = 2,
    DfuState_DnloadSync = 3,
    DfuState_DnBusy = 4,
    DfuState_DnloadIdle = 5,
    DfuState_ManifestSync = 6,
    DfuState_Manifest = 7,
    DfuState_ManifestWaitReset = 8,
    DfuState_UploadIdle = 9,
    DfuState_Error = 10,
};

enum DfuStatus : uint8_t {
    DfuStatus_Ok = 0,
    DfuStatus_ErrUnknown = 14,
    DfuStatus_ErrStalledPkt = 15,
};

enum class Mode { Normal, Update };

inline int mode_index(Mode mode) { return mode == Mode::Normal ? 0 : 1; }

// Which modes a fault applies to.
enum ModeMask : uint32_t { ModeMask_Normal = 1, ModeMask_Update = 2, ModeMask_Both = 3 };

// Where the DFU functional descriptor sits in the configuration descriptor.
enum class FunctionalAt { Interface, Config, None };

enum class FinishFault { None, Stall, Ignore, Hang, Leave };

enum class GetStatusFailure { Stall, Short };

// Where the device goes after the enter-update request 0xF2 (or DFU_DETACH) has completed.
enum class ReturnMode {
    Update,  // leaves the bus and comes back in update mode
    Normal,  // leaves the bus and comes back in normal mode (the restart into update mode failed)
    Stay,    // never leaves: the request completes and the device goes on in normal mode
};

// A block as the host names it: the 16-bit wValue of a DNLOAD with data, or the terminating
// zero-length DNLOAD ("end"). Tries are counted per key since the download began.
constexpr uint32_t BLOCK_END = 0x10000;

// Injected GETSTATUS answer for the DNLOAD of `block`, on tries firstTry..firstTry+tries-1
// (tries 0: every try from firstTry on).
struct StatusFault {
    uint32_t block = 0;
    uint32_t firstTry = 1;
    uint32_t tries = 1;
    uint8_t status = 3;  // errWRITE
    uint8_t state = DfuState_Error;
    uint32_t pollMs = 0;
    uint32_t download = 0;  // only in the download-th download since the emulator started (0: every one)
};

// The GETSTATUS after the DNLOAD of `block` (or of every block) answers status OK in
// dfuDNBUSY with bwPollTimeout pollMs, `polls` times, before dfuDNLOAD-IDLE: a device still
// writing its flash. Until pollMs has passed after such an answer every request is stalled.
struct BusyFault {
    bool everyBlock = true;
    uint32_t block = 0;
    uint32_t polls = 1;
    uint32_t pollMs = 20;
};

// A GETSTATUS after the DNLOAD of `block` that fails on the wire (stall or a short answer).
struct GetStatusFault {
    uint32_t block = 0;
    uint32_t firstTry = 1;
    uint32_t tries = 1;
    GetStatusFailure failure = GetStatusFailure::Stall;
};

struct Options {
    std::string receivedPath;
    std::string tracePath;
    bool startInUpdate = false;
    // wTransferSize and wDetachTimeOut of each mode's functional descriptor, indexed by
    // mode_index(): the host must take each from the right mode.
    uint16_t transferSize[2] = {1024, 1024};
    uint16_t detachTimeoutMs[2] = {1000, 1000};
    // The size of a whole image: a download that ends with fewer bytes, or with blocks out of
    // order, is not taken as the new firmware.
    uint32_t imageSize = 262144;
    uint32_t pollTimeoutMs = 0;
    uint16_t release = 0x0100;
    uint8_t dfuAttributes = 0x0D;  // bitCanDnload | bitManifestationTolerant | bitWillDetach
    uint32_t returnDelayMs = 100;
    FunctionalAt functionalAt = FunctionalAt::Interface;
    // Manifestation after the zero-length DNLOAD: the GETSTATUS in dfuMANIFEST-SYNC answers
    // dfuMANIFEST with bwPollTimeout manifestPollMs this many times before dfuIDLE (0: the
    // manifestation is over at once; a device without bitManifestationTolerant takes one poll
    // at least and then waits in dfuMANIFEST-WAIT-RESET).
    uint32_t manifestPolls = 0;
    uint32_t manifestPollMs = 20;
    // Faults.
    std::vector<StatusFault> statusFaults;
    std::vector<GetStatusFault> getStatusFaults;
    bool hasHangAt = false;
    uint32_t hangAt = 0;
    bool hasDisconnectAt = false;
    uint32_t disconnectAt = 0;
    bool noReturn = false;
    ReturnMode returnMode = ReturnMode::Update;
    std::vector<BusyFault> busyFaults;
    // Start in update mode holding the first interruptedBlocks blocks of an earlier download
    // that was cut short: in dfuDNLOAD-IDLE, or in dfuERROR with interruptedInError.
    bool hasInterruptedDownload = false;
    uint32_t interruptedBlocks = 0;
    bool interruptedInError = false;
    uint32_t claimBusyModes = 0;
    uint32_t claimBusyCount = 0;  // 0: every claim
    bool failGetDescriptor = false;
    bool zeroLengthDescriptor = false;
    bool twoDevices = false;
    // With twoDevices: the faults above apply to this KR2 only (1 or 2); the other one is
    // faultless. 0: both carry them.
    int faultsOn = 0;
    uint32_t unreadableNameModes = 0;
    FinishFault finishFault = FinishFault::None;
    // The KR2's device nodes cannot be opened by the command (no udev rule): the command runs
    // as denyAccessUser when the emulator is root, since root opens any node. SIGUSR2 grants.
    bool denyAccess = false;
    std::string denyAccessUser = "nobody";
    bool verbose = false;
    // The command to run on the emulated bus.
    std::vector<std::string> command;
};

// The same options without any fault: the KR2 of --two-devices that --faults-on leaves out.
// --deny-access stays, since it is the bus's (the device nodes), not one device's.
Options without_faults(const Options& options);

// Parses argv (without argv[0]). On failure returns false and puts the reason in `error`;
// `wantsHelp` is set for --help.
bool parse_options(int argc, char** argv, Options* out, std::string* error, bool* wantsHelp);
const char* usage_text();

// ---------------------------------------------------------------------------------------------
// Device model.

struct Setup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

enum class Outcome {
    Ok,          // completes; `data` holds the IN answer (its size is the actual length)
    Stall,       // completes with a stall (EPIPE)
    Hang,        // never completes; the host may discard it after its time-out
    Disconnect,  // the device drops off the bus during this request
};

// What the bus must do once the request has completed.
enum class BusAction {
    None,
    RestartUpdate,  // leave the bus and come back in update mode
    RestartNormal,  // leave the bus and come back in normal mode
    LeaveForever,   // leave the bus and stay away
    ArmDetach,      // DFU_DETACH without bitWillDetach: wait wDetachTimeOut for a USB reset
};

struct ControlResult {
    Outcome outcome = Outcome::Ok;
    std::vector<uint8_t> data;
    BusAction action = BusAction::None;
};

using TraceFn = std::function<void(const std::string&)>;

struct Kr2Device {
    const Options* options = nullptr;
    int index = 0;  // 0: the KR2, 1: the second KR2 of --two-devices
    Mode mode = Mode::Normal;
    uint8_t state = DfuState_AppIdle;
    uint8_t status = DfuStatus_Ok;
    bool hung = false;
    // Download bookkeeping.
    bool downloading = false;  // a download has begun and not yet ended or been aborted
    bool complete = false;     // the last download ended with the zero-length block on a whole image
    bool inOrder = true;       // the blocks of this download arrived numbered 0, 1, 2, ...
    uint16_t nextBlockNumber = 0;
    bool saved = true;         // the image has been written to --received since it last changed
    std::vector<uint8_t> image;
    bool hasLastBlock = false;
    uint16_t lastBlockNumber = 0;
    size_t lastBlockOffset = 0;
    uint32_t lastKey = 0;
    std::map<uint32_t, uint32_t> tries;
    uint32_t downloadCount = 0;  // downloads begun since the emulator started
    // dfuDNBUSY and dfuMANIFEST last until pollUntilMs (steady clock); then the device is back
    // in dfuDNLOAD-SYNC or dfuMANIFEST-SYNC (dfuMANIFEST-WAIT-RESET when not tolerant).
    uint32_t busyPollsLeft = 0;
    uint32_t busyPollMs = 0;
    uint32_t manifestPollsLeft = 0;
    uint64_t pollUntilMs = 0;
    uint32_t claimsRefused[2] = {0, 0};
    TraceFn trace;
};

void device_init(Kr2Device* device, const Options* options, int index, Mode mode);
// Called when the device (re)appears on the bus in `mode`.
void device_enter_mode(Kr2Device* device, Mode mode);
// The device in update mode holding the blocks of an earlier download cut short
// (--interrupted-download): dfuDNLOAD-IDLE, or dfuERROR.
void device_hold_interrupted_download(Kr2Device* device);

std::vector<uint8_t> device_descriptor(const Kr2Device& device);
std::vector<uint8_t> configuration_descriptor(const Kr2Device& device);
std::vector<uint8_t> functional_descriptor(const Kr2Device& device);
std::string string_for_index(const Kr2Device& device, uint8_t index, bool* exists);
uint8_t dfu_interface_number(const Kr2Device& device);

// One control request on endpoint 0; `out` is the host's data stage for OUT requests.
ControlResult device_control(Kr2Device* device, const Setup& setup, const uint8_t* out, size_t outLength);
// Interface claims: 0 or a positive errno as usbfs reports it. The device model answers the
// injected faults; that one program at a time holds a claim is the bus's affair.
int device_claim(Kr2Device* device, uint32_t interfaceNumber);
int device_release(Kr2Device* device, uint32_t interfaceNumber);
int device_set_interface(Kr2Device* device, uint32_t interfaceNumber, uint32_t alternate);
// USBDEVFS_RESET: returns the bus action (a device waiting in appDETACH restarts).
BusAction device_usb_reset(Kr2Device* device);
// wDetachTimeOut ran out in appDETACH without a reset.
void device_detach_expired(Kr2Device* device);
// Writes the image received so far to --received (second device: FILE.2).
void device_write_received(const Kr2Device& device);

// ---------------------------------------------------------------------------------------------
// The emulated bus. Created on the main thread after umockdev's preload is active; its ioctl
// handler runs on the testbed's worker thread, bus events (leave, come back) on the main loop.

struct Bus;

// Creates the testbed and plugs the KR2 (and the second one of --two-devices). Sets
// UMOCKDEV_DIR in this process's environment, so children started afterwards see the bus.
Bus* bus_start(const Options* options, std::string* error);
// Writes what the devices received and removes the testbed with its directory.
void bus_stop(Bus* bus);
// Pulls the first KR2 off the bus, or plugs it back (in normal mode, at a new address) when it
// is off: what a user does with the cable. The emulator does this on SIGUSR1.
void bus_toggle_cable(Bus* bus);
// Makes the KR2's device nodes, present and future, openable by anyone (--deny-access lifted).
void bus_grant_access(Bus* bus);

}  // namespace kr2emu
