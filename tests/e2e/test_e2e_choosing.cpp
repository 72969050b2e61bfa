// Choosing the image as people do on real desktops: the program installed as a package puts
// it (no resources folder beside it), through a stub zenity that records how it was started,
// through the in-app window when no dialog tool is installed, through the real zenity (its
// GTK chooser takes a typed path: Ctrl+L, the path, Return), with choosers that fail or never
// end, and by dropping files on the window. Each update ends with the emulator's received
// bytes compared with the image on disk.
#include "tests/e2e/e2e_screens.h"

#include <map>

using namespace e2e;

namespace {

struct ChoosingTest : ScreenTest {
    // "Yes" on the confirmation of path, then the whole download; the device got the image.
    void update_to(Program& p, const std::string& path, const char* screenshot = nullptr) {
        Shot confirm = expect_screen(p, "confirmation", [&](const Shot& s) { return is_confirm(s, path); });
        p.focus();  // a window without the focus draws 5 frames a second, too few for a quick click
        if (screenshot) p.save(confirm, screenshot);
        ASSERT_TRUE(is_confirm(confirm, path));
        p.click(confirm.box(0), 0);
        expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); }, DOWNLOAD_WAIT_MS);
        EXPECT_TRUE(eventually([&] { return count_lines(p.trace, "FINISH_UPDATE") == 1; }, SCREEN_WAIT_MS));
        EXPECT_TRUE(read_text(p.received) == image) << "the device did not receive the image chosen";
    }

    void quit(Program& p) {
        p.key("ctrl+q");
        EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
    }
};

// Another image with the same name, so that taking the wrong file shows in the received bytes.
std::string decoy_image() {
    std::string decoy = make_image();
    decoy[1000] ^= 0x55;
    return decoy;
}

// The list's entries of the in-app window: bands of one colour about an item high in a column
// right of their names, above the bottom buttons. Returns their vertical middles.
std::vector<int> entry_rows(const Shot& shot, const DialogParts& dialog, float scale = 1.0f) {
    int itemHeight = (int)lroundf(label_font().reference.lineHeight * 1.2f * scale);
    int x = dialog.cancel.x0 + (dialog.openButton.x1 - dialog.cancel.x0) * 4 / 5;
    std::map<u32, std::vector<int>> bands;  // by colour: the title and the path line differ from entries
    for (int y = 0; y < dialog.buttonY0;) {
        u32 colour = shot.image.at(x, y);
        int start = y;
        while (y < dialog.buttonY0 && shot.image.at(x, y) == colour) ++y;
        int length = y - start;
        if (colour != shot.background && length >= itemHeight * 3 / 4 && length <= itemHeight * 5 / 4)
            bands[colour].push_back((start + y) / 2);
    }
    std::vector<int> middles;
    for (auto& b : bands) {
        if (b.second.size() > middles.size()) middles = b.second;
    }
    return middles;
}

// The in-app "File Selection" window as it is on screen.
DialogParts wait_dialog(Program& p, Shot& shot, bool open) {
    DialogParts dialog;
    eventually([&] {
        shot = p.screen();
        dialog = dialog_parts(shot.image);
        return dialog.open == open;
    }, SCREEN_WAIT_MS);
    return dialog;
}

Window window_named(Display* display, Window at, const std::string& name) {
    char* title = nullptr;
    if (XFetchName(display, at, &title) && title) {
        bool match = name == title;
        XFree(title);
        XWindowAttributes a = {};
        if (match && XGetWindowAttributes(display, at, &a) && a.map_state == IsViewable) return at;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, at, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) found = window_named(display, children[i], name);
        if (children) XFree(children);
    }
    return found;
}

