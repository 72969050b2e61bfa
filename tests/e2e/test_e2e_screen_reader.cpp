// The window as a screen reader meets it: the real program on the emulated KR2, under a
// private session bus with the desktop's accessibility bus (at-spi2-core), read and driven
// only through AT-SPI with pyatspi (tests/e2e/screen_reader.py). The test runs under
// dbus-run-session (see CMakeLists.txt); the accessibility bus is started first, as a desktop
// session does.
//
// A whole update through the tree alone; Tab moving the reported focus over a screen's
// buttons; every menu item chosen through its action; the extents of what the tree reports
// against what is drawn, at two UI scales.
#include "tests/e2e/e2e_screens.h"

#include <future>

using namespace e2e;

namespace {

const std::string READER = std::string("/usr/bin/python3 ") + KR2_SOURCE_DIR + "/tests/e2e/screen_reader.py";

struct Node {
    int depth = 0;
    std::string role, name, states, actions, value;
    int x = 0, y = 0, width = 0, height = 0;
    bool has(const std::string& state) const { return ("," + states + ",").find("," + state + ",") != std::string::npos; }
};

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) out.push_back(field);
    if (!line.empty() && line.back() == separator) out.push_back("");
    return out;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::vector<Node> read_tree() {
    std::vector<Node> nodes;
    std::istringstream in(run_capture("timeout 30 " + READER + " tree 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() < 10) continue;
        Node n;
        n.depth = std::stoi(f[0]);
        n.role = f[1];
        n.name = f[2];
        n.x = std::stoi(f[3]);
        n.y = std::stoi(f[4]);
        n.width = std::stoi(f[5]);
        n.height = std::stoi(f[6]);
        n.states = f[7];
        n.actions = f[8];
        n.value = f[9];
        nodes.push_back(n);
    }
    return nodes;
}

const Node* find(const std::vector<Node>& nodes, const std::string& role, const std::string& name) {
    for (const Node& n : nodes) {
        if (n.role == role && n.name == name) return &n;
    }
    return nullptr;
}

// The screen's headline: the first label right under the frame.
std::string headline(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
        if (n.depth == 2 && n.role == "label") return n.name;
    }
    return "";
}

std::string dump(const std::vector<Node>& nodes) {
    std::string out;
    for (const Node& n : nodes)
        out += std::string(n.depth * 2, ' ') + n.role + " '" + n.name + "' " + std::to_string(n.x) + "," +
               std::to_string(n.y) + " " + std::to_string(n.width) + "x" + std::to_string(n.height) + " [" +
               n.states + "] " + n.actions + " " + n.value + "\n";
    return out;
}

std::vector<Node> wait_tree(const std::function<bool(const std::vector<Node>&)>& accept, int timeoutMs = 30000) {
    std::vector<Node> nodes;
    eventually([&] {
        nodes = read_tree();
        return accept(nodes);
    }, timeoutMs);
    return nodes;
}

bool press(const std::string& role, const std::string& name) {
    return system(("timeout 30 " + READER + " press " + quote(role) + " " + quote(name) + " 2>/dev/null").c_str()) == 0;
}

struct Event {
    std::string type, role, name, detail, data;
};

std::vector<Event> parse_events(const std::string& text) {
    std::vector<Event> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() >= 5) out.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return out;
}

// Listens for kinds while command runs; the events of the next `seconds` (or up to one whose
// line holds until).
std::string listen(double seconds, const std::string& kinds, const std::string& until, const std::string& command) {
    std::string line = "timeout " + std::to_string((int)seconds + 30) + " " + READER + " events " +
                       std::to_string(seconds) + " " + kinds;
    if (!until.empty()) line += " --until " + quote(until);
    return run_capture(line + " " + command + " 2>/dev/null");
}

// The window's client area on the screen.
void window_origin(Program& p, int* x, int* y) {
    Window child;
    XTranslateCoordinates(p.display, p.window, DefaultRootWindow(p.display), 0, 0, x, y, &child);
}

