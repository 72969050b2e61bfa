// Memory blocks and arenas, the process-wide block list, the double-mapped circular buffer,
// counted-string helpers, UTF-8 decoding and the assertion reports.
//
// Sections: @blocks  @arena  @circular  @strings  @utf8  @assert
#include "halvo_strings.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "halvo_log.h"

// ---------------------------------------------------------------- @blocks
// Every mapping of the process is linked into one circular list (sentinel node) under a
// ticket lock, so each one can be accounted for.

static MemoryBlock g_blockSentinel = {0, nullptr, 0, nullptr, &g_blockSentinel, &g_blockSentinel, {}};
// Ticket lock state: g_blockTicketNext hands out tickets and g_blockTicketServing names the ticket
// that may enter, so waiters get the lock in the order they asked for it; g_blockCount counts the
// blocks linked besides the sentinel.
static u64 g_blockTicketNext;
static u64 g_blockTicketServing;
static u64 g_blockCount;

// Each caller draws a unique ticket and spins until the serving counter reaches it; the acquire
// orders the list reads after the wait.
static void block_list_lock(void) {
    u64 ticket = __atomic_fetch_add(&g_blockTicketNext, 1, __ATOMIC_ACQUIRE);
    while (__atomic_load_n(&g_blockTicketServing, __ATOMIC_ACQUIRE) != ticket) __builtin_ia32_pause();
}

// Moving the serving counter on admits exactly the next ticket holder, and the release publishes
// the list edits made under the lock.
static void block_list_unlock(void) { __atomic_fetch_add(&g_blockTicketServing, 1, __ATOMIC_RELEASE); }

// Links the block just before the sentinel, at the tail. Because the sentinel starts pointing at
// itself, the empty list needs no special case.
static void block_list_insert(MemoryBlock* block) {
    block_list_lock();
    block->nextLink = &g_blockSentinel;
    block->prevLink = g_blockSentinel.prevLink;
    block->prevLink->nextLink = block;
    g_blockSentinel.prevLink = block;
    ++g_blockCount;
    block_list_unlock();
}

// Unlinks through the block's own neighbours; the block must currently be in the list, or its
// stale links would corrupt it.
static void block_list_remove(MemoryBlock* block) {
    block_list_lock();
    block->prevLink->nextLink = block->nextLink;
    block->nextLink->prevLink = block->prevLink;
    --g_blockCount;
    block_list_unlock();
}

u64 memory_block_count(void) {
    block_list_lock();
    u64 count = g_blockCount;
    block_list_unlock();
    return count;
}

