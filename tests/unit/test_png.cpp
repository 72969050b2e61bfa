// PNG decoder and CRC engine: pixels against libpng for every filter and split image data,
// the refused formats, damaged chunks and headers, row filters, and the window icons.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"

namespace {

typedef std::vector<u8> Bytes;

// ---------------------------------------------------------------- helpers

std::string g_logged;
void capture(String, String text) { g_logged.append((const char*)text.data, text.size); }

struct PngSpec {
    u32 width;
    u32 height;
    int colourType = PNG_COLOR_TYPE_RGBA;
    int bitDepth = 8;
    int interlace = PNG_INTERLACE_NONE;
    int filters = PNG_ALL_FILTERS;
    size_t idatSize = 8192;  // libpng's compression buffer: the size of each IDAT chunk
};

u32 bytes_per_pixel(const PngSpec& s) {
    u32 channels = s.colourType == PNG_COLOR_TYPE_RGBA ? 4 : s.colourType == PNG_COLOR_TYPE_RGB ? 3
                 : s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    return channels * (s.bitDepth == 16 ? 2 : 1);
}

void write_to_vector(png_structp png, png_bytep data, png_size_t size) {
    Bytes* out = (Bytes*)png_get_io_ptr(png);
    out->insert(out->end(), data, data + size);
}
void flush_nothing(png_structp) {}

// Encodes raw pixels (in the test case's own layout) with libpng.
Bytes write_png(const PngSpec& s, const Bytes& pixels) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the test image";
        return {};
    }
    png_set_write_fn(png, &out, write_to_vector, flush_nothing);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colourType, s.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    if (s.colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
    png_set_filter(png, 0, s.filters);
    png_set_compression_buffer_size(png, s.idatSize);
    png_write_info(png, info);
    std::vector<png_bytep> rows(s.height);
    size_t stride = (size_t)s.width * bytes_per_pixel(s);
    for (u32 y = 0; y < s.height; ++y) rows[y] = (png_bytep)pixels.data() + y * stride;
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// libpng's reading of an 8-bit RGBA file.
Bytes libpng_rgba(const Bytes& file) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    return pixels;
}

// Pixels with smooth areas, edges, noise and few distinct values (which makes Paeth ties common).
Bytes test_pixels(u32 width, u32 height, u32 bytesPerPixel, u32 seed) {
    Bytes p((size_t)width * height * bytesPerPixel);
    u32 x = seed;
    for (size_t i = 0; i < p.size(); ++i) {
        x = x * 1103515245u + 12345u;
        size_t pixel = i / bytesPerPixel;
        u32 px = (u32)(pixel % width), py = (u32)(pixel / width);
        switch ((px / 7 + py / 5) % 4) {
            case 0: p[i] = (u8)(px * 3 + py * 5 + i % bytesPerPixel * 40); break;
            case 1: p[i] = (u8)((x >> 16) % 3); break;
            case 2: p[i] = (u8)(x >> 16); break;
            default: p[i] = (u8)(((px ^ py) & 1) ? 255 : 0); break;
        }
    }
    return p;
}

u32 crc32_of(const Bytes& b) { return (u32)crc32(0, b.data(), (uInt)b.size()); }

Bytes chunk(const char* type, const Bytes& data) {
    Bytes c = {(u8)(data.size() >> 24), (u8)(data.size() >> 16), (u8)(data.size() >> 8), (u8)data.size()};
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    u32 crc = crc32_of(body);
    c.insert(c.end(), body.begin(), body.end());
    for (int s = 24; s >= 0; s -= 8) c.push_back((u8)(crc >> s));
    return c;
}

Bytes ihdr(u32 w, u32 h, u8 depth = 8, u8 colour = 6, u8 interlace = 0) {
    return chunk("IHDR", {(u8)(w >> 24), (u8)(w >> 16), (u8)(w >> 8), (u8)w, (u8)(h >> 24), (u8)(h >> 16), (u8)(h >> 8),
                          (u8)h, depth, colour, 0, 0, interlace});
}

// A file put together by hand: signature, then the chunks as given.
Bytes assemble(const std::vector<Bytes>& chunks) {
    Bytes f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Bytes& c : chunks) f.insert(f.end(), c.begin(), c.end());
    return f;
}

