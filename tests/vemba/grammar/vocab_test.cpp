// The per-token grammar functions on an inference context over a factory vocabulary: the pieces
// come from the vocabulary as it renders them (word markers as spaces, byte tokens as their
// bytes, control tokens as nothing), a character may be split over two tokens, end of generation
// passes only where the grammar may end, and a token the grammar refuses changes nothing.
#include "context/context.h"
#include "grammar_fixtures.h"
#include "vemba/context_fixture.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vk_test;

// A vocabulary-only factory model and a context over it, with the end-of-generation token.
struct grammar_vocab : vocab_context {
    // Is -1 when the model did not load; ok() turns that down before a test uses it.
    vemba_token eog;

    // The base class is built before eog, so model is already set here, or null if loading failed.
    grammar_vocab(tiny_vocab kind, uint32_t n_vocab)
        : vocab_context(kind, n_vocab), eog(model ? vemba_token_eos(model.get()) : -1) {}

    // Each test asserts this first, since the helpers hand ctx and model on unchecked. The order
    // counts: model is tested before vemba_token_is_eog gets it.
    bool ok() const { return model && ctx && eog >= 0 && vemba_token_is_eog(model.get(), eog); }

    // The first token whose piece is text.
    vemba_token id_of(const std::string & text) const {
        // The index into pieces is the token id, so where two tokens render alike the lower id
        // wins.
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i] == text) {
                return (vemba_token) i;
            }
        }
        // This failure does not stop the test, so the caller goes on with -1 as its token.
        ADD_FAILURE() << "no token renders as \"" << text << "\"";
        return -1;
    }

    // Filters the whole vocabulary with flat logits; the tokens that keep theirs.
    std::set<vemba_token> admitted(const vemba_grammar & g, vemba_grammar_status * status = nullptr) {
        // Each call builds a fresh list, so no logit set to -INFINITY by an earlier call is left
        // in it.
        std::vector<vemba_token_data> data;
        for (size_t i = 0; i < pieces.size(); ++i) {
            data.push_back({ (vemba_token) i, 0.5f, 0.0f });
        }
        // The array points at data instead of holding a copy, so what the filter does to the
        // logits is read back from data below.
        vemba_token_data_array array = { data.data(), data.size(), false };
        const vemba_grammar_status s = vemba_sample_grammar(ctx.get(), &array, &g);
        if (status) {
            *status = s;
        }
        std::set<vemba_token> out;
        for (const vemba_token_data & d : data) {
            // 0.5 has an exact float form, so an untouched logit compares equal. The id is taken
            // from the entry, not from its index, so the order of the list does not matter.
            if (d.logit == 0.5f) {
                out.insert(d.id);
            } else {
                EXPECT_EQ(d.logit, -INFINITY);
            }
        }
        return out;
    }
};

// The language " " [a-z]+ "!", by prefixes.
bool is_prefix_of_exclaimed_word(const std::string & s) {
    // The empty string passes, as nothing has gone wrong yet. " the!" passes too, while " a!b"
    // fails: its "!" stands at index 2, and 2 + 1 is not the size 4.
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 0) {
            if (c != ' ') {
                return false;
            }
        } else if (c == '!') {
            // An index of at least 2 leaves room for the space and one letter, which rules out "
            // !".
            return i >= 2 && i + 1 == s.size();
        } else if (c < 'a' || c > 'z') {
            return false;
        }
    }
    return true;
}

// The size test comes first because back() needs a non-empty string; the shortest match, " a!",
// has three characters.
bool is_exclaimed_word(const std::string & s) {
    return s.size() >= 3 && s.back() == '!' && is_prefix_of_exclaimed_word(s);
}