// Installed, through a stub zenity: it starts in the user's download folder with the image
// filter; answers that would name another file are refused (a path cut at 1023 bytes, a NUL
// byte); a relative answer is the file in the folder the chooser showed, not the one of the
// same name in the program's working directory.
TEST_F(ChoosingTest, InstalledThroughAStubChooser) {
    Program p("inst");
    p.installed = true;
    std::string valid = p.downloads + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    write_text(p.workingDirectory + "/kr2_upgrade_e2e.bin", decoy_image());
    write_text(p.downloads + "/firmware.bin", decoy_image());
    // A valid image whose path is exactly 1023 bytes; the chooser answers it with ".new".
    std::string deep = p.downloads;
    while (deep.size() + 201 + 19 < 1023) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(1023 - deep.size() - 19, 'e');
    ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
    std::string cut = deep + "/kr2_upgrade_a.bin";
    ASSERT_EQ(cut.size(), 1023u);
    write_text(cut, decoy_image());
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });

    p.answer_zenity(cut + ".new");
    p.click(found.box(0));
    p.save(expect_screen(p, "too long", [](const Shot& s) { return is_found(s, PATH_TOO_LONG); }), "path-too-long");
    write_text(p.zenityAnswer, p.downloads + "/firmware.bin" + std::string(1, '\0') + "/kr2_upgrade_x.bin\n");
    p.click(found.box(0));
    expect_screen(p, "NUL refused", [](const Shot& s) { return is_found(s, PATH_NOT_VALID, NUL_REASON); });

    p.answer_zenity("kr2_upgrade_e2e.bin");
    p.click(found.box(0));
    ASSERT_NO_FATAL_FAILURE(update_to(p, valid, "confirm-installed"));
    EXPECT_EQ(count_lines(p.trace, "ENTER_UPDATE"), 1u) << "the refused answers reached nothing";

    // "Okay", and the found screen again (the finish request restarts the device).
    p.click(expect_screen(p, "successful", [](const Shot& s) { return is_finished(s, SUCCESSFUL); }).box(0));
    found = expect_screen(p, "found after the update", [](const Shot& s) { return is_found(s); });

    // A 400-byte path: the confirmation keeps the file name and shortens the folder.
    std::string longFolder = p.downloads;
    while (longFolder.size() < 300) longFolder += "/a-folder-with-a-long-name";
    longFolder += "/" + std::string(400 - longFolder.size() - 22, 'f');
    ASSERT_EQ(system(("mkdir -p '" + longFolder + "'").c_str()), 0);
    std::string longPath = longFolder + "/kr2_upgrade_long.bin";
    ASSERT_EQ(longPath.size(), 400u);
    write_text(longPath, image);
    p.answer_zenity(longPath);
    p.click(found.box(0));
    Shot longConfirm = expect_screen(p, "long confirmation", [](const Shot& s) {
        return s.shape() == "TTB2" && shows(s, 0, CONFIRM_FIRST) && s.text(1)->x1 < s.image.width;
    });
    p.save(longConfirm, "confirm-long-path");
    // Its second line ends with the whole name: as wide as "…" and the name at least.
    EXPECT_GE(longConfirm.text(1)->width() + 4, label_font().width("'\xE2\x80\xA6/kr2_upgrade_long.bin'"));

    std::string call = p.downloads + " [--file-selection] [--title=Halvo Audio File Selection]"
                                     " [--file-filter=kr2_upgrade_*.bin] [--file-filter=*] [--filename=" +
                       p.downloads + "/]\n";
    EXPECT_EQ(read_text(p.zenityCalls), call + call + call + call)
        << "each chooser starts in the download folder of user-dirs.dirs, with the image filter";
    quit(p);
}

