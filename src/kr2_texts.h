// The texts the user reads, in one table that both front ends and the tests take them from:
// state labels, causes of a failure, next steps and hints. Each row has the window's wording
// and, where the command line words it its own way, the command line's (null: the same).
// Texts with directives are formats for string_format (%S a String, %u, %d, %s).
//
// Header only, so the end-to-end tests can name the texts without linking the program.
#pragma once

#include "tarnel/src/halvo_types.h"

// X(name, window, command line or nullptr)
#define KR2_TEXTS(X)                                                                                              \
    /* Where the update stands. */                                                                                \
    X(Searching, "Searching for the KR2...", nullptr)                                                             \
    X(Found, "KR2 [%04X:%04X] found\non USB address %04X:%04X%s%S", nullptr)                                      \
    X(DeviceOfCount, "KR2 %u of %u", nullptr)                                                                     \
    X(Confirm, "Are you sure you want to update to:\n%S", "Update the KR2 at bus address %03u:%03u to %S? [y/N] ") \
    X(Preparing, "Preparing the update for the KR2...", nullptr)                                                  \
    /* The window keeps its long-standing wording here; the command line says "mode". */                          \
    X(WaitForUpdateMode, "Waiting for the KR2 to restart in update modus...",                                     \
      "Waiting for the KR2 to restart in update mode...")                                                         \
    X(Downloading, "Update in progress...", "Downloading %u bytes in %u blocks of %u bytes...")                   \
    X(Progress, "Block %u of %u (%u %%)", nullptr)                                                                \
    X(ProgressRefused, "Block %u refused (%S in %S), try %u of %u", nullptr)                                      \
    X(Succeeded, "Update successful", nullptr)                                                                    \
    X(ImageWritten, "Image written", nullptr)                                                                     \
    X(Failed, "Update failed!", nullptr)                                                                          \
    X(Stopped, "Update stopped", nullptr)                                                                         \
    X(NotConfirmed, "Update not confirmed", nullptr)                                                              \
    X(ErrorTitle, "Error encountered", "Error encountered: %S")                                                   \
    X(RestartWaiting, "Waiting for the KR2 to restart...", nullptr)                                               \
    X(Restarted, "The KR2 restarted with the new firmware.", nullptr)                                             \
    /* Causes. */                                                                                                 \
    X(CauseRefused, "Block %u refused %u times: %S in state %S", nullptr)                                         \
    X(CauseRefusedAtEnd, "The whole image was sent, but its end was refused %u times (%S in state %S); the download was aborted.", nullptr) \
    X(CauseNotAnswering, "The KR2 stopped answering at block %u.", nullptr)                                       \
    X(CauseNotAnsweringAtEnd, "The KR2 stopped answering at the end of the download.", nullptr)                   \
    X(CauseGone, "The KR2 was unplugged at block %u.", nullptr)                                                   \
    X(CauseGoneAtEnd, "The KR2 was unplugged at the end of the download.", nullptr)                               \
    X(CauseNoUpdateMode, "The KR2 did not switch to update mode.", nullptr)                                       \
    X(CauseNotIdle, "The KR2 was not ready for the download (%S in state %S).", nullptr)                          \
    X(CauseStopped, "Stopped by SIG%s at block %u of %u: the download was aborted and the KR2 released.", nullptr) \
    X(CauseStoppedAtEnd, "Stopped by SIG%s as the last block was written: the KR2 was released without the request to finish the update.", nullptr) \
    X(CauseFinishFailed, "The whole image was written, but the request to finish the update failed (%s).", nullptr) \
    X(CauseNoDescriptor, "The KR2 has no DFU functional descriptor, so it cannot be updated.", nullptr)            \
    X(CauseInUse, "The KR2 is in use by another program or driver.", nullptr)                                     \
    X(CauseTransferSizeZero, "The KR2 reports a transfer size of 0 in update mode and cannot be updated.", nullptr) \
    X(CauseRestartInUpdateMode,                                                                                   \
      "The KR2 did not accept the image and stays in update mode: choose the image again.", nullptr)             \
    X(CauseRestartNotBack, "The KR2 did not come back: unplug it and plug it in again.", nullptr)                 \
    X(CauseLeftBeforeStart, "The KR2 left the USB bus before the update started.", nullptr)                       \
    X(ClaimBusy, "Another program or driver has claimed the interface", nullptr)                                  \
    X(ClaimNotFound, "The requested interface does not exist", nullptr)                                           \
    X(ClaimNoDevice, "The device has been disconnected", nullptr)                                                 \
    X(ClaimAccess, "Access denied", nullptr)                                                                      \
    X(ClaimUnknown, "Unknown error code: %d", nullptr)                                                            \
    /* Next steps. */                                                                                             \
    X(StepRefused, "The KR2 stays in update mode: choose the image again to update it.", nullptr)                 \
    X(StepNotAnswering, "Unplug the KR2, plug it in again, then choose the image again.", nullptr)                \
    X(StepGone, "Plug the KR2 in again and choose the image again.", nullptr)                                     \
    X(StepReplug, "Unplug it, plug it in again, then choose the image again.", nullptr)                           \
    X(StepStopped, "The KR2 stays in update mode; the next update recovers it.", nullptr)                         \
    X(StepFinishFailed, "Unplug the KR2 and plug it in again; if it comes back in update mode, choose the image again.", nullptr) \
    X(StepInUse, "Close the program that uses the KR2 (a sound server, another updater), then try again.", nullptr) \
    X(StepNoDescriptor, "Unplug it and plug it in again; if it says the same, it cannot be updated.", nullptr)                        \
    /* The image check: what is wrong, and on the line under it, what the check wants. */                         \
    X(RejectNotAnImage, "File is not a KR2 upgrade image!", nullptr)                                              \
    X(RejectSize, "File size did not match an upgrade image!", nullptr)                                           \
    X(RejectStart, "File start bytes invalid!", nullptr)                                                          \
    X(RejectPathTooLong, "The path of the chosen file is too long!", nullptr)                                     \
    X(RejectPathNotValid, "The path of the chosen file is not valid!", nullptr)                                   \
    X(ReasonName, "The name must begin with \"kr2_upgrade_\".", nullptr)                                       \
    X(ReasonSize, "The file has %llu bytes; an upgrade image has %u.", nullptr)                                   \
    X(ReasonStart, "The file does not begin like a KR2 upgrade image.", nullptr)                                  \
    X(ReasonPathTooLong, "A path can have at most %u bytes; this one has %u.", nullptr)                           \
    X(ReasonNul, "It holds a NUL byte.", nullptr)                                                                 \
    X(Unreadable, "Could not read the firmware file '%S'", nullptr)                                               \
    /* Hints. A user without access to the KR2's device node: the window's three lines, and the                 \
       command line's one paragraph, which also serves a session over ssh. */                                     \
    X(AccessDenied, "KR2 [%04X:%04X] found, but this user may not open it.",                                      \
      "Could not open the KR2 at bus address %03u:%03u: %s.")                                                     \
    X(AccessHint, "Install the udev rule that comes with the program,\nthen unplug and plug in the KR2.",         \
      "The udev rule 70-kr2-corvane.rules (installed with the package) gives the user at the machine's own "     \
      "seat access to the KR2; over ssh there is no seat, so run kr2-corvane as root or give the device a "      \
      "group (see Access denied in the README).")                                                                 \
    X(AccessReadme, "More: man kr2-corvane, section TROUBLESHOOTING.", nullptr)                                  \
    X(QuitNote, "Quitting now can leave the KR2 unusable until it is updated again.", nullptr)                    \
    X(QuitNoteAgain, "Press Ctrl+Q or close the window again to quit anyway.", nullptr)                           \
    X(ChooserOpen, "The file chooser is open in its own window.", nullptr)                                        \
    X(LogNotWritten, "Log: the log file could not be written (%s).", nullptr)                                    \
    X(AlreadyInUpdateMode, "The KR2 is in update mode already: no restart needed.", nullptr)                     \
    /* The access hint where the rule is in place, and where no seat is (ssh, no login seat). */                 \
    X(AccessHintReplug, "The udev rule is installed. Unplug the KR2\nand plug it in again.", nullptr)             \
    X(AccessHintNoSeat,                                                                                           \
      "No login seat (ssh?): the udev rule does not apply here.\nGive a group access to the KR2, or run as root.", \
      nullptr)                                                                                                    \
    /* A KR2 found in update mode, and the wait for it to restart in update mode. */                             \
    X(FoundInUpdateMode, "An earlier update did not finish: choose the image to finish it.", nullptr)            \
    X(WaitSecondsLeft, "%u s left", nullptr)                                                                      \
    /* The About popup. */                                                                                      \
    X(AboutName, "KR2 Corvane", nullptr)                                                                          \
    X(AboutPurpose, "Firmware updater for the Halvo Audio KR2", nullptr)                                          \
    X(AboutIds, "USB device %04X:%04X", nullptr)                                                                  \
    /* Start-up failures, shown in the fatal message box. */                                                      \
    X(NoMemory, "Could not allocate the application's memory", nullptr)                                          \
    X(NoUsbLibrary, "Could not initialize the USB library", nullptr)

