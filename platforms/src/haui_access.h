// haui_access: the GUI's own records as a tree a screen reader can read. While the platform
// says someone listens (AppInput.accessWanted), the widgets, windows and menus of a frame add
// one node each to a HauiAccessTree: the window as the frame, the menu bar with every menu and
// item (also of closed menus), labels with their text, buttons, the progress bar, the About
// window and the in-app file selection with its list of entries. The tree is published in
// AppInput.accessTree at the frame's end; the platform turns it into objects of the desktop's
// accessibility bus.
//
// The way back: a press an assistive technology asks for arrives as AppInput.accessPress (a
// control id) or AppInput.accessCommand (a menu command + 1) and counts as a press of that
// control in that frame.
//
// Nothing is collected while HauiState.access is null, so a desktop without a listener pays
// one test per widget. Fixed arrays only: a frame with more nodes or text than fits keeps what
// fitted and marks the tree truncated.
#pragma once

#include "platforms/src/haui.h"

#define HAUI_ACCESS_MAX_NODES 256
#define HAUI_ACCESS_TEXT_SIZE 16384
#define HAUI_ACCESS_MAX_DEPTH 8
#define HAUI_ACCESS_MAX_DRAWN 64
#define HAUI_ACCESS_NO_PARENT 0xFFFFu
// The progress bar's value runs from 0 to this (per cent).
#define HAUI_ACCESS_PROGRESS_MAX 100.0f

enum HauiAccessRole : u16 {
    HauiAccessRole_Frame = 1,
    HauiAccessRole_Dialog = 2,
    HauiAccessRole_MenuBar = 3,
    HauiAccessRole_Menu = 4,
    HauiAccessRole_MenuItem = 5,
    HauiAccessRole_CheckMenuItem = 6,
    HauiAccessRole_Label = 7,
    HauiAccessRole_PushButton = 8,
    HauiAccessRole_ProgressBar = 9,
    HauiAccessRole_List = 10,
    HauiAccessRole_ListItem = 11,
};

enum : u32 {
    HauiAccess_Showing = 0x1,    // drawn in this frame and inside its clip
    HauiAccess_Focusable = 0x2,  // Tab reaches it
    HauiAccess_Focused = 0x4,    // the keyboard focus (the ring) is on it
    HauiAccess_Checked = 0x8,
    HauiAccess_Disabled = 0x10,  // shown, but cannot be pressed
    HauiAccess_Headline = 0x20,  // the first line of the screen: announced when it changes
    HauiAccess_Pressable = 0x40, // offers the action "click"
    HauiAccess_Selected = 0x80,  // the highlighted entry of a list
};

struct HauiAccessNode {
    u32 key;       // the same element keeps its key from frame to frame
    u16 parent;    // node index, HAUI_ACCESS_NO_PARENT for the frame
    u16 role;      // HauiAccessRole
    u32 flags;
    u32 control;   // the control id a press goes to (0: none)
    u32 command;   // menu command index + 1 (0: none)
    HauiRect rect; // window pixels, origin top left
    f32 value;     // progress bar: 0 ... HAUI_ACCESS_PROGRESS_MAX
    u32 textStart;
    u32 textSize;
};

struct HauiAccessDrawn {
    u32 id;
    HauiRect rect;  // GUI coordinates
};

struct HauiAccessTree {
    u32 nodeCount;
    u32 textUsed;
    b32 truncated;
    u32 focusKey;  // key of the focused node, 0 when the ring is on nothing
    u32 hash;      // of nodes and text: equal hashes, equal trees
    HauiAccessNode nodes[HAUI_ACCESS_MAX_NODES];
    u8 text[HAUI_ACCESS_TEXT_SIZE];
    // Collection state of the frame being built.
    u32 depth;
    u16 parents[HAUI_ACCESS_MAX_DEPTH];
    u32 quiet;  // > 0 while an owner (the menu bar) describes its part itself
    u32 drawnCount;
    HauiAccessDrawn drawn[HAUI_ACCESS_MAX_DRAWN];  // controls drawn while quiet
};

inline String haui_access_text(const HauiAccessTree* tree, const HauiAccessNode* node) {
    return String{node->textSize, (u8*)tree->text + node->textStart};
}

// Frame begin and end (haui_begin_frame / haui_end_frame call these when access is on).
void haui_access_begin(HauiState* state);
void haui_access_end(HauiState* state, AppInput* input);

// Adds a node under the current parent; returns its index or HAUI_ACCESS_NO_PARENT when full.
u32 haui_access_add(HauiState* state, u32 role, u32 key, String name, HauiRect guiRect, u32 flags);
// Makes node the parent of the nodes added until haui_access_pop.
void haui_access_push(HauiState* state, u32 node);
void haui_access_pop(HauiState* state);

// Widget hooks. Windows named with a leading '!' are internal: their node gets a name from
// haui_access_name_window or stays unnamed.
void haui_access_window(HauiState* state, u32 id, const char* name, u64 nameLength, HauiRect guiRect);
void haui_access_window_end(HauiState* state);
void haui_access_name_window(HauiState* state, String name);
// Names the node added last (a control with an internal name or an icon only).
void haui_access_name_last(HauiState* state, String name);
// Adds HauiAccess_ flags to the node added last.
void haui_access_flag_last(HauiState* state, u32 flags);
void haui_access_panel(HauiState* state, u32 id, HauiRect guiRect);
void haui_access_label(HauiState* state, String text, HauiRect guiRect);
void haui_access_button(HauiState* state, u32 id, String caption, HauiRect guiRect, u32 controlFlags);
void haui_access_progress(HauiState* state, f32 fraction, HauiRect guiRect);

// While quiet, widget hooks add no nodes but remember where controls were drawn, for the
// owner's own description (menus describe closed menus too).
void haui_access_quiet(HauiState* state, b32 on);
// Where control id was drawn in this frame while quiet; false when it was not.
b32 haui_access_drawn(HauiState* state, u32 id, HauiRect* rect);

// The press an assistive technology asked for, when it is control id: result bits as a key
// press of the focused control gives them (HauiResult_Activated), else 0.
u32 haui_access_press(HauiState* state, u32 id);
