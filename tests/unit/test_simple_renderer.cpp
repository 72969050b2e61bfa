// Render command buffer producer: entry layout, batching and its limits, index rebasing,
// clears, primitive helpers, texture handles and the texture upload ring.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "platforms/src/simple_renderer.h"
#include "harness/log_capture.h"
#include "tarnel/src/halvo_log.h"

namespace {


// Bytes appended after the push buffer's declared size and filled with GUARD_BYTE; any write past
// pushBufferSize changes one of them, which guard_intact then reports.
const u32 GUARD = 64;
const u8 GUARD_BYTE = 0xA5;

// A command buffer over vectors, with guard bytes behind the push buffer.
struct Frame {
    std::vector<u8> push;
    std::vector<RenderVertex> vertices;
    std::vector<u16> indices;
    std::vector<u64> textures;
    RenderCommands commands = {};
    RenderGroup group = {};

    // Each vector gets one element more than the maximum handed to commands, so a write at index
    // max stays inside owned memory and that spare element can be inspected. render_group_init
    // runs last, after every array pointer and limit is set.
    explicit Frame(u32 pushSize = RENDER_PUSH_BUFFER_SIZE, u32 maxVertices = 0x20000, u32 maxIndices = 0x20000,
                   u32 maxTextures = 0x1000) {
        push.assign(pushSize + GUARD, GUARD_BYTE);
        vertices.resize(maxVertices + 1);
        indices.resize(maxIndices + 1);
        textures.resize(maxTextures + 1);
        commands.pushBufferSize = pushSize;
        commands.pushBufferBase = push.data();
        commands.pushBufferAt = push.data();
        commands.maxVertexCount = maxVertices;
        commands.vertexArray = vertices.data();
        commands.maxIndexCount = maxIndices;
        commands.indexArray = indices.data();
        commands.maxVertexTextureCount = maxTextures;
        commands.vertexTextureArray = textures.data();
        render_group_init(&group, &commands, 600.0f, 164.0f);
    }
    // Checks only the GUARD bytes beyond pushBufferSize; it says nothing about what was written
    // inside the buffer.
    bool guard_intact() const {
        for (u32 i = 0; i < GUARD; ++i)
            if (push[commands.pushBufferSize + i] != GUARD_BYTE) return false;
        return true;
    }
    // Bytes written so far, measured from the base to the write position.
    u32 used() const { return (u32)(commands.pushBufferAt - commands.pushBufferBase); }
};

// A decoded copy of one push-buffer entry; offset is its byte position from pushBufferBase.
struct Entry {
    u16 type;
    u32 offset;
    RenderEntryDraw draw;  // valid for type 2
    f32 clear[4];          // valid for type 0
};

// Reads the 2-byte type at each position, copies the payload that follows it and advances by that
// entry's size. memcpy is used because entries sit at arbitrary byte offsets. Any other type, such
// as a depth clear, is taken to be the bare 2-byte type, which is why the loop can stop exactly at
// pushBufferAt.
std::vector<Entry> walk(const Frame& f) {
    std::vector<Entry> out;
    const u8* at = f.commands.pushBufferBase;
    while (at < f.commands.pushBufferAt) {
        Entry e = {};
        memcpy(&e.type, at, 2);
        e.offset = (u32)(at - f.commands.pushBufferBase);
        if (e.type == RenderEntry_Draw) {
            memcpy(&e.draw, at + 2, sizeof(e.draw));
            at += RENDER_DRAW_ENTRY_SIZE;
        } else if (e.type == RenderEntry_Clear) {
            memcpy(e.clear, at + 2, sizeof(e.clear));
            at += RENDER_CLEAR_ENTRY_SIZE;
        } else {
            at += 2;
        }
        out.push_back(e);
    }
    return out;
}

const u32 WHITE = 0xFFFFFFFFu;
const u64 TEXTURE_A = 0x0010001000000003ull;  // index 3, 16 x 16
const u64 TEXTURE_B = 0x0010001000000004ull;

// An 8 by 10 axis-aligned quad at x, corners given clockwise from top-left, covering the full
// texture range in white.
bool quad(Frame& f, u64 texture, f32 x = 10.0f) {
    return render_glyph_quad(&f.group, texture, V2{x, 10}, V2{x + 8, 10}, V2{x + 8, 20}, V2{x, 20}, 1.0f,
                             V4{0, 0, 1, 1}, WHITE);
}

bool line(Frame& f) { return render_line(&f.group, V2{0, 0}, V2{100, 0}, 1.0f, 2.0f, WHITE, WHITE); }

// Centre (50, 50), size 40 by 20 and all corner radii 4; the corners this produces are checked in
// RoundedRectanglesShareAnEntryAndCarryTheirShape.
bool rect(Frame& f) {
    const f32 radii[4] = {4, 4, 4, 4};
    return render_rounded_rect(&f.group, V2{50, 50}, V2{40, 20}, 1.0f, radii, 0.0f, 1.0f, WHITE, WHITE);
}

// ---------------------------------------------------------------- entry layout

TEST(RenderEntries, DrawEntryBytesAndGroupStateCopiedAtOpening) {
    Frame f;
    f.group.clipRect[0] = -0.5f;
    f.group.clipRect[3] = 0.25f;
    f.group.cameraP[1] = 7.0f;
    f.group.textSmoothing = 3.0f;
    ASSERT_TRUE(quad(f, 0));

    const u8* bytes = f.commands.pushBufferBase;
    u16 type;
    memcpy(&type, bytes, 2);
    EXPECT_EQ(type, 2u);
    // The offsets read below give the entry size: 2 type bytes, 120 state bytes, four u32 counts
    // (16 bytes) and an 8-byte slot pointer on a 64-bit build, so 2 + 120 + 16 + 8 = 146.
    EXPECT_EQ(f.used(), 146u);
    // The group's leading RENDER_GROUP_STATE_SIZE bytes are copied verbatim, so clipRect, cameraP
    // and textSmoothing set above must all appear unchanged.
    EXPECT_EQ(memcmp(bytes + 2, &f.group, RENDER_GROUP_STATE_SIZE), 0);
    u32 counts[4];
    memcpy(counts, bytes + 2 + 120, sizeof(counts));
    EXPECT_EQ(counts[0], 4u);  // vertices
    EXPECT_EQ(counts[1], 6u);  // indices
    EXPECT_EQ(counts[2], 0u);  // base vertex
    EXPECT_EQ(counts[3], 0u);  // first index
    u64* slot;
    memcpy(&slot, bytes + 2 + 136, sizeof(slot));
    // An untextured primitive records no texture slot, leaving the pointer null.
    EXPECT_EQ(slot, nullptr);

    // A state change without dropping the entry does not reach the open entry; after the drop
    // the next entry carries the new state.
    f.group.textSmoothing = 5.0f;
    ASSERT_TRUE(quad(f, 0));
    ASSERT_EQ(walk(f).size(), 1u);
    EXPECT_EQ(walk(f)[0].draw.textSmoothing, 3.0f);
    render_drop_entry(&f.group);
    ASSERT_TRUE(quad(f, 0));
    auto entries = walk(f);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].draw.textSmoothing, 5.0f);
    // The first entry holds two quads by now, so the new entry starts at vertex 8 and index 12.
    EXPECT_EQ(entries[1].draw.baseVertex, 8u);
    EXPECT_EQ(entries[1].draw.firstIndex, 12u);
}

