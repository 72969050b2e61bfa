// haui widgets: labels, formatted labels, buttons, icon buttons, menu items, separators,
// icons and the progress bar, all built on the core's layout, control interaction, looks and
// text in a box. Widgets keep no state of their own; double clicks come from the click record
// of HauiState (a second press on the same control within 400 ms).
//
// Auto-sized widgets (HauiWindow_AutoWidth | HauiWindow_AutoHeight in their style) measure
// their caption and ask the layout for exactly that size; others take the row's size.
#include <float.h>
#include <math.h>
#include <stdarg.h>

#include "platforms/src/haui_access.h"
#include "platforms/src/haui_internal.h"
#include "platforms/src/haui_widgets.h"
#include "tarnel/src/halvo_strings.h"

// Draws the stateless widgets: each call takes a rectangle from the layout (measured from its
// caption when both auto-size bits are set, else the row's next slot), runs interaction through
// haui_update_control, paints a look and then draws its text or icon inside the padded face. Ids
// come from haui_get_id over the caption or name bytes. Double clicks are read from
// state->click.id as it stood before this frame's update of the control. When state->access is
// set, each widget also reports its text and rectangle to the accessibility side.
static const u32 HAUI_AUTO_SIZE = HauiWindow_AutoWidth | HauiWindow_AutoHeight;
// Only these text-layout bits of a style's flags reach haui_draw_text_box; auto-size and
// interaction bits are masked out.
static const u32 HAUI_TEXT_FLAGS = HauiText_Centered | HauiText_Right | HauiText_Vertical | HauiText_OverflowOpposite;
static const V2 HAUI_NO_MAXIMUM = {FLT_MAX, FLT_MAX};

// ---------------------------------------------------------------- sizing

static u32 haui_line_count(String text) {
    // Starts at one, so empty text is one line and a trailing newline adds an empty line: "a\nb\n"
    // counts 3.
    u32 count = 1;
    for (u32 i = 0; i < text.size; ++i) count += text.data[i] == '\n';
    return count;
}

// Caption extent along its baseline (the widest line) and across its lines.
static V2 haui_caption_extent(HauiState* state, FontReference* font, String text) {
    // A null font falls back to the state's default font.
    if (!font) font = state->font;
    HauiRect ink = haui_measure_text(state, font, text);
    f32 along = ink.x1 - ink.x0;
    // Height is lines times the font's line height rather than the ink's height, so one-line
    // captions share one height; a negative or zero ink width (empty text) gives width 0.
    f32 across = (f32)haui_line_count(text) * haui_font_line_height(state, font);
    return V2{along > 0.0f ? along : 0.0f, across};
}

// A cap of zero or less means no cap: extent 180 with cap 120 gives 120, with cap 0 stays 180.
static f32 haui_capped(f32 extent, f32 maxExtent) { return maxExtent > 0.0f ? haui_min(extent, maxExtent) : extent; }

// The size an auto-sized widget asks for: paddings, insets on both sides, the capped caption.
static V2 haui_auto_size(const f32 padding[4], V2 inset, V2 caption, f32 maxExtent, u32 flags) {
    // Padding is left, top, right, bottom. Vertical text swaps the axes, so the cap limits the
    // height. Horizontal example: padding {4,2,4,2}, inset {3,1}, caption {50,16} gives {4+4+6+50,
    // 2+2+2+16} = {64,22}.
    if (flags & HauiText_Vertical)
        return V2{padding[0] + padding[2] + 2.0f * inset.x + caption.y,
                  padding[1] + padding[3] + 2.0f * inset.y + haui_capped(caption.x, maxExtent)};
    return V2{padding[0] + padding[2] + 2.0f * inset.x + haui_capped(caption.x, maxExtent),
              padding[1] + padding[3] + 2.0f * inset.y + caption.y};
}

static HauiRect haui_inset(HauiRect r, const f32 padding[4]) {
    return HauiRect{r.x0 + padding[0], r.y0 + padding[1], r.x1 - padding[2], r.y1 - padding[3]};
}

