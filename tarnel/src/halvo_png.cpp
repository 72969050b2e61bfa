// PNG decoder (ISO/IEC 15948) for the window icons and the CRC engine; see halvo_png.h.
//
// The file is walked twice: the first walk checks the CRCs, takes the header and the first two
// bytes of the image data (the zlib header, RFC 1950) without allocating anything; only then
// are the pixels taken from the arena, so a file refused for its header or format costs no
// memory (one that fails later leaves its pixel block behind, the arena's owner reclaims it).
// The second walk chains the image data chunks into the inflate input inside a temporary region
// that also holds the filtered rows.
//
// Sections: @crc  @walk  @filters  @decode

#include "halvo_png.h"

#include "halvo_log.h"

#include <string.h>

// ---------------------------------------------------------------- @crc

static u32 reflect_u32(u32 v, u32 bits) {
    u32 r = 0;
    for (u32 i = 0; i < bits; ++i) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

static void crc_build_table(CrcState* state) {
    if (state->flags & CrcFlag_ReflectInput) {
        u32 poly = reflect_u32(state->polynomial, 32);
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (u32 k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
            state->table[0][i] = c;
        }
        // table[k][i]: the CRC of byte i followed by k zero bytes.
        for (u32 k = 1; k < 8; ++k) {
            for (u32 i = 0; i < 256; ++i) {
                u32 c = state->table[k - 1][i];
                state->table[k][i] = (c >> 8) ^ state->table[0][c & 0xFF];
            }
        }
    } else {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i << 24;
            for (u32 k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ state->polynomial : c << 1;
            state->table[0][i] = c;
        }
    }
}

static u32 read_u32_le(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;  // x86-64 is little-endian
}

CrcState make_crc32_state(void) {
    CrcState state = {};
    state.flags = CrcFlag_ReflectInput | CrcFlag_ReflectOutput;
    state.initial = 0xFFFFFFFFu;
    state.polynomial = 0x04C11DB7u;
    state.finalXor = 0xFFFFFFFFu;
    return state;
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HALVO_CRC_FOLD 1

// The standard CRC-32 by folding with carry-less multiplication (Intel's white paper "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction", bit-reflected form): four
// 128-bit lanes are folded forward over 64 bytes at a time with x^(512+64) and x^512 mod P,
// then into one lane with x^(128+64) and x^128 mod P, a lane at a time over what is left in
// whole 16-byte blocks, and reduced to 32 bits (x^64 mod P, then Barrett with P and
// floor(x^64 / P)). Takes and returns the reflected CRC register; size is a multiple of 16, at
// least 64. A few GB/s where slicing-by-8 gives about one: the font blob's check at start-up.
__attribute__((target("pclmul,sse4.1"))) static u32 crc32_fold(u32 crc, const u8* p, u64 size) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596ll, 0x154442bd4ll);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009ell, 0x1751997d0ll);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124ll);
    const __m128i polyMu = _mm_set_epi64x(0x1F7011641ll, 0x1DB710641ll);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x0 = _mm_loadu_si128((const __m128i*)p);
    __m128i x1 = _mm_loadu_si128((const __m128i*)(p + 16));
    __m128i x2 = _mm_loadu_si128((const __m128i*)(p + 32));
    __m128i x3 = _mm_loadu_si128((const __m128i*)(p + 48));
    x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128((int)crc));
    p += 64;
    size -= 64;
    for (; size >= 64; size -= 64, p += 64) {
        __m128i* lanes[4] = {&x0, &x1, &x2, &x3};
        for (u32 i = 0; i < 4; ++i) {
            __m128i x = *lanes[i];
            __m128i low = _mm_clmulepi64_si128(x, k1k2, 0x00), high = _mm_clmulepi64_si128(x, k1k2, 0x11);
            *lanes[i] = _mm_xor_si128(_mm_xor_si128(low, high), _mm_loadu_si128((const __m128i*)(p + 16 * i)));
        }
    }
    // Four lanes into one, then the remaining blocks.
    __m128i x = x0;
    __m128i rest[3] = {x1, x2, x3};
    for (u32 i = 0; i < 3; ++i) {
        __m128i low = _mm_clmulepi64_si128(x, k3k4, 0x00), high = _mm_clmulepi64_si128(x, k3k4, 0x11);
        x = _mm_xor_si128(_mm_xor_si128(low, high), rest[i]);
    }
    for (; size >= 16; size -= 16, p += 16) {
        __m128i low = _mm_clmulepi64_si128(x, k3k4, 0x00), high = _mm_clmulepi64_si128(x, k3k4, 0x11);
        x = _mm_xor_si128(_mm_xor_si128(low, high), _mm_loadu_si128((const __m128i*)p));
    }
    // 128 bits to 64 (appending 32 zero bits), then to 32.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k3k4, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00), _mm_srli_si128(x, 4));
    // Barrett reduction, bit-reflected.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), polyMu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), polyMu, 0x00);
    x = _mm_xor_si128(x, t);
    return (u32)_mm_extract_epi32(x, 1);
}
#endif

