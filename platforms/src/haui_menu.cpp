// The menu bar and the application's menus: the command table published in AppInput, the
// keyboard shortcuts, five title buttons with their popup menus, the UI Scale submenu that
// opens on hover, the delayed close when the pointer leaves a menu, the effects of each
// choice, and the about popup.
//
// A menu stays open while the pointer is over its title or over the menu (for View also over
// its submenu). Once the pointer has left both, the menu's ramp (its animation record) runs
// from 1 down at 2.5 per second and the menu closes when it reaches 0, 0.4 s later, unless the
// pointer comes back first. Any choice closes every menu at once.
#include <math.h>
#include <string.h>

#include "platforms/src/halvo_font.h"
#include "platforms/src/haui_access.h"
#include "platforms/src/haui_internal.h"
#include "platforms/src/haui_menu.h"
#include "platforms/src/haui_widgets.h"
#include "tarnel/src/halvo_strings.h"

// ---------------------------------------------------------------- tables

#define HAUI_MENU_FONT_SIZE 14.0f
#define HAUI_MENU_CLOSE_RATE (-2.5f)
#define HAUI_MENU_INITIAL_SIZE 10.0f
#define HAUI_MENU_TITLE_COUNT 5u
#define HAUI_DEFAULT_WIDTH 600.0f
#define HAUI_DEFAULT_HEIGHT 164.0f

static const char* const HAUI_COMMAND_NAMES[HAUI_MENU_COMMAND_COUNT] = {
    "quit",        "settings",    "fullscreen", "ui_scale_05x", "ui_scale_075x", "ui_scale_1x",
    "ui_scale_15x", "ui_scale_2x", "always_top", "default_size", "about",
};

static const f32 HAUI_UI_SCALES[5] = {0.5f, 0.75f, 1.0f, 1.5f, 2.0f};

enum HauiMenuEntryKind : u32 {
    HauiMenuEntry_Command,
    HauiMenuEntry_Separator,
    HauiMenuEntry_Submenu,
};

struct HauiMenuEntry {
    u32 kind;
    const char* caption;
    const char* shortcut;
    u32 command;
    b32 disabled;  // drawn muted, cannot be chosen
};

struct HauiMenuDefinition {
    const char* title;
    const char* window;
    const HauiMenuEntry* entries;
    u32 entryCount;
};

static const HauiMenuEntry HAUI_FILE_ENTRIES[] = {{HauiMenuEntry_Command, "Quit", "Ctrl+Q", HauiMenu_Quit, 0}};
// The program has no preferences yet: the entry shows where they will be, but offers nothing.
static const HauiMenuEntry HAUI_EDIT_ENTRIES[] = {
    {HauiMenuEntry_Command, "Preferences...", "Alt+O", HauiMenu_Settings, 1}};
static const HauiMenuEntry HAUI_VIEW_ENTRIES[] = {
    {HauiMenuEntry_Command, "Full Screen", "Alt+Enter", HauiMenu_Fullscreen, 0},
    {HauiMenuEntry_Separator, "", "", 0, 0},
    {HauiMenuEntry_Submenu, "UI Scale", "", 0, 0},
};
static const HauiMenuEntry HAUI_WINDOW_ENTRIES[] = {
    {HauiMenuEntry_Command, "Always on Top", "", HauiMenu_AlwaysTop, 0},
    {HauiMenuEntry_Separator, "", "", 0, 0},
    {HauiMenuEntry_Command, "Return to Default Size", "", HauiMenu_DefaultSize, 0},
};
static const HauiMenuEntry HAUI_HELP_ENTRIES[] = {{HauiMenuEntry_Command, "About KR2 Corvane", "", HauiMenu_About, 0}};
static const HauiMenuEntry HAUI_SCALE_ENTRIES[] = {
    {HauiMenuEntry_Command, "Scale 0.5x", "", HauiMenu_UiScale05x, 0},
    {HauiMenuEntry_Command, "Scale 0.75x", "", HauiMenu_UiScale075x, 0},
    {HauiMenuEntry_Command, "Scale 1.0x", "", HauiMenu_UiScale1x, 0},
    {HauiMenuEntry_Command, "Scale 1.5x", "", HauiMenu_UiScale15x, 0},
    {HauiMenuEntry_Command, "Scale 2.0x", "", HauiMenu_UiScale2x, 0},
};

