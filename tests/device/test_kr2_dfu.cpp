// Discovery and the download engine with the real libusb against the emulated KR2. Each test
// body that needs the bus runs in a child under kr2-emulator (KR2_EMULATED_TEST); the parent
// starts it with the device options of its case and checks the emulator's trace and image.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "device/emulator_harness.h"
#include "platforms/src/linux_platform_api.h"
#include "src/kr2_dfu.h"
#include "tarnel/src/halvo_log.h"

namespace {

std::string g_logText;
void capture_log(String, String text) { g_logText.append((const char*)text.data, text.size); }

void child_setup() {
    if (!g_log) create_logger();
    log_set_writer(g_log, capture_log);
    ASSERT_EQ(libusb_init(nullptr), 0);
}

std::string flushed_log() {
    log_flush(g_log, true);
    return g_logText;
}

std::string env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Writes what the child saw for the parent to check.
void report(const std::string& text) { ASSERT_TRUE(write_bytes(env("KR2_REPORT"), std::vector<uint8_t>(text.begin(), text.end()))); }

std::string device_summary(const DfuDevice& d, bool found) {
    char text[512];
    u16 detach = d.functional.wDetachTimeOut;
    snprintf(text, sizeof(text), "found=%d ids=%04X:%04X bus=%u address=%u transfer=%u detach=%u interface=%u name=%.*s",
             found, d.vendorId, d.productId, d.busNumber, d.deviceAddress, d.transferSize, detach, d.interfaceNumber,
             (int)d.interfaceName.size, (const char*)d.interfaceName.data);
    return text;
}

// ---------------------------------------------------------------- discovery

KR2_EMULATED_TEST(DiscoveryOnBus, Search) {
    child_setup();
    DfuDevice device = {};
    std::string previous = env("KR2_PREVIOUS_NAME");  // a name left by an earlier search
    memcpy(device.interfaceNameBuffer, previous.data(), previous.size());
    device.interfaceName = String{(u32)previous.size(), device.interfaceNameBuffer};
    bool found = find_dfu_device(&device);
    std::string first = device_summary(device, found);
    // A second search over the same record keeps what it cannot refill (the name).
    bool again = find_dfu_device(&device);
    // Where the matching devices stand in libusb's own list, for the parent to compare.
    std::string listed = "listed=";
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == KR2_VENDOR_ID && d.idProduct == KR2_PRODUCT_ID)
            listed += std::to_string(libusb_get_device_address(list[i])) + ",";
    }
    libusb_free_device_list(list, 1);
    report(first + "\n" + device_summary(device, again) + "\n" + listed + "\n" + flushed_log());
    if (device.device) libusb_unref_device(device.device);
    libusb_exit(nullptr);
}

struct DiscoveryCase {
    const char* title;
    std::vector<std::string> options;
    std::string expectFirst;
    std::string expectLog;  // a line the log must hold ("" for none expected)
};

