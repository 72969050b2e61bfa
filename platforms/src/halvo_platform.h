// The records the units meet through: the platform's service table (PlatformApi), the
// per-frame context handed to the application (AppContext), and the types those services
// trade in (files, directory listings, file matches, work queues, dialogs, message boxes).
//
// Only records, constants and function-pointer types live here; the Linux implementations
// are in linux_files, linux_work_queue, linux_process and linux_halvo. The input record
// (AppInput) is in halvo_input.h, the renderer record in linux_simple_opengl.h.
//
// Sections (grep for the tag):
//   @files      FileResult, FileHandle, open modes, directory entries and listings, matches
//   @work       WorkQueue and its callback, thread functions
//   @dialogs    dialog result codes and signatures
//   @messagebox message-box kinds
//   @time       DateTime
//   @api        the PlatformApi table, the resource table, AppContext
//   @cli        the command line handed to the application's command-line front end
#pragma once

#include <semaphore.h>

#include "tarnel/src/halvo_strings.h"

struct Logger;
struct OpenGLRenderer;
struct TextureQueue;

// ---------------------------------------------------------------- @files

enum FileResult : u32 {
    FileResult_None = 0,                  // no file (an exhausted match iteration)
    FileResult_Ok = 1,
    FileResult_OutOfMemory = 2,           // no memory for the file's contents
    FileResult_NotAFile = 3,              // not a regular file, or missing
    FileResult_CannotOpen = 4,            // open for reading failed
    FileResult_CannotCreate = 5,          // open for writing or creation failed
    FileResult_WriteIncomplete = 6,       // not every byte written, or the final sync failed
    FileResult_ReadIncomplete = 8,        // fewer bytes read than the file's size
    FileResult_ReadFailed = 10,           // a handle read returned nothing or an error
    FileResult_WriteFailed = 11,          // a handle write returned nothing or an error
    FileResult_BadHandle = 12,            // no descriptor, or the matched file did not open
    FileResult_BadSeekOrigin = 13,        // seek origin other than 0, 1, 2
    FileResult_WrongStreamMode = 14,      // a standard stream opened in a mode it lacks
    FileResult_DirectoryChangeFailed = 16,  // working directory could not be changed or restored
};

// Open modes; any value other than 1-3 behaves as append.
enum FileOpenMode : u32 {
    FileOpenMode_Read = 1,
    FileOpenMode_Write = 2,      // create or truncate
    FileOpenMode_ReadWrite = 3,
    FileOpenMode_Append = 4,
};

// Seek origins.
enum FileSeekOrigin : u32 {
    FileSeekOrigin_Start = 0,
    FileSeekOrigin_Current = 1,
    FileSeekOrigin_End = 2,
};

// The path names "stdin", "stdout" and "stderr" stand for descriptors 0, 1 and 2.
struct FileHandle {
    u32 status;      // FileResult
    u64 size;        // size when opened, grown by every byte written
    String name;     // the path as given (for matched files the entry name)
    i64 descriptor;  // -1 when closed
};

enum DirectoryEntryKind : u32 {
    DirectoryEntryKind_File = 1,
    DirectoryEntryKind_Directory = 2,
};

struct DirectoryEntry {
    u32 kind;     // DirectoryEntryKind
    String name;  // NUL-terminated copy
};

#define DIRECTORY_BASE_PATH_SIZE 1024

// Flags word written by list directory: 3 when the listed path is exactly "/".
enum : u32 {
    DirectoryListingFlag_Root = 3,
};

struct DirectoryListing {
    u32 status;                // FileResult
    String basePath;           // absolute path of the listed directory, over basePathBuffer
    u32 entryCount;
    DirectoryEntry* entries;
    u8 basePathBuffer[DIRECTORY_BASE_PATH_SIZE];
};
static_assert(sizeof(DirectoryListing) == 1064, "a listing is 1064 bytes");

// Iteration state of a file match; defined by the file services (linux_files.h).
struct FileMatchState;

struct FileMatch {
    u32 count;              // number of matching names
    FileMatchState* state;  // null once the match has ended
};

// ---------------------------------------------------------------- @work

#define WORK_QUEUE_ENTRY_COUNT 256
#define WORK_QUEUE_INDEX_MASK (WORK_QUEUE_ENTRY_COUNT - 1)

struct WorkQueue;
typedef void (*WorkQueueCallback)(WorkQueue* queue, void* data);

struct WorkQueueEntry {
    WorkQueueCallback callback;
    void* data;
};

