// A recording application for the X11 tests: the real start-up and frame loop (linux_run)
// with this app_frame instead of the update application. Each frame it executes the command
// lines appended to $KR2_TEST_COMMANDS and appends what the input record holds to
// $KR2_TEST_RECORD (one line per frame whose input differs from the last line written).
// "probe" reports for every frame whether the one before it was drawn.
// $KR2_TEST_INSTANCE names the single-instance socket, so tests running side by side
// do not meet each other.
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platforms/src/linux_simple_opengl.h"
#include "platforms/src/linux_x11.h"

static std::string g_recordPath;
static std::string g_commandPath;
static std::streamoff g_commandOffset;
static std::string g_lastLine;
static unsigned g_frame;

static void write_record(const std::string& line) {
    FILE* file = fopen(g_recordPath.c_str(), "a");
    if (!file) return;
    fprintf(file, "%s\n", line.c_str());
    fclose(file);
}

static std::string hex(const u8* data, u32 size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (u32 i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

static void append_buttons(std::ostringstream& out, const char* name, const ButtonState* buttons, u32 count) {
    out << ' ' << name << '=';
    for (u32 i = 0; i < count; ++i) {
        const ButtonState& b = buttons[i];
        if (!b.isDown && !b.pressed && !b.released && !b.transitionCount) continue;
        out << i << ':' << (int)b.isDown << (int)b.pressed << (int)b.released << ',' << (int)b.transitionCount << ';';
    }
}

// Everything the tests look at, in one line of name=value fields.
static std::string describe(const AppInput* input) {
    std::ostringstream out;
    out << "mouse=" << input->mouse.x << ',' << input->mouse.y << " wheel=" << input->wheel
        << " mods=" << input->modifiers << " rate=" << input->frameRate << " text=" << hex(input->text.data, input->text.size)
        << " clip=" << input->clipboardState << ':' << input->clipboard.size
        << " cliptext=" << hex(input->clipboard.data, input->clipboard.size < 32 ? input->clipboard.size : 32)
        << " quit=" << input->quit << " wstate=" << input->windowState
        << " hover=" << input->dropHover << " dropped=" << input->dropped << " drop=" << input->drop.x << ','
        << input->drop.y << " paths=";
    for (u32 i = 0; i < input->droppedCount; ++i) {
        out << std::string((const char*)input->droppedPaths[i].data, input->droppedPaths[i].size) << '|';
    }
    append_buttons(out, "keys", input->keys, Key_Count);
    append_buttons(out, "buttons", input->buttons, MouseButton_Count);
    return out.str();
}

// Draw probe: a texture operation is uploaded only when a frame is drawn, so one that is still
// queued at the next frame shows that the frame before it was not drawn.
static bool g_probing;

static void queue_probe_texture(AppContext* context) {
    TextureQueue* queue = context->textures;
    static const u8 pixel[4] = {1, 2, 3, 255};
    TextureOp* op = reserve_texture_op(queue, render_texture_handle(250, 1, 1), 4);
    if (!op) return;
    memcpy(op->data, pixel, 4);
    op->state = TextureOp_Ready;
}

// One line per frame while probing: whether the previous frame was drawn, the frame rate and
// the previous frame's time.
static void record_probe(AppContext* context, const AppInput* input) {
    TextureQueue* queue = context->textures;
    bool drawn = queue->opCount == 0;
    std::ostringstream out;
    out << "probe frame=" << g_frame - 1 << " drawn=" << (int)drawn << " rate=" << input->frameRate
        << " ms=" << (int)(input->frameTime * 1000.0f);
    write_record(out.str());
    if (drawn) queue_probe_texture(context);
}

static std::string big_clipboard_text(void) {
    // 1 ASCII byte, then two-byte characters, so the cut point lands inside a character.
    std::string text = "x";
    while (text.size() < 20000) text += "\xC3\xA9";
    return text;
}

// Returns false when the frame must end its command processing (after a pause, so that
// commands sent during the pause run in a later frame).
static bool run_command(const std::string& line, AppContext* context, AppInput* input, RenderCommands* commands,
                        bool* draw) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") {
        input->requests |= AppRequest_Quit;
    } else if (verb == "fullscreen") {
        input->requests |= AppRequest_ToggleFullscreen;
    } else if (verb == "ontop") {
        input->requests |= AppRequest_ToggleAlwaysOnTop;
    } else if (verb == "scale") {
        float scale = 1.0f;
        in >> scale;
        commands->uiScale = scale;
        input->requests |= AppRequest_ApplyUiScale;
        write_record("scale_requested");
    } else if (verb == "size") {
        in >> commands->requestedWidth >> commands->requestedHeight;
    } else if (verb == "dropon") {
        input->requests |= AppRequest_EnableFileDrop;
    } else if (verb == "dropoff") {
        input->requests |= AppRequest_DisableFileDrop;
    } else if (verb == "clipset") {
        std::string text;
        std::getline(in >> std::ws, text);
        context->platform.setClipboard((u32)text.size(), text.c_str());
        write_record("clip_set size=" + std::to_string(input->clipboard.size));
    } else if (verb == "clipbig") {
        std::string text = big_clipboard_text();
        context->platform.setClipboard((u32)text.size(), text.c_str());
        bool boundary = input->clipboard.size < text.size() && (input->clipboard.data[input->clipboard.size - 1] & 0xC0) != 0xC0 &&
                        (((u8)text[input->clipboard.size]) & 0xC0) != 0x80;
        write_record("clip_set size=" + std::to_string(input->clipboard.size) +
                     " boundary=" + std::to_string(boundary) +
                     " zero=" + std::to_string(input->clipboard.data[input->clipboard.size] == 0));
    } else if (verb == "clipreq") {
        context->platform.requestClipboard();
    } else if (verb == "msgbox") {
        u32 kind = 2;
        std::string text;
        in >> kind;
        std::getline(in >> std::ws, text);
        for (char& c : text) {
            if (c == '|') c = '\n';
        }
        write_record("msgbox_open");
        context->platform.messageBox(kind, text.c_str());
        write_record("msgbox_closed " + describe(input));
    } else if (verb == "xerror") {
        // A request on a window that does not exist: the server answers BadWindow.
        XMapWindow(g_x11.display, (Window)0x7FFFFF0);
        XSync(g_x11.display, False);
        write_record("xerror_survived errors=" + std::to_string(linux_x11_error_count()));
    } else if (verb == "queued") {
        // Events Xlib holds that this frame's pump left for later.
        write_record("queued events=" + std::to_string(XEventsQueued(g_x11.display, QueuedAlready)));
    } else if (verb == "pause") {
        int milliseconds = 0;
        in >> milliseconds;
        write_record("paused");
        usleep((useconds_t)milliseconds * 1000);
        return false;
    } else if (verb == "frames") {
        std::ostringstream out;
        out << "frames count=" << g_frame << " rate=" << input->frameRate;
        write_record(out.str());
    } else if (verb == "draw") {
        *draw = true;
    } else if (verb == "probe") {
        g_probing = true;
        queue_probe_texture(context);
        write_record("probing");
    } else if (verb == "mark") {
        std::string name;
        in >> name;
        write_record("mark " + name);
    }
    return true;
}

