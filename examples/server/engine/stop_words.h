// A request's stop words, held compactly, and the search for them in a growing text.
//
// The words lie in one buffer with their end offsets, next to an index that orders them by their
// bytes (ties by list order), so that the words beginning with a given text form one range of the
// index. A search keeps, for every place in the text where some word may still begin, the range
// of words that begin with the text from there on (stop_scan); each new byte narrows these ranges
// by binary search. A byte therefore costs the places still open times the logarithm of the list
// length, whatever the length of the list and of the text before it.
//
// A list costs its bytes plus 8 bytes per word. Touched by one thread at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where a search stands in one text: the bytes fed and the places where a word may still begin.
struct stop_scan {
    struct open_word {
        size_t   start;   // where the word would begin in the text
        uint32_t lo, hi;  // the index range of the words that begin with the text from start
    };
    size_t                 n_fed = 0;
    std::vector<open_word> open;  // by start, ascending

    void reset() {
        n_fed = 0;
        open.clear();
    }
};

// A stop word found: where it begins in the text and which word of the list it is.
struct stop_match {
    size_t pos  = std::string::npos;
    size_t word = std::string::npos;
    bool found() const { return pos != std::string::npos; }
};

class stop_words {
public:
    stop_words() = default;
    explicit stop_words(const std::vector<std::string> & words) { assign(words); }

    void assign(const std::vector<std::string> & words);
    void clear();
    // Appends a word; the index is rebuilt by finish(). Throws std::length_error past 4 GiB of
    // words.
    void append(std::string_view word);
    // Builds the index over the words appended; a search needs it.
    void finish();

    size_t           size() const { return ends_.size(); }
    bool             empty() const { return ends_.empty(); }
    std::string_view operator[](size_t i) const;
    // The words in list order as a JSON array of strings.
    nlohmann::ordered_json to_json() const;

    // Feeds text[scan.n_fed, end) to the search (text must extend the text fed before) and
    // returns, among the words that end at min_end or later, the one that begins first (ties to
    // the word listed first). Words beginning before `from` are not looked for: the search forgets
    // the places before it. An empty word matches at min_end.
    stop_match feed(stop_scan & scan, std::string_view text, size_t from, size_t min_end) const;
    // After feed: where the longest end of the text that begins some word (the whole word
    // included) begins, at `from` or later; npos when the text ends in no such prefix.
    size_t open_prefix(const stop_scan & scan, size_t from) const;

private:
    size_t      length(uint32_t id) const;
    const char * data(uint32_t id) const;
    // Narrows the index range [lo, hi) of words that share their first depth bytes to those whose
    // byte at depth is c; false when none is left.
    bool narrow(uint32_t & lo, uint32_t & hi, size_t depth, unsigned char c) const;

    std::string           bytes_;
    std::vector<uint32_t> ends_;    // end offset of word i in bytes_; it begins where word i - 1 ends
    std::vector<uint32_t> sorted_;  // word ids ordered by their bytes, then by id
    std::vector<uint32_t> first_;   // 257 entries: the index range of the words whose first byte is c
    uint32_t              n_empty_ = 0;  // empty words: they sort first
    uint32_t              first_empty_ = 0;
};
