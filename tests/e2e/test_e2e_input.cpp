// Input the instant way and quitting during a download, with the real program on the emulated
// KR2: every click a press and release sent at once (`xdotool click 1`), keys tapped with
// `xdotool key`; a quit requested while blocks are being written is held back with a note,
// and only a second request within five seconds ends the program.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

struct InputTest : ScreenTest {
    // From the found screen to the running download, every click a tap.
    void start_update(Program& p, const std::string& valid) {
        Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
        p.answer_zenity(valid);
        p.tap(found.box(0));
        Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
        ASSERT_TRUE(is_confirm(confirm, valid));
        p.tap(confirm.box(0), 0);  // "Yes"
        expect_screen(p, "downloading", is_downloading, DOWNLOAD_WAIT_MS);
    }
};

TEST_F(InputTest, WholeUpdateWithInstantClicksEndedWithAnInstantCtrlQ) {
    Program p("tap");
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();

    ASSERT_NO_FATAL_FAILURE(start_update(p, valid));
    Shot done = expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); },
                              DOWNLOAD_WAIT_MS);
    p.save(done, "instant-successful");
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image as it is on disk";
    EXPECT_EQ(count_lines(p.trace, "ENTER_UPDATE"), 1u);

    // "Okay" by a tap; the device, restarted by the finish request, is found again.
    p.tap(done.box(0));
    expect_screen(p, "found after Okay", [](const Shot& s) { return is_found(s); });
    p.key_now("ctrl+q");  // outside a download a quit is immediate
    EXPECT_EQ(p.wait_exit(5000), 0) << "e2e-screenshots/" << p.save(p.screen(), "instant-ctrl-q") << "\n"
                                              << read_text(p.output);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 1u);
}

TEST_F(InputTest, QuitDuringTheDownloadShowsTheNoteAndASecondQuitWithinFiveSecondsEndsIt) {
    Program p("quit");
    // The device asks for 15 s of patience after block 64: the bar stands at a quarter.
    p.emulatorOptions = {"--status-error", "block=64,status=5,state=4,poll=15000"};
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    ASSERT_NO_FATAL_FAILURE(start_update(p, valid));

    expect_screen(p, "downloading at a quarter", [](const Shot& s) {
        return is_downloading(s) && std::fabs(bar_fraction(&s.elements[1]) - 0.25) < 0.02;
    }, DOWNLOAD_WAIT_MS);
    p.key_now("ctrl+q");
    auto noteAt = std::chrono::steady_clock::now();
    Shot note = expect_screen(p, "downloading with the quit note", is_downloading_with_quit_note);
    p.save(note, "quit-note");
    EXPECT_TRUE(p.running()) << "the first Ctrl+Q ended the program during the download";

    // Left alone, the note goes after five seconds; the download is still on.
    expect_screen(p, "downloading without the note",
                  [](const Shot& s) { return is_downloading(s) && !is_downloading_with_quit_note(s); }, 9000);
    EXPECT_GE(std::chrono::steady_clock::now() - noteAt, std::chrono::milliseconds(4500));
    EXPECT_TRUE(p.running());

    // Again: the note, and a second request within five seconds ends the program.
    p.key_now("ctrl+q");
    expect_screen(p, "the quit note again", is_downloading_with_quit_note);
    p.key_now("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u);
    EXPECT_LT(read_text(p.received).size(), (size_t)IMAGE_SIZE);
    std::string out = read_text(p.output);
    EXPECT_NE(out.find("Quitting during the download at block"), std::string::npos) << out;
}

TEST_F(InputTest, CloseDuringTheDownloadLetsItFinishThenClosingIsImmediate) {
    Program p("close");
    p.emulatorOptions = {"--poll-timeout", "20"};
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    ASSERT_NO_FATAL_FAILURE(start_update(p, valid));

    p.close_window();
    expect_screen(p, "downloading with the quit note", is_downloading_with_quit_note);
    Shot done = expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); },
                              DOWNLOAD_WAIT_MS);
    EXPECT_TRUE(read_text(p.received) == image) << "the download did not go on to the end";
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));

    // No download: the close is immediate.
    p.close_window();
    EXPECT_EQ(p.wait_exit(5000), 0) << read_text(p.output);
}

}  // namespace

