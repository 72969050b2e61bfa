// Foundation: memory blocks and arenas, counted-string helpers, UTF-8 decoding,
// the assertion family with checked narrowing, and the formatter's entry points.
//
// Sections (grep for the tag):
//   @memory     MemoryBlock, MemoryArena, temporary regions, circular buffer
//   @strings    String helpers, splitter, UTF-8
//   @assert     comparison checks and checked narrowing
//   @format     string_format_v and its family
#pragma once

#include "halvo_types.h"

// ---------------------------------------------------------------- @memory

// Header at the start of every mapping; the usable bytes follow it, 64-byte aligned.
struct MemoryBlock {
    u64 size;            // usable capacity (the mapping is size + 64 bytes)
    u8* base;            // first usable byte
    u64 used;            // bytes handed out, counted from base
    MemoryBlock* prev;   // the arena's previous current block
    MemoryBlock* nextLink;  // process-wide list of all blocks
    MemoryBlock* prevLink;
    u8 pad_[16];
};
static_assert(sizeof(MemoryBlock) == 64, "the block header is 64 bytes");

struct MemoryArena {
    MemoryBlock* currentBlock;
    u32 temporaryCount;
};

struct TemporaryMemory {
    MemoryArena* arena;
    MemoryBlock* block;
    u64 used;
};

struct CircularBuffer {
    u8* base;
    u64 mask;  // capacity - 1
    u64 readPosition;
    u64 writePosition;
};

enum : u64 {
    ArenaFlag_NoClear = 0x1,
};

#define ARENA_MIN_BLOCK_SIZE MEGABYTES(1)
#define ARENA_ALIGN(n) ((u64)(n) << 32)
#define ARENA_FLAGS_DEFAULT ARENA_ALIGN(4)

// Maps size + 64 bytes, links the block into the process-wide list.
// Returns null (after logging) when the kernel refuses the mapping.
MemoryBlock* allocate_memory_block(u64 size);
// Null is accepted and ignored.
void free_memory_block(MemoryBlock* block);
// On any failure the result stays zeroed and the reason is logged in SYSTEM.
void create_circular_buffer(CircularBuffer* result, u64 capacity);
void destroy_circular_buffer(CircularBuffer* buffer);

// Upper 32 bits of flags: alignment (power of two, 0 counts as 1); bit 0: ArenaFlag_NoClear.
// Never returns null: a refused mapping is fatal for the process.
u8* arena_push_size(MemoryArena* arena, u64 size, u64 flags = ARENA_FLAGS_DEFAULT);
TemporaryMemory arena_begin_temporary(MemoryArena* arena);
void arena_end_temporary(TemporaryMemory temp);
void arena_clear(MemoryArena* arena);
void arena_free(MemoryArena* arena);

template <typename T>
inline T* arena_push_struct(MemoryArena* arena, u64 flags = 0) {
    return (T*)arena_push_size(arena, sizeof(T), ARENA_ALIGN(alignof(T)) | (flags & 0xFFFFFFFFu));
}
template <typename T>
inline T* arena_push_array(MemoryArena* arena, u64 count, u64 flags = 0) {
    return (T*)arena_push_size(arena, sizeof(T) * count, ARENA_ALIGN(alignof(T)) | (flags & 0xFFFFFFFFu));
}

// Number of blocks currently linked in the process-wide list (for accounting and tests).
u64 memory_block_count(void);

// ---------------------------------------------------------------- @strings

struct StringSplitter {
    String remaining;
    String value;
    String separator;
};

struct Utf8Decoded {
    u32 codepoint;
    u32 length;  // 0 when the bytes at the start are malformed: skip one byte
};

String string_from_cstr(const char* text);
// 0 when equal (same length and bytes), 1 otherwise.
u32 strings_differ(String a, const char* text);
bool strings_equal(String a, String b);
StringSplitter make_splitter(String input, String separator);
// Cuts the next piece into splitter->value. Returns false when that piece is the last one
// (no separator followed it), so "a\nb\n" yields "a", "b" and a last, empty piece.
bool split_next(StringSplitter* splitter);
Utf8Decoded utf8_decode(const u8* bytes, u64 count);
// Length of the longest prefix of at most maxSize bytes that ends on a character boundary.
u32 utf8_cut_length(String text, u32 maxSize);