// RGBA rows behind filter byte 0: the image data before compression.
Bytes unfiltered_rows(const Bytes& pixels, u32 width, u32 height) {
    Bytes raw;
    for (u32 y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + (size_t)y * width * 4, pixels.begin() + (size_t)(y + 1) * width * 4);
    }
    return raw;
}

Bytes zlib_pack(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), raw.size(), 9), Z_OK);
    out.resize(size);
    return out;
}

struct PngTest : ::testing::Test {
    Logger* saved = nullptr;
    MemoryArena arena = {};
    void SetUp() override {
        saved = g_log;
        g_log = create_logger();
        g_logSystemId = log_add_group(g_log, STR("SYSTEM"), 4, 0xFFFFFFFF);
        log_set_writer(g_log, capture);
        g_logged.clear();
    }
    void TearDown() override {
        arena_free(&arena);
        g_log = saved;
    }
    std::string logged() {
        log_flush(g_log, true);
        std::string out = g_logged;
        g_logged.clear();
        return out;
    }
    // Decodes; on success returns the pixels, else an empty vector.
    Bytes decode(const Bytes& file, PngImage* image = nullptr) {
        PngImage local;
        PngImage* img = image ? image : &local;
        if (!png_decode(&arena, file.data(), file.size(), img)) {
            EXPECT_EQ(img->pixels, nullptr);
            return {};
        }
        return Bytes(img->pixels, img->pixels + (size_t)img->width * img->height * 4);
    }
};

