// The special-token cache: texts that the tokenizer should take whole when it parses special
// tokens. A text that some cut splits into two tokens can be reached by merging and is left
// out; single characters are always reachable.
#include "vocab/utf8_runs.h"
#include "vocab/vocab_build.h"

#include "log.h"

#include <algorithm>

namespace {

bool splittable(const vemba_vocab & vocab, std::string_view text) {
    for (size_t i = 1; i < text.size();) {
        const uint8_t last = static_cast<uint8_t>(text[i - 1]);
        if (last >= 0xC0) {
            i += utf8_len(last) - 1;  // the cut would fall inside a character
            continue;
        }
        if (vocab.find(text.substr(0, i)) >= 0 && vocab.find(text.substr(i)) >= 0) {
            return true;
        }
        ++i;
    }
    return false;
}

size_t characters(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i += utf8_len(static_cast<uint8_t>(text[i]))) {
        ++n;
    }
    return n;
}

}  // namespace

void vemba_vocab_build_special_cache(vemba_vocab & vocab) {
    unsigned count_by_kind = 0;
    unsigned count_found = 0;
    bool mismatch = false;
    for (const auto & [text, id] : vocab.token_to_id) {
        const bool normal = vocab.id_to_token[id].type == VEMBA_TOKEN_KIND_NORMAL;
        if (!normal) {
            ++count_by_kind;
        }
        if (text.size() == 1 || splittable(vocab, text) || characters(text) == 1) {
            continue;
        }
        vocab.special_tokens_cache.emplace(text, id);
        ++count_found;
        mismatch = mismatch || normal;
    }

    const size_t n = vocab.id_to_token.size();
    if (mismatch || count_found != count_by_kind) {
        VEMBA_LOG_WARN("%s: mismatch in special tokens definition ( %u/%zu vs %u/%zu ).\n", "llm_load_vocab",
                       count_found, n, count_by_kind, n);
    } else {
        VEMBA_LOG_INFO("%s: special tokens definition check successful ( %u/%zu ).\n", "llm_load_vocab",
                       count_by_kind, n);
    }

    vocab.special_tokens_ordered.assign(vocab.special_tokens_cache.begin(), vocab.special_tokens_cache.end());
    std::sort(vocab.special_tokens_ordered.begin(), vocab.special_tokens_ordered.end(),
              [](const auto & a, const auto & b) {
                  return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.second < b.second;
              });
}
