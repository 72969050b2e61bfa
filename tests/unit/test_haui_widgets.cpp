// haui widgets: button results (disabled, single and double clicks), menu items with check
// marks and right-hand texts, labels and formatted labels, the separator, icons and the
// progress bar, checked on the command list the widgets write.
#include "platforms/src/haui_widgets.h"
#include "test_haui_fixture.h"

namespace {

// The helpers below read back what the last frame wrote. Each test calls frame() once per frame it
// needs, and changes the pointer, buttons or keys between calls.
struct WidgetTest : HauiTest {
    // One frame inside the root window; the commands stay readable until the next frame.
    template <typename F>
    void frame(F&& draw, u32 ms = 16) {
        // ms is the frame's duration. The double-click tests pass it to set the time between
        // presses, and pass 0 for a follow-up frame so that frame adds nothing to the gap.
        begin(ms);
        // An ASSERT in a helper returns only from the helper: draw, end and next_input are then
        // skipped, and the test goes on to fail its own checks.
        ASSERT_TRUE(haui_begin_root_window(state));
        draw();
        // Closes the root window before end() closes the frame. Widgets drawn in draw() therefore
        // sit in the root window's layout.
        haui_end_window(state);
        end();
        // Called after end() rather than before begin(), so anything the test sets between two
        // frame() calls (mouse, press, tap, held state) is what the next frame sees.
        next_input();
    }

    // Keeps drawing order and casts by the type tag. The caller must pass the command struct that
    // matches the type it asks for.
    template <typename T>
    std::vector<T*> commands_of(u32 type) {
        std::vector<T*> out;
        for (HauiCommand* c : list_order())
            if (c->type == type) out.push_back((T*)c);
        return out;
    }
    // Each string is built from the byte pointer and the stored length, so no terminator is
    // needed. Lines split by a widget come back as separate entries.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (HauiTextCommand* t : commands_of<HauiTextCommand>(HauiCommand_Text))
            out.push_back(std::string((const char*)haui_text_bytes(t), t->length));
        return out;
    }
    // Returns the first text command whose bytes match exactly, or nullptr. Callers ASSERT_NE
    // before dereferencing.
    HauiTextCommand* text_command(const std::string& text) {
        for (HauiTextCommand* t : commands_of<HauiTextCommand>(HauiCommand_Text))
            if (std::string((const char*)haui_text_bytes(t), t->length) == text) return t;
        return nullptr;
    }
};

