// Menu bar: the command table in AppInput, shortcuts and their modifier groups, opening and
// the delayed close, the UI Scale submenu, the effects on requests and render commands, the
// menu font and the about popup. Driven with synthetic input through whole GUI frames.
#include "platforms/src/haui_menu.h"
#include "platforms/src/haui_widgets.h"
#include "test_haui_fixture.h"

#include <functional>

namespace {

// The menu font of the tests: line height 1.25 x the pixel size; every call is counted.
int g_sizeFontCalls = 0;
void size_test_font(FontReference* out, FontReference*, f32 pixelSize) {
    TestFont* f = (TestFont*)out;
    f->lineHeight = std::ceil(pixelSize * 1.25f);
    f->advance = pixelSize * 0.5f;
    ++g_sizeFontCalls;
}

struct MenuTest : HauiTest {
    HauiMenuState menu = {};
    TestFont menuFont = {};
    RenderCommands commands = {};
    f32 barHeight = 0;
    f32 elapsed = 0;  // seconds of GUI time
    std::function<void()> under;  // drawn under the bar, as the application's screens are
    // The About popup says what the application hands it, one label a line.
    String aboutLines[4] = {STR("KR2 Corvane"), STR("Version " KR2_CORVANE_VERSION),
                            STR("Firmware updater for the Halvo Audio KR2"), STR("USB device 7C3B:0002")};

    void SetUp() override {
        HauiTest::SetUp();
        g_sizeFontCalls = 0;
        haui_menu_init(&menu, (FontReference*)&menuFont, size_test_font);
        menu.aboutLines = aboutLines;
        menu.aboutLineCount = 4;
        commands.displayScale = 1.0f;
        commands.uiScale = 1.0f;
        screen = HauiRect{-400, -300, 400, 300};  // room for the menus below the bar
    }

    void frame(u32 ms = 16) {
        begin(ms);
        elapsed += (f32)ms / 1000.0f;
        ASSERT_TRUE(haui_begin_root_window(state));
        barHeight = haui_menu_bar(state, &menu, &input, &commands);
        if (under) under();
        haui_end_window(state);
        end();
    }
    // A frame with the given input, then the platform's start of the next frame.
    u32 step(u32 ms = 16) {
        frame(ms);
        u32 requests = input.requests;
        next_input();
        return requests;
    }
    void click_at(V2 at) {
        mouse = at;
        step();  // the pointer arrives and hovers
        press();
        step();
        release();
        step();
        step();  // a window opened by the click has measured its contents and fits them
        step();
    }

    HauiTextCommand* text_command(const char* text) {
        for (HauiCommand* c : list_order()) {
            if (c->type != HauiCommand_Text) continue;
            HauiTextCommand* t = (HauiTextCommand*)c;
            if (std::string((const char*)haui_text_bytes(t), t->length) == text) return t;
        }
        return nullptr;
    }
    // A point inside the widget whose caption is text (as drawn in the last frame).
    V2 point_on(const char* text) {
        HauiTextCommand* t = text_command(text);
        EXPECT_NE(t, nullptr) << text;
        return t ? V2{t->position.x + 2, t->position.y + 2} : V2{1e6f, 1e6f};
    }
    HauiContainer* window(const char* name) {
        u32 root = haui_hash(HAUI_FNV_BASIS, "Root Window", 11);
        u32 id = haui_hash(root, name, std::strlen(name));
        for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i)
            if (state->containerSlots[i].id == id && state->containerSlots[i].lastUsedFrame) return &state->containers[i];
        return nullptr;
    }
    bool is_open(const char* name) {
        HauiContainer* c = window(name);
        return c && (c->flags & HauiContainer_Open);
    }
    void open_menu(const char* title) {
        step();
        click_at(point_on(title));
    }
    void hover_submenu() {
        mouse = point_on("UI Scale");
        for (int i = 0; i < 4; ++i) step();
    }
    std::vector<u32> checked_commands() {
        std::vector<u32> out;
        for (u32 i = 0; i < HAUI_MENU_COMMAND_COUNT; ++i)
            if (haui_menu_checked(&menu, i)) out.push_back(i);
        return out;
    }
};

