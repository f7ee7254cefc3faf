// The pre-tokenizers of byte-pair vocabularies: the names a model file may give, and the
// expressions each type cuts text into words with.
#pragma once

#include "vemba.h"

#include <string>
#include <vector>

// The type a "tokenizer.tezo.pre" name stands for. Throws std::runtime_error
// "unknown pre-tokenizer type: '<name>'" for a name not in the table; the empty name is the
// caller's (it means the default, with a warning).
vemba_pre_tokenizer_type vemba_pre_tokenizer_from_name(const std::string & name);

// The expressions of a type, in the order the splitter applies them; values outside the table
// get the default list.
const std::vector<std::string> & vemba_pre_tokenizer_patterns(vemba_pre_tokenizer_type type);

// Whether a word that is itself a token skips merging (the vemba3 type only).
bool vemba_pre_tokenizer_whole_words(vemba_pre_tokenizer_type type);