// Exact comparison of all four channels, alpha included. The expected colours come straight from
// the theme, so no tolerance is used.
bool same_colour(V4 a, V4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// ---------------------------------------------------------------- buttons

TEST_F(WidgetTest, DisabledButtonIsDrawnDimmedButNeverClicks) {
    // 99 is no button result: if the button were never called, the check below would fail instead
    // of passing on a leftover value.
    u32 result = 99;
    // The first frame only lays the button out so its rectangle is known. Its third argument is 1,
    // where the enabled buttons in later tests pass 0.
    frame([&] { haui_button(state, STR("Open"), 1, nullptr); });  // find where it lies
    HauiRect where = state->lastItemRect;
    mouse = V2{(where.x0 + where.x1) / 2, (where.y0 + where.y1) / 2};
    frame([&] {});  // the pointer arrives
    press();
    // The press arrives in the frame after the pointer moved over the button, so hover was already
    // possible before the press.
    frame([&] { result = haui_button(state, STR("Open"), 1, nullptr); });
    EXPECT_EQ(result, (u32)HauiButton_None);
    // The press neither clicks nor takes focus.
    EXPECT_EQ(state->focusId, 0u);

    // The face is there, in the muted shade of the normal colour; the caption is drawn too.
    auto rects = commands_of<HauiRectCommand>(HauiCommand_Rect);
    bool mutedFace = false;
    // The face is found by matching the button's own rectangle, so the root window's rectangle
    // cannot match it.
    V4 muted = haui_muted_colour(state->widgets.button.face.normal);
    for (HauiRectCommand* r : rects) mutedFace |= same_rect(r->rect, where) && same_colour(r->colour, muted);
    EXPECT_TRUE(mutedFace);
    EXPECT_NE(text_command("Open"), nullptr);
}

// Each follow-up frame lasts 0 ms, so the time between two presses equals the next step's
// msBefore. Traced: 200 is within 400 and gives a double click, 401 is past it and gives a single
// click, and 100 gives a double click again.
TEST_F(WidgetTest, PressesWithinTheDoubleClickWindowReturnTwoThenTen) {
    frame([&] { haui_button(state, STR("Yes"), 0, nullptr); });
    HauiRect where = state->lastItemRect;
    mouse = V2{where.x0 + 5, where.y0 + 5};
    frame([&] { haui_button(state, STR("Yes"), 0, nullptr); });

    struct Step {
        u32 msBefore;  // frame time of the frame in which the press happens
        u32 expected;
    };
    // 2, then 10 within 400 ms; after a pause of 401 ms the next press is a single click again.
    const Step steps[] = {{16, HauiButton_Clicked}, {200, HauiButton_DoubleClicked}, {401, HauiButton_Clicked},
                          {100, HauiButton_DoubleClicked}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.msBefore);
        u32 result = 99;
        press();
        // The press is set before the frame, so the frame whose duration is msBefore is the one
        // that sees it.
        frame([&] { result = haui_button(state, STR("Yes"), 0, nullptr); }, s.msBefore);
        EXPECT_EQ(result, s.expected);
        // Released before a 0 ms frame. This keeps the gap to the next press unchanged and shows
        // no second result appears on release.
        release();
        u32 after = 99;
        frame([&] { after = haui_button(state, STR("Yes"), 0, nullptr); }, 0);
        EXPECT_EQ(after, 0u);  // the click is reported once, in the frame of the press
    }
}

TEST_F(WidgetTest, ClicksWithinOneFrameClickOnceAndMakeDoubleClicksAsBefore) {
    frame([&] { haui_button(state, STR("Yes"), 0, nullptr); });
    HauiRect where = state->lastItemRect;
    mouse = V2{where.x0 + 5, where.y0 + 5};
    frame([&] { haui_button(state, STR("Yes"), 0, nullptr); });

    struct Step {
        u32 msBefore;
        u32 expected;
    };
    const Step steps[] = {{16, HauiButton_Clicked}, {200, HauiButton_DoubleClicked}, {401, HauiButton_Clicked}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.msBefore);
        u32 result = 99;
        // tap() delivers press and release to one frame. The button must still report its click
        // and its double clicks by the same 400 ms rule.
        tap();
        frame([&] { result = haui_button(state, STR("Yes"), 0, nullptr); }, s.msBefore);
        EXPECT_EQ(result, s.expected);
        // The release in the same frame leaves no hold behind, so focus is back at 0 right after
        // the click.
        EXPECT_EQ(state->focusId, 0u);
        u32 after = 99;
        frame([&] { after = haui_button(state, STR("Yes"), 0, nullptr); }, 0);
        EXPECT_EQ(after, 0u);
    }
}

TEST_F(WidgetTest, MenuItemTappedWithinOneFrameIsChosen) {
    // A copy of the theme's menu-item style is passed explicitly, rather than nullptr as in the
    // other menu tests.
    HauiButtonStyle style = state->widgets.menuItem;
    frame([&] { haui_menu_item(state, STR("Quit"), 0, 0, STR("Ctrl+Q"), &style); });
    HauiRect where = state->lastItemRect;
    mouse = V2{where.x0 + 3, where.y0 + 3};
    frame([&] { haui_menu_item(state, STR("Quit"), 0, 0, STR("Ctrl+Q"), &style); });
    u32 result = 0;
    tap();
    frame([&] { result = haui_menu_item(state, STR("Quit"), 0, 0, STR("Ctrl+Q"), &style); });
    EXPECT_TRUE(result & HauiResult_Activated);
}

