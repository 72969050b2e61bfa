// The accessibility bus side of the window: ATK objects kept in step with the GUI's tree.
//
// Why ATK and its bridge rather than AT-SPI spoken over D-Bus by hand: the bridge is what
// every toolkit on the desktop uses, it carries the whole protocol (registration with the
// registry, the cache, event filtering, Collection, the interfaces' many methods) and follows
// its changes; the program only answers ATK's small questions from its own records.
//
// Sections (grep for the tag):
//   @state     slots: one ATK object per node key, and the unit's phase
//   @objects   the GObject types (component, action, value) and their answers
//   @sync      bringing the objects up to date with a published tree; the events
//   @bus       finding the accessibility bus without blocking; the bridge
//   @loop      the frame loop's hooks
//
// This file is the module kr2-corvane-access.so, opened by the program (linux_access_loader)
// once its first frame is drawn; it reaches the program only through LinuxAccessHost.
// GLib has a function named g_log, the program a logger of that name: lines go out through the
// host's log function, and the header's declaration is renamed out of the way.
#define g_log linux_access_unused_logger
#include "tarnel/src/halvo_log.h"
#undef g_log

#include <atk-bridge.h>
#include <atk/atk.h>
#include <gio/gio.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "platforms/src/haui_access.h"
#include "platforms/src/linux_access_module.h"

// ---------------------------------------------------------------- @state

#define ACCESS_NO_SLOT 0xFFFFu
// The bar's value goes out at most this often (and always at its ends).
#define ACCESS_VALUE_PERIOD_MS 250u
#define ACCESS_NAME_CAPACITY 2048u

enum AccessPhase : u32 {
    AccessPhase_Off = 0,       // no listener possible, or disabled
    AccessPhase_Watching = 1,  // waiting for the accessibility bus to appear
    AccessPhase_Wanted = 2,    // it is there: load the bridge before the next frame
    AccessPhase_Up = 3,        // the bridge serves the tree
};

struct AccessSlot {
    AtkObject* object;  // null when the slot is free
    u32 key;
    u16 role;
    u16 parent;         // slot of the parent, ACCESS_NO_SLOT for the frame
    u16 lastParent;     // the parent at the previous sync
    u16 order;          // place in the tree's node order (children are listed in it)
    u16 lastOrder;
    u16 seen;
    u16 wasListed;      // listed at the previous sync
    u32 flags;
    u32 control;
    u32 command;
    HauiRect rect;
    f32 value;
    f32 sentValue;
    u64 sentValueTime;
};

struct AccessState {
    u32 phase;
    LinuxAccessHost host;
    AtkObject* application;
    u32 slotCount;  // high-water mark of used slots
    AccessSlot slots[HAUI_ACCESS_MAX_NODES];
    u16 nodeSlots[HAUI_ACCESS_MAX_NODES];  // slot of each node of the last tree
    u32 listedCount;
    u32 lastHash;
    u32 focusSlot;
    u32 headlineKey;
    u8 headline[ACCESS_NAME_CAPACITY];
    u32 headlineSize;
    u32 pendingPress;    // control id
    u32 pendingCommand;  // menu command + 1
    b32 valuePending;    // a bar's value waits for its period
    guint watch;
};

static AccessState g_access;

#define ACCESS_LOG(level, ...) g_access.host.log((level), __FILE__, __LINE__, __VA_ARGS__)

static u64 access_milliseconds(void) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (u64)now.tv_sec * 1000u + (u64)now.tv_nsec / 1000000u;
}

// ---------------------------------------------------------------- @objects

struct KrAccessible {
    AtkObject parent;
    u32 slot;  // ACCESS_NO_SLOT once the node is gone (the bus may still hold the object)
};

struct KrAccessibleClass {
    AtkObjectClass parent;
};

static GType g_accessibleType, g_actionType, g_valueType;

static AccessSlot* access_slot(gpointer object) {
    u32 slot = ((KrAccessible*)object)->slot;
    return slot < g_access.slotCount && g_access.slots[slot].object ? &g_access.slots[slot] : nullptr;
}

static AtkObject* access_parent_object(const AccessSlot* s) {
    if (s->parent == ACCESS_NO_SLOT) return g_access.application;
    return g_access.slots[s->parent].object;
}

