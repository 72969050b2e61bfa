// Clipboard text with other X clients (xclip) and file drops from an XDND source client.
#include "tests/x11/x11_harness.h"

#include <fcntl.h>

using namespace x11test;

namespace {

std::string to_hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Starts xclip in the foreground offering text as the clipboard (for one request); returns its
// process id, so the test ends its own xclip and no other one on the machine.
pid_t offer_with_xclip(const std::string& text) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("xclip", "xclip", "-quiet", "-i", "-selection", "clipboard", "-loops", "1", (char*)nullptr);
        _exit(127);
    }
    close(in[0]);
    if (pid > 0 && write(in[1], text.data(), text.size()) != (ssize_t)text.size()) ADD_FAILURE() << "xclip input";
    close(in[1]);
    return pid;
}

// Ends the xclip started by this test, if it still runs, and reaps it.
void end_xclip(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

struct ClipboardTest : ::testing::Test {
    TestApp app;
    void SetUp() override { ASSERT_TRUE(app.start("clipboard")); }
};

TEST_F(ClipboardTest, TextSetByTheProgramIsReadByXclip) {
    const std::string text = "Hello w\xC3\xB6rld";
    app.send("clipset " + text);
    ASSERT_FALSE(app.wait_for("clip_set").empty());
    // Owned as the next frame's input shows; the ownership request left with the flush of
    // the frame before, so xclip finds the owner.
    EXPECT_FALSE(app.wait_for([&](const std::string& l) {
                        return fields(l)["clip"] == "3:" + std::to_string(text.size());
                    }).empty());
    EXPECT_EQ(run_capture("xclip -o -selection clipboard"), text);
    std::string targets = run_capture("xclip -o -selection clipboard -t TARGETS");
    EXPECT_NE(targets.find("TARGETS"), std::string::npos) << targets;
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    // Another owner takes the selection: the program no longer owns it.
    pid_t other = offer_with_xclip("other");
    ASSERT_GT(other, 0);
    EXPECT_FALSE(app.wait_for([](const std::string& l) { return fields(l)["clip"].compare(0, 2, "0:") == 0; })
                     .empty());
    end_xclip(other);
}

TEST_F(ClipboardTest, TextOfferedByXclipArrivesForExactlyOneFrame) {
    const std::string text = "pasted \xE2\x82\xAC text";
    pid_t xclip = offer_with_xclip(text);
    ASSERT_GT(xclip, 0);
    sleep_ms(300);
    app.send("clipreq");
    std::string arrived = app.wait_for([](const std::string& l) { return fields(l)["clip"].compare(0, 2, "2:") == 0; });
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(fields(arrived)["clip"], "2:" + std::to_string(text.size()));
    EXPECT_EQ(fields(arrived)["cliptext"], to_hex(text));
    // The very next frame line (the state changed) is back at 0 with the text kept.
    std::string next = app.wait_for("frame=");
    EXPECT_EQ(fields(next)["clip"], "0:" + std::to_string(text.size())) << next;
    EXPECT_EQ(std::stoul(fields(next)["frame"]), std::stoul(fields(arrived)["frame"]) + 1);
    end_xclip(xclip);
}

TEST_F(ClipboardTest, AnswerOfAnotherTypeEndsWithoutText) {
    // An owner that answers every request with Latin-1 STRING data.
    XConnection x;
    Window owner = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x.display, XInternAtom(x.display, "CLIPBOARD", False), owner, CurrentTime);
    XSync(x.display, False);
    app.send("clipreq");
    bool answered = eventually([&] {
        while (XPending(x.display)) {
            XEvent e;
            XNextEvent(x.display, &e);
            if (e.type != SelectionRequest) continue;
            XSelectionRequestEvent* r = &e.xselectionrequest;
            XChangeProperty(x.display, r->requestor, r->property, XA_STRING, 8, PropModeReplace,
                            (const unsigned char*)"latin", 5);
            XEvent reply = {};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r->requestor;
            reply.xselection.selection = r->selection;
            reply.xselection.target = r->target;
            reply.xselection.property = r->property;
            reply.xselection.time = r->time;
            XSendEvent(x.display, r->requestor, False, NoEventMask, &reply);
            XSync(x.display, False);
            return true;
        }
        return false;
    });
    ASSERT_TRUE(answered);
    // Well before the one-second time-out: the answer itself ends the request.
    std::string done = app.wait_for([](const std::string& l) {
        std::string clip = fields(l)["clip"];
        return !clip.empty() && clip != "1:0";
    }, 500);
    EXPECT_EQ(fields(done)["clip"], "0:0") << done;
}

TEST_F(ClipboardTest, UnansweredRequestIsDroppedAfterOneSecond) {
    // An owner that never answers.
    XConnection x;
    Window silent = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x.display, XInternAtom(x.display, "CLIPBOARD", False), silent, CurrentTime);
    XSync(x.display, False);
    app.send("clipreq");
    std::string requested = app.wait_for([](const std::string& l) { return fields(l)["clip"] == "1:0"; });
    ASSERT_FALSE(requested.empty());
    auto start = std::chrono::steady_clock::now();
    app.send("draw");
    std::string dropped = app.wait_for([](const std::string& l) { return fields(l)["clip"] == "0:0"; }, 5000);
    ASSERT_FALSE(dropped.empty());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 700);
}

