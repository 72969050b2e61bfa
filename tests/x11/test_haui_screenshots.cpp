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

inline std::ostream& operator<<(std::ostream& os, const HauiRect& r) {
    return os << "(" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ")";
}

namespace {

const u32 WINDOW_WIDTH = 800;
const u32 WINDOW_HEIGHT = 500;
const V4 BACKGROUND = {0.0f, 0.0f, 0.0f, 1.0f};

// ---------------------------------------------------------------- renderer, font, GUI

Display* g_display;
OpenGLRenderer* g_renderer;
u32 g_windowWidth = WINDOW_WIDTH, g_windowHeight = WINDOW_HEIGHT;
FontSet g_fonts;
std::vector<u8> g_fontData;

// What the application hands the About popup.
const String ABOUT_LINES[4] = {STR("KR2 Corvane"), STR("Version " KR2_CORVANE_VERSION),
                               STR("Firmware updater for the Halvo Audio KR2"), STR("USB device 7C3B:0002")};

class Screenshots : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        g_log = create_logger();
        g_display = XOpenDisplay(nullptr);
        ASSERT_NE(g_display, nullptr) << "no X display (run through scripts/with-xvfb)";
        g_renderer = open_renderer_window(g_display, WINDOW_WIDTH, WINDOW_HEIGHT, 32u << 20);
        ASSERT_NE(g_renderer, nullptr);
        std::ifstream file(std::string(KR2_SOURCE_DIR) + "/assets/font.gz", std::ios::binary);
        g_fontData.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        String data = make_string((u32)g_fontData.size(), g_fontData.data());
        ASSERT_TRUE(font_load(&g_fonts, data, &g_renderer->textureQueue, 1.0f, record_message_box)) << message_boxes();
    }

protected:
    HauiState* state = nullptr;
    HauiMenuState menu = {};
    FontReference menuFont = {};
    AppInput input = {};
    HauiRect screen = {};
    RenderCommands* commands = nullptr;

    void SetUp() override {
        if (!g_renderer || !g_renderer->windowHandle->window) GTEST_SKIP() << "no renderer";
        state = (HauiState*)calloc(1, sizeof(HauiState));
        state->font = &g_fonts.references[0];
        state->fontFunctions = font_haui_functions();
        haui_setup(state);
        haui_menu_init(&menu, &menuFont, haui_menu_font_from_base);
        menu.aboutLines = ABOUT_LINES;
        menu.aboutLineCount = 4;
    }
    void TearDown() override { free(state); }

    // One GUI frame of the given screen (top-left origin, pixels), drawn and read back.
    template <typename F>
    Image frame(F&& contents) {
        u32 w = width(), h = height();
        if (w != g_windowWidth || h != g_windowHeight) {
            XResizeWindow(g_display, g_renderer->windowHandle->window, w, h);
            XSync(g_display, False);
            g_windowWidth = w;
            g_windowHeight = h;
        }
        commands = begin_window_frame(g_renderer, w, h);
        commands->displayScale = 1.0f;
        commands->uiScale = 1.0f;
        haui_begin_frame(state, &input, screen, input.mouse, 0.02f);
        EXPECT_TRUE(haui_begin_root_window(state));
        contents();
        haui_end_window(state);
        haui_end_frame(state, &input);

        // The application's view: the origin at the centre of the window, y down.
        RenderGroup group;
        render_group_init(&group, commands, (f32)w, (f32)h);
        group.transform[3] = 0.0f;
        group.transform[7] = 0.0f;
        render_push_clear(commands, BACKGROUND);
        haui_convert(state, &group);
        opengl_render_commands(g_renderer, commands);
        Image image = read_back();
        // The platform's start of the next frame.
        for (ButtonState& b : input.buttons) b = ButtonState{b.isDown, 0, 0, 0};
        for (ButtonState& k : input.keys) k = ButtonState{k.isDown, 0, 0, 0};
        input.wheel = 0;
        input.requests = 0;
        return image;
    }

    u32 width() { return (u32)(screen.x1 - screen.x0); }
    u32 height() { return (u32)(screen.y1 - screen.y0); }

    Image read_back() { return ::read_back(width(), height()); }
    // Image pixels of a rectangle in GUI coordinates.
    HauiRect to_image(HauiRect r) { return HauiRect{r.x0 - screen.x0, r.y0 - screen.y0, r.x1 - screen.x0, r.y1 - screen.y0}; }

    std::string save(const Image& image, const char* name) {
        std::string dir = std::string(KR2_BINARY_DIR) + "/screenshots";
        mkdir(dir.c_str(), 0755);
        std::string path = dir + "/" + name + ".png";
        EXPECT_TRUE(write_png(path, image)) << path;
        printf("screenshot: %s\n", path.c_str());
        return path;
    }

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
        return t ? V2{t->position.x + 3, t->position.y + 4} : V2{-1, -1};
    }
    HauiContainer* container(std::initializer_list<const char*> names) {
        u32 id = haui_hash(HAUI_FNV_BASIS, "Root Window", 11);
        for (const char* n : names) id = haui_hash(id, n, strlen(n));
        for (u32 i = 0; i < HAUI_CONTAINER_POOL_SIZE; ++i)
            if (state->containerSlots[i].id == id && state->containerSlots[i].lastUsedFrame) return &state->containers[i];
        return nullptr;
    }
};