namespace {

// The title buttons of the menu bar, left to right, from a row near the bar's bottom edge, below
// the captions' ink: one run of the buttons' colour each.
std::vector<Run> menu_titles(const Shot& s) {
    if (s.menuBottom < 4) return {};
    return runs(s.image, s.menuBottom - 2, s.background, 8);
}

// Keyboard only: the pointer rests outside the window, where no hover colours the buttons.
struct KeyboardTest : InputTest {
    void SetUp() override {
        InputTest::SetUp();
        run_capture("xdotool mousemove 1000 700");
    }
};

// Tab to "Select firmware", Return opens the chooser; Tab to "Yes", Return starts the update;
// Tab to "Okay", Return goes back: a whole update without the mouse.
TEST_F(KeyboardTest, WholeUpdateWithTabAndReturn) {
    Program p("keys");
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });

    p.key_now("Tab");
    // The focus ring: the button's outline rows are drawn in the accent colour now.
    Shot focused = p.wait_screen([&](const Shot& s) { return s.image.pixels != found.image.pixels; }, SCREEN_WAIT_MS);
    ASSERT_NE(focused.image.pixels, found.image.pixels) << "Tab changed nothing";
    p.save(focused, "keyboard-focus");
    sleep_ms(500);
    EXPECT_EQ(read_text(p.zenityCalls), "") << "Tab pressed the button instead of moving to it";

    p.answer_zenity(valid);
    p.key_now("Return");
    expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    p.key_now("Tab");  // "Yes", the first button
    p.key_now("Return");
    Shot done = expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); },
                              DOWNLOAD_WAIT_MS);
    EXPECT_TRUE(read_text(p.received) == image);
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
    p.key_now("Tab");
    p.key_now("Return");  // "Okay"
    expect_screen(p, "found after Okay", [](const Shot& s) { return is_found(s); });
    p.key_now("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

// Escape cancels the in-app "File Selection" and closes the about popup; a click outside the
// popup closes it without pressing "Select firmware" under it.
TEST_F(KeyboardTest, EscapeCancelsTheInAppSelectionAndClosesAbout) {
    Program p("escape");
    p.zenity = false;
    write_text(p.resources + "/kr2_upgrade_e2e.bin", image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });

    p.key_now("Tab");
    p.key_now("Return");
    ASSERT_TRUE(eventually([&] {
        Shot s = p.screen();
        return !is_found(s) && dialog_parts(s.image).open;
    }, SCREEN_WAIT_MS))
        << "Return on the focused button did not open the in-app selection";
    p.key_now("Escape");
    expect_screen(p, "found after Escape", [](const Shot& s) { return is_found(s); });

    // Help -> About KR2 Corvane, then Escape.
    auto open_about = [&] {
        Shot before = p.screen();
        std::vector<e2e::Run> titles = menu_titles(before);
        ASSERT_EQ(titles.size(), 5u) << "menu bar titles";
        p.tap((titles[4].x0 + titles[4].x1) / 2, before.menuBottom / 2);
        p.tap(titles[4].x0 + 20, before.menuBottom + 12);  // the menu's one item, under the title
        ASSERT_TRUE(eventually([&] { return !is_found(p.screen()); }, SCREEN_WAIT_MS)) << "About did not open";
    };
    ASSERT_NO_FATAL_FAILURE(open_about());
    p.save(p.screen(), "about");
    p.key_now("Escape");
    expect_screen(p, "found after Escape closed About", [](const Shot& s) { return is_found(s); });

    // A click outside the popup, on "Select firmware", only closes it.
    ASSERT_NO_FATAL_FAILURE(open_about());
    p.tap(found.box(0)->x1 - 10, found.box(0)->centre_y());
    expect_screen(p, "found after the click closed About", [](const Shot& s) { return is_found(s); });
    // The in-app selection would cover the found screen within a frame or two.
    for (int i = 0; i < 8; ++i) {
        sleep_ms(100);
        Shot after = p.screen();
        ASSERT_TRUE(is_found(after)) << "the click that closed About also pressed the button (e2e-screenshots/"
                                     << p.save(after, "after-about-click") << ")";
    }
}

// Press on "File", drag down to "Quit" with the button held, release there: the item is chosen.
TEST_F(InputTest, PressOnFileDragToQuitAndReleaseQuits) {
    Program p("drag");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    std::vector<e2e::Run> titles = menu_titles(found);
    ASSERT_EQ(titles.size(), 5u) << "menu bar titles";
    std::string w = std::to_string(p.window);
    int x = (titles[0].x0 + titles[0].x1) / 2;
    run_capture("xdotool mousemove --window " + w + " " + std::to_string(x) + " " + std::to_string(found.menuBottom / 2));
    sleep_ms(300);
    run_capture("xdotool mousedown 1");
    sleep_ms(300);
    run_capture("xdotool mousemove --window " + w + " " + std::to_string(titles[0].x0 + 12) + " " +
                std::to_string(found.menuBottom + 6));
    sleep_ms(150);
    run_capture("xdotool mousemove --window " + w + " " + std::to_string(titles[0].x0 + 15) + " " +
                std::to_string(found.menuBottom + 12));
    sleep_ms(300);
    EXPECT_TRUE(p.running()) << "quit before the release";
    run_capture("xdotool mouseup 1");
    EXPECT_EQ(p.wait_exit(5000), 0) << read_text(p.output);
}

}  // namespace
