// Inflate: byte-exact against zlib's raw deflate output over levels, strategies and inputs,
// chained input, hand-made streams for every recorded problem, and the bit reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_stream.h"

namespace {

typedef std::vector<u8> Bytes;

// ---------------------------------------------------------------- helpers

struct Rng {
    u64 state;
    u32 next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (u32)(state >> 33);
    }
};

Bytes make_text(size_t size, u64 seed) {
    static const char* words[] = {"the",    "device", "firmware", "update", "block", "status", "of",
                                  "and",    "a",      "USB",      "audio",  "KR2",   "image",  "download",
                                  "signal", "frame",  "window",   "to",     "is",    "with"};
    Rng rng{seed};
    Bytes out;
    while (out.size() < size) {
        const char* w = words[rng.next() % ARRAY_COUNT(words)];
        out.insert(out.end(), w, w + strlen(w));
        u32 r = rng.next() % 16;
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : ' ');
    }
    out.resize(size);
    return out;
}

// Structured binary: counters, small records with repeats, runs and a little noise.
Bytes make_binary(size_t size, u64 seed) {
    Rng rng{seed};
    Bytes out;
    u32 counter = 0;
    while (out.size() < size) {
        switch (rng.next() % 4) {
            case 0:
                for (int i = 0; i < 16; ++i, ++counter)
                    for (int b = 0; b < 4; ++b) out.push_back((u8)(counter >> (8 * b)));
                break;
            case 1: out.insert(out.end(), 5 + rng.next() % 300, (u8)rng.next()); break;
            case 2:
                if (out.size() > 64) {
                    size_t from = out.size() - 1 - rng.next() % (out.size() < 40000 ? out.size() - 1 : 40000);
                    size_t n = 3 + rng.next() % 200;
                    for (size_t i = 0; i < n; ++i) out.push_back(out[from + i]);
                }
                break;
            default:
                for (int i = 0; i < 24; ++i) out.push_back((u8)rng.next());
        }
    }
    out.resize(size);
    return out;
}

Bytes make_random(size_t size, u64 seed) {
    Rng rng{seed};
    Bytes out(size);
    for (u8& b : out) b = (u8)rng.next();
    return out;
}

Bytes deflate_raw(const Bytes& in, int level, int strategy) {
    z_stream s = {};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&s, in.size()) + 16);
    s.next_in = (Bytef*)in.data();
    s.avail_in = (uInt)in.size();
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

struct Decoded {
    i32 ok;
    Bytes bytes;
    std::vector<std::string> errors;
    u32 exhausted;
};

struct InflateTest : ::testing::Test {
    MemoryArena tableArena = {};
    MemoryArena errorArena = {};
    void TearDown() override {
        arena_free(&tableArena);
        arena_free(&errorArena);
    }

    // Decodes the pieces as one chained input into a buffer of outSize bytes. Each piece is
    // copied into a heap block of exactly its size, so AddressSanitizer sees a read past it.
    Decoded decode(const std::vector<Bytes>& pieces, size_t outSize) {
        std::vector<std::unique_ptr<u8[]>> copies;
        for (const Bytes& piece : pieces) {
            copies.emplace_back(new u8[piece.size()]);
            if (!piece.empty()) memcpy(copies.back().get(), piece.data(), piece.size());
        }
        ErrorList errors = {&errorArena, nullptr, nullptr};
        InflateInput input =
            make_inflate_input(&errors, pieces.empty() ? String{} : make_string((u32)pieces[0].size(), copies[0].get()));
        std::vector<StreamChunk> links(pieces.size());
        for (size_t i = 1; i < pieces.size(); ++i) {
            links[i].contents = make_buffer((u32)pieces[i].size(), copies[i].get());
            inflate_input_append(&input, &links[i]);
        }
        Bytes out(outSize + 1, 0xEE);  // one guard byte behind the buffer
        Buffer buffer = make_buffer((u32)outSize, out.data());
        Decoded d;
        d.ok = inflate(&tableArena, &input, &buffer);
        EXPECT_EQ(out[outSize], 0xEE) << "wrote past the output buffer";
        d.bytes.assign(out.begin(), out.begin() + buffer.size);
        if (!d.ok) {
            EXPECT_EQ(buffer.size, 0u);
        }
        for (ErrorEntry* e = errors.first; e; e = e->next) d.errors.emplace_back((const char*)e->message.data, e->message.size);
        d.exhausted = input.exhausted;
        return d;
    }
    Decoded decode(const Bytes& data, size_t outSize) { return decode(std::vector<Bytes>{data}, outSize); }
};

