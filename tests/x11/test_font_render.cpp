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

// Xlib has a type named Font of its own; keep it out of the way of the program's.
#define Font X11Font
#include "platforms/src/linux_simple_opengl.h"
#undef Font
#include "platforms/src/halvo_font.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"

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

// ---------------------------------------------------------------- PNG files
// Written with a small deflate of our own (fixed Huffman codes, matches against the previous
// byte, pixel and row only: enough for a mostly flat picture); read back with the program's
// own decoder.

struct Image {
    u32 width = 0, height = 0;
    std::vector<u8> rgba;  // rows top to bottom
    const u8* at(u32 x, u32 y) const { return &rgba[((size_t)y * width + x) * 4]; }
};

struct BitWriter {
    std::vector<u8> out;
    u32 buffer = 0, count = 0;
    void bits(u32 value, u32 n) {  // least significant bit first
        for (u32 i = 0; i < n; ++i) {
            buffer |= ((value >> i) & 1) << count;
            if (++count == 8) {
                out.push_back((u8)buffer);
                buffer = count = 0;
            }
        }
    }
    void code(u32 value, u32 n) {  // Huffman codes go most significant bit first
        for (u32 i = n; i-- > 0;) bits((value >> i) & 1, 1);
    }
    void flush() {
        if (count) out.push_back((u8)buffer);
        buffer = count = 0;
    }
};

void fixed_literal(BitWriter& w, u32 symbol) {
    if (symbol < 144) w.code(0x30 + symbol, 8);
    else if (symbol < 256) w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280) w.code(symbol - 256, 7);
    else w.code(0xC0 + symbol - 280, 8);
}

void fixed_match(BitWriter& w, u32 length, u32 distance) {
    static const u16 LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const u8 LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const u16 DISTANCE_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                          193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const u8 DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    u32 l = 28;
    while (LENGTH_BASE[l] > length) --l;
    fixed_literal(w, 257 + l);
    w.bits(length - LENGTH_BASE[l], LENGTH_EXTRA[l]);
    u32 d = 29;
    while (DISTANCE_BASE[d] > distance) --d;
    w.code(d, 5);
    w.bits(distance - DISTANCE_BASE[d], DISTANCE_EXTRA[d]);
}

std::vector<u8> zlib_compress(const std::vector<u8>& raw, u32 rowStride) {
    BitWriter w;
    w.out = {0x78, 0x01};
    w.bits(1, 1);  // final block
    w.bits(1, 2);  // fixed codes
    const u32 distances[3] = {1, 4, rowStride};
    for (size_t i = 0; i < raw.size();) {
        u32 bestLength = 0, bestDistance = 0;
        for (u32 d : distances) {
            if (d > i || d > 32768) continue;
            u32 n = 0;
            while (n < 258 && i + n < raw.size() && raw[i + n] == raw[i + n - d]) ++n;
            if (n > bestLength) {
                bestLength = n;
                bestDistance = d;
            }
        }
        if (bestLength >= 3) {
            fixed_match(w, bestLength, bestDistance);
            i += bestLength;
        } else {
            fixed_literal(w, raw[i++]);
        }
    }
    fixed_literal(w, 256);
    w.flush();
    u32 a = 1, b = 0;
    for (u8 c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (int s = 24; s >= 0; s -= 8) w.out.push_back((u8)((b << 16 | a) >> s));
    return w.out;
}

void put_u32_be(std::vector<u8>& out, u32 v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back((u8)(v >> s));
}

void put_chunk(std::vector<u8>& out, const char* type, const std::vector<u8>& data) {
    put_u32_be(out, (u32)data.size());
    std::vector<u8> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    CrcState crc = make_crc32_state();
    put_u32_be(out, crc_compute(&crc, body.data(), body.size()));
}

bool write_png(const std::string& path, const Image& image) {
    std::vector<u8> raw;
    for (u32 y = 0; y < image.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), image.at(0, y), image.at(0, y) + image.width * 4);
    }
    std::vector<u8> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<u8> header;
    put_u32_be(header, image.width);
    put_u32_be(header, image.height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", zlib_compress(raw, image.width * 4 + 1));
    put_chunk(out, "IEND", {});
    std::ofstream file(path, std::ios::binary);
    file.write((const char*)out.data(), (std::streamsize)out.size());
    return (bool)file;
}

