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
    String interfaceName;          // over interfaceNameBuffer
    u8 interfaceNameBuffer[128];
};

// How a download ended; the screens explain each.
enum DownloadFailure : u32 {
    DownloadFailure_None = 0,
    DownloadFailure_Refused,       // a block was refused DFU_MAX_BLOCK_TRIES times
    DownloadFailure_NotAnswering,  // two transfers in a row timed out
    DownloadFailure_Gone,          // the device left the bus
};

struct DownloadJob {
    DfuDevice* device;
    PlatformMilliseconds milliseconds;  // the platform's clock, for the waits a refusal asks for
    u64 imageSize;
    u8* imageData;
    u32 blockCount;
    u32 currentBlock;  // written by the worker before each block
    u32 success;
    u32 done;          // written by the worker last
    // What the screens show of a block being retried and of a failure. Written by the worker
    // before done; refusedTry is 0 while the current block has not been refused.
    u32 refusedTry;    // the try of currentBlock that was refused last, 1..DFU_MAX_BLOCK_TRIES
    u32 refusedStatus; // bStatus and bState of that answer
    u32 refusedState;
    u32 failure;       // DownloadFailure
    u32 failedAtEnd;   // 1 when the closing zero-length block failed
};

// Device work that may wait on the device runs on the worker, one task at a time, so the
// window keeps drawing while a request is pending (a hung KR2 answers nothing for the
// whole request time-out).
enum UsbTaskKind : u32 {
    UsbTask_Search,       // find_dfu_device into device
    UsbTask_EnterUpdate,  // open, claim, the enter-update request, release, close
    UsbTask_Claim,        // search, open and claim the update-mode device; the handle stays open
    UsbTask_Finish,       // the finish-update request (when sendRequest), release, close
};

struct UsbTask {
    u32 kind;             // UsbTaskKind
    DfuDevice* device;
    u32 sendRequest;      // UsbTask_Finish: 0 only releases and closes
    u32 deviceIndex;      // UsbTask_Search: which of several KR2s (find_dfu_device_at)
    u32 updateModeOnly;   // UsbTask_Search, UsbTask_Claim: only a KR2 in update mode will do
    u32 matchCount;       // UsbTask_Search: the KR2s on the bus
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
// With several KR2s on the bus, the one that restarted in update mode is the one whose DFU
// interface speaks the DFU-mode protocol; the others are still in their normal mode.
bool find_dfu_update_mode_device(DfuDevice* out, u32* matchCount);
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
// DownloadFailure_None once the device reports status OK for this block; a refused try is
// cleared and sent again, up to DFU_MAX_BLOCK_TRIES tries. Two transfers in a row that time
// out, or a device that left the bus, end it at once.
// The job's device and clock are used; the job also gets each refusal.
DownloadFailure dfu_download_block(DownloadJob* job, u32 blockNumber, u32 length, const u8* data);
// A WorkQueueCallback; data is the UsbTask.
void usb_task_job(WorkQueue* queue, void* data);
