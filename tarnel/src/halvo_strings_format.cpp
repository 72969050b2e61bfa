// The program's formatter: printf-like directives written into a fixed Buffer, with counted
// strings (%S), conversions of its own (%P %m %U %V %@ %q %v %b) and seven text transforms.
//
// Limits: it never writes past the destination (at most size - 1 bytes plus a NUL), never
// allocates (the arena variants take exactly one allocation, after a counting pass) and keeps
// no shared state, so any thread may call it. Converted values are built in a 256-byte scratch
// area per directive; text arguments are copied straight from the caller's bytes. Floats are
// delegated to float_dragonbox.
//
// Sections (grep for the tag):
//   @output       the guarded destination: writing or counting
//   @numbers      digit tables and integer text
//   @transforms   the seven text transforms (16 bytes at a time with SSE2)
//   @fields       field layout: prefix, precision zeros, body, padding
//   @conversions  the scratch-built conversions (floats, sizes, GUID, version, addresses)
//   @driver       directive parsing and dispatch
//   @entry        string_format and its family

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../../decimo/src/float_dragonbox.h"
#include "halvo_strings.h"
#include "halvo_vectors.h"

#if defined(__GNUC__)
#define HA_NO_ASAN __attribute__((no_sanitize_address))
#else
#define HA_NO_ASAN
#endif

#define FORMAT_SCRATCH_SIZE 256

static inline i64 min_i64(i64 a, i64 b) { return a < b ? a : b; }
static inline u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }

// ---------------------------------------------------------------- @output

// The destination while formatting. In counting mode data is null and nothing is stored.
struct FormatOutput {
    u8* data;
    u64 limit;  // bytes that may be stored: capacity - 1, the last byte is kept for the NUL
    u64 size;   // bytes produced so far: stored when writing, counted when counting
};

static inline bool output_full(const FormatOutput* dest) { return dest->data && dest->size >= dest->limit; }

static inline void emit_bytes(FormatOutput* dest, const u8* bytes, u64 count) {
    if (dest->data) {
        u64 room = dest->limit - dest->size;
        if (count > room) count = room;
        if (count) memcpy(dest->data + dest->size, bytes, count);  // an empty String may have null data
    }
    dest->size += count;
}

static inline void emit_byte(FormatOutput* dest, u8 byte) {
    if (dest->data) {
        if (dest->size >= dest->limit) return;
        dest->data[dest->size] = byte;
    }
    dest->size += 1;
}

static inline void emit_fill(FormatOutput* dest, u8 byte, u64 count) {
    if (dest->data) {
        u64 room = dest->limit - dest->size;
        if (count > room) count = room;
        memset(dest->data + dest->size, byte, count);
    }
    dest->size += count;
}

// ---------------------------------------------------------------- @numbers

static const char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
static const char HEX_LOWER[] = "0123456789abcdef";
static const char HEX_UPPER[] = "0123456789ABCDEF";

static inline u32 decimal_length(u64 value) {
    u32 length = 1;
    for (;;) {
        if (value < 10) return length;
        if (value < 100) return length + 1;
        if (value < 1000) return length + 2;
        if (value < 10000) return length + 3;
        value /= 10000;
        length += 4;
    }
}

// Writes the digits of value backwards so that the last one lands just before end.
static inline void write_decimal_backwards(u8* end, u64 value) {
    while (value >= 100) {
        u64 quotient = value / 100;
        u32 pair = (u32)(value - quotient * 100);
        end -= 2;
        memcpy(end, DIGIT_PAIRS + 2 * pair, 2);
        value = quotient;
    }
    if (value >= 10) {
        end -= 2;
        memcpy(end, DIGIT_PAIRS + 2 * value, 2);
    } else {
        *--end = (u8)('0' + value);
    }
}

static inline void write_decimal_backwards32(u8* end, u32 value) {
    while (value >= 100) {
        u32 quotient = value / 100;
        u32 pair = value - quotient * 100;
        end -= 2;
        memcpy(end, DIGIT_PAIRS + 2 * pair, 2);
        value = quotient;
    }
    if (value >= 10) {
        end -= 2;
        memcpy(end, DIGIT_PAIRS + 2 * value, 2);
    } else {
        *--end = (u8)('0' + value);
    }
}

// Plain decimal straight into the destination: no scratch copy when the digits fit.
static inline void emit_decimal(FormatOutput* dest, u64 value) {
    u32 length = decimal_length(value);
    if (dest->data && dest->limit - dest->size >= length) {
        u8* end = dest->data + dest->size + length;
        if (value <= U32_MAX) write_decimal_backwards32(end, (u32)value);
        else write_decimal_backwards(end, value);
        dest->size += length;
        return;
    }
    u8 digits[20];
    write_decimal_backwards(digits + length, value);
    emit_bytes(dest, digits, length);
}

// Appends to the scratch area; whatever does not fit is dropped.
static inline void scratch_append(Buffer* tempDest, const void* bytes, u64 count) {
    if (count > tempDest->size) count = tempDest->size;
    memcpy(tempDest->data, bytes, count);
    tempDest->data += count;
    tempDest->size -= (u32)count;
}

static inline void scratch_append_cstr(Buffer* tempDest, const char* text) {
    scratch_append(tempDest, text, strlen(text));
}

static void scratch_append_decimal(Buffer* tempDest, u64 value) {
    u8 digits[20];
    u32 length = decimal_length(value);
    write_decimal_backwards(digits + length, value);
    scratch_append(tempDest, digits, length);
}

