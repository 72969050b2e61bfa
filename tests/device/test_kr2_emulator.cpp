// The KR2 emulator as libusb sees it: descriptors of both modes, the enter-update restart, a
// DFU 1.1 download, each injected fault, the launcher's own behaviour, and dfu-util as an
// unmodified third-party host downloading to it from update mode and from normal mode.
//
// Bodies marked KR2_EMULATED_TEST run in a copy of this binary under kr2-emulator, started by
// the TEST beside them (see emulator_harness.h); they are skipped when this binary runs alone.
#include "device/emulator_harness.h"

#include <libusb-1.0/libusb.h>

#include <cstring>
#include <map>

namespace {

// Tests a USB emulator of the KR2 device through libusb. Most tests run in two processes: a plain
// TEST passes emulator options and the name of a KR2_EMULATED_TEST body to emulator_run_test,
// which runs a copy of this binary under the emulator; the parent then checks the exit status and
// the emulator's trace file. The child body finds the KR2 by vendor and product ID and drives it
// with DFU 1.1 class requests through the helpers below. The fault cases share one child body,
// which picks its check from bus_cases by the name in KR2_FAULT_CASE, so each row keeps its
// options, check and expected trace lines together. The launcher and dfu-util tests call
// emulator_run directly with other commands.
constexpr uint16_t KR2_VID = 0x7C3B;
constexpr uint16_t KR2_PID = 0x0002;
// bInterfaceProtocol of the DFU interface: 1 for the run-time (normal-mode) interface and 2 for
// the DFU-mode (update-mode) one, as DFU 1.1 assigns them; wait_for_kr2 tells the two modes apart
// by this value alone.
constexpr uint8_t PROTOCOL_RUNTIME = 1;
constexpr uint8_t PROTOCOL_UPDATE = 2;
// Environment variables the parent sets for the child: the path of the image file to download, and
// the name of the BusCase row to run.
constexpr const char* IMAGE_ENV = "KR2_TEST_IMAGE";
constexpr const char* CASE_ENV = "KR2_FAULT_CASE";

// ---------------------------------------------------------------------------------------------
// libusb helpers for the child side.

struct LibusbSession {
    // Initialises libusb's default context; every helper below passes nullptr and so uses it,
    // which means the session must exist before the first helper runs. It is torn down when the
    // session leaves scope.
    LibusbSession() { EXPECT_EQ(libusb_init(nullptr), 0); }
    ~LibusbSession() { libusb_exit(nullptr); }
};

// One KR2 seen on the bus. device holds its own reference, taken in kr2_devices, which the holder
// must drop, normally through unref_all.
struct Kr2 {
    libusb_device* device = nullptr;
    uint8_t address = 0;
    uint8_t protocol = 0;  // of the first interface; 0 when the configuration cannot be read
};

// Lists every device with the KR2 vendor and product IDs, in libusb's order. Each entry takes an
// extra reference so it outlives the list, which is then freed with unref set, dropping only the
// list's own references. A failed listing returns a negative count, so the loop does not run,
// nothing is freed and the result is empty.
std::vector<Kr2> kr2_devices() {
    std::vector<Kr2> found;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // A failed read leaves the zeroed descriptor, whose IDs never match, so the device is
        // skipped.
        libusb_get_device_descriptor(list[i], &descriptor);
        if (descriptor.idVendor != KR2_VID || descriptor.idProduct != KR2_PID) continue;
        Kr2 kr2;
        kr2.device = libusb_ref_device(list[i]);
        kr2.address = libusb_get_device_address(list[i]);
        libusb_config_descriptor* config = nullptr;
        // Only the first interface's first alternate setting is read. A configuration that fails
        // to parse leaves protocol 0, which matches neither mode, so wait_for_kr2 never returns
        // that device.
        if (libusb_get_config_descriptor(list[i], 0, &config) == 0) {
            kr2.protocol = config->interface[0].altsetting[0].bInterfaceProtocol;
            libusb_free_config_descriptor(config);
        }
        found.push_back(kr2);
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return found;
}

// Drops the references kr2_devices took and empties the vector, so a later call cannot drop them
// twice.
void unref_all(std::vector<Kr2>* devices) {
    for (Kr2& kr2 : *devices) libusb_unref_device(kr2.device);
    devices->clear();
}

// The KR2 in the given mode, waiting up to `timeoutMs` for it; a referenced device or null.
libusb_device* wait_for_kr2(uint8_t protocol, int timeoutMs) {
    // The body runs at least once, so a time-out of 0 still makes one scan; scans repeat every 20
    // ms until the deadline passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        std::vector<Kr2> devices = kr2_devices();
        for (Kr2& kr2 : devices) {
            if (kr2.protocol != protocol) continue;
            // Takes a second reference before unref_all drops the one held in the vector, so the
            // caller receives a device it owns and must unref.
            libusb_device* device = libusb_ref_device(kr2.device);
            unref_all(&devices);
            return device;
        }
        unref_all(&devices);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

// True as soon as a scan finds no KR2 in either mode; false if one is still listed at the
// deadline. Used to see a device leave the bus.
bool wait_for_no_kr2(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        std::vector<Kr2> devices = kr2_devices();
        bool none = devices.empty();
        unref_all(&devices);
        if (none) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// An open, claimed DFU interface 0 of the KR2 in `protocol`'s mode.
struct Claimed {
    // Null until open_and_claim opens the device. The destructor releases interface 0 and closes
    // only a non-null handle, so code that closes it early sets it back to null. Copying is
    // deleted so two objects never close one handle.
    libusb_device_handle* handle = nullptr;
    Claimed() = default;
    Claimed(const Claimed&) = delete;
    ~Claimed() {
        if (!handle) return;
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
};

// Waits up to 3 s for the KR2 in the given mode, opens it and claims interface 0 into *out. An
// ASSERT failure returns only from this function, so every caller checks out->handle again. If the
// claim fails the handle stays open and the destructor closes it. The device reference goes right
// after opening, since the open handle is what the rest uses.
void open_and_claim(uint8_t protocol, Claimed* out) {
    libusb_device* device = wait_for_kr2(protocol, 3000);
    ASSERT_NE(device, nullptr) << "no KR2 with DFU protocol " << int(protocol);
    int opened = libusb_open(device, &out->handle);
    libusb_unref_device(device);
    ASSERT_EQ(opened, 0);
    // Lets libusb detach any kernel driver bound to the interface before the claim and reattach it
    // on release.
    libusb_set_auto_detach_kernel_driver(out->handle, 1);
    ASSERT_EQ(libusb_claim_interface(out->handle, 0), 0);
}

// DFU_DNLOAD (request 1), a class request from host to interface 0 with the block number in
// wValue. Returns the bytes sent or a negative libusb error; length 0 with a null buffer is the
// block that ends a download.
int dnload(libusb_device_handle* handle, uint16_t block, const uint8_t* data, uint16_t length,
           unsigned timeoutMs = 2000) {
    return libusb_control_transfer(handle, 0x21, 1, block, 0, const_cast<uint8_t*>(data), length, timeoutMs);
}

// DFU_GETSTATUS (request 3), device to host. The six bytes are bStatus, the three-byte
// little-endian bwPollTimeout, bState and iString, so answer[0] is the status and answer[4] the
// state in every check here. A short answer returns fewer than 6.
int getstatus(libusb_device_handle* handle, uint8_t answer[6], unsigned timeoutMs = 2000) {
    return libusb_control_transfer(handle, 0xA1, 3, 0, 0, answer, 6, timeoutMs);
}

// DFU_CLRSTATUS (request 4), which takes the device from dfuERROR back to dfuIDLE.
int clrstatus(libusb_device_handle* handle) { return libusb_control_transfer(handle, 0x21, 4, 0, 0, nullptr, 0, 2000); }

// DFU_GETSTATE (request 5). Returns the state byte when exactly one byte came back, otherwise the
// transfer's result, so a negative value is a libusb error such as LIBUSB_ERROR_PIPE for a stall.
int getstate(libusb_device_handle* handle) {
    uint8_t state = 0xFF;
    int result = libusb_control_transfer(handle, 0xA1, 5, 0, 0, &state, 1, 2000);
    return result == 1 ? state : result;
}

// A class request without data, used for 0xF2 (logged as ENTER_UPDATE), 0xF3 (logged as
// FINISH_UPDATE) and ABORT (6).
int request(libusb_device_handle* handle, uint8_t bRequest, unsigned timeoutMs = 2000) {
    return libusb_control_transfer(handle, 0x21, bRequest, 0, 0, nullptr, 0, timeoutMs);
}

// DNLOAD then GETSTATUS; the GETSTATUS answer goes to `answer`.
void send_block(libusb_device_handle* handle, uint16_t block, const std::vector<uint8_t>& data, uint8_t answer[6]) {
    // The ASSERTs return from send_block only, leaving answer as the caller initialised it.
    ASSERT_EQ(dnload(handle, block, data.data(), static_cast<uint16_t>(data.size())), static_cast<int>(data.size()));
    ASSERT_EQ(getstatus(handle, answer), 6);
}

// Expects status 0 and state 5, dfuDNLOAD-IDLE, from the very first GETSTATUS, so it fits only
// blocks the device does not keep busy across polls.
void expect_ok_block(libusb_device_handle* handle, uint16_t block, const std::vector<uint8_t>& data) {
    uint8_t answer[6] = {};
    send_block(handle, block, data, answer);
    EXPECT_EQ(answer[0], 0) << "status of block " << block;
    EXPECT_EQ(answer[4], 5) << "state after block " << block << " (dfuDNLOAD-IDLE)";
}

// Reads at most 127 bytes, so the last buffer byte stays 0. On failure it returns "<error N>" with
// libusb's code, which makes a mismatch show the error. Also used for serial numbers.
std::string interface_name(libusb_device_handle* handle, uint8_t index) {
    unsigned char name[128] = {};
    int count = libusb_get_string_descriptor_ascii(handle, index, name, 127);
    return count > 0 ? std::string(reinterpret_cast<char*>(name), count) : std::string("<error ") + std::to_string(count) + ">";
}

// The 9-byte DFU functional descriptor, unpacked field by field by parse_functional rather than
// overlaid on the raw bytes.
struct Functional {
    uint8_t bLength, bDescriptorType, bmAttributes;
    uint16_t wDetachTimeOut, wTransferSize, bcdDFUVersion;
};

// The 16-bit fields are little-endian as USB sends them: bytes E8 03 in positions 5 and 6 give
// 0x03E8, a transfer size of 1000.
Functional parse_functional(const uint8_t* bytes) {
    return {bytes[0],
            bytes[1],
            bytes[2],
            static_cast<uint16_t>(bytes[3] | bytes[4] << 8),
            static_cast<uint16_t>(bytes[5] | bytes[6] << 8),
            static_cast<uint16_t>(bytes[7] | bytes[8] << 8)};
}

// Checks length 9, type 0x21 (DFU functional), the two given values and bcdDFUVersion 0x0110, DFU
// 1.1; bmAttributes is not checked.
void expect_functional(const uint8_t* bytes, uint16_t detachMs, uint16_t transferSize) {
    Functional f = parse_functional(bytes);
    EXPECT_EQ(f.bLength, 9);
    EXPECT_EQ(f.bDescriptorType, 0x21);
    EXPECT_EQ(f.wDetachTimeOut, detachMs);
    EXPECT_EQ(f.wTransferSize, transferSize);
    EXPECT_EQ(f.bcdDFUVersion, 0x0110);
}

// Checks the descriptors of the KR2 in one mode against the options the parent gave.
void check_mode_descriptors(libusb_device* device, uint8_t protocol, const char* name) {
    // Release 0x0213, detach time-out 1500 and transfer size 1000 are the values the parent passes
    // as --release, --detach-timeout and --transfer-size.
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
    EXPECT_EQ(descriptor.bcdDevice, 0x0213);
    EXPECT_EQ(descriptor.bMaxPacketSize0, 64);
    EXPECT_EQ(descriptor.bNumConfigurations, 1);

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    EXPECT_EQ(config->bNumInterfaces, 1);
    // The functional descriptor must follow the interface descriptor only: no extra bytes on the
    // configuration and exactly 9 on the interface.
    EXPECT_EQ(config->extra_length, 0);
    const libusb_interface_descriptor& dfu = config->interface[0].altsetting[0];
    EXPECT_EQ(config->interface[0].num_altsetting, 1);
    EXPECT_EQ(dfu.bInterfaceClass, 0xFE);
    EXPECT_EQ(dfu.bInterfaceSubClass, 0x01);
    EXPECT_EQ(dfu.bInterfaceProtocol, protocol);
    EXPECT_NE(dfu.iInterface, 0);
    ASSERT_EQ(dfu.extra_length, 9);
    expect_functional(dfu.extra, 1500, 1000);
    // The index and bytes are copied out before the configuration is freed, because dfu.extra
    // points into it.
    uint8_t iInterface = dfu.iInterface;
    std::vector<uint8_t> extra(dfu.extra, dfu.extra + dfu.extra_length);
    libusb_free_config_descriptor(config);

    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    EXPECT_EQ(interface_name(handle, iInterface), name);
    uint8_t direct[9] = {};
    // A standard GET_DESCRIPTOR to the device (bmRequestType 0x80, request 6) with wValue 0x2100,
    // type 0x21 index 0, fetches the functional descriptor alone; it must equal the copy inside
    // the configuration.
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, 6, 0x2100, 0, direct, 9, 1000), 9);
    EXPECT_EQ(std::vector<uint8_t>(direct, direct + 9), extra);
    libusb_close(handle);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Normal mode, the enter-update request and update mode.

KR2_EMULATED_TEST(EmulatorOnBus, NormalModeThenUpdateMode) {
    LibusbSession session;
    // Exactly one KR2 at the start, in normal mode; its address is kept to show later that the
    // update-mode device is a new enumeration.
    std::vector<Kr2> devices = kr2_devices();
    ASSERT_EQ(devices.size(), 1u);
    uint8_t normalAddress = devices[0].address;
    check_mode_descriptors(devices[0].device, PROTOCOL_RUNTIME, "KR2 DFU Run-Time");
    unref_all(&devices);

    {
        Claimed normal;
        open_and_claim(PROTOCOL_RUNTIME, &normal);
        ASSERT_NE(normal.handle, nullptr);
        // State 0 is appIDLE. Request 0xF2 then asks for a restart in update mode; the scope ends
        // right after, so the handle is closed before the device leaves.
        EXPECT_EQ(getstate(normal.handle), 0) << "appIDLE";
        EXPECT_EQ(request(normal.handle, 0xF2), 0);
    }
    // The 5 s allow for the device to leave and reappear at a different address.
    libusb_device* update = wait_for_kr2(PROTOCOL_UPDATE, 5000);
    ASSERT_NE(update, nullptr) << "the KR2 did not come back in update mode";
    EXPECT_NE(libusb_get_device_address(update), normalAddress) << "it comes back at a new address";
    check_mode_descriptors(update, PROTOCOL_UPDATE, "KR2 DFU Update Mode");
    libusb_unref_device(update);
    devices = kr2_devices();
    // A single KR2 now means the normal-mode one is gone, not listed beside the new one.
    EXPECT_EQ(devices.size(), 1u) << "the normal-mode device has left the bus";
    unref_all(&devices);

    Claimed claimed;
    open_and_claim(PROTOCOL_UPDATE, &claimed);
    ASSERT_NE(claimed.handle, nullptr);
    EXPECT_EQ(getstate(claimed.handle), 2) << "dfuIDLE";
}

TEST(Emulator, NormalModeThenUpdateMode) {
    TempDir dir;
    // These options set exactly the values check_mode_descriptors expects in the child.
    EmulatorRun run = emulator_run_test({"--trace", dir.path("trace"), "--release", "0213", "--transfer-size", "1000",
                                         "--detach-timeout", "1500"},
                                        "EmulatorOnBus.NormalModeThenUpdateMode");
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    // The normal-mode device arrives at address 2; after ENTER_UPDATE it leaves and the
    // update-mode device arrives at 3. CLAIM appears twice, once for each mode's open_and_claim.
    EXPECT_EQ(trace.front(), "ARRIVE address=2 mode=normal");
    EXPECT_EQ(count_lines(trace, "ENTER_UPDATE"), 1u);
    EXPECT_EQ(count_lines(trace, "LEAVE address=2"), 1u);
    EXPECT_EQ(count_lines(trace, "ARRIVE address=3 mode=update"), 1u);
    EXPECT_EQ(count_lines(trace, "CLAIM interface=0"), 2u);
}

// The request sequence of the updater's download: 1000-byte blocks, a short last block, the
// zero-length block numbered 0, then the finish-update request.
KR2_EMULATED_TEST(EmulatorOnBus, DownloadAndFinish) {
    LibusbSession session;
    // The parent writes a 262144-byte image and passes its path in KR2_TEST_IMAGE.
    std::vector<uint8_t> image = read_bytes(getenv(IMAGE_ENV));
    ASSERT_EQ(image.size(), 262144u);
    Claimed claimed;
    open_and_claim(PROTOCOL_UPDATE, &claimed);
    ASSERT_NE(claimed.handle, nullptr);
    const size_t transferSize = 1000;
    uint16_t block = 0;
    // 1000-byte blocks numbered from 0: 262144 = 262 × 1000 + 144, so blocks 0 to 261 are full,
    // block 262 carries 144 bytes and block ends at 263.
    for (size_t offset = 0; offset < image.size(); offset += transferSize, ++block) {
        size_t length = std::min(transferSize, image.size() - offset);
        std::vector<uint8_t> data(image.begin() + offset, image.begin() + offset + length);
        expect_ok_block(claimed.handle, block, data);
        // Stops at the first failed block so one fault is not reported again for every later
        // block.
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(block, 263);
    uint8_t answer[6] = {};
    // The zero-length DNLOAD, numbered 0, ends the download; the device manifests and its
    // GETSTATUS reports dfuIDLE.
    EXPECT_EQ(dnload(claimed.handle, 0, nullptr, 0), 0);
    ASSERT_EQ(getstatus(claimed.handle, answer), 6);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[4], 2) << "manifested, back in dfuIDLE";
    EXPECT_EQ(request(claimed.handle, 0xF3), 0);
    // Released and closed by hand with the handle nulled, so nothing holds the device while it
    // restarts and the destructor has nothing left to do.
    libusb_release_interface(claimed.handle, 0);
    libusb_close(claimed.handle);
    claimed.handle = nullptr;
    libusb_device* normal = wait_for_kr2(PROTOCOL_RUNTIME, 5000);
    EXPECT_NE(normal, nullptr) << "after the finish request the KR2 restarts in normal mode";
    if (normal) libusb_unref_device(normal);
}

TEST(Emulator, DownloadAndFinish) {
    TempDir dir;
    std::vector<uint8_t> image = random_bytes(262144, 7);
    ASSERT_TRUE(write_bytes(dir.path("image"), image));
    EmulatorRun run = emulator_run_test({"--dfu-mode", "--transfer-size", "1000", "--received", dir.path("received"),
                                         "--trace", dir.path("trace")},
                                        "EmulatorOnBus.DownloadAndFinish", {std::string(IMAGE_ENV) + "=" + dir.path("image")});
    ASSERT_EQ(run.status, 0) << run.output;
    // The emulator writes what it received to the --received file; it must equal the image byte
    // for byte.
    EXPECT_TRUE(read_bytes(dir.path("received")) == image) << "the received image differs";
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    // 264 DNLOAD lines: 263 data blocks and the zero-length end. The restarted normal-mode device
    // takes address 3, the update-mode one having been at 2.
    EXPECT_EQ(count_lines(trace, "DNLOAD "), 264u);
    EXPECT_EQ(count_lines(trace, "DNLOAD block=262 length=144"), 1u);
    EXPECT_EQ(count_lines(trace, "DNLOAD block=0 length=0"), 1u);
    EXPECT_EQ(count_lines(trace, "FINISH_UPDATE"), 1u);
    EXPECT_EQ(count_lines(trace, "ARRIVE address=3 mode=normal"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Faults and other behaviour: each row is the emulator's options and what the child checks
// through libusb.

namespace {

// One row of the fault table. name is both the test's name and the key the child looks up; options
// go to the emulator and check runs in the child.
struct BusCase {
    const char* name;
    std::vector<std::string> options;
    void (*check)();
    // Processor time the whole run may use, 0 for no limit. Where the child waits seconds for a
    // silent device, a libusb spinning on the device node instead of sleeping in poll would
    // spend about that long on the processor.
    double maxCpuSeconds = 0.0;
    // Each entry must equal one whole trace line, leading spaces included.
    std::vector<std::string> traceHas = {};  // lines the trace must hold
};

// The fill is usually the block number, so the blocks of one download differ.
std::vector<uint8_t> block_of(uint8_t fill, size_t size = 1024) { return std::vector<uint8_t>(size, fill); }

void check_status_error_busy() {
    // Runs with --status-error block=7,status=5,state=4,poll=50.
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    // Blocks 0 to 6 go through normally before the injected error.
    for (uint16_t block = 0; block < 7; ++block) expect_ok_block(c.handle, block, block_of(block));
    uint8_t answer[6] = {};
    send_block(c.handle, 7, block_of(7), answer);
    // Block 7's GETSTATUS returns exactly the injected status, poll time-out and state; afterwards
    // GETSTATE reports dfuERROR (10).
    const uint8_t expected[6] = {5, 50, 0, 0, 4, 0};  // errCHECK_ERASED, 50 ms, dfuDNBUSY
    EXPECT_EQ(0, memcmp(answer, expected, 6));
    EXPECT_EQ(getstate(c.handle), 10) << "the device waits in dfuERROR for CLRSTATUS";
    EXPECT_EQ(clrstatus(c.handle), 0);
    // After CLRSTATUS the device is in dfuIDLE, and resending block 7 then block 8 continues the
    // same download.
    EXPECT_EQ(getstate(c.handle), 2);
    expect_ok_block(c.handle, 7, block_of(7));
    expect_ok_block(c.handle, 8, block_of(8));
}

void check_status_error_end_tries() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    expect_ok_block(c.handle, 0, block_of(1));
    uint8_t answer[6] = {};
    // With tries=2 and status 14 the end of the download fails twice; CLRSTATUS clears each
    // failure, and the third zero-length block ends the download with dfuIDLE.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
        ASSERT_EQ(getstatus(c.handle, answer), 6);
        EXPECT_EQ(answer[0], 14) << "try " << attempt;
        EXPECT_EQ(answer[4], 10) << "try " << attempt;
        EXPECT_EQ(clrstatus(c.handle), 0);
    }
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0) << "the cleared download can still be ended";
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[4], 2);
}

void check_status_error_second_try() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    // try=2: block 3 is accepted the first time and fails with errWRITE (3) when sent again; after
    // CLRSTATUS a third send goes through.
    expect_ok_block(c.handle, 3, block_of(3));
    uint8_t answer[6] = {};
    send_block(c.handle, 3, block_of(3), answer);
    EXPECT_EQ(answer[0], 3) << "errWRITE on the second try only";
    EXPECT_EQ(clrstatus(c.handle), 0);
    expect_ok_block(c.handle, 3, block_of(3));
}

void check_getstatus_stall() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    expect_ok_block(c.handle, 0, block_of(0));
    std::vector<uint8_t> data = block_of(2);
    ASSERT_EQ(dnload(c.handle, 1, data.data(), 1024), 1024);
    uint8_t answer[6] = {};
    // The DNLOAD of block 1 completed, but its GETSTATUS stalls, which libusb reports as
    // LIBUSB_ERROR_PIPE; the device is left in dfuERROR and takes the block again after CLRSTATUS.
    EXPECT_EQ(getstatus(c.handle, answer), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(getstate(c.handle), 10);
    EXPECT_EQ(clrstatus(c.handle), 0);
    expect_ok_block(c.handle, 1, data);
}

void check_getstatus_short() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    std::vector<uint8_t> data = block_of(2);
    ASSERT_EQ(dnload(c.handle, 0, data.data(), 1024), 1024);
    uint8_t answer[6] = {};
    // mode=short: GETSTATUS returns 3 of its 6 bytes, so the result is 3; CLRSTATUS and a resend
    // of the block still work.
    EXPECT_EQ(getstatus(c.handle, answer), 3);
    EXPECT_EQ(clrstatus(c.handle), 0);
    expect_ok_block(c.handle, 0, data);
}

void check_hang() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    // --hang-at 5: blocks 0 to 4 go through and the device stops answering at block 5.
    for (uint16_t block = 0; block < 5; ++block) expect_ok_block(c.handle, block, block_of(block));
    std::vector<uint8_t> data = block_of(5);
    // The parent checks that this 2 s wait costs little processor time (libusb sleeps in poll).
    EXPECT_EQ(dnload(c.handle, 5, data.data(), 1024, 2000), LIBUSB_ERROR_TIMEOUT);
    uint8_t answer[6] = {};
    // A second request also times out, after 300 ms to keep the run short; the device is still
    // listed, since falling silent does not make it leave.
    EXPECT_EQ(getstatus(c.handle, answer, 300), LIBUSB_ERROR_TIMEOUT) << "it stays silent";
    std::vector<Kr2> devices = kr2_devices();
    EXPECT_EQ(devices.size(), 1u) << "a silent device stays on the bus";
    unref_all(&devices);
}

