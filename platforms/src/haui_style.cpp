// haui style: the theme that fills every style record from the GUI font's line height, the
// window-style stack, and how a look is coloured and drawn. All sizes are factors of the line
// height, so the interface scales with the font; a size whose product is 0 (no font yet)
// becomes 1.0 so nothing collapses to nothing.
#include <math.h>

#include "platforms/src/haui_internal.h"
#include "tarnel/src/halvo_strings.h"

// ---------------------------------------------------------------- palette

static inline V4 haui_grey(f32 g) { return V4{g, g, g, 1.0f}; }

static const V4 HAUI_CLEAR = {0.0f, 0.0f, 0.0f, 0.0f};
static const V4 HAUI_ACCENT = {0.83489f, 0.12457f, 0.0f, 1.0f};
static const V4 HAUI_ACCENT_MID = {0.73086f, 0.15073f, 0.00961f, 1.0f};
static const V4 HAUI_TRANSLUCENT = {0.00615f, 0.00615f, 0.00615f, 0.78431f};
// Faces under captions. The caption is 0.9 grey (linear); against it every face keeps a
// contrast of at least 4.5:1 (WCAG 2.1 AA, relative luminance of the linear colour), which the
// lighter greys and accent shades of hot and pressed faces would not (0.36 grey gives 2.3:1).
static const V4 HAUI_FACE_HOT = {0.125f, 0.125f, 0.125f, 1.0f};              // 5.4:1
static const V4 HAUI_FACE_ACTIVE = {0.34f, 0.045f, 0.0f, 1.0f};              // 6.2:1, a deep accent
static const V4 HAUI_FACE_CHOSEN = {0.24f, 0.03f, 0.0f, 1.0f};               // 7.9:1
static const V4 HAUI_FACE_SELECTED = {0.2f, 0.035f, 0.0f, 1.0f};             // 8.2:1

// Scales a factor by the line height and replaces an exact zero product with 1.0. For example, a
// line height of 20 and a factor of 0.3 give 6, while a line height of 0 gives 1 instead of 0.
f32 haui_metric(f32 lineHeight, f32 factor) {
    f32 value = factor * lineHeight;
    return value == 0.0f ? 1.0f : value;
}

// ---------------------------------------------------------------- theme

static HauiLook haui_make_look(V4 normal, V4 hot, V4 active, V4 outline, f32 thickness, u32 shapeFlags, f32 radius) {
    return HauiLook{normal, hot, active, outline, thickness, shapeFlags, radius};
}

// Every size here is a multiple of fs. Any field not assigned keeps the zero from
// value-initialisation.
static HauiWindowStyle haui_base_style(f32 fs) {
    HauiWindowStyle s = {};
    s.flags = 0;
    // The same padding is used on each side of the array.
    for (f32& p : s.padding) p = haui_metric(fs, 0.3f);
    s.titleHeight = haui_metric(fs, 1.5f);
    s.titleShapeFlags = HauiShape_TopLeft | HauiShape_TopRight;
    s.titleColour = haui_grey(0.2f);
    s.titleTextColour = haui_grey(0.95f);
    s.windowColour = haui_grey(0.03543f);
    s.footerHeight = haui_metric(fs, 0.5f);
    s.scrollBarWidth = haui_metric(fs, 0.3f);
    s.scrollBarGap = haui_metric(fs, 0.3f);
    s.minimumThumbLength = haui_metric(fs, 0.3f);
    s.scrollTrack = haui_make_look(haui_grey(0.11111f), haui_grey(0.19637f), haui_grey(0.36472f), HAUI_CLEAR, 0.0f,
                                   HauiShape_AllCorners, haui_metric(fs, 0.15f));
    s.scrollThumb = haui_make_look(haui_grey(0.01778f), haui_grey(0.02461f), haui_grey(0.03254f), HAUI_CLEAR, 0.0f,
                                   HauiShape_AllCorners, haui_metric(fs, 0.15f));
    s.borderColour = HAUI_ACCENT;
    s.borderWidth = haui_metric(fs, 0.02f);
    s.windowShapeFlags = HauiShape_AllCorners;
    s.windowRadius = haui_metric(fs, 0.25f);
    s.overlayColour = HAUI_CLEAR;
    s.titleTextInset = haui_metric(fs, 0.4f);
    s.textColour = haui_grey(0.9f);
    s.itemSize = V2{haui_metric(fs, 3.5f), haui_metric(fs, 1.2f)};
    s.spacing = V2{haui_metric(fs, 0.15f), haui_metric(fs, 0.15f)};
    return s;
}