// The expected set is worked out from strings alone and compared with the grammar's answer before
// each accepted token, for both vocabulary kinds.
TEST(GrammarVocabulary, FiltersEveryTokenByTheTextItRendersAs) {
    for (const tiny_vocab kind : { tiny_vocab::spm, tiny_vocab::bpe }) {
        SCOPED_TRACE(kind == tiny_vocab::spm ? "spm" : "bpe");
        grammar_vocab vc(kind, 600);
        ASSERT_TRUE(vc.ok());
        // root ::= " " word "!"    word ::= [a-z] word | [a-z]
        grammar_ptr g = make_grammar({ { chr(' '), ref(1), chr('!'), end() },
                                       { chr('a'), upper('z'), ref(1), alt(), chr('a'), upper('z'), end() } });
        // What the grammar has accepted so far; it must grow in step with g or the two sides
        // describe different states.
        std::string text;
        for (const std::string & next : { std::string(" the"), std::string("a"), std::string("!") }) {
            std::set<vemba_token> want;
            for (size_t i = 0; i < vc.pieces.size(); ++i) {
                const std::string & piece = vc.pieces[i];
                // The end token is judged by whether the text is complete, not by its piece. Empty
                // pieces are left out by hand: after " the" an empty piece would still give a
                // valid prefix and be wanted by mistake.
                if ((vemba_token) i == vc.eog ? is_exclaimed_word(text)
                                              : !piece.empty() && is_prefix_of_exclaimed_word(text + piece)) {
                    want.insert((vemba_token) i);
                }
            }
            // Keeps the comparison below from passing on two empty sets.
            EXPECT_GT(want.size(), 1u);
            EXPECT_EQ(vc.admitted(*g), want) << "after \"" << text << "\"";
            // The text here is "", " the" and then " thea", so the expected answer is false in all
            // three rounds; the true case is checked after the loop.
            EXPECT_EQ(vemba_grammar_may_end(g.get()), is_exclaimed_word(text)) << "after \"" << text << "\"";
            ASSERT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.id_of(next)), VEMBA_GRAMMAR_OK);
            text += next;
        }
        EXPECT_EQ(vc.admitted(*g), std::set<vemba_token>{ vc.eog });
        EXPECT_TRUE(vemba_grammar_may_end(g.get()));
        // Accepting the end token must succeed and still leave the parse positions as they were.
        const std::vector<position> done = positions(*g);
        EXPECT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.eog), VEMBA_GRAMMAR_OK);
        EXPECT_EQ(positions(*g), done);
    }
}

TEST(GrammarVocabulary, ACharacterSplitOverTwoByteTokens) {
    grammar_vocab vc(tiny_vocab::bpe, 600);
    ASSERT_TRUE(vc.ok());
    // root ::= [\u00E0-\u00FF] "z"
    grammar_ptr g = make_grammar({ { chr(0xE0), upper(0xFF), chr('z'), end() } });
    // U+00E0 to U+00FF are all encoded as 0xC3 and one more byte, so a single lead byte can open
    // the range.
    EXPECT_EQ(vc.admitted(*g), std::set<vemba_token>{ vc.id_of("\xC3") });

    const std::vector<position> start = positions(*g);
    ASSERT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.id_of("\xC3")), VEMBA_GRAMMAR_OK);
    // No character is complete yet, so the positions stay put and the open character is held in
    // partial_utf8: 0xC3 & 0x1F is 0x03, with one byte to come.
    EXPECT_EQ(positions(*g), start);
    EXPECT_EQ(g->partial_utf8.value, 0x03u);
    EXPECT_EQ(g->partial_utf8.n_remain, 1);
    EXPECT_FALSE(vemba_grammar_may_end(g.get()));

    // Only the continuation bytes that make U+00E0 to U+00FF.
    std::set<vemba_token> continuations;
    // The second byte adds six bits to 0x03 << 6, which is 0xC0: 0xA0 gives 0xE0 and 0xBF gives
    // 0xFF. The bytes 0x80 to 0x9F would give 0xC0 to 0xDF, below the range.
    for (int b = 0xA0; b <= 0xBF; ++b) {
        continuations.insert(vc.id_of(std::string(1, (char) b)));
    }
    EXPECT_EQ(vc.admitted(*g), continuations);
    // 0xC3 0xA9 completes U+00E9, so the partial state clears and the grammar moves on to "z".
    ASSERT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.id_of("\xA9")), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(g->partial_utf8.n_remain, 0);
    EXPECT_EQ(vc.admitted(*g), std::set<vemba_token>{ vc.id_of("z") });
    ASSERT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.id_of("z")), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(vc.admitted(*g), std::set<vemba_token>{ vc.eog });
    EXPECT_TRUE(vemba_grammar_may_end(g.get()));
    // A null grammar is a valid argument here and gives false.
    EXPECT_FALSE(vemba_grammar_may_end(nullptr));
}

