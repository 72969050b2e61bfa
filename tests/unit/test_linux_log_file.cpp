// The log files: which lines reach them (the output's and the INFO lines the output leaves
// out), each with its time, the colour sequences taken out, one file per run with the oldest
// removed past the limits (never one in use), and a write that fails said once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sys/file.h>
#include <fcntl.h>
#include <sstream>
#include <string>

#include "platforms/src/linux_log_file.h"
#include "tarnel/src/halvo_log.h"
#include "tests/harness/run_capture.h"

namespace {

std::map<std::string, std::string> g_written;
void capture(String target, String text) {
    g_written[std::string((const char*)target.data, target.size)].append((const char*)text.data, text.size);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LogFileTest : ::testing::Test {
    Logger* logger = nullptr;
    Logger* saved = nullptr;
    std::string dir;
    void SetUp() override {
        saved = g_log;
        logger = create_logger();
        g_log = logger;
        log_add_group(logger, STR("SYSTEM"), 4, 0xFFFFFFFF);
        g_written.clear();
        char pattern[] = "/tmp/kr2-log-file-XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
    }
    void TearDown() override {
        g_log = saved;
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

TEST_F(LogFileTest, InfoLinesReachTheFileButNotTheOutput) {
    log_set_writer(logger, capture);
    log_set_file(logger, STR("the-file"), LogLevel_Info);
    log_message(logger, 1, LogLevel_Info, "f.cpp", 1, "found %u", 5u);
    log_message(logger, 1, LogLevel_Debug, "f.cpp", 2, "below the file's level");
    for (int i = 0; i < 3; ++i) log_message(logger, 1, LogLevel_Warning, "f.cpp", 3, "again");
    log_message(logger, 1, LogLevel_Error, "f.cpp", 4, "failed");
    log_flush(logger, true);
    EXPECT_EQ(g_written["stdout"],
              "\x1b[33m[0000]:--WARNING-::[SYSTEM]: again\x1b[0m\n"
              "\x1b[33m[0002]:--WARNING-::[SYSTEM]: again [3x repeated]\x1b[0m\n"
              "\x1b[31m[0003]:--ERROR---::[SYSTEM]: failed\x1b[0m\n");
    // The file gets the same lines in the same order, and the INFO line before them, each
    // behind the time it was logged at.
    static const std::regex stamp(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4} )");
    std::string file = g_written["the-file"];
    EXPECT_EQ(std::distance(std::sregex_iterator(file.begin(), file.end(), stamp), std::sregex_iterator()), 4) << file;
    EXPECT_EQ(std::regex_replace(file, stamp, "$1"),
              "\x1b[32;1m[0000]:--INFO----::[SYSTEM]: found 5\x1b[0m\n" + g_written["stdout"]);

    // Without a file target nothing is gathered for it.
    g_written.clear();
    log_set_file(logger, String{0, nullptr}, LogLevel_Info);
    log_message(logger, 1, LogLevel_Info, "f.cpp", 1, "found");
    log_message(logger, 1, LogLevel_Error, "f.cpp", 4, "failed again");
    log_flush(logger, true);
    EXPECT_EQ(g_written.count("the-file"), 0u);
    EXPECT_EQ(g_written["stdout"], "\x1b[31m[0004]:--ERROR---::[SYSTEM]: failed again\x1b[0m\n");
}

TEST(LogFileColours, SequencesAreTakenOut) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1b[31mred\x1b[0m\n", "red\n"},
        {"\x1b[32;1mbold\x1b[0m", "bold"},
        {"plain", "plain"},
        {"\x1b[", "\x1b["},              // cut short: kept as it is
        {"\x1b[12xnot", "\x1b[12xnot"},  // not a colour sequence
        {"a\x1bb", "a\x1bb"},
    };
    for (const Case& c : cases) {
        std::string out(c.in.size(), '\0');
        u64 n = linux_strip_colours((const u8*)c.in.data(), c.in.size(), (u8*)out.data());
        EXPECT_EQ(out.substr(0, n), c.out);
    }
}

std::vector<std::string> log_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A run's file: its name by the start time, the first line with the version and arguments,
// every line with its time and without colours. A second start within the same second gets
// a file of its own.
TEST_F(LogFileTest, OneFilePerRunWithItsHeader) {
    logger->outputTarget = String{0, nullptr};  // only the file here
    char a0[] = "kr2-corvane", a1[] = "--update", a2[] = "name\nwith\x1b", *argv[] = {a0, a1, a2};
    ASSERT_TRUE(linux_open_log_file(logger, String{(u32)dir.size(), (u8*)dir.data()}, 3, argv));
    log_message(logger, 1, LogLevel_Error, "f.cpp", 2, "failed");
    log_flush(logger, false);
    u8 bytes[1024];
    String path;
    EXPECT_EQ(linux_log_file_state(BUFFER(bytes), &path), 0);
    std::string file((const char*)path.data, path.size);
    std::vector<std::string> names = log_names(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(file, dir + "/" + names[0]);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(kr2-corvane-\d{8}-\d{6}\.log)"))) << names[0];
    static const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4} \[0000\]:(.*))");
    std::vector<std::string> lines;
    std::stringstream in(read_file(file));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        lines.push_back(m[1]);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "--INFO----::[SYSTEM]: kr2-corvane " KR2_CORVANE_VERSION
                         " started, arguments: --update name\\x0Awith\\x1B",
                         "--ERROR---::[SYSTEM]: failed"}));

    ASSERT_TRUE(linux_open_log_file(logger, String{(u32)dir.size(), (u8*)dir.data()}, 1, argv));
    EXPECT_EQ(log_names(dir).size(), 2u) << "a second start in the same second has its own file";
    log_set_writer(logger, nullptr);
    log_set_file(logger, String{0, nullptr}, 0);
}