TEST_F(WidgetTest, TabMovesToAButtonWithoutPressingItAndReturnPressesIt) {
    HauiButtonStyle style = state->widgets.button;
    // Set on a copy so the theme's own button style is left unchanged for other tests.
    style.flags |= HauiOption_KeyboardFocus;
    u32 yes = 99, no = 99;
    auto draw = [&] {
        yes = haui_button(state, STR("Yes"), 0, &style);
        no = haui_button(state, STR("No"), 0, &style);
    };
    frame(draw);
    frame(draw);
    struct Step {
        u32 key;
        u32 yes, no;
    };
    // Tab only moves focus and returns nothing. Return and Space then press whichever button holds
    // focus, and the second Tab moves focus from "Yes" to "No".
    const Step steps[] = {{Key_Tab, HauiButton_None, HauiButton_None},     // to "Yes"
                          {Key_Return, HauiButton_Clicked, HauiButton_None},
                          {Key_Tab, HauiButton_None, HauiButton_None},     // to "No"
                          {Key_Space, HauiButton_None, HauiButton_Clicked}};
    for (const Step& s : steps) {
        tap_key(s.key);
        frame(draw);
        EXPECT_EQ(yes, s.yes) << s.key;
        EXPECT_EQ(no, s.no) << s.key;
        // A frame with no key must report nothing for either button. Both results are unsigned, so
        // the sum is 0 only when both are 0.
        frame(draw);
        EXPECT_EQ(yes + no, 0u) << "once";
    }
}

TEST_F(WidgetTest, FocusedButtonFlipsItsBevelAndMovesItsCaptionWhileHeld) {
    HauiButtonStyle style = state->widgets.button;
    style.face.shapeFlags = HauiShape_Raised | HauiShape_AllCorners;
    // The held caption is expected 1 to the right and 2 lower than the idle one.
    style.pressedOffset = V2{1, 2};
    // Clearing the flags keeps the caption position independent of centring, so only the pressed
    // offset moves it.
    style.flags = 0;  // caption at the left edge
    frame([&] { haui_button(state, STR("Go"), 0, &style); });
    HauiTextCommand* idle = text_command("Go");
    ASSERT_NE(idle, nullptr);
    V2 idlePosition = idle->position;
    HauiRect where = state->lastItemRect;
    mouse = V2{where.x0 + 3, where.y0 + 3};
    frame([&] { haui_button(state, STR("Go"), 0, &style); });
    press();
    frame([&] { haui_button(state, STR("Go"), 0, &style); });
    // Written after next_input, so the fourth frame sees the left button still down rather than a
    // new press.
    input.buttons[MouseButton_Left] = ButtonState{1, 0, 0, 0};  // still held
    frame([&] { haui_button(state, STR("Go"), 0, &style); });

    auto rects = commands_of<HauiRectCommand>(HauiCommand_Rect);
    bool sunkenFace = false;
    for (HauiRectCommand* r : rects) sunkenFace |= same_rect(r->rect, where) && (r->shapeFlags & 0x6) == HauiShape_Sunken;
    EXPECT_TRUE(sunkenFace);
    HauiTextCommand* held = text_command("Go");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->position.x, idlePosition.x + 1);
    EXPECT_EQ(held->position.y, idlePosition.y + 2);
}

