// Screenshots of GUI parts drawn by the real backend under Xvfb with the program's font: the
// open View menu with its UI Scale submenu in a window of the default size, the in-app file
// dialog over a temporary directory, and the about popup. The images are written to
// <build>/screenshots/ for a look; the test checks the geometry the images rest on (windows
// inside the screen and apart from each other, list and buttons inside the dialog) and that
// each of them holds ink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <math.h>
#include <iterator>
#include <string>
#include <vector>

#include "harness/gl_fixture.h"
#include "platforms/src/halvo_font.h"
#include "platforms/src/haui_file_dialog.h"
#include "platforms/src/haui_menu.h"
#include "platforms/src/haui_widgets.h"
#include "platforms/src/linux_files.h"
#include "tarnel/src/halvo_log.h"

// Prints a rect as its four edges in x0, y0, x1, y1 order, so any failed EXPECT that streams a
// HauiRect shows exactly which edge is out of place.
inline std::ostream& operator<<(std::ostream& os, const HauiRect& r) {
    return os << "(" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ")";
}

namespace {

// The renderer window is opened at this size in SetUpTestSuite. Tests whose screen is 800 by 500,
// such as the file dialog and contrast tests, therefore need no resize in frame().
const u32 WINDOW_WIDTH = 800;
const u32 WINDOW_HEIGHT = 500;
// Opaque black clear colour. read_face relies on it: a pure black pixel counts as undrawn and is
// left out of the caption contrast.
const V4 BACKGROUND = {0.0f, 0.0f, 0.0f, 1.0f};

// ---------------------------------------------------------------- renderer, font, GUI

Display* g_display;
// Shared by every test in the suite and created once in SetUpTestSuite. It stays null when the
// display or window cannot be opened, and SetUp then skips each test.
OpenGLRenderer* g_renderer;
// The size the X window has right now. frame() compares the requested screen size against it and
// resizes only when they differ.
u32 g_windowWidth = WINDOW_WIDTH, g_windowHeight = WINDOW_HEIGHT;
FontSet g_fonts;
// The font file's bytes, held as a global so the buffer given to font_load stays in place for the
// whole suite rather than ending with SetUpTestSuite.
std::vector<u8> g_fontData;

// What the application hands the About popup.
const String ABOUT_LINES[4] = {STR("KR2 Corvane"), STR("Version " KR2_CORVANE_VERSION),
                               STR("Firmware updater for the Halvo Audio KR2"), STR("USB device 7C3B:0002")};

class Screenshots : public ::testing::Test {
public:
    // An ASSERT here only leaves this function. A missing display or window therefore leaves
    // g_renderer null, and each test is skipped in SetUp instead of crashing.
    static void SetUpTestSuite() {
        g_log = create_logger();
        g_display = XOpenDisplay(nullptr);
        ASSERT_NE(g_display, nullptr) << "no X display (run through scripts/with-xvfb)";
        g_renderer = open_renderer_window(g_display, WINDOW_WIDTH, WINDOW_HEIGHT, 32u << 20);
        ASSERT_NE(g_renderer, nullptr);
        // If the font file cannot be read, g_fontData stays empty and the failure surfaces in the
        // font_load assertion, with the recorded message boxes as its text.
        std::ifstream file(std::string(KR2_SOURCE_DIR) + "/assets/font.gz", std::ios::binary);
        g_fontData.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        String data = make_string((u32)g_fontData.size(), g_fontData.data());
        ASSERT_TRUE(font_load(&g_fonts, data, &g_renderer->textureQueue, 1.0f, record_message_box)) << message_boxes();
    }

protected:
    // A fresh GUI state for each test, zeroed by calloc before haui_setup fills it. It is freed in
    // TearDown.
    HauiState* state = nullptr;
    HauiMenuState menu = {};
    FontReference menuFont = {};
    // Carried across frames: tests set mouse and buttons between frames, and frame() clears the
    // per-frame parts after each draw.
    AppInput input = {};
    // The GUI area in pixels, centred on 0. frame() derives the window size from it, so {-300,
    // -82, 300, 82} means a 600 by 164 window.
    HauiRect screen = {};
    // Valid only during a frame. frame() sets it before calling the contents, which pass it on to
    // haui_menu_bar.
    RenderCommands* commands = nullptr;

