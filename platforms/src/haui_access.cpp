// haui_access: collects the accessible nodes of a frame from the widgets as they are drawn.
// The window's own contents (the "Root Window") hang directly under the frame node; other
// windows become dialogs, panels lists, and buttons inside a list its items. Keys: a control
// keeps its GUI id; a label or bar is keyed by its parent and its place among its siblings of
// the same role, so "the first line of the screen" stays one object whose text changes.
#include "platforms/src/haui_access.h"

#include <string.h>

#include "platforms/src/haui_internal.h"

static const char HAUI_ACCESS_FRAME_NAME[] = "KR2 Corvane";
static const char HAUI_ACCESS_ROOT_WINDOW[] = "Root Window";

static HauiRect haui_access_window_rect(HauiState* state, HauiRect r) {
    return HauiRect{r.x0 - state->screen.x0, r.y0 - state->screen.y0, r.x1 - state->screen.x0, r.y1 - state->screen.y0};
}

static u16 haui_access_parent(HauiAccessTree* tree) {
    u32 depth = tree->depth < HAUI_ACCESS_MAX_DEPTH ? tree->depth : HAUI_ACCESS_MAX_DEPTH;
    return depth ? tree->parents[depth - 1] : (u16)HAUI_ACCESS_NO_PARENT;
}

// Place of a new node among the earlier children of parent with the same role.
static u32 haui_access_ordinal(HauiAccessTree* tree, u16 parent, u32 role) {
    u32 count = 0;
    for (u32 i = 0; i < tree->nodeCount; ++i) count += tree->nodes[i].parent == parent && tree->nodes[i].role == role;
    return count;
}

static u32 haui_access_sibling_key(HauiAccessTree* tree, u16 parent, u32 role) {
    u32 parentKey = parent == HAUI_ACCESS_NO_PARENT ? 0u : tree->nodes[parent].key;
    u32 bytes[2] = {role, haui_access_ordinal(tree, parent, role)};
    return haui_hash(parentKey ^ HAUI_FNV_BASIS, bytes, sizeof(bytes));
}

static b32 haui_access_visible(HauiState* state, HauiRect guiRect) {
    HauiRect k = haui_rect_intersect(guiRect, haui_current_clip(state));
    return k.x1 > k.x0 && k.y1 > k.y0;
}

u32 haui_access_add(HauiState* state, u32 role, u32 key, String name, HauiRect guiRect, u32 flags) {
    HauiAccessTree* tree = state->access;
    if (!tree) return HAUI_ACCESS_NO_PARENT;
    if (tree->nodeCount >= HAUI_ACCESS_MAX_NODES) {
        tree->truncated = 1;
        return HAUI_ACCESS_NO_PARENT;
    }
    u16 parent = haui_access_parent(tree);
    HauiAccessNode* node = &tree->nodes[tree->nodeCount];
    *node = HauiAccessNode{};
    node->key = key ? key : haui_access_sibling_key(tree, parent, role);
    node->parent = parent;
    node->role = (u16)role;
    node->flags = flags;
    node->rect = haui_access_window_rect(state, guiRect);
    u32 room = HAUI_ACCESS_TEXT_SIZE - tree->textUsed;
    u32 size = name.size;
    if (size > room) {
        size = room;
        while (size > 0 && (name.data[size] & 0xC0) == 0x80) --size;  // whole characters only
        tree->truncated = 1;
    }
    node->textStart = tree->textUsed;
    node->textSize = size;
    if (size) memcpy(tree->text + tree->textUsed, name.data, size);
    tree->textUsed += size;
    return tree->nodeCount++;
}

void haui_access_push(HauiState* state, u32 node) {
    HauiAccessTree* tree = state->access;
    if (!tree) return;
    // A node that did not fit still takes a level, so pushes and pops stay paired; its
    // children then hang under the level below.
    u16 parent = node < tree->nodeCount ? (u16)node : haui_access_parent(tree);
    if (tree->depth < HAUI_ACCESS_MAX_DEPTH) {
        tree->parents[tree->depth] = parent;
    } else {
        tree->truncated = 1;
    }
    tree->depth++;
}

void haui_access_pop(HauiState* state) {
    HauiAccessTree* tree = state->access;
    if (tree && tree->depth > 1) tree->depth--;
}

