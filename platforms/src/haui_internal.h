// Helpers the haui source files share: input shortcuts, the hover-root walk and the window
// frame. Not part of the library's interface.
#pragma once

#include "platforms/src/halvo_input.h"
#include "platforms/src/haui.h"

inline ButtonState haui_left_button(HauiState* state) {
    return state->input ? state->input->buttons[MouseButton_Left] : ButtonState{};
}
inline ButtonState haui_right_button(HauiState* state) {
    return state->input ? state->input->buttons[MouseButton_Right] : ButtonState{};
}
// The left button went down in this frame and the press is the controls' to take: a press that
// closes an open popup or menu is not also a press on what lies under it.
inline b32 haui_left_went_down(HauiState* state) {
    return button_went_down(haui_left_button(state)) && !state->pressSwallowed;
}
inline f32 haui_min(f32 a, f32 b) { return a < b ? a : b; }
inline f32 haui_max(f32 a, f32 b) { return a > b ? a : b; }
inline f32 haui_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Ids of the library's own controls (scroll bars, title, close, resize): seeded apart from the
// ids of texts, so no caption or file name can name one of them.
#define HAUI_INTERNAL_ID_SALT 0x5BD1E995u
u32 haui_internal_id(HauiState* state, const char* name);

// Walking the container stack from the top, the first root container met is the hover root.
b32 haui_in_hover_root(HauiState* state);
// Background and border of a window or panel, as the style says.
void haui_draw_frame(HauiState* state, HauiRect rect, HauiWindowStyle* style);
