// haui layout: rows and columns, the size rules, wrap, limits, the spacing correction when a
// style is popped, scroll bars and the wheel, the layout debug view.
#include "test_haui_fixture.h"

namespace {

// A 200 x 100 body at the origin, item size 50 x 10 and spacing 4 in both directions.
struct LayoutTest : HauiTest {
    HauiWindowStyle style = {};
    void SetUp() override {
        HauiTest::SetUp();
        style = state->defaultStyle;
        style.itemSize = V2{50, 10};
        style.spacing = V2{4, 4};
        next_input();
        begin();
        haui_push_window_style(state, &style);
        haui_push_layout(state, HauiRect{0, 0, 200, 100});
    }
    void TearDown() override {
        haui_pop_layout(state);
        haui_pop_window_style(state);
        end();
        HauiTest::TearDown();
    }
    std::vector<HauiRect> items(int n, V2 minimum = {0, 0}, V2 maximum = {1e30f, 1e30f}) {
        std::vector<HauiRect> out;
        for (int i = 0; i < n; ++i) out.push_back(haui_layout_next_bounded(state, minimum, maximum));
        return out;
    }
};

struct RowCase {
    const char* name;
    u32 count;
    std::vector<f32> widths;
    f32 height;
    u32 flags;
    int itemCount;
    std::vector<HauiRect> expected;
};

TEST_F(LayoutTest, RowsAndSizeRules) {
    const RowCase cases[] = {
        {"no columns: default size, one line", 0, {}, 0, 0, 3, {{0, 0, 50, 10}, {54, 0, 104, 10}, {108, 0, 158, 10}}},
        {"absolute, absolute, fill; then a new row",
         3,
         {30, 40, -1},
         20,
         0,
         4,
         {{0, 0, 30, 20}, {34, 0, 74, 20}, {78, 0, 200, 20}, {0, 24, 30, 44}}},
        {"equal thirds", 3, {}, 0, HauiRow_Equal, 3, {{0, 0, 64, 10}, {68, 0, 132, 10}, {136, 0, 200, 10}}},
        {"relative half and fill", 2, {0.5f, -1}, 0, HauiRow_Relative, 2, {{0, 0, 98, 10}, {102, 0, 200, 10}}},
        {"relative with an absolute width above 1", 2, {120, -1}, 0, HauiRow_Relative, 2,
         {{0, 0, 120, 10}, {124, 0, 200, 10}}},
        {"fill leaves a margin for -5", 1, {-5}, 0, 0, 1, {{0, 0, 196, 10}}},
        {"height -1 fills the body", 1, {-1}, -1, 0, 1, {{0, 0, 200, 100}}},
        {"wrap starts a new row when the item does not fit", 0, {}, 30, HauiRow_Wrap, 4,
         {{0, 0, 50, 30}, {54, 0, 104, 30}, {108, 0, 158, 30}, {0, 34, 50, 64}}},
        {"without wrap an item overflows the body", 0, {}, 30, 0, 4,
         {{0, 0, 50, 30}, {54, 0, 104, 30}, {108, 0, 158, 30}, {162, 0, 212, 30}}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        haui_pop_layout(state);
        haui_push_layout(state, HauiRect{0, 0, 200, 100});
        haui_layout_row(state, c.count, c.widths.empty() ? nullptr : c.widths.data(), c.height, c.flags);
        std::vector<HauiRect> got = items(c.itemCount);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_rect(got[i], c.expected[i])) << i << ": " << got[i];
        EXPECT_TRUE(same_rect(state->lastItemRect, c.expected.back()));
    }
}

TEST_F(LayoutTest, EqualColumnsBecomeRelativeWithAFillingLastColumn) {
    haui_layout_row(state, 3, nullptr, 0, HauiRow_Equal);
    HauiLayout* l = haui_current_layout(state);
    EXPECT_FLOAT_EQ(l->widths[0], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(l->widths[1], 1.0f / 3.0f);
    EXPECT_EQ(l->widths[2], -1.0f);
    EXPECT_EQ(l->rowFlags, (u32)HauiRow_Relative);
}

TEST_F(LayoutTest, MinimumAndMaximumClampTheItem) {
    haui_layout_row(state, 1, nullptr, 0, 0);  // width 0: the default 50
    std::vector<HauiRect> got = items(1, V2{80, 0}, V2{1e30f, 6});
    EXPECT_TRUE(same_rect(got[0], (HauiRect{0, 0, 80, 6}))) << got[0];
}

TEST_F(LayoutTest, ContentExtentAndNextRow) {
    f32 w[2] = {30, 60};
    haui_layout_row(state, 2, w, 12, 0);
    items(2);
    HauiLayout* l = haui_current_layout(state);
    EXPECT_EQ(l->max.x, 94.0f);
    EXPECT_EQ(l->max.y, 12.0f);
    EXPECT_EQ(l->nextRowY, 16.0f);
    EXPECT_EQ(l->position.x, 98.0f);
}

TEST_F(LayoutTest, LimitsAreLoggedAndNothingIsWrittenPastThem) {
    std::vector<f32> widths(20, 5.0f);
    haui_layout_row(state, 17, widths.data(), 0, 0);
    EXPECT_EQ(haui_current_layout(state)->columnCount, 16u);
    EXPECT_NE(log().find("Assertion 'columnCount <= HAUI_MAX_ROW_COLUMNS' failed, 17 <= 16."), std::string::npos);

    for (u32 i = state->layoutStackIndex; i < HAUI_MAX_LAYOUT_STACK; ++i) haui_push_layout(state, HauiRect{0, 0, 1, 1});
    EXPECT_EQ(log(), "");
    haui_push_layout(state, HauiRect{0, 0, 1, 1});
    EXPECT_EQ(state->layoutStackIndex, (u32)HAUI_MAX_LAYOUT_STACK);
    EXPECT_NE(log().find("Assertion 'state->layoutStackIndex < HAUI_MAX_LAYOUT_STACK' failed, 16 < 16."),
              std::string::npos);
    while (state->layoutStackIndex > 1) haui_pop_layout(state);

    for (u32 i = state->windowStyleStackIndex; i < HAUI_MAX_CONTAINER_STACK; ++i) haui_push_window_style(state, &style);
    haui_push_window_style(state, &style);
    EXPECT_NE(log().find("Assertion 'state->windowStyleStackIndex < HAUI_MAX_CONTAINER_STACK' failed, 32 < 32."),
              std::string::npos);
    while (state->windowStyleStackIndex > 1) haui_pop_window_style(state);
}

TEST_F(LayoutTest, PoppingAStyleCorrectsTheSpacing) {
    HauiWindowStyle inner = style;
    inner.spacing = V2{1, 2};
    haui_layout_row(state, 0, nullptr, 0, 0);
    haui_push_window_style(state, &inner);
    HauiRect a = haui_layout_next(state);
    HauiLayout* l = haui_current_layout(state);
    EXPECT_EQ(l->position.x, a.x1 + 1);
    EXPECT_EQ(l->nextRowY, a.y1 + 2);
    haui_pop_window_style(state);
    // The gap after the last item is the outer style's again.
    EXPECT_EQ(l->position.x, a.x1 + 4);
    EXPECT_EQ(l->nextRowY, a.y1 + 4);
    HauiRect b = haui_layout_next(state);
    EXPECT_EQ(b.x0, a.x1 + 4);
    // Pushing changes nothing; popping the last style changes nothing either.
    f32 x = l->position.x;
    haui_push_window_style(state, &inner);
    EXPECT_EQ(l->position.x, x);
}

TEST_F(LayoutTest, DebugViewOutlinesEveryItem) {
    state->layoutDebug = 1;
    u64 before = state->commandListIndex;
    HauiRect r = haui_layout_next(state);
    ASSERT_EQ(state->commandListIndex, before + HAUI_RECT_COMMAND_SIZE);
    HauiRectCommand* c = (HauiRectCommand*)(state->commandList + before);
    EXPECT_EQ(c->header.type, (u32)HauiCommand_Rect);
    EXPECT_EQ(c->shapeFlags, 0x79u);
    EXPECT_EQ(c->radius, 0.0f);
    EXPECT_EQ(c->thickness, 1.0f);
    EXPECT_EQ(c->colour.x, 1.0f);
    EXPECT_EQ(c->colour.y, 0.125f);
    EXPECT_EQ(c->colour.z, 0.125f);
    EXPECT_EQ(c->colour.w, 1.0f);
    EXPECT_TRUE(same_rect(c->rect, r));
    state->layoutDebug = 0;
}

// ---------------------------------------------------------------- scroll bars

struct ScrollTest : HauiTest {
    HauiWindowStyle style = {};
    HauiContainer container = {};
    void SetUp() override {
        HauiTest::SetUp();
        style = state->defaultStyle;
        for (f32& p : style.padding) p = 0;
        style.scrollBarWidth = 6;
        style.scrollBarGap = 2;
        style.minimumThumbLength = 5;
    }
    // Sets up the body 0..100 x 0..100 and returns it.
    HauiRect body() {
        next_input();
        begin();
        haui_setup_body(state, &container, HauiRect{0, 0, 100, 100}, &style);
        HauiRect b = container.body;
        haui_end_body(state, &container);
        end();
        return b;
    }
};

struct ScrollCase {
    const char* name;
    V2 content;
    u32 flags;
    HauiRect body;
};

TEST_F(ScrollTest, BarsAppearFromARangeOfOne) {
    const ScrollCase cases[] = {
        {"content fits", {50, 50}, 0, {0, 0, 100, 100}},
        {"range 0.5 shows nothing", {100.5f, 100.5f}, 0, {0, 0, 100, 100}},
        {"range 1.0 on y", {50, 101}, HauiContainer_ScrollY, {0, 0, 92, 100}},
        {"range 1.0 on x", {101, 50}, HauiContainer_ScrollX, {0, 0, 100, 92}},
        {"both", {300, 300}, HauiContainer_ScrollX | HauiContainer_ScrollY, {0, 0, 92, 92}},
    };
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        container = HauiContainer{};
        container.scroll = V2{0.75f, 0.75f};
        container.contentSize = c.content;
        HauiRect b = body();
        EXPECT_EQ(container.flags & (HauiContainer_ScrollX | HauiContainer_ScrollY), c.flags);
        EXPECT_TRUE(same_rect(b, c.body)) << b;
        if (!(c.flags & HauiContainer_ScrollY)) { EXPECT_EQ(container.scroll.y, 0.0f); }
        if (!(c.flags & HauiContainer_ScrollX)) { EXPECT_EQ(container.scroll.x, 0.0f); }
    }
}

TEST_F(ScrollTest, NoScrollStyleSkipsBars) {
    style.flags |= HauiWindow_NoScroll;
    container.contentSize = V2{500, 500};
    body();
    EXPECT_EQ(container.flags, 0u);
}

TEST_F(ScrollTest, ScrollIsClampedToTheRangeAndOffsetsTheLayout) {
    container.contentSize = V2{50, 300};
    container.scroll = V2{0, 1000};
    next_input();
    begin();
    haui_setup_body(state, &container, HauiRect{0, 0, 100, 100}, &style);
    EXPECT_EQ(container.scroll.y, 200.0f);
    HauiRect item = haui_layout_next(state);
    EXPECT_EQ(item.y0, -200.0f);
    haui_end_body(state, &container);
    end();
    // The track and the thumb are drawn.
    u32 rects = 0;
    for (HauiCommand* c : list_order()) rects += c->type == HauiCommand_Rect;
    EXPECT_EQ(rects, 2u);
}

// A real window with long content: the wheel scrolls it by one line per step.
TEST_F(HauiTest, WheelScrollsTheWindowUnderThePointer) {
    mouse = V2{0, 0};
    auto frame = [&]() {
        begin();
        haui_begin_root_window(state);
        if (haui_begin_window(state, "List", 4, nullptr, HauiRect{-100, -70, 100, 70})) {
            f32 fill = -1;
            haui_layout_row(state, 1, &fill, 0, 0);
            for (int i = 0; i < 20; ++i) haui_layout_next(state);
            haui_end_window(state);
        }
        haui_end_window(state);
        end();
    };
    for (int i = 0; i < 3; ++i) {
        next_input();
        frame();
    }
    HauiContainer* list = nullptr;
    for (HauiContainer& c : state->containers)
        if (c.flags & HauiContainer_ScrollY) list = &c;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->scroll.y, 0.0f);
    next_input();
    input.wheel = -2;
    frame();
    EXPECT_EQ(list->scroll.y, 40.0f);  // two lines of 20 pixels
    // Shift turns the wheel sideways.
    next_input();
    input.wheel = 1;
    input.modifiers = AppModifier_LeftShift;
    frame();
    EXPECT_EQ(list->scroll.y, 40.0f);
    EXPECT_EQ(list->scroll.x, 20.0f);
    input.modifiers = 0;
    next_input();
    frame();
    EXPECT_EQ(list->scroll.x, 0.0f);  // no horizontal range: reset by the body set-up
    EXPECT_EQ(log(), "");
}

