// The sampling primitives on an inference context: each adds the time it took to the context's
// sampling time (nothing on a no-op exit), and only the pickers count a sample.
#include "context/context.h"
#include "support/rng.h"
#include "vemba/context_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vk_test;

// One context serves the whole table, so its totals keep growing and each step is judged against
// values read just before it runs.
TEST(SampleContext, TimeAndSampleCountsGoToTheContext) {
    model_handle model = load_tiny_model(vocab_only_spec(tiny_vocab::spm, 32000), true);
    ASSERT_NE(model, nullptr);
    // Declared after the model, so it is destroyed before the model it was made from.
    context_ptr owner = new_quiet_context(model.get(), small_context_params());
    ASSERT_NE(owner, nullptr);
    vemba_context * ctx = owner.get();

    // A vocabulary-sized list, so that every primitive that does work takes microseconds.
    const size_t n = 32000;
    // The fixed seed repeats the same data on each run; the logits, recent tokens and guidance row
    // come from this one stream, so their order matters.
    vk_test::rng r(5);
    const std::vector<float> logits = r.uniform_vector(n, -8.0f, 8.0f);
    std::vector<vemba_token> last(64);
    for (vemba_token & t : last) {
        t = (vemba_token) (r.next_u32() % n);
    }
    // Guidance rewrites both rows in place, so it gets a copy and the logits stay intact for later
    // steps. The call takes no length: the rows must match the vocabulary size given to the model.
    std::vector<float> row(logits), guidance = r.uniform_vector(n, -8.0f, 8.0f);
    float mu = 10.0f;

    using op = std::function<void(vemba_token_data_array *)>;
    struct step {
        const char * name;
        op           run;
        bool         timed;    // false: a no-op exit that records nothing
        int32_t      samples;  // added to n_sample
    };
    // The lambdas capture by reference, so the rows, tokens and mu must outlive the table. Neutral
    // arguments, such as a cut-off of 1 for top_p or 0 for min_p, form the untimed rows.
    const step steps[] = {
        { "softmax", [&](auto * c) { vemba_sample_softmax(ctx, c); }, true, 0 },
        { "top_k", [&](auto * c) { vemba_sample_top_k(ctx, c, 40, 1); }, true, 0 },
        { "top_k over 128", [&](auto * c) { vemba_sample_top_k(ctx, c, 1000, 1); }, true, 0 },
        { "top_p", [&](auto * c) { vemba_sample_top_p(ctx, c, 0.9f, 1); }, true, 0 },
        { "top_p of 1", [&](auto * c) { vemba_sample_top_p(ctx, c, 1.0f, 1); }, false, 0 },
        { "min_p", [&](auto * c) { vemba_sample_min_p(ctx, c, 0.05f, 1); }, true, 0 },
        { "min_p of 0", [&](auto * c) { vemba_sample_min_p(ctx, c, 0.0f, 1); }, false, 0 },
        { "tail_free", [&](auto * c) { vemba_sample_tail_free(ctx, c, 0.5f, 1); }, true, 0 },
        { "tail_free of 1", [&](auto * c) { vemba_sample_tail_free(ctx, c, 1.0f, 1); }, false, 0 },
        { "typical", [&](auto * c) { vemba_sample_typical(ctx, c, 0.5f, 1); }, true, 0 },
        { "typical of 1", [&](auto * c) { vemba_sample_typical(ctx, c, 1.0f, 1); }, false, 0 },
        { "entropy", [&](auto * c) { vemba_sample_entropy(ctx, c, 0.5f, 1.5f, 1.0f); }, true, 0 },
        { "temp", [&](auto * c) { vemba_sample_temp(ctx, c, 0.8f); }, true, 0 },
        { "penalties",
          [&](auto * c) { vemba_sample_repetition_penalties(ctx, c, last.data(), last.size(), 1.1f, 0.1f, 0.1f); },
          true, 0 },
        { "penalties that change nothing",
          [&](auto * c) { vemba_sample_repetition_penalties(ctx, c, last.data(), last.size(), 1.0f, 0.0f, 0.0f); },
          false, 0 },
        { "guidance", [&](auto *) { vemba_sample_apply_guidance(ctx, row.data(), guidance.data(), 1.5f); }, true, 0 },
        { "mirostat", [&](auto * c) { vemba_sample_token_mirostat(ctx, c, 5.0f, 0.1f, 100, &mu); }, true, 1 },
        { "mirostat v2", [&](auto * c) { vemba_sample_token_mirostat_v2(ctx, c, 5.0f, 0.1f, &mu); }, true, 1 },
        { "greedy", [&](auto * c) { vemba_sample_token_greedy(ctx, c); }, true, 1 },
        { "token_with_rng", [&](auto * c) {
              // Built inside the step, so the draw starts from the same state on each run, whereas
              // the last row passes no generator.
              std::mt19937 rng(3);
              vemba_sample_token_with_rng(ctx, c, rng);
          }, true, 1 },
        { "token", [&](auto * c) { vemba_sample_token(ctx, c); }, true, 1 },
    };
    for (const step & s : steps) {
        // Steps reorder, shrink and rescale their list. Without a fresh one, top_k of 40 would
        // leave only 40 candidates for the steps after it.
        std::vector<vemba_token_data> data;
        for (size_t i = 0; i < n; ++i) {
            data.push_back({ (vemba_token) i, logits[i], 0.0f });
        }
        // The array only borrows the vector's storage, and the false flag makes primitives that
        // need order do the sorting.
        vemba_token_data_array list = { data.data(), data.size(), false };
        // Both mirostat steps write to mu, so each must start again from 10.
        mu = 10.0f;
        const int64_t t0 = ctx->t_sample_us;
        const int32_t n0 = ctx->n_sample;
        s.run(&list);
        if (s.timed) {
            // The counter holds whole microseconds, so a step that finishes too quickly could add
            // 0 and fail here.
            EXPECT_GT(ctx->t_sample_us, t0) << s.name;
        } else {
            EXPECT_EQ(ctx->t_sample_us, t0) << s.name;
        }
        EXPECT_EQ(ctx->n_sample, n0 + s.samples) << s.name;
    }

    const vemba_timings t = vemba_get_timings(ctx);
    // Five rows add one sample each: the two mirostats, greedy, token_with_rng and token. A new
    // picker row must raise this number.
    EXPECT_EQ(t.n_sample, 5);
    // Microseconds become milliseconds, so 2500 would read as 2.5.
    EXPECT_DOUBLE_EQ(t.t_sample_ms, 1e-3 * (double) ctx->t_sample_us);
}

} // namespace
