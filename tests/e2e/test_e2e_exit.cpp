// Ending the program like a person: Ctrl+Q, and the close button of a real window manager
// (openbox, Alt+F4, which sends WM_DELETE_WINDOW). Both end with status 0 and leave the
// device as it was.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

const int WAIT_MS = 30000;

struct ExitTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(label_font().loaded); }

    void expect_found(Program& p) {
        Shot s = p.wait_screen([](const Shot& s) { return is_found(s); }, WAIT_MS);
        ASSERT_TRUE(is_found(s)) << describe(s) << "\n" << read_text(p.output);
    }
};

TEST_F(ExitTest, CtrlQ) {
    Program p("ctrl-q");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    ASSERT_NO_FATAL_FAILURE(expect_found(p));
    p.key("ctrl+q");
    EXPECT_EQ(p.wait_exit(WAIT_MS), 0) << read_text(p.output);
    EXPECT_EQ(count_lines(p.trace, "ENTER_UPDATE"), 0u);
}

TEST_F(ExitTest, CloseButtonOfTheWindowManager) {
    WindowManager openbox;
    Program p("close");
    ASSERT_TRUE(openbox.ready(p.display)) << "openbox did not start";
    ASSERT_TRUE(p.start()) << p.failure;
    ASSERT_NO_FATAL_FAILURE(expect_found(p));
    // openbox focuses the new window; Alt+F4 is its close binding.
    p.key("alt+F4");
    EXPECT_EQ(p.wait_exit(WAIT_MS), 0) << read_text(p.output);
}

}  // namespace