struct ScreenReaderTest : ScreenTest {
    void SetUp() override {
        ScreenTest::SetUp();
        ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs under dbus-run-session";
        // The desktop session's accessibility bus, started as a session starts it.
        std::string reply = run_capture(
            "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>&1");
        ASSERT_NE(reply.find("unix:"), std::string::npos) << reply;
    }

    // The found screen read from the tree; the program already started.
    std::vector<Node> found_screen() {
        return wait_tree([](const std::vector<Node>& t) { return find(t, "push button", "Select firmware"); });
    }

    // The confirmation's "Yes" and "No" against the drawn row: same places on the screen.
    void expect_buttons_where_drawn(Program& p, const std::vector<Node>& tree, const std::string& when) {
        Shot s = p.screen();
        const Element* row = s.box(0);
        ASSERT_TRUE(row && row->segments.size() == 2) << when << ": " << describe(s);
        int ox = 0, oy = 0;
        window_origin(p, &ox, &oy);
        const char* names[2] = {"Yes", "No"};
        for (int i = 0; i < 2; ++i) {
            const Node* b = find(tree, "push button", names[i]);
            ASSERT_TRUE(b) << when << "\n" << dump(tree);
            EXPECT_NEAR(b->x, ox + row->segments[i].x0, 2) << when << " " << names[i];
            EXPECT_NEAR(b->x + b->width - 1, ox + row->segments[i].x1, 2) << when << " " << names[i];
            EXPECT_NEAR(b->y, oy + row->y0, 2) << when << " " << names[i];
            EXPECT_NEAR(b->y + b->height - 1, oy + row->y1, 2) << when << " " << names[i];
        }
    }
};

