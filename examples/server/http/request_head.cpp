/*
 * Looks for the end of a request head in the bytes received so far and reads from it the two
 * headers that tell how the body is delimited. No state is kept, so a caller whose data was
 * incomplete calls again with the longer data and the search starts over.
 */
#include "http/request_head.h"

#include <cctype>
#include <string>

namespace {

// Only text is folded, so lower must already be in lower case. The cast matters because tolower is
// undefined for negative char values.
bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i++) {
        if (std::tolower((unsigned char) text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Nineteen digits always fit, as 9999999999999999999 is below the 64-bit maximum of
// 18446744073709551615, so the loop needs no overflow check. A sign, an inner blank or an empty
// value gives nullopt.
std::optional<uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 19) {
        return std::nullopt;
    }
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (uint64_t) (c - '0');
    }
    return v;
}

} // namespace

std::optional<request_head> find_request_head(std::string_view data) {
    // The head ends at the first empty line, which ends in CRLF as the library wants it (a line
    // ending in a bare LF is skipped there, and so is it here).
    size_t end = std::string_view::npos;
    // For "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15, the next two bytes match, and the
    // head is 18 bytes long.
    for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    request_head head;
    head.length = end;
    // Header lines after the request line.
    size_t pos = data.find('\n') + 1;
    // The byte before end is a line feed, so eol is always found. The empty last line has no colon
    // and is skipped.
    while (pos < end) {
        const size_t eol = data.find('\n', pos);
        const std::string_view line = data.substr(pos, eol - pos);
        pos = eol + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equals_lower(name, "content-length")) {
            head.content_length = decimal(value);
        } else if (equals_lower(name, "transfer-encoding")) {
            std::string lower(value);
            for (char & c : lower) c = (char) std::tolower((unsigned char) c);
            head.chunked = head.chunked || lower.find("chunked") != std::string::npos;
        }
    }
    return head;
}
