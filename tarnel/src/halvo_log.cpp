// The process-wide log. Lines are composed under a spin lock into a fixed line buffer,
// coloured, folded when the same line repeats, and collected in a chunked stream; text
// reaches its target only when the log is flushed (once per frame, after a fatal line, at exit).
//
// The lock is not re-entrant. Anything that reports through the log while this thread holds
// the lock (a formatter check, an out-of-memory report) is written straight to standard
// error instead, so it neither deadlocks nor lands inside the half-built line.
#include "halvo_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The logger used program-wide. create_logger sets it only while it is null, so the first logger
// created becomes the global one.
Logger* g_log;
u32 g_logSystemId = 1;
u32 g_logFileId = 2;

// True while this thread holds its logger's line lock: log_lock sets it once the lock is won, and
// log_unlock clears it. Because it is per thread, another thread still waits on the lock as usual.
// Only a report made on the holding thread itself goes to log_message_unlocked, and log_flush
// returns at once on such a thread, since taking the lock again would spin forever.
static thread_local bool t_holdsLogLock;

struct LogLevelInfo {
    const char* name;
    const char* colour;
};

// Indexed by level number, with twelve entries. Entries 0 and 10 both read **UNKNOWN* with no
// colour, and level_info maps 12 and above to entry 0. Each name is ten characters wide, so the
// fields after it line up.
static const LogLevelInfo LOG_LEVELS[] = {
    {"**UNKNOWN*", ""},           // 0 (any other)
    {"--DEBUG---", "\x1b[35m"},   // 1
    {"--NOTE----", "\x1b[32m"},   // 2
    {"--INFO----", "\x1b[32;1m"}, // 3
    {"-?DANGER?-", "\x1b[36m"},   // 4
    {"DEPRECATED", "\x1b[37m"},   // 5
    {"--WARNING-", "\x1b[33m"},   // 6
    {"--ERROR---", "\x1b[31m"},   // 7
    {"--ASSERT--", "\x1b[31m"},   // 8
    {"**FATAL***", "\x1b[31;1m"}, // 9
    {"**UNKNOWN*", ""},           // 10
    {"--LOG-----", "\x1b[0m"},    // 11
};

static const LogLevelInfo& level_info(u32 level) {
    return level < ARRAY_COUNT(LOG_LEVELS) ? LOG_LEVELS[level] : LOG_LEVELS[0];
}

// ---------------------------------------------------------------- writer

static void write_all(int fd, const u8* data, u64 size) {
    // write may take fewer bytes than asked, so the loop advances by what was written. An
    // interrupted call (EINTR) is tried again. Any other failure, or a write of zero bytes, ends
    // the loop with the rest unwritten and nothing reported.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= (u64)n;
    }
}

// Knows the two standard streams; any other target is a file path opened for appending.
static void log_default_write(String target, String text) {
    if (strings_differ(target, "stdout") == 0) {
        write_all(1, text.data, text.size);
    } else if (strings_differ(target, "stderr") == 0) {
        write_all(2, text.data, text.size);
    } else {
        char path[1024];
        // A target is a String with no NUL of its own, so it is copied into a local buffer and
        // terminated for open. A longer path is cut to 1023 bytes: a 2000-byte target opens the
        // file named by its first 1023.
        u32 length = target.size < sizeof(path) - 1 ? target.size : (u32)sizeof(path) - 1;
        memcpy(path, target.data, length);
        path[length] = 0;
        // The file is opened and closed on every flush that has file text. O_APPEND puts each
        // write at the current end, O_CREAT makes the file with mode 0644 (less the umask) when it
        // is missing, and O_CLOEXEC keeps it from programs started with exec.
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;  // the gathered text is dropped
        write_all(fd, text.data, text.size);
        close(fd);
    }
}

void log_set_writer(Logger* logger, LogWriteFunction* write) {
    if (logger) logger->write = write ? write : log_default_write;
}


// ---------------------------------------------------------------- lock