void haui_access_begin(HauiState* state) {
    HauiAccessTree* tree = state->access;
    tree->nodeCount = 0;
    tree->textUsed = 0;
    tree->truncated = 0;
    tree->focusKey = 0;
    tree->depth = 0;
    tree->quiet = 0;
    tree->drawnCount = 0;
    u32 frame = haui_access_add(state, HauiAccessRole_Frame, haui_hash(HAUI_FNV_BASIS, "!frame", 6),
                                STR(HAUI_ACCESS_FRAME_NAME), state->screen, HauiAccess_Showing);
    haui_access_push(state, frame);
}

// The first label right under the frame is the screen's headline.
static void haui_access_mark_headline(HauiAccessTree* tree) {
    for (u32 i = 1; i < tree->nodeCount; ++i) {
        HauiAccessNode* node = &tree->nodes[i];
        if (node->parent == 0 && node->role == HauiAccessRole_Label) {
            node->flags |= HauiAccess_Headline;
            return;
        }
    }
}

void haui_access_end(HauiState* state, AppInput* input) {
    HauiAccessTree* tree = state->access;
    haui_access_mark_headline(tree);
    // The ring shows only for focus that came by keyboard; a pointer press focuses for the
    // moment of the press and is not a place a reader should move to.
    if (state->focusId && state->focusByKeyboard) {
        for (u32 i = 0; i < tree->nodeCount; ++i) {
            HauiAccessNode* node = &tree->nodes[i];
            if (node->control == state->focusId && (node->flags & HauiAccess_Focusable)) {
                node->flags |= HauiAccess_Focused;
                tree->focusKey = node->key;
                break;
            }
        }
    }
    // With no button focused, the keys move the highlight of a list: that is where a reader
    // follows them.
    for (u32 i = 0; i < tree->nodeCount && tree->focusKey == 0; ++i) {
        HauiAccessNode* node = &tree->nodes[i];
        if (node->flags & HauiAccess_Selected) {
            node->flags |= HauiAccess_Focused;
            tree->focusKey = node->key;
        }
    }
    u32 hash = haui_hash(HAUI_FNV_BASIS, tree->nodes, sizeof(HauiAccessNode) * tree->nodeCount);
    tree->hash = haui_hash(hash, tree->text, tree->textUsed);
    if (input) input->accessTree = tree;
}

// ---------------------------------------------------------------- widget hooks

void haui_access_window(HauiState* state, u32 id, const char* name, u64 nameLength, HauiRect guiRect) {
    HauiAccessTree* tree = state->access;
    if (!tree) return;
    if (nameLength == sizeof(HAUI_ACCESS_ROOT_WINDOW) - 1 && memcmp(name, HAUI_ACCESS_ROOT_WINDOW, nameLength) == 0) {
        // The root window's contents are the frame's.
        haui_access_push(state, 0);
        return;
    }
    if (tree->quiet) {
        haui_access_push(state, HAUI_ACCESS_NO_PARENT);  // paired with the window's end
        return;
    }
    String shown = nameLength && name[0] != '!' ? String{(u32)nameLength, (u8*)name} : String{0, nullptr};
    haui_access_push(state, haui_access_add(state, HauiAccessRole_Dialog, id, shown, guiRect, HauiAccess_Showing));
}

void haui_access_window_end(HauiState* state) {
    HauiAccessTree* tree = state->access;
    if (!tree) return;
    haui_access_pop(state);
}

// The name goes to the end of the text; the node's earlier text is left behind.
static void haui_access_rename(HauiAccessTree* tree, u32 index, String name) {
    u32 size = name.size <= HAUI_ACCESS_TEXT_SIZE - tree->textUsed ? name.size : 0;
    tree->nodes[index].textStart = tree->textUsed;
    tree->nodes[index].textSize = size;
    if (size) memcpy(tree->text + tree->textUsed, name.data, size);
    tree->textUsed += size;
}

void haui_access_name_window(HauiState* state, String name) {
    HauiAccessTree* tree = state->access;
    if (!tree || tree->quiet || tree->depth == 0 || tree->depth > HAUI_ACCESS_MAX_DEPTH) return;
    u16 index = tree->parents[tree->depth - 1];
    if (index >= tree->nodeCount || tree->nodes[index].role != HauiAccessRole_Dialog) return;
    haui_access_rename(tree, index, name);
}