#define HAUI_ENTRIES(a) a, (u32)ARRAY_COUNT(a)
static const HauiMenuDefinition HAUI_MENUS[HAUI_MENU_TITLE_COUNT] = {
    {"File", "!FileMenu", HAUI_ENTRIES(HAUI_FILE_ENTRIES)},
    {"Edit", "!EditMenu", HAUI_ENTRIES(HAUI_EDIT_ENTRIES)},
    {"View", "!ViewMenu", HAUI_ENTRIES(HAUI_VIEW_ENTRIES)},
    {"Window", "!WindowMenu", HAUI_ENTRIES(HAUI_WINDOW_ENTRIES)},
    {"Help", "!HelpMenu", HAUI_ENTRIES(HAUI_HELP_ENTRIES)},
};
static const u32 HAUI_VIEW_MENU = 2;
static const HauiMenuDefinition HAUI_SCALE_MENU = {"UI Scale", "!UiScaleMenu", HAUI_ENTRIES(HAUI_SCALE_ENTRIES)};
static const char HAUI_ABOUT_WINDOW[] = "!AboutWindow";

static inline String haui_cstring(const char* text) { return make_string((u32)strlen(text), text); }

// ---------------------------------------------------------------- command table

void haui_menu_init(HauiMenuState* menu, FontReference* font, HauiMenuFontFunction* sizeFont) {
    memset(menu, 0, sizeof(*menu));
    for (u32 i = 0; i < HAUI_MENU_COMMAND_COUNT; ++i) {
        menu->commands[i].nameLength = strlen(HAUI_COMMAND_NAMES[i]);
        menu->commands[i].name = (const u8*)HAUI_COMMAND_NAMES[i];
    }
    menu->commands[HauiMenu_UiScale1x].state = (u64)1 << HAUI_MENU_CHECKED_SHIFT;
    menu->font = font;
    menu->sizeFont = sizeFont;
}

void haui_menu_font_from_base(FontReference* out, FontReference* base, f32 pixelSize) {
    if (base) font_reference_init(out, base->font, pixelSize);
}

b32 haui_menu_active(const HauiMenuState* menu, u32 index) {
    return index < HAUI_MENU_COMMAND_COUNT && ((menu->commands[index].state >> HAUI_MENU_ACTIVE_SHIFT) & 0xFF) != 0;
}

b32 haui_menu_checked(const HauiMenuState* menu, u32 index) {
    return index < HAUI_MENU_COMMAND_COUNT && ((menu->commands[index].state >> HAUI_MENU_CHECKED_SHIFT) & 0xFFFF) != 0;
}

static void haui_menu_set_active(HauiMenuState* menu, u32 index) {
    menu->commands[index].state |= (u64)1 << HAUI_MENU_ACTIVE_SHIFT;
}

static void haui_menu_set_checked(HauiMenuState* menu, u32 index, b32 checked) {
    u64 mask = (u64)0xFFFF << HAUI_MENU_CHECKED_SHIFT;
    menu->commands[index].state = (menu->commands[index].state & ~mask) | ((u64)(checked ? 1 : 0) << HAUI_MENU_CHECKED_SHIFT);
}

static void haui_menu_publish(HauiMenuState* menu, AppInput* input) {
    input->menuCommandCount = HAUI_MENU_COMMAND_COUNT;
    input->menuCommands = menu->commands;
    for (HauiMenuCommand& command : menu->commands) command.state &= ~((u64)0xFF << HAUI_MENU_ACTIVE_SHIFT);
}