void check_disconnect() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    // --disconnect-at 4: blocks 0 to 3 go through and the device leaves during block 4.
    for (uint16_t block = 0; block < 4; ++block) expect_ok_block(c.handle, block, block_of(block));
    std::vector<uint8_t> data = block_of(4);
    // That DNLOAD and every later request fail with LIBUSB_ERROR_NO_DEVICE.
    EXPECT_EQ(dnload(c.handle, 4, data.data(), 1024), LIBUSB_ERROR_NO_DEVICE);
    uint8_t answer[6] = {};
    EXPECT_EQ(getstatus(c.handle, answer), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(wait_for_no_kr2(3000)) << "the KR2 has left the bus";
    // Release fails the same way on a vanished device; the Claimed destructor then tries again and
    // closes the handle.
    EXPECT_EQ(libusb_release_interface(c.handle, 0), LIBUSB_ERROR_NO_DEVICE);
}

void check_no_return() {
    {
        Claimed c;
        open_and_claim(PROTOCOL_RUNTIME, &c);
        ASSERT_NE(c.handle, nullptr);
        EXPECT_EQ(request(c.handle, 0xF2), 0);
    }
    // --no-return: the device leaves after the enter-update request, and no KR2 in either mode
    // appears even 600 ms later.
    EXPECT_TRUE(wait_for_no_kr2(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // well past the return delay
    std::vector<Kr2> devices = kr2_devices();
    EXPECT_TRUE(devices.empty()) << "the KR2 came back";
    unref_all(&devices);
}

// Claims interface 0 once for each entry of expected, releasing after each success so every claim
// is a fresh one; {BUSY, BUSY, 0, 0} means the first two fail and the last two succeed. The handle
// is opened without Claimed, so a failed claim leaves nothing to release.
void check_claims(uint8_t protocol, const std::vector<int>& expected) {
    libusb_device* device = wait_for_kr2(protocol, 3000);
    ASSERT_NE(device, nullptr);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    libusb_unref_device(device);
    libusb_set_auto_detach_kernel_driver(handle, 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        int result = libusb_claim_interface(handle, 0);
        EXPECT_EQ(result, expected[i]) << "claim " << i + 1;
        if (result == 0) libusb_release_interface(handle, 0);
    }
    libusb_close(handle);
}

// --claim-busy=update:2 makes the first two update-mode claims busy; --claim-busy=normal keeps all
// three normal-mode claims tried here busy.
void check_claim_busy_update() { check_claims(PROTOCOL_UPDATE, {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY, 0, 0}); }

void check_claim_busy_normal() {
    check_claims(PROTOCOL_RUNTIME, {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY});
}

// Where the functional descriptor shows up among the configuration's and interface's extra bytes.
void check_functional_placement(bool inConfig, bool inInterface) {
    // Expects 1000 and 1024, the detach time-out and transfer size these rows get by default,
    // since they pass neither option.
    libusb_device* device = wait_for_kr2(PROTOCOL_RUNTIME, 3000);
    ASSERT_NE(device, nullptr);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    const libusb_interface_descriptor& dfu = config->interface[0].altsetting[0];
    EXPECT_EQ(config->extra_length, inConfig ? 9 : 0);
    // The bytes are parsed only when all 9 are there, so a missing descriptor gives one failure
    // instead of reads past extra.
    if (inConfig && config->extra_length == 9) expect_functional(config->extra, 1000, 1024);
    EXPECT_EQ(dfu.extra_length, inInterface ? 9 : 0);
    libusb_free_config_descriptor(config);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    uint8_t direct[9] = {};
    // Even when the configuration does not carry the descriptor, the direct request returns it, so
    // a host can still learn its values.
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, 6, 0x2100, 0, direct, 9, 1000), 9)
        << "GET_DESCRIPTOR answers wherever the descriptor sits";
    expect_functional(direct, 1000, 1024);
    libusb_close(handle);
    libusb_unref_device(device);
}

