// Vocabulary-only model files for the vocabulary tests, written with the fixture writer and
// loaded through the public entry point, and the tokenize/detokenize round through the public
// functions.
#pragma once

#include "support/model_fixture.h"
#include "vemba.h"

#include <memory>
#include <string>
#include <vector>

namespace vk_test {

struct model_deleter {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_ptr = std::unique_ptr<vemba_model, model_deleter>;

// Architecture "vemba" (or arch), "tokenizer.tezo.model" = tokenizer, the token texts, and the
// vocabulary size the hyper-parameter step reads; no weights.
model_fixture vocab_file(const std::string & tokenizer, const std::vector<std::string> & tokens,
                         const std::string & arch = "vemba");

struct loaded_vocab {
    model_ptr   model;  // null when the load failed
    std::string log;    // everything the library logged during the load
};

// Writes f into a fresh directory and loads it with vocab_only set.
loaded_vocab load_vocab(const model_fixture & f);

// The tokens of text through vemba_tokenize (asked once for the count, then for the tokens).
std::vector<vemba_token> tokenize(const vemba_model * model, const std::string & text, bool add_special = false,
                                  bool parse_special = false);
// The joined pieces of tokens through vemba_token_to_piece.
std::string detokenize(const vemba_model * model, const std::vector<vemba_token> & tokens, bool special = false);

// The texts of the 256 byte-level characters in byte order, computed here from the rule (bytes
// printable as themselves keep their code point, the others take 256 and up in byte order).
std::vector<std::string> byte_level_texts();
// The 256 byte-token texts of SPM vocabularies, "<0x00>" to "<0xFF>".
std::vector<std::string> byte_token_texts();

// A word-piece file over texts, whose first four are [PAD], [UNK], [CLS] and [SEP] (ids 0 to
// 3, set by metadata; a "[MASK]" among the texts gets the mask id): bracketed texts are control
// tokens, [UNK] the unknown one.
model_fixture wpm_file(const std::vector<std::string> & texts);

// UTF-8 of one code point.
std::string utf8(uint32_t cpt);

} // namespace vk_test
