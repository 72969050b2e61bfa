// haui layout: the layout stack, rows of up to HAUI_MAX_ROW_COLUMNS columns and the next item
// rectangle, the container stack, and container bodies with their scroll bars and the wheel
// target. Items are placed left to right, rows top to bottom; the layout remembers how far
// the content reached, which gives containers their content size for the next frame.
//
// Sizes: 0 = the style's default item size; negative = up to the body's far edge minus that
// amount (-1 fills exactly); with relative widths, (0, 1] is a fraction of the row width.
#include <float.h>
#include <string.h>

#include "platforms/src/haui_internal.h"
#include "tarnel/src/halvo_strings.h"

// ---------------------------------------------------------------- stacks

void haui_push_container(HauiState* state, HauiContainer* container) {
    // Pushes past HAUI_MAX_CONTAINER_STACK are only counted in containerStackOverflow, not stored,
    // so the stack stays intact and each later pop can be matched to the push it undoes.
    HA_ASSERT_LT_U32(state->containerStackIndex, HAUI_MAX_CONTAINER_STACK);
    if (state->containerStackIndex >= HAUI_MAX_CONTAINER_STACK) {
        ++state->containerStackOverflow;
        return;
    }
    state->containerStack[state->containerStackIndex++] = container;
}

// While overflowed pushes are counted, a pop only lowers that count, so the pop paired with a
// dropped push never removes a stored container; a pop on an empty stack asserts and then does
// nothing.
void haui_pop_container(HauiState* state) {
    if (state->containerStackOverflow > 0) {
        --state->containerStackOverflow;
        return;
    }
    HA_ASSERT_GT_U32(state->containerStackIndex, HA_IMM_U32(0));
    if (state->containerStackIndex > 0) --state->containerStackIndex;
}

// Past capacity the push is only counted, like the container stack. Zeroing resets position,
// indent, nextRowY, columnCount and rowFlags; max starts at -FLT_MAX so the first item placed sets
// it.
void haui_push_layout(HauiState* state, HauiRect body) {
    HA_ASSERT_LT_U32(state->layoutStackIndex, HAUI_MAX_LAYOUT_STACK);
    if (state->layoutStackIndex >= HAUI_MAX_LAYOUT_STACK) {
        ++state->layoutStackOverflow;
        return;
    }
    HauiLayout* layout = &state->layoutStack[state->layoutStackIndex++];
    memset(layout, 0, sizeof(*layout));
    layout->body = body;
    layout->max = V2{-FLT_MAX, -FLT_MAX};
}

void haui_pop_layout(HauiState* state) {
    if (state->layoutStackOverflow > 0) {
        --state->layoutStackOverflow;
        return;
    }
    HA_ASSERT_GT_U32(state->layoutStackIndex, HA_IMM_U32(0));
    if (state->layoutStackIndex > 0) --state->layoutStackIndex;
}

// Null when no layout is pushed; every caller here returns early or yields an empty rectangle on
// null.
HauiLayout* haui_current_layout(HauiState* state) {
    return state->layoutStackIndex > 0 ? &state->layoutStack[state->layoutStackIndex - 1] : 0;
}

// ---------------------------------------------------------------- rows and items

static void haui_new_row(HauiLayout* layout) {
    // A row begins at the indent, just below the lowest item placed so far plus spacing
    // (nextRowY), both relative to the body.
    layout->position = V2{layout->indent, layout->nextRowY};
    layout->columnIndex = 0;
}

// A null widths array gives 0 for every column, which resolves to the style's default item size.
void haui_layout_row(HauiState* state, u32 columnCount, const f32* widths, f32 rowHeight, u32 rowFlags) {
    HauiLayout* layout = haui_current_layout(state);
    if (!layout) return;
    HA_ASSERT_LE_U32(columnCount, HAUI_MAX_ROW_COLUMNS);
    if (columnCount > HAUI_MAX_ROW_COLUMNS) columnCount = HAUI_MAX_ROW_COLUMNS;
    haui_new_row(layout);
    layout->columnCount = columnCount;
    layout->rowHeight = rowHeight;
    // Equal rows become relative fractions with the last column set to -1: for 3 columns the
    // widths are 1/3, 1/3 and -1, so the last one fills exactly to the far edge.
    if (rowFlags & HauiRow_Equal) {
        for (u32 i = 0; i < columnCount; ++i)
            layout->widths[i] = i + 1 < columnCount ? 1.0f / (f32)columnCount : -1.0f;
        rowFlags = (rowFlags | HauiRow_Relative) & ~(u32)HauiRow_Equal;
    } else {
        for (u32 i = 0; i < columnCount; ++i) layout->widths[i] = widths ? widths[i] : 0.0f;
    }
    layout->rowFlags = rowFlags;
}

void haui_layout_set_item_width(HauiState* state, f32 width) {
    HauiLayout* layout = haui_current_layout(state);
    if (layout) layout->itemWidth = width;
}