// Digits of value in radix 2^shift, at least minDigits of them (leading zeros).
static void scratch_append_radix(Buffer* tempDest, u64 value, u32 shift, const char* digitChars, u32 minDigits) {
    u8 digits[64];
    u8* at = digits + sizeof(digits);
    u64 mask = ((u64)1 << shift) - 1;
    do {
        *--at = (u8)digitChars[value & mask];
        value >>= shift;
    } while (value);
    while ((u32)(digits + sizeof(digits) - at) < minDigits && at > digits) *--at = '0';
    scratch_append(tempDest, at, (u64)(digits + sizeof(digits) - at));
}

// ---------------------------------------------------------------- @transforms
// ASCII letters only; every other byte is copied unchanged.

enum TextTransform : u32 {
    TextTransform_None = 0,
    TextTransform_Lower = 1,       // '-'
    TextTransform_Upper = 2,       // '+'
    TextTransform_Snake = 3,       // '_': words, lowercase, joined by "_"
    TextTransform_Pascal = 4,      // '^': words, each starting uppercase
    TextTransform_Kebab = 5,       // '~': words, lowercase, joined by "-"
    TextTransform_Capitalize = 6,  // '<': first byte and first letter after a non-letter uppercase
    TextTransform_First = 7,       // '>': first byte uppercase
};

static inline bool is_upper(u8 c) { return (u8)(c - 'A') < 26; }
static inline bool is_lower(u8 c) { return (u8)(c - 'a') < 26; }
static inline bool is_letter(u8 c) { return (u8)((c | 0x20) - 'a') < 26; }
static inline bool is_digit(u8 c) { return (u8)(c - '0') < 10; }
static inline u8 to_lower(u8 c) { return is_upper(c) ? (u8)(c | 0x20) : c; }
static inline u8 to_upper(u8 c) { return is_lower(c) ? (u8)(c & ~0x20) : c; }

#if defined(__SSE2__)
// 0xFF in every lane holding a byte in [first, first + 25]: shift the range to the bottom of
// the signed range and compare once.
static inline __m128i sse_range26(__m128i v, u8 first) {
    __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8((char)(0x80 - first)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8((char)(0x80 + 26)));
}
#endif

static void copy_lower(u8* out, const u8* in, u64 count) {
    u64 i = 0;
#if defined(__SSE2__)
    const __m128i caseBit = _mm_set1_epi8(0x20);
    for (; i + 16 <= count; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)(in + i));
        v = _mm_or_si128(v, _mm_and_si128(sse_range26(v, 'A'), caseBit));
        _mm_storeu_si128((__m128i*)(out + i), v);
    }
#endif
    for (; i < count; ++i) out[i] = to_lower(in[i]);
}

static void copy_upper(u8* out, const u8* in, u64 count) {
    u64 i = 0;
#if defined(__SSE2__)
    const __m128i caseBit = _mm_set1_epi8(0x20);
    for (; i + 16 <= count; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)(in + i));
        v = _mm_xor_si128(v, _mm_and_si128(sse_range26(v, 'a'), caseBit));
        _mm_storeu_si128((__m128i*)(out + i), v);
    }
#endif
    for (; i < count; ++i) out[i] = to_upper(in[i]);
}

// Uppercases a lowercase letter at the start and after every non-letter. The source is
// read one byte behind the current block to know what precedes each byte.
static void copy_capitalized(u8* out, const u8* in, u64 count) {
    if (count == 0) return;
    out[0] = to_upper(in[0]);
    u64 i = 1;
#if defined(__SSE2__)
    const __m128i caseBit = _mm_set1_epi8(0x20);
    for (; i + 16 <= count; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)(in + i));
        __m128i before = _mm_loadu_si128((const __m128i*)(in + i - 1));
        __m128i beforeIsLetter = sse_range26(_mm_or_si128(before, caseBit), 'a');
        __m128i change = _mm_andnot_si128(beforeIsLetter, sse_range26(v, 'a'));
        v = _mm_xor_si128(v, _mm_and_si128(change, caseBit));
        _mm_storeu_si128((__m128i*)(out + i), v);
    }
#endif
    for (; i < count; ++i) out[i] = is_letter(in[i - 1]) ? in[i] : to_upper(in[i]);
}

// Transforms 3-5: letters and digits are kept, runs of other bytes become one separator,
// and a lowercase-to-uppercase step starts a new word. Runs in both modes so that the
// count matches what is written; in writing mode it stops once the destination is full.
static void emit_words(FormatOutput* dest, const u8* text, u64 length, u32 transform) {
    u8 separator = transform == TextTransform_Snake ? '_' : '-';
    bool keptAny = false, pendingSeparator = false, wordStart = true;
    u8 previous = 0;
    for (u64 i = 0; i < length; ++i) {
        u8 c = text[i];
        if (!is_letter(c) && !is_digit(c)) {
            if (keptAny) pendingSeparator = true;
            previous = c;
            continue;
        }
        if (keptAny && is_upper(c) && is_lower(previous)) pendingSeparator = true;
        if (pendingSeparator) {
            if (transform != TextTransform_Pascal) emit_byte(dest, separator);
            pendingSeparator = false;
            wordStart = true;
        }
        bool upper = transform == TextTransform_Pascal && (wordStart || is_digit(previous));
        emit_byte(dest, upper ? to_upper(c) : to_lower(c));
        if (output_full(dest)) return;
        keptAny = true;
        wordStart = false;
        previous = c;
    }
}