TEST(RenderEntries, ClearsAreAppendedInOrder) {
    Frame f;
    ASSERT_TRUE(render_push_clear(&f.commands, V4{0.25f, 0.5f, 0.75f, 1.0f}));
    ASSERT_TRUE(render_push_clear_depth(&f.commands));
    // 18 bytes for the colour clear (2 type bytes plus four floats) and 2 bytes for the depth
    // clear, which carries only its type.
    EXPECT_EQ(f.used(), 20u);
    auto entries = walk(f);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, RenderEntry_Clear);
    EXPECT_EQ(entries[0].clear[1], 0.5f);
    EXPECT_EQ(entries[0].clear[3], 1.0f);
    EXPECT_EQ(entries[1].type, RenderEntry_ClearDepth);
}

// ---------------------------------------------------------------- batching

TEST(RenderBatching, TexturedPrimitiveBetweenUntexturedOnesSplitsTheRun) {
    // The untextured quad and line share one entry; the textured quad needs its own, and the
    // untextured quad after it cannot rejoin the first entry, so only consecutive primitives with
    // matching handles are batched.
    Frame f;
    ASSERT_TRUE(quad(f, 0, 0));
    ASSERT_TRUE(line(f));
    ASSERT_TRUE(quad(f, TEXTURE_A, 20));
    ASSERT_TRUE(quad(f, 0, 40));

    auto entries = walk(f);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].draw.vertexCount, 8u);
    EXPECT_EQ(entries[0].draw.indexCount, 12u);
    EXPECT_EQ(entries[0].draw.textureSlot, nullptr);
    EXPECT_EQ(entries[1].draw.baseVertex, 8u);
    EXPECT_EQ(entries[1].draw.firstIndex, 12u);
    ASSERT_NE(entries[1].draw.textureSlot, nullptr);
    EXPECT_EQ(*entries[1].draw.textureSlot, TEXTURE_A);
    EXPECT_EQ(entries[2].draw.baseVertex, 12u);
    EXPECT_EQ(entries[2].draw.textureSlot, nullptr);
    // Only the textured quad takes a slot in vertexTextureArray.
    EXPECT_EQ(f.commands.textureCount, 1u);

    // Indices are relative to the entry's base vertex: the second primitive of the first
    // entry is shifted by 4, the first primitive of every entry starts at 0.
    const u16 expected[] = {0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4, 0, 1, 2, 2, 3, 0, 0, 1, 2, 2, 3, 0};
    ASSERT_EQ(f.commands.indexCount, 24u);
    for (u32 i = 0; i < 24; ++i) EXPECT_EQ(f.indices[i], expected[i]) << "index " << i;
}

