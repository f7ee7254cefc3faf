// The grammar engine on small grammars: parse positions, classes, incomplete characters, the
// grammar checks at creation, copies, and the per-token steps over token texts.
#include "grammar_fixtures.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace vk_test;

TEST(GrammarEngine, TheWorkedExample) {
    // 0: "a" r1 "b"    1: "c" |
    const rules_t rules = { { chr('a'), ref(1), chr('b'), end() }, { chr('c'), alt(), end() } };
    grammar_ptr g = make_grammar(rules);
    EXPECT_EQ(positions(*g), (std::vector<position>{ { { 0, 0 } } }));

    vemba_grammar_stacks after_a;
    ASSERT_TRUE(vemba_grammar_accept(g->rules, g->stacks, 'a', after_a));
    g->stacks = after_a;
    EXPECT_EQ(positions(*g), (std::vector<position>{ { { 0, 2 }, { 1, 0 } }, { { 0, 2 } } }));

    vemba_grammar_stacks after_c;
    ASSERT_TRUE(vemba_grammar_accept(g->rules, g->stacks, 'c', after_c));
    EXPECT_EQ(after_c.size(), 1u);
    EXPECT_EQ(after_c[0].size(), 1u);
    EXPECT_EQ(after_c[0][0], &g->rules[0][2]);

    vemba_grammar_stacks after_b;
    ASSERT_TRUE(vemba_grammar_accept(g->rules, g->stacks, 'b', after_b));
    ASSERT_EQ(after_b.size(), 1u);
    EXPECT_TRUE(after_b[0].empty());  // complete: end of generation allowed

    vemba_grammar_stacks after_z;
    ASSERT_TRUE(vemba_grammar_accept(g->rules, g->stacks, 'z', after_z));
    EXPECT_TRUE(after_z.empty());
}

TEST(GrammarEngine, ParsePositionsReachedTwiceAreKeptOnce) {
    // 0: r1 | r1    1: "a"
    grammar_ptr g = make_grammar({ { ref(1), alt(), ref(1), end() }, { chr('a'), end() } });
    EXPECT_EQ(g->stacks.size(), 1u);
    // An empty alternative in the start rule is a complete parse from the start.
    grammar_ptr e = make_grammar({ { chr('a'), alt(), end() } });
    EXPECT_EQ(positions(*e), (std::vector<position>{ { { 0, 0 } }, {} }));
}

TEST(GrammarEngine, ClassTest) {
    struct row {
        std::vector<vemba_grammar_element> cls;
        uint32_t c;
        bool admitted;
    };
    const row rows[] = {
        { { chr('a') }, 'a', true },
        { { chr('a') }, 'b', false },
        { { chr('a'), upper('z') }, 'm', true },
        { { chr('a'), upper('z') }, 'z', true },
        { { chr('a'), upper('z') }, '{', false },
        { { chr('z'), upper('a') }, 'm', false },  // high to low matches nothing
        { { chr('a'), chr_alt('0'), upper('9') }, '5', true },
        { { chr('a'), chr_alt('0'), upper('9') }, 'b', false },
        { { chr_not('a'), upper('z') }, 'm', false },
        { { chr_not('a'), upper('z') }, 'A', true },
        { { chr_not('a'), upper('z'), chr_alt('0'), upper('9') }, '5', false },
        { { chr_not('a'), upper('z'), chr_alt('0'), upper('9') }, 0x1F600, true },
        { { chr(0x10000), upper(0x10FFFF) }, 0x1F600, true },
    };
    for (const row & r : rows) {
        std::vector<vemba_grammar_element> rule = r.cls;
        rule.push_back(end());
        const auto [ok, after] = grammar_match_char(rule.data(), r.c);
        EXPECT_EQ(ok, r.admitted) << "class of " << r.cls.size() << " elements, code point " << r.c;
        EXPECT_EQ(after, rule.data() + r.cls.size());
    }
}

