// The file-dialog front end: one interface over the desktop's native file chooser (the
// platform's open file dialog, which blocks until the tool ends) and the in-app window
// "File Selection", which lists directories through the platform's directory service. Either
// way the caller polls once per frame and sees open, chosen (with the path), cancelled or failed.
//
// Paths are UTF-8, at most 1023 bytes, cut only at character boundaries; a directory path
// always ends with the platform's separator. The listing lives in the dialog's own arena,
// which is released whenever the dialog ends. The list draws only the entries inside the
// panel's visible area, so directories of any size can be browsed.
#pragma once

#include "platforms/src/halvo_platform.h"
#include "platforms/src/haui.h"

#define HAUI_FILE_PATH_SIZE 1024  // at most 1023 bytes of text and a zero byte
// A chooser's answer is kept whole up to this size, so that a path too long for the program
// is recognised and refused by the caller instead of being cut into another file's name.
#define HAUI_FILE_CHOSEN_SIZE 4096
#define HAUI_FILE_NOTE_SIZE 128
#define HAUI_FILE_TYPED_SIZE 64
#define HAUI_FILE_NO_SELECTION 0xFFFFFFFFu
// Letters typed within this many milliseconds of each other make one name to look for.
#define HAUI_FILE_TYPE_AHEAD_MS 1000
// Room for the visible form of a path or name: a control byte takes up to four bytes ("\x1B").
#define HAUI_VISIBLE_TEXT_SIZE (4 * HAUI_FILE_PATH_SIZE)

// Dialog flags.
enum : u8 {
    HauiFileDialog_FileSelected = 0x1,  // the path names a file
    HauiFileDialog_Root = 0x2,          // the listed directory is the root
};

// What a poll reports; the last three end the dialog.
enum HauiFileDialogStatus : u32 {
    HauiFileDialog_Idle = 0,       // no dialog was started
    HauiFileDialog_Open = 1,       // in-app dialog still shown
    HauiFileDialog_Chosen = 2,     // the path is in `chosen`
    HauiFileDialog_Cancelled = 3,
    HauiFileDialog_Failed = 4,     // the native dialog reported an error (or could not start)
};

enum HauiFileDialogKind : u32 {
    HauiFileDialogKind_None = 0,
    HauiFileDialogKind_Native = 1,
    HauiFileDialogKind_InApp = 2,
};

struct HauiFileDialog {
    u32 kind;                          // HauiFileDialogKind
    u8 flags;
    const PlatformApi* platform;
    u32 logGroup;                      // the GUI's log group
    MemoryArena arena;                 // the listing; released at every end
    TemporaryMemory listingMemory;     // rolled back before each new listing
    b32 listingMemoryOpen;
    DirectoryListing* listing;         // sorted; null when nothing was listed
    u32 listTime;                      // GUI clock when the listing was made
    String path;                       // over pathBytes, NUL-terminated
    u8 pathBytes[HAUI_FILE_PATH_SIZE];
    String chosen;                     // over chosenBytes once the dialog ended as chosen
    u8 chosenBytes[HAUI_FILE_CHOSEN_SIZE];
    String filter;                     // for the native chooser; set by the caller, kept by start
    b32 nativeStarted;                 // the polled native chooser is running
    V2 placedFor;                      // the screen size the in-app window was placed for
    String note;                       // over noteBytes: why the in-app dialog refused a step
    u8 noteBytes[HAUI_FILE_NOTE_SIZE];
    // The keyboard's side of the in-app window: the highlighted entry, the letters typed to
    // find one, and the path line (Ctrl+L, or "/" or "~" typed) where a path is written.
    u32 selected;                      // index into the listing, HAUI_FILE_NO_SELECTION for none
    b32 scrollToSelected;              // bring the highlighted entry into view
    u32 openedFrame;                   // the keys of this frame opened the dialog: not its own
    u32 typedSize;
    u32 typedTime;                     // GUI clock of the last letter typed
    u8 typedBytes[HAUI_FILE_TYPED_SIZE];
    b32 pathLineOpen;
    u32 pathLineSize;
    u8 pathLineBytes[HAUI_FILE_PATH_SIZE];
};

// Starts a dialog on the directory initialPath (cut to 1023 bytes, separator added when it
// fits). With the platform's native dialog, the first poll runs it; otherwise the in-app
// window opens at once: call this inside the same window as the polls (the root window).
void haui_file_dialog_start(HauiState* state, HauiFileDialog* dialog, const PlatformApi* platform, String initialPath);
// The in-app window even when the platform has a native dialog: the fallback after a
// native chooser failed.
void haui_file_dialog_start_in_app(HauiState* state, HauiFileDialog* dialog, const PlatformApi* platform,
                                   String initialPath);
// Once per frame while the dialog is open (inside the root window for the in-app dialog).
// A platform with the polled chooser (beginFileDialog) keeps the frames going while it is
// open; with only the blocking open file dialog, the first poll waits until the tool ends.
u32 haui_file_dialog_poll(HauiState* state, HauiFileDialog* dialog);

// Ends an open dialog as cancelled from outside (its window closes, a native chooser is
// stopped, its arena is released).
void haui_file_dialog_cancel(HauiState* state, HauiFileDialog* dialog);

// Directories before files; within a kind by name, byte by byte as signed bytes, the first
// differing byte deciding; a name that is a prefix of another compares equal to it.
i32 haui_compare_entries(const DirectoryEntry* a, const DirectoryEntry* b);
// Up to 32 entries by insertion (stable), longer lists by quicksort.
void haui_sort_entries(DirectoryEntry* entries, u32 count);
// Copies source into a HAUI_FILE_PATH_SIZE buffer, cut to at most 1023 bytes at a character
// boundary and NUL-terminated; returns the copy.
String haui_copy_path(u8* destination, String source);
// The text as it can be shown on one line: control bytes (below 0x20, and 0x7F) become
// visible escapes ("\n", "\t", "\r", "\xHH"), so a name never draws as several lines.
// Returns text itself when it has none; else the escaped copy in out, cut at a character
// boundary when out is too small.
String haui_visible_text(Buffer out, String text);
