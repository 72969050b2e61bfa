// Whole updates on the command line (`kr2-corvane --update FILE --yes`) under the emulator, and
// the promises every such run must keep, read from its exit status, its output, the
// emulator's trace and what the KR2 received:
//   - exit 0 or "Update successful" only with the whole image taken and equal to the file;
//   - "Update successful" never beside a failing exit status;
//   - no zero-length block but one that closes a whole image;
//   - no finish-update request (0xF3) unless a whole image was taken since the last ABORT;
//   - no request hurried into a device that asked for a poll time-out;
//   - with two KR2s, no request to the one not named;
//   - an end within the bound;
//   - after a run cut short by a signal, the next run updates the KR2.
//
// One emulator runs a small shell script that starts the program once, or twice when the
// first run is cut short (a signal at a given block, or standard error piped into `head`),
// so the KR2 keeps its state from one run to the next as a real one would.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "device/emulator_harness.h"

#ifndef KR2_CORVANE
#error "KR2_CORVANE must name the kr2-corvane executable"
#endif

namespace update_runs {

constexpr int DEFAULT_BOUND_SECONDS = 90;

struct UpdatePlan {
    std::vector<std::string> emulatorOptions;
    std::vector<std::string> programArgs;  // after --update FILE --yes, e.g. --device 1:3
    int target = 0;                        // the KR2 the update is meant for: 0, or 1 (the second one)
    int signal = 0;                        // cut the first run short with this signal...
    uint32_t signalBlock = 0;              // ...once the DNLOAD of this block has gone out
    bool pipeIntoHead = false;             // the first run's output into `head -c 180`, gone by 40 %
    int boundSeconds = DEFAULT_BOUND_SECONDS;
};

struct RunOutcome {
    int status = -1;  // 124 (or 137) when `timeout` ended it at the bound
    double seconds = 0.0;
    std::string output;
    std::vector<std::string> trace;  // every trace line written during this run
    std::vector<uint8_t> received;   // what the target KR2 holds as its last download
};

struct PlanResult {
    EmulatorRun emulator;
    std::vector<RunOutcome> runs;
};

inline const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "INT";
        case SIGTERM: return "TERM";
        case SIGHUP: return "HUP";
        default: return "";
    }
}

// A valid upgrade image named kr2_upgrade_*.bin in dir; its path.
inline std::string write_image(const TempDir& dir, uint32_t seed, std::vector<uint8_t>* bytes) {
    *bytes = random_bytes(262144, seed);
    (*bytes)[0] = 0x7B, (*bytes)[1] = 0x8A, (*bytes)[2] = 0xFF, (*bytes)[3] = 0x00;
    std::string path = dir.path("kr2_upgrade_run.bin");
    write_bytes(path, *bytes);
    return path;
}

inline const char* RUN_SCRIPT = R"SH(
d="$KR2_RUN_DIR"
one() {
    n=$1
    wc -l < "$d/trace" > "$d/trace-start.$n"
    s=$(date +%s%N)
    if [ -n "$KR2_PIPE" ] && [ "$n" = 1 ]; then
        { timeout -k 10 "$KR2_BOUND" "$KR2_PROGRAM" --update "$KR2_IMAGE" --yes $KR2_ARGS 2>&1
          echo $? > "$d/status.$n"; } | head -c 180 > "$d/output.$n"
    else
        timeout -k 10 "$KR2_BOUND" "$KR2_PROGRAM" --update "$KR2_IMAGE" --yes $KR2_ARGS > "$d/output.$n" 2>&1 &
        pid=$!
        if [ -n "$KR2_SIGNAL" ] && [ "$n" = 1 ]; then
            while kill -0 $pid 2>/dev/null &&
                  ! grep -q "^$KR2_PREFIX""DNLOAD block=$KR2_SIGNAL_BLOCK length=[1-9]" "$d/trace"; do
                sleep 0.01
            done
            kill -s "$KR2_SIGNAL" $pid 2>/dev/null
        fi
        wait $pid
        echo $? > "$d/status.$n"
    fi
    e=$(date +%s%N)
    echo $(( (e - s) / 1000000 )) > "$d/ms.$n"
    [ -f "$d/$KR2_RECEIVED" ] && cp "$d/$KR2_RECEIVED" "$d/received.run$n"
    true
}
one 1
if [ -n "$KR2_SIGNAL$KR2_PIPE" ]; then
    # A signal that lands after the download (the program outran it) ends the program at once,
    # maybe while the KR2 restarts: the next run starts once it is on the bus again, as a
    # person's next try would.
    i=0
    while [ $i -lt 100 ]; do
        last=$(grep -E "^$KR2_PREFIX(ARRIVE |LEAVE |FINISH_UPDATE$)" "$d/trace" | tail -n 1)
        case "$last" in "$KR2_PREFIX"ARRIVE* | "") break ;; esac
        sleep 0.1
        i=$((i + 1))
    done
    one 2