// Windows of 20 lines (20 pixels each) with narrow scroll bars: the press, the drag and the
// wheel, on the bars the windows really draw.
struct ScrollWindowsTest : HauiTest {
    HauiWindowStyle style = {};
    void SetUp() override {
        HauiTest::SetUp();
        style = state->defaultStyle;
        style.scrollBarWidth = 6;
        style.scrollBarGap = 2;
        style.minimumThumbLength = 5;
    }
    // One frame with the windows at these rectangles; returns their containers.
    std::vector<HauiContainer*> frame(const std::vector<HauiRect>& rects, u32 ms = 16) {
        std::vector<HauiContainer*> out;
        begin(ms);
        haui_begin_root_window(state);
        for (size_t i = 0; i < rects.size(); ++i) {
            std::string name = "List " + std::to_string(i);
            if (haui_begin_window(state, name.c_str(), name.size(), &style, rects[i])) {
                out.push_back(haui_current_container(state));
                f32 fill = -1;
                haui_layout_row(state, 1, &fill, 0, 0);
                for (int line = 0; line < 20; ++line) haui_layout_next(state);
                haui_end_window(state);
            }
        }
        haui_end_window(state);
        end();
        return out;
    }
    // The drawn rectangle of the given extent on the track's x range, if any.
    const HauiRectCommand* drawn_thumb(f32 x0, f32 x1, f32 length) {
        for (HauiCommand* c : list_order()) {
            if (c->type != HauiCommand_Rect) continue;
            const HauiRectCommand* r = (const HauiRectCommand*)c;
            if (fabsf(r->rect.x0 - x0) < 0.01f && fabsf(r->rect.x1 - x1) < 0.01f &&
                fabsf(r->rect.y1 - r->rect.y0 - length) < 0.01f)
                return r;
        }
        return nullptr;
    }
};