// A ring of jobs; one producer, any number of consumers. The counters and indices are
// 32-bit words accessed atomically by the queue code.
struct WorkQueue {
    u32 lowPriority;       // 1 for the low-priority queue, 0 for the high-priority one
    u32 completionGoal;    // jobs added since the last reset
    u32 completionCount;   // jobs finished since the last reset
    u32 nextEntryToWrite;  // ring index of the next slot to fill
    u32 nextEntryToRead;   // ring index of the next job to take (compare-and-swap only)
    sem_t semaphore;       // process-private, one post per added job
    WorkQueueEntry entries[WORK_QUEUE_ENTRY_COUNT];
};

// A thread's body: called with the arena given to create thread and the data pointer.
typedef void (*PlatformThreadFunction)(MemoryArena* arena, void* data);

// ---------------------------------------------------------------- @dialogs

enum DialogResult : u32 {
    DialogResult_Running = 1,    // a polled chooser is still open
    DialogResult_Chosen = 2,
    DialogResult_Cancelled = 3,  // the tool exited with a status other than 0
    DialogResult_Error = 4,      // not started, not exited normally, or no usable output
};

// Filter text: extensions without dots, ',' inside a group, ';' between groups ("bin,hex;txt");
// an empty filter means none. Results and path bytes come from the given arena.
typedef u32 (*PlatformOpenFileDialog)(MemoryArena* arena, u32 filterLength, const char* filter,
                                      u32 startLength, const char* startDirectory, DirectoryEntry** out);
typedef u32 (*PlatformOpenFilesDialog)(MemoryArena* arena, u32 filterLength, const char* filter,
                                       u32 startLength, const char* startDirectory, DirectoryListing** out);
typedef u32 (*PlatformChooseDirectoryDialog)(MemoryArena* arena, u32 startLength, const char* startDirectory,
                                             DirectoryEntry** out);
// The open-file chooser without blocking the caller: begin starts it (DialogResult_Running,
// or DialogResult_Error when it cannot start), poll answers DialogResult_Running until the
// tool has ended and then its result; end stops a chooser that is still open. A relative
// answer is returned resolved against the start directory.
typedef u32 (*PlatformBeginFileDialog)(u32 filterLength, const char* filter, u32 startLength, const char* startDirectory);
typedef u32 (*PlatformPollFileDialog)(MemoryArena* arena, DirectoryEntry** out);
typedef void (*PlatformEndFileDialog)(void);
typedef u32 (*PlatformSaveFileDialog)(MemoryArena* arena, u32 filterLength, const char* filter,
                                      u32 startLength, const char* startDirectory, DirectoryEntry** out);

// ---------------------------------------------------------------- @messagebox

// Kind 1 is fatal (the process ends once the box is closed); every other kind is a warning.
enum MessageBoxKind : u32 {
    MessageBoxKind_Fatal = 1,
    MessageBoxKind_Warning = 2,
};

// ---------------------------------------------------------------- @time

// Local time in 64 bits, from the least significant byte up (little-endian layout).
struct DateTime {
    u16 year;    // tm_year + 1900
    u8 month;    // 1-12
    u8 day;      // day of the month
    u8 hour;
    u8 minute;
    u8 second;
    u8 reserved; // always 0
};
static_assert(sizeof(DateTime) == 8, "DateTime packs into 64 bits");

// ---------------------------------------------------------------- @api

typedef MemoryBlock* (*PlatformAllocateMemory)(u64 size);
typedef void (*PlatformFreeMemory)(MemoryBlock* block);
typedef void (*PlatformCreateCircularBuffer)(CircularBuffer* out, u64 capacity);
typedef void (*PlatformDestroyCircularBuffer)(CircularBuffer* buffer);
typedef i64 (*PlatformFilePosition)(FileHandle* file);
typedef void (*PlatformFileSeek)(FileHandle* file, i64 offset, u32 origin);
typedef u64 (*PlatformFileSize)(u32 pathLength, const char* path);
typedef u32 (*PlatformReadEntireFile)(MemoryArena* arena, u32 pathLength, const char* path, Buffer* out);
typedef u32 (*PlatformWriteEntireFile)(u32 pathLength, const char* path, i64 size, const void* data);
typedef FileMatch (*PlatformBeginFileMatch)(u32 directoryLength, const char* directory, u32 patternLength,
                                            const char* pattern);
typedef void (*PlatformEndFileMatch)(FileMatch* match);
typedef void (*PlatformOpenNextMatchedFile)(FileHandle* out, FileMatch* match);
typedef DirectoryListing* (*PlatformListDirectory)(MemoryArena* arena, u32 pathLength, const char* path,
                                                   u32* flagsOut);
