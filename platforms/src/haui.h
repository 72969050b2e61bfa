// haui: the immediate-mode GUI. Every frame the application calls window and widget functions
// in drawing order; the library keeps only small records keyed by 32-bit ids (containers,
// interaction state, animation values) and writes a byte list of draw commands, which is
// converted into render primitives after the frame.
//
// Everything lives in one HauiState with fixed arrays: no allocation at run time. Every push
// checks its limit first; at a limit the assertion is logged and the push or command dropped.
// Text is measured and drawn through the function pointers of HauiFontFunctions, so the core
// does not depend on how fonts are stored.
//
// Sections (grep for the tag):
//   @limits     fixed sizes of stacks, pools and the command list
//   @commands   draw command records and shape flags
//   @style      window styles, looks and widget style records
//   @layout     HauiLayout
//   @state      containers, animations, HauiState
//   @api        functions of haui_base, haui_layout and haui_style
#pragma once

#include "tarnel/src/halvo_types.h"
#include "tarnel/src/halvo_vectors.h"

struct AppInput;
struct FontReference;
struct HauiAccessTree;
struct RenderGroup;

// ---------------------------------------------------------------- @limits

#define HAUI_MAX_ID_STACK 32
#define HAUI_MAX_CONTAINER_STACK 32
#define HAUI_MAX_LAYOUT_STACK 16
#define HAUI_MAX_CLIP_STACK 32
#define HAUI_COMMAND_LIST_SIZE 0x40000
#define HAUI_MAX_ROW_COLUMNS 16
#define HAUI_CONTAINER_POOL_SIZE 64
#define HAUI_ANIMATION_POOL_SIZE 1024

#define HAUI_FNV_BASIS 0x811C9DC5u
#define HAUI_FNV_PRIME 16777619u
#define HAUI_UNCLIPPED 1e9f
#define HAUI_DOUBLE_CLICK_MS 400
#define HAUI_SCROLL_MEMORY_MS 400
#define HAUI_REPEAT_FIRST_MS 300
#define HAUI_REPEAT_NEXT_MS 100

struct HauiRect {
    f32 x0, y0, x1, y1;
};

// ---------------------------------------------------------------- @commands

enum HauiCommandType : u32 {
    HauiCommand_Jump = 1,
    HauiCommand_Clip = 2,
    HauiCommand_Line = 3,
    HauiCommand_Rect = 4,
    HauiCommand_Circle = 5,
    HauiCommand_Text = 6,
    HauiCommand_Icon = 7,
};

// Shape flags of rectangles and circles.
enum : u32 {
    HauiShape_Outline = 0x1,
    HauiShape_Sunken = 0x2,
    HauiShape_Raised = 0x4,
    HauiShape_TopLeft = 0x8,
    HauiShape_TopRight = 0x10,
    HauiShape_BottomLeft = 0x20,
    HauiShape_BottomRight = 0x40,
    HauiShape_AllCorners = 0x78,
    HauiShape_TwoColours = 0x80,
};

// Every command starts with this header; size counts the whole command, a multiple of 8.
struct HauiCommand {
    u32 type;
    u32 size;
};

struct HauiJumpCommand {
    HauiCommand header;
    HauiCommand* target;
};

struct HauiClipCommand {
    HauiCommand header;
    HauiRect rect;
};

struct HauiLineCommand {
    HauiCommand header;
    V2 start;
    V2 end;
    V4 startColour;
    V4 endColour;
    f32 thickness;
};

struct HauiRectCommand {
    HauiCommand header;
    HauiRect rect;
    u32 shapeFlags;
    f32 radius;
    f32 thickness;
    V4 colour;
    V4 secondColour;
};

struct HauiCircleCommand {
    HauiCommand header;
    V2 centre;
    f32 radius;
    f32 thickness;
    u32 shapeFlags;
    V4 colour;
    V4 secondColour;
};

// The UTF-8 bytes follow `length` directly (at HAUI_TEXT_BYTES_OFFSET), then one zero byte.
struct HauiTextCommand {
    HauiCommand header;
    FontReference* font;
    V2 position;
    V4 colour;
    V2 xAxis;
    V2 yAxis;
    u32 length;
};

struct HauiIconCommand {
    HauiCommand header;
    HauiRect rect;
    u32 iconId;
    V4 colour;
};