// The window manager has the last word on full screen and always-on-top (its own keys and
// menus change them too): when the states the platform reports change, the ticks follow.
static void haui_menu_follow_window_state(HauiMenuState* menu, const AppInput* input) {
    if (input->windowState == menu->windowState) return;
    menu->windowState = input->windowState;
    haui_menu_set_checked(menu, HauiMenu_Fullscreen, (input->windowState & AppWindowState_Fullscreen) != 0);
    haui_menu_set_checked(menu, HauiMenu_AlwaysTop, (input->windowState & AppWindowState_AlwaysOnTop) != 0);
}

// ---------------------------------------------------------------- effects

static void haui_menu_apply(HauiState* state, HauiMenuState* menu, u32 command, AppInput* input,
                            RenderCommands* commands) {
    haui_menu_set_active(menu, command);
    switch (command) {
    case HauiMenu_Quit:
        input->quit = 1;
        input->requests |= AppRequest_Quit;
        break;
    case HauiMenu_Fullscreen:
        haui_menu_set_checked(menu, command, !haui_menu_checked(menu, command));
        input->requests |= AppRequest_ToggleFullscreen;
        break;
    case HauiMenu_UiScale05x:
    case HauiMenu_UiScale075x:
    case HauiMenu_UiScale1x:
    case HauiMenu_UiScale15x:
    case HauiMenu_UiScale2x:
        for (u32 i = HauiMenu_UiScale05x; i <= HauiMenu_UiScale2x; ++i) haui_menu_set_checked(menu, i, i == command);
        if (commands) commands->uiScale = HAUI_UI_SCALES[command - HauiMenu_UiScale05x];
        input->requests |= AppRequest_ApplyUiScale;
        break;
    case HauiMenu_AlwaysTop:
        haui_menu_set_checked(menu, command, !haui_menu_checked(menu, command));
        input->requests |= AppRequest_ToggleAlwaysOnTop;
        break;
    case HauiMenu_DefaultSize:
        if (commands) {
            f32 s = commands->uiScale * commands->displayScale;
            commands->requestedWidth = (u32)ceilf(HAUI_DEFAULT_WIDTH * s);
            commands->requestedHeight = (u32)ceilf(HAUI_DEFAULT_HEIGHT * s);
        }
        break;
    default:  // settings and about: active only (the about popup is opened by the bar)
        break;
    }
    (void)state;
}

// A modifier group counts only when no modifier outside it is held.
static b32 haui_only_group(u32 modifiers, u32 group) {
    modifiers &= 0x3F;
    return (modifiers & group) != 0 && (modifiers & ~group) == 0;
}

static void haui_menu_shortcuts(HauiState* state, HauiMenuState* menu, AppInput* input, RenderCommands* commands) {
    u32 modifiers = app_frame_modifiers(input->keys, input->modifiers);
    // The letters by the keys' labels in the keyboard layout, not by their positions.
    if (haui_only_group(modifiers, AppModifier_Ctrl) && button_went_down(app_label_key(input, 'q')))
        haui_menu_apply(state, menu, HauiMenu_Quit, input, commands);
    if (haui_only_group(modifiers, AppModifier_Alt) && button_went_down(app_label_key(input, 'o')))
        haui_menu_apply(state, menu, HauiMenu_Settings, input, commands);
    if (haui_only_group(modifiers, AppModifier_Alt) && button_went_down(input->keys[Key_Return]))
        haui_menu_apply(state, menu, HauiMenu_Fullscreen, input, commands);
}

// ---------------------------------------------------------------- styles

