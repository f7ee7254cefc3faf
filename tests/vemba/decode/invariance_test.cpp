// What must not change the logits: how a sequence is cut into decode calls and micro-batches,
// other sequences in the same batch, cache edits (removal, position shifts with their key
// re-rotation, defragmentation), the attention kernel, and how many outputs a batch asks for.
#include "vemba/decode/decode_fixture.h"

#include <gtest/gtest.h>

namespace {

using vk_test::context_ptr;
using vk_test::logits_rows;
using vk_test::owned_batch;
using vk_test::tiny_model_spec;

// Two evaluations of the same tokens through different kernel shapes (one row or many, cache
// read back or just written) agree to the f32 rounding of their sums.
constexpr double TOL_F32 = 2e-5;
// Keys re-rotated in an f16 cache are rounded once more than keys rotated afresh.
constexpr double TOL_F16 = 2e-3;

struct fixture {
    vk_test::model_handle model;
    std::vector<vemba_token> tokens;

    explicit fixture(const tiny_model_spec & spec = {}) : model(vk_test::load_tiny_model(spec)) {
        tokens = vk_test::random_tokens(16, spec.n_vocab, 5);
    }

    context_ptr context(void (*edit)(vemba_context_params &) = nullptr) const {
        vemba_context_params p = vk_test::small_context_params();
        p.type_k = p.type_v = TEZO_TYPE_F32;
        if (edit) edit(p);
        context_ptr ctx = vk_test::new_quiet_context(model.get(), p);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }
};

// Decodes toks[from, to) of one sequence at positions pos0.. in calls of step tokens, every token
// an output, and returns the rows.
logits_rows decode_in_steps(vemba_context * ctx, const std::vector<vemba_token> & toks, size_t from, size_t to,
                            int32_t pos0, int32_t seq, size_t step) {
    logits_rows rows;
    owned_batch b((int32_t) step);
    for (size_t i = from; i < to; i += step) {
        b.clear();
        const size_t end = std::min(to, i + step);
        b.add_run(toks, i, end, pos0 + (int32_t) (i - from), seq, true);
        const logits_rows r = vk_test::decode_rows(ctx, b.get());
        rows.insert(rows.end(), r.begin(), r.end());
    }
    return rows;
}

TEST(DecodeInvariance, OneBatchEqualsTokenByTokenAndSlices) {
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    const size_t n = 12;
    const logits_rows whole = decode_in_steps(f.context().get(), f.tokens, 0, n, 0, 0, n);
    ASSERT_EQ(whole.size(), n);

    vk_test::expect_rows_near(decode_in_steps(f.context().get(), f.tokens, 0, n, 0, 0, 1), whole, TOL_F32,
                              "token by token");
    vk_test::expect_rows_near(decode_in_steps(f.context().get(), f.tokens, 0, n, 0, 0, 3), whole, TOL_F32,
                              "calls of three tokens");
    // One call whose batch the context cuts into micro-batches of three.
    const context_ptr sliced = f.context([](vemba_context_params & p) { p.n_ubatch = 3; });
    ASSERT_EQ(vemba_n_ubatch(sliced.get()), 3u);
    vk_test::expect_rows_near(decode_in_steps(sliced.get(), f.tokens, 0, n, 0, 0, n), whole, TOL_F32,
                              "micro-batches of three");
}

TEST(DecodeInvariance, InterleavedSequencesEqualEachAlone) {
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<vemba_token> & a = f.tokens;
    const std::vector<vemba_token> b_tokens = vk_test::random_tokens(8, 256, 99);

    const logits_rows alone_a = decode_in_steps(f.context().get(), a, 0, 7, 0, 0, 7);
    const logits_rows alone_b = decode_in_steps(f.context().get(), b_tokens, 0, 7, 0, 0, 7);

    // Six tokens of each sequence, alternating, then one more of each in a batch of two.
    const context_ptr ctx = f.context([](vemba_context_params & p) { p.n_seq_max = 2; });
    owned_batch b(12);
    for (int32_t i = 0; i < 6; i++) {
        b.add(a[i], i, { 0 }, true).add(b_tokens[i], i, { 1 }, true);
    }
    const logits_rows mixed = vk_test::decode_rows(ctx.get(), b.get());
    b.clear();
    b.add(b_tokens[6], 6, { 1 }, true).add(a[6], 6, { 0 }, true);
    const logits_rows next = vk_test::decode_rows(ctx.get(), b.get());

    logits_rows got_a, got_b;
    for (int32_t i = 0; i < 6; i++) {
        got_a.push_back(mixed[2 * i]);
        got_b.push_back(mixed[2 * i + 1]);
    }
    got_a.push_back(next[1]);
    got_b.push_back(next[0]);
    vk_test::expect_rows_near(got_a, alone_a, TOL_F32, "sequence 0");
    vk_test::expect_rows_near(got_b, alone_b, TOL_F32, "sequence 1");
}

// A prompt stored once for two sequences (each token in both) continues in each as if it had
// been decoded for that sequence alone.
TEST(DecodeInvariance, SharedPromptContinuesInEachSequence) {
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<vemba_token> & t = f.tokens;
    std::vector<vemba_token> seq0(t.begin(), t.begin() + 4), seq1 = seq0;
    seq0.insert(seq0.end(), { t[10], t[11] });
    seq1.insert(seq1.end(), { t[12], t[13] });
    const logits_rows alone0 = decode_in_steps(f.context().get(), seq0, 0, 6, 0, 0, 6);
    const logits_rows alone1 = decode_in_steps(f.context().get(), seq1, 0, 6, 0, 0, 6);

    const context_ptr ctx = f.context([](vemba_context_params & p) { p.n_seq_max = 2; });
    owned_batch b(4);
    for (int32_t i = 0; i < 4; i++) {
        b.add(t[i], i, { 0, 1 }, true);
    }
    const logits_rows prompt = vk_test::decode_rows(ctx.get(), b.get());
    EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx.get()), 4);
    EXPECT_EQ(vemba_get_kv_cache_token_count(ctx.get()), 8);
    b.clear();
    b.add(seq0[4], 4, { 0 }, true).add(seq1[4], 4, { 1 }, true).add(seq0[5], 5, { 0 }, true).add(seq1[5], 5, { 1 }, true);
    const logits_rows next = vk_test::decode_rows(ctx.get(), b.get());
    vk_test::expect_rows_near(prompt, logits_rows(alone0.begin(), alone0.begin() + 4), TOL_F32, "prompt");
    vk_test::expect_rows_near({ next[0], next[2] }, logits_rows(alone0.begin() + 4, alone0.end()), TOL_F32, "seq 0");
    vk_test::expect_rows_near({ next[1], next[3] }, logits_rows(alone1.begin() + 4, alone1.end()), TOL_F32, "seq 1");
}