// --functional-at config moves the descriptor into the configuration's extra bytes;
// --no-functional-descriptor leaves it out of both.
void check_functional_in_config() { check_functional_placement(true, false); }
void check_no_functional() { check_functional_placement(false, false); }

void check_fail_get_descriptor() {
    libusb_device* device = wait_for_kr2(PROTOCOL_RUNTIME, 3000);
    ASSERT_NE(device, nullptr);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    uint8_t direct[9] = {};
    // With the descriptor absent from the configuration and its GET_DESCRIPTOR stalled, a host
    // finds no functional descriptor at all, while the device descriptor still reads normally.
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, 6, 0x2100, 0, direct, 9, 1000), LIBUSB_ERROR_PIPE);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    EXPECT_EQ(descriptor.bMaxPacketSize0, 64);
    libusb_close(handle);
    libusb_unref_device(device);
}

// libusb refuses a configuration whose extra bytes hold a zero-length descriptor.
void check_zero_length_descriptor() {
    std::vector<Kr2> devices = kr2_devices();
    ASSERT_EQ(devices.size(), 1u);
    libusb_config_descriptor* config = nullptr;
    // libusb returns a negative error and leaves config null.
    EXPECT_LT(libusb_get_config_descriptor(devices[0].device, 0, &config), 0);
    EXPECT_EQ(config, nullptr);
    unref_all(&devices);
}