static HauiRect haui_offset(HauiRect r, V2 offset) {
    return HauiRect{r.x0 + offset.x, r.y0 + offset.y, r.x1 + offset.x, r.y1 + offset.y};
}

// ---------------------------------------------------------------- labels

void haui_label(HauiState* state, String text, const HauiLabelStyle* style) {
    if (!style) style = &state->widgets.label;
    HauiRect rect;
    // Both auto bits must be set; one alone takes the row's slot. Equal minimum and maximum ask
    // the layout for exactly the measured size.
    if ((style->flags & HAUI_AUTO_SIZE) == HAUI_AUTO_SIZE) {
        V2 caption = haui_caption_extent(state, style->font, text);
        V2 size = haui_auto_size(style->padding, style->captionInset, caption, style->maxExtent, style->flags);
        rect = haui_layout_next_bounded(state, size, size);
    } else {
        rect = haui_layout_next(state);
    }
    // The accessibility record gets the unpadded rectangle.
    if (state->access) haui_access_label(state, text, rect);
    // The outline is drawn only for a positive thickness; a negative radius is clamped to 0.
    if (style->outlineThickness > 0.0f)
        haui_draw_rect(state, rect, style->outlineShapeFlags | HauiShape_Outline, haui_max(style->outlineRadius, 0.0f),
                       style->outlineThickness, style->outlineColour, style->outlineColour);
    FontReference* font = style->font ? style->font : state->font;
    haui_draw_text_box(state, font, text, haui_inset(rect, style->padding), style->textColour,
                       style->flags & HAUI_TEXT_FLAGS);
}

// Drops a character the formatter's byte cut left incomplete at the end of text.
static u32 haui_complete_utf8_length(const u8* text, u32 size) {
    // Walks back over up to four trailing continuation bytes (10xxxxxx) to the lead byte of the
    // last character.
    u32 start = size;
    while (start > 0 && size - start < 4 && (text[start - 1] & 0xC0) == 0x80) --start;
    if (start == 0) return size;  // only continuation bytes: nothing to repair here
    u8 lead = text[start - 1];
    // The lead byte gives the character's full length; a byte that is no valid lead counts as 1
    // and is kept.
    u32 need = lead < 0x80 ? 1u : (lead & 0xE0) == 0xC0 ? 2u : (lead & 0xF0) == 0xE0 ? 3u : (lead & 0xF8) == 0xF0 ? 4u : 1u;
    // Example: "é" cut to its first byte C3 has size 1, start 1, need 2, 1 < 2, so the result is
    // 0; a complete three-byte E2 82 AC keeps all 3.
    return size - (start - 1) < need ? start - 1 : size;
}

