// Process entry of kr2-corvane. Everything else lives in the linuxplatform library
// (linux_run in linux_platform_main.cpp), so tests can link the same start-up and frame
// loop with an application of their own.
#include "platforms/src/linux_x11.h"

// Until the application unit exists, the program links this frame function: it asks for
// nothing and reports every frame unchanged, so the window stays empty and idle.
#if !__has_include("src/kr2_update_app.cpp")
void app_frame(AppContext*, AppInput* input, RenderCommands*) { input->requests |= AppRequest_Unchanged; }
#endif

int main(int argc, char** argv) { return linux_run(argc, argv); }