TEST_F(WidgetTest, AutoSizedButtonIsAsLargeAsItsCaption) {
    HauiButtonStyle style = state->widgets.button;
    style.flags = HauiWindow_AutoWidth | HauiWindow_AutoHeight;
    for (f32& p : style.padding) p = 2;
    style.captionInset = V2{3, 1};
    // With 0 the caption is not capped: "Quit" measures its full 40 pixels.
    style.maxExtent = 0;
    frame([&] { haui_button(state, STR("Quit"), 0, &style); });
    HauiRect r = state->lastItemRect;
    EXPECT_EQ(r.x1 - r.x0, 4 + 6 + 40.0f);  // paddings, insets on both sides, 4 x 10 pixels
    // Heights: top and bottom padding 2 + 2, caption inset 1 above and below, and one line of 20.
    EXPECT_EQ(r.y1 - r.y0, 4 + 2 + 20.0f);
    style.maxExtent = 25;  // the caption measure is capped
    frame([&] { haui_button(state, STR("Quit"), 0, &style); });
    r = state->lastItemRect;
    // The cap of 25 replaces the caption's 40 in the width sum, and paddings and insets are
    // unchanged.
    EXPECT_EQ(r.x1 - r.x0, 4 + 6 + 25.0f);
}

// ---------------------------------------------------------------- menu items

TEST_F(WidgetTest, CheckedMenuItemShowsTheCheckAndMovesItsCaptionByTheItemHeight) {
    HauiRect plainRect{}, checkedRect{};
    frame([&] {
        haui_menu_item(state, STR("Scale 1.0x"), 0, 0, String{}, nullptr);
        plainRect = state->lastItemRect;
        haui_menu_item(state, STR("Scale 1.5x"), 0, 1, String{}, nullptr);
        checkedRect = state->lastItemRect;
    });
    HauiTextCommand* plain = text_command("Scale 1.0x");
    HauiTextCommand* checked = text_command("Scale 1.5x");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(checked, nullptr);
    f32 height = checkedRect.y1 - checkedRect.y0;
    // Measured from each item's own left edge, the checked caption starts exactly one item height
    // further right.
    EXPECT_EQ(checked->position.x - checkedRect.x0, plain->position.x - plainRect.x0 + height);

    auto icons = commands_of<HauiIconCommand>(HauiCommand_Icon);
    // The unchecked item draws no icon, so a single check icon is expected.
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0]->iconId, (u32)HauiIcon_Check);
    // Inside the square at the item's left.
    EXPECT_GE(icons[0]->rect.x0, checkedRect.x0);
    EXPECT_LE(icons[0]->rect.x1, checkedRect.x0 + height);
    EXPECT_GE(icons[0]->rect.y0, checkedRect.y0);
    EXPECT_LE(icons[0]->rect.y1, checkedRect.y1);
    // The auto width makes room for the square.
    EXPECT_EQ(checkedRect.x1 - checkedRect.x0, (plainRect.x1 - plainRect.x0) + height);
}

TEST_F(WidgetTest, MenuItemRightTextIsTheShortcutOrTheSubmenuMark) {
    HauiRect quitRect{};
    frame([&] {
        haui_menu_item(state, STR("Quit"), 0, 0, STR("Ctrl+Q"), nullptr);
        quitRect = state->lastItemRect;
        // The second argument 1 marks a submenu. Its right-hand text is ">", and the "ignored"
        // shortcut never appears.
        haui_menu_item(state, STR("UI Scale"), 1, 0, STR("ignored"), nullptr);
    });
    EXPECT_EQ(texts(), (std::vector<std::string>{"Quit", "Ctrl+Q", "UI Scale", ">"}));
    const HauiButtonStyle& s = state->widgets.menuItem;
    HauiTextCommand* shortcut = text_command("Ctrl+Q");
    ASSERT_NE(shortcut, nullptr);
    // Right-aligned: the text ends at the padded, inset right edge.
    EXPECT_FLOAT_EQ(shortcut->position.x + 60.0f, quitRect.x1 - s.padding[2] - s.captionInset.x);
    // Wide enough for both texts with a gap of one line height between them.
    EXPECT_FLOAT_EQ(quitRect.x1 - quitRect.x0,
                    s.padding[0] + s.padding[2] + 2 * s.captionInset.x + 40.0f + 20.0f + 60.0f);
}