void check_two_devices() {
    std::vector<Kr2> devices = kr2_devices();
    // --two-devices puts two normal-mode KR2s on the bus at different addresses; their serial
    // numbers are sorted so the check does not depend on listing order.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_NE(devices[0].address, devices[1].address);
    std::vector<std::string> serials;
    for (Kr2& kr2 : devices) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(kr2.device, &descriptor);
        libusb_device_handle* handle = nullptr;
        ASSERT_EQ(libusb_open(kr2.device, &handle), 0);
        serials.push_back(interface_name(handle, descriptor.iSerialNumber));
        libusb_close(handle);
        EXPECT_EQ(kr2.protocol, PROTOCOL_RUNTIME);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"KR2-000001", "KR2-000002"}));
    unref_all(&devices);
}

void check_unreadable_interface_name() {
    libusb_device* device = wait_for_kr2(PROTOCOL_RUNTIME, 3000);
    ASSERT_NE(device, nullptr);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    uint8_t iInterface = config->interface[0].altsetting[0].iInterface;
    libusb_free_config_descriptor(config);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    unsigned char name[128] = {};
    // Only the interface name stalls; the serial string of the same device still reads.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, iInterface, name, 127), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(interface_name(handle, descriptor.iSerialNumber), "KR2-000001") << "other strings still read";
    libusb_close(handle);
    libusb_unref_device(device);
}

// A one-block download, then the finish-update request with the given time-out.
int finish_after_download(Claimed* c, unsigned timeoutMs) {
    // Opens and claims the update-mode device into *c, which the caller owns so it stays open
    // afterwards, then sends one block and the end block and returns the result of FINISH_UPDATE
    // with the given time-out. A failed claim returns 1, which none of the callers expects, so
    // their check fails.
    open_and_claim(PROTOCOL_UPDATE, c);
    if (!c->handle) return 1;
    expect_ok_block(c->handle, 0, block_of(9));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c->handle, 0, nullptr, 0), 0);
    EXPECT_EQ(getstatus(c->handle, answer), 6);
    EXPECT_EQ(answer[0], 0);
    return request(c->handle, 0xF3, timeoutMs);
}

void check_finish_stall() {
    Claimed c;
    // --finish-fault stall: the finish request stalls.
    EXPECT_EQ(finish_after_download(&c, 2000), LIBUSB_ERROR_PIPE);
}

void check_finish_ignore() {
    Claimed c;
    // ignore: the request succeeds, yet 500 ms later the same handle still reaches a device in
    // dfuIDLE, so nothing restarted.
    EXPECT_EQ(finish_after_download(&c, 2000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(getstate(c.handle), 2) << "still the same update-mode device";
}

void check_finish_hang() {
    Claimed c;
    // hang: no answer comes; the 300 ms time-out keeps the wait short.
    EXPECT_EQ(finish_after_download(&c, 300), LIBUSB_ERROR_TIMEOUT);
}

// DFU_DETACH to a device without bitWillDetach: it waits wDetachTimeOut for a USB reset,
// then falls back to appIDLE.
void check_detach_without_reset() {
    Claimed c;
    open_and_claim(PROTOCOL_RUNTIME, &c);
    ASSERT_NE(c.handle, nullptr);
    // DFU_DETACH (request 0) with wTimeout 1000 in wValue; state 1 is appDETACH. The row's
    // --dfu-attributes 0x05 leaves bitWillDetach clear, so the device does not detach by itself,
    // and 1600 ms is past its 1000 ms detach time-out.
    EXPECT_EQ(libusb_control_transfer(c.handle, 0x21, 0, 1000, 0, nullptr, 0, 1000), 0);
    EXPECT_EQ(getstate(c.handle), 1) << "appDETACH";
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(getstate(c.handle), 0) << "appIDLE again";
}

// A process that dies holding a completed transfer it never reaped must not leave the device
// node writable: the next client would spin while it waits (the parent checks the CPU time).
void check_dead_client_with_ready_urb() {
    // The forked child opens the KR2 in a context of its own, submits an asynchronous GETSTATE and
    // never handles events, so the completed transfer is never reaped; _exit skips libusb's
    // teardown and closing the handle.
    pid_t pid = fork();
    if (pid == 0) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != 0) _exit(1);
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, KR2_VID, KR2_PID);
        if (!handle) _exit(2);
        // Static so the buffer stays valid while the transfer is in flight: the setup packet plus
        // one byte for the state.
        static uint8_t buffer[LIBUSB_CONTROL_SETUP_SIZE + 1];
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_control_setup(buffer, 0xA1, 5, 0, 0, 1);  // GETSTATE
        // The callback is empty, since events are never handled and it would not be called.
        libusb_fill_control_transfer(transfer, handle, buffer, [](libusb_transfer*) {}, nullptr, 1000);
        if (libusb_submit_transfer(transfer) != 0) _exit(3);
        // Gives the transfer time to complete before the child exits holding it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    std::vector<uint8_t> data = block_of(0);
    // --hang-at 0 leaves block 0 unanswered, so this DNLOAD waits its full 2 s; the row's 0.4 s
    // CPU limit shows the wait was spent asleep.
    EXPECT_EQ(dnload(c.handle, 0, data.data(), 1024, 2000), LIBUSB_ERROR_TIMEOUT);
}