// With body width 200 and position.x 50, width -1 gives 200-50-1+1 = 150, ending exactly at the
// far edge, and -10 gives 141. Relative 0.5 with 3 columns, spacing 4 and indent 0 gives
// 0.5*(200-8) = 96. A relative width above 1 is taken as pixels, and exactly 0 always means the
// default size.
static f32 haui_resolve_width(HauiLayout* layout, HauiWindowStyle* style, f32 width) {
    f32 bodyWidth = layout->body.x1 - layout->body.x0;
    if (width == 0.0f) return style->itemSize.x;
    if (width < 0.0f) return bodyWidth - layout->position.x + width + 1.0f;
    if ((layout->rowFlags & HauiRow_Relative) && width <= 1.0f) {
        f32 gaps = layout->columnCount > 0 ? (f32)(layout->columnCount - 1) * style->spacing.x : 0.0f;
        return width * (bodyWidth - layout->indent - gaps);
    }
    return width;
}

// Negative heights count from the current row's top to the body's bottom edge, the same way as
// negative widths.
static f32 haui_resolve_height(HauiLayout* layout, HauiWindowStyle* style, f32 height) {
    if (height == 0.0f) return style->itemSize.y;
    if (height < 0.0f) return (layout->body.y1 - layout->body.y0) - layout->position.y + height + 1.0f;
    return height;
}

// Without a declared row (columnCount 0) every item takes itemWidth and stays on the same row;
// with columns, a new row starts once all of them are used.
HauiRect haui_layout_next_bounded(HauiState* state, V2 minimum, V2 maximum) {
    HauiLayout* layout = haui_current_layout(state);
    if (!layout) return HauiRect{0, 0, 0, 0};
    HauiWindowStyle* style = haui_current_style(state);

    if (layout->columnCount > 0 && layout->columnIndex == layout->columnCount) haui_new_row(layout);
    f32 width = layout->columnCount > 0 ? layout->widths[layout->columnIndex % HAUI_MAX_ROW_COLUMNS]
                                        : layout->itemWidth;
    width = haui_resolve_width(layout, style, width);
    f32 height = haui_resolve_height(layout, style, layout->rowHeight);
    // The bounds apply to the resolved pixel size, after fractions and negative sizes are worked
    // out.
    width = haui_clamp(width, minimum.x, maximum.x);
    height = haui_clamp(height, minimum.y, maximum.y);

    // On a wrapping row, an item wider than the room left starts a new row before it is placed.
    if ((layout->rowFlags & HauiRow_Wrap) && width > (layout->body.x1 - layout->body.x0) - layout->position.x)
        haui_new_row(layout);

    HauiRect rect = {layout->body.x0 + layout->position.x, layout->body.y0 + layout->position.y, 0.0f, 0.0f};
    rect.x1 = rect.x0 + width;
    rect.y1 = rect.y0 + height;

    layout->position.x += width + style->spacing.x;
    // nextRowY keeps the lowest bottom edge in the row, so a short item never pulls the next row
    // up into a tall one.
    layout->nextRowY = haui_max(layout->nextRowY, rect.y1 - layout->body.y0 + style->spacing.y);
    // max is kept in absolute coordinates; haui_end_body subtracts the body origin to turn it into
    // a content size.
    layout->max.x = haui_max(layout->max.x, rect.x1);
    layout->max.y = haui_max(layout->max.y, rect.y1);
    layout->columnIndex += 1;
    state->lastItemRect = rect;

    if (state->layoutDebug)
        haui_draw_rect(state, rect, HauiShape_Outline | HauiShape_AllCorners, 0.0f, 1.0f, HAUI_DEBUG_COLOUR,
                       HAUI_DEBUG_COLOUR);
    return rect;
}

HauiRect haui_layout_next(HauiState* state) {
    return haui_layout_next_bounded(state, V2{0.0f, 0.0f}, V2{FLT_MAX, FLT_MAX});
}

// ---------------------------------------------------------------- bodies and scroll bars

static const char* const HAUI_SCROLLBAR_NAMES[2] = {"!scrollbar-x", "!scrollbar-y"};

