// Fuzzes the PNG decoder with arbitrary files; the log goes nowhere.
#include <stdint.h>
#include <string.h>

#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"

static MemoryArena g_arena;

static void discard(String, String) {}

// Headers that ask for more than 4 Mpixels are valid input but would spend the run zeroing
// memory; the size checks themselves are covered with small files.
static bool too_big(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 12 <= size; ++i) {
        if (memcmp(data + i, "IHDR", 4) != 0) continue;
        const uint8_t* d = data + i + 4;
        uint64_t w = ((uint64_t)d[0] << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
        uint64_t h = ((uint64_t)d[4] << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
        if (w <= PNG_MAX_SIDE && h <= PNG_MAX_SIDE && w * h > (1u << 22)) return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_log) {
        g_log = create_logger();
        log_set_writer(g_log, discard);
        g_logSystemId = log_find_or_add_group(g_log, STR("SYSTEM"), 0, 0xFFFFFFFFu);
    }
    if (too_big(data, size)) return 0;
    PngImage image;
    if (png_decode(&g_arena, data, size, &image)) {
        // Read every pixel so ASan checks the whole allocation.
        u32 sum = 0;
        for (u64 i = 0; i < (u64)image.width * image.height * 4; ++i) sum += image.pixels[i];
        volatile u32 sink = sum;
        (void)sink;
    }
    arena_clear(&g_arena);
    log_flush(g_log, false);
    return 0;
}
