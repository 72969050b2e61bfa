// Child processes and the native dialogs. The argument lists are checked as tables; the
// dialogs run against stub `zenity`, `kdialog`, `open` and `which` programs placed first on
// PATH, which record their arguments and working directory and answer as the real tools do.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platforms/src/linux_platform_api.h"
#include "platforms/src/linux_process.h"
#include "tarnel/src/halvo_log.h"

namespace {

using Args = std::vector<std::string>;

// Copies the list's first `count` values into a vector so that a whole argument list can be
// compared with one EXPECT_EQ and printed in full when it differs.
Args to_vector(const ArgumentList& list) {
    Args out;
    for (u32 i = 0; i < list.count; i++) out.push_back(list.values[i]);
    return out;
}

// Reads the whole file as bytes; when nothing could be read, such as a record the stub never
// wrote, the result is an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The ofstream is a temporary, so it is closed and flushed at the end of its statement, before
// chmod makes the finished script executable.
void write_script(const std::string& path, const std::string& body, mode_t mode = 0755) {
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
}

// ---------------------------------------------------------------- argument lists

const char* const FILTER_EXAMPLE = "bin,hex;txt";

TEST(DialogArguments, ZenityLists) {
    struct Case {
        u32 kind;
        const char* filter;
        Args expected;
    } cases[] = {
        {DialogKind_OpenFile, "", {"--file-selection", "--title=Halvo Audio File Selection"}},
        {DialogKind_OpenFile,
         FILTER_EXAMPLE,
         {"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=*.bin *.hex",
          "--file-filter=*.txt", "--file-filter=*"}},
        {DialogKind_OpenFile,
         "png",
         {"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=*.png", "--file-filter=*"}},
        {DialogKind_OpenFiles,
         FILTER_EXAMPLE,
         {"--file-selection", "--title=Halvo Audio Files Selection", "--multiple", "--separator=;",
          "--file-filter=*.bin *.hex", "--file-filter=*.txt", "--file-filter=*"}},
        {DialogKind_OpenFiles,
         "",
         {"--file-selection", "--title=Halvo Audio Files Selection", "--multiple", "--separator=;"}},
        {DialogKind_ChooseDirectory,
         "",
         {"--file-selection", "--title=Halvo Audio Directory Selection", "--directory"}},
        {DialogKind_SaveFile,
         "png",
         {"--file-selection", "--title=Halvo Audio File Selection", "--save", "--confirm-overwrite",
          "--file-filter=*.png", "--file-filter=*"}},
        // A word with a '*' is a name pattern as it stands; extensions beside it still get "*.".
        {DialogKind_OpenFile,
         "kr2_upgrade_*.bin",
         {"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=kr2_upgrade_*.bin",
          "--file-filter=*"}},
        {DialogKind_OpenFile,
         "bin,kr2_*;txt",
         {"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=*.bin kr2_*", "--file-filter=*.txt",
          "--file-filter=*"}},
        // An empty group still gives its (empty) pattern, as the rules make it.
        {DialogKind_OpenFile,
         "bin;",
         {"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=*.bin", "--file-filter=*.",
          "--file-filter=*"}},
    };
    // One zero-initialised arena serves every case and is freed once, after the loop.
    MemoryArena arena = {};
    for (const Case& c : cases) {
        ArgumentList list;
        // ASSERT stops at the first refused filter and names it, since the list compared on the
        // next line would not be meaningful.
        ASSERT_TRUE(zenity_dialog_arguments(&arena, c.kind, string_from_cstr(c.filter), &list)) << c.filter;
        EXPECT_EQ(to_vector(list), c.expected) << "kind " << c.kind << " filter " << c.filter;
    }
    arena_free(&arena);
}

// Table of kdialog argument lists. The file kinds pass "." as the start argument, and the whole
// filter is one argument: the extensions joined by ", " as a label, their "*." patterns in
// parentheses, then a line feed and "All files (*)". For several files, --multiple and
// --separate-output come before the title.
TEST(DialogArguments, KdialogLists) {
    struct Case {
        u32 kind;
        const char* filter;
        Args expected;
    } cases[] = {
        {DialogKind_OpenFile, "", {"--getopenfilename", "--title=Halvo Audio File Selection", "."}},
        {DialogKind_OpenFile,
         FILTER_EXAMPLE,
         {"--getopenfilename", "--title=Halvo Audio File Selection", ".", "bin, hex, txt (*.bin *.hex *.txt)\nAll files (*)"}},
        {DialogKind_OpenFile, "png", {"--getopenfilename", "--title=Halvo Audio File Selection", ".", "png (*.png)\nAll files (*)"}},
        {DialogKind_OpenFiles,
         FILTER_EXAMPLE,
         {"--getopenfilename", "--multiple", "--separate-output", "--title=Halvo Audio Files Selection", ".",
          "bin, hex, txt (*.bin *.hex *.txt)\nAll files (*)"}},
        {DialogKind_ChooseDirectory, "", {"--getexistingdirectory", "--title=Halvo Audio Directory Selection"}},
        {DialogKind_SaveFile,
         "png",
         {"--getsavefilename", "--title=Halvo Audio File Selection", ".", "png (*.png)\nAll files (*)"}},
        {DialogKind_OpenFile,
         "kr2_upgrade_*.bin",
         {"--getopenfilename", "--title=Halvo Audio File Selection", ".",
          "kr2_upgrade_*.bin (kr2_upgrade_*.bin)\nAll files (*)"}},
        // A separator as the last byte opens no new pattern.
        {DialogKind_SaveFile,
         "png,",
         {"--getsavefilename", "--title=Halvo Audio File Selection", ".", "png,  (*.png )\nAll files (*)"}},
    };
    // As in the zenity table, one arena is shared by all cases and freed at the end.
    MemoryArena arena = {};
    for (const Case& c : cases) {
        ArgumentList list;
        ASSERT_TRUE(kdialog_dialog_arguments(&arena, c.kind, string_from_cstr(c.filter), &list)) << c.filter;
        EXPECT_EQ(to_vector(list), c.expected) << "kind " << c.kind << " filter " << c.filter;
    }
    arena_free(&arena);
}

// Builds `count` one-extension groups joined by ';', which is 2*count-1 bytes; for example,
// groups(3) is "a;a;a".
std::string groups(int count) {
    std::string filter = "a";
    for (int i = 1; i < count; i++) filter += ";a";
    return filter;
}

// Checks both limits on each tool: the number of arguments, using the per-case arithmetic of fixed
// arguments plus one per group plus the catch-all, and the bytes in one argument. The cases sit
// just inside and just past each limit.
TEST(DialogArguments, FiltersBeyondTheLimitsAreRefused) {
    std::string longGroup(3000, 'x');
    struct Case {
        bool zenity;
        u32 kind;
        std::string filter;
        bool accepted;
    } cases[] = {
        {true, DialogKind_OpenFile, groups(27), true},    // 2 + 27 + 1 = 30 arguments
        {true, DialogKind_OpenFile, groups(28), false},   // 31
        {true, DialogKind_OpenFiles, groups(25), true},   // 4 + 25 + 1 = 30
        {true, DialogKind_OpenFiles, groups(26), false},
        {true, DialogKind_OpenFile, longGroup, false},
        {true, DialogKind_OpenFile, std::string(2045, 'x'), true},   // "*." + 2045 bytes fit 2048 with a NUL
        {true, DialogKind_OpenFile, std::string(2046, 'x'), false},
        {false, DialogKind_OpenFile, groups(200), true},  // one argument, 599 bytes of patterns
        {false, DialogKind_OpenFile, longGroup, false},
    };
    MemoryArena arena = {};
    for (const Case& c : cases) {
        ArgumentList list;
        // The filter is built with an explicit size, because these filters run to thousands of
        // bytes.
        String filter = make_string((u32)c.filter.size(), c.filter.data());
        bool accepted = c.zenity ? zenity_dialog_arguments(&arena, c.kind, filter, &list)
                                 : kdialog_dialog_arguments(&arena, c.kind, filter, &list);
        EXPECT_EQ(accepted, c.accepted) << (c.zenity ? "zenity " : "kdialog ") << c.filter.size();
        // Checked for every case, refused or not: the list never claims more than
        // CHILD_MAX_ARGUMENTS entries.
        EXPECT_LE(list.count, (u32)CHILD_MAX_ARGUMENTS);
    }
    arena_free(&arena);
}

// ---------------------------------------------------------------- stub tools on PATH

// Each stub records its arguments (one per line) and `pwd -P`, then answers after $STUB_MODE.
const char* const STUB_BODY =
    "printf '%s\\n' \"$@\" > \"$STUB_RECORD/${0##*/}.args\"\n"
    "pwd -P > \"$STUB_RECORD/${0##*/}.cwd\"\n"
    "case \"$STUB_MODE\" in\n"
    "  one) printf '%s\\n' \"$STUB_OUTPUT\" ;;\n"
    "  raw) printf '%s' \"$STUB_OUTPUT\" ;;\n"
    "  lines) i=0; while [ $i -lt \"$STUB_COUNT\" ]; do\n"
    "           printf '/a/rather/long/directory/name/for/the/chosen/file/number/%05d.bin\\n' $i; i=$((i+1)); done ;;\n"
    "  cancel) exit 1 ;;\n"
    "  signal) kill -9 $$ ;;\n"
    "  silent) ;;\n"
    "  status) exit \"$STUB_STATUS\" ;;\n"
    "  nul) printf '/x/kr2_upgrade_a.bin\\000.new\\n' ;;\n"
    "  sleep) exec sleep 60 ;;\n"
    "esac\n"
    "exit 0\n";

// Each test gets a fresh temporary root with three folders. `bin` holds the stubs and is put first
// on PATH. `record` is where the stubs write what they saw. `start dir` is the folder a dialog
// opens in. The environment variables set here are inherited by every tool the code under test
// starts.
struct StubTest : ::testing::Test {
    std::string root, bin, record, start;
    std::string savedPath;
    MemoryArena arena = {};

