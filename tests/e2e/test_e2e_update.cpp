// Whole updates with the real program on the emulated KR2, as a person does them: through the
// desktop's file chooser (a stub zenity), through the in-app "File Selection" window when no
// dialog tool is installed, and on a device that fails a block every time. Every screen on the
// way is recognised in a screenshot and saved to <build>/e2e-screenshots/; the emulator's
// trace and received image show what reached the device.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

struct UpdateTest : ScreenTest {
    // The confirmation for path, then "Yes".
    void confirm_update(Program& p, const std::string& path, bool save) {
        Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, path); });
        if (save) p.save(confirm, "confirm");
        ASSERT_TRUE(is_confirm(confirm, path));
        p.click(confirm.box(0), 0);  // "Yes", the left half of the row
    }
};

TEST_F(UpdateTest, ThroughTheDesktopFileChooser) {
    Program p("zenity");
    // Forty refused claims hold the preparing screen for as many frames; an error answer with
    // a poll time-out of 1.5 s on blocks 64 and 160 holds the bar at a quarter and at 5/8.
    p.emulatorOptions = {"--claim-busy=normal:40", "--status-error", "block=64,status=5,state=4,poll=1500",
                         "--status-error", "block=160,status=5,state=4,poll=1500"};
    std::string rejected = p.resources + "/firmware.bin";
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(rejected, image);
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();

    // The cable pulled right after the start shows the search; plugged back, the device.
    expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.toggle_cable();
    p.save(expect_screen(p, "searching", is_searching), "searching");
    p.toggle_cable();
    p.save(expect_screen(p, "found", [](const Shot& s) { return is_found(s); }), "found");

    // A badly named file first: its reason stays under the button.
    p.answer_zenity(rejected);
    p.click(p.screen().box(0));
    p.save(expect_screen(p, "rejected", [](const Shot& s) { return is_found(s, NOT_AN_IMAGE, NAME_REASON); }),
           "rejected");
    std::string calls = read_text(p.zenityCalls);
    EXPECT_EQ(calls, p.resources + " [--file-selection] [--title=Halvo Audio File Selection]"
                                   " [--file-filter=kr2_upgrade_*.bin] [--file-filter=*] [--filename=" +
                         p.resources + "/]\n")
        << "zenity starts in the resources folder beside the program, with the image filter and all files";

    p.answer_zenity(valid);
    p.click(p.screen().box(0));
    ASSERT_NO_FATAL_FAILURE(confirm_update(p, valid, true));

    p.save(expect_screen(p, "preparing", is_preparing), "preparing");
    p.save(expect_screen(p, "waiting", is_waiting), "waiting");

    // The bar stands at block 64 of 256, then at block 160.
    Shot first = expect_screen(p, "downloading at a quarter", [](const Shot& s) {
        return is_downloading(s) && std::fabs(bar_fraction(&s.elements[1]) - 0.25) < 0.02;
    }, DOWNLOAD_WAIT_MS);
    p.save(first, "downloading");
    expect_screen(p, "downloading at 5/8", [](const Shot& s) {
        return is_downloading(s) && std::fabs(bar_fraction(&s.elements[1]) - 0.625) < 0.02;
    }, DOWNLOAD_WAIT_MS);

    Shot done = expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); },
                                DOWNLOAD_WAIT_MS);
    p.save(done, "successful");
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image as it is on disk";
    EXPECT_EQ(count_lines(p.trace, "ENTER_UPDATE"), 1u);
    EXPECT_EQ(count_lines(p.trace, "GETSTATUS status=5 state=4 poll=1500 (injected)"), 2u);

    // "Okay" goes back to the search, which finds nothing while the cable is out. The finish
    // request restarts the device; the cable is pulled once it is back.
    EXPECT_TRUE(eventually([&] { return p.trace_after("FINISH_UPDATE", "ARRIVE") == 1; }, SCREEN_WAIT_MS));
    p.toggle_cable();
    p.click(done.box(0));
    expect_screen(p, "searching after Okay", is_searching);
    p.toggle_cable();
    expect_screen(p, "found again", [](const Shot& s) { return is_found(s); });
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 1u) << "the finish request goes out once per update";

    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

TEST_F(UpdateTest, ThroughTheInAppFileSelection) {
    Program p("in-app");
    p.zenity = false;
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();

    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.click(found.box(0));

    // The window opens on the resources folder; its only file is the first line of the list.
    DialogParts dialog;
    Shot shot;
    ASSERT_TRUE(eventually([&] {
        shot = p.screen();
        dialog = dialog_parts(shot.image);
        return dialog.open && !dialog.openEnabled && dialog.panelY0 >= 0;
    }, SCREEN_WAIT_MS)) << "no File Selection window with a disabled Open button (seen: e2e-screenshots/"
                        << p.save(shot, "unexpected-file-selection") << "; panel rows " << dialog.panelY0 << ".."
                        << dialog.panelY1 << ", buttons rows " << dialog.buttonY0 << ".." << dialog.buttonY1 << ")";
    p.save(shot, "file-selection");
    int lineHeight = (int)label_font().reference.lineHeight;
    p.click((dialog.panelX0 + dialog.panelX1) / 2, dialog.panelY0 + lineHeight / 2 + 2);
    ASSERT_TRUE(eventually([&] {
        shot = p.screen();
        DialogParts now = dialog_parts(shot.image);
        return now.open && now.openEnabled;
    }, SCREEN_WAIT_MS)) << "selecting the file did not enable Open (seen: e2e-screenshots/"
                        << p.save(shot, "unexpected-file-selected") << ")";
    p.click((dialog.openButton.x0 + dialog.openButton.x1) / 2, (dialog.buttonY0 + dialog.buttonY1) / 2);

    ASSERT_NO_FATAL_FAILURE(confirm_update(p, valid, false));
    expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); }, DOWNLOAD_WAIT_MS);
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
    EXPECT_TRUE(read_text(p.received) == image);

    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

TEST_F(UpdateTest, DeviceFailingEveryTryOfABlock) {
    Program p("failed");
    p.emulatorOptions = {"--status-error", "block=3,tries=0"};
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    p.answer_zenity(valid);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();

    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.click(found.box(0));
    ASSERT_NO_FATAL_FAILURE(confirm_update(p, valid, false));
    p.save(expect_screen(p, "failed", [](const Shot& s) { return is_finished(s, FAILED); }, DOWNLOAD_WAIT_MS),
           "failed");

    // Twenty tries of block 3, none after it: the download is aborted, not closed as if the
    // image were whole, and the interface released without the finish request.
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=3 "), 20u);
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=4 "), 0u);
    EXPECT_EQ(count_lines(p.trace, "DNLOAD block=0 length=0"), 0u);
    EXPECT_EQ(count_lines(p.trace, "ABORT"), 1u);
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "RELEASE") >= 2; }, SCREEN_WAIT_MS)) << read_text(p.trace);
    EXPECT_EQ(count_lines(p.trace, "FINISH_UPDATE"), 0u);

    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

}  // namespace