static void haui_menu_styles(HauiState* state, HauiMenuState* menu, RenderCommands* commands) {
    f32 size = commands ? commands->displayScale * commands->uiScale * HAUI_MENU_FONT_SIZE : 0.0f;
    if (menu->font && menu->sizeFont && size > 0.0f && size != menu->fontPixelSize) {
        menu->sizeFont(menu->font, state->font, size);
        menu->fontPixelSize = size;
    }
    FontReference* font = (menu->font && menu->fontPixelSize > 0.0f) ? menu->font : state->font;
    f32 mlh = haui_font_line_height(state, font);

    menu->barStyle = state->widgets.button;
    menu->barStyle.flags = HauiWindow_AutoWidth | HauiWindow_AutoHeight;
    menu->barStyle.maxExtent = haui_metric(mlh, 15.0f);
    for (f32& p : menu->barStyle.padding) p = haui_metric(mlh, 0.1f);
    menu->barStyle.font = font;

    menu->itemStyle = state->widgets.menuItem;
    menu->itemStyle.flags = HauiWindow_AutoWidth | HauiWindow_AutoHeight;
    for (f32& p : menu->itemStyle.padding) p = haui_metric(mlh, 0.1f);
    menu->itemStyle.font = font;
    menu->disabledItemStyle = menu->itemStyle;
    menu->disabledItemStyle.flags |= HauiOption_NoInteract;

    menu->barWindowStyle = state->baseStyle;
    menu->barWindowStyle.flags = 0;
    menu->barWindowStyle.borderWidth = 0.0f;
    menu->barWindowStyle.spacing = V2{haui_metric(mlh, 0.05f), haui_metric(mlh, 0.05f)};

    menu->menuStyle = state->popupStyle;
    for (f32& p : menu->menuStyle.padding) p = 0.0f;
    menu->menuStyle.borderWidth = 0.0f;
    menu->menuStyle.spacing = V2{0.0f, 0.0f};

    menu->aboutStyle = state->popupStyle;
    menu->aboutStyle.flags |= HauiWindow_Centered;
    menu->aboutLabelStyle = state->widgets.label;
    menu->aboutLabelStyle.flags = HauiWindow_AutoWidth | HauiWindow_AutoHeight;
}

// ---------------------------------------------------------------- opening and closing

// Opens the window id over rect (created open and new if it does not exist yet), raises it and
// makes it the hover root so the press that opened it does not close it again.
static HauiContainer* haui_menu_open(HauiState* state, u32 id, HauiRect rect) {
    HauiContainer* c = haui_get_container(state, id, HauiWindow_Closed);
    if (!c) {
        c = haui_get_container(state, id, 0);  // created open, new and in front
        if (!c) return 0;
    } else {
        c->flags |= HauiContainer_Open | HauiContainer_New;
        if (c != state->rootWindow) haui_bring_to_front(state, c);
    }
    c->rect = rect;
    if (!state->forceBringToFront) {
        state->hoverRoot = c;
        state->nextHoverRoot = c;
    }
    return c;
}

static HauiContainer* haui_menu_container(HauiState* state, const char* window) {
    u32 id = haui_get_id(state, window, strlen(window));
    HauiContainer* c = haui_get_container(state, id, HauiWindow_Closed);
    return c && (c->flags & HauiContainer_Open) ? c : 0;
}

static void haui_menu_close(HauiState* state, const char* window) {
    HauiContainer* c = haui_menu_container(state, window);
    if (c) c->flags &= ~(u32)HauiContainer_Open;
}

static void haui_menu_close_all(HauiState* state) {
    for (const HauiMenuDefinition& m : HAUI_MENUS) haui_menu_close(state, m.window);
    haui_menu_close(state, HAUI_SCALE_MENU.window);
}

// Holds the ramp at 1 while the menu is in use; otherwise lets it run down and closes the
// menu once it is spent.
static void haui_menu_keep_or_close(HauiState* state, HauiContainer* c, u32 id, b32 inUse) {
    HauiAnimation* a = haui_take_animation(state, id);
    if (!a) return;
    if (inUse) {
        a->ramp = 1.0f;
        a->rampRate = 0.0f;
    } else if (a->rampRate >= 0.0f) {
        a->ramp = 1.0f;
        a->rampRate = HAUI_MENU_CLOSE_RATE;
    } else if (a->ramp <= 0.0f) {
        c->flags &= ~(u32)HauiContainer_Open;
        a->rampRate = 0.0f;
    }
}