bool inside(HauiRect inner, HauiRect outer) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}
bool apart(HauiRect a, HauiRect b) { return a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0; }

// Pixels of rect that differ from the window colour of the GUI (lit by text, frames, faces).
u32 ink_in(const Image& image, HauiRect r) {
    u32 count = 0;
    const u8* base = image.at(image.width - 2, image.height - 2);
    for (u32 y = (u32)std::max(0.0f, r.y0); y < (u32)std::min((f32)image.height, r.y1); ++y)
        for (u32 x = (u32)std::max(0.0f, r.x0); x < (u32)std::min((f32)image.width, r.x1); ++x) {
            const u8* p = image.at(x, y);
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
    frame(bar);
    input.mouse = point_on("View");
    frame(bar);
    input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
    frame(bar);
    input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1};
    for (int i = 0; i < 3; ++i) frame(bar);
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
    EXPECT_TRUE(apart(view->rect, scale->rect)) << view->rect << " " << scale->rect;
    for (const char* t : {"Full Screen", "Alt+Enter", "UI Scale", ">", "Scale 0.5x", "Scale 2.0x"})
        EXPECT_NE(text_command(t), nullptr) << t;
    EXPECT_GT(ink_in(image, to_image(view->rect)), 100u);
    EXPECT_GT(ink_in(image, to_image(scale->rect)), 100u);
    EXPECT_EQ(message_boxes(), "");
}

TEST_F(Screenshots, InAppFileDialog) {
    char pattern[] = "/tmp/kr2-screenshot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    for (const char* d : {"firmware", "old", "Backups"}) mkdir((root + "/" + d).c_str(), 0700);
    for (const char* f : {"kr2_upgrade_2.1.0.bin", "kr2_upgrade_2.0.3.bin", "notes.txt",
                          "a file with a rather long name that does not fit into the list at all.bin",
                          "\xC3\xA9t\xC3\xA9.bin"}) {
        int fd = open((root + "/" + f).c_str(), O_CREAT | O_WRONLY, 0600);
        close(fd);
    }
    screen = HauiRect{-400, -250, 400, 250};
    PlatformApi platform = {};
    platform.listDirectory = linux_list_directory;
    platform.pathSeparator = STR("/");
    HauiFileDialog* dialog = (HauiFileDialog*)calloc(1, sizeof(HauiFileDialog));
    std::string start = root + "/";
    u32 status = 0;
    auto dialogFrame = [&] {
        haui_menu_bar(state, &menu, &input, commands);
        status = haui_file_dialog_poll(state, dialog);
    };
    frame([&] {
        haui_menu_bar(state, &menu, &input, commands);
        haui_file_dialog_start(state, dialog, &platform, make_string((u32)start.size(), start.data()));
        status = haui_file_dialog_poll(state, dialog);
    });
    for (int i = 0; i < 25; ++i) frame(dialogFrame);  // past the double-click window
    input.mouse = point_on("kr2_upgrade_2.1.0.bin");
    frame(dialogFrame);
    input.buttons[MouseButton_Left] = ButtonState{1, 1, 0, 1};
    frame(dialogFrame);
    input.buttons[MouseButton_Left] = ButtonState{0, 0, 1, 1};
    frame(dialogFrame);
    input.mouse = V2{-390, 230};  // away, so no line is hot
    for (int i = 0; i < 30; ++i) frame(dialogFrame);
    Image image = frame(dialogFrame);
    save(image, "file_dialog");

    EXPECT_EQ(status, (u32)HauiFileDialog_Open);
    EXPECT_TRUE(dialog->flags & HauiFileDialog_FileSelected);
    HauiContainer* window = container({"File Selection"});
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
    EXPECT_LT(pathLabel->position.y, panel->rect.y0);
    EXPECT_GT(ink_in(image, to_image(panel->rect)), 200u);
    EXPECT_EQ(message_boxes(), "");

    frame([&] {
        haui_menu_bar(state, &menu, &input, commands);
        haui_file_dialog_cancel(state, dialog);
    });
    free(dialog);
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST_F(Screenshots, AboutPopup) {
    screen = HauiRect{-300, -82, 300, 82};
    auto bar = [&] { haui_menu_bar(state, &menu, &input, commands); };
    frame(bar);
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
    EXPECT_GT(ink_in(image, to_image(about->rect)), 200u);
}

}  // namespace
