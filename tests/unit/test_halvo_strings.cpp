// Arenas, temporary regions, the circular buffer, string helpers, UTF-8 and assertion texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "harness/log_capture.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_strings.h"

namespace {


// Walks from the newest block back through the prev links, so an empty arena gives 0.
u32 block_chain_length(MemoryArena* arena) {
    u32 n = 0;
    for (MemoryBlock* b = arena->currentBlock; b; b = b->prev) ++n;
    return n;
}

// The first push opens a 1 MB block whose base is 64-byte aligned. The 3-byte request sits at
// offset 0, and the 8-aligned request lands at offset 8 after 5 bytes of padding. The u32 array
// comes back zeroed.
TEST(Arena, SmallAllocationsShareOneZeroedBlockWithAlignment) {
    MemoryArena arena = {};
    u8* a = arena_push_size(&arena, 3, ARENA_ALIGN(1));
    u8* b = arena_push_size(&arena, 8, ARENA_ALIGN(8));
    u32* c = arena_push_array<u32>(&arena, 5);
    ASSERT_NE(arena.currentBlock, nullptr);
    EXPECT_EQ(arena.currentBlock->size, MEGABYTES(1));
    EXPECT_EQ((u64)arena.currentBlock->base % 64, 0u);
    EXPECT_EQ(a, arena.currentBlock->base);
    EXPECT_EQ((u64)b % 8, 0u);
    EXPECT_EQ(b, a + 8);  // 3 bytes, then 5 bytes of padding
    EXPECT_EQ((u64)c % 4, 0u);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(c[i], 0u);
    EXPECT_EQ(block_chain_length(&arena), 1u);
    arena_free(&arena);
    EXPECT_EQ(arena.currentBlock, nullptr);
}

// Ending the temporary region lets the next 16-byte push reuse exactly the bytes that were filled
// with 0xEE. ArenaFlag_NoClear leaves them untouched, while a default push zeroes them.
TEST(Arena, NoClearLeavesReusedBytesAlone) {
    MemoryArena arena = {};
    arena_push_size(&arena, 16, ARENA_ALIGN(1));
    TemporaryMemory temp = arena_begin_temporary(&arena);
    u8* raw = arena_push_size(&arena, 16, ARENA_ALIGN(1));
    memset(raw, 0xEE, 16);
    arena_end_temporary(temp);
    u8* again = arena_push_size(&arena, 16, ARENA_ALIGN(1) | ArenaFlag_NoClear);
    EXPECT_EQ(again, raw);
    EXPECT_EQ(again[15], 0xEE);
    // Builds the region marker by hand, with the current block and 16 as the point to roll back
    // to, so the next push again returns raw.
    arena_end_temporary(TemporaryMemory{&arena, arena.currentBlock, 16});
    u8* zeroed = arena_push_size(&arena, 16, ARENA_ALIGN(1));
    EXPECT_EQ(zeroed, raw);
    EXPECT_EQ(zeroed[15], 0);
    arena_free(&arena);
}

// 3 MB + 5 exceeds the 1 MB default, so it gets a block of exactly that size, filled completely
// and linked after the first. The next 10-byte push cannot fit and opens a third block of the
// default 1 MB.
TEST(Arena, LargeRequestGetsExactBlockAndNextSmallOneOpensAnother) {
    MemoryArena arena = {};
    arena_push_size(&arena, 100);
    MemoryBlock* small = arena.currentBlock;
    u64 big = MEGABYTES(3) + 5;
    u8* p = arena_push_size(&arena, big, ARENA_ALIGN(1));
    EXPECT_EQ(arena.currentBlock->size, big);
    EXPECT_EQ(arena.currentBlock->used, big);
    EXPECT_EQ(p, arena.currentBlock->base);
    EXPECT_EQ(arena.currentBlock->prev, small);
    arena_push_size(&arena, 10);
    EXPECT_EQ(arena.currentBlock->size, MEGABYTES(1));
    EXPECT_EQ(block_chain_length(&arena), 3u);
    arena_free(&arena);
}

TEST(Arena, TemporaryRegionReleasesNewBlocksAndRestoresUsed) {
    MemoryArena arena = {};
    // The count is taken before the arena owns any block. The push below therefore accounts for
    // the first +1.
    u64 blocksBefore = memory_block_count();
    u32* kept = arena_push_struct<u32>(&arena);
    *kept = 0x12345678;
    u64 usedBefore = arena.currentBlock->used;
    MemoryBlock* saved = arena.currentBlock;

    TemporaryMemory temp = arena_begin_temporary(&arena);
    EXPECT_EQ(arena.temporaryCount, 1u);
    // 1000 bytes fit the existing block. The 2 MB request and then the 1 MB request each need a
    // new block, giving three blocks in the chain and three over blocksBefore.
    arena_push_size(&arena, 1000);
    arena_push_size(&arena, MEGABYTES(2));
    arena_push_size(&arena, MEGABYTES(1));
    EXPECT_EQ(block_chain_length(&arena), 3u);
    EXPECT_EQ(memory_block_count(), blocksBefore + 3);
    // Ending the region frees the two blocks opened inside it and restores used on the saved
    // block. The value pushed before the region survives, and only the original block is still
    // counted.
    arena_end_temporary(temp);

    EXPECT_EQ(arena.currentBlock, saved);
    EXPECT_EQ(arena.currentBlock->used, usedBefore);
    EXPECT_EQ(arena.temporaryCount, 0u);
    EXPECT_EQ(*kept, 0x12345678u);
    EXPECT_EQ(memory_block_count(), blocksBefore + 1);
    arena_free(&arena);
    EXPECT_EQ(memory_block_count(), blocksBefore);
}

// The arena had no block when the region began, so ending it frees every block pushed since.
TEST(Arena, TemporaryRegionOnEmptyArenaReleasesEverything) {
    MemoryArena arena = {};
    TemporaryMemory temp = arena_begin_temporary(&arena);
    arena_push_size(&arena, 10);
    arena_push_size(&arena, MEGABYTES(2));
    arena_end_temporary(temp);
    EXPECT_EQ(arena.currentBlock, nullptr);
}

TEST(Arena, ClearKeepsFirstBlockEmpty) {
    MemoryArena arena = {};
    u8* first = arena_push_size(&arena, 10);
    arena_push_size(&arena, MEGABYTES(1));
    arena_push_size(&arena, MEGABYTES(1));
    EXPECT_EQ(block_chain_length(&arena), 3u);
    arena_begin_temporary(&arena);
    arena_clear(&arena);
    EXPECT_EQ(block_chain_length(&arena), 1u);
    EXPECT_EQ(arena.currentBlock->used, 0u);
    EXPECT_EQ(arena.temporaryCount, 0u);
    EXPECT_EQ(arena_push_size(&arena, 10), first);
    arena_free(&arena);
}

// The block header takes the first 64 bytes and base follows it. Writing the last byte checks that
// the full requested size is usable. Freeing null must leave the global block count unchanged.
TEST(MemoryBlocks, AllocateAndFreeAccountForEveryMapping) {
    u64 before = memory_block_count();
    MemoryBlock* block = allocate_memory_block(4096);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 4096u);
    EXPECT_EQ(block->base, (u8*)block + 64);
    EXPECT_EQ(block->used, 0u);
    EXPECT_EQ(block->prev, nullptr);
    block->base[4095] = 1;
    EXPECT_EQ(memory_block_count(), before + 1);
    free_memory_block(block);
    free_memory_block(nullptr);
    EXPECT_EQ(memory_block_count(), before);
}

