// The window under a window manager (openbox), driven through its own Window menu:
// "Return to Default Size" gives back exactly the size the program started at (at 200 %,
// Xft.dpi 192, and at the scale Xvfb's screen size gives without Xft.dpi, about 1.05), and at
// 200 % the "Always on Top" tick follows the state when wmctrl changes it behind the program's
// back. The menu is found in the screenshots: the title buttons are the runs on the menu
// bar's middle row, an open menu is what changed below the bar since it was closed.
#include "tests/e2e/e2e_screens.h"

using namespace e2e;

namespace {

const int WAIT_MS = 30000;

struct Box {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool empty() const { return x1 < x0; }
    int height() const { return y1 - y0 + 1; }
};

// The title buttons of the menu bar, left to right.
std::vector<Segment> menu_titles(const Shot& s) {
    std::vector<Segment> out;
    if (s.image.width == 0 || s.menuBottom < 0) return out;
    int top = 0;
    while (top < s.menuBottom && runs(s.image, top, s.background, 1).empty()) ++top;
    for (const Run& r : runs(s.image, (top + s.menuBottom) / 2, s.background, 1)) {
        if (!out.empty() && runs_joined(s.image, (top + s.menuBottom) / 2, s.background, out.back().x1, r.x0))
            out.back().x1 = r.x1;
        else
            out.push_back({r.x0, r.x1});
    }
    return out;
}

// The pixels below the menu bar that differ between two screenshots of the same screen.
Box changed_below_bar(const Shot& before, const Shot& after) {
    Box b;
    b.x0 = b.y0 = 1 << 30;
    if (before.image.width != after.image.width || before.image.height != after.image.height) return Box{};
    for (int y = before.menuBottom + 1; y < after.image.height; ++y) {
        for (int x = 0; x < after.image.width; ++x) {
            if (before.image.at(x, y) == after.image.at(x, y)) continue;
            b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
            b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
        }
    }
    return b.x1 < 0 ? Box{} : b;
}

int differing_pixels(const Shot& a, const Shot& b, const Box& in) {
    int count = 0;
    for (int y = in.y0; y <= in.y1 && y < a.image.height && y < b.image.height; ++y)
        for (int x = in.x0; x <= in.x1 && x < a.image.width && x < b.image.width; ++x)
            count += a.image.at(x, y) != b.image.at(x, y);
    return count;
}

struct WindowMenuTest : ::testing::Test {
    WindowManager openbox;
    Program p{"window-menu"};
    Shot closed;  // the found screen with every menu closed
    int dpi = 192;  // 0: no Xft.dpi

    void SetUp() override {
        ASSERT_TRUE(openbox.ready(p.display)) << "openbox did not start";
        std::string xrdb = dpi ? "echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -nocpp -merge"
                               : std::string("xrdb -nocpp -remove");
        ASSERT_EQ(system(xrdb.c_str()), 0);
        ASSERT_TRUE(p.start()) << p.failure;
        take_closed();
        ASSERT_EQ(closed.shape(), "TTB1") << describe(closed);
    }

    // The pointer in the bottom-right corner, away from every control, and the found screen.
    void park_pointer() {
        XWindowAttributes a = {};
        XGetWindowAttributes(p.display, p.window, &a);
        run_capture("xdotool mousemove --window " + std::to_string(p.window) + " " + std::to_string(a.width - 5) +
                    " " + std::to_string(a.height - 5));
    }
    void take_closed() {
        park_pointer();
        sleep_ms(300);
        closed = p.wait_screen([](const Shot& s) { return s.shape() == "TTB1"; }, WAIT_MS);
    }

