// The update screens: one screen per state of the flow, drawn inside the full-window
// "Root Window" below the menu bar, widgets one under the other. The file selection offers
// the desktop's file chooser when the platform found one, else the in-app "File Selection"
// window, and hands the chosen path to the image check in the same frame.
//
// Sections: @font  @selection  @screens  @frame
#include "kr2_screens.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platforms/src/haui_widgets.h"
#include "tarnel/src/halvo_log.h"

// ---------------------------------------------------------------- @font

static String font_resource(AppContext* context) {
    for (u32 i = 0; i < context->platform.resourceCount; ++i) {
        PlatformResource* r = &context->platform.resources[i];
        if (r->nameLength == 4 && memcmp(r->name, "font", 4) == 0) return String{(u32)r->size, (u8*)r->data};
    }
    return String{0, nullptr};
}

// The About popup's lines.
static void about_lines(AppScreens* s) {
    s->aboutLines[0] = string_from_cstr(kr2_text(Text_AboutName));
    s->aboutLines[1] = STR("Version " KR2_CORVANE_VERSION);
    s->aboutLines[2] = string_from_cstr(kr2_text(Text_AboutPurpose));
    s->aboutLines[3] = string_format(BUFFER(s->aboutIds), kr2_text(Text_AboutIds), KR2_VENDOR_ID, KR2_PRODUCT_ID);
    s->menu.aboutLines = s->aboutLines;
    s->menu.aboutLineCount = KR2_ABOUT_LINES;
}

void app_screens_init(AppScreens* s, AppContext* context, RenderCommands* commands) {
    s->fontDpi = commands->displayScale;
    s->fontUiScale = commands->uiScale;
    s->selectionDirectory = String{0, s->selectionDirectoryBytes};
    TextureQueue* queue = context->textures;
    f32 scale = commands->displayScale * commands->uiScale;
    if (!font_load(&s->fonts, font_resource(context), queue, scale, context->platform.messageBoxFormatted)) return;
    s->gui.font = &s->fonts.references[0];
    s->gui.fontFunctions = font_haui_functions();
    haui_setup(&s->gui);
    haui_menu_init(&s->menu, &s->menuFont, haui_menu_font_from_base);
    about_lines(s);
}

// A new dpi or UI scale: the font's sizes follow, and the GUI keeps its layout in proportion.
static void rebuild_font(AppScreens* s, RenderCommands* commands) {
    f32 dpi = commands->displayScale, uiScale = commands->uiScale;
    if (dpi == s->fontDpi && uiScale == s->fontUiScale) return;
    f32 oldScale = s->fontDpi * s->fontUiScale;
    f32 newScale = dpi * uiScale;
    s->fontDpi = dpi;
    s->fontUiScale = uiScale;
    if (!s->fonts.font.textureIndex || newScale <= 0.0f) return;
    font_set_scale(&s->fonts, newScale);
    if (oldScale > 0.0f) haui_rescale(&s->gui, newScale / oldScale);
}

// ---------------------------------------------------------------- @buttons

// The screens' buttons take the keyboard focus: Tab and Shift+Tab move it, Return or Space
// presses the focused button, and a ring in the accent colour shows where it is.
static u32 screen_button(AppScreens* s, String caption) {
    HauiState* gui = &s->gui;
    u32 result = haui_button(gui, caption, 0, &s->buttonStyle);
    if (gui->focusByKeyboard && gui->focusId && gui->focusId == haui_get_id(gui, caption.data, caption.size)) {
        HauiProgressStyle* accent = &gui->widgets.progress;
        f32 thickness = 2.0f * (accent->outlineThickness > 1.0f ? accent->outlineThickness : 1.0f);
        haui_draw_rect(gui, gui->lastItemRect, HauiShape_Outline | HauiShape_AllCorners, s->buttonStyle.face.radius,
                       thickness, accent->outline, accent->outline);
    }
    return result;
}

static bool escape_pressed(AppInput* input) {
    return (app_frame_modifiers(input->keys, input->modifiers) & 0x3F) == 0 && button_went_down(input->keys[Key_Escape]);
}

// ---------------------------------------------------------------- @selection

