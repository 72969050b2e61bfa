// Conversion of the command list into render primitives: rounded-rectangle vertex data for
// every shape rule, colour packing, depth order along the linked list, clip rectangles,
// text and icon fallbacks.
#include "platforms/src/simple_renderer.h"
#include "test_haui_fixture.h"

namespace {

// Fixture that gives haui_convert real output arrays. The test then reads the vertices, indices
// and push-buffer entries written by the conversion.
struct ConvertTest : HauiTest {
    std::vector<u8> pushBuffer = std::vector<u8>(RENDER_PUSH_BUFFER_SIZE);
    // Vertex and index arrays hold 16384 entries each. That is far more than any test here emits,
    // so the max counts never limit a case.
    std::vector<RenderVertex> vertices = std::vector<RenderVertex>(1 << 14);
    std::vector<u16> indices = std::vector<u16>(1 << 14);
    std::vector<u64> slots = std::vector<u64>(1 << 10);
    RenderCommands commands = {};
    RenderGroup group = {};

    void SetUp() override {
        HauiTest::SetUp();
        // The commands are rebuilt on every SetUp. Loop cases re-run SetUp, so each case starts
        // with an empty push buffer (at equals base) and zero vertex and index counts.
        commands = RenderCommands{};
        commands.pushBufferSize = RENDER_PUSH_BUFFER_SIZE;
        commands.pushBufferBase = commands.pushBufferAt = pushBuffer.data();
        commands.maxVertexCount = (u32)vertices.size();
        commands.vertexArray = vertices.data();
        commands.maxIndexCount = (u32)indices.size();
        commands.indexArray = indices.data();
        commands.maxVertexTextureCount = (u32)slots.size();
        commands.vertexTextureArray = slots.data();
        // The 600 x 164 size matches the width and height of the fixture's screen rectangle, which
        // runs from (-300, -82) to (300, 82).
        render_group_init(&group, &commands, 600, 164);
        // Each test draws into an open frame with freshly reset input. convert() ends that frame
        // before walking its command list.
        next_input();
        begin();
    }
    void convert() {
        end();
        haui_convert(state, &group);
    }
    // Reinterprets vertex slot i as a rounded-rectangle vertex. Index i counts RenderVertex
    // elements, so p * 4 + v addresses vertex v of primitive p.
    RenderRectVertex* rect_vertex(u32 i) { return (RenderRectVertex*)&vertices[i]; }
};

constexpr V4 ORANGE = {1.0f, 0.5f, 0.0f, 1.0f};      // packs to 0xFF0080FF
constexpr V4 HALF_BLUE = {0.0f, 0.0f, 1.0f, 0.5f};   // premultiplied: 0x80800000

// Expected values for one emitted rectangle. Every value except the radius must hold on all four
// of its vertices; vertex v carries radii[v].
struct Primitive {
    V2 size;
    f32 radii[4];  // top left, top right, bottom right, bottom left
    f32 thickness;
    f32 threshold;
    u32 inner;
    u32 outer;
    f32 depth;
};

// `flags` go to haui_draw_rect unchanged. `expected` lists one Primitive per quad the conversion
// should emit, in vertex-array order.
struct ShapeCase {
    const char* name;
    u32 flags;
    f32 radius;
    f32 thickness;
    V4 colour;
    bool debugView;
    std::vector<Primitive> expected;
};

TEST_F(ConvertTest, RectangleShapeRules) {
    // Rectangle (10, 20)-(50, 80): centre (30, 50), size 40 x 60. Line height 20: bevel width 1.2.
    const u32 orange = 0xFF0080FFu, blue = 0x80800000u;
    // Worked packing for the quarter-pixel outline: orange scaled by coverage 0.25 gives alpha and
    // red 0.25 x 255 ≈ 0x40, green 0.125 x 255 ≈ 0x20 and blue 0. The width stays one pixel and
    // the radius grows by that pixel, 4 to 5.
    const ShapeCase cases[] = {
        {"plain, all corners", 0x78, 4, 0, ORANGE, false, {{{40, 60}, {4, 4, 4, 4}, 0, 1, orange, orange, 0}}},
        {"top corners only", 0x18, 4, 0, ORANGE, false, {{{40, 60}, {4, 4, 0, 0}, 0, 1, orange, orange, 0}}},
        {"top left and bottom right", 0x48, 4, 0, ORANGE, false, {{{40, 60}, {4, 0, 4, 0}, 0, 1, orange, orange, 0}}},
        {"left corners", 0x28, 4, 0, ORANGE, false, {{{40, 60}, {4, 0, 0, 4}, 0, 1, orange, orange, 0}}},
        {"square", 0x0, 4, 0, ORANGE, false, {{{40, 60}, {0, 0, 0, 0}, 0, 1, orange, orange, 0}}},
        {"outline adds the thickness to the radius", 0x79, 4, 2, ORANGE, false,
         {{{40, 60}, {6, 6, 6, 6}, 2, 1, orange, orange, 0}}},
        {"an outline under a pixel is one pixel at its coverage", 0x79, 4, 0.25f, ORANGE, false,
         {{{40, 60}, {5, 5, 5, 5}, 1, 1, 0x40002040u, 0x40002040u, 0}}},
        {"two colours: thickness is the threshold", 0xF8, 4, 0.3f, ORANGE, false,
         {{{40, 60}, {4, 4, 4, 4}, 0, 0.3f, orange, blue, 0}}},
        {"raised bevel",
         0x7C,
         4,
         0,
         ORANGE,
         false,
         {{{40 - 3.2f, 60 - 3.2f}, {4, 4, 4, 4}, 0, 1, orange, orange, 0},
          {{40 - 1.2f, 60 - 1.2f}, {5.2f, 5.2f, 5.2f, 5.2f}, 1.2f, -3.0f, orange, orange, 0}}},
        {"sunken bevel",
         0x7A,
         4,
         0,
         ORANGE,
         false,
         {{{40 - 3.2f, 60 - 3.2f}, {4, 4, 4, 4}, 0, 1, orange, orange, 0},
          {{40 - 1.2f, 60 - 1.2f}, {5.2f, 5.2f, 5.2f, 5.2f}, 1.2f, -1.0f, orange, orange, 0}}},
        {"alpha 0 packs to 0", 0x78, 4, 0, V4{1, 1, 1, 0}, false, {{{40, 60}, {4, 4, 4, 4}, 0, 1, 0, 0, 0}}},
        {"debug rectangle lies above everything", 0x79, 0, 1, HAUI_DEBUG_COLOUR, true,
         {{{40, 60}, {0, 0, 0, 0}, 0.5f, 1, 0xFF2020FFu, 0xFF2020FFu, 10000}}},
        {"debug colour without the debug view", 0x79, 0, 1, HAUI_DEBUG_COLOUR, false,
         {{{40, 60}, {1, 1, 1, 1}, 1, 1, 0xFF2020FFu, 0xFF2020FFu, 0}}},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the GUI state, the output buffers and the frame. The last SetUp is left
        // for the test framework's own TearDown to free.
        TearDown();
        SetUp();
        state->layoutDebug = c.debugView;
        haui_draw_rect(state, HauiRect{10, 20, 50, 80}, c.flags, c.radius, c.thickness, c.colour, HALF_BLUE);
        convert();
        // Each primitive is one quad: four vertices and six indices, for two triangles.
        ASSERT_EQ(commands.vertexCount, 4 * c.expected.size());
        ASSERT_EQ(commands.indexCount, 6 * c.expected.size());
        for (size_t p = 0; p < c.expected.size(); ++p) {
            const Primitive& e = c.expected[p];
            for (u32 v = 0; v < 4; ++v) {
                RenderRectVertex* got = rect_vertex((u32)p * 4 + v);
                EXPECT_FLOAT_EQ(got->rectCenter.x, 30.0f);
                EXPECT_FLOAT_EQ(got->rectCenter.y, 50.0f);
                EXPECT_FLOAT_EQ(got->rectSize.x, e.size.x);
                EXPECT_FLOAT_EQ(got->rectSize.y, e.size.y);
                EXPECT_FLOAT_EQ(got->cornerRadius, e.radii[v]) << "vertex " << v;
                EXPECT_FLOAT_EQ(got->borderThickness, e.thickness);
                EXPECT_FLOAT_EQ(got->colourThreshold, e.threshold);
                EXPECT_EQ(got->innerColour, e.inner);
                EXPECT_EQ(got->outerColour, e.outer);
                // Depths are whole steps, so exact comparison is used.
                EXPECT_EQ(got->position.z, e.depth);
            }
        }
        // Rectangles go to entries with the rounded-rectangle handle.
        u64* slot = nullptr;  // the entry is packed: read the field bytewise
        // The first draw entry's body begins two bytes into the push buffer. Its textureSlot is a
        // pointer to the slot value, so it is checked for null before being dereferenced.
        std::memcpy(&slot, pushBuffer.data() + 2 + offsetof(RenderEntryDraw, textureSlot), sizeof(slot));
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, RENDER_ROUNDED_RECT_HANDLE);
    }
}

