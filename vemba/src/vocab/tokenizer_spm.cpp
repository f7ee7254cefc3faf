// SPM tokenization: one symbol per character, neighbours merged while their
// joined text is a token, the highest-scoring join first (the leftmost of equal scores).
#include "vocab/tokenizers.h"
#include "vocab/utf8_runs.h"

#include <algorithm>

void llm_tokenizer_spm::tokenize(const std::string & text, std::vector<vemba_token> & output) {
    // The cache holds views into this text only.
    cache_.clear();

    // Symbols are cut by lead bytes, so malformed text still splits; a cut-off sequence at the
    // end keeps the bytes that are there. Each stretch is merged as soon as it is complete.
    const vemba_pair_set & pairs = vocab_.spm_pairs;
    symbols_.clear();
    uint32_t prev_code = 0;
    for (size_t offs = 0; offs < text.size();) {
        const size_t n = std::min(utf8_len(static_cast<uint8_t>(text[offs])), text.size() - offs);
        const uint32_t code = vemba_pair_set::code(text.data() + offs, n);
        // Without the pair table (a vocabulary built by hand) the whole text is one stretch.
        if (!symbols_.empty() && !pairs.empty() && !pairs.contains(prev_code, code)) {
            tokenize_stretch(0, static_cast<int32_t>(symbols_.size()), output);
            symbols_.clear();
        }
        symbols_.push_back({-1, -1, text.data() + offs, n});
        prev_code = code;
        offs += n;
    }
    if (!symbols_.empty()) {
        tokenize_stretch(0, static_cast<int32_t>(symbols_.size()), output);
    }
}

void llm_tokenizer_spm::tokenize_stretch(int32_t first, int32_t last, std::vector<vemba_token> & output) {
    const char * text = symbols_[first].text;
    const size_t len = static_cast<size_t>(symbols_[last - 1].text + symbols_[last - 1].n - text);
    const std::string_view stretch(text, len);
    if (cache_.lookup(stretch, output)) {
        return;
    }

    for (int32_t i = first; i < last; ++i) {
        symbols_[i].prev = i - 1 >= first ? i - 1 : -1;
        symbols_[i].next = i + 1 < last ? i + 1 : -1;
    }
    if (last - first <= SHORT_STRETCH) {
        merge_by_scan(first);
    } else {
        merge_with_queue(first);
    }
    const size_t before = output.size();
    for (int32_t i = first; i != -1; i = symbols_[i].next) {
        resegment(symbols_[i], output);
    }
    cache_.add(stretch, output, before);
}

void llm_tokenizer_spm::merge_with_queue(int32_t first) {
    for (int32_t i = first; symbols_[i].next != -1; i = symbols_[i].next) {
        try_add_bigram(i, symbols_[i].next);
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
}

// The live pair of highest score (the leftmost of equal scores) by a scan, which for a short
// stretch costs less than the queue and picks exactly the pair the queue would give next.
void llm_tokenizer_spm::merge_by_scan(int32_t first) {
    float score[SHORT_STRETCH];
    bool  joins[SHORT_STRETCH];
    auto pair_of = [&](int32_t i) {
        joins[i - first] = symbols_[i].next != -1 && joined_score(i, symbols_[i].next, score[i - first]);
    };
    for (int32_t i = first; i != -1; i = symbols_[i].next) {
        pair_of(i);
    }
    for (;;) {
        int32_t best = -1;
        for (int32_t i = first; i != -1; i = symbols_[i].next) {
            if (joins[i - first] && (best < 0 || score[i - first] > score[best - first])) {
                best = i;
            }
        }
        if (best < 0) {
            return;
        }
        llm_symbol & left = symbols_[best];
        llm_symbol & right = symbols_[left.next];
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols_[right.next].prev = best;
        }
        pair_of(best);
        if (left.prev >= 0) {
            pair_of(left.prev);
        }
    }
}

bool llm_tokenizer_spm::joined_score(int32_t left, int32_t right, float & score) const {
    const size_t size = symbols_[left].n + symbols_[right].n;
    const vemba_token id = vocab_.find(std::string_view(symbols_[left].text, size));
    if (id < 0) {
        return false;
    }
    score = vocab_.id_to_token[id].score;
    return true;
}

void llm_tokenizer_spm::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    float score = 0;
    if (joined_score(left, right, score)) {
        work_queue_.push({left, right, score, symbols_[left].n + symbols_[right].n});
    }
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