static void log_lock(Logger* logger) {
    while (__sync_val_compare_and_swap(&logger->lock, 0u, 1u) != 0) __builtin_ia32_pause();
    t_holdsLogLock = true;
}

static void log_unlock(Logger* logger) {
    t_holdsLogLock = false;
    __atomic_store_n(&logger->lock, 0u, __ATOMIC_RELEASE);
}

void log_set_file(Logger* logger, String target, i32 minimumLevel) {
    if (!logger) return;
    // Set under the line lock because log_message_v reads the target and the minimum level while
    // holding it. Only the String is stored, so its bytes must stay valid while it is set. An
    // empty target turns the file copy off. With a minimum of 0 or below, only lines that pass
    // their group's level reach the file.
    log_lock(logger);
    logger->fileTarget = target;
    logger->fileMinimumLevel = minimumLevel;
    log_unlock(logger);
}

// ---------------------------------------------------------------- groups

Logger* create_logger(void) {
    MemoryArena arena = {};
    Logger* logger = arena_push_struct<Logger>(&arena);
    logger->arena = arena;
    logger->groupCapacity = HALVO_LOG_GROUP_CAPACITY;
    logger->groups = arena_push_array<LogGroup>(&logger->arena, HALVO_LOG_GROUP_CAPACITY);
    logger->defaultFlags = HALVO_LOG_DEFAULT_FLAGS;
    logger->previousLine = String{0, arena_push_size(&logger->arena, HALVO_LOG_LINE_SIZE, ARENA_ALIGN(8))};
    logger->currentLine = String{0, arena_push_size(&logger->arena, HALVO_LOG_LINE_SIZE, ARENA_ALIGN(8))};
    // The region begins after the logger, the groups and the two line buffers. log_flush ends it
    // and begins a new one, which releases only what was allocated after this point and keeps
    // those fixed parts.
    logger->streamMemory = arena_begin_temporary(&logger->arena);
    logger->outputTarget = STR("stdout");
    logger->errorTarget = STR("stderr");
    logger->errorStream = make_stream(&logger->arena);
    logger->outputStream = make_stream(&logger->arena);
    logger->fileStream = make_stream(&logger->arena);
    logger->write = log_default_write;
    if (!g_log) g_log = logger;

    u32 globalId = log_add_group(logger, STR("GLOBAL"), LogLevel_Danger, HALVO_LOG_DEFAULT_FLAGS);
    if (globalId != HALVO_LOG_GLOBAL_ID) {
        assert_failed_u32(AssertOp_Eq, "globalId", "HALVO_LOG_GLOBAL_ID", globalId, HALVO_LOG_GLOBAL_ID, __FILE__,
                          __LINE__);
    }
    return logger;
}

u32 log_add_group(Logger* logger, String name, i32 minimumLevel, u32 flags) {
    if (!logger) return 0;
    // A level of 0 means inherit: once GLOBAL exists, a new group takes GLOBAL's current level,
    // which create_logger sets to LogLevel_Danger. The first group keeps whatever level it is
    // given, 0 included.
    if (minimumLevel == 0 && logger->groupCount > 0) minimumLevel = logger->groups[HALVO_LOG_GLOBAL_ID].minimumLevel;
    if (flags == 0xFFFFFFFFu) flags = logger->defaultFlags;
    // Past capacity nothing is added: the error goes to GLOBAL and 0 is returned. 0 is the id
    // create_logger's check pins GLOBAL to, so the caller's later messages land in GLOBAL.
    if (logger->groupCount >= logger->groupCapacity) {
        log_message(logger, HALVO_LOG_GLOBAL_ID, LogLevel_Error, __FILE__, __LINE__, "Log group count exceeded.");
        return 0;
    }
    LogGroup* group = &logger->groups[logger->groupCount];
    group->id = logger->groupCount;
    group->minimumLevel = minimumLevel;
    group->flags = flags;
    u32 length = name.size;
    // When the name does not fit, the cut moves back while the first byte dropped,
    // name.data[length], is a UTF-8 continuation byte (10xxxxxx). The character it belongs to is
    // then dropped whole: a two-byte character at bytes 126 and 127 leaves a 126-byte name.
    if (length >= sizeof(group->nameArea)) {
        // Cut to at most 127 bytes without splitting a character.
        length = sizeof(group->nameArea) - 1;
        while (length > 0 && (name.data[length] & 0xC0) == 0x80) --length;
    }
    memcpy(group->nameArea, name.data, length);
    group->nameArea[length] = 0;
    group->name = String{length, group->nameArea};
    ++logger->groupCount;
    if (length != name.size) {
        log_message(logger, HALVO_LOG_GLOBAL_ID, LogLevel_Warning, __FILE__, __LINE__,
                    "Log group name too long: '%S' will be truncated to '%S'.", name, group->name);
    }
    return group->id;
}