static void emit_text(FormatOutput* dest, const u8* text, u64 length, u32 transform) {
    if (transform == TextTransform_None) {
        emit_bytes(dest, text, length);
        return;
    }
    if (transform >= TextTransform_Snake && transform <= TextTransform_Kebab) {
        emit_words(dest, text, length, transform);
        return;
    }
    if (!dest->data) {
        dest->size += length;
        return;
    }
    u64 count = min_u64(length, dest->limit - dest->size);
    u8* out = dest->data + dest->size;
    switch (transform) {
        case TextTransform_Lower: copy_lower(out, text, count); break;
        case TextTransform_Upper: copy_upper(out, text, count); break;
        case TextTransform_Capitalize: copy_capitalized(out, text, count); break;
        default:
            if (count) {
                memcpy(out, text, count);
                out[0] = to_upper(out[0]);
            }
            break;
    }
    dest->size += count;
}

// ---------------------------------------------------------------- @fields

enum : u32 {
    FormatFlag_Space = 0x01,
    FormatFlag_Alternate = 0x02,
    FormatFlag_Plus = 0x04,
    FormatFlag_Left = 0x08,
    FormatFlag_Zero = 0x10,
    FormatFlag_Column = 0x20,  // '>' seen: the spacing form of S pads to a column
};

enum FormatLength : u32 {
    FormatLength_Default = 0,  // 32-bit
    FormatLength_Byte = 1,     // hh, saturated
    FormatLength_Short = 2,    // h, saturated
    FormatLength_Wide = 3,     // l ll j z t: 64-bit
};

struct FormatSpec {
    u32 flags;
    u32 transform;
    u32 width;
    i32 precision;
    bool hasPrecision;
    u32 length;
};

// Field of a body built in the scratch area [temp, tempDest.data). A given precision is the
// exact body length: the copy is cut to it, or zeros are added before it.
static void emit_field(FormatOutput* dest, const FormatSpec* spec, const char* prefix, u32 prefixLength,
                       const u8* temp, Buffer tempDest, bool takesPrecision) {
    i64 usePrecision = (takesPrecision && spec->hasPrecision && spec->precision >= 0) ? spec->precision : (i64)(tempDest.data - temp);
    u32 copyLength = HA_NARROW_U32(min_i64(usePrecision, tempDest.data - temp));
    u64 field = prefixLength + (u64)usePrecision;
    if (spec->width > field) field = spec->width;
    if (spec->flags & FormatFlag_Zero) {
        emit_bytes(dest, (const u8*)prefix, prefixLength);
        emit_fill(dest, '0', field - prefixLength - copyLength);
        emit_bytes(dest, temp, copyLength);
        return;
    }
    u64 padding = field - prefixLength - (u64)usePrecision;
    bool left = (spec->flags & FormatFlag_Left) != 0;
    if (!left) emit_fill(dest, ' ', padding);
    emit_bytes(dest, (const u8*)prefix, prefixLength);
    emit_fill(dest, '0', (u64)usePrecision - copyLength);
    emit_bytes(dest, temp, copyLength);
    if (left) emit_fill(dest, ' ', padding);
}

// Length of the longest prefix of at most maxSize bytes that does not split a UTF-8
// character. Only the first maxSize bytes are looked at: the last lead byte among them tells
// whether its character still fits, so a text with a precision may end right at the cut
// (a text of exactly maxSize bytes ending in a cut-off sequence loses that sequence).
static inline u64 utf8_prefix_length(const u8* text, u64 length, u64 maxSize) {
    if (length < maxSize) return length;
    u64 lead = maxSize;
    while (lead > 0 && maxSize - lead < 4) {
        --lead;
        u8 c = text[lead];
        if ((c & 0xC0) == 0x80) continue;
        u64 sequence = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return lead + sequence > maxSize ? lead : maxSize;
    }
    return maxSize;
}

// Field of a text argument (s, S, P): never zero-extended, cut only at a character boundary.
static void emit_text_field(FormatOutput* dest, const FormatSpec* spec, const u8* text, u64 length) {
    u64 usePrecision = length;
    if (spec->hasPrecision && spec->precision >= 0) usePrecision = utf8_prefix_length(text, length, (u64)spec->precision);
    u64 padding = spec->width > usePrecision ? spec->width - usePrecision : 0;
    if (spec->flags & FormatFlag_Zero) {
        emit_fill(dest, '0', padding);
        emit_text(dest, text, usePrecision, spec->transform);
        return;
    }
    bool left = (spec->flags & FormatFlag_Left) != 0;
    if (!left) emit_fill(dest, ' ', padding);
    emit_text(dest, text, usePrecision, spec->transform);
    if (left) emit_fill(dest, ' ', padding);
}

// ---------------------------------------------------------------- @conversions

static const char* const PRODUCT_NAMES[16] = {
    "KR1",          "KR2",         "KR2 Mini",   "KR4",         "KR8",           "Tessel",
    "Tessel Pro",   "Marrow",      "Marrow XL",  "Orvik",       "Orvik 2",       "Lanter",
    "Lanter Duo",   "Quill",       "Quill Studio", "Halvo Hub",
};

static const char* product_name(u32 id) {
    if (id >= 1 && id <= ARRAY_COUNT(PRODUCT_NAMES)) return PRODUCT_NAMES[id - 1];
    return "Unknown";
}

