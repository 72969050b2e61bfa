// haui core: ids, the container pool, z-order linking of root runs, the clipping rule and the
// command bytes, text in a box, frame hashing, windows (popups, raising, dragging).
#include "test_haui_fixture.h"
#include "platforms/src/haui_internal.h"

namespace {

// Adds nothing to HauiTest; it only gives the core tests their own suite name.
struct BaseTest : HauiTest {};

// Hashes the name under the id on top of the id stack, so the same name gives different ids
// depending on what was pushed before the call; strlen leaves the terminator out of the hash.
u32 id_of(HauiState* s, const char* name) { return haui_get_id(s, name, std::strlen(name)); }

// ---------------------------------------------------------------- ids

TEST_F(BaseTest, IdIsFnv1aSeededByTheStackTop) {
    EXPECT_EQ(id_of(state, ""), 0x811C9DC5u);
    EXPECT_EQ(id_of(state, "a"), 0xE40C292Cu);  // published FNV-1a test vector
    EXPECT_EQ(id_of(state, "foobar"), 0xBF9CF968u);
    // haui_get_id also stores its result in lastId, so lastId matches the most recent call,
    // "foobar".
    EXPECT_EQ(state->lastId, 0xBF9CF968u);

    // Both parents are hashed with nothing pushed; each is then pushed in turn as the seed for the
    // child name "OK".
    u32 parentA = id_of(state, "Window A"), parentB = id_of(state, "Window B");
    haui_push_id(state, parentA);
    u32 okA = id_of(state, "OK");
    // With parentA on top, the id equals haui_hash seeded with parentA, so the stack top acts as
    // the hash seed.
    EXPECT_EQ(okA, haui_hash(parentA, "OK", 2));
    haui_pop_id(state);
    haui_push_id(state, parentB);
    u32 okB = id_of(state, "OK");
    haui_pop_id(state);
    EXPECT_NE(okA, okB);
    haui_push_id(state, parentA);
    EXPECT_EQ(id_of(state, "OK"), okA);  // same name, same place: same id
    haui_pop_id(state);
}

TEST_F(BaseTest, IdStackLimitLogsAndDropsThePush) {
    // Fills the stack to exactly HAUI_MAX_ID_STACK entries, holding 1 to MAX; none of these pushes
    // may log anything.
    for (u32 i = 0; i < HAUI_MAX_ID_STACK; ++i) haui_push_id(state, i + 1);
    EXPECT_EQ(log(), "");
    // One push past the limit is logged and then dropped: the index stays at the limit and nothing
    // is written.
    haui_push_id(state, 99);
    EXPECT_EQ(state->idStackIndex, (u32)HAUI_MAX_ID_STACK);
    // The top slot still holds MAX, which the loop's last pass pushed (i = MAX-1 pushes MAX), so
    // 99 went nowhere.
    EXPECT_EQ(state->idStack[HAUI_MAX_ID_STACK - 1], (u32)HAUI_MAX_ID_STACK);
    EXPECT_NE(log().find("Assertion 'state->idStackIndex < HAUI_MAX_ID_STACK' failed, 32 < 32."), std::string::npos);
}

// ---------------------------------------------------------------- container pool

TEST_F(BaseTest, PoolFullFailsAndAnUnusedSlotIsReused) {
    next_input();
    begin();
    // Every id from 1 to POOL_SIZE takes its own slot this frame; ASSERT stops at the first
    // failure, and the streamed i names it.
    for (u32 i = 1; i <= HAUI_CONTAINER_POOL_SIZE; ++i) ASSERT_NE(haui_get_container(state, i, 0), nullptr) << i;
    EXPECT_EQ(log(), "");
    // With every slot used in the current frame, id 65 finds none: the call returns null, and the
    // log shows the slot search ended at -1.
    EXPECT_EQ(haui_get_container(state, 65, 0), nullptr);
    EXPECT_NE(log().find("Assertion 'result > HA_IMM_I32(-1)' failed, -1 > -1."), std::string::npos);
    end();

    // Next frame every window but id 64 is begun again: the new one takes id 64's slot.
    next_input();
    begin();
    // Ids 1 to POOL_SIZE-1 are touched again, so the only slot not used this frame is the one id
    // 64 held.
    for (u32 i = 1; i < HAUI_CONTAINER_POOL_SIZE; ++i) haui_get_container(state, i, 0);
    HauiContainer* fresh = haui_get_container(state, 100, 0);
    ASSERT_NE(fresh, nullptr);
    // The new container takes the last array slot, the one id 64 held, which shows that a slot
    // unused in the current frame may be handed over.
    EXPECT_EQ(fresh, &state->containers[HAUI_CONTAINER_POOL_SIZE - 1]);
    // A freshly created container starts with exactly Open and New set.
    EXPECT_EQ(fresh->flags, (u32)(HauiContainer_Open | HauiContainer_New));
    // HauiWindow_Closed asks for a lookup that never creates, so null here shows that id 64 owns
    // no slot any more.
    EXPECT_EQ(haui_get_container(state, 64, HauiWindow_Closed), nullptr);  // evicted
    EXPECT_EQ(log(), "");
    end();
}

TEST_F(BaseTest, ClosedFlagNeverCreates) {
    next_input();
    begin();
    ASSERT_TRUE(haui_begin_root_window(state));
    // The command index is saved so the test can show that refusing the window emits no commands
    // at all.
    u64 before = state->commandListIndex;
    // The flags in popupStyle make this a lookup that does not create, so a "Menu" that was never
    // opened returns 0.
    EXPECT_EQ(haui_begin_window(state, "Menu", 4, &state->popupStyle, HauiRect{0, 0, 10, 10}), 0u);
    EXPECT_EQ(state->commandListIndex, before);
    u32 used = 0;
    // A slot counts as used when its lastUsedFrame is nonzero; only the root window's slot may be
    // taken.
    for (HauiContainerSlot& slot : state->containerSlots) used += slot.lastUsedFrame != 0;
    EXPECT_EQ(used, 1u);  // only the root window
    // This end_window closes the root window; the refused "Menu" gets no end of its own.
    haui_end_window(state);
    end();
}

TEST_F(BaseTest, NewContainersGoToTheFrontButTheRootWindowStaysAtZero) {
    next_input();
    begin();
    haui_begin_root_window(state);
    // Each new container goes one above the current front, giving z 1 and then z 2, while the root
    // window keeps z 0.
    HauiContainer* a = haui_get_container(state, 1, 0);
    HauiContainer* b = haui_get_container(state, 2, 0);
    EXPECT_EQ(state->rootWindow->zIndex, 0);
    EXPECT_EQ(a->zIndex, 1);
    EXPECT_EQ(b->zIndex, 2);
    haui_end_window(state);
    end();
}

// ---------------------------------------------------------------- root runs and z-order

// Each root draws rectangles whose red channel names it and green channel numbers them.
void marked_rect(HauiState* s, f32 root, f32 n) {
    // Both colours carry (root, n), so tests can read colour.x and colour.y from each rect command
    // to recover which root drew it and in what order.
    haui_draw_rect(s, HauiRect{0, 0, 1, 1}, 0, 0, 0, V4{root, n, 0, 1}, V4{root, n, 0, 1});
}

TEST_F(BaseTest, RootRunsComeOutInZOrderWithTheirInnerOrderKept) {
    next_input();
    begin();
    HauiContainer* c[3];
    // Ids 10 to 12 get z indices 7, 2 and 5 by hand, so the drawing order should be c[1], c[2],
    // c[0].
    for (u32 i = 0; i < 3; ++i) c[i] = haui_get_container(state, 10 + i, 0);
    c[0]->zIndex = 7;
    c[1]->zIndex = 2;
    c[2]->zIndex = 5;
    // Root 0 holds root 1 nested between its own commands; root 2 follows.
    haui_begin_root_container(state, c[0]);
    haui_push_layout(state, HauiRect{0, 0, 10, 10});
    marked_rect(state, 0, 0);
    // c[1] begins while c[0] is still open, so its two rects sit in the middle of c[0]'s run in
    // the raw command list.
    haui_begin_root_container(state, c[1]);
    haui_push_layout(state, HauiRect{0, 0, 10, 10});
    marked_rect(state, 1, 0);
    marked_rect(state, 1, 1);
    haui_end_root_container(state);
    marked_rect(state, 0, 1);
    haui_end_root_container(state);
    haui_begin_root_container(state, c[2]);
    haui_push_layout(state, HauiRect{0, 0, 10, 10});
    marked_rect(state, 2, 0);
    haui_end_root_container(state);
    end();

    std::vector<std::pair<int, int>> order;
    // drawing_order() walks the commands in the order they are drawn, which here differs from
    // their order in the list.
    for (HauiCommand* cmd : drawing_order()) {
        ASSERT_EQ(cmd->type, (u32)HauiCommand_Rect);
        V4 col = ((HauiRectCommand*)cmd)->colour;
        order.push_back({(int)col.x, (int)col.y});
    }
    // Lower z is drawn first: root 1 (z 2), then root 2 (z 5), then root 0 (z 7), whose two rects
    // come out together even though root 1's run was nested between them.
    std::vector<std::pair<int, int>> expected = {{1, 0}, {1, 1}, {2, 0}, {0, 0}, {0, 1}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(log(), "");
}

TEST_F(BaseTest, EqualZIndicesKeepTheirOrder) {
    next_input();
    begin();
    for (u32 i = 0; i < 4; ++i) {
        HauiContainer* c = haui_get_container(state, 20 + i, 0);
        // All four roots share z 3, so the order they were created in, 0 to 3, must be kept.
        c->zIndex = 3;
        haui_begin_root_container(state, c);
        haui_push_layout(state, HauiRect{0, 0, 10, 10});
        marked_rect(state, (f32)i, 0);
        haui_end_root_container(state);
    }
    end();
    std::vector<int> order;
    for (HauiCommand* cmd : drawing_order()) order.push_back((int)((HauiRectCommand*)cmd)->colour.x);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// ---------------------------------------------------------------- clipping rule and bytes

struct ClipCase {
    const char* name;
    HauiRect clip;
    HauiRect rect;
    std::vector<u32> types;
};

TEST_F(BaseTest, ClippingRuleEmitsClipCommandsOnlyAroundCrossingCommands) {
    // Each case lists the command types between push and pop: nothing when the rect lies wholly
    // outside the clip, the rect alone when it lies inside (touching the edges counts as inside),
    // and set, rect, reset when it crosses. With a zero-width clip, the rect is kept and only a
    // reset follows it.
    const ClipCase cases[] = {
        {"wholly outside", {0, 0, 100, 100}, {200, 200, 300, 300}, {}},
        {"wholly inside", {0, 0, 100, 100}, {10, 10, 20, 20}, {HauiCommand_Rect}},
        {"touching the edge is inside", {0, 0, 100, 100}, {0, 0, 100, 100}, {HauiCommand_Rect}},
        {"crossing", {0, 0, 100, 100}, {50, 50, 150, 150}, {HauiCommand_Clip, HauiCommand_Rect, HauiCommand_Clip}},
        {"zero-width clip", {0, 0, 0, 100}, {-10, 10, 10, 20}, {HauiCommand_Rect, HauiCommand_Clip}},
    };
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        next_input();
        begin();
        haui_push_clip(state, c.clip);
        haui_draw_rect(state, c.rect, 0x78, 2.0f, 0.0f, V4{1, 0, 0, 1}, V4{0, 1, 0, 1});
        haui_pop_clip(state);
        std::vector<HauiCommand*> list = list_order();
        EXPECT_EQ(types(list), c.types);
        // Three commands mean the crossing case: the set carries the clip rect, and the reset
        // carries fixed bit patterns, one shared by both minimum coordinates and another shared by
        // both maxima.
        if (c.types.size() == 3) {
            HauiClipCommand* set = (HauiClipCommand*)list[0];
            HauiClipCommand* reset = (HauiClipCommand*)list[2];
            // 24 bytes: the 8-byte header (type and size, as in the rect bytes below) plus four
            // f32 for the rect.
            EXPECT_EQ(set->header.size, 24u);
            EXPECT_TRUE(same_rect(set->rect, c.clip));
            EXPECT_EQ(f32_bits(reset->rect.x0), 0xCE6E6B28u);
            EXPECT_EQ(f32_bits(reset->rect.y0), 0xCE6E6B28u);
            EXPECT_EQ(f32_bits(reset->rect.x1), 0x4E6E6B28u);
            EXPECT_EQ(f32_bits(reset->rect.y1), 0x4E6E6B28u);
        }
        end();
    }
}

template <typename T>
void put(std::vector<u8>& bytes, T value) {
    // Appends the value's raw bytes in host order, so the expected buffer compares byte for byte
    // with the command memory.
    const u8* p = (const u8*)&value;
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

TEST_F(BaseTest, RectangleCommandBytes) {
    next_input();
    begin();
    haui_draw_rect(state, HauiRect{1, 2, 3, 4}, 0x79, 5.0f, 6.0f, V4{0.1f, 0.2f, 0.3f, 0.4f}, V4{0.5f, 0.6f, 0.7f, 0.8f});
    std::vector<u8> expected;
    // The header is the type value 4 followed by the total size 72.
    put<u32>(expected, 4);
    // 72 = 8 header + 16 rect + 4 flags + 8 for the two floats + 32 for two colours = 68, padded
    // up to 72.
    put<u32>(expected, 72);
    for (f32 v : {1.0f, 2.0f, 3.0f, 4.0f}) put(expected, v);
    put<u32>(expected, 0x79);
    put(expected, 5.0f);
    put(expected, 6.0f);
    for (f32 v : {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}) put(expected, v);
    put<u32>(expected, 0);  // padding to a multiple of 8
    // commandListIndex is the byte offset of the next free position, so one rect moves it to 72.
    ASSERT_EQ(state->commandListIndex, 72u);
    EXPECT_EQ(std::vector<u8>(state->commandList, state->commandList + 72), expected);
    end();
}

TEST_F(BaseTest, CommandSizes) {
    next_input();
    begin();
    haui_draw_line(state, V2{0, 0}, V2{5, 5}, V4{1, 1, 1, 1}, V4{1, 1, 1, 1}, 1.0f);
    haui_draw_circle(state, V2{5, 5}, 3.0f, 0.0f, 0x78, V4{1, 1, 1, 1}, V4{1, 1, 1, 1});
    haui_draw_icon(state, HauiRect{0, 0, 8, 8}, 2, V4{1, 1, 1, 1});
    std::vector<u32> sizes;
    for (HauiCommand* c : list_order()) sizes.push_back(c->size);
    // Each size is a multiple of 8, the same rounding that the rect's padding shows.
    EXPECT_EQ(sizes, (std::vector<u32>{64, 64, 48}));
    end();
}

struct TextSizeCase {
    const char* text;
    u32 size;
};

TEST_F(BaseTest, TextCommandSizeAndZeroTerminator) {
    // Sizes grow in steps of 8: empty text takes 64, one to eight bytes take 72, and a ninth byte
    // pushes the size to 80.
    const TextSizeCase cases[] = {{"", 64}, {"a", 72}, {"abc", 72}, {"abcdefgh", 72}, {"abcdefghi", 80}};
    for (const TextSizeCase& c : cases) {
        SCOPED_TRACE(c.text);
        next_input();
        begin();
        String text = make_string((u32)std::strlen(c.text), c.text);
        haui_draw_text(state, state->font, V2{0, 0}, V4{1, 1, 1, 1}, V2{1, 0}, V2{0, 1}, text);
        std::vector<HauiCommand*> list = list_order();
        ASSERT_EQ(list.size(), 1u);
        HauiTextCommand* t = (HauiTextCommand*)list[0];
        EXPECT_EQ(t->header.type, (u32)HauiCommand_Text);
        EXPECT_EQ(t->header.size, c.size);
        EXPECT_EQ(t->length, text.size);
        // haui_text_bytes points at the copied text inside the command; a zero byte must follow it
        // so it can be read as a C string.
        EXPECT_EQ(std::memcmp(haui_text_bytes(t), c.text, text.size), 0);
        EXPECT_EQ(haui_text_bytes(t)[text.size], 0);
        // The command stores the font pointer it was given, not a copy of it.
        EXPECT_EQ(t->font, state->font);
        end();
    }
}

TEST_F(BaseTest, FullCommandListDropsCommandsAndLogs) {
    next_input();
    begin();
    // Ten more rects than the list can hold, to run past its end.
    u32 count = HAUI_COMMAND_LIST_SIZE / HAUI_RECT_COMMAND_SIZE + 10;
    for (u32 i = 0; i < count; ++i) haui_draw_rect(state, HauiRect{0, 0, 1, 1}, 0, 0, 0, V4{}, V4{});
    EXPECT_LT(state->commandListIndex, (u64)HAUI_COMMAND_LIST_SIZE);
    // 3640 × 72 = 262080: appending stops at the last rect whose end stays strictly below the list
    // size, the condition quoted in the log.
    EXPECT_EQ(state->commandListIndex, 3640u * 72u);  // the last one that stays below the size
    EXPECT_NE(log().find("Assertion 'state->commandListIndex + size < HAUI_COMMAND_LIST_SIZE' failed"),
              std::string::npos);
    end();
    next_input();
    begin();
    haui_draw_rect(state, HauiRect{0, 0, 1, 1}, 0, 0, 0, V4{}, V4{});
    // The list starts from zero in the next frame, so one rect leaves the index at 72 again.
    EXPECT_EQ(state->commandListIndex, 72u);  // the next frame starts afresh
    end();
}

// ---------------------------------------------------------------- text in a box

struct TextBoxCase {
    const char* name;
    const char* text;
    HauiRect box;
    u32 flags;
    std::vector<V2> positions;
};

// With 10 px per byte and 20 px lines: "ab" is 20 wide, placed at x 0 and at y (100-20)/2 = 40;
// two centred lines are 40 tall, so they start at y 30 and x (100-20)/2 = 40; right-aligned "abc"
// starts at 100-30 = 70; "abcdef" is 60 wide in a 40 box, so flipping its overflow gives 40-60 =
// -20; vertical text starts at the bottom edge, y 100.
TEST_F(BaseTest, TextBoxPlacesLines) {
    // The test font: 10 pixels per byte, lines 20 high.
    const TextBoxCase cases[] = {
        {"left, centred vertically", "ab", {0, 0, 100, 100}, 0, {{0, 40}}},
        {"two centred lines", "ab\ncd", {0, 0, 100, 100}, HauiText_Centered, {{40, 30}, {40, 50}}},
        {"right", "abc", {0, 0, 100, 100}, HauiText_Right, {{70, 40}}},
        {"too wide, left, overflowing to the right", "abcdef", {0, 0, 40, 20}, 0, {{0, 0}}},
        {"too wide flips to the right edge", "abcdef", {0, 0, 40, 20}, HauiText_OverflowOpposite, {{-20, 0}}},
        {"too wide right flips to the left", "abcdef", {0, 0, 40, 20}, HauiText_Right | HauiText_OverflowOpposite,
         {{0, 0}}},
        {"vertical runs up from the bottom", "ab", {0, 0, 100, 100}, HauiText_Vertical, {{40, 100}}},
    };
    for (const TextBoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        next_input();
        begin();
        haui_draw_text_box(state, state->font, make_string((u32)std::strlen(c.text), c.text), c.box, V4{1, 1, 1, 1},
                           c.flags);
        std::vector<V2> got;
        for (HauiCommand* cmd : list_order()) {
            if (cmd->type != HauiCommand_Text) continue;
            got.push_back(((HauiTextCommand*)cmd)->position);
            // Vertical lines use an x axis with y = -1 and a y axis with x = 1, so each line
            // advances upwards from its start.
            if (c.flags & HauiText_Vertical) {
                EXPECT_EQ(((HauiTextCommand*)cmd)->xAxis.y, -1.0f);
                EXPECT_EQ(((HauiTextCommand*)cmd)->yAxis.x, 1.0f);
            }
        }
        ASSERT_EQ(got.size(), c.positions.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].x, c.positions[i].x) << i;
            EXPECT_EQ(got[i].y, c.positions[i].y) << i;
        }
        // Any clip the box pushed for overflowing text has been popped again by the time it
        // returns.
        EXPECT_EQ(state->clipStackIndex, 0u);
        end();
    }
}

TEST_F(BaseTest, TextBoxClipsLinesThatLeaveTheBox) {
    next_input();
    begin();
    // The 60 px line leaves the 40 px box, so its text command is wrapped in a clip set and a clip
    // reset.
    haui_draw_text_box(state, state->font, STR("abcdef"), HauiRect{0, 0, 40, 20}, V4{1, 1, 1, 1}, 0);
    EXPECT_EQ(types(list_order()), (std::vector<u32>{HauiCommand_Clip, HauiCommand_Text, HauiCommand_Clip}));
    end();
}

// ---------------------------------------------------------------- frames

void build_screen(HauiState* s, f32 width) {
    // Draws the same row, rectangle and centred text every frame; only the width changes, so the
    // frame hash can tell equal frames from changed ones.
    haui_begin_root_window(s);
    f32 w = width;
    haui_layout_row(s, 1, &w, 0, 0);
    HauiRect r = haui_layout_next(s);
    haui_draw_rect(s, r, 0x78, 3.0f, 0.0f, V4{0.5f, 0.5f, 0.5f, 1}, V4{0.5f, 0.5f, 0.5f, 1});
    haui_draw_text_box(s, s->font, STR("Searching for the KR2..."), r, V4{1, 1, 1, 1}, HauiText_Centered);
    haui_end_window(s);
}

TEST_F(BaseTest, IdenticalFramesAreMarkedUnchanged) {
    mouse = V2{-290, -80};
    // Three identical frames: by the last, the frame's content matches the previous one, and end
    // sets AppRequest_Unchanged in the input requests.
    for (int i = 0; i < 3; ++i) {
        next_input();
        begin();
        build_screen(state, 100);
        end();
    }
    EXPECT_TRUE(input.requests & AppRequest_Unchanged);
    next_input();
    begin();
    // A wider rectangle changes the content, so the flag drops; one repeat of the new content sets
    // it again.
    build_screen(state, 120);  // one rectangle wider
    end();
    EXPECT_FALSE(input.requests & AppRequest_Unchanged);
    next_input();
    begin();
    build_screen(state, 120);
    end();
    EXPECT_TRUE(input.requests & AppRequest_Unchanged);
    EXPECT_EQ(log(), "");
}

TEST_F(BaseTest, UnbalancedStacksAreReportedAtFrameEnd) {
    next_input();
    begin();
    haui_push_id(state, 5);
    haui_push_clip(state, HauiRect{0, 0, 1, 1});
    // end logs each stack left unbalanced, then resets both indices to zero so the next frame
    // starts clean.
    end();
    std::string text = log();
    EXPECT_NE(text.find("Assertion 'state->idStackIndex == HA_IMM_U32(0)' failed, 1 == 0."), std::string::npos);
    EXPECT_NE(text.find("Assertion 'state->clipStackIndex == HA_IMM_U32(0)' failed, 1 == 0."), std::string::npos);
    EXPECT_EQ(state->idStackIndex, 0u);
    EXPECT_EQ(state->clipStackIndex, 0u);
}

// ---------------------------------------------------------------- windows

struct WindowTest : HauiTest {
    // The rect W is begun with; the test for the default window checks that W keeps this rect over
    // later frames.
    HauiRect windowRect = {-100, -60, 50, 40};
    u32 popupOpen = 0;
    // Root window with one ordinary window "W" and, when asked, a popup "P" created open.
    void frame(bool withPopup = false, bool openPopup = false) {
        begin();
        haui_begin_root_window(state);
        if (openPopup) {
            // Creates P's container ahead of time with flag 0, which creates it open, so the popup
            // style's lookup below finds it open instead of refusing it.
            HauiContainer* p = haui_get_container(state, haui_get_id(state, "P", 1), 0);
            p->rect = HauiRect{100, -50, 200, 50};
        }
        // begin_window returns nonzero only while the window is open, and end_window is called
        // only then; the last end_window closes the root window.
        if (haui_begin_window(state, "W", 1, nullptr, windowRect)) haui_end_window(state);
        if (withPopup) {
            popupOpen = haui_begin_window(state, "P", 1, &state->popupStyle, HauiRect{100, -50, 200, 50});
            if (popupOpen) haui_end_window(state);
        }
        haui_end_window(state);
        end();
    }
    HauiContainer* container(const char* name) {
        // Rebuilds ids as seen inside the root window, whose id is "Root Window" hashed from the
        // FNV basis; the Closed flag makes this a lookup that never creates.
        haui_push_id(state, haui_hash(HAUI_FNV_BASIS, "Root Window", 11));
        u32 id = haui_get_id(state, name, std::strlen(name));
        haui_pop_id(state);
        return haui_get_container(state, id, HauiWindow_Closed);
    }
};

TEST_F(WindowTest, PopupClosesOnAPressOutsideOnly) {
    mouse = V2{150, 0};  // inside the popup
    frame(true, true);
    EXPECT_TRUE(popupOpen);
    next_input();
    // A press inside the popup leaves it open.
    press();
    frame(true);
    EXPECT_TRUE(popupOpen);
    EXPECT_TRUE(container("P")->flags & HauiContainer_Open);
    next_input();
    release();
    frame(true);
    // The pointer moves onto the root window, and an idle frame passes before the press outside.
    mouse = V2{-250, 60};  // over the root window only
    next_input();
    frame(true);
    next_input();
    press();
    frame(true);
    // Open is already cleared after the press frame; the next frame's begin_window then returns 0.
    EXPECT_FALSE(container("P")->flags & HauiContainer_Open);
    next_input();
    release();
    frame(true);
    EXPECT_FALSE(popupOpen);
    EXPECT_EQ(log(), "");
}

TEST_F(WindowTest, RootWindowIsNeverRaised) {
    mouse = V2{-250, 60};  // root window, outside "W"
    frame();
    // W's z is saved so the test can show that pressing the root window changes neither W's z nor
    // its own.
    i32 wz = container("W")->zIndex;
    next_input();
    press();
    frame();
    next_input();
    release();
    frame();
    EXPECT_EQ(state->rootWindow->zIndex, 0);
    EXPECT_EQ(container("W")->zIndex, wz);
    // Clicking W raises it only when something lies above it.
    HauiContainer* other = haui_get_container(state, 777, 0);
    (void)other;
    // Container 777 was just created at the front, above W, so this press on W must now raise it.
    mouse = V2{0, 0};
    next_input();
    frame();
    next_input();
    press();
    frame();
    EXPECT_GT(container("W")->zIndex, wz);
    EXPECT_EQ(state->rootWindow->zIndex, 0);
}

TEST_F(WindowTest, DraggedWindowStaysInsideTheRootWindow) {
    HauiWindowStyle* style = &state->defaultStyle;
    f32 border = style->borderWidth;
    // 20 px in from W's left edge and 5 px below its border, on the strip used for dragging.
    mouse = V2{windowRect.x0 + 20, windowRect.y0 + border + 5};  // on the title strip
    frame();
    next_input();
    press();
    frame();
    // The press focuses W's drag handle, so focusId is no longer zero.
    EXPECT_EQ(state->focusId != 0, true);
    // Drag a little: the window follows the pointer.
    mouse = mouse + V2{30, 10};
    next_input();
    frame();
    HauiRect moved = container("W")->rect;
    // In the first frame after the press, the window follows the pointer's (30, 10) offset
    // exactly.
    EXPECT_FLOAT_EQ(moved.x0, windowRect.x0 + 30);
    EXPECT_FLOAT_EQ(moved.y0, windowRect.y0 + 10);
    // Drag far beyond the bottom right corner: it stops at the root window's edges.
    for (int i = 0; i < 3; ++i) {
        mouse = V2{5000, 5000};
        next_input();
        frame();
    }
    HauiRect r = container("W")->rect;
    // The window is clamped so its right and bottom edges meet the screen, while its size stays
    // 150 by 100.
    EXPECT_FLOAT_EQ(r.x1, screen.x1);
    EXPECT_FLOAT_EQ(r.y1, screen.y1);
    EXPECT_FLOAT_EQ(r.x1 - r.x0, windowRect.x1 - windowRect.x0);
    EXPECT_FLOAT_EQ(r.y1 - r.y0, windowRect.y1 - windowRect.y0);
    mouse = V2{-5000, -5000};
    next_input();
    frame();
    r = container("W")->rect;
    EXPECT_FLOAT_EQ(r.x0, screen.x0);
    EXPECT_FLOAT_EQ(r.y0, screen.y0);
}

TEST_F(WindowTest, CloseButtonClosesTheWindow) {
    f32 th = state->defaultStyle.titleHeight;
    // The centre of a titleHeight square at the right end of the title strip, where one press
    // clears Open.
    mouse = V2{windowRect.x1 - th * 0.5f, windowRect.y0 + th * 0.5f};
    frame();
    next_input();
    press();
    frame();
    EXPECT_FALSE(container("W")->flags & HauiContainer_Open);
}

TEST_F(WindowTest, DefaultWindowHasTitleCloseResizeAndKeepsItsPlace) {
    mouse = V2{-250, 60};
    frame();
    HauiContainer* w = container("W");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(same_rect(w->rect, windowRect));
    // Body: title on top, footer at the bottom, padding all round.
    HauiWindowStyle* s = &state->defaultStyle;
    // The body starts below titleHeight plus padding[1] and ends above footerHeight plus
    // padding[3].
    EXPECT_FLOAT_EQ(w->body.y0, windowRect.y0 + s->titleHeight + s->padding[1]);
    EXPECT_FLOAT_EQ(w->body.y1, windowRect.y1 - s->footerHeight - s->padding[3]);
    // New is cleared after the window's first frame.
    EXPECT_FALSE(w->flags & HauiContainer_New);
    frame();
    EXPECT_TRUE(same_rect(container("W")->rect, windowRect));
}

TEST_F(WindowTest, OverlaySitsDirectlyBelowItsWindow) {
    // A copy of the default style with an overlay of alpha 0.5; that alpha also lets the test find
    // the overlay's rect among the drawn commands.
    HauiWindowStyle modal = state->defaultStyle;
    modal.overlayColour = V4{0, 0, 0, 0.5f};
    next_input();
    begin();
    haui_begin_root_window(state);
    ASSERT_TRUE(haui_begin_window(state, "M", 1, &modal, HauiRect{-50, -50, 50, 50}));
    haui_end_window(state);
    haui_end_window(state);
    end();
    HauiContainer* m = container("M");
    haui_push_id(state, haui_hash(HAUI_FNV_BASIS, "Root Window", 11));
    u32 mid = haui_get_id(state, "M", 1);
    haui_pop_id(state);
    // The overlay's id is "!overlay" hashed from M's id XORed with HAUI_INTERNAL_ID_SALT.
    HauiContainer* overlay = haui_get_container(state, haui_hash(mid ^ HAUI_INTERNAL_ID_SALT, "!overlay", 8), HauiWindow_Closed);
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->flags & HauiContainer_Overlay);
    // No other open container that has commands (head set) may have a z between the overlay's and
    // M's.
    EXPECT_GT(m->zIndex, overlay->zIndex);
    for (HauiContainer& c : state->containers) {
        if (&c != m && &c != overlay && (c.flags & HauiContainer_Open) && c.head) {
            EXPECT_FALSE(c.zIndex > overlay->zIndex && c.zIndex < m->zIndex);
        }
    }
    // The overlay's full-screen rectangle is drawn before the window's frame.
    std::vector<HauiCommand*> drawn = drawing_order();
    bool sawOverlay = false;
    for (HauiCommand* c : drawn) {
        if (c->type == HauiCommand_Rect && ((HauiRectCommand*)c)->colour.w == 0.5f) sawOverlay = true;
        // Any rect that matches M's frame must come after the overlay's rect in drawing order.
        if (c->type == HauiCommand_Rect && same_rect(((HauiRectCommand*)c)->rect, HauiRect{-50, -50, 50, 50})) {
            EXPECT_TRUE(sawOverlay);
        }
    }
    EXPECT_TRUE(sawOverlay);
}

}  // namespace