// A circle at (30, 50) with radius 10 becomes a 20 x 20 rectangle with radius 10 on every vertex.
TEST_F(ConvertTest, CircleIsARectangleWithEveryCornerRounded) {
    haui_draw_circle(state, V2{30, 50}, 10, 0, 0, ORANGE, ORANGE);
    convert();
    ASSERT_EQ(commands.vertexCount, 4u);
    for (u32 v = 0; v < 4; ++v) {
        EXPECT_EQ(rect_vertex(v)->rectSize.x, 20.0f);
        EXPECT_EQ(rect_vertex(v)->rectSize.y, 20.0f);
        EXPECT_EQ(rect_vertex(v)->cornerRadius, 10.0f);
    }
}

// Traced depths: the low root's rect gets 0, the clip 1, the clipped rect 2 and the clip reset 3.
// The high root, drawn after it because of its larger zIndex, gets 4.
TEST_F(ConvertTest, DepthFollowsTheLinkedOrderAndClipsAdvanceIt) {
    HauiContainer* low = haui_get_container(state, 1, 0);
    HauiContainer* high = haui_get_container(state, 2, 0);
    high->zIndex = 10;
    low->zIndex = 5;
    // "high" is begun first but drawn last.
    haui_begin_root_container(state, high);
    haui_push_layout(state, HauiRect{0, 0, 1, 1});
    haui_draw_rect(state, HauiRect{0, 0, 2, 2}, 0, 0, 0, ORANGE, ORANGE);
    haui_end_root_container(state);
    haui_begin_root_container(state, low);
    haui_push_layout(state, HauiRect{0, 0, 1, 1});
    haui_draw_rect(state, HauiRect{0, 0, 1, 1}, 0, 0, 0, ORANGE, ORANGE);
    haui_push_clip(state, HauiRect{0, 0, 0.5f, 0.5f});
    haui_draw_rect(state, HauiRect{0, 0, 1, 1}, 0, 0, 0, ORANGE, ORANGE);  // clip, rect, clip reset
    haui_pop_clip(state);
    haui_end_root_container(state);
    convert();
    // Three rectangles of four vertices each.
    ASSERT_EQ(commands.vertexCount, 12u);
    EXPECT_EQ(rect_vertex(0)->rectSize.x, 1.0f);
    EXPECT_EQ(rect_vertex(0)->position.z, 0.0f);
    EXPECT_EQ(rect_vertex(4)->position.z, 2.0f);  // after the clip command
    EXPECT_EQ(rect_vertex(8)->rectSize.x, 2.0f);  // the high root comes last
    EXPECT_EQ(rect_vertex(8)->position.z, 4.0f);
    // The clip opened a new entry; the reset another one.
    u32 entries = (u32)((commands.pushBufferAt - commands.pushBufferBase) / RENDER_DRAW_ENTRY_SIZE);
    EXPECT_EQ(entries, 3u);
    // After the reset the group's clip spans the full -1 to 1 range again.
    EXPECT_EQ(group.clipRect[0], -1.0f);
    EXPECT_EQ(group.clipRect[3], 1.0f);
}