#define HAUI_JUMP_COMMAND_SIZE 16u
#define HAUI_CLIP_COMMAND_SIZE 24u
#define HAUI_LINE_COMMAND_SIZE 64u
#define HAUI_RECT_COMMAND_SIZE 72u
#define HAUI_CIRCLE_COMMAND_SIZE 64u
#define HAUI_ICON_COMMAND_SIZE 48u
#define HAUI_TEXT_BYTES_OFFSET 60u
#define HAUI_TEXT_COMMAND_SIZE(length) ((u32)((length) + 71u) & ~7u)

static_assert(sizeof(HauiCommand) == 8, "command header");
static_assert(sizeof(HauiJumpCommand) == HAUI_JUMP_COMMAND_SIZE, "jump command");
static_assert(sizeof(HauiClipCommand) == HAUI_CLIP_COMMAND_SIZE, "clip command");
static_assert(sizeof(HauiLineCommand) <= HAUI_LINE_COMMAND_SIZE && offsetof(HauiLineCommand, thickness) == 56,
              "line command");
static_assert(sizeof(HauiRectCommand) <= HAUI_RECT_COMMAND_SIZE && offsetof(HauiRectCommand, shapeFlags) == 24 &&
                  offsetof(HauiRectCommand, colour) == 36 && offsetof(HauiRectCommand, secondColour) == 52,
              "rectangle command");
static_assert(sizeof(HauiCircleCommand) <= HAUI_CIRCLE_COMMAND_SIZE && offsetof(HauiCircleCommand, shapeFlags) == 24 &&
                  offsetof(HauiCircleCommand, colour) == 28 && offsetof(HauiCircleCommand, secondColour) == 44,
              "circle command");
static_assert(offsetof(HauiTextCommand, font) == 8 && offsetof(HauiTextCommand, position) == 16 &&
                  offsetof(HauiTextCommand, colour) == 24 && offsetof(HauiTextCommand, xAxis) == 40 &&
                  offsetof(HauiTextCommand, yAxis) == 48 && offsetof(HauiTextCommand, length) == 56 &&
                  HAUI_TEXT_COMMAND_SIZE(0) == 64,
              "text command");
static_assert(sizeof(HauiIconCommand) <= HAUI_ICON_COMMAND_SIZE && offsetof(HauiIconCommand, iconId) == 24 &&
                  offsetof(HauiIconCommand, colour) == 28,
              "icon command");

inline u8* haui_text_bytes(HauiTextCommand* command) { return (u8*)command + HAUI_TEXT_BYTES_OFFSET; }

// Text-in-a-box placement flags (they share the control flag word).
enum : u32 {
    HauiText_Centered = 0x1,
    HauiText_Right = 0x2,
    HauiText_Vertical = 0x10000,
    HauiText_OverflowOpposite = 0x40000,
};

// Icon ids the library and the application use.
enum : u32 {
    HauiIcon_Close = 1,
    HauiIcon_Check = 2,
    HauiIcon_Resize = 5,
    HauiIcon_Directory = 8,
    HauiIcon_File = 9,
    HauiIcon_Parent = 10,
};

// The colour layout debug rectangles carry; the conversion draws them above everything.
#define HAUI_DEBUG_COLOUR (V4{1.0f, 0.125f, 0.125f, 1.0f})

// ---------------------------------------------------------------- @style

// Window and control flags share one word.
enum : u32 {
    HauiWindow_Centered = 0x1,
    HauiWindow_AnchorEnd = 0x2,
    HauiOption_NoInteract = 0x4,
    HauiWindow_NoFrame = 0x8,
    HauiWindow_NoResize = 0x10,
    HauiWindow_NoScroll = 0x20,
    HauiWindow_NoClose = 0x40,
    HauiWindow_NoTitle = 0x80,
    HauiOption_HoldFocus = 0x100,
    HauiWindow_AutoWidth = 0x200,
    HauiWindow_AutoHeight = 0x400,
    HauiWindow_Popup = 0x800,
    HauiWindow_Closed = 0x1000,
    HauiWindow_FixedRect = 0x4000,
    HauiOption_Repeat = 0x20000,
    HauiWindow_BringToFront = 0x80000,
    HauiWindow_NoMove = 0x100000,
    HauiOption_KeyboardFocus = 0x200000,
};

