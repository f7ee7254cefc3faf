// The sampling context over a factory model with a real vocabulary: the print helpers, creation
// and its refusals, the chain (order and every parameter, against the primitives applied by hand
// with a generator of the same seed), greedy, mirostat, the penalties with the newline exemption,
// bias and guidance, the grammar with its one resampling pass and its dead end, and the window.
#include "log.h"
#include "sampling.h"

#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba/context_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// unique_ptr skips its deleter for a null pointer, so a refused creation can be held here too.
// Holding the context this way also frees it when an ASSERT leaves a test early.
struct sampling_deleter {
    void operator()(vemba_sampling_context * s) const { vemba_sampling_free(s); }
};
using sampling_ptr = std::unique_ptr<vemba_sampling_context, sampling_deleter>;

// The text is compared whole, so this pins the tabs, the three decimals and the missing newline
// after the last line. The first block also pins the defaults themselves: changing one, such as
// top_k = 40, fails here before any sampling runs.
TEST(SamplingPrint, TheSettingsLines) {
    const vemba_sampling_params defaults;
    EXPECT_EQ(vemba_sampling_print(defaults),
              "\trepeat_last_n = 64, repeat_penalty = 1.000, frequency_penalty = 0.000, presence_penalty = 0.000\n"
              "\ttop_k = 40, tfs_z = 1.000, top_p = 0.950, min_p = 0.050, typical_p = 1.000, temp = 0.800\n"
              "\tmirostat = 0, mirostat_lr = 0.100, mirostat_ent = 5.000");

    // Each field printed gets a value that differs from its default, so a line that ignored the
    // record and printed a default would show up.
    vemba_sampling_params p;
    p.repeat_last_n = -1;
    p.repeat_penalty = 1.1f;
    p.frequency_penalty = 0.25f;
    p.presence_penalty = -0.5f;
    p.top_k = 0;
    p.tfs_z = 0.9f;
    p.top_p = 1.0f;
    p.min_p = 0.0f;
    p.typical_p = 0.3f;
    p.temp = -1.0f;
    p.mirostat = 2;
    p.mirostat_eta = 0.25f;  // the learning rate, labelled mirostat_lr
    p.mirostat_tau = 3.0f;   // the target, labelled mirostat_ent
    EXPECT_EQ(vemba_sampling_print(p),
              "\trepeat_last_n = -1, repeat_penalty = 1.100, frequency_penalty = 0.250, presence_penalty = -0.500\n"
              "\ttop_k = 0, tfs_z = 0.900, top_p = 1.000, min_p = 0.000, typical_p = 0.300, temp = -1.000\n"
              "\tmirostat = 2, mirostat_lr = 0.250, mirostat_ent = 3.000");
}

// CFG and Penalties lead whatever the chain holds. Each name is followed by a space, the last one
// included, so the expected strings end in a blank.
TEST(SamplingPrint, TheOrder) {
    vemba_sampling_params p;
    EXPECT_EQ(vemba_sampling_order_print(p),
              "CFG -> Penalties -> top_k -> tfs_z -> typical_p -> top_p -> min_p -> temperature ");
    // The line follows the vector and not a fixed order: the letters t, k, m print as temperature,
    // top_k, min_p, although the default chain runs top_k, min_p, temperature.
    p.samplers = sampler_types_from_chars("tkm");
    p.samplers.push_back((vemba_sampler_type) 'x');  // not a sampler: left out
    EXPECT_EQ(vemba_sampling_order_print(p), "CFG -> Penalties -> temperature -> top_k -> min_p ");
    p.samplers.clear();
    EXPECT_EQ(vemba_sampling_order_print(p), "CFG -> Penalties ");
    // With mirostat on, the chain is left out of the line: "kt" is set below, yet neither top_k
    // nor temperature is printed.
    p.mirostat = 2;
    p.samplers = sampler_types_from_chars("kt");
    EXPECT_EQ(vemba_sampling_order_print(p), "CFG -> Penalties -> mirostat ");
}