bool mentions(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

u32 count_chunks(const Bytes& file, const char* type) {
    u32 count = 0;
    for (size_t at = 8; at + 8 <= file.size();) {
        u32 len = (file[at] << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (memcmp(&file[at + 4], type, 4) == 0) ++count;
        at += 12 + (size_t)len;
    }
    return count;
}

// ---------------------------------------------------------------- CRC

TEST(Crc, CheckValuesOfCommonConfigurations) {
    auto reflect = [](u32 v) {
        u32 r = 0;
        for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
        return r;
    };
    struct Case {
        const char* name;
        u32 flags, initial, polynomial, finalXor, expected;
    } cases[] = {
        {"CRC-32", 3, 0xFFFFFFFF, 0x04C11DB7, 0xFFFFFFFF, 0xCBF43926},
        {"CRC-32/BZIP2", 0, 0xFFFFFFFF, 0x04C11DB7, 0xFFFFFFFF, 0xFC891918},
        {"CRC-32/MPEG-2", 0, 0xFFFFFFFF, 0x04C11DB7, 0, 0x0376E6E7},
        {"CRC-32/JAMCRC", 3, 0xFFFFFFFF, 0x04C11DB7, 0, 0x340BC6D9},
        {"CRC-32C", 3, 0xFFFFFFFF, 0x1EDC6F41, 0xFFFFFFFF, 0xE3069283},
        // Output reflection differing from input reflection turns the register around.
        {"reflect in only", 1, 0xFFFFFFFF, 0x04C11DB7, 0xFFFFFFFF, reflect(0xCBF43926 ^ 0xFFFFFFFF) ^ 0xFFFFFFFF},
        {"reflect out only", 2, 0xFFFFFFFF, 0x04C11DB7, 0xFFFFFFFF, reflect(0xFC891918 ^ 0xFFFFFFFF) ^ 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        CrcState state = {};
        state.flags = c.flags;
        state.initial = c.initial;
        state.polynomial = c.polynomial;
        state.finalXor = c.finalXor;
        EXPECT_EQ(crc_compute(&state, "123456789", 9), c.expected) << c.name;
        EXPECT_EQ(crc_compute(&state, "123456789", 9), c.expected) << c.name << " with the table already built";
    }
}

TEST(Crc, StandardStateMatchesZlib) {
    CrcState state = make_crc32_state();
    Bytes data = test_pixels(300, 7, 3, 1);
    EXPECT_EQ(crc_compute(&state, data.data(), data.size()), crc32_of(data));
    EXPECT_EQ(crc_compute(&state, "", 0), 0u);
}

// Eight bytes a step with a byte-wise tail: every length and start alignment around the step.
TEST(Crc, EveryLengthAndAlignmentMatchesZlib) {
    CrcState state = make_crc32_state();
    Bytes data = test_pixels(1000, 9, 3, 5);
    for (u32 start = 0; start < 8; ++start) {
        for (u32 length = 0; length < 80; ++length) {
            Bytes piece(data.begin() + start, data.begin() + start + length);
            ASSERT_EQ(crc_compute(&state, data.data() + start, length), crc32_of(piece)) << start << " " << length;
        }
    }
    EXPECT_EQ(crc_compute(&state, data.data() + 3, data.size() - 3), crc32_of(Bytes(data.begin() + 3, data.end())));
}

// Long runs are folded 64 and 16 bytes at a time where the processor can: every length
// around the thresholds (256 bytes, whole 64- and 16-byte blocks, the byte-wise tail) and a
// start at every alignment, then a large buffer.
TEST(Crc, LongRunsMatchZlib) {
    CrcState state = make_crc32_state();
    Bytes data = test_pixels(2000, 9, 3, 5);
    for (u32 start = 0; start < 16; start += 3) {
        for (u32 length = 240; length < 420; ++length) {
            Bytes piece(data.begin() + start, data.begin() + start + length);
            ASSERT_EQ(crc_compute(&state, data.data() + start, length), crc32_of(piece)) << start << " " << length;
        }
    }
    Bytes big(5u << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (u8)((i * 2654435761u) >> 13);
    EXPECT_EQ(crc_compute(&state, big.data(), big.size()), crc32_of(big));
}

// Bit by bit, for any reflected CRC: the reference for polynomials zlib does not offer.
u32 reflected_crc_bitwise(u32 polynomial, u32 initial, u32 finalXor, const Bytes& data) {
    u32 poly = 0;
    for (u32 i = 0; i < 32; ++i) poly |= ((polynomial >> i) & 1u) << (31 - i);
    u32 crc = initial;
    for (u8 byte : data) {
        crc ^= byte;
        for (u32 k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
    }
    return crc ^ finalXor;
}

// Only the standard polynomial has folding constants; another one takes the tables all the way.
TEST(Crc, LongRunsOfAnotherPolynomial) {
    CrcState state = {};
    state.flags = CrcFlag_ReflectInput | CrcFlag_ReflectOutput;
    state.initial = 0xFFFFFFFF;
    state.polynomial = 0x1EDC6F41;  // CRC-32C
    state.finalXor = 0xFFFFFFFF;
    Bytes data = test_pixels(1000, 9, 3, 5);
    EXPECT_EQ(crc_compute(&state, data.data(), data.size()),
              reflected_crc_bitwise(0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, data));
}

// ---------------------------------------------------------------- pixels against libpng

TEST_F(PngTest, EveryFilterAndSizeMatchesLibpng) {
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                           PNG_ALL_FILTERS};
    struct Size {
        u32 w, h;
    } sizes[] = {{1, 1}, {2, 3}, {17, 5}, {64, 64}, {257, 9}};
    for (int filter : filters) {
        for (Size size : sizes) {
            PngSpec spec{size.w, size.h};
            spec.filters = filter;
            Bytes file = write_png(spec, test_pixels(size.w, size.h, 4, size.w * 31 + filter));
            PngImage image;
            Bytes ours = decode(file, &image);
            ASSERT_FALSE(ours.empty()) << logged();
            EXPECT_EQ(image.width, size.w);
            EXPECT_EQ(image.height, size.h);
            EXPECT_TRUE(ours == libpng_rgba(file)) << "filter " << filter << " size " << size.w << "x" << size.h;
        }
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(PngTest, ImageDataSplitOverManyChunks) {
    Bytes pixels = test_pixels(40, 30, 4, 9);
    for (size_t idat : {6u, 7u, 64u, 1000u, 100000u}) {  // libpng refuses sizes below 6
        PngSpec spec{40, 30};
        spec.idatSize = idat;
        Bytes file = write_png(spec, pixels);
        if (idat <= 64) {
            EXPECT_GT(count_chunks(file, "IDAT"), 10u) << idat;
        }
        Bytes ours = decode(file);
        ASSERT_FALSE(ours.empty()) << "IDAT size " << idat << ": " << logged();
        EXPECT_TRUE(ours == pixels) << "IDAT size " << idat;
    }
}

TEST_F(PngTest, OneByteImageDataChunksAndEmptyOnes) {
    // Every byte of the zlib stream, its two-byte header included, in a chunk of its own,
    // with empty chunks in between.
    Bytes pixels = test_pixels(6, 4, 4, 5);
    Bytes raw = unfiltered_rows(pixels, 6, 4);
    std::vector<Bytes> chunks = {ihdr(6, 4)};
    for (u8 b : zlib_pack(raw)) {
        chunks.push_back(chunk("IDAT", {b}));
        chunks.push_back(chunk("IDAT", {}));
    }
    chunks.push_back(chunk("IEND", {}));
    EXPECT_TRUE(decode(assemble(chunks)) == pixels) << logged();
}

TEST_F(PngTest, OnePixelPaethUsesZeroPredictor) {
    Bytes file = assemble({ihdr(1, 1), chunk("IDAT", zlib_pack({4, 10, 20, 30, 40})), chunk("IEND", {})});
    EXPECT_EQ(decode(file), (Bytes{10, 20, 30, 40}));
}

TEST_F(PngTest, PaethTiesGoLeftThenUp) {
    // The second pixel of the second row, from left a, up b and upper-left c.
    struct Case {
        u8 a, b, c, expected;
    } cases[] = {
        {20, 10, 10, 20},  // nearest: left
        {10, 20, 10, 20},  // nearest: up
        {10, 30, 20, 20},  // nearest: upper-left
        {10, 25, 20, 10},  // left and upper-left tie: left
        {25, 10, 20, 10},  // up and upper-left tie: up
    };
    for (const Case& c : cases) {
        // Row 0 (filter none): c, b. Row 1 (Paeth): the first pixel's predictor is up (c), so
        // storing a - c gives a; the second stores 0 and so shows the predictor itself.
        Bytes raw = {0, c.c, c.c, c.c, c.c, c.b, c.b, c.b, c.b, 4};
        for (int i = 0; i < 4; ++i) raw.push_back((u8)(c.a - c.c));
        for (int i = 0; i < 4; ++i) raw.push_back(0);
        Bytes file = assemble({ihdr(2, 2), chunk("IDAT", zlib_pack(raw)), chunk("IEND", {})});
        Bytes pixels = decode(file);
        ASSERT_EQ(pixels.size(), 16u);
        EXPECT_EQ(pixels[8], c.a);
        EXPECT_EQ(pixels[12], c.expected) << (int)c.a << " " << (int)c.b << " " << (int)c.c;
    }
}

// ---------------------------------------------------------------- refused files

TEST_F(PngTest, OtherFormatsAreUnsupported) {
    struct Case {
        const char* name;
        PngSpec spec;
    } cases[] = {
        {"grey", {8, 8, PNG_COLOR_TYPE_GRAY}},
        {"grey + alpha", {8, 8, PNG_COLOR_TYPE_GRAY_ALPHA}},
        {"paletted", {8, 8, PNG_COLOR_TYPE_PALETTE}},
        {"RGB", {8, 8, PNG_COLOR_TYPE_RGB}},
        {"16-bit RGBA", {8, 8, PNG_COLOR_TYPE_RGBA, 16}},
        {"interlaced RGBA", {8, 8, PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_ADAM7}},
    };
    for (const Case& c : cases) {
        Bytes pixels = test_pixels(8, 8, bytes_per_pixel(c.spec), 3);
        if (c.spec.colourType == PNG_COLOR_TYPE_PALETTE)
            for (u8& p : pixels) p &= 3;
        EXPECT_TRUE(decode(write_png(c.spec, pixels)).empty()) << c.name;
        std::string log = logged();
        EXPECT_TRUE(mentions(log, "Unsupported PNG file")) << c.name << ": " << log;
        EXPECT_TRUE(mentions(log, "--ERROR---::[SYSTEM]")) << log;
    }
}

TEST_F(PngTest, DimensionsOutsideTheLimitsAreUnsupported) {
    // Sizes whose byte counts overflow 32 bits, or merely absurd ones, never reach the arena.
    struct Case {
        u32 w, h;
    } cases[] = {{0, 4}, {4, 0}, {16385, 1}, {1, 16385}, {0x40000000, 4}, {0x40000001, 0x40000001}, {0xFFFFFFFF, 1}};
    for (const Case& c : cases) {
        Bytes file = assemble({ihdr(c.w, c.h), chunk("IDAT", zlib_pack({0, 1, 2, 3, 4})), chunk("IEND", {})});
        EXPECT_TRUE(decode(file).empty());
        EXPECT_TRUE(mentions(logged(), "Unsupported PNG file")) << c.w << "x" << c.h;
        EXPECT_EQ(arena.currentBlock, nullptr) << "nothing allocated for a refused file";
    }
    // The largest accepted side still decodes (one row).
    Bytes row(1 + 16384 * 4, 0);
    Bytes file = assemble({ihdr(16384, 1), chunk("IDAT", zlib_pack(row)), chunk("IEND", {})});
    EXPECT_EQ(decode(file).size(), 16384u * 4);
}

TEST_F(PngTest, BrokenFilesLogTheirReason) {
    Bytes good = write_png({3, 2}, test_pixels(3, 2, 4, 1));
    Bytes raw = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes packed = zlib_pack(raw);
    auto with_zlib_header = [&](u8 cmf, u8 flg) {
        Bytes z = packed;
        z[0] = cmf;
        z[1] = flg;
        return assemble({ihdr(3, 2), chunk("IDAT", z), chunk("IEND", {})});
    };
    Bytes badFilter = raw;
    badFilter[13] = 5;
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"empty", {}, "PNG file header invalid!"},
        {"signature", Bytes(good.begin() + 1, good.end()), "PNG file header invalid!"},
        {"no header", assemble({chunk("IDAT", packed), chunk("IEND", {})}), "Unsupported PNG file"},
        {"short header", assemble({chunk("IHDR", {0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0}), chunk("IDAT", packed)}),
         "Unsupported PNG file"},
        {"method 7", with_zlib_header(0x77, 0x09), "Unsupported PNG compression method"},
        {"check bits", with_zlib_header(0x78, 0x9D), "Unsupported PNG compression method"},
        {"preset dictionary", with_zlib_header(0x78, 0xBB), "Unsupported PNG compression method"},
        {"no image data", assemble({ihdr(3, 2), chunk("IEND", {})}), "Unsupported PNG compression method"},
        {"ends inside the zlib header", assemble({ihdr(3, 2), chunk("IDAT", {0x78})}),
         "Unsupported PNG compression method"},
        {"reserved block type", assemble({ihdr(3, 2), chunk("IDAT", {0x78, 0x9C, 0x07})}),
         "Could not decompress PNG image"},
        {"unknown filter", assemble({ihdr(3, 2), chunk("IDAT", zlib_pack(badFilter)), chunk("IEND", {})}),
         "Unrecognized PNG row filter 5."},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(decode(c.file).empty()) << c.name;
        std::string log = logged();
        EXPECT_TRUE(mentions(log, c.message)) << c.name << ": " << log;
    }
}

TEST_F(PngTest, CorruptAncillaryChunkIsSkipped) {
    Bytes pixels = test_pixels(5, 4, 4, 2);
    Bytes image = write_png({5, 4}, pixels);
    // Put a tEXt chunk behind IHDR (8 + 25 bytes) and flip one byte of its text.
    Bytes text = chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
    u32 storedCrc = crc32_of(Bytes(text.begin() + 4, text.end() - 4));
    text[12] ^= 0x20;
    u32 computed = crc32_of(Bytes(text.begin() + 4, text.end() - 4));
    Bytes file(image.begin(), image.begin() + 33);
    file.insert(file.end(), text.begin(), text.end());
    file.insert(file.end(), image.begin() + 33, image.end());
    EXPECT_TRUE(decode(file) == pixels);
    char expected[64];
    snprintf(expected, sizeof(expected), "PNG CRC mismatch, %08X vs calc %08X", storedCrc, computed);
    EXPECT_TRUE(mentions(logged(), expected)) << expected;
}

TEST_F(PngTest, CorruptImageDataChunkIsSkipped) {
    PngSpec spec{16, 16};
    spec.idatSize = 40;
    Bytes file = write_png(spec, test_pixels(16, 16, 4, 4));
    // Damage the second IDAT chunk's data: it is left out, so the stream no longer decodes.
    size_t at = 8, seen = 0;
    while (at + 8 <= file.size()) {
        u32 len = (file[at] << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (memcmp(&file[at + 4], "IDAT", 4) == 0 && ++seen == 2) {
            file[at + 8 + len / 2] ^= 0x55;
            break;
        }
        at += 12 + len;
    }
    ASSERT_EQ(seen, 2u);
    EXPECT_TRUE(decode(file).empty());
    std::string log = logged();
    EXPECT_TRUE(mentions(log, "PNG CRC mismatch")) << log;
    EXPECT_TRUE(mentions(log, "Could not decompress PNG image")) << log;
}

TEST_F(PngTest, TruncatedFilesAreRefusedOrDecodeCompletely) {
    // Many small image data chunks, so cuts fall before, inside and after the end of the
    // stream. A cut file is either refused with a reason or (when only the checksum or the
    // end chunk went) gives exactly the full image; never a partly empty one.
    PngSpec spec{9, 9};
    spec.idatSize = 24;
    Bytes file = write_png(spec, test_pixels(9, 9, 4, 8));
    Bytes full = libpng_rgba(file);
    ASSERT_FALSE(full.empty());
    size_t refused = 0, accepted = 0;
    for (size_t size = 0; size <= file.size(); ++size) {
        // An exact-size heap copy lets ASan catch any read past the end.
        u8* copy = (u8*)malloc(size ? size : 1);
        if (size) memcpy(copy, file.data(), size);
        PngImage image;
        bool ok = png_decode(&arena, copy, size, &image);
        std::string log = logged();
        if (ok) {
            ++accepted;
            ASSERT_EQ(image.width, 9u);
            ASSERT_EQ(image.height, 9u);
            EXPECT_TRUE(Bytes(image.pixels, image.pixels + full.size()) == full) << "cut at " << size;
        } else {
            ++refused;
            EXPECT_EQ(image.pixels, nullptr) << "cut at " << size;
            EXPECT_FALSE(log.empty()) << "cut at " << size;
        }
        free(copy);
        arena_clear(&arena);
    }
    EXPECT_GT(refused, file.size() / 2);
    EXPECT_GE(accepted, 1u);
}

TEST_F(PngTest, ImageDataThatEndsBeforeTheLastRowIsRefused) {
    // A well-formed zlib stream that holds fewer bytes than height x (1 + 4 x width): the
    // rows it does not reach must not come out as transparent pixels.
    Bytes pixels = test_pixels(5, 6, 4, 3);
    Bytes raw = unfiltered_rows(pixels, 5, 6);
    for (size_t keep : {raw.size() - 1, raw.size() - 21, (size_t)1}) {
        Bytes part(raw.begin(), raw.begin() + keep);
        Bytes file = assemble({ihdr(5, 6), chunk("IDAT", zlib_pack(part)), chunk("IEND", {})});
        EXPECT_TRUE(decode(file).empty()) << keep;
        EXPECT_TRUE(mentions(logged(), "Could not decompress PNG image")) << keep;
    }
    Bytes whole = assemble({ihdr(5, 6), chunk("IDAT", zlib_pack(raw)), chunk("IEND", {})});
    EXPECT_TRUE(decode(whole) == pixels);
    EXPECT_EQ(logged(), "");
}

// ---------------------------------------------------------------- the window icons

TEST_F(PngTest, WindowIconsDecodeLikeLibpng) {
    for (u32 side : {16u, 32u, 64u, 128u, 256u}) {
        std::string path = std::string(KR2_SOURCE_DIR) + "/assets/icons/kr2-corvane-" + std::to_string(side) + ".png";
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good()) << path;
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        PngImage image;
        Bytes ours = decode(file, &image);
        ASSERT_FALSE(ours.empty()) << path << ": " << logged();
        EXPECT_EQ(image.width, side);
        EXPECT_EQ(image.height, side);
        EXPECT_TRUE(ours == libpng_rgba(file)) << path;
    }
    EXPECT_EQ(logged(), "");
}

}  // namespace