// Installed, without any dialog tool: the in-app window, grown for a list of eight and more
// entries, and the window back to its size afterwards.
TEST_F(ChoosingTest, InstalledThroughTheInAppWindow) {
    Program p("app");
    p.installed = true;
    p.zenity = false;
    std::string valid = p.downloads + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    for (int i = 0; i < 12; ++i) write_text(p.downloads + "/x_other_file_" + std::to_string(10 + i) + ".txt", "x");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    int width = found.image.width, height = found.image.height;
    p.click(found.box(0));

    Shot shot;
    DialogParts dialog = wait_dialog(p, shot, true);
    ASSERT_TRUE(dialog.open && !dialog.openEnabled) << "no File Selection window (e2e-screenshots/"
                                                     << p.save(shot, "unexpected-in-app-installed") << ")";
    p.save(shot, "file-selection-scale-1");
    EXPECT_GT(shot.image.height, height) << "the window grew for the dialog";
    std::vector<int> rows = entry_rows(shot, dialog);
    EXPECT_GE(rows.size(), 8u) << "entries in the list";
    ASSERT_FALSE(rows.empty());

    p.click((dialog.cancel.x0 + dialog.openButton.x1) / 2, rows[0]);  // the image sorts first
    ASSERT_TRUE(eventually([&] {
        shot = p.screen();
        DialogParts now = dialog_parts(shot.image);
        return now.open && now.openEnabled;
    }, SCREEN_WAIT_MS)) << "selecting the file did not enable Open (e2e-screenshots/"
                        << p.save(shot, "unexpected-installed-selected") << ")";
    dialog = dialog_parts(shot.image);
    p.click((dialog.openButton.x0 + dialog.openButton.x1) / 2, (dialog.buttonY0 + dialog.buttonY1) / 2);
    ASSERT_NO_FATAL_FAILURE(update_to(p, valid));
    Shot after = p.screen();
    EXPECT_EQ(after.image.width, width);
    EXPECT_EQ(after.image.height, height) << "the window is back to its size";
    quit(p);
}

// At twice the scale (Xft.dpi 192) the window grows as far as the dialog needs: still eight
// entries and more.
TEST_F(ChoosingTest, InAppWindowAtTwiceTheScale) {
    Program p("x2");
    p.zenity = false;
    for (int i = 0; i < 12; ++i) write_text(p.resources + "/kr2_upgrade_" + std::to_string(10 + i) + ".bin", "x");
    // The resources as they were go back afterwards (none at all on a bare server).
    std::string resources = run_capture("xrdb -query");
    write_text(p.dir + "/resources", resources);
    run_capture("echo 'Xft.dpi: 192' | xrdb -nocpp -merge");
    bool started = p.start();
    Shot shot;
    DialogParts dialog;
    if (started) {
        p.focus();
        Shot found = p.wait_screen([](const Shot& s) { return s.shape() == "TTB1"; });
        p.click(found.box(0));
        // The window grows for the dialog; the first frames after the request may still be
        // drawn at the earlier size.
        eventually([&] {
            dialog = wait_dialog(p, shot, true);
            return dialog.open && entry_rows(shot, dialog, 2.0f).size() >= 8;
        }, SCREEN_WAIT_MS);
        p.save(shot, "file-selection-scale-2");
    }
    run_capture(resources.empty() ? std::string("xrdb -nocpp -remove") : "xrdb -nocpp -load '" + p.dir + "/resources'");
    ASSERT_TRUE(started) << p.failure;
    ASSERT_TRUE(dialog.open) << "no File Selection window (e2e-screenshots/file-selection-scale-2.png)";
    EXPECT_GE(entry_rows(shot, dialog, 2.0f).size(), 8u) << "window " << shot.image.width << "x" << shot.image.height;
    quit(p);
}

// The ink of an entry's name: the lit columns of the entry's rows right of its icon (the first
// group of lit columns), from the first to the last; 0 when none.
int entry_ink_width(const Shot& shot, const DialogParts& dialog, int middle) {
    int itemHeight = (int)lroundf(label_font().reference.lineHeight * 1.2f);
    int probe = dialog.cancel.x0 + (dialog.openButton.x1 - dialog.cancel.x0) * 4 / 5;
    int band = luminance(shot.image.at(probe, middle));
    std::vector<bool> lit(shot.image.width, false);
    for (int y = std::max(0, middle - itemHeight / 2); y <= std::min((int)shot.image.height - 1, middle + itemHeight / 2); ++y)
        for (int x = dialog.cancel.x0; x <= dialog.openButton.x1; ++x)
            if ((int)luminance(shot.image.at(x, y)) > band + 60) lit[x] = true;
    int x = dialog.cancel.x0;
    while (x <= dialog.openButton.x1 && !lit[x]) ++x;  // the icon
    while (x <= dialog.openButton.x1 && lit[x]) ++x;
    int first = -1, last = -1;
    for (; x <= dialog.openButton.x1; ++x)
        if (lit[x]) {
            if (first < 0) first = x;
            last = x;
        }
    return first < 0 ? 0 : last - first + 1;
}

