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
    dialog->selected = HAUI_FILE_NO_SELECTION;
    dialog->typedSize = 0;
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
    state->keyboardRoot = c;
    state->nextKeyboardRoot = c;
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
    dialog->openedFrame = state->frameCounter;
    dialog->pathLineOpen = 0;
    dialog->pathLineSize = 0;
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
    // The folder left behind is highlighted in its parent's list, as desktop choosers do.
    u8 leftBytes[HAUI_FILE_PATH_SIZE];
    String left = haui_copy_path(leftBytes, make_string(end > parent ? end - parent : 0, dialog->path.data + parent));
    haui_set_path(dialog, parent, String{}, String{});
    dialog->flags &= (u8)~HauiFileDialog_FileSelected;
    haui_file_log(dialog, "New path (..): %S", dialog->path);
    haui_list(state, dialog);
    for (u32 i = 0; dialog->listing && left.size && i < dialog->listing->entryCount; ++i) {
        const DirectoryEntry* entry = &dialog->listing->entries[i];
        if (entry->kind == DirectoryEntryKind_Directory && strings_equal(entry->name, left)) {
            dialog->selected = i;
            dialog->scrollToSelected = 1;
            break;
        }
    }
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
    if (dialog->listing) dialog->selected = (u32)(entry - dialog->listing->entries);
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

// ---------------------------------------------------------------- @keys
// The in-app window by keyboard, as desktop choosers work: Up, Down, Page Up, Page Down, Home
// and End move the highlight; Return opens the highlighted folder or chooses the file;
// Backspace goes to the parent; letters typed find the first entry beginning with them;
// Ctrl+L, or "/" or "~" typed, opens the path line, whose Return goes to the folder or takes
// the file written there. Tab moves among the buttons, whose Return or Space is their own.

// The frame's presses in the order they came; without a recorded order (a test that sets keys
// directly), the keys that went down, in a fixed order.
static u32 haui_dialog_presses(AppInput* input, u8* out, u32 capacity) {
    if (input->keyOrderCount) {
        u32 count = input->keyOrderCount < capacity ? input->keyOrderCount : capacity;
        memcpy(out, input->keyOrder, count);
        return count;
    }
    static const u8 KEYS[] = {Key_Up, Key_Down, Key_PageUp, Key_PageDown, Key_Home, Key_End,
                              Key_Backspace, Key_Escape, Key_Return, Key_KeypadEnter};
    u32 count = 0;
    for (u8 key : KEYS) {
        if (count < capacity && button_went_down(input->keys[key])) out[count++] = key;
    }
    return count;
}

// The highlight moves to index: a file becomes the selection ("Open" takes it), a folder only
// shows where the highlight is.
static void haui_select(HauiFileDialog* dialog, u32 index) {
    if (!dialog->listing || index >= dialog->listing->entryCount) return;
    const DirectoryEntry* entry = &dialog->listing->entries[index];
    u32 directory = haui_listed_length(dialog);
    dialog->selected = index;
    dialog->scrollToSelected = 1;
    if (entry->kind == DirectoryEntryKind_File && haui_set_path(dialog, directory, entry->name, String{})) {
        dialog->flags |= HauiFileDialog_FileSelected;
    } else {
        haui_set_path(dialog, directory, String{}, String{});
        dialog->flags &= (u8)~HauiFileDialog_FileSelected;
    }
}

static u8 haui_lower(u8 c) { return c >= 'A' && c <= 'Z' ? (u8)(c + 32) : c; }

// The first entry whose name begins with the typed letters (ASCII letters in either case).
static void haui_type_ahead(HauiFileDialog* dialog) {
    if (!dialog->listing) return;
    for (u32 i = 0; i < dialog->listing->entryCount; ++i) {
        String name = dialog->listing->entries[i].name;
        if (name.size < dialog->typedSize) continue;
        u32 k = 0;
        while (k < dialog->typedSize && haui_lower(name.data[k]) == haui_lower(dialog->typedBytes[k])) ++k;
        if (k == dialog->typedSize) {
            haui_select(dialog, i);
            return;
        }
    }
}

