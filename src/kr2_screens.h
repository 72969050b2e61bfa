// The presentation side of the update flow: font set-up, the GUI frame and the screen of
// each state. The flow (kr2_update_app) calls these hooks; the screens drive the flow's
// transitions through the app_* functions of kr2_update_app.h.
#pragma once

#include "platforms/src/halvo_input.h"
#include "platforms/src/halvo_platform.h"
#include "platforms/src/simple_renderer.h"

struct UpdateAppState;

// What the screens keep between frames (render set-up, GUI state, file selection).
struct AppScreens {
    u32 frameCount;
};

// First frame, before libusb is initialised: load the font for the current dpi and UI scale.
void app_screens_init(UpdateAppState* app, AppContext* context, RenderCommands* commands);
// Every frame after the state machine: rebuild the font when the dpi or UI scale changed,
// build the GUI frame and convert it into the render commands.
void app_screens_frame(UpdateAppState* app, AppContext* context, AppInput* input, RenderCommands* commands);
