// Start-up helpers of the Linux platform: processor features from CPUID/XGETBV, the clock
// and local time services, the executable / resources / user data paths, the single-instance
// lock (a file of the user's own, with the window's wake-up socket beside it), the _NET_WM_ICON data from the
// embedded PNG icons, and the display scale (Xft.dpi, else the screen's physical size).
#include "platforms/src/linux_x11.h"

#include <X11/Xresource.h>
#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platforms/src/linux_files.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_png.h"

// ---------------------------------------------------------------- CPU features

struct CpuBitRule {
    u32 word;        // 1 or 2: which feature word receives the bit
    // bit is the position set in the target feature word; sourceBit is the position tested in the
    // register that source selects.
    u32 bit;
    u32 source;      // CpuSource
    u32 sourceBit;
};

// The order of these values is the index into the sources array of linux_cpu_features_from, so it
// must stay Leaf1Ecx, Leaf1Edx, Leaf7Ebx, Ext1Ecx.
enum CpuSource : u32 {
    CpuSource_Leaf1Ecx,
    CpuSource_Leaf1Edx,
    CpuSource_Leaf7Ebx,
    CpuSource_Ext1Ecx,
};

// Each rule copies one register bit into one feature bit: {1, 0, CpuSource_Leaf1Edx, 25} sets bit
// 0 of features1 when bit 25 of leaf 1 EDX is set, and {2, 3, CpuSource_Ext1Ecx, 16} sets bit 3 of
// features2.
static constexpr CpuBitRule CPU_BIT_RULES[] = {
    {1, 0, CpuSource_Leaf1Edx, 25},  {1, 1, CpuSource_Leaf1Edx, 26},  {1, 2, CpuSource_Leaf1Ecx, 0},
    {1, 3, CpuSource_Leaf1Ecx, 9},   {1, 4, CpuSource_Leaf1Ecx, 19},  {1, 5, CpuSource_Leaf1Ecx, 20},
    {1, 6, CpuSource_Ext1Ecx, 6},    {1, 7, CpuSource_Leaf1Ecx, 28},  {1, 8, CpuSource_Leaf7Ebx, 5},
    {1, 9, CpuSource_Leaf7Ebx, 16},  {1, 10, CpuSource_Leaf7Ebx, 28}, {1, 11, CpuSource_Leaf7Ebx, 26},
    {1, 12, CpuSource_Leaf7Ebx, 27}, {1, 13, CpuSource_Leaf7Ebx, 31}, {1, 14, CpuSource_Leaf7Ebx, 30},
    {1, 15, CpuSource_Leaf7Ebx, 17}, {1, 16, CpuSource_Leaf7Ebx, 21}, {1, 17, CpuSource_Leaf7Ebx, 1},
    {2, 0, CpuSource_Leaf1Ecx, 25},  {2, 1, CpuSource_Leaf7Ebx, 29},  {2, 2, CpuSource_Leaf1Ecx, 12},
    {2, 3, CpuSource_Ext1Ecx, 16},
};

// Tested in leaf 1 ECX, both to gate the AVX groups and to decide whether xgetbv may be executed
// at all.
#define CPU_OSXSAVE_BIT (1u << 27)
#define CPU_AVX_BITS (CpuFeature1_Avx | CpuFeature1_Avx2)
// Every rule that writes features1 bits 9 to 17 reads leaf 7 EBX, so this mask clears that whole
// group at once.
#define CPU_AVX512_BITS 0x3FE00u // bits 9-17