    void SetUp() override {
        char pattern[] = "/tmp/kr2-process-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        bin = root + "/bin";
        record = root + "/record";
        // The space in this name checks that the start folder reaches the tool as one argument and
        // as the working directory, without being split by a shell.
        start = root + "/start dir";
        mkdir(bin.c_str(), 0700);
        mkdir(record.c_str(), 0700);
        mkdir(start.c_str(), 0700);
        // getenv may return null; in that case an empty PATH is saved and later restored.
        savedPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
        setenv("STUB_RECORD", record.c_str(), 1);
        // Only these three tools are stubbed here; `which` is linked in by the discovery test
        // alone.
        for (const char* tool : {"zenity", "kdialog", "open"}) write_script(bin + "/" + tool, STUB_BODY);
    }
    // PATH is restored before the folder holding the stubs is removed; the arena is freed once,
    // covering all the dialogs the test ran.
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        arena_free(&arena);
        std::filesystem::remove_all(root);
    }
    // Removes the previous argument records, so a file left by an earlier case cannot pass as the
    // record of a call that never started the tool. Removing a file that does not exist is not an
    // error.
    void answer(const char* mode, const std::string& output = "") {
        setenv("STUB_MODE", mode, 1);
        setenv("STUB_OUTPUT", output.c_str(), 1);
        std::filesystem::remove(record + "/zenity.args");
        std::filesystem::remove(record + "/kdialog.args");
    }
    // Gives one entry per recorded line, so an argument that contains a line feed shows up as
    // several entries; as_recorded splits the expected lists the same way.
    Args recorded(const char* tool) {
        std::string text = read_text(record + "/" + tool + ".args");
        Args out;
        std::stringstream lines(text);
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    // `pwd -P` ends with a line feed, which is dropped here so the path can be compared with
    // real().
    std::string recorded_cwd(const char* tool) {
        std::string text = read_text(record + "/" + tool + ".cwd");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // realpath resolves symbolic links, as `pwd -P` does, so both sides name the same physical
    // folder even if /tmp is a link; a path that cannot be resolved gives an empty string.
    std::string real(const std::string& path) {
        char resolved[PATH_MAX];
        return realpath(path.c_str(), resolved) ? resolved : "";
    }
};

// The stubs record one argument per line: an argument with a line feed shows as two.
Args as_recorded(const Args& arguments) {
    // getline drops the empty piece after a final line feed, as happens when reading the recorded
    // file; for example, "x (*.x)\nAll files (*)" becomes two entries.
    Args out;
    for (const std::string& a : arguments) {
        std::stringstream lines(a);
        for (std::string line; std::getline(lines, line);) out.push_back(line);
    }
    return out;
}

// The name's size excludes its terminator, but the byte just past it must be NUL, so the name can
// also be used as a C string.
std::string name_of(const DirectoryEntry* entry) {
    EXPECT_EQ(entry->name.data[entry->name.size], 0) << "zero-terminated";
    return std::string((const char*)entry->name.data, entry->name.size);
}

// The signature shared by the open and save dialogs: arena, filter length and bytes, start folder
// length and bytes, and the entry that is written out. Sharing it lets one table mix the two.
typedef u32 SingleDialog(MemoryArena*, u32, const char*, u32, const char*, DirectoryEntry**);

// Every case answers with one line, and each checks four things: the exact argument list, the
// working directory, the entry kind, and the name with its line feed removed.
TEST_F(StubTest, SingleChoiceDialogsRecordExactArgumentsAndDirectory) {
    struct Case {
        const char* tool;
        SingleDialog* dialog;
        const char* filter;
        Args expected;
    } cases[] = {
        {"zenity", zenity_open_file_dialog, FILTER_EXAMPLE,
         {"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=*.bin *.hex",
          "--file-filter=*.txt", "--file-filter=*"}},
        {"zenity", zenity_open_file_dialog, "png",
         {"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=*.png", "--file-filter=*"}},
        {"zenity", zenity_save_file_dialog, FILTER_EXAMPLE,
         {"--file-selection", "--title=Halvo Audio File Selection", "--save", "--confirm-overwrite",
          "--file-filter=*.bin *.hex", "--file-filter=*.txt", "--file-filter=*"}},
        {"kdialog", kdialog_open_file_dialog, "",
         {"--getopenfilename", "--title=Halvo Audio File Selection", "."}},
        {"kdialog", kdialog_open_file_dialog, FILTER_EXAMPLE,
         {"--getopenfilename", "--title=Halvo Audio File Selection", ".", "bin, hex, txt (*.bin *.hex *.txt)\nAll files (*)"}},
        {"kdialog", kdialog_save_file_dialog, "png",
         {"--getsavefilename", "--title=Halvo Audio File Selection", ".", "png (*.png)\nAll files (*)"}},
    };
    for (const Case& c : cases) {
        answer("one", "/home/u/kr2_upgrade_1.bin");
        DirectoryEntry* entry = nullptr;
        u32 result = c.dialog(&arena, (u32)strlen(c.filter), c.filter, (u32)start.size(), start.c_str(), &entry);
        ASSERT_EQ(result, DialogResult_Chosen) << c.tool << " " << c.filter;
        // zenity also gets the start folder the way GTK's chooser takes one.
        Args expected = c.expected;
        // zenity gets the start folder as a last --filename argument ending in "/"; kdialog gets
        // "." instead and relies on the working directory, which the next check confirms for both
        // tools.
        if (std::string(c.tool) == "zenity") expected.push_back("--filename=" + start + "/");
        EXPECT_EQ(recorded(c.tool), as_recorded(expected)) << c.tool << " " << c.filter;
        EXPECT_EQ(recorded_cwd(c.tool), real(start)) << c.tool;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->kind, DirectoryEntryKind_File);
        EXPECT_EQ(name_of(entry), "/home/u/kr2_upgrade_1.bin");  // the line feed is gone
    }
}

// The directory choosers. For kdialog no "." is passed, so the working directory alone sets where
// it opens; the entry comes back with the Directory kind.
TEST_F(StubTest, ChooseDirectoryDialogs) {
    struct Case {
        const char* tool;
        Args expected;
    } cases[] = {
        {"zenity", {"--file-selection", "--title=Halvo Audio Directory Selection", "--directory", "--filename=" + start + "/"}},
        {"kdialog", {"--getexistingdirectory", "--title=Halvo Audio Directory Selection"}},
    };
    for (const Case& c : cases) {
        answer("one", "/home/u/firmware");
        DirectoryEntry* entry = nullptr;
        u32 result = std::string(c.tool) == "zenity"
                         ? zenity_choose_directory_dialog(&arena, (u32)start.size(), start.c_str(), &entry)
                         : kdialog_choose_directory_dialog(&arena, (u32)start.size(), start.c_str(), &entry);
        ASSERT_EQ(result, DialogResult_Chosen) << c.tool;
        EXPECT_EQ(recorded(c.tool), c.expected) << c.tool;
        EXPECT_EQ(recorded_cwd(c.tool), real(start));
        EXPECT_EQ(entry->kind, DirectoryEntryKind_Directory);
        EXPECT_EQ(name_of(entry), "/home/u/firmware");
    }
}

// Both tools exit 1 on cancel; any other failure is an error, for which there is a fallback.
TEST_F(StubTest, ExitStatusesOtherThanCancelAreErrors) {
    // Exit status 1 maps to Cancelled, and the other non-zero statuses here, such as 255 and 5,
    // map to Error. Both tools are checked with each status.
    struct Case {
        const char* status;
        u32 result;
    } cases[] = {{"1", DialogResult_Cancelled}, {"255", DialogResult_Error}, {"5", DialogResult_Error}};
    // The mode is set once; only STUB_STATUS changes from case to case.
    answer("status");
    for (const Case& c : cases) {
        setenv("STUB_STATUS", c.status, 1);
        DirectoryEntry* entry = nullptr;
        EXPECT_EQ(zenity_open_file_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &entry), c.result)
            << c.status;
        EXPECT_EQ(kdialog_open_file_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &entry), c.result)
            << c.status;
    }
}