// One scroll bar on axis 0 (x) or 1 (y): drag or click to scroll, clamp, draw track and thumb.
static void haui_scrollbar(HauiState* state, HauiContainer* c, HauiWindowStyle* style, u32 axis, HauiRect bar) {
    // Thumb length is proportional to the visible share of the content: content 1000, visible 250
    // and track 200 give 50, unless minimumThumbLength is larger, and it never exceeds the track.
    u32 id = haui_internal_id(state, HAUI_SCROLLBAR_NAMES[axis]);
    f32 lineHeight = haui_font_line_height(state, state->font);
    // The track is inset by 1% of the line height, or by 1 pixel when the font reports no height.
    f32 inset = lineHeight > 0.0f ? 0.01f * lineHeight : 1.0f;
    HauiRect track = {bar.x0 + inset, bar.y0 + inset, bar.x1 - inset, bar.y1 - inset};

    f32* scroll = axis ? &c->scroll.y : &c->scroll.x;
    f32 content = axis ? c->contentSize.y : c->contentSize.x;
    f32 visible = axis ? c->body.y1 - c->body.y0 : c->body.x1 - c->body.x0;
    f32 trackStart = axis ? track.y0 : track.x0;
    f32 trackLength = axis ? track.y1 - track.y0 : track.x1 - track.x0;
    f32 range = content - visible;
    f32 thumb = haui_max(style->minimumThumbLength, content > 0.0f ? visible * trackLength / content : trackLength);
    thumb = haui_min(thumb, haui_max(trackLength, 0.0f));

    u32 result = haui_update_control(state, id, bar, 0);
    ButtonState left = haui_left_button(state);
    // Scrolling follows the pointer on a press over the bar. It goes on while the bar holds focus
    // and the button stays down, so a drag keeps working when the pointer leaves the bar.
    if (((result & HauiResult_Hovered) && haui_left_went_down(state)) || (state->focusId == id && left.isDown)) {
        f32 pointer = axis ? state->pointer.y : state->pointer.x;
        if (visible > 0.0f) *scroll = content * (pointer - trackStart - thumb * 0.5f) / visible;
    }
    *scroll = haui_clamp(*scroll, 0.0f, haui_max(range, 0.0f));

    // The thumb offset is in proportion to the scroll: with scroll 375 of range 750, track 200 and
    // thumb 50, it starts (200-50)*0.5 = 75 into the track.
    f32 at = trackStart + (range > 0.0f ? (trackLength - thumb) * *scroll / range : 0.0f);
    HauiRect thumbRect = axis ? HauiRect{track.x0, at, track.x1, at + thumb} : HauiRect{at, track.y0, at + thumb, track.y1};
    haui_draw_look(state, &style->scrollTrack, track, id, 0);
    haui_draw_look(state, &style->scrollThumb, thumbRect, id, 0);
}

// The pointer must lie in the area and in the current clip, inside the hover root. lastScrolled
// must also be empty or this container, so a scroll already in progress is not taken over by
// another body under the pointer.
static b32 haui_may_take_wheel(HauiState* state, HauiContainer* c, HauiRect area) {
    return haui_rect_contains(area, state->pointer) && haui_rect_contains(haui_current_clip(state), state->pointer) &&
           haui_in_hover_root(state) && (!state->lastScrolled || state->lastScrolled == c);
}

void haui_setup_body(HauiState* state, HauiContainer* c, HauiRect rect, HauiWindowStyle* style) {
    // Padding is read as left, top, right, bottom.
    HauiRect body = {rect.x0 + style->padding[0], rect.y0 + style->padding[1], rect.x1 - style->padding[2],
                     rect.y1 - style->padding[3]};
    if (!(style->flags & HauiWindow_NoScroll)) {
        V2 size = {body.x1 - body.x0, body.y1 - body.y0};
        // The bars are decided from the content size of the previous frame; a bar appears only
        // when the content overflows by at least one pixel, and a hidden bar resets its scroll to
        // 0.
        V2 range = c->contentSize - size;
        b32 showY = size.y > 0.0f && range.y >= 1.0f;
        b32 showX = size.x > 0.0f && range.x >= 1.0f;
        f32 strip = style->scrollBarWidth + style->scrollBarGap;
        if (showY) {
            body.x1 -= strip;
            c->flags |= HauiContainer_ScrollY;
        } else {
            c->scroll.y = 0.0f;
            c->flags &= ~(u32)HauiContainer_ScrollY;
        }
        if (showX) {
            body.y1 -= strip;
            c->flags |= HauiContainer_ScrollX;
        } else {
            c->scroll.x = 0.0f;
            c->flags &= ~(u32)HauiContainer_ScrollX;
        }
        c->body = body;
        f32 gap = style->scrollBarGap, width = style->scrollBarWidth;
        HauiRect barY = {body.x1 + gap, body.y0, body.x1 + gap + width, body.y1};
        HauiRect barX = {body.x0, body.y1 + gap, body.x1, body.y1 + gap + width};
        if (showY) haui_scrollbar(state, c, style, 1, barY);
        if (showX) haui_scrollbar(state, c, style, 0, barX);

        // Bodies set up later overwrite scrollTarget, so the last qualifying body under the
        // pointer gets the wheel. Over the horizontal bar the wheel also sets shiftScroll.
        if (haui_may_take_wheel(state, c, body)) state->scrollTarget = c;
        if (showX && haui_may_take_wheel(state, c, barX)) {
            state->scrollTarget = c;
            state->shiftScroll = 1;
        }
    }
    c->body = body;
    // The layout body is shifted back by the scroll, so items move up and left as the scroll grows
    // while the body itself stays in place.
    haui_push_layout(state, HauiRect{body.x0 - c->scroll.x, body.y0 - c->scroll.y, body.x1 - c->scroll.x,
                                     body.y1 - c->scroll.y});
}

// Must pair with haui_setup_body, whose layout it pops; the content size it stores is measured
// from the shifted origin, so it does not depend on the scroll, and it sizes the bars in the next
// frame.
void haui_end_body(HauiState* state, HauiContainer* container) {
    HauiLayout* layout = haui_current_layout(state);
    if (!layout) return;
    container->contentSize = V2{layout->max.x - layout->body.x0, layout->max.y - layout->body.y0};
    haui_pop_layout(state);
}
