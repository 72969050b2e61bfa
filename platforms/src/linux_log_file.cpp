// The log file in the user data folder; see linux_log_file.h.
#include "platforms/src/linux_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platforms/src/linux_files.h"
#include "tarnel/src/halvo_strings.h"

// Written only by the thread that flushes (flushes are serialised by the logger).
static char g_logFilePath[1024];
static char g_logFileOldPath[1024 + 2];
static int g_logFileDescriptor = -1;
static u64 g_logFileSize;

static void write_all(int fd, const u8* data, u64 size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= (u64)n;
    }
}

// The current file becomes ".1" (replacing what was there) and a new, empty one is started.
static void rotate(void) {
    if (g_logFileDescriptor >= 0) close(g_logFileDescriptor);
    rename(g_logFilePath, g_logFileOldPath);
    g_logFileDescriptor = open(g_logFilePath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    g_logFileSize = 0;
}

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

static void write_file(String text) {
    if (g_logFileDescriptor < 0) return;
    u8 plain[4096];
    for (u64 at = 0; at < text.size;) {
        // Whole lines per piece, so a colour sequence is never split between two pieces.
        u64 end = at + sizeof(plain) < text.size ? at + sizeof(plain) : text.size;
        if (end < text.size) {
            u64 cut = end;
            while (cut > at && text.data[cut - 1] != '\n') --cut;
            if (cut > at) end = cut;
        }
        u64 n = linux_strip_colours(text.data + at, end - at, plain);
        if (g_logFileSize + n > LINUX_LOG_FILE_LIMIT) rotate();
        if (g_logFileDescriptor < 0) return;
        write_all(g_logFileDescriptor, plain, n);
        g_logFileSize += n;
        at = end;
    }
}

void linux_log_file_write(String target, String text) {
    if (g_logFileDescriptor >= 0 && strings_differ(target, g_logFilePath) == 0) {
        write_file(text);
    } else {
        linux_log_write(target, text);
    }
}

bool linux_open_log_file(Logger* logger, String directory) {
    if (!logger || directory.size == 0) return false;
    String path = string_format(Buffer{sizeof(g_logFilePath) - 1, (u8*)g_logFilePath}, "%S/%s", directory,
                                PLATFORM_LOG_FILE_NAME);
    g_logFilePath[path.size] = 0;
    snprintf(g_logFileOldPath, sizeof(g_logFileOldPath), "%s.1", g_logFilePath);
    rotate();  // the previous run's file is kept as ".1"
    if (g_logFileDescriptor < 0) return false;
    log_set_writer(logger, linux_log_file_write);
    log_set_file(logger, path, LogLevel_Info);
    return true;
}
