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

struct DownloadJob {
    DfuDevice* device;
    u64 imageSize;
    u8* imageData;
    u32 blockCount;
    u32 currentBlock;  // written by the worker before each block
    u32 success;
    u32 done;          // written by the worker last
};

// The requests the program sends, all class or standard control transfers on the device's
// handle (USB DFU 1.1 section 3 and the KR2's own 0xF2/0xF3).
enum : u8 {
    DfuRequest_Dnload = 1,
    DfuRequest_GetStatus = 3,
    DfuRequest_ClrStatus = 4,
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

// True when a matching device was found and its functional descriptor obtained with a usable
// (non-zero) transfer size. A matching device fills the record either way.
bool find_dfu_device(DfuDevice* out);
// The same for the index-th matching device in libusb's order; matchCount (when given)
// receives how many are on the bus. An index past the end leaves the record as it was.
bool find_dfu_device_at(DfuDevice* out, u32 index, u32* matchCount);
// With several KR2s on the bus, the one that restarted in update mode is the one whose DFU
// interface speaks the DFU-mode protocol; the others are still in their normal mode.
bool find_dfu_update_mode_device(DfuDevice* out);
// Looks for the functional descriptor in a run of descriptors; copies at most 9 bytes.
bool dfu_find_functional_descriptor(const u8* bytes, i32 count, DfuFunctionalDescriptor* out);

i32 dfu_request_functional_descriptor(libusb_device_handle* handle, DfuFunctionalDescriptor* out);
i32 dfu_request_enter_update(DfuDevice* device);
i32 dfu_request_finish_update(DfuDevice* device);
i32 dfu_request_dnload(DfuDevice* device, u32 blockNumber, u32 length, const u8* data);
i32 dfu_request_getstatus(DfuDevice* device, u8 answer[6]);
i32 dfu_request_clrstatus(DfuDevice* device);

// A WorkQueueCallback; data is the DownloadJob.
void dfu_download_job(WorkQueue* queue, void* data);
// True once the device reports status OK for this block; up to DFU_MAX_BLOCK_TRIES tries.
bool dfu_download_block(DfuDevice* device, u32 blockNumber, u32 length, const u8* data);

// The program-wide copy of the platform table (refreshed every frame by app_frame); code
// without the AppContext at hand, the download worker among it, reaches the clock here.
extern PlatformApi g_platform;
