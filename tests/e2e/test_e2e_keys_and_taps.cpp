// Input as it arrives from touchscreens, touchpads and fast keyboards, with the real program on
// the emulated KR2: a tap that is the very first pointer event into a freshly started window
// (motion, press and release in one burst, no hover before it), keys sent together in one burst
// (`xdotool key --delay 0 Tab Return`), and a whole update through the in-app "File Selection"
// driven by the keyboard alone.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

// Far from the program's window: no motion reaches it before the test's own.
void park_pointer() { run_capture("xdotool mousemove 1000 700"); }

struct TapTest : ScreenTest {
    void SetUp() override {
        ScreenTest::SetUp();
        park_pointer();
    }
};

// The first pointer event into a fresh window is a tap on "Select firmware": the chooser opens.
// Several fresh windows, since a lost first tap used to be lost most of the time, not always.
TEST_F(TapTest, FirstPointerEventIntoAFreshWindowIsATapThatCounts) {
    for (int run = 0; run < 3; ++run) {
        Program p("first-tap");
        std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
        write_text(valid, image);
        ASSERT_TRUE(p.start()) << p.failure;
        p.focus();
        Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
        p.answer_zenity(valid);
        sleep_ms(1500);  // the program idles, the pointer stays outside
        const Element* button = found.box(0);
        ASSERT_NE(button, nullptr);
        run_capture("xdotool mousemove --window " + std::to_string(p.window) + " " +
                    std::to_string(button->centre_x()) + " " + std::to_string(button->centre_y()) + " click 1");
        bool opened = eventually([&] { return !read_text(p.zenityCalls).empty(); }, SCREEN_WAIT_MS);
        ASSERT_TRUE(opened) << "run " << run << ": the first tap was lost (e2e-screenshots/"
                            << p.save(p.screen(), "first-tap-lost") << ")";
        expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    }
}

// The same for a menu title: the first pointer event is a tap on "File", and the menu opens.
TEST_F(TapTest, FirstPointerEventIsATapOnAMenuTitle) {
    Program p("first-menu-tap");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    std::vector<e2e::Run> titles = runs(found.image, found.menuBottom - 2, found.background, 8);
    ASSERT_EQ(titles.size(), 5u) << "menu bar titles";
    sleep_ms(1500);
    int x = (titles[0].x0 + titles[0].x1) / 2, y = found.menuBottom / 2;
    run_capture("xdotool mousemove --window " + std::to_string(p.window) + " " + std::to_string(x) + " " +
                std::to_string(y) + " click 1");
    // The open menu covers the rows under the title with its own frame.
    int below = found.menuBottom + 12;
    auto menu_open = [&](const Shot& s) {
        for (int dx = 0; dx < 40; ++dx) {
            if (s.image.at(titles[0].x0 + dx, below) != found.image.at(titles[0].x0 + dx, below)) return true;
        }
        return false;
    };
    Shot shot = p.wait_screen(menu_open, SCREEN_WAIT_MS);
    p.save(shot, "first-tap-file-menu");
    EXPECT_TRUE(menu_open(shot)) << "the first tap on File did not open its menu";
}

// Keyboard only: the pointer rests outside the window.
struct BurstTest : TapTest {
    // Tab and Return in one burst, as a fast hand or a macro sends them.
    static void tab_return(Program& p) {
        p.focus();
        run_capture("xdotool key --delay 0 Tab Return");
        sleep_ms(100);
    }
};