static void run_commands(AppContext* context, AppInput* input, RenderCommands* commands, bool* draw) {
    std::ifstream file(g_commandPath);
    if (!file) return;
    file.seekg(g_commandOffset);
    std::string line;
    while (std::getline(file, line)) {
        if (file.eof()) break; // a line still being written
        g_commandOffset = file.tellg();
        if (!run_command(line, context, input, commands, draw)) break;
    }
}

void app_frame(AppContext* context, AppInput* input, RenderCommands* commands) {
    bool draw = g_frame == 0;
    if (g_frame == 0) {
        write_record("ready window=" + std::to_string((unsigned long)g_x11.window) +
                     " userdata=" + std::string((const char*)context->platform.userDataPath.data,
                                                context->platform.userDataPath.size));
    }
    ++g_frame;
    if (g_probing) record_probe(context, input);
    // The frame's input first, then the commands: a record line after a command's marker
    // belongs to a later frame.
    std::string line = describe(input);
    if (line != g_lastLine) {
        write_record("frame=" + std::to_string(g_frame) + " " + line);
        g_lastLine = line;
    }
    run_commands(context, input, commands, &draw);
    if (!draw) input->requests |= AppRequest_Unchanged;
}

int main(int argc, char** argv) {
    const char* record = getenv("KR2_TEST_RECORD");
    const char* commands = getenv("KR2_TEST_COMMANDS");
    g_recordPath = record ? record : "/dev/null";
    g_commandPath = commands ? commands : "";
    static char instance[64];
    if (const char* name = getenv("KR2_TEST_INSTANCE")) {
        snprintf(instance, sizeof(instance), "%s", name);
        g_linuxInstanceName = String{(u32)strlen(instance), (u8*)instance};
    }
    return linux_run(argc, argv);
}
