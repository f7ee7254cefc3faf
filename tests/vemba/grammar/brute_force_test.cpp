// The engine against a brute-force recognizer on seeded random small grammars: after every
// prefix of every short string, the engine has parse positions exactly when the prefix can begin
// a sentence of the grammar, and an empty one exactly when the prefix is a sentence; candidate
// rejection refuses exactly the continuations that cannot. Grammars the engine refuses must be
// left-recursive by an independent test.
#include "grammar_fixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vk_test;

// Every range bound and every input character comes from these four, so random classes and random
// strings meet often. The last one lies outside ASCII.
const std::vector<uint32_t> alphabet = { 'a', 'b', 'c', 0xE9 };

// ---------------------------------------------------------------------------------------------
// The grammar as plain items

struct item {
    // A reference uses only rule; a character class uses only negated and ranges.
    bool is_ref = false;
    uint32_t rule = 0;
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;

    // A class admits c when being in some range differs from being negated: for a negated a-b, 'c'
    // is in no range, so false != true admits it. A range whose upper bound is below its lower one
    // contains nothing.
    bool admits(uint32_t c) const {
        bool found = false;
        for (const auto & r : ranges) {
            found = found || (r.first <= c && c <= r.second);
        }
        return found != negated;
    }
};
using alternative = std::vector<item>;
using grammar = std::vector<std::vector<alternative>>;

// Builds 1 to 4 rules of 1 to 3 alternatives with 0 to 3 items each; an alternative without items
// matches the empty string. Of ten kinds, 0 to 3 are references, 4 to 6 single-range classes, 7
// and 8 classes of one or two ranges, and 9 a negated class.
grammar random_grammar(std::mt19937 & rng) {
    // A plain remainder of mt19937 output gives the same grammar for a seed on every platform,
    // which the standard distributions do not promise.
    const auto pick = [&](uint32_t n) { return (uint32_t) (rng() % n); };
    const uint32_t n_rules = 1 + pick(4);
    grammar g(n_rules);
    for (auto & rule : g) {
        rule.resize(1 + pick(3));
        for (auto & alt_items : rule) {
            const uint32_t n_items = pick(4);
            for (uint32_t k = 0; k < n_items; ++k) {
                item it;
                const uint32_t kind = pick(10);
                if (kind < 4) {
                    it.is_ref = true;
                    it.rule = pick(n_rules);
                } else {
                    const uint32_t n_ranges = kind < 7 ? 1 : 1 + pick(2);
                    it.negated = kind == 9;
                    for (uint32_t j = 0; j < n_ranges; ++j) {
                        const uint32_t lo = alphabet[pick(4)];
                        // One range in three draws its own upper bound, which may equal the lower
                        // one or lie below it, so reversed ranges are compared too.
                        const uint32_t hi = pick(3) == 0 ? alphabet[pick(4)] : lo;
                        it.ranges.emplace_back(lo, hi);
                    }
                }
                alt_items.push_back(it);
            }
        }
    }
    return g;
}

// Rules keep their positions, so an item's rule number is also the index the engine's reference
// needs. An empty alternative adds no elements between its separators.
rules_t to_rules(const grammar & g) {
    rules_t rules;
    for (const auto & rule : g) {
        std::vector<vemba_grammar_element> out;
        for (size_t a = 0; a < rule.size(); ++a) {
            if (a > 0) {
                out.push_back(alt());
            }
            for (const item & it : rule[a]) {
                if (it.is_ref) {
                    out.push_back(ref(it.rule));
                    continue;
                }
                for (size_t j = 0; j < it.ranges.size(); ++j) {
                    const auto & r = it.ranges[j];
                    // Only the first range of a class says whether it is negated; later ones are
                    // joined to it as alternatives. The ranges a-c and 0xE9 become chr('a'),
                    // upper('c'), chr_alt(0xE9).
                    out.push_back(j > 0 ? chr_alt(r.first) : it.negated ? chr_not(r.first) : chr(r.first));
                    if (r.second != r.first) {
                        out.push_back(upper(r.second));
                    }
                }
            }
        }
        out.push_back(end());
        rules.push_back(out);
    }
    return rules;
}