// The header sits in the first 64 bytes of the mapping and the usable bytes follow it, so base is
// page-aligned plus 64. Anonymous memory arrives zeroed, which leaves used at 0 and prev null
// without explicit stores.
static MemoryBlock* map_block(u64 size) {
    void* mapping = mmap(nullptr, size + sizeof(MemoryBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    MemoryBlock* block = (MemoryBlock*)mapping;
    block->size = size;
    block->base = (u8*)mapping + sizeof(MemoryBlock);
    block_list_insert(block);
    return block;
}

MemoryBlock* allocate_memory_block(u64 size) {
    MemoryBlock* block = map_block(size);
    if (!block) {
        LOG_ERROR(g_logSystemId, "Could not map a memory block of %lu bytes: %s", size, strerror(errno));
    }
    return block;
}

// The munmap length is rebuilt from the header, so block->size must not change after mapping.
void free_memory_block(MemoryBlock* block) {
    if (!block) return;
    block_list_remove(block);
    munmap(block, block->size + sizeof(MemoryBlock));
}

// ---------------------------------------------------------------- @arena

// An arena has no way to report failure to its callers, and writing through a failed
// mapping would corrupt memory: a refused mapping ends the process with a flushed FATAL line.
static MemoryBlock* arena_map_block_or_die(u64 size) {
    // Returns only a valid block; every failure path below ends in _exit and never returns.
    MemoryBlock* block = map_block(size);
    if (HA_UNLIKELY(!block)) {
        // errno is saved first because the logging calls below may overwrite it.
        int error = errno;
        if (g_log) {
            LOG_FATAL(g_logSystemId, "Out of memory: could not map an arena block of %lu bytes: %s", size, strerror(error));
            log_flush(g_log, true);
        } else {
            // Without a log a fixed text goes straight to stderr with write, which needs no
            // formatting and no allocation.
            static const char text[] = "**FATAL***: out of memory: could not map an arena block\n";
            ssize_t ignored = write(2, text, sizeof(text) - 1);
            (void)ignored;
        }
        _exit(1);
    }
    return block;
}

// Bump allocation from the current block. When the request does not fit, a new block becomes
// current and the rest of the old one stays unused until the block is released.
u8* arena_push_size(MemoryArena* arena, u64 size, u64 flags) {
    u64 alignment = flags >> 32;
    if (alignment == 0) alignment = 1;
    // The mask trick assumes a power-of-two alignment. Example: address 0x1003 with alignment 8
    // gives 0x1003 & 7 = 3, so padding is 5 and the result lands at 0x1008.
    u64 mask = alignment - 1;

    MemoryBlock* block = arena->currentBlock;
    u64 padding = 0;
    if (block) {
        u64 address = (u64)(block->base + block->used);
        padding = (address & mask) ? alignment - (address & mask) : 0;
    }
    // The fit test counts the padding too, so an aligned request can spill into a new block even
    // when size alone would fit.
    if (!block || padding + size + block->used > block->size) {
        // Bases are 64-byte aligned; only larger alignments need room for padding.
        u64 extra = alignment > 64 ? alignment : 0;
        // Example: 100 bytes at alignment 4096 gives extra 4096, but the block is still 1 MB; a 3
        // MB push gets a block of exactly 3 MB plus any extra.
        u64 blockSize = size + extra > ARENA_MIN_BLOCK_SIZE ? size + extra : ARENA_MIN_BLOCK_SIZE;
        MemoryBlock* fresh = arena_map_block_or_die(blockSize);
        // prev chains the blocks newest to oldest. Temporary regions and clear walk this chain
        // back.
        fresh->prev = block;
        arena->currentBlock = block = fresh;
        u64 address = (u64)block->base;
        padding = (address & mask) ? alignment - (address & mask) : 0;
    }
    u8* result = block->base + block->used + padding;
    block->used += padding + size;
    // Clearing is needed even though fresh mappings are zero, because after a temporary region
    // ends the reused bytes hold old data.
    if (!(flags & ArenaFlag_NoClear)) memset(result, 0, size);
    return result;
}

// Pops and unmaps the newest block; the arena must have one.
static void arena_release_current(MemoryArena* arena) {
    MemoryBlock* block = arena->currentBlock;
    arena->currentBlock = block->prev;
    free_memory_block(block);
}

// Records a position (block and fill level) to roll back to; temporaryCount only counts open
// regions.
TemporaryMemory arena_begin_temporary(MemoryArena* arena) {
    TemporaryMemory temp;
    temp.arena = arena;
    temp.block = arena->currentBlock;
    temp.used = temp.block ? temp.block->used : 0;
    ++arena->temporaryCount;
    return temp;
}

// Frees every block pushed after the recorded one, then restores its fill level. A region begun on
// an empty arena frees all blocks. Regions must end in reverse order of their beginnings.
void arena_end_temporary(TemporaryMemory temp) {
    MemoryArena* arena = temp.arena;
    while (arena->currentBlock != temp.block) arena_release_current(arena);
    if (temp.block) temp.block->used = temp.used;
    --arena->temporaryCount;
}

// Keeps only the oldest block, emptied, so the next pushes reuse its mapping; an arena with no
// block is left as is.
void arena_clear(MemoryArena* arena) {
    while (arena->currentBlock) {
        if (!arena->currentBlock->prev) {
            arena->currentBlock->used = 0;
            arena->temporaryCount = 0;
            return;
        }
        arena_release_current(arena);
    }
}

void arena_free(MemoryArena* arena) {
    // The arena may live inside its own first block: empty it before that block goes.
    MemoryArena local = *arena;
    // The fields are reset before any block is unmapped, so no write touches a freed first block.
    arena->currentBlock = nullptr;
    arena->temporaryCount = 0;
    while (local.currentBlock) arena_release_current(&local);
}

// ---------------------------------------------------------------- @circular

void create_circular_buffer(CircularBuffer* result, u64 capacity) {
    // Zeroing first means every early return below leaves base null, which destroy_circular_buffer
    // treats as nothing to unmap.
    memset(result, 0, sizeof(*result));
    // Capacity must be nonzero, a multiple of 65536 and a power of two. Example: 0x18000 is a
    // multiple of 64 KB but has two bits set, so it is refused.
    if (capacity == 0 || (capacity & 0xFFFF) != 0 || (capacity & (capacity - 1)) != 0) {
        LOG_ERROR(g_logSystemId, "The size of the circular buffer must be a multiple of 64kB and power of 2.");
        return;
    }
    // The memory file supplies the pages that both views below share.
    int fd = memfd_create("/circbuf", 0);
    if (fd < 0) {
        LOG_ERROR(g_logSystemId, "Couldn't make a temp path: %s", strerror(errno));
        return;
    }
    if (ftruncate(fd, (off_t)capacity) != 0) {
        LOG_ERROR(g_logSystemId, "Couldn't truncate the temp file to the appropiate byte size: %s", strerror(errno));
        close(fd);
        return;
    }
    // Reserving 2 * capacity of inaccessible address space first guarantees a contiguous range
    // that the two fixed mappings then replace.
    u8* reservation = (u8*)mmap(nullptr, 2 * capacity, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reservation == MAP_FAILED) {
        LOG_ERROR(g_logSystemId, "Couldn't map the amount of memory needed.");
        close(fd);
        return;
    }
    const char* failure = nullptr;
    // Both views map file offset 0, so base[i] and base[i + capacity] are the same byte: an access
    // that runs past the end continues at the start without being split.
    if (mmap(reservation, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        failure = "Couldn't map the first part of the circular buffer.";
    } else if (mmap(reservation + capacity, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        failure = "Couldn't map the second part of the circular buffer.";
    }
    if (failure) {
        LOG_ERROR(g_logSystemId, "%s", failure);
        // Unmapping the whole reservation also removes any view that had already been placed.
        if (munmap(reservation, 2 * capacity) != 0) {
            LOG_ERROR(g_logSystemId, "Error unmapping the circular buffer: %s.", strerror(errno));
        }
        memset(result, 0, sizeof(*result));
        close(fd);
        return;
    }
    result->base = reservation;
    result->mask = capacity - 1;
    // The mappings keep the memory file alive, so the descriptor is no longer needed once both
    // views exist.
    if (close(fd) != 0) {
        LOG_ERROR(g_logSystemId, "Error happened while closing the temp file: %s", strerror(errno));
    }
}

void destroy_circular_buffer(CircularBuffer* buffer) {
    if (buffer->base) {
        // The length matches the double reservation. On failure base and mask are kept, so a later
        // call can retry the unmap.
        if (munmap(buffer->base, 2 * (buffer->mask + 1)) == 0) {
            buffer->base = nullptr;
            buffer->mask = 0;
        } else {
            LOG_ERROR(g_logSystemId, "Error unmapping the circular buffer: %s.", strerror(errno));
        }
    }
    buffer->readPosition = 0;
    buffer->writePosition = 0;
}

// ---------------------------------------------------------------- @strings

String string_from_cstr(const char* text) {
    if (!text) return String{0, nullptr};
    size_t length = strlen(text);
    return String{HA_NARROW_U32(length), (u8*)text};
}

// A null text counts as the empty string. The pointer-equality test skips memcmp when both sides
// already share storage.
u32 strings_differ(String a, const char* text) {
    if (!text) return a.size != 0;
    size_t length = strlen(text);
    if (length != a.size) return 1;
    if ((const char*)a.data == text || a.size == 0) return 0;
    return memcmp(a.data, text, a.size) != 0;
}

bool strings_equal(String a, String b) {
    // The size-0 check keeps memcmp from being handed empty strings whose data may be null.
    return a.size == b.size && (a.size == 0 || a.data == b.data || memcmp(a.data, b.data, a.size) == 0);
}

StringSplitter make_splitter(String input, String separator) {
    StringSplitter splitter = {};
    splitter.remaining = input;
    splitter.separator = separator;
    return splitter;
}

// Value starts as the whole remainder, so every return false leaves the last piece in value and
// empties remaining.
bool split_next(StringSplitter* splitter) {
    splitter->value = splitter->remaining;
    String separator = splitter->separator;
    // Example with "a\nb\n" and "\n": the calls yield "a", then "b" with remaining "", and then
    // this test yields an empty last piece and false.
    if (separator.size > splitter->remaining.size) {
        splitter->remaining.size = 0;
        return false;
    }
    u8* start = splitter->remaining.data;
    u8* end = start + splitter->remaining.size;
    String lookup = {0, nullptr};
    // The first-byte comparison filters most positions before memcmp; the bound keeps memcmp
    // inside the input.
    for (u8* p = start; p + separator.size <= end; ++p) {
        if (separator.size == 0 || (p[0] == separator.data[0] && memcmp(p, separator.data, separator.size) == 0)) {
            lookup = String{separator.size, p};
            break;
        }
    }
    if (!lookup.data) {
        splitter->remaining.size = 0;
        return false;
    }
    splitter->value.size = HA_NARROW_U32(lookup.data - splitter->value.data);
    // CR-LF lines yield their text without the CR.
    if (separator.size == 1 && separator.data[0] == '\n' && splitter->value.size > 0 &&
        splitter->value.data[splitter->value.size - 1] == '\r') {
        --splitter->value.size;
    }
    // The remainder starts right after the separator, so the separator bytes belong to no piece.
    u8* newData = lookup.data + separator.size;
    splitter->remaining.size -= HA_NARROW_U32(newData - splitter->remaining.data);
    splitter->remaining.data = newData;
    return true;
}

// ---------------------------------------------------------------- @utf8
// Accepts exactly the well-formed sequences of the Unicode Standard, Table 3-7.

Utf8Decoded utf8_decode(const u8* bytes, u64 count) {
    Utf8Decoded result = {0, 0};
    if (count == 0) return result;
    u8 b0 = bytes[0];
    // ASCII bytes decode to themselves with length 1.
    if (b0 < 0x80) return Utf8Decoded{b0, 1};
    u32 length;
    u8 lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // Only the second byte has a narrowed range. E0 with A0 to BF excludes overlong three-byte
        // forms; ED with 80 to 9F excludes surrogates; F0 with 90 to BF excludes overlong
        // four-byte forms; F4 with 80 to 8F keeps code points at or below 0x10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return result;
    }
    // A sequence cut short by the end of the input is malformed, with length 0.
    if (count < length) return result;
    if (bytes[1] < lo || bytes[1] > hi) return result;
    // The lead byte keeps 7 - length payload bits: length 2 uses mask 0x1F, length 3 uses 0x0F,
    // length 4 uses 0x07. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    u32 codepoint = b0 & (0x7F >> length);
    for (u32 i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return result;
        codepoint = (codepoint << 6) | (bytes[i] & 0x3F);
    }
    return Utf8Decoded{codepoint, length};
}

// Bytes are not validated. The cut only steps back over continuation bytes (10xxxxxx) at the cut
// position. Example: "a" followed by C3 A9 with maxSize 2 sees A9 at index 2 and returns 1.
u32 utf8_cut_length(String text, u32 maxSize) {
    if (text.size <= maxSize) return text.size;
    u32 cut = maxSize;
    while (cut > 0 && (text.data[cut] & 0xC0) == 0x80) --cut;
    return cut;
}

// ---------------------------------------------------------------- @assert

#define HA__ASSERT_FORMATS(spec)                                                            \
    {                                                                                       \
        "Assertion '%s == %s' failed, " spec " == " spec ".",                               \
            "Assertion '%s != %s' failed, " spec " != " spec ".",                           \
            "Assertion '%s < %s' failed, " spec " < " spec ".",                             \
            "Assertion '%s <= %s' failed, " spec " <= " spec ".",                           \
            "Assertion '%s > %s' failed, " spec " > " spec ".",                             \
            "Assertion '%s >= %s' failed, " spec " >= " spec ".",                           \
    }

// Each table holds the six formats in AssertOp order, so op indexes it directly. The operand texts
// go through %s and the two values through the type's conversion.
static const char* const ASSERT_FORMATS_U32[] = HA__ASSERT_FORMATS("%u");
static const char* const ASSERT_FORMATS_I32[] = HA__ASSERT_FORMATS("%d");
static const char* const ASSERT_FORMATS_I16[] = HA__ASSERT_FORMATS("%hd");
static const char* const ASSERT_FORMATS_I64[] = HA__ASSERT_FORMATS("%ld");
static const char* const ASSERT_FORMATS_U64[] = HA__ASSERT_FORMATS("%lu");
static const char* const ASSERT_FORMATS_F64[] = HA__ASSERT_FORMATS("%f");

void assert_failed_u32(AssertOp op, const char* a, const char* b, u32 va, u32 vb, const char* file, u32 line) {
    // Logs the report at the assertion level and returns; the caller continues after the failed
    // check.
    log_message(g_log, HALVO_LOG_GLOBAL_ID, LogLevel_Assert, file, line, ASSERT_FORMATS_U32[op], a, b, va, vb);
}
void assert_failed_i32(AssertOp op, const char* a, const char* b, i32 va, i32 vb, const char* file, u32 line) {
    log_message(g_log, HALVO_LOG_GLOBAL_ID, LogLevel_Assert, file, line, ASSERT_FORMATS_I32[op], a, b, va, vb);
}
void assert_failed_i16(AssertOp op, const char* a, const char* b, i16 va, i16 vb, const char* file, u32 line) {
    // The values are widened to i32 explicitly, since variadic arguments are passed as int and %hd
    // reads an int.
    log_message(g_log, HALVO_LOG_GLOBAL_ID, LogLevel_Assert, file, line, ASSERT_FORMATS_I16[op], a, b, (i32)va, (i32)vb);
}
void assert_failed_i64(AssertOp op, const char* a, const char* b, i64 va, i64 vb, const char* file, u32 line) {
    log_message(g_log, HALVO_LOG_GLOBAL_ID, LogLevel_Assert, file, line, ASSERT_FORMATS_I64[op], a, b, va, vb);
}
void assert_failed_u64(AssertOp op, const char* a, const char* b, u64 va, u64 vb, const char* file, u32 line) {
    log_message(g_log, HALVO_LOG_GLOBAL_ID, LogLevel_Assert, file, line, ASSERT_FORMATS_U64[op], a, b, va, vb);
}
void assert_failed_f64(AssertOp op, const char* a, const char* b, f64 va, f64 vb, const char* file, u32 line) {
    log_message(g_log, HALVO_LOG_GLOBAL_ID, LogLevel_Assert, file, line, ASSERT_FORMATS_F64[op], a, b, va, vb);
}
