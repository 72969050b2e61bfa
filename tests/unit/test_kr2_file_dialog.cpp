// File dialog: entry order (directories first, signed bytes, insertion and quicksort), path
// cuts, and the in-app window on real temporary trees through the platform's directory
// listing: going up, entering directories, selecting and double-click accepting, cancelling,
// and browsing a directory of 20000 files to its end. The native back end with a stub chooser.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <random>
#include <set>

#include "platforms/src/haui_file_dialog.h"
#include "platforms/src/linux_files.h"
#include "test_haui_fixture.h"

namespace {

std::deque<std::string> g_names;  // the entries' bytes live as long as the tests
DirectoryEntry entry(u32 kind, const std::string& name) {
    g_names.push_back(name);
    return DirectoryEntry{kind, make_string((u32)name.size(), g_names.back().data())};
}
std::string name_of(const DirectoryEntry& e) { return std::string((const char*)e.name.data, e.name.size); }

const u32 F = DirectoryEntryKind_File, D = DirectoryEntryKind_Directory;

// ---------------------------------------------------------------- order

TEST(FileDialogSort, DirectoriesFirstThenSignedBytes) {
    struct Case {
        const char* name;
        std::vector<std::pair<u32, std::string>> input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"directories before files whatever their names",
         {{F, "a"}, {D, "z"}, {F, "b"}, {D, "y"}},
         {"y", "z", "a", "b"}},
        {"bytes from 0x80 sort before ASCII", {{F, "b"}, {F, "\xC3\xA9"}, {F, "A"}, {F, "_"}}, {"\xC3\xA9", "A", "_", "b"}},
        {"upper case before lower case", {{D, "beta"}, {D, "Beta"}, {D, "alpha"}}, {"Beta", "alpha", "beta"}},
        {"a prefix sorts first (given after)", {{F, "abc"}, {F, "ab"}}, {"ab", "abc"}},
        {"a prefix sorts first (given before)", {{F, "ab"}, {F, "abc"}}, {"ab", "abc"}},
        {"empty list", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DirectoryEntry> entries;
        for (auto& [kind, name] : c.input) entries.push_back(entry(kind, name));
        haui_sort_entries(entries.data(), (u32)entries.size());
        std::vector<std::string> names;
        for (auto& e : entries) names.push_back(name_of(e));
        EXPECT_EQ(names, c.expected);
    }
}

TEST(FileDialogSort, LongListsMatchAReferenceSort) {
    std::mt19937 random(7);
    for (u32 count : {33u, 100u, 5000u}) {
        SCOPED_TRACE(count);
        std::vector<DirectoryEntry> entries;
        std::set<std::string> seen;
        while (entries.size() < count) {
            std::string name(6, ' ');  // equal lengths: the order is strict and the result unique
            for (char& ch : name) ch = (char)(0x21 + random() % 0xDE);
            if (!seen.insert(name).second) continue;
            entries.push_back(entry(random() % 3 == 0 ? D : F, name));
        }
        std::vector<DirectoryEntry> expected = entries;
        std::sort(expected.begin(), expected.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
            if (a.kind != b.kind) return a.kind == D;
            return std::lexicographical_compare(a.name.data, a.name.data + a.name.size, b.name.data,
                                                b.name.data + b.name.size,
                                                [](u8 x, u8 y) { return (signed char)x < (signed char)y; });
        });
        haui_sort_entries(entries.data(), count);
        for (u32 i = 0; i < count; ++i) ASSERT_EQ(name_of(entries[i]), name_of(expected[i])) << i;
    }
    // Many equal names and prefixes: the quicksort stays in range and sorts by kind.
    std::vector<DirectoryEntry> same;
    for (u32 i = 0; i < 1000; ++i) same.push_back(entry(i % 2 ? D : F, std::string(1 + i % 3, 'x')));
    haui_sort_entries(same.data(), (u32)same.size());
    for (u32 i = 0; i < 1000; ++i) EXPECT_EQ(same[i].kind, i < 500 ? D : F) << i;
}