// Works only on captured register values, so it can be checked without the processor: leaves
// beyond the reported maximum count as zero, the rule table is applied, then the AVX groups are
// cleared when the OS support test fails.
CpuFeatures linux_cpu_features_from(const CpuIdRegisters* r) {
    // Zero for a leaf the processor does not report, so a stale or unfilled register can never set
    // a feature.
    u32 leaf1Ecx = r->maxBasicLeaf >= 1 ? r->leaf1Ecx : 0;
    u32 leaf1Edx = r->maxBasicLeaf >= 1 ? r->leaf1Edx : 0;
    u32 leaf7Ebx = r->maxBasicLeaf >= 7 ? r->leaf7Ebx : 0;
    // Leaf 0x80000001 exists only when the highest extended leaf is above 0x80000000, hence the
    // strict comparison.
    u32 ext1Ecx = r->maxExtendedLeaf > 0x80000000u ? r->ext1Ecx : 0;
    const u32 sources[4] = {leaf1Ecx, leaf1Edx, leaf7Ebx, ext1Ecx};
    CpuFeatures features = {};
    for (const CpuBitRule& rule : CPU_BIT_RULES) {
        // A clear source bit leaves the feature bit at zero; word 1 goes to features1 and any
        // other word value to features2.
        if (!(sources[rule.source] & (1u << rule.sourceBit))) continue;
        if (rule.word == 1) features.features1 |= 1u << rule.bit;
        else features.features2 |= 1u << rule.bit;
    }
    // The OS must save the wide registers before AVX or AVX-512 may be used.
    if (!(leaf1Ecx & CPU_OSXSAVE_BIT) || !(features.features1 & 0x380u)) {
        features.features1 &= ~(u32)CPU_AVX_BITS;
    } else {
        // Every bit of 0xE6 must be set in XCR0, else all of bits 9 to 17 are cleared even though
        // the processor reports them.
        if ((features.features1 & CpuFeature1_Avx512F) && (r->xcr0 & 0xE6) != 0xE6) {
            features.features1 &= ~(u32)CPU_AVX512_BITS;
        }
        // Every bit of 6 must be set in XCR0, else both AVX bits are cleared.
        if ((features.features1 & CPU_AVX_BITS) && (r->xcr0 & 6) != 6) features.features1 &= ~(u32)CPU_AVX_BITS;
    }
    return features;
}

// Fills CpuIdRegisters from the cpuid and xgetbv instructions and hands them to
// linux_cpu_features_from; on other architectures every register stays zero, so no feature is
// reported.
CpuFeatures linux_detect_cpu_features(void) {
    CpuIdRegisters r = {};
    u32 a, b, c, d;
#if defined(__x86_64__) || defined(__i386__)
    // EAX of leaf 0 is the highest basic leaf, which bounds every later basic query.
    __cpuid(0, a, b, c, d);
    r.maxBasicLeaf = a;
    __cpuid(0x80000000u, a, b, c, d);
    r.maxExtendedLeaf = a;
    if (r.maxBasicLeaf >= 1) {
        __cpuid(1, a, b, c, d);
        r.leaf1Ecx = c;
        r.leaf1Edx = d;
    }
    if (r.maxBasicLeaf >= 7) {
        // Leaf 7 has subleaves, so the count form is needed to select subleaf 0.
        __cpuid_count(7, 0, a, b, c, d);
        r.leaf7Ebx = b;
    }
    if (r.maxExtendedLeaf > 0x80000000u) {
        __cpuid(0x80000001u, a, b, c, d);
        r.ext1Ecx = c;
    }
    // xgetbv is only executed when OSXSAVE is set; otherwise xcr0 stays zero.
    if (r.leaf1Ecx & CPU_OSXSAVE_BIT) {
        u32 low, high;
        // ECX 0 selects XCR0; the 64-bit value comes back split across EDX:EAX.
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        r.xcr0 = ((u64)high << 32) | low;
    }
#else
    (void)a, (void)b, (void)c, (void)d;
#endif
    return linux_cpu_features_from(&r);
}

// ---------------------------------------------------------------- paths

// Copies value into buffer, cut to at most size - 1 bytes without splitting a character.
static u32 copy_cut(u8* buffer, u32 size, const char* value) {
    // strnlen stops at size, so length equals size exactly when value and its terminator do not
    // fit. Example: "aé" is 61 C3 A9 and size 3 gives length 3, cut to 2; value[2] is a
    // continuation byte, so length drops to 1 and only "a" is copied.
    u32 length = (u32)strnlen(value, size);
    if (length >= size) {
        length = size - 1;
        while (length > 0 && (((u8)value[length]) & 0xC0) == 0x80) --length;
    }
    memcpy(buffer, value, length);
    buffer[length] = 0;
    return length;
}