namespace {

// Windows whose size follows their content, and the resize handle's lower bound.
struct SizingTest : HauiTest {
    HauiWindowStyle style = {};
    HauiContainer* window = nullptr;
    void frame(u32 extraFlags, HauiRect rect) {
        begin();
        haui_begin_root_window(state);
        style = state->popupStyle;
        // Starts from the popup style, clears Closed and Popup so the window is created and stays
        // open, and then adds the case's sizing flags.
        style.flags = (style.flags & ~(u32)(HauiWindow_Closed | HauiWindow_Popup)) | extraFlags;
        if (haui_begin_window(state, "Auto", 4, &style, rect)) {
            // Keeps the container while it is current so it can be checked after the frame.
            window = haui_current_container(state);
            f32 w = 100;
            // A single row item 100 wide and 30 high is the whole content the window must fit.
            haui_layout_row(state, 1, &w, 30, 0);
            haui_layout_next(state);
            haui_end_window(state);
        }
        haui_end_window(state);
        end();
    }
};

struct AutoCase {
    const char* name;
    u32 flags;
    HauiRect expected;  // from (0, 0, 10, 10) with padding 6, border drawn inside
};

TEST_F(SizingTest, AutoSizeFitsTheContent) {
    // Width 100 + 2 × 6 = 112 and height 30 + 2 × 6 = 42; Centered keeps the given rect's centre
    // at (5, 5), and AnchorEnd keeps its right and bottom edges at 10.
    const AutoCase cases[] = {
        {"right and bottom edges move", 0, {0, 0, 112, 42}},
        {"about the centre", HauiWindow_Centered, {5 - 56, 5 - 21, 5 + 56, 5 + 21}},
        {"left and top edges move", HauiWindow_AnchorEnd, {10 - 112, 10 - 42, 10, 10}},
    };
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly set-up state, so its window is created anew from (0, 0,
        // 10, 10).
        TearDown();
        SetUp();
        for (int i = 0; i < 3; ++i) {
            next_input();
            frame(c.flags, HauiRect{0, 0, 10, 10});
        }
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(same_rect(window->rect, c.expected)) << window->rect;
    }
}

TEST_F(HauiTest, ResizeHandleKeepsAMinimumSize) {
    HauiRect rect = {-100, -60, 100, 60};
    auto frame = [&]() {
        begin();
        haui_begin_root_window(state);
        if (haui_begin_window(state, "R", 1, nullptr, rect)) haui_end_window(state);
        haui_end_window(state);
        end();
    };
    f32 footer = state->defaultStyle.footerHeight;
    // The centre of a footer-sized square in the window's bottom right corner, where the resize
    // handle is grabbed.
    mouse = V2{rect.x1 - footer * 0.5f, rect.y1 - footer * 0.5f};
    next_input();
    frame();
    next_input();
    press();
    frame();
    mouse = mouse + V2{20, 10};
    next_input();
    frame();
    // The second entry of rootList is taken to be R, begun right after the root window.
    HauiContainer* w = state->rootList[1];
    EXPECT_FLOAT_EQ(w->rect.x1, rect.x1 + 20);
    EXPECT_FLOAT_EQ(w->rect.y1, rect.y1 + 10);
    // Dragging 1000 px back shrinks the window only as far as the lower bound, 100 by 60 (5 and 3
    // times 20).
    mouse = mouse - V2{1000, 1000};
    next_input();
    frame();
    EXPECT_FLOAT_EQ(w->rect.x1 - w->rect.x0, 5 * 20.0f);
    EXPECT_FLOAT_EQ(w->rect.y1 - w->rect.y0, 3 * 20.0f);
}

TEST_F(HauiTest, RescaleKeepsWindowsInPlaceRelativeToTheNewSize) {
    next_input();
    begin();
    HauiContainer* c = haui_get_container(state, 9, 0);
    c->rect = HauiRect{-10, -20, 30, 40};
    c->scroll = V2{4, 6};
    c->contentSize = V2{100, 100};
    end();
    // The line height goes up to 40 first; the theme's title height then comes out at 60.
    font.lineHeight = 40;
    haui_rescale(state, 2.0f);
    // Scaling by 2 doubles every rect coordinate and the scroll offset, and sets the content size
    // back to zero.
    EXPECT_TRUE(same_rect(c->rect, (HauiRect{-20, -40, 60, 80})));
    EXPECT_EQ(c->scroll.x, 8.0f);
    EXPECT_EQ(c->scroll.y, 12.0f);
    EXPECT_EQ(c->contentSize.x, 0.0f);
    EXPECT_FLOAT_EQ(state->defaultStyle.titleHeight, 60.0f);  // the theme follows the new line height
}

}  // namespace
