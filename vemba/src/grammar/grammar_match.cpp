// Matching code points against character classes and advancing parse positions: a stack whose
// top is a rule reference is replaced by one stack per alternative of that rule, until every
// stack has a class head on top or is empty (a complete parse).
#include "grammar.h"

#include <unordered_set>

namespace {

// A code point is tested against the class on top of each stack; the stacks that admit it step
// past that class and are expanded again through one grammar_stack_set, which drops duplicates.
// The set writes into the caller's vector and keeps its expansion count, hash index and overflow
// flag between calls to advance, so one set serves one output vector. Once the flag is raised,
// advance refuses further work and the vector holds an incomplete result. Stacks hold pointers
// into the rule table, whose elements must therefore stay in place while stacks are in use.
inline bool is_end_of_alternative(const vemba_grammar_element * pos) {
    return pos->type == VEMBA_GRETYPE_END || pos->type == VEMBA_GRETYPE_ALT;
}

struct stack_hash {
    size_t operator()(const vemba_grammar_stack & stack) const {
        uint64_t h = 0xcbf29ce484222325ull ^ stack.size();
        for (const vemba_grammar_element * p : stack) {
            // Multiplying at each step makes the order of the pointers count, and the shift below
            // folds high bits back into the low ones.
            h = (h ^ (uint64_t) (uintptr_t) p) * 0x100000001b3ull;
            h ^= h >> 29;
        }
        return (size_t) h;
    }
};

// Below these sizes a linear scan is cheaper than hashing.
constexpr size_t linear_scan_limit  = 32;
constexpr size_t intermediate_after = 256;

} // namespace