static u32 utf8_encode(u8* out, u32 codepoint) {
    if (codepoint < 0x80) {
        out[0] = (u8)codepoint;
        return 1;
    }
    if (codepoint < 0x800) {
        out[0] = (u8)(0xC0 | (codepoint >> 6));
        out[1] = (u8)(0x80 | (codepoint & 0x3F));
        return 2;
    }
    if (codepoint < 0x10000) {
        out[0] = (u8)(0xE0 | (codepoint >> 12));
        out[1] = (u8)(0x80 | ((codepoint >> 6) & 0x3F));
        out[2] = (u8)(0x80 | (codepoint & 0x3F));
        return 3;
    }
    if (codepoint < 0x200000) {
        out[0] = (u8)(0xF0 | (codepoint >> 18));
        out[1] = (u8)(0x80 | ((codepoint >> 12) & 0x3F));
        out[2] = (u8)(0x80 | ((codepoint >> 6) & 0x3F));
        out[3] = (u8)(0x80 | (codepoint & 0x3F));
        return 4;
    }
    return 0;
}

// A sign the float formatter wrote moves into the prefix, so zero padding goes behind it.
static u32 split_sign(const u8* text, u32 length, const FormatSpec* spec, char* prefix) {
    if (length && (text[0] == '-' || text[0] == '+')) {
        prefix[0] = (char)text[0];
        return 1;
    }
    if (spec->flags & FormatFlag_Space) {
        prefix[0] = ' ';
        return 1;
    }
    return 0;
}

static void emit_float(FormatOutput* dest, const FormatSpec* spec, u8 conversion, f64 value) {
    u32 flags = 0;
    if (spec->flags & FormatFlag_Alternate) flags |= FloatFormat_Alternate;
    if (spec->flags & FormatFlag_Plus) flags |= FloatFormat_Plus;
    if (conversion == 'e') flags |= FloatFormat_Exponent;
    if (conversion == 'E') flags |= FloatFormat_Engineering;
    i32 precision = spec->hasPrecision ? spec->precision : 6;
    if (conversion == 'g' || conversion == 'G' || precision < 0) precision = -1;
    u8 temp[FORMAT_SCRATCH_SIZE];
    u32 length = format_double(value, sizeof(temp), temp, flags, precision);
    if (length > sizeof(temp)) length = sizeof(temp);
    char prefix[1];
    u32 prefixLength = split_sign(temp, length, spec, prefix);
    u32 signBytes = (length && (temp[0] == '-' || temp[0] == '+')) ? 1 : 0;
    emit_field(dest, spec, prefix, prefixLength, temp + signBytes, Buffer{0, temp + length}, false);
}

// %a: the exact hexadecimal form; the sign is written here, the digits by float_dragonbox.
static void emit_hex_float(FormatOutput* dest, const FormatSpec* spec, f64 value) {
    u64 bits;
    memcpy(&bits, &value, sizeof(bits));
    u32 biased = (u32)((bits >> 52) & 0x7FF);
    u64 fraction = bits & (((u64)1 << 52) - 1);
    bool isNan = biased == 0x7FF && fraction != 0;
    char prefix[1];
    u32 prefixLength = 0;
    if (!isNan && (bits >> 63)) prefix[prefixLength++] = '-';
    else if (!isNan && (spec->flags & FormatFlag_Plus)) prefix[prefixLength++] = '+';
    else if (!isNan && (spec->flags & FormatFlag_Space)) prefix[prefixLength++] = ' ';

    u8 temp[FORMAT_SCRATCH_SIZE];
    Buffer tempDest = {sizeof(temp), temp};
    if (biased == 0x7FF) {
        scratch_append_cstr(&tempDest, isNan ? "nan" : "inf");
    } else if (biased == 0 && fraction == 0) {
        scratch_append_cstr(&tempDest, "0.0");
    } else {
        u64 significand = biased ? (fraction | ((u64)1 << 52)) : fraction;
        i32 exponent = biased ? (i32)biased - 1023 : -1022;
        u32 length = format_double_hex(sizeof(temp), temp, significand, exponent);
        if (length > sizeof(temp)) length = sizeof(temp);
        tempDest.data = temp + length;
        tempDest.size = (u32)(sizeof(temp) - length);
    }
    emit_field(dest, spec, prefix, prefixLength, temp, tempDest, false);
}

// %v: 2, 3 or 4 components, each as a float with the directive's precision and flags.
static void emit_vector(FormatOutput* dest, const FormatSpec* spec, const f32* components, u32 count) {
    u32 flags = 0;
    if (spec->flags & FormatFlag_Alternate) flags |= FloatFormat_Alternate;
    if (spec->flags & FormatFlag_Plus) flags |= FloatFormat_Plus;
    i32 precision = spec->hasPrecision ? spec->precision : 6;
    if (precision < 0) precision = -1;
    u8 temp[FORMAT_SCRATCH_SIZE];
    Buffer tempDest = {sizeof(temp), temp};
    for (u32 i = 0; i < count; ++i) {
        u8 component[FORMAT_SCRATCH_SIZE];
        u32 length = format_double((f64)components[i], sizeof(component), component, flags, precision);
        if (i) scratch_append(&tempDest, ", ", 2);
        scratch_append(&tempDest, component, min_u64(length, sizeof(component)));
    }
    FormatSpec vectorSpec = *spec;
    vectorSpec.width = 0;  // the width chose the component count
    emit_field(dest, &vectorSpec, "", 0, temp, tempDest, false);
}