// Names as other systems write them: scripts the font lacks, an accent written decomposed (as
// macOS does), a zero-width space and a right-to-left override. Each entry is as wide as the
// name drawn as described: one fallback look per missing character, the accent composed, the
// zero-width space not drawn, the override shown.
TEST_F(ChoosingTest, InAppWindowShowsNamesOutsideTheFont) {
    Program p("names");
    p.zenity = false;
    const char* const R = "\xEF\xBF\xBD";  // what a missing character looks like
    struct Name {
        std::string file, drawnAs;
    } names[] = {
        {"kr2_upgrade_\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA.bin", std::string("kr2_upgrade_") + R + R + R + R + R + ".bin"},
        {"kr2_upgrade_\xE4\xB8\xAD\xE6\x96\x87.bin", std::string("kr2_upgrade_") + R + R + ".bin"},
        {"kr2_upgrade_cafe\xCC\x81.bin", "kr2_upgrade_caf\xC3\xA9.bin"},
        {"kr2_upgrade_no\xE2\x80\x8Bspace.bin", "kr2_upgrade_nospace.bin"},
        {"kr2_upgrade_\xE2\x80\xAEtxt.bin", std::string("kr2_upgrade_") + R + "txt.bin"},
    };
    for (const Name& n : names) write_text(p.resources + "/" + n.file, "x");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.click(found.box(0));

    Shot shot;
    DialogParts dialog = wait_dialog(p, shot, true);
    ASSERT_TRUE(dialog.open) << "no File Selection window (e2e-screenshots/" << p.save(shot, "unexpected-names") << ")";
    // The pointer off the list, so that no entry is drawn hot.
    run_capture("xdotool mousemove --window " + std::to_string(p.window) + " 2 " + std::to_string(shot.image.height - 2));
    sleep_ms(400);
    shot = p.screen();
    dialog = dialog_parts(shot.image);
    p.save(shot, "file-selection-names");
    // Every entry, the highlighted one included (entry_rows takes the bands of the most common
    // colour only).
    std::vector<int> widths;
    int itemHeight = (int)lroundf(label_font().reference.lineHeight * 1.2f);
    int probe = dialog.cancel.x0 + (dialog.openButton.x1 - dialog.cancel.x0) * 4 / 5;
    std::vector<int> rows = entry_rows(shot, dialog);
    ASSERT_FALSE(rows.empty());
    for (int y = rows[0] - 2 * itemHeight; y < dialog.buttonY0;) {
        u32 colour = shot.image.at(probe, y);
        int start = y;
        while (y < dialog.buttonY0 && shot.image.at(probe, y) == colour) ++y;
        if (colour != shot.background && y - start >= itemHeight * 3 / 4 && y - start <= itemHeight * 5 / 4)
            widths.push_back(entry_ink_width(shot, dialog, (start + y) / 2));
    }
    EXPECT_EQ(widths.size(), std::size(names));
    std::string seen;
    for (int w : widths) seen += std::to_string(w) + " ";
    for (const Name& n : names) {
        int expected = label_font().width(n.drawnAs);
        auto match = std::find_if(widths.begin(), widths.end(),
                                  [&](int w) { return abs(w - expected) <= WIDTH_TOLERANCE; });
        EXPECT_NE(match, widths.end()) << n.drawnAs << " (" << expected << " px) among the entries " << seen
                                       << "(e2e-screenshots/file-selection-names.png)";
        if (match != widths.end()) widths.erase(match);
    }
    p.key("Escape");
    expect_screen(p, "found again", [](const Shot& s) { return is_found(s); });
    quit(p);
}