TEST(GrammarEngine, IncompleteCharacters) {
    struct row {
        const char *                       name;
        std::vector<vemba_grammar_element> cls;
        vemba_partial_utf8                 partial;
        bool                               admitted;
    };
    const row rows[] = {
        // A lone 0xC3 can still become U+00C0 to U+00FF.
        { "C3 in a-z", { chr('a'), upper('z') }, { 0x03, 1 }, false },
        { "C3 in not a-z", { chr_not('a'), upper('z') }, { 0x03, 1 }, true },
        { "C3 in E0-FF", { chr(0xE0), upper(0xFF) }, { 0x03, 1 }, true },
        { "C3 is E9", { chr(0xE9) }, { 0x03, 1 }, true },
        // A lone 0xE0 gives 0x800 to 0xFFF, a lone 0xF0 gives 0x10000 to 0x3FFFF.
        { "E0 in 800", { chr(0x800) }, { 0x00, 2 }, true },
        { "E0 in 7FF", { chr(0x7FF) }, { 0x00, 2 }, false },
        { "E0 in 1000", { chr(0x1000) }, { 0x00, 2 }, false },
        { "F0 in 10000", { chr(0x10000) }, { 0x00, 3 }, true },
        { "F0 in 3FFFF", { chr(0x3FFFF) }, { 0x00, 3 }, true },
        { "F0 in FFFF", { chr(0xFFFF) }, { 0x00, 3 }, false },
        { "F0 in range below", { chr(0x100), upper(0xFFFF) }, { 0x00, 3 }, false },
        // 0xC0 and 0xC1 only begin overlong forms: refused even by a negated class.
        { "C0 in not a", { chr_not('a') }, { 0x00, 1 }, false },
        { "C1 in not a", { chr_not('a') }, { 0x01, 1 }, false },
        { "C1 in 40-7F", { chr(0x40), upper(0x7F) }, { 0x01, 1 }, false },
        // A negated class refuses a character any of whose values it excludes.
        { "C4 in not 100", { chr_not(0x100) }, { 0x04, 1 }, false },
        { "C4 in not 140", { chr_not(0x140) }, { 0x04, 1 }, true },
        { "invalid", { chr_not('a') }, { 0, -1 }, false },
        // Only well-formed completions count: a lone 0xED cannot become a surrogate, a lone
        // 0xF4 nothing above U+10FFFF, and a four-byte lead above 0xF4 nothing at all.
        { "ED in surrogates", { chr(0xD800), upper(0xDFFF) }, { 0x0D, 2 }, false },
        { "ED in D7FF", { chr(0xD7FF) }, { 0x0D, 2 }, true },
        { "F4 above 10FFFF", { chr(0x110000), upper(0x1FFFFF) }, { 0x04, 3 }, false },
        { "F4 in 10FFFF", { chr(0x10FFFF) }, { 0x04, 3 }, true },
        { "F5 in not a", { chr_not('a') }, { 0x05, 3 }, false },
    };
    for (const row & r : rows) {
        std::vector<vemba_grammar_element> rule = r.cls;
        rule.push_back(end());
        EXPECT_EQ(grammar_match_partial_char(rule.data(), r.partial), r.admitted) << r.name;
    }
}