TEST(FileDialogPaths, CopiesAreCutBeforeAPartialCharacter) {
    const std::string e = "\xC3\xA9";
    struct Case {
        std::string source;
        size_t expected;
    };
    const Case cases[] = {{"/short/", 7}, {std::string(1023, 'a') + e, 1023}, {std::string(1022, 'a') + e, 1022},
                          {std::string(1021, 'a') + e + "z", 1023}, {std::string(2000, 'a'), 1023}};
    for (const Case& c : cases) {
        u8 buffer[HAUI_FILE_PATH_SIZE];
        memset(buffer, 0xEE, sizeof(buffer));
        String copy = haui_copy_path(buffer, make_string((u32)c.source.size(), c.source.data()));
        EXPECT_EQ(copy.size, c.expected);
        EXPECT_EQ(std::string((const char*)buffer, copy.size), c.source.substr(0, c.expected));
        EXPECT_EQ(buffer[copy.size], 0);
    }
}

// Control bytes never reach the screen as such: a name stays one line.
TEST(FileDialogPaths, ControlBytesAreShownAsEscapes) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"plain \xC3\xA9.bin", "plain \xC3\xA9.bin"},
        {"new\nline", "new\\nline"},
        {"tab\tcr\r", "tab\\tcr\\r"},
        {std::string("nul\0esc\x1B del\x7F", 13), "nul\\x00esc\\x1B del\\x7F"},
    };
    for (const Case& c : cases) {
        u8 out[64];
        String shown = haui_visible_text(BUFFER(out), make_string((u32)c.text.size(), c.text.data()));
        EXPECT_EQ(std::string((const char*)shown.data, shown.size), c.shown);
    }
    // Too little room: cut, never a partial escape or character beyond the buffer.
    struct Room {
        u32 size;
        const char* shown;
    } rooms[] = {{3, "ab"}, {4, "ab\\n"}, {5, "ab\\nc"}};
    for (const Room& r : rooms) {
        u8 small[8];
        String cut = haui_visible_text(Buffer{r.size, small}, STR("ab\ncd"));
        EXPECT_EQ(std::string((const char*)cut.data, cut.size), r.shown) << r.size;
    }
}

// ---------------------------------------------------------------- in-app window

// Counts the texts measured, to show how much of a listing a frame works on.
u32 g_measureCount = 0;
HauiRect counting_text(RenderGroup* group, FontReference* font, String text, b32 measureOnly, V2 origin, f32 depth,
                       V4 colour, V2 xAxis, V2 yAxis) {
    if (measureOnly) ++g_measureCount;
    return test_text(group, font, text, measureOnly, origin, depth, colour, xAxis, yAxis);
}

struct FileDialogTest : HauiTest {
    PlatformApi platform = {};
    HauiFileDialog* dialog = nullptr;
    std::string root;
    u32 status = HauiFileDialog_Idle;

    void SetUp() override {
        HauiTest::SetUp();
        screen = HauiRect{-400, -300, 400, 300};
        platform.listDirectory = linux_list_directory;
        platform.pathSeparator = STR("/");
        dialog = (HauiFileDialog*)std::calloc(1, sizeof(HauiFileDialog));
        log_add_group(logger, STR("Haui"), LogLevel_Info, 0xFFFFFFFFu);  // the GUI's group shows its info lines
        char pattern[] = "/tmp/kr2-file-dialog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        std::free(dialog);
        HauiTest::TearDown();
    }