// Children are the listed slots whose parent is this one, in tree order.
static u32 access_child_slot(u32 parentSlot, i32 index) {
    if (index < 0) return ACCESS_NO_SLOT;
    for (u32 n = 0; n < g_access.listedCount; ++n) {
        u16 slot = g_access.nodeSlots[n];
        if (slot != ACCESS_NO_SLOT && g_access.slots[slot].parent == parentSlot && index-- == 0) return slot;
    }
    return ACCESS_NO_SLOT;
}

static u32 access_frame_slot(void) { return g_access.listedCount ? g_access.nodeSlots[0] : ACCESS_NO_SLOT; }

static gint access_n_children(AtkObject* object) {
    if (object == g_access.application) return access_frame_slot() != ACCESS_NO_SLOT;
    AccessSlot* s = access_slot(object);
    if (!s) return 0;
    u32 self = (u32)(s - g_access.slots), count = 0;
    for (u32 n = 0; n < g_access.listedCount; ++n) {
        u16 slot = g_access.nodeSlots[n];
        count += slot != ACCESS_NO_SLOT && g_access.slots[slot].parent == self;
    }
    return (gint)count;
}

static AtkObject* access_ref_child(AtkObject* object, gint index) {
    u32 slot = ACCESS_NO_SLOT;
    if (object == g_access.application) {
        if (index == 0) slot = access_frame_slot();
    } else if (AccessSlot* s = access_slot(object)) {
        slot = access_child_slot((u32)(s - g_access.slots), index);
    }
    if (slot == ACCESS_NO_SLOT) return nullptr;
    return (AtkObject*)g_object_ref(g_access.slots[slot].object);
}

static AtkObject* access_get_parent(AtkObject* object) {
    if (object == g_access.application) return nullptr;
    AccessSlot* s = access_slot(object);
    return s ? access_parent_object(s) : nullptr;
}

static gint access_index_in_parent(AtkObject* object) {
    if (object == g_access.application) return -1;
    AccessSlot* s = access_slot(object);
    if (!s) return -1;
    if (s->parent == ACCESS_NO_SLOT) return 0;
    gint index = 0;
    for (u32 n = 0; n < g_access.listedCount; ++n) {
        u16 slot = g_access.nodeSlots[n];
        if (slot == ACCESS_NO_SLOT || g_access.slots[slot].parent != s->parent) continue;
        if (&g_access.slots[slot] == s) return index;
        ++index;
    }
    return -1;
}

static AtkStateSet* access_ref_state_set(AtkObject* object) {
    AtkStateSet* set = atk_state_set_new();
    if (object == g_access.application) return set;
    AccessSlot* s = access_slot(object);
    if (!s) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    if (!(s->flags & HauiAccess_Disabled)) {
        atk_state_set_add_state(set, ATK_STATE_ENABLED);
        atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
    }
    if (s->flags & HauiAccess_Showing) {
        atk_state_set_add_state(set, ATK_STATE_VISIBLE);
        atk_state_set_add_state(set, ATK_STATE_SHOWING);
    }
    if (s->flags & HauiAccess_Focusable) atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
    if (s->flags & HauiAccess_Focused) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
    if (s->role == HauiAccessRole_CheckMenuItem) atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
    if (s->flags & HauiAccess_Checked) atk_state_set_add_state(set, ATK_STATE_CHECKED);
    if (s->role == HauiAccessRole_ListItem) atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
    if (s->flags & HauiAccess_Selected) atk_state_set_add_state(set, ATK_STATE_SELECTED);
    if (s->role == HauiAccessRole_Frame) atk_state_set_add_state(set, ATK_STATE_ACTIVE);
    if (s->role == HauiAccessRole_Label) atk_state_set_add_state(set, ATK_STATE_MULTI_LINE);
    return set;
}

static AtkAttributeSet* access_attribute(AtkAttributeSet* set, const char* name, const char* value) {
    AtkAttribute* a = (AtkAttribute*)g_malloc(sizeof(AtkAttribute));
    a->name = g_strdup(name);
    a->value = g_strdup(value);
    return g_slist_prepend(set, a);
}

