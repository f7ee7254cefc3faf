// Tokenization of a whole text: special-token texts cut out first, every remaining raw piece
// handed to the vocabulary's tokenizer, BOS/EOS or CLS/SEP added around the result.
#include "vocab/tokenizers.h"
#include "vocab/vocab.h"

#include "log.h"

#include <list>
#include <stdexcept>

namespace {


// One element of the fragment list: a token already found, or a span of raw text. Spans refer
// to the text being tokenized, which is never copied.
struct fragment {
    bool        is_token;
    vemba_token token;
    size_t      offset;
    size_t      length;

    static fragment raw(size_t offset, size_t length) { return {false, -1, offset, length}; }
    static fragment of_token(vemba_token id) { return {true, id, 0, 0}; }
};

// The position of the first occurrence of s that lies wholly inside [begin, end), or npos.
size_t find_inside(std::string_view text, std::string_view s, size_t begin, size_t end) {
    const size_t m = text.substr(begin, end - begin).find(s);
    return m == std::string_view::npos ? m : begin + m;
}

// Cuts every occurrence of each special text out of the raw fragments, one text after another
// in the cache's order. A fragment's right part is searched further for the same text; texts
// cut out earlier are never searched again.
void partition_special(const vemba_vocab & vocab, std::string_view text, std::list<fragment> & fragments) {
    for (const auto & [special, id] : vocab.special_tokens_ordered) {
        for (auto it = fragments.begin(); it != fragments.end();) {
            if (it->is_token) {
                ++it;
                continue;
            }
            size_t begin = it->offset;
            const size_t end = it->offset + it->length;
            size_t m = find_inside(text, special, begin, end);
            if (m == std::string_view::npos) {
                ++it;
                continue;
            }
            it = fragments.erase(it);  // the pieces go in before the fragment that followed
            while (m != std::string_view::npos) {
                if (m > begin) {
                    fragments.insert(it, fragment::raw(begin, m - begin));
                }
                fragments.insert(it, fragment::of_token(id));
                begin = m + special.size();
                m = find_inside(text, special, begin, end);
            }
            if (begin < end) {
                fragments.insert(it, fragment::raw(begin, end - begin));
            }
        }
    }
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The raw fragments of SPM text: whitespace after a special token other than
// BOS, EOS and UNK goes, a space goes in front where the vocabulary wants one, and every space
// becomes the word marker. after_bos: a BOS was added in front of the text.
void tokenize_spm(const vemba_vocab & vocab, std::string_view text, const std::list<fragment> & fragments,
                  bool after_bos, std::vector<vemba_token> & output) {
    llm_tokenizer_spm tokenizer(vocab);
    bool previous_special = after_bos;
    bool strip_next = false;
    std::string marked;
    for (const fragment & f : fragments) {
        if (f.is_token) {
            output.push_back(f.token);
            previous_special = true;
            strip_next = f.token != vocab.special_bos_id && f.token != vocab.special_unk_id &&
                         f.token != vocab.special_eos_id;
            continue;
        }
        std::string_view span = text.substr(f.offset, f.length);
        if (strip_next) {
            while (!span.empty() && is_ascii_space(span.front())) {
                span.remove_prefix(1);
            }
            if (span.empty()) {
                continue;
            }
        }
        marked.clear();
        if (vocab.add_space_prefix && (output.empty() || previous_special)) {
            marked += VEMBA_WORD_MARKER;
        }
        for (char c : span) {
            if (c == ' ') {
                marked += VEMBA_WORD_MARKER;
            } else {
                marked += c;
            }
        }
        tokenizer.tokenize(marked, output);
    }
}

void tokenize_bpe(const vemba_vocab & vocab, std::string_view text, const std::list<fragment> & fragments,
                  std::vector<vemba_token> & output) {
    llm_tokenizer_bpe tokenizer(vocab);
    for (const fragment & f : fragments) {
        if (f.is_token) {
            output.push_back(f.token);
        } else {
            tokenizer.tokenize(text.substr(f.offset, f.length), output);
        }
    }
}

void tokenize_wpm(const vemba_vocab & vocab, std::string_view text, const std::list<fragment> & fragments,
                  bool add_special, std::vector<vemba_token> & output) {
    if (add_special && vocab.special_cls_id != -1) {
        output.push_back(vocab.special_cls_id);
    }
    llm_tokenizer_wpm tokenizer(vocab);
    for (const fragment & f : fragments) {
        if (f.is_token) {
            output.push_back(f.token);
        } else {
            tokenizer.tokenize(text.substr(f.offset, f.length), output);
        }
    }
    if (add_special && vocab.special_sep_id != -1) {
        output.push_back(vocab.special_sep_id);
    }
}

}  // namespace

std::vector<vemba_token> vemba_tokenize_internal(const vemba_vocab & vocab, const std::string & text,
                                                 bool add_special, bool parse_special) {
    std::vector<vemba_token> output;
    std::list<fragment> fragments;
    if (!text.empty()) {
        fragments.push_back(fragment::raw(0, text.size()));
    }
    if (parse_special) {
        partition_special(vocab, text, fragments);
    }
    if (vocab.type == VEMBA_VOCAB_TYPE_WPM) {
        tokenize_wpm(vocab, text, fragments, add_special, output);
        return output;
    }
    if (vocab.type != VEMBA_VOCAB_TYPE_SPM && vocab.type != VEMBA_VOCAB_TYPE_BPE) {
        throw std::invalid_argument("the model has no vocabulary to tokenize with");
    }
    // A vocabulary without BOS (or EOS) has nothing to add.
    const bool add_bos = add_special && vocab.special_add_bos != 0 && vocab.special_bos_id != -1;
    if (add_bos) {
        output.push_back(vocab.special_bos_id);
    }
    if (vocab.type == VEMBA_VOCAB_TYPE_SPM) {
        tokenize_spm(vocab, text, fragments, add_bos, output);
    } else {
        tokenize_bpe(vocab, text, fragments, output);
    }
    if (add_bos && output.size() >= 2 && output[1] == vocab.special_bos_id) {
        VEMBA_LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts "
                       "with a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this "
                       "is what you want?\n",
                       "vemba_tokenize_internal");
    }
    if (add_special && vocab.special_add_eos == 1 && vocab.special_eos_id != -1) {
        output.push_back(vocab.special_eos_id);
    }
    return output;
}