u32 crc_compute(CrcState* state, const void* data, u64 size) {
    if (state->table[0][0] == state->table[0][1]) crc_build_table(state);
    const u8* p = (const u8*)data;
    u32 crc;
    bool reflectIn = (state->flags & CrcFlag_ReflectInput) != 0;
    if (reflectIn) {
        const u32(*t)[256] = state->table;
        crc = reflect_u32(state->initial, 32);
#ifdef HALVO_CRC_FOLD
        if (state->polynomial == 0x04C11DB7u && size >= 256 && __builtin_cpu_supports("pclmul") &&
            __builtin_cpu_supports("sse4.1")) {
            u64 folded = size & ~(u64)15;
            crc = crc32_fold(crc, p, folded);
            p += folded;
            size -= folded;
        }
#endif
        // Eight bytes a step: the font blob's 10 MB check was most of the font's load time.
        for (; size >= 8; size -= 8, p += 8) {
            u32 one = read_u32_le(p) ^ crc, two = read_u32_le(p + 4);
            crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
                  t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
        }
        for (u64 i = 0; i < size; ++i) crc = (crc >> 8) ^ t[0][(crc ^ p[i]) & 0xFF];
    } else {
        crc = state->initial;
        for (u64 i = 0; i < size; ++i) crc = (crc << 8) ^ state->table[0][(crc >> 24) ^ p[i]];
    }
    bool reflectOut = (state->flags & CrcFlag_ReflectOutput) != 0;
    if (reflectOut != reflectIn) crc = reflect_u32(crc, 32);
    return crc ^ state->finalXor;
}

// ---------------------------------------------------------------- @walk

static const u8 PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