// Escape without modifiers closes the open menus, or else the about popup. Returns whether it
// closed something.
static b32 haui_menu_escape(HauiState* state, AppInput* input) {
    if ((app_frame_modifiers(input->keys, input->modifiers) & 0x3F) != 0 ||
        !button_went_down(input->keys[Key_Escape]))
        return 0;
    b32 menuOpen = haui_menu_container(state, HAUI_SCALE_MENU.window) != 0;
    for (const HauiMenuDefinition& m : HAUI_MENUS) menuOpen |= haui_menu_container(state, m.window) != 0;
    if (menuOpen) {
        haui_menu_close_all(state);
        return 1;
    }
    HauiContainer* about = haui_menu_container(state, HAUI_ABOUT_WINDOW);
    if (!about) return 0;
    about->flags &= ~(u32)HauiContainer_Open;
    return 1;
}

// ---------------------------------------------------------------- menus

struct HauiMenuPass {
    u32 chosen;              // command index, or HAUI_MENU_COMMAND_COUNT
    b32 menuWasOpen;         // a menu of the bar was open when the pass began
    b32 submenuHovered;
    HauiRect submenuItem;    // rectangle of the "UI Scale" entry in this frame
    b32 submenuItemDrawn;
};

static void haui_menu_entries(HauiState* state, HauiMenuState* menu, const HauiMenuDefinition* def,
                              HauiMenuPass* pass) {
    // Pressed on a title, dragged here and released: the item under the pointer is chosen.
    ButtonState left = haui_left_button(state);
    b32 dragReleased = menu->dragFromTitle && left.released && !left.isDown;
    f32 fill = -1.0f;
    haui_layout_row(state, 1, &fill, 0.0f, 0);
    for (u32 i = 0; i < def->entryCount; ++i) {
        const HauiMenuEntry* e = &def->entries[i];
        if (e->kind == HauiMenuEntry_Separator) {
            haui_separator(state);
            continue;
        }
        b32 submenu = e->kind == HauiMenuEntry_Submenu;
        b32 checked = !submenu && haui_menu_checked(menu, e->command);
        u32 result = haui_menu_item(state, haui_cstring(e->caption), submenu, checked, haui_cstring(e->shortcut),
                                    e->disabled ? &menu->disabledItemStyle : &menu->itemStyle);
        if (submenu) {
            pass->submenuItem = state->lastItemRect;
            pass->submenuItemDrawn = 1;
            if (result & HauiResult_Hovered) pass->submenuHovered = 1;
        } else if (e->disabled) {
            continue;
        } else if ((result & HauiResult_Activated) || (dragReleased && (result & HauiResult_Hovered))) {
            pass->chosen = e->command;
        }
    }
}

// Title button, its menu window and its entries. Returns the title's rectangle.
static HauiRect haui_menu_title(HauiState* state, HauiMenuState* menu, const HauiMenuDefinition* def,
                                const char* submenu, HauiMenuPass* pass, b32* opened) {
    u32 clicked = haui_button(state, haui_cstring(def->title), 0, &menu->barStyle);
    HauiRect title = state->lastItemRect;
    // A press that closes an open menu goes no further, except on another title of the bar:
    // there it moves to that title's menu, as desktop menu bars do.
    if (!clicked && pass->menuWasOpen && state->pressSwallowed && button_went_down(haui_left_button(state)) &&
        haui_rect_contains(title, state->pointer))
        clicked = HauiButton_Clicked;
    u64 nameLength = strlen(def->window);
    u32 id = haui_get_id(state, def->window, nameLength);
    HauiRect initial = {title.x0, title.y1, title.x0 + HAUI_MENU_INITIAL_SIZE, title.y1 + HAUI_MENU_INITIAL_SIZE};
    *opened = 0;
    if (clicked) {
        HauiContainer* c = haui_get_container(state, id, HauiWindow_Closed);
        if (c && (c->flags & HauiContainer_Open)) {
            c->flags &= ~(u32)HauiContainer_Open;
        } else {
            *opened = haui_menu_open(state, id, initial) != 0;
            if (*opened && haui_left_button(state).isDown) menu->dragFromTitle = 1;
        }
    }
    HauiContainer* c = haui_get_container(state, id, HauiWindow_Closed);
    b32 wasOpen = c && (c->flags & HauiContainer_Open);
    if (haui_begin_window(state, def->window, nameLength, &menu->menuStyle, initial)) {
        haui_menu_entries(state, menu, def, pass);
        haui_end_window(state);
    }
    // A press inside the submenu is not a press outside the menu: the popup rule of the
    // window cannot know that, so the menu is reopened.
    if (wasOpen && !(c->flags & HauiContainer_Open) && state->hoverRoot && submenu &&
        state->hoverRoot == haui_get_container(state, haui_get_id(state, submenu, strlen(submenu)), HauiWindow_Closed))
        c->flags |= HauiContainer_Open;
    return title;
}

