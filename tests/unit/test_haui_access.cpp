// The accessible tree the GUI collects while a screen reader listens: what each widget adds,
// where (window pixels), which keys stay from frame to frame, and the presses that come back
// from the bus. Whole GUI frames with the menu bar, as the application draws them.
#include "platforms/src/haui_access.h"
#include "platforms/src/haui_menu.h"
#include "platforms/src/haui_widgets.h"
#include "test_haui_fixture.h"

#include <functional>

namespace {

// Sizes the menu's test font: the line height is 1.25 times the pixel size rounded up, and the
// advance is half of it. For 16 px that gives 20 and 8.
void size_font(FontReference* out, FontReference*, f32 pixelSize) {
    TestFont* f = (TestFont*)out;
    f->lineHeight = std::ceil(pixelSize * 1.25f);
    f->advance = pixelSize * 0.5f;
}

struct AccessTest : HauiTest {
    HauiMenuState menu = {};
    TestFont menuFont = {};
    RenderCommands commands = {};
    HauiAccessTree* tree = nullptr;
    std::function<void()> screenContents;
    // The application hands the About popup its lines.
    String aboutLines[2] = {STR("KR2 Corvane"), STR("Version " KR2_CORVANE_VERSION)};

    void SetUp() override {
        HauiTest::SetUp();
        haui_menu_init(&menu, (FontReference*)&menuFont, size_font);
        menu.aboutLines = aboutLines;
        menu.aboutLineCount = 2;
        commands.displayScale = 1.0f;
        commands.uiScale = 1.0f;
        // An 800 by 600 window centred on the origin. The tree's rects are expected in window
        // pixels, from 0 to 800 and 0 to 600.
        screen = HauiRect{-400, -300, 400, 300};
        // calloc hands each test a zeroed tree, and TearDown frees it.
        tree = (HauiAccessTree*)std::calloc(1, sizeof(HauiAccessTree));
    }
    void TearDown() override {
        std::free(tree);
        HauiTest::TearDown();
    }

    // The tree is attached only while listening. accessTree is cleared first so the test can see
    // whether this frame published it. Requests are read before next_input, and the press and
    // command are cleared afterwards so each one reaches exactly one frame.
    u32 frame(bool listening = true) {
        state->access = listening ? tree : nullptr;
        input.accessTree = nullptr;
        begin();
        EXPECT_TRUE(haui_begin_root_window(state));
        haui_menu_bar(state, &menu, &input, &commands);
        if (screenContents) screenContents();
        haui_end_window(state);
        end();
        u32 requests = input.requests;
        next_input();
        input.accessPress = 0;
        input.accessCommand = 0;
        return requests;
    }

    std::string text(const HauiAccessNode* n) {
        String s = haui_access_text(tree, n);
        return std::string((const char*)s.data, s.size);
    }
    // Returns the first node with the given role and text, or null if there is none.
    const HauiAccessNode* find(u32 role, const std::string& name) {
        for (u32 i = 0; i < tree->nodeCount; ++i) {
            if (tree->nodes[i].role == role && text(&tree->nodes[i]) == name) return &tree->nodes[i];
        }
        return nullptr;
    }
    u32 count(u32 role) {
        u32 n = 0;
        for (u32 i = 0; i < tree->nodeCount; ++i) n += tree->nodes[i].role == role;
        return n;
    }
};

// Node 0 is the frame, named by the first About line, with no parent and spanning the whole
// window. The menu bar describes every menu and item, closed or not.
TEST_F(AccessTest, AFrameIsTheWindowItsMenusItsLabelsButtonsAndBar) {
    screenContents = [&] {
        haui_label(state, STR("Update in progress..."), nullptr);
        haui_progress_bar(state, 0.25f);
        haui_button(state, STR("Okay"), 0, nullptr);
        haui_button(state, STR("Later"), 1, nullptr);
    };
    frame();
    ASSERT_EQ(input.accessTree, (void*)tree) << "the frame publishes its tree";
    ASSERT_GT(tree->nodeCount, 0u);
    const HauiAccessNode* window = &tree->nodes[0];
    EXPECT_EQ(window->role, HauiAccessRole_Frame);
    EXPECT_EQ(text(window), "KR2 Corvane");
    EXPECT_EQ(window->parent, HAUI_ACCESS_NO_PARENT);
    EXPECT_FLOAT_EQ(window->rect.x0, 0.0f);
    EXPECT_FLOAT_EQ(window->rect.x1, 800.0f);
    EXPECT_FLOAT_EQ(window->rect.y1, 600.0f);

    // Every menu and item, the closed ones too; the ticks as the table has them.
    EXPECT_EQ(count(HauiAccessRole_MenuBar), 1u);
    EXPECT_EQ(count(HauiAccessRole_Menu), 6u);  // five titles and "UI Scale"
    EXPECT_EQ(count(HauiAccessRole_MenuItem) + count(HauiAccessRole_CheckMenuItem), 11u);
    const HauiAccessNode* scale1 = find(HauiAccessRole_CheckMenuItem, "Scale 1.0x");
    ASSERT_TRUE(scale1);
    EXPECT_TRUE(scale1->flags & HauiAccess_Checked);
    EXPECT_FALSE(scale1->flags & HauiAccess_Showing) << "its menu is closed";
    // A menu item's command is its table index plus one.
    EXPECT_EQ(scale1->command, (u32)HauiMenu_UiScale1x + 1);
    EXPECT_TRUE(find(HauiAccessRole_MenuItem, "Preferences...")->flags & HauiAccess_Disabled);
    const HauiAccessNode* file = find(HauiAccessRole_Menu, "File");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->flags & HauiAccess_Showing);
    EXPECT_GT(file->rect.x1, file->rect.x0);
    EXPECT_TRUE(file->control != 0);

