// The server's one log function: every line of the server (start-up, engine, handlers, request
// log) goes through server_log to standard output, as one JSON object per line (the default) or
// as one text line. Lines of level "VERB" are written only while server_verbose is set; the
// LOG_VERBOSE macro tests it before building its fields.
//
// Threading: callable from any thread at once; each line is built whole and written with one
// call. The two switches are set once at start-up, before other threads log.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

using json = nlohmann::ordered_json;

// A value serialised compactly, non-ASCII text as UTF-8 and invalid UTF-8 replaced by U+FFFD.
std::string dump_replacing(const json & data);

// The compact serialisation of value (invalid UTF-8 replaced), or, when that is longer than
// max_bytes, its first max_bytes + 1 bytes: the cost is bounded by max_bytes, not by the value.
std::string dump_at_most(const json & value, size_t max_bytes);

// text cut to at most max_bytes on a character boundary, followed by "..." when it was cut.
std::string cut_text(std::string_view text, size_t max_bytes);

// A log line quotes at most this many bytes of what a request holds: a request of any size
// writes a log of bounded size.
constexpr size_t LOG_QUOTE_LIMIT = 200;

// What a request holds, as a log line may quote it: a string cut to LOG_QUOTE_LIMIT bytes; any
// other value itself when its compact serialisation fits, else the beginning of that
// serialisation as a string ending in "...". Costs the bytes it keeps, however large the value.
json log_quote(const json & value);
// A request body as the extra fields of a log line: its own fields when its serialisation fits
// in LOG_QUOTE_LIMIT bytes, else {"request": log_quote(body)}.
json log_request_fields(const json & body);

extern bool server_verbose;   // false at start; -v sets it
extern bool server_log_json;  // true at start; --log-format text clears it

// Writes one line: level ("INFO", "WARN", "ERR", "VERB"), the emitting function, its source
// line, the message and extra fields (an object or null), then flushes standard output.
void server_log(const char * level, const char * function, int line, const char * message, const json & extra);

// The line server_log would write, without the line break; for tests and for server_log itself.
std::string server_log_line(const char * level, const char * function, int line, const char * message,
                            const json & extra);

#define LOG_INFO(MSG, ...)    server_log("INFO", __func__, __LINE__, MSG, __VA_ARGS__)
#define LOG_WARNING(MSG, ...) server_log("WARN", __func__, __LINE__, MSG, __VA_ARGS__)
#define LOG_ERROR(MSG, ...)   server_log("ERR", __func__, __LINE__, MSG, __VA_ARGS__)
#define LOG_VERBOSE(MSG, ...)                                       \
    do {                                                            \
        if (server_verbose) {                                       \
            server_log("VERB", __func__, __LINE__, MSG, __VA_ARGS__); \
        }                                                           \
    } while (0)

// A broken invariant of the engine: the assertion line of the libraries with the server's own
// source name, then abort.
#define SERVER_ASSERT(COND) \
    do {                                                                                      \
        if (!(COND)) {                                                                        \
            server_assert_fail(__LINE__, #COND);                                              \
        }                                                                                     \
    } while (0)
[[noreturn]] void server_assert_fail(int line, const char * condition);
// The same line without aborting, for refusals at start-up that end the program with a status.
void server_report_condition(int line, const char * condition);
