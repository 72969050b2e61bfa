// app_frame: the GUI work of one application frame — building the command list (root window,
// a menu-bar row of five buttons, four labels, two buttons), the frame end with its z-order
// links and hash, and the conversion into render primitives. Absolute figure in
// microseconds per frame (no peer).
//
// access_tree: the same frame while a screen reader listens, with the accessible tree
// collected (haui_access), against the frame without it in the same run.
//
// The widgets are the library's own labels and buttons. Text goes through a metrics-only font
// stand-in that emits one glyph quad per byte, so the conversion does the buffer work real
// text does without needing the font blob.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_common.h"
#include "platforms/src/halvo_input.h"
#include "platforms/src/haui.h"
#include "platforms/src/haui_access.h"
#include "platforms/src/haui_widgets.h"
#include "platforms/src/simple_renderer.h"

namespace {

struct BenchFont {
    f32 lineHeight;
    f32 advance;
};

HauiRect bench_text(RenderGroup* group, FontReference* font, String text, b32 measureOnly, V2 origin, f32 depth,
                    V4 colour, V2 xAxis, V2 yAxis) {
    const BenchFont* f = (const BenchFont*)font;
    if (measureOnly) return HauiRect{origin.x, origin.y, origin.x + f->advance * (f32)text.size, origin.y + f->lineHeight};
    u32 packed = render_pack_colour(colour);
    V2 pen = origin;
    for (u32 i = 0; i < text.size; ++i) {
        V2 c0 = pen, c1 = pen + xAxis * f->advance, c2 = c1 + yAxis * f->lineHeight, c3 = pen + yAxis * f->lineHeight;
        render_glyph_quad(group, 0x0800080080000001ull, c0, c1, c2, c3, depth, V4{0, 0, 0.01f, 0.01f}, packed);
        pen = pen + xAxis * f->advance;
    }
    return HauiRect{0, 0, 0, 0};
}

f32 bench_line_height(FontReference* font) { return ((const BenchFont*)font)->lineHeight; }

struct Frame {
    HauiState* state;
    AppInput input = {};
    BenchFont font = {20.0f, 9.0f};
    std::vector<u8> pushBuffer = std::vector<u8>(RENDER_PUSH_BUFFER_SIZE);
    std::vector<RenderVertex> vertices = std::vector<RenderVertex>(1 << 16);
    std::vector<u16> indices = std::vector<u16>(1 << 17);
    std::vector<u64> slots = std::vector<u64>(1 << 14);
    RenderCommands commands = {};
    RenderGroup group = {};

    HauiAccessTree* tree = nullptr;

    explicit Frame(bool withTree = false) {
        state = (HauiState*)std::calloc(1, sizeof(HauiState));
        if (withTree) tree = (HauiAccessTree*)std::calloc(1, sizeof(HauiAccessTree));
        state->font = (FontReference*)&font;
        state->fontFunctions.text = bench_text;
        state->fontFunctions.lineHeight = bench_line_height;
        haui_setup(state);
    }
    ~Frame() {
        std::free(state);
        std::free(tree);
    }

    void reset_render() {
        commands = RenderCommands{};
        commands.pushBufferSize = RENDER_PUSH_BUFFER_SIZE;
        commands.pushBufferBase = commands.pushBufferAt = pushBuffer.data();
        commands.maxVertexCount = (u32)vertices.size();
        commands.vertexArray = vertices.data();
        commands.maxIndexCount = (u32)indices.size();
        commands.indexArray = indices.data();
        commands.maxVertexTextureCount = (u32)slots.size();
        commands.vertexTextureArray = slots.data();
        render_group_init(&group, &commands, 600, 164);
    }

    void run() {
        input.requests = 0;
        state->access = tree;
        haui_begin_frame(state, &input, HauiRect{-300, -82, 300, 82}, V2{-120, -70}, 1.0f / 30.0f);
        haui_begin_root_window(state);

        // Menu-bar-like row: five auto-sized titles and a filling rest.
        HauiButtonStyle bar = state->widgets.button;
        bar.flags = HauiWindow_AutoWidth | HauiWindow_AutoHeight;
        f32 widths[6] = {20, 20, 20, 20, 20, -1};
        haui_layout_row(state, 6, widths, 0, 0);
        const String titles[5] = {STR("File"), STR("Edit"), STR("View"), STR("Window"), STR("Help")};
        for (const String& t : titles) haui_button(state, t, 0, &bar);
        haui_layout_next(state);

        f32 fill = -1;
        haui_layout_row(state, 1, &fill, 0, 0);
        haui_label(state, STR("KR2 [7C3B:0002] found"), nullptr);
        haui_label(state, STR("on USB address 0001:0004 - KR2 Audio"), nullptr);
        haui_label(state, STR("Are you sure you want to update to:"), nullptr);
        haui_label(state, STR("'/home/user/kr2_upgrade_1.2.bin'"), nullptr);
        f32 half[2] = {0.5f, -1};
        haui_layout_row(state, 2, half, 0, HauiRow_Relative);
        haui_button(state, STR("Yes"), 0, nullptr);
        haui_button(state, STR("No"), 0, nullptr);

        haui_end_window(state);
        haui_end_frame(state, &input);
        reset_render();
        haui_convert(state, &group);
    }
};

void BM_HauiFrame(benchmark::State& bs) {
    Frame frame;
    for (auto _ : bs) {
        frame.run();
        benchmark::DoNotOptimize(frame.commands.vertexCount);
    }
    bs.counters["commands"] = (double)frame.state->commandListIndex;
    bs.counters["vertices"] = frame.commands.vertexCount;
}
BENCHMARK(BM_HauiFrame);

void BM_HauiFrameWithAccessTree(benchmark::State& bs) {
    Frame frame(true);
    for (auto _ : bs) {
        frame.run();
        benchmark::DoNotOptimize(frame.tree->hash);
    }
    bs.counters["nodes"] = frame.tree->nodeCount;
}
BENCHMARK(BM_HauiFrameWithAccessTree);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BenchCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    auto it = collector.nsPerIteration.find("BM_HauiFrame");
    if (it == collector.nsPerIteration.end()) {
        std::fprintf(stderr, "bench: BM_HauiFrame did not run\n");
        return 1;
    }
    // Absolute benchmark: the figure is in `ours`, no peer.
    bench_record("app_frame", it->second / 1000.0, 0.0, "(absolute)", "us");
    auto withTree = collector.nsPerIteration.find("BM_HauiFrameWithAccessTree");
    if (withTree == collector.nsPerIteration.end()) {
        std::fprintf(stderr, "bench: BM_HauiFrameWithAccessTree did not run\n");
        return 1;
    }
    bench_record("access_tree", withTree->second / 1000.0, it->second / 1000.0, "app_frame without the tree", "us");
    return 0;
}