// The visual of one control part: three state colours blended by the animation, an outline.
struct HauiLook {
    V4 normal;
    V4 hot;
    V4 active;
    V4 outline;
    f32 thickness;
    u32 shapeFlags;
    f32 radius;
};
static_assert(sizeof(HauiLook) == 76, "a look is 76 bytes");

struct HauiWindowStyle {
    u32 flags;
    f32 padding[4];  // left, top, right, bottom
    f32 titleHeight;
    u32 titleShapeFlags;
    V4 titleColour;
    V4 titleTextColour;
    V4 windowColour;
    f32 footerHeight;
    f32 scrollBarWidth;
    f32 scrollBarGap;
    f32 minimumThumbLength;
    HauiLook scrollTrack;
    HauiLook scrollThumb;
    V4 borderColour;
    f32 borderWidth;
    u32 windowShapeFlags;
    f32 windowRadius;
    V4 overlayColour;
    f32 titleTextInset;
    V4 textColour;
    V2 itemSize;
    V2 spacing;
};

struct HauiButtonStyle {
    u32 flags;
    f32 maxExtent;   // caption measure cap; 0 or less: none
    f32 padding[4];  // left, top, right, bottom
    HauiLook face;
    V4 textColour;
    FontReference* font;
    V4 captionColour;
    V2 captionInset;
    V2 pressedOffset;
};

struct HauiLabelStyle {
    u32 flags;
    f32 maxExtent;
    f32 padding[4];
    u32 outlineShapeFlags;
    f32 outlineRadius;
    f32 outlineThickness;  // 0: no outline
    V4 outlineColour;
    FontReference* font;
    V4 textColour;
    V2 captionInset;
};

struct HauiProgressStyle {
    u32 shapeFlags;
    f32 radius;
    V4 background;
    V4 fill;
    V4 outline;
    f32 outlineThickness;
};

struct HauiSeparatorStyle {
    f32 insets[4];  // left, top, right, bottom
    V4 colour;
    f32 thickness;
};

struct HauiFileSelectionStyle {
    HauiButtonStyle button;
    String caption;
};

// Style records of the widgets, filled by the theme with the window styles.
struct HauiWidgetStyles {
    HauiButtonStyle button;
    HauiLabelStyle label;
    HauiButtonStyle menuItem;
    HauiButtonStyle listEntry;
    HauiButtonStyle listSelected;  // the highlighted entry of the file list
    HauiButtonStyle dialogButton;
    HauiLabelStyle dialogLabel;
    HauiFileSelectionStyle fileSelection;
    HauiProgressStyle progress;
    HauiSeparatorStyle separator;
    HauiLook iconLook;
};

// ---------------------------------------------------------------- @layout

enum : u32 {
    HauiRow_Relative = 0x1,
    HauiRow_Equal = 0x2,
    HauiRow_Wrap = 0x4,
};

struct HauiLayout {
    HauiRect body;
    V2 position;
    f32 itemWidth;
    f32 rowHeight;
    V2 max;
    u32 rowFlags;
    u32 columnIndex;
    u32 columnCount;
    f32 widths[HAUI_MAX_ROW_COLUMNS];
    f32 nextRowY;
    f32 indent;
};

// ---------------------------------------------------------------- @state

enum : u32 {
    HauiContainer_Open = 0x1,
    HauiContainer_ScrollX = 0x2,
    HauiContainer_ScrollY = 0x4,
    HauiContainer_Overlay = 0x8,
    HauiContainer_New = 0x10,
    HauiContainer_Popup = 0x20,  // drawn with a popup style: closes on a press elsewhere
};

struct HauiContainer {
    HauiJumpCommand* head;  // null unless a root container
    HauiJumpCommand* tail;
    HauiRect rect;
    HauiRect body;
    V2 contentSize;
    V2 scroll;
    i32 zIndex;
    u32 flags;
};

struct HauiContainerSlot {
    u32 id;
    u32 lastUsedFrame;
};

struct HauiAnimation {
    HauiAnimation* prev;  // towards the head (more recently taken)
    HauiAnimation* next;  // towards the tail
    u32 id;
    f32 hot;
    f32 active;
    f32 hotRise;
    f32 hotFall;
    f32 activeRate;
    f32 ramp;
    f32 rampRate;
};

