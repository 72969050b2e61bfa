// The update screens as the e2e tests recognise them in a screenshot: the shape of the
// elements below the menu bar and the labels named by their ink widths (e2e_harness.h).
#pragma once

#include "src/kr2_texts.h"
#include "tests/e2e/e2e_harness.h"

namespace e2e {

// Line n of a text of the program's table (the texts with two lines are drawn as two).
inline std::string text_line(Kr2Text id, size_t n = 0) {
    std::string text = kr2_text(id);
    size_t start = 0;
    for (size_t i = 0; i < n && start != std::string::npos; ++i) {
        start = text.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return "";
    size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

const char* const SEARCHING = kr2_text(Text_Searching);
// The found label and the access line with the KR2's ids filled in.
const char* const FOUND_FIRST = "KR2 [7C3B:0002] found";
// Hex digits share one advance in the font, so any address gives this width.
const char* const FOUND_SECOND = "on USB address 0001:0002 - KR2 DFU Run-Time";
const std::string CONFIRM_FIRST_LINE = text_line(Text_Confirm);
const char* const CONFIRM_FIRST = CONFIRM_FIRST_LINE.c_str();
const char* const PREPARING = kr2_text(Text_Preparing);
const char* const WAITING = kr2_text(Text_WaitForUpdateMode);
const char* const IN_PROGRESS = kr2_text(Text_Downloading);
const char* const SUCCESSFUL = kr2_text(Text_Succeeded);
const char* const IMAGE_WRITTEN = kr2_text(Text_ImageWritten);
const char* const FAILED = kr2_text(Text_Failed);
const char* const STOPPED = kr2_text(Text_Stopped);
const char* const NOT_CONFIRMED = kr2_text(Text_NotConfirmed);
const char* const ERROR_TITLE = kr2_text(Text_ErrorTitle);
const char* const NOT_AN_IMAGE = kr2_text(Text_RejectNotAnImage);
const char* const WRONG_SIZE = kr2_text(Text_RejectSize);
const char* const BAD_START = kr2_text(Text_RejectStart);
const char* const CLAIM_BUSY = kr2_text(Text_ClaimBusy);
const char* const ACCESS_FIRST = "KR2 [7C3B:0002] found, but this user may not open it.";
const std::string ACCESS_SECOND_LINE = text_line(Text_AccessHint, 0);
const char* const ACCESS_SECOND = ACCESS_SECOND_LINE.c_str();
const std::string ACCESS_THIRD_LINE = text_line(Text_AccessHint, 1);
const char* const ACCESS_THIRD = ACCESS_THIRD_LINE.c_str();
const char* const ACCESS_README = kr2_text(Text_AccessReadme);
const char* const FOUND_IN_UPDATE_MODE = kr2_text(Text_FoundInUpdateMode);
const char* const QUIT_NOTE_FIRST = kr2_text(Text_QuitNote);
const char* const QUIT_NOTE_SECOND = kr2_text(Text_QuitNoteAgain);
// The line under each rejection.
const char* const NAME_REASON = kr2_text(Text_ReasonName);
const char* const START_REASON = kr2_text(Text_ReasonStart);
const char* const PATH_TOO_LONG = kr2_text(Text_RejectPathTooLong);
const char* const PATH_NOT_VALID = kr2_text(Text_RejectPathNotValid);
const char* const NUL_REASON = kr2_text(Text_ReasonNul);
const char* const CHOOSER_OPEN = kr2_text(Text_ChooserOpen);

inline LabelFont& label_font() {
    static LabelFont font;
    return font;
}

// Every text the screens show in a label; a line is named only when the nearest of these is
// near enough, so a wrong label cannot pass for a right one of similar width.
inline std::vector<std::string> all_labels(const std::string& extra = "") {
    std::vector<std::string> out = {SEARCHING,   FOUND_FIRST, FOUND_SECOND, CONFIRM_FIRST, PREPARING,
                                    WAITING,     IN_PROGRESS, SUCCESSFUL,   FAILED,        ERROR_TITLE,
                                    IMAGE_WRITTEN, STOPPED,   NOT_CONFIRMED,
                                    NOT_AN_IMAGE, WRONG_SIZE,  BAD_START,    CLAIM_BUSY,    NAME_REASON,
                                    START_REASON, PATH_TOO_LONG, PATH_NOT_VALID, NUL_REASON, CHOOSER_OPEN,
                                    QUIT_NOTE_FIRST, QUIT_NOTE_SECOND, ACCESS_FIRST, ACCESS_SECOND,
                                    ACCESS_THIRD, ACCESS_README, FOUND_IN_UPDATE_MODE};
    if (!extra.empty()) out.push_back(extra);
    return out;
}

// Whether text line n of the screen shows expected.
inline bool shows(const Shot& s, size_t n, const std::string& expected) {
    return text_is(label_font(), s.text(n), expected, all_labels(expected));
}

inline bool is_single_label(const Shot& s, const char* text) { return s.shape() == "T" && shows(s, 0, text); }

inline bool is_searching(const Shot& s) { return is_single_label(s, SEARCHING); }
inline bool is_preparing(const Shot& s) { return is_single_label(s, PREPARING); }
// The wait for update mode, with the seconds left on the line under it.
inline bool is_waiting(const Shot& s) { return s.shape() == "TT" && shows(s, 0, WAITING); }

// The found screen: two label lines and the "Select firmware" button (shape "TTB1"), plus the
// rejection message under it when rejected is given, and the line that says what the check
// wants under that (not named by its width when it holds a number).
inline bool is_found(const Shot& s, const char* rejected = nullptr, const char* reason = nullptr) {
    std::string shape = rejected ? "TTB1TT" : "TTB1";
    if (s.shape() != shape || !shows(s, 0, FOUND_FIRST) || !shows(s, 1, FOUND_SECOND)) return false;
    return !rejected || (shows(s, 2, rejected) && (!reason || shows(s, 3, reason)));
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The path line is free text of any width: it is told by its own width alone, since a random
// scratch name can come within a pixel of a fixed label such as the quit note.
inline bool is_confirm(const Shot& s, const std::string& path) {
    return s.shape() == "TTB2" && shows(s, 0, CONFIRM_FIRST) && text_is(label_font(), s.text(1), quoted(path), {});
}

// The downloading screen with its bar and the progress line under it (shape "TBT", "TBTT"
// when a long retry line is broken in two; at fraction 0 the bar has no fill yet).
inline bool is_downloading(const Shot& s) {
    size_t n = s.elements.size();
    return (n == 3 || n == 4) && shows(s, 0, IN_PROGRESS) && s.elements[1].box && !s.elements[2].box &&
           !s.elements[n - 1].box;
}

// The downloading screen with the note that a quit was held back under the bar.
inline bool is_downloading_with_quit_note(const Shot& s) {
    return s.elements.size() == 4 && shows(s, 0, IN_PROGRESS) && s.elements[1].box && shows(s, 1, QUIT_NOTE_FIRST) &&
           shows(s, 2, QUIT_NOTE_SECOND);
}

// The step the access-denied screen gives where the program runs now: over ssh or without a
// login seat a group rule, with the project's udev rule installed a replug, else the rule.
inline Kr2Text expected_access_hint() {
    const char* seat = getenv("XDG_SEAT");
    if (getenv("SSH_CONNECTION") || getenv("SSH_TTY") || !seat || !*seat) return Text_AccessHintNoSeat;
    for (const char* rule : {"/usr/lib/udev/rules.d/70-kr2-corvane.rules", "/lib/udev/rules.d/70-kr2-corvane.rules",
                             "/etc/udev/rules.d/70-kr2-corvane.rules"}) {
        if (access(rule, F_OK) == 0) return Text_AccessHintReplug;
    }
    return Text_AccessHint;
}

// The KR2 is on the bus, but this user may not open it: what to do, in four lines.
inline bool is_access_denied(const Shot& s) {
    Kr2Text hint = expected_access_hint();
    return s.shape() == "TTTT" && shows(s, 0, ACCESS_FIRST) && shows(s, 1, text_line(hint, 0)) &&
           shows(s, 2, text_line(hint, 1)) && shows(s, 3, ACCESS_README);
}

// The finished screen: the result, what it means (one line after a success or while the
// restart is awaited; the cause, the next step and the log file after a failure), and "Okay".
inline bool is_finished(const Shot& s, const char* result) {
    std::string r = result;
    bool failure = r == FAILED || r == STOPPED || r == NOT_CONFIRMED;
    return s.shape() == (failure ? "TTTTB1" : "TTB1") && shows(s, 0, result);
}

// The final error screen (title, message and the log file), or with a next step and "Okay".
inline bool is_error(const Shot& s, const char* message, const char* step = nullptr) {
    if (s.shape() != (step ? "TTTTB1" : "TTT") || !shows(s, 0, ERROR_TITLE) || !shows(s, 1, message)) return false;
    return !step || shows(s, 2, step);
}

// What a failed wait saw, for the failure message.
inline std::string describe(const Shot& s) {
    std::ostringstream out;
    out << "shape " << s.shape() << ";";
    for (size_t i = 0; i < s.elements.size(); ++i) {
        const Element& e = s.elements[i];
        out << " [" << (e.box ? "box" : "text") << " y " << e.y0 << ".." << e.y1 << " x " << e.x0 << ".." << e.x1;
        if (!e.box) out << " width " << e.width() << " (nearest: '" << name_text(label_font(), &e, all_labels()) << "')";
        out << "]";
    }
    return out.str();
}

// Generous: the program is a sanitizer build on a shared, slow machine.
const int SCREEN_WAIT_MS = 30000;
const int DOWNLOAD_WAIT_MS = 90000;

// Waits for the screen accept() recognises; when it does not come, the last screen seen is
// saved and described with the program's output.
inline Shot expect_screen(Program& p, const char* name, const std::function<bool(const Shot&)>& accept,
                          int timeoutMs = SCREEN_WAIT_MS) {
    Shot s = p.wait_screen(accept, timeoutMs);
    EXPECT_TRUE(accept(s)) << "no " << name << " screen; last seen (e2e-screenshots/"
                           << p.save(s, std::string("unexpected-") + name) << "): " << describe(s)
                           << "\nprogram output:\n" << read_text(p.output);
    return s;
}

// Tests that read the program's screens and update the KR2 with a valid image.
struct ScreenTest : ::testing::Test {
    std::string image = make_image();

    void SetUp() override { ASSERT_TRUE(label_font().loaded) << "the program's font did not load"; }
};

}  // namespace e2e
