// File services of the Linux platform (see linux_files.h for the contract).
//
// Sections (grep for the tag):
//   @helpers    standard streams, path copies, arena bytes that may fail softly
//   @whole      read and write entire file, file size, remove, make directory
//   @handle     open, close, read, write, position, seek
//   @listing    list directory
//   @match      wildcard matcher and the file-match iteration
//   @logwriter  the log's writer
#include "platforms/src/linux_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnel/src/halvo_log.h"

#define FILE_PATH_BUFFER_SIZE 1024

// ---------------------------------------------------------------- @helpers

// Descriptor 0, 1 or 2 when the path names a standard stream, else -1.
static i32 standard_stream_descriptor(u32 pathLength, const char* path) {
    if (!path) return -1;
    if (pathLength == 5 && memcmp(path, "stdin", 5) == 0) return 0;
    if (pathLength == 6 && memcmp(path, "stdout", 6) == 0) return 1;
    if (pathLength == 6 && memcmp(path, "stderr", 6) == 0) return 2;
    return -1;
}

static String path_string(u32 pathLength, const char* path) { return make_string(path ? pathLength : 0, path); }

// Copies a path of at most capacity - 1 bytes with a terminating zero; longer paths are refused
// so no service acts on a different, shortened path.
static bool copy_path(char* destination, u32 capacity, u32 pathLength, const char* path) {
    if (pathLength >= capacity) return false;
    if (pathLength) memcpy(destination, path, pathLength);
    destination[pathLength] = 0;
    return true;
}

// Takes size bytes (unaligned, not cleared) from the arena. Unlike arena_push_size this reports
// a refused mapping with null, which read entire file turns into FileResult_OutOfMemory.
static u8* push_bytes_or_null(MemoryArena* arena, u64 size) {
    MemoryBlock* block = arena->currentBlock;
    if (!block || block->used + size > block->size) {
        MemoryBlock* fresh = allocate_memory_block(size > ARENA_MIN_BLOCK_SIZE ? size : ARENA_MIN_BLOCK_SIZE);
        if (!fresh) return 0;
        fresh->prev = block;
        arena->currentBlock = fresh;
    }
    return arena_push_size(arena, size, ARENA_ALIGN(1) | ArenaFlag_NoClear);
}

static String push_name_copy(MemoryArena* arena, const char* name) {
    u64 length = strlen(name);
    u8* copy = arena_push_size(arena, length + 1, ARENA_ALIGN(1) | ArenaFlag_NoClear);
    memcpy(copy, name, length);
    copy[length] = 0;
    return make_string(HA_NARROW_U32(length), copy);
}

// ---------------------------------------------------------------- @whole

u32 linux_read_entire_file(MemoryArena* arena, u32 pathLength, const char* path, Buffer* out) {
    String name = path_string(pathLength, path);
    // O_NONBLOCK keeps a FIFO from stalling the caller; it is refused below as not a file.
    int descriptor = path ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (descriptor < 0) return FileResult_CannotOpen;

    struct stat info;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        LOG_ERROR(g_logFileId, "'%S' is not a regular file.", name);
        close(descriptor);
        return FileResult_NotAFile;
    }

    // A Buffer counts its bytes in 32 bits; a larger file cannot be held.
    u64 size = (u64)info.st_size;
    u8* data = size <= U32_MAX ? push_bytes_or_null(arena, size) : 0;
    if (!data) {
        LOG_ERROR(g_logFileId, "Could not allocate memory for file '%S'.", name);
        close(descriptor);
        return FileResult_OutOfMemory;
    }

    u64 done = 0;
    while (done < size) {
        ssize_t count = pread(descriptor, data + done, size - done, (off_t)done);
        if (count > 0) {
            done += (u64)count;
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            LOG_ERROR(g_logFileId, "Reading from file '%S' was interrupted\nCould not recover reading.", name);
            break;
        }
    }

    u32 result = FileResult_Ok;
    if (done != size) {
        LOG_ERROR(g_logFileId, "Did not read the whole file '%S'.", name);
        result = FileResult_ReadIncomplete;
    }
    out->size = (u32)done;
    out->data = data;
    close(descriptor);
    return result;
}