// The newest files are kept: at most the given count, fewer when together they pass the
// byte limit; never the current file, nor one another program holds (a running update).
TEST_F(LogFileTest, OldestRemovedPastTheLimits) {
    auto make = [&](const std::string& name, size_t size) { std::ofstream(dir + "/" + name) << std::string(size, 'x'); };
    for (int i = 0; i < 14; ++i) make("kr2-corvane-2024010" + std::to_string(i / 10) + "-00000" + std::to_string(i % 10) + ".log", 100);
    make("notes.txt", 100);
    make("kr2-corvane.log", 100);  // not a run's file
    // The oldest is in use by another program.
    int held = open((dir + "/kr2-corvane-20240100-000000.log").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    linux_prune_log_files(dir.c_str(), "kr2-corvane-20240101-000003.log", 10, 1 << 20);
    std::vector<std::string> names = log_names(dir);
    EXPECT_EQ(names, (std::vector<std::string>{"kr2-corvane-20240100-000000.log", "kr2-corvane-20240100-000005.log",
                                               "kr2-corvane-20240100-000006.log", "kr2-corvane-20240100-000007.log",
                                               "kr2-corvane-20240100-000008.log", "kr2-corvane-20240100-000009.log",
                                               "kr2-corvane-20240101-000000.log", "kr2-corvane-20240101-000001.log",
                                               "kr2-corvane-20240101-000002.log", "kr2-corvane-20240101-000003.log",
                                               "kr2-corvane.log", "notes.txt"}));
    close(held);
    // Past the byte limit (350 bytes: three files and a half): the oldest go, the kept one
    // stays and counts.
    linux_prune_log_files(dir.c_str(), "kr2-corvane-20240100-000005.log", 10, 350);
    names = log_names(dir);
    EXPECT_EQ(names, (std::vector<std::string>{"kr2-corvane-20240100-000005.log", "kr2-corvane-20240101-000002.log", "kr2-corvane-20240101-000003.log",
                                               "kr2-corvane.log", "notes.txt"}));
}

// A file that passes the size limit is left whole and the run goes on in a new file; every
// line is in one of them.
TEST_F(LogFileTest, FullFileContinuesInANewOne) {
    logger->outputTarget = String{0, nullptr};
    char a0[] = "kr2-corvane", *argv[] = {a0};
    ASSERT_TRUE(linux_open_log_file(logger, String{(u32)dir.size(), (u8*)dir.data()}, 1, argv));
    std::string filler(1000, 'x');
    for (int i = 0; i < 1600; ++i) {
        log_message(logger, 1, LogLevel_Error, "f.cpp", 3, "%u %s", (u32)i, filler.c_str());
        if (i % 100 == 0) log_flush(logger, false);
        // A new second may begin meanwhile; the names sort by time either way.
    }
    log_flush(logger, true);
    std::vector<std::string> names = log_names(dir);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    std::string all;
    for (const std::string& n : names) {
        struct stat info = {};
        ASSERT_EQ(stat((dir + "/" + n).c_str(), &info), 0);
        EXPECT_LE((u64)info.st_size, LINUX_LOG_FILE_LIMIT);
        all += read_file(dir + "/" + n);
    }
    for (int i = 0; i < 1600; ++i) EXPECT_NE(all.find(" " + std::to_string(i) + " xx"), std::string::npos) << i;
    log_set_writer(logger, nullptr);
    log_set_file(logger, String{0, nullptr}, 0);
}

// A write that fails (a full disk) is said once on standard error and reported by the state,
// which the failure screen shows instead of the file's name. Needs a tiny file system: a
// tmpfs mounted for the test (root only).
TEST_F(LogFileTest, FailedWriteIsSaidOnce) {
    std::string mount = dir + "/small";
    mkdir(mount.c_str(), 0700);
    if (geteuid() != 0 || run_capture("mount -t tmpfs -o size=16k tmpfs '" + mount + "' 2>&1").size()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    logger->outputTarget = String{0, nullptr};
    int savedError = dup(2);
    std::string errPath = dir + "/stderr";
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    char a0[] = "kr2-corvane", *argv[] = {a0};
    bool opened = linux_open_log_file(logger, String{(u32)mount.size(), (u8*)mount.data()}, 1, argv);
    std::string filler(1000, 'x');
    for (int i = 0; i < 40; ++i) {
        log_message(logger, 1, LogLevel_Error, "f.cpp", 3, "%u %s", (u32)i, filler.c_str());
        log_flush(logger, false);
    }
    dup2(savedError, 2);
    close(savedError);
    close(err);
    u8 bytes[1024];
    String path;
    i32 error = linux_log_file_state(BUFFER(bytes), &path);
    run_capture("umount -l '" + mount + "'");
    EXPECT_TRUE(opened);
    EXPECT_EQ(error, ENOSPC);
    std::string said = read_file(errPath);
    EXPECT_NE(said.find("kr2-corvane: the log file " + mount + "/kr2-corvane-"), std::string::npos) << said;
    EXPECT_NE(said.find("cannot be written: No space left on device\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("kr2-corvane:"), said.rfind("kr2-corvane:")) << "said once: " << said;
    log_set_writer(logger, nullptr);
    log_set_file(logger, String{0, nullptr}, 0);
}

}  // namespace
