// Word-piece tokenization: normalise, isolate punctuation and CJK characters, split at
// whitespace, then cover each word from the left with the longest token texts.
#include "vocab/tokenizers.h"
#include "vocab/utf8_runs.h"

#include "unicode/unicode.h"

#include <algorithm>

namespace {


bool is_ascii_punctuation(uint32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool is_cjk(uint32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x2F800 && c <= 0x2FA1F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> llm_tokenizer_wpm::preprocess(const std::string & text) const {
    const std::vector<uint32_t> cpts = unicode_cpts_normalize_nfd(unicode_cpts_from_utf8(text));
    std::string normalized;
    normalized.reserve(text.size() * 2);
    for (uint32_t c : cpts) {
        const codepoint_flags f = unicode_cpt_flags(c);
        // Before the whitespace test: tab and line ends are control characters too, and go.
        if (f.is_accent_mark() || f.is_control()) {
            continue;
        }
        const uint32_t c2 = f.is_whitespace() || f.is_separator() ? ' ' : unicode_tolower(c);
        if (f.is_punctuation() || is_ascii_punctuation(c2) || is_cjk(c2)) {
            normalized += ' ';
            normalized += unicode_cpt_to_utf8(c2);
            normalized += ' ';
        } else {
            normalized += unicode_cpt_to_utf8(c2);
        }
    }

    std::vector<std::string> words;
    size_t i = 0;
    while (i < normalized.size()) {
        while (i < normalized.size() && is_ascii_space(normalized[i])) {
            ++i;
        }
        const size_t start = i;
        while (i < normalized.size() && !is_ascii_space(normalized[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(normalized.substr(start, i - start));
        }
    }
    return words;
}

void llm_tokenizer_wpm::tokenize(std::string_view text, std::vector<vemba_token> & output) {
    // Text that is not well-formed UTF-8 cannot be decomposed into code points: the decoder's
    // reason ends the call, before any token is emitted.
    utf8_require_valid(text);
    for (const std::string & word : preprocess(std::string(text))) {
        tokenize_word(word, output);
    }
}

void llm_tokenizer_wpm::tokenize_word(const std::string & word, std::vector<vemba_token> & output) const {
    std::string w;
    w.reserve(VEMBA_WORD_MARKER.size() + word.size());
    w += VEMBA_WORD_MARKER;
    w += word;
    const std::string_view wv(w);
    const size_t n = wv.size();
    bool matched = false;
    size_t i = 0;
    while (i < n) {
        // No token is longer than max_token_len, so longer candidates cannot match: the cap
        // keeps long words linear without changing a single match.
        const size_t j_max = std::min(n, i + vocab_.max_token_len);
        bool hit = false;
        for (size_t j = j_max; j > i; --j) {
            const vemba_token id = vocab_.find(wv.substr(i, j - i));
            if (id >= 0) {
                output.push_back(id);
                matched = true;
                hit = true;
                i = j;
                break;
            }
        }
        if (!hit) {
            ++i;  // the byte matches nothing and is dropped
        }
    }
    // With no unknown token in the vocabulary such a word leaves nothing.
    if (!matched && vocab_.special_unk_id >= 0) {
        output.push_back(vocab_.special_unk_id);
    }
}
