// Inflate: the DEFLATE decoder (RFC 1951) behind the PNG image data and the gzip-packed font.
//
// The whole output goes into one caller-provided buffer of known final size, so matches are
// copied straight out of what was written (no sliding window); output that would pass the
// buffer's end is cut off and noted. The compressed bytes may arrive as a chain of buffers.
// Problems are recorded as texts in the input's ErrorList; nothing here logs.
//
// Speed: the bit reader keeps up to 63 bits in a u64 and refills eight bytes at a time while
// the current buffer has them, so one refill covers a whole length/distance pair (at most
// 15 + 5 + 15 + 13 = 48 bits). Huffman tables are two-level: a primary table indexed by the
// next few bits gives most symbols in one lookup, longer codes go through a small subtable.
// Symbols are decoded by a fast path while there is ample input and output room, and by a
// careful one-symbol-at-a-time path near the ends of the buffers. The fast path keeps an
// output slack: it runs only while a match plus OUTPUT_SLACK bytes fit before the buffer's end,
// so its match copies move whole words with no branches on the length and may write scratch
// bytes past the match, which the symbols after it overwrite. Near the end the careful path
// copies exactly, never past the match, so nothing is written past the buffer; bytes of the
// buffer behind the last one produced (a stream shorter than its buffer) may hold scratch.
//
// Sections: @errors  @reader  @tables  @copy  @blocks  @inflate

#include "halvo_stream.h"

#include <string.h>

// The hot helpers are forced inline so that the decoder's BMI2 variant (see
// decode_huffman_block) compiles them with its instruction set too.
#if defined(__GNUC__)
#define INFLATE_INLINE inline __attribute__((always_inline))
#else
#define INFLATE_INLINE inline
#endif

// ---------------------------------------------------------------- @errors

static void error_list_add_v(ErrorList* list, const char* format, va_list args) {
    if (!list || !list->arena) return;
    String message = arena_format_v(list->arena, format, args);
    if (!message.data) return;
    ErrorEntry* entry = arena_push_struct<ErrorEntry>(list->arena);
    if (!entry) return;
    entry->message = message;
    entry->next = 0;
    if (list->last) {
        list->last->next = entry;
    } else {
        list->first = entry;
    }
    list->last = entry;
}

void error_list_add(ErrorList* list, const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_list_add_v(list, format, args);
    va_end(args);
}

u32 error_list_count(ErrorList* list) {
    u32 count = 0;
    for (ErrorEntry* e = list ? list->first : 0; e; e = e->next) ++count;
    return count;
}

// ---------------------------------------------------------------- @reader

// More zero bytes than the bit buffer can hold plus a generous margin: a stream that has
// consumed this many bytes past its end is not going to reach its final block sensibly, and
// decoding zero bits could otherwise go on for ever.
#define INFLATE_MAX_ZERO_BYTES 24

struct BitReader {
    u64 bits;   // bits above count, if any, are the true next bits of the current buffer
    u32 count;  // at most 63
    u32 zeroBytes;
    const u8* in;
    const u8* inEnd;
    StreamChunk* next;
};

