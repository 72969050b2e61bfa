// inflate_font: our inflate against zlib and libdeflate on the font's gzip payload, each
// decoding the same raw DEFLATE data into a buffer of the known output size.
//
// The payload is the gzip file in assets/ when there is one; otherwise a deterministic
// 12 MiB mix of text, structured binary and distance-field-like image rows (what the font
// blob holds), compressed with zlib at level 9 when the benchmark starts.
//
// The three run in alternating batches on the same data (bench_common.h).
#include <dirent.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_common.h"
#include "tarnel/src/halvo_stream.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Payload {
    std::string source;
    Bytes deflate;  // raw DEFLATE data
    size_t outputSize;
};

uint32_t next_random(uint64_t* state) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return (uint32_t)(*state >> 33);
}

Bytes make_mix(size_t size) {
    static const char* words[] = {"glyph", "advance", "kerning", "atlas", "the", "of", "and", "outline",
                                  "contour", "bearing", "width", "height", "font", "a", "to", "in"};
    uint64_t rng = 12345;
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        uint32_t kind = next_random(&rng) % 3;
        if (kind == 0) {  // text
            for (int i = 0; i < 400; ++i) {
                const char* w = words[next_random(&rng) % 16];
                out.insert(out.end(), w, w + strlen(w));
                out.push_back(next_random(&rng) % 12 ? ' ' : '\n');
            }
        } else if (kind == 1) {  // records: counters, small numbers, some noise
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t v[4] = {i * 37, next_random(&rng) % 64, 1000 + i, next_random(&rng)};
                out.insert(out.end(), (uint8_t*)v, (uint8_t*)v + 16);
            }
        } else {  // a 64 x 64 signed distance field of a random disc, 8-bit
            double cx = 16 + next_random(&rng) % 32, cy = 16 + next_random(&rng) % 32, r = 6 + next_random(&rng) % 16;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    double d = r - std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
                    double v = 128 + d * 16;
                    out.push_back((uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v));
                }
        }
    }
    out.resize(size);
    return out;
}

// A gzip member's raw DEFLATE data and its ISIZE (RFC 1952), or false.
bool split_gzip(const Bytes& gz, Payload* p) {
    if (gz.size() < 18 || gz[0] != 0x1F || gz[1] != 0x8B || gz[2] != 8) return false;
    size_t at = 10;
    uint8_t flags = gz[3];
    if (flags & 4) at += 2 + (gz[at] | (gz[at + 1] << 8));
    if (flags & 8) while (at < gz.size() && gz[at++]) {}
    if (flags & 16) while (at < gz.size() && gz[at++]) {}
    if (flags & 2) at += 2;
    if (at + 8 > gz.size()) return false;
    p->deflate.assign(gz.begin() + at, gz.end() - 8);
    const uint8_t* t = &gz[gz.size() - 4];
    p->outputSize = t[0] | (t[1] << 8) | (t[2] << 16) | ((size_t)t[3] << 24);
    return true;
}

Payload load_payload() {
    Payload p;
    std::string dir = std::string(KR2_SOURCE_DIR) + "/assets";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
                std::ifstream in(dir + "/" + name, std::ios::binary);
                Bytes gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (split_gzip(gz, &p)) {
                    p.source = "assets/" + name;
                    break;
                }
            }
        }
        closedir(d);
    }
    if (p.source.empty()) {
        Bytes mix = make_mix(12u << 20);
        z_stream s = {};
        deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        p.deflate.resize(deflateBound(&s, mix.size()));
        s.next_in = mix.data();
        s.avail_in = (uInt)mix.size();
        s.next_out = p.deflate.data();
        s.avail_out = (uInt)p.deflate.size();
        deflate(&s, Z_FINISH);
        p.deflate.resize(s.total_out);
        deflateEnd(&s);
        p.outputSize = mix.size();
        p.source = "generated 12 MiB mix";
    }
    std::printf("inflate_font payload: %s, %zu -> %zu bytes\n", p.source.c_str(), p.deflate.size(), p.outputSize);
    return p;
}

const Payload& payload() {
    static Payload p = load_payload();
    return p;
}

// Each side decodes into its own buffer of the output size, n times.
void inflate_ours(Bytes* out, MemoryArena* arena, uint64_t n) {
    const Payload& p = payload();
    for (uint64_t i = 0; i < n; ++i) {
        InflateInput input = make_inflate_input(nullptr, make_string((u32)p.deflate.size(), p.deflate.data()));
        Buffer buffer = make_buffer((u32)out->size(), out->data());
        if (!inflate(arena, &input, &buffer) || buffer.size != p.outputSize) std::abort();
        benchmark::DoNotOptimize(out->data());
    }
}

void inflate_zlib(Bytes* out, uint64_t n) {
    const Payload& p = payload();
    for (uint64_t i = 0; i < n; ++i) {
        z_stream s = {};
        inflateInit2(&s, -15);
        s.next_in = (Bytef*)p.deflate.data();
        s.avail_in = (uInt)p.deflate.size();
        s.next_out = out->data();
        s.avail_out = (uInt)out->size();
        if (inflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
        inflateEnd(&s);
        benchmark::DoNotOptimize(out->data());
    }
}

void inflate_libdeflate(Bytes* out, uint64_t n) {
    const Payload& p = payload();
    for (uint64_t i = 0; i < n; ++i) {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        size_t actual = 0;
        if (libdeflate_deflate_decompress(d, p.deflate.data(), p.deflate.size(), out->data(), out->size(), &actual) !=
                LIBDEFLATE_SUCCESS ||
            actual != p.outputSize)
            std::abort();
        libdeflate_free_decompressor(d);
        benchmark::DoNotOptimize(out->data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The same bytes out of all three, checked once before timing.
    const Payload& p = payload();
    Bytes a(p.outputSize), b(p.outputSize);
    MemoryArena arena = {};
    InflateInput input = make_inflate_input(nullptr, make_string((u32)p.deflate.size(), p.deflate.data()));
    Buffer buffer = make_buffer((u32)a.size(), a.data());
    size_t actual = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    bool same = inflate(&arena, &input, &buffer) &&
                libdeflate_deflate_decompress(d, p.deflate.data(), p.deflate.size(), b.data(), b.size(), &actual) ==
                    LIBDEFLATE_SUCCESS &&
                a == b;
    libdeflate_free_decompressor(d);
    arena_free(&arena);
    if (!same) {
        std::fprintf(stderr, "inflate_font: our output differs from libdeflate's\n");
        return 1;
    }
    bench_pin_to_one_core();
    BenchPairedOptions options = bench_paired_options(argc, argv);
    options.batchSeconds = std::max(options.batchSeconds, 0.008);  // a few decodes per batch
    Bytes ours(p.outputSize), zlibOut(p.outputSize), libdeflateOut(p.outputSize);
    MemoryArena tables = {};
    arena_push_size(&tables, 64);  // the arena already has a block, as the font loader's does
    bench_paired("inflate_font",
                 {{"ours", [&](uint64_t n) { inflate_ours(&ours, &tables, n); }},
                  {"zlib", [&](uint64_t n) { inflate_zlib(&zlibOut, n); }},
                  {"libdeflate", [&](uint64_t n) { inflate_libdeflate(&libdeflateOut, n); }}},
                 "ms", options);
    arena_free(&tables);
    return 0;
}