    // The screen: its lines, the bar's value in per cent, the buttons; all under the frame,
    // at their places in window pixels (the GUI's origin is the window's centre).
    const HauiAccessNode* headline = find(HauiAccessRole_Label, "Update in progress...");
    ASSERT_TRUE(headline);
    // Parent index 0 is the frame node.
    EXPECT_EQ(headline->parent, 0);
    EXPECT_TRUE(headline->flags & HauiAccess_Headline);
    const HauiAccessNode* bar = nullptr;
    for (u32 i = 0; i < tree->nodeCount; ++i) {
        if (tree->nodes[i].role == HauiAccessRole_ProgressBar) bar = &tree->nodes[i];
    }
    ASSERT_TRUE(bar);
    // A fraction of 0.25 is reported as 25 per cent.
    EXPECT_FLOAT_EQ(bar->value, 25.0f);
    const HauiAccessNode* okay = find(HauiAccessRole_PushButton, "Okay");
    ASSERT_TRUE(okay);
    EXPECT_EQ(okay->flags & (HauiAccess_Pressable | HauiAccess_Disabled), (u32)HauiAccess_Pressable);
    // A button's control id is the hash of its label seeded with the hash of its window's name.
    u32 rootWindow = haui_hash(HAUI_FNV_BASIS, "Root Window", 11);
    EXPECT_EQ(okay->control, haui_hash(rootWindow, "Okay", 4)) << "the button's own id";
    EXPECT_GE(okay->rect.y0, bar->rect.y1);
    EXPECT_GE(okay->rect.x0, 0.0f);
    EXPECT_LE(okay->rect.x1, 800.0f);
    // The third argument of 1 leaves "Later" disabled.
    EXPECT_TRUE(find(HauiAccessRole_PushButton, "Later")->flags & HauiAccess_Disabled);
}

TEST_F(AccessTest, NothingIsCollectedWhileNobodyListens) {
    screenContents = [&] { haui_label(state, STR("Searching for the KR2..."), nullptr); };
    frame(false);
    EXPECT_EQ(input.accessTree, nullptr);
    EXPECT_EQ(tree->nodeCount, 0u);
}

// Across three frames, an unchanged screen keeps the tree hash. Changing a label's text changes
// the hash but keeps the node's key.
TEST_F(AccessTest, ALineKeepsItsKeyWhenItsTextChangesAndTheTreeItsHashWhenNothingDoes) {
    std::string line = "Searching for the KR2...";
    screenContents = [&] { haui_label(state, String{(u32)line.size(), (u8*)line.data()}, nullptr); };
    frame();
    u32 key = find(HauiAccessRole_Label, line)->key;
    u32 hash = tree->hash;
    frame();
    EXPECT_EQ(tree->hash, hash);
    line = "KR2 [7C3B:0002] found";
    frame();
    ASSERT_TRUE(find(HauiAccessRole_Label, line));
    EXPECT_EQ(find(HauiAccessRole_Label, line)->key, key) << "one object whose name changes";
    EXPECT_NE(tree->hash, hash);
}

