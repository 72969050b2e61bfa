// Running code on the emulated KR2 (build/kr2-emulator) from GoogleTest device tests.
//
// The emulated bus exists only inside a process that kr2-emulator starts, so a device test
// runs its libusb part in a child:
//
//   1. A whole program on the bus (dfu-util, the real binary):
//        EmulatorRun run = emulator_run({"--dfu-mode", "--received", out}, {"dfu-util", "-D", image});
//        EXPECT_EQ(run.status, 0) << run.output;
//      runs `kr2-emulator --dfu-mode --received OUT -- dfu-util -D IMAGE`.
//
//   2. A test body that talks to the device itself runs in a second copy of the test binary:
//        KR2_EMULATED_TEST(DiscoveryOnBus, FindsTheKr2) {   // skipped unless under the emulator
//            libusb_init(nullptr); ... gtest assertions ...
//        }
//        TEST(Discovery, FindsTheKr2) {
//            EmulatorRun run = emulator_run_test({"--trace", dir.path("trace")}, "DiscoveryOnBus.FindsTheKr2");
//            EXPECT_EQ(run.status, 0) << run.output;   // the child's failures make it non-zero
//        }
//      which runs `kr2-emulator --trace T -- <this test binary> --gtest_filter=DiscoveryOnBus.FindsTheKr2`
//      with KR2_UNDER_EMULATOR=1 (plus any extra environment given, e.g. the name of a case from
//      a table). Pass data to the child through files in a TempDir or through that environment.
//
// The emulator's path comes from the compile definition KR2_EMULATOR (tests/device/CMakeLists.txt).
// Every run has a time limit; a run that exceeds it is stopped (SIGTERM, which the emulator
// passes on to its command, then SIGKILL) and reported with status -1.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef KR2_EMULATOR
#error "KR2_EMULATOR must name the kr2-emulator executable"
#endif

constexpr const char* KR2_UNDER_EMULATOR_ENV = "KR2_UNDER_EMULATOR";

inline bool running_under_emulator() { return getenv(KR2_UNDER_EMULATOR_ENV) != nullptr; }

// A GoogleTest test that only runs inside a child started by emulator_run_test.
#define KR2_EMULATED_TEST(suite, name)                                                    \
    class suite##_##name##_Body {                                                         \
       public:                                                                            \
        static void run();                                                                \
    };                                                                                    \
    TEST(suite, name) {                                                                   \
        if (!running_under_emulator()) GTEST_SKIP() << "runs under kr2-emulator only";    \
        suite##_##name##_Body::run();                                                     \
    }                                                                                     \
    void suite##_##name##_Body::run()

// A fresh directory under /tmp, removed with everything in it when the object goes.
struct TempDir {
    std::string dir;
    TempDir() {
        char pattern[] = "/tmp/kr2-device-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

struct EmulatorRun {
    int status = -1;          // the command's exit status; -1 when the run was stopped or failed to start
    std::string output;       // standard output and standard error of the emulator and its command
    double cpuSeconds = 0.0;  // processor time of the emulator and its command together
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines of a trace file that begin with `prefix`.
inline size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t count = 0;
    for (const std::string& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// Reproducible pseudo-random bytes, e.g. an image to download.
inline std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
    return bytes;
}

// Full path of a program on PATH, or empty.
inline std::string find_program(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs `kr2-emulator OPTIONS -- COMMAND` with `extraEnv` ("NAME=value") added to the environment
// and the variables named in `unsetEnv` removed from it.
inline EmulatorRun emulator_run(const std::vector<std::string>& options, const std::vector<std::string>& command,
                                const std::vector<std::string>& extraEnv = {}, int timeLimitSeconds = 120,
                                const std::vector<std::string>& unsetEnv = {}) {
    EmulatorRun run;
    char outputPattern[] = "/tmp/kr2-emulator-output-XXXXXX";
    int outputFd = mkstemp(outputPattern);
    if (outputFd < 0) {
        run.output = "cannot create the output file";
        return run;
    }
    std::vector<std::string> args = {KR2_EMULATOR};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = extraEnv;  // copied before fork: the child may only exec
    std::vector<std::string> unset = unsetEnv;

    pid_t pid = fork();
    if (pid == 0) {
        dup2(outputFd, 1);
        dup2(outputFd, 2);
        for (std::string& name : unset) unsetenv(name.c_str());
        for (std::string& e : env) putenv(e.data());
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outputFd);
    if (pid < 0) {
        unlink(outputPattern);
        run.output = "fork failed";
        return run;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
    int status = 0;
    bool stopped = false;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (!stopped && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGTERM);
            stopped = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        } else if (stopped && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.output = read_text(outputPattern);
    unlink(outputPattern);
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (stopped) {
        run.output += "\n[stopped after the time limit of " + std::to_string(timeLimitSeconds) + " s]\n";
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// Path of the running test binary (read before the emulator's preload could redirect /proc).
inline std::string this_executable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// Runs the KR2_EMULATED_TEST `testName` ("Suite.Name") of this binary under the emulator. The
// child must run and pass exactly that test: a run that passed nothing (a misspelt name, a
// skip) is reported with status -2, so a child that did no work cannot pass for one that did.
inline EmulatorRun emulator_run_test(const std::vector<std::string>& options, const std::string& testName,
                                     std::vector<std::string> extraEnv = {}, int timeLimitSeconds = 120) {
    extraEnv.push_back(std::string(KR2_UNDER_EMULATOR_ENV) + "=1");
    // The parent's sharding or report file must not apply to the child.
    const std::vector<std::string> unset = {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                                            "GTEST_SHARD_STATUS_FILE", "XML_OUTPUT_FILE"};
    EmulatorRun run = emulator_run(options, {this_executable(), "--gtest_filter=" + testName}, extraEnv,
                                   timeLimitSeconds, unset);
    bool ranOne = run.output.find("[  PASSED  ] 1 test.") != std::string::npos &&
                  run.output.find("[  SKIPPED ]") == std::string::npos;
    if (run.status == 0 && !ranOne) {
        run.status = -2;
        run.output += "\n[the child did not run and pass " + testName + "]\n";
    }
    return run;
}