// Batching compares only the low 32 bits of the handle: 0x0020002000000003 differs from TEXTURE_A
// only in its upper half and still shares, while the single-channel flag lives in the low word and
// splits.
TEST(RenderBatching, EntriesFollowTheHandleLowWord) {
    struct Case {
        const char* name;
        u64 first, second;
        u32 entries;
    } cases[] = {
        {"same texture shares", TEXTURE_A, TEXTURE_A, 1},
        {"other texture splits", TEXTURE_A, TEXTURE_B, 2},
        {"same low word, other size shares", TEXTURE_A, 0x0020002000000003ull, 1},
        {"text texture apart from colour texture", TEXTURE_A, TEXTURE_A | RenderTexture_SingleChannel, 2},
        {"rounded rectangle apart from untextured", RENDER_ROUNDED_RECT_HANDLE, 0, 2},
    };
    for (const Case& c : cases) {
        Frame f;
        ASSERT_TRUE(quad(f, c.first));
        ASSERT_TRUE(quad(f, c.second));
        EXPECT_EQ(walk(f).size(), c.entries) << c.name;
        // Every textured primitive records its own handle.
        u32 textured = (c.first != 0) + (c.second != 0);
        EXPECT_EQ(f.commands.textureCount, textured) << c.name;
        if (textured == 2) {
            EXPECT_EQ(f.textures[1], c.second) << c.name;
        }
    }
}

// RENDER_ROUNDED_RECT_HANDLE counts as a texture, so two rectangles use two slots, and the
// untextured line that follows opens a second entry.
TEST(RenderBatching, RoundedRectanglesShareAnEntryAndCarryTheirShape) {
    Frame f;
    ASSERT_TRUE(rect(f));
    ASSERT_TRUE(rect(f));
    ASSERT_TRUE(line(f));
    auto entries = walk(f);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].draw.vertexCount, 8u);
    EXPECT_EQ(*entries[0].draw.textureSlot, RENDER_ROUNDED_RECT_HANDLE);
    EXPECT_EQ(f.commands.textureCount, 2u);

    // For rounded rectangles the vertex array holds RenderRectVertex records, so it is read
    // through that type.
    const RenderRectVertex* v = (const RenderRectVertex*)f.vertices.data();
    // Centre plus or minus half the size: x 50 ± 20 and y 50 ± 10, clockwise from top-left.
    const f32 corners[4][2] = {{30, 40}, {70, 40}, {70, 60}, {30, 60}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i].position.x, corners[i][0]);
        EXPECT_EQ(v[i].position.y, corners[i][1]);
        EXPECT_EQ(v[i].rectCenter.x, 50.0f);
        EXPECT_EQ(v[i].rectSize.y, 20.0f);
        EXPECT_EQ(v[i].cornerRadius, 4.0f);
    }
}