// Runs f and returns what it wrote to standard error.
template <typename F> std::string stderr_of(F && f) {
    // GoogleTest allows one capture of a stream at a time, so f must not call this helper itself.
    // An exception leaving f would skip the line that ends the capture, which is why the throwing
    // case further down does not go through here.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(SamplingInit, RefusalsAndTheGrammar) {
    // One table serves both outcomes. The message doubles as the switch: empty means a context
    // must come back, anything else means a null result and that text on standard error.
    struct row {
        const char * name;
        std::string  grammar;
        const char * message;  // empty: a context is made
    };
    const row rows[] = {
        { "no grammar", "", "" },
        { "a grammar", "root ::= [a-z]+", "" },
        { "syntax error", "root ::= [a-z", "vemba_sampling_init: failed to parse grammar\n" },
        { "only blanks and comments", "  # nothing\n", "vemba_sampling_init: failed to parse grammar\n" },
        { "no root", "start ::= \"a\"", "vemba_sampling_init: grammar does not contain a 'root' symbol\n" },
    };
    for (const row & r : rows) {
        vemba_sampling_params p;
        p.grammar = r.grammar;
        // Declared outside the lambda so that the context outlives the capture and can be
        // inspected afterwards.
        sampling_ptr s;
        const std::string err = stderr_of([&] { s.reset(vemba_sampling_init(p, nullptr)); });
        if (*r.message == '\0') {
            ASSERT_NE(s, nullptr) << r.name << ": " << err;
            // The grammar pointer is null exactly when the grammar text was empty, so the pointer
            // alone tells whether a grammar is in force.
            EXPECT_EQ(s->grammar == nullptr, r.grammar.empty()) << r.name;
            // A new window is full from the start: it holds n_prev zeros, 64 by default, and not
            // an empty list. The penalty test below has to count those zeros for the same reason.
            EXPECT_EQ(s->prev, std::vector<vemba_token>(64, 0));
            EXPECT_EQ(s->mirostat_mu, 0.0f);
            EXPECT_EQ(s->n_valid, 0u);
        } else {
            EXPECT_EQ(s, nullptr) << r.name;
            // A substring search, because the grammar parser may write lines of its own before the
            // message looked for.
            EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
        }
    }

    // Expanding this root would lead back to root without consuming a character. It is reported by
    // an exception and not by the null result of the rows above, so a caller that takes user
    // grammars has to handle both.
    vemba_sampling_params left_recursive;
    left_recursive.grammar = "root ::= root \"a\" | \"b\"";
    EXPECT_THROW(vemba_sampling_init(left_recursive, nullptr), std::runtime_error);

    // A window of no tokens has no last token to give, so creation returns null. The model is null
    // here as well, which shows that the refusal needs no vocabulary.
    vemba_sampling_params no_window;
    no_window.n_prev = 0;
    EXPECT_EQ(vemba_sampling_init(no_window, nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Over a factory model

struct Sampling : testing::Test {
    // Members are destroyed in reverse order, so ctx is released before the model it was made
    // from. Keep the model declared first.
    vk_test::model_handle model;
    vk_test::context_ptr  ctx;
    int32_t               n_vocab = 0;
    std::vector<float>    row;  // the logits of the prompt's last token, as decoded
    vk_test::temp_dir     dir;

    // Each test starts from the same five-token prompt decoded once. An ASSERT that fails here
    // makes GoogleTest skip the test body, so the tests may use model, ctx and row without
    // checking them.
    void SetUp() override {
        vk_test::tiny_model_spec spec;
        spec.vocab = vk_test::tiny_vocab::spm;
        model = vk_test::load_tiny_model(spec);
        ASSERT_NE(model, nullptr);
        ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
        ASSERT_NE(ctx, nullptr);
        n_vocab = vemba_n_vocab(model.get());
        std::vector<vemba_token> prompt = { 1, 40, 41, 42, 43 };
        ASSERT_EQ(vemba_decode(ctx.get(), vemba_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0)), 0);
        const float * logits = vemba_get_logits_ith(ctx.get(), -1);
        // A copy, not a pointer: bias and guidance write into the context's own row, and the tests
        // need the values from before that to compare against.
        row.assign(logits, logits + n_vocab);
        // The common log goes to a file of the test's own (through a stream first, so that
        // enabling it never opens the default file).
        log_set_target_impl(stderr);
        log_enable_impl();
        log_set_target_impl(log_path());
    }

    // The target moves back to standard error first, so the log no longer points into the
    // temporary folder when that folder, a member of the fixture, goes away after this method.
    void TearDown() override {
        log_set_target_impl(stderr);
        log_disable_impl();
    }

    std::string log_path() const { return dir.path() + "/sampling.log"; }
    std::string log_text() const {
        std::ifstream in(log_path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Index -1 asks for the last output. The pointer leads into the context's memory, so a write
    // through it changes what the next sampling call reads.
    float * live_row() { return vemba_get_logits_ith(ctx.get(), -1); }
    // Puts the decoded logits back, for a test that changed them.
    void restore_row() { std::copy(row.begin(), row.end(), live_row()); }

    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns one. A caller that goes on to use the pointer may need a check of its own.
    sampling_ptr make(const vemba_sampling_params & p) {
        sampling_ptr s(vemba_sampling_init(p, model.get()));
        EXPECT_NE(s, nullptr);
        return s;
    }

    // Compares the vocabulary's stored text, not the printed piece. That is how the tests tell the
    // plain token "a" from the byte token "<0x61>", which are two ids. The first match wins; a
    // missing text fails the test and gives -1.
    vemba_token token_of(const std::string & text) const {
        for (vemba_token t = 0; t < n_vocab; t++) {
            if (text == vemba_token_get_text(model.get(), t)) {
                return t;
            }
        }
        ADD_FAILURE() << "no token " << text;
        return -1;
    }

    std::string piece(vemba_token t) const { return vemba_token_to_piece(ctx.get(), t, true); }

    // Reads the saved row, so it stays the answer for the untouched logits even after a bias has
    // changed the live one. On a tie max_element gives the lowest id.
    vemba_token argmax() const { return (vemba_token) (std::max_element(row.begin(), row.end()) - row.begin()); }
};

// The settings' pick done by hand from the Part's rules, over the decoded row.
vemba_token by_hand(vemba_context * ctx, const vemba_sampling_params & p, const std::vector<float> & row,
                    std::mt19937 & rng, float & mu, size_t & n_valid) {
    // The list is rebuilt from the saved row for each pick, because the samplers sort it and cut
    // it short. Entry i starts as token i with its logit and a probability of 0.
    std::vector<vemba_token_data> cur;
    for (size_t i = 0; i < row.size(); i++) cur.push_back({ (vemba_token) i, row[i], 0.0f });
    vemba_token_data_array list = { cur.data(), cur.size(), false };
    vemba_token id;
    // The order of these branches is the rule under test: temperature decides before mirostat.
    // With temp 0 and mirostat 2 the pick is greedy and mu is not touched.
    if (p.temp < 0) {
        vemba_sample_softmax(ctx, &list);
        id = list.data[0].id;
    } else if (p.temp == 0) {
        id = vemba_sample_token_greedy(ctx, &list);
    } else if (p.mirostat == 1) {
        // Mirostat scales by temperature first, ignores the chain and takes no generator argument.
        // Its state between picks is mu, passed by pointer, so the caller must hand in the same
        // variable each time.
        vemba_sample_temp(ctx, &list, p.temp);
        id = vemba_sample_token_mirostat(ctx, &list, p.mirostat_tau, p.mirostat_eta, 100, &mu);
    } else if (p.mirostat == 2) {
        vemba_sample_temp(ctx, &list, p.temp);
        id = vemba_sample_token_mirostat_v2(ctx, &list, p.mirostat_tau, p.mirostat_eta, &mu);
    } else {
        // At least one candidate is asked to stay, even for a min_keep of 0, so that no sampler
        // may empty the list before the draw.
        const size_t keep = (size_t) std::max(1, p.min_keep);
        // Separate tests and no final else: a letter that matches none of them does nothing, which
        // is how an unknown sampler is skipped.
        for (const vemba_sampler_type s : p.samplers) {
            if (s == 'k') vemba_sample_top_k(ctx, &list, p.top_k, keep);
            if (s == 'f') vemba_sample_tail_free(ctx, &list, p.tfs_z, keep);
            if (s == 'y') vemba_sample_typical(ctx, &list, p.typical_p, keep);
            if (s == 'p') vemba_sample_top_p(ctx, &list, p.top_p, keep);
            if (s == 'm') vemba_sample_min_p(ctx, &list, p.min_p, keep);
            if (s == 't') {
                if (p.dynatemp_range > 0) {
                    // The range spreads around temp with both ends held at 0 or above. For temp
                    // 0.3 and range 0.5 the ends are max(0, -0.2) = 0 and 0.8.
                    vemba_sample_entropy(ctx, &list, std::max(0.0f, p.temp - p.dynatemp_range),
                                         std::max(0.0f, p.temp + p.dynatemp_range), p.dynatemp_exponent);
                } else {
                    vemba_sample_temp(ctx, &list, p.temp);
                }
            }
        }
        id = vemba_sample_token_with_rng(ctx, &list, rng);
    }
    // Greedy reports 0 live candidates. The other branches report what is left in the list, which
    // for a negative temperature is the whole vocabulary, since softmax sorts without cutting.
    n_valid = p.temp == 0 ? 0 : list.size;
    return id;
}

// Each row runs the context twelve times, then the same settings by hand twelve times, and
// compares tokens, live counts and mu. A sampler applied out of order, skipped or given the wrong
// setting makes the two series differ.
TEST_F(Sampling, TheChainAndThePickersApplyTheirSettingsInOrder) {
    struct row_settings {
        const char *                          name;
        std::function<void(vemba_sampling_params &)> edit;
    };
    const row_settings rows[] = {
        { "defaults", [](vemba_sampling_params &) {} },
        { "top-p before top-k", [](vemba_sampling_params & p) {
              // Top-p works on the full distribution here and top-k on what it leaves. The default
              // order has them the other way round and can keep a different set.
              p.samplers = sampler_types_from_chars("pkt");
              p.top_p = 0.6f;
              p.top_k = 7;
          } },
        { "min-p first, hot", [](vemba_sampling_params & p) {
              p.samplers = sampler_types_from_chars("mtk");
              p.min_p = 0.3f;
              p.temp = 1.7f;
          } },
        { "tail-free and typical", [](vemba_sampling_params & p) {
              p.samplers = sampler_types_from_chars("fyt");
              p.tfs_z = 0.8f;
              p.typical_p = 0.7f;
          } },
        { "dynamic temperature", [](vemba_sampling_params & p) {
              p.dynatemp_range = 0.5f;
              p.dynatemp_exponent = 2.0f;
              p.temp = 0.3f;  // the lower bound is cut at 0
          } },
        { "min_keep above top_k", [](vemba_sampling_params & p) {
              p.samplers = sampler_types_from_chars("kt");
              p.top_k = 3;
              p.min_keep = 9;
          } },
        { "unknown letters skipped", [](vemba_sampling_params & p) {
              // Top-k is the one sampler that remains. There is no temperature letter either, so
              // the draw uses the unscaled logits.
              p.samplers = { (vemba_sampler_type) 'x', VEMBA_SAMPLER_TYPE_TOP_K, (vemba_sampler_type) 'z' };
              p.top_k = 4;
          } },
        { "empty chain: the draw over all", [](vemba_sampling_params & p) { p.samplers.clear(); } },
        { "most probable", [](vemba_sampling_params & p) { p.temp = -1.0f; } },
        { "greedy", [](vemba_sampling_params & p) { p.temp = 0.0f; } },
        { "mirostat 1", [](vemba_sampling_params & p) {
              p.mirostat = 1;
              p.mirostat_tau = 3.0f;
              p.mirostat_eta = 0.3f;
              p.temp = 1.2f;
          } },
        { "mirostat 2", [](vemba_sampling_params & p) {
              p.mirostat = 2;
              p.mirostat_tau = 4.0f;
              p.mirostat_eta = 0.2f;
          } },
        { "mirostat 3 is off", [](vemba_sampling_params & p) { p.mirostat = 3; } },
    };
    for (const row_settings & r : rows) {
        vemba_sampling_params p;
        p.seed = 4242;
        r.edit(p);
        sampling_ptr s = make(p);
        ASSERT_NE(s, nullptr);

        // The reference run gets 0 for a mirostat value other than 1 or 2, so mirostat 3 has to
        // match the ordinary chain.
        vemba_sampling_params hand = p;
        if (hand.mirostat != 1 && hand.mirostat != 2) hand.mirostat = 0;
        // Mirostat draws with the inference context's generator: both runs start it alike.
        std::vector<vemba_token> got, want;
        std::vector<size_t> got_valid, want_valid;
        std::vector<float> got_mu, want_mu;
        vemba_set_rng_seed(ctx.get(), 777);
        // Nothing is accepted between the picks, so the window and the logits stay the same and
        // what moves is a generator or mu. Twelve picks are taken because one surplus random
        // number in the first would show only in the later ones.
        for (int i = 0; i < 12; i++) {
            got.push_back(vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1));
            got_valid.push_back(s->n_valid);
            got_mu.push_back(s->mirostat_mu);
            // The candidate buffer keeps its full length after the chain has cut the list. Code
            // that reads cur must stop at n_valid, not at its size.
            EXPECT_EQ(s->cur.size(), (size_t) n_vocab);
        }
        vemba_set_rng_seed(ctx.get(), 777);
        // The chain draws from the sampling context's generator, seeded from p.seed, so the
        // reference starts its own with that seed. The mirostat rows depend on the inference
        // context's seed of 777 instead.
        std::mt19937 rng(p.seed);
        float mu = 0.0f;
        for (int i = 0; i < 12; i++) {
            size_t n_valid = 0;
            want.push_back(by_hand(ctx.get(), hand, row, rng, mu, n_valid));
            want_valid.push_back(n_valid);
            want_mu.push_back(mu);
        }
        // Exact equality is right for the floats in mu too: both sides run the same primitives on
        // the same inputs in the same order.
        EXPECT_EQ(got_valid, want_valid) << r.name;
        EXPECT_EQ(got_mu, want_mu) << r.name;
        EXPECT_EQ(got, want) << r.name;
        // The row itself is untouched without bias and guidance.
        EXPECT_TRUE(std::equal(row.begin(), row.end(), live_row())) << r.name;
    }
}

// Both settings return the highest logit but leave different traces: temp 0 fills in no live
// count, while a negative temp leaves a sorted list with probabilities for callers that want to
// show them.
TEST_F(Sampling, GreedyAndMostProbable) {
    vemba_sampling_params p;
    p.temp = 0.0f;
    sampling_ptr greedy = make(p);
    EXPECT_EQ(vemba_sampling_sample(greedy.get(), ctx.get(), nullptr, -1), argmax());
    EXPECT_EQ(greedy->n_valid, 0u);

    p.temp = -1.0f;
    sampling_ptr most = make(p);
    EXPECT_EQ(vemba_sampling_sample(most.get(), ctx.get(), nullptr, -1), argmax());
    EXPECT_EQ(most->n_valid, (size_t) n_vocab);
    // Sorted, with probabilities.
    EXPECT_EQ(most->cur[0].id, argmax());
    float sum = 0.0f;
    for (const auto & c : most->cur) sum += c.p;
    // A tolerance is needed because the sum adds one rounded float per vocabulary entry.
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
}

float penalized(float logit, int count, const vemba_sampling_params & p) {
    if (count == 0) return logit;
    logit = logit <= 0 ? logit * p.repeat_penalty : logit / p.repeat_penalty;
    return logit - std::fmaf((float) count, p.frequency_penalty, p.presence_penalty);
}

TEST_F(Sampling, PenaltiesOverTheWindowWithTheNewlineExempt) {
    const vemba_token a = token_of("a");
    const vemba_token b = token_of("b");
    const vemba_token nl = vemba_token_nl(model.get());
    ASSERT_EQ(std::string(vemba_token_get_text(model.get(), nl)), "<0x0A>");

    vemba_sampling_params base;
    // Eight places for four accepted tokens, so four zeros remain at the front and a repeat_last_n
    // of 64 has to be cut to the window.
    base.n_prev = 8;
    base.repeat_penalty = 2.0f;
    base.frequency_penalty = 0.5f;
    base.presence_penalty = 0.25f;

    // The counts say how often a, b and the newline should weigh in the penalty. For the last 2 of
    // b a nl a the span is nl a: a counts once, b not at all, and the newline is exempt, hence 1,
    // 0, 0.
    struct row_case {
        const char * name;
        int32_t      repeat_last_n;
        bool         penalize_nl;
        bool         prompt_tokens;
        int          count_a, count_b, count_nl;
    };
    // Window, oldest first: b a nl a (after four zeros).
    const row_case cases[] = {
        { "last 64 (the whole window)", 64, false, false, 2, 1, 0 },
        { "last 2", 2, false, false, 1, 0, 0 },
        { "last 3 holds the newline, exempt", 3, false, false, 2, 0, 0 },
        { "newline penalised when asked", 3, true, false, 2, 0, 1 },
        { "-1 means the window", -1, true, false, 2, 1, 1 },
        { "0 is off", 0, true, false, 0, 0, 0 },
        { "the prompt tokens instead", 64, false, true, 0, 3, 0 },
    };
    for (const row_case & c : cases) {
        vemba_sampling_params p = base;
        p.repeat_last_n = c.repeat_last_n;
        p.penalize_nl = c.penalize_nl;
        p.use_penalty_prompt_tokens = c.prompt_tokens;
        // Set in every row, but expected to count in the last one alone, where the flag is on.
        // There b counts 3 times and a not at all, so these tokens replace the window and do not
        // add to it.
        p.penalty_prompt_tokens = { b, b, b };
        sampling_ptr s = make(p);
        for (vemba_token t : { b, a, nl, a }) vemba_sampling_accept(s.get(), ctx.get(), t, false);
        EXPECT_EQ(vemba_sampling_last(s.get()), a);

        // Prepare stops before the pickers, so the list is still in token order. Indexing it by
        // token id below is valid for that reason; after a sampler has sorted it, it would not be.
        const vemba_token_data_array list = vemba_sampling_prepare(s.get(), ctx.get(), nullptr, -1, false, nullptr);
        ASSERT_EQ(list.size, (size_t) n_vocab);
        EXPECT_FALSE(list.sorted);
        EXPECT_FLOAT_EQ(list.data[a].logit, penalized(row[a], c.count_a, p)) << c.name;
        EXPECT_FLOAT_EQ(list.data[b].logit, penalized(row[b], c.count_b, p)) << c.name;
        EXPECT_FLOAT_EQ(list.data[nl].logit, penalized(row[nl], c.count_nl, p)) << c.name;
        // Token 0 fills the start of the window.
        const int zeros = c.prompt_tokens || c.repeat_last_n == 0 ? 0 : std::max(0, std::min(c.repeat_last_n < 0 ? 8 : c.repeat_last_n, 8) - 4);
        // Of the eight places the last four hold real tokens. A span of -1 or 64 covers all eight
        // and so counts 8 - 4 = 4 zeros; a span of 2 or 3 ends before reaching them and counts
        // none.
        EXPECT_FLOAT_EQ(list.data[0].logit, penalized(row[0], zeros, p)) << c.name;
    }
}

TEST_F(Sampling, BiasThenGuidanceChangeTheRowInPlace) {
    vk_test::context_ptr guide = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(guide, nullptr);
    // The guide runs the same model on another prompt, so both rows have the vocabulary's length
    // but different values. With equal rows guidance would have nothing to move.
    std::vector<vemba_token> negative = { 1, 7 };
    ASSERT_EQ(vemba_decode(guide.get(), vemba_batch_get_one(negative.data(), 2, 0, 0)), 0);
    const float * g = vemba_get_logits_ith(guide.get(), -1);
    const std::vector<float> guidance_row(g, g + n_vocab);

    vemba_sampling_params p;
    p.cfg_scale = 1.5f;
    p.logit_bias = { { 3, 2.0f }, { 5, -INFINITY } };
    sampling_ptr s = make(p);

    std::vector<float> original;
    const vemba_token_data_array list = vemba_sampling_prepare(s.get(), ctx.get(), guide.get(), -1, true, &original);
    EXPECT_EQ(original, row);  // saved before anything changed

    // Subtracting the maximum before exp keeps the sum finite for large logits. A banned entry
    // adds exp(-infinity) = 0 to the sum and stays -infinity in the result.
    const auto log_softmax = [](std::vector<float> v) {
        const float mx = *std::max_element(v.begin(), v.end());
        double sum = 0;
        for (float x : v) sum += std::exp((double) x - mx);
        for (float & x : v) x = (float) ((double) x - mx - std::log(sum));
        return v;
    };
    std::vector<float> biased = row;
    biased[3] += 2.0f;
    biased[5] = -INFINITY;
    const std::vector<float> lm = log_softmax(biased), lg = log_softmax(guidance_row);
    for (vemba_token t : { 0, 3, 9, 100 }) {
        // At scale 1 this is the model's own value; at 1.5 it moves half the distance further away
        // from the guide. With lm = -2 and lg = -3 it gives 1.5 * 1 - 3 = -1.5. The bias on token
        // 3 also shifts the normaliser, so tokens without a bias check the order of the two steps.
        const float want = 1.5f * (lm[t] - lg[t]) + lg[t];
        EXPECT_NEAR(live_row()[t], want, 1e-4f) << t;
        EXPECT_NEAR(list.data[t].logit, want, 1e-4f) << t;
    }
    // A ban survives guidance: -infinity scaled and shifted by finite values remains -infinity.
    EXPECT_EQ(list.data[5].logit, -INFINITY);
}

TEST_F(Sampling, BiasOutsideTheVocabularyIsRefused) {
    // Valid ids run from 0 to n_vocab - 1, so these are the nearest one below, the nearest one
    // above and one far outside. The good entry for token 2 beside them shows that a single bad id
    // refuses the whole record.
    for (const vemba_token bad : { -1, n_vocab, n_vocab + 1000 }) {
        vemba_sampling_params p;
        p.logit_bias = { { 2, 1.0f }, { bad, 1.0f } };
        vemba_sampling_context * s = nullptr;
        const std::string err = stderr_of([&] { s = vemba_sampling_init(p, model.get()); });
        EXPECT_EQ(s, nullptr) << bad;
        EXPECT_NE(err.find("vemba_sampling_init: logit bias for token " + std::to_string(bad)), std::string::npos) << err;
    }
    // Without a vocabulary to check against, a too-large id passes creation but never touches
    // memory outside the row.
    vemba_sampling_params p;
    p.logit_bias = { { n_vocab + 5, 100.0f } };
    sampling_ptr s(vemba_sampling_init(p, nullptr));
    ASSERT_NE(s, nullptr);
    vemba_sampling_prepare(s.get(), ctx.get(), nullptr, -1, false, nullptr);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), live_row()));
}

