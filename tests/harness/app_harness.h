// Headless harness for the application: runs app_frame frame by frame with a chosen frame
// time, an in-memory RenderCommands buffer, the platform's real file and work-queue services
// and recording doubles for message boxes and file dialogs. No window, no OpenGL.
//
// Device tests run their binary under the KR2 emulator; the harness itself does not care.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platforms/src/linux_files.h"
#include "platforms/src/linux_platform_api.h"
#include "platforms/src/linux_work_queue.h"
#include "platforms/src/simple_renderer.h"
#include "src/kr2_update_app.h"
#include "tarnel/src/halvo_log.h"

// The program's embedded resources (linux_resources.cpp); linux_x11.h would bring in Xlib,
// whose Font type clashes with the program's.
extern PlatformResource g_linuxResources[1];

struct HarnessRecord {
    std::vector<std::string> boxes;  // "kind:text" per message box
    std::string chosenPath;          // answered by the open-file dialog double
    std::vector<std::string> startDirectories;  // where each dialog was asked to start
    u32 dialogResult = DialogResult_Cancelled;
    u32 dialogCalls = 0;
    std::vector<std::string> missingDirectories;  // the harness's made-up folders that are gone
};

inline HarnessRecord& harness_record() {
    static HarnessRecord record;
    return record;
}

inline void harness_box(u32 kind, const char* text) { harness_record().boxes.push_back(std::to_string(kind) + ":" + text); }

inline void harness_box_v(u32 kind, const char* format, va_list args) {
    char text[1024];
    String s = string_format_v(Buffer{sizeof(text), (u8*)text}, format, args);
    harness_record().boxes.push_back(std::to_string(kind) + ":" + std::string(text, s.size));
}

inline void harness_box_formatted(u32 kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    harness_box_v(kind, format, args);
    va_end(args);
}

inline u32 harness_open_file_dialog(MemoryArena* arena, u32, const char*, u32 startLength, const char* start,
                                    DirectoryEntry** out) {
    HarnessRecord& r = harness_record();
    ++r.dialogCalls;
    r.startDirectories.emplace_back(start ? start : "", start ? startLength : 0);
    if (r.dialogResult == DialogResult_Chosen) {
        DirectoryEntry* entry = arena_push_struct<DirectoryEntry>(arena);
        u8* name = arena_push_size(arena, r.chosenPath.size() + 1);
        memcpy(name, r.chosenPath.data(), r.chosenPath.size());
        entry->kind = DirectoryEntryKind_File;
        entry->name = String{(u32)r.chosenPath.size(), name};
        *out = entry;
    }
    return r.dialogResult;
}

// The made-up program folders (/opt/kr2 and below) exist unless listed as missing; any other
// path is asked of the file system.
inline bool harness_directory_exists(u32 length, const char* path) {
    std::string text(path, length);
    for (const std::string& missing : harness_record().missingDirectories) {
        if (text == missing) return false;
    }
    if (text.compare(0, 8, "/opt/kr2") == 0) return true;
    return linux_directory_exists(length, path);
}

struct AppHarness {
    MemoryArena arena = {};
    AppContext context = {};
    AppInput input = {};
    RenderCommands commands = {};
    TextureQueue* textures = nullptr;  // the renderer's upload queue, taken by hand after each frame
    WorkQueue* highQueue = nullptr;
    WorkQueue* lowQueue = nullptr;
    f32 frameTime = 1.0f / 30.0f;
    u32 frames = 0;
    u32 windowWidth = 600, windowHeight = 164;  // what the platform would resize to on request

    void init(bool nativeDialog = true) {
        if (!g_log) {
            create_logger();
            g_logSystemId = log_add_group(g_log, STR("SYSTEM"), 4, 0xFFFFFFFF);
            g_logFileId = log_add_group(g_log, STR("FILE"), 4, 0xFFFFFFFF);
        }
        harness_record() = HarnessRecord{};
        linux_fill_platform_api(&context.platform);
        context.platform.messageBox = harness_box;
        context.platform.messageBoxFormatted = harness_box_formatted;
        context.platform.messageBoxFormattedV = harness_box_v;
        context.platform.openFileDialog = nativeDialog ? harness_open_file_dialog : nullptr;
        context.platform.directoryExists = harness_directory_exists;
        context.platform.resourceCount = 1;
        context.platform.resources = g_linuxResources;
        context.platform.pathSeparator = STR("/");
        context.platform.executableDirectory = STR("/opt/kr2");
        context.platform.resourcesPath = STR("/opt/kr2/resources");
        context.log = g_log;
        textures = arena_push_struct<TextureQueue>(&arena);
        textures->nextTextureIndex = 1;
        textures->transferMemoryCount = (u32)MEGABYTES(16);
        textures->transferMemory = arena_push_size(&arena, textures->transferMemoryCount);
        context.textures = textures;
        highQueue = arena_push_struct<WorkQueue>(&arena);
        lowQueue = arena_push_struct<WorkQueue>(&arena);
        linux_create_work_queue(highQueue, 0, 0, &arena);
        linux_create_work_queue(lowQueue, 1, 1, &arena);
        context.highPriorityQueue = highQueue;
        context.lowPriorityQueue = lowQueue;

        commands.displayScale = 1.0f;
        commands.uiScale = 1.0f;
        commands.requestedWidth = 600;
        commands.requestedHeight = 164;
        commands.pushBufferSize = MEGABYTES(1);
        commands.pushBufferBase = commands.pushBufferAt = arena_push_size(&arena, commands.pushBufferSize);
        commands.maxVertexCount = 0x40000;
        commands.vertexArray = arena_push_array<RenderVertex>(&arena, commands.maxVertexCount);
        commands.maxIndexCount = commands.maxVertexCount * 3 / 2;
        commands.indexArray = arena_push_array<u16>(&arena, commands.maxIndexCount);
        commands.maxVertexTextureCount = 0x10000;
        commands.vertexTextureArray = arena_push_array<u64>(&arena, commands.maxVertexTextureCount);
    }