u32 log_find_or_add_group(Logger* logger, String name, i32 minimumLevel, u32 flags) {
    if (!logger) return 0;
    for (u32 i = 0; i < logger->groupCount; ++i) {
        LogGroup* group = &logger->groups[i];
        if (strings_equal(group->name, name)) {
            if (group->minimumLevel == 0) group->minimumLevel = logger->groups[HALVO_LOG_GLOBAL_ID].minimumLevel;
            return group->id;
        }
    }
    return log_add_group(logger, name, minimumLevel, flags);
}

// ---------------------------------------------------------------- messages

static void line_append(String* line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    String written = string_format_v(Buffer{HALVO_LOG_LINE_SIZE - line->size, line->data + line->size}, format, args);
    va_end(args);
    line->size += written.size;
}

// Lines of the log file begin with the wall-clock time they were logged at (local time with
// milliseconds and the UTC offset), so a failure can be matched with what else happened then.
static void file_stamp(Logger* logger) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local = {};
    localtime_r(&now.tv_sec, &local);
    // tm_gmtoff is seconds east of UTC. It becomes signed minutes, printed as hours and minutes:
    // UTC+5:30 is 19800 s, or 330 minutes, giving "+0530"; five hours west gives "-0500".
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    stream_format(&logger->fileStream, "%04d-%02d-%02d %02d:%02d:%02d.%03d%c%02d%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  (int)(now.tv_nsec / 1000000), sign, (int)(offset / 60), (int)(offset % 60));
}

static void write_repeat_line(Logger* logger) {
    // The last folded line is written again with the total count. The first copy was already
    // written in full, and repeatCount counts the copies folded after it, so two folds give "[3x
    // repeated]". The line carries the counter of the last copy, because previousLine is replaced
    // on every fold.
    stream_format(logger->previousStream, "%s%S [%ux repeated]\x1b[0m\n", level_info(logger->previousLevel).colour,
                  logger->previousLine, logger->repeatCount + 1);
    if (logger->fileTarget.size && logger->previousStream == &logger->outputStream) {
        file_stamp(logger);
        stream_format(&logger->fileStream, "%s%S [%ux repeated]\x1b[0m\n", level_info(logger->previousLevel).colour,
                      logger->previousLine, logger->repeatCount + 1);
    }
    logger->repeatCount = 0;
}

// A report made while this thread already holds the lock goes straight to standard error.
static void log_message_unlocked(LogGroup* group, u32 level, const char* format, va_list args) {
    static const char END[] = "\x1b[0m\n";
    u8 text[HALVO_LOG_LINE_SIZE];
    const LogLevelInfo& info = level_info(level);
    // The stack buffer keeps sizeof(END) bytes free, so the colour reset and newline fit even when
    // the message fills the rest. No logger state is touched, so the half-built current line, the
    // counter and the folding stay as they were.
    u32 room = (u32)sizeof(text) - (u32)sizeof(END);  // keeps space for the colour reset
    String line = string_format(Buffer{room, text}, "%s%s::[%S]: ", info.colour, info.name, group->name);
    line.size += string_format_v(Buffer{room - line.size, text + line.size}, format, args).size;
    memcpy(text + line.size, END, sizeof(END) - 1);
    write_all(2, text, line.size + sizeof(END) - 1);
}