TEST(DecodeInvariance, RemovedTailDecodesAfresh) {
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    std::vector<vemba_token> edited(f.tokens.begin(), f.tokens.begin() + 6);
    const std::vector<vemba_token> tail = vk_test::random_tokens(4, 256, 42);
    edited.insert(edited.end(), tail.begin(), tail.end());
    const logits_rows want = decode_in_steps(f.context().get(), edited, 0, edited.size(), 0, 0, edited.size());

    const context_ptr ctx = f.context();
    decode_in_steps(ctx.get(), f.tokens, 0, 10, 0, 0, 10);
    ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 0, 6, -1));
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx.get(), 0), 5);
    const logits_rows got = decode_in_steps(ctx.get(), edited, 6, edited.size(), 6, 0, 4);
    vk_test::expect_rows_near(got, logits_rows(want.begin() + 6, want.end()), TOL_F32, "after removal");
}

struct shift_case {
    const char * name;
    tezo_type    kv_type;
    double       tol;
};

// Shifting cached positions re-rotates the keys: continuing then equals decoding at the shifted
// positions from the start, upwards and downwards. A cut out of the middle with the rest shifted
// down (what a full context does) continues the same whether or not the hole is defragmented
// first.
TEST(DecodeInvariance, ShiftedPositionsEqualDecodingThere) {
    const shift_case cases[] = {
        { "f32 cache", TEZO_TYPE_F32, TOL_F32 },
        { "f16 cache", TEZO_TYPE_F16, TOL_F16 },
    };
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<vemba_token> & t = f.tokens;
    for (const shift_case & c : cases) {
        SCOPED_TRACE(c.name);
        vemba_context_params p = vk_test::small_context_params();
        p.type_k = p.type_v = c.kv_type;
        const auto make = [&] { return vk_test::new_quiet_context(f.model.get(), p); };

        struct move {
            int32_t from, delta;
        };
        for (const move m : { move{ 0, 5 }, move{ 10, -10 } }) {
            SCOPED_TRACE("eight tokens at " + std::to_string(m.from) + ".. moved by " + std::to_string(m.delta));
            const int32_t to = m.from + m.delta;
            const context_ptr want_ctx = make();
            decode_in_steps(want_ctx.get(), t, 0, 8, to, 0, 8);
            const logits_rows want = decode_in_steps(want_ctx.get(), t, 8, 10, to + 8, 0, 1);

            const context_ptr ctx = make();
            decode_in_steps(ctx.get(), t, 0, 8, m.from, 0, 8);
            vemba_kv_cache_seq_add(ctx.get(), 0, -1, -1, m.delta);
            EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx.get(), 0), to + 7);
            vk_test::expect_rows_near(decode_in_steps(ctx.get(), t, 8, 10, to + 8, 0, 1), want, c.tol, "continued");
        }

        // Ten tokens; 2..4 dropped and 5..9 moved down by three; then four more at 7..10, which
        // the hole of three cells cannot hold.
        logits_rows continued[2];
        for (int defrag = 0; defrag < 2; defrag++) {
            const context_ptr ctx = make();
            decode_in_steps(ctx.get(), t, 0, 10, 0, 0, 10);
            ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 0, 2, 5));
            vemba_kv_cache_seq_add(ctx.get(), 0, 5, -1, -3);
            if (defrag) {
                vemba_kv_cache_defrag(ctx.get());
            }
            continued[defrag] = decode_in_steps(ctx.get(), t, 10, 14, 7, 0, 4);
            EXPECT_FALSE(ctx->kv_self.do_defrag) << "the decode's maintenance pass served the request";
            EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx.get()), 11);
            EXPECT_EQ(vemba_kv_cache_cell_max(ctx->kv_self), defrag ? 11u : 14u);
        }
        vk_test::expect_rows_near(continued[1], continued[0], c.kv_type == TEZO_TYPE_F32 ? TOL_F32 : TOL_F16,
                                  "defragmented");
    }
}