enum HauiResult : u32 {
    HauiResult_Change = 0x1,
    HauiResult_HoverEnd = 0x2,
    HauiResult_Activated = 0x4,
    HauiResult_Deactivated = 0x8,
    HauiResult_Hovered = 0x10,
    // With HauiResult_Activated: the focus arrived by Tab, which moves to a control but does not
    // press it (Return or Space does).
    HauiResult_KeyboardFocused = 0x20,
};

enum : u32 {
    HauiNavigation_Tab = 0x1,
    HauiNavigation_NoModifier = 0x2,
    HauiNavigation_OnlyShift = 0x4,
    HauiNavigation_ShiftTabMoved = 0x80,
};

struct HauiClickRecord {
    u32 id;
    u32 pressTime;   // GUI clock, milliseconds
    u32 nextRepeat;  // GUI clock, milliseconds
    u32 count;
};

// Text measuring and drawing, and icon glyphs, as the font provides them. `group` is null when
// measuring. The result of a measure is the ink rectangle (all zero for empty text); drawing
// returns anything. The icon function returns 0 when the font has no image for the code point.
typedef HauiRect HauiTextFunction(RenderGroup* group, FontReference* font, String text, b32 measureOnly, V2 origin,
                                  f32 depth, V4 colour, V2 xAxis, V2 yAxis);
typedef f32 HauiLineHeightFunction(FontReference* font);
typedef b32 HauiIconGlyphFunction(RenderGroup* group, FontReference* font, u32 codepoint, HauiRect rect, f32 depth,
                                  V4 colour);

struct HauiFontFunctions {
    HauiTextFunction* text;
    HauiLineHeightFunction* lineHeight;
    HauiIconGlyphFunction* iconGlyph;
};

struct HauiState {
    // 1-3: input, font, screen
    AppInput* input;
    FontReference* font;
    HauiFontFunctions fontFunctions;
    HauiRect screen;

    // 4: window styles (root first, default last) and the widget styles of the theme
    HauiWindowStyle rootStyle;
    HauiWindowStyle baseStyle;
    HauiWindowStyle popupStyle;
    HauiWindowStyle dropDownStyle;
    HauiWindowStyle panelStyle;
    HauiWindowStyle translucentPopupStyle;
    HauiWindowStyle fileDialogStyle;
    V2 fileDialogSize;
    HauiWindowStyle defaultStyle;
    HauiWidgetStyles widgets;
    f32 themeLineHeight;  // line height the theme was built for

    // 5: interaction
    u32 hoverId;
    u32 focusId;
    u32 focusSetId;       // the control that took the focus this frame
    u32 pressSwallowed;   // this frame's press only closes the open popups
    u32 focusByKeyboard;  // the focus came by Tab or Shift+Tab (shown with a ring), not by a press
    u32 lastId;
    u32 focusUpdated;
    u32 navigationCandidate;
    u32 pendingPress;       // Return came after a Tab whose focus lands only in a later frame
    u32 pendingPressFrame;  // the frame of that Return
    V2 dragOffset;
    HauiClickRecord click;
    HauiRect lastItemRect;
    i32 lastZIndex;

    // 6: frame bookkeeping
    u32 forceBringToFront;
    u32 navigationState;
    u32 frameCounter;
    u32 milliseconds;
    f32 millisecondFraction;
    f32 frameTime;  // seconds, as passed to haui_begin_frame
    u32 shiftScroll;
    V2 pointer;
    V2 previousPointer;
    V2 pointerDelta;
    V2 pendingScroll;
    HauiContainer* lastScrolled;
    u32 lastScrollTime;
    HauiContainer* rootWindow;
    HauiContainer* hoverRoot;
    HauiContainer* nextHoverRoot;
    // A window that holds the keyboard wherever the pointer is (an open dialog): it claims it for
    // the next frame each frame it is drawn.
    HauiContainer* keyboardRoot;
    HauiContainer* nextKeyboardRoot;
    HauiContainer* scrollTarget;
    String executableDirectory;

