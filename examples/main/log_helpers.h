// The small helpers with which `main` reports what it does: the model library's log callback,
// token lists as text, the empty-file test and the command-line dump.
#pragma once

#include "tezo.h"
#include "vemba.h"

#include <string>
#include <vector>

// Writes the library's text to the log (and to standard error unless the log goes there).
void vemba_log_callback_logTee(tezo_log_level level, const char * text, void * user_data);

// "[ 'piece':id, ... ]" with the bytes the C library does not call printable removed.
std::string tokens_to_str_pretty(const vemba_context * ctx, const std::vector<vemba_token> & tokens);
#define LOG_TOKENS_TOSTR_PRETTY(ctx, tokens) tokens_to_str_pretty(ctx, tokens).c_str()

// True when the file at path (just opened successfully) holds no bytes. Throws
// std::ios_base::failure when it cannot be read.
bool file_is_empty(const std::string & path);

// " arg" per argument (quoted when it holds a blank), URL user-info masked.
std::string cmdline_text(int argc, char ** argv);
// Logs "Cmd:" with that text.
void log_dump_cmdline_impl(int argc, char ** argv);