// The headline is a live region: a reader speaks it when it changes, as a web page's status.
static AtkAttributeSet* access_get_attributes(AtkObject* object) {
    AtkAttributeSet* set = nullptr;
    AccessSlot* s = object == g_access.application ? nullptr : access_slot(object);
    if (s && (s->flags & HauiAccess_Headline)) {
        set = access_attribute(set, "live", "polite");
        set = access_attribute(set, "container-live", "polite");
        set = access_attribute(set, "atomic", "true");
    }
    if (object == g_access.application) set = access_attribute(set, "toolkit", "haui");
    return set;
}

// Where the window's client area starts on the screen: asked of the X server when a reader
// asks, which is rare, so nothing is tracked between frames.
static void access_window_origin(gint* x, gint* y) {
    i32 rootX = 0, rootY = 0;
    g_access.host.windowOrigin(&rootX, &rootY);
    *x = rootX;
    *y = rootY;
}

static void access_get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                               AtkCoordType coords) {
    *x = *y = *width = *height = 0;
    AccessSlot* s = access_slot(component);
    if (!s || !(s->flags & HauiAccess_Showing)) return;
    HauiRect r = s->rect;
    gint x0 = (gint)floorf(r.x0), y0 = (gint)floorf(r.y0);
    *width = (gint)ceilf(r.x1) - x0;
    *height = (gint)ceilf(r.y1) - y0;
    if (coords == ATK_XY_SCREEN) {
        gint ox, oy;
        access_window_origin(&ox, &oy);
        x0 += ox;
        y0 += oy;
    } else if (coords == ATK_XY_PARENT && s->parent != ACCESS_NO_SLOT) {
        HauiRect p = g_access.slots[s->parent].rect;
        x0 -= (gint)floorf(p.x0);
        y0 -= (gint)floorf(p.y0);
    }
    *x = x0;
    *y = y0;
}

static AtkLayer access_get_layer(AtkComponent* component) {
    AccessSlot* s = access_slot(component);
    if (s && (s->role == HauiAccessRole_Frame || s->role == HauiAccessRole_Dialog)) return ATK_LAYER_WINDOW;
    if (s && (s->role == HauiAccessRole_Menu || s->role == HauiAccessRole_MenuItem ||
              s->role == HauiAccessRole_CheckMenuItem))
        return ATK_LAYER_POPUP;
    return ATK_LAYER_WIDGET;
}

static void access_component_init(gpointer data, gpointer) {
    AtkComponentIface* iface = (AtkComponentIface*)data;
    iface->get_extents = access_get_extents;
    iface->get_layer = access_get_layer;
}

static gint access_n_actions(AtkAction* action) {
    AccessSlot* s = access_slot(action);
    return s && (s->flags & HauiAccess_Pressable) ? 1 : 0;
}

static const gchar* access_action_name(AtkAction* action, gint index) {
    return index == 0 && access_n_actions(action) ? "click" : nullptr;
}

// The press is carried into the next frame, where the control takes it as its own press.
static gboolean access_do_action(AtkAction* action, gint index) {
    AccessSlot* s = access_slot(action);
    if (!s || index != 0 || !(s->flags & HauiAccess_Pressable) || (s->flags & HauiAccess_Disabled)) return FALSE;
    if (s->command) {
        g_access.pendingCommand = s->command;
    } else if (s->control) {
        g_access.pendingPress = s->control;
    } else {
        return FALSE;
    }
    return TRUE;
}

static void access_action_init(gpointer data, gpointer) {
    AtkActionIface* iface = (AtkActionIface*)data;
    iface->get_n_actions = access_n_actions;
    iface->get_name = access_action_name;
    iface->do_action = access_do_action;
}

static f32 access_value_of(AtkValue* value) {
    AccessSlot* s = access_slot(value);
    return s ? s->value : 0.0f;
}

static void access_current_value(AtkValue* value, GValue* out) {
    g_value_init(out, G_TYPE_DOUBLE);
    g_value_set_double(out, access_value_of(value));
}

static void access_maximum_value(AtkValue*, GValue* out) {
    g_value_init(out, G_TYPE_DOUBLE);
    g_value_set_double(out, HAUI_ACCESS_PROGRESS_MAX);
}

