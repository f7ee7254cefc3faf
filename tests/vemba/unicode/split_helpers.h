// Helpers for splitter tests: readable pieces instead of byte-level encoded words.
#pragma once

#include <string>
#include <vector>

namespace unicode_test {

// The GPT-2 and the two vemba3 expressions, as the splitter recognises them.
extern const std::string EXPR_GPT2;
extern const std::string EXPR_VEMBA3;
extern const std::string EXPR_VEMBA3_INLINE_CASE;

// UTF-8 of the code points in `cpts`.
std::string utf8(const std::vector<uint32_t> & cpts);

// Undoes the byte-level encoding of one word: each code point back to its byte.
std::string decode_word(const std::string & word);

// unicode_regex_split with every word decoded back to plain UTF-8.
std::vector<std::string> split_plain(const std::string & text, const std::vector<std::string> & exprs);

}  // namespace unicode_test
