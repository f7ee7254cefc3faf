// Internal interface of the grammar engine. The engine works on Unicode code points: it decodes
// token texts itself and carries an incomplete UTF-8 sequence from one token to the next. A parse
// position is a stack of pointers into the grammar's own rules: the top is the element to match
// next, each entry below it the element where an enclosing rule goes on.
#pragma once

#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The decoder state between two texts: the bits of the pending code point and the number of
// continuation bytes still expected (0 none, 1 to 3, -1 after an invalid sequence).
struct vemba_partial_utf8 {
    uint32_t value;
    int32_t  n_remain;
};

using vemba_grammar_rule   = std::vector<vemba_grammar_element>;
using vemba_grammar_rules  = std::vector<vemba_grammar_rule>;
using vemba_grammar_stack  = std::vector<const vemba_grammar_element *>;
using vemba_grammar_stacks = std::vector<vemba_grammar_stack>;

// One candidate under test: its position in the caller's list, its next code point (the code
// points end with a 0) and the decoder state its text ended in.
struct vemba_grammar_candidate {
    size_t             index;
    const uint32_t *   code_points;
    vemba_partial_utf8 partial_utf8;
};
using vemba_grammar_candidates = std::vector<vemba_grammar_candidate>;

// The texts of a vocabulary's tokens, decoded once from a fresh decoder state. Immutable after it
// is made: a model keeps one with its vocabulary for every grammar filtered over it.
struct grammar_token_texts {
    enum kind : uint8_t { TEXT = 0, EMPTY = 1, END_OF_GENERATION = 2 };

    std::vector<uint8_t>            kinds;       // per token
    std::vector<size_t>             cpt_begin;   // per token, into cpts; its code points end with 0
    std::vector<uint32_t>           cpts;
    std::vector<vemba_partial_utf8> partial;     // per token: the state its text ends in
    std::vector<size_t>             byte_begin;  // per token and one more, into bytes
    std::string                     bytes;       // the raw texts, to decode again from a pending state

    size_t size() const { return kinds.size(); }
    std::string_view text(size_t token) const {
        return std::string_view(bytes).substr(byte_begin[token], byte_begin[token + 1] - byte_begin[token]);
    }
};

struct vemba_grammar {
    const vemba_grammar_rules rules;   // never changed: the stacks point into it
    vemba_grammar_stacks      stacks;  // never empty between calls
    vemba_partial_utf8        partial_utf8;
};

// At most this many parse positions are kept, and one advance expands at most
// grammar_max_expansions rule references: a grammar that needs more is refused at that point
// rather than let its ambiguity grow memory and time without bound.
constexpr size_t grammar_max_stacks     = 4096;
constexpr size_t grammar_max_expansions = 65536;
#define GRAMMAR_TOO_AMBIGUOUS \
    "the grammar is too ambiguous to follow (more than 4096 parse positions or 65536 rule expansions in one step)"
static_assert(grammar_max_stacks == 4096 && grammar_max_expansions == 65536, "GRAMMAR_TOO_AMBIGUOUS names both");

// Filtering one candidate list does at most this much work, counted as one unit per candidate
// tested against one parse position, one per rule expansion and grammar_visit_cost per parse
// position visited: the candidates still untested when it runs out are rejected, so a very
// ambiguous grammar costs bounded time per token. A JSON grammar over 128k candidates takes
// about a third of it.
constexpr size_t grammar_filter_budget = 1 << 22;
constexpr size_t grammar_visit_cost    = 64;

// ---------------------------------------------------------------------------------------------
// Decoding

// The code points of src (up to its end or its first 0 byte) followed by one 0, and the state at
// its end, starting from partial_start. An invalid sequence gives only the 0 and the state
// {0, -1}.
std::pair<std::vector<uint32_t>, vemba_partial_utf8> decode_utf8(std::string_view src,
                                                                 vemba_partial_utf8 partial_start);

// The same, appended to out.
vemba_partial_utf8 decode_utf8_append(std::string_view src, vemba_partial_utf8 partial_start,
                                      std::vector<uint32_t> & out);

// ---------------------------------------------------------------------------------------------
// Matching

