// The trace log of the programs: one process-wide stream (a file or a standard stream) that LOG
// and LOG_TEE write time-stamped lines to. It can be disabled and enabled again, pointed at
// another file or stream, switched to append mode, and told to put the first logging thread's
// identifier into every generated file name.
//
// Threading: the state is process-wide and unlocked. Configure it on one thread before others
// log; each LOG line is one write and one flush, so concurrent writers interleave by lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A three-way switch for the handler's settings.
enum LogTriState : int32_t {
    LogTriStateSame  = 0,  // keep the current setting
    LogTriStateFalse = 1,
    LogTriStateTrue  = 2,
};

// The identifier of the first thread that asks, as the standard streams print thread
// identifiers; the same text for every later caller.
std::string log_get_pid();

// base + "." + ext, or base + "." + log_get_pid() + "." + ext once the multilog flag is set.
// multilog other than LogTriStateSame sets that flag first.
std::string log_filename_generator_impl(LogTriState multilog, const std::string & log_file_basename,
                                        const std::string & log_file_extension);

// The default log file: "vemba.log" (with the thread identifier when multilog is set).
std::string log_default_file_name();

// The core of the facility. With change false it only returns the stream, opening the current
// file on first use; with change true it applies one change: the append mode, disabling or
// enabling, or a new target (a stream when target is not null, else the file filename). Returns
// the stream lines go to (standard error when a file could not be opened), or null while the log
// is disabled. Files the log opened are closed when it moves elsewhere; streams passed as target
// are never closed by it.
FILE * log_handler1_impl(bool change = false, LogTriState append = LogTriStateSame,
                         LogTriState disable = LogTriStateSame,
                         const std::string & filename = log_default_file_name(), FILE * target = nullptr);

// The current stream, or null while disabled; changes no setting.
FILE * log_handler();
FILE * log_set_target_impl(FILE * target);
FILE * log_set_target_impl(const std::string & filename);
FILE * log_disable_impl();  // returns null
FILE * log_enable_impl();
// Files opened from now on are appended to (true) or truncated (false) when first opened.
FILE * log_append_impl(bool enable);

// Writes the fourteen lines of the facility's self-test, moving the log between its targets.
void log_test();

// The log options of the command line, matched exactly. log_param_single_parse handles the options
// without a value (--log-test, --log-disable, --log-enable, --log-new, --log-append) and returns
// whether param was one. log_param_pair_parse handles --log-file: with check_but_dont_parse it only
// says whether param is that option; otherwise it points the log at next + ".log" ("unnamed.log"
// for an empty next).
bool log_param_single_parse(const std::string & param);
bool log_param_pair_parse(bool check_but_dont_parse, const std::string & param,
                          const std::string & next = std::string());

// Writes "[<Unix time in seconds>] " and the formatted text to the log; with tee also the text
// alone to standard error unless the log already goes to a standard stream. Nothing at all while
// the log is disabled. Use LOG and LOG_TEE.
void log_write_impl(bool tee, const char * format, ...) __attribute__((format(printf, 2, 3)));

#define LOG(...)     log_write_impl(false, __VA_ARGS__)
#define LOG_TEE(...) log_write_impl(true, __VA_ARGS__)
