// The timings: what synchronisation books after decodes, the floors of the record, the six log
// lines, the reset, and the YAML block written from the raw counters.
#include "context/context.h"
#include "vemba/decode/decode_fixture.h"
#include "vemba/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using vk_test::tiny_model_spec;

// Returns the YAML block as a string by letting the dump write into a memory stream.
// open_memstream allocates the buffer itself and leaves it to the caller to free.
std::string yaml_of(const vemba_context * ctx) {
    char * buf = nullptr;
    size_t size = 0;
    FILE * f = open_memstream(&buf, &size);
    vemba_dump_timing_info_yaml(f, ctx);
    // Closing comes before the copy: buf and size are only brought up to date by a flush or a
    // close, so building the string earlier could see a null or short buffer.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// A context over the default tiny model, with neither callback changing a setting. Each test takes
// a new one, so counters never carry over from another test.
vk_test::model_with_context small() {
    return vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params &) {});
}

// Two views of the same untouched counters. The record raises n_sample and n_eval from 0 to 1, so
// that dividing by them is defined, but leaves n_p_eval at 0; the YAML prints all three as they
// are stored.
TEST(DecodeTimings, FreshContextReportsTheFloorsAndTheRawZeros) {
    auto mc = small();
    ASSERT_NE(mc.ctx, nullptr);
    const vemba_timings t = vemba_get_timings(mc.ctx.get());
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 0);
    EXPECT_EQ(t.n_eval, 1);
    // Compared exactly, so the record has to convert microseconds by this same multiplication; a
    // division by 1000 may round the last bit differently.
    EXPECT_EQ(t.t_load_ms, 1e-3 * (double) mc.model->t_load_us);
    // The slack covers the truncated end: a start at 12.7 ms and an end at 12.9 ms, cut to 12,
    // still satisfy 12 + 1 >= 12.7.
    EXPECT_GE(t.t_end_ms + 1.0, t.t_start_ms) << "the end is in whole milliseconds";

    const std::string y = yaml_of(mc.ctx.get());
    // The match stops after the key, because a time per token over zero tokens has no value worth
    // pinning.
    EXPECT_THAT(y, StartsWith("\n###########\n# Timings #\n###########\n\nmst_eval: "));
    EXPECT_THAT(y, HasSubstr("\nn_eval: 0  # number of tokens generated (excluding the first one)\n"
                             "n_p_eval: 0  # number of tokens processed in batches at the beginning\n"
                             "n_sample: 0  # number of sampled tokens\n"
                             "t_eval_us: 0  # total microseconds spent generating tokens\n"));
}

// With nothing sampled or evaluated every time is zero: the per-token times print as zeros, the
// rates as "n/a" (not infinity or NaN), and the total never below zero however soon after the
// start it is read.
TEST(DecodeTimings, APrintWithNothingEvaluatedShowsZerosAndNoRates) {
    auto mc = small();
    ASSERT_NE(mc.ctx, nullptr);
    // Each round resets and prints at once, so the start falls on a different fraction of a
    // millisecond. An end cut to whole milliseconds can then lie before the start, as 12 against
    // 12.7, and the printed total has to hide that negative difference.
    for (int i = 0; i < 200; i++) {
        vemba_reset_timings(mc.ctx.get());
        vk_test::log_capture log;
        vemba_print_timings(mc.ctx.get());
        ASSERT_EQ(log.messages.size(), 6u);
        EXPECT_EQ(log.messages[2].second, "vemba_print_timings:      sample time =       0.00 ms /     1 runs   "
                                          "(    0.00 ms per token,      n/a tokens per second)\n");
        EXPECT_EQ(log.messages[3].second, "vemba_print_timings: prompt eval time =       0.00 ms /     0 tokens "
                                          "(    0.00 ms per token,      n/a tokens per second)\n");
        EXPECT_EQ(log.messages[4].second, "vemba_print_timings:        eval time =       0.00 ms /     1 runs   "
                                          "(    0.00 ms per token,      n/a tokens per second)\n");
        const std::string & total = log.messages[5].second;
        ASSERT_THAT(total, StartsWith("vemba_print_timings:       total time = "));
        // stod skips the padding in front of the number and stops at the space before "ms".
        EXPECT_GE(std::stod(total.substr(std::string("vemba_print_timings:       total time = ").size())), 0.0)
            << total;
        // The total adds the record's counts: 0 prompt tokens plus the floored 1 of n_eval.
        EXPECT_THAT(total, HasSubstr(" ms /     1 tokens\n")) << "the floors of the record";
        for (const auto & m : log.messages) {
            EXPECT_EQ(m.second.find("inf"), std::string::npos) << m.second;
            EXPECT_EQ(m.second.find("nan"), std::string::npos) << m.second;
        }
    }
}

