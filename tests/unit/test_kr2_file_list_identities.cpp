// GUI identities that text cannot forge: file names that show alike or that spell the
// library's own control names are separate controls, a double click needs both presses on
// one entry, the file order puts a prefix first, and stacks pushed past their limit keep what
// lies below when the extra pops come.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "platforms/src/haui_file_dialog.h"
#include "platforms/src/linux_files.h"
#include "test_haui_fixture.h"

namespace {

TEST(FileOrder, APrefixSortsFirst) {
    std::deque<std::string> names = {"abd", "ab", "abc", "b", "a"};
    std::vector<DirectoryEntry> entries;
    for (const std::string& n : names) {
        entries.push_back(DirectoryEntry{DirectoryEntryKind_File, make_string((u32)n.size(), n.data())});
    }
    haui_sort_entries(entries.data(), (u32)entries.size());
    std::vector<std::string> sorted;
    for (const DirectoryEntry& e : entries) sorted.emplace_back((const char*)e.name.data, e.name.size);
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "ab", "abc", "abd", "b"}));
    DirectoryEntry ab = entries[1], abc = entries[2];
    EXPECT_LT(haui_compare_entries(&ab, &abc), 0);
    EXPECT_GT(haui_compare_entries(&abc, &ab), 0);
}

// Three pushes past each limit and their three pops: the ids and the clip of the level below
// are the ones in force again, as they were before the overflow.
struct StackTest : HauiTest {};

TEST_F(StackTest, PopsOfDroppedPushesAreSkipped) {
    begin();
    ASSERT_TRUE(haui_begin_root_window(state));
    haui_push_id(state, 0x1234u);
    haui_push_clip(state, HauiRect{-10, -10, 10, 10});
    u32 idDepth = state->idStackIndex, clipDepth = state->clipStackIndex;
    u32 idBefore = haui_get_id(state, "x", 1);
    HauiRect clipBefore = haui_current_clip(state);
    while (state->idStackIndex < HAUI_MAX_ID_STACK) haui_push_id(state, state->idStackIndex);
    while (state->clipStackIndex < HAUI_MAX_CLIP_STACK) haui_push_clip(state, HauiRect{-5, -5, 5, 5});
    u32 fullIds = state->idStackIndex - idDepth, fullClips = state->clipStackIndex - clipDepth;
    for (int i = 0; i < 3; ++i) {
        haui_push_id(state, 0xDEADu);
        haui_push_clip(state, HauiRect{0, 0, 1, 1});
    }
    for (int i = 0; i < 3; ++i) {
        haui_pop_id(state);
        haui_pop_clip(state);
    }
    EXPECT_EQ(state->idStackIndex, idDepth + fullIds) << "the three pops took nothing real";
    for (u32 i = 0; i < fullIds; ++i) haui_pop_id(state);
    for (u32 i = 0; i < fullClips; ++i) haui_pop_clip(state);
    EXPECT_EQ(haui_get_id(state, "x", 1), idBefore);
    HauiRect clip = haui_current_clip(state);
    EXPECT_EQ(clip.x0, clipBefore.x0);
    EXPECT_EQ(clip.y1, clipBefore.y1);
    haui_pop_clip(state);
    haui_pop_id(state);
    haui_end_window(state);
    end();
    (void)log();  // the overflowing pushes are logged as assertions
}

// ---------------------------------------------------------------- the file list

struct ListIdentityTest : HauiTest {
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
        char pattern[] = "/tmp/kr2-list-ids-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
        std::free(dialog);
        HauiTest::TearDown();
    }
    void make_file(const std::string& name) {
        int fd = open((root + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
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
        for (int i = 0; i < 30; ++i) frame(20);
    }
    // Where the n-th drawn text equal to text lies.
    V2 point_on(const std::string& text, int nth = 0) {
        for (HauiCommand* c : list_order()) {
            if (c->type != HauiCommand_Text) continue;
            HauiTextCommand* t = (HauiTextCommand*)c;
            if (std::string((const char*)haui_text_bytes(t), t->length) == text && nth-- == 0)
                return V2{t->position.x + 2, t->position.y + 2};
        }
        ADD_FAILURE() << "no text " << text;
        return V2{1e6f, 1e6f};
    }
    std::string path() { return std::string((const char*)dialog->path.data, dialog->path.size); }
};

// "a<TAB>b" shows as "a\tb", as does the name "a\tb" itself: two rows with one caption. A
// press on each within the double-click time selects the second; it never chooses.
TEST_F(ListIdentityTest, RowsThatShowAlikeAreSeparateControls) {
    make_file("a\tb");
    make_file("a\\tb");
    start_at(root);
    V2 first = point_on("a\\tb", 0), second = point_on("a\\tb", 1);
    ASSERT_NE(first.y, second.y);
    mouse = first;
    frame(20);
    press();
    frame(20);
    release();
    frame(50);
    mouse = second;
    frame(50);
    press();
    frame(50);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open) << "a single click on each row is no double click";
    release();
    frame(20);
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    EXPECT_TRUE(dialog->flags & HauiFileDialog_FileSelected);
    std::string chosen = path().substr(root.size() + 1);
    EXPECT_TRUE(chosen == "a\tb" || chosen == "a\\tb") << chosen;
}

// A file named like the list's scroll bar: holding a press on it selects it and leaves the
// list where it was.
TEST_F(ListIdentityTest, AFileNamedLikeTheScrollBarIsJustAFile) {
    // Rows above it (a space sorts before "!") and many below, so the list scrolls and a
    // scroll bar dragged from the row's place would move it.
    for (int i = 0; i < 8; ++i) make_file(" above-" + std::to_string(i));
    make_file("!scrollbar-y");
    for (int i = 0; i < 60; ++i) make_file("file-" + std::to_string(100 + i));
    start_at(root);
    mouse = point_on("!scrollbar-y");
    frame(20);
    press();
    for (int i = 0; i < 10; ++i) {
        frame(20);
        input.buttons[MouseButton_Left].isDown = 1;
    }
    release();
    frame(20);
    EXPECT_EQ(path(), root + "/!scrollbar-y");
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    V2 again = point_on("!scrollbar-y");
    EXPECT_EQ(again.y, mouse.y) << "the list did not scroll";
}

}  // namespace