// XDG_DATA_HOME is used as given, else HOME followed by /.local/share; the result always ends in
// /halvo-audio/ and the window class and is formatted into buffer.
String linux_user_data_path(Buffer buffer, const char* xdgDataHome, const char* home) {
    u32 length = 0;
    if (xdgDataHome) {
        length = copy_cut(buffer.data, buffer.size, xdgDataHome);
    } else {
        if (!home) {
            LOG_ERROR(g_logSystemId, "$HOME variable not set, defaulting to /home/unknown!!!");
            home = "/home/unknown";
        }
        // The base is HOME with its suffix, cut as a whole.
        u8 base[LINUX_PATH_SIZE + 16];
        String joined = string_format(Buffer{sizeof(base), base}, "%s/.local/share", home);
        length = copy_cut(buffer.data, buffer.size, (const char*)joined.data);
    }
    String path = string_append_format(String{length, buffer.data}, buffer.size, "/halvo-audio/%s",
                                       LINUX_WINDOW_CLASS);
    return path;
}

// readlink does not terminate its output, so the terminator is written at the returned length, and
// size - 1 leaves room for it; on failure the path is empty. The directory is everything before
// the last '/': "/opt/app/bin/tool" gives slash 12, directory "/opt/app/bin" and file name "tool".
void linux_setup_paths(PlatformApi* api, LinuxPaths* paths, PlatformMakeDirectory makeDirectory) {
    ssize_t length = readlink("/proc/self/exe", (char*)paths->executable, LINUX_PATH_SIZE - 1);
    if (length < 0) length = 0;
    paths->executable[length] = 0;
    u32 slash = 0;
    for (u32 i = 0; i < (u32)length; ++i) {
        if (paths->executable[i] == '/') slash = i;
    }
    api->pathSeparator = STR("/");
    api->executableDirectory = String{slash, paths->executable};
    // With an empty path both the directory and the file name are empty.
    u32 nameStart = (u32)length > 0 ? slash + 1 : 0;
    api->executableFileName = String{(u32)length - nameStart, paths->executable + nameStart};

    api->userDataPath = linux_user_data_path(BUFFER(paths->userData), getenv("XDG_DATA_HOME"), getenv("HOME"));
    // A missing callback counts as a failure; either way start-up goes on with the path set, only
    // logged.
    if (!makeDirectory || !makeDirectory(api->userDataPath.size, (const char*)api->userDataPath.data, true)) {
        LOG_ERROR(g_logSystemId, "User path can not be created!!");
    }
    // Resources are looked up beside the executable, not in the user data folder.
    api->resourcesPath = string_format(BUFFER(paths->resources), "%S/resources", api->executableDirectory);
    // Where the file selection may start when there is no resources folder (an installed program).
    const char* home = getenv("HOME");
    api->homePath = String{home ? copy_cut(paths->home, LINUX_PATH_SIZE, home) : 0, paths->home};
    // Writes the terminator also when HOME is unset, so paths->home reads as an empty string.
    paths->home[api->homePath.size] = 0;
    api->downloadPath = linux_user_download_path(BUFFER(paths->download), getenv("XDG_CONFIG_HOME"), home);
}

// ---------------------------------------------------------------- single instance

String g_linuxInstanceName = STR(LINUX_WINDOW_CLASS);

