// Per-frame input the platform hands to the application, and the request bits the
// application answers with. The platform fills one AppInput per frame from X11 events;
// the application reads it once and writes only `requests` (and, through the clipboard
// services, the clipboard fields). Keys are named by physical position (US layout).
#pragma once

#include "tarnel/src/halvo_types.h"
#include "tarnel/src/halvo_vectors.h"

// One key or mouse button over one frame.
struct ButtonState {
    u8 isDown;          // 1 while held
    u8 pressed;         // the last transition in this frame went down
    u8 released;        // the last transition in this frame went up
    u8 transitionCount; // transitions in this frame (wraps at 256)
};
static_assert(sizeof(ButtonState) == 4, "ButtonState is four bytes");

// A down transition happened in this frame, whatever followed: a press released again before
// the frame ended (a touchpad tap, a synthetic click, a quick key tap) counts once, as a press
// spread over two frames does. Auto-repeat adds transitions in pairs while the key stays down,
// and a key already held when the frame began goes up first (an odd count before it is
// released): neither is a new press.
inline b32 button_went_down(ButtonState b) {
    return b.pressed || (b.released && b.transitionCount >= 2 && (b.transitionCount & 1) == 0);
}
// Pressed and released again within this frame: a whole click in one frame.
inline b32 button_clicked_in_frame(ButtonState b) { return !b.isDown && button_went_down(b); }

enum ClipboardState : u32 {
    ClipboardState_None = 0,
    ClipboardState_Requested = 1, // paste requested, answer pending
    ClipboardState_Arrived = 2,   // text arrived; visible for one frame
    ClipboardState_Owned = 3,     // this program owns the clipboard
};

// Written by the application into AppInput.requests; the platform acts on them after the frame.
enum AppRequest : u32 {
    AppRequest_Quit = 0x01,
    AppRequest_Unchanged = 0x02,
    AppRequest_ToggleFullscreen = 0x04,
    AppRequest_ToggleAlwaysOnTop = 0x08,
    AppRequest_ApplyUiScale = 0x10,
    AppRequest_DisableFileDrop = 0x20,
    AppRequest_EnableFileDrop = 0x40,
};

// Bits of AppInput.windowState, set by the platform every frame.
enum AppWindowState : u32 {
    AppWindowState_Fullscreen = 0x01,
    AppWindowState_AlwaysOnTop = 0x02,
};

// Modifier bits of AppInput.modifiers.
enum AppModifier : u32 {
    AppModifier_LeftCtrl = 0x01,
    AppModifier_RightCtrl = 0x02,
    AppModifier_LeftShift = 0x04,
    AppModifier_RightShift = 0x08,
    AppModifier_LeftAlt = 0x10,
    AppModifier_RightAlt = 0x20,
    AppModifier_Ctrl = 0x03,
    AppModifier_Shift = 0x0C,
    AppModifier_Alt = 0x30,
};

// Mouse button indices into AppInput.buttons (index 0 is never set).
enum MouseButton : u32 {
    MouseButton_Left = 1,
    MouseButton_Middle = 2,
    MouseButton_Right = 3,
    MouseButton_Back = 4,
    MouseButton_Forward = 5,
    MouseButton_Count = 6,
};

// Key codes: indices into AppInput.keys. Character keys use their lower-case ASCII code
// ('a'...'z', '0'...'9', and the punctuation below); the rest are named here.
enum Key : u32 {
    Key_Backspace = 0x08,
    Key_Tab = 0x09,
    Key_Return = 0x0A,
    Key_Escape = 0x1B,
    Key_Space = 0x20,
    Key_Apostrophe = 0x27,
    Key_Comma = 0x2C,
    Key_Minus = 0x2D,
    Key_Period = 0x2E,
    Key_Slash = 0x2F,
    Key_Semicolon = 0x3B,
    Key_Equals = 0x3D,
    Key_LeftBracket = 0x5B,
    Key_Backslash = 0x5C,
    Key_RightBracket = 0x5D,
    Key_Grave = 0x60,
    Key_Delete = 0x7F,
    Key_Home = 0x80,
    Key_End = 0x81,
    Key_PageUp = 0x82,
    Key_PageDown = 0x83,
    Key_Insert = 0x84,
    Key_CapsLock = 0x85,
    Key_ScrollLock = 0x87,
    Key_Print = 0x88,
    Key_Pause = 0x89,
    Key_LeftSuper = 0x8A,
    Key_Up = 0x8C,
    Key_Down = 0x8D,
    Key_Left = 0x8E,
    Key_Right = 0x8F,
    Key_F1 = 0x96,
    Key_F2 = 0x97,
    Key_F3 = 0x98,
    Key_F4 = 0x99,
    Key_F5 = 0x9A,
    Key_F6 = 0x9B,
    Key_F7 = 0x9C,
    Key_F8 = 0x9D,
    Key_F9 = 0x9E,
    Key_F10 = 0x9F,
    Key_F11 = 0xA0,
    Key_F12 = 0xA1,
    Key_Keypad0 = 0xA2,
    Key_Keypad1 = 0xA3,
    Key_Keypad2 = 0xA4,
    Key_Keypad3 = 0xA5,
    Key_Keypad4 = 0xA6,
    Key_Keypad5 = 0xA7,
    Key_Keypad6 = 0xA8,
    Key_Keypad7 = 0xA9,
    Key_Keypad8 = 0xAA,
    Key_Keypad9 = 0xAB,
    Key_KeypadDivide = 0xAC,
    Key_KeypadMultiply = 0xAD,
    Key_KeypadAdd = 0xAE,
    Key_KeypadSubtract = 0xAF,
    Key_KeypadDecimal = 0xB0,
    Key_KeypadEnter = 0xB1,
    Key_LeftCtrl = 0xB2,
    Key_RightCtrl = 0xB3,
    Key_LeftShift = 0xB4,
    Key_RightShift = 0xB5,
    Key_LeftAlt = 0xB6,
    Key_RightAlt = 0xB7,
    Key_Count = 256,
};