std::vector<Bytes> split(const Bytes& data, u32 pieces, Rng* rng) {
    std::vector<size_t> cuts{0};
    for (u32 i = 1; i < pieces; ++i) cuts.push_back(data.empty() ? 0 : rng->next() % (data.size() + 1));
    cuts.push_back(data.size());
    std::sort(cuts.begin(), cuts.end());
    std::vector<Bytes> out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) out.emplace_back(data.begin() + cuts[i], data.begin() + cuts[i + 1]);
    return out;
}

// Writes a DEFLATE bit stream: fields least significant bit first, Huffman codes most
// significant bit first, as RFC 1951 packs them.
struct BitWriter {
    Bytes bytes;
    u32 bitCount = 0;
    void bits(u32 value, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            if (bitCount % 8 == 0) bytes.push_back(0);
            bytes.back() |= (u8)(((value >> i) & 1) << (bitCount % 8));
            ++bitCount;
        }
    }
    void code(u32 code, u32 length) {
        for (u32 i = length; i-- > 0;) bits((code >> i) & 1, 1);
    }
};

// Canonical codes for the lengths (RFC 1951 3.2.2).
std::vector<u32> canonical_codes(const std::vector<u8>& lengths) {
    u32 count[16] = {}, next[16] = {};
    for (u8 l : lengths) ++count[l];
    count[0] = 0;
    u32 code = 0;
    for (int bits = 1; bits < 16; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
    std::vector<u32> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

void fixed_symbol(BitWriter* w, u32 symbol) {
    if (symbol < 144) w->code(0x30 + symbol, 8);
    else if (symbol < 256) w->code(0x190 + symbol - 144, 9);
    else if (symbol < 280) w->code(symbol - 256, 7);
    else w->code(0xC0 + symbol - 280, 8);
}

// A dynamic block header whose code-length code gives length 2 to the symbols 0, 1, 16 and 18
// (nothing else), followed by the given code-length symbols with their extra bits.
struct LengthOp {
    u32 symbol;
    u32 extra;
};
void dynamic_header(BitWriter* w, u32 final, u32 hlit, u32 hdist, const std::vector<LengthOp>& ops) {
    static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<u8> clLengths(19, 0);
    clLengths[0] = clLengths[1] = clLengths[16] = clLengths[18] = 2;
    std::vector<u32> clCodes = canonical_codes(clLengths);
    w->bits(final, 1);
    w->bits(2, 2);
    w->bits(hlit - 257, 5);
    w->bits(hdist - 1, 5);
    w->bits(19 - 4, 4);
    for (u8 s : order) w->bits(clLengths[s], 3);
    for (const LengthOp& op : ops) {
        w->code(clCodes[op.symbol], 2);
        if (op.symbol == 16) w->bits(op.extra, 2);
        if (op.symbol == 18) w->bits(op.extra, 7);
    }
}

// Code lengths 'A' = 1 and end-of-block = 1 over 257 literal/length symbols, then one distance length.
std::vector<LengthOp> two_symbol_lengths(u32 distOp) {
    return {{18, 65 - 11}, {1, 0}, {18, 127}, {18, 190 - 138 - 11}, {1, 0}, {distOp, 0}};
}

// ---------------------------------------------------------------- zlib cross-check

TEST_F(InflateTest, MatchesZlibOverLevelsStrategiesAndInputs) {
    struct Input {
        const char* name;
        Bytes data;
    };
    std::vector<Input> inputs = {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"text", make_text(150000, 1)},
        {"binary", make_binary(150000, 2)},
        {"random", make_random(40000, 3)},
    };
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    Rng rng{42};
    for (const Input& in : inputs) {
        for (int strategy : strategies) {
            for (int level = 0; level <= 9; ++level) {
                Bytes packed = deflate_raw(in.data, level, strategy);
                u32 pieces = 1 + rng.next() % 7;
                Decoded d = decode(split(packed, pieces, &rng), in.data.size() + (in.data.empty() ? 1 : 0));
                ASSERT_TRUE(d.ok) << in.name << " level " << level << " strategy " << strategy;
                ASSERT_TRUE(d.bytes == in.data) << in.name << " level " << level << " strategy " << strategy;
                ASSERT_TRUE(d.errors.empty()) << d.errors[0];
                ASSERT_EQ(d.exhausted, 0u);
            }
        }
    }
}

TEST_F(InflateTest, MatchesZlibOnLargeInputsInChains) {
    Bytes big = make_text(1500000, 7);
    Bytes bin = make_binary(1500000, 8);
    big.insert(big.end(), bin.begin(), bin.end());
    Rng rng{9};
    struct Case {
        int level, strategy;
    } cases[] = {{1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY}, {9, Z_FILTERED}, {6, Z_RLE}, {0, Z_DEFAULT_STRATEGY}};
    for (const Case& c : cases) {
        Bytes packed = deflate_raw(big, c.level, c.strategy);
        for (u32 pieces : {1u, 7u}) {
            Decoded d = decode(split(packed, pieces, &rng), big.size());
            ASSERT_TRUE(d.ok) << c.level;
            ASSERT_TRUE(d.bytes == big) << "level " << c.level << " pieces " << pieces;
        }
    }
}

TEST_F(InflateTest, SplitAtEveryBytePositionDecodesTheSame) {
    Bytes text = make_text(3000, 11);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
        Bytes packed = deflate_raw(text, 9, strategy);
        for (size_t cut = 0; cut <= packed.size(); ++cut) {
            Bytes a(packed.begin(), packed.begin() + cut), b(packed.begin() + cut, packed.end());
            Decoded d = decode(std::vector<Bytes>{a, b}, text.size());
            ASSERT_TRUE(d.ok && d.bytes == text) << "cut at " << cut;
        }
    }
}

