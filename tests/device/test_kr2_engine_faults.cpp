// The download engine against a KR2 that does not make things easy, from the outside: the
// command line under the emulator, one case per way an engine can be fooled into calling an
// update successful, or into giving the KR2 something other than a whole image.
//
// Every case keeps the promises of update_runs.h (success only with the whole image, no
// closing block after a partial one, no finish request without a whole image, no hurried
// request, no request to a KR2 not named, an end within the bound), and has its own outcome:
// the exit status, texts that must or must not be printed, a time bound.
#include <gtest/gtest.h>

#include <functional>

#include "device/update_runs.h"

using namespace update_runs;

namespace {

constexpr int FAILED = -1;  // any exit status but 0

struct EngineCase {
    const char* name;
    UpdatePlan plan;
    int status;                         // of the last run: 0, an exact status, or FAILED
    std::vector<std::string> printed;   // texts the last run prints
    std::vector<std::string> unprinted; // texts no run prints
    double maxSeconds;                  // of each run
    std::function<void(const PlanResult&)> more = nullptr;
};

size_t count(const std::vector<std::string>& lines, const std::string& prefix) { return count_lines(lines, prefix); }

// The blocks that went out with data, in the trace of the given KR2.
size_t data_blocks(const std::vector<std::string>& trace, int device) {
    size_t n = 0;
    for (const std::string& line : lines_of(trace, device)) n += starts(line, "DNLOAD ") && !contains(line, " length=0");
    return n;
}

// A run cut short by a signal ends as the signal says (128 + its number), without a word of
// success and without the finish request; the KR2 is left for the next run to recover.
std::function<void(const PlanResult&)> cut_short_by(int signal) {
    return [signal](const PlanResult& r) {
        ASSERT_EQ(r.runs.size(), 2u);
        EXPECT_EQ(r.runs[0].status, 128 + signal) << r.runs[0].output;
        EXPECT_FALSE(contains(r.runs[0].output, "Update successful")) << r.runs[0].output;
        EXPECT_EQ(count(r.runs[0].trace, "FINISH_UPDATE"), 0u);
        EXPECT_EQ(count(r.runs[0].trace, "ABORT"), 1u) << "the cut-short download is aborted";
    };
}

// Nothing of a download reaches a KR2 in normal mode.
void no_download(const PlanResult& r) {
    for (const RunOutcome& run : r.runs) {
        EXPECT_EQ(count(run.trace, "DNLOAD"), 0u);
        EXPECT_EQ(count(run.trace, "FINISH_UPDATE"), 0u);
    }
}

// The earlier download is ended (ABORT, or CLRSTATUS from dfuERROR) before block 0 goes out.
void recovered_before_block_0(const PlanResult& r) {
    const std::vector<std::string>& trace = r.runs.back().trace;
    bool cleared = false;
    for (const std::string& line : trace) {
        if (starts(line, "ABORT") || starts(line, "CLRSTATUS")) cleared = true;
        if (starts(line, "DNLOAD block=0 ")) {
            EXPECT_TRUE(cleared) << "block 0 went out on top of the earlier download";
            break;
        }
    }
}

void blocks_of_4096(const PlanResult& r) {
    EXPECT_EQ(data_blocks(r.runs.back().trace, 0), 64u) << "262144 bytes in blocks of 4096";
}

void nothing_stalled(const PlanResult& r) {
    for (const std::string& line : r.runs.back().trace) EXPECT_FALSE(contains(line, "-> stall")) << line;
}

void no_finish_request(const PlanResult& r) {
    EXPECT_EQ(count(r.runs.back().trace, "FINISH_UPDATE"), 0u);
    EXPECT_EQ(count(r.runs.back().trace, "DNLOAD block=0 length=0"), 0u) << "a failed download is aborted, not closed";
}

// The other KR2 is left alone: it received nothing.
std::function<void(const PlanResult&)> other_untouched(const std::string& otherReceived) {
    return [otherReceived](const PlanResult&) {
        EXPECT_TRUE(read_bytes(otherReceived).empty()) << "the KR2 not named received something";
    };
}

UpdatePlan plan(std::vector<std::string> options, std::vector<std::string> args = {}, int target = 0) {
    UpdatePlan p;
    p.emulatorOptions = std::move(options);
    p.emulatorOptions.insert(p.emulatorOptions.end(), {"--detach-timeout", "100"});
    p.programArgs = std::move(args);
    p.target = target;
    return p;
}

UpdatePlan signalled(int signal) {
    UpdatePlan p = plan({});
    p.signal = signal;
    p.signalBlock = 100;
    return p;
}

UpdatePlan piped() {
    UpdatePlan p = plan({});
    p.pipeIntoHead = true;
    return p;
}

const std::vector<EngineCase>& engine_cases() {
    static const std::vector<EngineCase> cases = {
        // The KR2 comes back in normal mode, or never leaves it: no download, an explained end
        // within the 30 s the restart may take.
        {"ComesBackInNormalMode", plan({"--return-mode", "normal"}), FAILED, {}, {"Update successful"}, 45.0, no_download},
        {"StaysInNormalMode", plan({"--return-mode", "stay"}), FAILED, {}, {"Update successful"}, 45.0, no_download},
        // wTransferSize above what one usbfs control transfer carries: blocks of 4096.
        {"TransferSize4097", plan({"--transfer-size", "4097"}), 0, {"Update successful"}, {}, 60.0, blocks_of_4096},
        {"TransferSize5000", plan({"--transfer-size", "5000"}), 0, {"Update successful"}, {}, 60.0, blocks_of_4096},
        {"TransferSize8192", plan({"--dfu-mode", "--transfer-size", "8192"}), 0, {"Update successful"}, {}, 60.0,
         blocks_of_4096},
        {"TransferSize65535", plan({"--transfer-size", "65535"}), 0, {"Update successful"}, {}, 60.0, blocks_of_4096},
        // An earlier download cut short: the next update starts from a known state.
        {"InterruptedDownload", plan({"--interrupted-download", "100"}), 0, {"Update successful"}, {}, 60.0,
         recovered_before_block_0},
        {"InterruptedDownloadInError", plan({"--interrupted-download", "100,error"}), 0, {"Update successful"}, {}, 60.0,
         recovered_before_block_0},
        {"CutShortBySigint", signalled(SIGINT), 0, {"Update successful"}, {}, 60.0, cut_short_by(SIGINT)},
        {"CutShortBySigterm", signalled(SIGTERM), 0, {"Update successful"}, {}, 60.0, cut_short_by(SIGTERM)},
        {"CutShortBySighup", signalled(SIGHUP), 0, {"Update successful"}, {}, 60.0, cut_short_by(SIGHUP)},
        // Standard error into `head`: the program goes on when its reader has gone.
        {"OutputIntoHead", piped(), 0, {"Update successful"}, {}, 60.0, nullptr},
        // A busy device: OK in dfuDNBUSY is not done; the block is polled until dfuDNLOAD-IDLE.
        {"OkWhileBusy", plan({"--status-error", "block=7,status=0,state=4,poll=500"}), 0, {"Update successful"}, {}, 60.0,
         nothing_stalled},
        {"BusyForThreePolls", plan({"--busy", "polls=3,poll=5"}), 0, {"Update successful"}, {}, 60.0, nothing_stalled},
        {"ManifestingForThreePolls", plan({"--manifest-polls", "3,poll=50"}), 0, {"Update successful"}, {}, 60.0,
         nothing_stalled},
        // A poll time-out of hours is a device that stopped answering.
        {"PollTimeoutOfHours", plan({"--status-error", "block=2,poll=16000000"}), FAILED, {}, {"Update successful"}, 90.0,
         no_finish_request},
        // A block that never succeeds: the download is aborted and not finished.
        {"BlockNeverAccepted", plan({"--status-error", "block=3,tries=0"}), FAILED, {"Update failed!"},
         {"Update successful"}, 90.0, no_finish_request},
        {"BlockNeverAcceptedInUpdateMode", plan({"--dfu-mode", "--status-error", "block=3,tries=0"}), FAILED,
         {"Update failed!"}, {"Update successful"}, 90.0, no_finish_request},
        {"EndNeverAccepted", plan({"--status-error", "block=end,tries=0"}), FAILED, {}, {"Update successful"}, 90.0,
         [](const PlanResult& r) { EXPECT_EQ(count(r.runs.back().trace, "FINISH_UPDATE"), 0u); }},
        // The KR2 named with --device is the one updated, through its restarts.
        {"FirstOfTwoInUpdateMode", plan({"--two-devices", "--dfu-mode"}, {"--device", "1:2"}), 0, {"Update successful"},
         {}, 60.0, nullptr},
        {"SecondOfTwoInUpdateMode", plan({"--two-devices", "--dfu-mode"}, {"--device", "1:3"}, 1), 0,
         {"Update successful"}, {}, 60.0, nullptr},
        {"FirstOfTwo", plan({"--two-devices"}, {"--device", "1:2"}), 0, {"Update successful"}, {}, 60.0, nullptr},
        {"SecondOfTwo", plan({"--two-devices"}, {"--device", "1:3"}, 1), 0, {"Update successful"}, {}, 60.0, nullptr},
        // The finish request fails: not a success.
        {"FinishIgnored", plan({"--finish-fault", "ignore"}), FAILED, {}, {"Update successful"}, 90.0, nullptr},
        {"FinishStalls", plan({"--finish-fault", "stall"}), FAILED, {}, {"Update successful"}, 90.0, nullptr},
        {"FinishHangs", plan({"--finish-fault", "hang"}), FAILED, {}, {"Update successful"}, 90.0, nullptr},
        // Diagnoses: a claim refused with EBUSY is no access problem.
        {"ClaimBusyInNormalMode", plan({"--claim-busy=normal"}), FAILED, {}, {"70-kr2-corvane.rules", "Access denied"},
         60.0,
         [](const PlanResult& r) {
             EXPECT_NE(r.runs.back().status, 4) << "exit 4 is for access";
             EXPECT_EQ(count(r.runs.back().trace, "ENTER_UPDATE"), 0u);
         }},
        // A KR2 without a functional descriptor is said to lack one, not to have missed its restart.
        {"NoFunctionalDescriptor", plan({"--fail-get-descriptor", "--no-functional-descriptor"}), FAILED, {},
         {"did not come back", "did not restart", "Update successful"}, 60.0, nullptr},
        // A GETSTATUS that fails on the wire is a transfer error, not the device's answer.
        {"GetStatusStalledOnce", plan({"--getstatus-fail", "block=5"}), 0, {"Update successful"},
         {"Unknown Error, in state DFU Error"}, 60.0, nullptr},
    };
    return cases;
}

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const EngineCase& c : engine_cases()) names.push_back(c.name);
    return names;
}

