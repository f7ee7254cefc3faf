// The graph inputs decoding writes for the kinds of model whose graphs come later (encoders with
// pooling, recurrent caches) and for ALiBi, on input tensors placed in a host buffer as a
// scheduler would place them.
#include "decode/decode.h"
#include "model/model.h"
#include "vemba/decode/decode_fixture.h"

#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vk_test::owned_batch;
using vk_test::tiny_model_spec;

// Input tensors in one CPU buffer, freed with the object.
class host_inputs {
public:
    host_inputs() { ctx_ = tezo_init({ 16 * tezo_tensor_overhead(), nullptr, true }); }
    ~host_inputs() {
        tezo_backend_buffer_free(buf_);
        tezo_free(ctx_);
    }
    host_inputs(const host_inputs &) = delete;
    host_inputs & operator=(const host_inputs &) = delete;

    tezo_tensor * f32(int64_t ne0, int64_t ne1) { return tezo_new_tensor_2d(ctx_, TEZO_TYPE_F32, ne0, ne1); }
    tezo_tensor * i32(int64_t ne0, int64_t ne1 = 1) { return tezo_new_tensor_2d(ctx_, TEZO_TYPE_I32, ne0, ne1); }
    void place() {
        buf_ = tezo_backend_alloc_ctx_tensors_from_buft(ctx_, tezo_backend_cpu_buffer_type());
        ASSERT_NE(buf_, nullptr);
    }

private:
    tezo_context *        ctx_ = nullptr;
    tezo_backend_buffer * buf_ = nullptr;
};

const float NEG_INF = -INFINITY;

struct encoder_context {
    vk_test::model_with_context mc;
    vemba_context * ctx = nullptr;

    // A context over a factory model whose hyper-parameters are turned into an encoder's: no
    // causal attention, the given pooling.
    encoder_context(enum vemba_pooling_type pooling, bool alibi) {
        mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) {
            p.n_seq_max = 4;
            p.embeddings = true;
        });
        if (mc.ctx == nullptr) return;
        mc.model->hparams.causal_attn = false;
        mc.model->hparams.use_alibi = alibi;
        ctx = mc.ctx.get();
        ctx->cparams.causal_attn = false;
        ctx->cparams.pooling_type = pooling;
    }
};

void clear_slots(vemba_context & lctx) {
    lctx.inp_tokens = lctx.inp_embd = lctx.inp_pos = lctx.inp_out_ids = lctx.inp_KQ_mask = nullptr;
    lctx.inp_mean = lctx.inp_cls = lctx.inp_s_mask = lctx.inp_s_seq = nullptr;
}

// Mean pooling over sequences of 3 and 5 tokens: rows 0 and 1 of the weights hold 1/3 and 1/5 at
// the columns of their tokens. Rows follow the sequence ids the context may pool, so two tokens
// of sequence 3 have a row too.
TEST(DecodeInputs, MeanPoolingAveragesEachSequencesTokens) {
    encoder_context e(VEMBA_POOLING_TYPE_MEAN, false);
    ASSERT_NE(e.ctx, nullptr);
    vemba_context & lctx = *e.ctx;

    struct pooled_case {
        std::vector<int32_t> seqs;  // first sequence of each token
    };
    for (const pooled_case & c : { pooled_case{ { 0, 1, 0, 1, 1, 0, 1, 1 } }, pooled_case{ { 3, 3 } } }) {
        const int32_t n = (int32_t) c.seqs.size();
        owned_batch b(n);
        for (int32_t i = 0; i < n; i++) {
            b.add(i, i, { c.seqs[i] }, true);
        }
        host_inputs in;
        clear_slots(lctx);
        const int64_t rows = std::max<int64_t>(n, 4);
        lctx.inp_mean = in.f32(n, rows);
        lctx.inp_tokens = in.i32(n);
        in.place();
        const float * w = (const float *) lctx.inp_mean->data;
        std::fill((float *) lctx.inp_mean->data, (float *) lctx.inp_mean->data + n * rows, 7.0f);
        vemba_set_inputs(lctx, b.get());

        std::vector<int> count(rows, 0);
        for (int32_t s : c.seqs) count[s]++;
        for (int64_t s = 0; s < rows; s++) {
            for (int32_t i = 0; i < n; i++) {
                const float want = c.seqs[i] == s ? 1.0f / (float) count[s] : 0.0f;
                EXPECT_EQ(w[s * n + i], want) << "row " << s << " column " << i;
            }
        }
    }
}

TEST(DecodeInputs, ClsPoolingNamesEachSequencesFirstToken) {
    encoder_context e(VEMBA_POOLING_TYPE_CLS, false);
    ASSERT_NE(e.ctx, nullptr);
    vemba_context & lctx = *e.ctx;
    owned_batch b(5);
    b.add(1, 0, { 2 }, true).add(2, 1, { 2 }, true).add(3, 0, { 0 }, true).add(4, 1, { 0 }, true).add(5, 2, { 0 }, true);
    host_inputs in;
    clear_slots(lctx);
    lctx.inp_cls = in.i32(5);
    lctx.inp_tokens = in.i32(5);
    in.place();
    vemba_set_inputs(lctx, b.get());
    const int32_t * rows = (const int32_t *) lctx.inp_cls->data;
    EXPECT_EQ(rows[0], 2);
    EXPECT_EQ(rows[2], 0);
    EXPECT_EQ(rows[1], 0) << "absent sequences point at row 0";
}