// Raw deflate of the input with a flush after every segment of 1 to maxSegment bytes; the
// flush kind (sync, full, partial, block boundary) and the level change along the way, so the
// stream has many blocks and many places where a block ends mid-byte or on a byte boundary.
Bytes deflate_with_flushes(const Bytes& in, u32 maxSegment, Rng* rng) {
    z_stream s = {};
    EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&s, in.size()) * 2 + 16 * in.size() / (maxSegment ? maxSegment : 1) + 1024);
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    static const int flushes[] = {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK, Z_NO_FLUSH};
    size_t at = 0;
    while (at < in.size()) {
        if (rng->next() % 8 == 0) {
            int level = (int)(rng->next() % 10), strategy = rng->next() % 3 ? Z_DEFAULT_STRATEGY : Z_FIXED;
            EXPECT_EQ(deflateParams(&s, level, strategy), Z_OK);
        }
        size_t n = std::min<size_t>(in.size() - at, 1 + rng->next() % maxSegment);
        s.next_in = (Bytef*)in.data() + at;
        s.avail_in = (uInt)n;
        at += n;
        EXPECT_EQ(deflate(&s, flushes[rng->next() % ARRAY_COUNT(flushes)]), Z_OK);
        EXPECT_EQ(s.avail_in, 0u);
    }
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Each piece sits at the very end of its own readable page with an inaccessible page behind
// it, so reading even one byte past a piece faults at once, with or without a sanitizer (a
// sanitizer's shadow misses some unaligned loads that straddle a heap block's end).
struct GuardedPieces {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    u32 capacity;
    u8* base;
    explicit GuardedPieces(u32 slots) : capacity(slots) {
        base = (u8*)mmap(nullptr, page * 2 * slots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        for (u32 i = 0; i < slots; ++i) EXPECT_EQ(mprotect(base + page * (2 * i + 1), page, PROT_NONE), 0);
    }
    ~GuardedPieces() { munmap(base, page * 2 * capacity); }
    // Copies the piece into slot i and returns where it starts.
    u8* place(u32 i, const u8* data, size_t size) {
        u8* at = base + page * (2 * i + 1) - size;
        if (size) memcpy(at, data, size);
        return at;
    }
};

TEST_F(InflateTest, ChainsOfTinyPiecesFromStreamsWithManyFlushes) {
    // Pieces of 1 to 40 bytes, each followed by unreadable memory: the decoder may read a
    // piece's bytes only, and whatever it takes in at the end of one must match what the next
    // piece starts with.
    GuardedPieces guarded(4096);
    Rng rng{2024};
    for (u32 round = 0; round < 400; ++round) {
        Bytes plain = round % 3 == 0   ? make_text(1000 + rng.next() % 12000, round)
                      : round % 3 == 1 ? make_binary(1000 + rng.next() % 12000, round)
                                       : make_random(500 + rng.next() % 3000, round);
        Bytes packed = deflate_with_flushes(plain, 1 + rng.next() % 600, &rng);
        std::vector<StreamChunk> links;
        links.reserve(guarded.capacity);
        std::vector<std::pair<u8*, u32>> pieces;
        for (size_t at = 0; at < packed.size();) {
            u32 n = (u32)std::min<size_t>(packed.size() - at, 1 + rng.next() % 40);
            ASSERT_LT(pieces.size(), (size_t)guarded.capacity);
            pieces.emplace_back(guarded.place((u32)pieces.size(), packed.data() + at, n), n);
            at += n;
        }
        ErrorList errors = {&errorArena, nullptr, nullptr};
        InflateInput input = make_inflate_input(&errors, make_string(pieces[0].second, pieces[0].first));
        for (size_t i = 1; i < pieces.size(); ++i) {
            links.push_back(StreamChunk{make_buffer(pieces[i].second, pieces[i].first), nullptr});
            inflate_input_append(&input, &links.back());
        }
        Bytes out(plain.size());
        Buffer buffer = make_buffer((u32)out.size(), out.data());
        ASSERT_TRUE(inflate(&tableArena, &input, &buffer)) << "round " << round;
        ASSERT_EQ(buffer.size, plain.size()) << "round " << round;
        ASSERT_TRUE(out == plain) << "round " << round;
        ASSERT_EQ(errors.first, nullptr);
        arena_clear(&errorArena);
    }
}

// ---------------------------------------------------------------- hand-made streams

TEST_F(InflateTest, EmptyFinalStoredBlockDecodesToNothing) {
    Decoded d = decode(Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}, 16);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.bytes.empty());
    EXPECT_TRUE(d.errors.empty());
}

