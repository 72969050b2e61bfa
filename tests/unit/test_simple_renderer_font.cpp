// The font: loading (gzip member, blob checks, texture upload, references), glyph lookup,
// kerning, line feeds, malformed UTF-8, measuring against the drawn quads, icon glyphs, and
// the committed blob assets/font.gz itself.
//
// Most cases use a small blob made here: a 4 x 4 texture, glyph quads equal to their ink boxes
// (so measuring and drawing can be compared exactly) and texture coordinates that name the
// glyph (u = index / 16), so a quad tells which glyph it shows.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platforms/src/halvo_font.h"
#include "harness/log_capture.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"

namespace {


// ---------------------------------------------------------------- blobs

enum : u16 {
    G_BOX = 0,
    G_QUESTION = 1,
    G_A = 2,
    G_V = 3,
    G_T = 4,
    G_O = 5,
    G_MARK = 6,   // advance 0
    G_SPACE = 7,  // no ink
    G_REPLACEMENT = 8,
    G_A_ACUTE = 9,
    GLYPH_COUNT = 10,
};
const u32 MARK_CODEPOINT = 0x80;

struct Ink {
    i32 left, top, width, height, advance;
};
const Ink INKS[GLYPH_COUNT] = {
    {0, 3000, 2000, 3000, 2500},      // box
    {200, 3000, 1800, 3000, 2200},    // ?
    {32, 3008, 2688, 3008, 2800},     // A
    {16, 3008, 2700, 3008, 2750},     // V
    {50, 3008, 2500, 3008, 2600},     // T
    {150, 2300, 2100, 2350, 2450},    // o
    {-900, 3500, 600, 400, 0},        // combining mark
    {0, 0, 0, 0, 1300},               // space
    {100, 3100, 2800, 3200, 3000},    // U+FFFD
    {32, 3800, 2688, 3800, 2800},     // A with acute
};

struct Kern {
    u16 left, right;
    i32 value;
};
const Kern KERNS[] = {
    {G_A, G_V, -300}, {G_V, G_A, -200}, {G_T, G_O, -500}, {G_A, G_MARK, -1000}, {G_A, G_QUESTION, 777},
};

struct BlobSpec {
    u32 textureSize = 4;
    u32 mapCount = 0x100;
    u32 glyphCount = GLYPH_COUNT;
    u32 mappedGlyphCount = GLYPH_COUNT;
    bool replacement = false;  // map U+FFFD (needs mapCount > 0xFFFD)
};

void put(std::vector<u8>& out, const void* data, size_t size) {
    out.insert(out.end(), (const u8*)data, (const u8*)data + size);
}
template <typename T>
void put_value(std::vector<u8>& out, T v) {
    put(out, &v, sizeof(v));
}

FontGlyph record(u32 index) {
    FontGlyph g = {};
    const Ink& ink = index < GLYPH_COUNT ? INKS[index] : INKS[G_BOX];
    g.quadLeft = ink.left / 64.0f;
    g.quadTop = ink.top / 64.0f;
    g.quadRight = (ink.left + ink.width) / 64.0f;
    g.quadY1 = g.quadTop + ink.height / 64.0f;
    g.uv[0] = index / 16.0f;
    g.uv[1] = 0.0f;
    g.uv[2] = (index + 1) / 16.0f;
    g.uv[3] = 1.0f;
    g.inkLeft = ink.left;
    g.inkTop = ink.top;
    g.inkWidth = ink.width;
    g.inkHeight = ink.height;
    g.advance = ink.advance;
    return g;
}

std::vector<u8> make_blob(const BlobSpec& spec = BlobSpec()) {
    u32 S = spec.textureSize, M = spec.mapCount, G = spec.glyphCount;
    u64 total = 44 + (u64)S * S + 2ull * M + 52ull * G + 4ull * G * G;
    std::vector<u8> out;
    put_value<u64>(out, total);
    put(out, "haff", 4);
    put_value<u32>(out, S);
    put_value<f32>(out, 1.0f / 4096.0f);
    put_value<u32>(out, M);
    put_value<u32>(out, G);
    put_value<u32>(out, spec.mappedGlyphCount);
    put_value<i32>(out, 3968);
    put_value<i32>(out, -1024);
    put_value<i32>(out, 4928);
    for (u32 i = 0; i < S * S; ++i) out.push_back((u8)(i * 16));
    std::vector<u16> map(M, G_BOX);
    auto set = [&](u32 c, u16 g) {
        if (c < M) map[c] = g;
    };
    set('?', G_QUESTION);
    set('A', G_A);
    set('V', G_V);
    set('T', G_T);
    set('o', G_O);
    set(' ', G_SPACE);
    set(MARK_CODEPOINT, G_MARK);
    set(0xC1, G_A_ACUTE);
    // Code points the text routine treats by what they are, whatever glyph the font gives them.
    set(0x0301, G_MARK);    // combining acute
    set(0x0302, G_BOX);     // combining circumflex, not in the font
    set(0x200B, G_SPACE);   // zero-width space
    set(0x202E, G_T);       // right-to-left override
    set(0x2066, G_O);       // left-to-right isolate
    if (spec.replacement) set(0xFFFD, G_REPLACEMENT);
    put(out, map.data(), map.size() * 2);
    for (u32 i = 0; i < G; ++i) put_value(out, record(i));
    std::vector<i32> kerning((size_t)G * G, 0);
    for (const Kern& k : KERNS)
        if (k.left < G && k.right < G) kerning[(size_t)k.left * G + k.right] = k.value;
    put(out, kerning.data(), kerning.size() * 4);
    EXPECT_EQ(out.size(), total);
    return out;
}

// Header fields by offset, to make damaged variants.
void poke_u32(std::vector<u8>& blob, size_t at, u32 v) { memcpy(&blob[at], &v, 4); }
void poke_u64(std::vector<u8>& blob, size_t at, u64 v) { memcpy(&blob[at], &v, 8); }

// A gzip member around data with stored deflate blocks; flags adds the optional header fields.
std::vector<u8> gzip(const std::vector<u8>& data, u8 flags = 0) {
    std::vector<u8> out = {0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3};
    if (flags & 0x04) out.insert(out.end(), {4, 0, 'a', 'b', 'c', 'd'});
    if (flags & 0x08) out.insert(out.end(), {'f', 'o', 'n', 't', 0});
    if (flags & 0x10) out.insert(out.end(), {'h', 'i', 0});
    if (flags & 0x02) out.insert(out.end(), {0x12, 0x34});
    for (size_t at = 0; at < data.size() || at == 0;) {
        size_t n = std::min<size_t>(65535, data.size() - at);
        out.insert(out.end(), {(u8)(at + n == data.size()), (u8)n, (u8)(n >> 8), (u8)~n, (u8)(~n >> 8)});
        out.insert(out.end(), data.begin() + (ptrdiff_t)at, data.begin() + (ptrdiff_t)(at + n));
        at += n;
        if (n == 0) break;
    }
    CrcState crc = make_crc32_state();
    put_value<u32>(out, crc_compute(&crc, data.data(), data.size()));
    put_value<u32>(out, (u32)data.size());
    return out;
}

String as_string(const std::vector<u8>& bytes) { return make_string((u32)bytes.size(), bytes.data()); }

// ---------------------------------------------------------------- texture queue and frame

struct Queue {
    std::vector<u8> memory;
    TextureQueue* queue;
    explicit Queue(u32 size = 1u << 20) : memory(size), queue(new TextureQueue()) {
        queue->nextTextureIndex = 1;
        queue->transferMemoryCount = size;
        queue->transferMemory = memory.data();
    }
    ~Queue() { delete queue; }
};

struct Frame {
    std::vector<u8> push;
    std::vector<RenderVertex> vertices;
    std::vector<u16> indices;
    std::vector<u64> textures;
    RenderCommands commands = {};
    RenderGroup group = {};
    Frame() : push(RENDER_PUSH_BUFFER_SIZE), vertices(0x10000), indices(0x10000), textures(0x1000) {
        commands.pushBufferSize = RENDER_PUSH_BUFFER_SIZE;
        commands.pushBufferBase = commands.pushBufferAt = push.data();
        commands.maxVertexCount = (u32)vertices.size();
        commands.vertexArray = vertices.data();
        commands.maxIndexCount = (u32)indices.size();
        commands.indexArray = indices.data();
        commands.maxVertexTextureCount = (u32)textures.size();
        commands.vertexTextureArray = textures.data();
        render_group_init(&group, &commands, 600.0f, 164.0f);
    }
    u32 quad_count() const { return commands.vertexCount / 4; }
    // Corner 0 and corner 2 of quad i, and the glyph its texture coordinates name.
    V2 top_left(u32 i) const { return V2{vertices[4 * i].position.x, vertices[4 * i].position.y}; }
    V2 bottom_right(u32 i) const { return V2{vertices[4 * i + 2].position.x, vertices[4 * i + 2].position.y}; }
    u32 glyph(u32 i) const { return (u32)lroundf(vertices[4 * i].uv.x * 16.0f); }
    u32 draw_entries() const {
        u32 count = 0;
        for (const u8* at = commands.pushBufferBase; at < commands.pushBufferAt;) {
            u16 type;
            memcpy(&type, at, 2);
            count += type == RenderEntry_Draw;
            at += type == RenderEntry_Draw ? RENDER_DRAW_ENTRY_SIZE : (type == RenderEntry_Clear ? 18 : 2);
        }
        return count;
    }
};

// A font loaded from a test blob with its references at scale 1.
struct Loaded {
    Queue queue;
    std::vector<u8> blob;
    FontSet set = {};
    explicit Loaded(const BlobSpec& spec = BlobSpec()) : blob(make_blob(spec)) {
        EXPECT_EQ(font_load_blob(&set.font, as_string(blob), queue.queue), (u32)FontLoad_Ok);
        font_set_scale(&set, 1.0f);
    }
    ~Loaded() { arena_free(&set.font.arena); }
    FontReference* size16() { return &set.references[0]; }
};

const V2 X_AXIS = {1.0f, 0.0f};
const V2 Y_AXIS = {0.0f, 1.0f};
const V4 WHITE = {1, 1, 1, 1};

HauiRect measure(FontReference* r, const char* text, V2 origin = V2{0, 0}) {
    return font_text(0, r, string_from_cstr(text), 1, origin, 0, WHITE, X_AXIS, Y_AXIS);
}
void draw(Frame& f, FontReference* r, const char* text, V2 origin = V2{0, 0}) {
    font_text(&f.group, r, string_from_cstr(text), 0, origin, 1.0f, WHITE, X_AXIS, Y_AXIS);
}

// ---------------------------------------------------------------- loading

TEST(FontLoad, BlobFillsTheFontAndQueuesItsTexture) {
    Loaded l;
    Font* font = &l.set.font;
    EXPECT_EQ(font->textureSize, 4u);
    EXPECT_EQ(font->mapCount, 0x100u);
    EXPECT_EQ(font->glyphCount, (u32)GLYPH_COUNT);
    EXPECT_EQ(font->ascent, 3968);
    EXPECT_EQ(font->descent, -1024);
    EXPECT_EQ(font->lineHeight, 4928);
    EXPECT_EQ(font->fallbackCodepoint, (u32)'?');  // the map does not reach U+FFFD
    EXPECT_EQ(font->fontTexture.index, font->textureIndex | RenderTexture_SingleChannel);
    EXPECT_EQ(font->fontTexture.width, 4u);
    EXPECT_EQ(font->fontTexture.height, 4u);
    EXPECT_EQ(font->textureIndex, 1u);

    TextureQueue* q = l.queue.queue;
    ASSERT_EQ(q->opCount, 1u);
    const TextureOp& op = q->ops[q->firstOp];
    EXPECT_EQ(op.handle, font->fontTexture.handle);
    EXPECT_EQ(op.state, (u32)TextureOp_Ready);
    EXPECT_EQ(op.transferMemoryLastUsed, 16u);
    EXPECT_EQ(memcmp(op.data, l.blob.data() + 44, 16), 0);
}

TEST(FontLoad, FallbackIsReplacementCharacterOnlyWhenTheFontHasOne) {
    struct Case {
        u32 mapCount;
        bool replacement;
        u32 fallback;
    } cases[] = {{0x100, false, '?'}, {0xFFFE, false, '?'}, {0xFFFE, true, 0xFFFD}};
    for (const Case& c : cases) {
        BlobSpec spec;
        spec.mapCount = c.mapCount;
        spec.replacement = c.replacement;
        Loaded l(spec);
        EXPECT_EQ(l.set.font.fallbackCodepoint, c.fallback) << c.mapCount << " " << c.replacement;
    }
}

TEST(FontLoad, GzipMembersWithEveryOptionalHeaderField) {
    std::vector<u8> blob = make_blob();
    for (u8 flags : {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}) {
        Queue queue;
        Font font = {};
        std::vector<u8> member = gzip(blob, flags);
        EXPECT_EQ(font_load_blob(&font, as_string(member), queue.queue), (u32)FontLoad_Ok) << (int)flags;
        EXPECT_EQ(font.glyphCount, (u32)GLYPH_COUNT);
        ASSERT_NE(font.map, nullptr);
        EXPECT_EQ(memcmp(font.map, blob.data() + 44 + 16, 0x200), 0);  // the inflated copy
        arena_free(&font.arena);
    }
}

// Each case damages a good blob (or its gzip member) in one way.
TEST(FontLoad, DamagedDataFailsWithItsReason) {
    const std::vector<u8> good = make_blob();
    const size_t MAP_AT = 44 + 16;
    struct Case {
        const char* name;
        std::vector<u8> data;
        u32 result;
    };
    std::vector<Case> cases;
    auto blob_case = [&](const char* name, u32 result, auto change) {
        std::vector<u8> b = good;
        change(b);
        cases.push_back({name, b, result});
    };
    blob_case("empty", FontLoad_TextureTooSmall, [](std::vector<u8>& b) { b.clear(); });
    blob_case("43 bytes", FontLoad_TextureTooSmall, [](std::vector<u8>& b) { b.resize(43); });
    blob_case("magic", FontLoad_FileInvalid, [](std::vector<u8>& b) { b[8] = 'H'; });
    blob_case("size field", FontLoad_FileInvalid, [](std::vector<u8>& b) { poke_u64(b, 0, b.size() + 1); });
    blob_case("trailing bytes", FontLoad_FileInvalid, [](std::vector<u8>& b) {
        b.resize(b.size() + 4);
        poke_u64(b, 0, b.size());
    });
    blob_case("glyph count above the data", FontLoad_FileInvalid, [](std::vector<u8>& b) { poke_u32(b, 24, GLYPH_COUNT + 1); });
    blob_case("huge glyph count", FontLoad_FileInvalid, [](std::vector<u8>& b) { poke_u32(b, 24, 0x80000000u); });
    blob_case("huge texture", FontLoad_FileInvalid, [](std::vector<u8>& b) { poke_u32(b, 12, 0xFFFFFFFFu); });
    blob_case("no texture", FontLoad_FileInvalid, [](std::vector<u8>& b) { poke_u32(b, 12, 0); });
    blob_case("map count too small", FontLoad_FileInvalid, [](std::vector<u8>& b) { poke_u32(b, 20, 0x3F); });
    blob_case("mapped count above G", FontLoad_FileInvalid, [](std::vector<u8>& b) { poke_u32(b, 28, GLYPH_COUNT + 1); });
    blob_case("map entry at G", FontLoad_FileInvalid, [&](std::vector<u8>& b) { b[MAP_AT + 2 * 'A'] = GLYPH_COUNT; });
    blob_case("map entry beyond the mapped count", FontLoad_FileInvalid, [&](std::vector<u8>& b) {
        poke_u32(b, 28, G_REPLACEMENT);  // glyph 8 exists but the header says the map stops below it
        b[MAP_AT + 2 * 'B'] = G_REPLACEMENT;
    });

    auto gzip_case = [&](const char* name, u32 result, auto change) {
        std::vector<u8> g = gzip(good);
        change(g);
        cases.push_back({name, g, result});
    };
    gzip_case("gzip crc", FontLoad_Compression, [](std::vector<u8>& g) { g[g.size() - 8] ^= 1; });
    gzip_case("gzip size", FontLoad_Compression, [](std::vector<u8>& g) { g[g.size() - 4] += 1; });
    gzip_case("gzip size zero", FontLoad_Compression, [](std::vector<u8>& g) { poke_u32(g, g.size() - 4, 0); });
    gzip_case("gzip size huge", FontLoad_Compression, [](std::vector<u8>& g) { poke_u32(g, g.size() - 4, 0xFFFFFFF0u); });
    gzip_case("gzip cut short", FontLoad_Compression, [](std::vector<u8>& g) {
        std::vector<u8> trailer(g.end() - 8, g.end());
        g.resize(g.size() - 100);
        g.insert(g.end(), trailer.begin(), trailer.end());
    });
    gzip_case("gzip header only", FontLoad_Compression, [](std::vector<u8>& g) { g.resize(11); });
    gzip_case("gzip method", FontLoad_Compression, [](std::vector<u8>& g) { g[2] = 7; });
    gzip_case("gzip reserved flag", FontLoad_Compression, [](std::vector<u8>& g) { g[3] = 0x20; });
    gzip_case("gzip name runs into the trailer", FontLoad_Compression, [](std::vector<u8>& g) {
        g[3] = 0x08;
        for (size_t i = 10; i < g.size() - 8; ++i)
            if (g[i] == 0) g[i] = 'x';
    });
    gzip_case("gzip extra longer than the member", FontLoad_Compression, [](std::vector<u8>& g) {
        g[3] = 0x04;
        g[10] = 0xFF;
        g[11] = 0xFF;
    });
    gzip_case("deflate block type 3", FontLoad_Compression, [](std::vector<u8>& g) { g[10] = 0x07; });
    std::vector<u8> badMagic = good;
    badMagic[9] = 'X';
    cases.push_back({"gzip of a bad blob", gzip(badMagic), FontLoad_FileInvalid});

    LogCapture log;
    for (const Case& c : cases) {
        Queue queue;
        Font font = {};
        EXPECT_EQ(font_load_blob(&font, as_string(c.data), queue.queue), c.result) << c.name;
        EXPECT_EQ(font.fontTexture.handle, 0u) << c.name;
        EXPECT_EQ(font.glyphCount, 0u) << c.name;
        EXPECT_EQ(queue.queue->opCount, 0u) << c.name;
        EXPECT_EQ(font.arena.temporaryCount, 0u) << c.name;
        arena_free(&font.arena);
    }
}

TEST(FontLoad, NoRoomForTheTextureIsOutOfTextureOps) {
    std::vector<u8> blob = make_blob();
    {
        Queue queue(15);  // one byte short of the 4 x 4 texture
        Font font = {};
        EXPECT_EQ(font_load_blob(&font, as_string(blob), queue.queue), (u32)FontLoad_OutOfTextureOps);
        EXPECT_EQ(font.fontTexture.handle, 0u);
        arena_free(&font.arena);
    }
    Queue queue;
    queue.queue->opCount = RENDER_TEXTURE_OP_COUNT;  // every slot pending
    Font font = {};
    EXPECT_EQ(font_load_blob(&font, as_string(blob), queue.queue), (u32)FontLoad_OutOfTextureOps);
    arena_free(&font.arena);
}

std::string g_boxes;
void record_box(u32 kind, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    String s = string_format_v(BUFFER(text), format, args);
    va_end(args);
    g_boxes += std::to_string(kind) + ": " + std::string((const char*)s.data, s.size) + "\n";
}

TEST(FontLoad, FailureIsAFatalBoxAndARetryKeepsTheTextureIndex) {
    LogCapture log;
    Queue queue;
    FontSet set = {};
    std::vector<u8> bad = make_blob();
    bad[8] = 'x';
    g_boxes.clear();
    EXPECT_FALSE(font_load(&set, as_string(bad), queue.queue, 1.0f, record_box));
    EXPECT_EQ(g_boxes, "1: Could not load font blob: file invalid.\n");
    u32 index = set.font.textureIndex;
    EXPECT_NE(index, 0u);

    g_boxes.clear();
    std::vector<u8> good = make_blob();
    EXPECT_TRUE(font_load(&set, as_string(good), queue.queue, 1.0f, record_box));
    EXPECT_EQ(g_boxes, "");
    EXPECT_EQ(set.font.textureIndex, index);
    EXPECT_EQ(queue.queue->nextTextureIndex, index + 1);
    EXPECT_NE(g_logHauiId, 0u);
    arena_free(&set.font.arena);
}

TEST(FontLoad, ScaleChangeRemakesTheReferencesWithoutReloading) {
    LogCapture log;
    Queue queue;
    FontSet set = {};
    std::vector<u8> blob = make_blob();
    ASSERT_TRUE(font_load(&set, as_string(blob), queue.queue, 1.0f, record_box));
    EXPECT_EQ(set.references[0].pixelSize, 16.0f);
    EXPECT_EQ(set.references[1].pixelSize, 22.0f);
    EXPECT_EQ(set.references[2].pixelSize, 12.0f);
    u64 handle = set.font.fontTexture.handle;

    EXPECT_EQ(font_load_blob(&set.font, as_string(blob), queue.queue), (u32)FontLoad_Skipped);
    ASSERT_TRUE(font_load(&set, as_string(blob), queue.queue, 1.5f, record_box));
    EXPECT_EQ(queue.queue->opCount, 1u);  // still the first upload only
    EXPECT_EQ(set.font.fontTexture.handle, handle);
    EXPECT_EQ(set.references[0].pixelSize, 24.0f);
    EXPECT_EQ(set.references[2].pixelSize, 18.0f);
    EXPECT_FALSE(font_set_scale(&set, 1.5f));
    EXPECT_TRUE(font_set_scale(&set, 2.0f));
    EXPECT_EQ(set.references[1].pixelSize, 44.0f);
    arena_free(&set.font.arena);
}

// ---------------------------------------------------------------- metrics and lookup

TEST(FontMetrics, ReferencesAtTheThreeSizes) {
    Loaded l;
    struct Case {
        f32 size, ascent, descent, lineGap, lineHeight;
    } cases[] = {
        {16.0f, 15.5f, -4.0f, -0.25f, 20.0f},
        {22.0f, 21.3125f, -5.5f, -0.34375f, 27.0f},
        {12.0f, 11.625f, -3.0f, -0.1875f, 15.0f},
    };
    for (const Case& c : cases) {
        FontReference r;
        font_reference_init(&r, &l.set.font, c.size);
        EXPECT_EQ(r.scale, c.size / 4096.0f);
        EXPECT_EQ(r.quadScale, c.size / 64.0f);
        EXPECT_EQ(r.extraAdvance, 0.0f);
        EXPECT_EQ(r.ascent, c.ascent);
        EXPECT_EQ(r.descent, c.descent);
        EXPECT_FLOAT_EQ(r.lineGap, c.lineGap);
        EXPECT_EQ(r.lineHeight, c.lineHeight);
        EXPECT_EQ(font_line_height(&r), c.lineHeight);
    }
    // 'A' at 16 pixels: 2688 x 3008 font units of ink.
    V2 size = font_measure_text(l.size16(), STR("A"));
    EXPECT_EQ(size.x, 10.5f);
    EXPECT_EQ(size.y, 11.75f);
}

TEST(FontLookup, CodePointsToGlyphs) {
    BlobSpec withReplacement;
    withReplacement.mapCount = 0xFFFE;
    withReplacement.replacement = true;
    Loaded plain, replacement(withReplacement);
    struct Case {
        Loaded* font;
        u32 codepoint;
        u32 glyph;
    } cases[] = {
        {&plain, 'A', G_A},
        {&plain, 'B', G_QUESTION},            // covered by the map, pointing at the box
        {&plain, 0xFF, G_QUESTION},
        {&plain, 0, G_QUESTION},
        {&plain, MARK_CODEPOINT, G_QUESTION},  // no advance: no shape of its own
        {&plain, 0x100, G_QUESTION},          // first code point above the map
        {&plain, 0x1F600, G_QUESTION},
        {&replacement, 0x1F600, G_REPLACEMENT},
        {&replacement, 0xFFFD, G_REPLACEMENT},
        {&replacement, 0xFFFE, G_REPLACEMENT},
        {&replacement, 'o', G_O},
        {&replacement, 'B', G_REPLACEMENT},
        {&replacement, 0x202E, G_REPLACEMENT},  // mapped to a shaped glyph, still the fallback
        {&replacement, 0x2066, G_REPLACEMENT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(font_glyph_index(&c.font->set.font, c.codepoint), c.glyph) << std::hex << c.codepoint;
    EXPECT_EQ(font_kerning(&plain.set.font, G_A, G_V), -300);
    EXPECT_EQ(font_kerning(&plain.set.font, G_V, G_V), 0);
    EXPECT_EQ(font_kerning(&plain.set.font, GLYPH_COUNT, G_V), 0);
    EXPECT_EQ(font_glyph(&plain.set.font, G_T).advance, 2600);
    EXPECT_EQ(font_glyph(&plain.set.font, GLYPH_COUNT).advance, 0);
    Font unloaded = {};
    EXPECT_EQ(font_glyph_index(&unloaded, 'A'), 0u);
}

// ---------------------------------------------------------------- text

const f32 S16 = 16.0f / 4096.0f;  // pixels per font unit at 16 pixels

TEST(FontText, PenStartsOnAWholePixelBaselineWithInkAtTheOrigin) {
    Loaded l;
    Frame f;
    draw(f, l.size16(), "A", V2{10.0f, 0.7f});
    ASSERT_EQ(f.quad_count(), 1u);
    // Baseline: floor(0.7 + 15.5 - 0.125) = 16; the first glyph's ink starts at the origin.
    EXPECT_EQ(f.top_left(0).x, 10.0f);
    EXPECT_EQ(f.top_left(0).y, 16.0f - 3008 * S16);
    EXPECT_EQ(f.bottom_right(0).x, 10.0f + 10.5f);
    EXPECT_EQ(f.bottom_right(0).y, 16.0f);
    EXPECT_EQ(f.glyph(0), (u32)G_A);
}

TEST(FontText, KerningMovesTheRightGlyph) {
    Loaded l;
    struct Case {
        const char* text;
        i32 kern;  // font units between the two glyphs
    } cases[] = {{"AV", -300}, {"VA", -200}, {"To", -500}, {"oT", 0}, {"VV", 0}};
    for (const Case& c : cases) {
        Frame f;
        draw(f, l.size16(), c.text);
        ASSERT_EQ(f.quad_count(), 2u) << c.text;
        u32 first = f.glyph(0), second = f.glyph(1);
        f32 pen = -INKS[first].left * S16 + INKS[first].advance * S16 + c.kern * S16;
        EXPECT_FLOAT_EQ(f.top_left(1).x, pen + INKS[second].left * S16) << c.text;
    }
}

TEST(FontText, LineFeedReturnsThePenAndForgetsTheNeighbour) {
    Loaded l;
    Frame f;
    draw(f, l.size16(), "A\nV", V2{5.0f, 0.0f});
    ASSERT_EQ(f.quad_count(), 2u);
    EXPECT_EQ(f.top_left(1).x, 5.0f);  // no A-V kerning, ink at the origin again
    EXPECT_EQ(f.bottom_right(1).y - f.bottom_right(0).y, 20.0f);

    HauiRect two = measure(l.size16(), "A\nV");
    EXPECT_EQ(two.y1 - two.y0, 20.0f + 11.75f);
    EXPECT_EQ(two.x0, 0.0f);
    EXPECT_FLOAT_EQ(two.x1, 2700 * S16);
}

TEST(FontText, ZeroAdvanceGlyphDrawsTheFallbackAndKernsAsIt) {
    Loaded l;
    Frame f;
    draw(f, l.size16(), "A\xC2\x80");  // U+0080, the zero-advance glyph
    ASSERT_EQ(f.quad_count(), 2u);
    EXPECT_EQ(f.glyph(1), (u32)G_QUESTION);
    f32 pen = (-INKS[G_A].left + INKS[G_A].advance + 777) * S16;  // kern[A][?], the glyph drawn
    EXPECT_FLOAT_EQ(f.top_left(1).x, pen + INKS[G_QUESTION].left * S16);
}

// One drawn quad: corners and the glyph its texture coordinates name.
struct Quad {
    f32 x0, y0, x1, y1;
    u32 glyph;
    bool operator==(const Quad& o) const {
        return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1 && glyph == o.glyph;
    }
};
std::vector<Quad> quads_of(FontReference* r, const char* text) {
    Frame f;
    draw(f, r, text);
    std::vector<Quad> out;
    for (u32 i = 0; i < f.quad_count(); ++i)
        out.push_back({f.top_left(i).x, f.top_left(i).y, f.bottom_right(i).x, f.bottom_right(i).y, f.glyph(i)});
    return out;
}
std::string describe(const std::vector<Quad>& quads) {
    std::string out;
    for (const Quad& q : quads)
        out += "[" + std::to_string(q.glyph) + " " + std::to_string(q.x0) + "," + std::to_string(q.y0) + "] ";
    return out;
}

// Each text draws and measures exactly as the text beside it.
TEST(FontText, CharactersOutsideTheFontDrawAsDescribed) {
    BlobSpec wide;
    wide.mapCount = 0x2100;
    Loaded l(wide);
    struct Case {
        const char* text;
        const char* drawnAs;
    } cases[] = {
        {"AB", "A?"},                         // glyph 0 is missing: the fallback, kerned as it
        {"B\x01\t", "???"},                   // one look for every missing character
        {"A\xCC\x81", "\xC3\x81"},            // A + combining acute composes to the font's A-acute
        {"A\xCC\x81V", "\xC3\x81V"},
        {"T\xCC\x82o", "To"},                 // a mark the font lacks: no advance, nothing drawn
        {"A\xE2\x80\x8BV", "AV"},             // zero-width space: not drawn, though mapped
        {"\xEF\xBB\xBF" "A\xE2\x81\xA0", "A"}, // byte order mark, word joiner
        {"A\xE2\x80\xAEV", "A?V"},            // right-to-left override stays visible
        {"\xE2\x81\xA6" "A", "?A"},             // so does an isolate
        {"\xCC\x81" "A", "?A"},                 // a mark with nothing to sit on
        {"\xE4\xB8\xAD" "A", "?A"},             // beyond the map
    };
    for (const Case& c : cases) {
        std::vector<Quad> got = quads_of(l.size16(), c.text), want = quads_of(l.size16(), c.drawnAs);
        EXPECT_TRUE(got == want) << c.drawnAs << ": " << describe(got) << "instead of " << describe(want);
        HauiRect a = measure(l.size16(), c.text), b = measure(l.size16(), c.drawnAs);
        EXPECT_TRUE(a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1) << c.drawnAs;
    }
}

TEST(FontText, LeftOverMarkSitsOverThePreviousGlyphWithoutAdvance) {
    BlobSpec wide;
    wide.mapCount = 0x400;
    Loaded l(wide);
    // V + acute has no composed form: the font's zero-advance mark is drawn at the pen after V,
    // and A keeps V as its kerning neighbour.
    std::vector<Quad> got = quads_of(l.size16(), "V\xCC\x81" "A"), plain = quads_of(l.size16(), "VA");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == plain[0] && got[2] == plain[1]) << describe(got);
    EXPECT_EQ(got[1].glyph, (u32)G_MARK);
    f32 pen = (-INKS[G_V].left + INKS[G_V].advance) * S16;
    EXPECT_FLOAT_EQ(got[1].x0, pen + INKS[G_MARK].left * S16);
    EXPECT_LT(got[1].x0, plain[0].x1) << "over V";

    HauiRect measured = measure(l.size16(), "V\xCC\x81" "A");
    EXPECT_FLOAT_EQ(measured.y0, got[1].y0) << "the mark's ink counts";
}

TEST(FontText, MalformedBytesDrawTheFallbackAndOnlyLog) {
    LogCapture log;
    Loaded l;
    g_logHauiId = log_find_or_add_group(g_log, STR("Haui"), 0, 0xFFFFFFFFu);
    Frame f;
    for (int frame = 0; frame < 3; ++frame) draw(f, l.size16(), "A\xFFV\xE2\x82");
    ASSERT_EQ(f.quad_count(), 15u);  // the cut sequence at the end is two bad bytes
    const u32 expected[5] = {G_A, G_QUESTION, G_V, G_QUESTION, G_QUESTION};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(f.glyph(i), expected[i]) << i;
    std::string text = log.take();
    EXPECT_NE(text.find("Haui"), std::string::npos) << text;
    EXPECT_NE(text.find("Malformed UTF-8 codepoint '0xFF'."), std::string::npos) << text;
    EXPECT_NE(text.find("Malformed UTF-8 codepoint '0xE2'."), std::string::npos) << text;
    EXPECT_NE(text.find("Malformed UTF-8 codepoint '0x82'."), std::string::npos) << text;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(FontText, MalformedBytesOfATextAreReportedOnceNotEveryFrame) {
    LogCapture log;
    Loaded l;
    g_logHauiId = log_find_or_add_group(g_log, STR("Haui"), 0, 0xFFFFFFFFu);
    // Two names with bad bytes, on screen for many frames, measured and drawn in each.
    const char* names[] = {"folder-\xFF\xFE-a", "folder-\xC3-b"};
    for (int frame = 0; frame < 60; ++frame) {
        for (const char* name : names) {
            measure(l.size16(), name);
            Frame f;
            draw(f, l.size16(), name);
            ASSERT_EQ(f.quad_count(), strlen(name));  // one glyph per byte: the names are ASCII apart from the bad bytes
        }
    }
    std::string text = log.take();
    EXPECT_EQ(count(text, "Malformed UTF-8 codepoint"), 3u) << text;
    EXPECT_EQ(count(text, "Malformed UTF-8 codepoint '0xFF'."), 1u) << text;
    EXPECT_EQ(count(text, "Malformed UTF-8 codepoint '0xFE'."), 1u) << text;
    EXPECT_EQ(count(text, "Malformed UTF-8 codepoint '0xC3'."), 1u) << text;
    EXPECT_EQ(count(text, "repeated"), 0u) << text;

    // A new text with the same bad byte is reported too; the fallback glyph is still drawn.
    Frame f;
    draw(f, l.size16(), "other-\xFF");
    EXPECT_EQ(f.glyph(6), (u32)G_QUESTION);
    EXPECT_EQ(count(log.take(), "Malformed UTF-8 codepoint '0xFF'."), 1u);
}

// The union of the drawn quads (equal to the ink boxes in the test blob) is the measured box.
TEST(FontText, MeasuringAgreesWithTheDrawnQuads) {
    Loaded l;
    const char* texts[] = {"A", "AV", "To To", "VA\nTo", "A\xC2\x80V", "\xF0\x9F\x98\x80", "oT\n\nA"};
    for (const char* text : texts) {
        for (V2 origin : {V2{0, 0}, V2{13.25f, 7.5f}}) {
            Frame f;
            draw(f, l.size16(), text, origin);
            HauiRect measured = measure(l.size16(), text, origin);
            HauiRect drawn = {1e9f, 1e9f, -1e9f, -1e9f};
            for (u32 i = 0; i < f.quad_count(); ++i) {
                drawn.x0 = fminf(drawn.x0, f.top_left(i).x);
                drawn.y0 = fminf(drawn.y0, f.top_left(i).y);
                drawn.x1 = fmaxf(drawn.x1, f.bottom_right(i).x);
                drawn.y1 = fmaxf(drawn.y1, f.bottom_right(i).y);
            }
            EXPECT_FLOAT_EQ(measured.x0, drawn.x0) << text;
            EXPECT_FLOAT_EQ(measured.y0, drawn.y0) << text;
            EXPECT_FLOAT_EQ(measured.x1, drawn.x1) << text;
            EXPECT_FLOAT_EQ(measured.y1, drawn.y1) << text;
        }
    }
}

TEST(FontText, EmptyTextsAndMissingFonts) {
    Loaded l;
    Frame f;
    struct Case {
        FontReference* reference;
        const char* text;
    } cases[] = {{l.size16(), ""}, {l.size16(), "\n\n"}, {nullptr, "A"}};
    for (const Case& c : cases) {
        HauiRect r = measure(c.reference, c.text);
        EXPECT_EQ(r.x0, 0.0f);
        EXPECT_EQ(r.y0, 0.0f);
        EXPECT_EQ(r.x1, 0.0f);
        EXPECT_EQ(r.y1, 0.0f);
        draw(f, c.reference, c.text);
    }
    EXPECT_EQ(f.quad_count(), 0u);
    FontReference unloaded = {};
    Font empty = {};
    font_reference_init(&unloaded, &empty, 16.0f);
    EXPECT_EQ(font_measure_text(&unloaded, STR("A")).x, 0.0f);
    // A space has an advance but no quad.
    draw(f, l.size16(), " ");
    EXPECT_EQ(f.quad_count(), 0u);
}

TEST(FontText, VerticalAxesRoundThePenAcrossTheBaseline) {
    Loaded l;
    Frame f;
    // Text running down the screen, lines advancing to the left.
    font_text(&f.group, l.size16(), STR("AV"), 0, V2{100.3f, 10.0f}, 1.0f, WHITE, V2{0, 1}, V2{-1, 0});
    ASSERT_EQ(f.quad_count(), 2u);
    // Pen x: floor(100.3 - (15.5 - 0.125)) = 84; corner 0 sits quad top to the right of it.
    EXPECT_EQ(f.top_left(0).x, 84.0f + 3008 * S16);
    EXPECT_EQ(f.top_left(0).y, 10.0f);
    EXPECT_FLOAT_EQ(f.top_left(1).y, 10.0f + (INKS[G_A].advance - INKS[G_A].left - 300 + INKS[G_V].left) * S16);
}

TEST(FontText, OneDrawEntryPerSize) {
    Loaded l;
    Frame f;
    draw(f, &l.set.references[0], "AV");
    draw(f, &l.set.references[0], "To");
    EXPECT_EQ(f.draw_entries(), 1u);
    EXPECT_EQ(f.group.textSmoothing, 0.25f);
    draw(f, &l.set.references[1], "AV");
    draw(f, &l.set.references[0], "AV");
    EXPECT_EQ(f.draw_entries(), 3u);
    ASSERT_GT(f.commands.textureCount, 0u);
    for (u32 i = 0; i < f.commands.textureCount; ++i)
        EXPECT_EQ((u32)f.textures[i], l.set.font.fontTexture.index);
}

TEST(FontText, HooksFitTheGui) {
    HauiFontFunctions functions = font_haui_functions();
    EXPECT_EQ(functions.text, &font_text);
    EXPECT_EQ(functions.lineHeight, &font_line_height);
    EXPECT_EQ(functions.iconGlyph, &font_icon_glyph);
}

// ---------------------------------------------------------------- the committed blob

std::vector<u8> read_asset(const char* name) {
    std::ifstream file(std::string(KR2_SOURCE_DIR) + "/assets/" + name, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct RealFont {
    std::vector<u8> data = read_asset("font.gz");
    Queue queue{8u << 20};
    FontSet set = {};
    u32 result = font_load_blob(&set.font, as_string(data), queue.queue);
    RealFont() { font_set_scale(&set, 1.0f); }
    ~RealFont() { arena_free(&set.font.arena); }
};

TEST(CommittedFont, LoadsWithItsCoverageAndFallback) {
    RealFont real;
    ASSERT_FALSE(real.data.empty()) << "assets/font.gz is missing";
    ASSERT_EQ(real.result, (u32)FontLoad_Ok);
    Font* font = &real.set.font;
    // The field is sampled at 32 texels per em, half the 64-pixel size the quads are given in.
    const u32 S = 1040;
    const f32 designPixelsPerTexel = 2.0f;
    EXPECT_EQ(font->textureSize, S);
    EXPECT_EQ(font->mapCount, 65534u);
    EXPECT_EQ(font->unitScale, 1.0f / 4096.0f);
    EXPECT_GE(font->glyphCount, 500u);
    EXPECT_EQ(font->fallbackCodepoint, 0xFFFDu);
    EXPECT_EQ(real.queue.queue->ops[0].transferMemoryLastUsed, S * S);
    EXPECT_EQ(real.set.references[0].lineHeight, ceilf(font->lineHeight * 16.0f / 4096.0f));

    struct Range {
        u32 first, last;
    } required[] = {{0x20, 0x7E},     {0xA0, 0xFF},     {0x100, 0x17F},   {0x2010, 0x2027},
                    {0x2030, 0x203A}, {0xFFFD, 0xFFFD}, {0x391, 0x3A1},   {0x3B1, 0x3C9},
                    {0x410, 0x44F},   {0x490, 0x491}};  // with Greek, Russian and Ukrainian letters
    for (Range r : required)
        for (u32 c = r.first; c <= r.last; ++c) {
            u32 index = font_glyph_index(font, c);
            EXPECT_NE(index, 0u) << std::hex << c;
            EXPECT_GT(font_glyph(font, index).advance, 0) << std::hex << c;
        }
    EXPECT_EQ(font_glyph_index(font, 0x1F600), font_glyph_index(font, 0xFFFD));

    // Every glyph's quad holds its ink, and its texture rectangle is the quad's size in texels.
    for (u32 i = 0; i < font->glyphCount; ++i) {
        FontGlyph g = font_glyph(font, i);
        if (g.inkWidth == 0) continue;
        EXPECT_LE(g.quadLeft * 64, g.inkLeft) << i;
        EXPECT_GE(g.quadTop * 64, g.inkTop) << i;
        EXPECT_GE(g.quadRight * 64, g.inkLeft + g.inkWidth) << i;
        EXPECT_LE((2 * g.quadTop - g.quadY1) * 64, g.inkTop - g.inkHeight) << i;  // bottoms above the baseline
        // S is not a power of two, so the texture coordinates are rounded to float.
        EXPECT_NEAR((g.uv[2] - g.uv[0]) * S * designPixelsPerTexel, g.quadRight - g.quadLeft, 1e-3) << i;
        EXPECT_NEAR((g.uv[3] - g.uv[1]) * S * designPixelsPerTexel, g.quadY1 - g.quadTop, 1e-3) << i;
    }
}

TEST(CommittedFont, KernsTheClassicPairs) {
    RealFont real;
    ASSERT_EQ(real.result, (u32)FontLoad_Ok);
    Font* font = &real.set.font;
    FontReference* r = &real.set.references[0];
    for (const char* pair : {"AV", "To", "Ty", "LT", "Wa"}) {
        u32 left = font_glyph_index(font, (u8)pair[0]), right = font_glyph_index(font, (u8)pair[1]);
        i32 kern = font_kerning(font, left, right);
        EXPECT_LT(kern, 0) << pair;
        // Measured width: the two ink boxes with the kerned pen between them (the first one's
        // ink starts at 0).
        FontGlyph a = font_glyph(font, left), b = font_glyph(font, right);
        f32 bLeft = (f32)(a.advance - a.inkLeft + kern + b.inkLeft);
        f32 x0 = fminf(0.0f, bLeft), x1 = fmaxf((f32)a.inkWidth, bLeft + (f32)b.inkWidth);
        EXPECT_FLOAT_EQ(font_measure_text(r, string_from_cstr(pair)).x, (x1 - x0) * r->scale) << pair;
    }
    EXPECT_EQ(font_kerning(font, font_glyph_index(font, 'o'), font_glyph_index(font, 'o')), 0);
}

// Names as other systems write them, in the real font: scripts it lacks, decomposed accents
// (macOS), zero-width and direction characters. Each draws exactly as the text beside it.
TEST(CommittedFont, NamesOutsideTheFontDrawAsDescribed) {
    RealFont real;
    ASSERT_EQ(real.result, (u32)FontLoad_Ok);
    FontReference* r = &real.set.references[0];
    struct Case {
        const char* text;
        const char* drawnAs;
    } cases[] = {
        {"a\xE4\xB8\xAD\xE6\x96\x87.bin", "a\xEF\xBF\xBD\xEF\xBF\xBD.bin"},  // CJK: U+FFFD each
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // Hebrew
        {"\xD7\x90\xD6\xB8" "b", "\xEF\xBF\xBD" "b"},  // alef with a point: one character
        {"cafe\xCC\x81", "caf\xC3\xA9"},                     // e + U+0301
        {"A\xCC\x8A" "ngstro\xCC\x88m", "\xC3\x85ngstr\xC3\xB6m"},
        {"e\xCC\xA3\xCC\x82", "\xE1\xBB\x87"},             // e + dot below + circumflex
        {"\xE1\x84\x80\xE1\x85\xA1", "\xEF\xBF\xBD"},     // Hangul jamo compose to one syllable
        {"\xE3\x81\x8B\xE3\x82\x99", "\xEF\xBF\xBD"},     // ka + voiced mark: one character
        {"a\xE2\x80\x8B" "b\xE2\x80\x8D" "c\xEF\xBB\xBF", "abc"},  // zero-width characters
        {"a\xE2\x80\xAE" "b\xE2\x81\xA6" "c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},  // override, isolate
        {"x\x01y", "x\xEF\xBF\xBDy"},
    };
    for (const Case& c : cases) {
        std::vector<Quad> got = quads_of(r, c.text), want = quads_of(r, c.drawnAs);
        EXPECT_TRUE(got == want) << c.drawnAs << ": " << describe(got) << "instead of " << describe(want);
        EXPECT_EQ(font_measure_text(r, string_from_cstr(c.text)).x, font_measure_text(r, string_from_cstr(c.drawnAs)).x)
            << c.drawnAs;
    }
    // The font's own box (glyph 0) is never what a character draws.
    Font* font = &real.set.font;
    for (u32 c = 0; c < 0x11000; ++c) ASSERT_NE(font_glyph_index(font, c), 0u) << std::hex << c;
}

// The inflated member again, by zlib, as the reference for what the loader keeps.
std::vector<u8> zlib_gunzip(const std::vector<u8>& member) {
    z_stream z = {};
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::vector<u8> out;
    u8 chunk[1 << 16];
    z.next_in = (Bytef*)member.data();
    z.avail_in = (uInt)member.size();
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof(chunk);
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
    }
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// Which whole pages in [from, from + size) are resident, by page start.
std::vector<std::pair<const u8*, bool>> residency(const u8* from, u64 size) {
    u64 page = (u64)sysconf(_SC_PAGESIZE);
    u64 start = ((u64)from + page - 1) & ~(page - 1), end = ((u64)from + size) & ~(page - 1);
    std::vector<std::pair<const u8*, bool>> pages;
    if (end <= start) return pages;
    std::vector<unsigned char> resident((end - start) / page);
    EXPECT_EQ(mincore((void*)start, end - start, resident.data()), 0);
    for (size_t i = 0; i < resident.size(); ++i) pages.push_back({(const u8*)(start + i * page), (resident[i] & 1) != 0});
    return pages;
}

TEST(CommittedFont, KeepsOnlyWhatItReadsResident) {
    RealFont real;
    ASSERT_EQ(real.result, (u32)FontLoad_Ok);
    std::vector<u8> blob = zlib_gunzip(real.data);
    Font* font = &real.set.font;
    u64 S = font->textureSize, G = font->glyphCount;
    ASSERT_EQ(blob.size(), 44 + S * S + 2ull * font->mapCount + 52 * G + 4 * G * G);
    const u8* texture = font->map - S * S;
    const u8* expectedTail = blob.data() + 44 + S * S;

    // The blob's texture pages are given back, and so is every kerning page of zeros; a page
    // with a kerned pair stays. (Looked at first: reading a released page maps it again.)
    u64 page = (u64)sysconf(_SC_PAGESIZE);
    size_t textureResident = 0, zeroResident = 0, kernedReleased = 0, zeroPages = 0;
    for (auto [at, resident] : residency(texture, S * S)) textureResident += resident;
    for (auto [at, resident] : residency(font->kerning, 4 * G * G)) {
        const u8* expected = expectedTail + (at - font->map);
        bool zero = std::all_of(expected, expected + page, [](u8 b) { return b == 0; });
        zeroPages += zero;
        zeroResident += zero && resident;
        kernedReleased += !zero && !resident;
    }
    EXPECT_EQ(textureResident, 0u);
    EXPECT_GT(zeroPages, 0u);
    EXPECT_EQ(zeroResident, 0u);
    EXPECT_EQ(kernedReleased, 0u);

    // The texture went to the queue whole; the map, glyphs and kerning read as the blob's.
    EXPECT_EQ(memcmp(real.queue.queue->ops[0].data, blob.data() + 44, S * S), 0);
    EXPECT_EQ(memcmp(font->map, expectedTail, blob.size() - 44 - S * S), 0);
}

// An uncompressed blob is the caller's (the program's own data): nothing of it is released.
TEST(FontLoad, UncompressedBlobIsLeftAsItIs) {
    BlobSpec spec;
    spec.textureSize = 256;  // 64 KiB of texture: whole pages
    std::vector<u8> blob = make_blob(spec);
    std::vector<u8> copy = blob;
    Queue queue(1u << 20);
    FontSet set = {};
    ASSERT_EQ(font_load_blob(&set.font, as_string(blob), queue.queue), (u32)FontLoad_Ok);
    EXPECT_EQ(blob, copy);
    EXPECT_EQ(memcmp(queue.queue->ops[0].data, copy.data() + 44, 256 * 256), 0);
    arena_free(&set.font.arena);
}

TEST(CommittedFont, IconGlyphsSitCentredInTheirSquare) {
    RealFont real;
    ASSERT_EQ(real.result, (u32)FontLoad_Ok);
    FontReference* r = &real.set.references[0];
    for (u32 id : {HauiIcon_Close, HauiIcon_Check, HauiIcon_Resize, HauiIcon_Directory, HauiIcon_File,
                   HauiIcon_Parent}) {
        Frame f;
        EXPECT_TRUE(font_icon_glyph(&f.group, r, FONT_ICON_BASE + id, HauiRect{10, 20, 42, 36}, 1.0f, WHITE)) << id;
        ASSERT_EQ(f.quad_count(), 1u) << id;
        V2 a = f.top_left(0), b = f.bottom_right(0);
        EXPECT_FLOAT_EQ((a.x + b.x) * 0.5f, 26.0f) << id;
        EXPECT_FLOAT_EQ((a.y + b.y) * 0.5f, 28.0f) << id;
        EXPECT_EQ(f.group.textSmoothing, 16.0f / 48.0f) << id;  // the 48-pixel icon box in 16 pixels
    }
    Frame f;
    EXPECT_FALSE(font_icon_glyph(&f.group, r, FONT_ICON_BASE + 3, HauiRect{0, 0, 16, 16}, 1.0f, WHITE));
    EXPECT_FALSE(font_icon_glyph(&f.group, r, 0x1F600, HauiRect{0, 0, 16, 16}, 1.0f, WHITE));
    EXPECT_EQ(f.quad_count(), 0u);
}

}  // namespace