// A folder only this user can change: opened without following a link, then checked on the
// open descriptor, so it cannot be swapped between the check and the use.
static bool private_folder(const char* path, bool create) {
    // EEXIST is accepted so an existing folder at the path goes through the same ownership checks
    // below.
    if (create && mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    // O_NOFOLLOW makes a symbolic link at the path fail the open instead of being followed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    // Must be a directory owned by the effective user, not merely readable by it.
    bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
    // Our own folder with too open a mode (an old umask, a hand-made folder) is closed up.
    if (ok && (info.st_mode & 077) && create) ok = fchmod(fd, 0700) == 0;
    // A folder this code did not create is not changed: group or other write permission rejects
    // it.
    if (ok && !create) ok = (info.st_mode & 022) == 0;
    close(fd);
    return ok;
}

// Tries, in order, an absolute KR2_CORVANE_LOCK_DIR (which must already be private, with no
// fallback when it is not), then /run/user/<uid>, then a created /tmp/<class>-<uid>. A relative
// variable is ignored. On false folder is left empty.
bool linux_instance_folder(char* folder, u32 size) {
    folder[0] = 0;
    const char* chosen = getenv("KR2_CORVANE_LOCK_DIR");
    char path[LINUX_INSTANCE_FOLDER_SIZE];
    if (chosen && chosen[0] == '/') {
        if (strlen(chosen) >= sizeof(path) || !private_folder(chosen, false)) return false;
        snprintf(path, sizeof(path), "%s", chosen);
    } else {
        snprintf(path, sizeof(path), "/run/user/%u", (u32)geteuid());
        if (!private_folder(path, false)) {
            snprintf(path, sizeof(path), "/tmp/%s-%u", LINUX_WINDOW_CLASS, (u32)geteuid());
            if (!private_folder(path, true)) return false;
        }
    }
    // The chosen path must fit folder with its terminator, else nothing is copied.
    if (strlen(path) >= size) return false;
    snprintf(folder, size, "%s", path);
    return true;
}

// Indexed by LinuxInstanceRole; the lock file's first word is one of these names.
static const char* const INSTANCE_ROLE_NAMES[] = {"unknown", "window", "update"};

// The buffer is zeroed and read one byte short, so text is always terminated. A name matches only
// when a space follows it: "window 4242\n" gives role 1. Index 0 is never matched, so unreadable
// or unknown text yields Unknown.
static u32 read_role(int fd) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return LinuxInstanceRole_Unknown;
    for (u32 role = 1; role < ARRAY_COUNT(INSTANCE_ROLE_NAMES); ++role) {
        size_t length = strlen(INSTANCE_ROLE_NAMES[role]);
        if (strncmp(text, INSTANCE_ROLE_NAMES[role], length) == 0 && text[length] == ' ') return role;
    }
    return LinuxInstanceRole_Unknown;
}

static void write_role(int fd, u32 role) {
    char text[64];
    // Writes "<role> <pid>\n"; a role of 3 or more is written as "unknown".
    int length = snprintf(text, sizeof(text), "%s %d\n", INSTANCE_ROLE_NAMES[role < 3 ? role : 0], (int)getpid());
    // Truncating first keeps a shorter record from leaving the tail of an older one; a failed
    // write is ignored.
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text, (size_t)length, 0) != length) {
        // An empty role reads as "unknown": a later start then only says something runs.
    }
}

// The socket's address; false when the path does not fit (no socket then, the lock still works).
static bool socket_address(const LinuxInstance* instance, sockaddr_un* address, socklen_t* length) {
    *address = {};
    // The first format, into an empty buffer, is used only for the length, so an overlong path is
    // rejected before anything is written to sun_path.
    address->sun_family = AF_UNIX;
    String path = string_format(Buffer{0, 0}, "%s/%S.socket", instance->folder, g_linuxInstanceName);
    if (path.size >= sizeof(address->sun_path)) return false;
    string_format(Buffer{sizeof(address->sun_path), (u8*)address->sun_path}, "%s/%S.socket", instance->folder,
                  g_linuxInstanceName);
    *length = (socklen_t)(offsetof(sockaddr_un, sun_path) + path.size + 1);
    return true;
}

// A wake-up never waits: a holder that does not read its socket (or a file that is no socket
// of ours) must not hold this start up.
static void wake_running_window(LinuxInstance* instance) {
    // Datagram with MSG_DONTWAIT: a full receive queue drops the message rather than blocking, and
    // MSG_NOSIGNAL keeps a failed send from raising a signal. Every error is ignored.
    sockaddr_un address;
    socklen_t length;
    if (!socket_address(instance, &address, &length)) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    u32 message = LINUX_WAKE_UP_MESSAGE;
    sendto(fd, &message, sizeof(message), MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr*)&address, length);
    close(fd);
}

