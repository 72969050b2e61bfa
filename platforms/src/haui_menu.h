// The application's menu bar: File, Edit, View (with the UI Scale submenu), Window and Help,
// their keyboard shortcuts, and the fixed table of menu commands published in AppInput every
// frame. Choices that the window system carries out become request bits of AppInput and values
// of RenderCommands (UI scale, requested window size); the rest only mark their command active
// for the frame. "About KR2 Corvane" also shows a small popup with the program's name, version
// and the device it updates.
#pragma once

#include "platforms/src/halvo_input.h"
#include "platforms/src/haui.h"
#include "platforms/src/simple_renderer.h"

#ifndef KR2_CORVANE_VERSION  // the build passes the project's version
#define KR2_CORVANE_VERSION "1.0.0"
#endif

// Indices into the command table, in table order.
enum HauiMenuCommandIndex : u32 {
    HauiMenu_Quit = 0,
    HauiMenu_Settings = 1,
    HauiMenu_Fullscreen = 2,
    HauiMenu_UiScale05x = 3,
    HauiMenu_UiScale075x = 4,
    HauiMenu_UiScale1x = 5,
    HauiMenu_UiScale15x = 6,
    HauiMenu_UiScale2x = 7,
    HauiMenu_AlwaysTop = 8,
    HauiMenu_DefaultSize = 9,
    HauiMenu_About = 10,
    HAUI_MENU_COMMAND_COUNT = 11,
};

// One command: state byte 0 always 0, byte 1 active in this frame, bytes 2-3 checked (0 or 1),
// the upper four bytes 0; then the command's name.
struct HauiMenuCommand {
    u64 state;
    u64 nameLength;
    const u8* name;
};
static_assert(sizeof(HauiMenuCommand) == 24, "a menu command is 24 bytes");

#define HAUI_MENU_ACTIVE_SHIFT 8u
#define HAUI_MENU_CHECKED_SHIFT 16u

// Makes out a reference to the base reference's font at pixelSize.
typedef void HauiMenuFontFunction(FontReference* out, FontReference* base, f32 pixelSize);
// The one for the program's font (halvo_font).
void haui_menu_font_from_base(FontReference* out, FontReference* base, f32 pixelSize);

struct HauiMenuState {
    HauiMenuCommand commands[HAUI_MENU_COMMAND_COUNT];
    FontReference* font;             // storage for the menu font, owned by the application
    HauiMenuFontFunction* sizeFont;  // null: the menus use the GUI font
    f32 fontPixelSize;               // the size the menu font was last made for
    b32 dragFromTitle;               // a title's press opened its menu and the button is still held
    b32 escapeTaken;                 // this frame's Escape closed a menu or the about popup
    u32 windowState;                 // the AppWindowState bits the ticks were last set from
    const String* aboutLines;        // what the About popup says, one label each; the application's
    u32 aboutLineCount;
    // Rebuilt every frame from the theme and the menu font.
    HauiButtonStyle barStyle;
    HauiButtonStyle itemStyle;
    HauiButtonStyle disabledItemStyle;
    HauiLabelStyle aboutLabelStyle;
    HauiWindowStyle barWindowStyle;
    HauiWindowStyle menuStyle;
    HauiWindowStyle aboutStyle;
};

// Names and initial check marks (Scale 1.0x checked); font may be null.
void haui_menu_init(HauiMenuState* menu, FontReference* font, HauiMenuFontFunction* sizeFont);

// Once per frame inside the root window, before the screens: publishes the table, handles
// the shortcuts, draws the bar and any open menu, acts on the choices. Returns the bar's
// height in whole pixels.
f32 haui_menu_bar(HauiState* state, HauiMenuState* menu, AppInput* input, RenderCommands* commands);

b32 haui_menu_active(const HauiMenuState* menu, u32 index);
b32 haui_menu_checked(const HauiMenuState* menu, u32 index);