// A defragmentation queued by decoding itself (the window is mostly holes) leaves the logits
// as they were without it.
TEST(DecodeInvariance, ThresholdDefragmentationKeepsTheLogits) {
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<vemba_token> long_tokens = vk_test::random_tokens(200, 256, 8);
    logits_rows results[2];
    for (int thold = 0; thold < 2; thold++) {
        vemba_context_params p = vk_test::small_context_params(256);
        p.type_k = p.type_v = TEZO_TYPE_F32;
        p.defrag_thold = thold == 0 ? -1.0f : 0.5f;
        const context_ptr ctx = vk_test::new_quiet_context(f.model.get(), p);
        ASSERT_NE(ctx, nullptr);
        // Sequence 1 fills cells 0..149 and sequence 0 cells 150..199; dropping sequence 1 leaves
        // 50 used cells in a window of 224.
        decode_in_steps(ctx.get(), long_tokens, 0, 150, 0, 1, 150);
        decode_in_steps(ctx.get(), long_tokens, 150, 200, 0, 0, 50);
        ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 1, -1, -1));
        results[thold] = decode_in_steps(ctx.get(), long_tokens, 0, 1, 50, 0, 1);
        EXPECT_EQ(ctx->kv_self.do_defrag, thold == 1) << "1 - 51/224 > 0.5 queues a defragmentation";
        const logits_rows more = decode_in_steps(ctx.get(), long_tokens, 1, 3, 51, 0, 2);
        results[thold].insert(results[thold].end(), more.begin(), more.end());
        if (thold == 1) {
            EXPECT_EQ(vemba_kv_cache_cell_max(ctx->kv_self), 53u) << "the cells moved to the front";
        }
    }
    vk_test::expect_rows_near(results[1], results[0], TOL_F32, "defragmented");
}

TEST(DecodeInvariance, FlashAttentionEqualsPlainAttention) {
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    for (const tezo_type kv : { TEZO_TYPE_F32, TEZO_TYPE_F16 }) {
        SCOPED_TRACE(tezo_type_name(kv));
        vemba_context_params p = vk_test::small_context_params();
        p.type_k = p.type_v = kv;
        const context_ptr plain = vk_test::new_quiet_context(f.model.get(), p);
        p.flash_attn = true;
        const context_ptr flash = vk_test::new_quiet_context(f.model.get(), p);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(flash, nullptr);
        const double tol = kv == TEZO_TYPE_F32 ? 1e-4 : TOL_F16;
        const logits_rows a = decode_in_steps(plain.get(), f.tokens, 0, 9, 0, 0, 9);
        const logits_rows b = decode_in_steps(flash.get(), f.tokens, 0, 9, 0, 0, 9);
        vk_test::expect_rows_near(b, a, tol, "prompt");
        vk_test::expect_rows_near(decode_in_steps(flash.get(), f.tokens, 9, 12, 9, 0, 1),
                                  decode_in_steps(plain.get(), f.tokens, 9, 12, 9, 0, 1), tol, "next tokens");
    }
}

TEST(DecodeInvariance, OutputsAskedForEqualTheSameRowsOfAllOutputs) {
    const fixture f;
    ASSERT_NE(f.model, nullptr);
    const logits_rows all = decode_in_steps(f.context().get(), f.tokens, 0, 10, 0, 0, 10);

    const context_ptr ctx = f.context();
    owned_batch b(10);
    for (int32_t i = 0; i < 10; i++) {
        b.add(f.tokens[i], i, { 0 }, i == 3 || i == 7);
    }
    ASSERT_EQ(vemba_decode(ctx.get(), b.get()), 0);
    EXPECT_EQ(ctx->output_ids[3], 0);
    EXPECT_EQ(ctx->output_ids[7], 1);
    EXPECT_EQ(ctx->n_outputs, 2);
    vk_test::expect_rows_near(vk_test::read_outputs(ctx.get(), b.get()), { all[3], all[7] }, TOL_F32, "rows 3 and 7");

    // The last row only, as a view batch asks for it.
    const context_ptr last = f.context();
    vemba_batch one = vemba_batch_get_one(const_cast<vemba_token *>(f.tokens.data()), 10, 0, 0);
    ASSERT_EQ(vemba_decode(last.get(), one), 0);
    vk_test::expect_rows_near(vk_test::read_outputs(last.get(), one), { all[9] }, TOL_F32, "last row");
}

} // namespace
