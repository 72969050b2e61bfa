// Whole updates at the display scales of ordinary and HiDPI desktops: Xft.dpi 96, 144 and 192
// (100 %, 150 % and 200 % scaling), set the way a desktop does with xrdb on a server that
// keeps its resources between programs (-noreset). The window opens at its default size for
// the scale, and every screen on the way, with its button or progress bar, lies wholly inside
// it. The 192-dpi screens are saved as hidpi-192-*.png among the artefacts.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

bool set_dpi(int dpi) {
    std::string command = "echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -nocpp -merge";
    return system(command.c_str()) == 0;
}

// "" when every element keeps a pixel of background to the window's edges and lies below the
// menu bar; else what sticks out.
std::string outside_elements(const Shot& s) {
    std::ostringstream out;
    for (const Element& e : s.elements) {
        if (e.x0 <= 0 || e.x1 >= s.image.width - 1 || e.y0 <= s.menuBottom || e.y1 >= s.image.height - 1) {
            out << (e.box ? "box" : "text") << " x " << e.x0 << ".." << e.x1 << " y " << e.y0 << ".." << e.y1
                << " in " << s.image.width << "x" << s.image.height << "; ";
        }
    }
    return out.str();
}

struct HidpiTest : ::testing::TestWithParam<int> {
    std::string image = make_image();
    int dpi = GetParam();
    // Label widths are measured in the program's font at this display scale.
    void SetUp() override {
        ASSERT_TRUE(set_dpi(dpi)) << "xrdb failed";
        LabelFont& font = label_font();
        ASSERT_TRUE(font.loaded);
        f32 scale = linux_query_display_scale(getenv("DISPLAY"));
        ASSERT_FLOAT_EQ(scale, dpi / 96.0f);
        font_reference_init(&font.reference, &font.font, g_fontReferencePixelSizes[0] * scale);
    }

    // Waits for the screen, checks that it fits, saves it at 192 dpi.
    Shot expect_screen(Program& p, const char* name, const std::function<bool(const Shot&)>& accept,
                       int timeoutMs = SCREEN_WAIT_MS) {
        Shot s = p.wait_screen(accept, timeoutMs);
        std::string saved = p.save(s, "hidpi-" + std::to_string(dpi) + "-" + name);
        EXPECT_TRUE(accept(s)) << "no " << name << " screen at " << dpi << " dpi; last seen (e2e-screenshots/"
                               << saved << "): " << describe(s) << "\nprogram output:\n" << read_text(p.output);
        EXPECT_EQ(outside_elements(s), "") << name << " screen at " << dpi << " dpi (e2e-screenshots/" << saved << ")";
        return s;
    }
};

TEST_P(HidpiTest, EveryScreenFitsAndAnUpdateRunsThrough) {
    Program p("hidpi-" + std::to_string(dpi));
    // A poll time-out of 1.5 s at block 128 holds the bar at half way.
    p.emulatorOptions = {"--status-error", "block=128,status=5,state=4,poll=1500"};
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    std::string rejected = p.resources + "/firmware.bin";
    write_text(valid, image);
    write_text(rejected, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();

    double s = dpi / 96.0;
    XWindowAttributes attributes = {};
    ASSERT_TRUE(XGetWindowAttributes(p.display, p.window, &attributes));
    EXPECT_EQ(attributes.width, (int)std::ceil(600 * s));
    EXPECT_EQ(attributes.height, (int)std::ceil(164 * s));

    expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.toggle_cable();
    expect_screen(p, "searching", is_searching);
    p.toggle_cable();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    ASSERT_TRUE(is_found(found));

    // The found screen at its tallest: a rejected file's reason under the button.
    p.answer_zenity(rejected);
    p.click(found.box(0));
    found = expect_screen(p, "rejected", [](const Shot& s) { return is_found(s, NOT_AN_IMAGE); });
    p.answer_zenity(valid);
    p.click(found.box(0));

    Shot confirm = expect_screen(p, "confirm", [&](const Shot& s) { return is_confirm(s, valid); });
    ASSERT_TRUE(is_confirm(confirm, valid));
    p.click(confirm.box(0), 0);
    expect_screen(p, "waiting", is_waiting);

    expect_screen(p, "downloading", [](const Shot& s) {
        return is_downloading(s) && std::fabs(bar_fraction(&s.elements[1]) - 0.5) < 0.02;
    }, DOWNLOAD_WAIT_MS);
    Shot done = expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); },
                              DOWNLOAD_WAIT_MS);
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image as it is on disk";

    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

// The desktop switched from 100 % to 200 % while the program shows the found screen: the
// window follows within the display scale's one-second poll, and the screen still fits.
TEST(HidpiChange, ScalingSwitchedWhileRunning) {
    ASSERT_TRUE(set_dpi(96));
    Program p("hidpi-change");
    ASSERT_TRUE(p.start()) << p.failure;
    LabelFont& font = label_font();
    ASSERT_TRUE(font.loaded);
    font_reference_init(&font.reference, &font.font, g_fontReferencePixelSizes[0] * 1.0f);
    Shot before = p.wait_screen([](const Shot& s) { return is_found(s); }, SCREEN_WAIT_MS);
    ASSERT_TRUE(is_found(before)) << describe(before);

    ASSERT_TRUE(set_dpi(192));
    font_reference_init(&font.reference, &font.font, g_fontReferencePixelSizes[0] * 2.0f);
    EXPECT_TRUE(eventually([&] {
        XWindowAttributes a = {};
        XGetWindowAttributes(p.display, p.window, &a);
        return a.width == 1200 && a.height == 328;
    }, SCREEN_WAIT_MS)) << "the window did not follow the new scale";
    Shot after = p.wait_screen([](const Shot& s) { return is_found(s) && s.image.width == 1200; }, SCREEN_WAIT_MS);
    std::string saved = p.save(after, "hidpi-change-found");
    EXPECT_TRUE(is_found(after)) << describe(after) << " (e2e-screenshots/" << saved << ")";
    EXPECT_EQ(outside_elements(after), "") << "e2e-screenshots/" << saved;
}

INSTANTIATE_TEST_SUITE_P(Dpi, HidpiTest, ::testing::Values(96, 144, 192),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