// The polled chooser: the caller's frames go on while it is open; its answer is the blocking
// dialog's; end stops one that never exits.
TEST_F(StubTest, PolledChooserAnswersAndCanBeEnded) {
    // The polled chooser is started with a 5-byte filter containing '*', which zenity receives
    // unchanged as its pattern.
    answer("one", "kr2_upgrade_here.bin");
    ASSERT_EQ(zenity_begin_open_file_dialog(5, "a*bin", (u32)start.size(), start.c_str()), DialogResult_Running);
    DirectoryEntry* entry = nullptr;
    u32 result = DialogResult_Running;
    // Polls at most 1000 times, 10 ms apart, so a chooser that never answers fails the test after
    // roughly ten seconds instead of hanging it.
    for (int i = 0; i < 1000 && result == DialogResult_Running; i++) {
        result = linux_poll_file_dialog(&arena, &entry);
        if (result == DialogResult_Running) usleep(10000);
    }
    ASSERT_EQ(result, DialogResult_Chosen);
    // The relative answer "kr2_upgrade_here.bin" comes back joined to the start folder with a "/".
    EXPECT_EQ(name_of(entry), start + "/kr2_upgrade_here.bin");
    EXPECT_EQ(recorded("zenity"), (Args{"--file-selection", "--title=Halvo Audio File Selection", "--file-filter=a*bin",
                                        "--file-filter=*", "--filename=" + start + "/"}));
    EXPECT_EQ(recorded_cwd("zenity"), real(start));
    // Once the answer has been collected, no chooser is left running, so a further poll reports
    // Error.
    EXPECT_EQ(linux_poll_file_dialog(&arena, &entry), DialogResult_Error) << "nothing runs any more";

    // In this mode the stub execs `sleep 60`, so the chooser process keeps its pid but now runs
    // sleep and will not exit by itself for a minute.
    answer("sleep");
    ASSERT_EQ(kdialog_begin_open_file_dialog(0, "", (u32)start.size(), start.c_str()), DialogResult_Running);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(linux_poll_file_dialog(&arena, &entry), DialogResult_Running);
        usleep(20000);
    }
    auto before = std::chrono::steady_clock::now();
    linux_end_file_dialog();
    // The bound is DIALOG_END_WAIT_MS rounded down to seconds plus five seconds of slack, which is
    // far less than the minute the sleep would last.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(DIALOG_END_WAIT_MS / 1000 + 5));
    EXPECT_EQ(linux_poll_file_dialog(&arena, &entry), DialogResult_Error);
    // pgrep looks for a `sleep 60` whose parent is this test process and exits non-zero when none
    // is found, which is what the expectation needs.
    std::string stillThere = "pgrep -f '^sleep 60$' -P " + std::to_string(getpid()) + " >/dev/null";
    EXPECT_NE(system(stillThere.c_str()), 0)
        << "the chooser is gone";

    // A chooser that cannot start says so at once.
    std::string missing = root + "/missing";
    EXPECT_EQ(zenity_begin_open_file_dialog(0, "", (u32)missing.size(), missing.c_str()), DialogResult_Error);
    // With the zenity stub removed and PATH reduced to the stub folder, no zenity can be found at
    // all, so starting must fail at once.
    std::filesystem::remove(bin + "/zenity");
    setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(zenity_begin_open_file_dialog(0, "", (u32)start.size(), start.c_str()), DialogResult_Error);
}