// Only power-of-two multiples of 64 kB are accepted. 0, 0x30000 (three times 64 kB) and 0x8000 (32
// kB) are refused. Each buffer is prefilled with 0x55, so a refusal has to zero base, mask and
// readPosition itself rather than leave them as they were. One refusal error line is expected in
// the log.
TEST(CircularBuffer, RefusesBadSizesAndMapsTwice) {
    LogCapture log;
    struct Case {
        u64 capacity;
        bool ok;
    } cases[] = {{0, false}, {0x30000, false}, {0x8000, false}, {0x10000, true}, {0x40000, true}};
    for (const Case& c : cases) {
        CircularBuffer buffer;
        memset(&buffer, 0x55, sizeof(buffer));
        create_circular_buffer(&buffer, c.capacity);
        EXPECT_EQ(buffer.base != nullptr, c.ok) << std::hex << c.capacity;
        if (!c.ok) {
            EXPECT_EQ(buffer.mask, 0u);
            EXPECT_EQ(buffer.readPosition, 0u);
            continue;
        }
        // For a power-of-two capacity, mask is capacity - 1; for 0x10000 that gives 0xFFFF.
        EXPECT_EQ(buffer.mask, c.capacity - 1);
        // A run across the end of the first copy is contiguous and lands at the start.
        memcpy(buffer.base + c.capacity - 2, "wxyz", 4);
        EXPECT_EQ(memcmp(buffer.base, "yz", 2), 0);
        EXPECT_EQ(memcmp(buffer.base + c.capacity, "yz", 2), 0);
        destroy_circular_buffer(&buffer);
        EXPECT_EQ(buffer.base, nullptr);
    }
    std::string text = log.text();
    EXPECT_NE(text.find("--ERROR---::[SYSTEM]: The size of the circular buffer must be a multiple of 64kB and power of 2."),
              std::string::npos)
        << text;
}

