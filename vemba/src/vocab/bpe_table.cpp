// The byte-pair merges restated over symbol ids (see vemba_bpe_table).
#include "vocab/byte_map.h"
#include "vocab/pre_tokenizer.h"
#include "vocab/utf8_runs.h"
#include "vocab/vocab_build.h"

namespace {

// The raw bytes a text of byte-map characters stands for; false when a character is no
// byte-map character.
bool raw_bytes(const vemba_byte_map_tables & bytes, const std::string & text, std::string & raw) {
    // Code points below 0x144 take at most two UTF-8 bytes, so a longer sequence leaves b at -1.
    // Two bytes join as 5 and 6 bits: C4 A0 gives 4 << 6 | 0x20 = 0x120. On failure raw keeps the
    // bytes decoded so far.
    for (size_t i = 0; i < text.size();) {
        const uint8_t b0 = static_cast<uint8_t>(text[i]);
        const size_t n = utf8_len(b0);
        int b = -1;
        if (n == 1) {
            b = bytes.byte_of_cpt(b0);
        } else if (n == 2 && i + 1 < text.size()) {
            b = bytes.byte_of_cpt((b0 & 0x1Fu) << 6 | (static_cast<uint8_t>(text[i + 1]) & 0x3Fu));
        }
        if (b < 0) {
            return false;
        }
        raw += static_cast<char>(b);
        i += n;
    }
    return true;
}

}  // namespace

int vemba_vocab::find_bpe_rank(const std::string & left, const std::string & right) const {
    auto it = bpe_ranks.find(std::make_pair(left, right));
    return it == bpe_ranks.end() ? -1 : it->second;
}

// Symbol ids below n_tokens are token ids. A text that is no token gets n_tokens plus its index in
// extra_texts, so the first extra of a 100-token vocabulary is 100. Tokens and merge ranks must be
// loaded before this runs.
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
    for (const auto & [pair, rank] : vocab.bpe_ranks) {
        const int32_t left = symbol_of(pair.first);
        const int32_t right = symbol_of(pair.second);
        const int32_t result = symbol_of(pair.first + pair.second);
        table.add_merge(left, right, {rank, result});
    }

    if (vemba_pre_tokenizer_whole_words(vocab.type_pre)) {
        for (size_t id = 0; id < vocab.id_to_token.size(); ++id) {
            std::string raw;
            if (raw_bytes(bytes, vocab.id_to_token[id].text, raw)) {
                table.raw_texts.push_back(std::move(raw));
                table.raw_ids.push_back((vemba_token) id);
            }
        }
        // Entry i of raw_texts belongs to entry i of raw_ids; the index is built last because it
        // reads the finished texts.
        table.raw_index.build(table.raw_texts.size(), [&](size_t i) { return std::string_view(table.raw_texts[i]); });
    }
}

void vemba_bpe_table::add_merge(int32_t left, int32_t right, merge m) {
    // At most half the slots are in use, so probing meets an empty one: with 64 slots the 33rd
    // merge gives 66 > 64 and grows the table. A repeated key overwrites its value.
    if ((n_merges_ + 1) * 2 > slots_.size()) {
        grow();
    }
    const uint64_t k = key(left, right);
    for (size_t i = slot_of(k);; i = (i + 1) & mask_) {
        slot & s = slots_[i];
        if (s.key == EMPTY || s.key == k) {
            n_merges_ += s.key == EMPTY;
            s = {k, m};
            return;
        }
    }
}

void vemba_bpe_table::grow() {
    std::vector<slot> old = std::move(slots_);
    const size_t capacity = old.empty() ? 64 : old.size() * 2;
    slots_.assign(capacity, slot{EMPTY, {0, 0}});
    // The capacity stays a power of two, which the mask needs: 64 slots give mask 63 and shift 58.
    mask_ = capacity - 1;
    shift_ = 64 - __builtin_ctzll(capacity);
    // Reinsertion counts the merges again. The old entries fill at most a quarter of the new
    // table, so add_merge does not call grow again from here.
    n_merges_ = 0;
    for (const slot & s : old) {
        if (s.key != EMPTY) {
            add_merge((int32_t) (s.key >> 32), (int32_t) (uint32_t) s.key, s.value);
        }
    }
}
