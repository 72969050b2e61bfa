// What the command line needs of a terminal: names shown with their control characters
// escaped (a name cannot move the cursor, erase a line or split one), the terminal's width
// and its changes (SIGWINCH), text wrapped at that width, and a progress bar that fits it.
// Colour is the log writer's concern: it goes to a terminal only.
#pragma once

#include "tarnel/src/halvo_strings.h"

// text with control bytes (C0, DEL) shown as \n, \t, \r or \xHH and the C1 controls
// (U+0080..U+009F, which some terminals obey like ESC '[') as \u0080..\u009F. Returns text
// itself when there is nothing to escape; else the copy in out, cut whole escapes short.
String terminal_escape(Buffer out, String text);

// The columns and the rows of the terminal on fd, 0 when it is none or does not say.
u32 terminal_columns(i32 fd);
u32 terminal_rows(i32 fd);
// From now on a change of the terminal's size is noted (SIGWINCH); true once after each.
void terminal_watch_size(void);
bool terminal_size_changed(void);

// Breaks text into lines of at most width characters (UTF-8 characters, not bytes), at spaces
// where it can; column is where the cursor stands before and after ('\r' and '\n' reset it).
// width 0: no breaks. Returns the text in out, cut when out is too small.
String terminal_wrap(Buffer out, String text, u32 width, u32* column);

// text cut to at most width characters (UTF-8 characters, not bytes), for a line that must
// stay one line; width 0: not cut.
String terminal_cut(String text, u32 width);

// The progress line for a terminal of width columns, without the '\r' before it:
// "[####....] 42% block 108/256", the bar as wide as fits; the block left out when the room
// is short. Empty when not even a ten-character bar with its share fits: the caller then
// prints lines.
String terminal_progress_line(Buffer out, u32 width, u32 block, u32 count);