// `sentinel` is a local object whose address goes into `entry`, so the test can tell whether the
// dialog wrote the out parameter. Every case is run against both tools.
TEST_F(StubTest, SingleChoiceOutcomes) {
    DirectoryEntry sentinel;
    struct Case {
        const char* mode;
        std::string output;
        u32 result;
        std::string path;
    } cases[] = {
        {"one", "/x/a b.bin", DialogResult_Chosen, "/x/a b.bin"},
        {"raw", "/x/no-line-feed", DialogResult_Chosen, "/x/no-line-feed"},  // the last byte stays
        {"raw", "\n", DialogResult_Chosen, ""},
        {"cancel", "", DialogResult_Cancelled, ""},
        {"signal", "", DialogResult_Error, ""},
        {"silent", "", DialogResult_Error, ""},
        {"raw", "/" + std::string(2047, 'p'), DialogResult_Chosen, "/" + std::string(2047, 'p')},
        {"raw", "/" + std::string(2048, 'p'), DialogResult_Error, ""},  // would be a cut path
        // A relative answer names a file in the folder the chooser showed.
        {"one", "sub/kr2_upgrade_good.bin", DialogResult_Chosen, start + "/sub/kr2_upgrade_good.bin"},
        // A NUL byte is kept, so that the caller sees and refuses it.
        {"nul", "", DialogResult_Chosen, std::string("/x/kr2_upgrade_a.bin\0.new", 25)},
    };
    // The cases show how the answer is read: exactly one final line feed is removed (a lone "\n"
    // gives an empty name), exit 0 with no output is an Error, a path of 2048 bytes is accepted
    // while 2049 is refused, and a relative answer is joined to the start folder.
    for (const char* tool : {"zenity", "kdialog"}) {
        for (const Case& c : cases) {
            answer(c.mode, c.output);
            DirectoryEntry* entry = &sentinel;
            u32 result = std::string(tool) == "zenity"
                             ? zenity_open_file_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &entry)
                             : kdialog_open_file_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &entry);
            EXPECT_EQ(result, c.result) << tool << " " << c.mode;
            if (c.result == DialogResult_Chosen) {
                ASSERT_NE(entry, &sentinel);
                EXPECT_EQ(name_of(entry), c.path) << tool << " " << c.mode;
            } else {
                EXPECT_EQ(entry, &sentinel) << "out is left untouched";
            }
        }
    }
}