// Calls split_next until it returns false, keeping the piece from every call including the last.
// The cap of 100 pieces stops the loop if a splitter never reports the end.
std::vector<std::string> split_all(const std::string& input, const std::string& separator) {
    StringSplitter s = make_splitter(String{(u32)input.size(), (u8*)input.data()},
                                     String{(u32)separator.size(), (u8*)separator.data()});
    std::vector<std::string> pieces;
    for (bool more = true; more;) {
        more = split_next(&s);
        pieces.emplace_back((const char*)s.value.data, s.value.size);
        if (pieces.size() > 100) break;
    }
    return pieces;
}

// A trailing separator yields a final empty piece, and with "\n" as the separator a "\r" before it
// is dropped from the piece. A last piece with no separator stays raw ("b\r"). A separator longer
// than the input returns the input whole, and empty input gives one empty piece.
TEST(Strings, SplitNext) {
    struct Case {
        std::string input, separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a\r\nb\r\n", "\n", {"a", "b", ""}},
        {"a\r\nb\r", "\n", {"a", "b\r"}},
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"abc", "abcd", {"abc"}},
        {"one::two", "::", {"one", "two"}},
        {"x\r\ny", "\r\n", {"x", "y"}},
        {"a\rb", "\r", {"a", "b"}},
        {"", ",", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_all(c.input, c.separator), c.pieces) << c.input;
}

// strings_differ gives 0 for equal text and 1 otherwise, including a length mismatch or a case
// change. A null string of size 0 equals "" and differs from "a".
TEST(Strings, FromCstrAndDiffer) {
    EXPECT_EQ(string_from_cstr(nullptr).size, 0u);
    String s = string_from_cstr("hello");
    EXPECT_EQ(s.size, 5u);
    EXPECT_EQ(strings_differ(s, "hello"), 0u);
    EXPECT_EQ(strings_differ(s, "hell"), 1u);
    EXPECT_EQ(strings_differ(s, "hellO"), 1u);
    EXPECT_EQ(strings_differ(String{0, nullptr}, ""), 0u);
    EXPECT_EQ(strings_differ(String{0, nullptr}, "a"), 1u);
    EXPECT_EQ(strings_differ(STR("stdout"), "stdout"), 0u);
}

// The valid cases sit at the edges of each length: 0x7FF and 0x800, 0xD7FF below the surrogates,
// 0x10FFFF at the top. Every malformed input must report length 0, and the codepoint is checked
// only when a length is expected.
TEST(Strings, Utf8Decode) {
    struct Case {
        std::vector<u8> bytes;
        u32 codepoint, length;
    } cases[] = {
        {{0x41}, 0x41, 1},
        {{0x00}, 0, 1},
        {{0xC2, 0xA9}, 0xA9, 2},
        {{0xDF, 0xBF}, 0x7FF, 2},
        {{0xE0, 0xA0, 0x80}, 0x800, 3},
        {{0xE2, 0x82, 0xAC}, 0x20AC, 3},
        {{0xED, 0x9F, 0xBF}, 0xD7FF, 3},
        {{0xEF, 0xBF, 0xBD}, 0xFFFD, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0x10FFFF, 4},
        // malformed
        {{0x80}, 0, 0},
        {{0xC0, 0x80}, 0, 0},
        {{0xC1, 0xBF}, 0, 0},
        {{0xE0, 0x80, 0x80}, 0, 0},  // overlong
        {{0xED, 0xA0, 0x80}, 0, 0},  // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, 0, 0},  // above U+10FFFF
        {{0xF5, 0x80, 0x80, 0x80}, 0, 0},
        {{0xC2}, 0, 0},  // cut short by the end
        {{0xE2, 0x82}, 0, 0},
        {{0xE2, 0x28, 0xA1}, 0, 0},
        {{0xFF}, 0, 0},
    };
    for (const Case& c : cases) {
        Utf8Decoded d = utf8_decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(d.length, c.length) << std::hex << (int)c.bytes[0];
        if (c.length) {
            EXPECT_EQ(d.codepoint, c.codepoint);
        }
    }
}

