// The upgrade image check and the functional-descriptor search: real files in a temporary
// directory, the platform's file services, and a recording message box.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platforms/src/linux_files.h"
#include "src/kr2_flow.h"
#include "tarnel/src/halvo_log.h"

namespace {

// Each message box the flow raises through the platform lands here as "kind:text"; the tests
// expect it to stay empty, so any box the flow shows fails them.
std::vector<std::string> g_boxes;

// Formats into a 1024-byte stack buffer and keeps only the s.size bytes string_format_v reports,
// prefixed with the box kind.
void record_box_formatted(u32 kind, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    String s = string_format_v(Buffer{sizeof(text), (u8*)text}, format, args);
    va_end(args);
    g_boxes.push_back(std::to_string(kind) + ":" + std::string(text, s.size));
}

// Each test gets a fresh temporary directory and a flow in state Found. The platform has only file
// services, a recording message box and "/" as separator. The flow struct and its path buffer come
// from arena, while the image buffer comes from flowArena, so tests can watch flowArena alone to
// see whether an image was allocated.
struct ImageCheckTest : ::testing::Test {
    std::string dir;
    UpdateFlow* app = nullptr;
    MemoryArena arena = {};
    MemoryArena flowArena = {};  // the flow's own: where its image buffer comes from
    AppContext context = {};

