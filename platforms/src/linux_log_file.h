// The log files: what the program logs, kept where a person can find it and send it. Each
// run writes a file of its own in the user data folder, named by its start time
// (kr2-corvane-YYYYMMDD-HHMMSS.log), so the failure a screen names is still there after
// later starts. The newest LINUX_LOG_KEEP_FILES files are kept, fewer when they pass
// LINUX_LOG_KEEP_BYTES together; a file in use by a running program is never removed. A run
// whose file passes LINUX_LOG_FILE_LIMIT goes on in a new file: nothing is renamed or
// truncated. Every line of a file begins with the wall-clock time (the logger writes it), and
// the first line of a run says the version and the arguments.
//
// The frame loop's flush hands the writer the lines of standard output plus the INFO lines that
// standard output leaves out; the file gets them without colour sequences, and so do standard
// output and standard error unless they are terminals and NO_COLOR is unset.
#pragma once

#include "platforms/src/halvo_platform.h"
#include "tarnel/src/halvo_log.h"

#define LINUX_LOG_FILE_LIMIT MEGABYTES(1)
#define LINUX_LOG_KEEP_FILES 10
#define LINUX_LOG_KEEP_BYTES MEGABYTES(5)
#define LINUX_LOG_FILE_PREFIX "kr2-corvane-"
#define LINUX_LOG_FILE_SUFFIX ".log"

// Starts this run's file in directory, removes the oldest beyond the limits, makes the logger
// write INFO lines and up there, and logs the run's first line (version and arguments). False
// when no file could be made; that is said once on standard error, and
// linux_log_file_state reports it.
bool linux_open_log_file(Logger* logger, String directory, i32 argc, char** argv);
// The logger's writer: the log file for its target, the standard streams (without colours
// unless wanted) and other files through the platform's own writer.
void linux_log_file_write(String target, String text);
// Colours on standard output and standard error: only to a terminal, and only without NO_COLOR.
void linux_log_choose_colours(void);
// The run's current file into out (empty when none was opened). Returns 0 while everything
// reached it, else the errno of the first open or write that failed.
i32 linux_log_file_state(Buffer out, String* path);
// Removes the oldest log files of directory until at most keepFiles are left and they hold at
// most keepBytes together; never the file named keep, nor one another program holds open.
void linux_prune_log_files(const char* directory, const char* keep, u32 keepFiles, u64 keepBytes);
// Copies text without its colour sequences (ESC '[' parameters 'm') to out, which has room
// for size bytes; returns the bytes written.
u64 linux_strip_colours(const u8* text, u64 size, u8* out);