// With 65530 vertices already in the entry the quad still joins it (65534 in total); with 65531 it
// opens a new entry, so the boundary lies between those two counts.
TEST(RenderBatching, EntryHolding65531VerticesTakesNoFurtherQuad) {
    struct Case {
        u32 already;
        u32 entries;
    } cases[] = {{65530, 1}, {65531, 2}};
    for (const Case& c : cases) {
        // Vertex and index limits well above 65535 so the array maxima cannot be what refuses the
        // quad.
        Frame f(RENDER_PUSH_BUFFER_SIZE, 0x30000, 0x30000);
        std::vector<RenderVertex> bulk(c.already);
        // Opens an untextured entry for c.already vertices and no indices, then copies the zeroed
        // vertices in without any indices.
        RenderEntryDraw* entry = render_begin_geometry(&f.group, c.already, 0, 0);
        ASSERT_NE(entry, nullptr);
        render_push_geometry(&f.commands, entry, 0, c.already, bulk.data(), 0, nullptr);
        ASSERT_TRUE(quad(f, 0));

        auto entries = walk(f);
        ASSERT_EQ(entries.size(), c.entries) << c.already;
        const RenderEntryDraw& last = entries.back().draw;
        if (c.entries == 2) {
            EXPECT_EQ(entries[0].draw.vertexCount, 65531u);
            EXPECT_EQ(last.baseVertex, 65531u);
            EXPECT_EQ(last.vertexCount, 4u);
            const u16 expected[] = {0, 1, 2, 2, 3, 0};
            for (u32 i = 0; i < 6; ++i) EXPECT_EQ(f.indices[i], expected[i]);
        } else {
            EXPECT_EQ(last.vertexCount, 65534u);
            // The quad's first index equals the vertices already in the entry, because that
            // entry's base vertex is 0.
            EXPECT_EQ(f.indices[0], 65530u);  // rebased to the entry's base vertex 0
        }
    }
}

TEST(RenderBatching, FullPushBufferSkipsPrimitivesWithoutWritingPastIt) {
    // Room for two draw entries and 10 spare bytes.
    Frame f(2 * RENDER_DRAW_ENTRY_SIZE + 10);
    EXPECT_TRUE(quad(f, 0));
    EXPECT_TRUE(quad(f, TEXTURE_A));
    EXPECT_FALSE(quad(f, 0));            // would need a third entry
    // A refused primitive also leaves no open entry, so a later one cannot append to a stale
    // entry.
    EXPECT_EQ(f.group.currentEntry, nullptr);
    EXPECT_FALSE(render_push_clear(&f.commands, V4{0, 0, 0, 1}));  // 18 > 10
    // The 2-byte depth clear still fits into the 10 spare bytes.
    EXPECT_TRUE(render_push_clear_depth(&f.commands));
    EXPECT_EQ(f.used(), 2 * RENDER_DRAW_ENTRY_SIZE + 2);
    EXPECT_EQ(walk(f).size(), 3u);
    EXPECT_EQ(f.commands.vertexCount, 8u);  // the skipped quad added nothing
    EXPECT_EQ(f.commands.textureCount, 1u);
    EXPECT_TRUE(f.guard_intact());
}

// Each limit admits exactly one quad: 7 vertices hold 4 but not 8, 11 indices hold 6 but not 12,
// and one slot holds one handle.
TEST(RenderBatching, OpeningFailsWithoutArrayRoom) {
    struct Case {
        const char* name;
        u32 maxVertices, maxIndices, maxTextures;
        u64 texture;
    } cases[] = {
        {"vertices", 7, 100, 100, 0},
        {"indices", 100, 11, 100, 0},
        {"texture slots", 100, 100, 1, TEXTURE_A},
    };
    for (const Case& c : cases) {
        Frame f(RENDER_PUSH_BUFFER_SIZE, c.maxVertices, c.maxIndices, c.maxTextures);
        EXPECT_TRUE(quad(f, c.texture)) << c.name;
        EXPECT_FALSE(quad(f, c.texture)) << c.name;
        EXPECT_EQ(f.commands.vertexCount, 4u) << c.name;
        EXPECT_EQ(f.commands.indexCount, 6u) << c.name;
    }
}

