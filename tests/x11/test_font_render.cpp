// The committed font blob drawn by the real backend under Xvfb (Mesa llvmpipe): a text specimen
// at 12, 16 and 22 pixels and the GUI's icon glyphs, read back and compared with
// tests/fixtures/golden/font_sample.png. The drawn image is always written to
// <build>/font-render/font_sample.png for a look; KR2_UPDATE_GOLDEN=1 rewrites the golden.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/gl_fixture.h"
#include "platforms/src/halvo_font.h"
#include "tarnel/src/halvo_log.h"

namespace {

const u32 WIDTH = 720;
const u32 HEIGHT = 176;
const V4 BACKGROUND = {0.12f, 0.12f, 0.14f, 1.0f};
const V4 INK = {0.94f, 0.94f, 0.90f, 1.0f};
const f32 SIZES[] = {12.0f, 16.0f, 22.0f};
const char* LINES[] = {
    "The quick brown fox jumps over the lazy dog. 0123456789",
    "AVATAR To Ty Wa LT \xE2\x80\x9CKerning\xE2\x80\x9D \xE2\x80\x94 \xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C "
    "\xC4\x85\xC4\x8D\xC4\x99\xC5\x82\xC5\x91 \xC3\x9F \xE2\x82\xAC",
};

std::vector<u8> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- the renderer and the font

Display* g_display;
OpenGLRenderer* g_renderer;
FontSet g_fonts;
std::vector<u8> g_fontData;

class FontRender : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        g_log = create_logger();
        g_display = XOpenDisplay(nullptr);
        ASSERT_NE(g_display, nullptr) << "no X display (run through scripts/with-xvfb)";
        g_renderer = open_renderer_window(g_display, WIDTH, HEIGHT, 32u << 20);  // the atlas alone is 4 MiB
        ASSERT_NE(g_renderer, nullptr);
        ASSERT_NE(g_renderer->windowHandle->window, 0u);
        g_fontData = read_file(std::string(KR2_SOURCE_DIR) + "/assets/font.gz");
    }

protected:
    void SetUp() override {
        if (!g_renderer || !g_renderer->windowHandle->window) GTEST_SKIP() << "no renderer";
    }
};

RenderCommands* begin() { return begin_window_frame(g_renderer, WIDTH, HEIGHT); }

Image read_back() { return ::read_back(WIDTH, HEIGHT); }

// Pixels with a channel more than 24 above the background's (the bottom right corner, which
// nothing covers; the framebuffer may encode the clear colour as sRGB).
bool inked(const Image& image, u32 x, u32 y) {
    const u8* p = image.at(x, y);
    const u8* background = image.at(image.width - 1, image.height - 1);
    for (int c = 0; c < 3; ++c)
        if (p[c] > background[c] + 24) return true;
    return false;
}

struct Placed {
    HauiRect ink;  // measured text ink or an icon's square, in window pixels
};

TEST_F(FontRender, SpecimenAtThreeSizesMatchesGolden) {
    ASSERT_FALSE(g_fontData.empty()) << "assets/font.gz is missing";
    String data = make_string((u32)g_fontData.size(), g_fontData.data());
    ASSERT_TRUE(font_load(&g_fonts, data, &g_renderer->textureQueue, 1.0f, record_message_box)) << message_boxes();
    EXPECT_EQ(message_boxes(), "");

    RenderCommands* commands = begin();
    RenderGroup group;
    render_group_init(&group, commands, (f32)WIDTH, (f32)HEIGHT);
    render_push_clear(commands, BACKGROUND);

    std::vector<Placed> placed;
    f32 y = 8.0f;
    for (f32 size : SIZES) {
        FontReference reference;
        font_reference_init(&reference, &g_fonts.font, size);
        for (const char* line : LINES) {
            String text = string_from_cstr(line);
            V2 origin = {10.0f, y};
            HauiRect ink = font_text(0, &reference, text, 1, origin, 0, INK, V2{1, 0}, V2{0, 1});
            placed.push_back(Placed{ink});
            font_text(&group, &reference, text, 0, origin, 1.0f, INK, V2{1, 0}, V2{0, 1});
            y += reference.lineHeight;
        }
        y += 6.0f;
    }
    // The icons, each in a square as the GUI hands them over, at 16 and 24 pixels.
    const u32 icons[] = {HauiIcon_Close, HauiIcon_Check, HauiIcon_Resize, HauiIcon_Directory, HauiIcon_File,
                         HauiIcon_Parent};
    f32 x = 10.0f;
    for (f32 side : {16.0f, 24.0f}) {
        for (u32 id : icons) {
            HauiRect rect = {x, y, x + side, y + side};
            EXPECT_TRUE(font_icon_glyph(&group, &g_fonts.references[0], FONT_ICON_BASE + id, rect, 2.0f, INK)) << id;
            placed.push_back(Placed{rect});
            x += side + 8.0f;
        }
        x += 16.0f;
    }
    opengl_render_commands(g_renderer, commands);
    Image image = read_back();

    std::string dir = std::string(KR2_BINARY_DIR) + "/font-render";
    mkdir(dir.c_str(), 0755);
    ASSERT_TRUE(write_png(dir + "/font_sample.png", image));
    printf("screenshot: %s/font_sample.png\n", dir.c_str());

    // Every inked pixel lies inside a measured ink box or an icon's square (with one pixel of
    // antialiasing around it), and every box holds ink.
    auto inside = [](const HauiRect& r, u32 px, u32 py) {
        return px + 1.0f >= r.x0 && px <= r.x1 + 1.0f && py + 1.0f >= r.y0 && py <= r.y1 + 1.0f;
    };
    std::vector<u32> inkCount(placed.size(), 0);
    u32 stray = 0;
    for (u32 py = 0; py < HEIGHT; ++py)
        for (u32 px = 0; px < WIDTH; ++px) {
            if (!inked(image, px, py)) continue;
            bool found = false;
            for (size_t i = 0; i < placed.size(); ++i)
                if (inside(placed[i].ink, px, py)) {
                    ++inkCount[i];
                    found = true;
                }
            stray += !found;
        }
    EXPECT_EQ(stray, 0u) << "inked pixels outside every measured box";
    for (size_t i = 0; i < placed.size(); ++i) EXPECT_GT(inkCount[i], 20u) << "box " << i << " holds no ink";
    expect_matches_golden(image, "font_sample");
}

}  // namespace
