// Shared by the benchmarks: runs the registered Google Benchmark cases, then turns pairs of
// them (ours against a peer, measured in the same run) into ratio records.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

struct BenchPair {
    std::string name;       // record name, e.g. "format_double"
    std::string ours;       // Google Benchmark case name of ours
    std::string peer;       // case name of the peer
    std::string peerName;   // e.g. "std::to_chars"
};

// Appends one record to $KR2_BENCH_RECORDS (one JSON object per line) and prints a row.
inline void bench_record(const std::string& name, double ours, double peer, const std::string& peerName,
                         const std::string& unit) {
    double ratio = peer > 0 ? ours / peer : 0.0;
    std::printf("%-16s ours %12.3f %-3s  %-22s %12.3f %-3s  ratio %.3f\n", name.c_str(), ours, unit.c_str(),
                peerName.c_str(), peer, unit.c_str(), ratio);
    const char* path = std::getenv("KR2_BENCH_RECORDS");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f,
                     "{\"name\": \"%s\", \"ours\": %.6g, \"peer\": %.6g, \"peer_name\": \"%s\", \"unit\": \"%s\", "
                     "\"ratio\": %.6g}\n",
                     name.c_str(), ours, peer, peerName.c_str(), unit.c_str(), ratio);
        std::fclose(f);
    }
}

// Collects the time per iteration (ns) of every case while the console reporter prints: real
// time, or with cpuTime the CPU time of the benchmark's thread, which a machine busy with other
// work does not stretch the way it stretches real time (a case preempted halfway would
// otherwise carry the wait into one side of the ratio only).
class BenchCollector : public benchmark::ConsoleReporter {
public:
    bool cpuTime = false;
    std::map<std::string, double> nsPerIteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                nsPerIteration[run.benchmark_name()] = (cpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime()) *
                                                       1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline int bench_main(int argc, char** argv, const std::vector<BenchPair>& pairs, const char* unit = "ns",
                      bool cpuTime = false) {
    benchmark::Initialize(&argc, argv);
    BenchCollector collector;
    collector.cpuTime = cpuTime;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    for (const BenchPair& p : pairs) {
        auto a = collector.nsPerIteration.find(p.ours), b = collector.nsPerIteration.find(p.peer);
        if (a == collector.nsPerIteration.end() || b == collector.nsPerIteration.end()) {
            std::fprintf(stderr, "bench: missing case %s or %s\n", p.ours.c_str(), p.peer.c_str());
            continue;
        }
        bench_record(p.name, a->second, b->second, p.peerName, unit);
    }
    return 0;
}
