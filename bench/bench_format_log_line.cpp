// The formatter on a typical download log line against snprintf on the same line (the
// counted strings go to snprintf as "%.*s"). Both texts are compared before timing.
#include <cstdio>
#include <cstring>

#include "bench_common.h"
#include "tarnel/src/halvo_strings.h"

static const String STATE_NAMES[] = {STR("dfuDNLOAD-IDLE"), STR("dfuDNBUSY"), STR("dfuERROR"), STR("dfuIDLE")};
static const String REQUEST_NAMES[] = {STR("DFU_DNLOAD"), STR("DFU_GETSTATUS"), STR("DFU_CLRSTATUS")};

static void format_ours(benchmark::State& state) {
    u8 buffer[256];
    u32 block = 0;
    for (auto _ : state) {
        String request = REQUEST_NAMES[block % 3], status = STATE_NAMES[block & 3];
        String line = string_format(BUFFER(buffer), "block %u [%u bytes]: %S, in state %S, try %u/%u", block,
                                    4096u, request, status, 1u + (block & 1), 3u);
        benchmark::DoNotOptimize(line);
        benchmark::ClobberMemory();
        ++block;
    }
}

static void format_snprintf(benchmark::State& state) {
    char buffer[256];
    u32 block = 0;
    for (auto _ : state) {
        String request = REQUEST_NAMES[block % 3], status = STATE_NAMES[block & 3];
        int length = snprintf(buffer, sizeof(buffer), "block %u [%u bytes]: %.*s, in state %.*s, try %u/%u", block,
                              4096u, (int)request.size, (const char*)request.data, (int)status.size,
                              (const char*)status.data, 1u + (block & 1), 3u);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
        ++block;
    }
}

BENCHMARK(format_ours)->Name("format_log_line/ours");
BENCHMARK(format_snprintf)->Name("format_log_line/snprintf");

// Both sides must produce the same text, or the comparison means nothing.
static bool same_text(u32 block) {
    u8 ours[256];
    char theirs[256];
    String request = REQUEST_NAMES[block % 3], status = STATE_NAMES[block & 3];
    String line = string_format(BUFFER(ours), "block %u [%u bytes]: %S, in state %S, try %u/%u", block, 4096u,
                                request, status, 1u + (block & 1), 3u);
    int length = snprintf(theirs, sizeof(theirs), "block %u [%u bytes]: %.*s, in state %.*s, try %u/%u", block, 4096u,
                          (int)request.size, (const char*)request.data, (int)status.size, (const char*)status.data,
                          1u + (block & 1), 3u);
    return length == (int)line.size && memcmp(ours, theirs, line.size) == 0;
}

int main(int argc, char** argv) {
    for (u32 block : {0u, 7u, 63u, 4095u, 123456789u}) {
        if (!same_text(block)) {
            std::fprintf(stderr, "format_log_line: texts differ for block %u\n", block);
            return 1;
        }
    }
    return bench_main(argc, argv, {{"format_log_line", "format_log_line/ours", "format_log_line/snprintf", "snprintf"}});
}
