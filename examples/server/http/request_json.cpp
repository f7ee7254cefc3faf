#include "http/request_json.h"

bool json_nesting_exceeds(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i++;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return false;
}

std::string limit_quoted_input(const std::string & message, size_t max_quote) {
    // The parser's reports quote the input after "last read: '" and may go on with "; expected"
    // and fixed text of their own; other reports quote it whole between their first and last quote.
    static const std::string last_read = "last read: '";
    static const std::string expected = "'; expected ";
    const size_t marker = message.find(last_read);
    const size_t open = marker == std::string::npos ? message.find('\'') : marker + last_read.size() - 1;
    size_t close = marker == std::string::npos ? std::string::npos : message.rfind(expected);
    if (close == std::string::npos || close <= open) {
        close = message.rfind('\'');
    }
    if (open == std::string::npos || close == open || close - open - 1 <= max_quote) {
        return message;
    }
    size_t end = open + 1 + max_quote;
    while (end > open + 1 && ((unsigned char) message[end] & 0xC0) == 0x80) {
        end--;  // not inside a character
    }
    return message.substr(0, end) + "..." + message.substr(close);
}

json parse_request_json(const std::string & body) {
    if (json_nesting_exceeds(body, REQUEST_JSON_DEPTH_LIMIT)) {
        throw request_refusal("JSON nesting too deep", ERROR_INVALID_REQUEST);
    }
    try {
        return json::parse(body);
    } catch (const json::exception & e) {
        // A syntax error, or a number beyond the range of a double (1e999).
        throw request_refusal(limit_quoted_input(e.what()), ERROR_INVALID_REQUEST);
    }
}
