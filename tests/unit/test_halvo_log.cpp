// The log: line layout, levels, groups, repeat folding, flushing, concurrency and re-entrancy.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/src/halvo_log.h"

namespace {

// The writer the tests install. It appends the text to g_out and the target name plus ';' to
// g_targets, so a test can see where each write went.
std::string g_out;
std::string g_targets;
void capture(String target, String text) {
    g_out.append((const char*)text.data, text.size);
    g_targets.append((const char*)target.data, target.size).append(";");
}

// Installs a fresh logger as g_log so that failed checks log into it. SYSTEM and FILE become ids 1
// and 2 after GLOBAL's id 0, with minimum level 4 and all flags set. TearDown restores the
// previous g_log.
struct LogTest : ::testing::Test {
    Logger* logger = nullptr;
    Logger* saved = nullptr;
    void SetUp() override {
        saved = g_log;
        logger = create_logger();
        g_log = logger;
        log_add_group(logger, STR("SYSTEM"), 4, 0xFFFFFFFF);
        log_add_group(logger, STR("FILE"), 4, 0xFFFFFFFF);
        log_set_writer(logger, capture);
        g_out.clear();
        g_targets.clear();
    }
    void TearDown() override { g_log = saved; }
    // Passes close through to log_flush, then returns and clears everything the writer collected.
    std::string flush(bool close = false) {
        log_flush(logger, close);
        std::string out = g_out;
        g_out.clear();
        return out;
    }
};

// With all flags set, the line holds the colour, a four-digit counter, the level tag, the group
// and the message, then the reset, with no file or line. It goes to "stdout".
TEST_F(LogTest, LineLayoutWithDefaultFlags) {
    log_message(logger, 1, LogLevel_Error, "/a/b/file.cpp", 42, "Value %u of %S", 7u, STR("x"));
    EXPECT_EQ(flush(), "\x1b[31m[0000]:--ERROR---::[SYSTEM]: Value 7 of x\x1b[0m\n");
    EXPECT_EQ(g_targets, "stdout;");
}

// One logger serves all cases, so the counter rises by one per printed line. Level 3 prints
// nothing and uses no number, since the next line is 0000. Level 12 gets no colour prefix but
// still ends with the reset.
TEST_F(LogTest, LevelsNamesAndColours) {
    struct Case {
        u32 level;
        const char* expected;
    } cases[] = {
        {3, ""},  // below GLOBAL's minimum level 4
        {4, "\x1b[36m[0000]:-?DANGER?-::[GLOBAL]: m\x1b[0m\n"},
        {5, "\x1b[37m[0001]:DEPRECATED::[GLOBAL]: m\x1b[0m\n"},
        {6, "\x1b[33m[0002]:--WARNING-::[GLOBAL]: m\x1b[0m\n"},
        {8, "\x1b[31m[0003]:--ASSERT--::[GLOBAL]: m\x1b[0m\n"},
        {11, "\x1b[0m[0004]:--LOG-----::[GLOBAL]: m\x1b[0m\n"},
        {12, "[0005]:**UNKNOWN*::[GLOBAL]: m\x1b[0m\n"},
    };
    for (const Case& c : cases) {
        log_message(logger, 0, c.level, "f.cpp", 1, "m");
        EXPECT_EQ(flush(), c.expected) << c.level;
    }
}

// Each case gets its own logger, so the counter restarts at 0000. Group minimum 0 lets the warning
// through. StripPath keeps the file name after the last '/'.
TEST_F(LogTest, FlagsSelectThePrefixPieces) {
    struct Case {
        u32 flags;
        const char* expected;
    } cases[] = {
        {LogFlag_NoFile | LogFlag_NoLine, "[0000]:--WARNING-::[G]: m"},
        {0, "[0000]:--WARNING-::[G]::src/dir/f.cpp:9: m"},
        {LogFlag_StripPath, "[0000]:--WARNING-::[G]::f.cpp:9: m"},
        {LogFlag_NoCounter | LogFlag_NoLevel | LogFlag_NoFile, "[G]:9: m"},
        {LogFlag_NoCounter | LogFlag_NoLevel | LogFlag_NoGroup | LogFlag_NoFile | LogFlag_NoLine, "m"},
        {LogFlag_NoCounter | LogFlag_NoGroup | LogFlag_NoLine, "--WARNING-::src/dir/f.cpp: m"},
    };
    for (const Case& c : cases) {
        Logger* l = create_logger();
        log_set_writer(l, capture);
        u32 id = log_add_group(l, STR("G"), 0, c.flags);
        log_message(l, id, LogLevel_Warning, "src/dir/f.cpp", 9, "m");
        g_out.clear();
        log_flush(l, false);
        EXPECT_EQ(g_out, std::string("\x1b[33m") + c.expected + "\x1b[0m\n") << c.flags;
        arena_free(&l->arena);
    }
}

// The first line prints. Its repeats are counted and emitted as one line with the last repeat's
// counter, 0002, and the total, 3x. The next different line takes 0003.
TEST_F(LogTest, RepeatsFoldUntilADifferentLine) {
    for (int i = 0; i < 3; ++i) log_message(logger, 0, LogLevel_Warning, "f", 1, "same");
    log_message(logger, 0, LogLevel_Warning, "f", 1, "other");
    EXPECT_EQ(flush(),
              "\x1b[33m[0000]:--WARNING-::[GLOBAL]: same\x1b[0m\n"
              "\x1b[33m[0002]:--WARNING-::[GLOBAL]: same [3x repeated]\x1b[0m\n"
              "\x1b[33m[0003]:--WARNING-::[GLOBAL]: other\x1b[0m\n");
}

// A flush without close keeps the open repeat pending. Closing emits it with the count it has
// reached.
TEST_F(LogTest, RepeatCountSurvivesFlushAndIsClosedAtTheEnd) {
    for (int i = 0; i < 2; ++i) log_message(logger, 0, LogLevel_Warning, "f", 1, "again");
    EXPECT_EQ(flush(false), "\x1b[33m[0000]:--WARNING-::[GLOBAL]: again\x1b[0m\n");
    log_message(logger, 0, LogLevel_Warning, "f", 1, "again");
    EXPECT_EQ(flush(true), "\x1b[33m[0002]:--WARNING-::[GLOBAL]: again [3x repeated]\x1b[0m\n");
    // A closed repeat does not fold into the next identical line.
    log_message(logger, 0, LogLevel_Warning, "f", 1, "again");
    EXPECT_EQ(flush(true), "\x1b[33m[0003]:--WARNING-::[GLOBAL]: again\x1b[0m\n");
}

// Without a counter, lines are compared from their first byte, and two equal "x" lines still fold.
TEST_F(LogTest, NoCounterComparesFromTheFirstByte) {
    u32 id = log_add_group(logger, STR("NC"), 0, LogFlag_FoldRepeats | LogFlag_NoCounter | LogFlag_NoFile | LogFlag_NoLine);
    log_message(logger, id, LogLevel_Warning, "f", 1, "x");
    log_message(logger, id, LogLevel_Warning, "f", 1, "x");
    log_message(logger, id, LogLevel_Warning, "f", 1, "y");
    EXPECT_EQ(flush(),
              "\x1b[33m--WARNING-::[NC]: x\x1b[0m\n"
              "\x1b[33m--WARNING-::[NC]: x [2x repeated]\x1b[0m\n"
              "\x1b[33m--WARNING-::[NC]: y\x1b[0m\n");
}

// The counter has four digits, so after 9999 it wraps to 0000.
TEST_F(LogTest, CounterWrapsAfter9999) {
    logger->lineCounter = 9999;
    log_message(logger, 0, LogLevel_Warning, "f", 1, "a");
    log_message(logger, 0, LogLevel_Warning, "f", 1, "b");
    EXPECT_EQ(flush(), "\x1b[33m[9999]:--WARNING-::[GLOBAL]: a\x1b[0m\n\x1b[33m[0000]:--WARNING-::[GLOBAL]: b\x1b[0m\n");
}

// Id 33 is not registered, so it prints as UNKNOWN and has no level filter. A null logger writes
// nothing.
TEST_F(LogTest, UnknownGroupHasNoLevelFilter) {
    log_message(logger, 33, LogLevel_Debug, "f", 1, "dbg");
    EXPECT_EQ(flush(), "\x1b[35m[0000]:--DEBUG---::[UNKNOWN]: dbg\x1b[0m\n");
    log_message(nullptr, 0, LogLevel_Error, "f", 1, "nothing");
}

// Names are capped at 127 bytes plus a NUL in nameArea, and a warning naming both texts goes to
// GLOBAL. With the three-byte character at bytes 126 to 128, the cut backs off to 126.
TEST_F(LogTest, GroupNamesAreCutOnCharacterBoundaries) {
    std::string ascii(130, 'n');
    u32 id = log_add_group(logger, String{(u32)ascii.size(), (u8*)ascii.data()}, 0, 0xFFFFFFFF);
    EXPECT_EQ(logger->groups[id].name.size, 127u);
    EXPECT_EQ(logger->groups[id].nameArea[127], 0);
    std::string out = flush();
    EXPECT_NE(out.find("--WARNING-::[GLOBAL]: Log group name too long: '" + ascii + "' will be truncated to '" +
                       ascii.substr(0, 127) + "'."),
              std::string::npos)
        << out;

    std::string multi(126, 'm');
    multi += "\xE2\x82\xAC";  // bytes 126..128: the 128th byte is inside the character
    multi += "tail";
    id = log_add_group(logger, String{(u32)multi.size(), (u8*)multi.data()}, 0, 0xFFFFFFFF);
    EXPECT_EQ(logger->groups[id].name.size, 126u);
}

// A new group gets id 3. Its minimum level is stored as 4 even though 0 was passed. Lookups by
// name return the existing id. A full table or a null logger returns 0, and a full table also logs
// an error.
TEST_F(LogTest, FindOrAddAndTableFull) {
    u32 haui = log_find_or_add_group(logger, STR("Haui"), 0, 0xFFFFFFFF);
    EXPECT_EQ(haui, 3u);
    EXPECT_EQ(logger->groups[haui].minimumLevel, 4);
    EXPECT_EQ(log_find_or_add_group(logger, STR("Haui"), 0, 0xFFFFFFFF), haui);
    EXPECT_EQ(log_find_or_add_group(logger, STR("SYSTEM"), 0, 0xFFFFFFFF), 1u);
    while (logger->groupCount < HALVO_LOG_GROUP_CAPACITY) log_add_group(logger, STR("filler"), 0, 0xFFFFFFFF);
    flush();
    EXPECT_EQ(log_add_group(logger, STR("one too many"), 0, 0xFFFFFFFF), 0u);
    EXPECT_NE(flush().find("--ERROR---::[GLOBAL]: Log group count exceeded."), std::string::npos);
    EXPECT_EQ(log_add_group(nullptr, STR("x"), 0, 0), 0u);
}

// The line's text is cut to 4095 bytes. What arrives is the colour prefix, those bytes, and the
// 5-byte reset plus newline.
TEST_F(LogTest, LongLineIsCutAt4095Bytes) {
    std::string big(5000, 'z');
    log_message(logger, 0, LogLevel_Warning, "f", 1, "%s", big.c_str());
    std::string out = flush();
    std::string prefix = "\x1b[33m";
    ASSERT_GT(out.size(), prefix.size() + 5);
    EXPECT_EQ(out.size(), prefix.size() + 4095 + 5);
}

// A fatal line reaches the writer at once, without log_flush.
TEST_F(LogTest, FatalFlushesAtOnce) {
    log_message(logger, 0, LogLevel_Fatal, "f", 1, "dead");
    EXPECT_EQ(g_out, "\x1b[31;1m[0000]:**FATAL***::[GLOBAL]: dead\x1b[0m\n");
}

TEST_F(LogTest, LevelTenIsUnknownWithoutColourAndFlushesAtOnce) {
    // A repeat waiting to be counted is closed by the flush that level 10 forces.
    log_message(logger, 0, LogLevel_Warning, "f", 1, "again");
    log_message(logger, 0, LogLevel_Warning, "f", 1, "again");
    log_message(logger, 0, LogLevel_Warning, "f", 1, "again");
    EXPECT_EQ(g_out, "");
    log_message(logger, 0, 10, "f", 1, "odd level");
    // The pending repeats are emitted first, then the level-10 line with counter 0003 and no
    // colour prefix.
    EXPECT_EQ(g_out,
              "\x1b[33m[0000]:--WARNING-::[GLOBAL]: again\x1b[0m\n"
              "\x1b[33m[0002]:--WARNING-::[GLOBAL]: again [3x repeated]\x1b[0m\n"
              "[0003]:**UNKNOWN*::[GLOBAL]: odd level\x1b[0m\n");
    g_out.clear();
    // Level 10 passes a group's minimum level like any level above it.
    log_message(logger, 1, 10, "f", 1, "in SYSTEM");
    EXPECT_EQ(g_out, "[0004]:**UNKNOWN*::[SYSTEM]: in SYSTEM\x1b[0m\n");
}

// A formatter check that fires while the log composes a line must not wait on the held lock.
u32 callback_with_failing_check(u32, u8*, u64) {
    // 5 < 1 always fails, so the check fires inside the formatter while log_message composes its
    // line. The 0 return leaves nothing between "before " and " after".
    u32 size = 5;
    HA_ASSERT_LT_U32(size, HA_IMM_U32(1));
    return 0;
}

// The check's report has to appear on stderr while the logger is busy, and the warning itself is
// still logged with the empty callback output.
TEST_F(LogTest, CheckFiringInsideLogMessageDoesNotHang) {
    testing::internal::CaptureStderr();
    log_message(logger, 0, LogLevel_Warning, "f", 1, "before %q after", callback_with_failing_check, (u64)0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("--ASSERT--::[GLOBAL]: Assertion 'size < HA_IMM_U32(1)' failed, 5 < 1."), std::string::npos)
        << err;
    EXPECT_EQ(flush(), "\x1b[33m[0000]:--WARNING-::[GLOBAL]: before  after\x1b[0m\n");
}

// Two threads each log 20000 distinct lines, flushing now and then. Every line must parse whole
// and end with the reset. Each (thread, index) pair must be seen exactly once, so no line is lost,
// merged or duplicated.
TEST_F(LogTest, TwoThreadsLoseAndInterleaveNoLine) {
    const int perThread = 20000;
    auto worker = [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            log_message(logger, 0, LogLevel_Warning, "f", 1, "thread %d line %d with some padding text", t, i);
            if (i % 1000 == 0) log_flush(logger, false);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    std::string out = flush(true);
    std::istringstream lines(out);
    std::string line;
    std::set<std::pair<int, int>> seen;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        int t = -1, i = -1;
        char tail[64] = {};
        ASSERT_EQ(sscanf(line.c_str(), "\x1b[33m[%*4d]:--WARNING-::[GLOBAL]: thread %d line %d with some padding %4s", &t, &i,
                         tail),
                  3)
            << line;
        EXPECT_EQ(std::string(tail), "text");
        EXPECT_TRUE(line.size() > 4 && line.compare(line.size() - 4, 4, "\x1b[0m") == 0) << line;
        seen.insert({t, i});
    }
    EXPECT_EQ(count, 2 * perThread);
    EXPECT_EQ(seen.size(), (size_t)(2 * perThread));
}

}  // namespace