// Only the lock's holder binds, so whatever is at the path was left behind (a crash, a run as
// root with this user's environment): a socket is replaced, anything else left alone.
static void bind_wake_up_socket(LinuxInstance* instance) {
    sockaddr_un address;
    socklen_t length;
    if (!socket_address(instance, &address, &length)) return;
    struct stat info;
    // lstat does not follow links, so only a socket file itself is removed.
    if (lstat(address.sun_path, &info) == 0 && S_ISSOCK(info.st_mode)) unlink(address.sun_path);
    // Non-blocking so linux_single_instance_poll never waits on an empty queue.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (bind(fd, (const sockaddr*)&address, length) != 0) {
        LOG_WARNING(g_logSystemId, "The wake-up socket '%s' cannot be made (%s): a second start cannot raise this window",
                    address.sun_path, strerror(errno));
        close(fd);
        return;
    }
    // socket and socketPath are only set after a successful bind, so linux_single_instance_end has
    // nothing to undo otherwise.
    instance->socket = fd;
    snprintf(instance->socketPath, sizeof(instance->socketPath), "%s", address.sun_path);
}

// Returns Unguarded when no private folder or lock file is available, Running when another process
// holds the flock (its role recorded, its window woken unless it is an update), and Started when
// the lock is taken: the role is written and, for a window, the wake-up socket is bound.
u32 linux_single_instance_begin(LinuxInstance* instance, u32 role) {
    *instance = {};
    instance->lock = -1;
    instance->socket = -1;
    if (!linux_instance_folder(instance->folder, sizeof(instance->folder))) {
        LOG_WARNING(g_logSystemId, "No private folder for the single-instance lock: another start is not noticed");
        return LinuxInstanceStart_Unguarded;
    }
    char path[LINUX_INSTANCE_FOLDER_SIZE + 64];
    snprintf(path, sizeof(path), "%s/%.*s.lock", instance->folder, (int)g_linuxInstanceName.size,
             (const char*)g_linuxInstanceName.data);
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_WARNING(g_logSystemId, "The single-instance lock '%s' cannot be opened: %s", path, strerror(errno));
        return LinuxInstanceStart_Unguarded;
    }
    // LOCK_NB makes a second start return at once; EINTR retries, and an error other than
    // EWOULDBLOCK leaves the start unguarded.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            close(fd);
            return LinuxInstanceStart_Unguarded;
        }
        // The role is read before the descriptor is closed, as the holder's record is only
        // reachable through it.
        instance->runningRole = read_role(fd);
        close(fd);
        // An update holder has no socket to wake, since only the window role binds one.
        if (instance->runningRole != LinuxInstanceRole_Update) wake_running_window(instance);
        return LinuxInstanceStart_Running;
    }
    // The descriptor stays open in instance->lock; the flock lasts as long as it does.
    instance->lock = fd;
    write_role(fd, role);
    if (role == LinuxInstanceRole_Window) bind_wake_up_socket(instance);
    return LinuxInstanceStart_Started;
}

void linux_single_instance_end(LinuxInstance* instance) {
    // Removed while the lock is still held, so it cannot take a newer holder's socket.
    if (instance->socketPath[0]) unlink(instance->socketPath);
    instance->socketPath[0] = 0;
    if (instance->socket >= 0) close(instance->socket);
    instance->socket = -1;
}

// Drains at most 64 datagrams per call so a flood cannot stall the caller; true when any is
// exactly the 4-byte wake-up message, and other datagrams are dropped.
bool linux_single_instance_poll(i32 socket) {
    if (socket < 0) return false;
    bool woken = false;
    for (u32 i = 0; i < 64; ++i) {
        u32 message = 0;
        ssize_t received = recvfrom(socket, &message, sizeof(message), MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, nullptr);
        // An empty queue fails the non-blocking receive and ends the loop.
        if (received < 0) break;
        if (received == (ssize_t)sizeof(message) && message == LINUX_WAKE_UP_MESSAGE) woken = true;
    }
    return woken;
}