// %m: bytes with a unit; three significant places for small quotients, fewer for large.
static void emit_byte_size(FormatOutput* dest, const FormatSpec* spec, u64 bytes) {
    struct SizeUnit {
        u64 below;
        u64 divisor;
        const char* name;
    };
    static const SizeUnit UNITS[] = {
        {KILOBYTES(1), 1, "B"},
        {MEGABYTES(1), KILOBYTES(1), "kB"},
        {GIGABYTES(1), MEGABYTES(1), "MB"},
        {U64_MAX, GIGABYTES(1), "GB"},
    };
    u32 unit = 0;
    while (unit + 1 < ARRAY_COUNT(UNITS) && bytes >= UNITS[unit].below) ++unit;
    u64 whole = bytes / UNITS[unit].divisor;
    i32 precision = whole <= 10 ? 3 : whole <= 100 ? 2 : 1;
    u8 temp[FORMAT_SCRATCH_SIZE];
    u32 flags = (spec->flags & FormatFlag_Plus) ? (u32)FloatFormat_Plus : 0u;
    u32 length = format_double((f64)bytes / (f64)UNITS[unit].divisor, sizeof(temp), temp, flags, precision);
    if (length > sizeof(temp)) length = sizeof(temp);
    Buffer tempDest = {(u32)(sizeof(temp) - length), temp + length};
    scratch_append_cstr(&tempDest, UNITS[unit].name);
    char prefix[1];
    u32 prefixLength = split_sign(temp, length, spec, prefix);
    u32 signBytes = (length && (temp[0] == '-' || temp[0] == '+')) ? 1 : 0;
    emit_field(dest, spec, prefix, prefixLength, temp + signBytes, tempDest, false);
}

// %U: 8-4-4-4-12; the first three fields in the machine's order, the last eight bytes as stored.
static void append_guid(Buffer* tempDest, const Guid* guid) {
    u32 first;
    u16 second, third;
    memcpy(&first, guid->bytes, 4);
    memcpy(&second, guid->bytes + 4, 2);
    memcpy(&third, guid->bytes + 6, 2);
    scratch_append_radix(tempDest, first, 4, HEX_LOWER, 8);
    scratch_append(tempDest, "-", 1);
    scratch_append_radix(tempDest, second, 4, HEX_LOWER, 4);
    scratch_append(tempDest, "-", 1);
    scratch_append_radix(tempDest, third, 4, HEX_LOWER, 4);
    scratch_append(tempDest, "-", 1);
    for (u32 i = 8; i < 16; ++i) {
        if (i == 10) scratch_append(tempDest, "-", 1);
        u8 pair[2] = {(u8)HEX_LOWER[guid->bytes[i] >> 4], (u8)HEX_LOWER[guid->bytes[i] & 0xF]};
        scratch_append(tempDest, pair, 2);
    }
}

// %V: major.minor.patch from bits 31-24, 23-16 and 14-0; bit 15 marks a dirty build.
static void append_version(Buffer* tempDest, u32 version) {
    scratch_append_decimal(tempDest, version >> 24);
    scratch_append(tempDest, ".", 1);
    scratch_append_decimal(tempDest, (version >> 16) & 0xFF);
    scratch_append(tempDest, ".", 1);
    scratch_append_decimal(tempDest, version & 0x7FFF);
    if (version & 0x8000) scratch_append_cstr(tempDest, "-dirty");
}

static void append_dotted_quad(Buffer* tempDest, const u8* bytes) {
    for (u32 i = 0; i < 4; ++i) {
        if (i) scratch_append(tempDest, ".", 1);
        scratch_append_decimal(tempDest, bytes[i]);
    }
}

// %@: IPv4 dotted, IPv6 in the text form of RFC 5952 (longest run of two or more zero
// groups as "::", the first on a tie; IPv4-mapped addresses as ::ffff:a.b.c.d).
static void append_address(Buffer* tempDest, const NetAddress* address) {
    u8 portBytes[2];
    memcpy(portBytes, &address->port, 2);
    u32 port = ((u32)portBytes[0] << 8) | portBytes[1];
    bool printPort = (address->flags & NetAddress_PrintPort) != 0;
    if (!(address->flags & NetAddress_IPv6)) {
        append_dotted_quad(tempDest, address->address);
        if (printPort) {
            scratch_append(tempDest, ":", 1);
            scratch_append_decimal(tempDest, port);
        }
        return;
    }
    u32 groups[8];
    for (u32 i = 0; i < 8; ++i) groups[i] = ((u32)address->address[2 * i] << 8) | address->address[2 * i + 1];
    if (printPort) scratch_append(tempDest, "[", 1);
    if (!groups[0] && !groups[1] && !groups[2] && !groups[3] && !groups[4] && groups[5] == 0xFFFF) {
        scratch_append_cstr(tempDest, "::ffff:");
        append_dotted_quad(tempDest, address->address + 12);
    } else {
        u32 bestStart = 8, bestLength = 1;
        for (u32 i = 0; i < 8;) {
            u32 run = 0;
            while (i + run < 8 && groups[i + run] == 0) ++run;
            if (run > bestLength) {
                bestStart = i;
                bestLength = run;
            }
            i += run ? run : 1;
        }
        for (u32 i = 0; i < 8;) {
            if (i == bestStart) {
                scratch_append(tempDest, "::", 2);
                i += bestLength;
                continue;
            }
            if (i > 0 && i != bestStart + bestLength) scratch_append(tempDest, ":", 1);
            scratch_append_radix(tempDest, groups[i], 4, HEX_LOWER, 1);
            ++i;
        }
    }
    if (address->flags & NetAddress_PrintScope) {
        scratch_append(tempDest, "%", 1);
        scratch_append_decimal(tempDest, address->scopeId);
    }
    if (printPort) {
        scratch_append(tempDest, "]:", 2);
        scratch_append_decimal(tempDest, port);
    }
}