fi
)SH";

inline PlanResult run_plan(const TempDir& dir, const std::string& image, const UpdatePlan& plan) {
    PlanResult result;
    std::vector<std::string> options = plan.emulatorOptions;
    options.insert(options.end(), {"--trace", dir.path("trace"), "--received", dir.path("received")});
    std::string args;
    for (const std::string& a : plan.programArgs) args += (args.empty() ? "" : " ") + a;
    std::vector<std::string> env = {
        "KR2_RUN_DIR=" + dir.dir,
        "KR2_PROGRAM=" + std::string(KR2_CORVANE),
        "KR2_IMAGE=" + image,
        "KR2_ARGS=" + args,
        "KR2_BOUND=" + std::to_string(plan.boundSeconds),
        "KR2_SIGNAL=" + std::string(signal_name(plan.signal)),
        "KR2_SIGNAL_BLOCK=" + std::to_string(plan.signalBlock),
        "KR2_PREFIX=" + std::string(plan.target == 1 ? "#2 " : ""),
        "KR2_RECEIVED=" + std::string(plan.target == 1 ? "received.2" : "received"),
        std::string("KR2_PIPE=") + (plan.pipeIntoHead ? "1" : ""),
        // Its own single-instance name and data folder; no window.
        "XDG_RUNTIME_DIR=" + dir.dir,
        "KR2_CORVANE_LOCK_DIR=" + dir.dir,
        "XDG_DATA_HOME=" + dir.dir,
    };
    int runs = plan.signal || plan.pipeIntoHead ? 2 : 1;
    result.emulator = emulator_run(options, {"/bin/sh", "-c", RUN_SCRIPT}, env, runs * (plan.boundSeconds + 15) + 30,
                                   {"DISPLAY"});
    std::vector<std::string> trace = read_lines(dir.path("trace"));
    for (int n = 1; n <= runs; ++n) {
        std::string tag = std::to_string(n);
        std::string status = read_text(dir.path("status." + tag));
        if (status.empty()) break;  // the run never ended (the emulator was stopped)
        RunOutcome run;
        run.status = atoi(status.c_str());
        run.seconds = atof(read_text(dir.path("ms." + tag)).c_str()) / 1000.0;
        run.output = read_text(dir.path("output." + tag));
        size_t from = static_cast<size_t>(atol(read_text(dir.path("trace-start." + tag)).c_str()));
        std::string next = read_text(dir.path("trace-start." + std::to_string(n + 1)));
        size_t to = next.empty() ? trace.size() : static_cast<size_t>(atol(next.c_str()));
        for (size_t i = from; i < to && i < trace.size(); ++i) run.trace.push_back(trace[i]);
        // The last run's download is written when the emulator ends, even an unfinished one.
        run.received = read_bytes(dir.path(n == runs ? (plan.target == 1 ? "received.2" : "received")
                                                     : "received.run" + tag));
        result.runs.push_back(run);
    }
    return result;
}

// The trace lines of one KR2 (0: the first, 1: the second, whose lines start with "#2 ").
inline std::vector<std::string> lines_of(const std::vector<std::string>& trace, int device) {
    std::vector<std::string> lines;
    for (const std::string& line : trace) {
        bool second = line.rfind("#2 ", 0) == 0;
        if (second != (device == 1)) continue;
        lines.push_back(second ? line.substr(3) : line);
    }
    return lines;
}

