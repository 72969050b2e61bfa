// OpenGL context and backend under Xvfb (Mesa llvmpipe): the 3.3 core context, the sRGB
// decisions for the driver at hand, shader errors, texture queue processing, and fixed command
// buffers drawn and read back against golden images in tests/fixtures/golden/.
//
// KR2_UPDATE_GOLDEN=1 rewrites the golden images from what is drawn; a mismatch writes the
// drawn image to <build>/golden-actual/ for a look.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness/gl_fixture.h"

namespace {

// ---------------------------------------------------------------- the renderer under test

const u32 WIDTH = 200;
// Every frame read back in this file is WIDTH x HEIGHT (200 x 120). begin() and read_back()
// default to it, and the clip lambda in the last test divides by it to reach NDC.
const u32 HEIGHT = 120;

// Opened once per suite and shared by every test, so the renderer's settings, its texture slots
// and its queue carry over from one test to the next. Several tests therefore end by drawing a
// default frame.
Display* g_display;
OpenGLRenderer* g_renderer;

// Collects everything the logger writes. capture ignores its first String and appends only the
// text. log_text() drains it, which is why tests call it first to drop earlier output.
std::string g_logText;
void capture(String, String text) { g_logText.append((const char*)text.data, text.size); }

class GlBackend : public ::testing::Test {
public:
    // The writer is installed before the window opens, so messages from context creation are
    // captured too. An ASSERT failing here only leaves this function; SetUp then skips every test
    // because g_renderer is null or has no window. The 1 MiB argument reappears as
    // textureQueue.transferMemoryCount.
    static void SetUpTestSuite() {
        g_log = create_logger();
        log_set_writer(g_log, capture);
        g_display = XOpenDisplay(nullptr);
        ASSERT_NE(g_display, nullptr) << "no X display (run through scripts/with-xvfb)";
        g_renderer = open_renderer_window(g_display, WIDTH, HEIGHT, 1u << 20);
        ASSERT_NE(g_renderer, nullptr);
        ASSERT_NE(g_renderer->windowHandle->window, 0u);
    }

protected:
    void SetUp() override {
        if (!g_renderer || !g_renderer->windowHandle->window) GTEST_SKIP() << "no renderer";
    }
    // Flushing first forces buffered messages through capture. Clearing afterwards means each call
    // returns only what was logged since the previous call.
    std::string log_text() {
        log_flush(g_log, true);
        std::string out = g_logText;
        g_logText.clear();
        return out;
    }
};

// The width and height are passed to begin_window_frame, so a test can ask for a frame smaller
// than the window, as the resize test does.
RenderCommands* begin(u32 width = WIDTH, u32 height = HEIGHT) { return begin_window_frame(g_renderer, width, height); }

// The leading :: selects the harness's two-argument read_back rather than this function.
Image read_back() { return ::read_back(WIDTH, HEIGHT); }

// What the framebuffer holds for a colour channel in 0 ... 1 that reached the blend unit: the
// driver's sRGB encoding when the renderer enabled it, else the shaders' gamma-2 stand-in.
u32 stored_channel(f32 c, bool fromShader) {
    // When shaderSimTexWriteSRGB is 0, the driver applies the sRGB curve to everything, clears
    // included. Example: c = 0.5 gives 1.055 * 0.5^(1/2.4) - 0.055 ≈ 0.735, which rounds to 188.
    // On the shader path, sqrt(0.5) ≈ 0.707 gives 180, and a clear stays unencoded.
    if (g_renderer->shaderSimTexWriteSRGB == 0) {
        c = c <= 0.0031308f ? c * 12.92f : 1.055f * powf(c, 1.0f / 2.4f) - 0.055f;
    } else if (fromShader) {
        c = sqrtf(c);
    }
    // The value is clamped to 0 ... 1 before it is scaled and rounded, so out-of-range inputs land
    // on 0 or 255.
    return (u32)lroundf(fminf(fmaxf(c, 0.0f), 1.0f) * 255.0f);
}

// Expected pixel of an opaque vertex colour (quantised to 8 bits, as the vertices carry it).
struct Rgb {
    u32 r, g, b;
};
// The colour is first packed to 8 bits per channel exactly as the vertices carry it, with channel
// i read from bits 8*i. When shaderSimTexReadSRGB is set, the value is squared to mirror the
// shader's gamma-2 decode before it is encoded for output.
Rgb shown(V4 colour) {
    u32 packed = render_pack_colour(colour);
    f32 c[3];
    for (int i = 0; i < 3; ++i) {
        c[i] = (f32)((packed >> (8 * i)) & 0xFF) / 255.0f;
        if (g_renderer->shaderSimTexReadSRGB) c[i] *= c[i];
    }
    return Rgb{stored_channel(c[0], true), stored_channel(c[1], true), stored_channel(c[2], true)};
}
// Expected pixel of an opaque texel drawn with a white vertex colour.
Rgb shown_texel(u32 r, u32 g, u32 b) {
    u32 t[3] = {r, g, b}, out[3];
    for (int i = 0; i < 3; ++i) {
        f32 c = (f32)t[i] / 255.0f;
        if (g_renderer->colourTextureFormat == GL_SRGB8_ALPHA8) {
            c = c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
        } else if (g_renderer->shaderSimTexReadSRGB) {
            c *= c;
        }
        out[i] = stored_channel(c, true);
    }
    return Rgb{out[0], out[1], out[2]};
}
// Expected pixel of a clear colour (clears bypass the shaders).
Rgb shown_clear(V4 colour) {
    // fromShader is false, so a clear is encoded only when the driver does the encoding, never by
    // the shaders' gamma-2 path.
    return Rgb{stored_channel(colour.x, false), stored_channel(colour.y, false), stored_channel(colour.z, false)};
}

// p points at the pixel's channels, red first. The default tolerance of 4 per channel absorbs
// rounding; tests raise it to 24 or 40 on edges and gradients.
void expect_pixel_near(const Image& image, u32 x, u32 y, Rgb expected, u32 tolerance = 4) {
    const u8* p = image.at(x, y);
    EXPECT_NEAR(p[0], expected.r, tolerance) << "red at " << x << "," << y;
    EXPECT_NEAR(p[1], expected.g, tolerance) << "green at " << x << "," << y;
    EXPECT_NEAR(p[2], expected.b, tolerance) << "blue at " << x << "," << y;
}

const V4 BACKGROUND = {0.1f, 0.1f, 0.12f, 1.0f};

// Radii for all four corners.
struct Radii {
    // Wrapping the array lets radii be passed by value; all() puts the same radius in every slot.
    f32 r[4];
};
Radii all(f32 r) { return Radii{{r, r, r, r}}; }

// ---------------------------------------------------------------- context and decisions

TEST_F(GlBackend, CoreContext33IsCurrentOnTheWindow) {
    // With the renderer's context current on its window, the plain gl* calls in these tests act on
    // the renderer's own state.
    EXPECT_EQ(glXGetCurrentContext(), g_renderer->context);
    EXPECT_EQ(glXGetCurrentDrawable(), g_renderer->windowHandle->window);
    EXPECT_FALSE(g_renderer->legacyContext);
    GLint major = 0, minor = 0, profile = 0, flags = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
    // Folds the version into one number, e.g. 4.5 becomes 45, so anything from 3.3 upward passes.
    EXPECT_GE(major * 10 + minor, 33);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    EXPECT_TRUE(flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT);
    EXPECT_EQ(g_renderer->glMajorVersion, major);
    EXPECT_NE(g_renderer->gl.glDrawElementsBaseVertex, nullptr);
    EXPECT_NE(g_renderer->whiteTexture, 0u);
    // Slot 15 is the last valid entry of the 16-slot table; slot 16 is rejected in a later test.
    EXPECT_NE(g_renderer->textureNames[15], 0u);
    EXPECT_EQ(g_renderer->textureQueue.nextTextureIndex, 1u);
    // Equals the 1 MiB handed to open_renderer_window in SetUpTestSuite.
    EXPECT_EQ(g_renderer->textureQueue.transferMemoryCount, 1u << 20);
}

// A name matches only as a whole token between whitespace (space, tab, newline, \v, \f, \r) or the
// list's ends. A longer or shorter token, the empty list and a null list all fail.
TEST(GlStrings, ExtensionTokensMatchExactly) {
    struct Case {
        const char* list;
        const char* name;
        bool found;
    } cases[] = {
        {"GLX_ARB_framebuffer_sRGB", "GLX_ARB_framebuffer_sRGB", true},
        {"GLX_A GLX_ARB_framebuffer_sRGB GLX_B", "GLX_ARB_framebuffer_sRGB", true},
        {"GLX_A\tGLX_ARB_framebuffer_sRGB\n", "GLX_ARB_framebuffer_sRGB", true},
        {"\v\f\rGLX_ARB_framebuffer_sRGB", "GLX_ARB_framebuffer_sRGB", true},
        {"GLX_ARB_framebuffer_sRGBX", "GLX_ARB_framebuffer_sRGB", false},
        {"GLX_ARB_framebuffer_sRG", "GLX_ARB_framebuffer_sRGB", false},
        {"XGLX_ARB_framebuffer_sRGB", "GLX_ARB_framebuffer_sRGB", false},
        {"", "GLX_ARB_framebuffer_sRGB", false},
    };
    for (const Case& c : cases) EXPECT_EQ(opengl_extension_list_has(c.list, c.name), c.found) << c.list;
    EXPECT_FALSE(opengl_extension_list_has(nullptr, "x"));
}

// Leading text is skipped, and only the numbers on either side of the first dot are taken, so
// "3.3.0 NVIDIA 535.0" gives 3 and 3. A text without a version returns false and writes 0 to both
// outputs, overwriting the -1 they start with.
TEST(GlStrings, VersionIsTheNumberAroundTheFirstDot) {
    struct Case {
        const char* text;
        bool parsed;
        i32 major, minor;
    } cases[] = {
        {"4.5 (Core Profile) Mesa 22.3.6", true, 4, 5},
        {"3.3.0 NVIDIA 535.0", true, 3, 3},
        {"2.1 Mesa", true, 2, 1},
        {"OpenGL ES 3.2", true, 3, 2},
        {"no version", false, 0, 0},
    };
    for (const Case& c : cases) {
        i32 major = -1, minor = -1;
        EXPECT_EQ(opengl_parse_version(c.text, &major, &minor), c.parsed) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
    }
}

// Clears old log text so the checks below see only this program's messages.
TEST_F(GlBackend, LinkFailureLogsTheInfoLogs) {
    log_text();
    OpenGLProgram prog = {};
    // Neither shader is valid GLSL (V4, v4, undefined_name), yet a program name is still returned
    // and stored in prog.program. The vertex attribute location comes back as -1.
    GLuint program = opengl_compile_program(g_renderer, "#version 330\n", "void main() { gl_Position = V4(0); }\n",
                                            "out v4 c; void main() { c = undefined_name; }\n", &prog);
    EXPECT_NE(program, 0u);
    EXPECT_EQ(prog.program, program);
    EXPECT_EQ(prog.vertP, -1);
    std::string text = log_text();
    EXPECT_NE(text.find("OpenGL: Shader validation failed."), std::string::npos) << text;
    EXPECT_NE(text.find("Vertex: "), std::string::npos) << text;
    EXPECT_NE(text.find("Fragment: "), std::string::npos) << text;
    EXPECT_NE(text.find("undefined_name"), std::string::npos) << text;
    EXPECT_NE(text.find("Program: "), std::string::npos) << text;
    // The test deletes the program itself through the renderer's entry-point table.
    g_renderer->gl.glDeleteProgram(program);
}

// ---------------------------------------------------------------- frames and textures

TEST_F(GlBackend, BeginFrameHandsOutAnEmptyBufferWithTheSizes) {
    // The four packed sizes are the requested size, the drawable size, and the viewport's minimum
    // and maximum. The settings take the drawable's WIDTH x HEIGHT, not the requested 640 x 480.
    RenderCommands* commands = opengl_begin_frame(g_renderer, g_log, opengl_pack_size(640, 480),
                                                  opengl_pack_size(WIDTH, HEIGHT), opengl_pack_size(1, 2),
                                                  opengl_pack_size(WIDTH - 1, HEIGHT - 2));
    ASSERT_NE(commands, nullptr);
    EXPECT_EQ(commands->settings.width, WIDTH);
    EXPECT_EQ(commands->settings.height, HEIGHT);
    EXPECT_EQ(commands->settings.vsync, 1u);
    EXPECT_EQ(commands->settings.mipmapsOff, 1u);
    EXPECT_EQ(commands->requestedWidth, 640u);
    EXPECT_EQ(commands->requestedHeight, 480u);
    EXPECT_EQ(commands->viewportMin[1], 2u);
    EXPECT_EQ(commands->viewportMax[0], WIDTH - 1);
    EXPECT_EQ(commands->pushBufferSize, RENDER_PUSH_BUFFER_SIZE);
    EXPECT_EQ(commands->pushBufferAt, commands->pushBufferBase);
    EXPECT_EQ(commands->maxVertexCount, 0x10000u);
    EXPECT_EQ(commands->vertexCount, 0u);
    // A null renderer gives no buffer.
    EXPECT_EQ(opengl_begin_frame(nullptr, g_log, 0, 0, 0, 0), nullptr);
}

// Reserves width * height * 4 bytes of RGBA transfer memory and copies the pixels in. The op stays
// in its filling state unless ready is true. Returns null when the reservation fails, so callers
// assert on it.
TextureOp* queue_rgba(u32 index, u32 width, u32 height, const u8* pixels, bool ready) {
    TextureQueue* queue = &g_renderer->textureQueue;
    u64 handle = render_texture_handle(index, (i32)width, (i32)height);
    TextureOp* op = reserve_texture_op(queue, handle, width * height * 4);
    if (op) {
        memcpy(op->data, pixels, width * height * 4);
        if (ready) op->state = TextureOp_Ready;
    }
    return op;
}

TEST_F(GlBackend, EmptyFrameStillUploadsAndAFillingOperationHoldsBackLaterOnes) {
    const u8 red[4] = {255, 0, 0, 255};
    TextureQueue* queue = &g_renderer->textureQueue;
    // Slot 5's op is reserved first but left unready.
    TextureOp* first = queue_rgba(5, 1, 1, red, false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(queue_rgba(6, 1, 1, red, true), nullptr);

    // Even a frame with no draw commands processes the queue. The unready first op blocks the
    // ready one behind it, so ops are consumed strictly in order.
    opengl_draw_frame(g_renderer, begin());
    EXPECT_EQ(queue->opCount, 2u);  // the first is still being filled
    u32 released = queue->transferMemoryReleased;

    first->state = TextureOp_Ready;
    opengl_draw_frame(g_renderer, begin());
    EXPECT_EQ(queue->opCount, 0u);
    EXPECT_NE(queue->transferMemoryReleased, released);
    // With both ops done, the released mark has caught up with the write mark, so all transfer
    // memory is back.
    EXPECT_EQ(queue->transferMemoryReleased, queue->transferMemoryWrite);

    GLint width = 0;
    glBindTexture(GL_TEXTURE_2D, g_renderer->textureNames[6]);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(width, 1);
}

TEST_F(GlBackend, LargeUploadGivesItsTransferPagesBack) {
    // 256 * 256 * 4 bytes is 256 KiB, or 64 pages of 4 KiB, so most of the op's data fills whole
    // pages.
    const u32 side = 256;  // 256 KiB of RGBA: whole pages inside
    std::vector<u8> pixels((size_t)side * side * 4);
    // The byte pattern i * 7 + 1 (mod 256) makes a shifted or truncated readback fail the
    // comparison below.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (u8)(i * 7 + 1);
    TextureOp* op = queue_rgba(7, side, side, pixels.data(), true);
    ASSERT_NE(op, nullptr);
    u8* data = op->data;
    opengl_draw_frame(g_renderer, begin());

    u64 page = (u64)sysconf(_SC_PAGESIZE);
    // start rounds up and end rounds down to page boundaries, so only pages lying wholly inside
    // the op's data are checked. The partial pages at either end may hold other data.
    u64 start = ((u64)data + page - 1) & ~(page - 1), end = ((u64)data + pixels.size()) & ~(page - 1);
    std::vector<unsigned char> resident((end - start) / page);
    ASSERT_EQ(mincore((void*)start, end - start, resident.data()), 0);
    size_t kept = 0;
    // Bit 0 of each mincore byte marks a resident page; after the upload none of the inner pages
    // may still be resident.
    for (unsigned char r : resident) kept += r & 1;
    EXPECT_EQ(kept, 0u) << "of " << resident.size() << " pages";

    // The driver has the texture all the same.
    std::vector<u8> back(pixels.size());
    // glGetTexImage reads the uploaded level back to prove the driver kept the data after the
    // transfer pages were released.
    glBindTexture(GL_TEXTURE_2D, g_renderer->textureNames[7]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(back, pixels);
}

TEST_F(GlBackend, SlotOutsideTheTextureTableIsReportedAndNotUsed) {
    log_text();
    const u8 red[4] = {255, 0, 0, 255};
    // Index 16 is one past the 16-entry texture table.
    ASSERT_NE(queue_rgba(16, 1, 1, red, true), nullptr);
    opengl_draw_frame(g_renderer, begin());
    // The op is still consumed, and the bound check is logged instead of touching the table.
    EXPECT_EQ(g_renderer->textureQueue.opCount, 0u);
    std::string text = log_text();
    EXPECT_NE(text.find("Assertion 'index < openGL->maxTextureCount' failed, 16 < 16."), std::string::npos) << text;
}

// ---------------------------------------------------------------- golden images

struct Scene {
    // depth rises by 1 for each rect() call, so every shape in a scene gets its own depth value.
    RenderCommands* commands;
    RenderGroup group;
    f32 depth = 0.0f;
};

// The clear is pushed first, so every scene starts from BACKGROUND before any shape is drawn.
Scene start_scene() {
    Scene s;
    s.commands = begin();
    render_group_init(&s.group, s.commands, (f32)WIDTH, (f32)HEIGHT);
    render_push_clear(s.commands, BACKGROUND);
    return s;
}

// Converts corners to a centre and size, e.g. (10, 10, 90, 50) becomes centre (50, 30) and size
// (80, 40). Colours are packed to 8 bits, matching what shown() expects. An ASSERT failure returns
// only from this helper.
void rect(Scene& s, f32 x0, f32 y0, f32 x1, f32 y1, Radii radii, f32 thickness, f32 threshold, V4 inner, V4 outer) {
    s.depth += 1.0f;
    ASSERT_TRUE(render_rounded_rect(&s.group, V2{(x0 + x1) * 0.5f, (y0 + y1) * 0.5f}, V2{x1 - x0, y1 - y0}, s.depth,
                                    radii.r, thickness, threshold, render_pack_colour(inner),
                                    render_pack_colour(outer)));
}

// Draws the whole command buffer, then reads back the full WIDTH x HEIGHT frame.
Image finish(Scene& s) {
    opengl_render_commands(g_renderer, s.commands);
    return read_back();
}

const V4 GREY = {0.55f, 0.55f, 0.6f, 1.0f};
const V4 ORANGE = {0.95f, 0.55f, 0.1f, 1.0f};
const V4 BLUE = {0.2f, 0.4f, 0.9f, 1.0f};
const V4 RED = {0.9f, 0.15f, 0.15f, 1.0f};
const V4 CLEAR_BLUE = {0.1f, 0.3f, 0.6f, 1.0f};

// Counts the shaders the backend compiles, through its own entry-point table.
u32 g_compileCount;
// The counting function is swapped into g_renderer->gl, so only compiles made through the
// backend's table are counted.
PFNGLCOMPILESHADERPROC g_realCompileShader;
void APIENTRY counting_compile_shader(GLuint shader) {
    ++g_compileCount;
    g_realCompileShader(shader);
}

struct CountCompiles {
    // Resets the count and installs the counting entry. The destructor restores the real one even
    // when an ASSERT leaves the test early. Only one instance may be alive at a time, because the
    // saved pointer is a single global.
    CountCompiles() {
        g_compileCount = 0;
        g_realCompileShader = g_renderer->gl.glCompileShader;
        g_renderer->gl.glCompileShader = counting_compile_shader;
    }
    ~CountCompiles() { g_renderer->gl.glCompileShader = g_realCompileShader; }
};

GLint mag_filter_of_slot(u32 index) {
    GLint filter = 0;
    // The texture is unbound afterwards so later draws find no stray binding.
    glBindTexture(GL_TEXTURE_2D, g_renderer->textureNames[index]);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
    glBindTexture(GL_TEXTURE_2D, 0);
    return filter;
}

TEST_F(GlBackend, ResizesOnlyMoveTheViewport) {
    // A first default frame lets any pending rebuild finish before compiles are counted.
    opengl_draw_frame(g_renderer, begin());
    CountCompiles counter;
    GLuint programs[3] = {g_renderer->rectProgram.program, g_renderer->texturedProgram.common.program,
                          g_renderer->textProgram.common.program};

    for (u32 i = 0; i < 100; ++i) {
        // Widths run from 199 down to 150 and heights from 120 down to 91, repeating, so the size
        // changes on every frame.
        u32 width = WIDTH - 1 - i % 50, height = HEIGHT - i % 30;
        opengl_render_commands(g_renderer, begin(width, height));
        ASSERT_EQ(g_renderer->settings.width, width);
        ASSERT_EQ(g_renderer->settings.height, height);
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        ASSERT_EQ(viewport[2], (GLint)width);
        ASSERT_EQ(viewport[3], (GLint)height);
    }
    EXPECT_EQ(g_compileCount, 0u) << "100 resizes compiled shaders";
    EXPECT_EQ(g_renderer->rectProgram.program, programs[0]);
    EXPECT_EQ(g_renderer->texturedProgram.common.program, programs[1]);
    EXPECT_EQ(g_renderer->textProgram.common.program, programs[2]);

    // The kept programs draw at the new size: filled up to the narrower frame's right edge.
    Scene s;
    s.commands = begin(WIDTH - 10, HEIGHT);
    render_group_init(&s.group, s.commands, (f32)(WIDTH - 10), (f32)HEIGHT);
    render_push_clear(s.commands, BACKGROUND);
    rect(s, 0, 0, (f32)(WIDTH - 10), (f32)HEIGHT, all(0), 0, 1.0f, ORANGE, ORANGE);
    opengl_render_commands(g_renderer, s.commands);
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
    Image image = read_back();
    // x = WIDTH - 12 = 188 lies just inside the 190-pixel-wide frame.
    expect_pixel_near(image, WIDTH - 12, 2, shown(ORANGE));
    expect_pixel_near(image, 2, HEIGHT - 3, shown(ORANGE));
    EXPECT_EQ(log_text(), "");
    // A full-size frame restores the renderer's size for the tests that follow.
    opengl_render_commands(g_renderer, begin());
}

TEST_F(GlBackend, VsyncFilteringAndMipmapChangesRebuild) {
    // A rebuild sets every slot's filters again: a filter changed behind the renderer's back
    // shows whether one happened, the compile count how many programs were made.
    struct Case {
        const char* name;
        // A pointer to member lets one loop flip each setting in turn.
        u32 RenderSettings::*word;
        GLint magFilter;  // after the change
    };
    const Case cases[] = {
        {"vsync", &RenderSettings::vsync, GL_LINEAR},
        {"nearest filtering", &RenderSettings::nearestFiltering, GL_NEAREST},
        {"mipmaps off", &RenderSettings::mipmapsOff, GL_LINEAR},
    };
    opengl_draw_frame(g_renderer, begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountCompiles counter;
        glBindTexture(GL_TEXTURE_2D, g_renderer->textureNames[3]);
        // Sets slot 3 to the opposite of the expected filter, so only a rebuild can bring back
        // c.magFilter.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, c.magFilter == GL_LINEAR ? GL_NEAREST : GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
        RenderCommands* commands = begin();
        u32 before = commands->settings.*c.word;
        commands->settings.*c.word = before ? 0 : 1;
        opengl_render_commands(g_renderer, commands);
        // Counts are cumulative within one CountCompiles instance: 6 after the change, still 6
        // after the repeat frame, 12 after flipping back.
        EXPECT_EQ(g_compileCount, 6u) << "three programs, two shaders each";
        EXPECT_EQ(mag_filter_of_slot(3), c.magFilter);

        // A fresh buffer already carries the flipped value, so this frame changes nothing and must
        // compile nothing.
        commands = begin();  // the changed word is now the renderer's own: nothing more
        EXPECT_EQ(commands->settings.*c.word, before ? 0u : 1u);
        opengl_render_commands(g_renderer, commands);
        EXPECT_EQ(g_compileCount, 6u);

        commands = begin();
        commands->settings.*c.word = before;
        opengl_render_commands(g_renderer, commands);
        EXPECT_EQ(g_compileCount, 12u);
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(GlBackend, RefusedSwapIntervalIsTrappedNotFatal) {
    // A drawable the driver does not know answers the swap interval with an X error; Xlib's
    // default handler would end the process.
    opengl_draw_frame(g_renderer, begin());
    Window real = g_renderer->windowHandle->window;
    // A plain Xlib window never set up for GLX. XSync makes sure the server has created it before
    // the renderer uses it.
    Window plain = XCreateSimpleWindow(g_display, DefaultRootWindow(g_display), 0, 0, 8, 8, 0, 0, 0);
    XSync(g_display, False);
    g_renderer->windowHandle->window = plain;
    RenderCommands* commands = begin();
    // Flipping vsync makes the renderer set the swap interval, here on the plain window. The test
    // passes by surviving that call.
    commands->settings.vsync = !commands->settings.vsync;
    opengl_render_commands(g_renderer, commands);
    // The real window is restored before the plain one is destroyed, so the renderer never holds a
    // handle to a destroyed window.
    g_renderer->windowHandle->window = real;
    XDestroyWindow(g_display, plain);
    XSync(g_display, False);

    commands = begin();
    // Flips vsync back, so the setting returns to what it was before this test.
    commands->settings.vsync = !commands->settings.vsync;
    opengl_render_commands(g_renderer, commands);
    // On the real window the same call succeeds with the current setting.
    EXPECT_TRUE(opengl_set_swap_interval(g_display, real, (int)g_renderer->settings.vsync));
    // Drains whatever the refused call logged so the next test starts with an empty log.
    log_text();
}

TEST_F(GlBackend, SrgbDecisionsKeepColoursRight) {
    const char* version = (const char*)glGetString(GL_VERSION);
    GLint encoding = 0;
    // The encoding query is loaded through glXGetProcAddress, and reads the encoding of the
    // back-left colour buffer.
    auto attachment = (PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC)glXGetProcAddress(
        (const GLubyte*)"glGetFramebufferAttachmentParameteriv");
    ASSERT_NE(attachment, nullptr);
    attachment(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
    printf("driver: %s / %s; framebuffer encoding %s, sRGB written by %s\n", version,
           (const char*)glGetString(GL_RENDERER), encoding == GL_SRGB ? "sRGB" : "linear",
           g_renderer->shaderSimTexWriteSRGB ? "the shaders" : "the driver");

    // A 3.x or later version decides texture sRGB on its own.
    ASSERT_GE(atoi(version), 3);
    EXPECT_EQ(g_renderer->colourTextureFormat, GL_SRGB8_ALPHA8);
    EXPECT_EQ(g_renderer->shaderSimTexReadSRGB, 0u);
    // The driver encodes only into a framebuffer that stores sRGB; otherwise the shaders do,
    // and the driver must not encode a second time.
    bool driverWrites = g_renderer->shaderSimTexWriteSRGB == 0;
    EXPECT_EQ(glIsEnabled(GL_FRAMEBUFFER_SRGB) == GL_TRUE, driverWrites);
    if (driverWrites) {
        EXPECT_EQ(encoding, GL_SRGB);
    }

    // Whichever does it, the output is encoded once: linear mid-grey from a vertex colour and
    // an sRGB texel of 188 both come out near 188 (the driver's sRGB) or 180 (the shaders'
    // gamma 2) - never near 128 (not encoded) nor above 200 (encoded twice).
    const u8 texel[4] = {188, 188, 188, 255};
    ASSERT_NE(queue_rgba(4, 1, 1, texel, true), nullptr);
    Scene s = start_scene();
    // A linear 0.5 grey rect over x 10 ... 50, next to the 188 texel's quad over x 60 ... 100.
    // Both are sampled at y = 30, at x = 30 and x = 80.
    rect(s, 10, 10, 50, 50, all(0), 0, 1.0f, V4{0.5f, 0.5f, 0.5f, 1}, V4{0.5f, 0.5f, 0.5f, 1});
    ASSERT_TRUE(render_glyph_quad(&s.group, render_texture_handle(4, 1, 1), V2{60, 10}, V2{100, 10}, V2{100, 50},
                                  V2{60, 50}, 2, V4{0, 0, 1, 1}, render_pack_colour(V4{1, 1, 1, 1})));
    Image image = finish(s);
    for (u32 x : {30u, 80u}) {
        const u8* p = image.at(x, 30);
        for (int c = 0; c < 3; ++c) {
            // 176 ... 192 spans both 180 (shader gamma 2) and 188 (driver sRGB) with a margin of
            // 4.
            EXPECT_GE(p[c], 176) << "x " << x << " channel " << c;
            EXPECT_LE(p[c], 192) << "x " << x << " channel " << c;
        }
    }
}

TEST_F(GlBackend, RoundedRectanglesMatchGolden) {
    Scene s = start_scene();
    rect(s, 10, 10, 90, 50, all(10), 0, 1.0f, ORANGE, ORANGE);                       // plain
    rect(s, 110, 10, 190, 50, all(10), 3, 1.0f, BLUE, BLUE);                          // outline
    rect(s, 10, 65, 90, 110, Radii{{0, 16, 0, 16}}, 0, 0.8f, RED, BLUE);            // two colours, two corners
    rect(s, 110, 65, 145, 110, all(6), 0, -3.0f, GREY, GREY);                        // raised bevel
    rect(s, 155, 65, 190, 110, all(6), 0, -1.0f, GREY, GREY);                        // sunken bevel
    Image image = finish(s);

    expect_pixel_near(image, 50, 30, shown(ORANGE));          // plain fill
    // (10, 10) is the very corner of a rect with radius 10, so the rounding leaves it uncovered.
    expect_pixel_near(image, 10, 10, shown_clear(BACKGROUND)); // its rounded corner stays background
    // Thickness 3 draws only the ring: (150, 30), the centre of the second rect, stays background,
    // while (150, 11) lies one pixel inside its top edge.
    expect_pixel_near(image, 150, 30, shown_clear(BACKGROUND)); // inside the outline: background
    expect_pixel_near(image, 150, 11, shown(BLUE), 24);      // on the outline's ring
    expect_pixel_near(image, 50, 87, shown(RED), 24);        // inner colour in the middle of the two-colour box
    expect_pixel_near(image, 11, 66, shown(BLUE), 40);       // outer colour at its square corner
    const u8* lit = image.at(118, 72);
    const u8* dark = image.at(137, 103);
    // Only the red channels are compared, at points near opposite corners of each bevel.
    EXPECT_GT(lit[0], dark[0] + 20);   // raised: top left lighter than bottom right
    const u8* sunkenTop = image.at(163, 72);
    const u8* sunkenBottom = image.at(182, 103);
    EXPECT_LT(sunkenTop[0] + 20, sunkenBottom[0]);
    expect_matches_golden(image, "rounded_rects");
}

TEST_F(GlBackend, LinesMatchGolden) {
    Scene s = start_scene();
    u32 white = render_pack_colour(V4{1, 1, 1, 1});
    ASSERT_TRUE(render_line(&s.group, V2{10, 15}, V2{190, 15}, 1, 1.0f, white, white));
    ASSERT_TRUE(render_line(&s.group, V2{10, 30}, V2{190, 30}, 2, 4.0f, render_pack_colour(RED),
                            render_pack_colour(BLUE)));
    ASSERT_TRUE(render_line(&s.group, V2{20, 45}, V2{180, 110}, 3, 3.0f, render_pack_colour(ORANGE),
                            render_pack_colour(ORANGE)));
    ASSERT_TRUE(render_line(&s.group, V2{180, 45}, V2{20, 110}, 4, 2.0f, render_pack_colour(V4{0.2f, 0.9f, 0.3f, 0.5f}),
                            render_pack_colour(V4{0.2f, 0.9f, 0.3f, 0.5f})));
    ASSERT_TRUE(render_line(&s.group, V2{100, 40}, V2{100, 115}, 5, 6.0f, white, render_pack_colour(GREY)));
    Image image = finish(s);

    // A 1-pixel line is sampled at its centre row, where coverage varies with the rasteriser,
    // hence the wide tolerance.
    expect_pixel_near(image, 100, 15, shown(V4{1, 1, 1, 1}), 40);
    expect_pixel_near(image, 12, 30, shown(RED), 24);    // red end of the gradient
    expect_pixel_near(image, 188, 30, shown(BLUE), 24);  // blue end
    // (100, 5) lies above every line drawn.
    expect_pixel_near(image, 100, 5, shown_clear(BACKGROUND));
    expect_matches_golden(image, "lines");
}

TEST_F(GlBackend, TexturedQuadsMatchGolden) {
    // A 4 x 4 checker through the texture queue, drawn with nearest filtering, and a
    // distance-field disc drawn with the text program.
    const u8 A[4] = {240, 240, 240, 255}, B[4] = {30, 110, 200, 255};
    std::vector<u8> checker;
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) checker.insert(checker.end(), ((x + y) & 1) ? B : A, (((x + y) & 1) ? B : A) + 4);
    ASSERT_NE(queue_rgba(1, 4, 4, checker.data(), true), nullptr);

    const u32 S = 32;
    // A single-channel slot, so the reservation is S * S bytes, one per texel.
    u64 discHandle = render_texture_handle(2 | RenderTexture_SingleChannel, S, S);
    TextureOp* disc = reserve_texture_op(&g_renderer->textureQueue, discHandle, S * S);
    ASSERT_NE(disc, nullptr);
    for (u32 y = 0; y < S; ++y)
        for (u32 x = 0; x < S; ++x) {
            // d is the signed distance from the 12-texel circle around the centre (16, 16).
            f32 d = 12.0f - hypotf((f32)x + 0.5f - 16.0f, (f32)y + 0.5f - 16.0f);  // > 0 inside
            // Maps distance to 0.5 + d / 16, so the circle's edge stores 128. The centre, with d ≈
            // 11.3, clamps to 255, and the corners fall to 0.
            f32 v = 0.5f + d / 16.0f;
            disc->data[y * S + x] = (u8)(fminf(fmaxf(v, 0.0f), 1.0f) * 255.0f + 0.5f);
        }
    disc->state = TextureOp_Ready;

    Scene s = start_scene();
    // Only this frame's copy of the settings asks for nearest filtering, so the checker's 20-pixel
    // cells stay sharp.
    s.commands->settings.nearestFiltering = 1;
    u32 white = render_pack_colour(V4{1, 1, 1, 1});
    u64 checkerHandle = render_texture_handle(1, 4, 4);
    ASSERT_TRUE(render_glyph_quad(&s.group, checkerHandle, V2{10, 10}, V2{90, 10}, V2{90, 90}, V2{10, 90}, 1,
                                  V4{0, 0, 1, 1}, white));
    // The second checker quad uses a vertex alpha of 0.5, so it blends with the background.
    ASSERT_TRUE(render_glyph_quad(&s.group, checkerHandle, V2{100, 10}, V2{140, 10}, V2{140, 50}, V2{100, 50}, 2,
                                  V4{0, 0, 1, 1}, render_pack_colour(V4{1, 1, 1, 0.5f})));
    ASSERT_TRUE(render_glyph_quad(&s.group, discHandle, V2{110, 55}, V2{174, 55}, V2{174, 119}, V2{110, 119}, 3,
                                  V4{0, 0, 1, 1}, render_pack_colour(ORANGE)));
    Image image = finish(s);
    s.commands->settings.nearestFiltering = 0;

    // The 4 texels span 80 pixels, so each cell is 20 pixels wide: x 15 lies in cell 0 (A) and x
    // 35 in cell 1 (B).
    expect_pixel_near(image, 15, 15, shown_texel(240, 240, 240));  // checker cell (0, 0)
    expect_pixel_near(image, 35, 15, shown_texel(30, 110, 200));  // checker cell (1, 0)
    // The disc quad spans 110 ... 174 by 55 ... 119, so its centre is (142, 87).
    expect_pixel_near(image, 142, 87, shown(ORANGE));  // disc centre
    expect_pixel_near(image, 112, 57, shown_clear(BACKGROUND));  // outside the disc
    expect_matches_golden(image, "textured");
    opengl_render_commands(g_renderer, begin());      // back to the default settings
}

TEST_F(GlBackend, ClearInsideAClipMatchesGolden) {
    Scene s = start_scene();
    // Pixel rectangle (x0, y0, x1, y1) to the group's clip rectangle in NDC, y down.
    auto clip = [&](f32 x0, f32 y0, f32 x1, f32 y1) {
        // Pixel to NDC, e.g. x = 20 gives 20 / 200 * 2 - 1 = -0.8 and y = 20 gives 20 / 120 * 2 -
        // 1 ≈ -0.667.
        s.group.clipRect[0] = x0 / WIDTH * 2 - 1;
        s.group.clipRect[1] = y0 / HEIGHT * 2 - 1;
        s.group.clipRect[2] = x1 / WIDTH * 2 - 1;
        s.group.clipRect[3] = y1 / HEIGHT * 2 - 1;
        // Ends the current entry so the next push starts a new one under the new clip rectangle.
        render_drop_entry(&s.group);
    };
    clip(20, 20, 180, 100);
    // The rect covers the whole frame, but the grey shows only inside (20, 20) ... (180, 100).
    rect(s, 0, 0, 200, 120, all(0), 0, 1.0f, GREY, GREY);  // clipped to the clip rectangle
    clip(60, 40, 120, 80);
    u32 white = render_pack_colour(V4{1, 1, 1, 1});
    // The 4-pixel line spans the full width at y = 60, but only its part inside (60, 40) ... (120,
    // 80) is drawn.
    ASSERT_TRUE(render_line(&s.group, V2{0, 60}, V2{200, 60}, 10, 4, white, white));
    // The clear obeys the last draw entry's scissor: only (60, 40) ... (120, 80) turns blue.
    render_push_clear(s.commands, CLEAR_BLUE);
    // Ends the entry after the clear, so the clear keeps the second clip's scissor.
    render_drop_entry(&s.group);
    Image image = finish(s);

    expect_pixel_near(image, 10, 10, shown_clear(BACKGROUND));     // outside every clip
    expect_pixel_near(image, 30, 30, shown(GREY));  // grey inside the first clip
    expect_pixel_near(image, 90, 50, shown_clear(CLEAR_BLUE));    // cleared inside the second clip
    expect_pixel_near(image, 90, 60, shown_clear(CLEAR_BLUE));    // the line there was cleared too
    // (150, 60) is outside the second clip but inside the first, so the grey rect shows there and
    // the line does not.
    expect_pixel_near(image, 150, 60, shown(GREY)); // the line was clipped out here
    expect_matches_golden(image, "clear_in_clip");
}

}  // namespace
