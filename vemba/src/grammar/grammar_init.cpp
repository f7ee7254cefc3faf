// Creating, copying and freeing grammars. A grammar is refused when it could not run: malformed
// rules, references outside the rule table, and left recursion, direct or through rules that may
// match the empty string, which would make advancing a parse position loop forever.
#include "grammar.h"

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

inline bool is_end_of_alternative(const vemba_grammar_element & e) {
    return e.type == VEMBA_GRETYPE_END || e.type == VEMBA_GRETYPE_ALT;
}

[[noreturn]] void refuse(const char * format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void refuse(const char * format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    throw std::runtime_error(text);
}

// Every alternative must be a sequence of items: a rule reference, or a class (a head, an
// optional range bound, then further items each with an optional range bound).
void check_rule(const vemba_grammar_rule & rule, size_t r, size_t n_rules) {
    size_t i = 0;
    while (true) {
        const vemba_grammar_element & e = rule[i];
        switch (e.type) {
            case VEMBA_GRETYPE_END:
                return;
            case VEMBA_GRETYPE_ALT:
                ++i;
                break;
            case VEMBA_GRETYPE_RULE_REF:
                if (e.value >= n_rules) {
                    refuse("vemba_grammar_init: rule %zu refers to rule %" PRIu32 ", but there are %zu rules", r,
                           e.value, n_rules);
                }
                ++i;
                break;
            case VEMBA_GRETYPE_CHAR:
            case VEMBA_GRETYPE_CHAR_NOT:
                ++i;
                if (rule[i].type == VEMBA_GRETYPE_CHAR_RNG_UPPER) {
                    ++i;
                }
                while (rule[i].type == VEMBA_GRETYPE_CHAR_ALT) {
                    ++i;
                    if (rule[i].type == VEMBA_GRETYPE_CHAR_RNG_UPPER) {
                        ++i;
                    }
                }
                break;
            default:
                refuse("vemba_grammar_init: rule %zu, element %zu: type %" PRIu32 " cannot begin an item", r, i,
                       (uint32_t) e.type);
        }
    }
}

// A rule may match the empty string when one of its alternatives holds only references to
// rules that may; computed to a fixed point.
std::vector<bool> nullable_rules(const vemba_grammar_rules & rules) {
    std::vector<bool> nullable(rules.size(), false);
    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t r = 0; r < rules.size(); ++r) {
            if (nullable[r]) {
                continue;
            }
            bool alt_nullable = true;
            for (const vemba_grammar_element & e : rules[r]) {
                if (is_end_of_alternative(e)) {
                    if (alt_nullable) {
                        nullable[r] = true;
                        changed = true;
                        break;
                    }
                    alt_nullable = true;
                } else if (e.type != VEMBA_GRETYPE_RULE_REF || !nullable[e.value]) {
                    alt_nullable = false;
                }
            }
        }
    }
    return nullable;
}

// Depth-first search over the references a rule can begin with (those at the start of an
// alternative or after references that may match nothing). Reaching a rule still in progress is
// left recursion; a rule finished once leads to none and is not searched again. Iterative, so a
// long chain of rules cannot exhaust the call stack.
void check_left_recursion(const vemba_grammar_rules & rules) {
    const std::vector<bool> nullable = nullable_rules(rules);
    std::vector<bool> visited(rules.size(), false);
    std::vector<bool> in_progress(rules.size(), false);

    struct frame {
        size_t rule;
        size_t k;
        bool   at_left;
    };
    std::vector<frame> frames;

    for (size_t i = 0; i < rules.size(); ++i) {
        if (visited[i]) {
            continue;
        }
        in_progress[i] = true;
        frames.push_back({ i, 0, true });
        while (!frames.empty()) {
            frame & f = frames.back();
            const vemba_grammar_rule & rule = rules[f.rule];
            if (f.k == rule.size()) {
                in_progress[f.rule] = false;
                visited[f.rule] = true;
                const size_t done = f.rule;
                frames.pop_back();
                if (!frames.empty()) {
                    frames.back().at_left = nullable[done];
                }
                continue;
            }
            const vemba_grammar_element & e = rule[f.k++];
            if (e.type == VEMBA_GRETYPE_RULE_REF && f.at_left) {
                if (in_progress[e.value]) {
                    refuse("unsupported grammar, left recursion detected for nonterminal at index %zu", i);
                }
                if (visited[e.value]) {
                    f.at_left = nullable[e.value];
                } else {
                    in_progress[e.value] = true;
                    frames.push_back({ e.value, 0, true });
                }
            } else {
                f.at_left = is_end_of_alternative(e);
            }
        }
    }
}

} // namespace