TEST(RenderBatching, PushingPastAMaximumIsReportedAndDropped) {
    LogCapture log;
    // Limits of 4 vertices and 6 indices; the push below asks for 8 vertices.
    Frame f(RENDER_PUSH_BUFFER_SIZE, 4, 6, 16);
    RenderEntryDraw* entry = render_begin_geometry(&f.group, 4, 6, 0);
    ASSERT_NE(entry, nullptr);
    RenderVertex bulk[8] = {};
    const u16 indices[6] = {0, 1, 2, 2, 3, 0};
    f.vertices[4].colour = 0x12345678;  // the spare element behind the maximum
    render_push_geometry(&f.commands, entry, 0, 8, bulk, 6, indices);
    // The overflow is logged as an assertion and the whole push is discarded: both counts stay 0
    // and the spare element keeps its marker.
    std::string text = log.take();
    EXPECT_NE(text.find("Assertion 'commands->vertexCount <= commands->maxVertexCount' failed, 8 <= 4."),
              std::string::npos)
        << text;
    EXPECT_EQ(f.commands.vertexCount, 0u);
    u32 entryVertices = entry->vertexCount;  // packed field: read by value
    EXPECT_EQ(entryVertices, 0u);
    EXPECT_EQ(f.vertices[4].colour, 0x12345678u);
}

TEST(RenderBatching, TextureIndexBeyond16BitsIsReported) {
    LogCapture log;
    Frame f;
    // 0x12345 is 74565, which does not fit in 16 bits; truncated to 0x2345 it becomes 9029. The
    // quad is still accepted and only the log reports the mismatch.
    ASSERT_TRUE(quad(f, 0x0010001000012345ull));
    std::string text = log.take();
    EXPECT_NE(text.find("Assertion '(u32)textureIndex == textureIndex32' failed, 9029 == 74565."), std::string::npos)
        << text;
}

// ---------------------------------------------------------------- primitives

TEST(RenderPrimitives, LineIsAClockwiseQuadOfItsThickness) {
    Frame f;
    // The third argument is the depth written to position.z and the fourth is the thickness, split
    // evenly on both sides of the line.
    ASSERT_TRUE(render_line(&f.group, V2{10, 20}, V2{10, 60}, 2.0f, 4.0f, 0x11111111u, 0x22222222u));
    const RenderVertex* v = f.vertices.data();
    // Downward line: the quad spans x 8 ... 12.
    EXPECT_FLOAT_EQ(v[0].position.x, 12.0f);
    EXPECT_FLOAT_EQ(v[0].position.y, 20.0f);
    EXPECT_FLOAT_EQ(v[2].position.x, 8.0f);
    EXPECT_FLOAT_EQ(v[2].position.y, 60.0f);
    // The start colour goes on vertices 0 and 3 at the first point, the end colour on vertices 1
    // and 2 at the second.
    EXPECT_EQ(v[0].colour, 0x11111111u);
    EXPECT_EQ(v[1].colour, 0x22222222u);
    EXPECT_EQ(v[2].colour, 0x22222222u);
    EXPECT_EQ(v[3].colour, 0x11111111u);
    EXPECT_EQ(v[0].position.z, 2.0f);
    EXPECT_EQ(v[0].normal.z, 1.0f);
    // Clockwise on a y-down screen: positive cross product of the first triangle's edges.
    f32 ax = v[1].position.x - v[0].position.x, ay = v[1].position.y - v[0].position.y;
    f32 bx = v[2].position.x - v[0].position.x, by = v[2].position.y - v[0].position.y;
    EXPECT_GT(ax * by - ay * bx, 0.0f);
    // A zero-length line has no direction to offset along and is refused.
    EXPECT_FALSE(render_line(&f.group, V2{1, 1}, V2{1, 1}, 0, 1, WHITE, WHITE));
}

TEST(RenderPrimitives, GlyphQuadTakesCornersAndTextureCoordinates) {
    Frame f;
    ASSERT_TRUE(render_glyph_quad(&f.group, TEXTURE_A | RenderTexture_SingleChannel, V2{0, 0}, V2{4, 0}, V2{4, 6},
                                  V2{0, 6}, 3.0f, V4{0.1f, 0.2f, 0.3f, 0.4f}, 0xFF0000FFu));
    const RenderVertex* v = f.vertices.data();
    // The V4 is read as (u0, v0, u1, v1) and spread over the four corners in the same clockwise
    // order as the positions.
    const f32 uv[4][2] = {{0.1f, 0.2f}, {0.3f, 0.2f}, {0.3f, 0.4f}, {0.1f, 0.4f}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i].uv.x, uv[i][0]);
        EXPECT_EQ(v[i].uv.y, uv[i][1]);
        EXPECT_EQ(v[i].colour, 0xFF0000FFu);
    }
    EXPECT_EQ(f.textures[0], TEXTURE_A | RenderTexture_SingleChannel);
}