TEST_F(ScrollWindowsTest, PressAndDragPlaceTheThumbUnderThePointer) {
    const std::vector<HauiRect> rects = {{-100, -70, 100, 70}};
    mouse = V2{-250, 0};
    for (int i = 0; i < 3; ++i) {
        next_input();
        frame(rects);
    }
    HauiContainer* c = frame(rects)[0];
    ASSERT_TRUE(c->flags & HauiContainer_ScrollY);
    // The bar beside the body, its track inset by 0.01 of the line height, and the thumb:
    // visible extent x track length / content extent.
    f32 visible = c->body.y1 - c->body.y0, content = c->contentSize.y, range = content - visible;
    ASSERT_GT(range, visible);
    f32 trackX0 = c->body.x1 + 2 + 0.2f, trackX1 = c->body.x1 + 2 + 6 - 0.2f;
    f32 trackStart = c->body.y0 + 0.2f, trackLength = visible - 0.4f;
    f32 thumb = visible * trackLength / content;
    ASSERT_GT(thumb, 5.0f);
    auto pointer_for = [&](f32 fraction) { return trackStart + thumb / 2 + fraction * visible; };

    // A press on the bar puts the thumb's middle under the pointer: scroll = content x
    // (pointer - track start - thumb / 2) / visible extent.
    mouse = V2{(trackX0 + trackX1) / 2, pointer_for(0.25f)};
    next_input();
    frame(rects);
    EXPECT_EQ(c->scroll.y, 0.0f);
    next_input();
    press();
    frame(rects);
    EXPECT_NEAR(c->scroll.y, content * 0.25f, 0.01f);
    const HauiRectCommand* drawn = drawn_thumb(trackX0, trackX1, thumb);
    ASSERT_NE(drawn, nullptr);
    EXPECT_NEAR(drawn->rect.y0, trackStart + (trackLength - thumb) * c->scroll.y / range, 0.01f);

    // Held, the bar keeps the focus and follows the pointer anywhere, clamped to the range.
    struct Step {
        V2 at;
        f32 expected;
    } drag[] = {
        {{-60, pointer_for(0.4f)}, content * 0.4f},
        {{150, 500}, range},
        {{0, -500}, 0.0f},
        {{-60, pointer_for(0.1f)}, content * 0.1f},
    };
    for (const Step& step : drag) {
        mouse = step.at;
        next_input();
        frame(rects);
        EXPECT_NEAR(c->scroll.y, step.expected, 0.01f) << step.at.x << "," << step.at.y;
        drawn = drawn_thumb(trackX0, trackX1, thumb);
        ASSERT_NE(drawn, nullptr);
        EXPECT_NEAR(drawn->rect.y0, trackStart + (trackLength - thumb) * step.expected / range, 0.01f);
    }
    // Released, moving over the bar changes nothing.
    next_input();
    release();
    frame(rects);
    mouse = V2{(trackX0 + trackX1) / 2, pointer_for(0.5f)};
    next_input();
    frame(rects);
    EXPECT_NEAR(c->scroll.y, content * 0.1f, 0.01f);
    EXPECT_EQ(log(), "");
}

