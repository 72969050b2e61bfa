// Chunked streams: text is appended to the last chunk; a piece that does not fit opens a new
// chunk from the stream's arena, so nothing written ever moves until it is gathered.
#include "halvo_stream.h"

#include <string.h>

Stream make_stream(MemoryArena* arena) {
    Stream stream = {};
    stream.arena = arena;
    return stream;
}

// Shrinks the last chunk to the bytes actually written and empties currentBuf, so the unused tail
// is dropped and the next write opens a new chunk.
void stream_trim(Stream* stream) {
    if (stream->last) {
        stream->last->contents.size -= stream->currentBuf.size;
        stream->currentBuf.size = 0;
    }
}

// Formats twice: first into an empty buffer only to learn the length, then into the stream. The
// second pass needs va_copy because the first consumes its list.
void stream_format_v(Stream* stream, const char* format, va_list args) {
    if (!stream) return;
    va_list counting;
    va_copy(counting, args);
    u32 length = string_format_v(Buffer{0, nullptr}, format, counting).size;
    va_end(counting);
    u64 needed = (u64)length + 1;  // the formatter always stores a NUL
    // Example: 10 bytes left and a 9-character line need 10, so it fits and leaves 1 byte. A
    // 10-character line would trim and open a chunk of at least STREAM_MIN_CHUNK_SIZE.
    if (needed > stream->currentBuf.size) {
        stream_trim(stream);
        u64 capacity = needed > STREAM_MIN_CHUNK_SIZE ? needed : STREAM_MIN_CHUNK_SIZE;
        u8* data = arena_push_size(stream->arena, capacity, ARENA_ALIGN(4));
        StreamChunk* chunk = arena_push_struct<StreamChunk>(stream->arena);
        chunk->contents = Buffer{HA_NARROW_U32(capacity), data};
        if (stream->last) {
            stream->last->next = chunk;
        } else {
            stream->first = chunk;
        }
        stream->last = chunk;
        stream->currentBuf = chunk->contents;
    }
    String written = string_format_v(stream->currentBuf, format, args);
    Stream* dest = stream;
    // Advancing by the written size only lets the next write overwrite the NUL.
    dest->currentBuf.data += written.size;
    dest->currentBuf.size = HA_NARROW_U32(dest->currentBuf.size) - written.size;
}

void stream_format(Stream* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    stream_format_v(stream, format, args);
    va_end(args);
}

u64 stream_total_size(Stream* stream) {
    u64 total = 0;
    for (StreamChunk* chunk = stream->first; chunk; chunk = chunk->next) {
        if (chunk->next) {
            total += chunk->contents.size;
        } else {
            // The last chunk counts only up to where currentBuf begins.
            total += HA_NARROW_U32(chunk->contents.size - stream->currentBuf.size);
        }
    }
    return total;
}

String stream_gather(Stream* stream, MemoryArena* arena) {
    // After trimming, a later write goes to a fresh chunk.
    stream_trim(stream);
    u64 total = stream_total_size(stream);
    if (total == 0) return String{0, nullptr};
    u8* data = arena_push_size(arena, total, ARENA_ALIGN(4) | ArenaFlag_NoClear);
    u8* at = data;
    for (StreamChunk* chunk = stream->first; chunk; chunk = chunk->next) {
        memcpy(at, chunk->contents.data, chunk->contents.size);
        at += chunk->contents.size;
    }
    return String{HA_NARROW_U32(total), data};
}

// Forgets every chunk without freeing it; the bytes stay in the arena until its owner reclaims
// them.
void stream_reset(Stream* stream) {
    MemoryArena* arena = stream->arena;
    memset(stream, 0, sizeof(*stream));
    stream->arena = arena;
}