// Decoding only queues tokens and notes a start time; synchronising moves them to a counter. A
// queue of exactly one token goes to n_eval, a longer one to n_p_eval. The steps share one
// context, so each expected count builds on those before it and the order matters.
TEST(DecodeTimings, SynchronisationBooksSingleTokensAsGenerationAndTheRestAsPrompt) {
    auto mc = small();
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    std::vector<vemba_token> tokens = vk_test::random_tokens(9, 256, 2);
    const int64_t load_before = ctx->t_load_us;

    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data(), 5, 0, 0)), 0);
    // Still queued: none of the five tokens shows in n_p_eval until something waits for the
    // result.
    EXPECT_EQ(ctx->n_queued_tokens, 5);
    EXPECT_GT(ctx->t_compute_start_us, 0);
    EXPECT_NE(vemba_get_logits(ctx), nullptr);  // the getter synchronises
    EXPECT_EQ(ctx->n_p_eval, 5);
    EXPECT_EQ(ctx->n_eval, 0);
    EXPECT_EQ(ctx->n_queued_tokens, 0);
    EXPECT_EQ(ctx->t_compute_start_us, 0);
    EXPECT_TRUE(ctx->has_evaluated_once);
    EXPECT_GE(ctx->t_load_us, ctx->t_p_eval_us) << "the first evaluation counts into the load time";
    EXPECT_NE(ctx->t_load_us, load_before);

    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data() + 5, 1, 5, 0)), 0);
    vemba_synchronize(ctx);
    EXPECT_EQ(ctx->n_eval, 1);
    EXPECT_EQ(ctx->n_p_eval, 5);

    // Two single tokens without a wait between them are one evaluation of two tokens.
    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data() + 6, 1, 6, 0)), 0);
    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data() + 7, 1, 7, 0)), 0);
    // Read after the decodes but before the wait, so that a change made by the booking itself
    // would show. has_evaluated_once is already set by the first batch, which keeps the load time
    // fixed from then on.
    const int64_t load_after_first = ctx->t_load_us;
    vemba_synchronize(ctx);
    EXPECT_EQ(ctx->n_eval, 1);
    // The earlier 5 plus these 2; n_eval stays at 1 although each decode carried a single token.
    EXPECT_EQ(ctx->n_p_eval, 7);
    EXPECT_EQ(ctx->t_load_us, load_after_first) << "only the first evaluation moves the load time";

    vemba_synchronize(ctx);
    EXPECT_EQ(ctx->n_p_eval, 7) << "nothing queued, nothing booked";
}

// Writes the counters directly, which makes every printed figure but the total time predictable.
TEST(DecodeTimings, PrintedLinesAndTheYamlBlockCarryTheCounters) {
    auto mc = small();
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    // The values divide evenly: 50000 us over 100 tokens is 0.50 ms each and 2000 per second,
    // 30000 us over 12 is 2.50 ms each and 400 per second. Sampling stays at zero to show the
    // floored count and the missing rate beside real figures.
    ctx->t_load_us = 1234560;
    ctx->t_p_eval_us = 50000;
    ctx->n_p_eval = 100;
    ctx->t_eval_us = 30000;
    ctx->n_eval = 12;
    ctx->t_sample_us = 0;
    ctx->n_sample = 0;

    {
        vk_test::log_capture log;
        vemba_print_timings(ctx);
        ASSERT_EQ(log.messages.size(), 6u);
        EXPECT_EQ(log.messages[0].second, "\n");
        EXPECT_EQ(log.messages[1].second, "vemba_print_timings:        load time =    1234.56 ms\n");
        EXPECT_EQ(log.messages[2].second, "vemba_print_timings:      sample time =       0.00 ms /     1 runs   "
                                          "(    0.00 ms per token,      n/a tokens per second)\n");
        EXPECT_EQ(log.messages[3].second, "vemba_print_timings: prompt eval time =      50.00 ms /   100 tokens "
                                          "(    0.50 ms per token,  2000.00 tokens per second)\n");
        EXPECT_EQ(log.messages[4].second, "vemba_print_timings:        eval time =      30.00 ms /    12 runs   "
                                          "(    2.50 ms per token,   400.00 tokens per second)\n");
        EXPECT_THAT(log.messages[5].second, StartsWith("vemba_print_timings:       total time = "));
        // 100 prompt tokens plus 12 generated ones. The time before them depends on the clock, so
        // only the text on either side of it is matched.
        EXPECT_THAT(log.messages[5].second, HasSubstr(" ms /   112 tokens\n"));
        for (const auto & m : log.messages) {
            EXPECT_EQ(m.first, TEZO_LOG_LEVEL_INFO);
        }
    }

    const std::string y = yaml_of(ctx);
    const std::string keys =
        "mst_eval: 2.50  # ms / token during generation\n"
        "mst_p_eval: 0.50  # ms / token during prompt processing\n";
    // One contiguous match fixes the order of the keys as well as their values. It ends after
    // mst_p_eval, and the next match starts at n_eval, so what is printed between the two is not
    // compared.
    EXPECT_THAT(y, HasSubstr("\n###########\n# Timings #\n###########\n\n" + keys));
    EXPECT_THAT(y, HasSubstr("\nn_eval: 12  # number of tokens generated (excluding the first one)\n"
                             "n_p_eval: 100  # number of tokens processed in batches at the beginning\n"
                             "n_sample: 0  # number of sampled tokens\n"
                             "t_eval_us: 30000  # total microseconds spent generating tokens\n"
                             "t_load_us: 1234560  # total microseconds spent loading the model\n"
                             "t_p_eval_us: 50000  # total microseconds spent prompt processing\n"
                             "t_sample_us: 0  # total microseconds spent sampling\n"
                             "ts_eval: 400.00  # tokens / second during generation\n"
                             "ts_p_eval: 2000.00  # tokens / second during prompt processing\n"
                             "ts_sample: "));
    // The sampling rate is zero samples over zero time, so its key and its trailing comment are
    // checked but not the number.
    EXPECT_THAT(y, testing::EndsWith("  # tokens / second during sampling\n"));

    // A reset restarts the clock and the counts; the load time stays.
    vemba_reset_timings(ctx);
    // n_eval was 12 before the reset; the 1 read here is the floor over a stored zero, while
    // n_p_eval shows its zero directly.
    const vemba_timings t = vemba_get_timings(ctx);
    EXPECT_EQ(t.t_load_ms, 1234.56);
    EXPECT_EQ(t.n_p_eval, 0);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
    EXPECT_LT(t.t_end_ms - t.t_start_ms, 1000.0) << "the total counts from the reset";
}

} // namespace