// An entry with no name data must have kind 0 and is shown as "<zeroed>", so that zeroed slots
// appear in the comparison; every named entry must be a File.
std::vector<std::string> listing_names(DirectoryListing* listing) {
    std::vector<std::string> names;
    for (u32 i = 0; i < listing->entryCount; i++) {
        DirectoryEntry& e = listing->entries[i];
        names.push_back(e.name.data ? std::string((const char*)e.name.data, e.name.size) : "<zeroed>");
        EXPECT_EQ(e.kind, e.name.data ? (u32)DirectoryEntryKind_File : 0u);
    }
    return names;
}

// zenity separates names with ';' and ends with a line feed; a trailing ';' still counts as a
// separator, giving a third, zeroed entry. kdialog separates names with line feeds, so a ';' stays
// inside a name and a missing final line feed keeps the last name whole.
TEST_F(StubTest, MultipleChoiceDialogs) {
    struct Case {
        const char* tool;
        const char* mode;
        std::string output;
        std::vector<std::string> names;
    } cases[] = {
        {"zenity", "raw", "/a/1.bin;/a/2.bin;/a/3.bin\n", {"/a/1.bin", "/a/2.bin", "/a/3.bin"}},
        {"zenity", "raw", "/a/1.bin;/a/2.bin;\n", {"/a/1.bin", "/a/2.bin", "<zeroed>"}},
        {"zenity", "raw", "/a/only.bin\n", {"/a/only.bin"}},
        {"kdialog", "raw", "/a/1.bin\n/a/2.bin\n/a/3.bin\n", {"/a/1.bin", "/a/2.bin", "/a/3.bin"}},
        {"kdialog", "raw", "/a/1.bin\n/a/with;semicolon", {"/a/1.bin", "/a/with;semicolon"}},
    };
    for (const Case& c : cases) {
        answer(c.mode, c.output);
        DirectoryListing* listing = nullptr;
        bool zenity = std::string(c.tool) == "zenity";
        // The filter "bin" is passed with length 3; the expected lists below show its pattern
        // "*.bin" for each tool.
        u32 result = zenity ? zenity_open_files_dialog(&arena, 3, "bin", (u32)start.size(), start.c_str(), &listing)
                            : kdialog_open_files_dialog(&arena, 3, "bin", (u32)start.size(), start.c_str(), &listing);
        ASSERT_EQ(result, DialogResult_Chosen) << c.tool << " " << c.output;
        EXPECT_EQ(listing->status, 0u);
        // The names are full paths, so the listing carries no base path.
        EXPECT_EQ(listing->basePath.size, 0u);
        EXPECT_EQ(listing_names(listing), c.names) << c.tool << " " << c.output;
        Args expected = zenity ? Args{"--file-selection", "--title=Halvo Audio Files Selection", "--multiple",
                                      "--separator=;", "--file-filter=*.bin", "--file-filter=*", "--filename=" + start + "/"}
                               : Args{"--getopenfilename", "--multiple", "--separate-output",
                                      "--title=Halvo Audio Files Selection", ".", "bin (*.bin)\nAll files (*)"};
        EXPECT_EQ(recorded(c.tool), as_recorded(expected));
        EXPECT_EQ(recorded_cwd(c.tool), real(start));
    }

    // For kdialog's multiple chooser, cancel maps to Cancelled and a killed or silent tool to
    // Error; in each of these cases the listing pointer is left null.
    for (const char* mode : {"cancel", "signal", "silent"}) {
        answer(mode);
        DirectoryListing* listing = nullptr;
        u32 result = kdialog_open_files_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &listing);
        EXPECT_EQ(result, std::string(mode) == "cancel" ? DialogResult_Cancelled : DialogResult_Error) << mode;
        EXPECT_EQ(listing, nullptr);
    }
}