    // Opens the Window menu (the fourth title) and returns the open menu's rectangle.
    Box open_window_menu(Shot* open) {
        std::vector<Segment> titles = menu_titles(closed);
        EXPECT_EQ(titles.size(), 5u) << "File, Edit, View, Window, Help";
        if (titles.size() != 5) return Box{};
        p.click((titles[3].x0 + titles[3].x1) / 2, closed.menuBottom / 2);
        Box menu;
        eventually([&] {
            *open = p.screen();
            menu = changed_below_bar(closed, *open);
            return !menu.empty() && menu.height() > 20;
        }, WAIT_MS);
        EXPECT_FALSE(menu.empty()) << "the Window menu did not open (e2e-screenshots/"
                                   << p.save(*open, "unexpected-window-menu") << ")";
        return menu;
    }

    // The menu's two entries share its height but for the separator between them.
    int first_entry_y(const Box& menu) { return menu.y0 + menu.height() / 5; }
    int last_entry_y(const Box& menu) { return menu.y1 - menu.height() / 5; }

    void close_menus() {
        p.click(closed.image.width - 5, closed.image.height - 5);
        eventually([&] { return changed_below_bar(closed, p.screen()).empty(); }, WAIT_MS);
    }
};

struct DefaultSizeTest : WindowMenuTest, ::testing::WithParamInterface<int> {
    DefaultSizeTest() { dpi = GetParam(); }
};

TEST_P(DefaultSizeTest, ReturnToDefaultSizeGivesTheStartSize) {
    XWindowAttributes start = {};
    ASSERT_TRUE(XGetWindowAttributes(p.display, p.window, &start));
    if (dpi == 192) {
        EXPECT_EQ(start.width, 1200);
        EXPECT_EQ(start.height, 328);
    } else {
        EXPECT_GT(start.width, 600) << "Xvfb's screen is about 100 dpi";
    }

    run_capture("xdotool windowsize " + std::to_string(p.window) + " 1250 420");
    ASSERT_TRUE(eventually([&] {
        XWindowAttributes a = {};
        XGetWindowAttributes(p.display, p.window, &a);
        return a.width == 1250 && a.height == 420;
    }, WAIT_MS)) << "openbox did not resize the window";
    take_closed();
    ASSERT_EQ(closed.image.width, 1250) << describe(closed) << " (e2e-screenshots/" << p.save(closed, "unexpected-resized")
                                        << ")";

    Shot open;
    Box menu = open_window_menu(&open);
    ASSERT_FALSE(menu.empty());
    p.save(open, "window-menu");
    p.click((menu.x0 + menu.x1) / 2, last_entry_y(menu));
    EXPECT_TRUE(eventually([&] {
        XWindowAttributes a = {};
        XGetWindowAttributes(p.display, p.window, &a);
        return a.width == start.width && a.height == start.height;
    }, WAIT_MS)) << "not back at " << start.width << "x" << start.height;
}

INSTANTIATE_TEST_SUITE_P(Dpi, DefaultSizeTest, ::testing::Values(192, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? std::to_string(info.param) : std::string("screen_size");
                         });

TEST_F(WindowMenuTest, AlwaysOnTopTickFollowsTheWindowManager) {
    Shot without;
    Box menu = open_window_menu(&without);
    ASSERT_FALSE(menu.empty());
    close_menus();

    // Above, set by the window manager: the tick appears in front of the first entry.
    run_capture("wmctrl -i -r " + std::to_string(p.window) + " -b add,above");
    Shot with;
    Box again = open_window_menu(&with);
    ASSERT_FALSE(again.empty());
    p.save(with, "window-menu-above");
    int side = menu.height() / 3;
    Box tick = {menu.x0, first_entry_y(menu) - side / 2, menu.x0 + side, first_entry_y(menu) + side / 2};
    EXPECT_GT(differing_pixels(without, with, tick), 20) << "no tick (e2e-screenshots/window-menu-above.png)";
    close_menus();

    // Removed again by the window manager: the tick goes.
    run_capture("wmctrl -i -r " + std::to_string(p.window) + " -b remove,above");
    Shot removed;
    ASSERT_FALSE(open_window_menu(&removed).empty());
    EXPECT_EQ(differing_pixels(without, removed, tick), 0) << "tick left (e2e-screenshots/"
                                                            << p.save(removed, "window-menu-removed") << ")";
}

}  // namespace
