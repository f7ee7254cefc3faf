// Byte-pair tokenization: words from the pre-tokenizer, each word's bytes merged pair by pair,
// the pair with the lowest merge rank first (the leftmost of equal ranks).
#include "vocab/pre_tokenize.h"
#include "vocab/pre_tokenizer.h"
#include "vocab/tokenizers.h"
#include "vocab/utf8_runs.h"

#include <algorithm>
#include <stdexcept>

llm_tokenizer_bpe::llm_tokenizer_bpe(const vemba_vocab & vocab)
    : vocab_(vocab),
      whole_words_(vemba_pre_tokenizer_whole_words(vocab.type_pre)) {}

void llm_tokenizer_bpe::tokenize(std::string_view text, std::vector<vemba_token> & output) {
    // Text that is not well-formed UTF-8 cannot be cut into words: the decoder's reason ends the
    // call, before any token is emitted.
    utf8_require_valid(text);
    vemba_pre_tokenize(text, vocab_.type_pre, words_);
    for (std::string_view word : words_) {
        word_tokens(word, output);
    }
}

void llm_tokenizer_bpe::word_tokens(std::string_view word, std::vector<vemba_token> & output) {
    if (cache_.lookup(word, output)) {
        return;
    }
    const size_t before = output.size();
    merge_word(word, output);
    cache_.add(word, output, before);
}

void llm_tokenizer_bpe::merge_word(std::string_view word, std::vector<vemba_token> & output) {
    const vemba_bpe_table & table = vocab_.bpe;
    if (whole_words_) {
        // The word in byte-map form is a token exactly when its raw bytes are a token's.
        const vemba_token id = table.find_raw(word);
        if (id >= 0) {
            output.push_back(id);
            return;
        }
    }

    if (word.size() <= SHORT_WORD) {
        merge_short_word(word, output);
        return;
    }

    symbols_.clear();
    heap_.clear();
    const int32_t n = static_cast<int32_t>(word.size());
    for (int32_t i = 0; i < n; ++i) {
        symbols_.push_back({i - 1, i + 1 == n ? -1 : i + 1, table.byte_symbol[static_cast<uint8_t>(word[i])], true});
    }
    for (int32_t i = 1; i < n; ++i) {
        add_new_bigram(i - 1, i);
    }
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), comparator{});
        const bigram top = heap_.back();
        heap_.pop_back();
        symbol & left = symbols_[top.left];
        symbol & right = symbols_[top.right];
        // Outdated: a side was merged into something else since the pair was queued.
        if (!left.live || !right.live || left.id != top.left_id || right.id != top.right_id) {
            continue;
        }
        left.id = top.result;
        right.live = false;
        left.next = right.next;
        if (right.next >= 0) {
            symbols_[right.next].prev = top.left;
        }
        add_new_bigram(left.prev, top.left);
        add_new_bigram(top.left, left.next);
    }
    for (int32_t i = n > 0 ? 0 : -1; i != -1; i = symbols_[i].next) {
        emit_symbol(symbols_[i].id, output);
    }
}

// The same merging for a word of a few bytes, without the queue: the live pair of lowest rank
// (the leftmost of equal ranks) is found by a scan, which for short words costs less than
// keeping a heap, and picks exactly the pair the queue would give next.
void llm_tokenizer_bpe::merge_short_word(std::string_view word, std::vector<vemba_token> & output) const {
    const vemba_bpe_table & table = vocab_.bpe;
    constexpr int32_t NONE = INT32_MAX;
    const int32_t n = static_cast<int32_t>(word.size());
    int32_t id[SHORT_WORD];
    int32_t next[SHORT_WORD];
    int32_t prev[SHORT_WORD];
    int32_t rank[SHORT_WORD];    // rank of the pair this symbol starts, NONE without one
    int32_t result[SHORT_WORD];  // what that pair merges into
    auto pair_of = [&](int32_t i) {
        const vemba_bpe_table::merge * m = next[i] < 0 ? nullptr : table.find(id[i], id[next[i]]);
        rank[i] = m != nullptr ? m->rank : NONE;
        result[i] = m != nullptr ? m->result : -1;
    };
    for (int32_t i = 0; i < n; ++i) {
        id[i] = table.byte_symbol[static_cast<uint8_t>(word[i])];
        next[i] = i + 1 < n ? i + 1 : -1;
        prev[i] = i - 1;
    }
    for (int32_t i = 0; i < n; ++i) {
        pair_of(i);
    }
    for (;;) {
        int32_t best = -1;
        int32_t best_rank = NONE;
        for (int32_t i = 0; i != -1; i = next[i]) {
            if (rank[i] < best_rank) {
                best_rank = rank[i];
                best = i;
            }
        }
        if (best < 0) {
            break;
        }
        const int32_t right = next[best];
        id[best] = result[best];
        next[best] = next[right];
        if (next[right] >= 0) {
            prev[next[right]] = best;
        }
        pair_of(best);
        if (prev[best] >= 0) {
            pair_of(prev[best]);
        }
    }
    for (int32_t i = 0; i != -1; i = next[i]) {
        emit_symbol(id[i], output);
    }
}

void llm_tokenizer_bpe::add_new_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const int32_t left_id = symbols_[left].id;
    const int32_t right_id = symbols_[right].id;
    const vemba_bpe_table::merge * m = vocab_.bpe.find(left_id, right_id);
    if (m == nullptr) {
        return;
    }
    heap_.push_back({left, right, m->rank, left_id, right_id, m->result});
    std::push_heap(heap_.begin(), heap_.end(), comparator{});
}

void llm_tokenizer_bpe::emit_symbol(int32_t id, std::vector<vemba_token> & output) const {
    const vemba_bpe_table & table = vocab_.bpe;
    if (id < table.n_tokens) {
        output.push_back(id);
        return;
    }
    // A piece that is no token goes out one character (one byte of the text) at a time.
    const std::string & text = table.extra_texts[id - table.n_tokens];
    for (size_t i = 0; i < text.size();) {
        const size_t n = std::min(utf8_len(static_cast<uint8_t>(text[i])), text.size() - i);
        const vemba_token t = vocab_.find(std::string_view(text).substr(i, n));
        if (t < 0) {
            throw std::runtime_error("ERROR: byte not found in vocab");
        }
        output.push_back(t);
        i += n;
    }
}
