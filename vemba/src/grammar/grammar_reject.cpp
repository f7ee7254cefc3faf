// Candidate rejection: all candidates still alive on a path descend the grammar together, one
// code point per level, so each is compared only as far as the grammar admits its text, and a
// later stack sees only the candidates every earlier stack rejected.
#include "grammar.h"

namespace {

inline bool is_end_of_alternative(const vemba_grammar_element * pos) {
    return pos->type == VEMBA_GRETYPE_END || pos->type == VEMBA_GRETYPE_ALT;
}

void note_cut_short(bool * cut_short) {
    if (cut_short) {
        *cut_short = true;
    }
}

vemba_grammar_candidates reject_candidates_for_stack(const vemba_grammar_rules & rules,
                                                     const vemba_grammar_stack & stack,
                                                     const vemba_grammar_candidates & candidates, size_t * budget,
                                                     bool * cut_short) {
    if (budget) {
        const size_t cost = candidates.size() + grammar_visit_cost;
        if (*budget < cost) {
            *budget = 0;
            note_cut_short(cut_short);
            return candidates;  // no time left to test them
        }
        *budget -= cost;
    }

    vemba_grammar_candidates rejects;
    rejects.reserve(candidates.size());

    if (stack.empty()) {
        // A complete parse admits only a text that ends here.
        for (const vemba_grammar_candidate & c : candidates) {
            if (*c.code_points != 0 || c.partial_utf8.n_remain != 0) {
                rejects.push_back(c);
            }
        }
        return rejects;
    }

    const vemba_grammar_element * pos = stack.back();

    vemba_grammar_candidates next_candidates;
    next_candidates.reserve(candidates.size());
    for (const vemba_grammar_candidate & c : candidates) {
        if (*c.code_points == 0) {
            // The text ends here; a pending character must be able to complete into the class.
            if (c.partial_utf8.n_remain != 0 && !grammar_match_partial_char(pos, c.partial_utf8)) {
                rejects.push_back(c);
            }
        } else if (grammar_match_char(pos, *c.code_points).first) {
            next_candidates.push_back({ c.index, c.code_points + 1, c.partial_utf8 });
        } else {
            rejects.push_back(c);
        }
    }
    if (next_candidates.empty()) {
        return rejects;
    }

    const vemba_grammar_element * after = grammar_match_char(pos, 0).second;
    vemba_grammar_stack stack_after(stack.begin(), stack.end() - 1);
    if (!is_end_of_alternative(after)) {
        stack_after.push_back(after);
    }
    vemba_grammar_stacks next_stacks;
    grammar_stack_set set(rules, next_stacks, budget);
    if (!set.advance(stack_after)) {
        // Too many parse positions on this path, or no time left to follow it.
        note_cut_short(cut_short);
        for (const vemba_grammar_candidate & c : next_candidates) {
            rejects.push_back({ c.index, c.code_points - 1, c.partial_utf8 });
        }
        return rejects;
    }

    const vemba_grammar_candidates next_rejects =
        vemba_grammar_reject_candidates(rules, next_stacks, next_candidates, budget, cut_short);
    for (const vemba_grammar_candidate & c : next_rejects) {
        rejects.push_back({ c.index, c.code_points - 1, c.partial_utf8 });
    }
    return rejects;
}

} // namespace

vemba_grammar_candidates vemba_grammar_reject_candidates(const vemba_grammar_rules & rules,
                                                         const vemba_grammar_stacks & stacks,
                                                         const vemba_grammar_candidates & candidates,
                                                         size_t * budget, bool * cut_short) {
    TEZO_ASSERT(!stacks.empty());
    if (candidates.empty()) {
        return {};
    }
    vemba_grammar_candidates rejects = reject_candidates_for_stack(rules, stacks.front(), candidates, budget, cut_short);
    for (size_t i = 1; i < stacks.size() && !rejects.empty(); ++i) {
        rejects = reject_candidates_for_stack(rules, stacks[i], rejects, budget, cut_short);
    }
    return rejects;
}
