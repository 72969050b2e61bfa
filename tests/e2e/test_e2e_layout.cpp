// Shortcuts follow the keys' labels: under a French (AZERTY) layout the key marked Q, where a US
// keyboard has A, quits with Ctrl; the key marked A, in the US Q position, does not. The layout
// is the test's own X server's (scripts/with-xvfb starts one per test program).
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

const int WAIT_MS = 30000;

TEST(LayoutTest, CtrlQFollowsTheLabelOfTheKeyUnderAFrenchLayout) {
    ASSERT_TRUE(label_font().loaded);
    ASSERT_EQ(system("setxkbmap fr"), 0) << "setxkbmap fr (x11-xkb-utils, xkb-data)";
    struct Restore {
        ~Restore() { (void)system("setxkbmap us"); }
    } restore;
    // AZERTY: the key labelled A is X keycode 24, the US position of Q.
    std::string map = run_capture("xmodmap -pke | grep -E '^keycode +(24|38) ='");
    ASSERT_NE(map.find("keycode  24 = a A"), std::string::npos) << map;
    ASSERT_NE(map.find("keycode  38 = q Q"), std::string::npos) << map;

    Program p("azerty");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = p.wait_screen([](const Shot& s) { return is_found(s); }, WAIT_MS);
    ASSERT_TRUE(is_found(found)) << describe(found) << "\n" << read_text(p.output);

    p.key_now("ctrl+a");  // keycode 24
    p.key("ctrl+a");
    sleep_ms(1000);
    EXPECT_TRUE(p.running()) << "Ctrl with the key labelled A quit";

    p.key_now("ctrl+q");  // keycode 38
    EXPECT_EQ(p.wait_exit(WAIT_MS), 0) << "Ctrl with the key labelled Q did not quit\n" << read_text(p.output);
}

}  // namespace
