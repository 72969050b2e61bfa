// The update screens. Until the GUI library draws them, a frame only reports whether it
// changed, so the platform can sleep between frames instead of redrawing an empty window.
#include "kr2_screens.h"

#include "kr2_update_app.h"

void app_screens_init(UpdateAppState* app, AppContext* context, RenderCommands* commands) {
    (void)app;
    (void)context;
    (void)commands;
}

void app_screens_frame(UpdateAppState* app, AppContext* context, AppInput* input, RenderCommands* commands) {
    (void)context;
    (void)commands;
    if (app->screens.frameCount++ > 0) input->requests |= AppRequest_Unchanged;
}