static void access_minimum_value(AtkValue*, GValue* out) {
    g_value_init(out, G_TYPE_DOUBLE);
    g_value_set_double(out, 0.0);
}

static void access_value_and_text(AtkValue* value, gdouble* current, gchar** text) {
    *current = access_value_of(value);
    if (text) *text = g_strdup_printf("%.0f %%", *current);
}

static AtkRange* access_range(AtkValue*) { return atk_range_new(0.0, HAUI_ACCESS_PROGRESS_MAX, nullptr); }

static gdouble access_increment(AtkValue*) { return 1.0; }

static void access_value_init(gpointer data, gpointer) {
    AtkValueIface* iface = (AtkValueIface*)data;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    iface->get_current_value = access_current_value;
    iface->get_maximum_value = access_maximum_value;
    iface->get_minimum_value = access_minimum_value;
    G_GNUC_END_IGNORE_DEPRECATIONS
    iface->get_value_and_text = access_value_and_text;
    iface->get_range = access_range;
    iface->get_increment = access_increment;
}

static void access_class_init(gpointer klass, gpointer) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_n_children = access_n_children;
    atk->ref_child = access_ref_child;
    atk->get_parent = access_get_parent;
    atk->get_index_in_parent = access_index_in_parent;
    atk->ref_state_set = access_ref_state_set;
    atk->get_attributes = access_get_attributes;
}

static void access_instance_init(GTypeInstance* instance, gpointer) { ((KrAccessible*)instance)->slot = ACCESS_NO_SLOT; }

static GType access_register(const char* name, GType parent, b32 withClassInit) {
    GTypeInfo info = {};
    info.class_size = sizeof(KrAccessibleClass);
    info.class_init = withClassInit ? access_class_init : nullptr;
    info.instance_size = sizeof(KrAccessible);
    info.instance_init = access_instance_init;
    return g_type_register_static(parent, name, &info, (GTypeFlags)0);
}

static void access_add_interface(GType type, GType iface, void (*init)(gpointer iface, gpointer data)) {
    GInterfaceInfo info = {init, nullptr, nullptr};
    g_type_add_interface_static(type, iface, &info);
}

// Three types so an object offers only what it is: every node a component, buttons and menu
// entries the action too, the progress bar the value too.
static void access_register_types(void) {
    g_accessibleType = access_register("KrAccessible", ATK_TYPE_OBJECT, 1);
    access_add_interface(g_accessibleType, ATK_TYPE_COMPONENT, access_component_init);
    g_actionType = access_register("KrAccessibleAction", g_accessibleType, 0);
    access_add_interface(g_actionType, ATK_TYPE_ACTION, access_action_init);
    g_valueType = access_register("KrAccessibleValue", g_accessibleType, 0);
    access_add_interface(g_valueType, ATK_TYPE_VALUE, access_value_init);
}

static AtkRole access_atk_role(u32 role) {
    switch (role) {
        case HauiAccessRole_Frame: return ATK_ROLE_FRAME;
        case HauiAccessRole_Dialog: return ATK_ROLE_DIALOG;
        case HauiAccessRole_MenuBar: return ATK_ROLE_MENU_BAR;
        case HauiAccessRole_Menu: return ATK_ROLE_MENU;
        case HauiAccessRole_MenuItem: return ATK_ROLE_MENU_ITEM;
        case HauiAccessRole_CheckMenuItem: return ATK_ROLE_CHECK_MENU_ITEM;
        case HauiAccessRole_Label: return ATK_ROLE_LABEL;
        case HauiAccessRole_PushButton: return ATK_ROLE_PUSH_BUTTON;
        case HauiAccessRole_ProgressBar: return ATK_ROLE_PROGRESS_BAR;
        case HauiAccessRole_List: return ATK_ROLE_LIST;
        case HauiAccessRole_ListItem: return ATK_ROLE_LIST_ITEM;
        default: return ATK_ROLE_UNKNOWN;
    }
}

static GType access_type_for(const HauiAccessNode* node) {
    if (node->role == HauiAccessRole_ProgressBar) return g_valueType;
    if (node->flags & HauiAccess_Pressable) return g_actionType;
    return g_accessibleType;
}