TEST(GrammarEngine, LeftRecursionIsRefused) {
    const std::string at0 = "unsupported grammar, left recursion detected for nonterminal at index 0";
    struct row {
        const char * name;
        rules_t      rules;
        std::string  error;
    };
    const row rows[] = {
        { "direct", { { ref(0), chr('a'), alt(), chr('b'), end() } }, at0 },
        // Through rule 2, whose first alternative is empty: found from rule 0.
        { "indirect through an empty alternative",
          { { ref(1), end() }, { ref(2), chr('a'), end() }, { alt(), ref(1), end() } }, at0 },
        // Through rule 1, which matches the empty string only through rule 2.
        { "indirect through a rule that is empty through another",
          { { ref(1), ref(0), chr('a'), alt(), chr('b'), end() }, { ref(2), end() }, { alt(), chr('c'), end() } },
          at0 },
        { "indirect, found from the second rule",
          { { chr('x'), end() }, { ref(2), end() }, { ref(1), chr('y'), end() } },
          "unsupported grammar, left recursion detected for nonterminal at index 1" },
        { "after a character is fine", { { chr('a'), ref(0), alt(), end() } }, "" },
        { "after a non-empty rule is fine", { { ref(1), ref(0), alt(), end() }, { chr('c'), end() } }, "" },
        { "a nullable rule not at the left edge",
          { { chr('a'), ref(1), ref(0), alt(), end() }, { alt(), chr('c'), end() } }, "" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(init_error(r.rules), r.error) << r.name;
    }
}

TEST(GrammarEngine, RulesItCannotRunAreRefused) {
    struct row {
        const char * name;
        rules_t      rules;
        size_t       start;
        std::string  error;
    };
    const row rows[] = {
        { "start outside", { { chr('a'), end() } }, 1, "vemba_grammar_init: start rule 1 is not among the 1 rules" },
        { "reference outside", { { ref(3), end() } }, 0,
          "vemba_grammar_init: rule 0 refers to rule 3, but there are 1 rules" },
        { "range bound first", { { upper('a'), end() } }, 0,
          "vemba_grammar_init: rule 0, element 0: type 5 cannot begin an item" },
        { "class item first", { { chr('a'), alt(), chr_alt('b'), end() } }, 0,
          "vemba_grammar_init: rule 0, element 2: type 6 cannot begin an item" },
        { "two range bounds", { { chr('a'), upper('b'), upper('c'), end() } }, 0,
          "vemba_grammar_init: rule 0, element 2: type 5 cannot begin an item" },
        { "unknown type", { { { (vemba_gretype) 9, 0 }, end() } }, 0,
          "vemba_grammar_init: rule 0, element 0: type 9 cannot begin an item" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(init_error(r.rules, r.start), r.error) << r.name;
    }
    EXPECT_THROW(vemba_grammar_init(nullptr, 0, 0), std::runtime_error);
    const vemba_grammar_element * missing[] = { nullptr };
    EXPECT_THROW(vemba_grammar_init(missing, 1, 0), std::runtime_error);

    // Elements after a rule's first END are not part of it.
    grammar_ptr g = make_grammar({ { chr('a'), end(), upper('q'), end() } });
    EXPECT_EQ(g->rules[0].size(), 2u);
}

TEST(GrammarEngine, AmbiguityBeyondTheBoundIsRefusedNotFollowed) {
    // Every choice of a hundred binary alternatives leads to a different parse position.
    rules_t rules;
    for (uint32_t i = 0; i < 100; ++i) {
        rules.push_back({ ref(i + 1), chr('y'), alt(), ref(i + 1), chr('z'), end() });
    }
    rules.push_back({ chr('x'), end() });
    EXPECT_EQ(init_error(rules), "vemba_grammar_init: " GRAMMAR_TOO_AMBIGUOUS);

    // Growing with the text: a ::= "x" a "y" | "x" a "z" | "x" doubles its positions per "x".
    grammar_ptr g = make_grammar({ { ref(1), end() },
                                   { chr('x'), ref(1), chr('y'), alt(), chr('x'), ref(1), chr('z'), alt(), chr('x'),
                                     end() } });
    log_capture log;
    vemba_grammar_status status = VEMBA_GRAMMAR_OK;
    int accepted = 0;
    while (status == VEMBA_GRAMMAR_OK && accepted < 40) {
        status = grammar_accept_text(*g, "x", false);
        accepted += status == VEMBA_GRAMMAR_OK;
    }
    EXPECT_EQ(status, VEMBA_GRAMMAR_TOO_AMBIGUOUS);
    EXPECT_LT(accepted, 14);
    EXPECT_LE(g->stacks.size(), grammar_max_stacks);
    EXPECT_NE(log.text().find(GRAMMAR_TOO_AMBIGUOUS), std::string::npos);
    // The grammar is still usable where it stopped.
    EXPECT_EQ(grammar_accept_text(*g, "y", false), VEMBA_GRAMMAR_OK);
}

TEST(GrammarTokens, FilteringAVeryAmbiguousGrammarStopsAtItsBudget) {
    // The rewriting of [a-z]+++++: s1 ::= [a-z] s1 | [a-z], s(k+1) ::= sk s(k+1) | sk, with
    // 32 parse positions after every letter, and a comma that ends it.
    rules_t rules = { { ref(5), chr(','), end() } };
    rules.push_back({ chr('a'), upper('z'), ref(1), alt(), chr('a'), upper('z'), end() });
    for (uint32_t k = 2; k <= 5; ++k) {
        rules.push_back({ ref(k - 1), ref(k), alt(), ref(k - 1), end() });
    }
    grammar_ptr g = make_grammar(rules);
    std::vector<std::string> pieces;
    for (const char * p : { "a", "ab", "abc", "abcd,", "abcdefgh", "b,", ",", "A" }) {
        pieces.push_back(p);
    }
    const grammar_token_texts texts = texts_of(pieces);

    const auto filter = [&](size_t budget, std::vector<float> & logits) {
        std::vector<vemba_token_data> data;
        for (size_t i = 0; i < pieces.size(); ++i) {
            data.push_back({ (vemba_token) i, 0.0f, 0.0f });
        }
        vemba_token_data_array array = { data.data(), data.size(), false };
        const vemba_grammar_status status = grammar_filter_candidates(*g, &array, texts, budget);
        logits.clear();
        for (const auto & d : data) {
            logits.push_back(d.logit);
        }
        return status;
    };

    std::vector<float> full;
    ASSERT_EQ(filter(grammar_filter_budget, full), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(full, (std::vector<float>{ 0, 0, 0, 0, 0, 0, -INFINITY, -INFINITY }));

    log_capture log;
    std::vector<float> cut;
    const vemba_grammar_status status = filter(2000, cut);
    EXPECT_NE(log.text().find("vemba_sample_grammar: the grammar is too ambiguous to test every candidate"),
              std::string::npos);
    size_t admitted = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Only fewer candidates pass, and each of them the grammar accepts.
        if (cut[i] == 0.0f) {
            ++admitted;
            EXPECT_EQ(full[i], 0.0f) << pieces[i];
            grammar_ptr copy(vemba_grammar_copy(g.get()));
            EXPECT_EQ(grammar_accept_text(*copy, pieces[i], false), VEMBA_GRAMMAR_OK) << pieces[i];
        }
    }
    EXPECT_LT(admitted, 6u);
    EXPECT_EQ(status, admitted ? VEMBA_GRAMMAR_OK : VEMBA_GRAMMAR_TOO_AMBIGUOUS);

    // A budget too small for any candidate: none is left, and the cause is the ambiguity.
    std::vector<float> none;
    EXPECT_EQ(filter(10, none), VEMBA_GRAMMAR_TOO_AMBIGUOUS);
    EXPECT_EQ(none, std::vector<float>(pieces.size(), -INFINITY));
}

TEST(GrammarTokens, NoCandidateLeftOnlyThroughTheBoundsIsTooAmbiguousNotADeadEnd) {
    // root ::= "q" r0, ri ::= r(i+1) "y" | r(i+1) "z", r100 ::= "x": after the "q" every choice
    // of the hundred alternatives is its own parse position, more than the engine follows.
    rules_t rules = { { chr('q'), ref(1), end() } };
    for (uint32_t i = 1; i <= 100; ++i) {
        rules.push_back({ ref(i + 1), chr('y'), alt(), ref(i + 1), chr('z'), end() });
    }
    rules.push_back({ chr('x'), end() });
    grammar_ptr g = make_grammar(rules);
    const grammar_token_texts texts = texts_of({ "q", "qx", "a" });
    std::vector<vemba_token_data> data = { { 0, 0.0f, 0.0f }, { 1, 0.0f, 0.0f }, { 2, 0.0f, 0.0f } };
    vemba_token_data_array array = { data.data(), data.size(), false };

    log_capture log;
    EXPECT_EQ(grammar_filter_candidates(*g, &array, texts), VEMBA_GRAMMAR_TOO_AMBIGUOUS);
    for (const vemba_token_data & d : data) EXPECT_EQ(d.logit, -INFINITY) << d.id;
    EXPECT_NE(log.text().find("vemba_sample_grammar: no candidate is left: " GRAMMAR_TOO_AMBIGUOUS), std::string::npos);
    EXPECT_EQ(grammar_accept_text(*g, "q", false), VEMBA_GRAMMAR_TOO_AMBIGUOUS);

    // Where the grammar itself admits nothing, the cause stays a dead end.
    grammar_ptr plain = make_grammar({ { chr('b'), end() } });
    EXPECT_EQ(grammar_filter_candidates(*plain, &array, texts), VEMBA_GRAMMAR_DEAD_END);
}

TEST(GrammarEngine, LongChainsOfRulesNeedNoDeepRecursion) {
    // 60,000 rules, each beginning with the next: checked and advanced without recursion.
    const auto chain = [](uint32_t n) {
        rules_t rules(n);
        for (uint32_t i = 0; i + 1 < n; ++i) {
            rules[i] = { ref(i + 1), end() };
        }
        rules[n - 1] = { chr('a'), end() };
        return rules;
    };
    grammar_ptr g = make_grammar(chain(60000));
    ASSERT_EQ(g->stacks.size(), 1u);
    EXPECT_EQ(grammar_accept_text(*g, "a", false), VEMBA_GRAMMAR_OK);
    // One step expands at most 65,536 references.
    EXPECT_EQ(init_error(chain(70000)), "vemba_grammar_init: " GRAMMAR_TOO_AMBIGUOUS);
}

TEST(GrammarEngine, CopiesAreIndependent) {
    // root ::= "a" x "b"    x ::= "c" x |
    const rules_t rules = { { chr('a'), ref(1), chr('b'), end() }, { chr('c'), ref(1), alt(), end() } };
    grammar_ptr source = make_grammar(rules);
    ASSERT_EQ(grammar_accept_text(*source, "ac", false), VEMBA_GRAMMAR_OK);
    grammar_ptr copy(vemba_grammar_copy(source.get()));
    EXPECT_EQ(positions(*copy), positions(*source));
    for (const auto & stack : copy->stacks) {
        for (const vemba_grammar_element * e : stack) {
            bool inside = false;
            for (const auto & rule : copy->rules) {
                inside = inside || (e >= rule.data() && e < rule.data() + rule.size());
            }
            EXPECT_TRUE(inside);
        }
    }
    const std::vector<position> before = positions(*copy);
    source.reset();  // the copy shares nothing with it
    EXPECT_EQ(positions(*copy), before);
    EXPECT_EQ(grammar_accept_text(*copy, "ccb", false), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(positions(*copy), (std::vector<position>{ {} }));

    // Advancing a copy leaves its source where it was.
    grammar_ptr a = make_grammar(rules);
    grammar_ptr b(vemba_grammar_copy(a.get()));
    ASSERT_EQ(grammar_accept_text(*b, "a", false), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(positions(*a), (std::vector<position>{ { { 0, 0 } } }));
    EXPECT_NE(positions(*b), positions(*a));
}

// ---------------------------------------------------------------------------------------------
// Token texts

enum : vemba_token { T_A, T_B, T_C, T_AB, T_EMPTY, T_C3, T_A9, T_E_ACUTE, T_EOS, T_A9Z, T_STRAY, T_NUL };

grammar_token_texts sample_texts() {
    return texts_of({ "a", "b", "c", "ab", "", "\xC3", "\xA9", "\xC3\xA9", "", "\xA9z", "\x80", std::string("\0a", 2) },
                    { false, false, false, false, false, false, false, false, true });
}

std::vector<vemba_token> admitted(const vemba_grammar & g, const grammar_token_texts & texts,
                                  vemba_grammar_status * status = nullptr) {
    std::vector<vemba_token_data> data;
    for (size_t i = 0; i < texts.size(); ++i) {
        data.push_back({ (vemba_token) i, 1.0f, 0.0f });
    }
    data.push_back({ 99, 1.0f, 0.0f });   // outside the vocabulary
    data.push_back({ -1, 1.0f, 0.0f });
    vemba_token_data_array array = { data.data(), data.size(), true };
    const vemba_grammar_status s = grammar_filter_candidates(g, &array, texts);
    if (status) {
        *status = s;
    }
    EXPECT_EQ(array.size, data.size());
    EXPECT_TRUE(array.sorted);
    std::vector<vemba_token> out;
    for (const auto & d : data) {
        if (d.logit == 1.0f) {
            out.push_back(d.id);
        } else {
            EXPECT_EQ(d.logit, -INFINITY);
        }
    }
    return out;
}

TEST(GrammarTokens, FilterByTextEndOfGenerationAndEmptyPieces) {
    const grammar_token_texts texts = sample_texts();
    // root ::= "a" "b"? | [^a-z]
    grammar_ptr g = make_grammar({ { chr('a'), ref(1), alt(), chr_not('a'), upper('z'), end() },
                                   { chr('b'), alt(), end() } });
    EXPECT_EQ(admitted(*g, texts), (std::vector<vemba_token>{ T_A, T_AB, T_C3, T_E_ACUTE }));

    ASSERT_EQ(grammar_accept_text(*g, "a", false), VEMBA_GRAMMAR_OK);
    // Complete or "b" to come: end of generation is allowed now.
    EXPECT_EQ(admitted(*g, texts), (std::vector<vemba_token>{ T_B, T_EOS }));
    ASSERT_EQ(grammar_accept_text(*g, "b", false), VEMBA_GRAMMAR_OK);

    log_capture log;
    vemba_grammar_status status = VEMBA_GRAMMAR_OK;
    EXPECT_EQ(admitted(*g, texts, &status), (std::vector<vemba_token>{ T_EOS }));
    EXPECT_EQ(status, VEMBA_GRAMMAR_OK);
    EXPECT_EQ(grammar_accept_text(*g, "", true), VEMBA_GRAMMAR_OK);  // changes nothing
    EXPECT_EQ(positions(*g), (std::vector<position>{ {} }));
}

TEST(GrammarTokens, ACharacterSplitOverTwoTokens) {
    const grammar_token_texts texts = sample_texts();
    // root ::= [a-z] | [^a-z] [z]?  | [\u00E0-\u00FF] "z"
    struct row {
        const char *             name;
        rules_t                  rules;
        std::vector<vemba_token> first;   // admitted before anything is accepted
    };
    const row rows[] = {
        { "a to z", { { chr('a'), upper('z'), end() } }, { T_A, T_B, T_C } },
        { "not a to z", { { chr_not('a'), upper('z'), end() } }, { T_C3, T_E_ACUTE } },
        { "E0 to FF", { { chr(0xE0), upper(0xFF), end() } }, { T_C3, T_E_ACUTE } },
    };
    for (const row & r : rows) {
        grammar_ptr g = make_grammar(r.rules);
        EXPECT_EQ(admitted(*g, texts), r.first) << r.name;
    }

    // Accepting the lead byte keeps the positions and stores the pending state; the next text
    // completes the character and may go on.
    grammar_ptr g = make_grammar({ { chr(0xE0), upper(0xFF), chr('z'), end() } });
    const std::vector<position> start = positions(*g);
    ASSERT_EQ(grammar_accept_text(*g, "\xC3", false), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(positions(*g), start);
    EXPECT_EQ(g->partial_utf8.value, 0x03u);
    EXPECT_EQ(g->partial_utf8.n_remain, 1);
    // Only continuation bytes continue it; "\xA9z" completes U+00E9 and matches the "z" too.
    EXPECT_EQ(admitted(*g, texts), (std::vector<vemba_token>{ T_A9, T_A9Z }));
    ASSERT_EQ(grammar_accept_text(*g, "\xA9z", false), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(positions(*g), (std::vector<position>{ {} }));
    EXPECT_EQ(g->partial_utf8.n_remain, 0);
}

TEST(GrammarTokens, InvalidTextIsRejectedEvenByACompleteParse) {
    const grammar_token_texts texts = sample_texts();
    grammar_ptr g = make_grammar({ { chr_not('a'), alt(), end() } });
    // T_STRAY begins with a continuation byte and T_NUL with a 0 byte: neither is admitted.
    const std::vector<vemba_token> ok = admitted(*g, texts);
    EXPECT_EQ(ok, (std::vector<vemba_token>{ T_B, T_C, T_C3, T_E_ACUTE, T_EOS }));
}

TEST(GrammarTokens, ADeadEndIsReportedAndATokenTheGrammarRefusesChangesNothing) {
    const grammar_token_texts texts = sample_texts();
    // root ::= "q": no token of the vocabulary can continue it.
    grammar_ptr g = make_grammar({ { chr('q'), end() } });
    log_capture log;
    vemba_grammar_status status = VEMBA_GRAMMAR_OK;
    EXPECT_TRUE(admitted(*g, texts, &status).empty());
    EXPECT_EQ(status, VEMBA_GRAMMAR_DEAD_END);
    EXPECT_NE(log.text().find("vemba_sample_grammar: no candidate can continue the grammar"), std::string::npos);

    const std::vector<position> before = positions(*g);
    EXPECT_EQ(grammar_accept_text(*g, "a", false), VEMBA_GRAMMAR_REJECTED);
    EXPECT_EQ(grammar_accept_text(*g, "qq", false), VEMBA_GRAMMAR_REJECTED);  // the first q alone would do
    EXPECT_EQ(grammar_accept_text(*g, "", true), VEMBA_GRAMMAR_REJECTED);     // may not end yet
    EXPECT_EQ(positions(*g), before);
    EXPECT_EQ(g->partial_utf8.n_remain, 0);
    EXPECT_NE(log.text().find("vemba_grammar_accept_token: the token's text does not continue the grammar"),
              std::string::npos);
    EXPECT_NE(log.text().find("vemba_grammar_accept_token: end of generation where the grammar expects more text"),
              std::string::npos);
    EXPECT_EQ(grammar_accept_text(*g, "q", false), VEMBA_GRAMMAR_OK);
}

TEST(GrammarTokens, AnEmptyPieceLeavesTheGrammar) {
    grammar_ptr g = make_grammar({ { chr('a'), end() } });
    EXPECT_EQ(grammar_accept_text(*g, "", false), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(positions(*g), (std::vector<position>{ { { 0, 0 } } }));
}

TEST(GrammarTokens, FilteringLeavesEarlierMinusInfinityAndTheOrder) {
    const grammar_token_texts texts = sample_texts();
    grammar_ptr g = make_grammar({ { chr('a'), upper('c'), end() } });
    std::vector<vemba_token_data> data = { { T_C, 0.5f, 0.1f }, { T_A, -INFINITY, 0.2f }, { T_EOS, 2.0f, 0.3f } };
    vemba_token_data_array array = { data.data(), data.size(), false };
    EXPECT_EQ(grammar_filter_candidates(*g, &array, texts), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(data[0].id, T_C);
    EXPECT_EQ(data[0].logit, 0.5f);
    EXPECT_EQ(data[0].p, 0.1f);
    EXPECT_EQ(data[1].logit, -INFINITY);
    EXPECT_EQ(data[2].logit, -INFINITY);
    EXPECT_FALSE(array.sorted);
}

} // namespace
