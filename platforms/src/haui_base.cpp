// haui core: ids and the id stack, the container pool and root list, frame begin and end,
// windows and panels, control interaction with its animation pool, the draw command list
// with its clip stack, and the conversion of the linked command list into render primitives.
//
// Limits are the fixed arrays of HauiState; at a limit the assertion is logged and the push
// or command is dropped, the frame carries on. Root containers own runs of commands bracketed
// by jump commands; haui_end_frame chains the runs in z-order without moving any bytes.
//
// Sections (grep for the tag):
//   @ids        hashing and the id stack
//   @pool       container pool, bring to front, root containers
//   @frame      haui_begin_frame, haui_end_frame
//   @window     windows, the root window, panels
//   @control    haui_update_control and animation records
//   @commands   command list, clip stack, draw functions, text in a box
//   @convert    conversion walk into the render command buffer
#include <float.h>
#include <math.h>
#include <string.h>

#include "platforms/src/haui_access.h"
#include "platforms/src/haui_internal.h"
#include "platforms/src/simple_renderer.h"
#include "tarnel/src/halvo_strings.h"

// ---------------------------------------------------------------- @ids

static constexpr u32 haui_constant_hash(const char* text, u32 length) {
    // Runs the same FNV-1a steps as haui_hash, but can run in a constant expression. The two loops
    // must stay step for step the same, or HAUI_ROOT_WINDOW_ID will stop matching the id that
    // haui_begin_root_window computes when the program runs.
    u32 hash = HAUI_FNV_BASIS;
    for (u32 i = 0; i < length; ++i) {
        hash ^= (u8)text[i];
        hash *= HAUI_FNV_PRIME;
    }
    // All-ones is folded to 0, as in haui_hash, so no hash ever comes out as 0xFFFFFFFF and the
    // two functions agree on every input.
    return hash == 0xFFFFFFFFu ? 0 : hash;
}

// The root window is named at the bottom of the id stack, so its id is a constant.
static constexpr char HAUI_ROOT_WINDOW_NAME[] = "Root Window";
// The 11 is the length of the name without its terminator. The constant equals the runtime id only
// when the name is hashed with the basis as seed, which is the case only when the id stack is
// empty. haui_get_container tests for that before it treats a new container as the root window.
static constexpr u32 HAUI_ROOT_WINDOW_ID = haui_constant_hash(HAUI_ROOT_WINDOW_NAME, 11);

// FNV-1a over the bytes, starting from seed instead of the basis, so hashes can be chained. The id
// stack seeds with the parent id, the access code seeds a sibling key with its parent's key, and
// the access tree's hash carries on from the nodes into the text.
u32 haui_hash(u32 seed, const void* bytes, u64 length) {
    const u8* at = (const u8*)bytes;
    u32 hash = seed;
    for (u64 i = 0; i < length; ++i) {
        hash ^= at[i];
        hash *= HAUI_FNV_PRIME;
    }
    return hash == 0xFFFFFFFFu ? 0 : hash;
}

// The seed is the id on top of the id stack, so the same name under two different parents gives
// two ids. Only the bottom level (empty stack) uses the plain basis.
u32 haui_get_id(HauiState* state, const void* bytes, u64 length) {
    u32 seed = state->idStackIndex > 0 ? state->idStack[state->idStackIndex - 1] : HAUI_FNV_BASIS;
    u32 id = haui_hash(seed, bytes, length);
    // Kept in lastId so a caller can read back the id it just made.
    state->lastId = id;
    return id;
}

// Pushes past HAUI_MAX_ID_STACK are only counted in idStackOverflow. haui_pop_id pays those back
// first, so pushes and pops stay paired and the stored levels stay correct.
void haui_push_id(HauiState* state, u32 id) {
    HA_ASSERT_LT_U32(state->idStackIndex, HAUI_MAX_ID_STACK);
    if (state->idStackIndex >= HAUI_MAX_ID_STACK) {
        ++state->idStackOverflow;
        return;
    }
    state->idStack[state->idStackIndex++] = id;
}

void haui_pop_id(HauiState* state) {
    // A pop that matches a push which was never stored only lowers the overflow count and leaves
    // the real stack alone.
    if (state->idStackOverflow > 0) {
        --state->idStackOverflow;
        return;
    }
    HA_ASSERT_GT_U32(state->idStackIndex, HA_IMM_U32(0));
    if (state->idStackIndex > 0) --state->idStackIndex;
}

// Same seed as haui_get_id, XORed with HAUI_INTERNAL_ID_SALT. An internal part such as "!close"
// therefore hashes from another seed than a user widget with the same name under the same parent.
u32 haui_internal_id(HauiState* state, const char* name) {
    u32 seed = state->idStackIndex > 0 ? state->idStack[state->idStackIndex - 1] : HAUI_FNV_BASIS;
    u32 id = haui_hash(seed ^ HAUI_INTERNAL_ID_SALT, name, strlen(name));
    state->lastId = id;
    return id;
}

static u32 haui_name_id(HauiState* state, const char* name) { return haui_internal_id(state, name); }

// ---------------------------------------------------------------- @pool

void haui_bring_to_front(HauiState* state, HauiContainer* container) {
    // Each call takes the next number above every zIndex handed out so far, so the container
    // becomes the topmost.
    container->zIndex = ++state->lastZIndex;
}

// Finds the pool slot that holds id and marks it used in this frame, or takes the least recently
// used slot. A slot whose lastUsedFrame is 0 has never been taken and is skipped whatever id it
// holds.
HauiContainer* haui_get_container(HauiState* state, u32 id, u32 flags) {
    for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i) {
        HauiContainerSlot* slot = &state->containerSlots[i];
        if (slot->id != id || slot->lastUsedFrame == 0) continue;
        HauiContainer* container = &state->containers[i];
        // With HauiWindow_Closed, a container that is not open is returned but not marked used, so
        // it can age out of the pool.
        if (!(flags & HauiWindow_Closed) || (container->flags & HauiContainer_Open))
            slot->lastUsedFrame = state->frameCounter;
        return container;
    }
    // A closed window that has no container gets none: nothing is made just to stay shut.
    if (flags & HauiWindow_Closed) return 0;

    // Least recently used slot among those not used in this frame; the first minimum wins.
    i32 result = -1;
    // oldest starts at the current frame and the test is strict, so slots already used in this
    // frame are never reused. Example: frame 10 and slots last used at 10, 7, 3, 3 gives slot 2,
    // the first of the two minimums. Never-used slots (0) win before any of them.
    u32 oldest = state->frameCounter;
    for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i) {
        if (state->containerSlots[i].lastUsedFrame < oldest) {
            oldest = state->containerSlots[i].lastUsedFrame;
            result = (i32)i;
        }
    }
    // Every slot was used in this frame. The assertion is logged and null comes back:
    // haui_begin_window then returns 0 and haui_begin_panel falls back to spareContainer.
    HA_ASSERT_GT_I32(result, HA_IMM_I32(-1));
    if (result < 0) return 0;

    state->containerSlots[result].id = id;
    state->containerSlots[result].lastUsedFrame = state->frameCounter;
    HauiContainer* container = &state->containers[result];
    // The slot may hold another container's old state, so it is cleared. HauiContainer_New marks
    // the container's first frame for haui_begin_window and the overlay.
    memset(container, 0, sizeof(*container));
    container->flags = HauiContainer_Open | HauiContainer_New;
    // The root window is not brought to the front. It keeps the zIndex 0 from the memset, which
    // sorts below every window that got one from haui_bring_to_front.
    if (id == HAUI_ROOT_WINDOW_ID && state->idStackIndex == 0)
        state->rootWindow = container;
    else
        haui_bring_to_front(state, container);
    return container;
}

HauiContainer* haui_current_container(HauiState* state) {
    return state->containerStackIndex > 0 ? state->containerStack[state->containerStackIndex - 1] : 0;
}

// Walks from the top of the container stack to the first container that has a head jump, which is
// the enclosing root container; panels pushed above it are passed over. Controls count as hovered
// only when that root is the hover root.
b32 haui_in_hover_root(HauiState* state) {
    for (u32 i = state->containerStackIndex; i > 0; --i) {
        HauiContainer* container = state->containerStack[i - 1];
        if (container->head) return container == state->hoverRoot;
    }
    return 0;
}

// A root container owns its run of commands from the head jump to the tail jump. Begin and end
// must pair, because haui_end_root_container works on whatever container is current.
void haui_begin_root_container(HauiState* state, HauiContainer* container) {
    haui_push_container(state, container);
    HA_ASSERT_LT_U32(state->rootListIndex, HAUI_MAX_CONTAINER_STACK);
    // When rootList is full the container still draws, but haui_link_roots never sees it, so its
    // run stays skipped.
    if (state->rootListIndex < HAUI_MAX_CONTAINER_STACK) state->rootList[state->rootListIndex++] = container;

    // When the command list is full, head is null. haui_link_roots and haui_root_under then leave
    // this container out.
    container->head = (HauiJumpCommand*)haui_push_command(state, HauiCommand_Jump, HAUI_JUMP_COMMAND_SIZE);
    container->tail = 0;
    // Of the roots that hold the pointer, the one with the highest zIndex becomes nextHoverRoot.
    // haui_begin_frame turns it into the next frame's hoverRoot.
    if (haui_rect_contains(container->rect, state->pointer) &&
        (!state->nextHoverRoot || state->nextHoverRoot->zIndex < container->zIndex))
        state->nextHoverRoot = container;
    // Starts the root's clip stack unclipped, so its contents do not inherit the clip of a window
    // that was open when it began.
    haui_push_clip_unclipped(state);
}