class EngineFault : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineFault, EndsAsTheKr2Deserves) {
    const EngineCase* c = nullptr;
    for (const EngineCase& e : engine_cases()) {
        if (e.name == GetParam()) c = &e;
    }
    ASSERT_NE(c, nullptr);
    TempDir dir;
    std::vector<uint8_t> image;
    std::string path = write_image(dir, 23, &image);
    PlanResult result = run_plan(dir, path, c->plan);
    std::string shown = describe(result);
    ASSERT_FALSE(result.runs.empty()) << shown;
    for (const std::string& broken : check_plan(result, image, c->plan)) ADD_FAILURE() << broken;
    const RunOutcome& last = result.runs.back();
    if (c->status == FAILED) {
        EXPECT_NE(last.status, 0) << shown;
    } else {
        EXPECT_EQ(last.status, c->status) << shown;
    }
    for (const std::string& text : c->printed) EXPECT_TRUE(contains(last.output, text)) << text << "\n" << shown;
    for (const RunOutcome& run : result.runs) {
        for (const std::string& text : c->unprinted) EXPECT_FALSE(contains(run.output, text)) << text << "\n" << shown;
        EXPECT_LT(run.seconds, c->maxSeconds) << shown;
    }
    if (c->plan.emulatorOptions.size() > 1 && c->plan.emulatorOptions[0] == "--two-devices") {
        other_untouched(dir.path(c->plan.target == 1 ? "received" : "received.2"))(result);
    }
    if (c->more) c->more(result);
    if (::testing::Test::HasFailure()) {
        std::vector<std::string> trace = read_lines(dir.path("trace"));
        size_t from = trace.size() > 60 ? trace.size() - 60 : 0;
        printf("--- the trace's last %zu of %zu lines:\n", trace.size() - from, trace.size());
        for (size_t i = from; i < trace.size(); ++i) printf("%s\n", trace[i].c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, EngineFault, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