vemba_grammar * vemba_grammar_init(const vemba_grammar_element * const * rules, size_t n_rules, size_t start_rule_index) {
    if (n_rules == 0 || rules == nullptr) {
        refuse("vemba_grammar_init: the grammar has no rules");
    }
    if (start_rule_index >= n_rules) {
        refuse("vemba_grammar_init: start rule %zu is not among the %zu rules", start_rule_index, n_rules);
    }

    vemba_grammar_rules vec_rules(n_rules);
    for (size_t i = 0; i < n_rules; ++i) {
        if (rules[i] == nullptr) {
            refuse("vemba_grammar_init: rule %zu is missing", i);
        }
        for (const vemba_grammar_element * pos = rules[i]; pos->type != VEMBA_GRETYPE_END; ++pos) {
            vec_rules[i].push_back(*pos);
        }
        vec_rules[i].push_back({ VEMBA_GRETYPE_END, 0 });
    }
    for (size_t i = 0; i < n_rules; ++i) {
        check_rule(vec_rules[i], i, n_rules);
    }
    check_left_recursion(vec_rules);

    // One stack per alternative of the start rule, advanced to class heads.
    vemba_grammar_stacks stacks;
    {
        grammar_stack_set set(vec_rules, stacks);
        const vemba_grammar_element * pos = vec_rules[start_rule_index].data();
        while (true) {
            vemba_grammar_stack stack;
            if (!is_end_of_alternative(*pos)) {
                stack.push_back(pos);
            }
            if (!set.advance(stack)) {
                refuse("vemba_grammar_init: " GRAMMAR_TOO_AMBIGUOUS);
            }
            while (!is_end_of_alternative(*pos)) {
                ++pos;
            }
            if (pos->type != VEMBA_GRETYPE_ALT) {
                break;
            }
            ++pos;
        }
    }

    // Moving the rules keeps every element where the stacks point.
    return new vemba_grammar{ std::move(vec_rules), std::move(stacks), { 0, 0 } };
}

void vemba_grammar_free(vemba_grammar * grammar) {
    delete grammar;
}

vemba_grammar * vemba_grammar_copy(const vemba_grammar * grammar) {
    vemba_grammar * result = new vemba_grammar{ grammar->rules, grammar->stacks, grammar->partial_utf8 };

    // Re-point every stack entry at the same element of the copy's rules: find its rule by
    // address among the source's rules, sorted by where they start.
    std::vector<std::pair<const vemba_grammar_element *, size_t>> starts;
    starts.reserve(grammar->rules.size());
    for (size_t r = 0; r < grammar->rules.size(); ++r) {
        starts.emplace_back(grammar->rules[r].data(), r);
    }
    std::sort(starts.begin(), starts.end(), [](const auto & a, const auto & b) {
        return std::less<const vemba_grammar_element *>()(a.first, b.first);
    });
    for (vemba_grammar_stack & stack : result->stacks) {
        for (const vemba_grammar_element *& p : stack) {
            auto it = std::upper_bound(starts.begin(), starts.end(), p, [](const vemba_grammar_element * q, const auto & s) {
                return std::less<const vemba_grammar_element *>()(q, s.first);
            });
            TEZO_ASSERT(it != starts.begin());
            --it;
            const size_t r = it->second;
            p = result->rules[r].data() + (p - grammar->rules[r].data());
        }
    }
    return result;
}