    void make_dir(const std::string& relative) { ASSERT_EQ(mkdir((root + "/" + relative).c_str(), 0700), 0); }
    void make_file(const std::string& relative) {
        int fd = open((root + "/" + relative).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    // One frame in the root window; the dialog is started inside it when start is given.
    void frame(u32 ms = 16, const std::string* start = nullptr) {
        begin(ms);
        ASSERT_TRUE(haui_begin_root_window(state));
        if (start) haui_file_dialog_start(state, dialog, &platform, make_string((u32)start->size(), start->data()));
        status = haui_file_dialog_poll(state, dialog);
        haui_end_window(state);
        end();
        next_input();
    }
    void start_at(const std::string& path) {
        frame(16, &path);
        for (int i = 0; i < 30; ++i) frame(20);  // placed, measured, past the double-click window
    }
    void click(V2 at, u32 ms = 16) {
        mouse = at;
        frame(ms);
        press();
        frame(ms);
        release();
        frame(ms);
    }

    std::vector<HauiTextCommand*> text_commands() {
        std::vector<HauiTextCommand*> out;
        for (HauiCommand* c : list_order())
            if (c->type == HauiCommand_Text) out.push_back((HauiTextCommand*)c);
        return out;
    }
    std::string text_of(HauiTextCommand* t) { return std::string((const char*)haui_text_bytes(t), t->length); }
    HauiTextCommand* text_command(const std::string& text) {
        for (HauiTextCommand* t : text_commands())
            if (text_of(t) == text) return t;
        return nullptr;
    }
    V2 point_on(const std::string& text) {
        HauiTextCommand* t = text_command(text);
        EXPECT_NE(t, nullptr) << text;
        return t ? V2{t->position.x + 2, t->position.y + 2} : V2{1e6f, 1e6f};
    }
    // Entry names as drawn, in order (the texts after "Path:" and the path, before the buttons).
    std::vector<std::string> drawn_entries() {
        std::vector<std::string> out;
        bool inList = false;
        for (HauiTextCommand* t : text_commands()) {
            std::string s = text_of(t);
            if (s == "Cancel") break;
            if (inList) out.push_back(s);
            if (s == std::string((const char*)dialog->path.data, dialog->path.size)) inList = true;
        }
        return out;
    }
    HauiContainer* container(std::initializer_list<const char*> names) {
        u32 id = haui_hash(HAUI_FNV_BASIS, "Root Window", 11);
        for (const char* n : names) id = haui_hash(id, n, std::strlen(n));
        for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i)
            if (state->containerSlots[i].id == id && state->containerSlots[i].lastUsedFrame) return &state->containers[i];
        return nullptr;
    }
    V2 parent_button() {
        for (HauiCommand* c : list_order()) {
            if (c->type != HauiCommand_Icon || ((HauiIconCommand*)c)->iconId != HauiIcon_Parent) continue;
            HauiRect r = ((HauiIconCommand*)c)->rect;
            return V2{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
        }
        ADD_FAILURE() << "no parent button";
        return V2{1e6f, 1e6f};
    }
    HauiContainer* panel() { return container({"File Selection", "!file-panel"}); }
    std::string path() { return std::string((const char*)dialog->path.data, dialog->path.size); }
};

// What the dialog refuses, it says in the window: a folder it cannot read, a path that would
// pass 1023 bytes. A name with a line feed is listed on one line.
TEST_F(FileDialogTest, RefusalsAreSaidInTheWindow) {
    make_dir("locked");
    make_dir(std::string(200, 'd'));
    make_file("new\nline.bin");
    chmod((root + "/locked").c_str(), 0);
    bool rootUser = geteuid() == 0;
    start_at(root + "/");
    EXPECT_NE(text_command("new\\nline.bin"), nullptr);
    click(point_on("locked"));
    if (!rootUser) {
        EXPECT_EQ(path(), root + "/locked/");
        EXPECT_NE(text_command("This folder cannot be read."), nullptr);
        click(parent_button());
        EXPECT_EQ(text_command("This folder cannot be read."), nullptr);
    }
    chmod((root + "/locked").c_str(), 0700);
    // As deep as 200-byte folders go within 1023 bytes: entering one more would pass them.
    std::string folder = "/" + std::string(200, 'd'), deep = root;
    while (deep.size() + folder.size() + 1 <= 1023) deep += folder;
    std::filesystem::create_directories(deep + folder);
    haui_file_dialog_cancel(state, dialog);
    start_at(deep + "/");
    ASSERT_EQ(path(), deep + "/");
    click(point_on(std::string(200, 'd')));
    EXPECT_EQ(path(), deep + "/");
    EXPECT_NE(text_command("That path would be longer than 1023 bytes."), nullptr);
}

TEST_F(FileDialogTest, ListsDirectoriesFirstInSignedByteOrderWithTheirIcons) {
    for (const char* d : {"zeta", "Alpha"}) make_dir(d);
    for (const char* f : {"alpha.txt", "\xC3\xA9t\xC3\xA9.bin", "Zed", "_under", "kr2_upgrade_a.bin"}) make_file(f);
    start_at(root);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    EXPECT_EQ(path(), root + "/");
    std::vector<std::string> expected = {"Alpha", "zeta", "\xC3\xA9t\xC3\xA9.bin", "Zed", "_under", "alpha.txt",
                                         "kr2_upgrade_a.bin"};
    EXPECT_EQ(drawn_entries(), expected);
    std::vector<u32> icons;
    for (HauiCommand* c : list_order())
        if (c->type == HauiCommand_Icon) icons.push_back(((HauiIconCommand*)c)->iconId);
    // The parent button, then one icon per line; the window's close button icon comes first.
    std::vector<u32> lineIcons(icons.end() - 7, icons.end());
    EXPECT_EQ(lineIcons, (std::vector<u32>{8, 8, 9, 9, 9, 9, 9}));
    EXPECT_NE(std::find(icons.begin(), icons.end(), (u32)HauiIcon_Parent), icons.end());
    EXPECT_NE(text_command("Path:"), nullptr);

    // Centred, the theme's size (24 x 20 lines of 20 pixels), with a title.
    HauiContainer* window = container({"File Selection"});
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->rect.x1 - window->rect.x0, 480.0f);
    EXPECT_FLOAT_EQ(window->rect.y1 - window->rect.y0, 400.0f);
    EXPECT_FLOAT_EQ(window->rect.x0 + window->rect.x1, 0.0f);
    EXPECT_NE(text_command("File Selection"), nullptr);
}

TEST_F(FileDialogTest, WindowShrinksToASmallScreen) {
    screen = HauiRect{-150, -100, 150, 100};
    start_at(root);
    HauiContainer* window = container({"File Selection"});
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->rect.x1 - window->rect.x0, 300.0f - 20.0f);
    EXPECT_FLOAT_EQ(window->rect.y1 - window->rect.y0, 200.0f - 20.0f);
}