TEST_F(WidgetTest, MenuItemIsChosenOnThePress) {
    frame([&] { haui_menu_item(state, STR("Quit"), 0, 0, String{}, nullptr); });
    HauiRect r = state->lastItemRect;
    mouse = V2{r.x0 + 2, r.y0 + 2};
    u32 result = 0;
    frame([&] { result = haui_menu_item(state, STR("Quit"), 0, 0, String{}, nullptr); });
    // Hovering alone does not choose the item.
    EXPECT_EQ(result & HauiResult_Activated, 0u);
    press();
    frame([&] { result = haui_menu_item(state, STR("Quit"), 0, 0, String{}, nullptr); });
    // The item is chosen in the frame of the press, with no release yet.
    EXPECT_NE(result & HauiResult_Activated, 0u);
}

// ---------------------------------------------------------------- labels

TEST_F(WidgetTest, LabelOutlineOnlyWithThickness) {
    HauiLabelStyle style = state->widgets.label;
    frame([&] { haui_label(state, STR("Searching for the KR2..."), &style); });
    // The theme's label outline thickness is 0, so only the root window's rectangle is drawn.
    EXPECT_TRUE(commands_of<HauiRectCommand>(HauiCommand_Rect).size() == 1u);  // the root window only
    style.outlineThickness = 2;
    frame([&] { haui_label(state, STR("Searching for the KR2..."), &style); });
    auto rects = commands_of<HauiRectCommand>(HauiCommand_Rect);
    ASSERT_EQ(rects.size(), 2u);
    // The outline rectangle adds HauiShape_Outline to the style's own shape flags and covers the
    // label's item rectangle.
    EXPECT_EQ(rects[1]->shapeFlags, style.outlineShapeFlags | HauiShape_Outline);
    EXPECT_EQ(rects[1]->thickness, 2.0f);
    EXPECT_TRUE(same_rect(rects[1]->rect, state->lastItemRect));
}

TEST_F(WidgetTest, LabelLinesAreSplitAtLineFeeds) {
    frame([&] { haui_label(state, STR("KR2 found\non USB address"), nullptr); });
    // Each line is its own text command, without the line feed itself.
    EXPECT_EQ(texts(), (std::vector<std::string>{"KR2 found", "on USB address"}));
}

TEST_F(WidgetTest, FormattedLabelIsCutAtTheBufferWithoutSplittingACharacter) {
    std::string name = "\xC3\xA9";  // é, two bytes
    std::string path(1022, 'a');
    // %S formats the String made by make_string, which is 4 bytes long here.
    frame([&] { haui_label_format(state, nullptr, "Are you sure?\n'%S'", make_string(4, "kr2_")); });
    EXPECT_EQ(texts(), (std::vector<std::string>{"Are you sure?", "'kr2_'"}));

    // 1022 bytes, then a two-byte character whose second byte would be the 1024th.
    frame([&] { haui_label_format(state, nullptr, "%s%s tail", path.c_str(), name.c_str()); });
    std::vector<std::string> t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], path);
}

// ---------------------------------------------------------------- separator and icons

TEST_F(WidgetTest, SeparatorIsAThinLineAndLeavesTheItemHeightAlone) {
    HauiRect line{}, after{};
    frame([&] {
        haui_separator(state);
        line = state->lastItemRect;
        // The next row's rectangle shows the separator's thin height did not change the layout's
        // item height.
        haui_layout_next(state);
        after = state->lastItemRect;
    });
    // 0.15 times the fixture's line height of 20 gives 3.
    EXPECT_FLOAT_EQ(line.y1 - line.y0, 0.15f * 20);
    EXPECT_EQ(after.y1 - after.y0, state->rootStyle.itemSize.y);
    auto lines = commands_of<HauiLineCommand>(HauiCommand_Line);
    ASSERT_EQ(lines.size(), 1u);
    const HauiSeparatorStyle& s = state->widgets.separator;
    // The line is inset from both ends by the separator's insets and runs through the vertical
    // middle of its rectangle.
    EXPECT_EQ(lines[0]->start.x, line.x0 + s.insets[0]);
    EXPECT_EQ(lines[0]->end.x, line.x1 - s.insets[2]);
    EXPECT_EQ(lines[0]->start.y, (line.y0 + line.y1) / 2);
    EXPECT_EQ(lines[0]->thickness, s.thickness);
    EXPECT_TRUE(same_colour(lines[0]->startColour, s.colour));
}