#define KR2_IMAGE_FILTER "kr2_upgrade_*.bin"

// The directory part of path (up to and including its last separator), cut to 1023 bytes.
static void set_selection_directory(AppScreens* s, String path, String separator) {
    u32 end = 0;
    for (u32 i = path.size; i > 0; --i) {
        if (separator.size && path.data[i - 1] == separator.data[0]) {
            end = i;
            break;
        }
    }
    s->selectionDirectory = haui_copy_path(s->selectionDirectoryBytes, String{end, path.data});
}

static bool directory_exists(const PlatformApi* platform, String path) {
    if (path.size == 0 || path.size >= KR2_SELECTION_PATH_SIZE) return false;
    if (!platform->directoryExists) return true;  // nothing to ask: take it as it is
    u8 copy[KR2_SELECTION_PATH_SIZE];
    memcpy(copy, path.data, path.size);
    copy[path.size] = 0;
    return platform->directoryExists(path.size, (const char*)copy);
}

// Where a selection starts: the folder of the last chosen file while it exists; else the
// first that exists of the resources folder (absent in an installed program), the user's
// download folder, HOME and the executable's folder. A chooser started in a folder that is
// gone cannot open at all.
static void open_selection(AppScreens* s, AppContext* context) {
    const PlatformApi* platform = &context->platform;
    bool keep = s->selectionEverOpened && directory_exists(platform, s->selectionDirectory);
    s->selectionEverOpened = 1;
    if (!keep) {
        String candidates[] = {platform->resourcesPath, platform->downloadPath, platform->homePath,
                               platform->executableDirectory};
        String start = platform->executableDirectory;
        for (String candidate : candidates) {
            if (directory_exists(platform, candidate)) {
                start = candidate;
                break;
            }
        }
        s->selectionDirectory = haui_copy_path(s->selectionDirectoryBytes, start);
    }
    s->selectionOpen = 1;
    s->selectionStarted = 0;
    s->selectionFallback = 0;
}

// While the in-app window is open the window is tall and wide enough for the dialog's full
// size, so its list shows a good many entries at any scale; afterwards it returns to the size
// it had.
static void fit_window_to_dialog(AppScreens* s, RenderCommands* commands) {
    HauiState* gui = &s->gui;
    bool open = s->selectionOpen && s->dialog.kind == HauiFileDialogKind_InApp;
    if (open) {
        if (!s->windowGrown) {
            s->windowGrown = 1;
            s->savedWidth = commands->settings.width;
            s->savedHeight = commands->settings.height;
        }
        f32 margin = haui_line_height(gui);
        u32 width = (u32)(gui->fileDialogSize.x + margin + 0.5f);
        u32 height = (u32)(gui->fileDialogSize.y + margin + 0.5f);
        if (commands->requestedWidth < width) commands->requestedWidth = width;
        if (commands->requestedHeight < height) commands->requestedHeight = height;
    } else if (s->windowGrown) {
        s->windowGrown = 0;
        commands->requestedWidth = s->savedWidth;
        commands->requestedHeight = s->savedHeight;
    }
}

// A screen taller than the window (at the default size, a rejection with the line under it)
// makes the window taller; once the screen fits the earlier height again, the window returns
// to it.
static void fit_window_to_content(AppScreens* s, RenderCommands* commands) {
    HauiContainer* root = s->gui.rootWindow;
    if (!root) return;
    u32 height = commands->settings.height;
    f32 body = root->body.y1 - root->body.y0;
    f32 frame = (f32)height - body;  // what the window takes around its body
    f32 overflow = root->contentSize.y - body;
    if (overflow > 0.5f) {
        if (!s->contentGrown) {
            s->contentGrown = 1;
            s->contentSavedHeight = height;
        }
        u32 needed = height + (u32)ceilf(overflow + 0.25f * haui_line_height(&s->gui));
        if (commands->requestedHeight < needed) commands->requestedHeight = needed;
        s->contentGrownHeight = commands->requestedHeight;
    } else if (s->contentGrown && root->contentSize.y + frame <= (f32)s->contentSavedHeight) {
        s->contentGrown = 0;
        if (commands->requestedHeight == height && height == s->contentGrownHeight)
            commands->requestedHeight = s->contentSavedHeight;
    }
}