// The application object the bridge registers: named as the program, its one child the frame.
static AtkObject* access_get_root(void) { return g_access.application; }
static const gchar* access_toolkit_name(void) { return "haui"; }
static const gchar* access_toolkit_version(void) { return KR2_CORVANE_VERSION; }

// ---------------------------------------------------------------- @sync

static void access_set_name(AtkObject* object, String text) {
    u8 name[ACCESS_NAME_CAPACITY];
    u32 size = text.size < ACCESS_NAME_CAPACITY ? text.size : ACCESS_NAME_CAPACITY - 1;
    memcpy(name, text.data, size);
    name[size] = 0;
    const gchar* old = atk_object_get_name(object);
    if (old && strcmp(old, (const char*)name) == 0) return;
    if (!old && size == 0) return;
    atk_object_set_name(object, (const char*)name);  // sends the name-changed event
}

static u32 access_find_slot(u32 key, u32 role) {
    for (u32 i = 0; i < g_access.slotCount; ++i) {
        AccessSlot* s = &g_access.slots[i];
        if (s->object && !s->seen && s->key == key && s->role == role) return i;
    }
    return ACCESS_NO_SLOT;
}

static u32 access_new_slot(const HauiAccessNode* node) {
    u32 i = 0;
    while (i < g_access.slotCount && g_access.slots[i].object) ++i;
    if (i >= HAUI_ACCESS_MAX_NODES) return ACCESS_NO_SLOT;
    if (i == g_access.slotCount) g_access.slotCount++;
    AccessSlot* s = &g_access.slots[i];
    *s = AccessSlot{};
    s->key = node->key;
    s->role = node->role;
    s->parent = s->lastParent = ACCESS_NO_SLOT;
    KrAccessible* object = (KrAccessible*)g_object_new(access_type_for(node), nullptr);
    object->slot = i;
    s->object = &object->parent;
    atk_object_set_role(s->object, access_atk_role(node->role));
    return i;
}

struct AccessStateChange {
    u32 flag;
    AtkStateType state;
    b32 inverted;
};

static const AccessStateChange ACCESS_STATE_CHANGES[] = {
    {HauiAccess_Showing, ATK_STATE_SHOWING, 0},
    {HauiAccess_Checked, ATK_STATE_CHECKED, 0},
    {HauiAccess_Selected, ATK_STATE_SELECTED, 0},
    {HauiAccess_Disabled, ATK_STATE_ENABLED, 1},
};

// The bar's value at most every ACCESS_VALUE_PERIOD_MS, and always when it reaches an end.
static void access_send_value(AccessSlot* s, u64 now) {
    if (s->value == s->sentValue) return;
    b32 end = s->value <= 0.0f || s->value >= HAUI_ACCESS_PROGRESS_MAX;
    if (!end && now - s->sentValueTime < ACCESS_VALUE_PERIOD_MS) {
        g_access.valuePending = 1;
        return;
    }
    s->sentValue = s->value;
    s->sentValueTime = now;
    g_object_notify(G_OBJECT(s->object), "accessible-value");
}

static void access_update_slot(AccessSlot* s, const HauiAccessTree* tree, const HauiAccessNode* node, u64 now) {
    access_set_name(s->object, haui_access_text(tree, node));
    u32 changed = (s->flags ^ node->flags);
    s->flags = node->flags;
    s->control = node->control;
    s->command = node->command;
    s->rect = node->rect;
    s->value = node->value;
    for (const AccessStateChange& c : ACCESS_STATE_CHANGES) {
        if (changed & c.flag)
            atk_object_notify_state_change(s->object, c.state, ((node->flags & c.flag) != 0) != (c.inverted != 0));
    }
    if (node->role == HauiAccessRole_ProgressBar) access_send_value(s, now);
}

// A value held back is sent once its period is over, also when nothing changes after it.
static void access_send_pending_values(void) {
    if (!g_access.valuePending) return;
    g_access.valuePending = 0;
    u64 now = access_milliseconds();
    for (u32 i = 0; i < g_access.slotCount; ++i) {
        AccessSlot* s = &g_access.slots[i];
        if (s->object && s->seen && s->role == HauiAccessRole_ProgressBar) access_send_value(s, now);
    }
}