TEST(Discovery, FindsTheKr2AndItsDescriptor) {
    DiscoveryCase cases[] = {
        {"interface descriptor",
         {},
         "found=1 ids=7C3B:0002 bus=1 address=2 transfer=1024 detach=1000 interface=0 name=KR2 DFU Run-Time",
         ""},
        {"transfer size and detach from options",
         {"--transfer-size", "1000", "--detach-timeout", "250"},
         "found=1 ids=7C3B:0002 bus=1 address=2 transfer=1000 detach=250 interface=0",
         ""},
        {"descriptor among the configuration's extra bytes",
         {"--functional-at", "config", "--transfer-size", "512", "--detach-timeout", "300"},
         "found=1 ids=7C3B:0002 bus=1 address=2 transfer=512 detach=300 interface=0 name=KR2 DFU Run-Time",
         ""},
        {"no functional descriptor: GET_DESCRIPTOR",
         {"--no-functional-descriptor", "--transfer-size", "2048", "--detach-timeout", "700"},
         "found=1 ids=7C3B:0002 bus=1 address=2 transfer=2048 detach=700 interface=0 name=KR2 DFU Run-Time",
         ""},
        {"no descriptor and GET_DESCRIPTOR fails",
         {"--no-functional-descriptor", "--fail-get-descriptor"},
         "found=0 ids=7C3B:0002 bus=1 address=2 transfer=64",
         "--ERROR---::[GLOBAL]: Failed to get functional DFU descriptor"},
        // libusb itself refuses a configuration holding a zero-length descriptor, so the search
        // never sees those bytes and asks the device with GET_DESCRIPTOR instead.
        {"zero descriptor length", {"--zero-length-descriptor", "--functional-at", "config"},
         "found=1 ids=7C3B:0002 bus=1 address=2 transfer=1024 detach=1000 interface=0 name=\n", ""},
        // Only the update-mode transfer size is ever used: the flow, not the search, refuses 0.
        {"transfer size 0", {"--transfer-size", "0"}, "found=1 ids=7C3B:0002 bus=1 address=2 transfer=0", ""},
        {"two KR2s", {"--two-devices"}, "found=1 ids=7C3B:0002 bus=1", ""},
        {"update mode", {"--dfu-mode"}, "found=1 ids=7C3B:0002", ""},
    };
    for (const DiscoveryCase& c : cases) {
        TempDir dir;
        EmulatorRun run = emulator_run_test(c.options, "DiscoveryOnBus.Search", {"KR2_REPORT=" + dir.path("report")});
        ASSERT_EQ(run.status, 0) << c.title << "\n" << run.output;
        std::string text = read_text(dir.path("report"));
        EXPECT_EQ(text.rfind(c.expectFirst, 0), 0u) << c.title << "\n" << text;
        if (!c.expectLog.empty()) {
            EXPECT_NE(text.find(c.expectLog), std::string::npos) << c.title << "\n" << text;
        }
    }
}

TEST(Discovery, TwoKr2sTheEarlierInTheListIsUsed) {
    TempDir dir;
    EmulatorRun run = emulator_run_test({"--two-devices"}, "DiscoveryOnBus.Search", {"KR2_REPORT=" + dir.path("report")});
    ASSERT_EQ(run.status, 0) << run.output;
    std::string text = read_text(dir.path("report"));
    size_t listedAt = text.find("listed=");
    ASSERT_NE(listedAt, std::string::npos) << text;
    std::string listed = text.substr(listedAt + 7, text.find('\n', listedAt) - listedAt - 7);
    ASSERT_EQ(std::count(listed.begin(), listed.end(), ','), 2) << text;  // both devices are on the bus
    std::string firstAddress = listed.substr(0, listed.find(','));
    EXPECT_NE(text.find("address=" + firstAddress + " "), std::string::npos) << text;
}