TEST_F(InflateTest, StoredBlocksAcrossChunksAndBitBuffer) {
    // A fixed block with one literal leaves the reader mid-byte before the stored block.
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 2);
    fixed_symbol(&w, 'x');
    fixed_symbol(&w, 256);
    w.bits(1, 1);
    w.bits(0, 2);
    w.bits(0, (8 - w.bitCount % 8) % 8);
    Bytes payload = make_random(700, 5);
    w.bits(700, 16);
    w.bits(~700u & 0xFFFF, 16);
    w.bytes.insert(w.bytes.end(), payload.begin(), payload.end());
    Bytes expected{'x'};
    expected.insert(expected.end(), payload.begin(), payload.end());
    Rng rng{3};
    for (u32 pieces = 1; pieces <= 7; ++pieces) {
        Decoded d = decode(split(w.bytes, pieces, &rng), expected.size());
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(d.bytes == expected) << pieces;
    }
}

TEST_F(InflateTest, DistanceOneRepeatsTheLastByte) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_symbol(&w, 'z');
    fixed_symbol(&w, 284);  // lengths 227..257
    w.bits(30, 5);          // 227 + 30 = 257
    w.code(0, 5);           // distance 1
    fixed_symbol(&w, 256);
    Decoded d = decode(w.bytes, 258);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, Bytes(258, 'z'));
}