// Left recursion by closure: rule a begins with rule b when some alternative of a has b after
// items that all derive the empty string.
bool left_recursive(const grammar & g) {
    const size_t n = g.size();
    std::vector<bool> empty(n, false);
    // Flags only ever turn from false to true, and a round that changes none is final, so n rounds
    // are enough for n rules.
    for (size_t round = 0; round <= n; ++round) {
        for (size_t r = 0; r < n; ++r) {
            for (const auto & a : g[r]) {
                // Stays true for an alternative without items, which is where emptiness starts. A
                // class consumes a character and so clears it.
                bool all = true;
                for (const item & it : a) {
                    all = all && it.is_ref && empty[it.rule];
                }
                empty[r] = empty[r] || all;
            }
        }
    }
    std::vector<std::vector<bool>> begins(n, std::vector<bool>(n, false));
    for (size_t r = 0; r < n; ++r) {
        for (const auto & a : g[r]) {
            for (const item & it : a) {
                if (!it.is_ref) {
                    break;
                }
                // Recorded before the emptiness test, because the first rule that cannot be empty
                // can still begin the alternative; only the items after it cannot.
                begins[r][it.rule] = true;
                if (!empty[it.rule]) {
                    break;
                }
            }
        }
    }
    // Transitive closure in Warshall's order: the intermediate rule k must be the outermost loop,
    // or chains through several rules could be missed in a single pass.
    for (size_t k = 0; k < n; ++k) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                begins[i][j] = begins[i][j] || (begins[i][k] && begins[k][j]);
            }
        }
    }
    for (size_t r = 0; r < n; ++r) {
        if (begins[r][r]) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The recognizer: the end positions at which a rule can stop when it starts at i, with
// `ran_out` for a derivation still inside a class when the input ends.

class recognizer {
public:
    // The marker is one more than the last real end position, so it can share a set with them. The
    // grammar and the input are held by reference and must outlive the recognizer.
    recognizer(const grammar & g, const std::vector<uint32_t> & s) : g_(g), s_(s), ran_out_((int) s.size() + 1) {}

    // For a rule 'a' 'b' and the input "a", the only end is the marker 2, so the input is viable
    // but not complete; for "ab" it is the real position 2 and both hold.
    bool viable() {
        const std::set<int> ends = rule_ends(0, 0);
        return ends.count((int) s_.size()) || ends.count(ran_out_);
    }
    bool complete() { return rule_ends(0, 0).count((int) s_.size()) > 0; }
    bool looped() const { return looped_; }

private:
    std::set<int> rule_ends(uint32_t r, int i) {
        const auto key = std::make_pair(r, i);
        const auto found = memo_.find(key);
        if (found != memo_.end()) {
            return found->second;
        }
        // Coming back to the same rule at the same position means nothing was consumed in between,
        // which is left recursion. The empty answer only stops the descent; once looped_ is set
        // the results cannot be relied on, so the caller checks it.
        if (!in_progress_.insert(key).second) {
            looped_ = true;
            return {};
        }
        std::set<int> result;
        for (const auto & a : g_[r]) {
            const std::set<int> e = seq_ends(a, 0, i);
            result.insert(e.begin(), e.end());
        }
        in_progress_.erase(key);
        memo_[key] = result;
        return result;
    }

    // Matches items k onwards from position i and returns every place they can stop; an empty set
    // means this alternative fails here.
    std::set<int> seq_ends(const alternative & a, size_t k, int i) {
        if (k == a.size()) {
            return { i };
        }
        const item & it = a[k];
        if (!it.is_ref) {
            // The class is not asked what it admits: waiting at the end of the input is enough,
            // just as the engine keeps a stack that waits on a class.
            if (i == (int) s_.size()) {
                return { ran_out_ };
            }
            return it.admits(s_[i]) ? seq_ends(a, k + 1, i + 1) : std::set<int>{};
        }
        std::set<int> result;
        for (int j : rule_ends(it.rule, i)) {
            // The marker is passed on as it is. No later item can be reached, and going on from it
            // would index beyond the end of the input.
            if (j == ran_out_) {
                result.insert(ran_out_);
            } else {
                const std::set<int> e = seq_ends(a, k + 1, j);
                result.insert(e.begin(), e.end());
            }
        }
        return result;
    }

    const grammar & g_;
    const std::vector<uint32_t> & s_;
    const int ran_out_;
    std::map<std::pair<uint32_t, int>, std::set<int>> memo_;
    std::set<std::pair<uint32_t, int>> in_progress_;
    bool looped_ = false;
};

struct checker {
    const grammar & g;
    const vemba_grammar & engine;
    int compared = 0;

    // Walks every string up to max_len from the stacks reached by prefix.
    void walk(std::vector<uint32_t> & prefix, const vemba_grammar_stacks & stacks, size_t max_len) {
        // A fresh recognizer for each prefix, since its memo holds only for one input.
        recognizer rec(g, prefix);
        const bool viable = rec.viable();
        ASSERT_FALSE(rec.looped()) << "the recognizer looped on a grammar the engine accepted";
        bool complete = false;
        for (const auto & s : stacks) {
            complete = complete || s.empty();
        }
        ASSERT_EQ(!stacks.empty(), viable) << describe(prefix);
        ASSERT_EQ(complete, rec.complete()) << describe(prefix);
        ++compared;
        // No extension of a dead prefix can come back to life, so the whole subtree is skipped.
        if (stacks.empty()) {
            return;
        }
        // Kept to the shortest prefixes because each check builds a recognizer for each of 85
        // continuations.
        if (prefix.size() <= 1) {
            check_rejection(prefix, stacks);
        }
        if (prefix.size() == max_len) {
            return;
        }
        for (uint32_t c : alphabet) {
            vemba_grammar_stacks next;
            // Whether c was possible shows in next, which the recursive call compares with the
            // recognizer; an empty next is a valid outcome here.
            ASSERT_TRUE(vemba_grammar_accept(engine.rules, stacks, c, next));
            prefix.push_back(c);
            walk(prefix, next, max_len);
            prefix.pop_back();
        }
    }

    // Every continuation of up to three code points, as one candidate list.
    void check_rejection(const std::vector<uint32_t> & prefix, const vemba_grammar_stacks & stacks) {
        std::vector<std::vector<uint32_t>> texts = { {} };
        for (size_t len = 1; len <= 3; ++len) {
            // Fixed before the loop because texts grows inside it; the length test then picks only
            // the previous generation. The list ends with 1 + 4 + 16 + 64 = 85 texts, the empty
            // one first.
            const size_t from = texts.size();
            for (size_t t = 0; t < from; ++t) {
                if (texts[t].size() + 1 != len) {
                    continue;
                }
                for (uint32_t c : alphabet) {
                    // A copy, not a reference: the push_back below may move the elements of texts.
                    std::vector<uint32_t> next = texts[t];
                    next.push_back(c);
                    texts.push_back(next);
                }
            }
        }
        // Owns the zero-terminated arrays the candidates point into, so it has to stay alive and
        // unchanged until the rejects have been checked.
        std::vector<std::vector<uint32_t>> terminated;
        vemba_grammar_candidates candidates;
        for (const auto & t : texts) {
            terminated.push_back(t);
            terminated.back().push_back(0);
        }
        for (size_t i = 0; i < terminated.size(); ++i) {
            candidates.push_back({ i, terminated[i].data(), { 0, 0 } });
        }
        const vemba_grammar_candidates rejects = vemba_grammar_reject_candidates(engine.rules, stacks, candidates);
        std::set<size_t> rejected;
        for (const auto & r : rejects) {
            // A reject must come back with the pointer it was given, not one advanced past the
            // characters already matched.
            ASSERT_EQ(r.code_points, terminated[r.index].data());
            rejected.insert(r.index);
        }
        for (size_t i = 0; i < texts.size(); ++i) {
            std::vector<uint32_t> whole = prefix;
            whole.insert(whole.end(), texts[i].begin(), texts[i].end());
            recognizer rec(g, whole);
            // The empty text at index 0 must never be rejected, since this runs only for prefixes
            // that still have stacks.
            ASSERT_EQ(rejected.count(i) > 0, !rec.viable()) << describe(whole);
        }
    }

    static std::string describe(const std::vector<uint32_t> & s) {
        std::string out = "after \"";
        for (uint32_t c : s) {
            out += c < 0x80 ? std::string(1, (char) c) : "<e9>";
        }
        return out + "\"";
    }
};

TEST(GrammarBruteForce, RandomSmallGrammarsAgreeWithARecognizer) {
    int accepted = 0;
    int refused = 0;
    int compared = 0;
    for (uint32_t seed = 1; seed <= 1000; ++seed) {
        // Seeding anew each time lets the seed printed by a failure rebuild that grammar alone.
        std::mt19937 rng(seed);
        const grammar g = random_grammar(rng);
        const rules_t rules = to_rules(g);
        const std::string error = init_error(rules);
        if (!error.empty()) {
            ASSERT_EQ(error.rfind("unsupported grammar, left recursion detected for nonterminal at index ", 0), 0u)
                << "seed " << seed << ": " << error;
            ASSERT_TRUE(left_recursive(g)) << "seed " << seed << ": refused without left recursion";
            ++refused;
            continue;
        }
        ASSERT_FALSE(left_recursive(g)) << "seed " << seed << ": left recursion not refused";
        // Left recursion through a rule that matches the empty string only through another one:
        // rule a gains the alternative n1 a "b", n1 ::= n2, n2 ::= "c" | (empty).
        {
            grammar h = g;
            // The new rules are appended, so existing references stay valid: n1 is the old size
            // and n2 the index after it. As g has just been shown free of left recursion, the
            // added alternative is the only cause of a refusal, even when rule a cannot be reached
            // from rule 0.
            const uint32_t n1 = (uint32_t) h.size();
            const uint32_t a = (uint32_t) (rng() % n1);
            item c;
            c.ranges = { { 'c', 'c' } };
            item b;
            b.ranges = { { 'b', 'b' } };
            h.push_back({ { item{ true, n1 + 1, false, {} } } });
            h.push_back({ { c }, {} });
            h[a].push_back({ item{ true, n1, false, {} }, item{ true, a, false, {} }, b });
            ASSERT_TRUE(left_recursive(h));
            ASSERT_EQ(init_error(to_rules(h)).rfind("unsupported grammar, left recursion detected", 0), 0u)
                << "seed " << seed << ": left recursion through an empty rule not refused";
        }

        grammar_ptr engine = make_grammar(rules);
        checker check{ g, *engine };
        std::vector<uint32_t> prefix;
        // Depth 5 gives at most 1 + 4 + 16 + 64 + 256 + 1024 = 1365 prefixes per grammar, fewer
        // where prefixes die early.
        check.walk(prefix, engine->stacks, 5);
        // A fatal assertion inside the checker leaves only the function it is in, so the test has
        // to stop here itself and name the seed.
        ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
        ++accepted;
        compared += check.compared;
    }
    // Both kinds must be well represented for the comparison to mean something.
    EXPECT_GT(accepted, 300);
    EXPECT_GT(refused, 100);
}

} // namespace