static b32 access_listed_under(u32 slot, u32 parent, b32 previous) {
    const AccessSlot* s = &g_access.slots[slot];
    return previous ? s->wasListed && s->lastParent == parent : s->seen && s->parent == parent;
}

// Index of slot among the children of parent, now or at the previous sync.
static gint access_child_index(u32 slot, u32 parent, b32 previous) {
    gint index = 0;
    u16 order = previous ? g_access.slots[slot].lastOrder : g_access.slots[slot].order;
    for (u32 i = 0; i < g_access.slotCount; ++i) {
        const AccessSlot* s = &g_access.slots[i];
        if (!s->object || !access_listed_under(i, parent, previous)) continue;
        if ((previous ? s->lastOrder : s->order) < order) ++index;
    }
    return index;
}

static AtkObject* access_object_of(u32 slot) {
    return slot == ACCESS_NO_SLOT ? g_access.application : g_access.slots[slot].object;
}

// Removed children first (with their old places), then added ones (with their new places).
static void access_children_events(void) {
    for (u32 i = 0; i < g_access.slotCount; ++i) {
        AccessSlot* s = &g_access.slots[i];
        if (!s->object || !s->wasListed || (s->seen && s->parent == s->lastParent)) continue;
        AtkObject* parent = access_object_of(s->lastParent);
        if (parent) g_signal_emit_by_name(parent, "children-changed::remove", access_child_index(i, s->lastParent, 1), s->object);
    }
    for (u32 i = 0; i < g_access.slotCount; ++i) {
        AccessSlot* s = &g_access.slots[i];
        if (!s->object || !s->seen || (s->wasListed && s->parent == s->lastParent)) continue;
        AtkObject* parent = access_object_of(s->parent);
        if (parent) g_signal_emit_by_name(parent, "children-changed::add", access_child_index(i, s->parent, 0), s->object);
    }
}

static void access_release_unseen(void) {
    for (u32 i = 0; i < g_access.slotCount; ++i) {
        AccessSlot* s = &g_access.slots[i];
        if (!s->object || s->seen) continue;
        KrAccessible* object = (KrAccessible*)s->object;
        object->slot = ACCESS_NO_SLOT;
        atk_object_notify_state_change(s->object, ATK_STATE_DEFUNCT, TRUE);
        g_object_unref(s->object);
        s->object = nullptr;
    }
    while (g_access.slotCount > 0 && !g_access.slots[g_access.slotCount - 1].object) g_access.slotCount--;
}