void haui_end_root_container(HauiState* state) {
    HauiContainer* container = haui_current_container(state);
    if (!container) return;
    // The tail jump ends the run. haui_link_roots points it at the next root's run, or past the
    // end of the list.
    container->tail = (HauiJumpCommand*)haui_push_command(state, HauiCommand_Jump, HAUI_JUMP_COMMAND_SIZE);
    // The head skips the run in list order; haui_end_frame links the runs in z-order.
    if (container->head) container->head->target = (HauiCommand*)(state->commandList + state->commandListIndex);
    // The unclipped level pushed at begin is popped before the body ends and the container is
    // popped, the reverse of the begin order.
    haui_pop_clip(state);
    haui_end_body(state, container);
    haui_pop_container(state);
}

// ---------------------------------------------------------------- @frame

static void haui_expire_click(HauiState* state) {
    // When HAUI_DOUBLE_CLICK_MS has passed since the last press, both the clicked id and the count
    // go back to 0. The next press then counts as 1 again, not as part of a double click.
    if ((state->click.id || state->click.count) &&
        state->milliseconds - state->click.pressTime >= HAUI_DOUBLE_CLICK_MS) {
        state->click.id = 0;
        state->click.count = 0;
    }
}

// A press outside every popup that was open in the last frame closes them (haui_begin_window)
// and goes no further: it must not also press the control under it.
static b32 haui_press_outside_popups(HauiState* state, AppInput* input, V2 pointer) {
    // A frame without input, or one without a fresh left or right press, swallows nothing.
    if (!input) return 0;
    if (!button_went_down(input->buttons[MouseButton_Left]) && !button_went_down(input->buttons[MouseButton_Right]))
        return 0;
    b32 popupOpen = 0;
    for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i) {
        HauiContainer* c = &state->containers[i];
        // Called before frameCounter is increased, so a slot with lastUsedFrame equal to
        // frameCounter was used in the last frame. frameCounter 0 means no frame has run yet.
        if (state->containerSlots[i].lastUsedFrame != state->frameCounter || state->frameCounter == 0) continue;
        if ((c->flags & (HauiContainer_Open | HauiContainer_Popup)) != (HauiContainer_Open | HauiContainer_Popup))
            continue;
        // A press inside any open popup is not swallowed, even if other open popups lie outside
        // it.
        if (haui_rect_contains(c->rect, pointer)) return 0;
        popupOpen = 1;
    }
    return popupOpen;
}

// The topmost of the last frame's windows that holds the point, or null.
static HauiContainer* haui_root_under(HauiState* state, V2 point) {
    // Called before rootListIndex is reset, so rootList still holds the last frame's roots and
    // their rectangles.
    HauiContainer* best = 0;
    for (u32 i = 0; i < state->rootListIndex; ++i) {
        HauiContainer* c = state->rootList[i];
        // Roots without a head jump, or closed ones, cannot be picked. The highest zIndex among
        // the rest wins.
        if (!c->head || !(c->flags & HauiContainer_Open) || !haui_rect_contains(c->rect, point)) continue;
        if (!best || c->zIndex > best->zIndex) best = c;
    }
    return best;
}

void haui_begin_frame(HauiState* state, AppInput* input, HauiRect screen, V2 pointer, f32 frameTime) {
    state->input = input;
    state->screen = screen;
    state->frameTime = frameTime;
    // Whole milliseconds are added and the remainder is carried over. Example: 0.0166 s gives
    // 16.6, so 16 is added and 0.6 kept. Next frame 16.6 + 0.6 = 17.2 adds 17 and keeps 0.2, so
    // the clock does not drift.
    f32 elapsed = frameTime * 1000.0f + state->millisecondFraction;
    u32 whole = (u32)elapsed;
    state->millisecondFraction = elapsed - (f32)whole;
    state->milliseconds += whole;
    haui_expire_click(state);

    state->focusSetId = 0;
    // Decided from the last frame's popups before anything is reset. haui_begin_window uses the
    // same press to close those popups.
    state->pressSwallowed = haui_press_outside_popups(state, input, pointer);
    // The candidate survives only when the last frame ended on exactly Tab with only Shift held.
    // In that case haui_keyboard_focus hands the focus to it in this frame, which is the Shift+Tab
    // wrap-around.
    if (state->navigationState != (HauiNavigation_Tab | HauiNavigation_OnlyShift)) state->navigationCandidate = 0;
    state->hoverRoot = state->nextHoverRoot;
    // A press goes to the window under the pointer now: a tap moves the pointer and presses in
    // one frame, before any frame could have seen the pointer over its window. A pointer that
    // stayed where it was keeps the window the last frame found under it.
    b32 moved = pointer.x != state->previousPointer.x || pointer.y != state->previousPointer.y;
    // Only a fresh left or right press looks again. When the pointer has not moved and a hover
    // root is known, the last frame's choice stands.
    if (input && (moved || !state->hoverRoot) &&
        (button_went_down(input->buttons[MouseButton_Left]) || button_went_down(input->buttons[MouseButton_Right]))) {
        HauiContainer* under = haui_root_under(state, pointer);
        if (under) state->hoverRoot = under;
    }
    // A window that claims the keyboard has to do so again every frame, because the claim is
    // cleared here.
    state->keyboardRoot = state->nextKeyboardRoot;
    state->nextKeyboardRoot = 0;
    state->commandListIndex = 0;
    state->commandListFull = 0;
    state->rootListIndex = 0;
    state->nextHoverRoot = 0;
    state->scrollTarget = 0;
    state->shiftScroll = 0;
    state->forceBringToFront = 0;
    state->windowStyleStackIndex = 0;
    state->pointer = pointer;
    state->pointerDelta = pointer - state->previousPointer;
    // Increased only after the popup test and after haui_root_under, which both need the last
    // frame's number.
    state->frameCounter += 1;
    // The access tree restarts after the frame state is reset, so its frame node is the first node
    // of each frame.
    if (state->access) haui_access_begin(state);
}

static void haui_apply_scroll(HauiState* state, AppInput* input) {
    if (input && input->wheel != 0) {
        // One wheel notch moves one line height. Shift, or a container that set shiftScroll this
        // frame, turns it sideways; both together cancel back to vertical. Example: wheel +1, line
        // height 20, no Shift, so pendingScroll.y goes down by 20.
        f32 step = (f32)input->wheel * haui_line_height(state);
        b32 shiftHeld = (input->modifiers & AppModifier_Shift) != 0;
        if ((state->shiftScroll != 0) != shiftHeld)
            state->pendingScroll.x += step;
        else
            state->pendingScroll.y -= step;
    }
    HauiContainer* target = state->scrollTarget;
    // Only a container that claimed scrollTarget in this frame takes the scroll. Otherwise it is
    // dropped when pendingScroll is cleared at the end of the frame.
    if (target && (state->pendingScroll.x != 0.0f || state->pendingScroll.y != 0.0f)) {
        target->scroll = target->scroll + state->pendingScroll;
        state->lastScrolled = target;
        state->lastScrollTime = state->milliseconds;
    }
    // lastScrolled is kept for HAUI_SCROLL_MEMORY_MS after the last scroll and then forgotten.
    if (state->lastScrolled && state->milliseconds - state->lastScrollTime >= HAUI_SCROLL_MEMORY_MS)
        state->lastScrolled = 0;
}

static void haui_raise_on_click(HauiState* state, AppInput* input) {
    HauiContainer* next = state->nextHoverRoot;
    // The root window never changes its z-order. nextHoverRoot is this frame's topmost root under
    // the pointer.
    if (!next || next == state->rootWindow) return;
    if (state->forceBringToFront) {
        haui_bring_to_front(state, next);
    } else if (input && button_went_down(input->buttons[MouseButton_Left]) && !(next->flags & HauiContainer_Overlay) &&
               next->zIndex >= 0 && next->zIndex < state->lastZIndex) {
        haui_bring_to_front(state, next);
    }
}

static u32 haui_navigation_state(u32 old, AppInput* input) {
    if (!input) return 0;
    // The modifier mask is taken as it stands. Shift alone sets OnlyShift, no modifier sets
    // NoModifier, and any other mix sets neither.
    u32 modifiers = app_frame_modifiers(input->keys, input->modifiers) & 0x3F;
    // ShiftTabMoved is carried over only while Tab is pressed again. Any frame without a Tab
    // clears it.
    u32 result = button_went_down(input->keys[Key_Tab]) ? (HauiNavigation_Tab | (old & HauiNavigation_ShiftTabMoved)) : 0;
    if (modifiers == 0) result |= HauiNavigation_NoModifier;
    if (modifiers != 0 && (modifiers & ~(u32)AppModifier_Shift) == 0) result |= HauiNavigation_OnlyShift;
    return result;
}

// A run starts right after its head jump. Linking targets that point skip the head, which would
// otherwise jump past the run.
static inline HauiCommand* haui_run_start(HauiContainer* container) {
    return (HauiCommand*)((u8*)container->head + HAUI_JUMP_COMMAND_SIZE);
}

