// The process-wide log: groups, levels, coloured lines collected in memory and written out
// once per frame (or at once after a fatal line). Any thread may log.
#pragma once

#include "halvo_stream.h"
#include "halvo_strings.h"

enum LogLevel : u32 {
    LogLevel_Debug = 1,
    LogLevel_Note = 2,
    LogLevel_Info = 3,
    LogLevel_Danger = 4,
    LogLevel_Deprecated = 5,
    LogLevel_Warning = 6,
    LogLevel_Error = 7,
    LogLevel_Assert = 8,
    LogLevel_Fatal = 9,
    LogLevel_Unknown = 10,
    LogLevel_Log = 11,
};

enum LogFlag : u32 {
    LogFlag_FoldRepeats = 0x01,
    LogFlag_NoCounter = 0x02,
    LogFlag_NoLevel = 0x04,
    LogFlag_NoGroup = 0x08,
    LogFlag_NoFile = 0x10,
    LogFlag_NoLine = 0x20,
    LogFlag_StripPath = 0x40,
};

#define HALVO_LOG_GLOBAL_ID 0
#define HALVO_LOG_GROUP_CAPACITY 34
#define HALVO_LOG_LINE_SIZE 4096
#define HALVO_LOG_DEFAULT_FLAGS 0x31u

struct LogGroup {
    u32 id;
    i32 minimumLevel;
    u32 flags;
    String name;      // points at nameArea
    u8 nameArea[128];
};

// Writes text to a named target ("stdout", "stderr" or a file path), opening it for appending.
typedef void LogWriteFunction(String target, String text);

struct Logger {
    MemoryArena arena;          // the logger lives in this arena's first block
    TemporaryMemory streamMemory;
    MemoryArena flushArena;
    Stream errorStream;
    Stream outputStream;
    volatile u32 lock;
    String outputTarget;
    String errorTarget;
    Stream* previousStream;
    Stream* currentStream;
    u32 lineCounter;
    u32 defaultFlags;
    u32 previousLevel;
    u32 previousFlags;
    String previousLine;
    u32 currentLevel;
    u32 currentFlags;
    String currentLine;
    u32 repeatCount;
    u32 groupCapacity;
    u32 groupCount;
    LogGroup* groups;
    LogWriteFunction* write;    // where flushed text goes; see log_set_writer
    // The log file: every line the output gets, and lines from fileMinimumLevel on that the
    // groups' minimum levels keep off the output. See log_set_file.
    Stream fileStream;
    String fileTarget;          // empty: no file
    i32 fileMinimumLevel;
};

// The process-wide logger every unit logs through, and the ids of the platform's groups.
extern Logger* g_log;
extern u32 g_logSystemId;
extern u32 g_logFileId;

Logger* create_logger(void);
// minimumLevel 0: as GLOBAL; flags 0xFFFFFFFF: the logger's default. Returns 0 when full or null.
u32 log_add_group(Logger* logger, String name, i32 minimumLevel, u32 flags);
u32 log_find_or_add_group(Logger* logger, String name, i32 minimumLevel, u32 flags);
void log_message(Logger* logger, u32 groupId, u32 level, const char* file, u32 line, const char* format, ...);
void log_message_v(Logger* logger, u32 groupId, u32 level, const char* file, u32 line, const char* format, va_list args);
void log_flush(Logger* logger, bool closeRepeats);
// Null restores the built-in writer, which knows only "stdout" and "stderr".
void log_set_writer(Logger* logger, LogWriteFunction* write);
// From now on every flush also hands the writer, for target, the lines of the output and the
// lines at minimumLevel or above that their group does not print (an empty target: no file).
// target's bytes must stay valid.
void log_set_file(Logger* logger, String target, i32 minimumLevel);

#define LOG_AT(group, level, ...) log_message(g_log, (group), (level), __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(group, ...) LOG_AT(group, LogLevel_Info, __VA_ARGS__)
#define LOG_WARNING(group, ...) LOG_AT(group, LogLevel_Warning, __VA_ARGS__)
#define LOG_ERROR(group, ...) LOG_AT(group, LogLevel_Error, __VA_ARGS__)
#define LOG_FATAL(group, ...) LOG_AT(group, LogLevel_Fatal, __VA_ARGS__)