// Returns the verdict together with the element just past the class. The walk goes on after a
// match because callers need that element: for [a-z0], held in three elements, 'q' matches the
// range, yet the '0' is still stepped over.
std::pair<bool, const vemba_grammar_element *> grammar_match_char(const vemba_grammar_element * pos, uint32_t chr) {
    bool found = false;
    const bool is_positive_char = pos->type == VEMBA_GRETYPE_CHAR;
    TEZO_ASSERT(is_positive_char || pos->type == VEMBA_GRETYPE_CHAR_NOT);
    do {
        if (pos[1].type == VEMBA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == VEMBA_GRETYPE_CHAR_ALT);
    // A hit in a positive class and a miss in a negated one both make the two flags equal.
    return { found == is_positive_char, pos };
}

// Works on the range of code points the pending bytes can still become. Value 3 with one byte to
// come gives 0xC0 to 0xFF, so [a-z] refuses it.
bool grammar_match_partial_char(const vemba_grammar_element * pos, vemba_partial_utf8 partial) {
    const bool is_positive_char = pos->type == VEMBA_GRETYPE_CHAR;
    TEZO_ASSERT(is_positive_char || pos->type == VEMBA_GRETYPE_CHAR_NOT);

    const uint32_t value    = partial.value;
    const int32_t  n_remain = partial.n_remain;
    // A lead byte 0xC0 or 0xC1 only begins overlong forms.
    if (n_remain < 0 || (n_remain == 1 && value < 2)) {
        return false;
    }

    // The values the character can still take: a three-byte lead alone cannot give the forms
    // below U+0800 nor, after 0xED, the surrogates; a four-byte lead nothing below U+10000 or
    // above U+10FFFF.
    uint32_t low  = value << (n_remain * 6);
    uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    if (n_remain == 2 && value == 0xD) {
        high = 0xD7FF;
    } else if (n_remain == 3 && high > 0x10FFFF) {
        high = 0x10FFFF;
    }
    // Value 5 with three bytes to come starts at 0x140000, above the capped high, so no character
    // remains.
    if (low > high) {
        return false;
    }

    do {
        if (pos[1].type == VEMBA_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == VEMBA_GRETYPE_CHAR_ALT);
    return !is_positive_char;
}

// ---------------------------------------------------------------------------------------------

struct grammar_stack_set::index {
    // Indices into out_, hashed and compared by the stacks they name.
    struct by_stack_hash {
        // Points to the vector itself, not its buffer, so the index stays usable when the vector
        // reallocates.
        const vemba_grammar_stacks * out;
        size_t operator()(size_t i) const { return stack_hash()((*out)[i]); }
    };
    struct by_stack_equal {
        const vemba_grammar_stacks * out;
        bool operator()(size_t a, size_t b) const { return (*out)[a] == (*out)[b]; }
    };

    explicit index(const vemba_grammar_stacks & out)
        : leaves(16, by_stack_hash{ &out }, by_stack_equal{ &out }) {}

    std::unordered_set<size_t, by_stack_hash, by_stack_equal> leaves;
    // Stacks with a rule reference on top. They are stored by value because they never enter the
    // output vector.
    std::unordered_set<vemba_grammar_stack, stack_hash>       expanded;
};

// With a null budget just the set's own limits apply; otherwise each expansion also spends one
// unit of the caller's count.
grammar_stack_set::grammar_stack_set(const vemba_grammar_rules & rules, vemba_grammar_stacks & out, size_t * budget)
    : rules_(rules), out_(out), budget_(budget) {}

// Defined here, where index is a complete type, as destroying the owned object requires.
grammar_stack_set::~grammar_stack_set() = default;

void grammar_stack_set::add(vemba_grammar_stack && stack) {
    if (out_.size() < linear_scan_limit) {
        for (const vemba_grammar_stack & s : out_) {
            if (s == stack) {
                return;
            }
        }
        out_.push_back(std::move(stack));
        return;
    }
    if (!index_) {
        index_ = std::make_unique<index>(out_);
    }
    // Catches up on stacks added during the linear phase. Since those are distinct, the number of
    // indexed entries is also the next index to insert.
    if (index_->leaves.size() < out_.size()) {
        for (size_t i = index_->leaves.size(); i < out_.size(); ++i) {
            index_->leaves.insert(i);
        }
    }
    // The stack must be in the vector before its index is inserted, because hashing and comparison
    // read it from there. A duplicate is then taken off again.
    out_.push_back(std::move(stack));
    if (!index_->leaves.insert(out_.size() - 1).second) {
        out_.pop_back();
    } else if (out_.size() > grammar_max_stacks) {
        overflow_ = true;
    }
}

bool grammar_stack_set::advance(const vemba_grammar_stack & stack) {
    if (overflow_) {
        return false;
    }
    // Depth first, alternatives in order: the stacks come out in the order a recursive walk
    // would reach them.
    std::vector<vemba_grammar_stack> todo;
    todo.push_back(stack);
    std::vector<vemba_grammar_stack> next;
    while (!todo.empty()) {
        vemba_grammar_stack cur = std::move(todo.back());
        todo.pop_back();
        if (cur.empty()) {
            add(std::move(cur));
            if (overflow_) {
                return false;
            }
            continue;
        }

        const vemba_grammar_element * pos = cur.back();
        switch (pos->type) {
            case VEMBA_GRETYPE_RULE_REF: {
                // The count runs over the whole life of the set, so many cheap calls can reach the
                // limit together.
                if (++expansions_ > grammar_max_expansions || (budget_ && *budget_ == 0)) {
                    overflow_ = true;
                    return false;
                }
                if (budget_) {
                    --*budget_;
                }
                // A stack expanded before already gave all the stacks it leads to.
                if (expansions_ > intermediate_after) {
                    if (!index_) {
                        index_ = std::make_unique<index>(out_);
                    }
                    // The break leaves the switch, and the loop goes on with the next pending
                    // stack.
                    if (!index_->expanded.insert(cur).second) {
                        break;
                    }
                }
                const vemba_grammar_element * subpos = rules_[pos->value].data();
                next.clear();
                while (true) {
                    // With root ::= a "x" and a ::= "b" | "", a stack holding the reference to a
                    // becomes one with "b" above "x" and one with just "x". Nothing is pushed for
                    // a finished rule, so a reference in last place does not deepen the stack.
                    vemba_grammar_stack new_stack(cur.begin(), cur.end() - 1);
                    if (!is_end_of_alternative(pos + 1)) {
                        new_stack.push_back(pos + 1);  // where the referring rule goes on
                    }
                    if (!is_end_of_alternative(subpos)) {
                        new_stack.push_back(subpos);
                    }
                    next.push_back(std::move(new_stack));
                    while (!is_end_of_alternative(subpos)) {
                        ++subpos;
                    }
                    if (subpos->type != VEMBA_GRETYPE_ALT) {
                        break;
                    }
                    ++subpos;
                }
                // Pushed in reverse so that the first alternative is popped first.
                for (auto it = next.rbegin(); it != next.rend(); ++it) {
                    todo.push_back(std::move(*it));
                }
                break;
            }
            case VEMBA_GRETYPE_CHAR:
            case VEMBA_GRETYPE_CHAR_NOT:
                add(std::move(cur));
                if (overflow_) {
                    return false;
                }
                break;
            default:
                TEZO_ASSERT(false);
        }
    }
    return true;
}

// False means a limit was hit; true with new_stacks empty means no stack admits chr. new_stacks
// must not be the same object as stacks, since it is cleared before stacks is read.
bool vemba_grammar_accept(const vemba_grammar_rules & rules, const vemba_grammar_stacks & stacks, uint32_t chr,
                          vemba_grammar_stacks & new_stacks) {
    new_stacks.clear();
    grammar_stack_set set(rules, new_stacks);
    for (const vemba_grammar_stack & stack : stacks) {
        // A complete parse has no class left to take another character.
        if (stack.empty()) {
            continue;
        }
        const auto match = grammar_match_char(stack.back(), chr);
        if (!match.first) {
            continue;
        }
        vemba_grammar_stack new_stack(stack.begin(), stack.end() - 1);
        if (!is_end_of_alternative(match.second)) {
            new_stack.push_back(match.second);
        }
        // Clearing keeps a partial set of positions from being taken for the full result.
        if (!set.advance(new_stack)) {
            new_stacks.clear();
            return false;
        }
    }
    return true;
}