void haui_label_format(HauiState* state, const HauiLabelStyle* style, const char* format, ...) {
    u8 buffer[HAUI_FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    String text = string_format_v(BUFFER(buffer), format, args);
    va_end(args);
    // A null result from the formatter becomes empty text over the buffer.
    if (!text.data) text = String{0, buffer};
    // A size at or past the buffer is cut to capacity minus one before being trimmed back to a
    // whole UTF-8 character.
    u32 size = text.size < HAUI_FORMAT_BUFFER_SIZE ? text.size : HAUI_FORMAT_BUFFER_SIZE - 1;
    text.size = haui_complete_utf8_length(text.data, size);
    haui_label(state, text, style);
}

// ---------------------------------------------------------------- buttons

// A focused control shows its bevel the other way round: raised faces sink while held.
static HauiLook haui_focus_look(HauiState* state, const HauiLook* look, u32 id) {
    HauiLook result = *look;
    // Unfocused controls and id 0 keep the look unchanged.
    if (state->focusId != id || id == 0) return result;
    u32 bevel = look->shapeFlags & (HauiShape_Raised | HauiShape_Sunken);
    // Raised becomes sunken (clearing both bevel bits first); sunken alone becomes raised; a face
    // with neither bevel is left as it is.
    if (bevel & HauiShape_Raised)
        result.shapeFlags = (look->shapeFlags & ~(u32)(HauiShape_Raised | HauiShape_Sunken)) | HauiShape_Sunken;
    else if (bevel & HauiShape_Sunken)
        result.shapeFlags = (look->shapeFlags & ~(u32)HauiShape_Sunken) | HauiShape_Raised;
    return result;
}

// Held means focused with the left button down; id 0 never counts.
static b32 haui_held(HauiState* state, u32 id) { return id && state->focusId == id && haui_left_button(state).isDown; }

static V4 haui_caption_colour(const HauiButtonStyle* style, u32 flags) {
    return (flags & HauiOption_NoInteract) ? haui_muted_colour(style->captionColour) : style->captionColour;
}

// The shared part of buttons: interaction, face, result. Returns the rectangle for the face's
// contents (padded, moved by the pressed offset while held) through contents.
static u32 haui_button_body(HauiState* state, u32 id, HauiRect rect, b32 disabled, const HauiButtonStyle* style,
                            HauiRect* contents) {
    // Disabled adds NoInteract to the flags both the update and the look receive.
    u32 flags = style->flags | (disabled ? (u32)HauiOption_NoInteract : 0u);
    // Read before the update, because the update may record this press; if the previous press was
    // on this control, an activation is a double click.
    u32 clickBefore = state->click.id;
    u32 result = haui_update_control(state, id, rect, flags);
    HauiLook look = haui_focus_look(state, &style->face, id);
    haui_draw_look(state, &look, rect, id, flags);
    HauiRect inner = haui_inset(rect, style->padding);
    if (haui_held(state, id)) inner = haui_offset(inner, style->pressedOffset);
    *contents = inner;
    // An activation that also reports keyboard focus yields no click.
    if (!(result & HauiResult_Activated) || (result & HauiResult_KeyboardFocused)) return HauiButton_None;
    return clickBefore == id ? (u32)HauiButton_DoubleClicked : (u32)HauiButton_Clicked;
}

u32 haui_button(HauiState* state, String caption, b32 disabled, const HauiButtonStyle* style) {
    if (!style) style = &state->widgets.button;
    FontReference* font = style->font ? style->font : state->font;
    u32 id = haui_get_id(state, caption.data, caption.size);
    HauiRect rect;
    if ((style->flags & HAUI_AUTO_SIZE) == HAUI_AUTO_SIZE) {
        V2 size = haui_auto_size(style->padding, style->captionInset, haui_caption_extent(state, font, caption),
                                 style->maxExtent, style->flags);
        rect = haui_layout_next_bounded(state, size, size);
    } else {
        rect = haui_layout_next(state);
    }
    HauiRect inner;
    u32 result = haui_button_body(state, id, rect, disabled, style, &inner);
    // The same flags the body used, so the accessibility record shows the control as disabled too.
    u32 flags = style->flags | (disabled ? (u32)HauiOption_NoInteract : 0u);
    if (state->access) haui_access_button(state, id, caption, rect, flags);
    // Drawn after the face so the caption sits on it; a disabled caption is muted.
    haui_draw_text_box(state, font, caption, inner, haui_caption_colour(style, flags), style->flags & HAUI_TEXT_FLAGS);
    return result;
}

void haui_focus_ring(HauiState* state, u32 id, f32 radius) {
    // Only drawn when focus came by keyboard, around lastItemRect, so it belongs right after the
    // widget that owns id.
    if (!id || state->focusId != id || !state->focusByKeyboard) return;
    const HauiProgressStyle* accent = &state->widgets.progress;
    // Twice the progress outline with a floor of 1: outline 1.5 gives 3, outline 0.5 gives 2.
    f32 thickness = 2.0f * (accent->outlineThickness > 1.0f ? accent->outlineThickness : 1.0f);
    haui_draw_rect(state, state->lastItemRect, HauiShape_Outline | HauiShape_AllCorners, radius, thickness,
                   accent->outline, accent->outline);
}

u32 haui_icon_button(HauiState* state, String name, u32 iconId, b32 disabled, const HauiButtonStyle* style) {
    if (!style) style = &state->widgets.button;
    u32 id = haui_get_id(state, name.data, name.size);
    HauiRect rect;
    if ((style->flags & HAUI_AUTO_SIZE) == HAUI_AUTO_SIZE) {
        // The icon face asks for a one-line-height square plus padding, with no caption inset or
        // cap.
        f32 side = haui_font_line_height(state, style->font ? style->font : state->font);
        V2 size = haui_auto_size(style->padding, V2{0.0f, 0.0f}, V2{side, side}, 0.0f, 0);
        rect = haui_layout_next_bounded(state, size, size);
    } else {
        rect = haui_layout_next(state);
    }
    HauiRect inner;
    u32 result = haui_button_body(state, id, rect, disabled, style, &inner);
    if (state->access) haui_access_button(state, id, name, rect, style->flags | (disabled ? (u32)HauiOption_NoInteract : 0u));
    // The icon is a square centred in the face.
    f32 side = haui_min(inner.x1 - inner.x0, inner.y1 - inner.y0);
    V2 centre = {(inner.x0 + inner.x1) * 0.5f, (inner.y0 + inner.y1) * 0.5f};
    HauiRect square = {centre.x - side * 0.5f, centre.y - side * 0.5f, centre.x + side * 0.5f, centre.y + side * 0.5f};
    haui_icon(state, square, iconId, disabled ? (u32)HauiOption_NoInteract : 0u);
    return result;
}

// ---------------------------------------------------------------- menu items

u32 haui_menu_item(HauiState* state, String caption, b32 hasSubmenu, b32 checked, String shortcut,
                   const HauiButtonStyle* style) {
    if (!style) style = &state->widgets.menuItem;
    FontReference* font = style->font ? style->font : state->font;
    u32 id = haui_get_id(state, caption.data, caption.size);
    // A submenu shows ">" in place of the shortcut.
    String right = hasSubmenu ? STR(">") : shortcut;
    f32 lineHeight = haui_font_line_height(state, font);

    HauiRect rect;
    if ((style->flags & HAUI_AUTO_SIZE) == HAUI_AUTO_SIZE) {
        // Flags 0 here measure horizontally whatever the style's Vertical bit.
        V2 size = haui_auto_size(style->padding, style->captionInset, haui_caption_extent(state, font, caption),
                                 style->maxExtent, 0);
        // Room for the right-hand text after a gap of one line height, and for the check square.
        if (right.size) size.x += lineHeight + haui_caption_extent(state, font, right).x;
        if (checked) size.x += size.y;
        // Width may grow to fill the row; the height is fixed to the measured one.
        rect = haui_layout_next_bounded(state, size, V2{FLT_MAX, size.y});
    } else {
        rect = haui_layout_next(state);
    }

    u32 flags = style->flags;
    u32 result = haui_update_control(state, id, rect, flags);
    if (state->access) haui_access_button(state, id, caption, rect, flags);
    HauiLook look = haui_focus_look(state, &style->face, id);
    haui_draw_look(state, &look, rect, id, flags);

    HauiRect inner = haui_inset(rect, style->padding);
    if (haui_held(state, id)) inner = haui_offset(inner, style->pressedOffset);
    // The caption inset is applied on the left and right only here.
    inner.x0 += style->captionInset.x;
    inner.x1 -= style->captionInset.x;
    if (checked) {
        // The check square comes from the full item height with quarter margins: a 24-high item
        // gives margin 6 and a 12 by 12 square, and the caption then starts 24 further right.
        f32 side = rect.y1 - rect.y0;
        f32 margin = side * 0.25f;
        HauiRect square = {rect.x0 + margin, rect.y0 + margin, rect.x0 + side - margin, rect.y1 - margin};
        haui_icon(state, square, HauiIcon_Check, flags);
        inner.x0 += side;
    }
    V4 colour = haui_caption_colour(style, flags);
    haui_draw_text_box(state, font, caption, inner, colour, 0);
    // The right-hand text shares the caption's rectangle, aligned to its right edge.
    if (right.size) haui_draw_text_box(state, font, right, inner, colour, HauiText_Right);
    return result;
}

// ---------------------------------------------------------------- separator, icon, progress

// One full-width column; the row height stays what the caller set.
static void haui_full_width_row(HauiState* state) {
    HauiLayout* layout = haui_current_layout(state);
    f32 fill = -1.0f;
    // A fill width of -1 makes one column spanning the row; the caller's row height is kept.
    haui_layout_row(state, 1, &fill, layout ? layout->rowHeight : 0.0f, 0);
}

void haui_separator(HauiState* state) {
    // The thin item height applies to this item only, so later default-sized items keep theirs.
    HauiWindowStyle* style = haui_current_style(state);
    f32 savedHeight = style->itemSize.y;
    // The separator is 15% of a line high: a line of 20 gives 3.
    style->itemSize.y = 0.15f * haui_line_height(state);
    HauiLayout* layout = haui_current_layout(state);
    f32 savedRowHeight = layout ? layout->rowHeight : 0.0f;
    f32 fill = -1.0f;
    // Row height 0 here lets the thin item size decide; both the style's item height and the
    // layout's row height are restored after the rectangle is taken.
    haui_layout_row(state, 1, &fill, 0.0f, 0);
    HauiRect rect = haui_layout_next(state);
    style->itemSize.y = savedHeight;
    if (layout) layout->rowHeight = savedRowHeight;

    const HauiSeparatorStyle* s = &state->widgets.separator;
    f32 y = (rect.y0 + rect.y1) * 0.5f;
    // A horizontal line through the middle of the item, shortened by the left and right insets.
    haui_draw_line(state, V2{rect.x0 + s->insets[0], y}, V2{rect.x1 - s->insets[2], y}, s->colour, s->colour,
                   s->thickness);
}

void haui_icon(HauiState* state, HauiRect rect, u32 iconId, u32 flags) {
    // Through hue, saturation and value so a disabled icon keeps its hue but loses strength.
    V4 hsv = haui_rgb_to_hsv(state->widgets.iconLook.normal);
    if (flags & HauiOption_NoInteract) {
        hsv.y *= 0.35f;
        hsv.z *= 0.6f;
    }
    haui_draw_icon(state, rect, iconId, haui_hsv_to_rgb(hsv));
}

void haui_progress_bar(HauiState* state, f32 fraction) {
    // A NaN fails the comparison and becomes 0 too.
    if (!(fraction > 0.0f)) fraction = 0.0f;  // also NaN
    if (fraction > 1.0f) fraction = 1.0f;
    haui_full_width_row(state);
    HauiRect rect = haui_layout_next(state);
    if (state->access) haui_access_progress(state, fraction, rect);
    const HauiProgressStyle* p = &state->widgets.progress;
    f32 radius = haui_max(p->radius, 0.0f);
    HauiRect inner = rect;
    if (p->outlineThickness > 0.0f) {
        haui_draw_rect(state, rect, p->shapeFlags | HauiShape_Outline, radius, p->outlineThickness, p->outline,
                       p->outline);
        f32 t = p->outlineThickness;
        // The background and fill sit inside the outline, inset by its thickness on every side.
        inner = HauiRect{rect.x0 + t, rect.y0 + t, rect.x1 - t, rect.y1 - t};
    }
    haui_draw_rect(state, inner, p->shapeFlags, radius, 0.0f, p->background, p->background);
    if (fraction > 0.0f) {
        // The fill grows from the left: fraction 0.25 over an inner width of 200 fills the first
        // 50.
        HauiRect filled = {inner.x0, inner.y0, inner.x0 + fraction * (inner.x1 - inner.x0), inner.y1};
        haui_draw_rect(state, filled, p->shapeFlags, radius, 0.0f, p->fill, p->fill);
    }
}