// The text is 'x', the two-byte C3 A9, then 'y'. A limit of 2 would split the two-byte character
// after its first byte, so the cut backs off to 1. A limit of 3 keeps it whole.
TEST(Strings, Utf8CutLength) {
    u8 text[] = {'x', 0xC3, 0xA9, 'y'};
    String s = {4, text};
    EXPECT_EQ(utf8_cut_length(s, 10), 4u);
    EXPECT_EQ(utf8_cut_length(s, 3), 3u);
    EXPECT_EQ(utf8_cut_length(s, 2), 1u);
    EXPECT_EQ(utf8_cut_length(s, 1), 1u);
    EXPECT_EQ(utf8_cut_length(s, 0), 0u);
}

// A failed check logs the source text of the condition with both values and then carries on.
// U32_MAX + 2 still narrows to its low 32 bits, which is 1.
TEST(Assertions, MessagesKeepTheSourceTextAndContinue) {
    LogCapture log;
    i64 length = (i64)U32_MAX + 2;
    u32 narrowed = HA_NARROW_U32(length);
    EXPECT_EQ(narrowed, 1u);  // narrowed anyway
    i64 negative = -3;
    HA_NARROW_U32(negative);
    u32 count = 7;
    HA_ASSERT_LT_U32(count, HA_IMM_U32(7));
    // For the f64 check only the text up to the first value, 0.5, is matched.
    HA_ASSERT_EQ_F64(0.5, 0.25);
    i16 small = -2;
    HA_ASSERT_GE_I16(small, HA_IMM_I16(0));
    HA_ASSERT_LE_U32(1, 2);  // holds: nothing logged
    std::string text = log.text();
    const char* expected[] = {
        "--ASSERT--::[GLOBAL]: Assertion '(i64)(length) <= (i64)U32_MAX' failed, 4294967297 <= 4294967295.",
        "--ASSERT--::[GLOBAL]: Assertion '(i64)(negative) >= HA_IMM_I64(0)' failed, -3 >= 0.",
        "--ASSERT--::[GLOBAL]: Assertion 'count < HA_IMM_U32(7)' failed, 7 < 7.",
        "--ASSERT--::[GLOBAL]: Assertion '0.5 == 0.25' failed, 0.5",
        "--ASSERT--::[GLOBAL]: Assertion 'small >= HA_IMM_I16(0)' failed, -2 >= 0.",
    };
    for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << e << "\n---\n" << text;
    EXPECT_EQ(text.find("1 <= 2"), std::string::npos);
}

// The narrowing checks see the whole value: values that would wrap through a narrower signed
// type on the way (65541 -> 5, 2^32 + 7 -> 7) fire the upper check, and the value is still
// narrowed. Values that fit are silent at both ends.
TEST(Assertions, NarrowingChecksTheWholeValue) {
    struct Case {
        i64 value;
        bool toU8;
        const char* logged;  // null: fits, nothing logged
        u32 narrowed;
    } cases[] = {
        {65541, true, "Assertion '(i64)(value) <= (i64)U8_MAX' failed, 65541 <= 255.", 5},
        {256, true, "Assertion '(i64)(value) <= (i64)U8_MAX' failed, 256 <= 255.", 0},
        {-1, true, "Assertion '(i64)(value) >= HA_IMM_I64(0)' failed, -1 >= 0.", 255},
        {255, true, nullptr, 255},
        {0, true, nullptr, 0},
        {(1ll << 32) + 7, false, "Assertion '(i64)(value) <= (i64)U16_MAX' failed, 4294967303 <= 65535.", 7},
        {65536, false, "Assertion '(i64)(value) <= (i64)U16_MAX' failed, 65536 <= 65535.", 0},
        {-70000, false, "Assertion '(i64)(value) >= HA_IMM_I64(0)' failed, -70000 >= 0.", (u16)-70000},
        {65535, false, nullptr, 65535},
    };
    // A fresh capture for each case keeps a silent case from seeing lines logged by earlier cases.
    for (const Case& c : cases) {
        LogCapture log;
        i64 value = c.value;
        // Both narrowings are widened to u32 so one expected value fits every case. -1 to u8 gives
        // 255, and -70000 to u16 wraps to (u16)-70000.
        u32 narrowed = c.toU8 ? HA_NARROW_U8(value) : HA_NARROW_U16(value);
        EXPECT_EQ(narrowed, c.narrowed) << c.value;
        std::string text = log.text();
        if (c.logged) {
            EXPECT_NE(text.find(std::string("--ASSERT--::[GLOBAL]: ") + c.logged), std::string::npos)
                << c.value << "\n---\n" << text;
        } else {
            EXPECT_EQ(text.find("Assertion"), std::string::npos) << c.value << "\n---\n" << text;
        }
    }
}

}  // namespace