// The modifiers held at some moment of this frame: those still held at its end, and those let
// go within it (pressed in this frame or before). A combination sent at once (`xdotool key
// ctrl+q`, a quick hand) may end the frame with its modifier already up, yet the key went down
// under it.
inline u32 app_frame_modifiers(const ButtonState* keys, u32 modifiers) {
    for (u32 k = Key_LeftCtrl; k <= Key_RightAlt; ++k) {
        if (keys[k].transitionCount != 0) modifiers |= 1u << (k - Key_LeftCtrl);
    }
    return modifiers;
}
static_assert(Key_RightAlt - Key_LeftCtrl == 5 && AppModifier_RightAlt == 1u << 5, "modifier keys in bit order");

#define APP_INPUT_TEXT_CAPACITY 128
#define APP_INPUT_MAX_TEXT 126
#define APP_INPUT_KEY_ORDER_CAPACITY 32

struct AppInput {
    V2 mouse;            // window pixels, origin top left, y down
    V2 mouseNormalized;  // -1...+1 across the viewport, y down
    i32 wheel;           // +1 per X button 4, -1 per X button 5
    ButtonState buttons[MouseButton_Count];
    u8 textBytes[APP_INPUT_TEXT_CAPACITY];
    ButtonState keys[Key_Count];
    u32 modifiers;       // AppModifier bits
    String text;         // typed this frame; points at textBytes, size <= 126, zero follows
    u32 clipboardState;  // ClipboardState
    String clipboard;    // text that arrived, or the text this program offers
    u32 quit;            // 1 once the window was closed or destroyed
    u32 requests;        // AppRequest bits from the application; cleared every frame
    f32 frameRate;       // 30 focused, 5 unfocused
    f32 frameTime;       // duration of the previous frame in seconds
    u32 menuCommandCount;
    void* menuCommands;  // the application's menu command table; not read by the platform
    V2 drop;             // drop position: window pixels from events, then normalised like the mouse
    u32 dropHover;       // a drag with an accepted type is over the window
    u32 dropped;         // paths were delivered in this frame
    u32 droppedCount;
    String* droppedPaths;
    // The letter keys named by the keyboard layout's symbol for them ('a' at index 0), where
    // `keys` names them by position: shortcuts follow the key's label (Ctrl+Q is the key marked
    // Q on an AZERTY keyboard too).
    ButtonState labelKeys[26];
    u32 windowState;     // AppWindowState bits: the window's states as the window manager has them
    // A screen reader's side, set by the platform every frame: accessWanted while someone
    // listens on the accessibility bus; a press it asked for, of a control (its id) or of a
    // menu command (index + 1). The application publishes its tree (HauiAccessTree) in
    // accessTree while accessWanted is set.
    u32 accessWanted;
    u32 accessPress;
    u32 accessCommand;
    void* accessTree;
    // The key presses of this frame in the order they came (auto-repeat steps included), so
    // that keys sent together (Tab then Return) act in their order. Presses past the capacity
    // are counted in `keys` but not listed here.
    u8 keyOrder[APP_INPUT_KEY_ORDER_CAPACITY];
    u32 keyOrderCount;
};

// Notes a press of key in the frame's order of keys.
inline void app_input_note_key_press(AppInput* input, u32 key) {
    if (key && key < Key_Count && input->keyOrderCount < APP_INPUT_KEY_ORDER_CAPACITY)
        input->keyOrder[input->keyOrderCount++] = (u8)key;
}

// The letter key labelled `letter` ('a'...'z') in the keyboard layout.
inline ButtonState app_label_key(const AppInput* input, char letter) {
    return letter >= 'a' && letter <= 'z' ? input->labelKeys[letter - 'a'] : ButtonState{};
}