void log_message_v(Logger* logger, u32 groupId, u32 level, const char* file, u32 line, const char* format, va_list args) {
    if (!logger) return;
    LogGroup fallback = {};
    LogGroup* group;
    if (groupId < logger->groupCount) {
        group = &logger->groups[groupId];
    } else {
        fallback.name = STR("UNKNOWN");
        fallback.minimumLevel = 0;
        fallback.flags = logger->defaultFlags;
        group = &fallback;
    }
    if (t_holdsLogLock) {
        if (group->minimumLevel <= (i32)level) log_message_unlocked(group, level, format, args);
        return;
    }

    log_lock(logger);
    // A line below its group's minimum level may still be wanted in the log file: it is
    // written there alone, without taking part in the folding of repeats or the counter.
    bool toOutput = group->minimumLevel <= (i32)level;
    // A worked case: a group at level 6 (WARNING in LOG_LEVELS) with a file minimum of 1. A
    // level-1 DEBUG line fails the group's level and goes only to the file, while a level-7 ERROR
    // line goes to both.
    bool fileOnly = !toOutput && logger->fileTarget.size && logger->fileMinimumLevel > 0 &&
                    (i32)level >= logger->fileMinimumLevel;
    if (toOutput || fileOnly) {
        u32 flags = group->flags;
        const LogLevelInfo& info = level_info(level);
        String* current = &logger->currentLine;
        current->size = 0;
        if (!(flags & LogFlag_NoCounter)) line_append(current, "[%04u]:", logger->lineCounter);
        if (!(flags & LogFlag_NoLevel)) line_append(current, "%s:", info.name);
        if (!(flags & LogFlag_NoGroup)) line_append(current, "%s[%S]:", current->size ? ":" : "", group->name);
        if (!(flags & LogFlag_NoFile)) {
            String fileName = string_from_cstr(file);
            // Keeps what follows the last forward slash, then what follows the last backslash in
            // what remains. Both path styles come down to the bare name: C:\src\io.cpp becomes
            // io.cpp.
            if (flags & LogFlag_StripPath) {
                for (u32 i = fileName.size; i > 0; --i) {
                    if (fileName.data[i - 1] == '/') {
                        fileName = String{fileName.size - i, fileName.data + i};
                        break;
                    }
                }
                for (u32 i = fileName.size; i > 0; --i) {
                    if (fileName.data[i - 1] == '\\') {
                        fileName = String{fileName.size - i, fileName.data + i};
                        break;
                    }
                }
            }
            line_append(current, "%s%S:", current->size ? ":" : "", fileName);
        }
        if (!(flags & LogFlag_NoLine)) {
            line_append(current, "%u: ", line);
        } else if (current->size) {
            line_append(current, " ");
        }
        // A file-only line is finished and written here, and the function returns early. The
        // counter does not advance, previousLine is untouched so folding ignores the line, and the
        // current buffer is emptied for the next call.
        if (fileOnly) {
            current->size += string_format_v(Buffer{HALVO_LOG_LINE_SIZE - current->size, current->data + current->size},
                                             format, args).size;
            file_stamp(logger);
            stream_format(&logger->fileStream, "%s%S\x1b[0m\n", info.colour, *current);
            current->size = 0;
            log_unlock(logger);
            return;
        }
        // Wraps from 9999 to 0, so "[%04u]" stays six characters. The fold check skips exactly
        // those six characters so that repeats with different counters compare equal.
        logger->lineCounter = logger->lineCounter >= 9999 ? 0 : logger->lineCounter + 1;
        logger->currentStream = &logger->outputStream;
        logger->currentLevel = level;
        logger->currentFlags = flags;

        current->size += string_format_v(Buffer{HALVO_LOG_LINE_SIZE - current->size, current->data + current->size},
                                         format, args).size;

        bool folded = false;
        // Folding needs the same flags as the last line, LogFlag_FoldRepeats set, and a last line
        // at all. The two lines must also match in size and in every byte past the counter, which
        // covers level, group, file, line and message as far as the flags print them.
        if (flags == logger->previousFlags && (flags & LogFlag_FoldRepeats) && logger->previousStream) {
            u32 skip = (flags & LogFlag_NoCounter) ? 0 : 6;
            String a = logger->previousLine, b = *current;
            if (a.size >= skip && b.size >= skip && a.size == b.size &&
                memcmp(a.data + skip, b.data + skip, a.size - skip) == 0) {
                ++logger->repeatCount;
                folded = true;
            }
        }
        if (!folded) {
            if (logger->repeatCount) write_repeat_line(logger);
            stream_format(logger->currentStream, "%s%S\x1b[0m\n", info.colour, *current);
            if (logger->fileTarget.size) {
                file_stamp(logger);
                stream_format(&logger->fileStream, "%s%S\x1b[0m\n", info.colour, *current);
            }
        }

        // The buffers trade places: the new line becomes previousLine even when it was folded, and
        // the old buffer is emptied to build the next line in.
        String swap = logger->previousLine;
        logger->previousLine = *current;
        logger->previousLevel = logger->currentLevel;
        logger->previousFlags = logger->currentFlags;
        logger->previousStream = logger->currentStream;
        *current = String{0, swap.data};
        logger->currentStream = nullptr;
    }
    log_unlock(logger);
    // Called after the unlock, because log_flush takes the same lock. A fatal or unknown-level
    // line is written out at once, with any pending repeats closed.
    if (level == LogLevel_Fatal || level == LogLevel_Unknown) log_flush(logger, true);
}