TEST_F(ScreenReaderTest, AWholeUpdateThroughTheTreeAlone) {
    Program p("reader-update");
    // Every block's status comes after 20 ms and the closing zero-length block is refused once
    // with a wait of 1.5 s, so a reader sees the bar move and stand at its end.
    p.emulatorOptions = {"--poll-timeout", "20", "--status-error", "block=end,status=5,state=4,poll=1500"};
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    p.answer_zenity(valid);
    ASSERT_TRUE(p.start()) << p.failure;

    std::vector<Node> tree = found_screen();
    ASSERT_TRUE(find(tree, "push button", "Select firmware")) << dump(tree) << read_text(p.output);
    ASSERT_GE(tree.size(), 2u);
    EXPECT_EQ(tree[0].role, "application");
    EXPECT_EQ(tree[0].name, "kr2-corvane");
    const Node* frame = find(tree, "frame", "KR2 Corvane");
    ASSERT_TRUE(frame) << dump(tree);
    XWindowAttributes attributes = {};
    XGetWindowAttributes(p.display, p.window, &attributes);
    EXPECT_EQ(frame->width, attributes.width);
    EXPECT_EQ(frame->height, attributes.height);
    // The found screen's label with its text, as the window shows it.
    std::string found = headline(tree);
    EXPECT_EQ(found.rfind("KR2 [7C3B:0002] found\\non USB address ", 0), 0u) << dump(tree);
    const Node* button = find(tree, "push button", "Select firmware");
    EXPECT_EQ(button->actions, "click");
    EXPECT_TRUE(button->has("showing") && button->has("enabled") && button->has("focusable")) << button->states;

    // The press through the action interface starts the chooser; its answer leads to the
    // confirmation, whose "Yes" is pressed the same way.
    ASSERT_TRUE(press("push button", "Select firmware"));
    EXPECT_TRUE(eventually([&] { return count_lines(p.zenityCalls, "") >= 1; }, SCREEN_WAIT_MS))
        << "the chooser did not start";
    tree = wait_tree([](const std::vector<Node>& t) { return find(t, "push button", "Yes"); });
    ASSERT_TRUE(find(tree, "push button", "Yes")) << dump(tree) << read_text(p.output);
    EXPECT_EQ(headline(tree).rfind("Are you sure you want to update to:", 0), 0u) << dump(tree);
    EXPECT_NE(headline(tree).find("kr2_upgrade_e2e.bin"), std::string::npos) << dump(tree);

    // From here on the screen reader listens: the announcements of the new screens and the
    // bar's value, up to the announcement of the outcome.
    auto events = std::async(std::launch::async, [&] {
        return listen(120, "object:announcement,object:property-change:accessible-value", "successful",
                      READER + " press 'push button' Yes");
    });
    auto downloadStart = std::chrono::steady_clock::now();
    double highest = -1.0;
    int readings = 0;
    std::string last;
    eventually([&] {
        std::vector<Node> t = read_tree();
        for (const Node& n : t) {
            if (n.role != "progress bar") continue;
            std::vector<std::string> v = split(n.value, '/');
            if (v.size() == 3) {
                highest = std::max(highest, std::stod(v[0]));
                ++readings;
                EXPECT_EQ(v[1], "0");
                EXPECT_EQ(v[2], "100");
            }
        }
        last = headline(t);
        return last.find("successful") != std::string::npos || last.find("failed") != std::string::npos;
    }, DOWNLOAD_WAIT_MS);
    double downloadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - downloadStart).count();
    EXPECT_NE(last.find("successful"), std::string::npos) << "headline: " << last;
    EXPECT_GE(readings, 1) << "the progress bar was never read";

    std::vector<Event> heard = parse_events(events.get());
    std::vector<std::string> announced;
    double heardHighest = -1.0;
    int valueEvents = 0;
    for (const Event& e : heard) {
        if (e.type == "object:announcement") announced.push_back(e.data);
        if (e.type == "object:property-change:accessible-value") {
            ++valueEvents;
            EXPECT_EQ(e.role, "progress bar");
            if (!e.data.empty()) heardHighest = std::max(heardHighest, strtod(e.data.c_str(), nullptr));
        }
    }
    // Followed to its end: the bar counts the block in flight, so while the closing block is
    // sent it stands at 255 of 256 blocks.
    double end = 100.0 * 255.0 / 256.0;
    EXPECT_NEAR(std::max(highest, heardHighest), end, 0.01) << "read " << highest << ", heard " << heardHighest;
    std::string said;
    for (const std::string& a : announced) said += "[" + a + "] ";
    ASSERT_GE(announced.size(), 2u) << said;
    EXPECT_NE(said.find("[Update in progress...]"), std::string::npos) << said;
    EXPECT_NE(announced.back().find("successful"), std::string::npos) << said;
    EXPECT_GE(valueEvents, 2) << "the bar's value changes were not sent";
    // At most four a second (and the two ends) over the time the download took.
    EXPECT_LE(valueEvents, (int)(4.0 * downloadSeconds) + 3) << downloadSeconds << " s";

    EXPECT_TRUE(eventually([&] { return read_text(p.received) == image; }, SCREEN_WAIT_MS))
        << "the device did not receive the image as it is on disk";
}

