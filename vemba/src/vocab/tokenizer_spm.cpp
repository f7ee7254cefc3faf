// SentencePiece-style tokenization: one symbol per character, neighbours merged while their
// joined text is a token, the highest-scoring join first.
#include "vocab/tokenizers.h"
#include "vocab/utf8_runs.h"

#include <algorithm>

void llm_tokenizer_spm::tokenize(const std::string & text, std::vector<vemba_token> & output) {
    symbols_.clear();
    // Symbols are cut by lead bytes, so malformed text still splits; a cut-off sequence at the
    // end keeps the bytes that are there.
    for (size_t offs = 0; offs < text.size();) {
        const size_t n = std::min(utf8_len(static_cast<uint8_t>(text[offs])), text.size() - offs);
        const int32_t index = static_cast<int32_t>(symbols_.size());
        symbols_.push_back({index - 1, offs + n == text.size() ? -1 : index + 1, text.data() + offs, n});
        offs += n;
    }

    for (size_t i = 1; i < symbols_.size(); ++i) {
        try_add_bigram(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));
    }

    while (!work_queue_.empty()) {
        const bigram top = work_queue_.top();
        work_queue_.pop();
        llm_symbol & left = symbols_[top.left];
        llm_symbol & right = symbols_[top.right];
        // Outdated: one side was merged elsewhere since the pair was queued.
        if (left.n == 0 || right.n == 0 || left.n + right.n != top.size) {
            continue;
        }
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols_[right.next].prev = top.left;
        }
        try_add_bigram(left.prev, top.left);
        try_add_bigram(top.left, left.next);
    }

    for (int32_t i = symbols_.empty() ? -1 : 0; i != -1; i = symbols_[i].next) {
        resegment(symbols_[i], output);
    }
}

void llm_tokenizer_spm::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const size_t size = symbols_[left].n + symbols_[right].n;
    const vemba_token id = vocab_.find(std::string_view(symbols_[left].text, size));
    if (id < 0) {
        return;
    }
    work_queue_.push({left, right, vocab_.id_to_token[id].score, size});
}

void llm_tokenizer_spm::resegment(const llm_symbol & symbol, std::vector<vemba_token> & output) const {
    const std::string_view text(symbol.text, symbol.n);
    const vemba_token id = vocab_.find(text);
    if (id >= 0) {
        output.push_back(id);
        return;
    }
    // Only single characters get here: every merge made a token.
    for (char c : text) {
        output.push_back(vemba_byte_to_token(vocab_, static_cast<uint8_t>(c)));
    }
}