// The real zenity: its GTK chooser, a typed path (Ctrl+L, the path, Return).
TEST_F(ChoosingTest, InstalledThroughTheRealZenity) {
    if (which("zenity").empty()) GTEST_SKIP() << "zenity is not installed";
    Program p("zen");
    p.installed = true;
    p.realZenity = true;
    std::string valid = p.downloads + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus under the test's X server
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.click(found.box(0));
    Window chooser = 0;
    ASSERT_TRUE(eventually([&] { return (chooser = window_named(p.display, DefaultRootWindow(p.display),
                                                                  "Halvo Audio File Selection")) != 0; },
                           SCREEN_WAIT_MS))
        << read_text(p.output);
    sleep_ms(1000);  // GTK fills the chooser after mapping it
    run_capture("xdotool windowfocus --sync " + std::to_string(chooser));
    run_capture("xdotool key ctrl+l");
    sleep_ms(500);
    run_capture("xdotool type --delay 20 '" + valid + "'");
    sleep_ms(500);
    run_capture("xdotool key Return");
    ASSERT_NO_FATAL_FAILURE(update_to(p, valid, "confirm-real-zenity"));
    quit(p);
}

// The real kdialog (KDE's chooser, taken when zenity is not installed): it starts in the
// download folder with the image filter; the name typed into its file name field is taken
// from there.
TEST_F(ChoosingTest, InstalledThroughTheRealKdialog) {
    if (which("kdialog").empty()) GTEST_SKIP() << "kdialog is not installed";
    Program p("kdialog");
    p.installed = true;
    p.zenity = false;
    p.tools = {"kdialog"};
    std::string valid = p.downloads + "/kr2_upgrade_e2e.bin";
    write_text(valid, image);
    write_text(p.workingDirectory + "/kr2_upgrade_e2e.bin", decoy_image());
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    p.click(found.box(0));
    Window chooser = 0;
    ASSERT_TRUE(eventually([&] { return (chooser = window_named(p.display, DefaultRootWindow(p.display),
                                                                  "Halvo Audio File Selection")) != 0; },
                           SCREEN_WAIT_MS))
        << read_text(p.output);
    sleep_ms(1500);  // Qt fills the chooser after mapping it
    write_png(screenshot_dir() + "/kdialog-chooser.png", grab_window(p.display, chooser));
    // The file name field has the focus: the name typed there and Return choose the file of the
    // folder the chooser shows, the download folder (not the working directory's decoy).
    run_capture("xdotool windowfocus --sync " + std::to_string(chooser));
    run_capture("xdotool type --delay 20 'kr2_upgrade_e2e.bin'");
    sleep_ms(500);
    run_capture("xdotool key Return");
    ASSERT_NO_FATAL_FAILURE(update_to(p, valid, "confirm-real-kdialog"));
    quit(p);
}

// A chooser that fails hands the choice to the in-app window: one that exits 255, one that
// cannot be executed any more; one that is cancelled (exit 1) does not.
TEST_F(ChoosingTest, FailingChoosersFallBackToTheInAppWindow) {
    Program p("fail");
    p.stubOnly = true;  // once the stub is gone, no other zenity is found
    std::string mode = p.dir + "/mode";
    p.zenityBody = "exit $(cat '" + mode + "')";
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    Shot shot;

    write_text(mode, "1");
    p.click(found.box(0));
    EXPECT_TRUE(eventually([&] { return count_lines(p.zenityCalls, p.resources) == 1; }, SCREEN_WAIT_MS));
    sleep_ms(1000);
    shot = p.screen();
    EXPECT_TRUE(is_found(shot)) << "a cancel is a cancel (e2e-screenshots/" << p.save(shot, "unexpected-cancel") << ")";
    expect_screen(p, "found after cancel", [](const Shot& s) { return is_found(s); });

    write_text(mode, "255");
    p.click(found.box(0));
    DialogParts dialog = wait_dialog(p, shot, true);
    ASSERT_TRUE(dialog.open) << "exit 255: no in-app window (e2e-screenshots/" << p.save(shot, "unexpected-255") << ")";
    p.click((dialog.cancel.x0 + dialog.cancel.x1) / 2, (dialog.buttonY0 + dialog.buttonY1) / 2);
    found = expect_screen(p, "found after the in-app cancel", [](const Shot& s) { return is_found(s); });

    unlink((p.dir + "/bin/zenity").c_str());
    p.click(found.box(0));
    dialog = wait_dialog(p, shot, true);
    ASSERT_TRUE(dialog.open) << "no chooser to run: no in-app window (e2e-screenshots/"
                             << p.save(shot, "unexpected-missing") << ")";
    EXPECT_NE(read_text(p.output).find("File dialog error!"), std::string::npos);
    quit(p);
}