TEST_F(ScreenReaderTest, TabMovesTheReportedFocusAndEveryMenuItemIsChosenThroughItsAction) {
    Program p("reader-focus");
    std::string valid = p.resources + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    p.answer_zenity(valid);
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    found_screen();
    ASSERT_TRUE(press("push button", "Select firmware"));
    std::vector<Node> tree = wait_tree([](const std::vector<Node>& t) { return find(t, "push button", "No"); });
    ASSERT_TRUE(find(tree, "push button", "No")) << dump(tree);
    expect_buttons_where_drawn(p, tree, "scale 1");

    // The UI scale: the tick moves, the window grows, and the tree's places still match the
    // drawing.
    int width = find(tree, "frame", "KR2 Corvane")->width;
    ASSERT_TRUE(press("check menu item", "Scale 1.5x"));
    tree = wait_tree([&](const std::vector<Node>& t) {
        return find(t, "check menu item", "Scale 1.5x")->has("checked") && find(t, "frame", "KR2 Corvane")->width > width;
    });
    EXPECT_TRUE(find(tree, "check menu item", "Scale 1.5x")->has("checked")) << dump(tree);
    EXPECT_FALSE(find(tree, "check menu item", "Scale 1.0x")->has("checked")) << dump(tree);
    EXPECT_NEAR(find(tree, "frame", "KR2 Corvane")->width, std::ceil(width * 1.5), 2) << dump(tree);
    sleep_ms(500);  // the resized window is drawn
    tree = read_tree();
    expect_buttons_where_drawn(p, tree, "scale 1.5");
    ASSERT_TRUE(press("check menu item", "Scale 1.0x"));
    tree = wait_tree([](const std::vector<Node>& t) { return find(t, "check menu item", "Scale 1.0x")->has("checked"); });
    EXPECT_TRUE(find(tree, "check menu item", "Scale 1.0x")->has("checked"));

    // Tab, Tab: the focus goes to "Yes", then to "No", each with its event.
    std::string focusEvents = listen(3, "object:state-changed:focused", "", "xdotool key Tab sleep 0.6 key Tab");
    std::vector<std::string> gained;
    for (const Event& e : parse_events(focusEvents)) {
        if (e.detail == "1") gained.push_back(e.role + " " + e.name);
    }
    ASSERT_EQ(gained.size(), 2u) << focusEvents;
    EXPECT_EQ(gained[0], "push button Yes");
    EXPECT_EQ(gained[1], "push button No");
    tree = read_tree();
    EXPECT_TRUE(find(tree, "push button", "No")->has("focused")) << dump(tree);
    EXPECT_FALSE(find(tree, "push button", "Yes")->has("focused")) << dump(tree);

    // View: Full Screen's tick follows each choice.
    ASSERT_TRUE(press("check menu item", "Full Screen"));
    tree = wait_tree([](const std::vector<Node>& t) { return find(t, "check menu item", "Full Screen")->has("checked"); });
    EXPECT_TRUE(find(tree, "check menu item", "Full Screen")->has("checked")) << dump(tree);
    ASSERT_TRUE(press("check menu item", "Full Screen"));
    tree = wait_tree([](const std::vector<Node>& t) { return !find(t, "check menu item", "Full Screen")->has("checked"); });
    EXPECT_FALSE(find(tree, "check menu item", "Full Screen")->has("checked")) << dump(tree);

    // Window: Always on Top's tick; Return to Default Size after the window was made larger.
    ASSERT_TRUE(press("check menu item", "Always on Top"));
    tree = wait_tree([](const std::vector<Node>& t) { return find(t, "check menu item", "Always on Top")->has("checked"); });
    EXPECT_TRUE(find(tree, "check menu item", "Always on Top")->has("checked")) << dump(tree);
    width = find(tree, "frame", "KR2 Corvane")->width;
    XResizeWindow(p.display, p.window, width + 100, find(tree, "frame", "KR2 Corvane")->height + 40);
    XSync(p.display, False);
    wait_tree([&](const std::vector<Node>& t) { return find(t, "frame", "KR2 Corvane")->width == width + 100; });
    ASSERT_TRUE(press("menu item", "Return to Default Size"));
    tree = wait_tree([&](const std::vector<Node>& t) { return find(t, "frame", "KR2 Corvane")->width == width; });
    EXPECT_EQ(find(tree, "frame", "KR2 Corvane")->width, width) << dump(tree);

    // Edit: the preferences entry offers nothing yet, and says so.
    const Node* preferences = find(tree, "menu item", "Preferences...");
    ASSERT_TRUE(preferences);
    EXPECT_FALSE(preferences->has("enabled")) << preferences->states;

    // Help: the About window, with its lines.
    ASSERT_TRUE(press("menu item", "About KR2 Corvane"));
    tree = wait_tree([](const std::vector<Node>& t) { return find(t, "dialog", "About KR2 Corvane"); });
    ASSERT_TRUE(find(tree, "dialog", "About KR2 Corvane")) << dump(tree);
    EXPECT_TRUE(find(tree, "label", "Version " KR2_CORVANE_VERSION)) << dump(tree);
    EXPECT_TRUE(find(tree, "label", "Firmware updater for the Halvo Audio KR2")) << dump(tree);

    // File: Quit ends the program.
    ASSERT_TRUE(press("menu item", "Quit"));
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
}

}  // namespace
