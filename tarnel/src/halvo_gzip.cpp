// gzip members. Layout (RFC 1952): ID1 ID2 CM FLG MTIME(4) XFL OS, then by FLG: FEXTRA (u16
// length and that many bytes), FNAME and FCOMMENT (NUL-terminated), FHCRC (u16); the deflate
// data; the trailer CRC-32 and ISIZE, both little-endian u32.
#include "tarnel/src/halvo_gzip.h"

#include <pthread.h>

#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"
#include "tarnel/src/halvo_stream.h"

enum : u8 {
    Gzip_FlagText = 0x01,
    Gzip_FlagHeaderCrc = 0x02,
    Gzip_FlagExtra = 0x04,
    Gzip_FlagName = 0x08,
    Gzip_FlagComment = 0x10,
    Gzip_FlagReserved = 0xE0,
};

#define GZIP_HEADER_SIZE 10u
#define GZIP_TRAILER_SIZE 8u

static u16 gzip_u16(const u8* p) { return (u16)(p[0] | p[1] << 8); }
static u32 gzip_u32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

bool gzip_is_member(String data) { return data.size >= 2 && data.data[0] == 0x1F && data.data[1] == 0x8B; }

// Skips a NUL-terminated field; false when no NUL comes before end.
static bool gzip_skip_text(String data, u32* at, u32 end) {
    while (*at < end && data.data[*at] != 0) ++*at;
    if (*at >= end) return false;
    ++*at;
    return true;
}

// Offset of the deflate data after the header, or 0 when the header is damaged or runs into
// the trailer.
static u32 gzip_data_offset(String data) {
    if (data.size < GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE + 1) return 0;
    u8 method = data.data[2], flags = data.data[3];
    if (method != 8 || (flags & Gzip_FlagReserved)) return 0;
    u32 end = data.size - GZIP_TRAILER_SIZE;
    u32 at = GZIP_HEADER_SIZE;
    if (flags & Gzip_FlagExtra) {
        if (end - at < 2) return 0;
        u32 extraLength = gzip_u16(data.data + at);
        at += 2;
        if (end - at < extraLength) return 0;
        at += extraLength;
    }
    if ((flags & Gzip_FlagName) && !gzip_skip_text(data, &at, end)) return 0;
    if ((flags & Gzip_FlagComment) && !gzip_skip_text(data, &at, end)) return 0;
    if (flags & Gzip_FlagHeaderCrc) {
        if (end - at < 2) return 0;
        at += 2;
    }
    return at < end ? at : 0;
}

bool gzip_unpack(MemoryArena* arena, String data, u64 maxSize, const char* what, String* result) {
    u32 offset = gzip_data_offset(data);
    if (!offset) return false;
    u32 expectedCrc = gzip_u32(data.data + data.size - 8);
    u32 size = gzip_u32(data.data + data.size - 4);
    if (size == 0 || size > maxSize) return false;

    // Not cleared first: a successful inflate writes every byte (its size is checked below),
    // and a failed one is rolled back, so clearing would only touch every page twice.
    TemporaryMemory temp = arena_begin_temporary(arena);
    Buffer output = {size, arena_push_size(arena, size, ARENA_ALIGN(64) | ArenaFlag_NoClear)};
    ErrorList errors = {arena, 0, 0};
    InflateInput input = make_inflate_input(&errors, String{data.size - GZIP_TRAILER_SIZE - offset, data.data + offset});
    b32 ok = inflate(arena, &input, &output) != 0 && output.size == size && error_list_count(&errors) == 0;
    if (ok) {
        CrcState crc = make_crc32_state();
        ok = crc_compute(&crc, output.data, output.size) == expectedCrc;
    }
    if (errors.first && what) LOG_WARNING(HALVO_LOG_GLOBAL_ID, "%s: %S", what, errors.first->message);
    if (!ok) {
        arena_end_temporary(temp);
        return false;
    }
    --arena->temporaryCount;  // keep what the region holds: the member stays in the arena
    *result = String{size, output.data};
    return true;
}

// ---------------------------------------------------------------- ahead

struct GzipAhead {
    pthread_t thread;
    bool started;
    bool ok;
    String data;
    u64 maxSize;
    String result;
    MemoryArena arena;  // never freed: the result is handed over for the life of the process
};

static GzipAhead g_gzipAhead;

static void* gzip_ahead_main(void*) {
    // Nothing is logged from here: a member that fails is unpacked again by the caller, which
    // meets and logs the problem itself.
    g_gzipAhead.ok =
        gzip_unpack(&g_gzipAhead.arena, g_gzipAhead.data, g_gzipAhead.maxSize, nullptr, &g_gzipAhead.result);
    return nullptr;
}

bool gzip_unpack_ahead(String data, u64 maxSize) {
    if (g_gzipAhead.started || !gzip_is_member(data)) return false;
    g_gzipAhead.data = data;
    g_gzipAhead.maxSize = maxSize;
    g_gzipAhead.ok = false;
    g_gzipAhead.started = pthread_create(&g_gzipAhead.thread, nullptr, gzip_ahead_main, nullptr) == 0;
    return g_gzipAhead.started;
}

bool gzip_take_ahead(String data, String* result) {
    if (!g_gzipAhead.started) return false;
    if (data.data != g_gzipAhead.data.data || data.size != g_gzipAhead.data.size) return false;
    pthread_join(g_gzipAhead.thread, nullptr);
    g_gzipAhead.started = false;
    g_gzipAhead.data = String{};
    if (!g_gzipAhead.ok) {
        arena_clear(&g_gzipAhead.arena);
        return false;
    }
    *result = g_gzipAhead.result;
    return true;
}
