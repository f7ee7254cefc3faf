/*
 * Turns the splitter's words back into text that a test can compare directly: split_plain runs
 * unicode_regex_split and passes each word through decode_word.
 */
#include "vemba/unicode/split_helpers.h"

#include "unicode/unicode.h"

namespace unicode_test {

const std::string EXPR_GPT2 = std::string(UNICODE_EXPR_GPT2);
const std::string EXPR_VEMBA3 = std::string(UNICODE_EXPR_VEMBA3);
const std::string EXPR_VEMBA3_INLINE_CASE = std::string(UNICODE_EXPR_VEMBA3_INLINE_CASE);

std::string utf8(const std::vector<uint32_t> & cpts) {
    std::string out;
    for (uint32_t c : cpts) {
        out += unicode_cpt_to_utf8(c);
    }
    return out;
}

std::string decode_word(const std::string & word) {
    std::string out;
    for (uint32_t c : unicode_cpts_from_utf8(word)) {
        // unicode_utf8_to_byte takes a UTF-8 string, so the code point is encoded again first;
        // U+0120 (C4 A0) gives the space byte 0x20.
        out += static_cast<char>(unicode_utf8_to_byte(unicode_cpt_to_utf8(c)));
    }
    return out;
}

std::vector<std::string> split_plain(const std::string & text, const std::vector<std::string> & exprs) {
    std::vector<std::string> out;
    for (const std::string & w : unicode_regex_split(text, exprs)) {
        out.push_back(decode_word(w));
    }
    return out;
}

}  // namespace unicode_test
