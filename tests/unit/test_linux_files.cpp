// File services on a real temporary directory tree: whole files, handles and their modes,
// the standard streams, directory creation, listings, the wildcard matcher, file matching
// and the log's writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platforms/src/linux_files.h"
#include "tarnel/src/halvo_log.h"

// The race of a path replaced between a check and an open, made certain: this program's stat
// (which the file services call) swaps the path named in g_swapAfterStat with g_swapWith
// right after looking at it, once.
static std::string g_swapAfterStat, g_swapWith;

// Does the real lookup through fstatat with no flags, which follows links as stat does, so the
// replacement does not call itself. The returned info describes the path as it was before the
// exchange. RENAME_EXCHANGE swaps both names atomically, so neither path is ever missing.
extern "C" int stat(const char* path, struct stat* info) {
    int result = fstatat(AT_FDCWD, path, info, 0);
    // An empty name disarms the swap. Clearing it after one exchange makes it fire once, and the
    // FIFO test checks the clearing to prove the swap took place.
    if (!g_swapAfterStat.empty() && g_swapAfterStat == path) {
        renameat2(AT_FDCWD, g_swapAfterStat.c_str(), AT_FDCWD, g_swapWith.c_str(), RENAME_EXCHANGE);
        g_swapAfterStat.clear();
    }
    return result;
}

namespace {

// Everything the capture writer receives accumulates here until logged() takes and clears it.
std::string g_logged;
// The writer ignores its first argument and keeps only the text, so lines from every group land in
// one string in the order they were flushed.
void capture(String, String text) { g_logged.append((const char*)text.data, text.size); }

// Binary mode so bytes such as zeros reach the comparison unchanged.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The next search starts one byte after the previous hit, so overlapping occurrences count: "aa"
// in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Each test gets a fresh mkdtemp directory and a fresh logger whose output goes to g_logged.
// TearDown frees the arena, deletes the tree and puts the previous global logger back.
struct FilesTest : ::testing::Test {
    std::string dir;
    MemoryArena arena = {};
    Logger* saved = nullptr;