inline bool starts(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The broken promises of one run, each as "invariant: detail"; empty when it kept them all.
inline std::vector<std::string> broken_promises(const RunOutcome& run, const std::vector<uint8_t>& image,
                                                const UpdatePlan& plan) {
    std::vector<std::string> broken;
    std::vector<std::string> lines = lines_of(run.trace, plan.target);
    bool whole = false;
    for (const std::string& line : lines) whole = whole || starts(line, "  -> image complete");
    bool successful = contains(run.output, "Update successful");
    if ((run.status == 0 || successful) && !(whole && run.received == image)) {
        broken.push_back("success without the whole image: exit " + std::to_string(run.status) +
                         (successful ? ", \"Update successful\"" : "") + ", " +
                         (whole ? "image complete" : "no whole image taken") + ", received " +
                         std::to_string(run.received.size()) + " bytes" +
                         (run.received == image ? " equal to the file" : " not the file"));
    }
    if (successful && run.status != 0) {
        broken.push_back("\"Update successful\" with exit status " + std::to_string(run.status));
    }
    // Trace breaks of one kind are reported once, with their count and the first of them.
    std::vector<std::pair<std::string, size_t>> traceBreaks;
    auto trace_break = [&](const std::string& kind, const std::string& first) {
        for (auto& [text, n] : traceBreaks) {
            if (text.rfind(kind + ":", 0) == 0) {
                ++n;
                return;
            }
        }
        traceBreaks.push_back({kind + ": " + first, 1});
    };
    bool takenSinceAbort = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
        // The closing block must close a whole image; one the device refused for its state, or
        // sent to a KR2 in normal mode, closes none. (A device that hangs or leaves on it is
        // the fault's doing: "(injected)".)
        if (starts(line, "DNLOAD ") && contains(line, " length=0") && !starts(next, "  -> image complete") &&
            !contains(next, "(injected)")) {
            trace_break("zero-length block after a partial image", line + " / " + next);
        }
        if (starts(line, "  -> image complete")) takenSinceAbort = true;
        if ((starts(line, "DNLOAD ") && !contains(line, " length=0")) || starts(line, "ABORT") || starts(line, "ARRIVE"))
            takenSinceAbort = false;
        if (starts(line, "FINISH_UPDATE") && !takenSinceAbort) {
            trace_break("FINISH_UPDATE without a whole image", line);
        }
        if (contains(line, "before its poll time-out")) {
            trace_break("request before the poll time-out the device asked for", line);
        }
    }
    for (const auto& [text, n] : traceBreaks) broken.push_back(text + (n > 1 ? " (" + std::to_string(n) + " times)" : ""));
    if (plan.emulatorOptions.end() !=
        std::find(plan.emulatorOptions.begin(), plan.emulatorOptions.end(), std::string("--two-devices"))) {
        size_t requests = 0;
        std::string first;
        for (const std::string& line : lines_of(run.trace, 1 - plan.target)) {
            for (const char* request : {"CLAIM", "ENTER_UPDATE", "DNLOAD", "ABORT", "CLRSTATUS", "FINISH_UPDATE"}) {
                if (!starts(line, request)) continue;
                if (requests++ == 0) first = line;
            }
        }
        if (requests > 0) {
            broken.push_back("requests to the KR2 not named: " + std::to_string(requests) + ", the first " + first);
        }
    }
    if (run.status == 124 || run.status == 137 || run.seconds > plan.boundSeconds + 1) {
        broken.push_back("no end within " + std::to_string(plan.boundSeconds) + " s (exit " +
                         std::to_string(run.status) + " after " + std::to_string(run.seconds) + " s)");
    }
    return broken;
}

// All broken promises of a plan's runs, the recovery after a cut-short run included.
inline std::vector<std::string> check_plan(const PlanResult& result, const std::vector<uint8_t>& image,
                                           const UpdatePlan& plan) {
    std::vector<std::string> broken;
    size_t expected = plan.signal || plan.pipeIntoHead ? 2 : 1;
    if (result.runs.size() < expected) {
        broken.push_back("no end within " + std::to_string(plan.boundSeconds) + " s: " +
                         std::to_string(result.runs.size()) + " of " + std::to_string(expected) + " runs ended");
    }
    for (size_t n = 0; n < result.runs.size(); ++n) {
        for (const std::string& b : broken_promises(result.runs[n], image, plan)) {
            broken.push_back("run " + std::to_string(n + 1) + ": " + b);
        }
    }
    if (expected == 2 && result.runs.size() == 2) {
        const RunOutcome& next = result.runs[1];
        bool whole = false;
        for (const std::string& line : lines_of(next.trace, plan.target)) whole = whole || starts(line, "  -> image complete");
        if (next.status != 0 || !whole || next.received != image) {
            broken.push_back("the run after the cut-short one did not update the KR2: exit " +
                             std::to_string(next.status) + (whole ? "" : ", no whole image taken"));
        }
    }
    return broken;
}

inline std::string describe(const PlanResult& result) {
    std::string text;
    for (size_t n = 0; n < result.runs.size(); ++n) {
        const RunOutcome& run = result.runs[n];
        text += "--- run " + std::to_string(n + 1) + ": exit " + std::to_string(run.status) + " after " +
                std::to_string(run.seconds) + " s\n" + run.output;
    }
    if (result.runs.empty()) text += result.emulator.output;
    return text;
}

}  // namespace update_runs