// Tab then Return in one frame press the button the Tab reached, on every screen of an update.
TEST_F(BurstTest, TabReturnInOneBurstPressesTheButtonItReached) {
    Program p("tab-return");
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.answer_zenity(valid);
    tab_return(p);
    ASSERT_TRUE(eventually([&] { return !read_text(p.zenityCalls).empty(); }, SCREEN_WAIT_MS))
        << "Tab Return on the found screen did not open the chooser (e2e-screenshots/"
        << p.save(p.screen(), "tab-return-found") << ")";
    expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    tab_return(p);  // "Yes"
    Shot done = expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); },
                              DOWNLOAD_WAIT_MS);
    p.save(done, "tab-return-successful");
    EXPECT_TRUE(read_text(p.received) == image);
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
    tab_return(p);  // "Okay"
    expect_screen(p, "found after Okay", [](const Shot& s) { return is_found(s); });
    p.key_now("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

// The in-app window waits for what the keys ask.
DialogParts wait_dialog(Program& p, const std::function<bool(const DialogParts&)>& accept, Shot& shot) {
    DialogParts dialog;
    eventually([&] {
        shot = p.screen();
        dialog = dialog_parts(shot.image);
        return accept(dialog);
    }, SCREEN_WAIT_MS);
    return dialog;
}

// A whole update without a dialog tool and without the pointer: Tab and Return open the in-app
// window; Tab reaches "Cancel"; End, Home, Backspace, Return and typed letters move through the
// list (a file highlighted enables "Open", a folder does not); Ctrl+L and a typed path choose
// the image from another folder, which the device then receives.
TEST_F(BurstTest, WholeUpdateThroughTheInAppWindowByKeysOnly) {
    Program p("keys-in-app");
    p.zenity = false;
    std::string folder = p.dir + "/images";
    mkdir(folder.c_str(), 0755);
    std::string valid = folder + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    // In the start folder: another image of the same name, a folder first in the list, and a
    // file last in it.
    std::string decoy = make_image();
    decoy[1000] ^= 0x55;
    write_text(p.resources + "/kr2_upgrade_e2e.bin", decoy);
    mkdir((p.resources + "/a_folder").c_str(), 0755);
    write_text(p.resources + "/zz_last.txt", "x");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    expect_screen(p, "found", [](const Shot& s) { return is_found(s); });

    Shot shot;
    auto is_open = [](const DialogParts& d) { return d.open; };
    auto open_enabled = [](const DialogParts& d) { return d.open && d.openEnabled; };
    auto open_disabled = [](const DialogParts& d) { return d.open && !d.openEnabled; };

    // Tab Return opens the window; Tab to the parent button, Tab to "Cancel", Return: cancelled.
    tab_return(p);
    ASSERT_TRUE(wait_dialog(p, is_open, shot).open) << "Tab Return did not open the File Selection";
    p.key_now("Tab");
    p.key_now("Tab");
    p.save(p.screen(), "keys-cancel-focused");
    p.key_now("Return");
    expect_screen(p, "found after Cancel", [](const Shot& s) { return is_found(s); });

    tab_return(p);
    ASSERT_TRUE(wait_dialog(p, is_open, shot).open);
    // End: the last entry, a file; Home: the first, a folder.
    p.key_now("End");
    ASSERT_TRUE(wait_dialog(p, open_enabled, shot).openEnabled) << "End did not select the last file";
    p.save(shot, "keys-end-selected");
    p.key_now("Home");
    ASSERT_TRUE(open_disabled(wait_dialog(p, open_disabled, shot))) << "Home did not highlight the folder";
    p.save(shot, "keys-home-folder");
    // Return enters the folder (empty: Open stays disabled), Backspace comes back to its parent.
    p.key_now("Return");
    p.key_now("BackSpace");
    // Letters find the image by its name.
    run_capture("xdotool type --delay 30 kr2");
    ASSERT_TRUE(wait_dialog(p, open_enabled, shot).openEnabled) << "typing kr2 did not select the image";
    p.save(shot, "keys-typed-kr2");

    // Ctrl+L, the path of the image elsewhere, Return: that file is chosen.
    p.key_now("ctrl+l");
    run_capture("xdotool type --delay 20 '" + valid + "'");
    sleep_ms(300);
    p.save(p.screen(), "keys-path-line");
    p.key_now("Return");
    Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    p.save(confirm, "keys-confirm");
    tab_return(p);  // "Yes"
    expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); }, DOWNLOAD_WAIT_MS);
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image typed in the path line";
    p.key_now("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

// A KR2 found in update mode (an update cut short) says that the earlier update did not finish;
// choosing the image finishes it.
TEST_F(TapTest, AKr2LeftInUpdateModeSaysSoAndChoosingTheImageFinishesIt) {
    Program p("update-mode");
    p.emulatorOptions = {"--dfu-mode"};
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    auto found_in_update_mode = [](const Shot& s) {
        return s.shape() == "TTTB1" && shows(s, 0, FOUND_FIRST) && shows(s, 2, FOUND_IN_UPDATE_MODE);
    };
    Shot found = expect_screen(p, "found in update mode", found_in_update_mode);
    p.save(found, "found-in-update-mode");
    p.answer_zenity(valid);
    p.tap(found.box(0));
    Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, valid); });
    p.tap(confirm.box(0), 0);
    expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); }, DOWNLOAD_WAIT_MS);
    EXPECT_TRUE(read_text(p.received) == image);
    p.key_now("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

}  // namespace