TEST_F(ConvertTest, ClipRectangleIsTransformedAndClamped) {
    haui_push_clip(state, HauiRect{150, 41, 450, 500});
    haui_draw_rect(state, HauiRect{100, 0, 200, 100}, 0, 0, 0, ORANGE, ORANGE);
    haui_pop_clip(state);
    end();
    // Stop the walk right after the clip command to see the group's clip rectangle.
    u64 full = state->commandListIndex;
    // Truncating the list index to one clip command makes haui_convert stop right after it. The
    // full index is restored afterwards, so the rest of the frame's state is unchanged.
    state->commandListIndex = HAUI_CLIP_COMMAND_SIZE;
    haui_convert(state, &group);
    state->commandListIndex = full;
    const f32* m = group.transform;
    // x maps through scale m[0] and offset m[3], y through m[5] and m[7]. min and max keep the
    // result ordered even if the transform flips an axis. Clamping limits it to -1..1, which the
    // right edge at 450 may exceed on a 600-wide screen.
    f32 x0 = m[0] * 150 + m[3], y0 = m[5] * 41 + m[7], x1 = m[0] * 450 + m[3], y1 = m[5] * 500 + m[7];
    auto clamp = [](f32 v) { return v < -1 ? -1.0f : (v > 1 ? 1.0f : v); };
    EXPECT_FLOAT_EQ(group.clipRect[0], std::min(clamp(x0), clamp(x1)));
    EXPECT_FLOAT_EQ(group.clipRect[1], std::min(clamp(y0), clamp(y1)));
    EXPECT_FLOAT_EQ(group.clipRect[2], std::max(clamp(x0), clamp(x1)));
    EXPECT_FLOAT_EQ(group.clipRect[3], std::max(clamp(y0), clamp(y1)));
    // The walk stopped before the rectangle, so no draw entry was opened.
    EXPECT_EQ(group.currentEntry, nullptr);
}

