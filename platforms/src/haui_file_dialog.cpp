// File-dialog front end: the native back end (the platform's open file dialog) and the in-app
// window "File Selection" with its parent-directory button, path line, scrolling list of
// directories and files, and the "Cancel" and "Open" buttons.
//
// The list panel lays out every entry (so the scroll range covers the whole directory) but
// draws and runs the interaction only for the lines that intersect the panel's visible area:
// the command list has room for a few screens of lines, not for many thousands.
//
// Sections (grep for the tag):
//   @paths      copies, appends and cuts
//   @sort       entry order, insertion sort and quicksort
//   @listing    listing a directory into the dialog's arena
//   @native     the platform's file chooser
//   @window     opening and drawing the in-app window, acting on its choices
#include <string.h>

#include "platforms/src/haui_access.h"
#include "platforms/src/haui_file_dialog.h"
#include "platforms/src/haui_internal.h"
#include "platforms/src/haui_widgets.h"
#include "tarnel/src/halvo_log.h"

static const char HAUI_FILE_WINDOW_NAME[] = "File Selection";
static const char HAUI_FILE_PANEL_NAME[] = "!file-panel";
#define HAUI_FILE_PATH_MAX (HAUI_FILE_PATH_SIZE - 1)
#define HAUI_INSERTION_SORT_MAX 32u

// ---------------------------------------------------------------- @paths

String haui_copy_path(u8* destination, String source) {
    u32 size = utf8_cut_length(source, HAUI_FILE_PATH_MAX);
    if (size) memmove(destination, source.data, size);
    destination[size] = 0;
    return make_string(size, destination);
}

String haui_visible_text(Buffer out, String text) {
    b32 plain = 1;
    for (u32 i = 0; i < text.size && plain; ++i) plain = text.data[i] >= 0x20 && text.data[i] != 0x7F;
    if (plain || out.size == 0) return text;
    static const char HEX[] = "0123456789ABCDEF";
    u32 size = 0;
    for (u32 i = 0; i < text.size; ++i) {
        u8 c = text.data[i];
        u8 piece[4];
        u32 length = 1;
        piece[0] = c;
        if (c < 0x20 || c == 0x7F) {
            piece[0] = '\\';
            length = 2;
            if (c == '\n') piece[1] = 'n';
            else if (c == '\t') piece[1] = 't';
            else if (c == '\r') piece[1] = 'r';
            else piece[1] = 'x', piece[2] = (u8)HEX[c >> 4], piece[3] = (u8)HEX[c & 15], length = 4;
        }
        if (size + length > out.size) break;
        memcpy(out.data + size, piece, length);
        size += length;
    }
    return make_string(utf8_cut_length(make_string(size, out.data), size), out.data);
}

static void haui_set_note(HauiFileDialog* dialog, const char* text) {
    u32 length = (u32)strlen(text);
    if (length > HAUI_FILE_NOTE_SIZE - 1) length = HAUI_FILE_NOTE_SIZE - 1;
    memcpy(dialog->noteBytes, text, length);
    dialog->noteBytes[length] = 0;
    dialog->note = make_string(length, dialog->noteBytes);
}

static String haui_separator_of(const HauiFileDialog* dialog) {
    String separator = dialog->platform ? dialog->platform->pathSeparator : String{};
    return separator.size ? separator : STR("/");
}

static b32 haui_ends_with(String text, String tail) {
    return text.size >= tail.size && memcmp(text.data + text.size - tail.size, tail.data, tail.size) == 0;
}

// Length of the directory part: up to and including the last separator (0 when there is none).
static u32 haui_directory_length(String path, String separator) {
    for (u32 end = path.size; end >= separator.size && end > 0; --end) {
        if (memcmp(path.data + end - separator.size, separator.data, separator.size) == 0) return end;
    }
    return 0;
}

// Length of the directory the path stands for: without the file name when a file is selected.
// A directory path that had no room left for its separator is still the whole path.
static u32 haui_listed_length(const HauiFileDialog* dialog) {
    if (!(dialog->flags & HauiFileDialog_FileSelected)) return dialog->path.size;
    return haui_directory_length(dialog->path, haui_separator_of(dialog));
}

