// haui widgets: labels (plain and formatted), buttons and icon buttons, menu items,
// separators, icons and the progress bar. Each widget derives its id from its caption, asks
// the layout for its rectangle, runs the control interaction and draws its face and caption.
// Widgets own no memory: what persists between frames is the id-keyed interaction and
// animation state of HauiState. A null style means the theme's default for that kind.
#pragma once

#include "platforms/src/haui.h"

// Button results: clicked in this frame; clicked again within the double-click window.
enum : u32 {
    HauiButton_None = 0,
    HauiButton_Clicked = 2,
    HauiButton_DoubleClicked = 10,
};

// Formatted labels are formatted into this many bytes; longer output is cut.
#define HAUI_FORMAT_BUFFER_SIZE 1024

void haui_label(HauiState* state, String text, const HauiLabelStyle* style);
// The arguments of the formatter (%S for a String); the text is cut at 1023 bytes.
void haui_label_format(HauiState* state, const HauiLabelStyle* style, const char* format, ...);

// HauiButton_None, _Clicked or _DoubleClicked. The click is reported in the frame the left
// button goes down on the button. A disabled button is drawn dimmed and never clicks.
u32 haui_button(HauiState* state, String caption, b32 disabled, const HauiButtonStyle* style);
// The ring round the control drawn last when it has the keyboard focus (it came by Tab): a
// thick outline in the accent colour, so the eye finds the focus at once.
void haui_focus_ring(HauiState* state, u32 id, f32 radius);
// A button showing icon iconId instead of a caption; its id comes from name.
u32 haui_icon_button(HauiState* state, String name, u32 iconId, b32 disabled, const HauiButtonStyle* style);

// Control result bits (HauiResult_*); HauiResult_Activated means chosen. A checked item shows
// the check mark in a square at its left; on the right the shortcut text, or ">" for an
// entry that opens a submenu. With auto-size flags the item is at least as wide as its texts
// and fills a wider column.
u32 haui_menu_item(HauiState* state, String caption, b32 hasSubmenu, b32 checked, String shortcut,
                   const HauiButtonStyle* style);

// A thin full-width item with one line across its middle.
void haui_separator(HauiState* state);

// Icon iconId over rect in the icon look's colour, dimmed with HauiOption_NoInteract.
void haui_icon(HauiState* state, HauiRect rect, u32 iconId, u32 flags);

// A full-width bar filled to fraction (clamped to 0 ... 1) with the theme's progress look.
void haui_progress_bar(HauiState* state, f32 fraction);