TEST_F(WidgetTest, IconsAreDimmedWhenDisabledAndSkippedOutsideTheClip) {
    frame([&] {
        haui_icon(state, HauiRect{0, 0, 10, 10}, HauiIcon_File, 0);
        haui_icon(state, HauiRect{20, 0, 30, 10}, HauiIcon_Directory, HauiOption_NoInteract);
        // At x 5000 this icon lies outside the clip, so it writes no command.
        haui_icon(state, HauiRect{5000, 0, 5010, 10}, HauiIcon_Parent, 0);
    });
    auto icons = commands_of<HauiIconCommand>(HauiCommand_Icon);
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_EQ(icons[0]->iconId, (u32)HauiIcon_File);
    EXPECT_EQ(icons[1]->iconId, (u32)HauiIcon_Directory);
    V4 normal = icons[0]->colour, dimmed = icons[1]->colour;
    EXPECT_NEAR(normal.x, state->widgets.iconLook.normal.x, 1e-5);
    // Compared by the sum of red, green and blue: the disabled icon is darker than the enabled
    // one.
    EXPECT_LT(dimmed.x + dimmed.y + dimmed.z, normal.x + normal.y + normal.z);
}

// ---------------------------------------------------------------- progress bar

TEST_F(WidgetTest, ProgressBarFillFollowsTheFraction) {
    const HauiProgressStyle& p = state->widgets.progress;
    struct Case {
        f32 fraction;
        bool filled;
        f32 share;  // of the inner width
    };
    // Zero and negative fractions draw no fill. 0.25 fills a quarter of the inner width, and 3 is
    // held to the full width, like 1.
    const Case cases[] = {{0.0f, false, 0}, {-0.5f, false, 0}, {0.25f, true, 0.25f}, {1.0f, true, 1}, {3.0f, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        HauiRect bar{};
        frame([&] {
            haui_progress_bar(state, c.fraction);
            bar = state->lastItemRect;
        });
        auto rects = commands_of<HauiRectCommand>(HauiCommand_Rect);
        // The root window's rectangle comes first in drawing order, so removing it leaves only the
        // bar's rectangles.
        rects.erase(rects.begin());  // the root window
        ASSERT_EQ(rects.size(), c.filled ? 3u : 2u);
        // An accent ring over the whole item, the background inside it, then the fill.
        EXPECT_TRUE(same_rect(rects[0]->rect, bar));
        EXPECT_EQ(rects[0]->shapeFlags, p.shapeFlags | HauiShape_Outline);
        EXPECT_TRUE(same_colour(rects[0]->colour, p.outline));
        HauiRect inner = rects[1]->rect;
        EXPECT_TRUE(same_colour(rects[1]->colour, p.background));
        // The background starts one outline thickness inside the ring.
        EXPECT_EQ(inner.x0, bar.x0 + p.outlineThickness);
        if (c.filled) {
            EXPECT_TRUE(same_colour(rects[2]->colour, p.fill));
            EXPECT_EQ(rects[2]->rect.x0, inner.x0);
            // Traced for 0.25: the fill ends a quarter of the inner width after its start.
            EXPECT_FLOAT_EQ(rects[2]->rect.x1, inner.x0 + c.share * (inner.x1 - inner.x0));
        }
        // Full width of the root window's body.
        EXPECT_FLOAT_EQ(bar.x1 - bar.x0, (screen.x1 - screen.x0) - 2 * state->rootStyle.padding[0]);
    }
}

}  // namespace
