// png_icons: decoding the five window icons (assets/icons) with our decoder against libpng and
// stb_image, all to 8-bit RGBA in memory, in alternating batches (bench_common.h).
#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "bench_common.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"

namespace {

// Benchmarks PNG decoding of five icon files: icons() reads each file into memory once, then the
// arena-based png_decode, libpng through a memory read callback, and stb_image each decode all
// five. main first checks that png_decode's pixels match libpng's for every icon, and only then
// times the three in paired batches. The arena decoder reuses one arena across batches and
// releases each pass's allocations through a temporary scope.
typedef std::vector<uint8_t> Bytes;

// The function-local static is built on the first call, so later calls, including those inside
// timed loops, reuse the bytes without touching the disk; a file that cannot be opened yields an
// empty entry.
const std::vector<Bytes>& icons() {
    static std::vector<Bytes> files = [] {
        std::vector<Bytes> out;
        for (int side : {16, 32, 64, 128, 256}) {
            std::string path = std::string(KR2_SOURCE_DIR) + "/assets/icons/kr2-corvane-" + std::to_string(side) + ".png";
            std::ifstream in(path, std::ios::binary);
            out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return out;
    }();
    return files;
}

struct MemoryReader {
    const Bytes* file;
    size_t at;
};

// libpng calls this for each read. It copies from the file's bytes at the cursor and advances the
// cursor. A read past the end goes to png_error, which does not return but jumps to the setjmp in
// libpng_decode.
void read_from_memory(png_structp png, png_bytep data, png_size_t size) {
    MemoryReader* r = (MemoryReader*)png_get_io_ptr(png);
    if (r->at + size > r->file->size()) png_error(png, "read past the end");
    memcpy(data, r->file->data() + r->at, size);
    r->at += size;
}

// libpng's own reading loop for an 8-bit RGBA file into one pixel block.
bool libpng_decode(const Bytes& file, std::vector<uint8_t>* pixels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemoryReader reader = {&file, 0};
    // This must run before any libpng call that can fail. An error jumps back here, frees both
    // structs and returns false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_from_memory);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // The buffer is sized for 8-bit RGBA because no transforms are requested; for example, a 32 x
    // 32 icon needs 32 * 32 * 4 = 4096 bytes, with one row pointer every 128 bytes.
    pixels->resize((size_t)w * h * 4);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels->data() + (size_t)y * w * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// n decodes of the five icons each.
void png_ours(MemoryArena* arena, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        // Once all five icons are decoded, the temporary scope returns the arena to its state
        // before the pass, so batches do not pile up pixel memory.
        TemporaryMemory temp = arena_begin_temporary(arena);
        for (const Bytes& file : icons()) {
            PngImage image;
            if (!png_decode(arena, file.data(), file.size(), &image)) std::abort();
            benchmark::DoNotOptimize(image.pixels);
        }
        arena_end_temporary(temp);
    }
}

void png_libpng(std::vector<uint8_t>* pixels, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        for (const Bytes& file : icons()) {
            if (!libpng_decode(file, pixels)) std::abort();
            benchmark::DoNotOptimize(pixels->data());
        }
    }
}

void png_stb_image(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        for (const Bytes& file : icons()) {
            int w, h, c;
            // The final 4 asks stb_image for four channels whatever the file holds. Each result is
            // a separate allocation that is freed right after use.
            stbi_uc* pixels = stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &c, 4);
            if (!pixels) std::abort();
            benchmark::DoNotOptimize(pixels);
            stbi_image_free(pixels);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The decoder logs its failures; a logger must exist, and the pixels must agree with libpng's.
    g_log = create_logger();
    g_logSystemId = log_find_or_add_group(g_log, STR("SYSTEM"), 0, 0xFFFFFFFFu);
    MemoryArena arena = {};
    for (const Bytes& file : icons()) {
        PngImage image;
        std::vector<uint8_t> reference;
        // memcmp runs over reference.size() bytes, so the match also needs our image to have the
        // same width and height as libpng's.
        if (!png_decode(&arena, file.data(), file.size(), &image) || !libpng_decode(file, &reference) ||
            memcmp(image.pixels, reference.data(), reference.size()) != 0) {
            log_flush(g_log, true);
            std::fprintf(stderr, "png_icons: our pixels differ from libpng's\n");
            return 1;
        }
    }
    arena_free(&arena);
    bench_pin_to_one_core();
    BenchPairedOptions options = bench_paired_options(argc, argv);
    MemoryArena decodeArena = {};
    // One small push before timing gives the arena a block, so the first timed pass does not pay
    // for the first allocation.
    arena_push_size(&decodeArena, 64);
    std::vector<uint8_t> pixels;
    bench_paired("png_icons",
                 {{"ours", [&](uint64_t n) { png_ours(&decodeArena, n); }},
                  {"libpng", [&](uint64_t n) { png_libpng(&pixels, n); }},
                  {"stb_image", [&](uint64_t n) { png_stb_image(n); }}},
                 "us", options);
    arena_free(&decodeArena);
    return 0;
}