    // 7-13: command list and stacks
    u64 commandListIndex;
    u32 commandListFull;  // set by the first command that did not fit; later draws are dropped
    HauiContainer spareContainer;  // stands in for a panel when the pool is full, so pops balance
    alignas(8) u8 commandList[HAUI_COMMAND_LIST_SIZE];
    u32 rootListIndex;
    HauiContainer* rootList[HAUI_MAX_CONTAINER_STACK];
    u32 containerStackIndex;
    HauiContainer* containerStack[HAUI_MAX_CONTAINER_STACK];
    u32 windowStyleStackIndex;
    HauiWindowStyle* windowStyleStack[HAUI_MAX_CONTAINER_STACK];
    u32 clipStackIndex;
    HauiRect clipStack[HAUI_MAX_CLIP_STACK];
    u32 idStackIndex;
    u32 idStack[HAUI_MAX_ID_STACK];
    u32 layoutStackIndex;
    HauiLayout layoutStack[HAUI_MAX_LAYOUT_STACK];
    // Pushes dropped at a stack's limit; their pops are skipped, so what lies below the limit
    // stays as it was.
    u32 containerStackOverflow;
    u32 windowStyleStackOverflow;
    u32 clipStackOverflow;
    u32 idStackOverflow;
    u32 layoutStackOverflow;

    // 14-17: pools, debug view, hash
    HauiContainerSlot containerSlots[HAUI_CONTAINER_POOL_SIZE];
    HauiContainer containers[HAUI_CONTAINER_POOL_SIZE];
    HauiAnimation animations[HAUI_ANIMATION_POOL_SIZE];
    HauiAnimation* animationHead;
    HauiAnimation* animationTail;
    u32 layoutDebug;
    u32 previousHash;
    // The accessible tree of this frame (haui_access), or null while nobody listens.
    HauiAccessTree* access;
};

// ---------------------------------------------------------------- @api
// haui_base: ids, containers, frames, windows, panels, controls, commands, conversion

// Links the animation pool and builds the theme; call once the font is loaded.
void haui_setup(HauiState* state);
// Scale change: containers keep their place relative to the new sizes; the theme is rebuilt.
void haui_rescale(HauiState* state, f32 factor);

// FNV-1a seeded by the top of the id stack; 0xFFFFFFFF becomes 0. Also stored as lastId.
u32 haui_get_id(HauiState* state, const void* bytes, u64 length);
void haui_push_id(HauiState* state, u32 id);
void haui_pop_id(HauiState* state);
// Plain FNV-1a of bytes from a seed (the command hash and ids share it).
u32 haui_hash(u32 seed, const void* bytes, u64 length);

// Null when the id is unknown and flags hold HauiWindow_Closed, or when the pool is full.
HauiContainer* haui_get_container(HauiState* state, u32 id, u32 flags);
void haui_bring_to_front(HauiState* state, HauiContainer* container);

void haui_begin_frame(HauiState* state, AppInput* input, HauiRect screen, V2 pointer, f32 frameTime);
void haui_end_frame(HauiState* state, AppInput* input);

void haui_begin_root_container(HauiState* state, HauiContainer* container);
void haui_end_root_container(HauiState* state);
// 1 when the window is open and its contents are to be emitted (then call haui_end_window).
u32 haui_begin_window(HauiState* state, const char* name, u64 nameLength, HauiWindowStyle* style, HauiRect rect);
void haui_end_window(HauiState* state);
// The full-screen "Root Window" over the screen rectangle with the root style; always open.
u32 haui_begin_root_window(HauiState* state);
void haui_begin_panel(HauiState* state, const char* name, u64 nameLength, HauiWindowStyle* style);
void haui_end_panel(HauiState* state);
// The innermost container, or null.
HauiContainer* haui_current_container(HauiState* state);

u32 haui_update_control(HauiState* state, u32 id, HauiRect rect, u32 flags);
// The control's animation record, or null; haui_take_animation hands out the least recently
// used record for id (or the existing one), moved to the front.
HauiAnimation* haui_find_animation(HauiState* state, u32 id);
HauiAnimation* haui_take_animation(HauiState* state, u32 id);