// The generator state whose next two outputs are all ones, so the next draw reads u = 1 and lands
// on the last live candidate. Null when this standard library's engine text is not the one
// expected.
bool set_next_outputs_all_ones(std::mt19937 & rng) {
    // Runs the generator's output scrambling backwards, to find the state word that yields a
    // wanted output. The first two steps undo themselves. The loops recover the rest piece by
    // piece: 7 more low bits a round for the left shift, 11 more high bits for the right shift,
    // until 32 are known.
    const auto untemper = [](uint32_t y) {
        y ^= y >> 18;
        y ^= (y << 15) & 0xefc60000u;
        uint32_t r = y;
        for (int i = 0; i < 5; i++) r = y ^ ((r << 7) & 0x9d2c5680u);
        y = r;
        r = y;
        for (int i = 0; i < 3; i++) r = y ^ (r >> 11);
        return r;
    };
    // The standard gives no access to the engine's words except through its text form, so the
    // state is written out, edited and read back.
    std::ostringstream out;
    out << rng;
    std::vector<std::string> words;
    std::istringstream in(out.str());
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() != 625) {
        return false;  // 624 state words and the position
    }
    words[622] = std::to_string(untemper(0xFFFFFFFFu));
    words[623] = std::to_string(untemper(0xFFFFFFFFu));
    // Position 622 makes the next two outputs come from words 622 and 623. Two are needed because
    // a double takes 53 random bits and one output has 32. At 624 the engine would first rebuild
    // its whole state and lose the edit.
    words[624] = "622";
    std::string text;
    for (const std::string & w : words) text += w + " ";
    std::istringstream back(text);
    back >> rng;
    // The check runs on a copy, since calling the engine moves it on and would use up the two
    // prepared outputs.
    std::mt19937 probe = rng;
    return probe() == 0xFFFFFFFFu && probe() == 0xFFFFFFFFu;
}