// Replaces the path by its first `keep` bytes followed by the pieces; nothing changes (false)
// when the whole would not fit in 1023 bytes, since a cut name would name another file.
static b32 haui_set_path(HauiFileDialog* dialog, u32 keep, String a, String b) {
    if ((u64)keep + a.size + b.size > HAUI_FILE_PATH_MAX) return 0;
    u8* at = dialog->pathBytes + keep;
    if (a.size) memcpy(at, a.data, a.size);
    if (b.size) memcpy(at + a.size, b.data, b.size);
    dialog->path = make_string(keep + a.size + b.size, dialog->pathBytes);
    dialog->pathBytes[dialog->path.size] = 0;
    return 1;
}

// ---------------------------------------------------------------- @sort

i32 haui_compare_entries(const DirectoryEntry* a, const DirectoryEntry* b) {
    if (a->kind != b->kind) {
        if (a->kind == DirectoryEntryKind_Directory) return -1;
        if (b->kind == DirectoryEntryKind_Directory) return 1;
    }
    u32 count = a->name.size < b->name.size ? a->name.size : b->name.size;
    for (u32 i = 0; i < count; ++i) {
        i8 x = (i8)a->name.data[i], y = (i8)b->name.data[i];
        if (x != y) return x < y ? -1 : 1;
    }
    // A name that is the start of another comes first ("ab" before "abc").
    if (a->name.size != b->name.size) return a->name.size < b->name.size ? -1 : 1;
    return 0;
}

static void haui_insertion_sort(DirectoryEntry* entries, u32 count) {
    for (u32 i = 1; i < count; ++i) {
        DirectoryEntry entry = entries[i];
        u32 j = i;
        while (j > 0 && haui_compare_entries(&entries[j - 1], &entry) > 0) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = entry;
    }
}

static inline void haui_swap_entries(DirectoryEntry* a, DirectoryEntry* b) {
    DirectoryEntry t = *a;
    *a = *b;
    *b = t;
}

// Hoare partition around the median of three; the scans are bounded so that a comparison that
// is not a strict order (prefixes compare equal) cannot run them off the range.
static u32 haui_partition(DirectoryEntry* e, u32 lo, u32 hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (haui_compare_entries(&e[mid], &e[lo]) < 0) haui_swap_entries(&e[mid], &e[lo]);
    if (haui_compare_entries(&e[hi], &e[lo]) < 0) haui_swap_entries(&e[hi], &e[lo]);
    if (haui_compare_entries(&e[hi], &e[mid]) < 0) haui_swap_entries(&e[hi], &e[mid]);
    DirectoryEntry pivot = e[mid];
    u32 i = lo, j = hi;
    for (;;) {
        while (i < hi && haui_compare_entries(&e[i], &pivot) < 0) ++i;
        while (j > lo && haui_compare_entries(&e[j], &pivot) > 0) --j;
        if (i >= j) return j;
        haui_swap_entries(&e[i], &e[j]);
        ++i;
        --j;
    }
}

static void haui_quicksort(DirectoryEntry* e, u32 lo, u32 hi) {
    // The smaller side recurses, the larger loops: the depth stays logarithmic.
    while (hi > lo && hi - lo + 1 > HAUI_INSERTION_SORT_MAX) {
        u32 p = haui_partition(e, lo, hi);
        if (p >= hi) break;  // no split: finish by insertion
        if (p - lo < hi - p) {
            haui_quicksort(e, lo, p);
            lo = p + 1;
        } else {
            haui_quicksort(e, p + 1, hi);
            hi = p;
        }
    }
    if (hi > lo) haui_insertion_sort(e + lo, hi - lo + 1);
}

void haui_sort_entries(DirectoryEntry* entries, u32 count) {
    if (count <= HAUI_INSERTION_SORT_MAX)
        haui_insertion_sort(entries, count);
    else
        haui_quicksort(entries, 0, count - 1);
}

// ---------------------------------------------------------------- @listing

static void haui_file_log(HauiFileDialog* dialog, const char* format, String path) {
    if (g_log) LOG_INFO(dialog->logGroup, format, path);
}

