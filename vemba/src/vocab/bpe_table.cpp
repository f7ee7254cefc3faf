// The byte-pair merges restated over symbol ids (see vemba_bpe_table).
#include "vocab/byte_map.h"
#include "vocab/vocab_build.h"

int vemba_vocab::find_bpe_rank(const std::string & left, const std::string & right) const {
    auto it = bpe_ranks.find(std::make_pair(left, right));
    return it == bpe_ranks.end() ? -1 : it->second;
}

void vemba_vocab_build_bpe_table(vemba_vocab & vocab) {
    vemba_bpe_table & table = vocab.bpe;
    table = vemba_bpe_table();
    table.n_tokens = static_cast<int32_t>(vocab.id_to_token.size());

    vemba_text_map extra_ids;
    auto symbol_of = [&](const std::string & text) -> int32_t {
        const vemba_token id = vocab.find(text);
        if (id >= 0) {
            return id;
        }
        auto [it, added] = extra_ids.emplace(text, table.n_tokens + static_cast<int32_t>(table.extra_texts.size()));
        if (added) {
            table.extra_texts.push_back(text);
        }
        return it->second;
    };

    const vemba_byte_map_tables & bytes = vemba_byte_map();
    for (int b = 0; b < 256; ++b) {
        table.byte_symbol[b] = symbol_of(bytes.text[b]);
    }
    table.merges.reserve(vocab.bpe_ranks.size());
    for (const auto & [pair, rank] : vocab.bpe_ranks) {
        const int32_t left = symbol_of(pair.first);
        const int32_t right = symbol_of(pair.second);
        const int32_t result = symbol_of(pair.first + pair.second);
        table.merges.emplace(vemba_bpe_table::key(left, right), vemba_bpe_table::merge{rank, result});
    }
}
