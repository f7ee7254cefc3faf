// The three tokenizer families. Each is built on one vocabulary for one tokenization call,
// takes raw-text fragments one at a time and appends their token ids; the working storage is
// reused between fragments. Errors are std::exception subclasses, caught at the public entry.
#pragma once

#include "vocab/piece_cache.h"
#include "vocab/vocab.h"

#include <cstdint>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One piece of text while it is being merged: a span of the text, linked to the live pieces
// beside it. n = 0 marks a piece merged into its left neighbour.
struct llm_symbol {
    int32_t      prev;
    int32_t      next;
    const char * text;
    size_t       n;
};

// SPM: characters merged greedily by token score, whatever is left over
// emitted through the byte tokens. The text is worked on in stretches that no merge can cross
// (vemba_pair_set), and the tokens of a stretch seen before in the call are reused.
class llm_tokenizer_spm {
public:
    explicit llm_tokenizer_spm(const vemba_vocab & vocab) : vocab_(vocab) {}

    // text is non-empty, spaces already replaced by the word marker.
    void tokenize(const std::string & text, std::vector<vemba_token> & output);

private:
    struct bigram {
        int32_t left;
        int32_t right;
        float   score;
        size_t  size;
    };
    // The higher score first; of equal scores the one further left.
    struct comparator {
        bool operator()(const bigram & a, const bigram & b) const {
            return a.score < b.score || (a.score == b.score && a.left > b.left);
        }
    };
    // Symbols [first, last) of symbols_, linked among themselves only.
    void tokenize_stretch(int32_t first, int32_t last, std::vector<vemba_token> & output);
    void merge_with_queue(int32_t first);
    void merge_by_scan(int32_t first);
    void try_add_bigram(int32_t left, int32_t right);
    // The score of the token the two neighbours join into; false when they join into none.
    bool joined_score(int32_t left, int32_t right, float & score) const;
    void resegment(const llm_symbol & symbol, std::vector<vemba_token> & output) const;

    static constexpr int32_t SHORT_STRETCH = 48;  // stretches up to this many symbols merge by scan

    const vemba_vocab &     vocab_;
    std::vector<llm_symbol> symbols_;
    std::priority_queue<bigram, std::vector<bigram>, comparator> work_queue_;
    vemba_piece_cache       cache_;  // stretches of the current text
};

// Byte-pair: the text cut into words by the vocabulary's pre-tokenizer, each word's bytes merged
// pair by pair in rank order. Words repeat a great deal in real text, so the tokens of every
// word are kept for the rest of the call.
class llm_tokenizer_bpe {
public:
    explicit llm_tokenizer_bpe(const vemba_vocab & vocab);

    // The tokenizer keeps views into text for the words it has seen: text must outlive it.
    void tokenize(std::string_view text, std::vector<vemba_token> & output);

private:
    struct symbol {
        int32_t prev;
        int32_t next;
        int32_t id;  // symbol id (vemba_bpe_table)
        bool    live;
    };
    struct bigram {
        int32_t left;
        int32_t right;
        int32_t rank;
        int32_t left_id;
        int32_t right_id;
        int32_t result;
    };
    // The lower rank first; of equal ranks the one further left.
    struct comparator {
        bool operator()(const bigram & a, const bigram & b) const {
            return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
        }
    };
    // Appends the tokens of one well-formed word (raw bytes), from the cache when it was seen.
    void word_tokens(std::string_view word, std::vector<vemba_token> & output);
    void merge_word(std::string_view word, std::vector<vemba_token> & output);
    static constexpr size_t SHORT_WORD = 48;  // words up to this many bytes merge without a queue
    void merge_short_word(std::string_view word, std::vector<vemba_token> & output) const;
    void add_new_bigram(int32_t left, int32_t right);
    void emit_symbol(int32_t id, std::vector<vemba_token> & output) const;

    const vemba_vocab &           vocab_;
    const bool                    whole_words_;
    std::vector<std::string_view> words_;
    std::vector<symbol>           symbols_;
    std::vector<bigram>           heap_;
    vemba_piece_cache             cache_;  // real text repeats most of its words
};

// Word-piece: normalised, punctuation and CJK isolated, split at whitespace, each word covered
// from the left by the longest matching token texts after the word marker.
class llm_tokenizer_wpm {
public:
    explicit llm_tokenizer_wpm(const vemba_vocab & vocab) : vocab_(vocab) {}

    void tokenize(std::string_view text, std::vector<vemba_token> & output);
    // The words of well-formed UTF-8 text, in text order.
    std::vector<std::string> preprocess(const std::string & text) const;

private:
    void tokenize_word(const std::string & word, std::vector<vemba_token> & output) const;

    const vemba_vocab & vocab_;
};
