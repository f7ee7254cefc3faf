/*
 * Keeps one process-wide log destination, either a file opened here or a stream handed in by the
 * caller, and writes timestamped lines to it. The functions that set the target, switch logging on
 * or off or choose append mode all go through log_handler1_impl, which works on the shared record
 * returned by state(). A new destination clears the initialized flag, and the stream is then set
 * up again once logging is enabled. log_write_impl asks log_handler for the stream at every line
 * and drops the line when it gets null.
 */
#include "log.h"

#include "text_format.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

namespace {

struct log_state {
    bool        first_call  = true;
    // False means the stream must be set up again; the old one may stay open until that happens.
    bool        initialized = false;
    bool        append      = false;
    bool        disabled    = false;
    bool        multilog    = false;
    std::string current_filename;
    FILE *      current_target = nullptr;
    FILE *      stream         = nullptr;
    bool        stream_owned   = false;  // stream is a file the log opened itself
    // Files this process has written: opening one of them again appends, so moving the log away
    // and back keeps the lines already written.
    std::set<std::string> written_files;
};

log_state & state() {
    static log_state s;
    return s;
}

// Closes only a file the log opened itself. A stream passed in by a caller, such as stdout, is
// merely forgotten and stays usable.
void close_owned_stream(log_state & s) {
    if (s.stream_owned && s.stream != nullptr) {
        fclose(s.stream);
    }
    s.stream       = nullptr;
    s.stream_owned = false;
}

FILE * current_stream(const log_state & s) {
    return s.stream != nullptr ? s.stream : stderr;
}

} // namespace

// Yields the id of the thread that makes the first call, not a process id. The text is computed
// once, so later callers on other threads get the same one and file names built from it stay
// stable.
std::string log_get_pid() {
    static const std::string pid = [] {
        std::ostringstream id;
        id << std::this_thread::get_id();
        return id.str();
    }();
    return pid;
}

// The multilog choice is sticky: True or False is stored for later calls, and Same keeps what was
// stored. "run" and "log" give "run.log", or, with multilog on, the same name with the log_get_pid
// text between the two parts.
std::string log_filename_generator_impl(LogTriState multilog, const std::string & log_file_basename,
                                        const std::string & log_file_extension) {
    log_state & s = state();
    if (multilog != LogTriStateSame) {
        s.multilog = multilog == LogTriStateTrue;
    }
    std::string name = log_file_basename + ".";
    if (s.multilog) {
        name += log_get_pid() + ".";
    }
    return name + log_file_extension;
}

std::string log_default_file_name() {
    return log_filename_generator_impl(LogTriStateSame, "vemba", "log");
}

// Serves one request per call: append is looked at first, then disable, then a change of filename
// or target. The result is null while logging is disabled, and an append request returns the
// stream as it stands, which is null before the first setup.
FILE * log_handler1_impl(bool change, LogTriState append, LogTriState disable, const std::string & filename,
                         FILE * target) {
    log_state & s = state();
    // Seeding the current names here makes the comparison below see no change on the first call;
    // the stream is still set up, because initialized starts out false.
    if (s.first_call) {
        s.first_call       = false;
        s.disabled         = filename.empty() && target == nullptr;
        s.current_filename = filename;
        s.current_target   = target;
    }

    if (change) {
        if (append != LogTriStateSame) {
            // Only the next fopen reads this flag, so a file that is already open keeps its mode.
            s.append = append == LogTriStateTrue;
            return s.stream;
        }
        if (disable == LogTriStateTrue) {
            s.disabled = true;
            return nullptr;
        }
        if (disable == LogTriStateFalse) {
            // Disabling left the stream open, so if initialized still holds, the check below hands
            // back that same stream.
            s.disabled = false;
        } else {
            if (filename != s.current_filename || target != s.current_target) {
                s.initialized = false;
            }
            if (s.disabled) {
                return nullptr;
            }
        }
    } else if (s.disabled) {
        return nullptr;
    }

    if (s.initialized) {
        return current_stream(s);
    }

    if (target != nullptr) {
        close_owned_stream(s);
        // log_set_target_impl(FILE *) passes this same name along with its target, so asking again
        // for the same stream compares equal and causes no new setup.
        s.current_filename = log_default_file_name();
        s.current_target   = target;
        s.stream           = target;
    } else if (s.stream_owned && filename == s.current_filename) {
        // The file is already open (the log was disabled and enabled, or re-pointed at it):
        // keep writing to it rather than opening it a second time.
        s.current_target = nullptr;
    } else {
        close_owned_stream(s);
        const bool append_to_file = s.append || s.written_files.count(filename) != 0;
        s.stream = fopen(filename.c_str(), append_to_file ? "a" : "w");
        if (s.stream != nullptr) {
            s.stream_owned = true;
            s.written_files.insert(filename);
        } else {
            // errno is saved first because the calls that follow may overwrite it.
            const int err = errno;
            // stream_owned stays false here, so stderr is never closed. As initialized is set
            // below, a failed open is not tried again at each line.
            s.stream = stderr;
            fprintf(stderr, "Failed to open logfile '%s' with error '%s'\n", filename.c_str(), strerror(err));
            fflush(stderr);
        }
        s.current_filename = filename;
        s.current_target   = nullptr;
    }

    s.initialized = true;
    return current_stream(s);
}