// A file the check could not read: said in a warning box, and nothing else changes.
static void check_file(UpdateFlow* flow, AppContext* context, ImageCheck check) {
    if (check != ImageCheck_Unreadable) return;
    context->platform.messageBoxFormatted(MessageBoxKind_Warning, kr2_text(Text_Unreadable), flow->path);
}

// The chosen path goes to the image check, and its folder is where the next selection starts.
static void take_chosen_path(AppScreens* s, UpdateFlow* flow, AppContext* context, String chosen, bool native) {
    String separator = context->platform.pathSeparator.size ? context->platform.pathSeparator : STR("/");
    // A path the check refuses as it stands (too long, a NUL byte) names no folder to start in.
    if (chosen.size <= KR2_PATH_MAX && !memchr(chosen.data, 0, chosen.size)) {
        set_selection_directory(s, chosen, separator);
        if (native) LOG_INFO(g_logHauiId, "New path: %S", s->selectionDirectory);
    }
    check_file(flow, context, flow_choose_file(flow, context, chosen));
}

// Files dropped on the found screen are checked like a chosen file.
static void take_drop(AppScreens* s, UpdateFlow* flow, AppContext* context, AppInput* input) {
    if (!input->dropped || !input->droppedCount || s->selectionOpen) return;
    u8 scratch[HAUI_FILE_CHOSEN_SIZE];
    String path;
    check_file(flow, context, flow_take_drop(flow, context, input->droppedCount, input->droppedPaths, BUFFER(scratch), &path));
    if (path.size && path.size <= KR2_PATH_MAX && !memchr(path.data, 0, path.size)) {
        String separator = context->platform.pathSeparator.size ? context->platform.pathSeparator : STR("/");
        set_selection_directory(s, path, separator);
    }
}

// The "Select firmware" widget: a button while closed; while open the dialog runs (a native
// chooser in its own window while the frames go on) and its answer is taken here.
static void file_selection(AppScreens* s, UpdateFlow* flow, AppContext* context, AppInput* input) {
    HauiState* gui = &s->gui;
    if (!s->selectionOpen) {
        if (screen_button(s, STR("Select firmware")) != HauiButton_None) open_selection(s, context);
        return;
    }
    haui_label(gui, STR("Select firmware"), nullptr);
    if (!s->selectionStarted) {
        s->selectionStarted = 1;
        s->dialog.filter = STR(KR2_IMAGE_FILTER);
        haui_file_dialog_start(gui, &s->dialog, &context->platform, s->selectionDirectory);
        // The native chooser starts on the next frame, after this one showed the label.
        if (s->dialog.kind == HauiFileDialogKind_Native) return;
    }
    // Escape cancels the in-app dialog, unless it closed a menu or the about popup first.
    if (s->dialog.kind == HauiFileDialogKind_InApp && escape_pressed(input) && !s->menu.escapeTaken &&
        !s->dialog.pathLineOpen) {
        haui_file_dialog_cancel(gui, &s->dialog);
        s->selectionOpen = 0;
        return;
    }
    bool native = s->dialog.kind == HauiFileDialogKind_Native;
    u32 status = haui_file_dialog_poll(gui, &s->dialog);
    if (status == HauiFileDialog_Open) {
        if (native) haui_label(gui, string_from_cstr(kr2_text(Text_ChooserOpen)), nullptr);
        return;
    }
    if (status == HauiFileDialog_Failed && !s->selectionFallback) {
        // The chooser could not start or failed (it has logged its error): this choice goes
        // on in the in-app window.
        s->selectionFallback = 1;
        haui_file_dialog_start_in_app(gui, &s->dialog, &context->platform, s->selectionDirectory);
        return;
    }
    s->selectionOpen = 0;
    if (status != HauiFileDialog_Chosen) return;
    take_chosen_path(s, flow, context, s->dialog.chosen, native);
}

