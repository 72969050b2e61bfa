// dfu_download: a 262144-byte update through the emulated KR2 in update mode, our download
// engine against dfu-util -D on the same emulated device, in the same run. Both are timed as
// whole runs under kr2-emulator (start, enumerate, claim, every block, exit), so the
// emulator's own start-up is in both figures. The two alternate run by run; the ratio is the
// median of the per-run ratios.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platforms/src/linux_platform_api.h"
#include "src/kr2_dfu.h"
#include "tarnel/src/halvo_log.h"

namespace {

// The child: find the update-mode KR2, claim it and send the image with our engine.
int run_ours(const char* imagePath) {
    create_logger();
    std::ifstream in(imagePath, std::ios::binary);
    std::vector<u8> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (libusb_init(nullptr) != 0) return 2;
    DfuDevice device = {};
    if (!find_dfu_device(&device)) return 3;
    if (libusb_open(device.device, &device.handle) != 0) return 4;
    libusb_set_auto_detach_kernel_driver(device.handle, 1);
    if (libusb_claim_interface(device.handle, device.interfaceNumber) != 0) return 5;
    DownloadJob job = {};
    job.device = &device;
    job.milliseconds = linux_milliseconds;
    job.imageSize = image.size();
    job.imageData = image.data();
    job.blockCount = (u32)((image.size() + device.transferSize - 1) / device.transferSize);
    dfu_download_job(nullptr, &job);
    libusb_release_interface(device.handle, device.interfaceNumber);
    libusb_close(device.handle);
    libusb_unref_device(device.device);
    libusb_exit(nullptr);
    log_flush(g_log, true);
    return job.success ? 0 : 6;
}

double run_seconds(const std::vector<std::string>& argv) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_dfu_download: %s failed (status %d)\n", argv.back().c_str(), status);
        return -1.0;
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return run_ours(argv[2]);

    std::string emulator = std::string(KR2_BINARY_DIR) + "/kr2-emulator";
    std::string self = argv[0];
    char dirTemplate[] = "/tmp/kr2-bench-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    std::string image = dir + "/kr2_upgrade_bench.bin";
    {
        std::mt19937 random(3);
        std::vector<char> bytes(262144);
        for (char& b : bytes) b = (char)random();
        bytes[0] = 0x7B, bytes[1] = (char)0x8A, bytes[2] = (char)0xFF, bytes[3] = 0;
        std::ofstream(image, std::ios::binary).write(bytes.data(), bytes.size());
    }
    const int runs = 9;
    std::vector<double> ours, peer, ratios;
    for (int i = 0; i < runs; ++i) {
        // Which one goes first alternates, so neither always meets a machine the other warmed.
        std::vector<std::string> oursArgs = {emulator, "--dfu-mode", "--", self, "--child", image};
        std::vector<std::string> peerArgs = {emulator, "--dfu-mode", "--", "dfu-util", "-d", "7c3b:0002", "-D", image};
        double a = i % 2 ? -1 : run_seconds(oursArgs);
        double b = run_seconds(peerArgs);
        if (i % 2) a = run_seconds(oursArgs);
        if (a < 0 || b < 0) return 1;
        ours.push_back(a * 1000.0);
        peer.push_back(b * 1000.0);
        ratios.push_back(a / b);
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0) return 1;
    BenchSpread spread = bench_spread(ratios);
    bench_record("dfu_download", median(ours), median(peer), "dfu-util -D", "ms", &spread);
    return 0;
}