// ---------------------------------------------------------------- @driver

// Bit per flag character; 0 for everything else. The transform flags carry their number
// in the upper byte (only the last one counts); 0x80 marks a flag that is only a transform.
struct FlagTable {
    u16 bits[256];
};
struct FlagEntry {
    char character;
    u16 bits;
};
static constexpr FlagEntry FLAG_ENTRIES[] = {
    {' ', FormatFlag_Space},
    {'#', FormatFlag_Alternate},
    {'+', FormatFlag_Plus | (TextTransform_Upper << 8)},
    {'-', FormatFlag_Left | (TextTransform_Lower << 8)},
    {'0', FormatFlag_Zero},
    {'_', 0x80 | (TextTransform_Snake << 8)},
    {'^', 0x80 | (TextTransform_Pascal << 8)},
    {'~', 0x80 | (TextTransform_Kebab << 8)},
    {'<', 0x80 | (TextTransform_Capitalize << 8)},
    {'>', FormatFlag_Column | (TextTransform_First << 8)},
};
static constexpr FlagTable make_flag_table() {
    FlagTable table = {};
    for (const FlagEntry& entry : FLAG_ENTRIES) table.bits[(u8)entry.character] = entry.bits;
    return table;
}
static constexpr FlagTable FLAG_TABLE = make_flag_table();

// Finds the next '%' or the terminating NUL. Aligned 16-byte loads never cross a page, so
// reading a little before the start or past the NUL is safe; the sanitizer is told so.
HA_NO_ASAN static const u8* find_directive(const u8* at) {
#if defined(__SSE2__)
    const __m128i percent = _mm_set1_epi8('%');
    const __m128i zero = _mm_setzero_si128();
    umm offset = (umm)at & 15;
    const u8* block = at - offset;
    __m128i v = _mm_load_si128((const __m128i*)block);
    u32 mask = (u32)_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, percent), _mm_cmpeq_epi8(v, zero)));
    mask >>= offset;
    if (mask) return at + __builtin_ctz(mask);
    for (block += 16;; block += 16) {
        v = _mm_load_si128((const __m128i*)block);
        mask = (u32)_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, percent), _mm_cmpeq_epi8(v, zero)));
        if (mask) return block + __builtin_ctz(mask);
    }
#else
    while (*at && *at != '%') ++at;
    return at;
#endif
}

static inline u32 parse_decimal(const u8** at) {
    u64 value = 0;
    while (is_digit(**at)) {
        if (value <= I32_MAX) value = value * 10 + (u32)(**at - '0');
        ++*at;
    }
    return value > I32_MAX ? (u32)I32_MAX : (u32)value;
}

static i64 read_signed(va_list* args, u32 length) {
    if (length == FormatLength_Wide) return va_arg(*args, i64);
    i32 value = va_arg(*args, i32);
    if (length == FormatLength_Short) return value < I16_MIN ? I16_MIN : value > I16_MAX ? I16_MAX : value;
    if (length == FormatLength_Byte) return value < -128 ? -128 : value > 127 ? 127 : value;
    return value;
}

static u64 read_unsigned(va_list* args, u32 length) {
    if (length == FormatLength_Wide) return va_arg(*args, u64);
    u32 value = va_arg(*args, u32);
    if (length == FormatLength_Short) return value > U16_MAX ? U16_MAX : value;
    if (length == FormatLength_Byte) return value > U8_MAX ? U8_MAX : value;
    return value;
}

static void emit_signed(FormatOutput* dest, const FormatSpec* spec, i64 value) {
    u64 magnitude = value < 0 ? (u64)0 - (u64)value : (u64)value;
    const char* prefix = value < 0 ? "-" : (spec->flags & FormatFlag_Plus) ? "+" : (spec->flags & FormatFlag_Space) ? " " : "";
    u8 temp[24];
    u32 length = decimal_length(magnitude);
    write_decimal_backwards(temp + length, magnitude);
    emit_field(dest, spec, prefix, prefix[0] ? 1 : 0, temp, Buffer{0, temp + length}, true);
}

static void emit_unsigned(FormatOutput* dest, const FormatSpec* spec, u8 conversion, u64 value) {
    u8 temp[72];
    Buffer tempDest = {sizeof(temp), temp};
    const char* prefix = "";
    switch (conversion) {
        case 'x':
        case 'X':
            if (spec->flags & FormatFlag_Alternate) prefix = "0x";
            scratch_append_radix(&tempDest, value, 4, conversion == 'x' ? HEX_LOWER : HEX_UPPER, 1);
            break;
        case 'p': scratch_append_radix(&tempDest, value, 4, HEX_LOWER, 1); break;
        case 'o':
            if ((spec->flags & FormatFlag_Alternate) && value) prefix = "0";
            scratch_append_radix(&tempDest, value, 3, HEX_LOWER, 1);
            break;
        case 'b':
            if ((spec->flags & FormatFlag_Alternate) && value) prefix = "0b";
            scratch_append_radix(&tempDest, value, 1, HEX_LOWER, 1);
            break;
        default: scratch_append_decimal(&tempDest, value); break;
    }
    emit_field(dest, spec, prefix, (u32)strlen(prefix), temp, tempDest, true);
}