// A chooser that never ends: the window keeps drawing (a resize is filled) and shows that a
// chooser is open; closing the window ends the chooser and the program.
TEST_F(ChoosingTest, AnOpenChooserKeepsTheWindowAlive) {
    Program p("wait");
    std::string pidFile = p.dir + "/chooser.pid";
    p.zenityBody = "echo $$ > '" + pidFile + "'; exec sleep 600";
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    Shot found = expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    u32 background = found.background;
    p.click(found.box(0));
    expect_screen(p, "chooser open", [](const Shot& s) { return s.shape() == "TTTT" && shows(s, 3, CHOOSER_OPEN); });
    ASSERT_TRUE(eventually([&] { return !read_text(pidFile).empty(); }, SCREEN_WAIT_MS));
    pid_t chooser = (pid_t)std::stol(read_text(pidFile));

    XResizeWindow(p.display, p.window, 760, 300);
    XSync(p.display, False);
    Shot resized = p.wait_screen([&](const Shot& s) {
        return s.image.width == 760 && s.image.height == 300 && s.background == background &&
               s.image.at(5, 295) == background && s.shape() == "TTTT";
    });
    p.save(resized, "chooser-open-resized");
    EXPECT_EQ(resized.image.width, 760);
    EXPECT_EQ(resized.image.at(755, 295), background) << "the grown part is drawn";
    EXPECT_EQ(resized.shape(), "TTTT") << describe(resized);

    // The window manager's close: WM_DELETE_WINDOW.
    XEvent close = {};
    close.xclient.type = ClientMessage;
    close.xclient.window = p.window;
    close.xclient.message_type = XInternAtom(p.display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = (long)XInternAtom(p.display, "WM_DELETE_WINDOW", False);
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(p.display, p.window, False, NoEventMask, &close);
    XFlush(p.display);
    EXPECT_EQ(p.wait_exit(SCREEN_WAIT_MS), 0) << read_text(p.output);
    EXPECT_TRUE(eventually([&] { return kill(chooser, 0) != 0; }, 5000)) << "the chooser was left running";
    if (kill(chooser, 0) == 0) kill(chooser, SIGKILL);
}

// Files dropped on the found screen through XDND (our own drag source): an image goes to the
// confirmation with its path; another file shows the check's rejection.
TEST_F(ChoosingTest, DroppedFiles) {
    Program p("drop");
    std::string valid = p.dir + "/d d/kr2_upgrade_d.bin";
    mkdir((p.dir + "/d d").c_str(), 0755);
    write_text(valid, image);
    write_text(p.dir + "/notes.txt", "x");
    ASSERT_TRUE(p.start()) << p.failure;
    p.focus();
    expect_screen(p, "found", [](const Shot& s) { return is_found(s); });
    auto drop = [&](const std::vector<std::string>& uris) {
        std::string command = std::string(KR2_XDND_SOURCE) + " " + std::to_string(p.window) + " files";
        for (const std::string& u : uris) command += " '" + u + "'";
        return run_capture(command + " 2>&1");
    };
    ASSERT_TRUE(eventually([&] { return drop({"file://" + p.dir + "/notes.txt"}).find("finished accepted=1") != std::string::npos; }, SCREEN_WAIT_MS));
    p.save(expect_screen(p, "dropped wrong file", [](const Shot& s) { return is_found(s, NOT_AN_IMAGE, NAME_REASON); }),
           "dropped-wrong-file");
    std::string out = drop({"https://example.com/x", "file://" + p.dir + "/d%20d/kr2_upgrade_d.bin"});
    EXPECT_NE(out.find("finished accepted=1"), std::string::npos) << out;
    ASSERT_NO_FATAL_FAILURE(update_to(p, valid, "confirm-dropped"));
    quit(p);
}

}  // namespace
