// What the tests of the OpenGL backend under Xvfb share: a mapped window with the renderer, a
// frame begun over the whole window, the back buffer read back as an image, PNG files of images,
// the comparison with a golden image in tests/fixtures/golden/, and a recorder for the message
// boxes the font loader may show.
//
// PNG files go through libpng, the reference codec, so a fault in the program's own decoder
// cannot move a golden comparison. KR2_UPDATE_GOLDEN=1 rewrites a golden image from what is
// drawn; a mismatch writes the drawn image to <build>/golden-actual/ for a look.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

// Xlib has a type named Font of its own; keep it out of the way of the program's.
#define Font X11Font
#include "platforms/src/linux_simple_opengl.h"
#undef Font
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_strings.h"

// 8-bit RGBA, rows top to bottom; what is read back from the window is opaque.
struct Image {
    u32 width = 0, height = 0;
    std::vector<u8> rgba;
    const u8* at(u32 x, u32 y) const { return &rgba[((size_t)y * width + x) * 4]; }
};

inline bool write_png(const std::string& path, const Image& image) {
    png_image png = {};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0;
}

// Any 8-bit PNG, RGB or RGBA (the golden folder holds both), as RGBA.
inline bool read_png(const std::string& path, Image* image) {
    png_image png = {};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
    png.format = PNG_FORMAT_RGBA;
    image->width = png.width;
    image->height = png.height;
    image->rgba.assign(PNG_IMAGE_SIZE(png), 0);
    if (!png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return false;
    }
    return true;
}

// A renderer on a window of the given size, mapped and waited for; null when there is none.
inline OpenGLRenderer* open_renderer_window(Display* display, u32 width, u32 height, u32 transferBytes) {
    RendererLimits limits = {0x10000, 16, transferBytes};
    OpenGLRenderer* renderer = linux_create_opengl_renderer(display, g_log, 0, 0, width, height, &limits);
    if (!renderer || !renderer->windowHandle->window) return renderer;
    Window window = renderer->windowHandle->window;
    XMapWindow(display, window);
    XEvent event;
    do XWindowEvent(display, window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    return renderer;
}

// A frame that draws over the whole window of the given size.
inline RenderCommands* begin_window_frame(OpenGLRenderer* renderer, u32 width, u32 height) {
    return opengl_begin_frame(renderer, g_log, opengl_pack_size(width, height), opengl_pack_size(width, height),
                              opengl_pack_size(0, 0), opengl_pack_size(width, height));
}

// The back buffer after a frame was drawn, before it is shown.
inline Image read_back(u32 width, u32 height) {
    Image image;
    image.width = width;
    image.height = height;
    std::vector<u8> rgba((size_t)width * height * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, (GLsizei)width, (GLsizei)height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    image.rgba.resize(rgba.size());
    for (u32 y = 0; y < height; ++y)  // GL's rows run bottom to top
        memcpy(&image.rgba[(size_t)y * width * 4], &rgba[(size_t)(height - 1 - y) * width * 4], (size_t)width * 4);
    for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
    return image;
}

inline std::string golden_path(const char* name) {
    return std::string(KR2_SOURCE_DIR) + "/tests/fixtures/golden/" + name + ".png";
}

// Small differences (rasteriser rounding) pass; a shape that moved or changed colour does not:
// no channel off by more than 32, and at most 0.5 % of the pixels off by more than 3.
inline void expect_matches_golden(const Image& actual, const char* name) {
    std::string path = golden_path(name);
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
    bool ok = maxDiff <= 32 && differing * 200 <= actual.width * actual.height;
    if (!ok) {
        std::string dir = std::string(KR2_BINARY_DIR) + "/golden-actual";
        mkdir(dir.c_str(), 0755);
        write_png(dir + "/" + name + ".png", actual);
    }
    EXPECT_TRUE(ok) << name << ": max difference " << maxDiff << ", " << differing << " pixels off by more than 3";
}

// The message boxes shown so far, one "kind: text" line each.
inline std::string& message_boxes() {
    static std::string text;
    return text;
}

inline void record_message_box(u32 kind, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    String s = string_format_v(BUFFER(text), format, args);
    va_end(args);
    message_boxes() += std::to_string(kind) + ": " + std::string((const char*)s.data, s.size) + "\n";
}