static inline u64 load_u64_le(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

static BitReader reader_from_input(InflateInput* input) {
    BitReader r;
    r.count = input->bitCount > 63 ? 63 : input->bitCount;
    r.bits = input->bitBuffer & ((1ull << r.count) - 1);
    r.zeroBytes = input->zeroBytes;
    r.in = input->current.data;
    r.inEnd = r.in ? r.in + input->current.size : r.in;
    r.next = input->first;
    return r;
}

static void reader_to_input(BitReader* r, InflateInput* input) {
    input->bitCount = r->count;
    input->bitBuffer = r->bits & ((1ull << r->count) - 1);
    input->zeroBytes = r->zeroBytes;
    input->current.data = (u8*)r->in;
    input->current.size = (u32)(r->inEnd - r->in);
    input->first = r->next;
    if (!r->next) input->last = 0;
    // Zero bytes still waiting in the buffer were not used; any beyond them were.
    if ((u64)r->zeroBytes * 8 > r->count) input->exhausted = 1;
}

// Moves to the next non-empty chunk of the chain; false when there is none.
static bool reader_next_chunk(BitReader* r) {
    while (r->next) {
        StreamChunk* chunk = r->next;
        r->next = chunk->next;
        if (chunk->contents.size && chunk->contents.data) {
            r->in = chunk->contents.data;
            r->inEnd = r->in + chunk->contents.size;
            return true;
        }
    }
    return false;
}

// Byte by byte, across chunks, zeros past the end: leaves at least 56 bits in the buffer.
static inline void refill_slow(BitReader* r) {
    while (r->count < 56) {
        if (r->in == r->inEnd && !reader_next_chunk(r)) {
            ++r->zeroBytes;
        } else {
            r->bits |= (u64)*r->in++ << r->count;
        }
        r->count += 8;
    }
}

// Eight bytes at once; needs 8 readable bytes at r->in. Whole bytes that fit are taken, the
// part of a byte that does not fit stays above count and is loaded again next time. Reads only
// the low 6 bits of count, so it also serves the decoding loop, whose count carries garbage
// above its low byte (consume_entry).
static INFLATE_INLINE void refill_fast(BitReader* r) {
    r->bits |= load_u64_le(r->in) << (r->count & 63);
    r->in += 7 - ((r->count >> 3) & 7);
    r->count |= 56;
}

// Consumes the bits of table entry e (its low byte). The count is lowered by the whole entry,
// which saves isolating the byte: only the count's low byte stays meaningful, so the decoding
// loop clears the rest before anything else reads it.
static INFLATE_INLINE void consume_entry(BitReader* r, u32 e) {
    r->bits >>= (u8)e;
    r->count -= e;
}

static INFLATE_INLINE u32 take_bits(BitReader* r, u32 n) {
    u32 v = (u32)(r->bits & ((1ull << n) - 1));
    r->bits >>= n;
    r->count -= n;
    return v;
}

u32 inflate_read_bits(InflateInput* input, u32 bitCount) {
    HA_ASSERT_LE_U32(bitCount, 32);
    if (bitCount > 32) bitCount = 32;
    BitReader r = reader_from_input(input);
    if (r.count < bitCount) refill_slow(&r);
    u32 v = take_bits(&r, bitCount);
    reader_to_input(&r, input);
    return v;
}

InflateInput make_inflate_input(ErrorList* errors, String data) {
    InflateInput input = {};
    input.errors = errors;
    input.current = Buffer{data.size, data.data};
    return input;
}

void inflate_input_append(InflateInput* input, StreamChunk* chunk) {
    chunk->next = 0;
    if (input->last) {
        input->last->next = chunk;
    } else {
        input->first = chunk;
    }
    input->last = chunk;
}

// ---------------------------------------------------------------- @tables
//
// A table entry is a u32:
//   bits 0..7   bits the entry consumes: its code (in a subtable, the code's bits past the
//               primary ones, which the pointer consumed) plus, for lengths and distances,
//               the extra bits that follow it; for a subtable pointer the primary bits
//   bits 8..11  code length without the extra bits (in a subtable, past the primary bits),
//               or for a subtable pointer the number of bits that index the subtable
//   bits 12..15 kind (HuffEntry_*) other than literal
//   bits 16..30 value: base length or distance, subtable offset, reserved symbol
//   bit 31      literal, with the byte in bits 16..23 (a sign test finds it)
// An entry of 0 belongs to no code: the bits select nothing.

// A length or distance entry has bits 12 and 13 clear, so bits 8..13 are its code length as a
// whole and a 64-bit shift by them needs no mask (entry_value).
enum : u32 {
    HuffEntry_Subtable = 0x1000,    // value is the subtable's offset in the same array
    HuffEntry_EndOfBlock = 0x2000,
    HuffEntry_Match = 0x4000,       // value is the base length or distance (or a code-length symbol)
    HuffEntry_Invalid = 0x8000,     // a symbol the format reserves; value is the symbol
    HuffEntry_Literal = 0x80000000u,
};

#define LITLEN_PRIMARY_BITS 11
#define DIST_PRIMARY_BITS 8
#define CODELEN_PRIMARY_BITS 7
#define HUFFMAN_MAX_BITS 15
#define LITLEN_SYMBOLS 288
#define DIST_SYMBOLS 32
#define CODELEN_SYMBOLS 19
// Primary table plus, at worst, one full-depth subtable for every code longer than the primary
// bits (incomplete codes can leave subtables mostly empty).
#define LITLEN_TABLE_CAPACITY ((1u << LITLEN_PRIMARY_BITS) + LITLEN_SYMBOLS * (1u << (HUFFMAN_MAX_BITS - LITLEN_PRIMARY_BITS)))
#define DIST_TABLE_CAPACITY ((1u << DIST_PRIMARY_BITS) + DIST_SYMBOLS * (1u << (HUFFMAN_MAX_BITS - DIST_PRIMARY_BITS)))
#define CODELEN_TABLE_CAPACITY (1u << CODELEN_PRIMARY_BITS)
static_assert(LITLEN_TABLE_CAPACITY <= 0x8000 && DIST_TABLE_CAPACITY <= 0x8000, "subtable offsets fit 15 bits");

static constexpr u16 LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static constexpr u8 LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static constexpr u16 DIST_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static constexpr u8 DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic block sends the code lengths of the code-length alphabet.
static constexpr u8 CODELEN_ORDER[CODELEN_SYMBOLS] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol decodes to, without its code length; the low byte holds the extra bits.
struct SymbolPayloads {
    u32 litlen[LITLEN_SYMBOLS];
    u32 dist[DIST_SYMBOLS];
    u32 codelen[CODELEN_SYMBOLS];
};

static constexpr SymbolPayloads make_payloads() {
    SymbolPayloads p = {};
    for (u32 s = 0; s < 256; ++s) p.litlen[s] = HuffEntry_Literal | (s << 16);
    p.litlen[256] = HuffEntry_EndOfBlock;
    for (u32 s = 257; s < 286; ++s)
        p.litlen[s] = HuffEntry_Match | ((u32)LENGTH_BASE[s - 257] << 16) | LENGTH_EXTRA[s - 257];
    for (u32 s = 286; s < LITLEN_SYMBOLS; ++s) p.litlen[s] = HuffEntry_Invalid | (s << 16);
    for (u32 s = 0; s < 30; ++s) p.dist[s] = HuffEntry_Match | ((u32)DIST_BASE[s] << 16) | DIST_EXTRA[s];
    for (u32 s = 30; s < DIST_SYMBOLS; ++s) p.dist[s] = HuffEntry_Invalid | (s << 16);
    for (u32 s = 0; s < CODELEN_SYMBOLS; ++s) p.codelen[s] = HuffEntry_Match | (s << 16);
    return p;
}
static constexpr SymbolPayloads PAYLOADS = make_payloads();

struct ReversedBytes {
    u8 byte[256];
};

static constexpr ReversedBytes make_reversed_bytes() {
    ReversedBytes t = {};
    for (u32 b = 0; b < 256; ++b)
        for (u32 i = 0; i < 8; ++i)
            if (b & (1u << i)) t.byte[b] |= (u8)(0x80u >> i);
    return t;
}
static constexpr ReversedBytes REVERSED = make_reversed_bytes();

// The length (1..15) low bits of code in reverse order: codes are sent most significant bit
// first, the tables are indexed by bits as they arrive.
static inline u32 reverse_bits(u32 code, u32 length) {
    u32 r16 = ((u32)REVERSED.byte[code & 0xFF] << 8) | REVERSED.byte[(code >> 8) & 0xFF];
    return r16 >> (16 - length);
}

enum HuffmanBuild : u32 {
    HuffmanBuild_Ok,
    HuffmanBuild_OverSubscribed,
};

// Builds the table for the canonical code of RFC 1951 section 3.2.2 given by lengths (each
// 0..15). Over-subscribed lengths are refused before anything is written; incomplete ones
// leave entries of 0 where no code leads. Every write stays inside capacity.
static HuffmanBuild build_huffman_table(u32* entries, u32 capacity, u32 primaryBits, const u8* lengths,
                                        u32 symbolCount, const u32* payloads) {
    u32 counts[HUFFMAN_MAX_BITS + 1] = {};
    for (u32 s = 0; s < symbolCount; ++s) ++counts[lengths[s] & 15];
    counts[0] = 0;
    i32 room = 1;
    for (u32 len = 1; len <= HUFFMAN_MAX_BITS; ++len) {
        room = (room << 1) - (i32)counts[len];
        if (room < 0) return HuffmanBuild_OverSubscribed;
    }

    // Symbols in canonical order: by code length, then by symbol.
    u32 offsets[HUFFMAN_MAX_BITS + 2] = {};
    for (u32 len = 1; len <= HUFFMAN_MAX_BITS; ++len) offsets[len + 1] = offsets[len] + counts[len];
    u16 sorted[LITLEN_SYMBOLS];
    for (u32 s = 0; s < symbolCount; ++s)
        if (lengths[s]) sorted[offsets[lengths[s]]++] = (u16)s;
    u32 codeCount = offsets[HUFFMAN_MAX_BITS + 1];

    // A complete code writes every entry; only an incomplete one leaves gaps to clear.
    bool complete = room == 0;
    u32 primarySize = 1u << primaryBits;
    if (!complete) memset(entries, 0, primarySize * sizeof(u32));
    u32 remaining[HUFFMAN_MAX_BITS + 1];
    memcpy(remaining, counts, sizeof(remaining));
    u32 used = primarySize;
    u32 subPrefix = U32_MAX, subStart = 0, subBits = 0;
    u32 code = 0, codeLength = codeCount ? lengths[sorted[0]] : 0;
    u32 i = 0;
    // Codes that fit the primary table, shortest first: each is written once into the table as
    // wide as its length, and the table is doubled (its lower half copied onto the upper) on
    // the way to the primary size, so an entry ends up at every index its bits begin.
    u32 size = 1;
    for (u32 len = 1; len <= primaryBits; ++len) {
        memcpy(entries + size, entries, size * sizeof(u32));
        size <<= 1;
        for (u32 end = i + counts[len]; i < end; ++i) {
            u32 symbol = sorted[i];
            code <<= len - codeLength;
            codeLength = len;
            entries[reverse_bits(code, len)] = payloads[symbol] + len + (len << 8);
            ++code;
        }
    }
    // Longer codes go through subtables behind their first primaryBits bits.
    for (; i < codeCount; ++i) {
        u32 symbol = sorted[i];
        u32 len = lengths[symbol];
        code <<= len - codeLength;
        codeLength = len;
        u32 reversed = reverse_bits(code, len);
        u32 entry = payloads[symbol] + (len - primaryBits) + ((len - primaryBits) << 8);
        u32 prefix = reversed & (primarySize - 1);
        if (prefix != subPrefix) {
            // Grow the subtable until the codes still to come would fill it.
            subBits = len - primaryBits;
            i32 left = 1 << subBits;
            while (subBits + primaryBits < HUFFMAN_MAX_BITS) {
                left -= (i32)remaining[subBits + primaryBits];
                if (left <= 0) break;
                ++subBits;
                left <<= 1;
            }
            if (used + (1u << subBits) > capacity) return HuffmanBuild_OverSubscribed;
            if (!complete) memset(entries + used, 0, (1u << subBits) * sizeof(u32));
            entries[prefix] = HuffEntry_Subtable | (used << 16) | (subBits << 8) | primaryBits;
            subStart = used;
            subPrefix = prefix;
            used += 1u << subBits;
        }
        if (len - primaryBits > subBits) return HuffmanBuild_OverSubscribed;
        for (u32 j = reversed >> primaryBits; j < (1u << subBits); j += 1u << (len - primaryBits))
            entries[subStart + j] = entry;
        --remaining[len];
        ++code;
    }
    return HuffmanBuild_Ok;
}

// The subtable entry a pointer e leads to, for the bits after the pointer's own were consumed.
static INFLATE_INLINE u32 huffman_subtable(const u32* table, u32 e, u64 bits) {
    return table[(e >> 16) + ((u32)bits & ((1u << ((e >> 8) & 15)) - 1))];
}

// The entry for the next code, with the primary bits of a code that goes through a subtable
// consumed; the caller consumes the entry. Needs at least 15 valid bits.
static INFLATE_INLINE u32 huffman_lookup(const u32* table, u32 primaryBits, BitReader* r) {
    u32 e = table[r->bits & ((1u << primaryBits) - 1)];
    if (HA_UNLIKELY(e & HuffEntry_Subtable)) {
        consume_entry(r, e);
        e = huffman_subtable(table, e, r->bits);
    }
    return e;
}

// The low (u8)n bits of x ((u8)n below 64). The BMI2 variant of the decoder takes them with one
// instruction, which the compiler does not find on its own in the decoding loop.
template <bool Bmi2>
static INFLATE_INLINE u64 low_bits(u64 x, u32 n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (Bmi2) {
        u64 r;
        __asm__("bzhiq %2, %1, %0" : "=r"(r) : "r"(x), "r"((u64)n));
        return r;
    }
#endif
    return x & ((1ull << (u8)n) - 1);
}

// The value of a length or distance entry: its base plus the extra bits behind the code, taken
// from the bits as they were before the entry was consumed.
template <bool Bmi2>
static INFLATE_INLINE u32 entry_value(u32 e, u64 bitsBefore) {
    return (e >> 16) + (u32)(low_bits<Bmi2>(bitsBefore, e) >> ((e >> 8) & 63));
}

// ---------------------------------------------------------------- @copy

// Copies a match of length 3..258 from distance bytes back, exactly as a byte-by-byte copy
// would (overlapping copies repeat the pattern), without writing past out + length.
static INFLATE_INLINE void copy_match(u8* out, u32 distance, u32 length) {
    const u8* src = out - distance;
    if (HA_LIKELY(distance >= 8)) {
        // Two overlapping pieces cover a short match; the second rewrites bytes of the first
        // with the same values, and with the source at least 8 back nothing read is stale.
        if (length <= 16) {
            if (length >= 8) {
                memcpy(out, src, 8);
                memcpy(out + length - 8, src + length - 8, 8);
            } else if (length >= 4) {
                u32 a, b;
                memcpy(&a, src, 4);
                memcpy(&b, src + length - 4, 4);
                memcpy(out, &a, 4);
                memcpy(out + length - 4, &b, 4);
            } else {
                out[0] = src[0];
                out[1] = src[1];
                out[2] = src[2];
            }
        } else if (distance >= 16) {
            // Each piece reads only bytes written before it, also the second of a pair.
            u32 i = 0;
            for (; i + 32 <= length; i += 32) {
                memcpy(out + i, src + i, 16);
                memcpy(out + i + 16, src + i + 16, 16);
            }
            if (i + 16 <= length) memcpy(out + i, src + i, 16);
            // The last, partial piece overlaps bytes already written with the same values.
            memcpy(out + length - 16, src + length - 16, 16);
        } else {
            u32 i = 0;
            do {
                memcpy(out + i, src + i, 8);
                i += 8;
            } while (i + 8 <= length);
            memcpy(out + length - 8, src + length - 8, 8);
        }
    } else if (distance == 1) {
        // A run of one byte.
        u64 run = 0x0101010101010101ull * src[0];
        if (length >= 16) {
            u64 run16[2] = {run, run};
            u32 i = 0;
            for (; i + 32 <= length; i += 32) {
                memcpy(out + i, run16, 16);
                memcpy(out + i + 16, run16, 16);
            }
            if (i + 16 <= length) memcpy(out + i, run16, 16);
            memcpy(out + length - 16, run16, 16);
        } else if (length >= 8) {
            memcpy(out, &run, 8);
            memcpy(out + length - 8, &run, 8);
        } else if (length >= 4) {
            memcpy(out, &run, 4);
            memcpy(out + length - 4, &run, 4);
        } else {
            out[0] = out[1] = out[2] = src[0];
        }
    } else {
        // A short period: lay down one period's worth of pattern byte by byte until the
        // pattern spans at least 8 bytes, then continue with whole-word copies from that far back.
        u32 period = distance;
        while (period < 8) period += distance;
        if (length <= period + 8) {
            for (u32 i = 0; i < length; ++i) out[i] = src[i];
            return;
        }
        for (u32 i = 0; i < period; ++i) out[i] = src[i];
        u32 i = period;
        while (i + 8 <= length) {
            memcpy(out + i, out + i - period, 8);
            i += 8;
        }
        memcpy(out + length - 8, out + length - 8 - period, 8);
    }
}

// Room the fast path keeps behind every match it copies: copy_match_slack may write up to
// this many bytes past the match's end (a whole word beyond the last byte needed).
#define OUTPUT_SLACK 32

static INFLATE_INLINE void copy_word(u8* to, const u8* from) {
    u64 w;
    memcpy(&w, from, 8);
    memcpy(to, &w, 8);
}

static INFLATE_INLINE void copy_16(u8* to, const u8* from) {
    u8 w[16];
    memcpy(w, from, 16);
    memcpy(to, w, 16);
}

// The same bytes as copy_match for out..out + length, copied in whole words with no branch on
// the length for most matches; the bytes past out + length are scratch the next symbols
// overwrite. Needs OUTPUT_SLACK writable bytes behind the match. Every word read lies at least
// a word's size behind the word written from it, so it holds bytes already written.
static INFLATE_INLINE void copy_match_slack(u8* out, u32 distance, u32 length) {
    u8* const end = out + length;
    if (HA_LIKELY(distance >= 16)) {
        const u8* src = out - distance;
        copy_16(out, src);
        copy_16(out + 16, src + 16);
        if (HA_UNLIKELY(length > 32)) {
            for (u32 i = 32; out + i < end; i += 32) {
                copy_16(out + i, src + i);
                copy_16(out + i + 16, src + i + 16);
            }
        }
    } else if (distance >= 8) {
        const u8* src = out - distance;
        copy_word(out, src);
        copy_word(out + 8, src + 8);
        copy_word(out + 16, src + 16);
        copy_word(out + 24, src + 24);
        if (HA_UNLIKELY(length > 32)) {
            for (u32 i = 32; out + i < end; i += 8) copy_word(out + i, src + i);
        }
    } else if (distance == 1) {
        u64 run = 0x0101010101010101ull * out[-1];
        u64 run16[2] = {run, run};
        memcpy(out, run16, 16);
        memcpy(out + 16, run16, 16);
        for (u8* at = out + 32; at < end; at += 32) {
            memcpy(at, run16, 16);
            memcpy(at + 16, run16, 16);
        }
    } else {
        // A short period: step by the distance until the pattern repeats over at least a word
        // (each step makes `distance` more bytes right), then copy words from that far back.
        u8* at = out;
        do {
            copy_word(at, at - distance);
            at += distance;
        } while (at < out + 8);
        u32 period = (u32)(at - out);
        for (; at < end; at += 8) copy_word(at, at - period);
    }
}

// ---------------------------------------------------------------- @blocks

// Messages held back while the error list lives in the table arena: recorded there, they
// would be released with the tables' temporary region. A handful is plenty, as almost every
// problem ends decoding; any beyond these are dropped.
#define INFLATE_STAGED_ERRORS 8
#define INFLATE_STAGED_ERROR_SIZE 128

struct StagedErrors {
    u32 count;
    u32 sizes[INFLATE_STAGED_ERRORS];
    u8 texts[INFLATE_STAGED_ERRORS][INFLATE_STAGED_ERROR_SIZE];
};

struct InflateState {
    BitReader reader;
    u8* outStart;
    u8* out;
    u8* outEnd;
    ErrorList* errors;
    StagedErrors* staged;  // non-null when errors shares the table arena
    b32 clamped;
    u32* litlenTable;
    u32* distTable;
    u32* codelenTable;
};

static void inflate_error(InflateState* st, const char* format, ...) {
    if (!st->errors) return;
    va_list args;
    va_start(args, format);
    if (!st->staged) {
        error_list_add_v(st->errors, format, args);
    } else if (st->staged->count < INFLATE_STAGED_ERRORS) {
        u32 i = st->staged->count++;
        String text = string_format_v(BUFFER(st->staged->texts[i]), format, args);
        st->staged->sizes[i] = text.size < INFLATE_STAGED_ERROR_SIZE ? text.size : INFLATE_STAGED_ERROR_SIZE - 1;
    }
    va_end(args);
}

static void note_clamp(InflateState* st) {
    // Once per stream: a stream far too big for its buffer would otherwise add a message per symbol.
    if (!st->clamped) inflate_error(st, "Had to clamp output data, passed in destination buffer too small");
    st->clamped = 1;
}

static bool reader_overran(InflateState* st) {
    if (st->reader.zeroBytes <= INFLATE_MAX_ZERO_BYTES) return false;
    inflate_error(st, "Compressed data ended before its final block");
    return true;
}

// Input and output room under which the careful path takes over. The input is checked once
// per round, and a round refills up to four times without looking: on entry, after its
// literals, after a length from a subtable, and after a match. Each refill reads eight bytes
// and moves on by at most seven, so the fourth reads up to 7 + 7 + 7 + 8 = 29 bytes ahead.
// Output: at most two literals and a whole match with its slack are written without clamping.
#define FAST_INPUT_MARGIN 29
#define FAST_OUTPUT_MARGIN (2 + 258 + OUTPUT_SLACK)

static INFLATE_INLINE const u8* fast_limit(const u8* at, const u8* end, u32 margin) {
    return end - at >= margin ? end - margin + 1 : at;
}

// Decodes literal/length and distance symbols until the end of the block.
// Returns false on a stream error (already recorded).
template <bool Bmi2>
static INFLATE_INLINE bool decode_huffman_symbols(InflateState* st) {
    BitReader r = st->reader;
    u8* out = st->out;
    u8* const outStart = st->outStart;
    u8* const outEnd = st->outEnd;
    const u32* const litlen = st->litlenTable;
    const u32* const dist = st->distTable;
    bool ok = false;
    u32 e, d, length, distance;
    u64 saved;  // the bits before the last entry was consumed
    // A fast round may start while the positions are below these limits. Where the room is
    // too short already the limit is the position itself, which only grows; the input limit is
    // worked out again whenever the reader may have moved to another chunk.
    const u8* inFastLimit = fast_limit(r.in, r.inEnd, FAST_INPUT_MARGIN);
    const u8* const outFastLimit = fast_limit(out, outEnd, FAST_OUTPUT_MARGIN);
    for (;;) {
        if (HA_LIKELY(r.in < inFastLimit && out < outFastLimit)) {
            // Fast path. Each round starts with at least 56 bits and the entry for the next of
            // them already looked up: up to three literals, or one or two literals and, after a
            // refill, a length and distance pair. A literal or length from the primary table
            // takes at most 11 + 5 bits and a distance at most 15 + 13, so after three literals
            // (33 bits) or a match (44 bits) at least 11 bits are left: the next entry is
            // looked up before the refill, which then overlaps the lookup and the match copy.
            // A length from a subtable (up to 20 bits) is followed by a refill of its own.
            refill_fast(&r);
            e = litlen[r.bits & ((1u << LITLEN_PRIMARY_BITS) - 1)];
            do {
                // Every entry's bits are taken before its kind is tested, as in the literal
                // path, so that work does not wait for the branch; a length's extra bits are
                // read from the bits saved before.
                saved = r.bits;
                consume_entry(&r, e);
                if ((i32)e < 0) {
                    *out++ = (u8)(e >> 16);
                    e = litlen[r.bits & ((1u << LITLEN_PRIMARY_BITS) - 1)];
                    saved = r.bits;
                    consume_entry(&r, e);
                    if ((i32)e < 0) {
                        *out++ = (u8)(e >> 16);
                        e = litlen[r.bits & ((1u << LITLEN_PRIMARY_BITS) - 1)];
                        saved = r.bits;
                        consume_entry(&r, e);
                        if ((i32)e < 0) {
                            *out++ = (u8)(e >> 16);
                            e = litlen[r.bits & ((1u << LITLEN_PRIMARY_BITS) - 1)];
                            refill_fast(&r);
                            continue;
                        }
                    }
                    refill_fast(&r);
                }
                // A length straight from the primary table is the common case: one test.
                if (HA_LIKELY(e & HuffEntry_Match)) {
                    length = entry_value<Bmi2>(e, saved);
                } else {
                    if (!(e & HuffEntry_Subtable)) goto not_a_length;
                    e = huffman_subtable(litlen, e, r.bits);
                    saved = r.bits;
                    consume_entry(&r, e);
                    if ((i32)e < 0) {
                        *out++ = (u8)(e >> 16);
                        refill_fast(&r);
                        e = litlen[r.bits & ((1u << LITLEN_PRIMARY_BITS) - 1)];
                        continue;
                    }
                    if (!(e & HuffEntry_Match)) goto not_a_length;
                    length = entry_value<Bmi2>(e, saved);
                    refill_fast(&r);
                }
                d = dist[r.bits & ((1u << DIST_PRIMARY_BITS) - 1)];
                if (HA_UNLIKELY(!(d & HuffEntry_Match))) {
                    if (!(d & HuffEntry_Subtable)) goto not_a_distance;
                    consume_entry(&r, d);
                    d = huffman_subtable(dist, d, r.bits);
                    if (!(d & HuffEntry_Match)) goto not_a_distance;
                }
                distance = entry_value<Bmi2>(d, r.bits);
                consume_entry(&r, d);
                if (HA_UNLIKELY(distance > (u64)(out - outStart))) goto too_far;
                e = litlen[r.bits & ((1u << LITLEN_PRIMARY_BITS) - 1)];
                refill_fast(&r);
                copy_match_slack(out, distance, length);
                out += length;
            } while (HA_LIKELY(r.in < inFastLimit && out < outFastLimit));
            continue;
        }

        // Careful path: one symbol at a time, across input chunks, zero bits past the end,
        // output clamped at the buffer's end.
        r.count &= 0xFF;
        if (r.inEnd - r.in >= 8) {
            refill_fast(&r);
        } else {
            refill_slow(&r);
            inFastLimit = fast_limit(r.in, r.inEnd, FAST_INPUT_MARGIN);
            if (r.zeroBytes > INFLATE_MAX_ZERO_BYTES) {
                st->reader = r;
                reader_overran(st);
                break;
            }
        }
        e = huffman_lookup(litlen, LITLEN_PRIMARY_BITS, &r);
        saved = r.bits;
        consume_entry(&r, e);
        if ((i32)e < 0) {
            if (out < outEnd) {
                *out++ = (u8)(e >> 16);
            } else {
                note_clamp(st);
            }
            continue;
        }
        if (!(e & HuffEntry_Match)) goto not_a_length;
        length = entry_value<Bmi2>(e, saved);
        d = huffman_lookup(dist, DIST_PRIMARY_BITS, &r);
        if (!(d & HuffEntry_Match)) goto not_a_distance;
        distance = entry_value<Bmi2>(d, r.bits);
        consume_entry(&r, d);
        if (distance > (u64)(out - outStart)) goto too_far;
        if ((u64)(outEnd - out) >= length) {
            copy_match(out, distance, length);
            out += length;
        } else {
            const u8* src = out - distance;
            while (out < outEnd) *out++ = *src++;
            note_clamp(st);
        }
        continue;

    not_a_length:  // e was consumed
        if (e & HuffEntry_EndOfBlock) {
            ok = true;
        } else if (e & HuffEntry_Invalid) {
            inflate_error(st, "Invalid decoded literal/length value: %u", e >> 16);
        } else {
            // No bits would be consumed, so going on would read the same entry for ever.
            inflate_error(st, "Huffman entry without any bits!");
        }
        break;
    not_a_distance:
        if (d & HuffEntry_Invalid) {
            inflate_error(st, "Invalid decoded distance value: %u", d >> 16);
        } else {
            inflate_error(st, "Huffman entry without any bits!");
        }
        break;
    too_far:
        inflate_error(st, "Trying to copy data from before the stream started");
        break;
    }
    r.count &= 0xFF;
    st->reader = r;
    st->out = out;
    return ok;
}

static bool decode_huffman_block_generic(InflateState* st) { return decode_huffman_symbols<false>(st); }

#if defined(__x86_64__) && defined(__GNUC__)
// Variable shifts are most of the bit reader's work; with BMI2 they take one instruction
// without going through CL. Chosen at run time, so the program still runs on any x86-64.
__attribute__((target("bmi2"))) static bool decode_huffman_block_bmi2(InflateState* st) {
    return decode_huffman_symbols<true>(st);
}

static bool decode_huffman_block(InflateState* st) {
    if (__builtin_cpu_supports("bmi2")) return decode_huffman_block_bmi2(st);
    return decode_huffman_block_generic(st);
}
#else
static bool decode_huffman_block(InflateState* st) { return decode_huffman_block_generic(st); }
#endif

// Type 0: LEN, NLEN, then LEN bytes as they are.
static bool copy_stored_block(InflateState* st) {
    BitReader* r = &st->reader;
    take_bits(r, r->count & 7);
    if (r->count < 32) refill_slow(r);
    u32 len = take_bits(r, 16);
    u32 nlen = take_bits(r, 16);
    if (len != (~nlen & 0xFFFF)) {
        inflate_error(st, "Literal block length did not match its inverse, %04X != ~%04X [%04X]", len,
                       ~nlen & 0xFFFF, nlen);
        return false;
    }
    // Whole bytes still in the bit buffer come first.
    while (len && r->count >= 8) {
        u8 byte = (u8)take_bits(r, 8);
        if (st->out < st->outEnd) {
            *st->out++ = byte;
        } else {
            note_clamp(st);
        }
        --len;
    }
    if (!len) return true;
    r->bits = 0;  // anything above count is the bytes about to be copied directly
    while (len) {
        if (r->in == r->inEnd && !reader_next_chunk(r)) {
            // Zeros past the end, the same as the bit reader would give.
            r->zeroBytes += len > INFLATE_MAX_ZERO_BYTES + 1 ? INFLATE_MAX_ZERO_BYTES + 1 : len;
            if (reader_overran(st)) return false;
            u32 room = (u32)(st->outEnd - st->out);
            u32 n = len < room ? len : room;
            memset(st->out, 0, n);
            st->out += n;
            if (n < len) note_clamp(st);
            return true;
        }
        u32 available = (u32)(r->inEnd - r->in);
        u32 n = len < available ? len : available;
        u32 room = (u32)(st->outEnd - st->out);
        u32 copied = n < room ? n : room;
        memcpy(st->out, r->in, copied);
        st->out += copied;
        if (copied < n) note_clamp(st);
        r->in += n;
        len -= n;
    }
    return true;
}

static bool build_table(InflateState* st, u32* table, u32 capacity, u32 primaryBits, const u8* lengths, u32 count,
                        const u32* payloads) {
    if (build_huffman_table(table, capacity, primaryBits, lengths, count, payloads) == HuffmanBuild_Ok) return true;
    inflate_error(st, "Huffman table builder got over-subscribed code lengths");
    return false;
}

static bool build_fixed_tables(InflateState* st) {
    u8 lengths[LITLEN_SYMBOLS];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    if (!build_table(st, st->litlenTable, LITLEN_TABLE_CAPACITY, LITLEN_PRIMARY_BITS, lengths, LITLEN_SYMBOLS,
                     PAYLOADS.litlen))
        return false;
    memset(lengths, 5, DIST_SYMBOLS);
    return build_table(st, st->distTable, DIST_TABLE_CAPACITY, DIST_PRIMARY_BITS, lengths, DIST_SYMBOLS, PAYLOADS.dist);
}

// Type 2: the code-length code, the run-length coded code lengths, then both tables.
static bool read_dynamic_tables(InflateState* st) {
    BitReader* r = &st->reader;
    refill_slow(r);
    u32 litlenCount = take_bits(r, 5) + 257;
    u32 distCount = take_bits(r, 5) + 1;
    u32 codelenCount = take_bits(r, 4) + 4;

    u8 codelenLengths[CODELEN_SYMBOLS] = {};
    for (u32 i = 0; i < codelenCount; ++i) {
        if (r->count < 3) refill_slow(r);
        codelenLengths[CODELEN_ORDER[i]] = (u8)take_bits(r, 3);
    }
    if (!build_table(st, st->codelenTable, CODELEN_TABLE_CAPACITY, CODELEN_PRIMARY_BITS, codelenLengths,
                     CODELEN_SYMBOLS, PAYLOADS.codelen))
        return false;

    // Literal/length and distance lengths form one sequence; repeats may cross between them.
    u8 lengths[LITLEN_SYMBOLS + DIST_SYMBOLS];
    u32 total = litlenCount + distCount;
    u32 i = 0;
    while (i < total) {
        refill_slow(r);
        if (reader_overran(st)) return false;
        u32 e = st->codelenTable[r->bits & (CODELEN_TABLE_CAPACITY - 1)];
        if (!(e & HuffEntry_Match)) {
            inflate_error(st, "Huffman entry without any bits!");
            return false;
        }
        take_bits(r, e & 0xFF);
        u32 symbol = e >> 16;
        if (symbol < 16) {
            lengths[i++] = (u8)symbol;
            continue;
        }
        u32 value = 0, repeat;
        if (symbol == 16) {
            if (i == 0) {
                inflate_error(st, "Huffman table builder missed repeatable length");
            } else {
                value = lengths[i - 1];
            }
            repeat = 3 + take_bits(r, 2);
        } else if (symbol == 17) {
            repeat = 3 + take_bits(r, 3);
        } else {
            repeat = 11 + take_bits(r, 7);
        }
        if (repeat > total - i) {
            inflate_error(st, "Huffman table builder had to clip the repeat count!");
            repeat = total - i;
        }
        memset(lengths + i, (int)value, repeat);
        i += repeat;
    }
    if (!build_table(st, st->litlenTable, LITLEN_TABLE_CAPACITY, LITLEN_PRIMARY_BITS, lengths, litlenCount,
                     PAYLOADS.litlen))
        return false;
    return build_table(st, st->distTable, DIST_TABLE_CAPACITY, DIST_PRIMARY_BITS, lengths + litlenCount, distCount,
                       PAYLOADS.dist);
}

// ---------------------------------------------------------------- @inflate

i32 inflate(MemoryArena* arena, InflateInput* input, Buffer* output) {
    if (!output->size) {
        error_list_add(input->errors, "No memory given to put in the decompressed data");
        output->size = 0;
        return 0;
    }
    TemporaryMemory temp = arena_begin_temporary(arena);
    InflateState st = {};
    st.reader = reader_from_input(input);
    st.outStart = output->data;
    st.out = output->data;
    st.outEnd = output->data + output->size;
    st.errors = input->errors && input->errors->arena ? input->errors : 0;
    StagedErrors staged;
    staged.count = 0;
    if (st.errors && st.errors->arena == arena) st.staged = &staged;
    st.litlenTable = arena_push_array<u32>(arena, LITLEN_TABLE_CAPACITY, ArenaFlag_NoClear);
    st.distTable = arena_push_array<u32>(arena, DIST_TABLE_CAPACITY, ArenaFlag_NoClear);
    st.codelenTable = arena_push_array<u32>(arena, CODELEN_TABLE_CAPACITY, ArenaFlag_NoClear);

    i32 result = 0;
    for (;;) {
        if (st.reader.count < 3) refill_slow(&st.reader);
        if (reader_overran(&st)) break;
        u32 final = take_bits(&st.reader, 1);
        u32 type = take_bits(&st.reader, 2);
        bool ok = false;
        switch (type) {
            case 0: ok = copy_stored_block(&st); break;
            case 1: ok = build_fixed_tables(&st) && decode_huffman_block(&st); break;
            case 2: ok = read_dynamic_tables(&st) && decode_huffman_block(&st); break;
            default: inflate_error(&st, "Reserved block type 3 encountered"); break;
        }
        if (!ok) break;
        if (final) {
            result = 1;
            break;
        }
    }
    reader_to_input(&st.reader, input);
    arena_end_temporary(temp);
    if (st.staged) {
        for (u32 i = 0; i < staged.count; ++i) error_list_add(st.errors, "%S", String{staged.sizes[i], staged.texts[i]});
    }
    output->size = result ? (u32)(st.out - st.outStart) : 0;
    return result;
}
