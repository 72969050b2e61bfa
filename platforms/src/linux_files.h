// File services of the Linux platform: whole-file read and write, a small open-file handle
// (read, write, seek, tell), directory listings for the in-app file dialog, wildcard file
// matching, removing files and creating directories with their parents. Plain POSIX.
//
// Paths are NUL-terminated with their length beside them; "stdin", "stdout" and "stderr"
// name the standard streams for open file, close file and write entire file. Failures are
// FileResult values plus a line in the log's FILE group. List directory and the file-match
// services change the working directory for a moment: never run them on two threads at once.
#pragma once

#include <dirent.h>

#include "platforms/src/halvo_platform.h"

// Iteration state of a file match; lives in the first block of its own arena.
struct FileMatchState {
    MemoryArena arena;
    String directory;      // NUL-terminated copy
    String pattern;        // NUL-terminated copy
    u32 moreEntries;       // an entry is waiting in `entry`
    DIR* stream;
    struct dirent* entry;  // the next matching entry
    i64 descriptor;        // the file opened last, -1 when none
};

// Byte-wise wildcard match: '*' stands for any run of bytes; a pattern that is used up
// accepts the rest of the name (so "ab" matches "abc"). An empty name never matches.
bool wildcard_match(String pattern, String name);

// Reads a whole regular file into the arena (unaligned, not cleared). out->size is the
// number of bytes read, also when the result is FileResult_ReadIncomplete.
u32 linux_read_entire_file(MemoryArena* arena, u32 pathLength, const char* path, Buffer* out);
// Creates or truncates (mode 0600), writes every byte and syncs.
u32 linux_write_entire_file(u32 pathLength, const char* path, i64 size, const void* data);
// 0 for an empty path, a missing path or anything but a regular file.
u64 linux_file_size(u32 pathLength, const char* path);
bool linux_remove_file(u32 pathLength, const char* path);
// True when the path names a directory (links followed).
bool linux_directory_exists(u32 pathLength, const char* path);
// The user's download folder: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (or
// ~/.config/user-dirs.dirs), "$HOME/..." expanded; else HOME/Downloads. Empty without HOME.
// Cut to the buffer at a character boundary, NUL-terminated.
String linux_user_download_path(Buffer buffer, const char* xdgConfigHome, const char* home);
// Recursive creation cuts the path to 1023 bytes; existing directories are no error.
bool linux_make_directory(u32 pathLength, const char* path, bool recursive);

// Opens path in a FileOpenMode; the status of the returned handle (out) tells the result.
FileHandle* linux_open_file(FileHandle* out, u32 pathLength, const char* path, u32 mode);
void linux_close_file(FileHandle* file);
u64 linux_read_from_file(FileHandle* file, u64 size, void* destination);
u64 linux_write_to_file(FileHandle* file, u64 size, const void* source);
i64 linux_file_position(FileHandle* file);
void linux_file_seek(FileHandle* file, i64 offset, u32 origin);

// Regular files and directories, symbolic links as what they point to (never "." or "..",
// dangling links, loops of links or other kinds). flagsOut receives DirectoryListingFlag_Root for the path "/", else 0.
// Kind of one entry of an open directory: DirectoryEntryKind_File, _Directory, or 0 when it is
// left out. An unknown d_type (filesystems that do not fill it) is settled with lstat.
u32 directory_entry_kind(int directoryDescriptor, const char* name, u8 type);
DirectoryListing* linux_list_directory(MemoryArena* arena, u32 pathLength, const char* path, u32* flagsOut);

// The match owns the descriptor of the file it opened last: close it by opening the next
// file or ending the match, not with linux_close_file.
FileMatch linux_begin_file_match(u32 directoryLength, const char* directory, u32 patternLength,
                                 const char* pattern);
void linux_open_next_matched_file(FileHandle* out, FileMatch* match);
void linux_end_file_match(FileMatch* match);

// The log's writer: appends text to the target through open file, write and close; a file
// that does not exist yet is created.
void linux_log_write(String target, String text);