static void haui_path_line_append(HauiFileDialog* dialog, String text) {
    u32 room = HAUI_FILE_PATH_MAX - dialog->pathLineSize;
    u32 size = text.size <= room ? text.size : utf8_cut_length(text, room);
    if (size) memcpy(dialog->pathLineBytes + dialog->pathLineSize, text.data, size);
    dialog->pathLineSize += size;
    dialog->pathLineBytes[dialog->pathLineSize] = 0;
}

static void haui_path_line_open(HauiFileDialog* dialog, String text) {
    dialog->pathLineOpen = 1;
    dialog->pathLineSize = 0;
    dialog->pathLineBytes[0] = 0;
    haui_path_line_append(dialog, text);
}

// Backspace in the path line: the last character goes.
static void haui_path_line_erase(HauiFileDialog* dialog) {
    u32 size = dialog->pathLineSize;
    while (size > 0 && (dialog->pathLineBytes[size - 1] & 0xC0) == 0x80) --size;
    if (size > 0) --size;
    dialog->pathLineSize = size;
    dialog->pathLineBytes[size] = 0;
}

enum HauiDirectoryAnswer { HauiDirectory_No, HauiDirectory_Yes, HauiDirectory_Unknown };

// Whether path names a folder; unknown on a platform without the service.
static HauiDirectoryAnswer haui_directory_exists(HauiFileDialog* dialog, String path) {
    if (!dialog->platform || !dialog->platform->directoryExists) return HauiDirectory_Unknown;
    u8 copy[HAUI_FILE_PATH_SIZE];
    String terminated = haui_copy_path(copy, path);
    if (terminated.size != path.size) return HauiDirectory_No;
    return dialog->platform->directoryExists(terminated.size, (const char*)copy) ? HauiDirectory_Yes : HauiDirectory_No;
}

// Return in the path line: "~" stands for the home folder, a relative path is taken from the
// listed folder. A folder is listed; anything else is the chosen file, when its folder exists.
static u32 haui_path_line_take(HauiState* state, HauiFileDialog* dialog, HauiContainer* panel) {
    String separator = haui_separator_of(dialog);
    String typed = make_string(dialog->pathLineSize, dialog->pathLineBytes);
    u8 bytes[HAUI_FILE_PATH_SIZE];
    String home = dialog->platform ? dialog->platform->homePath : String{};
    String base = {}, rest = typed;
    if (typed.size && typed.data[0] == '~' && (typed.size == 1 || typed.data[1] == separator.data[0]) && home.size) {
        base = home;
        rest = make_string(typed.size - 1, typed.data + 1);
        if (haui_ends_with(base, separator) && rest.size) rest = make_string(rest.size - 1, rest.data + 1);
        else if (!haui_ends_with(base, separator) && !rest.size) rest = separator;
    } else if (!(typed.size && typed.data[0] == separator.data[0])) {
        base = make_string(haui_listed_length(dialog), dialog->path.data);
    }
    if ((u64)base.size + rest.size > HAUI_FILE_PATH_MAX) {
        haui_set_note(dialog, "That path would be longer than 1023 bytes.");
        return HauiFileDialog_Open;
    }
    if (base.size) memcpy(bytes, base.data, base.size);
    if (rest.size) memcpy(bytes + base.size, rest.data, rest.size);
    String path = make_string(base.size + rest.size, bytes);
    if (path.size == 0) return HauiFileDialog_Open;

    HauiDirectoryAnswer folder = haui_directory_exists(dialog, path);
    if (haui_ends_with(path, separator) || folder == HauiDirectory_Yes) {
        if (folder == HauiDirectory_No) {
            haui_set_note(dialog, "There is no such folder.");
            return HauiFileDialog_Open;
        }
        haui_set_path(dialog, 0, path, haui_ends_with(path, separator) ? String{} : separator);
        dialog->flags &= (u8)~HauiFileDialog_FileSelected;
        dialog->pathLineOpen = 0;
        haui_file_log(dialog, "New path: %S", dialog->path);
        haui_list(state, dialog);
        if (panel) panel->scroll = V2{0, 0};
        return HauiFileDialog_Open;
    }
    u32 directory = haui_directory_length(path, separator);
    if (haui_directory_exists(dialog, make_string(directory, path.data)) == HauiDirectory_No) {
        haui_set_note(dialog, "There is no such folder.");
        return HauiFileDialog_Open;
    }
    dialog->pathLineOpen = 0;
    haui_set_path(dialog, 0, path, String{});
    dialog->flags |= HauiFileDialog_FileSelected;
    return haui_accept(dialog, dialog->path);
}