// The UI Scale submenu beside its entry in the View menu. Returns the submenu if it is open.
static HauiContainer* haui_menu_scale_submenu(HauiState* state, HauiMenuState* menu, HauiContainer* view,
                                              HauiMenuPass* pass) {
    const HauiMenuDefinition* def = &HAUI_SCALE_MENU;
    u64 nameLength = strlen(def->window);
    u32 id = haui_get_id(state, def->window, nameLength);
    HauiContainer* sub = haui_get_container(state, id, HauiWindow_Closed);
    if (!view || !pass->submenuItemDrawn) {
        if (sub) sub->flags &= ~(u32)HauiContainer_Open;
        return 0;
    }
    HauiRect item = pass->submenuItem;
    HauiRect initial = {item.x1, item.y0, item.x1 + HAUI_MENU_INITIAL_SIZE, item.y0 + HAUI_MENU_INITIAL_SIZE};
    b32 opened = 0;
    if (pass->submenuHovered && !(sub && (sub->flags & HauiContainer_Open))) {
        sub = haui_menu_open(state, id, initial);
        opened = sub != 0;
    }
    HauiMenuPass inner = {HAUI_MENU_COMMAND_COUNT, pass->menuWasOpen, 0, {}, 0};
    if (haui_begin_window(state, def->window, nameLength, &menu->menuStyle, initial)) {
        haui_menu_entries(state, menu, def, &inner);
        haui_end_window(state);
    }
    if (inner.chosen != HAUI_MENU_COMMAND_COUNT) pass->chosen = inner.chosen;
    if (!sub || !(sub->flags & HauiContainer_Open)) return 0;
    b32 inUse = haui_rect_contains(item, state->pointer) || haui_rect_contains(sub->rect, state->pointer);
    haui_menu_keep_or_close(state, sub, id, inUse || opened);
    return (sub->flags & HauiContainer_Open) ? sub : 0;
}

// ---------------------------------------------------------------- accessible menus

// A screen reader sees every menu and item, also while the menus are closed: a person who
// cannot see the bar chooses from the whole list. Items drawn in this frame carry their place.
static u32 haui_menu_seed(HauiState* state) {
    return state->idStackIndex > 0 ? state->idStack[state->idStackIndex - 1] : HAUI_FNV_BASIS;
}

static u32 haui_menu_access_node(HauiState* state, u32 role, u32 id, const char* caption, u32 flags) {
    HauiRect rect = {state->screen.x0, state->screen.y0, state->screen.x0, state->screen.y0};
    if (haui_access_drawn(state, id, &rect)) flags |= HauiAccess_Showing;
    return haui_access_add(state, role, id, haui_cstring(caption), rect, flags);
}

static b32 haui_menu_checkable(u32 command) {
    return command == HauiMenu_Fullscreen || command == HauiMenu_AlwaysTop ||
           (command >= HauiMenu_UiScale05x && command <= HauiMenu_UiScale2x);
}