    void SetUp() override {
        char pattern[] = "/tmp/kr2-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The logger in use before the test is kept so TearDown can restore it for later tests.
        saved = g_log;
        g_log = create_logger();
        // Registers the groups the file services log under, so their lines are captured rather
        // than dropped.
        log_add_group(g_log, STR("SYSTEM"), 4, 0xFFFFFFFF);
        log_add_group(g_log, STR("FILE"), 4, 0xFFFFFFFF);
        log_set_writer(g_log, capture);
        g_logged.clear();
    }
    void TearDown() override {
        // Releases the blocks that read_entire allocated from the fixture's arena during the test.
        arena_free(&arena);
        std::filesystem::remove_all(dir);
        g_log = saved;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The flush pushes pending lines through the writer before reading. Clearing afterwards makes
    // each call return only what was logged since the previous call.
    std::string logged() {
        log_flush(g_log, true);
        std::string out = g_logged;
        g_logged.clear();
        return out;
    }
    // Passes the path's length and its C string, with the fixture's arena as the place for the
    // contents.
    u32 read_entire(const std::string& p, Buffer* out) {
        return linux_read_entire_file(&arena, (u32)p.size(), p.c_str(), out);
    }
};

// ---------------------------------------------------------------- whole files

TEST_F(FilesTest, ReadEntireFileResults) {
    // Built with an explicit length so the embedded zero byte and "tail" after it are kept; a
    // plain C string would stop at the zero.
    write_text(path("data.bin"), std::string("\x7B\x8A\xFF\x00tail", 8));
    write_text(path("empty"), "");
    // A name with bytes that are not valid UTF-8 still reads like any other file.
    write_text(path("bad\xFF\xFEname"), "utf8?");
    mkdir(path("sub").c_str(), 0700);

    struct Case {
        const char* name;
        u32 result;
        std::string contents;
        const char* message;
    } cases[] = {
        {"data.bin", FileResult_Ok, std::string("\x7B\x8A\xFF\x00tail", 8), nullptr},
        {"empty", FileResult_Ok, "", nullptr},
        {"bad\xFF\xFEname", FileResult_Ok, "utf8?", nullptr},
        {"sub", FileResult_NotAFile, "", "is not a regular file."},
        {"missing", FileResult_CannotOpen, "", nullptr},
    };
    for (const Case& c : cases) {
        // Size 0xDEAD shows whether a successful read replaced the buffer's size.
        Buffer out = {0xDEAD, nullptr};
        u32 result = read_entire(path(c.name), &out);
        std::string log = logged();
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result == FileResult_Ok) {
            ASSERT_EQ(out.size, c.contents.size()) << c.name;
            EXPECT_EQ(std::string((const char*)out.data, out.size), c.contents) << c.name;
        }
        if (c.message) {
            // The message follows the quoted full path and appears under the FILE group. A missing
            // file is reported by result alone: its case expects an empty log.
            EXPECT_NE(log.find("'" + path(c.name) + "' " + c.message), std::string::npos) << log;
            EXPECT_NE(log.find("[FILE]"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "") << c.name;
        }
    }
}

// The FIFO has no writer, so opening it or reading from it would wait forever. The test can only
// finish if the call refuses it by type first.
TEST_F(FilesTest, ReadEntireFileRefusesAFifoInsteadOfBlocking) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    Buffer out = {};
    EXPECT_EQ(read_entire(path("fifo"), &out), FileResult_NotAFile);
}

TEST_F(FilesTest, ReadEntireFileLargerThanOneBlockGetsItsOwnBlock) {
    // One megabyte plus 17 bytes, with a 'y' at 12345, so the comparison catches both a short copy
    // and misplaced bytes.
    std::string big(MEGABYTES(1) + 17, 'x');
    big[12345] = 'y';
    write_text(path("big"), big);
    Buffer small = {};
    write_text(path("small"), "abc");
    // The small file is read first so the arena already holds a block when the big file needs more
    // room than fits there.
    ASSERT_EQ(read_entire(path("small"), &small), FileResult_Ok);
    Buffer out = {};
    ASSERT_EQ(read_entire(path("big"), &out), FileResult_Ok);
    ASSERT_EQ(out.size, big.size());
    EXPECT_EQ(std::string((const char*)out.data, out.size), big);
    // Reading three bytes of small shows that the later large read did not move or overwrite the
    // earlier block.
    EXPECT_EQ(std::string((const char*)small.data, 3), "abc");  // the earlier block is untouched
}

TEST_F(FilesTest, WriteEntireFileCreatesTruncatesAndReportsFailures) {
    std::string p = path("out.txt");
    // Longer previous content shows that writing truncates: only "hello" remains.
    write_text(p, "a much longer previous content");
    EXPECT_EQ(linux_write_entire_file((u32)p.size(), p.c_str(), 5, "hello"), FileResult_Ok);
    EXPECT_EQ(read_text(p), "hello");

    std::string fresh = path("fresh.txt");
    EXPECT_EQ(linux_write_entire_file((u32)fresh.size(), fresh.c_str(), 0, ""), FileResult_Ok);
    struct stat info;
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    // A newly created file gets permissions 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(logged(), "");

    std::string bad = path("no/such/dir.txt");
    // A missing parent directory gives CannotCreate plus a logged line naming the path.
    EXPECT_EQ(linux_write_entire_file((u32)bad.size(), bad.c_str(), 1, "x"), FileResult_CannotCreate);
    EXPECT_NE(logged().find("Could not open or create file '" + bad + "' for writing."), std::string::npos);
}

TEST_F(FilesTest, WriteEntireFileToAFullDeviceReportsBothLines) {
    // The write fails with ENOSPC: the writing error goes to the GLOBAL group, the summary to FILE.
    EXPECT_EQ(linux_write_entire_file(9, "/dev/full", 4, "data"), FileResult_WriteIncomplete);
    std::string log = logged();
    // /dev/full accepts the open, but every write fails with ENOSPC, so both the low-level and the
    // summary messages appear.
    size_t interrupted = log.find("Writing to file '/dev/full' was interrupted\nCould not recover writing.");
    size_t incomplete = log.find("Did not write the whole file '/dev/full'.");
    ASSERT_NE(interrupted, std::string::npos) << log;
    ASSERT_NE(incomplete, std::string::npos) << log;
    EXPECT_LT(interrupted, incomplete);
    // Each line names its group just before the message.
    std::string first = log.substr(0, interrupted), second = log.substr(0, incomplete);
    EXPECT_NE(first.rfind("[GLOBAL]"), std::string::npos) << log;
    // The last FILE tag before the summary lies after the first message, so it belongs to the
    // second line and not the first.
    EXPECT_GT(second.rfind("[FILE]"), interrupted) << log;
    // Exactly two error-level lines: nothing else is logged for this failure.
    EXPECT_EQ(count_of(log, "--ERROR---"), 2u) << log;
}

// Runs body with descriptor 1 pointed at a temporary file and returns what reached it.
template <typename Body>
std::string with_stdout_captured(const std::string& file, Body body) {
    // Flushes stdio first so output buffered before the capture is not written into the file.
    fflush(stdout);
    int saved = dup(1);
    int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The file now sits at descriptor 1. Its own descriptor is closed because 1 already refers to
    // it.
    dup2(target, 1);
    close(target);
    body();
    // Puts the saved descriptor back at 1 before reading the file, so later output goes to the
    // original stdout.
    dup2(saved, 1);
    close(saved);
    return read_text(file);
}

TEST_F(FilesTest, StandardStreamsAreWrittenAndNeverClosed) {
    std::string got = with_stdout_captured(path("stdout.txt"), [] {
        // "stdout" is a special name for descriptor 1, both for whole-file writes and for handles.
        EXPECT_EQ(linux_write_entire_file(6, "stdout", 4, "one\n"), FileResult_Ok);
        FileHandle handle;
        linux_open_file(&handle, 6, "stdout", FileOpenMode_Append);
        EXPECT_EQ(handle.status, FileResult_Ok);
        EXPECT_EQ(handle.descriptor, 1);
        EXPECT_EQ(linux_write_to_file(&handle, 4, "two\n"), 4u);
        linux_close_file(&handle);
        // Closing resets the handle's descriptor to -1. The next check shows descriptor 1 itself
        // stays open.
        EXPECT_EQ(handle.descriptor, -1);
        EXPECT_NE(fcntl(1, F_GETFD), -1);  // descriptor 1 is still open
    });
    EXPECT_EQ(got, "one\ntwo\n");
}

TEST_F(FilesTest, FileSizeAndRemove) {
    write_text(path("five"), "12345");
    mkdir(path("sub").c_str(), 0700);
    struct Case {
        std::string p;
        u32 length;
        u64 size;
    } cases[] = {
        {path("five"), 0, 0},  // a path length of 0 is no path
        {path("five"), (u32)path("five").size(), 5},
        {path("sub"), (u32)path("sub").size(), 0},
        {path("missing"), (u32)path("missing").size(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(linux_file_size(c.length, c.p.c_str()), c.size) << c.p << c.length;

    std::string p = path("five");
    // The first removal succeeds; the second finds nothing and returns false.
    EXPECT_TRUE(linux_remove_file((u32)p.size(), p.c_str()));
    EXPECT_FALSE(linux_remove_file((u32)p.size(), p.c_str()));
}

// ---------------------------------------------------------------- directories

TEST_F(FilesTest, MakeDirectoryRecursiveSkipsDoubleSlashOnce) {
    // The empty component between the two slashes produces one "Skipping extra slash!" warning,
    // and both "a" and "a/b" are created with mode 0700.
    std::string p = path("a//b");
    EXPECT_TRUE(linux_make_directory((u32)p.size(), p.c_str(), true));
    std::string log = logged();
    EXPECT_EQ(count_of(log, "Skipping extra slash!"), 1u) << log;
    EXPECT_NE(log.find("--WARNING-"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(path("a")));
    EXPECT_TRUE(std::filesystem::is_directory(path("a/b")));
    struct stat info;
    ASSERT_EQ(stat(path("a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Existing directories and a trailing slash are no error.
    std::string again = path("a/b/c/");
    // Already existing levels and a trailing slash succeed silently. An empty path also counts as
    // success.
    EXPECT_TRUE(linux_make_directory((u32)again.size(), again.c_str(), true));
    EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
    EXPECT_EQ(logged(), "");
    EXPECT_TRUE(linux_make_directory(0, "", true));
}

TEST_F(FilesTest, MakeDirectoryFailures) {
    write_text(path("file"), "x");
    std::string through = path("file/sub/deeper");
    // Creation stops at the first level below the regular file, and the log names "file/sub"
    // rather than the deeper path.
    EXPECT_FALSE(linux_make_directory((u32)through.size(), through.c_str(), true));
    EXPECT_NE(logged().find("Error creating directory: " + path("file/sub")), std::string::npos);

    std::string single = path("one");
    EXPECT_TRUE(linux_make_directory((u32)single.size(), single.c_str(), false));
    // Non-recursive creation fails when the directory exists already or, on the next line, when
    // its parent is missing.
    EXPECT_FALSE(linux_make_directory((u32)single.size(), single.c_str(), false));  // exists
    std::string nested = path("x/y");
    EXPECT_FALSE(linux_make_directory((u32)nested.size(), nested.c_str(), false));

    // A path that does not fit the buffer is refused rather than created shortened.
    std::string tooLong = dir + "/" + std::string(1100, 'd');
    // The 1100-byte component does not fit the path buffer. The loop below checks that no
    // shortened directory made of 'd's appeared.
    EXPECT_FALSE(linux_make_directory((u32)tooLong.size(), tooLong.c_str(), true));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename().string()[0], 'd') << "nothing shortened was created";
    }
}

// Sorting uses the name only, while equality also compares the kind, so a listing compares equal
// to an expected list regardless of its order.
struct ListedEntry {
    u32 kind;
    std::string name;
    bool operator<(const ListedEntry& o) const { return name < o.name; }
    bool operator==(const ListedEntry& o) const { return kind == o.kind && name == o.name; }
};

std::vector<ListedEntry> sorted_entries(DirectoryListing* listing) {
    std::vector<ListedEntry> entries;
    for (u32 i = 0; i < listing->entryCount; i++) {
        DirectoryEntry& e = listing->entries[i];
        // The byte just past each name must be zero, so names can be used as C strings.
        EXPECT_EQ(e.name.data[e.name.size], 0) << "names are zero-terminated";
        entries.push_back({e.kind, std::string((const char*)e.name.data, e.name.size)});
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A path of more than 1023 bytes below the test directory (several long components).
std::string make_long_directory(const std::string& base, size_t atLeast) {
    std::string p = base;
    while (p.size() <= atLeast) {
        p += "/" + std::string(200, 'L');
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    }
    return p;
}

TEST_F(FilesTest, PathsLongerThanTheBufferWorkWhereTheSystemCallsTakeThem) {
    std::string deep = make_long_directory(dir, 1100);
    // Past 1023 bytes, so the path cannot fit the buffer the tests below are about.
    ASSERT_GT(deep.size(), 1023u);

    // A single directory and a removal take any path the system takes.
    std::string single = deep + "/made";
    EXPECT_TRUE(linux_make_directory((u32)single.size(), single.c_str(), false));
    EXPECT_TRUE(std::filesystem::is_directory(single));
    std::string file = deep + "/file";
    write_text(file, "x");
    EXPECT_TRUE(linux_remove_file((u32)file.size(), file.c_str()));
    EXPECT_FALSE(std::filesystem::exists(file));

    // The listing's base path would not fit: it stays empty instead of naming a cut-off path,
    // and the entries are still listed.
    write_text(deep + "/inside", "x");
    DirectoryListing* listing = linux_list_directory(&arena, (u32)deep.size(), deep.c_str(), nullptr);
    EXPECT_EQ(listing->status, FileResult_Ok);
    // The base path is left empty, but its data still points at the listing's own buffer rather
    // than being null.
    EXPECT_EQ(listing->basePath.size, 0u)
        << std::string((const char*)listing->basePath.data, listing->basePath.size);
    EXPECT_EQ(listing->basePath.data, listing->basePathBuffer);
    std::vector<ListedEntry> expected = {{DirectoryEntryKind_File, "inside"}, {DirectoryEntryKind_Directory, "made"}};
    EXPECT_EQ(sorted_entries(listing), expected);

    // A base path of exactly 1023 bytes still fits.
    char resolved[PATH_MAX];
    // basePath holds the resolved path, so the lengths here are computed on the realpath form of
    // the test directory.
    ASSERT_NE(realpath(dir.c_str(), resolved), nullptr);
    std::string fits = resolved;
    while (fits.size() < 1023) {
        // Each step adds "/" plus at most 200 bytes, capped so the total lands on 1023. From 21
        // bytes: 222, 423, 624, 825, then 825 plus "/" and 197 bytes reaches exactly 1023.
        fits += "/" + std::string(std::min<size_t>(200, 1023 - fits.size() - 1), 'f');
        ASSERT_EQ(mkdir(fits.c_str(), 0700), 0) << fits;
    }
    listing = linux_list_directory(&arena, (u32)fits.size(), fits.c_str(), nullptr);
    EXPECT_EQ(std::string((const char*)listing->basePath.data, listing->basePath.size), fits);
}

// Runs body in a child process that has given up root (when the test runs as root, which
// may enter every directory); returns the child's exit status.
template <typename Body>
int as_unprivileged_user(Body body) {
    // The child runs body and exits with its value. 99 means dropping root failed, which keeps it
    // apart from body's own 0 to 3.
    pid_t child = fork();
    if (child == 0) {
        // The group is changed before the user, because once the user is no longer root the group
        // can no longer be changed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        // _exit leaves the child without running the parent's exit handlers or gtest teardown.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 when the child did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FilesTest, DirectoryThatCanBeReadButNotEnteredFailsToChange) {
    // mkdtemp creates the directory with mode 0700. Opening it up lets the unprivileged child
    // reach "closed" inside it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string closed = path("closed");
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    write_text(closed + "/inside", "x");
    // Read permission without search permission: names can be read, but the directory cannot be
    // entered, and the listing must report DirectoryChangeFailed.
    ASSERT_EQ(chmod(closed.c_str(), 0444), 0);  // read, but no search
    int status = as_unprivileged_user([&] {
        // The child has its own arena, which disappears with the child process.
        MemoryArena childArena = {};
        DirectoryListing* listing = linux_list_directory(&childArena, (u32)closed.size(), closed.c_str(), nullptr);
        if (listing->status != FileResult_DirectoryChangeFailed) return 1;
        // A failed change must leave the listing with no entries and no base path.
        if (listing->entryCount != 0 || listing->basePath.size != 0) return 2;
        // An ordinary directory still lists.
        listing = linux_list_directory(&childArena, (u32)dir.size(), dir.c_str(), nullptr);
        // The test directory holds one entry, "closed".
        return listing->status == FileResult_Ok && listing->entryCount == 1 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    // Restores search permission so TearDown can remove "inside".
    chmod(closed.c_str(), 0755);
}

// Files, directories and links to either, by what they point to; "." and ".." only are left
// out, with dangling links, loops of links and other kinds.
TEST_F(FilesTest, ListDirectoryKeepsFilesDirectoriesAndTheirLinks) {
    write_text(path("file.bin"), "x");
    write_text(path(".hidden"), "x");
    write_text(path("..dotdotfile"), "x");
    write_text(path("bad\xFFname"), "x");
    mkdir(path("sub").c_str(), 0700);
    mkdir(path(".config").c_str(), 0700);
    mkdir(path("..dotdotdir").c_str(), 0700);
    symlink(path("file.bin").c_str(), path("link-to-file").c_str());
    symlink(path("sub").c_str(), path("link-to-dir").c_str());
    // A relative link target resolves against the link's own directory, so it counts as a file.
    symlink("file.bin", path("relative-link").c_str());
    symlink(path("missing").c_str(), path("dangling").c_str());
    symlink(path("loop-b").c_str(), path("loop-a").c_str());
    symlink(path("loop-a").c_str(), path("loop-b").c_str());
    mkfifo(path("fifo").c_str(), 0600);

    // Preset to 77 to prove that a listing of an ordinary directory writes 0 into the flags.
    u32 flags = 77;
    DirectoryListing* listing = linux_list_directory(&arena, (u32)dir.size(), dir.c_str(), &flags);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(listing->status, FileResult_Ok);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), resolved), nullptr);
    // The base path is the resolved absolute form, so it is compared with realpath rather than the
    // mkdtemp name.
    EXPECT_EQ(std::string((const char*)listing->basePath.data, listing->basePath.size), resolved);
    EXPECT_EQ(listing->basePath.data, listing->basePathBuffer);

    std::vector<ListedEntry> expected = {
        {DirectoryEntryKind_File, "..dotdotfile"},      {DirectoryEntryKind_Directory, "..dotdotdir"},
        {DirectoryEntryKind_Directory, ".config"},      {DirectoryEntryKind_File, ".hidden"},
        {DirectoryEntryKind_File, "bad\xFFname"},       {DirectoryEntryKind_File, "file.bin"},
        {DirectoryEntryKind_Directory, "sub"},          {DirectoryEntryKind_File, "link-to-file"},
        {DirectoryEntryKind_Directory, "link-to-dir"},  {DirectoryEntryKind_File, "relative-link"},
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_entries(listing), expected);
}

TEST_F(FilesTest, ListDirectoryThroughRelativePathAndMissingDirectory) {
    mkdir(path("sub").c_str(), 0700);
    write_text(path("sub/inner"), "x");
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    // The working directory is changed so "sub" is a relative path. It is restored before any
    // assertion that could stop the test.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    DirectoryListing* listing = linux_list_directory(&arena, 3, "sub", nullptr);
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    ASSERT_EQ(chdir(before), 0);
    // The listing left the working directory where it was; realpath is used because getcwd reports
    // the resolved path.
    EXPECT_STREQ(after, realpath(dir.c_str(), before));  // the working directory did not move
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(path("sub").c_str(), resolved), nullptr);
    EXPECT_EQ(std::string((const char*)listing->basePath.data, listing->basePath.size), resolved);
    EXPECT_EQ(sorted_entries(listing), (std::vector<ListedEntry>{{DirectoryEntryKind_File, "inner"}}));

    std::string missing = path("missing");
    u32 flags = 9;
    // A missing directory is not an error: status Ok, no entries, no base path, and flags cleared
    // from 9 to 0.
    listing = linux_list_directory(&arena, (u32)missing.size(), missing.c_str(), &flags);
    EXPECT_EQ(listing->status, FileResult_Ok);
    EXPECT_EQ(listing->entryCount, 0u);
    EXPECT_EQ(listing->basePath.size, 0u);
    EXPECT_EQ(flags, 0u);
}

TEST_F(FilesTest, ListingTheRootSetsFlagsThree) {
    u32 flags = 0;
    DirectoryListing* listing = linux_list_directory(&arena, 1, "/", &flags);
    // Only the root sets DirectoryListingFlag_Root. The loop then checks that "." and ".." are
    // left out there too and that "tmp" is listed as a directory.
    EXPECT_EQ(flags, (u32)DirectoryListingFlag_Root);
    EXPECT_EQ(std::string((const char*)listing->basePath.data, listing->basePath.size), "/");
    bool sawTmp = false;
    for (const ListedEntry& e : sorted_entries(listing)) {
        EXPECT_NE(e.name, ".");
        EXPECT_NE(e.name, "..");
        if (e.name == "tmp") sawTmp = e.kind == DirectoryEntryKind_Directory;
    }
    EXPECT_TRUE(sawTmp);
}

// Filesystems that leave d_type unknown: the kind comes from lstat; a link, known or not,
// counts as what it points to.
TEST_F(FilesTest, EntryKindsOfKnownAndUnknownTypes) {
    write_text(path("file"), "x");
    mkdir(path("sub").c_str(), 0700);
    symlink(path("sub").c_str(), path("link").c_str());
    symlink(path("file").c_str(), path("file-link").c_str());
    symlink(path("gone").c_str(), path("dangling").c_str());
    // A link to itself makes resolving it loop.
    symlink(path("loop").c_str(), path("loop").c_str());
    // The directory descriptor is the base against which each name is resolved.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        u8 type;
        u32 kind;
    } cases[] = {
        {"file", DT_UNKNOWN, DirectoryEntryKind_File},
        {"sub", DT_UNKNOWN, DirectoryEntryKind_Directory},
        {"link", DT_UNKNOWN, DirectoryEntryKind_Directory},
        {"file-link", DT_UNKNOWN, DirectoryEntryKind_File},
        {"dangling", DT_UNKNOWN, 0},
        {"loop", DT_UNKNOWN, 0},
        {"missing", DT_UNKNOWN, 0},
        {".", DT_UNKNOWN, 0},
        {"..", DT_UNKNOWN, 0},
        {"file", DT_REG, DirectoryEntryKind_File},
        {"sub", DT_DIR, DirectoryEntryKind_Directory},
        {"link", DT_LNK, DirectoryEntryKind_Directory},
        {"file-link", DT_LNK, DirectoryEntryKind_File},
        {"dangling", DT_LNK, 0},
        {"loop", DT_LNK, 0},
        {"..x", DT_DIR, DirectoryEntryKind_Directory},
        {".x", DT_DIR, DirectoryEntryKind_Directory},
        {"..x", DT_REG, DirectoryEntryKind_File},
    };
    // Only the exact names "." and ".." give 0. "..x" and ".x" keep their kind. DT_LNK and
    // DT_UNKNOWN both resolve through the target, and anything that does not end at a file or
    // directory gives 0.
    for (const Case& c : cases) EXPECT_EQ(directory_entry_kind(fd, c.name, c.type), c.kind) << c.name << int(c.type);
    close(fd);
}

// ---------------------------------------------------------------- handles

TEST_F(FilesTest, OpenFileModesAndStandardStreams) {
    write_text(path("existing"), "0123456789");
    struct Case {
        std::string p;
        u32 mode;
        u32 status;
        i64 descriptor;  // -2: any real descriptor
        u64 size;
    } cases[] = {
        {"stdin", FileOpenMode_Read, FileResult_Ok, 0, 0},
        {"stdin", FileOpenMode_Write, FileResult_WrongStreamMode, 0, 0},
        {"stdout", FileOpenMode_Append, FileResult_Ok, 1, 0},
        {"stdout", FileOpenMode_Write, FileResult_Ok, 1, 0},
        {"stdout", FileOpenMode_Read, FileResult_WrongStreamMode, 1, 0},
        {"stderr", FileOpenMode_ReadWrite, FileResult_WrongStreamMode, 2, 0},
        {"stderr", 9, FileResult_Ok, 2, 0},  // unknown modes behave as append
        {path("missing-append"), FileOpenMode_Append, FileResult_NotAFile, -1, 0},
        {path("missing-read"), FileOpenMode_Read, FileResult_NotAFile, -1, 0},
        {path("created"), FileOpenMode_Write, FileResult_Ok, -2, 0},
        {path("existing"), FileOpenMode_Read, FileResult_Ok, -2, 10},
        {path("existing"), FileOpenMode_ReadWrite, FileResult_Ok, -2, 10},
        {path("existing"), 0, FileResult_Ok, -2, 10},
        {dir, FileOpenMode_Read, FileResult_NotAFile, -1, 0},
        {path("no/dir/file"), FileOpenMode_Write, FileResult_CannotCreate, -1, 0},
    };
    // The rows cover the standard streams: stdin is accepted only for Read, stdout for Append and
    // Write, and an unknown mode on stderr passes as append. A missing path opened for Read or
    // Append is NotAFile and is not created.
    for (const Case& c : cases) {
        FileHandle h;
        FileHandle* returned = linux_open_file(&h, (u32)c.p.size(), c.p.c_str(), c.mode);
        // The call fills the handle it was given and returns that same pointer.
        EXPECT_EQ(returned, &h);
        EXPECT_EQ(h.status, c.status) << c.p << " mode " << c.mode;
        if (c.descriptor == -2) {
            // A real file's descriptor lies above the three standard streams.
            EXPECT_GT(h.descriptor, 2) << c.p;
        } else {
            EXPECT_EQ(h.descriptor, c.descriptor) << c.p << " mode " << c.mode;
        }
        EXPECT_EQ(h.size, c.size) << c.p;
        // The handle keeps the path it was opened with, as given.
        EXPECT_EQ(std::string((const char*)h.name.data, h.name.size), c.p);
        linux_close_file(&h);
        EXPECT_EQ(h.descriptor, -1);
    }
    EXPECT_TRUE(std::filesystem::exists(path("created")));
    EXPECT_FALSE(std::filesystem::exists(path("missing-append")));
    // ReadWrite and mode 0 did not truncate the existing file.
    EXPECT_EQ(read_text(path("existing")), "0123456789");
}

TEST_F(FilesTest, OpenFileNeverBlocksOnAFifoSwappedInAfterTheCheck) {
    // The file is replaced by a FIFO right after open file has looked at it (see stat above):
    // the open that follows meets the FIFO. It must return at once; an open that waited for
    // a FIFO peer would never return. A waiting open is released from here, so the test ends
    // either way.
    std::string name = path("chosen"), other = path("other");
    write_text(name, "contents");
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    for (u32 mode : {(u32)FileOpenMode_Read, (u32)FileOpenMode_ReadWrite, (u32)FileOpenMode_Append}) {
        SCOPED_TRACE(mode);
        struct stat info;
        // A previous iteration may have left the FIFO under this name. Swapping back makes each
        // mode start from the regular file.
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        if (!S_ISREG(info.st_mode)) ASSERT_EQ(renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
        g_swapAfterStat = name;
        g_swapWith = other;
        std::atomic<bool> returned{false};
        FileHandle h;
        std::thread opener([&] {
            linux_open_file(&h, (u32)name.size(), name.c_str(), mode);
            returned = true;
        });
        // Waits up to three seconds, in 10 ms steps, for the open to return by itself.
        for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool waited = !returned;
        while (!returned) {
            // A non-blocking O_RDWR open of the FIFO acts as both ends on Linux, which releases an
            // open stuck on it in either direction.
            int fd = open(name.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        opener.join();
        // Returning without help is the actual check; the loop above only makes sure the thread
        // can be joined.
        EXPECT_FALSE(waited) << "the open waited on the FIFO";
        EXPECT_TRUE(g_swapAfterStat.empty()) << "the swap happened";
        EXPECT_EQ(h.descriptor, -1);
        // A FIFO opened for reading is refused as not a file; one opened for writing only has
        // no reader, so that open fails at once.
        EXPECT_TRUE(h.status == FileResult_NotAFile ||
                    (mode == FileOpenMode_Append && h.status == FileResult_CannotCreate))
            << h.status;
        linux_close_file(&h);
    }
    // Left alone, the regular file opens as before and stays a blocking descriptor.
    struct stat info;
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    // After the loop the last swap has left the FIFO under the name, so it is exchanged back once
    // more.
    if (!S_ISREG(info.st_mode)) ASSERT_EQ(renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    for (u32 mode : {(u32)FileOpenMode_Read, (u32)FileOpenMode_ReadWrite, (u32)FileOpenMode_Append}) {
        FileHandle h;
        linux_open_file(&h, (u32)name.size(), name.c_str(), mode);
        EXPECT_EQ(h.status, FileResult_Ok) << mode;
        EXPECT_EQ(h.size, 8u);
        // The descriptor kept for a regular file carries no O_NONBLOCK flag.
        EXPECT_EQ(fcntl((int)h.descriptor, F_GETFL) & O_NONBLOCK, 0) << mode;
        linux_close_file(&h);
    }
    // Empties the captured log so lines from the refused opens are not carried into later calls.
    logged();
}

TEST_F(FilesTest, HandleReadWriteSeekAndPosition) {
    std::string p = path("h");
    FileHandle h;
    linux_open_file(&h, (u32)p.size(), p.c_str(), FileOpenMode_Write);
    // Writing returns the count written and moves both the size and the position to 6.
    EXPECT_EQ(linux_write_to_file(&h, 6, "abcdef"), 6u);
    EXPECT_EQ(h.size, 6u);
    EXPECT_EQ(linux_file_position(&h), 6);
    linux_close_file(&h);

    // Append opens at the end: the size starts at 6 and grows to 8 with "gh".
    linux_open_file(&h, (u32)p.size(), p.c_str(), FileOpenMode_Append);
    EXPECT_EQ(h.size, 6u);
    EXPECT_EQ(linux_write_to_file(&h, 2, "gh"), 2u);
    EXPECT_EQ(h.size, 8u);
    linux_close_file(&h);
    EXPECT_EQ(read_text(p), "abcdefgh");

    linux_open_file(&h, (u32)p.size(), p.c_str(), FileOpenMode_Read);
    char got[8] = {};
    struct Seek {
        i64 offset;
        u32 origin;
        i64 position;
        char next;
    } seeks[] = {{2, FileSeekOrigin_Start, 2, 'c'}, {1, FileSeekOrigin_Current, 4, 'e'}, {-1, FileSeekOrigin_End, 7, 'h'}};
    for (const Seek& s : seeks) {
        linux_file_seek(&h, s.offset, s.origin);
        EXPECT_EQ(linux_file_position(&h), s.position);
        EXPECT_EQ(linux_read_from_file(&h, 1, got), 1u);
        EXPECT_EQ(got[0], s.next);
    }
    // End of file fails the handle, and a failed handle does nothing more.
    EXPECT_EQ(linux_read_from_file(&h, 4, got), 0u);
    EXPECT_EQ(h.status, FileResult_ReadFailed);
    linux_file_seek(&h, 0, FileSeekOrigin_Start);
    EXPECT_EQ(linux_file_position(&h), 0);
    // The read after the seek still returns 0, because the handle's status stays ReadFailed.
    EXPECT_EQ(linux_read_from_file(&h, 4, got), 0u);
    linux_close_file(&h);

    linux_open_file(&h, (u32)p.size(), p.c_str(), FileOpenMode_Read);
    // An origin value outside the accepted ones fails the handle with BadSeekOrigin.
    linux_file_seek(&h, 0, 3);
    EXPECT_EQ(h.status, FileResult_BadSeekOrigin);
    linux_close_file(&h);

    linux_open_file(&h, (u32)p.size(), p.c_str(), FileOpenMode_Read);
    // Writing through a descriptor opened for reading returns 0 and marks the handle WriteFailed.
    EXPECT_EQ(linux_write_to_file(&h, 1, "x"), 0u);  // read-only descriptor
    EXPECT_EQ(h.status, FileResult_WriteFailed);
    linux_close_file(&h);

    // A handle that was never opened, even with an Ok status, is refused with BadHandle.
    FileHandle closed = {FileResult_Ok, 0, {}, -1};
    EXPECT_EQ(linux_read_from_file(&closed, 1, got), 0u);
    EXPECT_EQ(closed.status, FileResult_BadHandle);
}

// ---------------------------------------------------------------- matching

TEST(Wildcard, MatchTable) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"kr2_upgrade_*", "kr2_upgrade_1.bin", true},
        {"kr2_upgrade_*", "x_kr2_upgrade_1.bin", false},
        {"kr2_upgrade_*", "kr2_upgrade_", false},  // the star still waits for a byte
        {"ab", "abc", true},                       // a used-up pattern accepts the rest
        {"abc*", "abc", false},
        {"abc", "ab", false},
        {"*", "anything", true},
        {"*", "", false},
        {"", "", false},                           // an empty name never matches
        {"", "x", true},
        {"*.bin", "image.bin", true},
        {"*.bin", "image.binx", true},
        {"*.bin", "image.txt", false},
        {"*.bin", "a.b.bin", true},
        {"a*c", "abbbc", true},
        {"a*c", "abbb", false},
        {"ab", "aab", true},                       // a mismatch restarts the pattern once
        {"ab", "xab", false},                      // a second mismatch rejects
        {"**x", "yyx", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcard_match(string_from_cstr(c.pattern), string_from_cstr(c.name)), c.match)
            << "'" << c.pattern << "' vs '" << c.name << "'";
    }
    // A pattern whose only remaining byte is its terminating zero is used up.
    EXPECT_TRUE(wildcard_match(make_string(3, "ab\0"), STR("ab")));
}

TEST_F(FilesTest, FileMatchIteratesMatchingFiles) {
    std::map<std::string, std::string> files = {
        {"kr2_upgrade_1.bin", "first"}, {"kr2_upgrade_2.bin", "second!"}, {"other.txt", "no"}, {"x_kr2_upgrade_3", "no"}};
    for (auto& [name, text] : files) write_text(path(name), text);

    // 13 is the length of "kr2_upgrade_*". "x_kr2_upgrade_3" is left out because matching starts
    // at the beginning of the name.
    FileMatch match = linux_begin_file_match((u32)dir.size(), dir.c_str(), 13, "kr2_upgrade_*");
    EXPECT_EQ(match.count, 2u);
    std::set<std::string> seen;
    for (u32 i = 0; i < match.count; i++) {
        FileHandle h;
        // Each call opens the next matched file. The order is not fixed, so results are collected
        // in a set.
        linux_open_next_matched_file(&h, &match);
        ASSERT_EQ(h.status, FileResult_Ok);
        std::string name((const char*)h.name.data, h.name.size);
        // The handle's name is the bare file name, since it is used as a key into files.
        EXPECT_EQ(h.size, files[name].size()) << name;
        char got[16] = {};
        EXPECT_EQ(linux_read_from_file(&h, sizeof(got), got), files[name].size());
        EXPECT_EQ(std::string(got), files[name]);
        seen.insert(name);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"kr2_upgrade_1.bin", "kr2_upgrade_2.bin"}));
    FileHandle done;
    // Asking past the count gives FileResult_None and descriptor -1.
    linux_open_next_matched_file(&done, &match);
    EXPECT_EQ(done.status, FileResult_None);
    EXPECT_EQ(done.descriptor, -1);
    linux_end_file_match(&match);
    // Ending the match clears state, which is why a second end does nothing.
    EXPECT_EQ(match.state, nullptr);
    linux_end_file_match(&match);  // ending twice is harmless
}

TEST_F(FilesTest, FileMatchOnMissingDirectory) {
    // The block count before and after shows that a failed match releases everything it allocated.
    u64 blocks = memory_block_count();
    std::string missing = path("missing");
    FileMatch match = linux_begin_file_match((u32)missing.size(), missing.c_str(), 1, "*");
    EXPECT_EQ(match.count, 0u);
    FileHandle h;
    linux_open_next_matched_file(&h, &match);
    EXPECT_EQ(h.status, FileResult_None);
    linux_end_file_match(&match);
    EXPECT_EQ(memory_block_count(), blocks);  // the state's arena went with it
}

// ---------------------------------------------------------------- log writer

TEST_F(FilesTest, LogWriterAppendsToFilesAndStreams) {
    std::string p = path("log.txt");
    // Each call appends to the named file, so the two lines arrive in order.
    linux_log_write(make_string((u32)p.size(), p.c_str()), STR("first\n"));
    linux_log_write(make_string((u32)p.size(), p.c_str()), STR("second\n"));
    EXPECT_EQ(read_text(p), "first\nsecond\n");

    std::string bad = path("no/dir/log.txt");
    // An unwritable target drops the text and creates nothing.
    linux_log_write(make_string((u32)bad.size(), bad.c_str()), STR("dropped"));  // silently dropped
    EXPECT_FALSE(std::filesystem::exists(bad));

    std::string got = with_stdout_captured(path("stdout.txt"), [&] {
        // The writer is swapped in only while stdout is captured, and capture is put back before
        // leaving so later lines stay in g_logged.
        log_set_writer(g_log, linux_log_write);
        LOG_WARNING(g_logFileId, "through the %s", "writer");
        log_flush(g_log, true);
        log_set_writer(g_log, capture);
    });
    // The line carries its group tag before the message.
    EXPECT_NE(got.find("[FILE]: through the writer"), std::string::npos) << got;
}

}  // namespace