// Without causality each token attends the batch's tokens of its first sequence (their other
// sequences count too), weighted by -|distance| under ALiBi; padding rows attend nothing.
TEST(DecodeInputs, BidirectionalMaskWithAlibi) {
    encoder_context e(VEMBA_POOLING_TYPE_NONE, true);
    ASSERT_NE(e.ctx, nullptr);
    vemba_context & lctx = *e.ctx;
    owned_batch b(3);
    b.add(1, 0, { 0 }, true).add(2, 1, { 1, 0 }, true).add(3, 5, { 1 }, true);
    host_inputs in;
    clear_slots(lctx);
    lctx.inp_KQ_mask = in.f32(3, 32);
    lctx.inp_out_ids = in.i32(3);
    lctx.inp_tokens = in.i32(3);
    in.place();
    lctx.n_outputs = 3;
    vemba_set_inputs(lctx, b.get());
    const float * m = (const float *) lctx.inp_KQ_mask->data;
    const float want[3][3] = { { 0, -1, NEG_INF }, { NEG_INF, 0, -4 }, { NEG_INF, -4, 0 } };
    for (int j = 0; j < 3; j++) {
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(m[j * 3 + i], want[j][i]) << "token " << j << " attending " << i;
        }
    }
    for (int k = 9; k < 3 * 32; k++) {
        ASSERT_EQ(m[k], NEG_INF) << "padding entry " << k;
    }
    const int32_t * out = (const int32_t *) lctx.inp_out_ids->data;
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 2);
}

// Causal: a token attends the cells of its first sequence up to its own position, under ALiBi
// weighted by -|cell position - position|.
TEST(DecodeInputs, CausalMaskWithAlibiReadsTheCells) {
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) { p.n_seq_max = 2; });
    ASSERT_NE(mc.ctx, nullptr);
    mc.model->hparams.use_alibi = true;
    vemba_context & lctx = *mc.ctx;
    owned_batch cached(3);
    cached.add(1, 0, { 0 }, false).add(2, 0, { 1 }, false).add(3, 1, { 0, 1 }, false);
    ASSERT_TRUE(vemba_kv_cache_find_slot(lctx.kv_self, cached.get()));
    lctx.kv_self.head = 3;
    owned_batch b(2);
    b.add(4, 2, { 0 }, false).add(5, 2, { 1 }, true);
    ASSERT_TRUE(vemba_kv_cache_find_slot(lctx.kv_self, b.get()));

    host_inputs in;
    clear_slots(lctx);
    lctx.inp_KQ_mask = in.f32(32, 32);
    lctx.inp_out_ids = in.i32(1);
    lctx.inp_tokens = in.i32(2);
    lctx.inp_pos = in.i32(2);
    in.place();
    lctx.n_outputs = 1;
    vemba_set_inputs(lctx, b.get());
    const float * m = (const float *) lctx.inp_KQ_mask->data;
    const float want[2][5] = { { -2, NEG_INF, -1, 0, NEG_INF }, { NEG_INF, -2, -1, NEG_INF, 0 } };
    for (int j = 0; j < 2; j++) {
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(m[j * 32 + i], want[j][i]) << "token " << j << " cell " << i;
        }
        for (int i = 5; i < 32; i++) {
            ASSERT_EQ(m[j * 32 + i], NEG_INF) << "empty cell " << i;
        }
    }
    EXPECT_EQ(m[2 * 32], NEG_INF) << "padding rows attend nothing";
    EXPECT_EQ(((const int32_t *) lctx.inp_out_ids->data)[0], 1) << "the flagged token's row";
}

// Recurrent states [head, head + n): a state its own sequence holds continues (mask 1); one the
// batch starts afresh is cleared (mask 0) and taken by its own sequence; each token lists its
// sequences' cells relative to head.
TEST(DecodeInputs, RecurrentStatesContinueOrStartAfresh) {
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) { p.n_seq_max = 4; });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context & lctx = *mc.ctx;
    vemba_kv_cache & kv = lctx.kv_self;
    kv.recurrent = true;
    kv.cells[1].pos = 4;
    kv.cells[1].seq_id.insert(1);
    kv.cells[2].pos = 3;  // copied from another state, not yet its own
    kv.head = 1;
    kv.n = 3;

    owned_batch b(2, 3);
    b.add(7, 5, { 1, 3 }, true).add(8, 4, { 2 }, true);
    host_inputs in;
    clear_slots(lctx);
    lctx.inp_s_mask = in.f32(1, 3);
    lctx.inp_s_seq = in.i32(3, 2);
    lctx.inp_out_ids = in.i32(2);
    lctx.inp_tokens = in.i32(2);
    in.place();
    lctx.n_outputs = 2;
    vemba_set_inputs(lctx, b.get());

    const float * mask = (const float *) lctx.inp_s_mask->data;
    EXPECT_EQ(mask[0], 1.0f);
    EXPECT_EQ(mask[1], 0.0f);
    EXPECT_EQ(mask[2], 0.0f);
    EXPECT_TRUE(kv.cells[2].has_seq_id(2)) << "a started state belongs to its sequence";
    EXPECT_FALSE(kv.cells[3].has_seq_id(3)) << "an empty cell takes no sequence";
    const int32_t * seq = (const int32_t *) lctx.inp_s_seq->data;
    EXPECT_EQ(std::vector<int32_t>(seq, seq + 3), (std::vector<int32_t>{ 0, 2, -1 }));
    EXPECT_EQ(std::vector<int32_t>(seq + 3, seq + 6), (std::vector<int32_t>{ 1, -1, -1 }));
    kv.recurrent = false;
}

} // namespace
