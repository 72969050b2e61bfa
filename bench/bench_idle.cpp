// idle_cpu and idle_rss: the running program with no input, against an idle `zenity --info`
// window in the same run and on the same X server. Both are started, left to settle, then
// their CPU time (utime + stime from /proc) is taken over 10 s and their resident memory at
// the end. CPU is reported in % of one core, memory in KiB. The benchmark runs itself again
// under scripts/with-xvfb, so both programs share a private X server.
//
// The program runs on an emulated KR2 (kr2-emulator) and idles on the found screen, which is
// where a user leaves it: its presence test opens the device every 0.3 s. Only the program's
// own process is measured, not the emulator's.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace {

const int SETTLE_SECONDS = 3;
const int MEASURE_SECONDS = 10;

pid_t spawn(const char* path, char* const argv[], const std::string& dataHome) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        FILE* out = freopen("/dev/null", "w", stdout);
        (void)out;
        dup2(fileno(stdout), 2);
        execvp(path, argv);
        _exit(127);
    }
    return pid;
}

// utime + stime in clock ticks, or -1 when the process is gone.
long long cpu_ticks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return -1;
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

long long rss_kib(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// The child of parent whose command name is name (0 when there is none yet).
pid_t child_named(pid_t parent, const std::string& name) {
    std::string children;
    std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    std::getline(file, children);
    std::istringstream in(children);
    pid_t pid;
    while (in >> pid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == name) return pid;
    }
    return 0;
}

// True once the trace shows the program reading the device's strings: it has found the KR2.
bool device_found(const std::string& trace) {
    std::ifstream file(trace);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 20, "GET_DESCRIPTOR type=") == 0) return true;
    }
    return false;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Always on a private server, so the figures do not depend on the desktop it runs from.
    if (!getenv("KR2_BENCH_IDLE_XVFB")) {
        setenv("KR2_BENCH_IDLE_XVFB", "1", 1);
        std::string script = std::string(KR2_SOURCE_DIR) + "/scripts/with-xvfb";
        std::string self = std::string("/proc/self/exe");
        char resolved[4096];
        ssize_t n = readlink(self.c_str(), resolved, sizeof(resolved) - 1);
        if (n <= 0) return 1;
        resolved[n] = 0;
        std::vector<char*> args = {(char*)script.c_str(), resolved};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(script.c_str(), args.data());
        perror("bench_idle: with-xvfb");
        return 1;
    }
    std::string program = std::string(KR2_BINARY_DIR) + "/kr2-corvane";
    std::string emulator = std::string(KR2_BINARY_DIR) + "/kr2-emulator";
    if (access(program.c_str(), X_OK) != 0 || access(emulator.c_str(), X_OK) != 0) {
        fprintf(stderr, "bench_idle: %s and %s must be built\n", program.c_str(), emulator.c_str());
        return 1;
    }
    char dataHome[] = "/tmp/kr2-bench-idle-XXXXXX";
    if (!mkdtemp(dataHome)) return 1;
    std::string trace = std::string(dataHome) + "/trace.txt";

    char* emulatorArgs[] = {(char*)emulator.c_str(), (char*)"--trace", (char*)trace.c_str(), (char*)"--",
                            (char*)program.c_str(), nullptr};
    char* zenityArgs[] = {(char*)"zenity", (char*)"--info", (char*)"--text=idle", nullptr};
    pid_t bus = spawn(emulator.c_str(), emulatorArgs, dataHome);
    pid_t peer = spawn("zenity", zenityArgs, dataHome);
    pid_t ours = 0;
    for (int i = 0; i < 200 && alive(bus) && !(ours && device_found(trace)); ++i) {
        if (!ours) ours = child_named(bus, "kr2-corvane");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ours || !device_found(trace)) {
        fprintf(stderr, "bench_idle: kr2-corvane did not find the emulated KR2\n");
        stop(bus);
        stop(peer);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
    if (!alive(bus) || !alive(peer)) {
        fprintf(stderr, "bench_idle: %s did not keep running\n", alive(bus) ? "zenity" : "kr2-corvane");
        stop(bus);
        stop(peer);
        return 1;
    }

    auto start = std::chrono::steady_clock::now();
    long long oursStart = cpu_ticks(ours), peerStart = cpu_ticks(peer);
    std::this_thread::sleep_for(std::chrono::seconds(MEASURE_SECONDS));
    long long oursEnd = cpu_ticks(ours), peerEnd = cpu_ticks(peer);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long oursRss = rss_kib(ours), peerRss = rss_kib(peer);
    stop(bus);  // the emulator passes SIGTERM on to the program
    stop(peer);
    std::string cleanup = std::string("rm -rf ") + dataHome;
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "bench_idle: could not remove %s\n", dataHome);

    if (oursStart < 0 || oursEnd < 0 || peerStart < 0 || peerEnd < 0 || oursRss < 0 || peerRss < 0) {
        fprintf(stderr, "bench_idle: a process ended during the measurement\n");
        return 1;
    }
    double ticks = (double)sysconf(_SC_CLK_TCK);
    double oursCpu = 100.0 * (double)(oursEnd - oursStart) / ticks / seconds;
    double peerCpu = 100.0 * (double)(peerEnd - peerStart) / ticks / seconds;
    bench_record("idle_cpu", oursCpu, peerCpu, "zenity --info", "%");
    bench_record("idle_rss", (double)oursRss, (double)peerRss, "zenity --info", "KiB");
    printf("idle_cpu goal: below 1 %% of one core (%s); idle_rss goal: at most 0.85 of zenity's (%s)\n",
           oursCpu < 1.0 ? "met" : "NOT met", (double)oursRss <= 0.85 * (double)peerRss ? "met" : "NOT met");
    return 0;
}