u32 linux_write_entire_file(u32 pathLength, const char* path, i64 size, const void* data) {
    String name = path_string(pathLength, path);
    i32 stream = standard_stream_descriptor(pathLength, path);
    int descriptor = stream;
    if (stream < 0) {
        descriptor = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        if (descriptor < 0) {
            LOG_ERROR(g_logFileId, "Could not open or create file '%S' for writing.", name);
            return FileResult_CannotCreate;
        }
    }

    u64 total = size > 0 ? (u64)size : 0;
    u64 done = 0;
    bool complete = size >= 0;
    while (complete && done < total) {
        ssize_t count = write(descriptor, (const u8*)data + done, total - done);
        if (count > 0) {
            done += (u64)count;
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            if (count < 0) {
                LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Writing to file '%S' was interrupted\nCould not recover writing.", name);
            }
            complete = false;
        }
    }

    u32 result = FileResult_Ok;
    if (!complete) {
        LOG_ERROR(g_logFileId, "Did not write the whole file '%S'.", name);
        result = FileResult_WriteIncomplete;
    } else if (stream < 0 && fsync(descriptor) != 0) {
        // Terminals and pipes cannot be synced, so the standard streams are not asked to.
        result = FileResult_WriteIncomplete;
    }
    if (stream < 0) close(descriptor);
    return result;
}

u64 linux_file_size(u32 pathLength, const char* path) {
    struct stat info;
    if (pathLength == 0 || !path || stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return (u64)info.st_size;
}

bool linux_directory_exists(u32 pathLength, const char* path) {
    struct stat info;
    return pathLength > 0 && path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool linux_remove_file(u32 pathLength, const char* path) {
    char copy[PATH_MAX];
    if (!path || !copy_path(copy, sizeof(copy), pathLength, path)) return false;
    return remove(copy) == 0;
}

static bool make_directories(char* path, u32 length) {
    u32 at = 0;
    if (at < length && path[at] == '/') at++;  // keep the root slash
    while (at < length) {
        u32 end = at;
        while (end < length && path[end] != '/') end++;
        if (end == at) {
            LOG_WARNING(g_logFileId, "Skipping extra slash!");
            at++;
            continue;
        }
        char saved = path[end];
        path[end] = 0;
        bool failed = mkdir(path, 0700) != 0 && errno != EEXIST;
        if (failed) LOG_ERROR(g_logFileId, "Error creating directory: %S", make_string(end, path));
        path[end] = saved;
        if (failed) return false;
        // A slash that ends the path closes nothing further.
        at = end + 1;
    }
    return true;
}

bool linux_make_directory(u32 pathLength, const char* path, bool recursive) {
    // A single directory takes any path the system call takes; the walk through the parents
    // works in the smaller path buffer.
    char copy[PATH_MAX];
    u32 capacity = recursive ? FILE_PATH_BUFFER_SIZE : (u32)sizeof(copy);
    if (!path && pathLength) return false;
    if (!copy_path(copy, capacity, pathLength, path)) {
        LOG_ERROR(g_logFileId, "Error creating directory: %S", path_string(pathLength, path));
        return false;
    }
    if (!recursive) return mkdir(copy, 0700) == 0;
    return make_directories(copy, pathLength);
}

// ---------------------------------------------------------------- @handle

FileHandle* linux_open_file(FileHandle* out, u32 pathLength, const char* path, u32 mode) {
    *out = FileHandle{};
    out->name = path_string(pathLength, path);
    out->descriptor = -1;
    if (mode < FileOpenMode_Read || mode > FileOpenMode_Append) mode = FileOpenMode_Append;

    i32 stream = standard_stream_descriptor(pathLength, path);
    if (stream == 0) {
        out->descriptor = 0;
        out->status = mode == FileOpenMode_Read ? FileResult_Ok : FileResult_WrongStreamMode;
        return out;
    }
    if (stream > 0) {
        out->descriptor = stream;
        bool writes = mode == FileOpenMode_Write || mode == FileOpenMode_Append;
        out->status = writes ? FileResult_Ok : FileResult_WrongStreamMode;
        return out;
    }

    bool forReading = mode == FileOpenMode_Read || mode == FileOpenMode_ReadWrite;
    struct stat info;
    bool regular = path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
    // The path may be replaced between the stat and the open (by a FIFO, say, whose open would
    // wait for a peer for ever), so the open never blocks and the opened descriptor is checked
    // again; the descriptor then goes back to blocking reads and writes.
    int descriptor = -1;
    if (mode == FileOpenMode_Write) {
        descriptor = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600) : -1;
    } else if (!regular) {
        out->status = FileResult_NotAFile;
        return out;
    } else {
        int flags = mode == FileOpenMode_Read        ? O_RDONLY
                    : mode == FileOpenMode_ReadWrite ? O_RDWR
                                                     : O_WRONLY | O_CREAT | O_APPEND;
        descriptor = open(path, flags | O_CLOEXEC | O_NONBLOCK, 0600);
        if (descriptor >= 0 && (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))) {
            close(descriptor);
            out->status = FileResult_NotAFile;
            return out;
        }
        if (descriptor >= 0) out->size = (u64)info.st_size;
    }
    if (descriptor < 0) {
        out->size = 0;
        out->status = forReading ? FileResult_CannotOpen : FileResult_CannotCreate;
        return out;
    }
    int statusFlags = fcntl(descriptor, F_GETFL);
    if (statusFlags >= 0) fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK);
    out->descriptor = descriptor;
    out->status = FileResult_Ok;
    return out;
}