// The root window gets no title, close button, scrolling or resizing, and fills a fixed rectangle.
// Title, scroll-bar and border fields stay zero from the value-initialisation.
static HauiWindowStyle haui_root_style(f32 fs) {
    HauiWindowStyle s = {};
    s.flags = HauiWindow_NoResize | HauiWindow_NoScroll | HauiWindow_NoClose | HauiWindow_NoTitle |
              HauiWindow_FixedRect;
    for (f32& p : s.padding) p = haui_metric(fs, 0.1f);
    s.windowColour = haui_grey(0.03543f);
    // Set directly to 0 rather than through haui_metric, which would turn a zero product into 1.0.
    s.footerHeight = 0.0f;
    s.itemSize = V2{haui_metric(fs, 3.5f), haui_metric(fs, 1.2f)};
    s.spacing = V2{haui_metric(fs, 0.15f), haui_metric(fs, 0.15f)};
    return s;
}

static HauiButtonStyle haui_button_style(f32 fs, FontReference* font) {
    HauiButtonStyle b = {};
    b.flags = HauiText_Centered;
    b.maxExtent = 0.0f;
    for (f32& p : b.padding) p = haui_metric(fs, 0.05f);
    // With a line height of 20, the accent outline is 0.005 × 20 = 0.1 units thick. haui_draw_look
    // still draws it, because it only skips thickness 0 or a transparent outline.
    b.face = haui_make_look(haui_grey(0.08195f), HAUI_FACE_HOT, HAUI_FACE_ACTIVE, HAUI_ACCENT,
                            haui_metric(fs, 0.005f), HauiShape_AllCorners, haui_metric(fs, 0.25f));
    b.textColour = haui_grey(0.9f);
    b.font = font;
    b.captionColour = haui_grey(0.9f);
    b.captionInset = V2{haui_metric(fs, 0.3f), 0.0f};
    // A zero offset keeps the face and caption in place while the button is pressed.
    b.pressedOffset = V2{0.0f, 0.0f};
    return b;
}

static HauiLabelStyle haui_label_style(f32 fs, FontReference* font) {
    HauiLabelStyle l = {};
    l.outlineShapeFlags = HauiShape_AllCorners;
    l.outlineRadius = haui_metric(fs, 0.25f);
    l.outlineThickness = 0.0f;
    l.outlineColour = HAUI_ACCENT;
    l.font = font;
    l.textColour = haui_grey(0.9f);
    return l;
}

