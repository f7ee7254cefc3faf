// A backtracking matcher for ECMAScript regular expressions that keeps its choice points on a
// heap stack instead of the call stack, so a long run under a repetition (100 KB of digits under
// "\p{N}+") costs memory, not stack depth. It reports only where a match lies, which is all the
// pre-tokenizer splitter needs, and follows the standard library's reading of the grammar
// (escapes, classes, "." and the class names of std::regex_traits) so both give the same pieces.
// One difference is deliberate: "^" and "\b" inside a lookahead look at the real text around the
// position, where the library takes the lookahead's start for the start of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace vemba_unicode {

template <typename CharT>
class regex_matcher {
public:
    // Compiles `expr`, which std::basic_regex<CharT> (ECMAScript) has already accepted. Returns
    // false when it uses a construct this matcher leaves to the standard library (back-references,
    // collating elements, equivalence classes, very large counted repetitions).
    bool compile(const std::basic_string<CharT> & expr);

    // Every successive match in text[0, n) as (position, length), in the order a regex iterator
    // with default flags visits them: after an empty match a non-empty match at the same place
    // is tried first, then the search moves on by one.
    std::vector<std::pair<size_t, size_t>> matches(const CharT * text, size_t n) const;

private:
    using traits_type = std::regex_traits<CharT>;
    using class_mask  = typename traits_type::char_class_type;

    enum class op : uint8_t {
        CHAR, ANY, CLASS, SPLIT, JUMP, BOL, EOL, WORD_BOUNDARY, NOT_WORD_BOUNDARY,
        LOOKAHEAD, MARK, CHECK, MATCH,
    };

    struct inst {
        op       code;
        bool     flag = false;  // LOOKAHEAD: negative
        CharT    ch   = 0;      // CHAR
        uint32_t a    = 0;      // SPLIT: preferred target; JUMP: target; CLASS: class index;
                                // LOOKAHEAD: body start; MARK/CHECK: register
        uint32_t b    = 0;      // SPLIT: other target; LOOKAHEAD: continuation
    };

    struct char_class {
        bool                                  negated = false;
        std::vector<CharT>                    singles;
        std::vector<std::pair<CharT, CharT>>  ranges;
        bool                                  has_classes = false;
        class_mask                            classes{};
        std::vector<class_mask>               negated_classes;
        bool                                  ascii[128] = {};  // the answer for 0..127, precomputed
    };

    // A choice point (resume at `pc` with `pos`) or, with pc == RESTORE, a register's old value.
    struct frame {
        uint32_t pc;
        uint32_t reg;
        size_t   pos;
    };

    struct node;
    class parser;

    uint32_t add_class(char_class cls);
    bool class_matches_slow(const char_class & cls, CharT c) const;
    bool class_matches(const char_class & cls, CharT c) const;
    bool is_word(CharT c) const;
    size_t run(uint32_t pc, const CharT * text, size_t n, size_t start, bool not_null,
               std::vector<size_t> & regs, std::vector<frame> & stack) const;
    bool search(const CharT * text, size_t n, size_t start, bool anchored, bool not_null, size_t & begin,
                size_t & end, std::vector<size_t> & regs, std::vector<frame> & stack) const;
    void emit(const node & nd);

    traits_type             traits_;
    class_mask              word_mask_{};
    std::vector<inst>       prog_;
    std::vector<char_class> classes_;
    uint32_t                n_regs_ = 0;
};

extern template class regex_matcher<char>;
extern template class regex_matcher<wchar_t>;

}  // namespace vemba_unicode
