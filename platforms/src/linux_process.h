// Child processes and the native file dialogs built on them: `zenity` or `kdialog` run as a
// child, the chosen paths read from its standard output; `which` to find those tools; `open`
// for opening a file with the desktop's default application.
//
// A dialog blocks its caller until the tool exits. Its standard output is read while it runs
// (and standard error drained), so a tool that prints more than a pipe holds cannot stall
// either side. Limits: 30 arguments per child, 2048 bytes of output for a single path,
// 1 MiB for several, 2048-byte filter pattern buffers; anything larger is refused with
// DialogResult_Error rather than cut.
#pragma once

#include "platforms/src/halvo_platform.h"

#define CHILD_MAX_ARGUMENTS 30
#define DIALOG_SINGLE_OUTPUT_SIZE 2048
#define DIALOG_MULTIPLE_OUTPUT_SIZE MEGABYTES(1)
#define DIALOG_PATTERN_CAPACITY 2048
#define DIALOG_START_DIRECTORY_SIZE 1024
#define DIALOG_TOOL_OUTPUT_SIZE 1024
#define DIALOG_CANCEL_STATUS 1        // what both tools exit with when the user cancels
#define DIALOG_END_WAIT_MS 2000       // a chooser asked to end gets this long before it is killed

struct ChildProcess {
    i32 pid;          // 0 when nothing was started
    u32 startError;   // errno of the failed pipe, fork, chdir or exec; 0 once the program runs
    i32 inputWrite;   // the child's standard input, -1 when absent
    i32 outputRead;   // its standard output
    i32 errorRead;    // its standard error
};

// How a waited-for child ended and what it printed.
struct ChildResult {
    bool exited;           // ended normally (not by a signal), status is valid
    u32 status;            // exit status
    u64 outputSize;        // bytes of standard output kept in the buffer
    bool outputOverflow;   // it printed more than the buffer holds (the rest was dropped)
};

// Starts program (also argv[0]) with the arguments in workingDirectory, its standard streams
// on three pipes. On failure pid is 0, or startError is set when the child could not change
// directory or execute (the child then exits with that errno as its status).
void spawn_child_process(ChildProcess* out, const char* workingDirectory, const char* program,
                         u32 argumentCount, const char* const* arguments);
// Waits for the child to end while reading its standard output into output (up to its size)
// and draining standard error.
ChildResult wait_for_child(ChildProcess* child, Buffer output);
// Closes the three descriptors that are still open.
void close_child_process(ChildProcess* child);

enum DialogKind : u32 {
    DialogKind_OpenFile,
    DialogKind_OpenFiles,
    DialogKind_ChooseDirectory,
    DialogKind_SaveFile,
};

struct ArgumentList {
    u32 count;
    const char* values[CHILD_MAX_ARGUMENTS];
};

// The argument lists of the two tools (strings from the arena); false when the filter would
// need more than CHILD_MAX_ARGUMENTS arguments or a pattern longer than its buffer.
bool zenity_dialog_arguments(MemoryArena* arena, u32 kind, String filter, ArgumentList* out);
bool kdialog_dialog_arguments(MemoryArena* arena, u32 kind, String filter, ArgumentList* out);

u32 zenity_open_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                            const char* startDirectory, DirectoryEntry** out);
u32 zenity_open_files_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                             const char* startDirectory, DirectoryListing** out);
u32 zenity_choose_directory_dialog(MemoryArena* arena, u32 startLength, const char* startDirectory,
                                   DirectoryEntry** out);
u32 zenity_save_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                            const char* startDirectory, DirectoryEntry** out);

u32 kdialog_open_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                             const char* startDirectory, DirectoryEntry** out);
u32 kdialog_open_files_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                              const char* startDirectory, DirectoryListing** out);
u32 kdialog_choose_directory_dialog(MemoryArena* arena, u32 startLength, const char* startDirectory,
                                    DirectoryEntry** out);
u32 kdialog_save_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                             const char* startDirectory, DirectoryEntry** out);

// The open-file chooser without blocking: begin starts the tool and returns
// DialogResult_Running (or DialogResult_Error when it could not start); poll, once per frame,
// answers DialogResult_Running until the tool has ended and then its result as the blocking
// dialog gives it; end stops a chooser that is still open (SIGTERM, SIGKILL after
// DIALOG_END_WAIT_MS) and waits for it. One chooser runs at a time: begin ends an earlier one.
u32 zenity_begin_open_file_dialog(u32 filterLength, const char* filter, u32 startLength, const char* startDirectory);
u32 kdialog_begin_open_file_dialog(u32 filterLength, const char* filter, u32 startLength, const char* startDirectory);
u32 linux_poll_file_dialog(MemoryArena* arena, DirectoryEntry** out);
void linux_end_file_dialog(void);

// Runs `open path`; true only when it exited normally with status 0.
bool linux_open_with_default_application(MemoryArena* arena, u32 pathLength, const char* path);

// Runs `which tool`; true when it succeeded and printed the path of an executable, which is
// stored zero-terminated in path (DIALOG_TOOL_OUTPUT_SIZE bytes).
bool find_dialog_tool(const char* tool, char* path);