void linux_close_file(FileHandle* file) {
    if (file->descriptor >= 0 && standard_stream_descriptor(file->name.size, (const char*)file->name.data) < 0) {
        close((int)file->descriptor);
    }
    file->descriptor = -1;
}

// The handle operations act only on a handle whose status is Ok and that has a descriptor.
static bool handle_usable(FileHandle* file) {
    if (file->status != FileResult_Ok) return false;
    if (file->descriptor < 0) {
        file->status = FileResult_BadHandle;
        return false;
    }
    return true;
}

u64 linux_read_from_file(FileHandle* file, u64 size, void* destination) {
    if (!handle_usable(file)) return 0;
    ssize_t count = read((int)file->descriptor, destination, size);
    if (count > 0) return (u64)count;
    file->status = FileResult_ReadFailed;
    return 0;
}

u64 linux_write_to_file(FileHandle* file, u64 size, const void* source) {
    if (!handle_usable(file)) return 0;
    ssize_t count = write((int)file->descriptor, source, size);
    if (count > 0) {
        file->size += (u64)count;
        return (u64)count;
    }
    file->status = FileResult_WriteFailed;
    return 0;
}

i64 linux_file_position(FileHandle* file) {
    if (!handle_usable(file)) return 0;
    return (i64)lseek((int)file->descriptor, 0, SEEK_CUR);
}

void linux_file_seek(FileHandle* file, i64 offset, u32 origin) {
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (!handle_usable(file)) return;
    if (origin >= ARRAY_COUNT(whence)) {
        file->status = FileResult_BadSeekOrigin;
        return;
    }
    lseek((int)file->descriptor, (off_t)offset, whence[origin]);
}

// ---------------------------------------------------------------- @listing