enum Kr2Text : u32 {
// Each row of the list becomes an enumerator Text_<name>, numbered from 0 in the order the rows
// appear: Text_Searching is 0, Text_Found 1, Text_DeviceOfCount 2, and so on. Text_Count, after
// the last row, equals the number of rows. The same list in the same order builds KR2_TEXT_TABLE,
// so every id indexes its own row, and adding or moving a row renumbers every id after it. The
// block comments between rows vanish in preprocessing and take no number. A row must keep all
// three arguments, with nullptr where the command line has no wording of its own.
#define KR2_TEXT_ENUM(name, window, commandLine) Text_##name,
    // The expansion ends each enumerator with a comma, so Text_Count follows directly. Because the
    // enum is based on u32, an id compares with Text_Count without a sign change, and the
    // accessors below make that check before they index the table. A value outside the list, such
    // as a number cast from elsewhere, gets the empty string from kr2_text and from
    // kr2_command_line_text, never a read past the table.
    KR2_TEXTS(KR2_TEXT_ENUM)
#undef KR2_TEXT_ENUM
    Text_Count
};

// One row of the table: two pointers to string literals, which live for the whole run, so a caller
// may keep the pointer without copying the text. Every row shown gives a window wording; only the
// command-line wording may be null. Where both are given they can be formats with different
// directives, so the arguments must follow the wording chosen. Confirm takes one %S in the window
// but two %03u and a %S on the command line. Downloading takes none in the window and three %u on
// the command line.
struct Kr2TextRecord {
    // The wording the window shows, which kr2_text returns and kr2_command_line_text falls back
    // on. Some texts hold '\n' to span two lines, such as Found and AccessHint. A literal percent
    // sign is written %%, as in Progress, where "(%u %%)" comes out as "(42 %)" for 42; shown
    // without formatting, the sign would appear doubled. Texts without directives, such as
    // Searching, can be shown as they stand.
    const char* window;
    const char* commandLine;  // null: the window's wording
};