TEST_F(ScrollWindowsTest, WheelStaysWithTheLastScrolledWindowFor400Milliseconds) {
    const std::vector<HauiRect> rects = {{-290, -70, -10, 70}, {10, -70, 290, 70}};
    V2 overA = {-150, 0}, overB = {150, 0};
    mouse = overA;
    for (int i = 0; i < 3; ++i) {
        next_input();
        frame(rects);
    }
    std::vector<HauiContainer*> c = frame(rects);
    ASSERT_EQ(c.size(), 2u);
    ASSERT_TRUE((c[0]->flags & HauiContainer_ScrollY) && (c[1]->flags & HauiContainer_ScrollY));

    next_input();
    input.wheel = -1;
    frame(rects);
    EXPECT_EQ(c[0]->scroll.y, 20.0f);
    // The pointer moves to the other window and the wheel turns on: within 400 ms of the
    // last scroll it moves nothing, neither window.
    mouse = overB;
    for (u32 ms : {100u, 100u, 100u}) {
        next_input();
        input.wheel = -1;
        frame(rects, ms);
        EXPECT_EQ(c[1]->scroll.y, 0.0f) << "locked to the first window";
        EXPECT_EQ(c[0]->scroll.y, 20.0f);
    }
    // The first window itself keeps taking the wheel meanwhile, which renews the lock. (A
    // window under a pointer that just arrived is the hover root from the next frame on.)
    mouse = overA;
    next_input();
    frame(rects);
    next_input();
    input.wheel = -1;
    frame(rects);
    EXPECT_EQ(c[0]->scroll.y, 40.0f);
    mouse = overB;
    next_input();
    frame(rects);
    next_input();
    input.wheel = -1;
    frame(rects, 300);
    EXPECT_EQ(c[1]->scroll.y, 0.0f) << "316 ms after the renewed scroll";
    // Past 400 ms the other window takes it.
    next_input();
    frame(rects, 100);
    next_input();
    input.wheel = -1;
    frame(rects);
    EXPECT_EQ(c[1]->scroll.y, 20.0f);
    EXPECT_EQ(c[0]->scroll.y, 40.0f);
    EXPECT_EQ(log(), "");
}

}  // namespace

