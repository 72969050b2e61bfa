// The log files in the user data folder; see linux_log_file.h.
#include "platforms/src/linux_log_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platforms/src/linux_files.h"
#include "tarnel/src/halvo_strings.h"

// Written only by the thread that flushes (flushes are serialised by the logger), and by
// start-up before any other thread exists.
static char g_logDirectory[1024];
static char g_logFilePath[1024 + 64];
static int g_logFileDescriptor = -1;
static u64 g_logFileSize;
static i32 g_logFileError;       // errno of the first failure, 0 while all is written
static bool g_colours[3] = {true, true, true};
// The logger's name for the file: fixed, since the run's file changes when one is full.
static const char LOG_FILE_TARGET[] = "<the run's log file>";

// ---------------------------------------------------------------- colours

u64 linux_strip_colours(const u8* text, u64 size, u8* out) {
    u64 written = 0;
    for (u64 i = 0; i < size; ++i) {
        if (text[i] == 0x1B && i + 1 < size && text[i + 1] == '[') {
            u64 j = i + 2;
            while (j < size && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j < size && text[j] == 'm') {
                i = j;
                continue;
            }
        }
        out[written++] = text[i];
    }
    return written;
}

void linux_log_choose_colours(void) {
    const char* noColour = getenv("NO_COLOR");
    bool wanted = !noColour || !noColour[0];
    g_colours[1] = wanted && isatty(1);
    g_colours[2] = wanted && isatty(2);
}

// ---------------------------------------------------------------- writing

// 0, or the errno of the write that failed.
static i32 write_all(int fd, const u8* data, u64 size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data += n;
        size -= (u64)n;
    }
    return 0;
}

// Said once, straight to standard error: the log itself cannot carry it to a person.
static void note_failure(i32 error) {
    if (g_logFileError) return;
    g_logFileError = error ? error : EIO;
    char text[1400];
    int length = snprintf(text, sizeof(text), "kr2-corvane: the log file %s cannot be written: %s\n",
                          g_logFilePath[0] ? g_logFilePath : g_logDirectory, strerror(g_logFileError));
    if (length > (int)sizeof(text) - 1) length = (int)sizeof(text) - 1;
    if (length > 0) write_all(2, (const u8*)text, (u64)length);
}

// Pieces of whole lines without their colour sequences, so a sequence is never split.
static void write_plain(int fd, String text, u64* sizeOut, bool* failed) {
    u8 plain[4096];
    for (u64 at = 0; at < text.size;) {
        u64 end = at + sizeof(plain) < text.size ? at + sizeof(plain) : text.size;
        if (end < text.size) {
            u64 cut = end;
            while (cut > at && text.data[cut - 1] != '\n') --cut;
            if (cut > at) end = cut;
        }
        u64 n = linux_strip_colours(text.data + at, end - at, plain);
        i32 error = write_all(fd, plain, n);
        if (error) {
            if (failed) *failed = true;
            if (fd == g_logFileDescriptor) note_failure(error);
            return;
        }
        if (sizeOut) *sizeOut += n;
        at = end;
    }
}

// ---------------------------------------------------------------- the run's files

static bool is_log_name(const char* name) {
    size_t length = strlen(name), prefix = strlen(LINUX_LOG_FILE_PREFIX), suffix = strlen(LINUX_LOG_FILE_SUFFIX);
    return length > prefix + suffix && strncmp(name, LINUX_LOG_FILE_PREFIX, prefix) == 0 &&
           strcmp(name + length - suffix, LINUX_LOG_FILE_SUFFIX) == 0;
}

// A file another program has open (it holds a shared lock on it) is in use.
static bool remove_unless_in_use(int directory, const char* name) {
    int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = flock(fd, LOCK_EX | LOCK_NB) == 0 && unlinkat(directory, name, 0) == 0;
    close(fd);
    return removed;
}

// The names begin with the start time, so the oldest is the smallest name. Each pass finds
// the oldest one not yet looked at (above floor) and what the files hold together.
void linux_prune_log_files(const char* directory, const char* keep, u32 keepFiles, u64 keepBytes) {
    int dirFd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    char floor[256] = "";
    for (u32 pass = 0; pass < 1000; ++pass) {
        DIR* dir = fdopendir(dup(dirFd));
        if (!dir) break;
        rewinddir(dir);  // the duplicate shares the offset the last pass left at the end
        u32 count = 0;
        u64 bytes = 0;
        char oldest[256] = "";
        while (dirent* entry = readdir(dir)) {
            if (!is_log_name(entry->d_name) || strlen(entry->d_name) >= sizeof(oldest)) continue;
            struct stat info;
            if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
            ++count;
            bytes += (u64)info.st_size;
            bool candidate = strcmp(entry->d_name, floor) > 0 && (!keep || strcmp(entry->d_name, keep) != 0);
            if (candidate && (!oldest[0] || strcmp(entry->d_name, oldest) < 0)) snprintf(oldest, sizeof(oldest), "%s", entry->d_name);
        }
        closedir(dir);
        if ((count <= keepFiles && bytes <= keepBytes) || !oldest[0]) break;
        if (!remove_unless_in_use(dirFd, oldest)) snprintf(floor, sizeof(floor), "%s", oldest);
    }
    close(dirFd);
}

