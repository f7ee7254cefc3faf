/*
 * Builds log lines as JSON or as plain text and writes them to stdout, and reports failed
 * conditions on stderr. Quoted request data goes through size limits first, so a huge body neither
 * fills the log nor is serialised in full. server_log_line only formats, reading the global
 * server_log_json; server_log does the writing.
 */
#include "base/server_log.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <memory>
#include <string>

bool server_verbose  = false;
bool server_log_json = true;

namespace {

// The thread handle as a hexadecimal pointer, as the thread identifier of the line.
std::string thread_id_text() {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", (void *) pthread_self());
    return buf;
}

bool extra_is_empty(const json & extra) {
    return extra.is_null() || ((extra.is_object() || extra.is_array()) && extra.empty());
}

} // namespace

std::string dump_replacing(const json & data) {
    // Compact output that keeps non-ASCII text. Invalid UTF-8 is replaced, where the default
    // handler would throw while logging.
    return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string cut_text(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    size_t end = max_bytes;
    // Steps back over UTF-8 continuation bytes. Cutting the bytes 61 C3 A9 at 2 finds A9, moves to
    // 1 and gives "a...". The dots come on top of max_bytes.
    while (end > 0 && ((unsigned char) text[end] & 0xC0) == 0x80) {
        end--;  // not inside a character
    }
    return std::string(text.substr(0, end)) + "...";
}

namespace {

// The serialiser's output, refused past a limit: serialising stops there, whatever is left.
struct full {};
class limited_output : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit limited_output(size_t limit) : limit_(limit) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char * s, size_t n) override {
        // Keeps at most one byte past the limit, and that byte is the sign of an overflow. With a
        // limit of 512 and 510 bytes held, a write of 10 adds 3, reaches 513 and throws.
        text.append(s, std::min(n, limit_ + 1 - std::min(limit_ + 1, text.size())));
        if (text.size() > limit_) {
            throw full{};
        }
    }
    std::string text;

private:
    size_t limit_;
};

} // namespace

// A result longer than max_bytes means the value was cut, possibly inside a character; callers
// test the size and then use cut_text.
std::string dump_at_most(const json & value, size_t max_bytes) {
    auto out = std::make_shared<limited_output>(max_bytes);
    try {
        nlohmann::detail::serializer<json> s(out, ' ', json::error_handler_t::replace);
        s.dump(value, false, false, 0);
    } catch (const full &) {
    }
    return out->text;
}

json log_quote(const json & value) {
    if (value.is_string()) {
        const std::string & text = value.get_ref<const std::string &>();
        return text.size() <= LOG_QUOTE_LIMIT ? value : json(cut_text(text, LOG_QUOTE_LIMIT));
    }
    const std::string text = dump_at_most(value, LOG_QUOTE_LIMIT);
    return text.size() <= LOG_QUOTE_LIMIT ? value : json(cut_text(text, LOG_QUOTE_LIMIT));
}

// A small body is returned whole, so its fields become fields of the log line. A larger one
// becomes a single quoted "request" field.
json log_request_fields(const json & body) {
    if (dump_at_most(body, LOG_QUOTE_LIMIT).size() <= LOG_QUOTE_LIMIT) {
        return body;
    }
    return json{ { "request", log_quote(body) } };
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
        if (!extra_is_empty(extra)) {
            // Merged last, so a key in extra replaces a standard field of the same name, and a
            // null value removes it.
            log.merge_patch(extra);
        }
        return dump_replacing(log);
    }

    char buf[1024];
    // snprintf holds this head to 1023 bytes; the fields appended after it are not bound by the
    // buffer.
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
    // The line and its newline go out in one call, so lines from several threads do not mix.
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void server_report_condition(int line, const char * condition) {
    // Flushed first so that log lines written earlier appear before the report.
    fflush(stdout);
    fprintf(stderr, "TEZO_ASSERT: %s:%d: %s\n", "examples/server/server", line, condition);
    fflush(stderr);
}

void server_assert_fail(int line, const char * condition) {
    server_report_condition(line, condition);
    abort();
}