TEST_F(FileDialogTest, GoingUpDropsTheFileAndTheLastDirectoryAndStopsAtTheRoot) {
    make_dir("sub");
    make_dir("sub/deeper");
    make_file("sub/kr2_upgrade_x.bin");
    struct Case {
        std::string start;
        const char* select;  // a file to select first, or null
        std::string expected;
    };
    const Case cases[] = {{"/", nullptr, "/"},
                          {root + "/sub", nullptr, root + "/"},
                          {root + "/sub/deeper/", nullptr, root + "/sub/"},
                          {root + "/sub/", "kr2_upgrade_x.bin", root + "/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        start_at(c.start);
        if (c.select) {
            click(point_on(c.select), 20);
            ASSERT_EQ(path(), root + "/sub/" + c.select);
            ASSERT_TRUE(dialog->flags & HauiFileDialog_FileSelected);
        }
        log();
        click(parent_button(), 20);
        EXPECT_EQ(status, (u32)HauiFileDialog_Open);
        EXPECT_EQ(path(), c.expected);
        EXPECT_FALSE(dialog->flags & HauiFileDialog_FileSelected);
        EXPECT_EQ(!!(dialog->flags & HauiFileDialog_Root), c.expected == "/");
        EXPECT_NE(log().find("New path (..): " + c.expected), std::string::npos);
    }
}

TEST_F(FileDialogTest, AStartPathThatDoesNotFitIsCutBeforeTheCharacter) {
    std::string start = "/" + std::string(1022, 'a') + "\xC3\xA9";
    frame(16, &start);
    EXPECT_EQ(path(), start.substr(0, 1023));  // no room left for the separator
    EXPECT_EQ(dialog->pathBytes[1023], 0);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);  // unreadable: an empty list, still usable
    EXPECT_EQ(dialog->listing ? dialog->listing->entryCount : 0u, 0u);
    // Entering or going up still works from there.
    for (int i = 0; i < 30; ++i) frame(20);
    click(parent_button(), 20);
    EXPECT_EQ(path(), "/");
}

