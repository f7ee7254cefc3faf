// Small grammars written as element lists, and views of a grammar's parse positions.
#pragma once

#include "grammar/grammar.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vk_test {

using rules_t = std::vector<std::vector<vemba_grammar_element>>;

inline vemba_grammar_element chr(uint32_t c) { return { VEMBA_GRETYPE_CHAR, c }; }
inline vemba_grammar_element chr_not(uint32_t c) { return { VEMBA_GRETYPE_CHAR_NOT, c }; }
inline vemba_grammar_element upper(uint32_t c) { return { VEMBA_GRETYPE_CHAR_RNG_UPPER, c }; }
inline vemba_grammar_element chr_alt(uint32_t c) { return { VEMBA_GRETYPE_CHAR_ALT, c }; }
inline vemba_grammar_element ref(uint32_t r) { return { VEMBA_GRETYPE_RULE_REF, r }; }
inline vemba_grammar_element alt() { return { VEMBA_GRETYPE_ALT, 0 }; }
inline vemba_grammar_element end() { return { VEMBA_GRETYPE_END, 0 }; }

struct grammar_deleter {
    void operator()(vemba_grammar * g) const { vemba_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<vemba_grammar, grammar_deleter>;

// Each rule must end with end().
inline grammar_ptr make_grammar(const rules_t & rules, size_t start = 0) {
    std::vector<const vemba_grammar_element *> pointers;
    for (const auto & r : rules) {
        pointers.push_back(r.data());
    }
    return grammar_ptr(vemba_grammar_init(pointers.data(), pointers.size(), start));
}

// The message vemba_grammar_init throws, or "" when it accepts the rules.
inline std::string init_error(const rules_t & rules, size_t start = 0) {
    try {
        make_grammar(rules, start);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// A stack as (rule, element) pairs, bottom first.
using position = std::vector<std::pair<size_t, size_t>>;

inline std::vector<position> positions(const vemba_grammar & g) {
    std::vector<position> out;
    for (const auto & stack : g.stacks) {
        position p;
        for (const vemba_grammar_element * e : stack) {
            for (size_t r = 0; r < g.rules.size(); ++r) {
                const auto & rule = g.rules[r];
                if (e >= rule.data() && e < rule.data() + rule.size()) {
                    p.emplace_back(r, e - rule.data());
                }
            }
        }
        out.push_back(p);
    }
    return out;
}

// Code points followed by the terminating 0.
inline std::vector<uint32_t> cpts(std::u32string_view s) {
    std::vector<uint32_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// Token texts from a list of pieces; eog marks the end-of-generation tokens.
inline grammar_token_texts texts_of(const std::vector<std::string> & pieces, const std::vector<bool> & eog = {}) {
    return grammar_token_texts_make(
        pieces.size(), [&](size_t i) { return pieces[i]; },
        [&](size_t i) { return i < eog.size() && eog[i]; });
}

} // namespace vk_test
