// What the theme produces (sizes that follow the line height and the UI scale, state colours
// that step the intended way, the named styles' flag combinations), the window-style stack, the
// colour of a control part from its look and animation, and how a look is drawn.
#include "test_haui_fixture.h"

namespace {

// Every size the theme derives from the line height.
struct Metric {
    const char* name;
    f32 (*of)(const HauiState*);
};

#define METRIC(name, expr) {name, [](const HauiState* s) -> f32 { return expr; }}
const Metric METRICS[] = {
    METRIC("title height", s->baseStyle.titleHeight),
    METRIC("footer height", s->baseStyle.footerHeight),
    METRIC("scroll-bar width", s->baseStyle.scrollBarWidth),
    METRIC("scroll-bar gap", s->baseStyle.scrollBarGap),
    METRIC("minimum thumb", s->baseStyle.minimumThumbLength),
    METRIC("border width", s->baseStyle.borderWidth),
    METRIC("corner radius", s->baseStyle.windowRadius),
    METRIC("title text inset", s->baseStyle.titleTextInset),
    METRIC("padding left", s->baseStyle.padding[0]),
    METRIC("padding top", s->baseStyle.padding[1]),
    METRIC("padding right", s->baseStyle.padding[2]),
    METRIC("padding bottom", s->baseStyle.padding[3]),
    METRIC("item width", s->baseStyle.itemSize.x),
    METRIC("item height", s->baseStyle.itemSize.y),
    METRIC("spacing x", s->baseStyle.spacing.x),
    METRIC("spacing y", s->baseStyle.spacing.y),
    METRIC("scroll track radius", s->baseStyle.scrollTrack.radius),
    METRIC("scroll thumb radius", s->baseStyle.scrollThumb.radius),
    METRIC("root padding", s->rootStyle.padding[0]),
    METRIC("root item height", s->rootStyle.itemSize.y),
    METRIC("translucent item height", s->translucentPopupStyle.itemSize.y),
    METRIC("translucent spacing", s->translucentPopupStyle.spacing.x),
    METRIC("file dialog width", s->fileDialogSize.x),
    METRIC("file dialog height", s->fileDialogSize.y),
    METRIC("button padding", s->widgets.button.padding[0]),
    METRIC("button radius", s->widgets.button.face.radius),
    METRIC("button outline", s->widgets.button.face.thickness),
    METRIC("button caption inset", s->widgets.button.captionInset.x),
    METRIC("label outline radius", s->widgets.label.outlineRadius),
    METRIC("menu item padding", s->widgets.menuItem.padding[0]),
    METRIC("list entry caption inset", s->widgets.listEntry.captionInset.x),
    METRIC("file selection outline", s->widgets.fileSelection.button.face.thickness),
    METRIC("progress radius", s->widgets.progress.radius),
    METRIC("separator inset", s->widgets.separator.insets[0]),
};
#undef METRIC

// Relative luminance of a colour in linear light (the theme's colours are linear).
f32 luminance(V4 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }
// How far from grey a colour is (the accent is far, the greys are not).
f32 saturation(V4 c) { return haui_rgb_to_hsv(c).y; }

struct StyleTest : HauiTest {
    void theme(f32 lineHeight) {
        font.lineHeight = lineHeight;
        haui_build_theme(state);
    }
    // What the application does when the UI scale changes: the font's line height follows the
    // scale, and the GUI rescales its windows and rebuilds the theme.
    void change_ui_scale(f32 factor) {
        font.lineHeight *= factor;
        haui_rescale(state, factor);
    }
};

TEST_F(StyleTest, SizesAreProportionalToTheLineHeight) {
    // A metric that is a fixed multiple of the line height gives the same ratio at every size.
    theme(20);
    std::vector<f32> ratio;
    for (const Metric& m : METRICS) ratio.push_back(m.of(state) / 20.0f);
    for (f32 lineHeight : {12.0f, 16.0f, 31.0f, 64.0f}) {
        theme(lineHeight);
        for (size_t i = 0; i < std::size(METRICS); ++i)
            EXPECT_FLOAT_EQ(METRICS[i].of(state), ratio[i] * lineHeight) << METRICS[i].name << " at " << lineHeight;
    }
    // The root window has no title bar and no resize strip at any size.
    EXPECT_EQ(state->rootStyle.footerHeight, 0.0f);
    EXPECT_EQ(state->rootStyle.titleHeight, 0.0f);
    // Labels draw no outline unless asked to.
    EXPECT_EQ(state->widgets.label.outlineThickness, 0.0f);
}

TEST_F(StyleTest, SizesFitTogether) {
    theme(20);
    const f32 line = 20.0f;
    const HauiWindowStyle& base = state->baseStyle;
    // A line of text fits an item and the title bar.
    EXPECT_GT(base.itemSize.y, line);
    EXPECT_GT(base.titleHeight, line);
    EXPECT_GT(base.itemSize.x, base.itemSize.y);
    // Frames, gaps and rings are thin next to what they surround.
    for (f32 p : base.padding) {
        EXPECT_GT(p, base.borderWidth);
        EXPECT_LT(p, base.itemSize.y);
    }
    EXPECT_LT(base.spacing.y, base.itemSize.y);
    EXPECT_LT(base.scrollBarWidth, base.itemSize.y);
    EXPECT_LT(state->widgets.button.face.thickness, state->widgets.button.padding[0]);
    // Rounded corners stay corners: an item is not drawn as a circle.
    EXPECT_LE(2 * state->widgets.button.face.radius, base.itemSize.y);
    EXPECT_LE(2 * base.windowRadius, base.titleHeight);
    // The root window hugs the screen closer than other windows; the translucent popup packs
    // its items tighter than the popup it is made from.
    EXPECT_LT(state->rootStyle.padding[0], base.padding[0]);
    EXPECT_LT(state->translucentPopupStyle.itemSize.y, state->popupStyle.itemSize.y);
    EXPECT_LT(state->translucentPopupStyle.spacing.y, state->popupStyle.spacing.y);
    EXPECT_GE(state->translucentPopupStyle.itemSize.y, line);
    // The file dialog holds a list of many items.
    EXPECT_GT(state->fileDialogSize.y, 10 * base.itemSize.y);
    EXPECT_GT(state->fileDialogSize.x, 5 * base.itemSize.x);
}

TEST_F(StyleTest, ThinLinesAreWholePixelsAtLeastOne) {
    // The separator is as thick as the window border rounded up to a whole unit; the progress
    // ring is never thinner than a pixel, however small its scaled width.
    for (f32 lineHeight : {8.0f, 20.0f, 49.0f, 110.0f, 260.0f}) {
        SCOPED_TRACE(lineHeight);
        theme(lineHeight);
        f32 thickness = state->widgets.separator.thickness;
        EXPECT_EQ(thickness, std::ceil(state->baseStyle.borderWidth));
        EXPECT_GE(thickness, 1.0f);
        EXPECT_GE(state->widgets.progress.outlineThickness, 1.0f);
    }
}

TEST_F(StyleTest, ZeroLineHeightMakesEveryMetricOne) {
    theme(0);
    for (const Metric& m : METRICS) EXPECT_EQ(m.of(state), 1.0f) << m.name;
    EXPECT_EQ(state->rootStyle.footerHeight, 0.0f);  // a size of none, not a metric
}

TEST_F(StyleTest, ChangingTheUiScaleScalesSizesAndKeepsColours) {
    theme(16);
    std::vector<u8> copy((const u8*)state, (const u8*)state + sizeof(HauiState));
    const HauiState& small = *(const HauiState*)copy.data();
    change_ui_scale(2.0f);
    for (const Metric& m : METRICS) EXPECT_FLOAT_EQ(m.of(state), 2 * m.of(&small)) << m.name;
    change_ui_scale(0.75f);
    for (const Metric& m : METRICS) EXPECT_FLOAT_EQ(m.of(state), 1.5f * m.of(&small)) << m.name;

    const HauiWindowStyle& big = state->baseStyle;
    EXPECT_EQ(big.flags, small.baseStyle.flags);
    EXPECT_EQ(big.titleShapeFlags, small.baseStyle.titleShapeFlags);
    V4 HauiWindowStyle::*colours[] = {&HauiWindowStyle::titleColour,  &HauiWindowStyle::titleTextColour,
                                            &HauiWindowStyle::windowColour, &HauiWindowStyle::borderColour,
                                            &HauiWindowStyle::overlayColour, &HauiWindowStyle::textColour};
    for (auto c : colours) EXPECT_EQ(std::memcmp(&(big.*c), &(small.baseStyle.*c), sizeof(V4)), 0);
    EXPECT_EQ(std::memcmp(&big.scrollTrack.normal, &small.baseStyle.scrollTrack.normal, 3 * sizeof(V4)), 0);
    EXPECT_EQ(std::memcmp(&state->widgets.button.face.normal, &small.widgets.button.face.normal, 4 * sizeof(V4)), 0);
}

TEST_F(StyleTest, TextStandsOutAndTheAccentIsAColour) {
    theme(20);
    const HauiWindowStyle& base = state->baseStyle;
    // Light text on dark windows, faces and title bars.
    EXPECT_GT(luminance(base.textColour), luminance(base.windowColour) + 0.5f);
    EXPECT_GT(luminance(base.titleTextColour), luminance(base.titleColour) + 0.5f);
    EXPECT_GT(luminance(state->widgets.button.textColour), luminance(state->widgets.button.face.normal));
    EXPECT_GT(luminance(state->widgets.button.captionColour), luminance(state->widgets.button.face.normal));
    EXPECT_GT(luminance(state->widgets.label.textColour), luminance(base.windowColour));
    // A button and a progress bar's fill stand out from the window they sit on; the separator
    // shows on it.
    EXPECT_GT(luminance(state->widgets.button.face.normal), luminance(base.windowColour));
    EXPECT_GT(luminance(state->widgets.progress.fill), luminance(state->widgets.progress.background));
    EXPECT_GT(luminance(state->widgets.separator.colour), luminance(base.windowColour));
    // Everything but the translucent popup and the (absent) overlay is opaque.
    for (V4 c : {base.windowColour, base.textColour, base.titleColour, base.borderColour, state->rootStyle.windowColour})
        EXPECT_EQ(c.w, 1.0f);
    EXPECT_EQ(base.overlayColour.w, 0.0f);
    EXPECT_GT(state->translucentPopupStyle.windowColour.w, 0.0f);
    EXPECT_LT(state->translucentPopupStyle.windowColour.w, 1.0f);
    EXPECT_EQ(state->translucentPopupStyle.borderWidth, 0.0f);
    // The accent (window border, label outline, progress ring) is a strong colour, the text
    // and window colours are greys.
    EXPECT_GT(saturation(base.borderColour), 0.5f);
    EXPECT_EQ(std::memcmp(&state->widgets.label.outlineColour, &base.borderColour, sizeof(V4)), 0);
    EXPECT_EQ(std::memcmp(&state->widgets.progress.outline, &base.borderColour, sizeof(V4)), 0);
    EXPECT_EQ(saturation(base.textColour), 0.0f);
    EXPECT_EQ(saturation(base.windowColour), 0.0f);
    // Widgets write with the GUI's font; the file selection has a caption before a choice.
    EXPECT_EQ(state->widgets.button.font, state->font);
    EXPECT_EQ(state->widgets.label.font, state->font);
    EXPECT_TRUE(strings_equal(state->widgets.fileSelection.caption, STR("Select...")));
}

struct LookCaseOf {
    const char* name;
    const HauiLook* look;
};

TEST_F(StyleTest, ControlsLightUpWhenHotAndChangeAgainWhenActive) {
    theme(20);
    const LookCaseOf looks[] = {
        {"button face", &state->widgets.button.face},
        {"list entry", &state->widgets.listEntry.face},
        {"scroll-bar track", &state->baseStyle.scrollTrack},
        {"scroll-bar thumb", &state->baseStyle.scrollThumb},
        {"file selection", &state->widgets.fileSelection.button.face},
    };
    for (const LookCaseOf& c : looks) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(luminance(c.look->hot), luminance(c.look->normal));
        // Held, a face either lightens further or takes the accent's hue (a face whose caption
        // must stay readable on it is darkened into the accent instead of lightened).
        bool lighter = luminance(c.look->active) > luminance(c.look->hot);
        bool accent = saturation(c.look->active) > 0.5f &&
                      std::fabs(haui_rgb_to_hsv(c.look->active).x - haui_rgb_to_hsv(state->baseStyle.borderColour).x) < 0.05f;
        EXPECT_TRUE(lighter || accent) << "active " << luminance(c.look->active) << " hot " << luminance(c.look->hot);
    }
    // Seen through the control's state: hovering lightens the face, holding it changes it again,
    // and a disabled control stays darker than an enabled one at rest.
    const HauiLook* face = &state->widgets.button.face;
    const u32 id = 77;
    f32 rest = luminance(haui_look_colour(state, face, id, 0));
    state->hoverId = id;
    f32 hover = luminance(haui_look_colour(state, face, id, 0));
    f32 disabled = luminance(haui_look_colour(state, face, id, HauiOption_NoInteract));
    state->focusId = id;
    V4 heldColour = haui_look_colour(state, face, id, 0);
    f32 held = luminance(heldColour);
    EXPECT_LT(rest, hover);
    EXPECT_TRUE(hover < held || saturation(heldColour) > 0.5f) << "holding changes the face again";
    EXPECT_LT(disabled, rest);
    // Menu entries are flat grey at rest and take the accent's hue when hot or chosen.
    const HauiLook& menu = state->widgets.menuItem.face;
    EXPECT_EQ(saturation(menu.normal), 0.0f);
    EXPECT_GT(saturation(menu.hot), 0.5f);
    EXPECT_GT(saturation(menu.active), 0.5f);
    EXPECT_NEAR(haui_rgb_to_hsv(menu.hot).x, haui_rgb_to_hsv(state->baseStyle.borderColour).x, 0.05f);
    EXPECT_GT(luminance(menu.hot), luminance(menu.normal));
    EXPECT_EQ(menu.outline.w, 0.0f);  // no ring around menu entries
}