// Far more output than a pipe holds: the dialog must read while the tool is still writing.
TEST_F(StubTest, ManyChosenFilesDoNotStallTheTool) {
    // Each stub line is 67 bytes, so 5000 lines are about 335 000 bytes, several times the 64 KiB
    // a Linux pipe holds by default. The tool would block on a full pipe unless the dialog keeps
    // reading while it runs.
    answer("lines");
    setenv("STUB_COUNT", "5000", 1);  // about 350 KB
    DirectoryListing* listing = nullptr;
    u32 result = kdialog_open_files_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &listing);
    ASSERT_EQ(result, DialogResult_Chosen);
    ASSERT_EQ(listing->entryCount, 5000u);
    EXPECT_EQ(name_of(&listing->entries[4999]), "/a/rather/long/directory/name/for/the/chosen/file/number/04999.bin");

    // 16000 lines of 67 bytes are 1 072 000 bytes, past 1 MiB (1 048 576 bytes); this output is
    // refused, but it must still be drained so that the call returns.
    setenv("STUB_COUNT", "16000", 1);  // more than 1 MiB: refused, but still no stall
    answer("lines");
    listing = nullptr;
    EXPECT_EQ(kdialog_open_files_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &listing),
              DialogResult_Error);
    EXPECT_EQ(listing, nullptr);
}

TEST_F(StubTest, StartDirectoryAndMissingTools) {
    // An empty start directory means the current one.
    answer("one", "/p");
    DirectoryEntry* entry = nullptr;
    // Start length 0 with an empty string: the tool must run in the test's own working directory.
    EXPECT_EQ(zenity_open_file_dialog(&arena, 0, "", 0, "", &entry), DialogResult_Chosen);
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    EXPECT_EQ(recorded_cwd("zenity"), real(here));

    // A start directory that does not exist, or a tool that is not there, is an error.
    std::string missing = root + "/missing";
    answer("one", "/p");
    // A missing start folder is an Error for both tools, even though the stubs would answer if
    // they were started.
    EXPECT_EQ(zenity_open_file_dialog(&arena, 0, "", (u32)missing.size(), missing.c_str(), &entry),
              DialogResult_Error);
    EXPECT_EQ(kdialog_save_file_dialog(&arena, 0, "", (u32)missing.size(), missing.c_str(), &entry),
              DialogResult_Error);
    std::filesystem::remove(bin + "/zenity");
    // Only the stub folder is on PATH, so once zenity is removed from it there is no zenity left
    // to find.
    setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(zenity_open_file_dialog(&arena, 0, "", (u32)start.size(), start.c_str(), &entry), DialogResult_Error);

    // The zenity functions cut a long start directory to 1023 bytes on a character boundary:
    // "\xC3\xA9" straddles byte 1023, so the cut falls before it, on an existing directory.
    std::string base = start;
    while (1021 - base.size() > 201) base += "/" + std::string(200, 'd');
    base += "/" + std::string(1021 - base.size() - 1, 'e');
    ASSERT_EQ(base.size(), 1021u);
    std::filesystem::create_directories(base);
    // Byte 1021 is '/', 1022 is 0xC3 and 1023 is 0xA9. Cutting to 1023 bytes would keep a lone
    // 0xC3, so the cut backs off to "base/", which resolves to base.
    std::string tooLong = base + "/\xC3\xA9/beyond";
    // The zenity stub was removed above and PATH now holds only the stub folder, so the stub is
    // written again before the next call.
    write_script(bin + "/zenity", STUB_BODY);
    answer("one", "/p");
    EXPECT_EQ(zenity_open_file_dialog(&arena, 0, "", (u32)tooLong.size(), tooLong.c_str(), &entry),
              DialogResult_Chosen);
    EXPECT_EQ(recorded_cwd("zenity"), real(base));
}

