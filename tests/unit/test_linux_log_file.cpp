// The log file: which lines reach it (the output's and the INFO lines the output leaves out),
// the colour sequences taken out, the previous run kept as ".1", and the size limit.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platforms/src/linux_log_file.h"
#include "tarnel/src/halvo_log.h"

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
    // The file gets the same lines in the same order, and the INFO line before them.
    EXPECT_EQ(g_written["the-file"], "\x1b[32;1m[0000]:--INFO----::[SYSTEM]: found 5\x1b[0m\n" + g_written["stdout"]);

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

// The previous run's file is kept as ".1"; the new one holds this run's lines without colours,
// and neither grows past the limit.
TEST_F(LogFileTest, PreviousRunKeptAndSizeLimited) {
    std::string file = dir + "/" PLATFORM_LOG_FILE_NAME;
    std::ofstream(file) << "the previous run\n";
    logger->outputTarget = String{0, nullptr};  // only the file here
    ASSERT_TRUE(linux_open_log_file(logger, String{(u32)dir.size(), (u8*)dir.data()}));
    EXPECT_EQ(read_file(file + ".1"), "the previous run\n");
    log_message(logger, 1, LogLevel_Info, "f.cpp", 1, "started");
    log_message(logger, 1, LogLevel_Error, "f.cpp", 2, "failed");
    log_flush(logger, false);
    EXPECT_EQ(read_file(file), "[0000]:--INFO----::[SYSTEM]: started\n[0000]:--ERROR---::[SYSTEM]: failed\n");

    // 1.5 MiB of lines: the file starts afresh at the limit, the full one becomes ".1".
    std::string filler(1000, 'x');
    for (int i = 0; i < 1600; ++i) {
        log_message(logger, 1, LogLevel_Error, "f.cpp", 3, "%u %s", (u32)i, filler.c_str());
        if (i % 100 == 0) log_flush(logger, false);
    }
    log_flush(logger, true);
    struct stat current = {}, previous = {};
    ASSERT_EQ(stat(file.c_str(), &current), 0);
    ASSERT_EQ(stat((file + ".1").c_str(), &previous), 0);
    EXPECT_LE((u64)current.st_size, LINUX_LOG_FILE_LIMIT);
    EXPECT_LE((u64)previous.st_size, LINUX_LOG_FILE_LIMIT);
    EXPECT_GT((u64)previous.st_size, LINUX_LOG_FILE_LIMIT - 8192);
    u64 expected = read_file(file + ".1").find("\n[0001]:") + 1;  // the two first lines
    for (int i = 0; i < 1600; ++i) {
        char prefix[64];
        expected += (u64)snprintf(prefix, sizeof(prefix), "[%04d]:--ERROR---::[SYSTEM]: %d ", i + 1, i) + filler.size() + 1;
    }
    EXPECT_EQ((u64)current.st_size + (u64)previous.st_size, expected) << "every line in one of the two files";
    std::string last = read_file(file);
    EXPECT_NE(last.find(" 1599 "), std::string::npos);
    log_set_writer(logger, nullptr);
    log_set_file(logger, String{0, nullptr}, 0);
}

}  // namespace
