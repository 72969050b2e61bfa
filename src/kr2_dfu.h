// Finding the KR2 on the USB bus, its DFU interface and functional descriptor, the USB
// requests the program sends, and the DFU 1.1 download job that runs on the worker thread.
#pragma once

#include <libusb-1.0/libusb.h>

#include "platforms/src/halvo_platform.h"
#include "tarnel/src/halvo_strings.h"

#define KR2_VENDOR_ID 0x7C3B
#define KR2_PRODUCT_ID 0x0002
#define DFU_MAX_BLOCK_TRIES 20
// Every DFU request is bounded, so a device that stops answering cannot hang the worker.
#define DFU_REQUEST_TIMEOUT_MS 5000
// The time-out the requests use; DFU_REQUEST_TIMEOUT_MS unless a test shortens it.
extern u32 g_dfuRequestTimeoutMs;
#define DFU_DESCRIPTOR_TIMEOUT_MS 1000
#define DFU_FUNCTIONAL_DESCRIPTOR_TYPE 0x21
// bInterfaceProtocol of a DFU interface in DFU mode (USB DFU 1.1, 4.2.3); run-time is 1.
#define DFU_PROTOCOL_DFU_MODE 2
// One control transfer through Linux usbfs carries at most this many data bytes; a larger
// wTransferSize is met with smaller blocks (DFU 1.1 lets the host send less).
#define DFU_MAX_BLOCK_SIZE 4096
// bwPollTimeout is the least time the device needs (a flash erase may take seconds). A device
// that asks for more than DFU_MAX_POLL_WAIT_MS at once, or keeps one block longer than
// DFU_MAX_BLOCK_MS, is treated as one that stopped answering.
#define DFU_MAX_POLL_WAIT_MS 30000
#define DFU_MAX_BLOCK_MS 60000
// bmAttributes bits (USB DFU 1.1, 4.1.3).
#define DFU_ATTRIBUTE_MANIFESTATION_TOLERANT 0x04
// A USB port path: the bus and the port numbers from the root hub down (libusb_get_port_numbers
// gives at most 7). A KR2 keeps it across its restarts; its address changes at each.
#define DFU_MAX_PORT_DEPTH 7

// DFU 1.1 device states (bState of a GETSTATUS answer).
enum DfuState : u8 {
    DfuState_AppIdle = 0,
    DfuState_AppDetach = 1,
    DfuState_Idle = 2,
    DfuState_DnloadSync = 3,
    DfuState_DnBusy = 4,
    DfuState_DnloadIdle = 5,
    DfuState_ManifestSync = 6,
    DfuState_Manifest = 7,
    DfuState_ManifestWaitReset = 8,
    DfuState_UploadIdle = 9,
    DfuState_Error = 10,
};

struct DfuPort {
    u8 busNumber;
    u8 depth;  // 0: not known
    u8 numbers[DFU_MAX_PORT_DEPTH];
};

// USB DFU 1.1, section 4.1.3; multi-byte fields little-endian as on the wire.
#pragma pack(push, 1)
struct DfuFunctionalDescriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bmAttributes;
    u16 wDetachTimeOut;
    u16 wTransferSize;
    u16 bcdDFUVersion;
};
#pragma pack(pop)
static_assert(sizeof(DfuFunctionalDescriptor) == 9, "the DFU functional descriptor is 9 bytes");

struct DfuDevice {
    libusb_device* device;         // referenced by the search
    libusb_device_handle* handle;  // open only while the flow holds the device
    DfuFunctionalDescriptor functional;
    u16 busNumber;
    u16 deviceAddress;
    u16 vendorId;
    u16 productId;
    u16 bcdDevice;
    u8 configurationValue;
    u8 interfaceNumber;
    u8 alternateSetting;
    u8 maxPacketSize0;
    u8 interfaceProtocol;          // of the DFU setting found: 1 run-time (normal mode), 2 DFU mode
    u16 transferSize;
    DfuPort port;                  // where it sits on the bus
    String interfaceName;          // over interfaceNameBuffer
    u8 interfaceNameBuffer[128];
    u32 logGroup;                  // the log group of the lines about this KR2 (searches keep it)
};

// How a download ended; the screens explain each.
enum DownloadFailure : u32 {
    DownloadFailure_None = 0,
    DownloadFailure_Refused,       // a block was refused DFU_MAX_BLOCK_TRIES times
    DownloadFailure_NotAnswering,  // two transfers in a row timed out
    DownloadFailure_Gone,          // the device left the bus
    DownloadFailure_NotIdle,       // before block 0 it could not be brought to dfuIDLE
    DownloadFailure_Stopped,       // stopRequested: aborted after the block in flight
};

struct DownloadJob {
    DfuDevice* device;
    PlatformMilliseconds milliseconds;  // the platform's clock, for the waits a refusal asks for
    u64 imageSize;
    u8* imageData;
    u32 blockSize;     // wTransferSize, at most DFU_MAX_BLOCK_SIZE
    u32 blockCount;
    u32 currentBlock;  // written by the worker before each block
    u32 stopRequested; // set by another thread: abort after the block in flight
    u32 success;
    u32 done;          // written by the worker last
    // What the screens show of a block being retried and of a failure. Written by the worker
    // before done; refusedTry is 0 while the current block has not been refused.
    u32 refusedTry;    // the try of currentBlock that was refused last, 1..DFU_MAX_BLOCK_TRIES
    u32 refusedStatus; // bStatus and bState of that answer
    u32 refusedState;  // DownloadFailure_NotIdle: the state the device was left in
    u32 failure;       // DownloadFailure
    u32 failedAtEnd;   // 1 when the closing zero-length block failed
};