// Return on the highlighted entry: into a folder, or the file is chosen.
static u32 haui_open_selected(HauiState* state, HauiFileDialog* dialog, HauiContainer* panel) {
    if (!dialog->listing || dialog->selected >= dialog->listing->entryCount) {
        // Nothing highlighted: Return takes a file already selected, as "Open" does.
        if (dialog->flags & HauiFileDialog_FileSelected) return haui_accept(dialog, dialog->path);
        return HauiFileDialog_Open;
    }
    HauiListChoice choice = {&dialog->listing->entries[dialog->selected], HauiButton_DoubleClicked};
    return haui_act_on_choice(state, dialog, choice, panel);
}

static u32 haui_dialog_key(HauiState* state, HauiFileDialog* dialog, HauiContainer* panel, u32 key, u32 page,
                           b32 buttonFocused) {
    u32 count = dialog->listing ? dialog->listing->entryCount : 0;
    u32 at = dialog->selected;
    b32 none = at >= count;
    if (dialog->pathLineOpen) {
        if (key == Key_Return || key == Key_KeypadEnter) return haui_path_line_take(state, dialog, panel);
        if (key == Key_Backspace) haui_path_line_erase(dialog);
        if (key == Key_Escape) dialog->pathLineOpen = 0;
        return HauiFileDialog_Open;
    }
    switch (key) {
    case Key_Down: if (count) haui_select(dialog, none ? 0 : (at + 1 < count ? at + 1 : at)); break;
    case Key_Up: if (count) haui_select(dialog, none ? count - 1 : (at > 0 ? at - 1 : 0)); break;
    case Key_PageDown: if (count) haui_select(dialog, none ? 0 : (at + page < count ? at + page : count - 1)); break;
    case Key_PageUp: if (count) haui_select(dialog, none ? 0 : (at > page ? at - page : 0)); break;
    case Key_Home: if (count) haui_select(dialog, 0); break;
    case Key_End: if (count) haui_select(dialog, count - 1); break;
    case Key_Backspace:
        haui_go_up(state, dialog);
        if (panel) panel->scroll = V2{0, 0};
        break;
    case Key_Return:
    case Key_KeypadEnter:
        if (!buttonFocused) return haui_open_selected(state, dialog, panel);
        break;
    default: break;
    }
    return HauiFileDialog_Open;
}

// Letters typed: to the path line when it is open; "/" or "~" first opens it; otherwise they
// find an entry.
static void haui_dialog_text(HauiState* state, HauiFileDialog* dialog, String text) {
    u8 printable[APP_INPUT_TEXT_CAPACITY];
    u32 size = 0;
    for (u32 i = 0; i < text.size && size < sizeof(printable); ++i) {
        if (text.data[i] >= 0x20 && text.data[i] != 0x7F) printable[size++] = text.data[i];
    }
    if (size == 0) return;
    String typed = make_string(size, printable);
    if (dialog->pathLineOpen) {
        haui_path_line_append(dialog, typed);
        return;
    }
    if (state->milliseconds - dialog->typedTime > HAUI_FILE_TYPE_AHEAD_MS) dialog->typedSize = 0;
    if (dialog->typedSize == 0 && (typed.data[0] == '/' || typed.data[0] == '~')) {
        haui_path_line_open(dialog, typed);
        return;
    }
    // A space alone presses a focused button; it starts no search.
    if (dialog->typedSize == 0 && typed.data[0] == ' ') return;
    u32 room = HAUI_FILE_TYPED_SIZE - dialog->typedSize;
    u32 take = size <= room ? size : room;
    memcpy(dialog->typedBytes + dialog->typedSize, typed.data, take);
    dialog->typedSize += take;
    dialog->typedTime = state->milliseconds;
    haui_type_ahead(dialog);
}