// Menu, list, dialog and file-selection styles start as copies of the finished button or label
// style and then override fields. The button and label must therefore be built first.
static void haui_build_widget_styles(HauiWidgetStyles* w, f32 fs, FontReference* font) {
    w->button = haui_button_style(fs, font);
    w->label = haui_label_style(fs, font);

    // Menu entries: flat until hot, accent shades when hot or chosen.
    w->menuItem = w->button;
    // Per the widget header, these auto-size flags make a menu item at least as wide as its texts.
    w->menuItem.flags = HauiWindow_AutoWidth | HauiWindow_AutoHeight;
    for (f32& p : w->menuItem.padding) p = haui_metric(fs, 0.1f);
    // A transparent outline with zero thickness means haui_draw_look draws no ring around menu
    // entries.
    w->menuItem.face = haui_make_look(haui_grey(0.02585f), HAUI_FACE_ACTIVE, HAUI_FACE_CHOSEN, HAUI_CLEAR, 0.0f,
                                      HauiShape_AllCorners, haui_metric(fs, 0.15f));

    // File list entries: left-aligned captions on a dark face.
    w->listEntry = w->button;
    // Clearing the flags drops the HauiText_Centered flag inherited from the button.
    w->listEntry.flags = 0;
    w->listEntry.face = haui_make_look(haui_grey(0.01206f), HAUI_FACE_HOT, HAUI_FACE_ACTIVE, HAUI_ACCENT,
                                       haui_metric(fs, 0.001f), HauiShape_AllCorners, haui_metric(fs, 0.15f));
    w->listEntry.captionInset = V2{haui_metric(fs, 0.2f), 0.0f};
    // The highlighted entry: a deep accent face in every state and a ring of at least a pixel.
    w->listSelected = w->listEntry;
    // The ring is 0.06 line heights, floored at 1. A line height of 10 gives 0.6, raised to 1; a
    // line height of 20 gives 1.2.
    w->listSelected.face = haui_make_look(HAUI_FACE_SELECTED, HAUI_FACE_SELECTED, HAUI_FACE_ACTIVE, HAUI_ACCENT,
                                          haui_max(haui_metric(fs, 0.06f), 1.0f), HauiShape_AllCorners,
                                          haui_metric(fs, 0.15f));

    // The dialog button is an unmodified copy of the button style.
    w->dialogButton = w->button;
    w->dialogLabel = w->label;
    // The label style sets no padding, so only dialog labels get this 0.05-line-height margin.
    for (f32& p : w->dialogLabel.padding) p = haui_metric(fs, 0.05f);

    w->fileSelection.button = w->button;
    // This is the button look with a mid-accent ring 0.02 line heights thick in place of the
    // button's thinner full-accent one.
    w->fileSelection.button.face.outline = HAUI_ACCENT_MID;
    w->fileSelection.button.face.thickness = haui_metric(fs, 0.02f);
    w->fileSelection.caption = STR("Select...");

    w->progress.shapeFlags = HauiShape_AllCorners;
    w->progress.radius = haui_metric(fs, 0.2f);
    w->progress.background = haui_grey(0.03543f);
    w->progress.fill = haui_grey(0.4f);
    w->progress.outline = HAUI_ACCENT;
    // The bar is an accent ring around its track; a ring of 0.001 line heights would vanish and
    // leave the fill floating with nothing to show where it ends, so it is at least a pixel.
    w->progress.outlineThickness = haui_max(haui_metric(fs, 0.001f), 1.0f);

    for (f32& inset : w->separator.insets) inset = haui_metric(fs, 0.2f);
    w->separator.colour = haui_grey(0.8f);
    // The thickness is rounded up to whole units. A line height of 20 gives 0.4, rounded to 1; a
    // line height of 0 makes haui_metric return 1.0, which stays 1.
    w->separator.thickness = ceilf(haui_metric(fs, 0.02f));

    // Hot and active share one shade, so icons only distinguish normal from hot-or-active.
    w->iconLook = haui_make_look(haui_grey(0.9f), haui_grey(0.95f), haui_grey(0.95f), HAUI_CLEAR, 0.0f,
                                 HauiShape_AllCorners, haui_metric(fs, 0.15f));
}

// Every style record is rebuilt from the current font's line height. Derived styles copy baseStyle
// or popupStyle, so those must be assigned before the copies are made.
void haui_build_theme(HauiState* state) {
    f32 fs = haui_font_line_height(state, state->font);
    state->themeLineHeight = fs;

    state->baseStyle = haui_base_style(fs);
    state->rootStyle = haui_root_style(fs);
    // haui_current_style returns this copy whenever the window-style stack is empty.
    state->defaultStyle = state->baseStyle;

    state->popupStyle = state->baseStyle;
    state->popupStyle.flags = HauiWindow_NoResize | HauiWindow_NoScroll | HauiWindow_NoTitle | HauiWindow_AutoWidth |
                              HauiWindow_AutoHeight | HauiWindow_Popup | HauiWindow_Closed;
    state->dropDownStyle = state->baseStyle;
    // Drop-downs keep the popup's flags except HauiWindow_Popup.
    state->dropDownStyle.flags = state->popupStyle.flags & ~(u32)HauiWindow_Popup;
    state->panelStyle = state->baseStyle;
    state->panelStyle.flags = HauiWindow_NoResize | HauiWindow_NoTitle;

    state->translucentPopupStyle = state->popupStyle;
    state->translucentPopupStyle.windowColour = HAUI_TRANSLUCENT;
    state->translucentPopupStyle.borderWidth = 0.0f;
    // Rows are one line height tall here, against 1.2 in the base style.
    state->translucentPopupStyle.itemSize.y = haui_metric(fs, 1.0f);
    state->translucentPopupStyle.spacing = V2{haui_metric(fs, 0.1f), haui_metric(fs, 0.1f)};

    state->fileDialogStyle = state->baseStyle;
    state->fileDialogStyle.flags = HauiWindow_Popup | HauiWindow_Closed;
    state->fileDialogStyle.windowShapeFlags = HauiShape_Raised | HauiShape_AllCorners;
    // A line height of 20 gives a 480 × 400 dialog.
    state->fileDialogSize = V2{haui_metric(fs, 24.0f), haui_metric(fs, 20.0f)};

    haui_build_widget_styles(&state->widgets, fs, state->font);
}