void log_message(Logger* logger, u32 groupId, u32 level, const char* file, u32 line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_message_v(logger, groupId, level, file, line, format, args);
    va_end(args);
}

// ---------------------------------------------------------------- flush

// Serialises whole flushes (the frame loop and a fatal line on another thread), so the
// gathering arena is never shared; message writers only wait on the line lock.
static u32 g_flushLock;
static thread_local bool t_inFlush;

void log_flush(Logger* logger, bool closeRepeats) {
    // A writer that logs (and maybe flushes) from inside a flush must not wait on itself.
    if (!logger || t_holdsLogLock || t_inFlush) return;
    t_inFlush = true;
    while (__sync_val_compare_and_swap(&g_flushLock, 0u, 1u) != 0) __builtin_ia32_pause();

    log_lock(logger);
    if (closeRepeats && logger->repeatCount) {
        write_repeat_line(logger);
        // The closed line must not fold with a later one again.
        logger->previousLine.size = 0;
        logger->previousStream = nullptr;
    }
    // The streams are gathered into flushArena, which is separate from the logger's arena. Their
    // text therefore survives the region being ended on the next line.
    String output = stream_gather(&logger->outputStream, &logger->flushArena);
    String error = stream_gather(&logger->errorStream, &logger->flushArena);
    String fileText = stream_gather(&logger->fileStream, &logger->flushArena);
    arena_end_temporary(logger->streamMemory);
    logger->streamMemory = arena_begin_temporary(&logger->arena);
    stream_reset(&logger->outputStream);
    stream_reset(&logger->errorStream);
    stream_reset(&logger->fileStream);
    // The targets and the writer are copied under the lock so that the writes below run unlocked.
    // Other threads can log into the fresh streams during a slow write; only another flush waits.
    String fileTarget = logger->fileTarget;
    LogWriteFunction* write = logger->write ? logger->write : log_default_write;
    String outputTarget = logger->outputTarget, errorTarget = logger->errorTarget;
    log_unlock(logger);

    if (output.size && outputTarget.size) write(outputTarget, output);
    if (error.size && errorTarget.size) write(errorTarget, error);
    if (fileText.size && fileTarget.size) write(fileTarget, fileText);
    arena_clear(&logger->flushArena);
    __atomic_store_n(&g_flushLock, 0u, __ATOMIC_RELEASE);
    t_inFlush = false;
}
