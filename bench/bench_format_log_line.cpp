// The formatter on a typical download log line against snprintf on the same line (the
// counted strings go to snprintf as "%.*s"), in alternating batches (bench_common.h). Both
// texts are compared before timing.
#include <cstdio>
#include <cstring>

#include "bench_common.h"
#include "tarnel/src/halvo_strings.h"

// Four state names indexed by block & 3 and three request names by block % 3, so the pair of names
// repeats every 12 blocks; e.g. block 7 gives DFU_GETSTATUS and dfuERROR.
static const String STATE_NAMES[] = {STR("dfuDNLOAD-IDLE"), STR("dfuDNBUSY"), STR("dfuERROR"), STR("dfuIDLE")};
static const String REQUEST_NAMES[] = {STR("DFU_DNLOAD"), STR("DFU_GETSTATUS"), STR("DFU_CLRSTATUS")};

// The block number is the loop counter, so each work(n) call starts again at block 0 and walks
// through the same name pairs and try counts (1/3 or 2/3) as the snprintf side.
static void format_ours(uint64_t n) {
    u8 buffer[256];
    for (uint64_t i = 0; i < n; ++i) {
        u32 block = (u32)i;
        String request = REQUEST_NAMES[block % 3], status = STATE_NAMES[block & 3];
        String line = string_format(BUFFER(buffer), "block %u [%u bytes]: %S, in state %S, try %u/%u", block,
                                    4096u, request, status, 1u + (block & 1), 3u);
        benchmark::DoNotOptimize(line);
        // ClobberMemory keeps the writes into the buffer from being dropped as unused.
        benchmark::ClobberMemory();
    }
}

static void format_snprintf(uint64_t n) {
    char buffer[256];
    for (uint64_t i = 0; i < n; ++i) {
        u32 block = (u32)i;
        String request = REQUEST_NAMES[block % 3], status = STATE_NAMES[block & 3];
        // Each counted String is passed to "%.*s" as an int length followed by its data pointer.
        int length = snprintf(buffer, sizeof(buffer), "block %u [%u bytes]: %.*s, in state %.*s, try %u/%u", block,
                              4096u, (int)request.size, (const char*)request.data, (int)status.size,
                              (const char*)status.data, 1u + (block & 1), 3u);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
}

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
    // snprintf returns the length of the full text, so a differing length fails before the bytes
    // are compared.
    return length == (int)line.size && memcmp(ours, theirs, line.size) == 0;
}

int main(int argc, char** argv) {
    // Block numbers from one to nine digits, checked before any timing.
    for (u32 block : {0u, 7u, 63u, 4095u, 123456789u}) {
        if (!same_text(block)) {
            std::fprintf(stderr, "format_log_line: texts differ for block %u\n", block);
            return 1;
        }
    }
    bench_pin_to_one_core();
    // sides[0] is ours, so the recorded ratio is our time per line over snprintf's.
    bench_paired("format_log_line", {{"ours", format_ours}, {"snprintf", format_snprintf}}, "ns",
                 bench_paired_options(argc, argv));
    return 0;
}