static void access_follow_focus(const HauiAccessTree* tree) {
    u32 focus = ACCESS_NO_SLOT;
    for (u32 n = 0; n < g_access.listedCount && tree->focusKey; ++n) {
        u16 slot = g_access.nodeSlots[n];
        if (slot != ACCESS_NO_SLOT && g_access.slots[slot].key == tree->focusKey) focus = slot;
    }
    if (focus == g_access.focusSlot) return;
    u32 old = g_access.focusSlot;
    g_access.focusSlot = focus;
    if (old != ACCESS_NO_SLOT && old < g_access.slotCount && g_access.slots[old].object)
        atk_object_notify_state_change(g_access.slots[old].object, ATK_STATE_FOCUSED, FALSE);
    if (focus == ACCESS_NO_SLOT) return;
    AtkObject* object = g_access.slots[focus].object;
    atk_object_notify_state_change(object, ATK_STATE_FOCUSED, TRUE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    atk_focus_tracker_notify(object);  // the bridge's "focus:" event
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// A new screen: its headline is announced, as a live region's change is.
static void access_announce_headline(const HauiAccessTree* tree) {
    for (u32 n = 0; n < tree->nodeCount; ++n) {
        const HauiAccessNode* node = &tree->nodes[n];
        if (!(node->flags & HauiAccess_Headline)) continue;
        String text = haui_access_text(tree, node);
        u32 size = text.size < ACCESS_NAME_CAPACITY - 1 ? text.size : ACCESS_NAME_CAPACITY - 1;
        if (node->key == g_access.headlineKey && size == g_access.headlineSize &&
            memcmp(text.data, g_access.headline, size) == 0)
            return;
        g_access.headlineKey = node->key;
        g_access.headlineSize = size;
        memcpy(g_access.headline, text.data, size);
        g_access.headline[size] = 0;
        u16 slot = g_access.nodeSlots[n];
        if (slot != ACCESS_NO_SLOT)
            g_signal_emit_by_name(g_access.slots[slot].object, "announcement", (const char*)g_access.headline);
        return;
    }
}

static void access_sync(const HauiAccessTree* tree) {
    u64 now = access_milliseconds();
    for (u32 i = 0; i < g_access.slotCount; ++i) {
        AccessSlot* s = &g_access.slots[i];
        s->wasListed = s->object && s->seen;
        s->lastParent = s->parent;
        s->lastOrder = s->order;
        s->seen = 0;
    }
    u32 count = tree->nodeCount < HAUI_ACCESS_MAX_NODES ? tree->nodeCount : HAUI_ACCESS_MAX_NODES;
    for (u32 n = 0; n < count; ++n) {
        const HauiAccessNode* node = &tree->nodes[n];
        u32 slot = access_find_slot(node->key, node->role);
        if (slot == ACCESS_NO_SLOT) slot = access_new_slot(node);
        g_access.nodeSlots[n] = (u16)slot;
        if (slot == ACCESS_NO_SLOT) continue;
        AccessSlot* s = &g_access.slots[slot];
        s->seen = 1;
        s->order = (u16)n;
        // A node whose parent did not get a slot hangs under the frame.
        u16 parentSlot = node->parent < n ? g_access.nodeSlots[node->parent] : (u16)ACCESS_NO_SLOT;
        s->parent = parentSlot;
    }
    g_access.listedCount = count;
    for (u32 n = 0; n < count; ++n) {
        u16 slot = g_access.nodeSlots[n];
        if (slot != ACCESS_NO_SLOT) access_update_slot(&g_access.slots[slot], tree, &tree->nodes[n], now);
    }
    access_children_events();
    access_release_unseen();
    access_follow_focus(tree);
    access_announce_headline(tree);
}

// ---------------------------------------------------------------- @bus

static void access_bus_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    if (g_access.phase == AccessPhase_Watching) g_access.phase = AccessPhase_Wanted;
}

static void access_bus_vanished(GDBusConnection*, const gchar*, gpointer) {}

static void access_session_ready(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_finish(result, &error);
    if (!session) {
        ACCESS_LOG(LogLevel_Info, "No session bus for the accessibility bus: %s", error ? error->message : "");
        if (error) g_error_free(error);
        g_access.phase = AccessPhase_Off;
        return;
    }
    // Watched, not started: a desktop without a screen reader's bus does not get one from us.
    g_access.watch = g_bus_watch_name_on_connection(session, "org.a11y.Bus", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    access_bus_appeared, access_bus_vanished, nullptr, nullptr);
    g_object_unref(session);
}

// The announcement signal, which the bridge turns into object:announcement: ATK has it from
// 2.46 on (without a function to emit it); older ATK gets it here.
static void access_ensure_announcement(void) {
    g_type_class_unref(g_type_class_ref(ATK_TYPE_OBJECT));  // the class's signals exist once it is made
    if (g_signal_lookup("announcement", ATK_TYPE_OBJECT) == 0)
        g_signal_new("announcement", ATK_TYPE_OBJECT, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                     G_TYPE_STRING);
}

static b32 access_start_bridge(void) {
    access_register_types();
    access_ensure_announcement();
    AtkUtilClass* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
    util->get_root = access_get_root;
    util->get_toolkit_name = access_toolkit_name;
    util->get_toolkit_version = access_toolkit_version;
    KrAccessible* application = (KrAccessible*)g_object_new(g_accessibleType, nullptr);
    g_access.application = &application->parent;
    atk_object_set_role(g_access.application, ATK_ROLE_APPLICATION);
    atk_object_set_name(g_access.application, g_access.host.applicationName);
    g_access.focusSlot = ACCESS_NO_SLOT;
    if (atk_bridge_adaptor_init(nullptr, nullptr) != 0) {
        ACCESS_LOG(LogLevel_Warning, "The accessibility bridge did not start; screen readers cannot read the window");
        return 0;
    }
    ACCESS_LOG(LogLevel_Info, "Serving the window on the accessibility bus");
    return 1;
}

// Up to a few dispatches of what is ready now; never waits.
static void access_iterate(void) {
    GMainContext* context = g_main_context_default();
    for (u32 i = 0; i < 16 && g_main_context_iteration(context, FALSE); ++i) {
    }
}

// ---------------------------------------------------------------- @loop

static void access_start(const LinuxAccessHost* host) {
    g_access.host = *host;
    g_access.phase = AccessPhase_Off;
    const char* off = getenv("NO_AT_BRIDGE");
    if (off && strcmp(off, "1") == 0) return;
    const char* direct = getenv("AT_SPI_BUS_ADDRESS");
    if (direct && *direct) {
        g_access.phase = AccessPhase_Wanted;
        return;
    }
    const char* session = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session) {
        // The bridge reads the bus's address from the root window itself.
        if (host->busOnRootWindow) g_access.phase = AccessPhase_Wanted;
        return;
    }
    g_access.phase = AccessPhase_Watching;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, access_session_ready, nullptr);
}