u32 directory_entry_kind(int directoryDescriptor, const char* name, u8 type) {
    // Some filesystems leave d_type unknown; ask the inode itself, without following links.
    struct stat info;
    if (type == DT_UNKNOWN && fstatat(directoryDescriptor, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(info.st_mode)) type = DT_REG;
        if (S_ISDIR(info.st_mode)) type = DT_DIR;
        if (S_ISLNK(info.st_mode)) type = DT_LNK;
    }
    // A link counts as what it points to; a dangling one or a loop of links (ELOOP) is left out.
    if (type == DT_LNK) {
        type = DT_UNKNOWN;
        if (fstatat(directoryDescriptor, name, &info, 0) == 0) {
            if (S_ISREG(info.st_mode)) type = DT_REG;
            if (S_ISDIR(info.st_mode)) type = DT_DIR;
        }
    }
    if (type == DT_REG) return DirectoryEntryKind_File;
    if (type == DT_DIR) {
        // Only "." and ".." themselves: "..hidden" is a name like any other.
        bool dot = name[0] == '.' && name[1] == 0;
        bool dotDot = name[0] == '.' && name[1] == '.' && name[2] == 0;
        return dot || dotDot ? 0u : (u32)DirectoryEntryKind_Directory;
    }
    return 0;
}

// The base path is the directory's absolute, link-free path (what the working directory
// would read after changing into it); it is resolved without touching the process's working
// directory, so listings are safe beside code that resolves relative paths. A path too long
// for the buffer leaves the base path empty: cut short it would name another directory.
static void resolve_base_path(DirectoryListing* listing, const char* path) {
    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return;
    size_t length = strlen(resolved);
    if (length > DIRECTORY_BASE_PATH_SIZE - 1) return;
    memcpy(listing->basePathBuffer, resolved, length + 1);
    listing->basePath = make_string((u32)length, listing->basePathBuffer);
}

DirectoryListing* linux_list_directory(MemoryArena* arena, u32 pathLength, const char* path, u32* flagsOut) {
    DirectoryListing* listing = arena_push_struct<DirectoryListing>(arena);
    listing->status = FileResult_Ok;
    listing->basePath = make_string(0, listing->basePathBuffer);
    bool root = pathLength == 1 && path && path[0] == '/';
    if (flagsOut) *flagsOut = root ? (u32)DirectoryListingFlag_Root : 0u;

    DIR* stream = path ? opendir(path) : 0;
    if (!stream) return listing;
    // A directory that can be read but not searched cannot be entered: the working directory
    // could not change into it.
    if (faccessat(dirfd(stream), ".", X_OK, AT_EACCESS) != 0) {
        listing->status = FileResult_DirectoryChangeFailed;
        closedir(stream);
        return listing;
    }
    resolve_base_path(listing, path);

    u32 count = 0;
    for (struct dirent* entry = readdir(stream); entry; entry = readdir(stream)) {
        if (directory_entry_kind(dirfd(stream), entry->d_name, entry->d_type)) count++;
    }
    closedir(stream);

    listing->entries = arena_push_array<DirectoryEntry>(arena, count);
    u32 filled = 0;
    stream = opendir(path);
    if (stream) {
        for (struct dirent* entry = readdir(stream); entry && filled < count; entry = readdir(stream)) {
            u32 kind = directory_entry_kind(dirfd(stream), entry->d_name, entry->d_type);
            if (!kind) continue;
            listing->entries[filled].kind = kind;
            listing->entries[filled].name = push_name_copy(arena, entry->d_name);
            filled++;
        }
        closedir(stream);
    }
    for (u32 missing = filled; missing < count; missing++) LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Missing file.");
    listing->entryCount = filled;
    return listing;
}

// ---------------------------------------------------------------- @match

enum WildcardMode : u32 {
    WildcardMode_Literal,
    WildcardMode_AfterStar,
    WildcardMode_Restarted,
};