// Lists the directory part of the path; an unreadable directory gives an empty list.
static void haui_list(HauiState* state, HauiFileDialog* dialog) {
    dialog->listTime = state->milliseconds;
    if (dialog->listingMemoryOpen) arena_end_temporary(dialog->listingMemory);
    dialog->listingMemory = arena_begin_temporary(&dialog->arena);
    dialog->listingMemoryOpen = 1;
    dialog->listing = 0;
    dialog->flags &= (u8)~HauiFileDialog_Root;
    if (!dialog->platform || !dialog->platform->listDirectory) return;

    u32 length = haui_listed_length(dialog);
    // The service reads a NUL-terminated path: list a terminated copy of the directory part.
    u8* directory = arena_push_size(&dialog->arena, length + 1, ARENA_ALIGN(1));
    memcpy(directory, dialog->path.data, length);
    directory[length] = 0;
    u32 flags = 0;
    dialog->listing = dialog->platform->listDirectory(&dialog->arena, length, (const char*)directory, &flags);
    if (flags == DirectoryListingFlag_Root) dialog->flags |= HauiFileDialog_Root;
    // A folder that could not be opened or entered lists without its absolute path.
    b32 unreadable = !dialog->listing || dialog->listing->status != FileResult_Ok ||
                     (dialog->listing->basePath.size == 0 && dialog->listing->entryCount == 0);
    haui_set_note(dialog, unreadable ? "This folder cannot be read." : "");
    if (dialog->listing && dialog->listing->entries) haui_sort_entries(dialog->listing->entries, dialog->listing->entryCount);
}

static u32 haui_end(HauiFileDialog* dialog, u32 status) {
    if (dialog->listingMemoryOpen) arena_end_temporary(dialog->listingMemory);
    dialog->listingMemoryOpen = 0;
    dialog->listing = 0;
    arena_free(&dialog->arena);
    dialog->kind = HauiFileDialogKind_None;
    dialog->nativeStarted = 0;
    return status;
}

// The answer is kept as it is (not cut at 1023 bytes): the caller refuses a path it cannot hold.
static u32 haui_accept(HauiFileDialog* dialog, String path) {
    u32 size = path.size < HAUI_FILE_CHOSEN_SIZE - 1 ? path.size : HAUI_FILE_CHOSEN_SIZE - 1;
    if (size) memmove(dialog->chosenBytes, path.data, size);
    dialog->chosenBytes[size] = 0;
    dialog->chosen = make_string(size, dialog->chosenBytes);
    return haui_end(dialog, HauiFileDialog_Chosen);
}

// ---------------------------------------------------------------- @native

// The polled chooser when the platform has one (the frames go on while it is open), else the
// blocking one.
static u32 haui_native_poll(HauiFileDialog* dialog) {
    const PlatformApi* platform = dialog->platform;
    const char* filter = dialog->filter.size ? (const char*)dialog->filter.data : "";
    DirectoryEntry* entry = 0;
    u32 result;
    if (platform->beginFileDialog && platform->pollFileDialog) {
        if (!dialog->nativeStarted) {
            dialog->nativeStarted = 1;
            result = platform->beginFileDialog(dialog->filter.size, filter, dialog->path.size,
                                               (const char*)dialog->pathBytes);
            if (result == DialogResult_Running) return HauiFileDialog_Open;
        } else {
            result = platform->pollFileDialog(&dialog->arena, &entry);
            if (result == DialogResult_Running) return HauiFileDialog_Open;
        }
    } else {
        result = platform->openFileDialog(&dialog->arena, dialog->filter.size, filter, dialog->path.size,
                                          (const char*)dialog->pathBytes, &entry);
    }
    if (result == DialogResult_Chosen && entry) return haui_accept(dialog, entry->name);
    if (result == DialogResult_Cancelled) return haui_end(dialog, HauiFileDialog_Cancelled);
    if (g_log) LOG_ERROR(dialog->logGroup, "File dialog error!");
    return haui_end(dialog, HauiFileDialog_Failed);
}

// ---------------------------------------------------------------- @window

static u32 haui_window_id(HauiState* state) {
    return haui_get_id(state, HAUI_FILE_WINDOW_NAME, sizeof(HAUI_FILE_WINDOW_NAME) - 1);
}

// Opens "File Selection" afresh: in front, hover root, placed anew by the next frame.
static void haui_open_window(HauiState* state) {
    u32 id = haui_window_id(state);
    HauiContainer* c = haui_get_container(state, id, HauiWindow_Closed);
    if (!c) {
        c = haui_get_container(state, id, 0);
        if (!c) return;
    } else if (c != state->rootWindow) {
        haui_bring_to_front(state, c);
    }
    if (!state->forceBringToFront) {
        state->hoverRoot = c;
        state->nextHoverRoot = c;
    }
    c->flags |= HauiContainer_Open | HauiContainer_New;
    c->rect = HauiRect{0, 0, 0, 0};
    c->body = HauiRect{0, 0, 0, 0};
    c->contentSize = V2{0, 0};
    c->scroll = V2{0, 0};
}

