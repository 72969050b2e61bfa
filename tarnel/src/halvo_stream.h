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
