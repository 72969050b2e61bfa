// Shared by the benchmarks: ratio records against a peer measured in the same run.
//
// Micro-benchmarks go through bench_paired: ours and every peer are timed in alternating
// batches within one process (the order reversed every other round, so neither side always
// runs first), on the same inputs, pinned to one core when the system allows. Each round gives
// a ratio per peer from batches run moments apart, so a slow phase of the machine (another
// program's build, a frequency change) stretches both sides of that ratio alike. The record
// carries the median of those per-round ratios and its spread (the quartiles).
//
// Batches are timed by the thread's CPU clock: a batch preempted halfway does not carry the
// wait into one side only.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Spread of a set of per-round ratios: the median with the first and third quartiles.
struct BenchSpread {
    double median;
    double low;   // first quartile
    double high;  // third quartile
    int count;
};

inline double bench_quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    double at = q * (double)(sorted.size() - 1);
    size_t i = (size_t)at;
    double f = at - (double)i;
    return i + 1 < sorted.size() ? sorted[i] * (1 - f) + sorted[i + 1] * f : sorted[i];
}

inline BenchSpread bench_spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return BenchSpread{bench_quantile(values, 0.5), bench_quantile(values, 0.25), bench_quantile(values, 0.75),
                       (int)values.size()};
}

// Half the distance between the quartiles, relative to the median.
inline double bench_relative_spread(const BenchSpread& s) {
    return s.median > 0 ? (s.high - s.low) / 2 / s.median : 0.0;
}

// Appends one record to $KR2_BENCH_RECORDS (one JSON object per line) and prints a row. With a
// spread the ratio is the median of per-round ratios (so not always ours / peer exactly) and
// the record also holds its quartiles and how many rounds it came from.
inline void bench_record(const std::string& name, double ours, double peer, const std::string& peerName,
                         const std::string& unit, const BenchSpread* spread = nullptr) {
    double ratio = spread ? spread->median : peer > 0 ? ours / peer : 0.0;
    std::printf("%-16s ours %12.3f %-3s  %-28s %12.3f %-3s  ratio %.3f", name.c_str(), ours, unit.c_str(),
                peerName.c_str(), peer, unit.c_str(), ratio);
    if (spread)
        std::printf("  spread +-%.1f %% (quartiles %.3f..%.3f, %d rounds)", 100 * bench_relative_spread(*spread),
                    spread->low, spread->high, spread->count);
    std::printf("\n");
    std::fflush(stdout);
    const char* path = std::getenv("KR2_BENCH_RECORDS");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "{\"name\": \"%s\", \"ours\": %.6g, \"peer\": %.6g, \"peer_name\": \"%s\", \"unit\": \"%s\", "
                        "\"ratio\": %.6g",
                     name.c_str(), ours, peer, peerName.c_str(), unit.c_str(), ratio);
        if (spread)
            std::fprintf(f, ", \"spread\": %.4g, \"ratio_q1\": %.6g, \"ratio_q3\": %.6g, \"rounds\": %d",
                         bench_relative_spread(*spread), spread->low, spread->high, spread->count);
        std::fprintf(f, "}\n");
        std::fclose(f);
    }
}

// ---------------------------------------------------------------- paired runs

// One side of a comparison: work(n) does n units of the benchmark's work (n calls on the
// inputs); the ratio is taken per unit.
struct BenchSide {
    std::string name;
    std::function<void(uint64_t)> work;
};

struct BenchPairedOptions {
    int rounds = 101;            // an odd count, so the median is one round's ratio
    double batchSeconds = 0.003;  // the CPU time one batch of a side aims at
};

inline double bench_thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Pins the calling thread to the last core it may run on; false when the system refuses (the
// run goes on unpinned). Done once per benchmark process, before any timing.
inline bool bench_pin_to_one_core() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) last = c;
    if (last < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return false;
    std::printf("pinned to core %d\n", last);
    return true;
}

// How many units make one batch of about batchSeconds.
inline uint64_t bench_calibrate(const BenchSide& side, double batchSeconds) {
    side.work(1);  // first touch: caches, lazily built tables, page faults
    uint64_t n = 1;
    for (;;) {
        double start = bench_thread_seconds();
        side.work(n);
        double took = bench_thread_seconds() - start;
        if (took >= batchSeconds / 4 || n >= (1ull << 40)) {
            double perUnit = took / (double)n;
            uint64_t want = perUnit > 0 ? (uint64_t)(batchSeconds / perUnit) : n;
            return want ? want : 1;
        }
        n *= took > 0 && took * 16 < batchSeconds / 4 ? 16 : 2;
    }
}

// Runs sides[0] (ours) against every other side, in alternating batches, and records one ratio
// per peer under `name`. `label` tells the peers' rows apart when one benchmark has several
// input sets ("std::to_chars (random bits)"); by default the peer's name is shown.
inline void bench_paired(const std::string& name, const std::vector<BenchSide>& sides, const std::string& unit,
                         const BenchPairedOptions& options = BenchPairedOptions(),
                         const std::vector<std::string>& labels = {}) {
    size_t n = sides.size();
    std::vector<uint64_t> batch(n);
    for (size_t i = 0; i < n; ++i) batch[i] = bench_calibrate(sides[i], options.batchSeconds);
    std::vector<std::vector<double>> perUnit(n);   // seconds per unit, per round
    std::vector<std::vector<double>> ratios(n);    // ours / side i, per round
    for (int round = 0; round < options.rounds; ++round) {
        std::vector<double> took(n);
        for (size_t k = 0; k < n; ++k) {
            size_t i = round % 2 == 0 ? k : n - 1 - k;
            double start = bench_thread_seconds();
            sides[i].work(batch[i]);
            took[i] = (bench_thread_seconds() - start) / (double)batch[i];
        }
        for (size_t i = 0; i < n; ++i) perUnit[i].push_back(took[i]);
        for (size_t i = 1; i < n; ++i) ratios[i].push_back(took[i] > 0 ? took[0] / took[i] : 0.0);
    }
    double scale = unit == "ms" ? 1e3 : unit == "us" ? 1e6 : 1e9;
    double ours = bench_spread(perUnit[0]).median * scale;
    for (size_t i = 1; i < n; ++i) {
        BenchSpread s = bench_spread(ratios[i]);
        std::string label = i - 1 < labels.size() ? labels[i - 1] : sides[i].name;
        bench_record(name, ours, bench_spread(perUnit[i]).median * scale, label, unit, &s);
    }
}

// Options from the command line: --rounds=N and --batch-ms=X; anything else (such as
// Google Benchmark's flags, which scripts/run-bench passes to every benchmark) is ignored.
inline BenchPairedOptions bench_paired_options(int argc, char** argv) {
    BenchPairedOptions o;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) o.rounds = std::max(1, std::atoi(argv[i] + 9));
        if (std::strncmp(argv[i], "--batch-ms=", 11) == 0) o.batchSeconds = std::atof(argv[i] + 11) / 1000.0;
    }
    return o;
}

// ---------------------------------------------------------------- absolute figures

// Collects the time per iteration (ns) of every case of a Google Benchmark run (absolute
// benchmarks without a peer) while the console reporter prints.
class BenchCollector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerIteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                nsPerIteration[run.benchmark_name()] =
                    run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};