// Sorts the roots by z-index (stable) and chains their runs: the list's first jump enters the
// lowest root, each tail enters the next one, the last tail leaves the list.
static void haui_link_roots(HauiState* state) {
    HauiContainer* sorted[HAUI_MAX_CONTAINER_STACK];
    u32 count = 0;
    for (u32 i = 0; i < state->rootListIndex; ++i) {
        HauiContainer* container = state->rootList[i];
        if (!container->head || !container->tail) continue;  // a jump did not fit: leave it unlinked
        // Insertion sort with a strict comparison, so roots with equal zIndex keep the order they
        // began in.
        u32 at = count++;
        while (at > 0 && sorted[at - 1]->zIndex > container->zIndex) {
            sorted[at] = sorted[at - 1];
            --at;
        }
        sorted[at] = container;
    }
    // The first command of the list is the head jump of the first root begun in the frame. If it
    // is not a jump, the list stays in recorded order.
    if (count == 0 || state->commandListIndex < HAUI_JUMP_COMMAND_SIZE) return;
    HauiJumpCommand* first = (HauiJumpCommand*)state->commandList;
    if (first->header.type != HauiCommand_Jump) return;
    // Example: roots A (z 0, begun first), B (z 5), C (z 2). A's head enters A, A's tail enters C,
    // C's tail enters B, and B's tail leaves the list. The first head serves as the entry to the
    // whole chain.
    first->target = haui_run_start(sorted[0]);
    for (u32 i = 0; i < count; ++i) {
        sorted[i]->tail->target = i + 1 < count ? haui_run_start(sorted[i + 1])
                                                : (HauiCommand*)(state->commandList + state->commandListIndex);
    }
}

static void haui_advance_animations(HauiState* state) {
    f32 dt = state->frameTime;
    for (u32 i = 0; i < HAUI_ANIMATION_POOL_SIZE; ++i) {
        HauiAnimation* a = &state->animations[i];
        // hot climbs at hotRise per second while the control is hovered and falls at hotFall
        // otherwise. The id test stops free records (id 0) from following a hoverId of 0. Example:
        // rate 4 and dt 0.05 add 0.2 a frame, so it reaches 1 after five frames.
        a->hot += (a->id == state->hoverId && a->id) ? a->hotRise * dt : -a->hotFall * dt;
        a->active += (a->id == state->focusId && a->id) ? a->activeRate * dt : -a->activeRate * dt;
        // ramp only grows at rampRate; all three values are clamped to 0..1 below.
        a->ramp += a->rampRate * dt;
        a->hot = haui_clamp(a->hot, 0.0f, 1.0f);
        a->active = haui_clamp(a->active, 0.0f, 1.0f);
        a->ramp = haui_clamp(a->ramp, 0.0f, 1.0f);
    }
}

void haui_end_frame(HauiState* state, AppInput* input) {
    // 1. Every stack must be back at its bottom; reset them so the next frame starts clean.
    HA_ASSERT_EQ_U32(state->containerStackIndex, HA_IMM_U32(0));
    HA_ASSERT_EQ_U32(state->clipStackIndex, HA_IMM_U32(0));
    HA_ASSERT_EQ_U32(state->idStackIndex, HA_IMM_U32(0));
    HA_ASSERT_EQ_U32(state->layoutStackIndex, HA_IMM_U32(0));
    // Stacks are reset even when an assertion fired, so one unbalanced frame cannot spoil the
    // next.
    state->containerStackIndex = 0;
    state->clipStackIndex = 0;
    state->idStackIndex = 0;
    state->layoutStackIndex = 0;
    state->containerStackOverflow = state->windowStyleStackOverflow = state->clipStackOverflow = 0;
    state->idStackOverflow = state->layoutStackOverflow = 0;

    // 2. Scrolling.
    haui_apply_scroll(state, input);

    // 3. Focus of a control that was not drawn is dropped; old clicks are forgotten.
    if (!state->focusUpdated) state->focusId = 0;
    state->focusUpdated = 0;
    haui_expire_click(state);

    // 4. Raise on click.
    haui_raise_on_click(state, input);

    // 5. Keyboard navigation state for the next frame.
    state->navigationState = haui_navigation_state(state->navigationState, input);

    // 6. Pointer bookkeeping.
    state->pendingScroll = V2{0.0f, 0.0f};
    // pointerDelta in the next frame is measured from this position.
    state->previousPointer = state->pointer;

    // 7-8. Z-order and links.
    haui_link_roots(state);

    // 9. Animations.
    haui_advance_animations(state);

    // 10. Unchanged frames need not be drawn.
    u32 hash = haui_hash(HAUI_FNV_BASIS, state->commandList, state->commandListIndex);
    if (input && hash == state->previousHash) input->requests |= AppRequest_Unchanged;
    state->previousHash = hash;
    // Runs last, so the focus the tree reports is the frame's final focusId after step 3.
    if (state->access) haui_access_end(state, input);
}

// Links the records in array order and makes the whole pool one list. haui_take_animation also
// calls this when the head is still null.
static void haui_link_animations(HauiState* state) {
    for (u32 i = 0; i < HAUI_ANIMATION_POOL_SIZE; ++i) {
        HauiAnimation* a = &state->animations[i];
        a->prev = i > 0 ? &state->animations[i - 1] : 0;
        a->next = i + 1 < HAUI_ANIMATION_POOL_SIZE ? &state->animations[i + 1] : 0;
    }
    state->animationHead = &state->animations[0];
    state->animationTail = &state->animations[HAUI_ANIMATION_POOL_SIZE - 1];
}

void haui_setup(HauiState* state) {
    haui_link_animations(state);
    haui_build_theme(state);
}

// Container rectangles and scroll follow the new scale. contentSize is zeroed, so it must be
// measured again before auto sizing can rely on it.
void haui_rescale(HauiState* state, f32 factor) {
    for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i) {
        HauiContainer* c = &state->containers[i];
        c->rect = HauiRect{c->rect.x0 * factor, c->rect.y0 * factor, c->rect.x1 * factor, c->rect.y1 * factor};
        c->scroll = c->scroll * factor;
        c->contentSize = V2{0.0f, 0.0f};
    }
    haui_build_theme(state);
}

// ---------------------------------------------------------------- @window

void haui_draw_frame(HauiState* state, HauiRect rect, HauiWindowStyle* style) {
    // A negative radius is treated as 0. With no border, one filled rectangle is drawn.
    f32 radius = haui_max(style->windowRadius, 0.0f);
    f32 border = style->borderWidth;
    if (border <= 0.0f) {
        haui_draw_rect(state, rect, style->windowShapeFlags, radius, 0.0f, style->windowColour, style->windowColour);
        return;
    }
    f32 half = border * 0.5f;
    // The fill is inset by half the border and the outline is drawn on the full rectangle.
    // Example: rect 0..100 with border 2 gives a fill of 1..99.
    HauiRect inner = {rect.x0 + half, rect.y0 + half, rect.x1 - half, rect.y1 - half};
    haui_draw_rect(state, inner, style->windowShapeFlags, radius, 0.0f, style->windowColour, style->windowColour);
    haui_draw_rect(state, rect, style->windowShapeFlags | HauiShape_Outline, radius, border, style->borderColour,
                   style->borderColour);
}

// Right and bottom are pushed in first, then left and top, so a window larger than bounds lines up
// with the left and top edges. Example: bounds 0..800 and rect 750..900 give dx -100, so 650..800.
// A rect of width 1000 at -50 ends at 0..1000.
static HauiRect haui_keep_inside(HauiRect rect, HauiRect bounds) {
    f32 dx = 0.0f, dy = 0.0f;
    if (rect.x1 > bounds.x1) dx = bounds.x1 - rect.x1;
    if (rect.x0 + dx < bounds.x0) dx = bounds.x0 - rect.x0;
    if (rect.y1 > bounds.y1) dy = bounds.y1 - rect.y1;
    if (rect.y0 + dy < bounds.y0) dy = bounds.y0 - rect.y0;
    return HauiRect{rect.x0 + dx, rect.y0 + dy, rect.x1 + dx, rect.y1 + dy};
}

// A screen-sized root container filled with overlayColour, begun just before the window's own
// root. Its id comes from the window's id, so each window has its own overlay.
static void haui_window_overlay(HauiState* state, HauiContainer* window, HauiWindowStyle* style) {
    u32 id = haui_name_id(state, "!overlay");
    HauiContainer* overlay = haui_get_container(state, id, 0);
    if (!overlay) return;
    overlay->rect = state->screen;
    overlay->body = state->screen;
    overlay->flags |= HauiContainer_Overlay;
    haui_begin_root_container(state, overlay);
    haui_push_id(state, id);
    haui_push_layout(state, state->screen);
    f32 fill = -1.0f;
    haui_layout_row(state, 1, &fill, 0.0f, 0);
    haui_draw_rect(state, state->screen, 0, 0.0f, 0.0f, style->overlayColour, style->overlayColour);
    haui_end_root_container(state);
    haui_pop_id(state);
    // On the window's first frame, the overlay is raised and then swaps zIndex with the window.
    // Example: window z 7 and overlay raised to z 8 end as window 8 and overlay 7, so the overlay
    // is above everything else and just below the window.
    if ((window->flags & HauiContainer_New) && window != state->rootWindow) {
        haui_bring_to_front(state, overlay);
        i32 z = window->zIndex;
        window->zIndex = overlay->zIndex;
        overlay->zIndex = z;
    }
}