TEST_F(Sampling, ARejectedFirstDrawIsDrawnAgainFromTheRestoredRow) {
    const vemba_token a = token_of("a");
    const vemba_token a_byte = token_of("<0x61>");
    const vemba_token z = token_of("z");

    vemba_sampling_params p;
    p.grammar = "root ::= \"a\"";
    p.samplers = sampler_types_from_chars("kt");  // keeps rejected candidates in the list
    p.temp = 1.0f;
    // The grammar's text can be spelled by the byte token as well, so that one is banned. The 0.75
    // on z is a marker: a second application would leave z at row + 1.5.
    p.logit_bias = { { a_byte, -INFINITY }, { z, 0.75f } };  // "a" the only live candidate
    sampling_ptr s = make(p);
    // Without control over the generator the first draw cannot be forced onto a rejected token, so
    // the test is skipped and not failed.
    if (!set_next_outputs_all_ones(s->rng)) {
        GTEST_SKIP() << "the generator's state text has another layout here";
    }

    const vemba_token got = vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1);
    // The first draw fell on a candidate of probability 0, which the grammar rejects; the second
    // pass drew again from the saved row and found the admitted token.
    EXPECT_EQ(got, a);
    const std::string log = log_text();
    EXPECT_NE(log.find("] Resampling because token "), std::string::npos) << log;
    EXPECT_NE(log.find("' does not meet grammar rules\n"), std::string::npos) << log;
    // The admitted token must not be named as rejected, which ties the log line to the first draw
    // and not to the result.
    EXPECT_EQ(log.find("token " + std::to_string(a) + ":"), std::string::npos) << log;
    // Bias applied once, not once per pass.
    EXPECT_EQ(live_row()[z], row[z] + 0.75f);
    EXPECT_EQ(live_row()[a], row[a]);
    // This is the default top_k of 40: the final pass went through the chain again, and its
    // candidates, rejected ones included, are still counted.
    EXPECT_EQ(s->n_valid, 40u);
}