    UpdateAppState* app() { return (UpdateAppState*)context.applicationState; }
    UpdateFlow* flow() { return &app()->flow; }
    u32 state() { return app() ? app()->flow.state : UpdateState_Searching; }

    // One frame: the input carries the frame time; the request word starts cleared.
    void frame(f32 dt = -1.0f) {
        input.frameTime = dt < 0 ? frameTime : dt;
        input.requests = 0;
        commands.pushBufferAt = commands.pushBufferBase;
        commands.vertexCount = commands.indexCount = commands.textureCount = 0;
        commands.settings.width = windowWidth;
        commands.settings.height = windowHeight;
        commands.requestedWidth = windowWidth;
        commands.requestedHeight = windowHeight;
        app_frame(&context, &input, &commands);
        windowWidth = commands.requestedWidth;
        windowHeight = commands.requestedHeight;
        // What the backend does with the queued uploads: take them and free their memory.
        textures->firstOp = (textures->firstOp + textures->opCount) % RENDER_TEXTURE_OP_COUNT;
        textures->opCount = 0;
        textures->transferMemoryReleased = textures->transferMemoryWrite;
        log_flush(g_log, false);
        ++frames;
    }

    // Runs frames until done() holds or maxFrames pass; true when it held.
    // Device work (the search among it) runs on the worker thread, so a wait for what the
    // device does is bounded in real time, not in frames: a loaded machine may need many.
    bool run_until_real(const std::function<bool()>& done, double seconds = 20.0, f32 dt = -1.0f) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            frame(dt);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    bool run_until(const std::function<bool()>& done, u32 maxFrames, f32 dt = -1.0f) {
        for (u32 i = 0; i < maxFrames; ++i) {
            if (done()) return true;
            frame(dt);
        }
        return done();
    }

    // The texts of this frame's GUI command list, in the order they were drawn.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        HauiState* gui = &app()->screens.gui;
        for (u64 at = 0; at < gui->commandListIndex;) {
            HauiCommand* c = (HauiCommand*)(gui->commandList + at);
            if (c->size == 0) break;
            if (c->type == HauiCommand_Text) {
                HauiTextCommand* t = (HauiTextCommand*)c;
                out.emplace_back((const char*)haui_text_bytes(t), t->length);
            }
            at += c->size;
        }
        return out;
    }

    bool shows(const std::string& text) {
        for (const std::string& t : texts())
            if (t == text) return true;
        return false;
    }

    // Clicks the left button on the first text command reading `caption` (a button's caption
    // sits inside the button): hover for a frame, press in the next, release in the one after.
    bool click(const std::string& caption) {
        HauiState* gui = &app()->screens.gui;
        for (u64 at = 0; at < gui->commandListIndex;) {
            HauiCommand* c = (HauiCommand*)(gui->commandList + at);
            if (c->size == 0) break;
            if (c->type == HauiCommand_Text) {
                HauiTextCommand* t = (HauiTextCommand*)c;
                if (std::string((const char*)haui_text_bytes(t), t->length) == caption) {
                    // The text's position is the top left of its line: aim at the middle of its first glyphs.
                    f32 lineHeight = t->font ? t->font->lineHeight : 0.0f;
                    V2 p = {t->position.x + 2.0f, t->position.y + 0.5f * lineHeight};
                    input.mouseNormalized = V2{p.x / (0.5f * windowWidth), p.y / (0.5f * windowHeight)};
                    frame();  // hover
                    input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
                    frame();
                    input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1};
                    frame();
                    input.buttons[MouseButton_Left] = ButtonState{0, 0, 0, 0};
                    return true;
                }
            }
            at += c->size;
        }
        return false;
    }

    void quit() {
        input.quit = 1;
        frame();
    }
};
