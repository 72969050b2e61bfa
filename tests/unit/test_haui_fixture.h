// Shared by the haui tests: a GUI state on the heap, a stand-in font with fixed metrics, an
// input record driven like the platform drives it, a captured log, and command-list readers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platforms/src/halvo_input.h"
#include "platforms/src/haui.h"
#include "tarnel/src/halvo_log.h"

// Every byte advances the pen by `advance`; a line is `lineHeight` high.
struct TestFont {
    f32 lineHeight;
    f32 advance;
};

struct TextCall {
    std::string text;
    V2 origin;
    f32 depth;
    V2 xAxis;
};

inline std::vector<TextCall> g_textCalls;
inline std::string g_logText;

inline HauiRect test_text(RenderGroup*, FontReference* font, String text, b32 measureOnly, V2 origin, f32 depth, V4,
                          V2 xAxis, V2) {
    const TestFont* f = (const TestFont*)font;
    if (text.size == 0) return HauiRect{0, 0, 0, 0};
    if (measureOnly) return HauiRect{origin.x, origin.y, origin.x + f->advance * (f32)text.size, origin.y + f->lineHeight};
    g_textCalls.push_back(TextCall{std::string((const char*)text.data, text.size), origin, depth, xAxis});
    return HauiRect{0, 0, 0, 0};
}

inline f32 test_line_height(FontReference* font) { return ((const TestFont*)font)->lineHeight; }

inline void test_log_writer(String, String text) { g_logText.append((const char*)text.data, text.size); }

// A frame time that the GUI clock turns into exactly `ms` whole milliseconds.
inline f32 exact_frame_time(u32 ms) {
    f32 t = (f32)ms / 1000.0f;
    while (t * 1000.0f < (f32)ms) t = std::nextafter(t, 1.0f);
    return t;
}

struct HauiTest : ::testing::Test {
    HauiState* state = nullptr;
    AppInput input = {};
    TestFont font = {20.0f, 10.0f};
    HauiRect screen = {-300.0f, -82.0f, 300.0f, 82.0f};
    V2 mouse = {0.0f, 0.0f};
    Logger* logger = nullptr;
    Logger* savedLog = nullptr;

    void SetUp() override {
        state = (HauiState*)std::calloc(1, sizeof(HauiState));
        state->font = (FontReference*)&font;
        state->fontFunctions.text = test_text;
        state->fontFunctions.lineHeight = test_line_height;
        haui_setup(state);
        savedLog = g_log;
        logger = create_logger();
        g_log = logger;
        log_set_writer(logger, test_log_writer);
        g_logText.clear();
        g_textCalls.clear();
    }
    void TearDown() override {
        g_log = savedLog;
        std::free(state);
    }

    // What the platform does at the start of every frame.
    void next_input() {
        for (ButtonState& b : input.buttons) b = ButtonState{b.isDown, 0, 0, 0};
        for (ButtonState& k : input.keys) k = ButtonState{k.isDown, 0, 0, 0};
        for (ButtonState& k : input.labelKeys) k = ButtonState{k.isDown, 0, 0, 0};
        input.wheel = 0;
        input.requests = 0;
        input.keyOrderCount = 0;
        input.text = String{0, input.textBytes};
    }
    void begin(u32 ms = 16) {
        haui_begin_frame(state, &input, screen, mouse, exact_frame_time(ms));
    }
    void end() { haui_end_frame(state, &input); }

    void press() { input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1}; }
    void release() { input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1}; }
    // A key on a US layout: a letter key's label is the letter of its position.
    void set_key(u32 key, ButtonState b) {
        input.keys[key] = b;
        if (key >= 'a' && key <= 'z') input.labelKeys[key - 'a'] = b;
    }
    void press_key(u32 key) { set_key(key, ButtonState{1, 1, 0, 1}); }
    // Down and up again within one frame, as a touchpad tap or `xdotool click 1` arrives.
    void tap() { input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 2}; }
    void tap_key(u32 key) { set_key(key, ButtonState{0, 0, 1, 2}); }
    // Keys tapped one after the other within one frame, in the order the platform records.
    void tap_keys_in_order(std::initializer_list<u32> keys) {
        for (u32 key : keys) {
            tap_key(key);
            app_input_note_key_press(&input, key);
        }
    }
    // Text typed in this frame.
    void type_text(const std::string& text) {
        size_t size = std::min(text.size(), (size_t)APP_INPUT_MAX_TEXT);
        std::memcpy(input.textBytes, text.data(), size);
        input.textBytes[size] = 0;
        input.text = String{(u32)size, input.textBytes};
    }

    std::string log() {
        log_flush(logger, true);
        std::string out = g_logText;
        g_logText.clear();
        return out;
    }

    // Commands in list order, and in drawing order (jumps followed, jumps left out).
    std::vector<HauiCommand*> list_order() {
        std::vector<HauiCommand*> out;
        for (u64 at = 0; at < state->commandListIndex;) {
            HauiCommand* c = (HauiCommand*)(state->commandList + at);
            out.push_back(c);
            at += c->size;
        }
        return out;
    }
    std::vector<HauiCommand*> drawing_order() {
        std::vector<HauiCommand*> out;
        u8* at = state->commandList;
        u8* end = state->commandList + state->commandListIndex;
        for (int guard = 0; at < end && guard < 100000; ++guard) {
            HauiCommand* c = (HauiCommand*)at;
            if (c->type == HauiCommand_Jump && ((HauiJumpCommand*)c)->target) {
                at = (u8*)((HauiJumpCommand*)c)->target;
                continue;
            }
            if (c->type != HauiCommand_Jump) out.push_back(c);
            at += c->size;
        }
        return out;
    }
    std::vector<u32> types(const std::vector<HauiCommand*>& commands) {
        std::vector<u32> out;
        for (HauiCommand* c : commands) out.push_back(c->type);
        return out;
    }
};

inline u32 f32_bits(f32 v) {
    u32 bits;
    std::memcpy(&bits, &v, 4);
    return bits;
}

inline bool same_rect(HauiRect a, HauiRect b) { return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1; }

inline std::ostream& operator<<(std::ostream& os, const HauiRect& r) {
    return os << "(" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ")";
}
