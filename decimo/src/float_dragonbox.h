// Shortest round-trip text of doubles (Dragonbox) with fixed, exponent and engineering
// layouts, and the exact hexadecimal form.
#pragma once

#include "../../tarnel/src/halvo_types.h"

enum : u32 {
    FloatFormat_Alternate = 0x1,    // '#': integral fixed results get ".0"
    FloatFormat_Exponent = 0x2,     // 'e'
    FloatFormat_Engineering = 0x4,  // 'E': exponent a multiple of 3
    FloatFormat_Plus = 0x8,         // '+': sign for non-negative values
};

#define DECIMO_IMM_U64(x) ((u64)(x))

// precision -1: shortest digits; otherwise digits after the point. A NUL follows the text.
// bufferSize must be above 4; the formatter passes 256.
u32 format_double(f64 value, u32 bufferSize, u8* buffer, u32 flags, i32 precision);
// significand with the implicit bit, unbiased binary exponent; the caller writes the sign.
// bufferSize must be at least 32.
u32 format_double_hex(u32 bufferSize, u8* buffer, u64 significand, i32 exponent);