static void haui_window_title(HauiState* state, HauiContainer* c, HauiWindowStyle* style, u32 flags,
                              const char* name, u64 nameLength) {
    HauiRect r = c->rect;
    f32 height = style->titleHeight;
    f32 border = style->borderWidth > 0.0f ? style->borderWidth : 0.0f;
    HauiRect bar = {r.x0, r.y0, r.x1, r.y0 + height};
    haui_draw_rect(state, bar, style->titleShapeFlags, haui_max(style->windowRadius, 0.0f), 0.0f, style->titleColour,
                   style->titleColour);
    ButtonState left = haui_left_button(state);

    f32 stripEnd = bar.x1;
    if (!(flags & HauiWindow_NoClose)) {
        u32 closeId = haui_name_id(state, "!close");
        // The close button is a square a quarter of the title height in from the bar's right end.
        // Example: height 24 gives inset 6 and a 12-pixel button from x1-18 to x1-6.
        f32 inset = height * 0.25f;
        stripEnd = bar.x1 - height;
        HauiRect button = {stripEnd + inset, bar.y0 + inset, bar.x1 - inset, bar.y1 - inset};
        u32 closeResult = haui_update_control(state, closeId, button, flags);
        haui_draw_look(state, &state->widgets.button.face, button, closeId, flags);
        haui_draw_icon(state, button, HauiIcon_Close, style->titleTextColour);
        // A press and release within one frame leaves no held focus behind, only the activation.
        if ((closeResult & HauiResult_Activated) || (state->focusId == closeId && left.isDown))
            c->flags &= ~HauiContainer_Open;
    }

    u32 titleId = haui_name_id(state, "!title");
    // The drag strip starts inside the border and ends where the close button begins.
    HauiRect strip = {r.x0 + border, r.y0 + border, stripEnd, bar.y1};
    haui_update_control(state, titleId, strip, flags);
    // dragOffset was set at the press from the strip, which starts border pixels right of the
    // window, so the border is taken off again. Example: window x0 100, border 2, press at 150
    // gives offset -48. At pointer 200 the origin is 200 - 48 - 2 = 150.
    if (state->focusId == titleId && left.isDown && !(flags & HauiWindow_NoMove)) {
        V2 origin = state->pointer + state->dragOffset - V2{border, border};
        c->rect = HauiRect{origin.x, origin.y, origin.x + (r.x1 - r.x0), origin.y + (r.y1 - r.y0)};
    }
    // Every window except the root window is kept inside the root window's rectangle, also while
    // it is dragged.
    if (state->rootWindow && c != state->rootWindow) c->rect = haui_keep_inside(c->rect, state->rootWindow->rect);

    f32 inset = style->titleTextInset;
    HauiRect textBox = {bar.x0 + inset, bar.y0, stripEnd - inset, bar.y1};
    haui_draw_text_box(state, state->font, make_string((u32)nameLength, name), textBox, style->titleTextColour, 0);
}

static void haui_window_resize(HauiState* state, HauiContainer* c, HauiWindowStyle* style, u32 flags) {
    u32 id = haui_name_id(state, "!resize");
    f32 size = style->footerHeight;
    HauiRect r = c->rect;
    // The handle is a footerHeight square in the bottom right corner.
    HauiRect handle = {r.x1 - size, r.y1 - size, r.x1, r.y1};
    haui_update_control(state, id, handle, flags);
    haui_draw_icon(state, handle, HauiIcon_Resize, style->textColour);
    if (state->focusId == id && haui_left_button(state).isDown) {
        f32 lineHeight = haui_font_line_height(state, state->font);
        // The minimum size is 5 by 3 line heights, or 1 pixel without a font. Example: line height
        // 16 keeps the window at least 80 by 48.
        f32 minWidth = lineHeight > 0.0f ? 5.0f * lineHeight : 1.0f;
        f32 minHeight = lineHeight > 0.0f ? 3.0f * lineHeight : 1.0f;
        c->rect.x1 = haui_max(c->rect.x1 + state->pointerDelta.x, c->rect.x0 + minWidth);
        c->rect.y1 = haui_max(c->rect.y1 + state->pointerDelta.y, c->rect.y0 + minHeight);
    }
}

// Centered keeps the centre, AnchorEnd keeps the high edge, and otherwise the low edge stays. A
// size of 0 or less becomes 1.
static void haui_auto_size_axis(f32* low, f32* high, f32 size, u32 flags) {
    if (size <= 0.0f) size = 1.0f;
    if (flags & HauiWindow_Centered) {
        f32 centre = (*low + *high) * 0.5f;
        *low = centre - size * 0.5f;
        *high = centre + size * 0.5f;
    } else if (flags & HauiWindow_AnchorEnd) {
        *low = *high - size;
    } else {
        *high = *low + size;
    }
}

static void haui_window_auto_size(HauiContainer* c, u32 flags) {
    HauiRect* r = &c->rect;
    if (flags & HauiWindow_AutoWidth) {
        // The new width is the chrome around the body plus the content width. Example: rect 300
        // wide, body 280, content 150 gives 170.
        f32 width = (r->x1 - r->x0) - (c->body.x1 - c->body.x0) + c->contentSize.x;
        haui_auto_size_axis(&r->x0, &r->x1, width, flags);
    }
    if (flags & HauiWindow_AutoHeight) {
        f32 height = (r->y1 - r->y0) - (c->body.y1 - c->body.y0) + c->contentSize.y;
        haui_auto_size_axis(&r->y0, &r->y1, height, flags);
    }
}

u32 haui_begin_window(HauiState* state, const char* name, u64 nameLength, HauiWindowStyle* style, HauiRect rect) {
    // 1-2. Container, id and style.
    u32 id = haui_get_id(state, name, nameLength);
    if (!style) style = &state->defaultStyle;
    u32 flags = style->flags;
    HauiContainer* c = haui_get_container(state, id, flags);
    // A window that is closed or has no pool slot returns 0 before anything is pushed. The caller
    // must then not call haui_end_window.
    if (!c || !(c->flags & HauiContainer_Open)) return 0;
    haui_push_id(state, id);
    haui_push_window_style(state, style);

    // 3. Overlay below the window.
    if (style->overlayColour.w != 0.0f) haui_window_overlay(state, c, style);

    // 4-5. Placement and the root container.
    c->flags &= ~HauiContainer_New;
    // The popup flag is set or cleared each frame from the style, so a window's kind follows the
    // style it is drawn with.
    if (flags & HauiWindow_Popup) c->flags |= HauiContainer_Popup;
    else c->flags &= ~(u32)HauiContainer_Popup;
    // A zero width means the container is new (cleared by memset). After that the window keeps its
    // own moved or resized rect unless HauiWindow_FixedRect forces the passed one.
    if (c->rect.x1 - c->rect.x0 == 0.0f || (flags & HauiWindow_FixedRect)) c->rect = rect;
    haui_begin_root_container(state, c);

    // 6-7. Frame and title bar.
    if (!(flags & HauiWindow_NoFrame)) haui_draw_frame(state, c->rect, style);
    HauiRect body = c->rect;
    if (!(flags & HauiWindow_NoTitle)) {
        haui_window_title(state, c, style, flags, name, nameLength);
        body.y0 += style->titleHeight;
    }

    // 8. Body with scroll bars.
    if (!(flags & HauiWindow_NoResize)) body.y1 -= style->footerHeight;
    haui_setup_body(state, c, body, style);

    // 9-10. Resizing.
    if (!(flags & HauiWindow_NoResize)) haui_window_resize(state, c, style, flags);
    if (flags & (HauiWindow_AutoWidth | HauiWindow_AutoHeight)) haui_window_auto_size(c, flags);

    // 11. Popups close on a press anywhere else.
    if (flags & HauiWindow_Popup) {
        ButtonState left = haui_left_button(state), right = haui_right_button(state);
        // hoverRoot here is this frame's, corrected in haui_begin_frame for a tap. A press over
        // another window, or over none, closes the popup.
        if ((button_went_down(left) || button_went_down(right)) && state->hoverRoot != c)
            c->flags &= ~HauiContainer_Open;
    }

    // 12. Forced to the front.
    if (flags & HauiWindow_BringToFront) {
        // The window is raised in haui_raise_on_click at the end of this frame, whatever the click
        // state.
        state->nextHoverRoot = c;
        state->forceBringToFront = 1;
    }

    // 13. Contents are clipped to the body.
    haui_push_clip(state, c->body);
    // The access hook runs after the clip is pushed and gets the window's id and rect.
    if (state->access) haui_access_window(state, id, name, nameLength, c->rect);
    return 1;
}

void haui_end_window(HauiState* state) {
    // Undoes haui_begin_window in reverse order. haui_end_root_container pops the root's unclipped
    // clip level and the container.
    if (state->access) haui_access_window_end(state);
    haui_pop_window_style(state);
    haui_pop_clip(state);
    haui_end_root_container(state);
    haui_pop_id(state);
}

u32 haui_begin_root_window(HauiState* state) {
    // Hashed at the bottom of an empty id stack, so the id is HAUI_ROOT_WINDOW_ID.
    u32 id = haui_get_id(state, HAUI_ROOT_WINDOW_NAME, 11);
    HauiContainer* container = haui_get_container(state, id, state->rootStyle.flags);
    if (container) {
        state->rootWindow = container;
        // Opened before haui_begin_window, so a root window whose Open flag was cleared still
        // opens.
        container->flags |= HauiContainer_Open;
    }
    u32 result = haui_begin_window(state, HAUI_ROOT_WINDOW_NAME, 11, &state->rootStyle, state->screen);
    // haui_begin_window can fail with a container in hand only when its Open flag is clear, which
    // the assertion checks. The flag is set again so the next frame opens it.
    if (!result && container) {
        HA_ASSERT_EQ_U32((container->flags & HauiContainer_Open), HA_IMM_U32(0));
        container->flags |= HauiContainer_Open;
    }
    return result;
}

void haui_begin_panel(HauiState* state, const char* name, u64 nameLength, HauiWindowStyle* style) {
    if (!style) style = &state->defaultStyle;
    u32 id = haui_get_id(state, name, nameLength);
    // The id is pushed before the lookup, so the panel's contents hash from the panel's id.
    haui_push_id(state, id);
    HauiContainer* c = haui_get_container(state, id, style->flags);
    if (!c) {
        // Pool full: a shared spare container, cleared on each use, stands in, so this panel keeps
        // no state between frames.
        c = &state->spareContainer;
        memset(c, 0, sizeof(*c));
    }
    // The panel takes the next rectangle of the current layout, not a rectangle of its own.
    c->rect = haui_layout_next(state);
    if (!(style->flags & HauiWindow_NoFrame)) haui_draw_frame(state, c->rect, style);
    haui_push_container(state, c);
    haui_push_window_style(state, style);
    haui_setup_body(state, c, c->rect, style);
    haui_push_clip(state, c->body);
    if (state->access) haui_access_panel(state, id, c->rect);
}

