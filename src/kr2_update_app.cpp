// The window's frame: the record on the first frame, the flow's step, the screens, the quit
// hold-back, and the release of the USB library on the quitting frame.
#include "kr2_update_app.h"

#include <string.h>

#include "tarnel/src/halvo_log.h"

// The record lives at the start of its own persistent arena's first block.
static UpdateAppState* app_create(AppContext* context, RenderCommands* commands) {
    MemoryBlock* block = context->platform.allocateMemory(MEGABYTES(1));
    if (!block) {
        context->platform.messageBox(MessageBoxKind_Fatal, kr2_text(Text_NoMemory));
        return nullptr;
    }
    UpdateAppState* app = (UpdateAppState*)block->base;
    memset(app, 0, sizeof(*app));
    block->used = sizeof(*app);
    app->persistentArena.currentBlock = block;

    arena_push_size(&app->transientArena, 1, ARENA_ALIGN(1));
    app->transientArena.currentBlock->used = 0;
    app->transientMemory = arena_begin_temporary(&app->transientArena);
    context->applicationState = app;

    app_screens_init(&app->screens, context, commands);
    flow_catch_signals();
    if (flow_create(&app->flow, &app->persistentArena) == FlowCreate_NoUsbLibrary) {
        context->platform.messageBox(MessageBoxKind_Fatal, kr2_text(Text_NoUsbLibrary));
    }
    return app;
}

// Ending the program while blocks are being written can leave the KR2 unusable until it is
// updated again. So while the download job runs the first quit request (Ctrl+Q, File -> Quit
// or the window's close) is held back and a note says so; a second one within
// KR2_QUIT_NOTE_MS quits. Outside a download a quit is immediate.
static void hold_quit_during_download(UpdateAppState* app, AppContext* context, AppInput* input) {
    bool downloading = flow_status(&app->flow).downloading;
    u64 now = context->platform.milliseconds ? context->platform.milliseconds() : 0;
    if (!downloading || (app->quitNoteShown && now - app->quitNoteSince >= KR2_QUIT_NOTE_MS)) app->quitNoteShown = 0;
    bool quitRequested = input->quit || (input->requests & AppRequest_Quit);
    if (!downloading || !quitRequested) return;
    if (app->quitNoteShown) {
        LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Quitting during the download at block %u of %u",
                    flow_current_block(&app->flow), flow_job(&app->flow)->blockCount);
        return;
    }
    app->quitNoteShown = 1;
    app->quitNoteSince = now;
    input->quit = 0;
    input->requests &= ~(u32)AppRequest_Quit;
    LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Quit held back: the download is running");
}

void app_frame(AppContext* context, AppInput* input, RenderCommands* commands) {
    // The log pointer is the one program-wide copy: the worker logs while a download runs.
    if (g_log != context->log) g_log = context->log;

    input->frameTime = flow_step_seconds(input->frameTime);
    UpdateAppState* app = (UpdateAppState*)context->applicationState;
    if (!app) {
        app = app_create(context, commands);
        if (!app) return;
    }

    arena_end_temporary(app->transientMemory);
    app->transientMemory = arena_begin_temporary(&app->transientArena);

    flow_step(&app->flow, context, input->frameTime);
    app_screens_frame(&app->screens, &app->flow, context, input, commands, app->quitNoteShown);
    hold_quit_during_download(app, context, input);
    // SIGINT, SIGTERM or SIGHUP during the download: once the job has aborted it and the KR2
    // is released, the window quits as if asked to.
    FlowStatus status = flow_status(&app->flow);
    if (flow_stop_signal() && !status.deviceBusy) {
        if (!app->signalQuitLogged) {
            app->signalQuitLogged = 1;
            LOG_WARNING(HALVO_LOG_GLOBAL_ID, "Quitting on signal %d: the download was aborted and the KR2 released; the next "
                        "update recovers it", flow_stop_signal());
        }
        input->requests |= AppRequest_Quit;
    }

    if (input->quit || (input->requests & AppRequest_Quit)) flow_release(&app->flow, context);
}
