// The window's screens on the update flow: font set-up, the GUI frame with its menus, the
// screen of each state and the file selection. They read where the update stands from the
// flow and move it on only through the flow's transitions (kr2_flow.h).
#pragma once

#include "kr2_flow.h"

#include "platforms/src/halvo_font.h"
#include "platforms/src/halvo_input.h"
#include "platforms/src/halvo_platform.h"
#include "platforms/src/haui.h"
#include "platforms/src/haui_access.h"
#include "platforms/src/haui_file_dialog.h"
#include "platforms/src/haui_menu.h"
#include "platforms/src/simple_renderer.h"

#define KR2_SELECTION_PATH_SIZE 1024
#define KR2_ABOUT_LINES 4

// What the screens keep between frames: the font, the GUI state, the menu bar and the file
// selection ("Select firmware" and the dialog behind it).
struct AppScreens {
    f32 fontDpi;                  // the pair the font was last built for
    f32 fontUiScale;
    FontSet fonts;
    HauiState gui;
    HauiMenuState menu;
    u32 menuResult;               // the menu bar's value this frame
    String aboutLines[KR2_ABOUT_LINES];  // what the About popup says
    u8 aboutIds[32];
    FontReference menuFont;
    HauiFileDialog dialog;
    HauiButtonStyle buttonStyle;  // the theme's button, with keyboard focus; made every frame
    b32 selectionOpen;        // the button was pressed; the dialog runs
    b32 selectionStarted;     // the dialog was started on the selection's directory
    b32 selectionEverOpened;  // the first opening of the run takes the resources path
    b32 selectionFallback;    // the native chooser failed: the in-app window took over this choice
    b32 windowGrown;          // the window was made taller for the in-app window
    u32 savedWidth, savedHeight;  // the window's size before it grew
    b32 contentGrown;         // the window was made taller for a screen that did not fit
    u32 contentSavedHeight;   // its height before
    u32 contentGrownHeight;   // the height it was given; a window the user resized since stays
    String selectionDirectory;  // over selectionDirectoryBytes
    u8 selectionDirectoryBytes[KR2_SELECTION_PATH_SIZE];
    HauiAccessTree access;  // what a screen reader reads, built while one listens
};

// First frame: load the font for the current dpi and UI scale, set up the GUI and the menus.
void app_screens_init(AppScreens* s, AppContext* context, RenderCommands* commands);
// Every frame after the flow's step: rebuild the font when the dpi or UI scale changed, build
// the GUI frame and convert it into the render commands. quitNote: a quit was held back.
void app_screens_frame(AppScreens* s, UpdateFlow* flow, AppContext* context, AppInput* input,
                       RenderCommands* commands, bool quitNote);