// ---------------------------------------------------------------- @assert
// Each check logs at level 8 in group 0 with the caller's file and line, then execution goes on.

enum AssertOp : u32 {
    AssertOp_Eq,
    AssertOp_Ne,
    AssertOp_Lt,
    AssertOp_Le,
    AssertOp_Gt,
    AssertOp_Ge,
};

void assert_failed_u32(AssertOp op, const char* a, const char* b, u32 va, u32 vb, const char* file, u32 line);
void assert_failed_i32(AssertOp op, const char* a, const char* b, i32 va, i32 vb, const char* file, u32 line);
void assert_failed_i16(AssertOp op, const char* a, const char* b, i16 va, i16 vb, const char* file, u32 line);
void assert_failed_i64(AssertOp op, const char* a, const char* b, i64 va, i64 vb, const char* file, u32 line);
void assert_failed_u64(AssertOp op, const char* a, const char* b, u64 va, u64 vb, const char* file, u32 line);
void assert_failed_f64(AssertOp op, const char* a, const char* b, f64 va, f64 vb, const char* file, u32 line);

// Immediates keep the stringified text of a literal bound stable.
#define HA_IMM_I64(x) ((i64)(x))
#define HA_IMM_I32(x) ((i32)(x))
#define HA_IMM_I16(x) ((i16)(x))
#define HA_IMM_U32(x) ((u32)(x))
#define HA_IMM_U64(x) ((u64)(x))

// The operand texts are stringified at the outermost macro so literal bounds keep their spelling.
#define HA__CHECK(T, OPNAME, OP, a, b, ta, tb)                                              \
    do {                                                                                   \
        T ha_a_ = (T)(a), ha_b_ = (T)(b);                                                  \
        if (HA_UNLIKELY(!(ha_a_ OP ha_b_)))                                                \
            assert_failed_##T(AssertOp_##OPNAME, ta, tb, ha_a_, ha_b_, __FILE__, __LINE__); \
    } while (0)

#define HA_ASSERT_EQ_U32(a, b) HA__CHECK(u32, Eq, ==, a, b, #a, #b)
#define HA_ASSERT_NE_U32(a, b) HA__CHECK(u32, Ne, !=, a, b, #a, #b)
#define HA_ASSERT_LT_U32(a, b) HA__CHECK(u32, Lt, <, a, b, #a, #b)
#define HA_ASSERT_LE_U32(a, b) HA__CHECK(u32, Le, <=, a, b, #a, #b)
#define HA_ASSERT_GT_U32(a, b) HA__CHECK(u32, Gt, >, a, b, #a, #b)
#define HA_ASSERT_GE_U32(a, b) HA__CHECK(u32, Ge, >=, a, b, #a, #b)
#define HA_ASSERT_LE_I32(a, b) HA__CHECK(i32, Le, <=, a, b, #a, #b)
#define HA_ASSERT_GT_I32(a, b) HA__CHECK(i32, Gt, >, a, b, #a, #b)
#define HA_ASSERT_GE_I32(a, b) HA__CHECK(i32, Ge, >=, a, b, #a, #b)
#define HA_ASSERT_LE_I16(a, b) HA__CHECK(i16, Le, <=, a, b, #a, #b)
#define HA_ASSERT_GE_I16(a, b) HA__CHECK(i16, Ge, >=, a, b, #a, #b)
#define HA_ASSERT_LE_I64(a, b) HA__CHECK(i64, Le, <=, a, b, #a, #b)
#define HA_ASSERT_GE_I64(a, b) HA__CHECK(i64, Ge, >=, a, b, #a, #b)
#define HA_ASSERT_NE_U64(a, b) HA__CHECK(u64, Ne, !=, a, b, #a, #b)
#define HA_ASSERT_LE_U64(a, b) HA__CHECK(u64, Le, <=, a, b, #a, #b)
#define HA_ASSERT_GE_U64(a, b) HA__CHECK(u64, Ge, >=, a, b, #a, #b)
#define HA_ASSERT_EQ_F64(a, b) HA__CHECK(f64, Eq, ==, a, b, #a, #b)