// %c: printable characters as themselves (as UTF-8 above 0x7F), others as "\x" and at least
// two uppercase hexadecimal digits.
static void emit_character(FormatOutput* dest, const FormatSpec* spec, u32 character) {
    bool printable = (character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0x5FF) ||
                     (character >= 0xE000 && character <= 0xF8FF);
    u8 temp[16];
    Buffer tempDest = {sizeof(temp), temp};
    FormatSpec characterSpec = *spec;
    characterSpec.hasPrecision = false;
    if (printable) {
        u8 bytes[4];
        scratch_append(&tempDest, bytes, utf8_encode(bytes, character));
        emit_field(dest, &characterSpec, "", 0, temp, tempDest, false);
        return;
    }
    scratch_append_radix(&tempDest, character, 4, HEX_UPPER, 1);
    characterSpec.flags |= FormatFlag_Zero;
    characterSpec.width = 4;
    emit_field(dest, &characterSpec, "\\x", 2, temp, tempDest, false);
}

// Spacing form of %S: N spaces, or with '>' spaces up to byte N of the output.
static void emit_spacing(FormatOutput* dest, const FormatSpec* spec, u32 count) {
    if (spec->flags & FormatFlag_Column) {
        if (dest->size < count) emit_fill(dest, ' ', count - dest->size);
        return;
    }
    emit_fill(dest, ' ', count);
}

// %n: the length produced so far (stored, or counted in counting mode).
static void store_length(FormatOutput dest, u32* target) {
    HA_ASSERT_LE_I64((i64)((u64)dest.size), (i64)I32_MAX);
    if (target) *target = (u32)dest.size;
}

static void emit_string_argument(FormatOutput* dest, const FormatSpec* spec, String str) {
    HA_ASSERT_LT_U32(str.size, I32_MAX);
    emit_text_field(dest, spec, str.data, str.size);
}

static void emit_cstr_argument(FormatOutput* dest, const FormatSpec* spec, const char* text) {
    if (!text) return;
    // With a precision no byte behind it is read: the text need not be terminated there.
    u64 length = (spec->hasPrecision && spec->precision >= 0) ? strnlen(text, (u64)spec->precision) : strlen(text);
    u32 size = HA_NARROW_U32(length);
    emit_text_field(dest, spec, (const u8*)text, size);
}

// Reads the directive after '%' into spec; returns the conversion character's position, or
// null when the format ends inside the directive.
static const u8* parse_spec(const u8* at, FormatSpec* spec, va_list* args) {
    *spec = FormatSpec{};
    for (u32 bits; (bits = FLAG_TABLE.bits[*at]) != 0; ++at) {
        spec->flags |= bits & 0x7F;
        if (bits >> 8) spec->transform = bits >> 8;
    }
    if (*at == '*') {
        i32 width = va_arg(*args, i32);
        if (width < 0) {
            spec->flags |= FormatFlag_Left;
            width = width == I32_MIN ? I32_MAX : -width;
        }
        spec->width = (u32)width;
        ++at;
    } else if (is_digit(*at)) {
        spec->width = parse_decimal(&at);
    }
    if (*at == '.') {
        ++at;
        spec->hasPrecision = true;
        if (*at == '*') {
            spec->precision = va_arg(*args, i32);
            ++at;
        } else {
            spec->precision = (i32)parse_decimal(&at);
        }
    }
    switch (*at) {
        case 'h':
            ++at;
            spec->length = FormatLength_Short;
            if (*at == 'h') {
                ++at;
                spec->length = FormatLength_Byte;
            }
            break;
        case 'l':
            ++at;
            if (*at == 'l') ++at;
            spec->length = FormatLength_Wide;
            break;
        case 'j':
        case 'z':
        case 't':
            ++at;
            spec->length = FormatLength_Wide;
            break;
        case 'L': ++at; break;
        default: break;
    }
    return *at ? at : nullptr;
}

