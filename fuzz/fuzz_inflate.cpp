// Fuzzes inflate with arbitrary streams, output sizes and input chains, and checks every
// stream zlib decodes completely against zlib's output.
//
// Input layout: two bytes of output size (little endian, times 4, plus 1), one byte that
// seeds how the data is cut into chained pieces (its top bit puts the error list in the table
// arena), then the raw deflate stream. An odd seed cuts the stream into pieces of 1 to 40
// bytes, an even one into up to 7 pieces at random places. Every piece is copied into a heap
// block of exactly its size, so AddressSanitizer sees a read past any piece's end.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "tarnel/src/halvo_stream.h"

static MemoryArena g_tables;
static MemoryArena g_errors;

// zlib's verdict on the stream: true with its output when it reached the end of the final
// block and the output fit in limit bytes.
static bool zlib_inflate(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>* out) {
    z_stream s = {};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    out->assign(limit + 1, 0);
    s.next_in = (Bytef*)data;
    s.avail_in = (uInt)size;
    s.next_out = out->data();
    s.avail_out = (uInt)out->size();
    int rc = inflate(&s, Z_FINISH);
    bool ok = rc == Z_STREAM_END && s.total_out <= limit;
    out->resize(s.total_out);
    inflateEnd(&s);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    u32 outSize = 1 + 4 * (u32)(data[0] | (data[1] << 8));
    u32 seed = data[2];
    data += 3;
    size -= 3;

    std::vector<size_t> cuts{0};
    u32 x = seed * 2654435761u + 1;
    if (seed & 1) {
        while (cuts.back() < size) {
            x = x * 1103515245u + 12345u;
            cuts.push_back(std::min(size, cuts.back() + 1 + (x >> 8) % 40));
        }
    } else {
        for (u32 i = 1 + seed % 7; i > 1; --i) {
            x = x * 1103515245u + 12345u;
            cuts.push_back(size ? (x >> 8) % (size + 1) : 0);
        }
        cuts.push_back(size);
        std::sort(cuts.begin(), cuts.end());
    }
    if (cuts.size() < 2) cuts.push_back(size);
    size_t pieces = cuts.size() - 1;
    std::vector<uint8_t*> copies(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        size_t n = cuts[i + 1] - cuts[i];
        copies[i] = (uint8_t*)malloc(n ? n : 1);
        if (n) memcpy(copies[i], data + cuts[i], n);
    }

    MemoryArena* errorArena = (seed & 0x80) ? &g_tables : &g_errors;
    ErrorList errors = {errorArena, nullptr, nullptr};
    InflateInput input = make_inflate_input(&errors, make_string((u32)(cuts[1] - cuts[0]), copies[0]));
    std::vector<StreamChunk> links(pieces);
    for (size_t i = 1; i < pieces; ++i) {
        links[i].contents = make_buffer((u32)(cuts[i + 1] - cuts[i]), copies[i]);
        inflate_input_append(&input, &links[i]);
    }
    // Exactly sized heap block so that ASan sees any write past its end.
    uint8_t* out = (uint8_t*)malloc(outSize);
    Buffer buffer = make_buffer(outSize, out);
    i32 ok = inflate(&g_tables, &input, &buffer);

    std::vector<uint8_t> reference;
    if (zlib_inflate(data, size, outSize, &reference)) {
        if (!ok || buffer.size != reference.size() || memcmp(out, reference.data(), reference.size()) != 0) abort();
    }
    // Every message must still be readable after decoding.
    u32 total = 0;
    for (ErrorEntry* e = errors.first; e; e = e->next)
        for (u32 i = 0; i < e->message.size; ++i) total += e->message.data[i];
    volatile u32 sink = total;
    (void)sink;
    free(out);
    for (uint8_t* copy : copies) free(copy);
    arena_clear(errorArena);
    return 0;
}