    void SetUp() override {
        // Skips when the suite setup could not open a window, so no test touches a null renderer.
        if (!g_renderer || !g_renderer->windowHandle->window) GTEST_SKIP() << "no renderer";
        state = (HauiState*)calloc(1, sizeof(HauiState));
        state->font = &g_fonts.references[0];
        state->fontFunctions = font_haui_functions();
        haui_setup(state);
        haui_menu_init(&menu, &menuFont, haui_menu_font_from_base);
        // The count of 4 must match the size of ABOUT_LINES.
        menu.aboutLines = ABOUT_LINES;
        menu.aboutLineCount = 4;
    }
    void TearDown() override { free(state); }

    // One GUI frame of the given screen (top-left origin, pixels), drawn and read back.
    template <typename F>
    Image frame(F&& contents) {
        u32 w = width(), h = height();
        if (w != g_windowWidth || h != g_windowHeight) {
            // XSync makes the server apply the resize before the frame is drawn and read back at
            // the new size.
            XResizeWindow(g_display, g_renderer->windowHandle->window, w, h);
            XSync(g_display, False);
            g_windowWidth = w;
            g_windowHeight = h;
        }
        commands = begin_window_frame(g_renderer, w, h);
        // Display and UI scale are both 1, so one GUI unit is one window pixel and to_image needs
        // only an offset.
        commands->displayScale = 1.0f;
        commands->uiScale = 1.0f;
        haui_begin_frame(state, &input, screen, input.mouse, 0.02f);
        // The contents run inside the root window. This is why container() starts its id hash from
        // "Root Window".
        EXPECT_TRUE(haui_begin_root_window(state));
        contents();
        haui_end_window(state);
        haui_end_frame(state, &input);

        // The application's view: the origin at the centre of the window, y down.
        RenderGroup group;
        render_group_init(&group, commands, (f32)w, (f32)h);
        // Clearing these two entries keeps GUI coordinates relative to the window centre. This is
        // why every screen rect is symmetric around 0, e.g. {-400, -250, 400, 250} for 800 by 500.
        group.transform[3] = 0.0f;
        group.transform[7] = 0.0f;
        // The clear is queued before haui_convert, so the GUI's commands draw over it.
        render_push_clear(commands, BACKGROUND);
        haui_convert(state, &group);
        opengl_render_commands(g_renderer, commands);
        // Read back before the input reset below, so the image shows the frame that used this
        // input.
        Image image = read_back();
        // The platform's start of the next frame.
        for (ButtonState& b : input.buttons) b = ButtonState{b.isDown, 0, 0, 0};
        for (ButtonState& k : input.keys) k = ButtonState{k.isDown, 0, 0, 0};
        input.wheel = 0;
        input.requests = 0;
        return image;
    }

    // Width and height of the screen rect; a centred rect gives 2*x1 by 2*y1.
    u32 width() { return (u32)(screen.x1 - screen.x0); }
    u32 height() { return (u32)(screen.y1 - screen.y0); }

    Image read_back() { return ::read_back(width(), height()); }
    // Image pixels of a rectangle in GUI coordinates.
    HauiRect to_image(HauiRect r) { return HauiRect{r.x0 - screen.x0, r.y0 - screen.y0, r.x1 - screen.x0, r.y1 - screen.y0}; }

    std::string save(const Image& image, const char* name) {
        std::string dir = std::string(KR2_BINARY_DIR) + "/screenshots";
        // The mkdir result is ignored, so a directory left by an earlier run is reused and only
        // write_png is checked.
        mkdir(dir.c_str(), 0755);
        std::string path = dir + "/" + name + ".png";
        EXPECT_TRUE(write_png(path, image)) << path;
        printf("screenshot: %s\n", path.c_str());
        return path;
    }

