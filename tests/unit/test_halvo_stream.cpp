// Chunked streams: chunk sizes, trimming, gathering in write order.
#include <gtest/gtest.h>

#include <string>

#include "tarnel/src/halvo_stream.h"

namespace {

u32 chunk_count(Stream* s) {
    u32 n = 0;
    for (StreamChunk* c = s->first; c; c = c->next) ++n;
    return n;
}

// Two small writes share one chunk of the 1000-byte default size: "hello" brings the total to 5,
// and " 42" adds 3 more, so the total is 8 and gathering gives "hello 42".
TEST(Stream, SmallTextOpensOneThousandByteChunk) {
    MemoryArena arena = {};
    Stream s = make_stream(&arena);
    EXPECT_EQ(stream_total_size(&s), 0u);
    stream_format(&s, "%s", "hello");
    EXPECT_EQ(chunk_count(&s), 1u);
    EXPECT_EQ(s.first->contents.size, 1000u);
    EXPECT_EQ(stream_total_size(&s), 5u);
    stream_format(&s, " %u", 42u);
    EXPECT_EQ(chunk_count(&s), 1u);
    EXPECT_EQ(stream_total_size(&s), 8u);
    String all = stream_gather(&s, &arena);
    EXPECT_EQ(std::string((char*)all.data, all.size), "hello 42");
    arena_free(&arena);
}

// 2000 bytes do not fit the default chunk, so the chunk is sized to the text plus one byte for the
// formatter's NUL (2001). The total still counts only the 2000 text bytes.
TEST(Stream, LargeTextGetsChunkOfExactSize) {
    MemoryArena arena = {};
    Stream s = make_stream(&arena);
    std::string big(2000, 'x');
    stream_format(&s, "%s", big.c_str());
    EXPECT_EQ(s.first->contents.size, 2001u);
    EXPECT_EQ(stream_total_size(&s), 2000u);
    arena_free(&arena);
}

// Once the second chunk opens, the first chunk is expected to shrink to the 998 bytes actually
// written. The 1500-byte write then needs a third chunk, and gathering must join all three in
// write order with no spare bytes between them.
TEST(Stream, FullChunkIsTrimmedAndGatheringHasNoGaps) {
    MemoryArena arena = {};
    Stream s = make_stream(&arena);
    std::string a(998, 'a');  // leaves 2 bytes: one for the text's NUL and one spare
    stream_format(&s, "%s", a.c_str());
    EXPECT_EQ(s.currentBuf.size, 2u);
    stream_format(&s, "%s", "bc");  // needs 3 bytes: opens a new chunk
    EXPECT_EQ(chunk_count(&s), 2u);
    EXPECT_EQ(s.first->contents.size, 998u);
    std::string c(1500, 'c');
    stream_format(&s, "%s", c.c_str());
    EXPECT_EQ(chunk_count(&s), 3u);
    EXPECT_EQ(stream_total_size(&s), 998u + 2 + 1500);
    String all = stream_gather(&s, &arena);
    EXPECT_EQ(std::string((char*)all.data, all.size), a + "bc" + c);
    arena_free(&arena);
}

// The chunks were pushed inside a temporary region that has since ended. stream_reset must keep
// the arena but drop the chunk list, so that later writes start a fresh chunk.
TEST(Stream, ResetAfterTemporaryEndStartsEmpty) {
    MemoryArena arena = {};
    arena_push_size(&arena, 8);
    TemporaryMemory temp = arena_begin_temporary(&arena);
    Stream s = make_stream(&arena);
    stream_format(&s, "text");
    arena_end_temporary(temp);
    stream_reset(&s);
    EXPECT_EQ(s.arena, &arena);
    EXPECT_EQ(s.first, nullptr);
    EXPECT_EQ(stream_total_size(&s), 0u);
    stream_format(&s, "again");
    String all = stream_gather(&s, &arena);
    EXPECT_EQ(std::string((char*)all.data, all.size), "again");
    // A null stream is expected to be ignored.
    stream_format(nullptr, "ignored");
    arena_free(&arena);
}

}  // namespace