static void haui_start(HauiState* state, HauiFileDialog* dialog, const PlatformApi* platform, String initialPath,
                       b32 native) {
    if (dialog->kind != HauiFileDialogKind_None) haui_file_dialog_cancel(state, dialog);
    dialog->note = make_string(0, dialog->noteBytes);
    dialog->placedFor = V2{0, 0};
    dialog->platform = platform;
    dialog->flags = 0;
    dialog->chosen = make_string(0, dialog->chosenBytes);
    dialog->logGroup = g_log ? log_find_or_add_group(g_log, STR("Haui"), 0, 0xFFFFFFFFu) : 0;
    String separator = haui_separator_of(dialog);
    if (initialPath.size == 0) initialPath = separator;
    dialog->path = haui_copy_path(dialog->pathBytes, initialPath);
    if (!haui_ends_with(dialog->path, separator)) haui_set_path(dialog, dialog->path.size, separator, String{});

    if (native && platform && (platform->openFileDialog || (platform->beginFileDialog && platform->pollFileDialog))) {
        dialog->kind = HauiFileDialogKind_Native;
        return;
    }
    dialog->kind = HauiFileDialogKind_InApp;
    haui_open_window(state);
    haui_list(state, dialog);
}

void haui_file_dialog_start(HauiState* state, HauiFileDialog* dialog, const PlatformApi* platform, String initialPath) {
    haui_start(state, dialog, platform, initialPath, 1);
}

void haui_file_dialog_start_in_app(HauiState* state, HauiFileDialog* dialog, const PlatformApi* platform,
                                   String initialPath) {
    haui_start(state, dialog, platform, initialPath, 0);
}

// The window's rectangle: the style's size, shrunk to the screen less one line, centred.
static HauiRect haui_dialog_rect(HauiState* state) {
    f32 lineHeight = haui_line_height(state);
    HauiRect screen = state->screen;
    V2 size = state->fileDialogSize;
    f32 roomX = (screen.x1 - screen.x0) - lineHeight, roomY = (screen.y1 - screen.y0) - lineHeight;
    if (size.x > roomX) size.x = roomX;
    if (size.y > roomY) size.y = roomY;
    V2 centre = {(screen.x0 + screen.x1) * 0.5f, (screen.y0 + screen.y1) * 0.5f};
    return HauiRect{centre.x - size.x * 0.5f, centre.y - size.y * 0.5f, centre.x + size.x * 0.5f,
                    centre.y + size.y * 0.5f};
}

static void haui_go_up(HauiState* state, HauiFileDialog* dialog) {
    String separator = haui_separator_of(dialog);
    u32 directory = haui_listed_length(dialog);
    // The last component ends at the directory's trailing separator; the root has none above it.
    String listed = make_string(directory, dialog->path.data);
    u32 end = haui_ends_with(listed, separator) ? directory - separator.size : directory;
    u32 parent = end > 0 ? haui_directory_length(make_string(end, dialog->path.data), separator) : 0;
    if (parent == 0) parent = directory;
    haui_set_path(dialog, parent, String{}, String{});
    dialog->flags &= (u8)~HauiFileDialog_FileSelected;
    haui_file_log(dialog, "New path (..): %S", dialog->path);
    haui_list(state, dialog);
}

// What a click in the list asks for; acted on after the list is drawn, while its names are valid.
struct HauiListChoice {
    const DirectoryEntry* entry;
    u32 result;  // button result
};

static u32 haui_act_on_choice(HauiState* state, HauiFileDialog* dialog, HauiListChoice choice, HauiContainer* panel) {
    String separator = haui_separator_of(dialog);
    u32 directory = haui_listed_length(dialog);
    const DirectoryEntry* entry = choice.entry;
    if (entry->kind == DirectoryEntryKind_Directory) {
        if (!haui_set_path(dialog, directory, entry->name, separator)) {
            if (g_log) LOG_WARNING(dialog->logGroup, "Path too long, staying in %S", dialog->path);
            haui_set_note(dialog, "That path would be longer than 1023 bytes.");
            return HauiFileDialog_Open;
        }
        dialog->flags &= (u8)~HauiFileDialog_FileSelected;
        haui_file_log(dialog, "New path: %S", dialog->path);
        haui_list(state, dialog);
        if (panel) panel->scroll = V2{0, 0};
        return HauiFileDialog_Open;
    }
    if (!haui_set_path(dialog, directory, entry->name, String{})) {
        if (g_log) LOG_WARNING(dialog->logGroup, "Path too long to select %S", entry->name);
        haui_set_note(dialog, "That path would be longer than 1023 bytes.");
        return HauiFileDialog_Open;
    }
    dialog->flags |= HauiFileDialog_FileSelected;
    return choice.result == HauiButton_DoubleClicked ? haui_accept(dialog, dialog->path) : (u32)HauiFileDialog_Open;
}

