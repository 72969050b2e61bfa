// kr2-emulator entry: puts itself under umockdev's preload, builds the emulated bus, runs the
// command on it and exits with the command's status.
//
// The emulator must itself run under libumockdev-preload: only then do the uevents it sends
// when the KR2 leaves or comes back reach the command's libusb. So the first start re-executes
// itself with LD_PRELOAD set; the command inherits the preload and UMOCKDEV_DIR.
//
// A command built with AddressSanitizer would refuse to start with the preload ahead of the ASan
// runtime; the emulator adds verify_asan_link_order=0 to the command's ASAN_OPTIONS, which is
// harmless for other programs.
//
// Clean-up: the testbed directory (/tmp/umockdev.*) is removed on every exit this process
// controls, including SIGINT, SIGTERM and SIGHUP, which are passed on to the command first. The
// command gets SIGTERM should the emulator die without cleaning up.
#include "kr2_emulator.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr const char* PRELOAD_LIBRARY = "libumockdev-preload.so.0";
constexpr const char* PRELOADED_MARK = "KR2_EMULATOR_PRELOADED";

struct Run {
    GMainLoop* loop = nullptr;
    pid_t child = -1;
    int exitStatus = 1;
    int signalsSeen = 0;
};

int reexec_under_preload(char** argv) {
    const char* existing = getenv("LD_PRELOAD");
    std::string preload = PRELOAD_LIBRARY;
    if (existing && *existing) preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(PRELOADED_MARK, "1", 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "kr2-emulator: cannot re-execute itself: %s\n", strerror(errno));
    return 1;
}

// The command's environment: ours, less the re-exec mark, with ASan told to accept the preload.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    bool hasAsan = false;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind(std::string(PRELOADED_MARK) + "=", 0) == 0) continue;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            hasAsan = true;
            if (entry.size() > strlen("ASAN_OPTIONS=")) entry += ":";
            entry += "verify_asan_link_order=0";
        }
        env.push_back(entry);
    }
    if (!hasAsan) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return env;
}

void on_child_exit(GPid, gint status, gpointer data) {
    Run* run = static_cast<Run*>(data);
    if (WIFEXITED(status)) run->exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run->exitStatus = 128 + WTERMSIG(status);
    run->child = -1;
    g_main_loop_quit(run->loop);
}

struct SignalForward {
    Run* run;
    int signal;
};

// SIGUSR1: pull the cable, or plug it back in.
gboolean on_cable_signal(gpointer data) {
    kr2emu::bus_toggle_cable(static_cast<kr2emu::Bus*>(data));
    return G_SOURCE_CONTINUE;
}

// SIGUSR2: the udev rule is in place now; the device nodes open.
gboolean on_grant_signal(gpointer data) {
    kr2emu::bus_grant_access(static_cast<kr2emu::Bus*>(data));
    return G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer data) {
    auto* forward = static_cast<SignalForward*>(data);
    Run* run = forward->run;
    if (run->child > 0) kill(run->child, ++run->signalsSeen > 1 ? SIGKILL : forward->signal);
    return G_SOURCE_CONTINUE;
}

// Root opens any device node whatever its mode, so with --deny-access a root emulator runs the
// command as an ordinary user. Returns false (and the reason) when that user cannot be taken.
struct RunAs {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool run_as_for(const kr2emu::Options& options, RunAs* out, std::string* error) {
    if (!options.denyAccess || geteuid() != 0) return true;
    struct passwd* user = getpwnam(options.denyAccessUser.c_str());
    if (!user) {
        *error = "no user " + options.denyAccessUser + " to run the command as";
        return false;
    }
    out->change = true;
    out->uid = user->pw_uid;
    out->gid = user->pw_gid;
    return true;
}

pid_t spawn(const std::vector<std::string>& command, const RunAs& runAs) {
    std::vector<std::string> env = child_environment();
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // In a user namespace that maps only root, the change fails: say so rather than run
        // the command with access after all.
        if (runAs.change && (setgroups(0, nullptr) != 0 || setgid(runAs.gid) != 0 || setuid(runAs.uid) != 0)) {
            fprintf(stderr, "kr2-emulator: cannot run the command as uid %u: %s\n", (unsigned)runAs.uid,
                    strerror(errno));
            _exit(127);
        }
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // after the change of user, which clears it
        if (getppid() != parent) _exit(1);
        execvpe(argv[0], argv.data(), envp.data());
        fprintf(stderr, "kr2-emulator: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    kr2emu::Options options;
    std::string error;
    bool wantsHelp = false;
    if (!kr2emu::parse_options(argc - 1, argv + 1, &options, &error, &wantsHelp)) {
        fprintf(stderr, "kr2-emulator: %s\n%s", error.c_str(), kr2emu::usage_text());
        return 2;
    }
    if (wantsHelp) {
        fputs(kr2emu::usage_text(), stdout);
        return 0;
    }
    if (!getenv(PRELOADED_MARK)) return reexec_under_preload(argv);
    if (!dlopen(PRELOAD_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
        fprintf(stderr, "kr2-emulator: %s did not load (is umockdev installed?)\n", PRELOAD_LIBRARY);
        return 1;
    }

    RunAs runAs;
    if (!run_as_for(options, &runAs, &error)) {
        fprintf(stderr, "kr2-emulator: %s\n", error.c_str());
        return 1;
    }
    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    kr2emu::Bus* bus = kr2emu::bus_start(&options, &error);
    if (!bus) {
        fprintf(stderr, "kr2-emulator: %s\n", error.c_str());
        return 1;
    }
    SignalForward forwards[] = {{&run, SIGINT}, {&run, SIGTERM}, {&run, SIGHUP}};
    for (SignalForward& forward : forwards) g_unix_signal_add(forward.signal, on_signal, &forward);
    g_unix_signal_add(SIGUSR1, on_cable_signal, bus);
    g_unix_signal_add(SIGUSR2, on_grant_signal, bus);

    run.child = spawn(options.command, runAs);
    if (run.child < 0) {
        fprintf(stderr, "kr2-emulator: fork failed: %s\n", strerror(errno));
        kr2emu::bus_stop(bus);
        return 1;
    }
    g_child_watch_add(run.child, on_child_exit, &run);
    g_main_loop_run(run.loop);

    kr2emu::bus_stop(bus);
    g_main_loop_unref(run.loop);
    return run.exitStatus;
}