std::vector<u8> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool read_png(const std::string& path, Image* image) {
    std::vector<u8> bytes = read_file(path);
    if (bytes.empty()) return false;
    MemoryArena arena = {};
    PngImage png;
    bool ok = png_decode(&arena, bytes.data(), bytes.size(), &png);
    if (ok) {
        image->width = png.width;
        image->height = png.height;
        image->rgba.assign(png.pixels, png.pixels + (size_t)png.width * png.height * 4);
    }
    arena_free(&arena);
    return ok;
}

// ---------------------------------------------------------------- the renderer and the font

Display* g_display;
OpenGLRenderer* g_renderer;
FontSet g_fonts;
std::vector<u8> g_fontData;
std::string g_messageBoxes;

void record_message_box(u32 kind, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    String s = string_format_v(BUFFER(text), format, args);
    va_end(args);
    g_messageBoxes += std::to_string(kind) + ": " + std::string((const char*)s.data, s.size) + "\n";
}

class FontRender : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        g_log = create_logger();
        g_display = XOpenDisplay(nullptr);
        ASSERT_NE(g_display, nullptr) << "no X display (run through scripts/with-xvfb)";
        RendererLimits limits = {0x10000, 16, 32u << 20};  // the atlas alone is 4 MiB
        g_renderer = linux_create_opengl_renderer(g_display, g_log, 0, 0, WIDTH, HEIGHT, &limits);
        ASSERT_NE(g_renderer, nullptr);
        Window window = g_renderer->windowHandle->window;
        ASSERT_NE(window, 0u);
        XMapWindow(g_display, window);
        XEvent event;
        do XWindowEvent(g_display, window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        g_fontData = read_file(std::string(KR2_SOURCE_DIR) + "/assets/font.gz");
    }

protected:
    void SetUp() override {
        if (!g_renderer || !g_renderer->windowHandle->window) GTEST_SKIP() << "no renderer";
    }
};

RenderCommands* begin() {
    return opengl_begin_frame(g_renderer, g_log, opengl_pack_size(WIDTH, HEIGHT), opengl_pack_size(WIDTH, HEIGHT),
                              opengl_pack_size(0, 0), opengl_pack_size(WIDTH, HEIGHT));
}

Image read_back() {
    Image image;
    image.width = WIDTH;
    image.height = HEIGHT;
    std::vector<u8> rgba((size_t)WIDTH * HEIGHT * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    image.rgba.resize(rgba.size());
    for (u32 y = 0; y < HEIGHT; ++y)  // GL's rows run bottom to top
        memcpy(&image.rgba[(size_t)y * WIDTH * 4], &rgba[(size_t)(HEIGHT - 1 - y) * WIDTH * 4], WIDTH * 4);
    for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
    return image;
}

// Small differences (rasteriser rounding) pass; a glyph that moved or changed shape does not.
void expect_matches_golden(const Image& actual, const char* name) {
    std::string path = std::string(KR2_SOURCE_DIR) + "/tests/fixtures/golden/" + name + ".png";
    const char* update = getenv("KR2_UPDATE_GOLDEN");
    if (update && strcmp(update, "1") == 0) {
        ASSERT_TRUE(write_png(path, actual)) << path;
        return;
    }
    Image golden;
    ASSERT_TRUE(read_png(path, &golden)) << "missing golden " << path << " (KR2_UPDATE_GOLDEN=1 writes it)";
    ASSERT_EQ(golden.width, actual.width);
    ASSERT_EQ(golden.height, actual.height);
    u32 maxDiff = 0, differing = 0;
    for (size_t i = 0; i < golden.rgba.size(); i += 4) {
        u32 pixelDiff = 0;
        for (int c = 0; c < 3; ++c)
            pixelDiff = std::max<u32>(pixelDiff, (u32)abs(golden.rgba[i + c] - actual.rgba[i + c]));
        maxDiff = std::max(maxDiff, pixelDiff);
        if (pixelDiff > 3) ++differing;
    }
    EXPECT_TRUE(maxDiff <= 32 && differing * 200 <= actual.width * actual.height)
        << name << ": max difference " << maxDiff << ", " << differing << " pixels off by more than 3";
}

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
    ASSERT_TRUE(font_load(&g_fonts, data, &g_renderer->textureQueue, 1.0f, record_message_box)) << g_messageBoxes;
    EXPECT_EQ(g_messageBoxes, "");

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