TEST_F(StyleTest, ShapesRoundTheIntendedCorners) {
    theme(20);
    const u32 bottom = HauiShape_BottomLeft | HauiShape_BottomRight;
    // The title bar rounds only its top corners; the body below it meets it square.
    EXPECT_EQ(state->baseStyle.titleShapeFlags, (u32)(HauiShape_TopLeft | HauiShape_TopRight));
    EXPECT_EQ(state->baseStyle.titleShapeFlags & bottom, 0u);
    const struct {
        const char* name;
        u32 flags;
    } plain[] = {
        {"window", state->baseStyle.windowShapeFlags},
        {"scroll-bar track", state->baseStyle.scrollTrack.shapeFlags},
        {"scroll-bar thumb", state->baseStyle.scrollThumb.shapeFlags},
        {"button face", state->widgets.button.face.shapeFlags},
        {"label outline", state->widgets.label.outlineShapeFlags},
        {"progress bar", state->widgets.progress.shapeFlags},
    };
    for (const auto& c : plain) EXPECT_EQ(c.flags, (u32)HauiShape_AllCorners) << c.name;
    // The file dialog stands out as a raised panel.
    EXPECT_EQ(state->fileDialogStyle.windowShapeFlags, (u32)(HauiShape_Raised | HauiShape_AllCorners));
}