void haui_end_panel(HauiState* state) {
    // Reverse of haui_begin_panel. The access level pushed by haui_access_panel is popped first.
    if (state->access) haui_access_window_end(state);
    haui_pop_clip(state);
    haui_pop_window_style(state);
    HauiContainer* c = haui_current_container(state);
    if (c) haui_end_body(state, c);
    haui_pop_container(state);
    haui_pop_id(state);
}

// ---------------------------------------------------------------- @control

HauiAnimation* haui_find_animation(HauiState* state, u32 id) {
    // Taken records move to the front and free ones stay behind them, so the search stops at the
    // first id 0.
    if (id == 0) return 0;
    // Taken records sit at the front of the list, never-used ones (id 0) behind them.
    for (HauiAnimation* a = state->animationHead; a && a->id; a = a->next) {
        if (a->id == id) return a;
    }
    return 0;
}

static void haui_animation_to_front(HauiState* state, HauiAnimation* a) {
    // Unlinks a and relinks it as the head. The tail moves back to a's predecessor when a was the
    // tail.
    if (state->animationHead == a) return;
    if (a->prev) a->prev->next = a->next;
    if (a->next) a->next->prev = a->prev;
    if (state->animationTail == a) state->animationTail = a->prev;
    a->prev = 0;
    a->next = state->animationHead;
    if (state->animationHead) state->animationHead->prev = a;
    state->animationHead = a;
    if (!state->animationTail) state->animationTail = a;
}

HauiAnimation* haui_take_animation(HauiState* state, u32 id) {
    if (id == 0) return 0;
    // A state set up without haui_setup gets its list linked on first use.
    if (!state->animationHead) haui_link_animations(state);
    HauiAnimation* a = haui_find_animation(state, id);
    if (!a) {
        // No record for id: the tail, the least recently taken or a never-used record, is reset
        // for id with its links kept and then moved to the front.
        a = state->animationTail;
        HauiAnimation* prev = a->prev;
        HauiAnimation* next = a->next;
        *a = HauiAnimation{prev, next, id, 0.0f, 0.0f, 4.0f, 2.0f, 11.0f, 0.0f, 1.0f};
    }
    haui_animation_to_front(state, a);
    return a;
}

// Keyboard navigation serves a window that holds the keyboard (an open dialog), else follows the
// window under the pointer; with the pointer over none of the program's windows it serves the
// root window, so the keyboard works wherever the pointer is.
static b32 haui_in_keyboard_root(HauiState* state) {
    HauiContainer* root = state->keyboardRoot ? state->keyboardRoot
                          : state->hoverRoot  ? state->hoverRoot
                                              : state->rootWindow;
    for (u32 i = state->containerStackIndex; i > 0; --i) {
        HauiContainer* container = state->containerStack[i - 1];
        if (container->head) return container == root;
    }
    return 0;
}

// Return, keypad Enter or Space without modifiers: the keys that press a focused button.
static b32 haui_activation_key(AppInput* input, u32 modifiers) {
    // Any held modifier, Shift included, stops these keys from pressing.
    if (modifiers != 0) return 0;
    return button_went_down(input->keys[Key_Return]) || button_went_down(input->keys[Key_KeypadEnter]) ||
           button_went_down(input->keys[Key_Space]);
}

static b32 haui_is_activation_key(u32 key) { return key == Key_Return || key == Key_KeypadEnter || key == Key_Space; }

// Where the frame's activation keys stand against its Tab presses, from the order the keys came
// in: one before the first Tab presses the control focused until then, one after the last Tab
// presses the control the Tab moved to. Without an order of keys neither is known.
static void haui_activation_around_tab(AppInput* input, b32* before, b32* after) {
    *before = *after = 0;
    i32 firstTab = -1, lastTab = -1;
    for (u32 i = 0; i < input->keyOrderCount; ++i) {
        if (input->keyOrder[i] != Key_Tab) continue;
        if (firstTab < 0) firstTab = (i32)i;
        lastTab = (i32)i;
    }
    if (firstTab < 0) return;
    for (u32 i = 0; i < input->keyOrderCount; ++i) {
        if (!haui_is_activation_key(input->keyOrder[i])) continue;
        if ((i32)i < firstTab) *before = 1;
        if ((i32)i > lastTab) *after = 1;
    }
}

// The press a Return after Tab asked for, when the focus reaches its control only in the next
// frame (Shift+Tab hands it back to an earlier control, Tab on the last one wraps around).
static b32 haui_take_pending_press(HauiState* state) {
    // A pending press lasts two frames. Set at frame 40, it can be taken at 41 or 42 but not at
    // 43.
    if (!state->pendingPress || state->frameCounter - state->pendingPressFrame > 2) return 0;
    state->pendingPress = 0;
    return 1;
}

// Tab and Shift+Tab: the focus moves in drawing order among controls that allow it; Return and
// Space press the focused one.
static void haui_click_record(HauiState* state, u32 id) {
    state->click.id = id;
    state->click.pressTime = state->milliseconds;
    state->click.count += 1;
}

static u32 haui_keyboard_focus(HauiState* state, u32 id) {
    AppInput* input = state->input;
    if (!input) return 0;
    // The same modifier mask and tests as haui_navigation_state, applied to this frame's keys.
    u32 modifiers = app_frame_modifiers(input->keys, input->modifiers) & 0x3F;
    b32 noModifier = modifiers == 0;
    b32 onlyShift = modifiers != 0 && (modifiers & ~(u32)AppModifier_Shift) == 0;
    b32 tabNow = button_went_down(input->keys[Key_Tab]);
    b32 tabBefore = (state->navigationState & HauiNavigation_Tab) != 0;
    u32 result = 0;

    b32 pressBeforeTab = 0, pressAfterTab = 0;
    if (tabNow) haui_activation_around_tab(input, &pressBeforeTab, &pressAfterTab);

    if (state->focusId == 0) {
        // No control has focus. The first focusable control drawn after a plain Tab takes it, and
        // setting focusId keeps later controls from also taking it. The second case is a Tab from
        // the last frame that no control took, which wraps around to the first control.
        if ((tabNow && noModifier) ||
            (!tabNow && tabBefore && state->navigationState == (HauiNavigation_Tab | HauiNavigation_NoModifier))) {
            state->focusId = id;
            state->focusSetId = id;
            state->focusUpdated = 1;
            state->focusByKeyboard = 1;
            state->navigationState = 0;
            // A plain focus arrival carries KeyboardFocused as well as Activated.
            result |= HauiResult_Activated | HauiResult_KeyboardFocused;
            // Tab then Return in one frame: the control the Tab reached is pressed as well.
            if ((tabNow && pressAfterTab) || (!tabNow && haui_take_pending_press(state))) {
                // When a press comes with the arrival, KeyboardFocused is removed so the result
                // reads as a plain press.
                result &= ~(u32)HauiResult_KeyboardFocused;
                state->pendingPress = 0;
                haui_click_record(state, id);
            }
        }
    } else if (state->focusId == id && !haui_left_went_down(state)) {
        // focusSetId != id means the control had focus before this frame, so an activation key
        // before the Tab belongs to it.
        if (tabNow && pressBeforeTab && state->focusSetId != id) {
            // Return then Tab: the press belongs to the control focused until the Tab.
            result |= HauiResult_Activated;
            haui_click_record(state, id);
        }
        if (tabNow && pressAfterTab && (noModifier || onlyShift)) {
            // The control the Tab moves to is drawn later in this frame or, after Shift+Tab or a
            // wrap-around, in the next one: it takes the press when the focus reaches it.
            state->pendingPress = 1;
            state->pendingPressFrame = state->frameCounter;
        }
        // While a Shift+Tab wrap is in progress, a leftover pending press is not taken by the
        // control that is giving up the focus.
        b32 shiftTabWrapping = state->navigationState == (HauiNavigation_Tab | HauiNavigation_OnlyShift);
        if (!tabNow && state->focusSetId != id &&
            (haui_activation_key(input, modifiers) || (!shiftTabWrapping && haui_take_pending_press(state)))) {
            result |= HauiResult_Activated;
            haui_click_record(state, id);
        } else if (tabNow && noModifier) {
            // Tab forward: this control lets go, and the next focusable control drawn in this
            // frame takes it at the top of this function. When there is none, the next frame's
            // first control takes it.
            state->focusId = 0;
            result |= HauiResult_Deactivated;
        } else if (tabNow && onlyShift) {
            // navigationCandidate is the focusable control drawn just before this one. For the
            // first control there is none yet, so the hand-over waits for the next frame.
            if (state->navigationCandidate) {
                state->focusId = state->navigationCandidate;
                state->focusSetId = state->navigationCandidate;
                state->focusUpdated = 1;  // the candidate was drawn earlier in this frame
                state->focusByKeyboard = 1;
                state->navigationState |= HauiNavigation_ShiftTabMoved;
                result |= HauiResult_Deactivated;
            }
        } else if (!tabNow && state->navigationState == (HauiNavigation_Tab | HauiNavigation_OnlyShift) &&
                   state->navigationCandidate && state->navigationCandidate != id) {
            // The Shift+Tab wrap: the candidate stored last in the previous frame is the last
            // focusable control drawn, and the first control hands the focus to it.
            state->focusId = state->navigationCandidate;
            state->focusByKeyboard = 1;
            state->navigationState = 0;
            result |= HauiResult_Deactivated;
        }
    }
    // Stored after the focus hand-over, so the candidate is the previous control in drawing order.
    if (tabNow && onlyShift) state->navigationCandidate = id;
    return result;
}