TEST_F(FileDialogTest, SingleClickSelectsAndEnablesOpen) {
    make_file("kr2_upgrade_1.bin");
    make_file("other.bin");
    start_at(root);
    // "Open" is disabled: pressing it does nothing.
    click(point_on("Open"), 20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    click(point_on("kr2_upgrade_1.bin"), 20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    EXPECT_EQ(path(), root + "/kr2_upgrade_1.bin");
    EXPECT_TRUE(dialog->flags & HauiFileDialog_FileSelected);
    EXPECT_NE(text_command(root + "/kr2_upgrade_1.bin"), nullptr);  // the path line shows the choice

    for (int i = 0; i < 30; ++i) frame(20);
    mouse = point_on("Open");
    frame(20);
    press();
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Chosen);
    EXPECT_EQ(std::string((const char*)dialog->chosen.data, dialog->chosen.size), root + "/kr2_upgrade_1.bin");
    EXPECT_EQ(dialog->arena.currentBlock, nullptr);  // released at the end
    release();
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Idle);
    HauiContainer* window = container({"File Selection"});
    EXPECT_FALSE(window && (window->flags & HauiContainer_Open));
}

TEST_F(FileDialogTest, DoubleClickAcceptsAtOnce) {
    make_file("kr2_upgrade_2.bin");
    start_at(root);
    V2 at = point_on("kr2_upgrade_2.bin");
    mouse = at;
    frame(20);
    press();
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    release();
    frame(100);
    press();
    frame(100);
    EXPECT_EQ(status, (u32)HauiFileDialog_Chosen);
    EXPECT_EQ(std::string((const char*)dialog->chosen.data, dialog->chosen.size), root + "/kr2_upgrade_2.bin");
}

TEST_F(FileDialogTest, EnteringADirectoryLogsTheNewPathAndScrollsToTheTop) {
    make_dir("firmware");
    for (int i = 0; i < 40; ++i) make_file("firmware/f" + std::to_string(100 + i));
    for (int i = 0; i < 40; ++i) make_file("g" + std::to_string(100 + i));
    start_at(root);
    log();
    click(point_on("firmware"), 20);
    EXPECT_EQ(path(), root + "/firmware/");
    EXPECT_NE(log().find("New path: " + root + "/firmware/"), std::string::npos);
    // Scroll down, go up, enter again: the list starts at the top.
    mouse = point_on("f100");
    input.wheel = -5;
    frame(20);
    frame(20);
    ASSERT_GT(panel()->scroll.y, 0.0f);
    for (int i = 0; i < 30; ++i) frame(20);
    click(parent_button(), 20);
    EXPECT_EQ(panel()->scroll.y, 0.0f);
    for (int i = 0; i < 30; ++i) frame(20);
    click(point_on("firmware"), 20);
    EXPECT_EQ(panel()->scroll.y, 0.0f);
    EXPECT_EQ(drawn_entries().front(), "f100");
}

TEST_F(FileDialogTest, TheSecondPressOfADoubleClickOnADirectoryIsNotAChoice) {
    make_dir("a");
    make_dir("a/b");
    start_at(root);
    mouse = point_on("a");
    frame(20);
    press();
    frame(20);
    release();
    frame(20);
    ASSERT_EQ(path(), root + "/a/");
    // "b" is now where "a" was; the second press of the double click lands on it.
    press();
    frame(100);
    release();
    frame(20);
    EXPECT_EQ(path(), root + "/a/");
}

TEST_F(FileDialogTest, CancelAndAPressOutsideEndAsCancelled) {
    make_file("x.bin");
    start_at(root);
    click(point_on("Cancel"), 20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Idle);  // the frame after the press
    start_at(root);
    mouse = point_on("Cancel");
    frame(20);
    press();
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Cancelled);
    release();
    frame(20);

    start_at(root);
    mouse = V2{390, 290};  // outside the window
    frame(20);
    press();
    frame(20);
    release();
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Cancelled);
    EXPECT_EQ(dialog->arena.currentBlock, nullptr);
}