    // Walks the command list as the last frame left it. The cursor advances by each command's size
    // before the type check, so non-text commands are stepped over. The first text command whose
    // bytes equal the text exactly is returned, or null if there is none.
    HauiTextCommand* text_command(const std::string& text) {
        for (u64 at = 0; at < state->commandListIndex;) {
            HauiCommand* c = (HauiCommand*)(state->commandList + at);
            at += c->size;
            if (c->type != HauiCommand_Text) continue;
            HauiTextCommand* t = (HauiTextCommand*)c;
            if (std::string((const char*)haui_text_bytes(t), t->length) == text) return t;
        }
        return nullptr;
    }
    V2 point_on(const std::string& text) {
        HauiTextCommand* t = text_command(text);
        EXPECT_NE(t, nullptr) << text;
        // Aims 3 pixels right and 4 down from the caption's position so the pointer lands on the
        // caption. A missing caption fails the test but yields (-1, -1) so the test can go on.
        return t ? V2{t->position.x + 3, t->position.y + 4} : V2{-1, -1};
    }
    HauiContainer* container(std::initializer_list<const char*> names) {
        // Rebuilds a container id by chaining haui_hash from the FNV basis over "Root Window" (11
        // bytes) and then each name in order. Nested containers therefore list their parents
        // first.
        u32 id = haui_hash(HAUI_FNV_BASIS, "Root Window", 11);
        for (const char* n : names) id = haui_hash(id, n, strlen(n));
        // A slot with a zero lastUsedFrame is not taken as a match. The container shares the index
        // of the matching slot.
        for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i)
            if (state->containerSlots[i].id == id && state->containerSlots[i].lastUsedFrame) return &state->containers[i];
        return nullptr;
    }
};

// Edges are inclusive: a rect flush with the outer border still counts as inside.
bool inside(HauiRect inner, HauiRect outer) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}
// Rects that only share an edge count as apart, e.g. a.x1 == b.x0.
bool apart(HauiRect a, HauiRect b) { return a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0; }

// Pixels of rect that differ from the window colour of the GUI (lit by text, frames, faces).
u32 ink_in(const Image& image, HauiRect r) {
    u32 count = 0;
    // The window colour is sampled two pixels in from the bottom-right corner of the image. The
    // shots leave that spot as bare background.
    const u8* base = image.at(image.width - 2, image.height - 2);
    // The rect is clipped to the image, so a rect partly off screen counts only its visible
    // pixels.
    for (u32 y = (u32)std::max(0.0f, r.y0); y < (u32)std::min((f32)image.height, r.y1); ++y)
        for (u32 x = (u32)std::max(0.0f, r.x0); x < (u32)std::min((f32)image.width, r.x1); ++x) {
            const u8* p = image.at(x, y);
            // A pixel counts as ink when its channel differences sum to more than 60. A pixel 25
            // away in each channel (75) counts; one 20 away (60) does not.
            if (abs(p[0] - base[0]) + abs(p[1] - base[1]) + abs(p[2] - base[2]) > 60) ++count;
        }
    return count;
}

// ---------------------------------------------------------------- the shots