// Reserves size bytes (a multiple of 8) at the end of the list with the header written;
// null (after the assertion) when the list is full.
HauiCommand* haui_push_command(HauiState* state, u32 type, u32 size);
void haui_push_clip(HauiState* state, HauiRect rect);
void haui_push_clip_unclipped(HauiState* state);
void haui_pop_clip(HauiState* state);
HauiRect haui_current_clip(HauiState* state);
void haui_draw_rect(HauiState* state, HauiRect rect, u32 shapeFlags, f32 radius, f32 thickness, V4 colour,
                    V4 secondColour);
void haui_draw_circle(HauiState* state, V2 centre, f32 radius, f32 thickness, u32 shapeFlags, V4 colour,
                      V4 secondColour);
void haui_draw_line(HauiState* state, V2 start, V2 end, V4 startColour, V4 endColour, f32 thickness);
void haui_draw_text(HauiState* state, FontReference* font, V2 position, V4 colour, V2 xAxis, V2 yAxis, String text);
void haui_draw_icon(HauiState* state, HauiRect rect, u32 iconId, V4 colour);
// Lines split at line feeds, placed by the HauiText_ flags, clipped to the box.
void haui_draw_text_box(HauiState* state, FontReference* font, String text, HauiRect box, V4 colour, u32 flags);
// Ink rectangle of text measured at the origin (0, 0); all zero without a text function.
HauiRect haui_measure_text(HauiState* state, FontReference* font, String text);
// Line height of a font reference in whole pixels (0 without a font).
f32 haui_font_line_height(HauiState* state, FontReference* font);
// Line height of the GUI font, with 0 counted as 1.
f32 haui_line_height(HauiState* state);

// Walks the linked command list once and appends the primitives to the group's buffer.
void haui_convert(HauiState* state, RenderGroup* group);

// haui_layout: layout stack, rows, items, container bodies

void haui_push_layout(HauiState* state, HauiRect body);
void haui_pop_layout(HauiState* state);
HauiLayout* haui_current_layout(HauiState* state);
void haui_layout_row(HauiState* state, u32 columnCount, const f32* widths, f32 rowHeight, u32 rowFlags);
void haui_layout_set_item_width(HauiState* state, f32 width);
// Next item rectangle: sizes clamped to [minimum, maximum]; haui_layout_next uses no bounds.
HauiRect haui_layout_next_bounded(HauiState* state, V2 minimum, V2 maximum);
HauiRect haui_layout_next(HauiState* state);
// Sets up a container's body inside rect: padding, scroll bars, wheel target, layout push.
void haui_setup_body(HauiState* state, HauiContainer* container, HauiRect rect, HauiWindowStyle* style);
// The container's content size from the current layout, then the layout is popped.
void haui_end_body(HauiState* state, HauiContainer* container);
void haui_push_container(HauiState* state, HauiContainer* container);
void haui_pop_container(HauiState* state);

// haui_style: theme, window-style stack, looks

void haui_build_theme(HauiState* state);
void haui_push_window_style(HauiState* state, HauiWindowStyle* style);
void haui_pop_window_style(HauiState* state);
HauiWindowStyle* haui_current_style(HauiState* state);
// factor × line height, or 1.0 when that is exactly 0.
f32 haui_metric(f32 lineHeight, f32 factor);
// Colour of a control part from its look, its animation record and the control flags.
V4 haui_look_colour(HauiState* state, const HauiLook* look, u32 id, u32 flags);
// Face and outline of a look over rect (nothing with HauiWindow_NoFrame).
void haui_draw_look(HauiState* state, const HauiLook* look, HauiRect rect, u32 id, u32 flags);
V4 haui_rgb_to_hsv(V4 rgb);
V4 haui_hsv_to_rgb(V4 hsv);
// A clearly dimmed shade of the same hue, for disabled controls.
V4 haui_muted_colour(V4 colour);

// Small rectangle helpers
inline b32 haui_rect_contains(HauiRect r, V2 p) { return p.x >= r.x0 && p.x < r.x1 && p.y >= r.y0 && p.y < r.y1; }
inline HauiRect haui_rect_intersect(HauiRect a, HauiRect b) {
    return HauiRect{a.x0 > b.x0 ? a.x0 : b.x0, a.y0 > b.y0 ? a.y0 : b.y0, a.x1 < b.x1 ? a.x1 : b.x1,
                    a.y1 < b.y1 ? a.y1 : b.y1};
}