TEST_F(ClipboardTest, LongTextIsCutOnACharacterBoundary) {
    app.send("clipbig");
    std::string set = app.wait_for("clip_set");
    ASSERT_FALSE(set.empty());
    auto f = fields(set);
    unsigned long size = std::stoul(f["size"]);
    EXPECT_LE(size, 16383u);
    EXPECT_GE(size, 16382u);
    EXPECT_EQ(f["boundary"], "1");
    EXPECT_EQ(f["zero"], "1");
    ASSERT_TRUE(app.sync("owned"));
    EXPECT_EQ(run_capture("xclip -o -selection clipboard").size(), size);
}

struct DropTest : ::testing::Test {
    TestApp app;
    void SetUp() override { ASSERT_TRUE(app.start("drop")); }
    std::string drag(const char* mode, int* status) {
        std::string command = std::string(KR2_XDND_SOURCE) + " " + std::to_string(app.window) + " " + mode + "; echo rc=$?";
        std::string out = run_capture(command);
        size_t rc = out.rfind("rc=");
        *status = rc == std::string::npos ? -1 : std::stoi(out.substr(rc + 3));
        return out;
    }
};

TEST_F(DropTest, TwoDroppedFilesArriveAsTwoPaths) {
    app.send("dropon");
    XConnection x;
    ASSERT_TRUE(eventually([&] {
        return window_property(x.display, (Window)app.window, "XdndAware", XA_ATOM) == std::vector<unsigned long>{5};
    }));
    int status = 0;
    std::string out = drag("files", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("status accept=1 action=1"), std::string::npos) << out;
    EXPECT_NE(out.find("finished accepted=1 action=1"), std::string::npos) << out;
    std::string frame = app.wait_for([](const std::string& l) { return fields(l)["dropped"] == "1"; });
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(fields(frame)["paths"], "file:///tmp/first%20file.txt|file:///tmp/second.txt|");
    EXPECT_EQ(fields(frame)["hover"], "0");
    // dropped lasts one frame; the paths stay.
    std::string next = app.wait_for("frame=");
    EXPECT_EQ(fields(next)["dropped"], "0");
    EXPECT_EQ(fields(next)["paths"], fields(frame)["paths"]);

    // The source pointed at window pixel (40, 30): normalised like the mouse, and the same in
    // every later frame without a new position.
    auto position = [](const std::string& line) {
        std::string drop = fields(line)["drop"];
        size_t comma = drop.find(',');
        return std::make_pair(std::stod(drop.substr(0, comma)), std::stod(drop.substr(comma + 1)));
    };
    XWindowAttributes attributes = {};
    ASSERT_TRUE(XGetWindowAttributes(x.display, (Window)app.window, &attributes));
    double expectedX = 40.0 / attributes.width * 2.0 - 1.0, expectedY = 30.0 / attributes.height * 2.0 - 1.0;
    EXPECT_NEAR(position(frame).first, expectedX, 1e-4) << frame;
    EXPECT_NEAR(position(frame).second, expectedY, 1e-4) << frame;
    // Frames go by without a new position (each mark is passed in a frame of its own); any
    // change of the position would show as a new record line.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.sync("later" + std::to_string(i)));
    bool after = false;
    int checked = 0;
    for (const std::string& line : app.lines()) {
        if (line == frame) after = true;
        if (!after || line.compare(0, 6, "frame=") != 0) continue;
        EXPECT_NEAR(position(line).first, expectedX, 1e-4) << line;
        EXPECT_NEAR(position(line).second, expectedY, 1e-4) << line;
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

TEST_F(DropTest, OfferWithoutUsableTypeIsRefused) {
    app.send("dropon");
    XConnection x;
    ASSERT_TRUE(eventually([&] {
        return !window_property(x.display, (Window)app.window, "XdndAware", XA_ATOM).empty();
    }));
    int status = 0;
    std::string out = drag("none", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("status accept=0 action=0"), std::string::npos) << out;
    EXPECT_NE(out.find("finished accepted=0"), std::string::npos) << out;
    EXPECT_TRUE(app.sync());
    for (const std::string& line : app.lines()) EXPECT_EQ(fields(line)["dropped"].find('1'), std::string::npos);
}

TEST_F(DropTest, DisabledDropsIgnoreTheSource) {
    app.send("dropon");
    ASSERT_TRUE(app.sync("on"));
    app.send("dropoff");
    XConnection x;
    ASSERT_TRUE(app.sync("off"));
    EXPECT_TRUE(window_property(x.display, (Window)app.window, "XdndAware", XA_ATOM).empty());
    int status = 0;
    std::string out = drag("files", &status);
    EXPECT_EQ(status, 2) << "no answer: " << out;
}

}  // namespace