// One line per entry: icon and button. Lines outside the visible area only take their place.
static HauiListChoice haui_entry_list(HauiState* state, HauiFileDialog* dialog, f32 lineHeight) {
    HauiListChoice choice = {0, 0};
    const f32 widths[2] = {lineHeight, -1.0f};
    haui_layout_row(state, 2, widths, 0.0f, 0);
    if (!dialog->listing) return choice;
    HauiRect visible = haui_current_clip(state);
    const HauiButtonStyle* style = &state->widgets.listEntry;
    // The selected file's line keeps the hot face, so the choice stays visible.
    HauiButtonStyle selectedStyle = *style;
    selectedStyle.face.normal = style->face.hot;
    String selected = {};
    if (dialog->flags & HauiFileDialog_FileSelected) {
        u32 directory = haui_directory_length(dialog->path, haui_separator_of(dialog));
        selected = make_string(dialog->path.size - directory, dialog->path.data + directory);
    }
    for (u32 i = 0; i < dialog->listing->entryCount; ++i) {
        const DirectoryEntry* entry = &dialog->listing->entries[i];
        HauiRect iconRect = haui_layout_next(state);
        if (iconRect.y1 < visible.y0 || iconRect.y0 > visible.y1) {
            haui_layout_next(state);
            continue;
        }
        f32 side = haui_min(iconRect.x1 - iconRect.x0, iconRect.y1 - iconRect.y0);
        HauiRect square = {iconRect.x0, iconRect.y0, iconRect.x0 + side, iconRect.y0 + side};
        u32 icon = entry->kind == DirectoryEntryKind_Directory ? HauiIcon_Directory : HauiIcon_File;
        haui_icon(state, square, icon, style->flags);
        b32 isSelected = selected.size && entry->kind == DirectoryEntryKind_File && strings_equal(entry->name, selected);
        u8 visible[HAUI_FILE_PATH_SIZE];
        String caption = haui_visible_text(BUFFER(visible), entry->name);
        // The row's id comes from its place in the listing, not from the name as shown: two
        // names may show alike ("a<TAB>b" and "a\\tb"), and a name may be any text at all.
        haui_push_id(state, haui_get_id(state, &i, sizeof(i)));
        u32 result = haui_button(state, caption, 0, isSelected ? &selectedStyle : style);
        haui_pop_id(state);
        // The second press of a double click that entered a directory lands on whatever line
        // of the new listing is under the pointer: it is not a choice.
        if (result && state->milliseconds - dialog->listTime >= HAUI_DOUBLE_CLICK_MS) choice = HauiListChoice{entry, result};
    }
    return choice;
}