// ---------------------------------------------------------------- window-style stack

void haui_push_window_style(HauiState* state, HauiWindowStyle* style) {
    // Only the pointer is stored, so the style must stay alive until its pop. A push past capacity
    // is counted rather than stored, so that its matching pop can be absorbed.
    HA_ASSERT_LT_U32(state->windowStyleStackIndex, HAUI_MAX_CONTAINER_STACK);
    if (state->windowStyleStackIndex >= HAUI_MAX_CONTAINER_STACK) {
        ++state->windowStyleStackOverflow;
        return;
    }
    state->windowStyleStack[state->windowStyleStackIndex++] = style;
}

void haui_pop_window_style(HauiState* state) {
    // Dropped pushes are unwound first, keeping push/pop nesting balanced even after an overflow.
    if (state->windowStyleStackOverflow > 0) {
        --state->windowStyleStackOverflow;
        return;
    }
    HA_ASSERT_GT_U32(state->windowStyleStackIndex, HA_IMM_U32(0));
    if (state->windowStyleStackIndex == 0) return;
    HauiWindowStyle* popped = state->windowStyleStack[--state->windowStyleStackIndex];
    // When the stack becomes empty, the function returns without adjusting the layout.
    if (state->windowStyleStackIndex == 0) return;
    // The gap after the last item becomes the gap of the style now in force.
    HauiWindowStyle* remaining = state->windowStyleStack[state->windowStyleStackIndex - 1];
    HauiLayout* layout = haui_current_layout(state);
    if (!layout) return;
    // If the popped style had spacing 3 and the remaining one has 2, the pending gap shrinks by 1.
    layout->position.x += remaining->spacing.x - popped->spacing.x;
    layout->nextRowY += remaining->spacing.y - popped->spacing.y;
}

HauiWindowStyle* haui_current_style(HauiState* state) {
    return state->windowStyleStackIndex > 0 ? state->windowStyleStack[state->windowStyleStackIndex - 1]
                                            : &state->defaultStyle;
}

// ---------------------------------------------------------------- colours

V4 haui_rgb_to_hsv(V4 c) {
    // Hue and saturation come back in 0 to 1, value is the largest channel, and alpha passes
    // through unchanged.
    f32 maxc = haui_max(c.x, haui_max(c.y, c.z));
    f32 minc = haui_min(c.x, haui_min(c.y, c.z));
    f32 delta = maxc - minc;
    f32 h = 0.0f;
    // A grey has a delta of 0, so its hue stays 0.
    if (delta > 0.0f) {
        if (maxc == c.x)
            h = (c.y - c.z) / delta;
        else if (maxc == c.y)
            h = 2.0f + (c.z - c.x) / delta;
        else
            h = 4.0f + (c.x - c.y) / delta;
        h /= 6.0f;
        // For (1, 0, 0.5), red is the maximum. That gives h = −0.5, then −0.083 after dividing by
        // 6, which wraps to 0.917.
        if (h < 0.0f) h += 1.0f;
    }
    // Black has a maximum of 0, so it gets saturation 0 and the division by zero is avoided.
    f32 s = maxc > 0.0f ? delta / maxc : 0.0f;
    return V4{h, s, maxc, c.w};
}