typedef FileHandle* (*PlatformOpenFile)(FileHandle* out, u32 pathLength, const char* path, u32 mode);
typedef void (*PlatformCloseFile)(FileHandle* file);
typedef u64 (*PlatformReadFromFile)(FileHandle* file, u64 size, void* destination);
typedef u64 (*PlatformWriteToFile)(FileHandle* file, u64 size, const void* source);
typedef bool (*PlatformRemoveFile)(u32 pathLength, const char* path);
typedef bool (*PlatformMakeDirectory)(u32 pathLength, const char* path, bool recursive);
typedef bool (*PlatformDirectoryExists)(u32 pathLength, const char* path);
typedef void (*PlatformAddWork)(WorkQueue* queue, WorkQueueCallback callback, void* data);
typedef void (*PlatformCompleteAllWork)(WorkQueue* queue);
typedef void (*PlatformCreateThread)(MemoryArena* arena, PlatformThreadFunction function, void* data);
// Sets up a low-priority queue of the application's own with threadCount worker threads whose
// start records come from arena (queue and arena must outlive the workers, which serve the
// queue until the process ends); returns the number of workers started.
typedef u32 (*PlatformCreateWorkQueue)(WorkQueue* queue, u32 threadCount, MemoryArena* arena);
typedef void (*PlatformSleep)(u32 milliseconds);
typedef void (*PlatformMessageBox)(u32 kind, const char* text);
typedef void (*PlatformMessageBoxFormatted)(u32 kind, const char* format, ...);
typedef void (*PlatformMessageBoxFormattedV)(u32 kind, const char* format, va_list args);
typedef DateTime (*PlatformLocalTime)(void);
typedef u64 (*PlatformMilliseconds)(void);
typedef void (*PlatformRequestClipboard)(void);
typedef void (*PlatformSetClipboard)(u32 length, const char* text);
// The run's log file: its path into out (empty when none could be made); returns 0 while every
// line reached it, else the errno of the first open or write that failed (a full disk).
typedef i32 (*PlatformLogFileState)(Buffer out, String* path);
typedef bool (*PlatformOpenWithDefaultApplication)(MemoryArena* arena, u32 pathLength, const char* path);

// One entry of the resource table: the single entry is "font", the gzip-compressed font blob.
struct PlatformResource {
    u64 nameLength;
    const char* name;
    u64 size;
    const u8* data;
};

// The CPU feature bits of the first two words.
enum : u32 {
    CpuFeature1_Sse = 1u << 0,
    CpuFeature1_Sse2 = 1u << 1,
    CpuFeature1_Sse3 = 1u << 2,
    CpuFeature1_Ssse3 = 1u << 3,
    CpuFeature1_Sse41 = 1u << 4,
    CpuFeature1_Sse42 = 1u << 5,
    CpuFeature1_Sse4a = 1u << 6,
    CpuFeature1_Avx = 1u << 7,
    CpuFeature1_Avx2 = 1u << 8,
    CpuFeature1_Avx512F = 1u << 9,
    CpuFeature1_Avx512CD = 1u << 10,
    CpuFeature1_Avx512PF = 1u << 11,
    CpuFeature1_Avx512ER = 1u << 12,
    CpuFeature1_Avx512VL = 1u << 13,
    CpuFeature1_Avx512BW = 1u << 14,
    CpuFeature1_Avx512DQ = 1u << 15,
    CpuFeature1_Avx512IFMA = 1u << 16,
    CpuFeature1_Leaf7Ebx1 = 1u << 17,
};
enum : u32 {
    CpuFeature2_Aes = 1u << 0,
    CpuFeature2_Sha = 1u << 1,
    CpuFeature2_Fma = 1u << 2,
    CpuFeature2_Fma4 = 1u << 3,
};

// The platform's services. Filled once at start-up; the four dialog slots are all from
// one tool family or all null (the application then uses its in-app dialog).