bool wildcard_match(String pattern, String name) {
    if (name.size == 0) return false;
    u32 p = 0;
    u32 mode = WildcardMode_Literal;
    u32 s = 0;
    while (s < name.size) {
        if (p < pattern.size && pattern.data[p] == '*') {
            p++;
            mode = WildcardMode_AfterStar;
            continue;
        }
        if (p >= pattern.size) break;  // the pattern is used up: the rest of the name is accepted
        u8 c = name.data[s];
        if (mode == WildcardMode_AfterStar) {
            if (c == pattern.data[p]) {
                p++;
                mode = WildcardMode_Literal;
            }
            s++;
        } else if (c == pattern.data[p]) {
            p++;
            s++;
            mode = WildcardMode_Literal;
        } else if (mode == WildcardMode_Literal) {
            p = 0;
            mode = WildcardMode_Restarted;
        } else {
            return false;
        }
    }
    return p >= pattern.size || pattern.data[p] == 0;
}

static bool entry_matches(FileMatchState* state, struct dirent* entry) {
    return wildcard_match(state->pattern, string_from_cstr(entry->d_name));
}

static void advance_match(FileMatchState* state) {
    state->moreEntries = 0;
    state->entry = 0;
    for (struct dirent* entry = readdir(state->stream); entry; entry = readdir(state->stream)) {
        if (entry_matches(state, entry)) {
            state->entry = entry;
            state->moreEntries = 1;
            return;
        }
    }
}

static String push_copy(MemoryArena* arena, u32 length, const char* text) {
    u8* copy = arena_push_size(arena, (u64)length + 1, ARENA_ALIGN(1));
    if (length) memcpy(copy, text, length);
    copy[length] = 0;
    return make_string(length, copy);
}

FileMatch linux_begin_file_match(u32 directoryLength, const char* directory, u32 patternLength,
                                 const char* pattern) {
    MemoryArena bootstrap = {};
    FileMatchState* state = arena_push_struct<FileMatchState>(&bootstrap);
    state->arena = bootstrap;
    state->directory = push_copy(&state->arena, directory ? directoryLength : 0, directory);
    state->pattern = push_copy(&state->arena, pattern ? patternLength : 0, pattern);
    state->descriptor = -1;

    FileMatch match = {0, state};
    DIR* stream = opendir((const char*)state->directory.data);
    if (!stream) return match;
    for (struct dirent* entry = readdir(stream); entry; entry = readdir(stream)) {
        if (entry_matches(state, entry)) match.count++;
    }
    closedir(stream);

    state->stream = opendir((const char*)state->directory.data);
    if (state->stream) advance_match(state);
    return match;
}

