// The terminal console of `main`: colours for what it shows and the reading of the user's input,
// either whole lines from standard input (simple io) or a raw-mode line editor that echoes what is
// typed itself, erases wide and combining characters whole, ignores escape sequences and shows
// the line-end markers "\" and "/" in the prompt colour.
//
// Threading: module state without a lock, used from the main thread only; interrupt_input and
// restore_terminal_from_signal may also run in a signal handler.
#pragma once

#include <string>

namespace console {

enum display_t {
    reset = 0,
    prompt,
    user_input,
    error,
};

// Stores both flags; unless simple io, puts standard input into raw mode (no line buffering, no
// echo) and opens the controlling terminal for output. Sets the locale from the environment.
void init(bool use_simple_io, bool use_advanced_display);

// Back to the reset colour and the terminal settings init found. Safe to call more than once.
void cleanup();

// Only the terminal settings back, with calls that are safe inside a signal handler.
void restore_terminal_from_signal();

// Ends a wait for input and makes every later one end at once: readline then returns false with
// what was typed so far. For a signal handler (async-signal-safe) whose interrupt ends the run.
void interrupt_input();

// Sends the colour sequence of display when colours are on and it is not the current one.
void set_display(display_t display);

// Reads one line into line; returns true when the caller should read another line and append it
// (the line ended in the continuation marker, or a plain Enter with multiline_input set).
bool readline(std::string & line, bool multiline_input);

// Removes the last UTF-8 character (up to four bytes) of line; nothing for an empty line.
void pop_back_utf8_char(std::string & line);

// Appends code point ch as UTF-8 (nothing above U+10FFFF).
void append_utf8(char32_t ch, std::string & out);

// The reader of simple io over one line already read without its newline (got_line false at end
// of input): what readline returns, with line rewritten.
bool simple_line_result(std::string & line, bool got_line, bool multiline_input);

} // namespace console