static void emit_directive(FormatOutput* dest, const FormatSpec* spec, u8 conversion, va_list* args) {
    switch (conversion) {
        case 'd':
        case 'i': emit_signed(dest, spec, read_signed(args, spec->length)); break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': emit_unsigned(dest, spec, conversion, read_unsigned(args, spec->length)); break;
        case 'p': emit_unsigned(dest, spec, 'p', (u64)(umm)va_arg(*args, void*)); break;
        case 'c': emit_character(dest, spec, va_arg(*args, u32)); break;
        case 'C': {
            u8 temp[4];
            u32 length = utf8_encode(temp, va_arg(*args, u32));
            emit_field(dest, spec, "", 0, temp, Buffer{0, temp + length}, true);
        } break;
        case 's': emit_cstr_argument(dest, spec, va_arg(*args, const char*)); break;
        case 'S':
            if (spec->flags & FormatFlag_Space) emit_spacing(dest, spec, va_arg(*args, u32));
            else emit_string_argument(dest, spec, va_arg(*args, String));
            break;
        case 'P': {
            const char* name = product_name(va_arg(*args, u32));
            emit_text_field(dest, spec, (const u8*)name, strlen(name));
        } break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': emit_float(dest, spec, conversion, va_arg(*args, f64)); break;
        case 'a':
        case 'A': emit_hex_float(dest, spec, va_arg(*args, f64)); break;
        case 'v':
            if (spec->width == 3) {
                V3 v = va_arg(*args, V3);
                f32 components[3] = {v.x, v.y, v.z};
                emit_vector(dest, spec, components, 3);
            } else if (spec->width == 4) {
                V4 v = va_arg(*args, V4);
                f32 components[4] = {v.x, v.y, v.z, v.w};
                emit_vector(dest, spec, components, 4);
            } else {
                // Any other width is taken as the two-component form.
                V2 v = va_arg(*args, V2);
                f32 components[2] = {v.x, v.y};
                emit_vector(dest, spec, components, 2);
            }
            break;
        case 'm': emit_byte_size(dest, spec, va_arg(*args, u64)); break;
        case 'U':
        case 'V':
        case '@':
        case 'q': {
            u8 temp[FORMAT_SCRATCH_SIZE];
            Buffer tempDest = {sizeof(temp), temp};
            if (conversion == 'U') {
                Guid guid = va_arg(*args, Guid);
                append_guid(&tempDest, &guid);
            } else if (conversion == 'V') {
                append_version(&tempDest, va_arg(*args, u32));
            } else if (conversion == '@') {
                NetAddress address = va_arg(*args, NetAddress);
                append_address(&tempDest, &address);
            } else {
                FormatCallback* callback = va_arg(*args, FormatCallback*);
                u64 argument = va_arg(*args, u64);
                if (!callback) break;
                u32 written = callback(sizeof(temp), temp, argument);
                tempDest.data = temp + min_u64(written, sizeof(temp));
            }
            emit_field(dest, spec, "", 0, temp, tempDest, true);
        } break;
        case 'n': store_length(*dest, va_arg(*args, u32*)); break;
        case '%': emit_byte(dest, '%'); break;
        default: break;  // unknown conversions print nothing
    }
}

// The directives a log line is made of, without flags, width, precision or length.
static inline bool emit_plain(FormatOutput* dest, u8 conversion, va_list* args) {
    switch (conversion) {
        case 'u': emit_decimal(dest, va_arg(*args, u32)); return true;
        case 'd':
        case 'i': {
            i32 value = va_arg(*args, i32);
            if (value < 0) emit_byte(dest, '-');
            emit_decimal(dest, value < 0 ? (u64)0 - (u64)(i64)value : (u64)value);
            return true;
        }
        case 'S': {
            String str = va_arg(*args, String);
            HA_ASSERT_LT_U32(str.size, I32_MAX);
            emit_bytes(dest, str.data, str.size);
            return true;
        }
        default: return false;
    }
}

static u64 format_to_output(FormatOutput* dest, const char* format, va_list* args) {
    const u8* at = (const u8*)format;
    for (;;) {
        // 1. Plain bytes up to the next directive.
        const u8* next = find_directive(at);
        if (next != at) emit_bytes(dest, at, (u64)(next - at));
        if (!*next) break;
        at = next + 1;

        // 2. Common directives without modifiers go straight to the destination.
        if (emit_plain(dest, *at, args)) {
            ++at;
            continue;
        }

        // 3. Everything else: flags, width, precision, length, conversion.
        FormatSpec spec;
        const u8* conversion = parse_spec(at, &spec, args);
        if (!conversion) break;
        emit_directive(dest, &spec, *conversion, args);
        at = conversion + 1;
    }
    return dest->size;
}

// ---------------------------------------------------------------- @entry

String string_format_v(Buffer destination, const char* format, va_list args) {
    FormatOutput dest = {};
    bool counting = destination.size == 0 || destination.data == nullptr;
    if (!counting) {
        dest.data = destination.data;
        dest.limit = destination.size - 1;
    }
    va_list argsCopy;
    va_copy(argsCopy, args);
    format_to_output(&dest, format ? format : "", &argsCopy);
    va_end(argsCopy);
    u32 size = dest.size > U32_MAX ? U32_MAX : (u32)dest.size;
    if (counting) return String{size, nullptr};
    dest.data[dest.size] = 0;
    return String{size, dest.data};
}

String string_format(Buffer dest, const char* format, ...) {
    va_list args;
    va_start(args, format);
    String result = string_format_v(dest, format, args);
    va_end(args);
    return result;
}

String string_append_format(String base, u32 maxCount, const char* format, ...) {
    HA_ASSERT_LE_U32(base.size, (maxCount - 1));
    // A base that already fills the capacity (or has no bytes) gets nothing appended.
    if (!base.data || maxCount == 0 || base.size >= maxCount) return base;
    va_list args;
    va_start(args, format);
    String appended = string_format_v(Buffer{maxCount - base.size, base.data + base.size}, format, args);
    va_end(args);
    return String{base.size + appended.size, base.data};
}

String arena_format_v(MemoryArena* arena, const char* format, va_list args) {
    va_list countArgs;
    va_copy(countArgs, args);
    String counted = string_format_v(Buffer{0, nullptr}, format, countArgs);
    va_end(countArgs);
    u64 capacity = (u64)counted.size + 1;
    u8* data = arena_push_size(arena, capacity, ARENA_ALIGN(1) | ArenaFlag_NoClear);
    return string_format_v(Buffer{(u32)min_u64(capacity, U32_MAX), data}, format, args);
}

String arena_format(MemoryArena* arena, const char* format, ...) {
    va_list args;
    va_start(args, format);
    String result = arena_format_v(arena, format, args);
    va_end(args);
    return result;
}

char* arena_format_cstr(MemoryArena* arena, const char* format, ...) {
    va_list args;
    va_start(args, format);
    String result = arena_format_v(arena, format, args);
    va_end(args);
    return (char*)result.data;
}