// Greedy first takes the best token, which the grammar rejects. The second pass has the grammar
// applied, and the tokens that would fit are banned by bias, so nothing is left to pick and the
// call must stop there and not try again.
TEST_F(Sampling, OneResampleThenNoTokenWhenEveryAdmittedTokenIsForbidden) {
    const vemba_token a = token_of("a");
    const vemba_token a_byte = token_of("<0x61>");
    const vemba_token z = token_of("z");
    vemba_sampling_params p;
    p.grammar = "root ::= \"a\"";
    p.temp = 0.0f;
    p.logit_bias = { { a, -INFINITY }, { a_byte, -INFINITY }, { z, 0.5f } };
    sampling_ptr s = make(p);
    vemba_token got = 0;
    const std::string err = stderr_of([&] { got = vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1); });
    EXPECT_EQ(got, VEMBA_SAMPLING_NO_TOKEN);
    EXPECT_NE(err.find("vemba_sampling_sample: the grammar admits none of the candidates"), std::string::npos) << err;
    const std::string log = log_text();
    // Exactly one resampling pass.
    const size_t first = log.find("Resampling because token ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Resampling because token ", first + 1), std::string::npos) << log;
    EXPECT_EQ(live_row()[z], row[z] + 0.5f);
}

TEST_F(Sampling, ADeadEndGivesNoToken) {
    // No token of this vocabulary starts a two-byte character, and the grammar may not end yet.
    vemba_sampling_params p;
    // The doubled backslash passes the escape on to the grammar parser. The range takes two bytes
    // per character in UTF-8, so its first byte would already have to come from some token.
    p.grammar = "root ::= [\\u00e0-\\u00ff]";
    for (const float temp : { 0.0f, 0.8f }) {
        // The loops cover greedy, the chain and mirostat 2. With temp 0 the mirostat setting has
        // no effect, so that combination is greedy once more.
        for (const int mirostat : { 0, 2 }) {
            p.temp = temp;
            p.mirostat = mirostat;
            sampling_ptr s = make(p);
            // A new context has mu at 0, so a value of 7 is planted to make a reset or an update
            // on the failing path visible.
            s->mirostat_mu = 7.0f;
            vemba_token got = 0;
            const std::string err = stderr_of([&] { got = vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1); });
            EXPECT_EQ(got, VEMBA_SAMPLING_NO_TOKEN);
            EXPECT_NE(err.find("vemba_sampling_sample: the grammar admits none of the candidates; no token is sampled\n"),
                      std::string::npos) << err;
            EXPECT_EQ(s->n_valid, 0u);
            EXPECT_EQ(s->mirostat_mu, 7.0f);
            EXPECT_EQ(s->fault, vemba_sampling_fault::grammar_dead_end);
            // Accepting it is refused; the window is unchanged.
            bool taken = true;
            const std::string accept_err = stderr_of([&] { taken = vemba_sampling_accept(s.get(), ctx.get(), got, true); });
            EXPECT_FALSE(taken);
            EXPECT_NE(accept_err.find("vemba_sampling_accept"), std::string::npos);
            EXPECT_EQ(s->prev, std::vector<vemba_token>(64, 0));
        }
    }
}