// groups(40) needs 2 + 40 + 1 = 43 zenity arguments, past the 30 shown to be the limit for a
// single-file chooser.
TEST_F(StubTest, RefusedFiltersDoNotStartTheTool) {
    answer("one", "/p");
    std::string filter = groups(40);
    DirectoryEntry* entry = nullptr;
    EXPECT_EQ(zenity_open_file_dialog(&arena, (u32)filter.size(), filter.c_str(), (u32)start.size(), start.c_str(),
                                      &entry),
              DialogResult_Error);
    EXPECT_EQ(entry, nullptr);
    // No argument record exists, which shows the tool was never started and the filter was refused
    // before spawning.
    EXPECT_FALSE(std::filesystem::exists(record + "/zenity.args"));
}

// The `open` stub exits with STUB_STATUS. Status 0 must give true and status 3 false, and in both
// cases the path with its space arrives as a single argument.
TEST_F(StubTest, OpenWithDefaultApplication) {
    std::string file = root + "/doc with space.txt";
    answer("status");
    struct Case {
        const char* status;
        bool result;
    } cases[] = {{"0", true}, {"3", false}};
    for (const Case& c : cases) {
        setenv("STUB_STATUS", c.status, 1);
        EXPECT_EQ(linux_open_with_default_application(&arena, (u32)file.size(), file.c_str()), c.result);
        EXPECT_EQ(recorded("open"), Args{file});
    }
    // With the `open` stub removed and PATH reduced to the stub folder, the call must return
    // false.
    std::filesystem::remove(bin + "/open");
    setenv("PATH", bin.c_str(), 1);
    EXPECT_FALSE(linux_open_with_default_application(&arena, (u32)file.size(), file.c_str()));
}

// Only the stubs (and `which` itself) are on PATH, so the real tools cannot be found.
TEST_F(StubTest, DialogDiscoveryPrefersZenityThenKdialog) {
    // The real `which` is linked into the stub folder, so it stays usable while PATH holds nothing
    // else.
    std::filesystem::create_symlink("/usr/bin/which", bin + "/which");
    setenv("PATH", bin.c_str(), 1);
    // Silent mode makes any stub that is run exit 0 without output.
    answer("silent");

    // The search fills the four dialog pointers for the tool it finds and returns that tool's
    // name.
    PlatformApi api = {};
    EXPECT_STREQ(linux_discover_dialogs(&api), "zenity");
    EXPECT_EQ(api.openFileDialog, zenity_open_file_dialog);
    EXPECT_EQ(api.openFilesDialog, zenity_open_files_dialog);
    EXPECT_EQ(api.chooseDirectoryDialog, zenity_choose_directory_dialog);
    EXPECT_EQ(api.saveFileDialog, zenity_save_file_dialog);

    // zenity is still present but can no longer be executed, so the search falls through to
    // kdialog.
    chmod((bin + "/zenity").c_str(), 0644);  // present but not executable
    EXPECT_STREQ(linux_discover_dialogs(&api), "kdialog");
    EXPECT_EQ(api.openFileDialog, kdialog_open_file_dialog);
    EXPECT_EQ(api.openFilesDialog, kdialog_open_files_dialog);
    EXPECT_EQ(api.chooseDirectoryDialog, kdialog_choose_directory_dialog);
    EXPECT_EQ(api.saveFileDialog, kdialog_save_file_dialog);

    std::filesystem::remove(bin + "/kdialog");
    // With neither tool usable, the result is null and all four pointers are reset to null, not
    // left pointing at the kdialog functions.
    EXPECT_EQ(linux_discover_dialogs(&api), nullptr);
    EXPECT_EQ(api.openFileDialog, nullptr);
    EXPECT_EQ(api.openFilesDialog, nullptr);
    EXPECT_EQ(api.chooseDirectoryDialog, nullptr);
    EXPECT_EQ(api.saveFileDialog, nullptr);
}

