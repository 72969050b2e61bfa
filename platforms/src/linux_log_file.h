// The log file: what the program logs, kept where a person can find it and send it. The
// frame loop's flush hands the writer the lines of standard output plus the INFO lines that
// standard output leaves out; the file gets them without colour sequences. The previous run's
// file is kept beside it with ".1" appended; a file that would grow past LINUX_LOG_FILE_LIMIT
// is moved there too and started afresh, so neither grows past the limit.
#pragma once

#include "platforms/src/halvo_platform.h"
#include "tarnel/src/halvo_log.h"

#define LINUX_LOG_FILE_LIMIT MEGABYTES(1)

// Opens <directory>/PLATFORM_LOG_FILE_NAME (an earlier run's file becomes ".1") and makes the
// logger write INFO lines and up there. False, and no file, when it cannot be opened.
bool linux_open_log_file(Logger* logger, String directory);
// The logger's writer: the log file for its target, the platform's own writer (standard
// streams, other files) for every other.
void linux_log_file_write(String target, String text);
// Copies text without its colour sequences (ESC '[' parameters 'm') to out, which has room
// for size bytes; returns the bytes written.
u64 linux_strip_colours(const u8* text, u64 size, u8* out);
