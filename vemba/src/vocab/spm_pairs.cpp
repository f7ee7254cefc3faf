#include "vocab/utf8_runs.h"
#include "vocab/vocab_build.h"

#include <algorithm>

void vemba_vocab_build_spm_pairs(vemba_vocab & vocab) {
    for (const vemba_vocab::token_data & t : vocab.id_to_token) {
        // Cut the text as the tokenizer cuts symbols: by lead bytes, a short last one kept.
        const std::string & s = t.text;
        size_t prev_at = 0;
        size_t prev_n = 0;
        for (size_t i = 0; i < s.size();) {
            const size_t n = std::min(utf8_len(static_cast<uint8_t>(s[i])), s.size() - i);
            if (prev_n > 0) {
                vocab.spm_pairs.insert(vemba_pair_set::code(s.data() + prev_at, prev_n), vemba_pair_set::code(s.data() + i, n));
            }
            prev_at = i;
            prev_n = n;
            i += n;
        }
    }
}