// Checked narrowing: the lower bound, then the upper bound are checked on "(i64)(expr)";
// the value is narrowed whether or not a check fired.
inline u32 ha_narrow_u32(i64 v, const char* text, const char* file, u32 line) {
    if (HA_UNLIKELY(v < 0)) assert_failed_i64(AssertOp_Ge, text, "HA_IMM_I64(0)", v, 0, file, line);
    if (HA_UNLIKELY(v > (i64)U32_MAX)) assert_failed_i64(AssertOp_Le, text, "(i64)U32_MAX", v, (i64)U32_MAX, file, line);
    return (u32)v;
}
inline i32 ha_narrow_i32(i64 v, const char* text, const char* file, u32 line) {
    if (HA_UNLIKELY(v < (i64)I32_MIN)) assert_failed_i64(AssertOp_Ge, text, "(i64)I32_MIN", v, (i64)I32_MIN, file, line);
    if (HA_UNLIKELY(v > (i64)I32_MAX)) assert_failed_i64(AssertOp_Le, text, "(i64)I32_MAX", v, (i64)I32_MAX, file, line);
    return (i32)v;
}
// The whole value is checked: a cast to a narrower signed type first would wrap 65541 to 5.
inline u16 ha_narrow_u16(i64 v, const char* text, const char* file, u32 line) {
    if (HA_UNLIKELY(v < 0)) assert_failed_i64(AssertOp_Ge, text, "HA_IMM_I64(0)", v, 0, file, line);
    if (HA_UNLIKELY(v > (i64)U16_MAX)) assert_failed_i64(AssertOp_Le, text, "(i64)U16_MAX", v, (i64)U16_MAX, file, line);
    return (u16)v;
}
inline u8 ha_narrow_u8(i64 v, const char* text, const char* file, u32 line) {
    if (HA_UNLIKELY(v < 0)) assert_failed_i64(AssertOp_Ge, text, "HA_IMM_I64(0)", v, 0, file, line);
    if (HA_UNLIKELY(v > (i64)U8_MAX)) assert_failed_i64(AssertOp_Le, text, "(i64)U8_MAX", v, (i64)U8_MAX, file, line);
    return (u8)v;
}
#define HA_NARROW_U32(expr) ha_narrow_u32((i64)(expr), "(i64)(" #expr ")", __FILE__, __LINE__)
#define HA_NARROW_I32(expr) ha_narrow_i32((i64)(expr), "(i64)(" #expr ")", __FILE__, __LINE__)
#define HA_NARROW_U16(expr) ha_narrow_u16((i64)(expr), "(i64)(" #expr ")", __FILE__, __LINE__)
#define HA_NARROW_U8(expr) ha_narrow_u8((i64)(expr), "(i64)(" #expr ")", __FILE__, __LINE__)

// ---------------------------------------------------------------- @format

// Flags of NetAddress (the `%@` directive).
enum : u16 {
    NetAddress_IPv6 = 0x1,
    NetAddress_PrintPort = 0x2,
    NetAddress_PrintScope = 0x4,
};

struct NetAddress {
    u16 flags;
    u16 port;     // network byte order
    u32 scopeId;
    u8 address[16];
};
static_assert(sizeof(NetAddress) == 24, "NetAddress is 24 bytes");

struct Guid {
    u8 bytes[16];
};

typedef u32 FormatCallback(u32 capacity, u8* dest, u64 argument);

// A destination of size 0 or with null data counts: the result's size is the full length
// and its data is null. Otherwise at most dest.size - 1 bytes are stored, followed by a NUL.
String string_format_v(Buffer dest, const char* format, va_list args);
String string_format(Buffer dest, const char* format, ...);
// Formats behind base (capacity counts base's bytes too) and returns base extended.
String string_append_format(String base, u32 capacity, const char* format, ...);
// One counting pass, one allocation of size + 1 (alignment 1, not cleared), NUL-terminated result.
String arena_format_v(MemoryArena* arena, const char* format, va_list args);
String arena_format(MemoryArena* arena, const char* format, ...);
char* arena_format_cstr(MemoryArena* arena, const char* format, ...);
