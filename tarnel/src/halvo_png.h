// PNG decoding for the window icons, and the table-driven CRC engine it shares with the gzip
// check of the font loader.
//
// Only the subset the icons use is accepted: 8-bit RGBA, not interlaced, at most
// PNG_MAX_SIDE pixels a side. Every chunk's CRC is checked; a chunk that fails is skipped.
// The image data chunks are chained into the inflate decoder in place, never copied.
// Failures are logged in the SYSTEM group and yield no image.
#pragma once

#include "halvo_stream.h"

enum : u32 {
    CrcFlag_ReflectInput = 0x1,
    CrcFlag_ReflectOutput = 0x2,
};

struct CrcState {
    u32 flags;       // CrcFlag_*
    u32 initial;
    u32 polynomial;  // as written, most significant bit first (0x04C11DB7 for CRC-32)
    u32 finalXor;
    // Built on first use, while the first two entries are still equal. Reflected CRCs also get
    // the seven tables that let them take eight bytes per step (slicing-by-8).
    u32 table[8][256];
};

// The standard CRC-32 (PNG, gzip): reflected, initial value and final XOR 0xFFFFFFFF.
CrcState make_crc32_state(void);
u32 crc_compute(CrcState* state, const void* data, u64 size);

#define PNG_MAX_SIDE 16384

struct PngImage {
    u32 width;
    u32 height;
    u8* pixels;  // width * height * 4 bytes, RGBA, rows from the top
};

// The pixels come from arena. Returns false, with the reason logged, when the file is not a
// PNG this decoder handles or is damaged; image is then zeroed.
bool png_decode(MemoryArena* arena, const u8* data, u64 size, PngImage* image);
