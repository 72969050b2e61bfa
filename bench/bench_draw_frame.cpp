// draw_frame: time to draw one full 600 x 164 frame of the kind the updater shows (filled,
// outlined and bevelled rounded rectangles, lines) with the OpenGL backend on Mesa llvmpipe,
// including the buffer swap and a glFinish so the software rasteriser's work is counted.
// Absolute figure in microseconds (no peer). Needs an X display: without DISPLAY it runs
// itself again under scripts/with-xvfb.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "platforms/src/linux_simple_opengl.h"

namespace {

const u32 WIDTH = 600;
const u32 HEIGHT = 164;

Display* g_display;
OpenGLRenderer* g_renderer;

void fill_frame(RenderCommands* commands) {
    RenderGroup group;
    render_group_init(&group, commands, (f32)WIDTH, (f32)HEIGHT);
    render_push_clear(commands, V4{0.12f, 0.12f, 0.14f, 1.0f});
    f32 depth = 0.0f;
    u32 panel = render_pack_colour(V4{0.22f, 0.22f, 0.26f, 1.0f});
    u32 accent = render_pack_colour(V4{0.95f, 0.55f, 0.1f, 1.0f});
    u32 text = render_pack_colour(V4{0.9f, 0.9f, 0.9f, 1.0f});
    const f32 round[4] = {4, 4, 4, 4};
    const f32 square[4] = {0, 0, 0, 0};

    // Menu bar, window body, a progress bar and rows of buttons with frames and bevels.
    render_rounded_rect(&group, V2{300, 10}, V2{600, 20}, ++depth, square, 0, 1.0f, panel, panel);
    render_rounded_rect(&group, V2{300, 92}, V2{592, 136}, ++depth, round, 0, 0.3f, panel, text);
    render_rounded_rect(&group, V2{300, 92}, V2{592, 136}, ++depth, round, 1.5f, 1.0f, accent, accent);
    render_rounded_rect(&group, V2{300, 140}, V2{560, 14}, ++depth, round, 0, 1.0f, accent, accent);
    for (u32 row = 0; row < 3; ++row) {
        for (u32 column = 0; column < 8; ++column) {
            V2 center = V2{45.0f + 73.0f * column, 45.0f + 30.0f * row};
            V2 size = V2{64, 22};
            render_rounded_rect(&group, center, size, ++depth, round, 0, 1.0f, panel, panel);
            render_rounded_rect(&group, center, size - V2{2, 2}, ++depth, round, 1.0f, -3.0f, text, text);
            render_rounded_rect(&group, center, size, ++depth, round, 1.0f, 1.0f, accent, accent);
        }
    }
    for (u32 i = 0; i < 40; ++i) {
        f32 x = 10.0f + 14.5f * i;
        render_line(&group, V2{x, 24}, V2{x + 8, 30}, ++depth, 1.5f, text, accent);
        render_line(&group, V2{x, 152}, V2{x + 12, 152}, ++depth, 1.0f, accent, text);
    }
}

void BM_DrawFrame(benchmark::State& state) {
    for (auto _ : state) {
        RenderCommands* commands =
            opengl_begin_frame(g_renderer, nullptr, opengl_pack_size(WIDTH, HEIGHT), opengl_pack_size(WIDTH, HEIGHT),
                               opengl_pack_size(0, 0), opengl_pack_size(WIDTH, HEIGHT));
        fill_frame(commands);
        opengl_draw_frame(g_renderer, commands);
        glFinish();
    }
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("DISPLAY")) {
        // Run again under a private Xvfb with llvmpipe.
        std::vector<char*> args;
        std::string script = std::string(KR2_SOURCE_DIR) + "/scripts/with-xvfb";
        std::string self = "/proc/self/exe";
        char resolved[4096];
        ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
        if (n > 0) {
            resolved[n] = 0;
            self = resolved;
        }
        args.push_back((char*)script.c_str());
        args.push_back((char*)self.c_str());
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(script.c_str(), args.data());
        printf("draw_frame: skipped, DISPLAY is not set and %s could not run\n", script.c_str());
        return 0;
    }
    g_display = XOpenDisplay(nullptr);
    if (!g_display) {
        printf("draw_frame: skipped, no X display\n");
        return 0;
    }
    RendererLimits limits = {0x400000, 256, 0x8000000};
    g_renderer = linux_create_opengl_renderer(g_display, nullptr, 0, 0, WIDTH, HEIGHT, &limits);
    if (!g_renderer || !g_renderer->windowHandle->window || !g_renderer->gl.glCreateShader) {
        printf("draw_frame: skipped, no OpenGL 3.3 window\n");
        return 0;
    }
    XMapWindow(g_display, g_renderer->windowHandle->window);
    XSync(g_display, False);
    printf("draw_frame on %s\n", (const char*)glGetString(GL_RENDERER));
    // The first frame compiles the shader programs; keep that out of the figure.
    RenderCommands* warmUp = opengl_begin_frame(g_renderer, nullptr, opengl_pack_size(WIDTH, HEIGHT),
                                                opengl_pack_size(WIDTH, HEIGHT), opengl_pack_size(0, 0),
                                                opengl_pack_size(WIDTH, HEIGHT));
    fill_frame(warmUp);
    opengl_draw_frame(g_renderer, warmUp);
    glFinish();

    benchmark::Initialize(&argc, argv);
    BenchCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    auto it = collector.nsPerIteration.find("BM_DrawFrame/real_time");
    if (it == collector.nsPerIteration.end()) {
        fprintf(stderr, "bench: BM_DrawFrame did not run\n");
        return 1;
    }
    bench_record("draw_frame", it->second / 1000.0, 0.0, "(absolute)", "us");
    return 0;
}