// Fixed-code length symbol and extra bits for a match length, and the same for a distance.
void fixed_match(BitWriter* w, u32 length, u32 distance) {
    static const u16 base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const u8 extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const u16 dbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,   17,    25,    33,    49,    65,   97,  129,
                                  193,  257,  385,  513,  769,  1025, 1537, 2049, 3073,  4097,  6145,  8193,  12289, 16385, 24577};
    static const u8 dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    u32 s = 28;
    while (base[s] > length) --s;
    fixed_symbol(w, 257 + s);
    w->bits(length - base[s], extra[s]);
    u32 ds = 29;
    while (dbase[ds] > distance) --ds;
    w->code(ds, 5);
    w->bits(distance - dbase[ds], dextra[ds]);
}

TEST_F(InflateTest, OverlappingCopiesOfEveryShortPeriod) {
    // Periods 1..9 with lengths around the word-copy boundaries, against zlib's own decoder.
    for (u32 period = 1; period <= 9; ++period) {
        for (u32 length : {3u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 258u}) {
            BitWriter w;
            w.bits(1, 1);
            w.bits(1, 2);
            for (u32 i = 0; i < period; ++i) fixed_symbol(&w, 'a' + i);
            fixed_match(&w, length, period);
            fixed_symbol(&w, 256);
            Bytes expected;
            for (u32 i = 0; i < period + length; ++i) expected.push_back((u8)('a' + i % period));
            Decoded d = decode(w.bytes, expected.size());
            ASSERT_TRUE(d.ok);
            ASSERT_EQ(d.bytes, expected) << "period " << period << " length " << length;
        }
    }
}

TEST_F(InflateTest, MatchesOfEveryShortDistanceWithOutputAndInputToSpare) {
    // Matches far from both ends of the buffers, where the decoder may copy in whole words past
    // the match's end: the bytes behind each match must be the symbols that follow it, never
    // what the word copy left there. Every distance up to 40, with lengths around the word
    // and block sizes, followed by a second match and a few hundred literals.
    for (u32 distance = 1; distance <= 40; ++distance) {
        for (u32 length : {3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 34u, 47u, 48u, 63u, 64u, 65u,
                           100u, 257u, 258u}) {
            BitWriter w;
            Bytes expected;
            w.bits(1, 1);
            w.bits(1, 2);
            for (u32 i = 0; i < 40; ++i) {
                u32 byte = (i * 37 + distance) & 0xFF;
                fixed_symbol(&w, byte);
                expected.push_back((u8)byte);
            }
            for (u32 m : {length, 3u}) {
                fixed_match(&w, m, distance);
                for (u32 i = 0; i < m; ++i) expected.push_back(expected[expected.size() - distance]);
                fixed_symbol(&w, 0xC3);  // a literal right behind the match
                expected.push_back(0xC3);
            }
            for (u32 i = 0; i < 400; ++i) {
                fixed_symbol(&w, 'a' + i % 26);
                expected.push_back((u8)('a' + i % 26));
            }
            fixed_symbol(&w, 256);
            Decoded d = decode(w.bytes, expected.size());
            ASSERT_TRUE(d.ok);
            ASSERT_EQ(d.bytes, expected) << "distance " << distance << " length " << length;
        }
    }
}

