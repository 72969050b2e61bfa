// Control interaction: hover, focus by press and release, repeat timing, the click record for
// double clicks, keyboard navigation with Tab and Shift+Tab, focus loss, animation records.
#include "test_haui_fixture.h"

namespace {

constexpr HauiRect RECT_A = {-200, -40, -100, 0};
constexpr HauiRect RECT_B = {-50, -40, 50, 0};
constexpr HauiRect RECT_C = {100, -40, 200, 0};

// Controls inside the root window; results of the last frame per control.
struct ControlTest : HauiTest {
    u32 flags = 0;
    bool drawB = true;
    u32 result[3] = {};
    u32 ids[3] = {101, 102, 103};

    // One frame with the pointer over the root window, so it is the hover root from then on.
    void SetUp() override {
        HauiTest::SetUp();
        mouse = V2{0, 60};
        settle();
    }

    void frame(u32 ms = 16) {
        begin(ms);
        haui_begin_root_window(state);
        result[0] = haui_update_control(state, ids[0], RECT_A, flags);
        result[1] = drawB ? haui_update_control(state, ids[1], RECT_B, flags) : 0;
        result[2] = haui_update_control(state, ids[2], RECT_C, flags);
        haui_end_window(state);
        end();
    }
    void settle() {
        next_input();
        frame();
    }
    V2 centre(HauiRect r) { return V2{(r.x0 + r.x1) * 0.5f, (r.y0 + r.y1) * 0.5f}; }
};

TEST_F(ControlTest, PressAndReleaseInside) {
    mouse = centre(RECT_A);
    settle();
    EXPECT_EQ(result[0], (u32)(HauiResult_Hovered | HauiResult_Change));
    EXPECT_EQ(state->hoverId, ids[0]);
    settle();
    EXPECT_EQ(result[0], (u32)HauiResult_Hovered);

    next_input();
    press();
    frame();
    EXPECT_EQ(result[0], (u32)(HauiResult_Hovered | HauiResult_Change | HauiResult_Activated));
    EXPECT_EQ(state->focusId, ids[0]);
    EXPECT_EQ(state->dragOffset.x, RECT_A.x0 - mouse.x);
    EXPECT_EQ(state->dragOffset.y, RECT_A.y0 - mouse.y);

    next_input();
    frame();  // held
    EXPECT_EQ(result[0], (u32)HauiResult_Hovered);
    EXPECT_EQ(state->focusId, ids[0]);

    next_input();
    release();
    frame();
    EXPECT_EQ(result[0], (u32)(HauiResult_Hovered | HauiResult_Deactivated));
    EXPECT_EQ(state->focusId, 0u);
}

TEST_F(ControlTest, PressInsideReleaseOutside) {
    mouse = centre(RECT_A);
    settle();
    next_input();
    press();
    frame();
    EXPECT_TRUE(result[0] & HauiResult_Activated);
    mouse = V2{-250, 60};
    next_input();
    frame();  // dragged out while held: still focused, hover ends
    EXPECT_EQ(result[0], (u32)HauiResult_HoverEnd);
    EXPECT_EQ(state->focusId, ids[0]);
    next_input();
    release();
    frame();
    EXPECT_EQ(result[0], (u32)HauiResult_Deactivated);
    EXPECT_EQ(state->focusId, 0u);
}

TEST_F(ControlTest, PressAndReleaseInOneFrameIsOneWholeClick) {
    mouse = centre(RECT_A);
    settle();
    next_input();
    tap();
    frame();
    EXPECT_EQ(result[0], (u32)(HauiResult_Hovered | HauiResult_Change | HauiResult_Activated | HauiResult_Deactivated));
    EXPECT_EQ(state->focusId, 0u);  // nothing stays held
    EXPECT_EQ(state->click.id, ids[0]);
    EXPECT_EQ(state->click.count, 1u);
    for (int i = 0; i < 3; ++i) {
        settle();
        EXPECT_EQ(result[0], (u32)HauiResult_Hovered);  // reported once
    }

    // With HoldFocus the control keeps the focus it took, as after a slower click.
    flags = HauiOption_HoldFocus;
    next_input();
    tap();
    frame(500);
    EXPECT_TRUE(result[0] & HauiResult_Activated);
    EXPECT_EQ(state->focusId, ids[0]);
}

TEST_F(ControlTest, TapOutsideTakesTheFocusAwayLikeAPress) {
    flags = HauiOption_HoldFocus;
    mouse = centre(RECT_B);
    settle();
    next_input();
    tap();
    frame();
    ASSERT_EQ(state->focusId, ids[1]);
    mouse = centre(RECT_C);
    settle();
    next_input();
    tap();
    frame();
    EXPECT_TRUE(result[1] & HauiResult_Deactivated);
    EXPECT_TRUE(result[2] & HauiResult_Activated);
    EXPECT_EQ(state->focusId, ids[2]);
}

// Which records of one frame hold a new press: whatever followed the down transition, but not
// a key held from before (its first transition is up) nor its auto-repeat pairs.
TEST(ButtonState, WentDownOnlyWhenADownTransitionHappenedInTheFrame) {
    struct Case {
        const char* name;
        ButtonState b;
        bool wentDown;
        bool wholeClick;
    };
    const Case cases[] = {
        {"idle", {0, 0, 0, 0}, false, false},
        {"held", {1, 0, 0, 0}, false, false},
        {"pressed", {1, 1, 0, 1}, true, false},
        {"released", {0, 0, 1, 1}, false, false},
        {"tapped", {0, 0, 1, 2}, true, true},
        {"tapped twice", {0, 0, 1, 4}, true, true},
        {"tapped, then pressed", {1, 1, 0, 3}, true, false},
        {"auto-repeat while held", {1, 0, 0, 2}, false, false},
        {"two repeats while held", {1, 0, 0, 4}, false, false},
        {"repeat, then released", {0, 0, 1, 3}, false, false},
        {"pressed with a repeat", {1, 1, 0, 3}, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((bool)button_went_down(c.b), c.wentDown) << c.name;
        EXPECT_EQ((bool)button_clicked_in_frame(c.b), c.wholeClick) << c.name;
    }
}

// A tap is the pointer's motion, press and release in one burst: the first pointer event into
// a window that no frame saw the pointer over still presses the control under it.
TEST_F(ControlTest, ATapPressesWithoutAnEarlierFrameSeeingThePointer) {
    mouse = V2{1000, 1000};  // outside the window: no hover root
    settle();
    settle();
    ASSERT_EQ(state->hoverRoot, nullptr);
    next_input();
    mouse = centre(RECT_B);
    tap();
    frame();
    EXPECT_TRUE(result[1] & HauiResult_Activated);
    EXPECT_FALSE(result[0] & HauiResult_Activated);
    EXPECT_EQ(state->focusId, 0u);  // the release followed in the same frame
}

TEST_F(ControlTest, PressOutsideDoesNothing) {
    mouse = V2{-250, 60};
    settle();
    next_input();
    press();
    frame();
    for (u32 r : result) EXPECT_EQ(r, 0u);
    EXPECT_EQ(state->focusId, 0u);
}

TEST_F(ControlTest, HoldFocusKeepsFocusUntilAPressElsewhere) {
    flags = HauiOption_HoldFocus;
    mouse = centre(RECT_B);
    settle();
    next_input();
    press();
    frame();
    next_input();
    release();
    frame();
    EXPECT_EQ(state->focusId, ids[1]);
    EXPECT_FALSE(result[1] & HauiResult_Deactivated);
    mouse = V2{-250, 60};
    settle();
    next_input();
    press();
    frame();
    EXPECT_TRUE(result[1] & HauiResult_Deactivated);
    EXPECT_EQ(state->focusId, 0u);
}

TEST_F(ControlTest, NoInteractReportsOnlyHovering) {
    flags = HauiOption_NoInteract;
    mouse = centre(RECT_A);
    settle();
    next_input();
    press();
    frame();
    EXPECT_EQ(result[0], (u32)HauiResult_Hovered);
    EXPECT_EQ(state->focusId, 0u);
    EXPECT_EQ(state->hoverId, 0u);
    EXPECT_EQ(haui_find_animation(state, ids[0]), nullptr);
}

TEST_F(ControlTest, FocusIsLostWhenTheControlIsNotDrawn) {
    flags = HauiOption_HoldFocus;
    mouse = centre(RECT_B);
    settle();
    next_input();
    press();
    frame();
    EXPECT_EQ(state->focusId, ids[1]);
    drawB = false;
    next_input();
    frame();
    EXPECT_EQ(state->focusId, 0u);
}

TEST_F(ControlTest, RepeatFiresAfter300ThenEvery100Milliseconds) {
    flags = HauiOption_Repeat;
    mouse = centre(RECT_A);
    settle();
    next_input();
    press();
    frame();
    ASSERT_TRUE(result[0] & HauiResult_Activated);
    u32 start = state->milliseconds;
    std::vector<u32> fired;
    for (int i = 0; i < 14; ++i) {
        next_input();
        frame(50);
        if (result[0] & HauiResult_Activated) fired.push_back(state->milliseconds - start);
    }
    EXPECT_EQ(fired, (std::vector<u32>{300, 400, 500, 600, 700}));
    // Moving off the control pauses the repeat while the button is held.
    mouse = V2{-250, 60};
    next_input();
    frame(200);
    EXPECT_FALSE(result[0] & HauiResult_Activated);
}

struct ClickCase {
    u32 gap;
    u32 count;
    bool recordHeldId;
};

TEST_F(ControlTest, ClickRecordMakesTheDoubleClickWindow) {
    const ClickCase cases[] = {{399, 2, true}, {401, 1, false}, {100, 2, true}};
    for (const ClickCase& c : cases) {
        SCOPED_TRACE(c.gap);
        state->click = HauiClickRecord{};
        mouse = centre(RECT_A);
        settle();
        frame(500);  // well apart from the previous case
        next_input();
        press();
        frame();
        EXPECT_EQ(state->click.id, ids[0]);
        EXPECT_EQ(state->click.count, 1u);
        u32 first = state->click.pressTime;
        next_input();
        release();
        frame(16);
        // The press lands `gap` milliseconds after the first one.
        next_input();
        begin(c.gap - 16);
        bool held = state->click.id == ids[0];  // what a button reads before its interaction
        press();
        haui_begin_root_window(state);
        result[0] = haui_update_control(state, ids[0], RECT_A, 0);
        haui_end_window(state);
        end();
        EXPECT_EQ(state->click.pressTime - first, c.gap);
        EXPECT_TRUE(result[0] & HauiResult_Activated);
        EXPECT_EQ(state->click.count, c.count);
        EXPECT_EQ(held, c.recordHeldId);
        next_input();
        release();
        frame();
    }
}

TEST_F(ControlTest, ClickRecordIsForgotten400MillisecondsAfterThePress) {
    mouse = centre(RECT_A);
    settle();
    next_input();
    press();
    frame();
    next_input();
    release();
    frame(16);
    next_input();
    frame(383);  // 399 ms after the press
    EXPECT_EQ(state->click.id, ids[0]);
    next_input();
    frame(1);
    EXPECT_EQ(state->click.id, 0u);
    EXPECT_EQ(state->click.count, 0u);
}

// ---------------------------------------------------------------- keyboard navigation

struct NavigationTest : ControlTest {
    void SetUp() override {
        ControlTest::SetUp();
        flags = HauiOption_KeyboardFocus | HauiOption_HoldFocus;
        mouse = V2{-250, 60};  // over the root window, on no control
        settle();
    }
    void tab(u32 modifiers = 0) {
        next_input();
        input.modifiers = modifiers;
        press_key(Key_Tab);
        frame();
        input.modifiers = 0;
    }
};

TEST_F(NavigationTest, TabMovesForwardAndWraps) {
    tab();
    EXPECT_EQ(state->focusId, ids[0]);
    EXPECT_TRUE(result[0] & HauiResult_Activated);
    tab();
    EXPECT_EQ(state->focusId, ids[1]);
    EXPECT_TRUE(result[0] & HauiResult_Deactivated);
    EXPECT_TRUE(result[1] & HauiResult_Activated);
    tab();
    EXPECT_EQ(state->focusId, ids[2]);
    tab();  // the last one lets go; no later control takes it in this frame
    EXPECT_EQ(state->focusId, 0u);
    settle();  // wrap-around to the first in the next frame
    EXPECT_EQ(state->focusId, ids[0]);
    settle();
    EXPECT_EQ(state->focusId, ids[0]);
}

TEST_F(NavigationTest, ShiftTabMovesBackwardAndWraps) {
    tab();
    tab();
    ASSERT_EQ(state->focusId, ids[1]);
    tab(AppModifier_LeftShift);
    EXPECT_EQ(state->focusId, ids[0]);
    settle();
    EXPECT_EQ(state->focusId, ids[0]);  // the move happened once
    tab(AppModifier_RightShift);  // first control: no earlier one in this frame
    EXPECT_EQ(state->focusId, ids[0]);
    settle();  // wrap-around to the last one
    EXPECT_EQ(state->focusId, ids[2]);
    settle();
    EXPECT_EQ(state->focusId, ids[2]);
}

TEST_F(NavigationTest, TabTappedWithinOneFrameMovesTheFocusOnce) {
    for (u32 expected : {ids[0], ids[1]}) {
        next_input();
        tap_key(Key_Tab);
        frame();
        EXPECT_EQ(state->focusId, expected);
        settle();
        EXPECT_EQ(state->focusId, expected);
    }
    // Shift+Tab sent at once: Shift is up again when the frame ends.
    next_input();
    tap_key(Key_LeftShift);
    tap_key(Key_Tab);
    frame();
    EXPECT_EQ(state->focusId, ids[0]);
    settle();
    EXPECT_EQ(state->focusId, ids[0]);
    next_input();
    tap_key(Key_Tab);
    frame();
    ASSERT_EQ(state->focusId, ids[1]);
    // Auto-repeat of a held Tab moves nothing, as before.
    next_input();
    input.keys[Key_Tab] = ButtonState{1, 0, 0, 2};
    frame();
    EXPECT_EQ(state->focusId, ids[1]);
}

TEST_F(NavigationTest, ReturnOrSpacePressesTheFocusedControlOnce) {
    struct Case {
        const char* name;
        u32 key;
        u32 modifiers;
        bool tapped;
        bool activates;
    };
    const Case cases[] = {
        {"Return", Key_Return, 0, false, true},       {"Return tapped in one frame", Key_Return, 0, true, true},
        {"keypad Enter", Key_KeypadEnter, 0, false, true}, {"Space", Key_Space, 0, false, true},
        {"Alt+Return", Key_Return, AppModifier_LeftAlt, false, false},
        {"Ctrl+Space", Key_Space, AppModifier_RightCtrl, false, false},
        {"Escape", Key_Escape, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->focusId = 0;
        settle();
        tab();
        tab();
        ASSERT_EQ(state->focusId, ids[1]);
        EXPECT_TRUE(state->focusByKeyboard);
        next_input();
        input.modifiers = c.modifiers;
        if (c.tapped) tap_key(c.key);
        else press_key(c.key);
        frame();
        EXPECT_EQ((result[1] & HauiResult_Activated) != 0, c.activates);
        EXPECT_FALSE(result[0] & HauiResult_Activated);
        EXPECT_FALSE(result[2] & HauiResult_Activated);
        EXPECT_EQ(state->focusId, ids[1]);
        input.modifiers = 0;
        next_input();
        input.keys[c.key] = ButtonState{c.tapped ? (u8)0 : (u8)1, 0, 0, 0};  // held on: no repeat of the press
        frame();
        EXPECT_FALSE(result[1] & HauiResult_Activated);
        input.keys[c.key] = ButtonState{};
    }
    // Without a focused control Return presses nothing.
    state->focusId = 0;
    settle();
    next_input();
    press_key(Key_Return);
    frame();
    for (u32 r : result) EXPECT_FALSE(r & HauiResult_Activated);
}

// Keys of one frame act in the order they came: Tab then Return presses the control the Tab
// reached (in this frame, or in the next when Shift+Tab goes back or Tab wraps around), Return
// then Tab presses the control focused until then.
TEST_F(NavigationTest, KeysInOneFrameActInTheirOrder) {
    auto pressed = [](u32 r) { return (r & HauiResult_Activated) && !(r & HauiResult_KeyboardFocused); };
    struct Case {
        const char* name;
        int focusedBefore;  // -1: none
        std::initializer_list<u32> keys;
        u32 modifiers;
        int pressedNow;     // -1: none in this frame
        int pressedNext;    // -1: none in the next frame
        int focusedAfter;
    };
    const Case cases[] = {
        {"Tab Return, nothing focused", -1, {Key_Tab, Key_Return}, 0, 0, -1, 0},
        {"Tab Return", 0, {Key_Tab, Key_Return}, 0, 1, -1, 1},
        {"Tab Space", 1, {Key_Tab, Key_Space}, 0, 2, -1, 2},
        {"Return Tab", 0, {Key_Return, Key_Tab}, 0, 0, -1, 1},
        {"Shift+Tab Return", 1, {Key_Tab, Key_Return}, AppModifier_LeftShift, -1, 0, 0},
        {"Tab Return on the last wraps", 2, {Key_Tab, Key_Return}, 0, -1, 0, 0},
        {"Tab alone", 0, {Key_Tab}, 0, -1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->focusId = 0;
        settle();
        for (int i = 0; i <= c.focusedBefore; ++i) tab();
        ASSERT_EQ(state->focusId, c.focusedBefore < 0 ? 0u : ids[c.focusedBefore]);
        next_input();
        input.modifiers = c.modifiers;
        tap_keys_in_order(c.keys);
        frame();
        input.modifiers = 0;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(pressed(result[i]), i == c.pressedNow) << "control " << i << " now";
        settle();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(pressed(result[i]), i == c.pressedNext) << "control " << i << " next";
        EXPECT_EQ(state->focusId, ids[c.focusedAfter]);
        settle();
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(pressed(result[i])) << "control " << i << " pressed twice";
    }
}

TEST_F(NavigationTest, KeyboardWorksWithThePointerOutsideTheWindow) {
    mouse = V2{1000, 1000};  // over none of the windows: no hover root
    settle();
    settle();
    ASSERT_EQ(state->hoverRoot, nullptr);
    tab();
    EXPECT_EQ(state->focusId, ids[0]);
    next_input();
    press_key(Key_Return);
    frame();
    EXPECT_TRUE(result[0] & HauiResult_Activated);
}

TEST_F(NavigationTest, APressTakesTheFocusFromTheKeyboard) {
    tab();
    ASSERT_TRUE(state->focusByKeyboard);
    mouse = centre(RECT_C);
    settle();
    next_input();
    press();
    frame();
    EXPECT_EQ(state->focusId, ids[2]);
    EXPECT_FALSE(state->focusByKeyboard);
}

TEST_F(NavigationTest, ShiftTabInConsecutiveFramesMovesEachTime) {
    tab();
    tab();
    tab();
    ASSERT_EQ(state->focusId, ids[2]);
    tab(AppModifier_LeftShift);
    EXPECT_EQ(state->focusId, ids[1]);
    tab(AppModifier_LeftShift);  // Shift+Tab again in the very next frame
    EXPECT_EQ(state->focusId, ids[0]);
    EXPECT_TRUE(result[1] & HauiResult_Deactivated);
    settle();
    EXPECT_EQ(state->focusId, ids[0]);
}

TEST_F(NavigationTest, TabWithOtherModifiersDoesNothing) {
    tab(AppModifier_LeftCtrl);
    EXPECT_EQ(state->focusId, 0u);
    tab(AppModifier_LeftShift | AppModifier_LeftAlt);
    EXPECT_EQ(state->focusId, 0u);
}

TEST_F(NavigationTest, ControlsWithoutTheFlagAreSkipped) {
    flags = HauiOption_HoldFocus;
    tab();
    EXPECT_EQ(state->focusId, 0u);
}

// ---------------------------------------------------------------- animation

TEST_F(ControlTest, HotControlGetsAnAnimationRecordThatFades) {
    mouse = centre(RECT_A);
    settle();
    HauiAnimation* a = haui_find_animation(state, ids[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(state->animationHead, a);
    EXPECT_EQ(a->hotRise, 4.0f);
    EXPECT_EQ(a->hotFall, 2.0f);
    EXPECT_EQ(a->activeRate, 11.0f);
    EXPECT_EQ(a->rampRate, 1.0f);
    EXPECT_NEAR(a->hot, 4.0f * 0.016f, 1e-6f);  // advanced once at frame end
    EXPECT_EQ(a->active, 0.0f);
    for (int i = 0; i < 20; ++i) settle();
    EXPECT_EQ(a->hot, 1.0f);
    mouse = V2{-250, 60};
    settle();
    EXPECT_NEAR(a->hot, 1.0f - 2.0f * 0.016f, 1e-5f);
    EXPECT_EQ(haui_find_animation(state, ids[1]), nullptr);  // never hot: no record
}

TEST_F(HauiTest, AnimationPoolHandsOutTheLeastRecentlyUsedRecord) {
    for (u32 id = 1; id <= HAUI_ANIMATION_POOL_SIZE; ++id) ASSERT_NE(haui_take_animation(state, id), nullptr);
    haui_take_animation(state, 1);  // touched again: now the most recent
    HauiAnimation* reused = haui_take_animation(state, 5000);
    EXPECT_EQ(reused->id, 5000u);
    EXPECT_EQ(haui_find_animation(state, 2), nullptr);  // id 2 was the least recently used
    EXPECT_NE(haui_find_animation(state, 1), nullptr);
    EXPECT_EQ(state->animationHead, reused);
    u32 count = 0;
    for (HauiAnimation* a = state->animationHead; a; a = a->next) ++count;
    EXPECT_EQ(count, (u32)HAUI_ANIMATION_POOL_SIZE);
}

}  // namespace