// A new file named by the present time; a second start within the same second gets "-2" and
// so on. Held with a shared lock for as long as this run writes it.
static bool start_file(void) {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    int fd = -1;
    i32 error = 0;
    for (u32 n = 1; n < 100 && fd < 0; ++n) {
        char suffix[8] = "";
        if (n > 1) snprintf(suffix, sizeof(suffix), "-%u", n);
        snprintf(g_logFilePath, sizeof(g_logFilePath), "%s/%s%s%s%s", g_logDirectory, LINUX_LOG_FILE_PREFIX, stamp,
                 suffix, LINUX_LOG_FILE_SUFFIX);
        fd = open(g_logFilePath, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        error = fd < 0 ? errno : 0;
        if (fd < 0 && error != EEXIST) break;
    }
    if (fd < 0) {
        note_failure(error);
        return false;
    }
    flock(fd, LOCK_SH);
    if (g_logFileDescriptor >= 0) close(g_logFileDescriptor);
    g_logFileDescriptor = fd;
    g_logFileSize = 0;
    const char* name = strrchr(g_logFilePath, '/') + 1;
    linux_prune_log_files(g_logDirectory, name, LINUX_LOG_KEEP_FILES, LINUX_LOG_KEEP_BYTES);
    return true;
}

static void write_file(String text) {
    if (g_logFileDescriptor < 0) return;
    // The run goes on in a new file once this one is full; the full one stays as it is.
    if (g_logFileSize > 0 && g_logFileSize + text.size > LINUX_LOG_FILE_LIMIT) {
        int full = g_logFileDescriptor;
        g_logFileDescriptor = -1;
        if (!start_file()) {
            g_logFileDescriptor = full;  // better past the limit than lost
        } else {
            close(full);
        }
    }
    write_plain(g_logFileDescriptor, text, &g_logFileSize, nullptr);
}

void linux_log_file_write(String target, String text) {
    if (strings_differ(target, LOG_FILE_TARGET) == 0) {
        write_file(text);
        return;
    }
    i32 stream = strings_differ(target, "stdout") == 0 ? 1 : strings_differ(target, "stderr") == 0 ? 2 : -1;
    if (stream > 0 && !g_colours[stream]) {
        write_plain(stream, text, nullptr, nullptr);
    } else {
        linux_log_write(target, text);
    }
}

i32 linux_log_file_state(Buffer out, String* path) {
    *path = string_format(out, "%s", g_logFileDescriptor >= 0 ? g_logFilePath : "");
    return g_logFileError;
}

// The arguments as one line: control bytes shown as \xHH, so the line stays one line.
static String format_arguments(Buffer out, i32 argc, char** argv) {
    static const char HEX[] = "0123456789ABCDEF";
    u32 size = 0;
    for (i32 i = 1; i < argc; ++i) {
        if (i > 1 && size < out.size) out.data[size++] = ' ';
        for (const u8* p = (const u8*)argv[i]; *p; ++p) {
            bool control = *p < 0x20 || *p == 0x7F;
            if (size + (control ? 4 : 1) > out.size) return String{size, out.data};
            if (control) {
                out.data[size++] = '\\';
                out.data[size++] = 'x';
                out.data[size++] = (u8)HEX[*p >> 4];
                out.data[size++] = (u8)HEX[*p & 15];
            } else {
                out.data[size++] = *p;
            }
        }
    }
    return String{size, out.data};
}

bool linux_open_log_file(Logger* logger, String directory, i32 argc, char** argv) {
    if (!logger) return false;
    u32 length = directory.size < sizeof(g_logDirectory) - 1 ? directory.size : (u32)sizeof(g_logDirectory) - 1;
    memcpy(g_logDirectory, directory.data, length);
    g_logDirectory[length] = 0;
    g_logFilePath[0] = 0;
    if (length == 0 || length != directory.size) {
        note_failure(ENAMETOOLONG);
        return false;
    }
    if (!start_file()) return false;
    log_set_writer(logger, linux_log_file_write);
    log_set_file(logger, STR(LOG_FILE_TARGET), LogLevel_Info);
    u8 arguments[2048];
    log_message(logger, g_logSystemId, LogLevel_Info, __FILE__, __LINE__, "kr2-corvane %s started, arguments: %S",
                KR2_CORVANE_VERSION, format_arguments(BUFFER(arguments), argc, argv));
    return true;
}
