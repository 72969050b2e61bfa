// The command line's terminal helpers; see kr2_terminal.h.
#include "kr2_terminal.h"

#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define TERMINAL_MIN_BAR 10

String terminal_escape(Buffer out, String text) {
    bool plain = true;
    for (u32 i = 0; i < text.size && plain; ++i) {
        u8 c = text.data[i];
        plain = c >= 0x20 && c != 0x7F && !(c == 0xC2 && i + 1 < text.size && text.data[i + 1] >= 0x80 && text.data[i + 1] <= 0x9F);
    }
    if (plain) return text;
    static const char HEX[] = "0123456789ABCDEF";
    u32 size = 0;
    for (u32 i = 0; i < text.size; ++i) {
        u8 c = text.data[i];
        u8 piece[8];
        u32 length = 1;
        piece[0] = c;
        if (c < 0x20 || c == 0x7F) {
            piece[0] = '\\';
            length = 2;
            if (c == '\n') piece[1] = 'n';
            else if (c == '\t') piece[1] = 't';
            else if (c == '\r') piece[1] = 'r';
            else piece[1] = 'x', piece[2] = (u8)HEX[c >> 4], piece[3] = (u8)HEX[c & 15], length = 4;
        } else if (c == 0xC2 && i + 1 < text.size && text.data[i + 1] >= 0x80 && text.data[i + 1] <= 0x9F) {
            u8 code = text.data[++i];
            memcpy(piece, "\\u00", 4);
            piece[4] = (u8)HEX[code >> 4];
            piece[5] = (u8)HEX[code & 15];
            length = 6;
        }
        // Copying stops before the first piece that does not fit whole, so an escape is never
        // split but the result can end early.
        if (size + length > out.size) break;
        memcpy(out.data + size, piece, length);
        size += length;
    }
    return String{size, out.data};
}

// Returns 0 when ioctl fails, as for a descriptor that is not a terminal; terminal_cut and
// terminal_wrap take a width of 0 as no limit.
u32 terminal_columns(i32 fd) {
    winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

u32 terminal_rows(i32 fd) {
    winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
}

// Set by the SIGWINCH handler and cleared only by terminal_size_changed; volatile sig_atomic_t
// lets the handler's write reach the main code.
static volatile sig_atomic_t g_sizeChanged;

static void on_size_change(int) { g_sizeChanged = 1; }

// SA_RESTART makes system calls interrupted by a resize resume rather than fail with EINTR.
void terminal_watch_size(void) {
    struct sigaction action = {};
    action.sa_handler = on_size_change;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

// The flag is cleared on read, so several resizes between two calls are reported once.
bool terminal_size_changed(void) {
    if (!g_sizeChanged) return false;
    g_sizeChanged = 0;
    return true;
}

// UTF-8 continuation bytes have the top bits 10, so skipping them counts code points, not bytes.
static bool is_continuation(u8 c) { return (c & 0xC0) == 0x80; }

// Characters in text[from, to).
static u32 characters(String text, u32 from, u32 to) {
    u32 count = 0;
    for (u32 i = from; i < to; ++i) count += is_continuation(text.data[i]) ? 0 : 1;
    return count;
}

// Cuts at the byte where character number width+1 starts, keeping multi-byte characters whole. For
// example, width 3 on "héllo" returns "hél", four bytes.
String terminal_cut(String text, u32 width) {
    if (width == 0) return text;
    u32 count = 0;
    for (u32 i = 0; i < text.size; ++i) {
        if (is_continuation(text.data[i])) continue;
        if (count++ == width) return String{i, text.data};
    }
    return text;
}

// *column carries across calls, so successive pieces continue one line. Words longer than width
// are split every width characters, and bytes past out.size are dropped.
String terminal_wrap(Buffer out, String text, u32 width, u32* column) {
    u32 size = 0;
    auto put = [&](u8 c) {
        if (size < out.size) out.data[size++] = c;
    };
    for (u32 i = 0; i < text.size;) {
        u8 c = text.data[i];
        if (c == '\n' || c == '\r') {
            put(c);
            *column = 0;
            ++i;
            continue;
        }
        if (c == ' ') {
            // A space at the end of a full line becomes the break.
            if (width && *column >= width) {
                put('\n');
                *column = 0;
            } else {
                put(' ');
                ++*column;
            }
            ++i;
            continue;
        }
        u32 end = i;
        while (end < text.size && text.data[end] != ' ' && text.data[end] != '\n' && text.data[end] != '\r') ++end;
        u32 word = characters(text, i, end);
        // A word at the start of a line is never moved down; it is split below instead. For
        // example, width 10, column 7 and a five-character word gives 12 > 10, so a new line.
        if (width && *column > 0 && *column + word > width) {
            // The space before the word ends the line instead.
            if (size > 0 && out.data[size - 1] == ' ') --size;
            put('\n');
            *column = 0;
        }
        for (; i < end; ++i) {
            u8 b = text.data[i];
            if (!is_continuation(b)) {
                if (width && *column >= width) {
                    put('\n');
                    *column = 0;
                }
                ++*column;
            }
            put(b);
        }
    }
    return String{size, out.data};
}

// With width 80, block 3 and count 12: percent 25, tail " 25% block 3/12" is 16 bytes, room 79,
// and bar 61 is capped to 60. That gives filled = 3*60/12 = 15.
String terminal_progress_line(Buffer out, u32 width, u32 block, u32 count) {
    // A count of 0 becomes 1 and block is capped at count, so the divisions are defined and
    // percent stays at most 100.
    if (count == 0) count = 1;
    if (block > count) block = count;
    u32 percent = (u32)((u64)block * 100 / count);
    u8 tailBytes[64];
    // One column is left free: a line that fills the last column wraps on some terminals.
    u32 room = width > 0 ? width - 1 : 0;
    String tail = string_format(BUFFER(tailBytes), " %3u%% block %u/%u", percent, block, count);
    if (room < tail.size + 2 + TERMINAL_MIN_BAR) tail = string_format(BUFFER(tailBytes), " %3u%%", percent);
    // When even the short tail leaves fewer than TERMINAL_MIN_BAR columns for the bar, the result
    // is empty.
    if (room < tail.size + 2 + TERMINAL_MIN_BAR) return String{0, out.data};
    u32 bar = room - tail.size - 2;
    if (bar > 60) bar = 60;
    if (bar + 2 + tail.size > out.size) return String{0, out.data};
    u32 filled = (u32)((u64)block * bar / count);
    u32 size = 0;
    out.data[size++] = '[';
    for (u32 i = 0; i < bar; ++i) out.data[size++] = i < filled ? '#' : '.';
    out.data[size++] = ']';
    memcpy(out.data + size, tail.data, tail.size);
    size += tail.size;
    return String{size, out.data};
}