// Depth steps: rect 0, "Okay" 1, empty text 2, "Up" 3. test_text returns before recording empty
// text, so only two calls are captured.
TEST_F(ConvertTest, TextGoesToTheFontWithItsDepth) {
    haui_draw_rect(state, HauiRect{0, 0, 1, 1}, 0, 0, 0, ORANGE, ORANGE);
    haui_draw_text(state, state->font, V2{5, 6}, ORANGE, V2{1, 0}, V2{0, 1}, STR("Okay"));
    haui_draw_text(state, state->font, V2{5, 6}, ORANGE, V2{1, 0}, V2{0, 1}, STR(""));
    // The rotated axis (0, -1) must reach the font unchanged.
    haui_draw_text(state, state->font, V2{5, 6}, ORANGE, V2{0, -1}, V2{1, 0}, STR("Up"));
    convert();
    ASSERT_EQ(g_textCalls.size(), 2u);
    EXPECT_EQ(g_textCalls[0].text, "Okay");
    EXPECT_EQ(g_textCalls[0].depth, 1.0f);
    EXPECT_EQ(g_textCalls[0].origin.x, 5.0f);
    EXPECT_EQ(g_textCalls[1].text, "Up");
    EXPECT_EQ(g_textCalls[1].depth, 3.0f);  // the empty text still took a depth step
    EXPECT_EQ(g_textCalls[1].xAxis.y, -1.0f);
}

struct IconCase {
    u32 id;
    u32 vertexCount;
};

// Each drawn line or triangle is one quad of four vertices, so 8 means two shapes.
TEST_F(ConvertTest, IconsWithoutGlyphsUseBuiltInShapes) {
    const IconCase cases[] = {
        {2, 8},   // check mark: two lines
        {5, 4},   // resize grip: one triangle
        {10, 8},  // parent: line and triangle
        {1, 8},   // close: a cross
        {99, 8},  // unknown: a cross
    };
    for (const IconCase& c : cases) {
        SCOPED_TRACE(c.id);
        TearDown();
        SetUp();
        haui_draw_icon(state, HauiRect{0, 0, 16, 16}, c.id, V4{1, 1, 1, 1});
        convert();
        EXPECT_EQ(commands.vertexCount, c.vertexCount);
        // Opaque white packs to all bits set.
        for (u32 v = 0; v < commands.vertexCount; ++v) EXPECT_EQ(vertices[v].colour, 0xFFFFFFFFu);
    }
    TearDown();
    SetUp();
    // Icon 8 is drawn through the font's text function as the string "D", with no vertices.
    haui_draw_icon(state, HauiRect{0, 0, 16, 16}, 8, V4{1, 1, 1, 1});
    convert();
    ASSERT_EQ(g_textCalls.size(), 1u);
    EXPECT_EQ(g_textCalls[0].text, "D");
}

// Reports a glyph only for codepoint 0xE000 + 2. Icon 2 is therefore taken by the font, while icon
// 3 still gets built-in vertices.
b32 glyph_icon(RenderGroup*, FontReference*, u32 codepoint, HauiRect, f32, V4) { return codepoint == 0xE000 + 2; }

TEST_F(ConvertTest, IconsWithAGlyphUseTheFont) {
    state->fontFunctions.iconGlyph = glyph_icon;
    haui_draw_icon(state, HauiRect{0, 0, 16, 16}, 2, V4{1, 1, 1, 1});
    haui_draw_icon(state, HauiRect{0, 0, 16, 16}, 3, V4{1, 1, 1, 1});
    convert();
    EXPECT_EQ(commands.vertexCount, 4u);  // only icon 3 fell back to lines
}

TEST_F(ConvertTest, LineCarriesBothColours) {
    // Opaque black packs to 0xFF000000.
    haui_draw_line(state, V2{0, 0}, V2{10, 0}, ORANGE, V4{0, 0, 0, 1}, 2.0f);
    convert();
    ASSERT_EQ(commands.vertexCount, 4u);
    std::vector<u32> colours;
    for (u32 v = 0; v < 4; ++v) colours.push_back(vertices[v].colour);
    // Only the counts are checked, so which vertices carry which colour is left open.
    EXPECT_EQ(std::count(colours.begin(), colours.end(), 0xFF0080FFu), 2);
    EXPECT_EQ(std::count(colours.begin(), colours.end(), 0xFF000000u), 2);
}

}  // namespace
