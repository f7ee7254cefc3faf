#include "vemba/unicode/split_helpers.h"

#include "unicode/unicode.h"

namespace unicode_test {

const std::string EXPR_GPT2 =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
const std::string EXPR_VEMBA3 =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string EXPR_VEMBA3_INLINE_CASE =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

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