struct PlatformApi {
    u32 cpuFeatures1;                                              //  1
    u32 cpuFeatures2;                                              //  2
    PlatformAllocateMemory allocateMemory;                         //  3
    PlatformFreeMemory freeMemory;                                 //  4 null is ignored
    PlatformCreateCircularBuffer createCircularBuffer;             //  5
    PlatformDestroyCircularBuffer destroyCircularBuffer;           //  6
    PlatformFilePosition filePosition;                             //  7
    PlatformFileSeek fileSeek;                                     //  8
    PlatformFileSize fileSize;                                     //  9
    PlatformReadEntireFile readEntireFile;                         // 10
    PlatformWriteEntireFile writeEntireFile;                       // 11
    PlatformBeginFileMatch beginFileMatch;                         // 12
    PlatformEndFileMatch endFileMatch;                             // 13
    PlatformOpenNextMatchedFile openNextMatchedFile;               // 14
    PlatformListDirectory listDirectory;                           // 15
    PlatformOpenFile openFile;                                     // 16
    PlatformCloseFile closeFile;                                   // 17
    PlatformReadFromFile readFromFile;                             // 18
    PlatformWriteToFile writeToFile;                               // 19
    PlatformRemoveFile removeFile;                                 // 20
    PlatformMakeDirectory makeDirectory;                           // 21
    PlatformAddWork addWork;                                       // 22
    PlatformCompleteAllWork completeAllWork;                       // 23
    PlatformCreateThread createThread;                             // 24
    PlatformSleep sleep;                                           // 25
    PlatformMessageBox messageBox;                                 // 26
    PlatformMessageBoxFormatted messageBoxFormatted;               // 27
    PlatformMessageBoxFormattedV messageBoxFormattedV;             // 28
    PlatformLocalTime localTime;                                   // 29
    PlatformMilliseconds milliseconds;                             // 30 CLOCK_MONOTONIC
    PlatformRequestClipboard requestClipboard;                     // 31
    PlatformSetClipboard setClipboard;                             // 32
    PlatformOpenFileDialog openFileDialog;                         // 33 null without a tool
    PlatformOpenFilesDialog openFilesDialog;                       // 34
    PlatformChooseDirectoryDialog chooseDirectoryDialog;           // 35
    PlatformSaveFileDialog saveFileDialog;                         // 36
    PlatformOpenWithDefaultApplication openWithDefaultApplication; // 37
    u32 resourceCount;                                             // 38
    PlatformResource* resources;                                   // 39
    String pathSeparator;                                          // 40 "/"
    String executableDirectory;                                    // 41 without the final slash
    String executableFileName;                                     // 42
    String resourcesPath;                                          // 43 executable directory + "/resources"
    String userDataPath;                                           // 44
    PlatformBeginFileDialog beginFileDialog;                       // 45 null without a tool
    PlatformPollFileDialog pollFileDialog;                         // 46
    PlatformEndFileDialog endFileDialog;                           // 47
    PlatformDirectoryExists directoryExists;                       // 48 NUL-terminated path
    String homePath;                                               // 49 HOME, empty when unset
    String downloadPath;                                           // 50 the user's download folder
    PlatformLogFileState logFileState;                             // 51 null without a log file service
    PlatformCreateWorkQueue createWorkQueue;                       // 52 a worker of its own per KR2 (--all)
};

// Handed to the application every frame; lives for the whole run.
struct AppContext {
    PlatformApi platform;          // a byte copy of the table
    Logger* log;
    void* applicationState;        // null at first; the application keeps its state here
    WorkQueue* highPriorityQueue;  // no thread: runs inside complete all work
    WorkQueue* lowPriorityQueue;   // one worker thread
    OpenGLRenderer* renderer;
    TextureQueue* textures;        // the renderer's texture upload queue, where the font is uploaded
    u32 argc;
    char** argv;
    u64 reserved;                  // always 0
};

// ---------------------------------------------------------------- @cli

// What the program was asked to do. The platform reads the arguments before any X11 call;
// without a command it opens the window, with one it hands this record to the application's
// command-line front end and never connects to a display.
enum CommandLineMode : u32 {
    CommandLineMode_Window = 0,
    CommandLineMode_List = 1,    // --list
    CommandLineMode_Update = 2,  // --update FILE
};

// The exit statuses of the command line.
enum ExitStatus : i32 {
    ExitStatus_Ok = 0,
    ExitStatus_Failed = 1,          // the update failed or was declined
    ExitStatus_Usage = 2,           // bad arguments, a rejected image, no way to ask
    ExitStatus_NoDevice = 3,
    ExitStatus_CannotOpen = 4,
    ExitStatus_AlreadyRunning = 5,
};

struct CommandLine {
    u32 mode;               // CommandLineMode
    b32 yes;                // --yes: no question before the update
    b32 verbose;            // --verbose: INFO lines in the log
    b32 all;                // --all: every KR2 on the bus at once
    b32 deviceGiven;        // --device BUS:ADDRESS
    u16 busNumber;
    u16 deviceAddress;
    String imagePath;       // NUL-terminated (from argv)
    b32 inputIsTerminal;    // standard input: where the question is answered
    b32 errorIsTerminal;    // standard error: a progress bar in place, else a line per 10 %
};

// The application's command-line front end; returns the exit status.
typedef i32 (*AppCommandLineFunction)(AppContext* context, const CommandLine* commandLine);