TEST_F(Sampling, AGrammarTooAmbiguousToFollowGivesNoTokenAndSaysSo) {
    // After the "a" every choice of forty binary alternatives is its own parse position, more
    // than the grammar engine follows: it admits the text, but cannot follow it.
    std::string grammar = "root ::= \"a\" r1\n";
    // Each rule starts with the next one and differs in its last letter, so one position becomes
    // two at every level: 2 to the power 40 by r41. The numbers only rise, so no rule leads back
    // to itself and the grammar is not refused as left recursive.
    for (int i = 1; i <= 40; i++) {
        grammar += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"b\" | r" + std::to_string(i + 1) +
                   " \"c\"\n";
    }
    grammar += "r41 ::= \"d\"\n";
    vemba_sampling_params p;
    p.grammar = grammar;
    p.temp = 0.0f;
    sampling_ptr s = make(p);
    vemba_token got = 0;
    const std::string err = stderr_of([&] {
        vemba_log_set(vk_test::quiet_log, nullptr);
        got = vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1);
        vemba_log_set(nullptr, nullptr);
    });
    EXPECT_EQ(got, VEMBA_SAMPLING_NO_TOKEN);
    // The returned value is the same as for a dead end. The fault field is what lets a caller tell
    // the two apart.
    EXPECT_EQ(s->fault, vemba_sampling_fault::grammar_too_ambiguous);
    EXPECT_NE(err.find("vemba_sampling_sample: the grammar is too ambiguous to follow; no token is sampled\n"),
              std::string::npos) << err;
}