    void SetUp() override {
        if (!g_log) create_logger();
        char templ[] = "/tmp/kr2-image-XXXXXX";
        // mkdtemp fills in the XXXXXX of templ in place; dir copies the result before templ goes
        // out of scope.
        dir = mkdtemp(templ);
        context.platform = PlatformApi{};
        context.platform.openFile = linux_open_file;
        context.platform.closeFile = linux_close_file;
        context.platform.readFromFile = linux_read_from_file;
        context.platform.messageBoxFormatted = record_box_formatted;
        context.platform.pathSeparator = STR("/");
        app = arena_push_struct<UpdateFlow>(&arena);
        app->arena = &flowArena;
        // The path starts empty over a KR2_PATH_BUFFER_SIZE buffer; the accept/reject test reads
        // path.data as a C string, so it relies on the flow writing a NUL after the path.
        app->path = String{0, arena_push_size(&arena, KR2_PATH_BUFFER_SIZE)};
        app->message = String{0, app->messageBuffer};
        // Found is the state a choice starts from; an accepted file moves the flow to Confirm, a
        // rejection leaves it in Found.
        app->state = UpdateState_Found;
        g_boxes.clear();
    }
    // rm -rf removes every file and subdirectory made in dir; the ASSERT fails the test if that
    // cleanup fails.
    void TearDown() override {
        arena_free(&flowArena);
        arena_free(&arena);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Writes start first, then 0x5A up to size. The vector is first made at least as long as
    // start, then cut to size: size 0 with start {} gives an empty file, and size 10 with {0x00}
    // gives 0x00 followed by nine 0x5A.
    std::string make_file(const std::string& name, u64 size, std::vector<u8> start = {0x7B, 0x8A, 0xFF, 0x00}) {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        std::vector<u8> bytes(size < start.size() ? start.size() : size, 0x5A);
        for (size_t i = 0; i < start.size(); ++i) bytes[i] = start[i];
        bytes.resize(size);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
        return path;
    }
    // The String covers exactly path.size() bytes, so an embedded NUL is handed to the flow as
    // part of the path.
    ImageCheck choose(const std::string& path) {
        return flow_choose_file(app, &context, String{(u32)path.size(), (u8*)path.data()});
    }
    std::string message() { return std::string((char*)app->message.data, app->message.size); }
};

// Each rejection shows which check failed. The 10-byte "x_kr2_upgrade_1.bin" fails both the name
// and the size, yet reports the name, so the name test comes first. The prefix must be lowercase,
// must end in "_", and must start the base name. The size must be exactly 262144 bytes. The first
// four bytes must match too.
TEST_F(ImageCheckTest, AcceptsAndRejectsInTheFixedOrder) {
    struct Case {
        std::string name;
        u64 size;
        std::vector<u8> start;
        ImageCheck result;
        const char* text;
    } cases[] = {
        {"kr2_upgrade_", 262144, {0x7B, 0x8A, 0xFF, 0x00}, ImageCheck_Accepted, ""},
        {"kr2_upgrade_v2.bin", 262144, {0x7B, 0x8A, 0xFF, 0x00}, ImageCheck_Accepted, ""},
        {"KR2_UPGRADE_v2.bin", 262144, {0x7B, 0x8A, 0xFF, 0x00}, ImageCheck_Rejected, "File is not a KR2 upgrade image!"},
        {"kr2_upgrade", 262144, {0x7B, 0x8A, 0xFF, 0x00}, ImageCheck_Rejected, "File is not a KR2 upgrade image!"},
        {"x_kr2_upgrade_1.bin", 10, {0x00}, ImageCheck_Rejected, "File is not a KR2 upgrade image!"},
        {"kr2_upgrade_short.bin", 262143, {0x7B, 0x8A, 0xFF, 0x00}, ImageCheck_Rejected,
         "File size did not match an upgrade image!"},
        {"kr2_upgrade_long.bin", 262145, {0x7B, 0x8A, 0xFF, 0x00}, ImageCheck_Rejected,
         "File size did not match an upgrade image!"},
        {"kr2_upgrade_empty.bin", 0, {}, ImageCheck_Rejected, "File size did not match an upgrade image!"},
        {"kr2_upgrade_bad.bin", 262144, {0x7B, 0x8A, 0xFF, 0x01}, ImageCheck_Rejected, "File start bytes invalid!"},
    };
    // The line under each rejection: what the check wants.
    std::map<std::string, std::string> reasons = {
        {"File is not a KR2 upgrade image!", "The name must begin with \"kr2_upgrade_\"."},
        {"File start bytes invalid!", "The file does not begin like a KR2 upgrade image."},
    };
    for (const Case& c : cases) {
        // Reset each round, since an accepted case leaves the flow in Confirm.
        app->state = UpdateState_Found;
        std::string path = make_file(c.name, c.size, c.start);
        EXPECT_EQ(choose(path), c.result) << c.name;
        if (c.result == ImageCheck_Accepted) {
            EXPECT_EQ(app->state, (u32)UpdateState_Confirm);
            EXPECT_EQ(app->fileRejected, 0u);
            EXPECT_EQ(app->job.imageSize, 262144u);
            // The first byte comes from start and the last from the fill, so all 262144 bytes were
            // read into the job.
            EXPECT_EQ(app->job.imageData[0], 0x7B);
            EXPECT_EQ(app->job.imageData[262143], 0x5A);
        } else {
            EXPECT_EQ(app->state, (u32)UpdateState_Found) << c.name;
            EXPECT_EQ(app->fileRejected, 1u);
            EXPECT_EQ(message(), c.text) << c.name;
            // Size rejections name the file's own byte count, e.g. 262143 gives "The file has
            // 262143 bytes; an upgrade image has 262144."
            std::string reason = reasons.count(c.text)
                                     ? reasons[c.text]
                                     : "The file has " + std::to_string(c.size) + " bytes; an upgrade image has 262144.";
            EXPECT_EQ(std::string((char*)app->reason.data, app->reason.size), reason) << c.name;
        }
        // The chosen path is kept in full whether the file was accepted or rejected.
        EXPECT_EQ(std::string((char*)app->path.data), path);
        EXPECT_EQ(app->path.size, path.size());
    }
    EXPECT_TRUE(g_boxes.empty());
}

// The path chosen is the file read, or nothing is: a path longer than 1023 bytes is not cut
// (its first 1023 bytes name another, valid image here), and a NUL byte does not end it early
// (the part before it is a valid image, the part after it passes the name test).
TEST_F(ImageCheckTest, APathThatCannotBeTakenWholeIsRefused) {
    // Builds a directory chain of 200-byte components until it reaches 803 bytes, then one
    // component of 'e's. Its length is chosen so that the chain ends at 1005 bytes and adding
    // "/kr2_upgrade_a.bin" (1 + 17 bytes) gives a path of exactly 1023 bytes.
    std::string deep = dir;
    while (deep.size() < 1023 - 220) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(1023 - deep.size() - 2 - 17, 'e');
    ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
    std::string cut = deep + "/kr2_upgrade_a.bin";
    ASSERT_EQ(cut.size(), 1023u);
    std::vector<u8> start = {0x7B, 0x8A, 0xFF, 0x00};
    // make_file takes a name relative to dir, so the directory and its slash are stripped from the
    // long path.
    std::string valid = make_file(cut.substr(dir.size() + 1), 262144, start);
    // firmware.bin has the right size and start bytes but a failing name; the NUL case names it
    // before the NUL byte.
    make_file("firmware.bin", 262144, start);
    struct Case {
        std::string path;
        const char* text;
        std::string reason;
    } cases[] = {
        {valid + ".new", "The path of the chosen file is too long!", "A path can have at most 1023 bytes; this one has 1027."},
        {valid + std::string(2000, 'x'), "The path of the chosen file is too long!",
         "A path can have at most 1023 bytes; this one has 3023."},
        {dir + "/firmware.bin" + std::string(1, '\0') + "/kr2_upgrade_x.bin", "The path of the chosen file is not valid!",
         "It holds a NUL byte."},
    };
    for (const Case& c : cases) {
        app->state = UpdateState_Found;
        // Cleared so a rejection that read the file into the job would show up as a non-null
        // pointer.
        app->job.imageData = nullptr;
        EXPECT_EQ(choose(c.path), ImageCheck_Rejected);
        EXPECT_EQ(app->state, (u32)UpdateState_Found);
        EXPECT_EQ(app->job.imageData, nullptr) << "nothing was read for the download";
        EXPECT_EQ(message(), c.text);
        EXPECT_EQ(std::string((char*)app->reason.data, app->reason.size), c.reason);
    }
    EXPECT_TRUE(g_boxes.empty());
    // A path of exactly 1023 bytes is accepted, so the limit is inclusive.
    EXPECT_EQ(choose(valid), ImageCheck_Accepted) << "the 1023-byte path itself is fine";
}

// Dropped lines: the first local file is taken, its URI escapes decoded; without one the drop
// is rejected like a file with a wrong name.
TEST_F(ImageCheckTest, DroppedFilesAreCheckedLikeChosenOnes) {
    // The space in the name reaches the flow as %20 in the drop lines and must be decoded to match
    // the file.
    std::string valid = make_file("kr2_upgrade_dropped one.bin", 262144);
    make_file("firmware.bin", 262144);
    struct Case {
        std::vector<std::string> lines;
        ImageCheck result;
        std::string path;
        const char* text;
    } cases[] = {
        {{"file://" + dir + "/kr2_upgrade_dropped%20one.bin"}, ImageCheck_Accepted, valid, ""},
        {{"file://localhost" + dir + "/kr2_upgrade_dropped%20one.bin"}, ImageCheck_Accepted, valid, ""},
        {{"https://example.com/kr2_upgrade_x.bin", "file://" + dir + "/kr2_upgrade_dropped%20one.bin",
          "file://" + dir + "/firmware.bin"},
         ImageCheck_Accepted, valid, ""},
        {{"file://" + dir + "/firmware.bin", "file://" + dir + "/kr2_upgrade_dropped%20one.bin"}, ImageCheck_Rejected,
         dir + "/firmware.bin", "File is not a KR2 upgrade image!"},
        {{valid}, ImageCheck_Accepted, valid, ""},  // a plain path, as text/plain brings it
        {{"hello world"}, ImageCheck_Rejected, "", "File is not a KR2 upgrade image!"},
        {{"file://" + dir + "/firmware.bin%00/kr2_upgrade_x.bin"}, ImageCheck_Rejected,
         dir + "/firmware.bin" + std::string(1, '\0') + "/kr2_upgrade_x.bin", "The path of the chosen file is not valid!"},
    };
    for (const Case& c : cases) {
        app->state = UpdateState_Found;
        app->fileRejected = 0;
        std::vector<String> lines;
        for (const std::string& l : c.lines) lines.push_back(String{(u32)l.size(), (u8*)l.data()});
        // The decoded path is written into scratch, and out is expected to point into it; "hello
        // world" leaves out empty.
        u8 scratch[4096];
        String out;
        EXPECT_EQ(flow_take_drop(app, &context, (u32)lines.size(), lines.data(), Buffer{sizeof(scratch), scratch}, &out), c.result)
            << c.lines[0];
        EXPECT_EQ(std::string((char*)out.data, out.size), c.path) << c.lines[0];
        if (c.result == ImageCheck_Accepted) {
            EXPECT_EQ(app->state, (u32)UpdateState_Confirm);
            EXPECT_EQ(std::string((char*)app->path.data, app->path.size), valid);
        } else {
            EXPECT_EQ(message(), c.text) << c.lines[0];
        }
    }
}

// After the first accepted file, five more choices alternate b, a, b, a, b. The image pointer and
// the bytes used in flowArena's block stay as they were, so the buffer is allocated once and
// reused.
TEST_F(ImageCheckTest, OneImageBufferServesEveryChoice) {
    std::string a = make_file("kr2_upgrade_a", 262144);
    std::string b = make_file("kr2_upgrade_b", 262144);
    ASSERT_EQ(choose(a), ImageCheck_Accepted);
    u8* first = app->job.imageData;
    u64 used = flowArena.currentBlock->used;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(choose(i % 2 ? a : b), ImageCheck_Accepted);
    EXPECT_EQ(app->job.imageData, first);
    EXPECT_EQ(flowArena.currentBlock->used, used);
}

// The flow shows no message box: it reports the file unreadable, keeps the path the front end
// names in its warning, and keeps the last rejection in place.
TEST_F(ImageCheckTest, UnreadablePathIsReportedAndKeepsTheRejection) {
    // A 100-byte image leaves a size rejection in place, which each unreadable path below must not
    // disturb.
    std::string bad = make_file("kr2_upgrade_bad.bin", 100);
    ASSERT_EQ(choose(bad), ImageCheck_Rejected);
    struct Case {
        std::string path;
    } cases[] = {{dir}, {dir + "/missing_kr2_upgrade_x"}, {dir + "/kr2_upgrade_missing"}};
    for (const Case& c : cases) {
        g_boxes.clear();
        EXPECT_EQ(choose(c.path), ImageCheck_Unreadable);
        // gtest evaluates the streamed g_boxes[0] only when the expectation fails, which is when a
        // box was recorded.
        EXPECT_TRUE(g_boxes.empty()) << g_boxes[0];
        EXPECT_EQ(std::string((char*)app->path.data, app->path.size), c.path);
        EXPECT_EQ(app->fileRejected, 1u);
        EXPECT_EQ(message(), "File size did not match an upgrade image!");
        EXPECT_EQ(app->state, (u32)UpdateState_Found);
    }
}

TEST_F(ImageCheckTest, PathWithoutSeparatorIsNotAnImage) {
    std::string path = make_file("kr2_upgrade_rel", 262144);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The relative name resolves inside dir, so the file exists and is a valid image apart from
    // its path; EXPECT keeps the later chdir back running even if the check fails.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Relative and without a separator: the name is taken as empty.
    EXPECT_EQ(choose("kr2_upgrade_rel"), ImageCheck_Rejected);
    EXPECT_EQ(message(), "File is not a KR2 upgrade image!");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ImageCheckTest, HugeSparseFileIsNeverRead) {
    std::string path = dir + "/kr2_upgrade_huge.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The off_t cast comes before the multiplication, making 10737418240 bytes; ftruncate makes
    // the file that long without writing data.
    ASSERT_EQ(ftruncate(fd, (off_t)10 * 1024 * 1024 * 1024), 0);  // 10 GB, no data blocks
    close(fd);
    EXPECT_EQ(choose(path), ImageCheck_Rejected);
    EXPECT_EQ(message(), "File size did not match an upgrade image!");
    // Nothing was read into memory: the persistent arena holds no image.
    EXPECT_EQ(flowArena.currentBlock, nullptr);
}

std::string g_logged;
void capture_log(String, String text) { g_logged.append((const char*)text.data, text.size); }

// Swaps in a fresh logger whose writer appends to g_logged, and restores the saved one at the end.
// Each case is a run of descriptors, each starting with its length byte and its type byte. The
// search looks for type 0x21, whose bytes after 0x0B are wDetachTimeOut and then wTransferSize,
// little-endian: 0x00,0x04 gives 1024, and 0xE8,0x03 gives 1000.
TEST(FunctionalDescriptor, SearchInDescriptorRuns) {
    Logger* saved = g_log;
    g_log = create_logger();
    log_set_writer(g_log, capture_log);
    struct Case {
        std::vector<u8> bytes;
        bool found;
        u16 transferSize;
        const char* logged;  // the log line the search leaves, "" for none
    } cases[] = {
        {{9, 0x21, 0x0B, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01}, true, 1024, ""},
        {{3, 0x24, 0, 9, 0x21, 0x0B, 0xE8, 0x03, 0xE8, 0x03, 0x10, 0x01}, true, 1000, ""},
        // zero length before any 0x21
        {{3, 0x24, 0, 0, 0x21, 1, 2, 3, 4, 5, 6, 7, 8}, false, 0, "--ERROR---::[GLOBAL]: Invalid descriptor list"},
        {{2, 0x24, 2, 0x25}, false, 0, ""},
        {{9}, false, 0, ""},
        {{}, false, 0, ""},
    };
    for (const Case& c : cases) {
        g_logged.clear();
        DfuFunctionalDescriptor d = {};
        bool found = dfu_find_functional_descriptor(c.bytes.data(), (i32)c.bytes.size(), &d);
        // Flushed so the writer has received every line before g_logged is checked.
        log_flush(g_log, true);
        EXPECT_EQ(found, c.found);
        if (c.logged[0]) {
            EXPECT_NE(g_logged.find(c.logged), std::string::npos) << g_logged;
            // The invalid-list case leaves exactly one newline, and it is the last character.
            EXPECT_EQ(g_logged.find('\n'), g_logged.size() - 1) << "one line: " << g_logged;
        } else {
            EXPECT_EQ(g_logged, "");
        }
        if (found) {
            EXPECT_EQ(d.bDescriptorType, 0x21);
            u16 transferSize = d.wTransferSize;  // packed field: copy before binding a reference
            EXPECT_EQ(transferSize, c.transferSize);
        }
    }
    // A short descriptor at the end of the run copies only what is there.
    DfuFunctionalDescriptor d;
    // 0xEE marks the bytes the search leaves alone. After the 2-byte 0x24 descriptor only 9, 0x21,
    // 0x0B, 0xE8 remain, so wDetachTimeOut gets only its low byte (0xEEE8) and wTransferSize is
    // untouched (0xEEEE).
    memset(&d, 0xEE, sizeof(d));
    u8 shortRun[] = {2, 0x24, 9, 0x21, 0x0B, 0xE8};
    EXPECT_TRUE(dfu_find_functional_descriptor(shortRun, sizeof(shortRun), &d));
    u16 detach = d.wDetachTimeOut, transfer = d.wTransferSize;
    EXPECT_EQ(detach, 0xEEE8);
    EXPECT_EQ(transfer, 0xEEEE);
    g_log = saved;
}

// strings_differ returns 0 for equal text. Status codes 0 and 16 both give "Unknown Status", while
// 14 and 15 have names. State 10 is "DFU Error", and 11 falls back to "Unknown State".
TEST(DfuNames, StatusAndStateNames) {
    EXPECT_EQ(strings_differ(dfu_status_name(5), "Check Erased Error"), 0u);
    EXPECT_EQ(strings_differ(dfu_status_name(14), "Unknown Error"), 0u);
    EXPECT_EQ(strings_differ(dfu_status_name(15), "Stalled Error"), 0u);
    EXPECT_EQ(strings_differ(dfu_status_name(16), "Unknown Status"), 0u);
    EXPECT_EQ(strings_differ(dfu_status_name(0), "Unknown Status"), 0u);
    EXPECT_EQ(strings_differ(dfu_state_name(4), "DFU Download Busy"), 0u);
    EXPECT_EQ(strings_differ(dfu_state_name(10), "DFU Error"), 0u);
    EXPECT_EQ(strings_differ(dfu_state_name(11), "Unknown State"), 0u);
}

}  // namespace
