// Byte-pair tokenization: words from the pre-tokenizer, each word's bytes merged pair by pair,
// the pair with the lowest merge rank first (the leftmost of equal ranks).
#include "vocab/byte_map.h"
#include "vocab/pre_tokenizer.h"
#include "vocab/tokenizers.h"
#include "vocab/utf8_runs.h"

#include "unicode/unicode.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The words of well-formed text as views into it. The splitter hands back words in byte-map
// form, one character per byte, so counting characters finds each word's raw span.
template <typename F>
void for_each_word(std::string_view run, const std::vector<std::string> & patterns, F && f) {
    const std::vector<std::string> words = unicode_regex_split(std::string(run), patterns);
    size_t offset = 0;
    for (const std::string & word : words) {
        size_t n = 0;
        for (char c : word) {
            n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
        }
        if (n == 0) {
            continue;
        }
        if (offset + n > run.size()) {
            throw std::runtime_error("pre-tokenizer words do not cover the text");
        }
        f(run.substr(offset, n));
        offset += n;
    }
    if (offset != run.size()) {
        throw std::runtime_error("pre-tokenizer words do not cover the text");
    }
}

}  // namespace

llm_tokenizer_bpe::llm_tokenizer_bpe(const vemba_vocab & vocab)
    : vocab_(vocab),
      patterns_(vemba_pre_tokenizer_patterns(vocab.type_pre)),
      whole_words_(vemba_pre_tokenizer_whole_words(vocab.type_pre)) {}

void llm_tokenizer_bpe::tokenize(std::string_view text, std::vector<vemba_token> & output) {
    // Bytes that are no part of well-formed UTF-8 cannot go through the pre-tokenizer; each
    // becomes the token of its byte-map character, which keeps every byte of the text.
    for_each_utf8_run(
        text,
        [&](std::string_view run) {
            for_each_word(run, patterns_, [&](std::string_view word) { word_tokens(word, output); });
        },
        [&](uint8_t byte) { output.push_back(vemba_byte_to_token(vocab_, byte)); });
}

void llm_tokenizer_bpe::word_tokens(std::string_view word, std::vector<vemba_token> & output) {
    if (auto it = cache_.find(word); it != cache_.end()) {
        const auto first = cached_.begin() + it->second.offset;
        output.insert(output.end(), first, first + it->second.count);
        return;
    }
    const size_t before = output.size();
    merge_word(word, output);
    cache_.emplace(word, span{static_cast<uint32_t>(cached_.size()), static_cast<uint32_t>(output.size() - before)});
    cached_.insert(cached_.end(), output.begin() + static_cast<std::ptrdiff_t>(before), output.end());
}

void llm_tokenizer_bpe::merge_word(std::string_view word, std::vector<vemba_token> & output) {
    const vemba_bpe_table & table = vocab_.bpe;
    if (whole_words_) {
        const vemba_byte_map_tables & bytes = vemba_byte_map();
        mapped_.clear();
        for (char c : word) {
            mapped_ += bytes.text[static_cast<uint8_t>(c)];
        }
        const vemba_token id = vocab_.find(mapped_);
        if (id >= 0) {
            output.push_back(id);
            return;
        }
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