// The folder part of a long path is shortened in its middle with "…", so that the file name,
// the part that matters, stays whole on the line.
static String shortened_path(HauiState* gui, Buffer out, String path, f32 width) {
    FontReference* font = gui->font;
    auto fits = [&](String text) {
        HauiRect ink = haui_measure_text(gui, font, text);
        return ink.x1 - ink.x0 <= width;
    };
    if (!font || fits(path) || out.size < 8) return path;
    u32 nameStart = 0;
    for (u32 i = path.size; i > 0; --i) {
        if (path.data[i - 1] == '/') {
            nameStart = i - 1;  // the separator stays with the name
            break;
        }
    }
    String folder = {nameStart, path.data}, name = {path.size - nameStart, path.data + nameStart};
    String ellipsis = STR("\xE2\x80\xA6");
    // keep bytes of the folder: the first half from its start, the rest from its end.
    auto build = [&](u32 keep) {
        u32 head = utf8_cut_length(folder, (keep + 1) / 2);
        u32 tailStart = folder.size - (keep - head);
        while (tailStart < folder.size && (folder.data[tailStart] & 0xC0) == 0x80) ++tailStart;
        u32 size = 0;
        String pieces[4] = {{head, folder.data}, ellipsis, {folder.size - tailStart, folder.data + tailStart}, name};
        for (String piece : pieces) {
            u32 take = piece.size < out.size - size ? piece.size : out.size - size;
            memcpy(out.data + size, piece.data, take);
            size += take;
        }
        return String{utf8_cut_length(String{size, out.data}, size), out.data};
    };
    u32 low = 0, high = folder.size;
    while (low < high) {
        u32 middle = (low + high + 1) / 2;
        if (fits(build(middle))) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return build(low);
}

// The confirmation's second line: the path as it can be shown, quoted, within the row.
static String confirmation_path(HauiState* gui, Buffer out, String path) {
    u8 visible[HAUI_VISIBLE_TEXT_SIZE];
    String shown = haui_visible_text(BUFFER(visible), path);
    HauiLayout* layout = haui_current_layout(gui);
    f32 room = layout ? layout->body.x1 - layout->body.x0 - 8.0f : 0.0f;  // less the label's padding
    if (room <= 0.0f) return haui_visible_text(out, path);
    HauiRect quotes = haui_measure_text(gui, gui->font, STR("''"));
    String fitted = shortened_path(gui, Buffer{out.size - 2, out.data + 1}, shown, room - (quotes.x1 - quotes.x0));
    if (fitted.data != out.data + 1) {
        u32 size = fitted.size < out.size - 2 ? fitted.size : out.size - 2;
        memmove(out.data + 1, fitted.data, size);
        fitted.size = size;
    }
    out.data[0] = '\'';
    out.data[fitted.size + 1] = '\'';
    return String{fitted.size + 2, out.data};
}

// ---------------------------------------------------------------- @screens

static void empty_row(HauiState* gui) { haui_layout_next(gui); }

// Rows as high as two lines of the font, for the two-line labels; then back to the default.
// The GUI's font size is its line height (what every style metric scales with): twice the
// pixel size would clip the descenders of the second line.
static void two_line_row(HauiState* gui) {
    f32 fontSize = gui->font ? gui->font->lineHeight : 0.0f;
    f32 width = -1.0f;
    haui_layout_row(gui, 1, &width, fontSize > 0.0f ? 2.0f * fontSize : 1.0f, 0);
}

static void default_row(HauiState* gui) {
    f32 width = -1.0f;
    haui_layout_row(gui, 1, &width, 0.0f, 0);
}

static void text_label(HauiState* gui, Kr2Text text) { haui_label(gui, string_from_cstr(kr2_text(text)), nullptr); }

// The step that applies to this machine: without a login seat (over ssh) the project's rule
// grants nothing, so a group rule is the way; with the rule installed a replug applies it;
// else the rule is to be installed.
static Kr2Text access_hint() {
    const char* seat = getenv("XDG_SEAT");
    if (getenv("SSH_CONNECTION") || getenv("SSH_TTY") || !seat || !*seat) return Text_AccessHintNoSeat;
    static const char* const RULES[] = {"/usr/lib/udev/rules.d/70-kr2-corvane.rules",
                                        "/lib/udev/rules.d/70-kr2-corvane.rules",
                                        "/etc/udev/rules.d/70-kr2-corvane.rules"};
    for (const char* rule : RULES) {
        if (access(rule, F_OK) == 0) return Text_AccessHintReplug;
    }
    return Text_AccessHint;
}

// The KR2 is on the bus but its device node is not open to this user: what to do about it.
static void access_denied_screen(HauiState* gui) {
    haui_label_format(gui, nullptr, kr2_text(Text_AccessDenied), KR2_VENDOR_ID, KR2_PRODUCT_ID);
    two_line_row(gui);
    text_label(gui, access_hint());
    default_row(gui);
    text_label(gui, Text_AccessReadme);
}

// With several KR2s on the bus the found screen's top row, empty otherwise, says which one is
// shown and offers the next.
static void device_picker_row(AppScreens* s, UpdateFlow* flow) {
    HauiState* gui = &s->gui;
    f32 widths[2] = {0.7f, -1.0f};
    haui_layout_row(gui, 2, widths, 0.0f, HauiRow_Relative);
    haui_label_format(gui, nullptr, kr2_text(Text_DeviceOfCount), flow->deviceIndex + 1, flow->deviceCount);
    if (screen_button(s, STR("Next KR2")) != HauiButton_None) flow_next_device(flow);
    default_row(gui);
}

// Where this run's log file is, for whoever looks into a failure; the home folder written as
// "~". A file that could not be written is said instead of naming it.
static void log_file_label(HauiState* gui, AppContext* context) {
    u8 bytes[KR2_MESSAGE_BUFFER_SIZE];
    String path = {0, bytes};
    i32 error = context->platform.logFileState ? context->platform.logFileState(BUFFER(bytes), &path) : ENOENT;
    if (error || path.size == 0) {
        haui_label_format(gui, nullptr, kr2_text(Text_LogNotWritten), strerror(error ? error : ENOENT));
        return;
    }
    const char* home = getenv("HOME");
    u32 homeLength = home ? (u32)strlen(home) : 0;
    while (homeLength > 1 && home[homeLength - 1] == '/') --homeLength;
    u8 homeBytes[KR2_MESSAGE_BUFFER_SIZE];
    String shown = path;
    if (homeLength > 1 && path.size > homeLength && memcmp(path.data, home, homeLength) == 0 &&
        path.data[homeLength] == '/') {
        shown = string_format(BUFFER(homeBytes), "~%S", String{path.size - homeLength, path.data + homeLength});
    }
    // The run's file name is what a reader needs: a long folder is shortened in its middle.
    u8 fittedBytes[KR2_MESSAGE_BUFFER_SIZE];
    HauiLayout* layout = haui_current_layout(gui);
    f32 room = layout ? layout->body.x1 - layout->body.x0 - 8.0f : 0.0f;  // less the label's padding
    if (room > 0.0f) {
        HauiRect prefix = haui_measure_text(gui, gui->font, STR("Log: x"));
        HauiRect x = haui_measure_text(gui, gui->font, STR("x"));
        shown = shortened_path(gui, BUFFER(fittedBytes), shown, room - ((prefix.x1 - prefix.x0) - (x.x1 - x.x0)));
    }
    haui_label_format(gui, nullptr, "Log: %S", shown);
}

// The line under the bar. A retry line with long DFU names can be wider than the window: it
// is then broken after its comma, so the try count stays readable.
static void progress_line(HauiState* gui, String text) {
    HauiLayout* layout = haui_current_layout(gui);
    f32 room = layout ? layout->body.x1 - layout->body.x0 - 8.0f : 0.0f;  // less the label's padding
    HauiRect ink = gui->font ? haui_measure_text(gui, gui->font, text) : HauiRect{};
    bool fits = !gui->font || room <= 0.0f || ink.x1 - ink.x0 <= room;
    u32 comma = 0;
    for (u32 i = 0; i + 1 < text.size && !fits && !comma; ++i) {
        if (text.data[i] == ',' && text.data[i + 1] == ' ') comma = i;
    }
    if (fits || !comma) {
        haui_label(gui, text, nullptr);
        return;
    }
    haui_label(gui, String{comma + 1, text.data}, nullptr);
    haui_label(gui, String{text.size - comma - 2, text.data + comma + 2}, nullptr);
}

static void found_screen(AppScreens* s, UpdateFlow* flow, AppContext* context, AppInput* input) {
    HauiState* gui = &s->gui;
    const DfuDevice* d = flow_device(flow);
    bool named = d->interfaceName.size > 0;
    two_line_row(gui);
    haui_label_format(gui, nullptr, kr2_text(Text_Found), KR2_VENDOR_ID, KR2_PRODUCT_ID, (u32)d->busNumber,
                      (u32)d->deviceAddress, named ? " - " : "", named ? d->interfaceName : String{0, nullptr});
    default_row(gui);
    if (d->interfaceProtocol == DFU_PROTOCOL_DFU_MODE) text_label(gui, Text_FoundInUpdateMode);
    file_selection(s, flow, context, input);
    if (flow->state == UpdateState_Found && flow->fileRejected) {
        haui_label(gui, flow->message, nullptr);
        if (flow->reason.size) haui_label(gui, flow->reason, nullptr);
    }
}

static void confirm_screen(AppScreens* s, UpdateFlow* flow) {
    HauiState* gui = &s->gui;
    two_line_row(gui);
    u8 shown[HAUI_VISIBLE_TEXT_SIZE + 8];
    haui_label_format(gui, nullptr, kr2_text(Text_Confirm), confirmation_path(gui, BUFFER(shown), flow->path));
    f32 widths[2] = {0.5f, -1.0f};
    haui_layout_row(gui, 2, widths, 0.0f, HauiRow_Relative);  // "Yes" half the row, "No" the rest
    if (screen_button(s, STR("Yes")) != HauiButton_None) {
        flow_confirm(flow, true);
    } else if (screen_button(s, STR("No")) != HauiButton_None) {
        flow_confirm(flow, false);
    }
}

static void downloading_screen(HauiState* gui, UpdateFlow* flow, bool quitNote) {
    text_label(gui, Text_Downloading);
    haui_progress_bar(gui, flow_progress(flow));
    // A held-back quit's note takes the place of the block line: the window has no room for both.
    if (quitNote) {
        text_label(gui, Text_QuitNote);
        text_label(gui, Text_QuitNoteAgain);
        return;
    }
    u8 text[256];
    progress_line(gui, flow_progress_text(flow, BUFFER(text)));
}

// The outcome, what it means and what to do next, and where the log is; "Okay" throughout,
// also while the restart after a successful download is still awaited. An error that only
// quitting leaves has no "Okay".
static void outcome_screen(AppScreens* s, UpdateFlow* flow, AppContext* context, const FlowStatus* status) {
    HauiState* gui = &s->gui;
    // "Update successful" only once the KR2 is back in normal mode; until then the image is
    // written and the restart awaited.
    if (status->standing == FlowStanding_Succeeded || status->standing == FlowStanding_Restarting) {
        text_label(gui, (Kr2Text)status->headline);
        haui_label(gui, string_from_cstr(flow_restart_text(flow)), nullptr);
    } else {
        u8 cause[KR2_MESSAGE_BUFFER_SIZE];
        text_label(gui, (Kr2Text)status->headline);
        haui_label(gui, flow_failure_cause(flow, BUFFER(cause)), nullptr);
        const char* step = flow_next_step(flow);
        if (step) haui_label(gui, string_from_cstr(step), nullptr);
        log_file_label(gui, context);
    }
    if (status->canReturn && screen_button(s, STR("Okay")) != HauiButton_None) flow_acknowledge(flow);
}

// The wait for update mode, with the seconds left before it is given up.
static void wait_screen(HauiState* gui, UpdateFlow* flow) {
    text_label(gui, Text_WaitForUpdateMode);
    f32 limit = flow_update_mode_search_start(flow) + 1.0f;
    if (limit < KR2_UPDATE_MODE_WAIT) limit = KR2_UPDATE_MODE_WAIT;
    f32 left = ceilf(limit - flow->timer);
    haui_label_format(gui, nullptr, kr2_text(Text_WaitSecondsLeft), left > 0.0f ? (u32)left : 0u);
}

static void draw_screen(AppScreens* s, UpdateFlow* flow, AppContext* context, AppInput* input, bool quitNote) {
    HauiState* gui = &s->gui;
    FlowStatus status = flow_status(flow);
    default_row(gui);
    // The failure and error screens need every row of the window for what they say.
    bool explains = status.state == UpdateState_Error ||
                    (status.state == UpdateState_Finished && status.standing == FlowStanding_Failed);
    if (status.state == UpdateState_Found && flow->deviceCount > 1 && !status.accessDenied) {
        device_picker_row(s, flow);
    } else if (!explains) {
        empty_row(gui);
    }
    if (status.accessDenied) {
        access_denied_screen(gui);
        return;
    }
    // A dropped image goes to the confirmation, drawn in this same frame.
    if (status.state == UpdateState_Found) take_drop(s, flow, context, input);
    switch (flow->state) {
        case UpdateState_Searching: text_label(gui, Text_Searching); break;
        case UpdateState_Found: found_screen(s, flow, context, input); break;
        case UpdateState_Confirm: confirm_screen(s, flow); break;
        case UpdateState_Preparing:
            text_label(gui, Text_Preparing);
            if (status.claimBusy) {
                text_label(gui, Text_CauseInUse);
                text_label(gui, Text_StepInUse);
            }
            break;
        case UpdateState_WaitForUpdateMode: wait_screen(gui, flow); break;
        case UpdateState_Downloading: downloading_screen(gui, flow, quitNote); break;
        case UpdateState_Finished:
        case UpdateState_Error: outcome_screen(s, flow, context, &status); break;
    }
}

// ---------------------------------------------------------------- @frame

void app_screens_frame(AppScreens* s, UpdateFlow* flow, AppContext* context, AppInput* input,
                       RenderCommands* commands, bool quitNote) {
    HauiState* gui = &s->gui;
    rebuild_font(s, commands);
    if (!gui->font) return;  // the font did not load; the fatal box has been shown

    // GUI coordinates: the origin at the window's centre, y down.
    f32 width = (f32)commands->settings.width, height = (f32)commands->settings.height;
    HauiRect screen = {-0.5f * width, -0.5f * height, 0.5f * width, 0.5f * height};
    V2 pointer = {input->mouseNormalized.x * 0.5f * width, input->mouseNormalized.y * 0.5f * height};
    gui->executableDirectory = context->platform.executableDirectory;

    gui->access = input->accessWanted ? &s->access : nullptr;
    haui_begin_frame(gui, input, screen, pointer, input->frameTime);
    haui_begin_root_window(gui);
    if (button_went_down(input->keys[Key_F7])) gui->layoutDebug ^= 1;
    s->menuResult = (u32)haui_menu_bar(gui, &s->menu, input, commands);
    s->buttonStyle = gui->widgets.button;
    s->buttonStyle.flags |= HauiOption_KeyboardFocus;
    draw_screen(s, flow, context, input, quitNote);
    // Drops are taken on the found screen only; elsewhere the window does not offer to take them.
    bool dropTarget = flow->state == UpdateState_Found && !s->selectionOpen;
    input->requests |= dropTarget ? AppRequest_EnableFileDrop : AppRequest_DisableFileDrop;
    fit_window_to_dialog(s, commands);
    // Closing the window or quitting ends a chooser that is still open along with the program.
    if (input->quit && s->selectionOpen) {
        haui_file_dialog_cancel(gui, &s->dialog);
        s->selectionOpen = 0;
    }
    haui_end_window(gui);
    if (!s->windowGrown) fit_window_to_content(s, commands);
    haui_end_frame(gui, input);

    // Colour and depth start afresh every frame; the root window paints over the colour.
    render_push_clear(commands, gui->rootStyle.windowColour);
    RenderGroup group;
    render_group_init(&group, commands, width, height);
    group.transform[3] = 0.0f;  // the view is centred on the window
    group.transform[7] = 0.0f;
    haui_convert(gui, &group);
}