// Whether the class whose head is pos admits chr, and the element after the class.
std::pair<bool, const vemba_grammar_element *> grammar_match_char(const vemba_grammar_element * pos, uint32_t chr);

// Whether the incomplete character in partial can still complete to one the class at pos admits.
bool grammar_match_partial_char(const vemba_grammar_element * pos, vemba_partial_utf8 partial);

// Gathers the stacks a stack advances to, each with a class head on top or empty, each distinct
// stack once, in the order first reached.
class grammar_stack_set {
public:
    // budget, when given, is a count of work units shared with other sets and with candidate
    // rejection; each expansion takes one, and none left counts as passing the bounds.
    grammar_stack_set(const vemba_grammar_rules & rules, vemba_grammar_stacks & out, size_t * budget = nullptr);
    ~grammar_stack_set();
    grammar_stack_set(const grammar_stack_set &) = delete;
    grammar_stack_set & operator=(const grammar_stack_set &) = delete;

    // Advances stack into the set. False once the bounds above were passed; the set is then
    // incomplete and should be dropped.
    bool advance(const vemba_grammar_stack & stack);
    bool overflowed() const { return overflow_; }

private:
    struct index;
    void add(vemba_grammar_stack && stack);

    const vemba_grammar_rules & rules_;
    vemba_grammar_stacks &      out_;
    std::unique_ptr<index> index_;
    size_t * budget_;
    size_t expansions_ = 0;
    bool   overflow_   = false;
};

// The stacks that follow after matching chr, in new_stacks (cleared first). False when they would
// pass the bounds (new_stacks is then empty).
bool vemba_grammar_accept(const vemba_grammar_rules & rules, const vemba_grammar_stacks & stacks, uint32_t chr,
                          vemba_grammar_stacks & new_stacks);

// The candidates that no stack admits, each with code_points as it came in. stacks must not be
// empty. With a budget (see grammar_stack_set), candidates still untested when it runs out count
// as rejected. cut_short, when given, is set once a candidate is rejected only because following
// it would pass the bounds or the budget.
vemba_grammar_candidates vemba_grammar_reject_candidates(const vemba_grammar_rules & rules,
                                                         const vemba_grammar_stacks & stacks,
                                                         const vemba_grammar_candidates & candidates,
                                                         size_t * budget = nullptr, bool * cut_short = nullptr);

// ---------------------------------------------------------------------------------------------
// Texts and tokens, without a vocabulary

// Decodes the texts of n tokens given by piece (special tokens not rendered) and is_eog.
template <typename Piece, typename IsEog>
grammar_token_texts grammar_token_texts_make(size_t n, Piece && piece, IsEog && is_eog);

// Sets the logit of every candidate the grammar rejects to minus infinity. An id outside texts
// counts as a token with no text. Returns VEMBA_GRAMMAR_DEAD_END (and logs a warning) when no
// candidate survives, VEMBA_GRAMMAR_TOO_AMBIGUOUS when some of them fell only to the bounds.
vemba_grammar_status grammar_filter_candidates(const vemba_grammar & grammar, vemba_token_data_array * candidates,
                                               const grammar_token_texts & texts,
                                               size_t budget = grammar_filter_budget);

// Advances the grammar over one token's text, or leaves it unchanged and returns
// VEMBA_GRAMMAR_REJECTED (with an error in the log) when it cannot, VEMBA_GRAMMAR_TOO_AMBIGUOUS
// when following it would pass the bounds.
vemba_grammar_status grammar_accept_text(vemba_grammar & grammar, std::string_view text, bool is_eog);

// ---------------------------------------------------------------------------------------------

void grammar_token_texts_add(grammar_token_texts & texts, std::string_view piece, bool is_eog);

template <typename Piece, typename IsEog>
grammar_token_texts grammar_token_texts_make(size_t n, Piece && piece, IsEog && is_eog) {
    grammar_token_texts texts;
    texts.kinds.reserve(n);
    texts.cpt_begin.reserve(n);
    texts.partial.reserve(n);
    texts.byte_begin.reserve(n + 1);
    texts.byte_begin.push_back(0);
    for (size_t i = 0; i < n; ++i) {
        grammar_token_texts_add(texts, piece(i), is_eog(i));
    }
    return texts;
}