static void haui_menu_access_entries(HauiState* state, HauiMenuState* menu, const HauiMenuDefinition* def, u32 seed) {
    u32 windowId = haui_hash(seed, def->window, strlen(def->window));
    for (u32 i = 0; i < def->entryCount; ++i) {
        const HauiMenuEntry* e = &def->entries[i];
        u32 id = haui_hash(windowId, e->caption, strlen(e->caption));
        if (e->kind == HauiMenuEntry_Separator) continue;
        if (e->kind == HauiMenuEntry_Submenu) {
            haui_access_push(state, haui_menu_access_node(state, HauiAccessRole_Menu, id, e->caption, 0));
            haui_menu_access_entries(state, menu, &HAUI_SCALE_MENU, seed);
            haui_access_pop(state);
            continue;
        }
        b32 checkable = haui_menu_checkable(e->command);
        u32 flags = HauiAccess_Pressable | (e->disabled ? (u32)HauiAccess_Disabled : 0u) |
                    (checkable && haui_menu_checked(menu, e->command) ? (u32)HauiAccess_Checked : 0u);
        u32 node = haui_menu_access_node(state, checkable ? HauiAccessRole_CheckMenuItem : HauiAccessRole_MenuItem,
                                         id, e->caption, flags);
        if (node < state->access->nodeCount) state->access->nodes[node].command = e->command + 1;
    }
}

static void haui_menu_access(HauiState* state, HauiMenuState* menu) {
    u32 seed = haui_menu_seed(state);
    HauiRect bar = {0.0f, 0.0f, 0.0f, 0.0f};
    for (const HauiMenuDefinition& m : HAUI_MENUS) {
        HauiRect title;
        if (!haui_access_drawn(state, haui_hash(seed, m.title, strlen(m.title)), &title)) continue;
        bar = bar.x1 > bar.x0 ? HauiRect{haui_min(bar.x0, title.x0), haui_min(bar.y0, title.y0),
                                         haui_max(bar.x1, title.x1), haui_max(bar.y1, title.y1)}
                              : title;
    }
    haui_access_push(state, haui_access_add(state, HauiAccessRole_MenuBar, haui_hash(seed, "!menubar", 8),
                                            String{0, nullptr}, bar, HauiAccess_Showing));
    for (const HauiMenuDefinition& m : HAUI_MENUS) {
        u32 id = haui_hash(seed, m.title, strlen(m.title));
        u32 node = haui_menu_access_node(state, HauiAccessRole_Menu, id, m.title, HauiAccess_Pressable);
        if (node < state->access->nodeCount) state->access->nodes[node].control = id;
        haui_access_push(state, node);
        haui_menu_access_entries(state, menu, &m, seed);
        haui_access_pop(state);
    }
    haui_access_pop(state);
}

// A command a screen reader chose (index + 1 in the input), if it is one an item offers.
static u32 haui_menu_access_choice(const AppInput* input) {
    u32 command = input->accessCommand;
    if (command == 0 || command > HAUI_MENU_COMMAND_COUNT) return HAUI_MENU_COMMAND_COUNT;
    static const HauiMenuDefinition* const menus[] = {&HAUI_MENUS[0], &HAUI_MENUS[1], &HAUI_MENUS[2],
                                                      &HAUI_MENUS[3], &HAUI_MENUS[4], &HAUI_SCALE_MENU};
    for (const HauiMenuDefinition* def : menus) {
        for (u32 i = 0; i < def->entryCount; ++i) {
            const HauiMenuEntry* e = &def->entries[i];
            if (e->kind == HauiMenuEntry_Command && !e->disabled && e->command == command - 1) return e->command;
        }
    }
    return HAUI_MENU_COMMAND_COUNT;
}

// ---------------------------------------------------------------- about popup