// ---------------------------------------------------------------- command table

TEST_F(MenuTest, TableIsPublishedEveryFrameWithNamesAndInitialChecks) {
    step();
    EXPECT_EQ(input.menuCommandCount, 11u);
    ASSERT_EQ(input.menuCommands, (void*)menu.commands);
    const char* names[] = {"quit",         "settings",    "fullscreen", "ui_scale_05x", "ui_scale_075x", "ui_scale_1x",
                           "ui_scale_15x", "ui_scale_2x", "always_top", "default_size", "about"};
    for (u32 i = 0; i < 11; ++i) {
        EXPECT_EQ(std::string((const char*)menu.commands[i].name, menu.commands[i].nameLength), names[i]);
        EXPECT_EQ(menu.commands[i].state, i == HauiMenu_UiScale1x ? 0x10000u : 0u) << names[i];
    }
}

TEST_F(MenuTest, ActiveLastsOneFrame) {
    step();
    input.modifiers = AppModifier_LeftAlt;
    press_key('o');
    step();
    EXPECT_EQ(menu.commands[HauiMenu_Settings].state, 0x100u);  // byte 1: active
    step();
    EXPECT_EQ(menu.commands[HauiMenu_Settings].state, 0u);
}

// ---------------------------------------------------------------- shortcuts