TEST(Discovery, UnreadableNameKeepsThePreviousOne) {
    TempDir dir;
    EmulatorRun run = emulator_run_test({"--unreadable-interface-name=normal"}, "DiscoveryOnBus.Search",
                                        {"KR2_REPORT=" + dir.path("report"), "KR2_PREVIOUS_NAME=Earlier Name"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::string text = read_text(dir.path("report"));
    EXPECT_EQ(text.rfind("found=1 ids=7C3B:0002 bus=1 address=2 transfer=1024 detach=1000 interface=0 name=Earlier Name\n", 0),
              0u)
        << text;
}

// ---------------------------------------------------------------- download

// Claims the update-mode device and runs the whole job on this thread.
KR2_EMULATED_TEST(DownloadOnBus, Job) {
    child_setup();
    if (!env("KR2_TIMEOUT_MS").empty()) g_dfuRequestTimeoutMs = (u32)atoi(env("KR2_TIMEOUT_MS").c_str());
    std::vector<uint8_t> image = read_bytes(env("KR2_IMAGE"));
    DfuDevice device = {};
    ASSERT_TRUE(find_dfu_device(&device));
    ASSERT_EQ(libusb_open(device.device, &device.handle), 0);
    libusb_set_auto_detach_kernel_driver(device.handle, 1);
    ASSERT_EQ(libusb_claim_interface(device.handle, device.interfaceNumber), 0);
    DownloadJob job = {};
    job.device = &device;
    job.milliseconds = linux_milliseconds;
    job.imageSize = image.size();
    job.imageData = image.data();
    job.blockSize = dfu_block_size(&device);
    job.blockCount = (u32)((image.size() + job.blockSize - 1) / job.blockSize);
    auto start = std::chrono::steady_clock::now();
    dfu_download_job(nullptr, &job);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // As the flow does: only a whole download gets the finish request.
    if (job.failure == DownloadFailure_None) dfu_request_finish_update(&device);
    libusb_release_interface(device.handle, device.interfaceNumber);
    libusb_close(device.handle);
    libusb_unref_device(device.device);
    libusb_exit(nullptr);
    char summary[200];
    snprintf(summary, sizeof(summary), "done=%u success=%u blocks=%u last=%u failure=%u end=%u seconds=%.3f\n", job.done,
             job.success, job.blockCount, job.currentBlock, job.failure, job.failedAtEnd, seconds);
    report(summary + flushed_log());
}

struct DownloadRun {
    int status;
    std::string output, report;
    std::vector<std::string> trace;
    std::vector<uint8_t> received, image;
};

DownloadRun run_download(std::vector<std::string> options, std::vector<std::string> env = {}) {
    TempDir dir;
    DownloadRun r;
    r.image = random_bytes(262144, 7);
    r.image[0] = 0x7B, r.image[1] = 0x8A, r.image[2] = 0xFF, r.image[3] = 0x00;
    write_bytes(dir.path("image"), r.image);
    options.insert(options.end(), {"--dfu-mode", "--trace", dir.path("trace"), "--received", dir.path("received")});
    env.push_back("KR2_IMAGE=" + dir.path("image"));
    env.push_back("KR2_REPORT=" + dir.path("report"));
    EmulatorRun run = emulator_run_test(options, "DownloadOnBus.Job", env);
    r.status = run.status;
    r.output = run.output;
    r.report = read_text(dir.path("report"));
    r.trace = read_lines(dir.path("trace"));
    r.received = read_bytes(dir.path("received"));
    return r;
}

std::vector<std::string> dnload_lines(const std::vector<std::string>& trace) {
    std::vector<std::string> lines;
    for (const std::string& l : trace)
        if (l.rfind("DNLOAD ", 0) == 0) lines.push_back(l);
    return lines;
}

size_t count_in(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Download, BlocksOf1024ThenZeroLengthBlockZero) {
    DownloadRun r = run_download({});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=1 blocks=256 last=255", 0), 0u) << r.report;
    std::vector<std::string> blocks = dnload_lines(r.trace);
    ASSERT_EQ(blocks.size(), 257u);
    for (u32 i = 0; i < 256; ++i) EXPECT_EQ(blocks[i], "DNLOAD block=" + std::to_string(i) + " length=1024");
    EXPECT_EQ(blocks[256], "DNLOAD block=0 length=0");
    EXPECT_EQ(r.received, r.image);
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 1u);
    EXPECT_EQ(r.report.find("--ERROR---"), std::string::npos) << r.report;
}

TEST(Download, BlocksOf1000EndWithA144ByteBlock) {
    DownloadRun r = run_download({"--transfer-size", "1000"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=1 blocks=263 last=262", 0), 0u) << r.report;
    std::vector<std::string> blocks = dnload_lines(r.trace);
    ASSERT_EQ(blocks.size(), 264u);
    EXPECT_EQ(blocks[261], "DNLOAD block=261 length=1000");
    EXPECT_EQ(blocks[262], "DNLOAD block=262 length=144");
    EXPECT_EQ(blocks[263], "DNLOAD block=0 length=0");
    EXPECT_EQ(r.received, r.image);
}

TEST(Download, BusyStatusWaitsThePollTimeOutClearsAndResends) {
    DownloadRun r = run_download({"--status-error", "block=7,try=1,tries=1,status=5,state=4,poll=50"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=1", 0), 0u) << r.report;
    EXPECT_NE(r.report.find("--ERROR---::[GLOBAL]: Error in dowloading block 7 [1024 bytes]: Check Erased Error, in state "
                            "DFU Download Busy, try 1/20"),
              std::string::npos)
        << r.report;
    EXPECT_EQ(count_in(r.report, "Error in dowloading"), 1u);
    // block 7, its failed status, the clear, then block 7 again
    std::vector<std::string> after;
    for (size_t i = 0; i < r.trace.size(); ++i)
        if (r.trace[i] == "DNLOAD block=7 length=1024") after.push_back(r.trace[i + 1] + " | " + r.trace[i + 2]);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0].find("GETSTATUS status=5 state=4 poll=50"), std::string::npos) << after[0];
    EXPECT_NE(after[0].find("CLRSTATUS"), std::string::npos) << after[0];
    EXPECT_EQ(r.received, r.image);
}

TEST(Download, PollTimeOutIsWaited) {
    DownloadRun slow = run_download({"--status-error", "block=3,try=1,tries=4,status=5,state=4,poll=250"});
    ASSERT_EQ(slow.status, 0) << slow.output;
    double seconds = atof(slow.report.substr(slow.report.find("seconds=") + 8).c_str());
    EXPECT_GE(seconds, 1.0) << slow.report;  // four waits of 250 ms can only make it longer
    EXPECT_EQ(slow.received, slow.image);
}

TEST(Download, FailingGetStatusIsATransferErrorRetriedWithoutWaiting) {
    // Try 1 of block 2 answers a poll time-out of 2 s, which is waited. The GETSTATUS of try 2
    // fails on the wire, so there is no poll time-out to wait: try 3 follows at once (keeping
    // the one answered before would wait another 2 s). The same run without the failing
    // GETSTATUS is the yardstick.
    std::vector<std::string> polled = {"--status-error", "block=2,try=1,tries=1,status=5,state=4,poll=2000"};
    std::vector<std::string> failing = polled;
    failing.insert(failing.end(), {"--getstatus-fail", "block=2,try=2,tries=1,mode=stall"});
    DownloadRun base = run_download(polled);
    DownloadRun r = run_download(failing);
    ASSERT_EQ(base.status, 0) << base.output;
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=1", 0), 0u) << r.report;
    EXPECT_NE(r.report.find("Error in dowloading block 2 [1024 bytes]: Check Erased Error, in state DFU Download Busy, try 1/20"),
              std::string::npos)
        << r.report;
    // A GETSTATUS that failed on the wire is no answer of the device: no status or state is
    // made up for it.
    EXPECT_NE(r.report.find("Error in dowloading block 2 [1024 bytes]: GETSTATUS failed on the wire (LIBUSB_ERROR_PIPE), "
                            "try 2/20"),
              std::string::npos)
        << r.report;
    EXPECT_EQ(r.report.find("Unknown Error"), std::string::npos) << r.report;
    EXPECT_EQ(count_lines(r.trace, "DNLOAD block=2 "), 3u);
    EXPECT_EQ(r.received, r.image);
    auto seconds = [](const DownloadRun& run) { return atof(run.report.substr(run.report.find("seconds=") + 8).c_str()); };
    EXPECT_GE(seconds(r), 2.0) << r.report;
    EXPECT_LT(seconds(r), seconds(base) + 1.5) << "waited after the failed GETSTATUS\n" << r.report << base.report;
}

TEST(Download, OkOnTheTwentiethTrySucceeds) {
    DownloadRun r = run_download({"--status-error", "block=3,try=1,tries=19"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=1", 0), 0u) << r.report;
    EXPECT_EQ(count_in(r.report, "Error in dowloading block 3"), 19u);
    EXPECT_NE(r.report.find("Write Error, in state DFU Error, try 19/20"), std::string::npos) << r.report;
    EXPECT_EQ(r.received, r.image);
}

// A block refused for good: twenty tries, then DFU_ABORT. The closing zero-length block
// would tell the device a partial image is whole, so it is never sent, and neither is the
// finish request.
TEST(Download, NeverOkGivesTwentyLinesThenAbortNotTheClosingBlock) {
    DownloadRun r = run_download({"--status-error", "block=3,try=1,tries=0"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=0 blocks=256 last=3 failure=1 end=0", 0), 0u) << r.report;
    EXPECT_EQ(count_in(r.report, "Error in dowloading block 3"), 20u);
    EXPECT_NE(r.report.find("try 20/20"), std::string::npos);
    EXPECT_EQ(r.report.find("try 21/20"), std::string::npos);
    EXPECT_NE(r.report.find("--ERROR---::[GLOBAL]: Too many unhandled errors!"), std::string::npos) << r.report;
    std::vector<std::string> blocks = dnload_lines(r.trace);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back(), "DNLOAD block=3 length=1024");
    EXPECT_EQ(count_lines(r.trace, "DNLOAD block=4 "), 0u);  // the remaining blocks are not sent
    EXPECT_EQ(count_lines(r.trace, "DNLOAD block=0 length=0"), 0u);
    EXPECT_EQ(count_lines(r.trace, "ABORT"), 1u);
    EXPECT_EQ(count_lines(r.trace, "FINISH_UPDATE"), 0u);
}

TEST(Download, FailingZeroLengthBlockCannotCompleteTheDownload) {
    DownloadRun r = run_download({"--status-error", "block=end,try=1,tries=0"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=0 blocks=256 last=255 failure=1 end=1", 0), 0u) << r.report;
    EXPECT_NE(r.report.find("--ERROR---::[GLOBAL]: Can't complete the download!"), std::string::npos) << r.report;
    EXPECT_EQ(r.report.find("Too many unhandled errors!"), std::string::npos);
    EXPECT_EQ(count_lines(r.trace, "ABORT"), 1u);
}

// Two transfers in a row that time out end the download at once: the DNLOAD that got no
// answer (logged as a failed try with its libusb error, not as an answer of the device) and
// the CLRSTATUS after it. No further request is sent.
TEST(Download, DeviceThatStopsAnsweringEndsAfterTwoTimeOuts) {
    // A shortened request time-out keeps the test quick; the bound is the same mechanism.
    DownloadRun r = run_download({"--hang-at", "5"}, {"KR2_TIMEOUT_MS=200"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=0 blocks=256 last=5 failure=2 end=0", 0), 0u) << r.report;
    EXPECT_EQ(count_in(r.report, "Error in dowloading"), 1u) << r.report;
    EXPECT_NE(r.report.find("DNLOAD failed on the wire (LIBUSB_ERROR_TIMEOUT), try 1/20"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("--ERROR---::[GLOBAL]: The device stopped answering at block 5"), std::string::npos)
        << r.report;
    EXPECT_EQ(count_lines(r.trace, "DNLOAD block=5 "), 1u);
    EXPECT_EQ(count_lines(r.trace, "REQUEST "), 1u) << "only the CLRSTATUS after the silent block";
    EXPECT_EQ(count_lines(r.trace, "DNLOAD block=0 length=0"), 0u);
    double seconds = atof(r.report.substr(r.report.find("seconds=") + 8).c_str());
    EXPECT_LT(seconds, 10 * 0.2) << "two time-outs, not twenty tries of them";
}

// The cable pulled during a block: the download ends at once and the device that is gone gets
// no further request (the emulator traces every request to a gone device as GONE).
TEST(Download, DeviceThatLeavesTheBusEndsAtOnce) {
    DownloadRun r = run_download({"--disconnect-at", "10"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.report.rfind("done=1 success=0 blocks=256 last=10 failure=3 end=0", 0), 0u) << r.report;
    EXPECT_NE(r.report.find("--ERROR---::[GLOBAL]: The device left the bus at block 10"), std::string::npos) << r.report;
    EXPECT_EQ(count_in(r.report, "Error in dowloading"), 0u) << r.report;
    EXPECT_EQ(count_lines(r.trace, "GONE"), 0u);
    EXPECT_EQ(count_lines(r.trace, "DNLOAD block=0 length=0"), 0u);
    EXPECT_EQ(count_lines(r.trace, "  -> disconnect at block 10 (injected)"), 1u);
}

}  // namespace