// The grammar takes any text from U+0001 up, so a token refused at the start is refused for what
// its bytes are, not for a narrow rule.
TEST(GrammarVocabulary, ControlTokensAndBytesThatAreNoTextNeverPass) {
    grammar_vocab vc(tiny_vocab::spm, 600);
    ASSERT_TRUE(vc.ok());
    // root ::= [\x01-\U0010FFFF] root |    (any text, and it may end anywhere)
    grammar_ptr g = make_grammar({ { chr(0x01), upper(0x10FFFF), ref(0), alt(), end() } });
    const vemba_token bos = vemba_token_bos(vc.model.get());
    // Looks a byte token up by its stored text, such as "<0x41>" for 65, since its piece is the
    // bare byte and another token could render the same.
    const auto byte = [&](int b) {
        char name[8];
        snprintf(name, sizeof(name), "<0x%02X>", b);
        for (size_t i = 0; i < vc.pieces.size(); ++i) {
            if (std::string(vemba_token_get_text(vc.model.get(), (vemba_token) i)) == name) {
                return (vemba_token) i;
            }
        }
        ADD_FAILURE() << "no byte token " << name;
        // The cast gives both returns the same type, which the deduced return type of the lambda
        // needs.
        return (vemba_token) -1;
    };
    struct row {
        const char * name;
        vemba_token  token;
        bool         before;          // admitted before anything is accepted
        bool         after_lead;      // admitted after the lead byte 0xC3
    };
    // In UTF-8, 0xC0 could only begin an overlong form, 0xF5 a value above U+10FFFF, and 0xFF
    // occurs nowhere. Byte 0x00 falls just below the grammar's range.
    const row rows[] = {
        { "beginning of sequence", bos, false, false },
        { "end of sequence", vc.eog, true, false },   // not inside a character
        { "word", vc.id_of(" the"), true, false },
        { "byte 0x00", byte(0x00), false, false },
        { "byte A", byte(0x41), true, false },
        { "lead byte 0xC3", byte(0xC3), true, false },
        { "continuation byte 0xA9", byte(0xA9), false, true },
        { "continuation byte 0x80", byte(0x80), false, true },
        { "lead byte 0xC0", byte(0xC0), false, false },
        { "lead byte 0xF5", byte(0xF5), false, false },
        { "byte 0xFF", byte(0xFF), false, false },
    };
    // Both sets are collected before the rows are checked, because accepting the lead byte moves
    // the one grammar they share.
    const std::set<vemba_token> before = vc.admitted(*g);
    ASSERT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), byte(0xC3)), VEMBA_GRAMMAR_OK);
    const std::set<vemba_token> after_lead = vc.admitted(*g);
    for (const row & r : rows) {
        EXPECT_EQ(before.count(r.token), r.before ? 1u : 0u) << r.name;
        EXPECT_EQ(after_lead.count(r.token), r.after_lead ? 1u : 0u) << r.name;
    }
    // After 0xC3 the bytes 0x80 to 0xBF give U+00C0 to U+00FF, all within the grammar's range.
    EXPECT_EQ(after_lead.size(), 64u) << "exactly the 64 continuation bytes";
    log_capture log;
    // The empty alternative would let the grammar end at this position, so the open character
    // alone causes the refusal.
    EXPECT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.eog), VEMBA_GRAMMAR_REJECTED)
        << "the text may not end inside a character";
}