u32 haui_update_control(HauiState* state, u32 id, HauiRect rect, u32 flags) {
    ButtonState left = haui_left_button(state);
    b32 wentDown = haui_left_went_down(state);
    V2 pointer = state->pointer;
    b32 inRoot = haui_in_hover_root(state);
    // Hovered requires the pointer to be in the rect, in the current clip and in the hover root,
    // so controls under a higher window or outside a scrolled body do not react.
    b32 hovered = haui_rect_contains(rect, pointer) && haui_rect_contains(haui_current_clip(state), pointer) && inRoot;
    u32 result = hovered ? (u32)HauiResult_Hovered : 0u;

    // 2. Focus is kept while the control is drawn; disabled controls give it up.
    if (state->focusId == id) state->focusUpdated = 1;
    if (flags & HauiOption_NoInteract) {
        if (state->focusId == id) state->focusId = 0;
        if (state->hoverId == id) state->hoverId = 0;
        return result;
    }

    // 3. Hover.
    if (hovered) {
        // Hover moves only on a press or while the button is up, so dragging over other controls
        // does not take hover from the pressed one.
        if (wentDown) {
            state->hoverId = id;
            result |= HauiResult_Change;
        } else if (!left.isDown) {
            if (state->hoverId != id) result |= HauiResult_Change;
            state->hoverId = id;
        }
    }

    // 4. A press takes the focus.
    b32 tookFocus = hovered && wentDown && state->hoverId == id && state->focusSetId == 0;
    if (tookFocus) {
        state->focusId = id;
        state->focusByKeyboard = 0;
        state->focusSetId = id;
        state->focusUpdated = 1;
        result |= HauiResult_Activated;
        // The offset from pointer to the rect's corner. The title bar uses it to move the window
        // with the pointer.
        state->dragOffset = V2{rect.x0 - pointer.x, rect.y0 - pointer.y};
        state->click.id = id;
        state->click.pressTime = state->milliseconds;
        state->click.count += 1;
        if (flags & HauiOption_Repeat) state->click.nextRepeat = state->milliseconds + HAUI_REPEAT_FIRST_MS;
    } else if (!hovered && state->hoverId == id) {
        state->hoverId = 0;
        result |= HauiResult_HoverEnd;
    }

    // 5. Repeat, and losing the focus to the pointer.
    if (state->focusId == id && state->focusSetId != id) {
        if ((flags & HauiOption_Repeat) && hovered && left.isDown &&
            (i32)(state->milliseconds - state->click.nextRepeat) >= 0) {
            result |= HauiResult_Activated;
            state->click.nextRepeat = state->milliseconds + HAUI_REPEAT_NEXT_MS;
        }
        if (wentDown && !hovered) {
            state->focusId = 0;
            result |= HauiResult_Deactivated;
        } else if (!(flags & HauiOption_HoldFocus) && left.released && !left.isDown) {
            state->focusId = 0;
            result |= HauiResult_Deactivated;
        }
    } else if (tookFocus && button_clicked_in_frame(left) && !(flags & HauiOption_HoldFocus)) {
        // Pressed and released within this frame: the release follows the press at once.
        state->focusId = 0;
        result |= HauiResult_Deactivated;
    }

    // 6. Keyboard navigation.
    if ((flags & HauiOption_KeyboardFocus) && haui_in_keyboard_root(state)) result |= haui_keyboard_focus(state, id);

    // A press a screen reader asked for.
    if (state->access) result |= haui_access_press(state, id);

    // 7. Hot and focused controls get an animation record.
    if (id && (id == state->hoverId || id == state->focusId)) haui_take_animation(state, id);
    return result;
}

// ---------------------------------------------------------------- @commands

HauiCommand* haui_push_command(HauiState* state, u32 type, u32 size) {
    // The test is >=, so the list is never filled to the last byte. Jumps call this directly, so a
    // small jump can still fit after a larger draw was refused.
    HA_ASSERT_LT_U32(state->commandListIndex + size, HAUI_COMMAND_LIST_SIZE);
    if (state->commandListIndex + size >= HAUI_COMMAND_LIST_SIZE) {
        state->commandListFull = 1;
        return 0;
    }
    HauiCommand* command = (HauiCommand*)(state->commandList + state->commandListIndex);
    // Cleared so padding bytes never carry last frame's data into the frame hash.
    memset(command, 0, size);
    command->type = type;
    command->size = size;
    state->commandListIndex += size;
    return command;
}

static inline HauiCommand* haui_push_draw(HauiState* state, u32 type, u32 size) {
    // Once one draw has failed, every later draw in the frame is dropped too. Only root jumps are
    // still tried.
    if (state->commandListFull) return 0;
    return haui_push_command(state, type, size);
}

static const HauiRect HAUI_UNCLIPPED_RECT = {-HAUI_UNCLIPPED, -HAUI_UNCLIPPED, HAUI_UNCLIPPED, HAUI_UNCLIPPED};

HauiRect haui_current_clip(HauiState* state) {
    return state->clipStackIndex > 0 ? state->clipStack[state->clipStackIndex - 1] : HAUI_UNCLIPPED_RECT;
}

static void haui_push_clip_raw(HauiState* state, HauiRect rect) {
    HA_ASSERT_LT_U32(state->clipStackIndex, HAUI_MAX_CLIP_STACK);
    if (state->clipStackIndex >= HAUI_MAX_CLIP_STACK) {
        ++state->clipStackOverflow;
        return;
    }
    state->clipStack[state->clipStackIndex++] = rect;
}

void haui_push_clip(HauiState* state, HauiRect rect) {
    // Each new clip is cut to the one below it, so nested clips can only shrink.
    haui_push_clip_raw(state, haui_rect_intersect(rect, haui_current_clip(state)));
}

void haui_push_clip_unclipped(HauiState* state) { haui_push_clip_raw(state, HAUI_UNCLIPPED_RECT); }

void haui_pop_clip(HauiState* state) {
    // Pops that match pushes refused at the limit only lower the overflow count.
    if (state->clipStackOverflow > 0) {
        --state->clipStackOverflow;
        return;
    }
    HA_ASSERT_GT_U32(state->clipStackIndex, HA_IMM_U32(0));
    if (state->clipStackIndex > 0) --state->clipStackIndex;
}

static void haui_emit_clip(HauiState* state, HauiRect rect) {
    HauiClipCommand* clip = (HauiClipCommand*)haui_push_draw(state, HauiCommand_Clip, HAUI_CLIP_COMMAND_SIZE);
    if (clip) clip->rect = rect;
}

// The clipping rule: 0 = wholly outside (emit nothing), 1 = inside, 2 = crossing (a clip
// command was emitted if the clip has an area; the caller resets it after its command).
static u32 haui_clip_begin(HauiState* state, HauiRect r) {
    HauiRect k = haui_current_clip(state);
    if (r.x0 > k.x1 || r.x1 < k.x0 || r.y0 > k.y1 || r.y1 < k.y0) return 0;
    if (r.x0 < k.x0 || r.y0 < k.y0 || r.x1 > k.x1 || r.y1 > k.y1) {
        if (k.x1 - k.x0 > 0.0f && k.y1 - k.y0 > 0.0f) haui_emit_clip(state, k);
        return 2;
    }
    return 1;
}

static void haui_clip_end(HauiState* state, u32 clipped) {
    // Each crossing command is followed by an unclipped clip, so a clip command affects only the
    // one draw before the reset.
    if (clipped == 2) haui_emit_clip(state, HAUI_UNCLIPPED_RECT);
}

void haui_draw_rect(HauiState* state, HauiRect rect, u32 shapeFlags, f32 radius, f32 thickness, V4 colour,
                    V4 secondColour) {
    u32 clipped = haui_clip_begin(state, rect);
    if (!clipped) return;
    HauiRectCommand* c = (HauiRectCommand*)haui_push_draw(state, HauiCommand_Rect, HAUI_RECT_COMMAND_SIZE);
    if (c) {
        c->rect = rect;
        c->shapeFlags = shapeFlags;
        c->radius = radius;
        c->thickness = thickness;
        c->colour = colour;
        c->secondColour = secondColour;
    }
    haui_clip_end(state, clipped);
}

void haui_draw_circle(HauiState* state, V2 centre, f32 radius, f32 thickness, u32 shapeFlags, V4 colour,
                      V4 secondColour) {
    // The circle is clipped by its bounding square.
    u32 clipped = haui_clip_begin(state, HauiRect{centre.x - radius, centre.y - radius, centre.x + radius,
                                                  centre.y + radius});
    if (!clipped) return;
    HauiCircleCommand* c = (HauiCircleCommand*)haui_push_draw(state, HauiCommand_Circle, HAUI_CIRCLE_COMMAND_SIZE);
    if (c) {
        c->centre = centre;
        c->radius = radius;
        c->thickness = thickness;
        c->shapeFlags = shapeFlags;
        c->colour = colour;
        c->secondColour = secondColour;
    }
    haui_clip_end(state, clipped);
}