TEST_F(FileDialogTest, TwentyThousandFilesBrowseToTheEndWithoutOverflowingTheCommandList) {
    make_dir("big");
    for (int i = 0; i < 20000; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "big/kr2_%05d.bin", i);
        make_file(name);
    }
    start_at(root + "/big/");
    ASSERT_EQ(dialog->listing->entryCount, 20000u);
    EXPECT_EQ(drawn_entries().front(), "kr2_00000.bin");
    u64 firstFrameBytes = state->commandListIndex;

    // The scroll range covers every line: one line is an item plus the spacing.
    HauiContainer* p = panel();
    f32 pitch = state->fileDialogStyle.itemSize.y + state->panelStyle.spacing.y;
    EXPECT_NEAR(p->contentSize.y, 20000 * pitch - state->panelStyle.spacing.y, 1.0f);

    // A frame works on the visible lines only, not on all 20000.
    state->fontFunctions.text = counting_text;
    g_measureCount = 0;
    frame(20);
    EXPECT_LT(g_measureCount, 200u);

    // The wheel down to the end.
    mouse = point_on("kr2_00003.bin");
    for (int i = 0; i < 60 && drawn_entries().back() != "kr2_19999.bin"; ++i) {
        input.wheel = -1000;
        frame(20);
    }
    frame(20);
    std::vector<std::string> drawn = drawn_entries();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back(), "kr2_19999.bin");
    EXPECT_LT(drawn.size(), 40u);
    EXPECT_LT(state->commandListIndex, firstFrameBytes * 2);
    EXPECT_EQ(state->commandListFull, 0u);
    std::string messages = log();
    EXPECT_EQ(messages.find("HAUI_COMMAND_LIST_SIZE"), std::string::npos) << messages.substr(0, 300);

    // The last file can be chosen.
    for (int i = 0; i < 30; ++i) frame(20);
    mouse = point_on("kr2_19999.bin");
    frame(20);
    press();
    frame(20);
    release();
    frame(100);
    press();
    frame(100);
    EXPECT_EQ(status, (u32)HauiFileDialog_Chosen);
    EXPECT_EQ(std::string((const char*)dialog->chosen.data, dialog->chosen.size), root + "/big/kr2_19999.bin");
}

// ---------------------------------------------------------------- native back end

struct NativeCall {
    u32 filterLength;
    std::string start;
};
std::vector<NativeCall> g_nativeCalls;
u32 g_nativeResult = DialogResult_Chosen;

u32 stub_open_file_dialog(MemoryArena* arena, u32 filterLength, const char*, u32 startLength, const char* start,
                          DirectoryEntry** out) {
    g_nativeCalls.push_back(NativeCall{filterLength, std::string(start, startLength)});
    EXPECT_EQ(start[startLength], 0);  // kdialog needs a terminated start directory
    if (g_nativeResult != DialogResult_Chosen) return g_nativeResult;
    DirectoryEntry* e = arena_push_struct<DirectoryEntry>(arena);
    static const char chosen[] = "/home/user/kr2_upgrade_7.bin";
    e->kind = DirectoryEntryKind_File;
    e->name = make_string(sizeof(chosen) - 1, arena_push_size(arena, sizeof(chosen)));
    memcpy(e->name.data, chosen, sizeof(chosen));
    *out = e;
    return DialogResult_Chosen;
}

// ---------------------------------------------------------------- by keyboard