// ---------------------------------------------------------------- icons

static const u8 PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Builds _NET_WM_ICON data: per icon width, height, then width × height pixels, one per unsigned
// long. Capacity comes from each declared side; returns the number of values written.
i32 linux_build_icon_data(MemoryArena* arena, const IconSource* icons, u32 iconCount, unsigned long** out) {
    u64 capacity = 0;
    for (u32 i = 0; i < iconCount; ++i) capacity += 2 + (u64)icons[i].side * icons[i].side;
    unsigned long* data = arena_push_array<unsigned long>(arena, capacity, ARENA_ALIGN(8));
    u64 count = 0;
    for (u32 i = 0; i < iconCount; ++i) {
        const IconSource* icon = &icons[i];
        // Data without the PNG signature is skipped before decoding.
        if (!icon->pngData || icon->pngSize < 8 || memcmp(icon->pngData, PNG_SIGNATURE, 8) != 0) continue;
        PngImage image = {};
        if (!png_decode(arena, icon->pngData, icon->pngSize, &image)) continue;
        // An icon whose decoded size overruns the capacity is skipped: declared side 32 but
        // decoded 48 × 48 needs 2306 more values.
        if (count + 2 + (u64)image.width * image.height > capacity) continue;
        data[count++] = image.width;
        data[count++] = image.height;
        const u8* p = image.pixels;
        for (u64 j = 0; j < (u64)image.width * image.height; ++j, p += 4) {
            // RGBA bytes become ARGB: {0x10, 0x20, 0x30, 0xFF} gives 0xFF102030.
            data[count++] = (unsigned long)((u32)p[3] << 24 | (u32)p[0] << 16 | (u32)p[1] << 8 | (u32)p[2]);
        }
    }
    HA_ASSERT_LE_U64(count, (u64)I32_MAX);
    *out = data;
    return (i32)count;
}

// ---------------------------------------------------------------- display scale

bool linux_parse_leading_float(const char* text, f64* out) {
    // Accepts an optional sign and at least one digit before or after an optional dot, then lets
    // strtod parse from the start: "96" and "-.5" pass, "." and "abc" fail, and "96dpi" gives 96.
    const char* at = text;
    if (*at == '+' || *at == '-') ++at;
    const char* digits = at;
    while (*at >= '0' && *at <= '9') ++at;
    bool any = at != digits;
    if (*at == '.') {
        ++at;
        const char* fraction = at;
        while (*at >= '0' && *at <= '9') ++at;
        any = any || at != fraction;
    }
    if (!any) return false;
    *out = strtod(text, nullptr);
    return true;
}

// Xft.dpi divided by 96 gives the scale, so 144 gives 1.5. A missing, unparsable or unusable value
// leaves scale at zero and falls back to linux_screen_scale.
f32 linux_display_scale_of(Display* display) {
    f32 scale = 0.0f;
    const char* resources = XResourceManagerString(display);
    if (resources) {
        XrmDatabase database = XrmGetStringDatabase(resources);
        char* type = nullptr;
        XrmValue value = {};
        f64 dpi = 0.0;
        if (database && XrmGetResource(database, "Xft.dpi", "String", &type, &value) && value.addr &&
            linux_parse_leading_float(value.addr, &dpi)) {
            // Another client's number: one the window cannot be drawn at counts as none.
            if (linux_dpi_usable(dpi)) {
                scale = (f32)(dpi / 96.0);
            } else {
                LOG_WARNING(g_logSystemId, "Xft.dpi %g ignored: not within 24 to 960", dpi);
            }
        }
        if (database) XrmDestroyDatabase(database);
    }
    if (scale == 0.0f) scale = linux_screen_scale(display);
    return scale;
}

f32 linux_query_display_scale(const char* displayName) {
    Display* display = XOpenDisplay(displayName);
    // A display name that cannot be opened falls back to the default display; with none at all the
    // scale is 1.
    if (!display) display = XOpenDisplay(nullptr);
    if (!display) return 1.0f;
    f32 scale = linux_display_scale_of(display);
    XCloseDisplay(display);
    return scale;
}
