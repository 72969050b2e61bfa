// The error screen: a device whose update-mode interface is always claimed by someone else.
// The program gives up after its 1201st refused claim (about 40 s at 30 frames a second) and
// shows the reason; the state is final, so no claim follows.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

TEST(ErrorScreen, InterfaceClaimedByAnotherDriver) {
    ASSERT_TRUE(label_font().loaded);
    Program p("error");
    p.emulatorOptions = {"--claim-busy=update"};
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, make_image());
    p.answer_zenity(valid);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();

    Shot found = p.wait_screen([](const Shot& s) { return is_found(s); });
    ASSERT_TRUE(is_found(found)) << describe(found);
    p.click(found.box(0));
    Shot confirm = p.wait_screen([&](const Shot& s) { return is_confirm(s, valid); });
    ASSERT_TRUE(is_confirm(confirm, valid)) << describe(confirm);
    p.click(confirm.box(0), 0);

    // Up to several minutes: a frame of the sanitizer build under load can take far longer
    // than a thirtieth of a second.
    Shot error = p.wait_screen([](const Shot& s) { return is_error(s, CLAIM_BUSY); }, 400000);
    ASSERT_TRUE(is_error(error, CLAIM_BUSY)) << describe(error) << "\n" << read_text(p.output);
    p.save(error, "error");
    const std::string refused = "CLAIM interface=0 -> busy (injected)";
    EXPECT_EQ(count_lines(p.trace, refused), 1201u);
    sleep_ms(1000);
    EXPECT_EQ(count_lines(p.trace, refused), 1201u) << "a claim after the error screen";

    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(30000), 0) << read_text(p.output);
}

}  // namespace