TEST_F(Screenshots, ViewMenuWithTheUiScaleSubmenu) {
    screen = HauiRect{-300, -82, 300, 82};  // the program's default window, origin at the centre
    auto bar = [&] {
        haui_menu_bar(state, &menu, &input, commands);
        haui_label(state, STR("Searching for the KR2..."), nullptr);
    };
    // The first frame draws the bar so that point_on can find the "View" caption in its commands.
    frame(bar);
    input.mouse = point_on("View");
    frame(bar);
    // Pressed in one frame and released in the next: together these make the click that opens the
    // View menu.
    input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
    frame(bar);
    input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1};
    for (int i = 0; i < 3; ++i) frame(bar);
    // Hovering "UI Scale" opens its submenu, and the following frames let both menus finish
    // opening before the shot.
    input.mouse = point_on("UI Scale");
    for (int i = 0; i < 4; ++i) frame(bar);
    Image image = frame(bar);
    save(image, "menu_view_ui_scale");

    HauiContainer* view = container({"!ViewMenu"});
    HauiContainer* scale = container({"!UiScaleMenu"});
    ASSERT_TRUE(view && (view->flags & HauiContainer_Open));
    ASSERT_TRUE(scale && (scale->flags & HauiContainer_Open));
    EXPECT_TRUE(inside(view->rect, screen)) << view->rect;
    EXPECT_TRUE(inside(scale->rect, screen)) << scale->rect;
    // The submenu must sit beside the View menu, not over it.
    EXPECT_TRUE(apart(view->rect, scale->rect)) << view->rect << " " << scale->rect;
    for (const char* t : {"Full Screen", "Alt+Enter", "UI Scale", ">", "Scale 0.5x", "Scale 2.0x"})
        EXPECT_NE(text_command(t), nullptr) << t;
    EXPECT_GT(ink_in(image, to_image(view->rect)), 100u);
    EXPECT_GT(ink_in(image, to_image(scale->rect)), 100u);
    // An empty result means no message box was recorded during the test.
    EXPECT_EQ(message_boxes(), "");
}

TEST_F(Screenshots, InAppFileDialog) {
    char pattern[] = "/tmp/kr2-screenshot-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so root holds the real directory name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    for (const char* d : {"firmware", "old", "Backups"}) mkdir((root + "/" + d).c_str(), 0700);
    // Empty files whose names vary: two versioned images, a text file, a name wider than the list,
    // and a name with escaped non-ASCII bytes.
    for (const char* f : {"kr2_upgrade_2.1.0.bin", "kr2_upgrade_2.0.3.bin", "notes.txt",
                          "a file with a rather long name that does not fit into the list at all.bin",
                          "\xC3\xA9t\xC3\xA9.bin"}) {
        int fd = open((root + "/" + f).c_str(), O_CREAT | O_WRONLY, 0600);
        close(fd);
    }
    // 800 by 500 matches the window as created, so no resize happens.
    screen = HauiRect{-400, -250, 400, 250};
    // Only listing and the separator are filled; the other platform entries stay zero.
    PlatformApi platform = {};
    platform.listDirectory = linux_list_directory;
    platform.pathSeparator = STR("/");
    HauiFileDialog* dialog = (HauiFileDialog*)calloc(1, sizeof(HauiFileDialog));
    // The start path ends in the separator, so the dialog opens inside root.
    std::string start = root + "/";
    u32 status = 0;
    auto dialogFrame = [&] {
        haui_menu_bar(state, &menu, &input, commands);
        status = haui_file_dialog_poll(state, dialog);
    };
    // Only this first frame starts the dialog; every later frame just polls it, along with the
    // menu bar.
    frame([&] {
        haui_menu_bar(state, &menu, &input, commands);
        haui_file_dialog_start(state, dialog, &platform, make_string((u32)start.size(), start.data()));
        status = haui_file_dialog_poll(state, dialog);
    });
    for (int i = 0; i < 25; ++i) frame(dialogFrame);  // past the double-click window
    input.mouse = point_on("kr2_upgrade_2.1.0.bin");
    frame(dialogFrame);
    // Press and release over the file's line select it in one click.
    input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
    frame(dialogFrame);
    input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1};
    frame(dialogFrame);
    input.mouse = V2{-390, 230};  // away, so no line is hot
    // Many frames with the pointer away let the hover colours fade before the shot.
    for (int i = 0; i < 30; ++i) frame(dialogFrame);
    Image image = frame(dialogFrame);
    save(image, "file_dialog");

    // A single click selects a file but does not confirm it, so the dialog still reports that it
    // is open.
    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    EXPECT_TRUE(dialog->flags & HauiFileDialog_FileSelected);
    HauiContainer* window = container({"File Selection"});
    // The list panel's id is nested under the dialog window's name.
    HauiContainer* panel = container({"File Selection", "!file-panel"});
    ASSERT_NE(window, nullptr);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(inside(window->rect, screen)) << window->rect;
    EXPECT_TRUE(inside(panel->rect, window->rect)) << panel->rect << " in " << window->rect;
    for (const char* button : {"Cancel", "Open"}) {
        HauiTextCommand* t = text_command(button);
        ASSERT_NE(t, nullptr) << button;
        EXPECT_GT(t->position.y, panel->rect.y1) << button;  // below the list
        EXPECT_LT(t->position.y, window->rect.y1) << button;
    }
    HauiTextCommand* pathLabel = text_command("Path:");
    ASSERT_NE(pathLabel, nullptr);
    // The path label must sit above the list.
    EXPECT_LT(pathLabel->position.y, panel->rect.y0);
    EXPECT_GT(ink_in(image, to_image(panel->rect)), 200u);
    EXPECT_EQ(message_boxes(), "");

    // Cancelling within a frame lets the GUI finish with the dialog before its memory is freed
    // below.
    frame([&] {
        haui_menu_bar(state, &menu, &input, commands);
        haui_file_dialog_cancel(state, dialog);
    });
    free(dialog);
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