// The keys of this frame, in their order. Called inside the list panel, before the list is
// drawn, so the list shows the highlight where the keys left it.
static u32 haui_dialog_keys(HauiState* state, HauiFileDialog* dialog, HauiContainer* panel, f32 pitch) {
    AppInput* input = state->input;
    if (!input || dialog->openedFrame == state->frameCounter) return HauiFileDialog_Open;
    u32 modifiers = app_frame_modifiers(input->keys, input->modifiers) & 0x3F;
    b32 ctrlOnly = modifiers != 0 && (modifiers & ~(u32)AppModifier_Ctrl) == 0;
    if (ctrlOnly && button_went_down(input->labelKeys['l' - 'a'])) {
        if (!dialog->pathLineOpen) haui_path_line_open(dialog, String{});
        return HauiFileDialog_Open;
    }
    if (modifiers & (AppModifier_Ctrl | AppModifier_Alt)) return HauiFileDialog_Open;
    haui_dialog_text(state, dialog, input->text);

    HauiRect visible = haui_current_clip(state);
    u32 page = pitch > 0.0f ? (u32)((visible.y1 - visible.y0) / pitch) : 1u;
    if (page > 1) page -= 1;
    if (page == 0) page = 1;
    // Return goes to a button that has the keyboard focus, not to the list.
    b32 buttonFocused = state->focusId != 0 && state->focusByKeyboard;
    u8 presses[APP_INPUT_KEY_ORDER_CAPACITY];
    u32 count = haui_dialog_presses(input, presses, APP_INPUT_KEY_ORDER_CAPACITY);
    for (u32 i = 0; i < count; ++i) {
        u32 key = presses[i];
        if (key == Key_Tab) buttonFocused = 1;  // the Tab moves the focus among the buttons
        b32 moves = key == Key_Up || key == Key_Down || key == Key_PageUp || key == Key_PageDown ||
                    key == Key_Home || key == Key_End;
        if (moves && state->focusId && state->focusByKeyboard) {
            // The arrows take the keyboard back to the list.
            state->focusId = 0;
            buttonFocused = 0;
        }
        u32 status = haui_dialog_key(state, dialog, panel, key, page, buttonFocused);
        if (status != HauiFileDialog_Open) return status;
    }
    return HauiFileDialog_Open;
}