TEST(GrammarVocabulary, ADeadEndIsReportedAndRefusedTokensChangeNothing) {
    grammar_vocab vc(tiny_vocab::bpe, 600);
    ASSERT_TRUE(vc.ok());
    // root ::= "a" "b"
    grammar_ptr g = make_grammar({ { chr('a'), chr('b'), end() } });
    // From here "b" is the only way on, so "x", "a" and the end token are all refused.
    ASSERT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.id_of("a")), VEMBA_GRAMMAR_OK);

    // A list cut down to tokens the grammar refuses: nothing survives.
    log_capture log;
    std::vector<vemba_token_data> data = { { vc.id_of("x"), 2.0f, 0.0f }, { vc.eog, 1.0f, 0.0f },
                                           { vc.id_of("a"), 0.5f, 0.0f } };
    vemba_token_data_array array = { data.data(), data.size(), true };
    EXPECT_EQ(vemba_sample_grammar(vc.ctx.get(), &array, g.get()), VEMBA_GRAMMAR_DEAD_END);
    for (const vemba_token_data & d : data) {
        EXPECT_EQ(d.logit, -INFINITY);
    }
    EXPECT_NE(log.text().find("no candidate can continue the grammar"), std::string::npos);
    // Starts as a dead end, so the OK expected below must have been written by the call. The dead
    // end itself must not have moved the grammar: "b" is still admitted.
    vemba_grammar_status status = VEMBA_GRAMMAR_DEAD_END;
    EXPECT_EQ(vc.admitted(*g, &status), std::set<vemba_token>{ vc.id_of("b") });
    EXPECT_EQ(status, VEMBA_GRAMMAR_OK);

    const std::vector<position> before = positions(*g);
    const struct {
        const char * name;
        // "be" is the telling case: its first letter fits and only the second fails, so a grammar
        // advanced letter by letter in place would be left moved.
        vemba_token  token;
    } refused[] = {
        { "another letter", vc.id_of("x") },
        { "the right letter and more", vc.id_of("be") },
        { "end of generation", vc.eog },
        { "a lead byte where only b may come", vc.id_of("\xC3") },
        { "a stray continuation byte", vc.id_of("\xA9") },
        { "a byte that begins no character", vc.id_of("\xF5") },
    };
    for (const auto & r : refused) {
        EXPECT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), r.token), VEMBA_GRAMMAR_REJECTED) << r.name;
        EXPECT_EQ(positions(*g), before) << r.name;
        // A character left open by the refused 0xC3 would make the next byte count as its
        // continuation.
        EXPECT_EQ(g->partial_utf8.n_remain, 0) << r.name;
    }
    EXPECT_NE(log.text().find("vemba_grammar_accept_token: the token's text does not continue the grammar"),
              std::string::npos);
    EXPECT_EQ(vemba_grammar_accept_token(vc.ctx.get(), g.get(), vc.id_of("b")), VEMBA_GRAMMAR_OK);
    // The finished grammar has one stack with nothing in it, which differs from having no stacks.
    EXPECT_EQ(positions(*g), (std::vector<position>{ {} }));
}

TEST(GrammarVocabulary, TimeGoesToTheContextAndNoSampleIsCounted) {
    // A large vocabulary gives one filtering pass enough work to show on the clock.
    grammar_vocab vc(tiny_vocab::spm, 32000);
    ASSERT_TRUE(vc.ok());
    // root ::= [a-z ]+ "."
    grammar_ptr g = make_grammar({ { ref(1), chr('.'), end() },
                                   { chr('a'), upper('z'), chr_alt(' '), ref(1), alt(), chr('a'), upper('z'),
                                     chr_alt(' '), end() } });
    vemba_context * ctx = vc.ctx.get();
    for (int round = 0; round < 2; ++round) {  // the first round also decodes the vocabulary
        const int64_t t0 = ctx->t_sample_us;
        const int32_t n0 = ctx->n_sample;
        vc.admitted(*g);
        EXPECT_GT(ctx->t_sample_us, t0) << "round " << round;
        EXPECT_EQ(ctx->n_sample, n0);
    }
    // One accept takes about a microsecond on the clock the context counts in: many add up.
    const vemba_token word = vc.id_of(" the");
    int64_t t0 = ctx->t_sample_us;
    int32_t n0 = ctx->n_sample;
    // The second rule repeats over letters and spaces, so " the" can be accepted any number of
    // times.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(vemba_grammar_accept_token(ctx, g.get(), word), VEMBA_GRAMMAR_OK);
    }
    EXPECT_GT(ctx->t_sample_us, t0);
    EXPECT_EQ(ctx->n_sample, n0);
    // End of generation where the grammar may end returns at once and adds nothing.
    ASSERT_EQ(vemba_grammar_accept_token(ctx, g.get(), vc.id_of(".")), VEMBA_GRAMMAR_OK);
    // Read again after "." is accepted, so the time of that call does not count against the end
    // token.
    t0 = ctx->t_sample_us;
    ASSERT_EQ(vemba_grammar_accept_token(ctx, g.get(), vc.eog), VEMBA_GRAMMAR_OK);
    EXPECT_EQ(ctx->t_sample_us, t0);
}

} // namespace