TEST_F(Sampling, TheGrammarLeadsToItsTextAndThenToTheEnd) {
    vemba_sampling_params p;
    p.grammar = "root ::= \"ab\" [0-9]";
    p.temp = 0.0f;
    sampling_ptr s = make(p);
    std::string text;
    vemba_token t = 0;
    // The fixture's prompt took positions 0 to 4, so the first generated token is decoded at 5.
    vemba_token pos = 5;
    for (int i = 0; i < 8; i++) {
        t = vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1);
        ASSERT_NE(t, VEMBA_SAMPLING_NO_TOKEN);
        // The order matters: accepting moves the grammar on, the end check comes before the text
        // is extended, and decoding replaces the row that the next round samples from. Without the
        // accept the grammar would keep asking for the same text.
        vemba_sampling_accept(s.get(), ctx.get(), t, true);
        if (vemba_token_is_eog(model.get(), t)) break;
        text += piece(t);
        ASSERT_EQ(vemba_decode(ctx.get(), vemba_batch_get_one(&t, 1, pos++, 0)), 0);
    }
    // After the digit the grammar is complete, so nothing but an end token is admitted, and the
    // loop ends well before its eight rounds.
    EXPECT_EQ(t, vemba_token_eos(model.get()));
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text.substr(0, 2), "ab");
    EXPECT_TRUE(text[2] >= '0' && text[2] <= '9') << text;
}

