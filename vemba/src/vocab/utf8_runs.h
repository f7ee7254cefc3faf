// UTF-8 helpers of the tokenizers: the length of a sequence by its lead byte, and the check that
// a text is well-formed throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Bytes of the UTF-8 sequence that lead byte b begins, by its top four bits: 1 below 0xC0 (a
// stray continuation byte counts as one), 2 up to 0xDF, 3 up to 0xEF, 4 from 0xF0.
inline size_t utf8_len(uint8_t b) {
    static constexpr uint8_t LENGTHS[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return LENGTHS[b >> 4];
}

// Bytes of the well-formed UTF-8 sequence at the start of s (no overlong form, no surrogate,
// nothing above U+10FFFF), or 0 when s does not start with one.
size_t utf8_valid_sequence(std::string_view s);

// Throws std::invalid_argument with the UTF-8 decoder's reason when text is not well-formed
// UTF-8 throughout: "invalid character" (a stray continuation byte, a cut-off sequence, a missing
// continuation byte, an overlong form, an encoded surrogate), "failed to convert utf8 to
// codepoint" (a lead byte of 0xF8 or above), "invalid codepoint" (a value above U+10FFFF).
void utf8_require_valid(std::string_view text);