static void haui_menu_about(HauiState* state, HauiMenuState* menu, b32 open) {
    u64 nameLength = sizeof(HAUI_ABOUT_WINDOW) - 1;
    u32 id = haui_get_id(state, HAUI_ABOUT_WINDOW, nameLength);
    V2 centre = {(state->screen.x0 + state->screen.x1) * 0.5f, (state->screen.y0 + state->screen.y1) * 0.5f};
    f32 half = HAUI_MENU_INITIAL_SIZE * 0.5f;
    HauiRect initial = {centre.x - half, centre.y - half, centre.x + half, centre.y + half};
    if (open) haui_menu_open(state, id, initial);
    if (!haui_begin_window(state, HAUI_ABOUT_WINDOW, nameLength, &menu->aboutStyle, initial)) return;
    f32 fill = -1.0f;
    haui_layout_row(state, 1, &fill, 0.0f, 0);
    const HauiLabelStyle* style = &menu->aboutLabelStyle;
    haui_access_name_window(state, STR("About KR2 Corvane"));
    for (u32 i = 0; i < menu->aboutLineCount; ++i) haui_label(state, menu->aboutLines[i], style);
    haui_end_window(state);
}

// ---------------------------------------------------------------- the bar

f32 haui_menu_bar(HauiState* state, HauiMenuState* menu, AppInput* input, RenderCommands* commands) {
    // 1-2. Table, shortcuts, styles for this frame's menu font.
    haui_menu_publish(menu, input);
    haui_menu_follow_window_state(menu, input);
    haui_menu_shortcuts(state, menu, input, commands);
    menu->escapeTaken = haui_menu_escape(state, input);
    haui_menu_styles(state, menu, commands);

    haui_push_window_style(state, &menu->barWindowStyle);
    f32 lh = haui_line_height(state);
    const f32 widths[6] = {lh, lh, lh, lh, lh, -1.0f};
    haui_layout_row(state, 6, widths, 0.0f, 0);

    // 3. Titles, menus and their entries.
    HauiMenuPass pass = {HAUI_MENU_COMMAND_COUNT, 0, 0, {}, 0};
    for (const HauiMenuDefinition& m : HAUI_MENUS) pass.menuWasOpen |= haui_menu_container(state, m.window) != 0;
    f32 barHeight = 0.0f;
    haui_access_quiet(state, 1);
    for (u32 m = 0; m < HAUI_MENU_TITLE_COUNT; ++m) {
        const HauiMenuDefinition* def = &HAUI_MENUS[m];
        b32 opened = 0;
        const char* submenu = m == HAUI_VIEW_MENU ? HAUI_SCALE_MENU.window : 0;
        HauiRect title = haui_menu_title(state, menu, def, submenu, &pass, &opened);
        barHeight = haui_max(barHeight, title.y1 - title.y0);

        // 4. Closing: the View menu counts its submenu as part of itself.
        u32 id = haui_get_id(state, def->window, strlen(def->window));
        HauiContainer* c = haui_menu_container(state, def->window);
        HauiContainer* sub = m == HAUI_VIEW_MENU ? haui_menu_scale_submenu(state, menu, c, &pass) : 0;
        if (!c) continue;
        b32 inUse = haui_rect_contains(title, state->pointer) || haui_rect_contains(c->rect, state->pointer) ||
                    (sub && haui_rect_contains(sub->rect, state->pointer));
        haui_menu_keep_or_close(state, c, id, inUse || opened);
    }

    haui_access_quiet(state, 0);
    if (state->access) {
        haui_menu_access(state, menu);
        if (pass.chosen == HAUI_MENU_COMMAND_COUNT) pass.chosen = haui_menu_access_choice(input);
    }

    // 5-8. The choice closes every menu and takes effect.
    if (pass.chosen != HAUI_MENU_COMMAND_COUNT) {
        haui_menu_close_all(state);
        haui_menu_apply(state, menu, pass.chosen, input, commands);
    }
    haui_menu_about(state, menu, pass.chosen == HauiMenu_About);
    if (!haui_left_button(state).isDown) menu->dragFromTitle = 0;

    // 9. The rest of the row, then a fresh full-width row for the screens.
    haui_layout_next(state);
    haui_pop_window_style(state);
    f32 fill = -1.0f;
    haui_layout_row(state, 1, &fill, 0.0f, 0);
    return ceilf(barHeight);
}