// Sextant formula: the hue circle in six pieces with breakpoints at 1/6 ... 5/6.
V4 haui_hsv_to_rgb(V4 c) {
    // Subtracting the floor wraps any hue into [0, 1), so a hue of 1.0 or −0.25 becomes 0 or 0.75.
    f32 h = c.x - floorf(c.x), s = c.y, v = c.z;
    f32 scaled = h * 6.0f;
    // The modulo keeps the sextant in the range 0 to 5 even if h × 6 rounds up to 6.
    u32 sextant = (u32)scaled % 6;
    f32 f = scaled - floorf(scaled);
    f32 p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
    // For h = 0.5, scaled is 3, f is 0 and q equals v. The result (p, v, v) is cyan.
    switch (sextant) {
    case 0: return V4{v, t, p, c.w};
    case 1: return V4{q, v, p, c.w};
    case 2: return V4{p, v, t, c.w};
    case 3: return V4{p, q, v, c.w};
    case 4: return V4{t, p, v, c.w};
    default: return V4{v, p, q, c.w};
    }
}

// Pure red (1, 0, 0) becomes s = 0.35 and v = 0.6, which is (0.6, 0.39, 0.39) in RGB.
V4 haui_muted_colour(V4 colour) {
    V4 hsv = haui_rgb_to_hsv(colour);
    hsv.y *= 0.35f;
    hsv.z *= 0.6f;
    return haui_hsv_to_rgb(hsv);
}

// A t of 0 gives a and a t of 1 gives b, channel by channel, alpha included.
static V4 haui_blend(V4 a, V4 b, f32 t) {
    return V4{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
}

// An animation record for the id wins over the focus and hover ids. Its hot amount blends normal
// toward hot, and its active amount then blends that toward active. For example, hot 1 and active
// 0.5 land halfway between hot and active. An id of 0 never matches focus or hover.
V4 haui_look_colour(HauiState* state, const HauiLook* look, u32 id, u32 flags) {
    V4 normal = look->normal, hot = look->hot, active = look->active;
    // All three shades collapse to one, so even an animated blend stays on the muted colour.
    if (flags & HauiOption_NoInteract) {
        // Disabled: one dimmed shade of the same hue whatever the state.
        normal = haui_muted_colour(look->normal);
        hot = normal;
        active = normal;
    }
    HauiAnimation* animation = haui_find_animation(state, id);
    if (animation) {
        V4 c = haui_blend(normal, hot, animation->hot);
        return haui_blend(c, active, animation->active);
    }
    if (id && state->focusId == id) return active;
    if (id && state->hoverId == id) return hot;
    return normal;
}

// The face is drawn first and the outline over it, using the same shape flags and the radius
// chosen below.
void haui_draw_look(HauiState* state, const HauiLook* look, HauiRect rect, u32 id, u32 flags) {
    if (flags & HauiWindow_NoFrame) return;
    V4 colour = haui_look_colour(state, look, id, flags);
    f32 width = rect.x1 - rect.x0, height = rect.y1 - rect.y0;
    // A negative radius is treated as 0.
    f32 radius = haui_max(look->radius, 0.0f);
    // A 40 × 20 rectangle with radius 15 passes the test because 30 ≤ 40, and is drawn with radius
    // min(15, 10) = 10. A 20 × 16 rectangle fails both sides and becomes a circle of radius 8 at
    // its centre.
    if (2.0f * radius <= width || 2.0f * radius <= height) {
        radius = haui_min(radius, 0.5f * haui_min(width, height));
        haui_draw_rect(state, rect, look->shapeFlags, radius, 0.0f, colour, colour);
    } else {
        radius = 0.5f * haui_min(width, height);
        V2 centre = {rect.x0 + width * 0.5f, rect.y0 + height * 0.5f};
        haui_draw_circle(state, centre, radius, 0.0f, look->shapeFlags, colour, colour);
    }
    // The outline is skipped when its alpha is 0 or its thickness is not positive, which is how
    // HAUI_CLEAR turns a ring off.
    if (look->outline.w != 0.0f && look->thickness > 0.0f)
        haui_draw_rect(state, rect, look->shapeFlags | HauiShape_Outline, radius, look->thickness, look->outline,
                       look->outline);
}
