// No access to the KR2's device node, as on a system without the udev rule: the emulator keeps
// the node from the program (run as another user), the program shows a steady screen saying so
// and what to do, logs it once, and goes on by itself to the found screen and a whole update
// once access is granted.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

size_t count_in(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST(AccessTest, DeniedShowsASteadyScreenThenGrantedGoesOnToAWholeUpdate) {
    ASSERT_TRUE(label_font().loaded);
    Program p("access");
    p.emulatorOptions = {"--deny-access"};
    p.otherUser = true;
    std::string image = make_image();
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();

    Shot denied = p.wait_screen(is_access_denied, SCREEN_WAIT_MS);
    ASSERT_TRUE(is_access_denied(denied)) << "last seen (e2e-screenshots/" << p.save(denied, "unexpected-access")
                                          << "): " << describe(denied) << "\n" << read_text(p.output);
    p.save(denied, "access-denied");
    // Steady: it does not fall back to the search and back again while the open keeps failing
    // (the presence test runs every 0.3 s).
    for (int i = 0; i < 10; ++i) {
        sleep_ms(150);
        Shot again = p.screen();
        ASSERT_TRUE(is_access_denied(again)) << "flipped to: " << describe(again);
    }
    std::string log = read_text(p.output);
    EXPECT_EQ(count_in(log, "found, but this user may not open it"), 1u) << log;
    EXPECT_LE(count_in(log, "Error opening device"), 1u) << log;

    p.grant_access();
    Shot found = p.wait_screen([](const Shot& s) { return is_found(s); }, SCREEN_WAIT_MS);
    ASSERT_TRUE(is_found(found)) << describe(found) << "\n" << read_text(p.output);
    log = read_text(p.output);
    EXPECT_EQ(count_in(log, "found, but this user may not open it"), 1u) << log;

    p.answer_zenity(valid);
    p.click(found.box(0));
    Shot confirm = p.wait_screen([&](const Shot& s) { return is_confirm(s, valid); }, SCREEN_WAIT_MS);
    ASSERT_TRUE(is_confirm(confirm, valid)) << describe(confirm);
    p.click(confirm.box(0), 0);
    Shot done = p.wait_screen([](const Shot& s) { return is_finished(s, SUCCESSFUL); }, DOWNLOAD_WAIT_MS);
    EXPECT_TRUE(is_finished(done, SUCCESSFUL)) << describe(done) << "\n" << read_text(p.output);
    EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image as it is on disk";
    EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));

    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

// At a login seat, without the project's rule installed, the screen says to install it; the
// fourth line names the manual page.
TEST(AccessTest, AtASeatWithoutTheRuleTheStepIsToInstallIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the emulator keeps the device node from another user only as root";
    ASSERT_TRUE(label_font().loaded);
    std::string savedSeat = getenv("XDG_SEAT") ? getenv("XDG_SEAT") : "";
    setenv("XDG_SEAT", "seat0", 1);
    Program p("access-seat");
    p.emulatorOptions = {"--deny-access"};
    p.otherUser = true;
    bool started = p.start();
    Shot denied;
    if (started) denied = p.wait_screen(is_access_denied, SCREEN_WAIT_MS);
    if (savedSeat.empty()) unsetenv("XDG_SEAT");
    else setenv("XDG_SEAT", savedSeat.c_str(), 1);
    ASSERT_TRUE(started) << p.failure;
    Kr2Text hint = access("/usr/lib/udev/rules.d/70-kr2-corvane.rules", F_OK) == 0 ||
                           access("/lib/udev/rules.d/70-kr2-corvane.rules", F_OK) == 0 ||
                           access("/etc/udev/rules.d/70-kr2-corvane.rules", F_OK) == 0
                       ? Text_AccessHintReplug
                       : Text_AccessHint;
    bool sshSession = getenv("SSH_CONNECTION") || getenv("SSH_TTY");
    if (!sshSession) {
        EXPECT_TRUE(shows(denied, 1, text_line(hint, 0)) && shows(denied, 2, text_line(hint, 1)))
            << describe(denied) << " (e2e-screenshots/" << p.save(denied, "access-denied-at-a-seat") << ")";
    }
    EXPECT_TRUE(shows(denied, 3, ACCESS_README));
    p.save(denied, "access-denied-at-a-seat");
}

}  // namespace