// ---------------------------------------------------------------- spawn and wait

TEST(ChildProcess, ExitStatusOutputAndWorkingDirectory) {
    // Runs in "/" so that `pwd -P` prints exactly "/\n". The stderr line must not appear in the
    // output buffer, and exit 7 must come back as the status.
    const char* arguments[] = {"-c", "pwd -P; echo to-stderr >&2; exit 7"};
    ChildProcess child;
    spawn_child_process(&child, "/", "sh", 2, arguments);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.startError, 0u);
    char output[64] = {};
    ChildResult ended = wait_for_child(&child, BUFFER(output));
    // After close, all three pipe ends read -1.
    close_child_process(&child);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 7u);
    EXPECT_EQ(std::string(output, ended.outputSize), "/\n");
    EXPECT_FALSE(ended.outputOverflow);
    EXPECT_EQ(child.inputWrite, -1);
    EXPECT_EQ(child.outputRead, -1);
    EXPECT_EQ(child.errorRead, -1);
}

// The update ignores SIGPIPE and blocks signals on some threads; a dialog tool started from
// there must not inherit either, or it would live on writing into a closed pipe.
TEST(ChildProcess, StartsWithDefaultSignalHandling) {
    // This thread ignores SIGPIPE and blocks SIGTERM before spawning. The child reads its own
    // /proc status, where SigIgn and SigBlk are hex masks with bit (signal - 1) set for each
    // ignored or blocked signal.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

    const char* arguments[] = {"-c", "grep -E '^Sig(Ign|Blk):' /proc/self/status"};
    ChildProcess child;
    spawn_child_process(&child, ".", "sh", 2, arguments);
    char output[256] = {};
    ChildResult ended = wait_for_child(&child, BUFFER(output));
    close_child_process(&child);
    // The mask and the handler are restored before any ASSERT can end the test, so a failure here
    // leaves the rest of the test run unaffected.
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_TRUE(ended.exited);
    std::string text(output, ended.outputSize);
    // Both start as all ones, so a value that was never parsed would also fail the bit checks
    // below.
    unsigned long long ignored = ~0ull, blockedBits = ~0ull;
    size_t blockedAt = text.find("SigBlk:"), ignoredAt = text.find("SigIgn:");
    ASSERT_NE(blockedAt, std::string::npos) << text;
    ASSERT_NE(ignoredAt, std::string::npos) << text;
    ASSERT_EQ(sscanf(text.c_str() + blockedAt, "SigBlk: %llx", &blockedBits), 1) << text;
    ASSERT_EQ(sscanf(text.c_str() + ignoredAt, "SigIgn: %llx", &ignored), 1) << text;
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
    EXPECT_EQ(blockedBits & (1ull << (SIGTERM - 1)), 0u) << text;
}

// A missing program or folder still gives a child, which exits with the errno as its status, and
// startError already holds ENOENT when spawn returns. One argument past CHILD_MAX_ARGUMENTS is
// refused with E2BIG and no child (pid 0), while exactly the maximum is accepted.
TEST(ChildProcess, StartFailures) {
    struct Case {
        const char* directory;
        const char* program;
        u32 argumentCount;
        u32 startError;
        bool started;
    } cases[] = {
        {".", "kr2-no-such-program", 0, ENOENT, true},
        {"/kr2-no-such-directory", "true", 0, ENOENT, true},
        {".", "true", CHILD_MAX_ARGUMENTS + 1, E2BIG, false},
        {".", "true", CHILD_MAX_ARGUMENTS, 0, true},
    };
    // One entry more than the maximum, all "x", so the same array serves both the refused and the
    // accepted count.
    const char* arguments[CHILD_MAX_ARGUMENTS + 1];
    for (const char*& a : arguments) a = "x";
    for (const Case& c : cases) {
        ChildProcess child;
        spawn_child_process(&child, c.directory, c.program, c.argumentCount, arguments);
        EXPECT_EQ(child.startError, c.startError) << c.program << " in " << c.directory;
        EXPECT_EQ(child.pid != 0, c.started);
        u8 output[16];
        // wait_for_child and close_child_process are called even when no child was started.
        ChildResult ended = wait_for_child(&child, BUFFER(output));
        close_child_process(&child);
        if (c.started) {
            EXPECT_TRUE(ended.exited);
            EXPECT_EQ(ended.status, c.startError);  // the child exits with the failing errno
        }
    }
}

// Writes 300 000 bytes to stdout and to stderr, far more than a pipe holds. The child can only
// exit 0 if both streams are drained; only the first 1000 bytes are kept, and the overflow flag is
// set.
TEST(ChildProcess, OutputBeyondTheBufferIsDrainedAndFlagged) {
    const char* arguments[] = {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"};
    ChildProcess child;
    spawn_child_process(&child, ".", "sh", 2, arguments);
    u8 output[1000];
    ChildResult ended = wait_for_child(&child, BUFFER(output));
    close_child_process(&child);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 0u);
    EXPECT_EQ(ended.outputSize, sizeof(output));
    EXPECT_TRUE(ended.outputOverflow);
}

}  // namespace