static u32 read_u32_be(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

static u32 chunk_type(const char* name) {
    return ((u32)(u8)name[0] << 24) | ((u32)(u8)name[1] << 16) | ((u32)(u8)name[2] << 8) | (u8)name[3];
}

struct PngChunk {
    u32 type;
    const u8* data;  // the type's four bytes are right before it
    u32 size;        // as much of the declared length as the file holds
    b32 crcOk;
};

struct ChunkWalker {
    const u8* at;
    const u8* end;
    CrcState* crc;
    b32 checkCrc;  // false on a walk that already knows every CRC is right
    b32 logCrc;
};

// The next chunk, or false once fewer than 8 bytes are left.
static bool next_chunk(ChunkWalker* w, PngChunk* chunk) {
    if (w->end - w->at < 8) return false;
    u32 length = read_u32_be(w->at);
    chunk->type = read_u32_be(w->at + 4);
    chunk->data = w->at + 8;
    u64 left = (u64)(w->end - chunk->data);
    chunk->size = length < left ? length : (u32)left;
    const u8* crcAt = chunk->data + chunk->size;
    u32 crcBytes = w->end - crcAt < 4 ? (u32)(w->end - crcAt) : 4;
    // Missing CRC bytes count as absent, i.e. zero.
    u32 stored = 0;
    for (u32 i = 0; i < crcBytes; ++i) stored |= (u32)crcAt[i] << (24 - 8 * i);
    w->at = crcAt + crcBytes;
    chunk->crcOk = 1;
    if (w->checkCrc) {
        u32 computed = crc_compute(w->crc, chunk->data - 4, (u64)chunk->size + 4);
        if (computed != stored) {
            chunk->crcOk = 0;
            if (w->logCrc) LOG_ERROR(g_logSystemId, "PNG CRC mismatch, %08X vs calc %08X", stored, computed);
        }
    }
    return true;
}

// What the first walk learns.
struct PngScan {
    u32 width;
    u32 height;
    b32 supported;
    u32 badImageChunks;  // image data chunks whose CRC failed
    u8 zlibHeader[2];
    u32 zlibHeaderBytes;
};

static void scan_header(PngScan* scan, const PngChunk* chunk) {
    scan->supported = 0;
    if (chunk->size < 13) return;
    const u8* d = chunk->data;
    u32 width = read_u32_be(d), height = read_u32_be(d + 4);
    u8 bitDepth = d[8], colourType = d[9], compression = d[10], filter = d[11], interlace = d[12];
    if (bitDepth != 8 || colourType != 6 || compression != 0 || filter != 0 || interlace != 0) return;
    // Bounded so that every size derived from them fits 32 bits with room to spare.
    if (width == 0 || height == 0 || width > PNG_MAX_SIDE || height > PNG_MAX_SIDE) return;
    scan->width = width;
    scan->height = height;
    scan->supported = 1;
}

static void scan_png(const u8* data, u64 size, CrcState* crc, PngScan* scan) {
    ChunkWalker w = {data + 8, data + size, crc, 1, 1};
    PngChunk chunk;
    while (next_chunk(&w, &chunk)) {
        if (!chunk.crcOk) {
            if (chunk.type == chunk_type("IDAT")) ++scan->badImageChunks;
            continue;
        }
        if (chunk.type == chunk_type("IHDR")) {
            scan_header(scan, &chunk);
        } else if (chunk.type == chunk_type("IDAT")) {
            for (u32 i = 0; i < chunk.size && scan->zlibHeaderBytes < 2; ++i)
                scan->zlibHeader[scan->zlibHeaderBytes++] = chunk.data[i];
        }
    }
}

// ---------------------------------------------------------------- @filters
// Each works on one row of `count` bytes with 4 bytes per pixel; prior is the row above
// (zeros for the first row).

static void unfilter_none(u8* out, const u8* in, const u8*, u32 count) { memcpy(out, in, count); }

static void unfilter_sub(u8* out, const u8* in, const u8*, u32 count) {
    memcpy(out, in, count < 4 ? count : 4);
    for (u32 i = 4; i < count; ++i) out[i] = (u8)(in[i] + out[i - 4]);
}

static void unfilter_up(u8* out, const u8* in, const u8* prior, u32 count) {
    for (u32 i = 0; i < count; ++i) out[i] = (u8)(in[i] + prior[i]);
}

static void unfilter_average(u8* out, const u8* in, const u8* prior, u32 count) {
    for (u32 i = 0; i < 4 && i < count; ++i) out[i] = (u8)(in[i] + (prior[i] >> 1));
    for (u32 i = 4; i < count; ++i) out[i] = (u8)(in[i] + ((out[i - 4] + prior[i]) >> 1));
}

// Nearest of left, up and upper-left to left + up - upper-left; ties go left, then up.
static inline u8 paeth_predictor(i32 a, i32 b, i32 c) {
    i32 pa = b - c, pb = a - c;
    i32 pc = pa + pb;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    if (pa <= pb && pa <= pc) return (u8)a;
    return (u8)(pb <= pc ? b : c);
}

static void unfilter_paeth(u8* out, const u8* in, const u8* prior, u32 count) {
    for (u32 i = 0; i < 4 && i < count; ++i) out[i] = (u8)(in[i] + paeth_predictor(0, prior[i], 0));
    for (u32 i = 4; i < count; ++i) out[i] = (u8)(in[i] + paeth_predictor(out[i - 4], prior[i], prior[i - 4]));
}

typedef void UnfilterFunction(u8* out, const u8* in, const u8* prior, u32 count);
static UnfilterFunction* const UNFILTERS[5] = {unfilter_none, unfilter_sub, unfilter_up, unfilter_average,
                                               unfilter_paeth};

// ---------------------------------------------------------------- @decode

static bool zlib_header_ok(const PngScan* scan) {
    if (scan->zlibHeaderBytes < 2) return false;
    u8 cmf = scan->zlibHeader[0], flg = scan->zlibHeader[1];
    if ((cmf & 0x0F) != 8) return false;
    if (flg & 0x20) return false;  // a preset dictionary
    return (((u32)cmf << 8) | flg) % 31 == 0;
}

// Chains every image data chunk (whose CRC holds) behind the input, in file order.
static void chain_image_data(MemoryArena* arena, const u8* data, u64 size, CrcState* crc, bool checkCrc,
                             InflateInput* input) {
    ChunkWalker w = {data + 8, data + size, crc, checkCrc, 0};
    PngChunk chunk;
    while (next_chunk(&w, &chunk)) {
        if (!chunk.crcOk || chunk.type != chunk_type("IDAT") || !chunk.size) continue;
        if (!input->current.size) {
            input->current = Buffer{chunk.size, (u8*)chunk.data};
            continue;
        }
        StreamChunk* link = arena_push_struct<StreamChunk>(arena);
        link->contents = Buffer{chunk.size, (u8*)chunk.data};
        inflate_input_append(input, link);
    }
}

bool png_decode(MemoryArena* arena, const u8* data, u64 size, PngImage* image) {
    *image = PngImage{};
    if (!data || size < 8 || memcmp(data, PNG_SIGNATURE, 8) != 0) {
        LOG_ERROR(g_logSystemId, "PNG file header invalid!");
        return false;
    }
    CrcState crc = make_crc32_state();
    PngScan scan = {};
    scan_png(data, size, &crc, &scan);
    if (!scan.supported) {
        LOG_ERROR(g_logSystemId, "Unsupported PNG file");
        return false;
    }
    if (!zlib_header_ok(&scan)) {
        LOG_ERROR(g_logSystemId, "Unsupported PNG compression method");
        return false;
    }

    u32 stride = scan.width * 4;
    u8* pixels = arena_push_size(arena, (u64)stride * scan.height, ARENA_ALIGN(4) | ArenaFlag_NoClear);
    TemporaryMemory temp = arena_begin_temporary(arena);
    u32 filteredSize = scan.height * (stride + 1);
    // One zeroed row in front stands for the row above the first.
    u8* zeroRow = arena_push_size(arena, (u64)stride + filteredSize, ARENA_ALIGN(4));
    Buffer filtered = {filteredSize, zeroRow + stride};

    InflateInput input = {};
    chain_image_data(arena, data, size, &crc, scan.badImageChunks != 0, &input);
    inflate_read_bits(&input, 16);  // the zlib header, checked above
    // A stream that ends before every row is there is as broken as one that does not decode:
    // the missing rows would otherwise come out transparent.
    if (!inflate(arena, &input, &filtered) || filtered.size < filteredSize) {
        LOG_ERROR(g_logSystemId, "Could not decompress PNG image");
        arena_end_temporary(temp);
        return false;
    }

    const u8* prior = zeroRow;
    const u8* in = zeroRow + stride;
    for (u32 y = 0; y < scan.height; ++y) {
        u8 filter = *in++;
        u8* out = pixels + (u64)y * stride;
        if (filter >= ARRAY_COUNT(UNFILTERS)) {
            // The rows below depend on this one, so nothing after it can be trusted.
            LOG_ERROR(g_logSystemId, "Unrecognized PNG row filter %u.", (u32)filter);
            arena_end_temporary(temp);
            return false;
        }
        UNFILTERS[filter](out, in, prior, stride);
        prior = out;
        in += stride;
    }
    arena_end_temporary(temp);
    image->width = scan.width;
    image->height = scan.height;
    image->pixels = pixels;
    return true;
}
