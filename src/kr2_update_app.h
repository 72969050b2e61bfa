// The window's front end on the update flow: app_frame, which the platform calls once per
// frame, and the record it keeps between frames (its arenas, the screens and the flow). Each
// frame steps the flow, then the screens draw where it stands; a quit while blocks are being
// written is held back once.
#pragma once

#include "kr2_flow.h"
#include "kr2_screens.h"
#include "platforms/src/halvo_input.h"
#include "platforms/src/halvo_platform.h"
#include "platforms/src/simple_renderer.h"

// A quit requested while blocks are being written only shows a note; a second request within
// this time quits anyway.
#define KR2_QUIT_NOTE_MS 5000

struct UpdateAppState {
    MemoryArena persistentArena;      // the record is its first allocation
    MemoryArena transientArena;       // rolled back at the start of every frame
    TemporaryMemory transientMemory;
    AppScreens screens;               // font, GUI state, menus, file selection
    u32 quitNoteShown;                // a quit during the download was held back; the note shows
    u64 quitNoteSince;                // platform milliseconds of that request
    u32 signalQuitLogged;             // a signal stopped the download; the quit is logged
    UpdateFlow flow;
};

static_assert(sizeof(UpdateAppState) < MEGABYTES(1) - 4096, "the record lives in its arena's first 1 MiB block");

// The application's frame function, called by the platform once per frame.
void app_frame(AppContext* context, AppInput* input, RenderCommands* commands);