void linux_open_next_matched_file(FileHandle* out, FileMatch* match) {
    *out = FileHandle{};
    out->descriptor = -1;
    FileMatchState* state = match->state;
    if (!state) return;
    if (state->descriptor >= 0) {
        close((int)state->descriptor);
        state->descriptor = -1;
    }
    if (!state->stream || !state->moreEntries) {
        out->status = FileResult_None;
        return;
    }

    // Opened relative to the directory stream, so the working directory is never changed.
    out->name = push_name_copy(&state->arena, state->entry->d_name);
    int descriptor = openat(dirfd(state->stream), (const char*)out->name.data, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (descriptor >= 0 && fstat(descriptor, &info) == 0) out->size = (u64)info.st_size;
    out->status = descriptor >= 0 ? FileResult_Ok : FileResult_BadHandle;
    out->descriptor = descriptor;
    state->descriptor = descriptor;
    advance_match(state);
}

void linux_end_file_match(FileMatch* match) {
    FileMatchState* state = match->state;
    if (!state) return;
    if (state->descriptor >= 0) close((int)state->descriptor);
    if (state->stream) closedir(state->stream);
    MemoryArena arena = state->arena;  // the state lives in this arena's first block
    arena_free(&arena);
    match->state = 0;
}

// ---------------------------------------------------------------- @logwriter

void linux_log_write(String target, String text) {
    char path[FILE_PATH_BUFFER_SIZE];
    if (!copy_path(path, sizeof(path), target.size, (const char*)target.data)) return;
    FileHandle file;
    linux_open_file(&file, target.size, path, FileOpenMode_Append);
    struct stat info;
    if (file.status == FileResult_NotAFile && stat(path, &info) != 0 && errno == ENOENT) {
        linux_open_file(&file, target.size, path, FileOpenMode_Write);
    }
    // A target that cannot be opened drops the text: the log has nowhere else to report it.
    u64 done = 0;
    while (file.status == FileResult_Ok && done < text.size) {
        done += linux_write_to_file(&file, text.size - done, text.data + done);
    }
    linux_close_file(&file);
}

// ---------------------------------------------------------------- user folders

// Copies the pieces into buffer, cut to its size less one at a character boundary.
static String join_cut(Buffer buffer, String a, String b) {
    u8 joined[2 * PATH_MAX];
    u32 size = 0;
    String pieces[2] = {a, b};
    for (String piece : pieces) {
        u32 take = piece.size < sizeof(joined) - size ? piece.size : (u32)sizeof(joined) - size;
        memcpy(joined + size, piece.data, take);
        size += take;
    }
    u32 length = utf8_cut_length(make_string(size, joined), buffer.size - 1);
    memcpy(buffer.data, joined, length);
    buffer.data[length] = 0;
    return make_string(length, buffer.data);
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text (shell syntax as xdg-user-dirs
// writes it: KEY="$HOME/name" or KEY="/absolute"); false when it is absent or unusable.
static bool download_entry(String text, String home, Buffer out, String* path) {
    String key = STR("XDG_DOWNLOAD_DIR=\"");
    u32 at = 0;
    while (at < text.size) {
        u32 end = at;
        while (end < text.size && text.data[end] != '\n') end++;
        u32 start = at;
        while (start < end && (text.data[start] == ' ' || text.data[start] == '\t')) start++;
        String line = make_string(end - start, text.data + start);
        at = end + 1;
        if (line.size < key.size + 1 || memcmp(line.data, key.data, key.size) != 0) continue;
        u32 close = key.size;
        while (close < line.size && line.data[close] != '"') close++;
        if (close >= line.size) continue;
        String value = make_string(close - key.size, line.data + key.size);
        String homeKey = STR("$HOME");
        if (value.size >= homeKey.size && memcmp(value.data, homeKey.data, homeKey.size) == 0) {
            String rest = make_string(value.size - homeKey.size, value.data + homeKey.size);
            if (home.size == 0 || (rest.size && rest.data[0] != '/')) continue;
            *path = join_cut(out, home, rest);
            return true;
        }
        if (value.size == 0 || value.data[0] != '/') continue;
        *path = join_cut(out, value, String{});
        return true;
    }
    return false;
}

String linux_user_download_path(Buffer buffer, const char* xdgConfigHome, const char* home) {
    String homeText = home ? string_from_cstr(home) : String{};
    char file[PATH_MAX];
    if (xdgConfigHome && xdgConfigHome[0] == '/') {
        snprintf(file, sizeof(file), "%s/user-dirs.dirs", xdgConfigHome);
    } else if (homeText.size) {
        snprintf(file, sizeof(file), "%s/.config/user-dirs.dirs", home);
    } else {
        file[0] = 0;
    }
    int descriptor = file[0] ? open(file, O_RDONLY) : -1;
    if (descriptor >= 0) {
        u8 text[16384];
        u32 size = 0;
        ssize_t count;
        while (size < sizeof(text) && ((count = read(descriptor, text + size, sizeof(text) - size)) > 0 ||
                                       (count < 0 && errno == EINTR))) {
            if (count > 0) size += (u32)count;
        }
        close(descriptor);
        String path;
        if (download_entry(make_string(size, text), homeText, buffer, &path)) return path;
    }
    if (homeText.size == 0) {
        buffer.data[0] = 0;
        return make_string(0, buffer.data);
    }
    return join_cut(buffer, homeText, STR("/Downloads"));
}
