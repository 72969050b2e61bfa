// A random fault campaign: seeded schedules of the emulator's faults, alone and combined, each
// run against `kr2-corvane --update FILE --yes` (sometimes with --device between two KR2s,
// sometimes cut short by a signal at a random block and run again), every run checked against
// the promises of update_runs.h.
//
//   KR2_CAMPAIGN_RUNS   how many schedules (default 6)
//   KR2_CAMPAIGN_SEED   the first schedule's seed (default: from the clock); schedule i uses
//                       seed + i, so one schedule is replayed with its own seed and RUNS=1
//   KR2_CAMPAIGN_BOUND  seconds each run may take (default 90)
//
// `make campaign N=500 SEED=...` runs many; every schedule prints its seed and options.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "device/update_runs.h"

using namespace update_runs;

namespace {

uint64_t env_number(const char* name, uint64_t otherwise) {
    const char* text = getenv(name);
    return text && *text ? strtoull(text, nullptr, 10) : otherwise;
}

struct Schedule {
    UpdatePlan plan;
    std::string text;  // the faults, as the emulator's options and the signal
};

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// One to three faults from the emulator's list, with random parameters. A schedule cut short
// by a signal takes only faults a sound engine recovers from, since its second run must
// update the KR2.
Schedule make_schedule(uint64_t seed, int boundSeconds) {
    std::mt19937_64 random(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto chance = [&](uint32_t percent) { return pick(100) < percent; };

    Schedule s;
    UpdatePlan& p = s.plan;
    p.boundSeconds = boundSeconds;
    std::vector<std::string>& o = p.emulatorOptions;
    const uint16_t sizes[] = {64, 512, 1000, 1024, 2048, 4096, 4097, 5000, 8192, 65535};
    uint32_t transferSize = sizes[pick(10)];
    o.insert(o.end(), {"--transfer-size", std::to_string(transferSize)});
    const char* detach[] = {"0", "100", "500"};
    o.insert(o.end(), {"--detach-timeout", detach[pick(3)]});
    uint32_t blocks = 262144 / std::min<uint32_t>(transferSize, 4096);
    auto block = [&] { return std::to_string(pick(blocks)); };
    if (chance(30)) o.push_back("--dfu-mode");
    // The waits the device itself demands: bwPollTimeout is the least a host may wait, so a
    // device that asks for it on every block of a small transfer size takes that long with
    // any sound engine. The bound grows by them (and half again for the requests between).
    uint64_t demandedMs = 0;
    if (chance(20)) {
        uint32_t poll = pick(20);
        o.insert(o.end(), {"--poll-timeout", std::to_string(poll)});
        demandedMs += (blocks + 1) * (poll + 1);
    }

    bool signalled = chance(25);
    if (signalled) {
        const int signals[] = {SIGINT, SIGTERM, SIGHUP};
        p.signal = signals[pick(3)];
        p.signalBlock = pick(blocks);
    }
    uint32_t faults = 1 + pick(3);
    for (uint32_t f = 0; f < faults; ++f) {
        // Faults 0-6 leave a sound engine a whole update; the others may make it fail.
        uint32_t kind = pick(signalled ? 7 : 15);
        switch (kind) {
            case 0: {
                const char* states[] = {"10", "10", "4", "2"};
                o.insert(o.end(), {"--status-error", "block=" + (chance(10) ? std::string("end") : block()) +
                                                         ",try=" + std::to_string(1 + pick(2)) + ",tries=" +
                                                         std::to_string(1 + pick(3)) + ",status=" +
                                                         std::to_string(pick(16)) + ",state=" + states[pick(4)] +
                                                         ",poll=" + std::to_string(pick(40))});
                break;
            }
            case 1:
                o.insert(o.end(), {"--getstatus-fail", "block=" + block() + ",tries=" + std::to_string(1 + pick(2)) +
                                                           (chance(50) ? ",mode=short" : "")});
                break;
            case 2: {
                // (One expression as it was, so a seed still makes the schedule it made.)
                o.insert(o.end(), {"--busy", (chance(50) ? "" : "block=" + block() + ",") + "polls=" +
                                                 std::to_string(1 + pick(3)) + ",poll=" + std::to_string(1 + pick(15))});
                const std::string& busy = o.back();
                uint64_t polls = strtoull(busy.c_str() + busy.find("polls=") + 6, nullptr, 10);
                uint64_t poll = strtoull(busy.c_str() + busy.find(",poll=") + 6, nullptr, 10);
                demandedMs += (starts(busy, "block=") ? 1 : blocks) * polls * (poll + 1);
                break;
            }
            case 3:
                o.insert(o.end(), {"--manifest-polls", std::to_string(1 + pick(3)) + ",poll=" + std::to_string(5 + pick(60))});
                break;
            case 4:
                o.insert(o.end(), {"--interrupted-download", std::to_string(1 + pick(blocks - 1)) +
                                                                 (chance(30) ? ",error" : "")});
                break;
            case 5:
                o.push_back("--claim-busy=update:" + std::to_string(1 + pick(3)));
                break;
            case 6:
                o.insert(o.end(), {"--unreadable-interface-name"});
                break;
            case 7:
                o.insert(o.end(), {"--status-error", "block=" + (chance(20) ? std::string("end") : block()) + ",tries=0"});
                break;
            case 8:
                if (chance(30)) o.insert(o.end(), {"--hang-at", block()});
                else o.insert(o.end(), {"--disconnect-at", block()});
                break;
            case 9:
                o.insert(o.end(), {"--return-mode", chance(50) ? "normal" : "stay"});
                break;
            case 10:
                o.push_back("--no-return");
                break;
            case 11: {
                const char* kinds[] = {"stall", "ignore", "hang", "leave"};
                o.insert(o.end(), {"--finish-fault", kinds[pick(4)]});
                break;
            }
            case 12:
                o.push_back(chance(50) ? "--claim-busy=normal" : "--claim-busy=update");
                break;
            case 13:
                o.insert(o.end(), {"--dfu-attributes", "0x09"});  // manifestation not tolerant
                break;
            default: {
                o.push_back("--two-devices");
                p.target = static_cast<int>(pick(2));  // both start at addresses 2 and 3
                p.programArgs = {"--device", p.target == 1 ? "1:3" : "1:2"};
                break;
            }
        }
    }
    p.boundSeconds += static_cast<int>(demandedMs * 3 / 2 / 1000);
    s.text = joined(o);
    if (!p.programArgs.empty()) s.text += " | kr2-corvane " + joined(p.programArgs);
    if (p.signal) s.text += " | SIG" + std::string(signal_name(p.signal)) + " at block " + std::to_string(p.signalBlock);
    return s;
}

TEST(FaultCampaign, EveryRunKeepsThePromises) {
    uint64_t runs = env_number("KR2_CAMPAIGN_RUNS", 6);
    uint64_t seed = env_number("KR2_CAMPAIGN_SEED", static_cast<uint64_t>(std::chrono::system_clock::now()
                                                                                 .time_since_epoch()
                                                                                 .count()) %
                                                        1000000000);
    int bound = static_cast<int>(env_number("KR2_CAMPAIGN_BOUND", DEFAULT_BOUND_SECONDS));
    printf("[ campaign ] %llu schedules from seed %llu, %d s per run\n", (unsigned long long)runs,
           (unsigned long long)seed, bound);
    auto start = std::chrono::steady_clock::now();
    uint64_t failedSchedules = 0;
    std::map<std::string, uint64_t> byInvariant;
    for (uint64_t i = 0; i < runs; ++i) {
        Schedule schedule = make_schedule(seed + i, bound);
        TempDir dir;
        std::vector<uint8_t> image;
        std::string path = write_image(dir, static_cast<uint32_t>(seed + i), &image);
        PlanResult result = run_plan(dir, path, schedule.plan);
        std::vector<std::string> broken = check_plan(result, image, schedule.plan);
        std::string outcome;
        for (const RunOutcome& run : result.runs) {
            outcome += (outcome.empty() ? "" : ", ") + std::string("exit ") + std::to_string(run.status) + " in " +
                       std::to_string(static_cast<int>(run.seconds + 0.5)) + " s";
        }
        printf("[ schedule ] seed %llu: %s -> %s%s\n", (unsigned long long)(seed + i), schedule.text.c_str(),
               outcome.c_str(), broken.empty() ? "" : " BROKEN");
        for (const std::string& b : broken) {
            printf("[   broken ]   %s\n", b.c_str());
            std::string invariant = starts(b, "run ") ? b.substr(b.find(": ") + 2) : b;
            invariant = invariant.substr(0, std::min(invariant.find(':'), invariant.find(" (")));
            ++byInvariant[invariant];
        }
        fflush(stdout);
        if (!broken.empty()) {
            // What each run said and the device saw last: a timing-dependent break may not
            // come back on replay.
            for (size_t n = 0; n < result.runs.size(); ++n) {
                const RunOutcome& run = result.runs[n];
                printf("[   output ]   run %zu:\n%s", n + 1, run.output.c_str());
                size_t from = run.trace.size() > 40 ? run.trace.size() - 40 : 0;
                printf("[    trace ]   run %zu, the last %zu of %zu lines:\n", n + 1, run.trace.size() - from,
                       run.trace.size());
                for (size_t t = from; t < run.trace.size(); ++t) printf("    %s\n", run.trace[t].c_str());
            }
            fflush(stdout);
            ++failedSchedules;
            ADD_FAILURE() << "seed " << seed + i << " broke " << broken.size()
                          << " promise(s); replay: make campaign N=1 SEED=" << seed + i;
        }
    }
    double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    printf("[ campaign ] %llu schedules from seed %llu in %.1f min: %llu broke a promise\n", (unsigned long long)runs,
           (unsigned long long)seed, minutes, (unsigned long long)failedSchedules);
    for (const auto& [invariant, n] : byInvariant) printf("[ campaign ]   %llu x %s\n", (unsigned long long)n, invariant.c_str());
}

}  // namespace
