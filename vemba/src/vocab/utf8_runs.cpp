/*
 * Checks UTF-8 strictly, one sequence at a time. The first function measures the sequence at the
 * front of a view, with 0 as refusal; the second advances by that length and, at the first
 * refusal, inspects the bytes again to choose the exception's message.
 */
#include "vocab/utf8_runs.h"

#include <stdexcept>

size_t utf8_valid_sequence(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
    auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b0 = at(0);
    if (b0 < 0x80) {
        return 1;
    }
    // The second byte's allowed range excludes overlong forms, surrogates and values past
    // U+10FFFF; further bytes are plain continuation bytes.
    size_t n = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    // C0 and C1 could only encode values below 0x80, so they fall through to the refusal.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        // ED A0 80 would decode to U+D800, the first surrogate.
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, so a cut-off sequence is refused before any read past the end.
    if (s.size() < n || at(1) < lo || at(1) > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; ++i) {
        if ((at(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

void utf8_require_valid(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = utf8_valid_sequence(text.substr(i));
        if (n > 0) {
            i += n;
            continue;
        }
        const auto at = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
        const uint8_t b0 = at(0);
        if (b0 >= 0xF8) {
            throw std::invalid_argument("failed to convert utf8 to codepoint");
        }
        // A complete four-byte sequence that is refused decodes past U+10FFFF or is overlong.
        if (b0 >= 0xF0 && i + 3 < text.size() && (at(1) & 0xC0) == 0x80 && (at(2) & 0xC0) == 0x80 &&
            (at(3) & 0xC0) == 0x80 && (((uint32_t) (b0 & 0x07) << 18) | ((uint32_t) (at(1) & 0x3F) << 12)) > 0x10FFFF) {
            throw std::invalid_argument("invalid codepoint");
        }
        // Overlong F0 80 80 80 also ends here, since its value is 0.
        throw std::invalid_argument("invalid character");
    }
}