struct FlagCase {
    const char* name;
    HauiWindowStyle HauiState::*style;
    u32 flags;
};

TEST_F(StyleTest, NamedStylesCombineTheirFlags) {
    const u32 popup = HauiWindow_NoResize | HauiWindow_NoScroll | HauiWindow_NoTitle | HauiWindow_AutoWidth |
                      HauiWindow_AutoHeight | HauiWindow_Popup | HauiWindow_Closed;
    const FlagCase cases[] = {
        {"root", &HauiState::rootStyle,
         HauiWindow_NoResize | HauiWindow_NoScroll | HauiWindow_NoClose | HauiWindow_NoTitle | HauiWindow_FixedRect},
        {"default", &HauiState::defaultStyle, 0},
        {"popup", &HauiState::popupStyle, popup},
        {"drop-down", &HauiState::dropDownStyle, popup & ~(u32)HauiWindow_Popup},
        {"panel", &HauiState::panelStyle, HauiWindow_NoResize | HauiWindow_NoTitle},
        {"translucent popup", &HauiState::translucentPopupStyle, popup},
        {"file dialog", &HauiState::fileDialogStyle, HauiWindow_Popup | HauiWindow_Closed},
    };
    theme(20);
    for (const FlagCase& c : cases) EXPECT_EQ((state->*c.style).flags, c.flags) << c.name;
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