// Control ids come from a listening frame. A press set before the next frame turns into one click
// in that frame and none in the frame after. A disabled button ignores the press, and so does any
// control while nobody listens.
TEST_F(AccessTest, APressFromTheBusIsTheControlsOwnPressInTheNextFrame) {
    u32 okayResult = 0, laterResult = 0;
    screenContents = [&] {
        okayResult = haui_button(state, STR("Okay"), 0, nullptr);
        laterResult = haui_button(state, STR("Later"), 1, nullptr);
    };
    frame();
    u32 okay = find(HauiAccessRole_PushButton, "Okay")->control;
    u32 later = find(HauiAccessRole_PushButton, "Later")->control;
    EXPECT_EQ(okayResult, (u32)HauiButton_None);

    input.accessPress = okay;
    frame();
    EXPECT_EQ(okayResult, (u32)HauiButton_Clicked);
    frame();
    EXPECT_EQ(okayResult, (u32)HauiButton_None) << "one press, one click";

    input.accessPress = later;
    frame();
    EXPECT_EQ(laterResult, (u32)HauiButton_None) << "a disabled button refuses";

    input.accessPress = okay;
    frame(false);
    EXPECT_EQ(okayResult, (u32)HauiButton_None) << "no press without a listener";
}

// A bus command is handled like a click on that item and surfaces in the requests the frame
// returns. The Full Screen tick appears in the following frame's tree, and Scale 1.5x sets
// uiScale.
TEST_F(AccessTest, AMenuCommandFromTheBusIsChosenAsIfClickedInItsMenu) {
    frame();
    input.accessCommand = find(HauiAccessRole_CheckMenuItem, "Full Screen")->command;
    EXPECT_TRUE(frame() & AppRequest_ToggleFullscreen);
    frame();  // the tick, as the next frame describes it
    EXPECT_TRUE(find(HauiAccessRole_CheckMenuItem, "Full Screen")->flags & HauiAccess_Checked);

    input.accessCommand = find(HauiAccessRole_CheckMenuItem, "Scale 1.5x")->command;
    EXPECT_TRUE(frame() & AppRequest_ApplyUiScale);
    EXPECT_FLOAT_EQ(commands.uiScale, 1.5f);

    // The preferences entry offers nothing; a command out of the table is nobody's.
    for (u32 command : {(u32)HauiMenu_Settings + 1, (u32)HAUI_MENU_COMMAND_COUNT + 1}) {
        input.accessCommand = command;
        EXPECT_EQ(frame() & (AppRequest_Quit | AppRequest_ToggleFullscreen | AppRequest_ApplyUiScale), 0u);
        EXPECT_FALSE(haui_menu_active(&menu, HauiMenu_Settings));
    }

    // Two frames pass before the About dialog and its version line are looked for under it.
    input.accessCommand = find(HauiAccessRole_MenuItem, "About KR2 Corvane")->command;
    frame();
    frame();
    const HauiAccessNode* about = find(HauiAccessRole_Dialog, "About KR2 Corvane");
    ASSERT_TRUE(about);
    const HauiAccessNode* version = find(HauiAccessRole_Label, "Version " KR2_CORVANE_VERSION);
    ASSERT_TRUE(version);
    EXPECT_EQ(&tree->nodes[version->parent], about);
}

// Twenty labels more than the tree holds must stop at HAUI_ACCESS_MAX_NODES nodes, set truncated,
// and keep the stored text within its buffer.
TEST_F(AccessTest, MoreLinesThanTheTreeHoldsAreCutNotOverrun) {
    screenContents = [&] {
        for (int i = 0; i < HAUI_ACCESS_MAX_NODES + 20; ++i) haui_label(state, STR("A line of the screen"), nullptr);
    };
    frame();
    EXPECT_EQ(tree->nodeCount, (u32)HAUI_ACCESS_MAX_NODES);
    EXPECT_TRUE(tree->truncated);
    EXPECT_LE(tree->textUsed, (u32)HAUI_ACCESS_TEXT_SIZE);
}

}  // namespace