// Each mode has its own functional descriptor values: the host must take the detach time-out
// from the normal-mode device and the transfer size from the update-mode one.
void check_values_per_mode() {
    std::vector<Kr2> devices = kr2_devices();
    ASSERT_EQ(devices.size(), 1u);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(devices[0].device, 0, &config), 0);
    ASSERT_EQ(config->interface[0].altsetting[0].extra_length, 9);
    // Normal mode: detach time-out 2500 and transfer size 0, from the --normal-* options.
    expect_functional(config->interface[0].altsetting[0].extra, 2500, 0);
    libusb_free_config_descriptor(config);
    unref_all(&devices);
    {
        Claimed normal;
        open_and_claim(PROTOCOL_RUNTIME, &normal);
        ASSERT_NE(normal.handle, nullptr);
        EXPECT_EQ(request(normal.handle, 0xF2), 0);
    }
    libusb_device* update = wait_for_kr2(PROTOCOL_UPDATE, 5000);
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(libusb_get_config_descriptor(update, 0, &config), 0);
    ASSERT_EQ(config->interface[0].altsetting[0].extra_length, 9);
    // Update mode: detach time-out 100 and transfer size 512, from the --update-* options.
    expect_functional(config->interface[0].altsetting[0].extra, 100, 512);
    libusb_free_config_descriptor(config);
    libusb_unref_device(update);
}

// The end of a download that is not the whole image, in order, is acknowledged, but the
// finish request does not take it: the device stays in update mode.
void expect_not_taken(const std::vector<uint16_t>& blocks) {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    // Each block is filled with its own number.
    for (uint16_t block : blocks) expect_ok_block(c.handle, block, block_of(static_cast<uint8_t>(block)));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[0], 0);
    // FINISH_UPDATE itself succeeds; 500 ms later the same handle still reaches a device in
    // dfuIDLE.
    EXPECT_EQ(request(c.handle, 0xF3), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(getstate(c.handle), 2) << "still the same update-mode device";
}

// {0} sends one 1024-byte block, logged as incomplete. {0, 2} sends 2048 bytes, the full
// --image-size, but block 1 is missing, so the image is still not taken.
void check_partial_image() { expect_not_taken({0}); }
void check_out_of_order_image() { expect_not_taken({0, 2}); }

void check_finish_leave() {
    Claimed c;
    EXPECT_EQ(finish_after_download(&c, 2000), 0);
    // --finish-fault leave: the finish request succeeds, the device leaves and is still away 600
    // ms later.
    EXPECT_TRUE(wait_for_no_kr2(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // well past the return delay
    std::vector<Kr2> devices = kr2_devices();
    EXPECT_TRUE(devices.empty()) << "the KR2 came back";
    unref_all(&devices);
}

// libusb_reset_device after a complete download: the reset succeeds, then the new firmware
// starts and the KR2 comes back in normal mode.
void check_reset_after_download() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    expect_ok_block(c.handle, 0, block_of(1));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
    EXPECT_EQ(getstatus(c.handle, answer), 6);
    // With --image-size 1024 the one block is the whole image, so the reset starts the new
    // firmware and the device returns in normal mode.
    EXPECT_EQ(libusb_reset_device(c.handle), 0);
    libusb_device* normal = wait_for_kr2(PROTOCOL_RUNTIME, 5000);
    EXPECT_NE(normal, nullptr);
    if (normal) libusb_unref_device(normal);
}

// usbfs lets one open file hold an interface: a second program, or a second handle of the same
// one, meets EBUSY until the holder releases it or exits.
void check_claim_held_by_another_program() {
    // fromHolder carries the holder's one-byte signal that it has claimed; toHolder stays open
    // until the test closes its write end, which the holder reads as end of file and then exits.
    int toHolder[2], fromHolder[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromHolder), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // The holder closes the ends it does not use, so its read returns once the test closes
        // toHolder[1].
        close(toHolder[1]);
        close(fromHolder[0]);
        libusb_context* context = nullptr;
        if (libusb_init(&context) != 0) _exit(1);
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, KR2_VID, KR2_PID);
        if (!handle || libusb_claim_interface(handle, 0) != 0) _exit(2);
        char byte = 'c';
        if (write(fromHolder[1], &byte, 1) != 1) _exit(3);
        if (read(toHolder[0], &byte, 1) < 0) _exit(4);  // until the test closes its end
        _exit(0);  // exits holding the claim: closing the node frees it
    }
    // The test closes its unused ends too, so its read fails instead of blocking if the holder
    // exits without writing.
    close(toHolder[0]);
    close(fromHolder[1]);
    char byte = 0;
    // Returns only once the holder holds the claim, so the claim below meets it.
    ASSERT_EQ(read(fromHolder[0], &byte, 1), 1) << "the other program did not claim the KR2";
    libusb_device* device = wait_for_kr2(PROTOCOL_UPDATE, 3000);
    ASSERT_NE(device, nullptr);
    libusb_device_handle* first = nullptr;
    libusb_device_handle* second = nullptr;
    // Two handles of this one program on the same device.
    ASSERT_EQ(libusb_open(device, &first), 0);
    ASSERT_EQ(libusb_open(device, &second), 0);
    libusb_unref_device(device);
    EXPECT_EQ(libusb_claim_interface(first, 0), LIBUSB_ERROR_BUSY) << "claimed by the other program";
    close(toHolder[1]);
    int status = -1;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The emulator sees the holder's node close a moment after its exit.
    int claimed = LIBUSB_ERROR_BUSY;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Retries every 20 ms for up to 2 s while the claim stays LIBUSB_ERROR_BUSY; any other result
    // ends the loop.
    while (claimed == LIBUSB_ERROR_BUSY && std::chrono::steady_clock::now() < deadline) {
        claimed = libusb_claim_interface(first, 0);
        if (claimed == LIBUSB_ERROR_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(claimed, 0) << "the exit of the holder frees the interface";
    // While first holds the claim, second is busy too; once first releases it, second can claim.
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY) << "a second handle of the same program";
    EXPECT_EQ(libusb_release_interface(first, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0) << "released, it is free";
    libusb_release_interface(second, 0);
    libusb_close(second);
    libusb_close(first);
}

// The enter-update request completes; what the device does then depends on --return-mode.
void enter_update() {
    Claimed normal;
    open_and_claim(PROTOCOL_RUNTIME, &normal);
    ASSERT_NE(normal.handle, nullptr);
    // The request completes before anything else happens; the Claimed destructor then closes the
    // handle.
    EXPECT_EQ(request(normal.handle, 0xF2), 0);
}

void check_return_in_normal_mode() {
    std::vector<Kr2> before = kr2_devices();
    ASSERT_EQ(before.size(), 1u);
    uint8_t address = before[0].address;
    unref_all(&before);
    enter_update();
    // wait_for_kr2 cannot tell the returned device from the old one since both are in normal mode,
    // so this waits for exactly one KR2 at a new address.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<Kr2> after;
    while (std::chrono::steady_clock::now() < deadline) {
        after = kr2_devices();
        // On break after keeps its references for unref_all below; on time-out it has already been
        // emptied, so the ASSERT fails.
        if (after.size() == 1 && after[0].address != address) break;
        unref_all(&after);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(after.size(), 1u) << "the KR2 did not come back";
    EXPECT_EQ(after[0].protocol, PROTOCOL_RUNTIME) << "it came back in normal mode";
    unref_all(&after);
}

void check_stays_in_normal_mode() {
    enter_update();
    // --return-mode stay: the device never leaves, so 600 ms later it is still at address 2 in
    // normal mode.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // well past the return delay
    std::vector<Kr2> devices = kr2_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].address, 2) << "it never left the bus";
    EXPECT_EQ(devices[0].protocol, PROTOCOL_RUNTIME);
    unref_all(&devices);
}