// Red is packed into the low byte and alpha into the high byte after multiplying by alpha and
// rounding, e.g. {0.2, 0.4, 0.6, 1} gives 51, 102, 153 = 0x33, 0x66, 0x99; components outside 0 to
// 1, alpha included, are clamped.
TEST(RenderPrimitives, ColoursArePremultipliedAndClamped) {
    struct Case {
        V4 colour;
        u32 packed;
    } cases[] = {
        {{1, 1, 1, 1}, 0xFFFFFFFFu},
        {{0, 0, 0, 0}, 0x00000000u},
        {{1, 0, 0, 0.5f}, 0x80000080u},       // 127.5 rounds to 128
        {{2, -1, 0.5f, 1}, 0xFF8000FFu},      // clamped
        {{0.2f, 0.4f, 0.6f, 1}, 0xFF996633u},
        {{1, 1, 1, 2}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(render_pack_colour(c.colour), c.packed) << std::hex << c.packed;
}

// ---------------------------------------------------------------- texture handles

TEST(RenderTextures, HandlesPackIndexWidthAndHeight) {
    // The index fills the low 32 bits, width bits 32 to 47 and height bits 48 to 63: 5, 16, 32
    // gives 0x0020 | 0x0010 | 5. The single-channel flag shows up as bit 31 of the low word.
    EXPECT_EQ(render_texture_handle(5, 16, 32), 0x0020001000000005ull);
    EXPECT_EQ(render_texture_handle(7 | RenderTexture_SingleChannel, 2048, 2048), 0x0800080080000007ull);
    EXPECT_EQ(render_texture_handle(RenderTexture_RoundedRect, 4, 4), RENDER_ROUNDED_RECT_HANDLE);
    // RenderTexture lets the same 64 bits be read back through separate index, width and height
    // fields.
    RenderTexture t;
    t.handle = render_texture_handle(9, 65535, 1);
    EXPECT_EQ(t.index, 9u);
    EXPECT_EQ(t.width, 65535u);
    EXPECT_EQ(t.height, 1u);
}

TEST(RenderTextures, SizesOutside16BitsAreReported) {
    struct Case {
        i32 width, height;
        const char* message;
    } cases[] = {
        {70000, 1, "Assertion '(i64)(width) <= (i64)U16_MAX' failed, 70000 <= 65535."},
        {1, -1, "Assertion '(i64)(height) >= HA_IMM_I64(0)' failed, -1 >= 0."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The out-of-range size is only logged; the call still returns a handle, which is not
        // checked here.
        render_texture_handle(1, c.width, c.height);
        std::string text = log.take();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

TEST(RenderTextures, IndicesStartAtOneAndAdvance) {
    TextureQueue* queue = new TextureQueue();
    queue->nextTextureIndex = 1;
    // Starting from nextTextureIndex 1, successive calls hand out 1, 2 and then 3.
    EXPECT_EQ(next_texture_index(queue), 1u);
    EXPECT_EQ(next_texture_index(queue), 2u);
    EXPECT_EQ(take_texture_index(queue), 3u);

    LogCapture log;
    queue->nextTextureIndex = 65536;
    // take_texture_index checks the index against U16_MAX, so 65536 is logged.
    take_texture_index(queue);
    std::string text = log.take();
    EXPECT_NE(text.find("Assertion '(i64)(next_texture_index(textureQueue)) <= (i64)U16_MAX' failed"),
              std::string::npos)
        << text;
    delete queue;
}

// ---------------------------------------------------------------- texture ring

struct Ring {
    std::vector<u8> memory;
    TextureQueue* queue;
    // The ring's transfer memory is the vector itself; nothing is pending and nothing released at
    // the start.
    explicit Ring(u32 size) : memory(size), queue(new TextureQueue()) {
        queue->nextTextureIndex = 1;
        queue->transferMemoryCount = size;
        queue->transferMemory = memory.data();
    }
    ~Ring() { delete queue; }
    // Checks that a fresh operation is in the Filling state with no mipmaps and ends size bytes
    // past its data, then marks it Ready so consume may take it.
    i64 reserve(u32 size) {  // offset of the reserved block, -1 on failure
        TextureOp* op = reserve_texture_op(queue, TEXTURE_A, size);
        if (!op) return -1;
        EXPECT_EQ(op->state, TextureOp_Filling);
        EXPECT_EQ(op->mipmaps, 0u);
        EXPECT_EQ(op->transferMemoryLastUsed, (u32)(op->data - memory.data()) + size);
        op->state = TextureOp_Ready;
        return op->data - memory.data();
    }
    // What the backend does when it consumes the oldest operation.
    void consume() {
        // Takes the oldest slot, advances firstOp modulo RENDER_TEXTURE_OP_COUNT and releases
        // memory up to the end of that operation's block.
        TextureOp* op = &queue->ops[queue->firstOp];
        queue->firstOp = (queue->firstOp + 1) % RENDER_TEXTURE_OP_COUNT;
        --queue->opCount;
        queue->transferMemoryReleased = op->transferMemoryLastUsed;
    }
};

TEST(TextureRing, ExactTailFitsOneByteMoreWrapsOrFails) {
    {
        Ring r(1000);
        // An empty ring hands out offset 0; the write position then stands at 600.
        EXPECT_EQ(r.reserve(600), 0);
        r.consume();             // released 600, write 600, nothing pending: all free again
        EXPECT_EQ(r.reserve(300), 0);
        EXPECT_EQ(r.reserve(300), 300);
        r.consume();             // released 300, write 600
        EXPECT_EQ(r.reserve(400), 600);   // exactly the tail
        EXPECT_EQ(r.queue->transferMemoryWrite, 1000u);
    }
    {
        Ring r(1000);
        EXPECT_EQ(r.reserve(300), 0);
        EXPECT_EQ(r.reserve(300), 300);
        r.consume();             // released 300, write 600: tail 400, head 300
        EXPECT_EQ(r.reserve(401), -1);    // tail too short, head too short
        EXPECT_EQ(r.reserve(300), 600);   // tail still there
        r.consume();             // released 600, write 900: tail 100, head 600
        EXPECT_EQ(r.reserve(101), 0);     // wraps to the start
        EXPECT_EQ(r.queue->transferMemoryWrite, 101u);
        EXPECT_EQ(r.reserve(500), -1);    // 499 bytes between write and release
        EXPECT_EQ(r.reserve(499), 101);
        EXPECT_EQ(r.reserve(1), -1);      // released == write with work pending: full
    }
}

TEST(TextureRing, EmptyRingResetsToTheStart) {
    Ring r(100);
    EXPECT_EQ(r.reserve(70), 0);
    EXPECT_EQ(r.reserve(30), 70);
    r.consume();
    r.consume();
    EXPECT_EQ(r.queue->opCount, 0u);
    // Once no operation is pending, the released position returns to 0 and the whole ring of 100
    // bytes is available again.
    EXPECT_EQ(r.reserve(100), 0);
    EXPECT_EQ(r.queue->transferMemoryReleased, 0u);
    // One byte more than the ring can never fit, even when it is empty.
    EXPECT_EQ(r.reserve(101), -1);
}

TEST(TextureRing, TwoHundredFiftySixPendingOperationsFillTheQueue) {
    Ring r(1 << 20);
    // Each 16-byte block starts where the previous one ended, at i times 16.
    for (u32 i = 0; i < 256; ++i) ASSERT_EQ(r.reserve(16), (i64)i * 16) << i;
    EXPECT_EQ(r.queue->opCount, 256u);
    EXPECT_EQ(r.reserve(16), -1);
    // A zero-byte reservation fails as well, because no operation slot is free.
    EXPECT_EQ(r.reserve(0), -1);
    r.consume();
    // The freed slot is the oldest one; the ring of slots wraps with the next reservation.
    EXPECT_EQ(r.reserve(16), 256 * 16);
    EXPECT_EQ(r.queue->firstOp, 1u);
    // The new operation wrapped into slot 0 and ends at 257 × 16 = 4112.
    EXPECT_EQ(r.queue->ops[0].transferMemoryLastUsed, 257u * 16);
}

}  // namespace