// Built at compile time from the same list as the enum, so its size and row order match the ids by
// construction: KR2_TEXT_TABLE[Text_Confirm] is the Confirm row. Being inline constexpr, it is one
// object shared by every translation unit that includes the header. Each initializer is {window,
// commandLine} taken straight from its row, so a nullptr third argument becomes a null
// commandLine.
inline constexpr Kr2TextRecord KR2_TEXT_TABLE[Text_Count] = {
#define KR2_TEXT_RECORD(name, window, commandLine) {window, commandLine},
    KR2_TEXTS(KR2_TEXT_RECORD)
#undef KR2_TEXT_RECORD
};

// The window's wording of a text.
constexpr const char* kr2_text(Kr2Text id) { return id < Text_Count ? KR2_TEXT_TABLE[id].window : ""; }

// The command line's wording: its own where it has one, else the window's.
constexpr const char* kr2_command_line_text(Kr2Text id) {
    // The id is checked first, so Text_Count or any larger value never indexes the table. Then a
    // non-null command-line wording wins; otherwise the window's wording comes from kr2_text,
    // which gives "" for a bad id. For example, Text_Confirm yields the prompt ending "[y/N] ",
    // and Text_Searching, which has null there, yields "Searching for the KR2...". Text_Count
    // yields the empty string. Being constexpr, a call with a constant id can be folded at compile
    // time.
    return id < Text_Count && KR2_TEXT_TABLE[id].commandLine ? KR2_TEXT_TABLE[id].commandLine : kr2_text(id);
}