FILE * log_handler() {
    return log_handler1_impl();
}

FILE * log_set_target_impl(FILE * target) {
    return log_handler1_impl(true, LogTriStateSame, LogTriStateSame, log_default_file_name(), target);
}

FILE * log_set_target_impl(const std::string & filename) {
    return log_handler1_impl(true, LogTriStateSame, LogTriStateSame, filename, nullptr);
}

FILE * log_disable_impl() {
    return log_handler1_impl(true, LogTriStateSame, LogTriStateTrue);
}

FILE * log_enable_impl() {
    return log_handler1_impl(true, LogTriStateSame, LogTriStateFalse);
}

FILE * log_append_impl(bool enable) {
    return log_handler1_impl(true, enable ? LogTriStateTrue : LogTriStateFalse);
}

// Adds the time in seconds before the text but no newline, so the format must bring its own. While
// logging is disabled it returns before the tee, so stderr gets nothing either.
void log_write_impl(bool tee, const char * format, ...) {
    FILE * out = log_handler();
    if (out == nullptr) {
        return;
    }

    va_list args;
    va_start(args, format);
    const std::string text = text_vformat(format, args);
    va_end(args);

    // One write per line, so that lines of concurrent writers do not mix.
    const std::string line = "[" + std::to_string((unsigned long long) time(nullptr)) + "] " + text;
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);

    // The copy is skipped when the log already goes to stdout or stderr, which would show the line
    // twice. It carries no timestamp.
    if (tee && out != stdout && out != stderr) {
        fwrite(text.data(), 1, text.size(), stderr);
        fflush(stderr);
    }
}

// Works on the real shared state, so the log stays pointed at the last file chosen here after the
// test ends.
void log_test() {
    log_disable_impl();
    LOG("01 Hello World to nobody, because logs are disabled!\n");
    log_enable_impl();
    LOG("02 Hello World to default output, which is \"%s\" ( Yaaay, arguments! )!\n", "log_handler()");
    LOG_TEE("03 Hello World to **both** default output and stderr!\n");
    log_set_target_impl(stderr);
    LOG("04 Hello World to stderr!\n");
    LOG_TEE("05 Hello World TEE with double printing to stderr prevented!\n");
    log_set_target_impl(log_default_file_name());
    LOG("06 Hello World to default log file!\n");
    log_set_target_impl(stdout);
    LOG("07 Hello World to stdout!\n");
    // This goes back to a file already written, so it is reopened with "a" and its earlier lines
    // survive.
    log_set_target_impl(log_default_file_name());
    LOG("08 Hello World to default log file again!\n");
    log_disable_impl();
    LOG("09 Hello World _1_ into the void!\n");
    log_enable_impl();
    LOG("10 Hello World back from the void ( you should not see _1_ in the log or the output )!\n");
    log_disable_impl();
    log_set_target_impl("vemba.anotherlog.log");
    LOG("11 Hello World _2_ to nobody, new target was selected but logs are still disabled!\n");
    log_enable_impl();
    LOG("12 Hello World this time in a new file ( you should not see _2_ in the log or the output )?\n");
    log_set_target_impl("vemba.yetanotherlog.log");
    LOG("13 Hello World this time in yet new file?\n");
    log_set_target_impl(log_filename_generator_impl(LogTriStateSame, "vemba_autonamed", "log"));
    LOG("14 Hello World in log with generated filename!\n");
}

// Options act as soon as they are parsed, so their order matters: "--log-append" affects only
// files opened after it. False means the option is not one of these.
bool log_param_single_parse(const std::string & param) {
    if (param == "--log-test") {
        log_test();
        return true;
    }
    if (param == "--log-disable") {
        log_disable_impl();
        return true;
    }
    if (param == "--log-enable") {
        log_enable_impl();
        return true;
    }
    if (param == "--log-new") {
        // Called only to store the multilog choice; the returned name is discarded. A later
        // "--log-file" then gets the id in its name.
        log_filename_generator_impl(LogTriStateTrue, "", "");
        return true;
    }
    if (param == "--log-append") {
        log_append_impl(true);
        return true;
    }
    return false;
}

// With check_but_dont_parse set, it only reports whether param is known and leaves the log alone.
// Otherwise next is a base name: "run" selects "run.log" when multilog is off, and an empty one
// becomes "unnamed.log".
bool log_param_pair_parse(bool check_but_dont_parse, const std::string & param, const std::string & next) {
    if (param != "--log-file") {
        return false;
    }
    if (!check_but_dont_parse) {
        const std::string name = next.empty() ? "unnamed" : next;
        log_set_target_impl(log_filename_generator_impl(LogTriStateSame, name, "log"));
    }
    return true;
}