void haui_draw_line(HauiState* state, V2 start, V2 end, V4 startColour, V4 endColour, f32 thickness) {
    f32 half = thickness * 0.5f;
    // The bounds widen by half the thickness on every side, so a thick line near the clip edge is
    // still tested in full.
    HauiRect bounds = {haui_min(start.x, end.x) - half, haui_min(start.y, end.y) - half,
                       haui_max(start.x, end.x) + half, haui_max(start.y, end.y) + half};
    u32 clipped = haui_clip_begin(state, bounds);
    if (!clipped) return;
    HauiLineCommand* c = (HauiLineCommand*)haui_push_draw(state, HauiCommand_Line, HAUI_LINE_COMMAND_SIZE);
    if (c) {
        c->start = start;
        c->end = end;
        c->startColour = startColour;
        c->endColour = endColour;
        c->thickness = thickness;
    }
    haui_clip_end(state, clipped);
}

void haui_draw_icon(HauiState* state, HauiRect rect, u32 iconId, V4 colour) {
    u32 clipped = haui_clip_begin(state, rect);
    if (!clipped) return;
    HauiIconCommand* c = (HauiIconCommand*)haui_push_draw(state, HauiCommand_Icon, HAUI_ICON_COMMAND_SIZE);
    if (c) {
        c->rect = rect;
        c->iconId = iconId;
        c->colour = colour;
    }
    haui_clip_end(state, clipped);
}

f32 haui_font_line_height(HauiState* state, FontReference* font) {
    if (!font || !state->fontFunctions.lineHeight) return 0.0f;
    // Rounded up to whole pixels. It is 0 without a font or a line-height callback.
    return ceilf(state->fontFunctions.lineHeight(font));
}

f32 haui_line_height(HauiState* state) {
    f32 lineHeight = haui_font_line_height(state, state->font);
    // Never 0, so the scroll step and the other users always get at least one pixel.
    return lineHeight == 0.0f ? 1.0f : lineHeight;
}

HauiRect haui_measure_text(HauiState* state, FontReference* font, String text) {
    // Measuring goes through the text callback with a null group. Empty text, or no callback,
    // measures as an empty rect at the origin.
    if (!state->fontFunctions.text || text.size == 0) return HauiRect{0, 0, 0, 0};
    return state->fontFunctions.text(0, font, text, 1, V2{0.0f, 0.0f}, 0.0f, V4{0, 0, 0, 0}, V2{1.0f, 0.0f},
                                     V2{0.0f, 1.0f});
}

static void haui_emit_text(HauiState* state, FontReference* font, V2 position, V4 colour, V2 xAxis, V2 yAxis,
                           String text, HauiRect bounds) {
    u32 clipped = haui_clip_begin(state, bounds);
    if (!clipped) return;
    // The command's size depends on the text length, because the bytes are copied in after its
    // fixed part.
    u32 size = HAUI_TEXT_COMMAND_SIZE(text.size);
    HauiTextCommand* c = (HauiTextCommand*)haui_push_draw(state, HauiCommand_Text, size);
    if (c) {
        c->font = font;
        c->position = position;
        c->colour = colour;
        c->xAxis = xAxis;
        c->yAxis = yAxis;
        c->length = text.size;
        if (text.size) memcpy(haui_text_bytes(c), text.data, text.size);
    }
    haui_clip_end(state, clipped);
}

void haui_draw_text(HauiState* state, FontReference* font, V2 position, V4 colour, V2 xAxis, V2 yAxis, String text) {
    HauiRect ink = haui_measure_text(state, font, text);
    f32 width = ink.x1 - ink.x0, height = haui_font_line_height(state, font);
    // Bounds along the two axes from the position (vertical text runs up the screen).
    V2 far = position + xAxis * width + yAxis * height;
    HauiRect bounds = {haui_min(position.x, far.x), haui_min(position.y, far.y), haui_max(position.x, far.x),
                       haui_max(position.y, far.y)};
    haui_emit_text(state, font, position, colour, xAxis, yAxis, text, bounds);
}

void haui_draw_text_box(HauiState* state, FontReference* font, String text, HauiRect box, V4 colour, u32 flags) {
    b32 vertical = (flags & HauiText_Vertical) != 0;
    // Vertical text runs up the screen: the baseline points to -y and the lines stack to +x.
    V2 xAxis = vertical ? V2{0.0f, -1.0f} : V2{1.0f, 0.0f};
    V2 yAxis = vertical ? V2{1.0f, 0.0f} : V2{0.0f, 1.0f};
    f32 lineHeight = haui_font_line_height(state, font);
    // Along the baseline and across the lines, in the box's own terms.
    f32 along = vertical ? box.y1 - box.y0 : box.x1 - box.x0;
    f32 across = vertical ? box.x1 - box.x0 : box.y1 - box.y0;

    u32 lineCount = 1;
    for (u32 i = 0; i < text.size; ++i) lineCount += text.data[i] == '\n';
    // The block of lines is centred across the box. Example: box 40 high, one line of 16 gives an
    // offset of 12.
    f32 offsetAcross = (across - (f32)lineCount * lineHeight) * 0.5f;

    // Lines wider than the box are cut at its edges, because the box is pushed as a clip.
    haui_push_clip(state, box);
    u32 start = 0, line = 0;
    for (u32 i = 0; i <= text.size; ++i) {
        if (i < text.size && text.data[i] != '\n') continue;
        String part = make_string(i - start, text.data + start);
        HauiRect ink = haui_measure_text(state, font, part);
        f32 width = ink.x1 - ink.x0;
        u32 align = flags & (HauiText_Centered | HauiText_Right);
        // A line wider than the box flips its side, unless it is centred: left becomes right so
        // its end shows, and right becomes left so its start shows.
        if ((flags & HauiText_OverflowOpposite) && width > along && !(align & HauiText_Centered))
            align = (align & HauiText_Right) ? 0u : (u32)HauiText_Right;
        f32 offsetAlong = 0.0f;
        if (align & HauiText_Centered)
            offsetAlong = (along - width) * 0.5f;
        else if (align & HauiText_Right)
            offsetAlong = along - width;
        f32 a = offsetAlong, c = offsetAcross + (f32)line * lineHeight;
        // Vertical lines start at the box's bottom edge and run up, because the baseline axis
        // points to -y.
        V2 position = vertical ? V2{box.x0 + c, box.y1 - a} : V2{box.x0 + a, box.y0 + c};
        HauiRect bounds = vertical ? HauiRect{position.x, position.y - width, position.x + lineHeight, position.y}
                                   : HauiRect{position.x, position.y, position.x + width, position.y + lineHeight};
        haui_emit_text(state, font, position, colour, xAxis, yAxis, part, bounds);
        start = i + 1;
        ++line;
    }
    haui_pop_clip(state);
}

// ---------------------------------------------------------------- @convert

static const f32 HAUI_DEBUG_DEPTH = 10000.0f;

static void haui_corner_radii(f32 radii[4], u32 shapeFlags, f32 radius) {
    // Render order: top left, top right, bottom right, bottom left.
    radii[0] = (shapeFlags & HauiShape_TopLeft) ? radius : 0.0f;
    radii[1] = (shapeFlags & HauiShape_TopRight) ? radius : 0.0f;
    radii[2] = (shapeFlags & HauiShape_BottomRight) ? radius : 0.0f;
    radii[3] = (shapeFlags & HauiShape_BottomLeft) ? radius : 0.0f;
}

static b32 haui_is_debug_colour(V4 c) {
    V4 d = HAUI_DEBUG_COLOUR;
    // Exact component equality, so only the very debug colour is caught.
    return c.x == d.x && c.y == d.y && c.z == d.z && c.w == d.w;
}

static void haui_convert_rect(RenderGroup* group, HauiRect rect, u32 flags, f32 radius, f32 thickness, V4 colour,
                              V4 secondColour, f32 depth, f32 lineHeight, b32 debugView) {
    V2 size = {rect.x1 - rect.x0, rect.y1 - rect.y0};
    V2 centre = {rect.x0 + size.x * 0.5f, rect.y0 + size.y * 0.5f};
    u32 packed = render_pack_colour(colour);
    f32 radii[4];
    // In the layout debug view, a debug-coloured rect is drawn square at HAUI_DEBUG_DEPTH instead
    // of at the command's depth.
    if (debugView && haui_is_debug_colour(colour)) {
        const f32 square[4] = {0, 0, 0, 0};
        render_rounded_rect(group, centre, size, HAUI_DEBUG_DEPTH, square, 0.5f, 1.0f, packed, packed);
        return;
    }
    if (flags & HauiShape_Outline) {
        // A ring thinner than a pixel leaves only specks where the corners curve; draw it one
        // pixel wide instead, with its colour weakened to the coverage it was meant to have.
        if (thickness > 0.0f && thickness < 1.0f) {
            packed = render_pack_colour(V4{colour.x, colour.y, colour.z, colour.w * thickness});
            thickness = 1.0f;
        }
        // The corner radius grows by the thickness, so the ring's curve follows the filled shape
        // inside it.
        haui_corner_radii(radii, flags, radius + thickness);
        render_rounded_rect(group, centre, size, depth, radii, thickness, 1.0f, packed, packed);
    } else if (flags & (HauiShape_Sunken | HauiShape_Raised)) {
        // Example: line height 16 gives e 0.96, and the inner fill shrinks by half the radius plus
        // that. Without a font e is 0.5.
        f32 e = lineHeight > 0.0f ? 0.06f * lineHeight : 0.5f;
        f32 shrink = radius * 0.5f + e;
        haui_corner_radii(radii, flags, radius);
        render_rounded_rect(group, centre, V2{size.x - shrink, size.y - shrink}, depth, radii, 0.0f, 1.0f, packed,
                            packed);
        haui_corner_radii(radii, flags, radius + e);
        f32 threshold = (flags & HauiShape_Raised) ? -3.0f : -1.0f;
        // The edge ring is e thick around the shape, less e in size. The threshold passed is
        // decided by Raised against Sunken.
        render_rounded_rect(group, centre, V2{size.x - e, size.y - e}, depth, radii, e, threshold, packed, packed);
    } else if (flags & HauiShape_TwoColours) {
        haui_corner_radii(radii, flags, radius);
        render_rounded_rect(group, centre, size, depth, radii, 0.0f, thickness, packed,
                            render_pack_colour(secondColour));
    } else {
        haui_corner_radii(radii, flags, radius);
        render_rounded_rect(group, centre, size, depth, radii, 0.0f, 1.0f, packed, packed);
    }
}

