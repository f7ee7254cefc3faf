// Cutting well-formed text into the words of a byte-pair pre-tokenizer, as views into the text.
// The two expressions that most vocabularies use (the GPT-2 one and the vemba3 one) are cut by
// byte-level rules that keep to the splitter's results exactly, without decoding the text into
// code points or building byte-mapped words; every other type goes through the splitter.
#pragma once

#include "vemba.h"

#include <string_view>
#include <vector>

// Replaces words with the words of text (well-formed UTF-8) under the pre-tokenizer type. The
// words cover the text in order; none is empty.
void vemba_pre_tokenize(std::string_view text, vemba_pre_tokenizer_type type, std::vector<std::string_view> & words);

// The same through the general splitter only, for comparing the two paths.
void vemba_pre_tokenize_general(std::string_view text, vemba_pre_tokenizer_type type,
                                std::vector<std::string_view> & words);