TEST_F(Sampling, PromptTokensMoveOnlyTheWindowAndResetKeepsMirostat) {
    vemba_sampling_params p;
    p.n_prev = 4;
    p.grammar = "root ::= \"b\"";
    p.temp = 0.0f;
    sampling_ptr s = make(p);
    const vemba_token a = token_of("a");
    const vemba_token b = token_of("b");
    // "a" does not fit the grammar, but as a prompt token it only enters the window.
    vemba_sampling_accept(s.get(), ctx.get(), a, false);
    vemba_sampling_accept(s.get(), ctx.get(), b, false);
    EXPECT_EQ(s->prev, (std::vector<vemba_token>{ 0, 0, a, b }));
    EXPECT_EQ(vemba_sampling_prev_str(s.get(), ctx.get(), 2), "ab");
    // A request longer than the window is cut to its four tokens, and the two zeros at the front
    // are printed like any other token. Zero and negative counts give an empty string.
    EXPECT_EQ(vemba_sampling_prev_str(s.get(), ctx.get(), 100), piece(0) + piece(0) + "ab");
    EXPECT_EQ(vemba_sampling_prev_str(s.get(), ctx.get(), 0), "");
    EXPECT_EQ(vemba_sampling_prev_str(s.get(), ctx.get(), -3), "");
    // Through the grammar "a" is refused, and nothing moves.
    vemba_log_set(vk_test::quiet_log, nullptr);
    EXPECT_FALSE(vemba_sampling_accept(s.get(), ctx.get(), a, true));
    vemba_log_set(nullptr, nullptr);
    EXPECT_EQ(s->fault, vemba_sampling_fault::grammar_refused);
    EXPECT_EQ(s->prev, (std::vector<vemba_token>{ 0, 0, a, b }));
    // The grammar has not moved: "b" is still what it wants.
    const vemba_token first = vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1);
    EXPECT_EQ(piece(first), "b");
    EXPECT_EQ(s->fault, vemba_sampling_fault::none);
    EXPECT_TRUE(vemba_sampling_accept(s.get(), ctx.get(), first, true));

    // A copy carries the grammar's position and the window.
    sampling_ptr other = make(p);
    vemba_sampling_cp(s.get(), other.get());
    EXPECT_EQ(other->prev, s->prev);
    // "b" has been accepted in the source, so the copy stands at the end of the grammar and offers
    // the end token. A copy that began afresh would give "b" again.
    EXPECT_EQ(vemba_sampling_sample(other.get(), ctx.get(), nullptr, -1), vemba_token_eos(model.get()));

    s->mirostat_mu = 3.5f;
    // Reset clears the window, the candidates and the grammar's position but must leave mu and the
    // generator alone, so the state is saved here for comparison.
    std::mt19937 before = s->rng;
    vemba_sampling_reset(s.get());
    EXPECT_EQ(s->prev, std::vector<vemba_token>(4, 0));
    EXPECT_TRUE(s->cur.empty());
    EXPECT_EQ(s->n_valid, 0u);
    EXPECT_EQ(s->mirostat_mu, 3.5f);
    EXPECT_TRUE(s->rng == before);
    // The grammar is back at its start.
    EXPECT_EQ(piece(vemba_sampling_sample(s.get(), ctx.get(), nullptr, -1)), "b");
}

TEST_F(Sampling, TheSeed) {
    vemba_sampling_params p;
    p.seed = 99;
    sampling_ptr one = make(p), two = make(p);
    EXPECT_TRUE(one->rng == two->rng);
    // The seed goes to the engine as it is, which is what lets the chain test rebuild the same
    // series with a generator of its own.
    EXPECT_TRUE(one->rng == std::mt19937(99));
    vemba_sampling_set_rng_seed(two.get(), 100);
    EXPECT_TRUE(two->rng == std::mt19937(100));
    p.seed = 0xFFFFFFFFu;  // from the random device: two contexts differ (with overwhelming odds)
    sampling_ptr three = make(p), four = make(p);
    EXPECT_FALSE(three->rng == four->rng);
}

TEST_F(Sampling, NoRowNoToken) {
    vemba_sampling_params p;
    sampling_ptr s = make(p);
    // Output 3 of a one-output decode does not exist.
    vemba_token got = 0;
    vk_test::context_ptr & c = ctx;
    const std::string err = stderr_of([&] {
        vemba_log_set(vk_test::quiet_log, nullptr);
        got = vemba_sampling_sample(s.get(), c.get(), nullptr, 3);
        vemba_log_set(nullptr, nullptr);
    });
    // The variable started at 0, a valid token id, so this value can only come from the call. The
    // fault names the missing row as the cause, apart from the grammar faults.
    EXPECT_EQ(got, VEMBA_SAMPLING_NO_TOKEN);
    EXPECT_EQ(s->fault, vemba_sampling_fault::no_logits);
    EXPECT_NE(err.find("no logits row"), std::string::npos) << err;
}

} // namespace