// One line per entry: icon and button. Lines outside the visible area only take their place.
static HauiListChoice haui_entry_list(HauiState* state, HauiFileDialog* dialog, f32 lineHeight) {
    HauiListChoice choice = {0, 0};
    const f32 widths[2] = {lineHeight, -1.0f};
    haui_layout_row(state, 2, widths, 0.0f, 0);
    if (!dialog->listing) return choice;
    HauiRect visible = haui_current_clip(state);
    const HauiButtonStyle* style = &state->widgets.listEntry;
    // The highlighted line has a face of its own, so the choice stays visible.
    const HauiButtonStyle* selectedStyle = &state->widgets.listSelected;
    for (u32 i = 0; i < dialog->listing->entryCount; ++i) {
        const DirectoryEntry* entry = &dialog->listing->entries[i];
        HauiRect iconRect = haui_layout_next(state);
        b32 isSelected = i == dialog->selected;
        if (isSelected && dialog->scrollToSelected) {
            // The scroll takes effect in the next frame's layout.
            HauiContainer* panel = haui_current_container(state);
            if (panel && iconRect.y0 < visible.y0) panel->scroll.y -= visible.y0 - iconRect.y0;
            else if (panel && iconRect.y1 > visible.y1) panel->scroll.y += iconRect.y1 - visible.y1;
            dialog->scrollToSelected = 0;
        }
        if (iconRect.y1 < visible.y0 || iconRect.y0 > visible.y1) {
            haui_layout_next(state);
            continue;
        }
        f32 side = haui_min(iconRect.x1 - iconRect.x0, iconRect.y1 - iconRect.y0);
        HauiRect square = {iconRect.x0, iconRect.y0, iconRect.x0 + side, iconRect.y0 + side};
        u32 icon = entry->kind == DirectoryEntryKind_Directory ? HauiIcon_Directory : HauiIcon_File;
        haui_icon(state, square, icon, style->flags);
        u8 visible[HAUI_FILE_PATH_SIZE];
        String caption = haui_visible_text(BUFFER(visible), entry->name);
        // The row's id comes from its place in the listing, not from the name as shown: two
        // names may show alike ("a<TAB>b" and "a\\tb"), and a name may be any text at all.
        haui_push_id(state, haui_get_id(state, &i, sizeof(i)));
        u32 result = haui_button(state, caption, 0, isSelected ? selectedStyle : style);
        if (isSelected && state->access) haui_access_flag_last(state, HauiAccess_Selected);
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
    // The window's buttons take the keyboard focus (Tab), shown by a ring.
    HauiButtonStyle buttonStyle = state->widgets.dialogButton;
    buttonStyle.flags |= HauiOption_KeyboardFocus;
    b32 up = haui_icon_button(state, STR("!parent"), HauiIcon_Parent, 0, &buttonStyle) != 0;
    haui_focus_ring(state, state->lastId, buttonStyle.face.radius);
    if (state->access) haui_access_name_last(state, STR("Parent folder"));
    haui_label(state, STR("Path:"), label);
    HauiLabelStyle pathStyle = *label;
    pathStyle.flags |= HauiText_OverflowOpposite;
    u8 visiblePath[HAUI_VISIBLE_TEXT_SIZE];
    if (dialog->pathLineOpen) {
        // The path line: what is typed, with a caret at its end, in a frame.
        u8 line[HAUI_FILE_PATH_SIZE + 1];
        memcpy(line, dialog->pathLineBytes, dialog->pathLineSize);
        line[dialog->pathLineSize] = '|';
        pathStyle.outlineThickness = haui_max(state->widgets.progress.outlineThickness, 1.0f);
        haui_label(state, haui_visible_text(BUFFER(visiblePath), make_string(dialog->pathLineSize + 1, line)),
                   &pathStyle);
    } else {
        haui_label(state, haui_visible_text(BUFFER(visiblePath), dialog->path), &pathStyle);
    }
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
    status = haui_dialog_keys(state, dialog, panel, itemHeight + haui_current_style(state)->spacing.y);
    HauiListChoice choice = {0, 0};
    if (status == HauiFileDialog_Open) choice = haui_entry_list(state, dialog, itemHeight);
    haui_end_panel(state);

    // 7. "Cancel" and "Open".
    const f32 bottom[2] = {0.5f, -1.0f};
    haui_layout_row(state, 2, bottom, 0.0f, HauiRow_Relative);
    b32 cancel = haui_button(state, STR("Cancel"), 0, &buttonStyle) != 0;
    haui_focus_ring(state, state->lastId, buttonStyle.face.radius);
    b32 selected = (dialog->flags & HauiFileDialog_FileSelected) != 0;
    b32 open = haui_button(state, STR("Open"), !selected, &buttonStyle) != 0;
    haui_focus_ring(state, state->lastId, buttonStyle.face.radius);

    // Choices, now that the list's names are no longer needed for drawing.
    if (status != HauiFileDialog_Open) {
        // The keys ended the dialog.
    } else if (up) {
        haui_go_up(state, dialog);
        if (panel) panel->scroll = V2{0, 0};
    } else if (choice.entry) {
        status = haui_act_on_choice(state, dialog, choice, panel);
    }
    if (status == HauiFileDialog_Open && cancel) status = haui_end(dialog, HauiFileDialog_Cancelled);
    if (status == HauiFileDialog_Open && open && selected) status = haui_accept(dialog, dialog->path);
    // 8. Any end closes the window; while it is open it keeps the keyboard.
    if (status != HauiFileDialog_Open && window) window->flags &= ~(u32)HauiContainer_Open;
    if (status == HauiFileDialog_Open && window) state->nextKeyboardRoot = window;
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
