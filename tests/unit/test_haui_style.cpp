// Theme metrics and palette, the named styles' flags, the window-style stack, the colour of a
// control part from its look and animation, and how a look is drawn.
#include "test_haui_fixture.h"

namespace {

struct Metric {
    const char* name;
    f32 HauiWindowStyle::*field;
    f32 factor;
};

const Metric BASE_METRICS[] = {
    {"title height", &HauiWindowStyle::titleHeight, 1.5f},
    {"footer height", &HauiWindowStyle::footerHeight, 0.5f},
    {"scroll-bar width", &HauiWindowStyle::scrollBarWidth, 0.3f},
    {"scroll-bar gap", &HauiWindowStyle::scrollBarGap, 0.3f},
    {"minimum thumb", &HauiWindowStyle::minimumThumbLength, 0.3f},
    {"border width", &HauiWindowStyle::borderWidth, 0.02f},
    {"corner radius", &HauiWindowStyle::windowRadius, 0.25f},
    {"title text inset", &HauiWindowStyle::titleTextInset, 0.4f},
};

struct StyleTest : HauiTest {
    void theme(f32 lineHeight) {
        font.lineHeight = lineHeight;
        haui_build_theme(state);
    }
};

TEST_F(StyleTest, BaseMetricsScaleWithTheLineHeight) {
    theme(20);
    const HauiWindowStyle& s = state->baseStyle;
    for (const Metric& m : BASE_METRICS) EXPECT_FLOAT_EQ(s.*m.field, m.factor * 20) << m.name;
    for (f32 p : s.padding) EXPECT_FLOAT_EQ(p, 6.0f);
    EXPECT_FLOAT_EQ(s.itemSize.x, 70.0f);
    EXPECT_FLOAT_EQ(s.itemSize.y, 24.0f);
    EXPECT_FLOAT_EQ(s.spacing.x, 3.0f);
    EXPECT_FLOAT_EQ(s.scrollTrack.radius, 3.0f);
    EXPECT_EQ(s.titleShapeFlags, 0x18u);
    EXPECT_EQ(s.windowShapeFlags, 0x78u);
    EXPECT_EQ(s.scrollThumb.shapeFlags, 0x78u);
    EXPECT_FLOAT_EQ(s.windowColour.x, 0.03543f);
    EXPECT_FLOAT_EQ(s.borderColour.x, 0.83489f);
    EXPECT_FLOAT_EQ(s.borderColour.y, 0.12457f);
    EXPECT_EQ(s.overlayColour.w, 0.0f);
    EXPECT_FLOAT_EQ(state->widgets.button.face.thickness, 0.1f);
    EXPECT_FLOAT_EQ(state->widgets.button.face.normal.x, 0.08195f);
    EXPECT_EQ(state->widgets.label.outlineThickness, 0.0f);
    EXPECT_EQ(state->widgets.separator.thickness, 1.0f);  // 0.4 rounded up
    EXPECT_TRUE(strings_equal(state->widgets.fileSelection.caption, STR("Select...")));
    EXPECT_EQ(state->widgets.button.font, state->font);
}

TEST_F(StyleTest, ZeroLineHeightMakesEveryMetricOne) {
    theme(0);
    const HauiWindowStyle& s = state->baseStyle;
    for (const Metric& m : BASE_METRICS) EXPECT_EQ(s.*m.field, 1.0f) << m.name;
    for (f32 p : s.padding) EXPECT_EQ(p, 1.0f);
    EXPECT_EQ(s.itemSize.x, 1.0f);
    EXPECT_EQ(s.spacing.y, 1.0f);
    EXPECT_EQ(state->rootStyle.padding[0], 1.0f);
    EXPECT_EQ(state->fileDialogSize.x, 1.0f);
    EXPECT_EQ(state->widgets.progress.radius, 1.0f);
}

TEST_F(StyleTest, DoublingTheLineHeightDoublesMetricsOnly) {
    theme(16);
    HauiWindowStyle small = state->baseStyle;
    HauiButtonStyle smallButton = state->widgets.button;
    theme(32);
    const HauiWindowStyle& big = state->baseStyle;
    for (const Metric& m : BASE_METRICS) EXPECT_FLOAT_EQ(big.*m.field, 2 * (small.*m.field)) << m.name;
    EXPECT_FLOAT_EQ(big.itemSize.y, 2 * small.itemSize.y);
    EXPECT_FLOAT_EQ(state->widgets.button.face.radius, 2 * smallButton.face.radius);
    EXPECT_EQ(big.flags, small.flags);
    EXPECT_EQ(big.titleShapeFlags, small.titleShapeFlags);
    EXPECT_EQ(std::memcmp(&big.titleColour, &small.titleColour, sizeof(V4)), 0);
    EXPECT_EQ(std::memcmp(&big.scrollTrack.normal, &small.scrollTrack.normal, 3 * sizeof(V4)), 0);
}

struct FlagCase {
    const char* name;
    HauiWindowStyle HauiState::*style;
    u32 flags;
};

TEST_F(StyleTest, NamedStylesCarryTheirFlags) {
    const FlagCase cases[] = {
        {"root", &HauiState::rootStyle, 0x40F0},
        {"default", &HauiState::defaultStyle, 0},
        {"popup", &HauiState::popupStyle, 0x1EB0},
        {"drop-down", &HauiState::dropDownStyle, 0x16B0},
        {"panel", &HauiState::panelStyle, 0x90},
        {"translucent popup", &HauiState::translucentPopupStyle, 0x1EB0},
        {"file dialog", &HauiState::fileDialogStyle, 0x1800},
    };
    theme(20);
    for (const FlagCase& c : cases) EXPECT_EQ((state->*c.style).flags, c.flags) << c.name;
    EXPECT_EQ(state->fileDialogStyle.windowShapeFlags, 0x7Cu);
    EXPECT_FLOAT_EQ(state->fileDialogSize.x, 480.0f);
    EXPECT_FLOAT_EQ(state->fileDialogSize.y, 400.0f);
    EXPECT_FLOAT_EQ(state->translucentPopupStyle.windowColour.w, 0.78431f);
    EXPECT_EQ(state->translucentPopupStyle.borderWidth, 0.0f);
    EXPECT_FLOAT_EQ(state->translucentPopupStyle.itemSize.y, 20.0f);
    EXPECT_FLOAT_EQ(state->rootStyle.padding[0], 2.0f);
    EXPECT_EQ(state->rootStyle.footerHeight, 0.0f);
    EXPECT_EQ(state->rootStyle.titleHeight, 0.0f);
}

TEST_F(StyleTest, CurrentStyleIsTheDefaultOnAnEmptyStack) {
    EXPECT_EQ(haui_current_style(state), &state->defaultStyle);
    haui_push_window_style(state, &state->popupStyle);
    EXPECT_EQ(haui_current_style(state), &state->popupStyle);
    haui_pop_window_style(state);
    EXPECT_EQ(haui_current_style(state), &state->defaultStyle);
}

// ---------------------------------------------------------------- colours and looks

const HauiLook LOOK = {{0.2f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.4f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.6f, 1.0f},
                       {1.0f, 1.0f, 1.0f, 1.0f}, 2.0f, 0x78, 5.0f};

TEST_F(StyleTest, LookColourFollowsHoverFocusAndAnimation) {
    const u32 id = 42;
    V4 c = haui_look_colour(state, &LOOK, id, 0);
    EXPECT_EQ(c.x, 0.2f);
    state->hoverId = id;
    EXPECT_EQ(haui_look_colour(state, &LOOK, id, 0).y, 0.4f);
    state->focusId = id;
    EXPECT_EQ(haui_look_colour(state, &LOOK, id, 0).z, 0.6f);

    HauiAnimation* a = haui_take_animation(state, id);
    a->hot = 0.5f;
    a->active = 0.0f;
    c = haui_look_colour(state, &LOOK, id, 0);
    EXPECT_FLOAT_EQ(c.x, 0.1f);
    EXPECT_FLOAT_EQ(c.y, 0.2f);
    a->active = 1.0f;
    c = haui_look_colour(state, &LOOK, id, 0);
    EXPECT_FLOAT_EQ(c.z, 0.6f);
    EXPECT_FLOAT_EQ(c.x, 0.0f);
}

TEST_F(StyleTest, DisabledControlsUseADimmedShadeOfTheNormalHue) {
    const u32 id = 43;
    state->hoverId = id;
    V4 c = haui_look_colour(state, &LOOK, id, HauiOption_NoInteract);
    V4 normal = haui_rgb_to_hsv(LOOK.normal), muted = haui_rgb_to_hsv(c);
    EXPECT_NEAR(muted.x, normal.x, 1e-5f);
    EXPECT_LT(muted.y, normal.y);
    EXPECT_LT(muted.z, normal.z);
}

TEST_F(StyleTest, HsvRoundTrip) {
    const V4 colours[] = {{1, 0, 0, 1}, {0.2f, 0.7f, 0.1f, 1}, {0.1f, 0.3f, 0.9f, 0.5f}, {0.9f, 0.2f, 0.8f, 1},
                          {0.5f, 0.5f, 0.5f, 1}, {0.83489f, 0.12457f, 0.0f, 1}};
    for (V4 c : colours) {
        V4 back = haui_hsv_to_rgb(haui_rgb_to_hsv(c));
        EXPECT_NEAR(back.x, c.x, 1e-5f);
        EXPECT_NEAR(back.y, c.y, 1e-5f);
        EXPECT_NEAR(back.z, c.z, 1e-5f);
        EXPECT_EQ(back.w, c.w);
    }
}

struct LookCase {
    const char* name;
    HauiRect rect;
    u32 flags;
    std::vector<u32> types;
    f32 radius;
};

TEST_F(StyleTest, DrawingALook) {
    const LookCase cases[] = {
        {"wide: rectangle and outline", {0, 0, 100, 20}, 0, {HauiCommand_Rect, HauiCommand_Rect}, 5.0f},
        {"radius limited to half the smaller side", {0, 0, 100, 6}, 0, {HauiCommand_Rect, HauiCommand_Rect}, 3.0f},
        {"too small for the radius: a circle", {0, 0, 8, 6}, 0, {HauiCommand_Circle, HauiCommand_Rect}, 3.0f},
        {"no frame: nothing", {0, 0, 100, 20}, HauiWindow_NoFrame, {}, 0},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.name);
        next_input();
        begin();
        haui_draw_look(state, &LOOK, c.rect, 7, c.flags);
        std::vector<HauiCommand*> list = list_order();
        EXPECT_EQ(types(list), c.types);
        if (list.size() == 2) {
            HauiRectCommand* outline = (HauiRectCommand*)list[1];
            EXPECT_EQ(outline->shapeFlags, 0x79u);
            EXPECT_EQ(outline->thickness, 2.0f);
            EXPECT_EQ(outline->colour.x, 1.0f);
            if (list[0]->type == HauiCommand_Rect) { EXPECT_EQ(((HauiRectCommand*)list[0])->radius, c.radius); }
            if (list[0]->type == HauiCommand_Circle) { EXPECT_EQ(((HauiCircleCommand*)list[0])->radius, c.radius); }
        }
        end();
    }
    HauiLook noOutline = LOOK;
    noOutline.outline.w = 0;
    next_input();
    begin();
    haui_draw_look(state, &noOutline, HauiRect{0, 0, 100, 20}, 7, 0);
    EXPECT_EQ(types(list_order()), (std::vector<u32>{HauiCommand_Rect}));
    end();
}

TEST_F(HauiTest, WindowWithoutStyleUsesTheDefault) {
    next_input();
    begin();
    haui_begin_root_window(state);
    ASSERT_TRUE(haui_begin_window(state, "Plain", 5, nullptr, HauiRect{-100, -50, 100, 50}));
    EXPECT_EQ(haui_current_style(state), &state->defaultStyle);
    haui_end_window(state);
    haui_end_window(state);
    end();
    // Frame, border, title bar, close button, title text and resize handle are all drawn.
    u32 rects = 0, icons = 0, texts = 0;
    for (HauiCommand* c : list_order()) {
        rects += c->type == HauiCommand_Rect;
        icons += c->type == HauiCommand_Icon;
        texts += c->type == HauiCommand_Text;
    }
    EXPECT_GE(rects, 4u);
    EXPECT_EQ(icons, 2u);  // close and resize
    EXPECT_EQ(texts, 1u);
}

}  // namespace
