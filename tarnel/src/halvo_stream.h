// Chunked streams: formatted text of unknown total length collected without moving what was
// written. Also home of the inflate decoder.
#pragma once

#include "halvo_strings.h"

struct StreamChunk {
    Buffer contents;  // capacity while being filled, used length once trimmed
    StreamChunk* next;
};

struct Stream {
    MemoryArena* arena;
    Buffer currentBuf;  // free space of the last chunk and the next write position
    StreamChunk* first;
    StreamChunk* last;
};

#define STREAM_MIN_CHUNK_SIZE 1000

Stream make_stream(MemoryArena* arena);
void stream_format(Stream* stream, const char* format, ...);
void stream_format_v(Stream* stream, const char* format, va_list args);
u64 stream_total_size(Stream* stream);
// Drops the unused tail of the last chunk so the chunks can be gathered without gaps.
void stream_trim(Stream* stream);
// Trims, then copies every chunk in order into one block of stream_total_size bytes taken
// from arena (alignment 4, not cleared). An empty stream gives an empty String.
String stream_gather(Stream* stream, MemoryArena* arena);
// Back to empty after the arena's temporary region was ended; the arena is kept.
void stream_reset(Stream* stream);

// ---------------------------------------------------------------- @inflate
// DEFLATE decoder (RFC 1951) into a caller-provided buffer of known size. The zlib and gzip
// wrappers are the callers' business. Problems are recorded as texts in an ErrorList, never
// logged. Implemented in halvo_stream_inflate.cpp.

struct ErrorEntry {
    String message;
    ErrorEntry* next;
};

// Messages formatted into arena, appended at the end.
struct ErrorList {
    MemoryArena* arena;
    ErrorEntry* first;
    ErrorEntry* last;
};

// The compressed data: the current buffer, then the chunks of the chain in order (the chain
// reuses StreamChunk: contents is the chunk's bytes). Bits are taken least significant first.
// Once every byte is used up the reader supplies zero bits and sets exhausted.
struct InflateInput {
    ErrorList* errors;    // may be null
    Buffer current;       // bytes left and read position
    u32 bitCount;         // valid bits in bitBuffer
    u64 bitBuffer;        // 64 bits wide so one refill serves a whole length/distance pair
    u32 exhausted;        // set once bits past the end of the data were consumed
    u32 zeroBytes;        // zero bytes supplied past the end of the data
    StreamChunk* first;   // further input, taken in order
    StreamChunk* last;
};

// Appends one formatted message; a null list ignores it.
void error_list_add(ErrorList* list, const char* format, ...);
u32 error_list_count(ErrorList* list);

InflateInput make_inflate_input(ErrorList* errors, String data);
// Links chunk (its contents set by the caller, next ignored) behind the input's chain.
void inflate_input_append(InflateInput* input, StreamChunk* chunk);
// Takes bitCount (at most 32) bits, least significant first; zero bits past the end.
u32 inflate_read_bits(InflateInput* input, u32 bitCount);

// Decodes blocks until the one marked final. Returns non-zero on success; output->size is then
// the number of bytes produced, on failure 0 (the bytes written so far stay in place). The
// Huffman tables live in a temporary region of arena that is released before returning. An
// error list in that same arena gets its messages (up to 8) after the region is released.
i32 inflate(MemoryArena* arena, InflateInput* input, Buffer* output);
