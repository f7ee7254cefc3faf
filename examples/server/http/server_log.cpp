/*
 * Turns log entries into single lines, as JSON or as plain text according to server_log_json, and
 * writes them to stdout; failed conditions are reported on stderr.
 */
#include "http/server_log.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// Both flags are plain variables read without a lock, so they must be set before other threads
// start to use them.
bool server_verbose  = false;
bool server_log_json = true;

namespace {

// The thread handle as a hexadecimal pointer, as the thread identifier of the line.
std::string thread_id_text() {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", (void *) pthread_self());
    return buf;
}

// Guards the merges below: merging null or an array would replace the whole log record instead of
// adding to it.
bool extra_is_empty(const json & extra) {
    return extra.is_null() || ((extra.is_object() || extra.is_array()) && extra.empty());
}

} // namespace

// Bytes that are not valid UTF-8 are replaced, so text cut inside a character does not throw.
std::string dump_replacing(const json & data) {
    return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string server_log_line(const char * level, const char * function, int line, const char * message,
                            const json & extra) {
    json log = json{
        { "tid",       thread_id_text() },
        { "timestamp", (int64_t) time(nullptr) },
    };

    if (server_log_json) {
        log.merge_patch({
            { "level",    level },
            { "function", function },
            { "line",     line },
            { "msg",      message },
        });
        // Merged last, so a key in extra overrides a standard one of the same name, and a null
        // value removes it.
        if (!extra_is_empty(extra)) {
            log.merge_patch(extra);
        }
        return dump_replacing(log);
    }

    // The message part is cut at 1023 bytes; the fields are appended to the string afterwards and
    // are not cut.
    char buf[1024];
    snprintf(buf, sizeof(buf), "%4s [%24s] %s", level, function, message);
    if (!extra_is_empty(extra)) {
        log.merge_patch(extra);
    }
    std::string out = buf;
    out += " |";
    for (const auto & el : log.items()) {
        out += " ";
        out += el.key();
        out += "=";
        out += dump_replacing(el.value());
    }
    return out;
}

void server_log(const char * level, const char * function, int line, const char * message, const json & extra) {
    std::string text = server_log_line(level, function, line, message, extra);
    text += '\n';
    // Text and newline go out in one call, which keeps lines from different threads from mixing.
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void server_report_condition(int line, const char * condition) {
    // Flushed first, so that earlier log lines come before the report when both streams share a
    // terminal.
    fflush(stdout);
    fprintf(stderr, "TEZO_ASSERT: %s:%d: %s\n", "examples/server/server", line, condition);
    fflush(stderr);
}

void server_assert_fail(int line, const char * condition) {
    server_report_condition(line, condition);
    abort();
}