TEST_F(InflateTest, MatchesOfTheMostBitsWithInputAndOutputToSpare) {
    // A length code of 15 bits with 5 extra bits and a distance code of 15 bits with 13 extra
    // bits: 48 bits for one match, the most a match takes, with a length code too long for a
    // one-lookup table. Hundreds of them, alone and between literals, far from both ends of the
    // buffers, so the decoder's fast path meets them with whatever bits it has left.
    std::vector<u8> litlen(286, 0), dist(30, 0);
    for (u32 s = 0; s < 256; ++s) litlen[s] = 9;
    litlen[256] = 2;
    litlen[257] = 3;
    for (u32 s = 258; s <= 268; ++s) litlen[s] = (u8)(s - 254);  // 4..14
    litlen[284] = litlen[285] = 15;                               // the code is complete
    for (u32 s = 0; s <= 13; ++s) dist[s] = (u8)(s + 1);
    dist[14] = dist[29] = 15;
    std::vector<u32> litlenCodes = canonical_codes(litlen), distCodes = canonical_codes(dist);

    static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<u8> clLengths(19, 0);
    for (u32 s = 0; s < 16; ++s) clLengths[s] = 4;  // every length sent as it is
    std::vector<u32> clCodes = canonical_codes(clLengths);
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(286 - 257, 5);
    w.bits(30 - 1, 5);
    w.bits(19 - 4, 4);
    for (u8 s : order) w.bits(clLengths[s], 3);
    for (u8 l : litlen) w.code(clCodes[l], 4);
    for (u8 l : dist) w.code(clCodes[l], 4);

    Rng rng{28};
    Bytes expected;
    auto literal = [&](u8 byte) {
        w.code(litlenCodes[byte], 9);
        expected.push_back(byte);
    };
    for (u32 i = 0; i < 33000; ++i) literal((u8)rng.next());
    for (u32 m = 0; m < 600; ++m) {
        u32 lengthExtra = rng.next() % 31, distExtra = rng.next() % 8192;
        u32 length = 227 + lengthExtra, distance = 24577 + distExtra;
        w.code(litlenCodes[284], 15);
        w.bits(lengthExtra, 5);
        w.code(distCodes[29], 15);
        w.bits(distExtra, 13);
        for (u32 i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
        for (u32 n = rng.next() % 4; n; --n) literal((u8)rng.next());
    }
    for (u32 i = 0; i < 300; ++i) literal((u8)rng.next());
    w.code(litlenCodes[256], 2);
    Decoded d = decode(w.bytes, expected.size());
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.errors.empty());
    EXPECT_TRUE(d.bytes == expected);
}

TEST_F(InflateTest, OutputOneByteTooSmallIsClampedAndFilled) {
    Bytes text = make_text(5000, 4);
    for (int level : {0, 6}) {
        Decoded d = decode(deflate_raw(text, level, Z_DEFAULT_STRATEGY), text.size() - 1);
        EXPECT_TRUE(d.ok);
        EXPECT_TRUE(d.bytes == Bytes(text.begin(), text.end() - 1)) << level;
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0], "Had to clamp output data, passed in destination buffer too small");
    }
}