static u32 haui_in_app_frame(HauiState* state, HauiFileDialog* dialog) {
    // The screen changed size (the window grew for the dialog, or the user resized it): the
    // window is placed afresh, so it takes the room there is now.
    V2 screen = {state->screen.x1 - state->screen.x0, state->screen.y1 - state->screen.y0};
    if (screen.x != dialog->placedFor.x || screen.y != dialog->placedFor.y) {
        HauiContainer* c = haui_get_container(state, haui_window_id(state), HauiWindow_Closed);
        if (c && dialog->placedFor.x > 0.0f) c->rect = HauiRect{0, 0, 0, 0};
        dialog->placedFor = screen;
    }
    // 1. The window; closed by its close button or a press elsewhere means cancelled.
    if (!haui_begin_window(state, HAUI_FILE_WINDOW_NAME, sizeof(HAUI_FILE_WINDOW_NAME) - 1, &state->fileDialogStyle,
                           haui_dialog_rect(state)))
        return haui_end(dialog, HauiFileDialog_Cancelled);
    HauiContainer* window = haui_current_container(state);
    HauiWindowStyle* style = haui_current_style(state);
    f32 itemHeight = style->itemSize.y;
    u32 status = HauiFileDialog_Open;

    // 3-4. Parent button, "Path:" and the path (its end stays visible when it is long).
    const HauiLabelStyle* label = &state->widgets.dialogLabel;
    HauiRect pathInk = haui_measure_text(state, label->font ? label->font : state->font, STR("Path:"));
    // Half a line of room after "Path:", so a long path cut at its start does not run into it.
    f32 pathWidth = (pathInk.x1 - pathInk.x0) + label->padding[0] + label->padding[2] + 2.0f * label->captionInset.x +
                    0.5f * haui_line_height(state);
    const f32 header[3] = {itemHeight, pathWidth, -1.0f};
    haui_layout_row(state, 3, header, 0.0f, 0);
    b32 up = haui_icon_button(state, STR("!parent"), HauiIcon_Parent, 0, &state->widgets.dialogButton) != 0;
    if (state->access) haui_access_name_last(state, STR("Parent folder"));
    haui_label(state, STR("Path:"), label);
    HauiLabelStyle pathStyle = *label;
    pathStyle.flags |= HauiText_OverflowOpposite;
    u8 visiblePath[HAUI_VISIBLE_TEXT_SIZE];
    haui_label(state, haui_visible_text(BUFFER(visiblePath), dialog->path), &pathStyle);
    // A step the dialog refused, said in the dialog.
    if (dialog->note.size) {
        f32 full = -1.0f;
        haui_layout_row(state, 1, &full, 0.0f, 0);
        haui_label(state, dialog->note, label);
    }

    // 5-6. The list panel takes all the height but one more row.
    f32 fill = -1.0f;
    haui_layout_row(state, 1, &fill, -(5.0f + itemHeight), 0);
    haui_begin_panel(state, HAUI_FILE_PANEL_NAME, sizeof(HAUI_FILE_PANEL_NAME) - 1, &state->panelStyle);
    HauiContainer* panel = haui_current_container(state);
    HauiListChoice choice = haui_entry_list(state, dialog, itemHeight);
    haui_end_panel(state);

    // 7. "Cancel" and "Open".
    const f32 bottom[2] = {0.5f, -1.0f};
    haui_layout_row(state, 2, bottom, 0.0f, HauiRow_Relative);
    b32 cancel = haui_button(state, STR("Cancel"), 0, &state->widgets.dialogButton) != 0;
    b32 selected = (dialog->flags & HauiFileDialog_FileSelected) != 0;
    b32 open = haui_button(state, STR("Open"), !selected, &state->widgets.dialogButton) != 0;

    // Choices, now that the list's names are no longer needed for drawing.
    if (up) {
        haui_go_up(state, dialog);
        if (panel) panel->scroll = V2{0, 0};
    } else if (choice.entry) {
        status = haui_act_on_choice(state, dialog, choice, panel);
    }
    if (status == HauiFileDialog_Open && cancel) status = haui_end(dialog, HauiFileDialog_Cancelled);
    if (status == HauiFileDialog_Open && open && selected) status = haui_accept(dialog, dialog->path);
    // 8. Any end closes the window.
    if (status != HauiFileDialog_Open && window) window->flags &= ~(u32)HauiContainer_Open;
    haui_end_window(state);
    return status;
}

u32 haui_file_dialog_poll(HauiState* state, HauiFileDialog* dialog) {
    switch (dialog->kind) {
    case HauiFileDialogKind_Native:
        return haui_native_poll(dialog);
    case HauiFileDialogKind_InApp:
        return haui_in_app_frame(state, dialog);
    default:
        return HauiFileDialog_Idle;
    }
}

void haui_file_dialog_cancel(HauiState* state, HauiFileDialog* dialog) {
    if (dialog->kind == HauiFileDialogKind_None) return;
    if (dialog->kind == HauiFileDialogKind_Native && dialog->nativeStarted && dialog->platform->endFileDialog)
        dialog->platform->endFileDialog();
    if (dialog->kind == HauiFileDialogKind_InApp) {
        HauiContainer* c = haui_get_container(state, haui_window_id(state), HauiWindow_Closed);
        if (c) c->flags &= ~(u32)HauiContainer_Open;
    }
    haui_end(dialog, HauiFileDialog_Cancelled);
}