// Keys, one frame each, as a desktop chooser takes them: the highlight moves with the arrows,
// Page keys, Home and End; a highlighted file is the selection ("Open" takes it); Return opens
// a folder or chooses the file; Backspace goes up with the folder left highlighted; letters find
// an entry by its start.
TEST_F(FileDialogTest, KeysMoveTheHighlightOpenFoldersAndChoose) {
    make_dir("sub");
    make_file("sub/inner.bin");
    for (const char* f : {"a.txt", "kr2_upgrade_1.bin", "Kr2_other.bin", "zeta.bin"}) make_file(f);
    // Listed: sub, Kr2_other.bin, a.txt, kr2_upgrade_1.bin, zeta.bin.
    start_at(root + "/");
    auto key = [&](u32 k) {
        tap_keys_in_order({k});
        frame(20);
    };
    auto highlighted = [&]() -> std::string {
        if (!dialog->listing || dialog->selected >= dialog->listing->entryCount) return "";
        return name_of(dialog->listing->entries[dialog->selected]);
    };
    struct Step {
        const char* what;
        u32 key;          // 0: type `text` instead
        const char* text;
        const char* highlighted;
        const char* path;  // relative to root
    };
    const Step steps[] = {
        {"Down highlights the first entry, a folder", Key_Down, "", "sub", "/"},
        {"Down onto a file selects it", Key_Down, "", "Kr2_other.bin", "/Kr2_other.bin"},
        {"End", Key_End, "", "zeta.bin", "/zeta.bin"},
        {"Down stays on the last", Key_Down, "", "zeta.bin", "/zeta.bin"},
        {"Up", Key_Up, "", "kr2_upgrade_1.bin", "/kr2_upgrade_1.bin"},
        {"Home", Key_Home, "", "sub", "/"},
        {"Page Down stops at the end", Key_PageDown, "", "zeta.bin", "/zeta.bin"},
        {"Page Up stops at the start", Key_PageUp, "", "sub", "/"},
        {"letters find the first entry beginning with them, either case", 0, "kr2_u", "kr2_upgrade_1.bin",
         "/kr2_upgrade_1.bin"},
        {"Return on the folder enters it", Key_Home, "", "sub", "/"},
        {"", Key_Return, "", "", "/sub/"},
        {"Backspace goes up and highlights the folder left", Key_Backspace, "", "sub", "/"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.key) {
            key(step.key);
        } else {
            type_text(step.text);
            frame(20);
        }
        EXPECT_EQ(status, (u32)HauiFileDialog_Open);
        EXPECT_EQ(highlighted(), step.highlighted);
        EXPECT_EQ(path(), root + step.path);
        EXPECT_EQ((dialog->flags & HauiFileDialog_FileSelected) != 0, std::string(step.path).back() != '/');
    }
    // The highlighted line is drawn with a face of its own.
    bool selectedFace = false;
    for (HauiCommand* c : list_order()) {
        if (c->type != HauiCommand_Rect) continue;
        V4 colour = ((HauiRectCommand*)c)->colour;
        V4 want = state->widgets.listSelected.face.normal;
        selectedFace |= colour.x == want.x && colour.y == want.y && colour.z == want.z;
    }
    EXPECT_TRUE(selectedFace);

    for (int i = 0; i < 30; ++i) frame(40);  // the letters typed before are forgotten after a second
    type_text("z");
    frame(20);
    key(Key_Return);
    EXPECT_EQ(status, (u32)HauiFileDialog_Chosen);
    EXPECT_EQ(std::string((const char*)dialog->chosen.data, dialog->chosen.size), root + "/zeta.bin");
}