void haui_access_name_last(HauiState* state, String name) {
    HauiAccessTree* tree = state->access;
    if (!tree || tree->quiet || tree->nodeCount == 0) return;
    haui_access_rename(tree, tree->nodeCount - 1, name);
}

void haui_access_flag_last(HauiState* state, u32 flags) {
    HauiAccessTree* tree = state->access;
    if (!tree || tree->quiet || tree->nodeCount == 0) return;
    tree->nodes[tree->nodeCount - 1].flags |= flags;
}

void haui_access_panel(HauiState* state, u32 id, HauiRect guiRect) {
    HauiAccessTree* tree = state->access;
    if (!tree) return;
    if (tree->quiet) {
        haui_access_push(state, HAUI_ACCESS_NO_PARENT);
        return;
    }
    haui_access_push(state, haui_access_add(state, HauiAccessRole_List, id, String{0, nullptr}, guiRect,
                                            haui_access_visible(state, guiRect) ? HauiAccess_Showing : 0u));
}

void haui_access_label(HauiState* state, String text, HauiRect guiRect) {
    HauiAccessTree* tree = state->access;
    if (!tree || tree->quiet) return;
    haui_access_add(state, HauiAccessRole_Label, 0, text, guiRect,
                    haui_access_visible(state, guiRect) ? HauiAccess_Showing : 0u);
}

void haui_access_button(HauiState* state, u32 id, String caption, HauiRect guiRect, u32 controlFlags) {
    HauiAccessTree* tree = state->access;
    if (!tree) return;
    if (tree->quiet) {
        if (tree->drawnCount < HAUI_ACCESS_MAX_DRAWN)
            tree->drawn[tree->drawnCount++] = HauiAccessDrawn{id, guiRect};
        return;
    }
    u16 parent = haui_access_parent(tree);
    b32 inList = parent < tree->nodeCount && tree->nodes[parent].role == HauiAccessRole_List;
    u32 flags = HauiAccess_Pressable;
    if (haui_access_visible(state, guiRect)) flags |= HauiAccess_Showing;
    if (controlFlags & HauiOption_NoInteract) flags |= HauiAccess_Disabled;
    if (controlFlags & HauiOption_KeyboardFocus) flags |= HauiAccess_Focusable;
    // Internal names ("!parent") say nothing to a person: the caption stays empty.
    if (caption.size && caption.data[0] == '!') caption = String{0, nullptr};
    u32 node = haui_access_add(state, inList ? HauiAccessRole_ListItem : HauiAccessRole_PushButton, id, caption,
                               guiRect, flags);
    if (node < tree->nodeCount) tree->nodes[node].control = id;
}

void haui_access_progress(HauiState* state, f32 fraction, HauiRect guiRect) {
    HauiAccessTree* tree = state->access;
    if (!tree || tree->quiet) return;
    u32 node = haui_access_add(state, HauiAccessRole_ProgressBar, 0, String{0, nullptr}, guiRect,
                               haui_access_visible(state, guiRect) ? HauiAccess_Showing : 0u);
    if (node < tree->nodeCount) tree->nodes[node].value = fraction * HAUI_ACCESS_PROGRESS_MAX;
}

void haui_access_quiet(HauiState* state, b32 on) {
    HauiAccessTree* tree = state->access;
    if (!tree) return;
    if (on) {
        tree->quiet++;
    } else if (tree->quiet) {
        tree->quiet--;
    }
}

b32 haui_access_drawn(HauiState* state, u32 id, HauiRect* rect) {
    HauiAccessTree* tree = state->access;
    if (!tree) return 0;
    for (u32 i = 0; i < tree->drawnCount; ++i) {
        if (tree->drawn[i].id == id) {
            *rect = tree->drawn[i].rect;
            return 1;
        }
    }
    return 0;
}

u32 haui_access_press(HauiState* state, u32 id) {
    if (!state->access || !state->input || id == 0 || state->input->accessPress != id) return 0;
    state->click.id = id;
    state->click.pressTime = state->milliseconds;
    state->click.count += 1;
    return HauiResult_Activated;
}