// The download's requests to the normal-mode device: stalled, and its GETSTATUS says appIDLE.
void check_normal_mode_refuses_a_download() {
    Claimed c;
    open_and_claim(PROTOCOL_RUNTIME, &c);
    ASSERT_NE(c.handle, nullptr);
    std::vector<uint8_t> data = block_of(1);
    // In appIDLE a DNLOAD stalls; GETSTATUS still answers OK with state 0, and FINISH_UPDATE
    // stalls as well, though the trace still logs it.
    EXPECT_EQ(dnload(c.handle, 0, data.data(), 1024), LIBUSB_ERROR_PIPE);
    uint8_t answer[6] = {};
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[4], 0) << "appIDLE";
    EXPECT_EQ(request(c.handle, 0xF3), LIBUSB_ERROR_PIPE);
}

// A block being written: OK in dfuDNBUSY with the poll time-out, twice, then dfuDNLOAD-IDLE.
// A request before the time-out is over is stalled and leaves the device in dfuERROR.
void check_busy_for_polls() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    expect_ok_block(c.handle, 0, block_of(0));
    expect_ok_block(c.handle, 1, block_of(1));
    std::vector<uint8_t> data = block_of(2);
    uint8_t answer[6] = {};
    // --busy block=2,polls=2,poll=150: the DNLOAD is sent once, and each of the two GETSTATUS
    // answers reports dfuDNBUSY with 150 ms; waiting 170 ms each time keeps the host past the
    // time-out, and the third answer is dfuDNLOAD-IDLE.
    for (int poll = 1; poll <= 2; ++poll) {
        if (poll == 1) {
            ASSERT_EQ(dnload(c.handle, 2, data.data(), 1024), 1024);
        }
        ASSERT_EQ(getstatus(c.handle, answer), 6);
        // Status 0, then 150 in the three little-endian poll bytes, then state 4.
        const uint8_t busy[6] = {0, 150, 0, 0, 4, 0};  // OK, 150 ms, dfuDNBUSY
        EXPECT_EQ(0, memcmp(answer, busy, 6)) << "poll " << poll;
        std::this_thread::sleep_for(std::chrono::milliseconds(170));
    }
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[4], 5) << "written: dfuDNLOAD-IDLE";

    // The next busy block, hurried: a DNLOAD before the time-out is stalled.
    data = block_of(3);
    // Block 3 is busy with a 5000 ms poll time-out; sending block 4 at once stalls and leaves
    // dfuERROR (10), which CLRSTATUS clears.
    ASSERT_EQ(dnload(c.handle, 3, data.data(), 1024), 1024);
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[4], 4);
    EXPECT_EQ(dnload(c.handle, 4, data.data(), 1024), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(getstate(c.handle), 10) << "dfuERROR";
    EXPECT_EQ(clrstatus(c.handle), 0);
}

// Started holding 5 blocks of an earlier download: blocks sent now would follow them, so the
// host must ABORT first; then a whole image is taken.
void check_interrupted_download() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    // --interrupted-download 5 starts the device in dfuDNLOAD-IDLE holding 5 blocks. ABORT
    // (request 6) drops them and returns to dfuIDLE, after which two 1024-byte blocks make the
    // 2048-byte image complete.
    EXPECT_EQ(getstate(c.handle), 5) << "dfuDNLOAD-IDLE of the earlier download";
    EXPECT_EQ(request(c.handle, 6), 0) << "ABORT";
    EXPECT_EQ(getstate(c.handle), 2);
    expect_ok_block(c.handle, 0, block_of(7));
    expect_ok_block(c.handle, 1, block_of(8));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[4], 2);
}

// Without the ABORT the new blocks follow the earlier ones and the image is not taken.
void check_interrupted_download_appended() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    // With no ABORT, blocks 0 and 1 follow the 5 held ones: 7 × 1024 = 7168 bytes, which the trace
    // logs as incomplete.
    expect_ok_block(c.handle, 0, block_of(7));
    expect_ok_block(c.handle, 1, block_of(8));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
    ASSERT_EQ(getstatus(c.handle, answer), 6);
}

void check_interrupted_download_in_error() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    uint8_t answer[6] = {};
    // --interrupted-download 3,error starts it in dfuERROR with errSTALLEDPKT; a DNLOAD stalls
    // until CLRSTATUS, then block 0 goes through.
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[0], 15) << "errSTALLEDPKT";
    EXPECT_EQ(answer[4], 10) << "dfuERROR";
    std::vector<uint8_t> data = block_of(0);
    EXPECT_EQ(dnload(c.handle, 0, data.data(), 1024), LIBUSB_ERROR_PIPE) << "nothing goes before CLRSTATUS";
    EXPECT_EQ(clrstatus(c.handle), 0);
    EXPECT_EQ(getstate(c.handle), 2);
    expect_ok_block(c.handle, 0, data);
}

// A wTransferSize above 4096 is in the descriptor as given, but libusb on Linux refuses a
// control transfer with more than 4096 data bytes before anything reaches the device: a host
// must send smaller blocks, which DFU 1.1 allows.
void check_transfer_size_above_usbfs(uint16_t transferSize) {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    uint8_t direct[9] = {};
    // The descriptor reports the size exactly as configured, up to 65535.
    ASSERT_EQ(libusb_control_transfer(c.handle, 0x80, 6, 0x2100, 0, direct, 9, 1000), 9);
    EXPECT_EQ(parse_functional(direct).wTransferSize, transferSize);
    std::vector<uint8_t> big = block_of(1, transferSize);
    // 4097 data bytes: libusb rejects the transfer with LIBUSB_ERROR_INVALID_PARAM, the device
    // stays in dfuIDLE, and a 4096-byte block is then accepted.
    EXPECT_EQ(dnload(c.handle, 0, big.data(), 4097), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(getstate(c.handle), 2) << "nothing reached the device";
    expect_ok_block(c.handle, 0, block_of(1, 4096));
}

void check_transfer_size_4097() { check_transfer_size_above_usbfs(4097); }
void check_transfer_size_65535() { check_transfer_size_above_usbfs(65535); }

void check_block_longer_than_transfer_size() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    std::vector<uint8_t> data = block_of(1, 1024);
    // --transfer-size 512: a 1024-byte block stalls and leaves the device in dfuERROR.
    EXPECT_EQ(dnload(c.handle, 0, data.data(), 1024), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(getstate(c.handle), 10);
}

// After the zero-length block: dfuMANIFEST with its poll time-out, twice, then dfuIDLE; a
// request in a hurry is stalled.
void check_manifest_polls() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    expect_ok_block(c.handle, 0, block_of(1));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
    // --manifest-polls 2,poll=120: after the end block, GETSTATUS reports dfuMANIFEST with 120 ms
    // twice; waits of 140 ms stay past it, then dfuIDLE follows and FINISH_UPDATE is accepted.
    for (int poll = 1; poll <= 2; ++poll) {
        ASSERT_EQ(getstatus(c.handle, answer), 6);
        const uint8_t manifest[6] = {0, 120, 0, 0, 7, 0};  // OK, 120 ms, dfuMANIFEST
        EXPECT_EQ(0, memcmp(answer, manifest, 6)) << "poll " << poll;
        std::this_thread::sleep_for(std::chrono::milliseconds(140));
    }
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[4], 2) << "manifested: dfuIDLE";
    EXPECT_EQ(request(c.handle, 0xF3), 0);
}

// Without bitManifestationTolerant the device manifests once, then waits for a reset: it
// answers nothing but the finish request, which starts the new firmware.
void check_manifest_not_tolerant() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    expect_ok_block(c.handle, 0, block_of(1));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[4], 7) << "dfuMANIFEST";
    // The row's manifestation poll time-out is 2000 ms, so asking again at once stalls and leaves
    // dfuERROR, which CLRSTATUS clears.
    EXPECT_EQ(getstatus(c.handle, answer), LIBUSB_ERROR_PIPE) << "before the poll time-out";
    EXPECT_EQ(getstate(c.handle), 10) << "the hurried request left it in dfuERROR";
    EXPECT_EQ(clrstatus(c.handle), 0);
}

void check_manifest_wait_reset() {
    Claimed c;
    open_and_claim(PROTOCOL_UPDATE, &c);
    ASSERT_NE(c.handle, nullptr);
    expect_ok_block(c.handle, 0, block_of(1));
    uint8_t answer[6] = {};
    EXPECT_EQ(dnload(c.handle, 0, nullptr, 0), 0);
    ASSERT_EQ(getstatus(c.handle, answer), 6);
    EXPECT_EQ(answer[4], 7) << "dfuMANIFEST";
    // After the 60 ms wait the stall comes from state 8, dfuMANIFEST-WAIT-RESET, as the row's
    // trace line requires, and is not caused by hurrying.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(getstatus(c.handle, answer), LIBUSB_ERROR_PIPE) << "dfuMANIFEST-WAIT-RESET answers nothing";
    EXPECT_EQ(request(c.handle, 0xF3), 0);
    libusb_device* normal = wait_for_kr2(PROTOCOL_RUNTIME, 5000);
    EXPECT_NE(normal, nullptr) << "the finish request starts the new firmware";
    if (normal) libusb_unref_device(normal);
}