// ---------------------------------------------------------------- contrast of the button states

// WCAG 2.1: relative luminance of an sRGB pixel, and the contrast ratio of two of them.
double srgb_to_linear(u8 v) {
    // sRGB decoding: v = 0 gives 0 and v = 255 gives 1.0. Small values use the linear branch; from
    // 0.04045 up, the 2.4 power curve applies.
    double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
double relative_luminance(const u8* p) {
    // Rec. 709 weights: pure white gives 1.0 and pure black gives 0.
    return 0.2126 * srgb_to_linear(p[0]) + 0.7152 * srgb_to_linear(p[1]) + 0.0722 * srgb_to_linear(p[2]);
}
double contrast(const u8* a, const u8* b) {
    double la = relative_luminance(a), lb = relative_luminance(b);
    // The ratio runs from 1 for equal colours to 21 for white against black, since 1.05 / 0.05 =
    // 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a button looks like on screen: its face (the most frequent colour inside the ring) and the
// strongest contrast any caption pixel makes against it.
struct FaceReading {
    u32 face = 0;             // 0xRRGGBB
    double textContrast = 0;  // best caption pixel against the face
    u32 textPixels = 0;       // pixels of at least 3:1 (the caption's ink)
};

// Two passes over the inset area. The first finds the most frequent colour as the face; the second
// measures every non-black pixel against it. Pixels of the face itself give a contrast of 1, so
// only the caption and other ink raise the maximum.
FaceReading read_face(const Image& image, HauiRect r, f32 inset) {
    FaceReading reading;
    std::map<u32, u32> counts;
    // The inset keeps the outline and focus ring out of the face count. Clipping to the image
    // keeps reads in bounds.
    u32 x0 = (u32)std::max(0.0f, r.x0 + inset), x1 = (u32)std::min((f32)image.width, r.x1 - inset);
    u32 y0 = (u32)std::max(0.0f, r.y0 + inset), y1 = (u32)std::min((f32)image.height, r.y1 - inset);
    for (u32 y = y0; y < y1; ++y)
        for (u32 x = x0; x < x1; ++x) {
            const u8* p = image.at(x, y);
            // Packs the pixel as 0xRRGGBB, the same layout as FaceReading.face.
            ++counts[(u32)p[0] << 16 | (u32)p[1] << 8 | p[2]];
        }
    u32 best = 0;
    for (auto& c : counts)
        if (c.second > best) best = c.second, reading.face = c.first;
    u8 face[3] = {(u8)(reading.face >> 16), (u8)(reading.face >> 8), (u8)reading.face};
    for (u32 y = y0; y < y1; ++y)
        for (u32 x = x0; x < x1; ++x) {
            const u8* p = image.at(x, y);
            if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;  // nothing of a button is pure black: not drawn
            double k = contrast(p, face);
            reading.textContrast = std::max(reading.textContrast, k);
            if (k >= 3.0) ++reading.textPixels;
        }
    return reading;
}

enum ButtonKind { Kind_Screen, Kind_ListEntry, Kind_ListSelected, Kind_MenuItem };
enum ButtonLook { Look_Normal, Look_Hovered, Look_Focused, Look_Pressed, Look_Disabled };

// Every state of every kind of button with a caption, at UI scales 1 and 2: the caption keeps at
// least 4.5:1 against its face (WCAG 2.1 AA); the states look different from each other, and the
// keyboard focus keeps its accent ring.
TEST_F(Screenshots, EveryButtonStateKeepsItsCaptionReadable) {
    struct Case {
        ButtonKind kind;
        const char* name;
        std::vector<ButtonLook> looks;
    };
    // Only the screen button is tested focused and disabled. The list and menu kinds are tested
    // normal, hovered and pressed.
    const Case cases[] = {
        {Kind_Screen, "button", {Look_Normal, Look_Hovered, Look_Focused, Look_Pressed, Look_Disabled}},
        {Kind_ListEntry, "list entry", {Look_Normal, Look_Hovered, Look_Pressed}},
        {Kind_ListSelected, "selected entry", {Look_Normal, Look_Hovered, Look_Pressed}},
        {Kind_MenuItem, "menu item", {Look_Normal, Look_Hovered, Look_Pressed}},
    };
    const char* lookNames[] = {"normal", "hovered", "focused", "pressed", "disabled"};
    for (f32 scale : {1.0f, 2.0f}) {
        font_set_scale(&g_fonts, scale);  // false when already at that scale
        screen = HauiRect{-400, -250, 400, 250};  // the test window as it was made: every pixel read is drawn
        for (const Case& c : cases) {
            // The face of each look is kept for the check after all looks are drawn.
            std::map<ButtonLook, u32> faces;
            for (ButtonLook look : c.looks) {
                // A fresh GUI for each state, so nothing of the last one lingers.
                memset(state, 0, sizeof(HauiState));
                state->font = &g_fonts.references[0];
                state->fontFunctions = font_haui_functions();
                haui_setup(state);
                input = AppInput{};
                // The pointer starts two pixels inside the bottom-left corner, well away from the
                // button in the first row.
                input.mouse = V2{screen.x0 + 2, screen.y1 - 2};  // away from the button
                HauiRect rect = {};
                auto draw = [&] {
                    f32 widths[1] = {-1.0f};
                    haui_layout_row(state, 1, widths, 0.0f, 0);
                    haui_layout_next(state);
                    HauiButtonStyle style = c.kind == Kind_Screen      ? state->widgets.button
                                            : c.kind == Kind_ListEntry ? state->widgets.listEntry
                                            : c.kind == Kind_MenuItem  ? state->widgets.menuItem
                                                                       : state->widgets.listSelected;
                    // Only the screen button accepts keyboard focus, so the Tab below can reach
                    // it.
                    if (c.kind == Kind_Screen) style.flags |= HauiOption_KeyboardFocus;
                    style.flags &= ~(u32)(HauiWindow_AutoWidth | HauiWindow_AutoHeight);
                    haui_button(state, STR("Select firmware"), look == Look_Disabled, &style);
                    haui_focus_ring(state, state->lastId, style.face.radius);
                    // The button's rect from this frame, used after the frame to aim the pointer
                    // and to read pixels.
                    rect = state->lastItemRect;
                };
                // The first frame gives the rect. The pointer move or Tab takes effect from the
                // second frame, and the press from the frame after that.
                frame(draw);
                if (look == Look_Hovered || look == Look_Pressed) input.mouse = V2{(rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2};
                if (look == Look_Focused) input.keys[Key_Tab] = ButtonState{0, 0, 1, 2};
                frame(draw);
                if (look == Look_Pressed) input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
                for (int i = 0; i < 40; ++i) frame(draw);  // the colours settle
                Image image = frame(draw);
                std::string shot = std::string("contrast_") + (c.kind == Kind_Screen ? "button" : c.kind == Kind_ListEntry ? "entry" : c.kind == Kind_MenuItem ? "menu_item" : "selected") +
                                   "_" + lookNames[look] + "_x" + std::to_string((int)scale);
                HauiRect pixels = to_image(rect);
                // The inset grows with the outline and the scale. With an outline of 1 at scale 2,
                // it is 2 + 4 = 6 pixels on each side.
                f32 ring = 2.0f * std::max(1.0f, state->widgets.progress.outlineThickness) + 2.0f * scale;
                FaceReading r = read_face(image, pixels, ring);
                faces[look] = r.face;
                // gtest evaluates the streamed message only on failure, so a screenshot is written
                // just for a state that fails this check.
                EXPECT_GE(r.textContrast, 4.5) << c.name << " " << lookNames[look] << " at scale " << scale
                                               << ": face #" << std::hex << r.face << std::dec << " (" << save(image, shot.c_str()) << ")";
                // The minimum caption area grows with the square of the scale: more than 20 pixels
                // at scale 1 and 80 at scale 2.
                EXPECT_GT(r.textPixels, (u32)(20 * scale * scale)) << c.name << " " << lookNames[look] << ": no caption";
                if (look == Look_Focused) {
                    // The ring: accent pixels (red well above green and blue) along the top edge.
                    u32 accent = 0;
                    // One row inside the top edge, skipping 10 pixels at each end. More than half
                    // the button's width must be accent-coloured.
                    u32 y = (u32)(pixels.y0 + 1);
                    for (u32 x = (u32)pixels.x0 + 10; x < (u32)pixels.x1 - 10; ++x) {
                        const u8* p = image.at(x, y);
                        if (p[0] > 150 && p[1] < 120 && p[2] < 80) ++accent;
                    }
                    EXPECT_GT(accent, (u32)((pixels.x1 - pixels.x0) / 2)) << "no focus ring at scale " << scale;
                    // Focused shots are always written, so the ring can be looked at.
                    save(image, shot.c_str());
                }
            }
            // Each state shows as itself: hovered, focused and pressed faces differ from the normal one.
            for (ButtonLook look : c.looks) {
                // Normal is the reference and disabled is not compared. A selected entry's hovered
                // face may match its normal face.
                if (look == Look_Normal || look == Look_Disabled || (c.kind == Kind_ListSelected && look == Look_Hovered))
                    continue;
                EXPECT_NE(faces[look], faces[Look_Normal]) << c.name << " " << lookNames[look] << " looks normal";
            }
        }
    }
    // Returns the font to scale 1 so later tests draw with the same font as the first ones.
    font_set_scale(&g_fonts, 1.0f);
}

TEST_F(Screenshots, AboutPopup) {
    screen = HauiRect{-300, -82, 300, 82};
    auto bar = [&] { haui_menu_bar(state, &menu, &input, commands); };
    frame(bar);
    // Opens the Help menu with a click, then clicks the About item once the menu has had frames to
    // open.
    input.mouse = point_on("Help");
    frame(bar);
    input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
    frame(bar);
    input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1};
    for (int i = 0; i < 3; ++i) frame(bar);
    input.mouse = point_on("About KR2 Corvane");
    frame(bar);
    input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
    frame(bar);
    input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) frame(bar);
    Image image = frame(bar);
    save(image, "about_popup");
    HauiContainer* about = container({"!AboutWindow"});
    ASSERT_TRUE(about && (about->flags & HauiContainer_Open));
    EXPECT_TRUE(inside(about->rect, screen)) << about->rect;
    // The popup must hold more than 200 ink pixels: its text lines and frame.
    EXPECT_GT(ink_in(image, to_image(about->rect)), 200u);
}

}  // namespace