static void haui_convert_clip(RenderGroup* group, HauiRect rect) {
    const f32* m = group->transform;
    // Two opposite corners are transformed by group->transform, divided by w (taken as 1 when 0)
    // and clamped to -1..1.
    f32 xs[2] = {rect.x0, rect.x1}, ys[2] = {rect.y0, rect.y1};
    f32 out[2][2];
    for (u32 i = 0; i < 2; ++i) {
        f32 x = xs[i], y = ys[i];
        f32 w = m[12] * x + m[13] * y + m[15];
        if (w == 0.0f) w = 1.0f;
        out[i][0] = haui_clamp((m[0] * x + m[1] * y + m[3]) / w, -1.0f, 1.0f);
        out[i][1] = haui_clamp((m[4] * x + m[5] * y + m[7]) / w, -1.0f, 1.0f);
    }
    // Min and max are taken per axis, so a transform that flips an axis still gives an ordered
    // rectangle.
    group->clipRect[0] = haui_min(out[0][0], out[1][0]);
    group->clipRect[1] = haui_min(out[0][1], out[1][1]);
    group->clipRect[2] = haui_max(out[0][0], out[1][0]);
    group->clipRect[3] = haui_max(out[0][1], out[1][1]);
    render_drop_entry(group);
}

// An untextured filled triangle, as a quad whose last corner repeats the third.
static void haui_triangle(RenderGroup* group, V2 a, V2 b, V2 c, f32 depth, u32 colour) {
    // When render_begin_geometry refuses, the icon is left out.
    if (!render_begin_geometry(group, 4, 6, 0)) return;
    RenderVertex v[4] = {};
    V2 corners[4] = {a, b, c, c};
    for (u32 i = 0; i < 4; ++i) {
        v[i].position = V3{corners[i].x, corners[i].y, depth};
        v[i].normal = V3{0.0f, 0.0f, 1.0f};
        v[i].colour = colour;
    }
    static const u16 indices[6] = {0, 1, 2, 2, 3, 0};
    render_push_geometry(group->commands, group->currentEntry, 0, 4, v, 6, indices);
}

static void haui_convert_icon(HauiState* state, RenderGroup* group, HauiIconCommand* icon, f32 depth) {
    HauiRect r = icon->rect;
    // The font's glyph callback is tried first with 0xE000 plus the icon id. When it draws, the
    // shapes below are skipped.
    if (state->fontFunctions.iconGlyph &&
        state->fontFunctions.iconGlyph(group, state->font, 0xE000 + icon->iconId, r, depth, icon->colour))
        return;
    u32 colour = render_pack_colour(icon->colour);
    f32 cx = (r.x0 + r.x1) * 0.5f, cy = (r.y0 + r.y1) * 0.5f;
    switch (icon->iconId) {
    case 2:
    case 16:
        render_line(group, V2{r.x0, cy}, V2{cx, r.y1}, depth, 2.0f, colour, colour);
        render_line(group, V2{cx, r.y1}, V2{r.x1, r.y0}, depth, 2.0f, colour, colour);
        break;
    case 3:  // minus
        render_line(group, V2{r.x0, cy}, V2{r.x1, cy}, depth, 2.0f, colour, colour);
        break;
    case 4:  // plus
        render_line(group, V2{r.x0, cy}, V2{r.x1, cy}, depth, 2.0f, colour, colour);
        render_line(group, V2{cx, r.y0}, V2{cx, r.y1}, depth, 2.0f, colour, colour);
        break;
    case 5:
        haui_triangle(group, V2{r.x1 - 1.0f, r.y0}, V2{r.x1 - 1.0f, r.y1 - 1.0f}, V2{r.x0, r.y1 - 1.0f}, depth,
                      colour);
        break;
    case 6:  // left
        haui_triangle(group, V2{r.x1, r.y0}, V2{r.x1, r.y1}, V2{r.x0, cy}, depth, colour);
        break;
    case 7:  // right
        haui_triangle(group, V2{r.x0, r.y0}, V2{r.x1, cy}, V2{r.x0, r.y1}, depth, colour);
        break;
    case 8:
    case 9:
        // Drawn as one letter of the font at the icon's top left; nothing is drawn without a text
        // callback.
        if (state->fontFunctions.text)
            state->fontFunctions.text(group, state->font, icon->iconId == 8 ? STR("D") : STR("F"), 0,
                                      V2{r.x0, r.y0}, depth, icon->colour, V2{1.0f, 0.0f}, V2{0.0f, 1.0f});
        break;
    case 10:
        render_line(group, V2{cx, cy}, V2{cx, r.y1}, depth, 4.0f, colour, colour);
        haui_triangle(group, V2{r.x0, cy}, V2{r.x1, cy}, V2{cx, r.y0}, depth, colour);
        break;
    case 11:  // up
        haui_triangle(group, V2{r.x0, r.y1}, V2{cx, r.y0}, V2{r.x1, r.y1}, depth, colour);
        break;
    case 12:  // down
        haui_triangle(group, V2{r.x0, r.y0}, V2{r.x1, r.y0}, V2{cx, r.y1}, depth, colour);
        break;
    case 13:  // frame
        render_line(group, V2{r.x0, r.y0}, V2{r.x1, r.y0}, depth, 1.0f, colour, colour);
        render_line(group, V2{r.x1, r.y0}, V2{r.x1, r.y1}, depth, 1.0f, colour, colour);
        render_line(group, V2{r.x1, r.y1}, V2{r.x0, r.y1}, depth, 1.0f, colour, colour);
        render_line(group, V2{r.x0, r.y1}, V2{r.x0, r.y0}, depth, 1.0f, colour, colour);
        break;
    default:  // a cross for ids without a shape of their own
        render_line(group, V2{r.x0, r.y0}, V2{r.x1, r.y1}, depth, 1.0f, colour, colour);
        render_line(group, V2{r.x1, r.y0}, V2{r.x0, r.y1}, depth, 1.0f, colour, colour);
        break;
    }
}

void haui_convert(HauiState* state, RenderGroup* group) {
    // Walks the list from its first command and follows jumps, so roots are drawn in the z-order
    // haui_link_roots set up.
    u8* at = state->commandList;
    u8* end = state->commandList + state->commandListIndex;
    f32 depth = 0.0f;
    f32 lineHeight = haui_font_line_height(state, state->font);
    b32 debugView = state->layoutDebug != 0;
    // Links only ever go forward within one root or to another root's run; the step bound
    // stops a corrupted chain from looping.
    u32 jumpBudget = HAUI_COMMAND_LIST_SIZE / HAUI_JUMP_COMMAND_SIZE;
    while (at < end) {
        HauiCommand* command = (HauiCommand*)at;
        // A size too small to be a command, or running past the end, stops the walk. The rest of
        // the frame is not drawn.
        if (command->size < sizeof(HauiCommand) || command->size > (u64)(end - at)) break;
        switch (command->type) {
        case HauiCommand_Jump: {
            HauiJumpCommand* jump = (HauiJumpCommand*)command;
            // A jump with no target, or with the budget used up, is stepped over in list order.
            if (jump->target && jumpBudget > 0) {
                --jumpBudget;
                at = (u8*)jump->target;
            } else {
                at += command->size;
            }
            // Jumps neither draw nor take a depth step.
            continue;
        }
        case HauiCommand_Clip:
            haui_convert_clip(group, ((HauiClipCommand*)command)->rect);
            break;
        case HauiCommand_Rect: {
            HauiRectCommand* r = (HauiRectCommand*)command;
            haui_convert_rect(group, r->rect, r->shapeFlags, r->radius, r->thickness, r->colour, r->secondColour,
                              depth, lineHeight, debugView);
            break;
        }
        case HauiCommand_Circle: {
            HauiCircleCommand* c = (HauiCircleCommand*)command;
            HauiRect rect = {c->centre.x - c->radius, c->centre.y - c->radius, c->centre.x + c->radius,
                             c->centre.y + c->radius};
            haui_convert_rect(group, rect, c->shapeFlags | HauiShape_AllCorners, c->radius, c->thickness, c->colour,
                              c->secondColour, depth, lineHeight, debugView);
            break;
        }
        case HauiCommand_Line: {
            HauiLineCommand* l = (HauiLineCommand*)command;
            render_line(group, l->start, l->end, depth, l->thickness, render_pack_colour(l->startColour),
                        render_pack_colour(l->endColour));
            break;
        }
        case HauiCommand_Text: {
            HauiTextCommand* t = (HauiTextCommand*)command;
            if (state->fontFunctions.text && t->length)
                state->fontFunctions.text(group, t->font, make_string(t->length, haui_text_bytes(t)), 0, t->position,
                                          depth, t->colour, t->xAxis, t->yAxis);
            break;
        }
        case HauiCommand_Icon:
            haui_convert_icon(state, group, (HauiIconCommand*)command, depth);
            break;
        default:
            break;  // unknown kinds are skipped
        }
        // Each drawn command, clips included, is one depth step deeper than the one before, so
        // later commands have the larger depth.
        depth += 1.0f;
        at += command->size;
    }
}