// Built once on first use. Parent and child build the same table: the parent to create and set up
// the tests, the child to find its check. A row's fifth field is the CPU limit in seconds, set to
// 0.4 on the two rows that wait on a silent device, and the sixth the required trace lines.
const std::vector<BusCase>& bus_cases() {
    static const std::vector<BusCase> cases = {
        {"StatusErrorBusyAtBlock7", {"--dfu-mode", "--status-error", "block=7,status=5,state=4,poll=50"}, check_status_error_busy},
        {"StatusErrorAtEndTwice", {"--dfu-mode", "--status-error", "block=end,tries=2,status=14"}, check_status_error_end_tries},
        {"StatusErrorSecondTry", {"--dfu-mode", "--status-error", "block=3,try=2"}, check_status_error_second_try},
        {"GetStatusStalls", {"--dfu-mode", "--getstatus-fail", "block=1"}, check_getstatus_stall},
        {"GetStatusShort", {"--dfu-mode", "--getstatus-fail", "block=0,mode=short"}, check_getstatus_short},
        {"StopsAnswering", {"--dfu-mode", "--hang-at", "5"}, check_hang, 0.4},
        {"DisconnectDuringDownload", {"--dfu-mode", "--disconnect-at", "4"}, check_disconnect, 0.0,
         {"GONE address=2 -> no device"}},
        {"NeverComesBack", {"--no-return"}, check_no_return},
        {"ClaimBusyInUpdateMode", {"--dfu-mode", "--claim-busy=update:2"}, check_claim_busy_update},
        {"ClaimBusyInNormalMode", {"--claim-busy=normal"}, check_claim_busy_normal},
        {"FunctionalInConfiguration", {"--functional-at", "config"}, check_functional_in_config},
        {"NoFunctionalDescriptor", {"--no-functional-descriptor"}, check_no_functional},
        {"FailingGetDescriptor", {"--no-functional-descriptor", "--fail-get-descriptor"}, check_fail_get_descriptor},
        {"ZeroLengthDescriptor", {"--zero-length-descriptor"}, check_zero_length_descriptor},
        {"TwoDevices", {"--two-devices"}, check_two_devices},
        {"UnreadableInterfaceName", {"--unreadable-interface-name"}, check_unreadable_interface_name},
        {"FinishStalls", {"--dfu-mode", "--finish-fault", "stall"}, check_finish_stall},
        {"FinishIgnored", {"--dfu-mode", "--finish-fault", "ignore"}, check_finish_ignore},
        {"FinishHangs", {"--dfu-mode", "--finish-fault", "hang"}, check_finish_hang},
        {"FinishLeaves", {"--dfu-mode", "--finish-fault", "leave"}, check_finish_leave, 0.0,
         {"FINISH_UPDATE -> leaves for good (injected)", "LEAVE address=2"}},
        {"ValuesPerMode",
         {"--normal-transfer-size", "0", "--normal-detach-timeout", "2500", "--update-transfer-size", "512",
          "--update-detach-timeout", "100"},
         check_values_per_mode},
        {"PartialImageIsNotTaken", {"--dfu-mode"}, check_partial_image, 0.0,
         {"  -> image incomplete, 1024 bytes", "FINISH_UPDATE -> no complete image, staying in update mode"}},
        {"OutOfOrderImageIsNotTaken", {"--dfu-mode", "--image-size", "2048"}, check_out_of_order_image, 0.0,
         {"  -> image incomplete, 2048 bytes", "FINISH_UPDATE -> no complete image, staying in update mode"}},
        {"ResetAfterDownload", {"--dfu-mode", "--image-size", "1024"}, check_reset_after_download},
        {"DeadClientWithReadyUrb", {"--dfu-mode", "--hang-at", "0"}, check_dead_client_with_ready_urb, 0.4},
        {"DetachWithoutReset", {"--dfu-attributes", "0x05", "--detach-timeout", "1000"}, check_detach_without_reset},
        {"ClaimHeldByAnotherProgram", {"--dfu-mode"}, check_claim_held_by_another_program, 0.0,
         {"CLAIM interface=0 -> busy (claimed by another program)"}},
        {"ReturnsInNormalMode", {"--return-mode", "normal"}, check_return_in_normal_mode, 0.0,
         {"  -> comes back in normal mode (injected)", "ARRIVE address=3 mode=normal"}},
        {"StaysInNormalMode", {"--return-mode", "stay"}, check_stays_in_normal_mode, 0.0,
         {"  -> stays in normal mode (injected)"}},
        {"NormalModeRefusesADownload", {}, check_normal_mode_refuses_a_download, 0.0,
         {"DNLOAD block=0 length=1024", "  -> stall (normal mode, appIDLE)", "GETSTATUS status=0 state=0 poll=0",
          "  -> normal mode, not a download", "FINISH_UPDATE"}},
        {"BusyForPolls", {"--dfu-mode", "--busy", "block=2,polls=2,poll=150", "--busy", "block=3,poll=5000"},
         check_busy_for_polls, 0.0,
         {"GETSTATUS status=0 state=4 poll=150", "DNLOAD block=4 length=1024", "  -> stall (state 4 before its poll time-out)"}},
        {"InterruptedDownload", {"--interrupted-download", "5", "--image-size", "2048"}, check_interrupted_download, 0.0,
         {"  -> holding 5 blocks of an earlier download (state 5)", "  -> image complete, 2048 bytes"}},
        {"InterruptedDownloadAppended", {"--interrupted-download", "5", "--image-size", "2048"},
         check_interrupted_download_appended, 0.0, {"  -> image incomplete, 7168 bytes"}},
        {"InterruptedDownloadInError", {"--interrupted-download", "3,error"}, check_interrupted_download_in_error, 0.0,
         {"  -> holding 3 blocks of an earlier download (state 10)"}},
        {"TransferSize4097", {"--dfu-mode", "--transfer-size", "4097"}, check_transfer_size_4097},
        {"TransferSize65535", {"--dfu-mode", "--transfer-size", "65535"}, check_transfer_size_65535},
        {"BlockLongerThanTransferSize", {"--dfu-mode", "--transfer-size", "512"}, check_block_longer_than_transfer_size,
         0.0, {"  -> stall (longer than wTransferSize 512)"}},
        {"ManifestPolls", {"--dfu-mode", "--image-size", "1024", "--manifest-polls", "2,poll=120"}, check_manifest_polls,
         0.0, {"GETSTATUS status=0 state=7 poll=120", "FINISH_UPDATE"}},
        {"ManifestNotTolerantHurried", {"--dfu-mode", "--dfu-attributes", "0x09", "--manifest-polls", "1,poll=2000"},
         check_manifest_not_tolerant, 0.0, {"  -> stall (state 7 before its poll time-out)"}},
        {"ManifestNotTolerantWaitsForReset", {"--dfu-mode", "--dfu-attributes", "0x09", "--image-size", "1024"},
         check_manifest_wait_reset, 0.0, {"  -> stall (state 8, waiting for a reset)", "ARRIVE address=3 mode=normal"}},
    };
    return cases;
}

// Names in table order become the test names, so they must stay unique: the child runs the first
// row with a name, while the parent keeps the last.
std::vector<std::string> bus_case_names() {
    std::vector<std::string> names;
    for (const BusCase& c : bus_cases()) names.push_back(c.name);
    return names;
}

}  // namespace

KR2_EMULATED_TEST(EmulatorCaseOnBus, Case) {
    // The parent sets KR2_FAULT_CASE to the row's name. The libusb session starts before the
    // check, which relies on the default context.
    const char* name = getenv(CASE_ENV);
    ASSERT_NE(name, nullptr);
    LibusbSession session;
    for (const BusCase& c : bus_cases()) {
        if (c.name == std::string(name)) return c.check();
    }
    FAIL() << "no case " << name;
}

class EmulatorCase : public ::testing::TestWithParam<std::string> {};

TEST_P(EmulatorCase, AsLibusbSeesIt) {
    const BusCase* fault = nullptr;
    for (const BusCase& c : bus_cases()) {
        if (c.name == GetParam()) fault = &c;
    }
    ASSERT_NE(fault, nullptr);
    TempDir dir;
    std::vector<std::string> options = fault->options;
    // --trace is added to every row, so each run's trace can be checked and shown when the run
    // fails.
    options.insert(options.end(), {"--trace", dir.path("trace")});
    EmulatorRun run = emulator_run_test(options, "EmulatorCaseOnBus.Case", {std::string(CASE_ENV) + "=" + fault->name});
    EXPECT_EQ(run.status, 0) << run.output << "\ntrace:\n" << read_text(dir.path("trace"));
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    for (const std::string& line : fault->traceHas) {
        EXPECT_NE(std::find(trace.begin(), trace.end(), line), trace.end()) << line << "\n" << read_text(dir.path("trace"));
    }
    // Only rows with a limit check the CPU time; the figure is printed so the margin can be seen.
    if (fault->maxCpuSeconds > 0) {
        EXPECT_LT(run.cpuSeconds, fault->maxCpuSeconds) << "cpu of the whole run";
        printf("[ cpu      ] %.2f s for the whole run\n", run.cpuSeconds);
    }
}