namespace {

// A panel is one item of the enclosing layout, scrolls on its own and stays in its root's run.
TEST_F(HauiTest, PanelScrollsInsideTheEnclosingWindow) {
    mouse = V2{0, 0};
    HauiContainer* panel = nullptr;
    auto frame = [&]() {
        begin();
        haui_begin_root_window(state);
        f32 fill = -1;
        haui_layout_row(state, 1, &fill, -1, 0);
        haui_begin_panel(state, "!file-panel", 11, &state->panelStyle);
        panel = haui_current_container(state);
        haui_layout_row(state, 1, &fill, 0, 0);
        for (int i = 0; i < 30; ++i) haui_layout_next(state);
        haui_end_panel(state);
        haui_end_window(state);
        end();
    };
    for (int i = 0; i < 3; ++i) {
        next_input();
        frame();
    }
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->head, nullptr);  // not a root: no run of its own
    EXPECT_EQ(state->rootListIndex, 1u);
    EXPECT_TRUE(panel->flags & HauiContainer_ScrollY);
    // The panel fills the root window's body.
    HauiRect body = state->rootWindow->body;
    EXPECT_TRUE(same_rect(panel->rect, body)) << panel->rect << " " << body;
    next_input();
    input.wheel = -1;
    frame();
    EXPECT_EQ(panel->scroll.y, 20.0f);
    EXPECT_EQ(log(), "");
}

}  // namespace