// Ctrl+L, "/" or "~" open the path line; Return there goes to a folder or takes a file; Escape
// closes it; a folder that does not exist is said, not entered.
TEST_F(FileDialogTest, ThePathLineTakesATypedPath) {
    make_dir("far");
    make_dir("home");
    make_file("far/kr2_upgrade_9.bin");
    make_file("home/kr2_upgrade_h.bin");
    platform.directoryExists = linux_directory_exists;
    std::string home = root + "/home";
    platform.homePath = make_string((u32)home.size(), home.data());
    start_at(root + "/");
    auto ctrl_l = [&] {
        input.modifiers = AppModifier_LeftCtrl;
        tap_keys_in_order({'l'});
        frame(20);
        input.modifiers = 0;
    };
    auto enter = [&] {
        tap_keys_in_order({Key_Return});
        frame(20);
    };

    ctrl_l();
    ASSERT_TRUE(dialog->pathLineOpen);
    type_text(root + "/far");
    frame(20);
    enter();
    EXPECT_FALSE(dialog->pathLineOpen);
    EXPECT_EQ(path(), root + "/far/");

    type_text("/nowhere/at/all/x.bin");  // "/" opens the line with itself
    frame(20);
    ASSERT_TRUE(dialog->pathLineOpen);
    enter();
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    EXPECT_EQ(std::string((const char*)dialog->note.data, dialog->note.size), "There is no such folder.");
    tap_keys_in_order({Key_Escape});
    frame(20);
    EXPECT_FALSE(dialog->pathLineOpen);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);

    type_text("~/kr2_upgrade_h.bin");
    frame(20);
    enter();
    EXPECT_EQ(status, (u32)HauiFileDialog_Chosen);
    EXPECT_EQ(std::string((const char*)dialog->chosen.data, dialog->chosen.size), home + "/kr2_upgrade_h.bin");

    // A relative path is taken from the listed folder.
    start_at(root + "/far/");
    ctrl_l();
    type_text("kr2_upgrade_9.bin");
    frame(20);
    enter();
    EXPECT_EQ(status, (u32)HauiFileDialog_Chosen);
    EXPECT_EQ(std::string((const char*)dialog->chosen.data, dialog->chosen.size), root + "/far/kr2_upgrade_9.bin");
}

// Tab reaches the buttons (the parent button, "Cancel", "Open"), whose Return is their own; the
// keys of the frame that opened the window are not the window's.
TEST_F(FileDialogTest, TabReachesTheButtonsAndTheOpeningKeysAreNotTheWindows) {
    make_file("kr2_upgrade_1.bin");
    // Return opens the window in this frame (as on the found screen): it chooses nothing.
    std::string start = root + "/";
    tap_keys_in_order({Key_Down, Key_Return});
    frame(16, &start);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    EXPECT_EQ(dialog->selected, HAUI_FILE_NO_SELECTION);
    for (int i = 0; i < 30; ++i) frame(20);

    // Down selects the file; Tab Tab Tab reaches "Open", Return there chooses it.
    tap_keys_in_order({Key_Down});
    frame(20);
    for (int i = 0; i < 3; ++i) {
        tap_keys_in_order({Key_Tab});
        frame(20);
    }
    EXPECT_EQ(status, (u32)HauiFileDialog_Open) << "Tab pressed something";
    tap_keys_in_order({Key_Return});
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Chosen);

    // Tab Tab Return: "Cancel".
    start_at(start);
    tap_keys_in_order({Key_Tab});
    frame(20);
    tap_keys_in_order({Key_Tab, Key_Return});
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Cancelled);
}

TEST_F(FileDialogTest, NativeDialogOutcomes) {
    platform.openFileDialog = stub_open_file_dialog;
    struct Case {
        u32 result;
        u32 status;
        bool logged;
    };
    const Case cases[] = {{DialogResult_Chosen, HauiFileDialog_Chosen, false},
                          {DialogResult_Cancelled, HauiFileDialog_Cancelled, false},
                          {DialogResult_Error, HauiFileDialog_Failed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        g_nativeCalls.clear();
        g_nativeResult = c.result;
        log();
        std::string start = "/home/user/resources";
        frame(16, &start);
        EXPECT_EQ(status, c.status);  // the first poll runs the chooser
        ASSERT_EQ(g_nativeCalls.size(), 1u);
        EXPECT_EQ(g_nativeCalls[0].filterLength, 0u);
        EXPECT_EQ(g_nativeCalls[0].start, "/home/user/resources/");
        if (c.status == HauiFileDialog_Chosen) {
            EXPECT_EQ(std::string((const char*)dialog->chosen.data, dialog->chosen.size), "/home/user/kr2_upgrade_7.bin");
        }
        std::string messages = log();
        EXPECT_EQ(messages.find("File dialog error!") != std::string::npos, c.logged) << messages;
        EXPECT_EQ(container({"File Selection"}), nullptr);  // no in-app window
        EXPECT_EQ(dialog->arena.currentBlock, nullptr);
        frame(16);
        EXPECT_EQ(status, (u32)HauiFileDialog_Idle);
        EXPECT_EQ(g_nativeCalls.size(), 1u);
    }
}

}  // namespace