INSTANTIATE_TEST_SUITE_P(OnBus, EmulatorCase, ::testing::ValuesIn(bus_case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// The launcher: exit status, clean-up, bad options.

TEST(EmulatorLauncher, ExitsWithTheCommandsStatusAndRemovesTheTestbed) {
    // The command prints UMOCKDEV_DIR, the testbed directory the launcher set up, then exits 7;
    // the launcher must return 7 and the directory must be gone.
    EmulatorRun run = emulator_run({}, {"/bin/sh", "-c", "echo \"$UMOCKDEV_DIR\"; exit 7"});
    EXPECT_EQ(run.status, 7) << run.output;
    std::string testbed = run.output.substr(0, run.output.find('\n'));
    ASSERT_EQ(testbed.rfind("/tmp/umockdev.", 0), 0u) << run.output;
    EXPECT_FALSE(std::filesystem::exists(testbed));
}

TEST(EmulatorLauncher, TerminationReachesTheCommandAndRemovesTheTestbed) {
    // The command would sleep 30 s; with 2 as emulator_run's last argument the harness stops the
    // run, reported as status -1, and the testbed must still be removed.
    EmulatorRun run = emulator_run({}, {"/bin/sh", "-c", "echo \"$UMOCKDEV_DIR\"; exec sleep 30"}, {}, 2);
    EXPECT_EQ(run.status, -1) << "stopped by the harness";
    std::string testbed = run.output.substr(0, run.output.find('\n'));
    ASSERT_EQ(testbed.rfind("/tmp/umockdev.", 0), 0u) << run.output;
    EXPECT_FALSE(std::filesystem::exists(testbed));
}

TEST(EmulatorLauncher, RejectsBadOptions) {
    // Each must make the launcher exit with status 2: 65536 does not fit the 16-bit wTransferSize,
    // tries has no block, x is not a block number, and the rest are unknown values or options.
    const std::vector<std::vector<std::string>> bad = {
        {"--transfer-size", "65536"},  {"--status-error", "tries=2"},  {"--status-error", "block=x"},
        {"--functional-at", "nowhere"}, {"--claim-busy=sometimes"},    {"--finish-fault", "explode"},
        {"--no-such-option"},
    };
    for (const std::vector<std::string>& options : bad) {
        EmulatorRun run = emulator_run(options, {"true"});
        EXPECT_EQ(run.status, 2) << options[0] << "\n" << run.output;
    }
    // Options with no command after them are also status 2.
    EmulatorRun noCommand = emulator_run({"--dfu-mode"}, {});
    EXPECT_EQ(noCommand.status, 2) << noCommand.output;
}

// Without the udev rule the KR2's node is there but cannot be opened. Run as root, the emulator
// runs the command as an ordinary user (root opens any node); dfu-util, through the real
// libusb, meets LIBUSB_ERROR_ACCESS as on such a system.
TEST(EmulatorLauncher, DenyAccessKeepsTheDeviceNodeFromTheCommand) {
    // Prints the user id, then tries to open the node for bus 1, address 2 read-write in a
    // subshell, so a failure does not end the script, and prints which way it went.
    const std::string script =
        "id -u; if (exec 3<>/dev/bus/usb/001/002) 2>/dev/null; then echo opened; else echo denied; fi";
    EmulatorRun open = emulator_run({}, {"/bin/sh", "-c", script});
    EXPECT_EQ(open.status, 0) << open.output;
    EXPECT_NE(open.output.find("opened"), std::string::npos) << open.output;

    EmulatorRun denied = emulator_run({"--deny-access"}, {"/bin/sh", "-c", script});
    EXPECT_EQ(denied.status, 0) << denied.output;
    EXPECT_NE(denied.output.find("denied"), std::string::npos) << denied.output;
    // As root the launcher runs the command as uid 65534; id -u prints first, so its output must
    // start with that id.
    if (geteuid() == 0) EXPECT_EQ(denied.output.rfind("65534\n", 0), 0u) << "runs as nobody: " << denied.output;

    std::string dfuUtil = find_program("dfu-util");
    // The dfu-util part runs only where dfu-util is installed.
    if (dfuUtil.empty()) return;
    EmulatorRun listed = emulator_run({"--deny-access"}, {dfuUtil, "-l"});
    EXPECT_NE(listed.output.find("LIBUSB_ERROR_ACCESS"), std::string::npos) << listed.output;

    // --deny-access naming a user that does not exist must fail the run.
    EXPECT_NE(emulator_run({"--deny-access=no-such-user-here"}, {"true"}).status, 0);
}

TEST(EmulatorLauncher, ReportsACommandThatCannotRun) {
    EmulatorRun run = emulator_run({}, {"/nonexistent/kr2-command"});
    // 127 is the status for a command that cannot be started.
    EXPECT_EQ(run.status, 127) << run.output;
}

// ---------------------------------------------------------------------------------------------
// dfu-util, an unmodified third-party host, downloads a 262144-byte image.

namespace {

// One dfu-util run: emulator options, whether the KR2 starts in normal mode so dfu-util must send
// DETACH first, extra dfu-util arguments, and a trace line expected exactly once.
struct DfuUtilCase {
    const char* name;
    std::vector<std::string> options;
    bool fromNormalMode;
    std::vector<std::string> dfuUtilOptions;
    const char* expectedLine;  // a trace line the case produces exactly once
};

// Lets googletest print a case by its name.
void PrintTo(const DfuUtilCase& c, std::ostream* out) { *out << c.name; }

class DfuUtilCrossCheck : public ::testing::TestWithParam<DfuUtilCase> {};

}  // namespace

TEST_P(DfuUtilCrossCheck, ReceivedImageEqualsTheFile) {
    const DfuUtilCase& param = GetParam();
    std::string dfuUtil = find_program("dfu-util");
    if (dfuUtil.empty()) GTEST_SKIP() << "dfu-util is not installed (scripts/install-deps installs it)";
    TempDir dir;
    std::vector<uint8_t> image = random_bytes(262144, 11);
    ASSERT_TRUE(write_bytes(dir.path("image.bin"), image));
    std::vector<std::string> options = param.options;
    options.insert(options.end(), {"--received", dir.path("received"), "--trace", dir.path("trace")});
    // -d selects the KR2 by vendor:product and -D names the file to download.
    std::vector<std::string> command = {dfuUtil, "-d", "7c3b:0002", "-E", "1", "-D", dir.path("image.bin")};
    command.insert(command.end(), param.dfuUtilOptions.begin(), param.dfuUtilOptions.end());
    EmulatorRun run = emulator_run(options, command);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(read_bytes(dir.path("received")) == image) << "the received image differs from the file";
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    // With 1024-byte blocks, 262144 bytes are 256 blocks, plus the zero-length end block: 257
    // DNLOAD lines. DETACH appears once only when dfu-util had to leave normal mode.
    EXPECT_EQ(count_lines(trace, "DNLOAD "), 257u);
    EXPECT_EQ(count_lines(trace, "DETACH"), param.fromNormalMode ? 1u : 0u);
    EXPECT_EQ(count_lines(trace, param.expectedLine), 1u) << param.expectedLine;
}

// The update-mode rows start at address 2. The normal-mode rows come back in update mode at
// address 3: one with the default attributes, the other with 0x05, whose bitWillDetach is clear,
// as its name says the host resets it.
INSTANTIATE_TEST_SUITE_P(
    DfuUtil, DfuUtilCrossCheck,
    ::testing::Values(DfuUtilCase{"UpdateMode", {"--dfu-mode"}, false, {}, "ARRIVE address=2 mode=update"},
                      // -R: dfu-util ends with a bus reset (and exits before the device restarts).
                      DfuUtilCase{"UpdateModeThenReset", {"--dfu-mode"}, false, {"-R"}, "RESET"},
                      DfuUtilCase{"NormalModeDeviceDetaches", {}, true, {}, "ARRIVE address=3 mode=update"},
                      DfuUtilCase{"NormalModeHostResets", {"--dfu-attributes", "0x05"}, true, {},
                                  "ARRIVE address=3 mode=update"},
                      // A strict device: every block busy for two polls, a manifestation of three.
                      DfuUtilCase{"UpdateModeBusyAndManifesting",
                                  {"--dfu-mode", "--busy", "polls=2,poll=3", "--manifest-polls", "3,poll=30"},
                                  false, {}, "  -> image complete, 262144 bytes"}),
    [](const ::testing::TestParamInfo<DfuUtilCase>& info) { return std::string(info.param.name); });