static b32 access_active(void) { return g_access.phase == AccessPhase_Up; }

static void access_before_frame(AppInput* input) {
    if (g_access.phase == AccessPhase_Watching) access_iterate();
    if (g_access.phase == AccessPhase_Wanted) g_access.phase = access_start_bridge() ? AccessPhase_Up : AccessPhase_Off;
    input->accessWanted = g_access.phase == AccessPhase_Up;
    input->accessPress = g_access.pendingPress;
    input->accessCommand = g_access.pendingCommand;
    input->accessTree = nullptr;
    g_access.pendingPress = 0;
    g_access.pendingCommand = 0;
}

static void access_after_frame(AppInput* input) {
    if (g_access.phase != AccessPhase_Up) return;
    const HauiAccessTree* tree = (const HauiAccessTree*)input->accessTree;
    if (tree && tree->nodeCount && tree->hash != g_access.lastHash) {
        g_access.lastHash = tree->hash;
        access_sync(tree);
    } else {
        access_send_pending_values();
    }
    access_iterate();
}

static b32 access_wait(const timespec* deadline) {
    if (g_access.phase == AccessPhase_Off) return 0;
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return 0;
    GPollFD fds[32];
    for (;;) {
        if (g_access.pendingPress || g_access.pendingCommand || g_access.phase == AccessPhase_Wanted) break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        i64 left = (i64)(deadline->tv_sec - now.tv_sec) * 1000000000 + (deadline->tv_nsec - now.tv_nsec);
        if (left <= 0) break;
        gint priority = 0, timeout = -1;
        g_main_context_prepare(context, &priority);
        gint count = g_main_context_query(context, priority, &timeout, fds, 32);
        gint wait = (gint)((left + 999999) / 1000000);
        if (timeout < 0 || timeout > wait) timeout = wait;
        if (count > 32) {
            // More descriptors than room: wake often and let GLib poll them itself.
            g_main_context_check(context, priority, fds, 0);
            g_main_context_release(context);
            struct timespec nap = {0, 2000000};
            nanosleep(&nap, nullptr);
            access_iterate();
            if (!g_main_context_acquire(context)) return 1;
            continue;
        }
        g_poll(fds, (guint)count, timeout);
        if (g_main_context_check(context, priority, fds, count)) g_main_context_dispatch(context);
    }
    g_main_context_release(context);
    return 1;
}

// The module's one exported name: the program's hooks, and what they were built against.
extern "C" __attribute__((visibility("default"))) const LinuxAccessModule* kr2_corvane_access_module(void) {
    static const LinuxAccessModule module = {
        KR2_CORVANE_VERSION, (u32)sizeof(LinuxAccessHost), (u32)sizeof(AppInput), (u32)sizeof(HauiAccessTree),
        access_start,        access_before_frame,          access_after_frame,      access_wait,
        access_active,
    };
    return &module;
}