TEST_F(InflateTest, RecordedProblems) {
    struct Case {
        const char* name;
        Bytes stream;
        size_t outSize;
        i32 ok;
        Bytes output;
        std::vector<std::string> errors;
    };
    std::vector<Case> cases;
    cases.push_back({"stored length mismatch", {0x01, 0x05, 0x00, 0xFB, 0xFF}, 16, 0, {},
                     {"Literal block length did not match its inverse, 0005 != ~0004 [FFFB]"}});
    cases.push_back({"reserved type", {0x07}, 16, 0, {}, {"Reserved block type 3 encountered"}});
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_symbol(&w, 286);
        cases.push_back({"literal/length 286", w.bytes, 16, 0, {}, {"Invalid decoded literal/length value: 286"}});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_symbol(&w, 'q');
        fixed_symbol(&w, 257);
        w.code(30, 5);
        cases.push_back({"distance 30", w.bytes, 16, 0, {}, {"Invalid decoded distance value: 30"}});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_symbol(&w, 'q');
        fixed_symbol(&w, 257);
        w.code(1, 5);  // distance 2 with one byte written
        cases.push_back({"before the start", w.bytes, 16, 0, {}, {"Trying to copy data from before the stream started"}});
    }
    {
        // Code 16 first: nothing to repeat, zeros are repeated instead.
        BitWriter w;
        std::vector<LengthOp> ops = {{16, 0}, {18, 65 - 3 - 11}, {1, 0}, {18, 127}, {18, 190 - 138 - 11}, {1, 0}, {1, 0}};
        dynamic_header(&w, 1, 257, 1, ops);
        w.code(0, 1);
        w.code(0, 1);
        w.code(1, 1);
        cases.push_back({"missed repeatable", w.bytes, 16, 1, {'A', 'A'}, {"Huffman table builder missed repeatable length"}});
    }
    {
        // The last repeat asks for 11 zeros where one length is left.
        BitWriter w;
        dynamic_header(&w, 1, 257, 1, two_symbol_lengths(18));
        w.code(0, 1);
        w.code(1, 1);
        cases.push_back({"clipped repeat", w.bytes, 16, 1, {'A'}, {"Huffman table builder had to clip the repeat count!"}});
    }
    {
        // Incomplete literal/length code: 'A' = 0, end of block = 10, nothing at 11.
        BitWriter w;
        // Lengths 1 and 2 are not among the code-length code's symbols (0, 1, 16, 18), so
        // write the block header by hand with its own code-length code.
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(0, 5);
        w.bits(0, 5);
        w.bits(19 - 4, 4);
        static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::vector<u8> cl(19, 0);
        cl[0] = cl[1] = cl[2] = cl[18] = 2;
        std::vector<u32> clc = canonical_codes(cl);
        for (u8 s : order) w.bits(cl[s], 3);
        auto op = [&](u32 sym, u32 extra) {
            w.code(clc[sym], 2);
            if (sym == 18) w.bits(extra, 7);
        };
        op(18, 65 - 11);
        op(1, 0);
        op(18, 127);
        op(18, 190 - 138 - 11);
        op(2, 0);
        op(1, 0);
        w.code(0, 1);   // 'A'
        w.code(3, 2);   // no code
        cases.push_back({"entry without bits", w.bytes, 16, 0, {'A'}, {"Huffman entry without any bits!"}});
    }
    {
        // 'A', 'B' and end of block all of length 1.
        BitWriter w;
        dynamic_header(&w, 1, 257, 1, {{18, 65 - 11}, {1, 0}, {1, 0}, {18, 127}, {18, 189 - 138 - 11}, {1, 0}, {1, 0}});
        cases.push_back({"over-subscribed", w.bytes, 16, 0, {}, {"Huffman table builder got over-subscribed code lengths"}});
    }
    for (const Case& c : cases) {
        Decoded d = decode(c.stream, c.outSize);
        EXPECT_EQ(d.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(d.bytes, c.output) << c.name;
        }
        EXPECT_EQ(d.errors, c.errors) << c.name;
    }
}