TEST_F(MenuTest, ShortcutsCountOnlyWhenNoOtherModifierIsHeld) {
    struct Case {
        const char* name;
        u32 modifiers;
        u32 key;
        u32 command;  // HAUI_MENU_COMMAND_COUNT: nothing
        u32 requests;
    };
    const u32 none = HAUI_MENU_COMMAND_COUNT;
    const Case cases[] = {
        {"Ctrl+Q", AppModifier_LeftCtrl, 'q', HauiMenu_Quit, AppRequest_Quit},
        {"right Ctrl+Q", AppModifier_RightCtrl, 'q', HauiMenu_Quit, AppRequest_Quit},
        {"both Ctrl+Q", AppModifier_Ctrl, 'q', HauiMenu_Quit, AppRequest_Quit},
        {"Ctrl+Shift+Q", AppModifier_LeftCtrl | AppModifier_LeftShift, 'q', none, 0},
        {"Ctrl+Alt+Q", AppModifier_LeftCtrl | AppModifier_RightAlt, 'q', none, 0},
        {"Q alone", 0, 'q', none, 0},
        {"Alt+Q", AppModifier_LeftAlt, 'q', none, 0},
        {"Alt+O", AppModifier_RightAlt, 'o', HauiMenu_Settings, 0},
        {"Ctrl+O", AppModifier_LeftCtrl, 'o', none, 0},
        {"Alt+Shift+O", AppModifier_LeftAlt | AppModifier_RightShift, 'o', none, 0},
        {"Alt+Enter", AppModifier_LeftAlt, Key_Return, HauiMenu_Fullscreen, AppRequest_ToggleFullscreen},
        {"Ctrl+Alt+Enter", AppModifier_LeftAlt | AppModifier_LeftCtrl, Key_Return, none, 0},
        {"Enter alone", 0, Key_Return, none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input = AppInput{};
        step();
        input.modifiers = c.modifiers;
        press_key(c.key);
        frame();
        for (u32 i = 0; i < HAUI_MENU_COMMAND_COUNT; ++i) EXPECT_EQ(haui_menu_active(&menu, i), i == c.command) << i;
        EXPECT_EQ(input.requests & ~(u32)AppRequest_Unchanged, c.requests);
        EXPECT_EQ(input.quit, c.command == HauiMenu_Quit ? 1u : 0u);
        for (const char* m : {"!FileMenu", "!EditMenu", "!ViewMenu", "!WindowMenu", "!HelpMenu"})
            EXPECT_FALSE(is_open(m)) << m;
        next_input();
        set_key(c.key, ButtonState{});
    }
}

TEST_F(MenuTest, ShortcutTappedWithinOneFrameActsOnceAndRepeatsDoNot) {
    struct Case {
        const char* name;
        u32 modifiers;
        u32 key;
        u32 command;
        u32 requests;
    };
    const Case cases[] = {
        {"Ctrl+Q", AppModifier_LeftCtrl, 'q', HauiMenu_Quit, AppRequest_Quit},
        {"Alt+O", AppModifier_LeftAlt, 'o', HauiMenu_Settings, 0},
        {"Alt+Enter", AppModifier_RightAlt, Key_Return, HauiMenu_Fullscreen, AppRequest_ToggleFullscreen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input = AppInput{};
        step();
        input.modifiers = c.modifiers;
        tap_key(c.key);
        frame();
        EXPECT_TRUE(haui_menu_active(&menu, c.command));
        EXPECT_EQ(input.requests & ~(u32)AppRequest_Unchanged, c.requests);
        EXPECT_EQ(input.quit, c.command == HauiMenu_Quit ? 1u : 0u);
        next_input();
        frame();  // the key is up: nothing more
        EXPECT_FALSE(haui_menu_active(&menu, c.command));

        // Held down with auto-repeat: the press counted once, the repeats add nothing.
        input = AppInput{};
        input.modifiers = c.modifiers;
        set_key(c.key, ButtonState{1, 0, 0, 2});
        frame();
        EXPECT_FALSE(haui_menu_active(&menu, c.command));
        EXPECT_EQ(input.requests & ~(u32)AppRequest_Unchanged, 0u);
    }
}

// The letter of a shortcut is the key's label in the keyboard layout: on AZERTY the key marked Q
// sits where US has A.
TEST_F(MenuTest, ShortcutLettersFollowTheLayoutsLabelNotThePosition) {
    step();
    input.modifiers = AppModifier_LeftCtrl;
    input.keys['a'] = ButtonState{0, 0, 1, 2};        // the position of US A...
    input.labelKeys['q' - 'a'] = ButtonState{0, 0, 1, 2};  // ...labelled Q
    frame();
    EXPECT_TRUE(haui_menu_active(&menu, HauiMenu_Quit));
    EXPECT_EQ(input.quit, 1u);

    input = AppInput{};
    step();
    input.modifiers = AppModifier_LeftCtrl;
    input.keys['q'] = ButtonState{0, 0, 1, 2};        // the position of US Q...
    input.labelKeys['a' - 'a'] = ButtonState{0, 0, 1, 2};  // ...labelled A
    frame();
    EXPECT_FALSE(haui_menu_active(&menu, HauiMenu_Quit));
    EXPECT_EQ(input.quit, 0u);
}

// `xdotool key ctrl+q` and a quick hand: the modifier goes down and up again within the frame,
// around the key, so the frame ends with no modifier held.
TEST_F(MenuTest, CombinationSentAtOnceCountsWithTheModifiersItWasTypedWith) {
    struct Case {
        const char* name;
        std::vector<u32> modifierKeys;
        u32 key;
        u32 command;  // HAUI_MENU_COMMAND_COUNT: nothing
    };
    const u32 none = HAUI_MENU_COMMAND_COUNT;
    const Case cases[] = {
        {"Ctrl+Q", {Key_LeftCtrl}, 'q', HauiMenu_Quit},
        {"right Ctrl+Q", {Key_RightCtrl}, 'q', HauiMenu_Quit},
        {"Ctrl+Shift+Q", {Key_LeftCtrl, Key_LeftShift}, 'q', none},
        {"Alt+Enter", {Key_RightAlt}, Key_Return, HauiMenu_Fullscreen},
        {"Ctrl+Alt+Enter", {Key_LeftCtrl, Key_LeftAlt}, Key_Return, none},
        {"Q alone", {}, 'q', none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input = AppInput{};
        step();
        for (u32 k : c.modifierKeys) tap_key(k);
        tap_key(c.key);
        frame();
        for (u32 i = 0; i < HAUI_MENU_COMMAND_COUNT; ++i) EXPECT_EQ(haui_menu_active(&menu, i), i == c.command) << i;
        EXPECT_EQ(input.quit, c.command == HauiMenu_Quit ? 1u : 0u);

        // Split over two frames: the modifiers went down in the first, the key and the
        // modifiers' release came in the second.
        input = AppInput{};
        step();
        for (u32 k : c.modifierKeys) press_key(k);
        for (u32 k : c.modifierKeys) input.modifiers |= 1u << (k - Key_LeftCtrl);
        step();
        for (u32 k : c.modifierKeys) input.keys[k] = ButtonState{0, 0, 1, 1};
        input.modifiers = 0;
        tap_key(c.key);
        frame();
        for (u32 i = 0; i < HAUI_MENU_COMMAND_COUNT; ++i) EXPECT_EQ(haui_menu_active(&menu, i), i == c.command) << i;
    }
}

// ---------------------------------------------------------------- opening and closing

TEST_F(MenuTest, TitleClickOpensTheMenuBelowItAndASecondClickClosesIt) {
    step();
    V2 title = point_on("File");
    click_at(title);
    ASSERT_TRUE(is_open("!FileMenu"));
    HauiContainer* file = window("!FileMenu");
    HauiTextCommand* caption = text_command("File");
    ASSERT_NE(caption, nullptr);
    EXPECT_LE(file->rect.x0, caption->position.x);
    EXPECT_GE(file->rect.y0, caption->position.y + 18);  // below the title's text
    // Auto-sized around "Quit" and "Ctrl+Q" with the gap.
    EXPECT_GT(file->rect.x1 - file->rect.x0, (4 + 6) * 7.0f);
    EXPECT_NE(text_command("Ctrl+Q"), nullptr);

    click_at(title);
    EXPECT_FALSE(is_open("!FileMenu"));
}

TEST_F(MenuTest, MenusOpenAndChooseWithClicksWithinOneFrame) {
    step();
    mouse = point_on("File");
    step();
    tap();
    step();
    step();
    step();  // the menu has measured its contents and fits them
    ASSERT_TRUE(is_open("!FileMenu"));
    mouse = point_on("Quit");
    step();
    tap();
    EXPECT_NE(step() & AppRequest_Quit, 0u);
    EXPECT_EQ(input.quit, 1u);
}

TEST_F(MenuTest, APressElsewhereClosesTheMenu) {
    open_menu("Edit");
    ASSERT_TRUE(is_open("!EditMenu"));
    click_at(V2{350, 250});
    EXPECT_FALSE(is_open("!EditMenu"));
    EXPECT_FALSE(haui_menu_active(&menu, HauiMenu_Settings));
}

TEST_F(MenuTest, MenuStaysOpenWhileInUseAndClosesFourTenthsOfASecondAfterThePointerLeaves) {
    open_menu("View");
    ASSERT_TRUE(is_open("!ViewMenu"));
    V2 title = point_on("View");
    V2 item = point_on("Full Screen");
    // From the title down into the menu, lingering a whole second on the way.
    for (int i = 0; i <= 50; ++i) {
        mouse = V2{title.x + (item.x - title.x) * i / 50.0f, title.y + (item.y - title.y) * i / 50.0f};
        step(20);
        ASSERT_TRUE(is_open("!ViewMenu")) << i;
    }
    // Away for 0.2 s and back: still open afterwards.
    mouse = V2{350, 250};
    for (int i = 0; i < 10; ++i) step(20);
    ASSERT_TRUE(is_open("!ViewMenu"));
    mouse = item;
    for (int i = 0; i < 50; ++i) step(20);
    ASSERT_TRUE(is_open("!ViewMenu"));

    // Away for good: closed 0.4 s later (one frame of slack for rounding).
    mouse = V2{350, 250};
    f32 left = elapsed;
    while (is_open("!ViewMenu") && elapsed - left < 2.0f) step(20);
    f32 closedAfter = elapsed - left;
    EXPECT_GE(closedAfter, 0.4f - 1e-4f);
    EXPECT_LE(closedAfter, 0.44f);
}

// ---------------------------------------------------------------- UI scale

TEST_F(MenuTest, ScaleOneAndAHalfChecksOnlyItSetsTheScaleAndRequestsOnce) {
    open_menu("View");
    hover_submenu();  // hovering opens the submenu, no click needed
    ASSERT_TRUE(is_open("!UiScaleMenu"));
    EXPECT_EQ(checked_commands(), (std::vector<u32>{HauiMenu_UiScale1x}));
    HauiTextCommand* one = text_command("Scale 1.0x");
    ASSERT_NE(one, nullptr);

    // Sideways into the submenu (the pointer stays over the entry or the submenu) and press.
    mouse = point_on("Scale 1.5x");
    u32 applied = 0;
    for (int i = 0; i < 3; ++i) applied += (step() & AppRequest_ApplyUiScale) != 0;
    EXPECT_EQ(applied, 0u);
    press();
    u32 requests = step();
    release();
    EXPECT_NE(requests & AppRequest_ApplyUiScale, 0u);
    EXPECT_EQ(commands.uiScale, 1.5f);
    EXPECT_EQ(checked_commands(), (std::vector<u32>{HauiMenu_UiScale15x}));

    // Once: later frames neither request again nor write the scale again.
    commands.uiScale = 1.25f;
    for (int i = 0; i < 30; ++i) EXPECT_EQ(step() & AppRequest_ApplyUiScale, 0u);
    EXPECT_EQ(commands.uiScale, 1.25f);
    EXPECT_FALSE(is_open("!UiScaleMenu"));
    EXPECT_FALSE(is_open("!ViewMenu"));
}

TEST_F(MenuTest, EachScaleEntryWritesItsValue) {
    const std::pair<const char*, f32> scales[] = {
        {"Scale 0.5x", 0.5f}, {"Scale 0.75x", 0.75f}, {"Scale 1.0x", 1.0f}, {"Scale 1.5x", 1.5f}, {"Scale 2.0x", 2.0f}};
    for (auto [caption, value] : scales) {
        SCOPED_TRACE(caption);
        commands.uiScale = 1.0f;  // keep the bar's layout the same for every round
        open_menu("View");
        hover_submenu();
        click_at(point_on(caption));
        EXPECT_EQ(commands.uiScale, value);
        EXPECT_EQ(checked_commands().size(), 1u);
    }
}

TEST_F(MenuTest, ReturnToDefaultSizeUsesBothScalesRoundedUp) {
    struct Case {
        f32 ui, display;
        u32 width, height;
    };
    const Case cases[] = {{2.0f, 1.0f, 1200, 328}, {1.0f, 1.0f, 600, 164}, {0.75f, 1.25f, 563, 154}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ui);
        commands.uiScale = c.ui;
        commands.displayScale = c.display;
        commands.requestedWidth = commands.requestedHeight = 0;
        open_menu("Window");
        click_at(point_on("Return to Default Size"));
        EXPECT_EQ(commands.requestedWidth, c.width);
        EXPECT_EQ(commands.requestedHeight, c.height);
        EXPECT_FALSE(is_open("!WindowMenu"));
    }
}

TEST_F(MenuTest, AlwaysOnTopTogglesItsCheckAndRequests) {
    for (bool expected : {true, false}) {
        open_menu("Window");
        V2 at = point_on("Always on Top");
        mouse = at;
        step();
        press();
        u32 requests = step();
        release();
        step();
        EXPECT_NE(requests & AppRequest_ToggleAlwaysOnTop, 0u);
        EXPECT_EQ(haui_menu_checked(&menu, HauiMenu_AlwaysTop), expected);
    }
}

// The window manager changes full screen and always-on-top by itself too; the platform reports
// the states every frame and the ticks follow them when they change, the menus closed or open.
TEST_F(MenuTest, TicksFollowTheWindowStatesThePlatformReports) {
    struct Case {
        u32 windowState;
        bool fullscreen, alwaysOnTop;
    } cases[] = {
        {AppWindowState_AlwaysOnTop, false, true},
        {AppWindowState_AlwaysOnTop | AppWindowState_Fullscreen, true, true},
        {AppWindowState_Fullscreen, true, false},
        {0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowState);
        input.windowState = c.windowState;
        step();
        EXPECT_EQ(haui_menu_checked(&menu, HauiMenu_Fullscreen), c.fullscreen);
        EXPECT_EQ(haui_menu_checked(&menu, HauiMenu_AlwaysTop), c.alwaysOnTop);
    }
    // The open Window menu draws the tick beside "Always on Top" (the only check mark there).
    auto check_marks = [&] {
        int count = 0;
        for (HauiCommand* c : list_order())
            count += c->type == HauiCommand_Icon && ((HauiIconCommand*)c)->iconId == HauiIcon_Check;
        return count;
    };
    open_menu("Window");
    ASSERT_TRUE(is_open("!WindowMenu"));
    EXPECT_EQ(check_marks(), 0);
    input.windowState = AppWindowState_AlwaysOnTop;
    step();
    EXPECT_EQ(check_marks(), 1);
}

TEST_F(MenuTest, FullScreenAndQuitFromTheMenus) {
    open_menu("View");
    mouse = point_on("Full Screen");
    step();
    press();
    EXPECT_NE(step() & AppRequest_ToggleFullscreen, 0u);
    release();
    step();
    open_menu("File");
    mouse = point_on("Quit");
    step();
    press();
    EXPECT_NE(step() & AppRequest_Quit, 0u);
    EXPECT_EQ(input.quit, 1u);
}

// ---------------------------------------------------------------- font, bar, about

TEST_F(MenuTest, MenuFontFollowsBothScalesAndIsRemadeOnlyOnChange) {
    step();
    EXPECT_EQ(menu.fontPixelSize, 14.0f);
    EXPECT_EQ(g_sizeFontCalls, 1);
    EXPECT_EQ(menuFont.lineHeight, 18.0f);
    // The bar's buttons: the menu line height plus 0.1 of it above and below.
    EXPECT_EQ(barHeight, std::ceil(18.0f + 2 * 1.8f));
    step();
    EXPECT_EQ(g_sizeFontCalls, 1);
    commands.uiScale = 1.5f;
    commands.displayScale = 2.0f;
    step();
    EXPECT_EQ(menu.fontPixelSize, 42.0f);
    EXPECT_EQ(g_sizeFontCalls, 2);
}

TEST_F(MenuTest, AboutShowsNameVersionAndIdsAndClosesOnAClickElsewhere) {
    open_menu("Help");
    // The command is active in the frame it is chosen, and only in that one.
    mouse = point_on("About KR2 Corvane");
    step();
    EXPECT_FALSE(haui_menu_active(&menu, HauiMenu_About));
    press();
    step();
    EXPECT_TRUE(haui_menu_active(&menu, HauiMenu_About));
    EXPECT_FALSE(haui_menu_active(&menu, HauiMenu_Settings));
    release();
    step();
    EXPECT_FALSE(haui_menu_active(&menu, HauiMenu_About));
    step();
    step();
    ASSERT_TRUE(is_open("!AboutWindow"));
    EXPECT_FALSE(is_open("!HelpMenu"));
    step();
    EXPECT_NE(text_command("KR2 Corvane"), nullptr);
    EXPECT_NE(text_command("Version " KR2_CORVANE_VERSION), nullptr);
    EXPECT_NE(text_command("USB device 7C3B:0002"), nullptr);
    // Centred on the screen and sized to its lines.
    HauiContainer* about = window("!AboutWindow");
    EXPECT_NEAR((about->rect.x0 + about->rect.x1) / 2, 0.0f, 0.5f);
    EXPECT_GT(about->rect.x1 - about->rect.x0, 40 * 10.0f);

    // A click inside keeps it; a click elsewhere closes it.
    click_at(point_on("KR2 Corvane"));
    EXPECT_TRUE(is_open("!AboutWindow"));
    click_at(V2{350, 250});
    EXPECT_FALSE(is_open("!AboutWindow"));
}

TEST_F(MenuTest, PreferencesIsDrawnDisabledAndCannotBeChosen) {
    open_menu("Edit");
    HauiTextCommand* caption = text_command("Preferences...");
    ASSERT_NE(caption, nullptr);
    V4 muted = haui_muted_colour(menu.itemStyle.captionColour);
    EXPECT_TRUE(caption->colour.x == muted.x && caption->colour.w == muted.w);
    mouse = point_on("Preferences...");
    step();
    press();
    u32 requests = step();
    EXPECT_FALSE(haui_menu_active(&menu, HauiMenu_Settings));
    EXPECT_EQ(requests & ~(u32)AppRequest_Unchanged, 0u);
    EXPECT_TRUE(is_open("!EditMenu"));  // a press inside the menu on nothing it offers
}

TEST_F(MenuTest, FullScreenShowsItsTickWhileTheWindowIsFullScreen) {
    auto ticks = [&] {
        u32 count = 0;
        for (HauiCommand* c : list_order()) count += c->type == HauiCommand_Icon && ((HauiIconCommand*)c)->iconId == HauiIcon_Check;
        return count;
    };
    open_menu("View");
    EXPECT_EQ(ticks(), 0u);
    EXPECT_FALSE(haui_menu_checked(&menu, HauiMenu_Fullscreen));
    click_at(V2{350, 250});  // closes the menu
    ASSERT_FALSE(is_open("!ViewMenu"));
    input.modifiers = AppModifier_LeftAlt;
    press_key(Key_Return);
    step();
    input.keys[Key_Return] = ButtonState{};
    input.modifiers = 0;
    EXPECT_TRUE(haui_menu_checked(&menu, HauiMenu_Fullscreen));
    open_menu("View");
    EXPECT_EQ(ticks(), 1u);  // Full Screen's; "Scale 1.0x" is in the closed submenu
    mouse = point_on("Full Screen");
    step();
    press();
    EXPECT_NE(step() & AppRequest_ToggleFullscreen, 0u);
    release();
    step();
    EXPECT_FALSE(haui_menu_checked(&menu, HauiMenu_Fullscreen));
}

// A press that closes an open popup or menu must not press what lies under it.
TEST_F(MenuTest, APressThatClosesAMenuOrTheAboutPopupPressesNothingUnderIt) {
    u32 clicks = 0;
    under = [&] {
        f32 fill = -1.0f;
        haui_layout_row(state, 1, &fill, 200.0f, 0);  // a tall button under the menus
        if (haui_button(state, STR("Below"), 0, nullptr)) ++clicks;
    };
    step();
    HauiTextCommand* below = text_command("Below");
    ASSERT_NE(below, nullptr);
    V2 onBelow = {350, below->position.y + 100};  // right of any menu
    click_at(onBelow);
    ASSERT_EQ(clicks, 1u);  // the button works when nothing is open

    struct Case {
        const char* title;
        const char* item;  // chosen to open a popup, or null
        const char* window;
        bool tap;
    };
    const Case cases[] = {{"File", nullptr, "!FileMenu", false},
                          {"Edit", nullptr, "!EditMenu", true},
                          {"Help", "About KR2 Corvane", "!AboutWindow", false},
                          {"Help", "About KR2 Corvane", "!AboutWindow", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + (c.tap ? " tapped" : " clicked"));
        clicks = 0;
        open_menu(c.title);
        if (c.item) click_at(point_on(c.item));
        ASSERT_TRUE(is_open(c.window));
        mouse = onBelow;
        step();
        if (c.tap) {
            tap();
            step();
        } else {
            press();
            step();
            release();
            step();
        }
        step();
        EXPECT_FALSE(is_open(c.window));
        EXPECT_EQ(clicks, 0u);
        click_at(onBelow);  // the next click is the button's again
        EXPECT_EQ(clicks, 1u);
    }
}

TEST_F(MenuTest, EscapeClosesTheOpenMenusThenTheAboutPopup) {
    auto escape = [&](u32 modifiers = 0) {
        input.modifiers = modifiers;
        press_key(Key_Escape);
        step();
        input.keys[Key_Escape] = ButtonState{};
        input.modifiers = 0;
        step();
    };
    step();
    escape();
    EXPECT_FALSE(menu.escapeTaken);  // nothing open: Escape is left to the screens

    open_menu("View");
    hover_submenu();
    ASSERT_TRUE(is_open("!UiScaleMenu"));
    escape(AppModifier_LeftShift);  // with a modifier it is not Escape
    EXPECT_TRUE(is_open("!ViewMenu"));
    input.modifiers = 0;
    press_key(Key_Escape);
    step();
    EXPECT_TRUE(menu.escapeTaken);
    input.keys[Key_Escape] = ButtonState{};
    step();
    EXPECT_FALSE(is_open("!ViewMenu"));
    EXPECT_FALSE(is_open("!UiScaleMenu"));

    open_menu("Help");
    click_at(point_on("About KR2 Corvane"));
    ASSERT_TRUE(is_open("!AboutWindow"));
    tap_key(Key_Escape);  // tapped within one frame
    step();
    EXPECT_TRUE(menu.escapeTaken);
    step();
    EXPECT_FALSE(is_open("!AboutWindow"));
}

TEST_F(MenuTest, APressOnAnotherTitleMovesToItsMenu) {
    open_menu("File");
    ASSERT_TRUE(is_open("!FileMenu"));
    click_at(point_on("Window"));
    EXPECT_FALSE(is_open("!FileMenu"));
    EXPECT_TRUE(is_open("!WindowMenu"));
    click_at(point_on("File"));
    EXPECT_TRUE(is_open("!FileMenu"));
    EXPECT_FALSE(is_open("!WindowMenu"));
}

TEST_F(MenuTest, PressOnATitleDragToAnItemAndReleaseChoosesIt) {
    step();
    V2 title = point_on("File");
    mouse = title;
    step();
    press();
    step();
    ASSERT_TRUE(is_open("!FileMenu"));
    input.buttons[MouseButton_Left] = ButtonState{1, 0, 0, 0};
    step();
    step();  // the menu fits its entries
    V2 quit = point_on("Quit");
    mouse = V2{title.x, (title.y + quit.y) * 0.5f};  // on the way down
    input.buttons[MouseButton_Left] = ButtonState{1, 0, 0, 0};
    EXPECT_EQ(step() & AppRequest_Quit, 0u);
    mouse = quit;
    input.buttons[MouseButton_Left] = ButtonState{1, 0, 0, 0};
    EXPECT_EQ(step() & AppRequest_Quit, 0u);  // held over the item: not yet
    release();
    EXPECT_NE(step() & AppRequest_Quit, 0u);
    EXPECT_EQ(input.quit, 1u);
    EXPECT_FALSE(is_open("!FileMenu"));
}

TEST_F(MenuTest, PressAndReleaseOnTheTitleLeavesTheMenuOpenAndAReleaseOverAnItemLaterChoosesNothing) {
    open_menu("File");  // press and release on the title
    ASSERT_TRUE(is_open("!FileMenu"));
    mouse = point_on("Quit");
    step();
    release();  // a stray release, without a press that began on a title
    EXPECT_EQ(step() & AppRequest_Quit, 0u);
    EXPECT_TRUE(is_open("!FileMenu"));
}

}  // namespace