// Device work that may wait on the device runs on the worker, one task at a time, so the
// window keeps drawing while a request is pending (a hung KR2 answers nothing for the
// whole request time-out).
enum UsbTaskKind : u32 {
    UsbTask_Search,       // find_dfu_device into device
    UsbTask_EnterUpdate,  // open, claim, the enter-update request, release, close
    UsbTask_Claim,        // search at the port, open and claim the update-mode device; the handle stays open
    UsbTask_Finish,       // the finish-update request (when sendRequest), release, close
};

struct UsbTask {
    u32 kind;             // UsbTaskKind
    DfuDevice* device;
    u32 sendRequest;      // UsbTask_Finish: 0 only releases and closes
    u32 deviceIndex;      // UsbTask_Search without byPort: which of several KR2s (find_dfu_device_at)
    u32 byPort;           // UsbTask_Search: only the KR2 at port (UsbTask_Claim always)
    DfuPort port;         // the port the flow follows
    u32 matchCount;       // UsbTask_Search: the KR2s on the bus
    u32 present;          // a KR2 was there (at the port), with or without its descriptor
    u32 found;            // the search found the device with its functional descriptor
    i32 openResult;       // libusb_open's result (1 when not attempted)
    i32 claimResult;      // libusb_claim_interface's result (1 when not attempted)
    i32 requestResult;    // the class request's result (1 when not sent)
    u32 pending;          // set and cleared by the main thread
    u32 done;             // written by the worker last
};

#define USB_TASK_NOT_ATTEMPTED 1

// The requests the program sends, all class or standard control transfers on the device's
// handle (USB DFU 1.1 section 3 and the KR2's own 0xF2/0xF3).
enum : u8 {
    DfuRequest_Dnload = 1,
    DfuRequest_GetStatus = 3,
    DfuRequest_ClrStatus = 4,
    DfuRequest_Abort = 6,
    DFU_REQUEST_ENTER_UPDATE = 0xF2,
    DFU_REQUEST_FINISH_UPDATE = 0xF3,
};
enum : u8 {
    UsbRequestType_ClassInterfaceOut = 0x21,
    UsbRequestType_ClassInterfaceIn = 0xA1,
    UsbRequestType_StandardDeviceIn = 0x80,
};

extern const String DfuStatusNames[15];  // codes 1..15
extern const String DfuStateNames[11];   // states 0..10
String dfu_status_name(u32 status);
String dfu_state_name(u32 state);

// True when a matching device was found and its functional descriptor obtained. A matching
// device fills the record either way. A transfer size of 0 is the caller's to refuse: only
// the update-mode device's is ever used.
bool find_dfu_device(DfuDevice* out);
// The same for the index-th matching device in libusb's order; matchCount (when given)
// receives how many are on the bus. An index past the end leaves the record as it was.
bool find_dfu_device_at(DfuDevice* out, u32 index, u32* matchCount);
// The same for the KR2 at port (bus and port path); present (when given) says whether a KR2
// was there at all, found or not.
bool find_dfu_device_at_port(DfuDevice* out, const DfuPort* port, bool* present);
bool dfu_same_port(const DfuPort* a, const DfuPort* b);
// The port path as Linux names it in sysfs: "1-2" (bus 1, port 2), "3-1.4" behind a hub;
// "?" when the path is not known.
String dfu_port_name(Buffer out, const DfuPort* port);
// The block size of a download to the device: its transfer size, at most DFU_MAX_BLOCK_SIZE.
u32 dfu_block_size(const DfuDevice* device);
// Looks for the functional descriptor in a run of descriptors; copies at most 9 bytes.
bool dfu_find_functional_descriptor(const u8* bytes, i32 count, DfuFunctionalDescriptor* out);

i32 dfu_request_functional_descriptor(libusb_device_handle* handle, DfuFunctionalDescriptor* out);
i32 dfu_request_enter_update(DfuDevice* device);
i32 dfu_request_finish_update(DfuDevice* device);
i32 dfu_request_dnload(DfuDevice* device, u32 blockNumber, u32 length, const u8* data);
i32 dfu_request_getstatus(DfuDevice* device, u8 answer[6]);
i32 dfu_request_clrstatus(DfuDevice* device);
i32 dfu_request_abort(DfuDevice* device);

// A WorkQueueCallback; data is the DownloadJob.
void dfu_download_job(WorkQueue* queue, void* data);
// DownloadFailure_None once the device has taken this block: the whole block went out and
// GETSTATUS, polled while the device is busy, reports status OK in dfuDNLOAD-IDLE (for the
// zero-length block: the manifestation ended in dfuIDLE, or in dfuMANIFEST when the device is
// not manifestation tolerant and waits for its restart). A failed try is cleared and sent
// again, up to DFU_MAX_BLOCK_TRIES tries. Two transfers in a row that time out, a poll
// time-out beyond DFU_MAX_POLL_WAIT_MS, a block longer than DFU_MAX_BLOCK_MS, or a device that
// left the bus end it at once. The job's device and clock are used; the job gets each refusal.
DownloadFailure dfu_download_block(DownloadJob* job, u32 blockNumber, u32 length, const u8* data);
// Brings the device from whatever an earlier download left to dfuIDLE: dfuERROR is cleared,
// an open download, upload or manifestation aborted. DownloadFailure_NotIdle (with the state
// in job->refusedState) when it stays elsewhere.
DownloadFailure dfu_start_from_idle(DownloadJob* job);
// A WorkQueueCallback; data is the UsbTask.
void usb_task_job(WorkQueue* queue, void* data);