TEST_F(InflateTest, ErrorListInTheTableArenaKeepsItsMessages) {
    // The tables' temporary region is released before returning; messages recorded into the
    // same arena must survive that and later allocations.
    BitWriter w;
    dynamic_header(&w, 1, 257, 1, two_symbol_lengths(18));
    w.code(0, 1);
    w.code(1, 1);
    struct Case {
        Bytes stream;
        i32 ok;
        const char* message;
    } cases[] = {
        {w.bytes, 1, "Huffman table builder had to clip the repeat count!"},
        {{0x07}, 0, "Reserved block type 3 encountered"},
    };
    for (const Case& c : cases) {
        ErrorList errors = {&tableArena, nullptr, nullptr};
        InflateInput input = make_inflate_input(&errors, make_string((u32)c.stream.size(), c.stream.data()));
        u8 out[16];
        Buffer buffer = BUFFER(out);
        EXPECT_EQ(inflate(&tableArena, &input, &buffer), c.ok);
        memset(arena_push_size(&tableArena, 200000), 0xAB, 200000);
        ASSERT_EQ(error_list_count(&errors), 1u);
        EXPECT_EQ(std::string((const char*)errors.first->message.data, errors.first->message.size), c.message);
    }
}

TEST_F(InflateTest, EmptyOutputBufferIsRefusedAtOnce) {
    Decoded d = decode(Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}, 0);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.errors, std::vector<std::string>{"No memory given to put in the decompressed data"});
}

TEST_F(InflateTest, TruncatedStreamsReadZeroBitsAndEnd) {
    // zlib's empty fixed block is 03 00; without the 00 the missing end-of-block bits are zeros,
    // so the stream still decodes, but the reader reports that it ran dry.
    Decoded d = decode(Bytes{0x03}, 4);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.exhausted, 1u);

    // A code where zero bits mean a literal: cut before the end-of-block, decoding stops
    // instead of producing zeros for ever.
    BitWriter w;
    dynamic_header(&w, 1, 257, 1, {{1, 0}, {18, 127}, {18, 117 - 11}, {1, 0}, {1, 0}});
    w.code(0, 1);
    Decoded t = decode(w.bytes, 1 << 20);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.exhausted, 1u);
    ASSERT_FALSE(t.errors.empty());
    EXPECT_EQ(t.errors.back(), "Compressed data ended before its final block");

    // A stream cut in the middle fails somewhere and never reports success with the full output.
    Bytes text = make_text(20000, 6);
    Bytes packed = deflate_raw(text, 6, Z_DEFAULT_STRATEGY);
    packed.resize(packed.size() / 2);
    Decoded h = decode(packed, text.size());
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.exhausted, 1u);
}

// ---------------------------------------------------------------- bit reader

std::string g_logged;
void capture_log(String, String text) { g_logged.append((const char*)text.data, text.size); }

TEST(InflateBits, ReadsLeastSignificantFirstAcrossChunksThenZeros) {
    u8 a[] = {0xA5}, b[] = {0x3C, 0xFF};
    InflateInput input = make_inflate_input(nullptr, make_string(1, a));
    StreamChunk empty = {Buffer{0, nullptr}, nullptr}, second = {BUFFER(b), nullptr};
    inflate_input_append(&input, &empty);
    inflate_input_append(&input, &second);
    EXPECT_EQ(inflate_read_bits(&input, 4), 0x5u);
    EXPECT_EQ(inflate_read_bits(&input, 8), 0xCAu);
    EXPECT_EQ(inflate_read_bits(&input, 12), 0xFF3u);
    EXPECT_EQ(input.exhausted, 0u);
    EXPECT_EQ(inflate_read_bits(&input, 0), 0u);
    EXPECT_EQ(inflate_read_bits(&input, 32), 0u);
    EXPECT_EQ(input.exhausted, 1u);
}

TEST(InflateBits, MoreThan32BitsIsAnAssertion) {
    Logger* saved = g_log;
    g_log = create_logger();
    log_set_writer(g_log, capture_log);
    g_logged.clear();
    u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    InflateInput input = make_inflate_input(nullptr, make_string(8, data));
    EXPECT_EQ(inflate_read_bits(&input, 33), 0x04030201u);
    log_flush(g_log, true);
    EXPECT_NE(g_logged.find("Assertion 'bitCount <= 32' failed, 33 <= 32."), std::string::npos) << g_logged;
    g_log = saved;
}

}  // namespace
