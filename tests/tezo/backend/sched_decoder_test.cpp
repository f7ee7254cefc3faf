// A real decoder layer (normalisation, matrix products, rotary embedding, soft-max attention,
// gated feed-forward) run through the CPU-only scheduler gives the same bytes as computing the
// same graph directly.
#include "tezo/backend/sched_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace sched_test;

// E has to equal D * H (16 * 4 = 64): decoder_layer splits a row of E values into H heads of D and
// later joins them again, so the 64 * 6 = 384 values must fit [16, 4, 6].
constexpr int64_t E = 64;  // embedding
constexpr int64_t D = 16;  // head size
constexpr int64_t H = 4;   // heads
constexpr int64_t T = 6;   // tokens (differs from H so a wrong axis order cannot pass)
constexpr int64_t F = 128; // feed-forward width

struct decoder_weights {
    weights w;
    tezo_tensor *norm1, *wq, *wk, *wv, *wo, *norm2, *w1, *w3, *w2;
    decoder_weights() {
        norm1 = w.add("attn_norm", E);
        wq = w.add("wq", E, E);
        wk = w.add("wk", E, E);
        wv = w.add("wv", E, E);
        wo = w.add("wo", E, E);
        norm2 = w.add("ffn_norm", E);
        w1 = w.add("ffn_gate", E, F);
        w3 = w.add("ffn_up", E, F);
        w2 = w.add("ffn_down", F, E);
        // Placing comes last because it allocates and fills what the context holds at that moment;
        // a tensor added afterwards would have no memory.
        w.place(tezo_backend_cpu_buffer_type(), 21);
    }
};

// Only describes the computation; nothing runs here. The test calls it once per context, so both
// graphs hold the same operations over the same weights and differ just in where their tensors
// live.
tezo_tensor * decoder_layer(tezo_context * ctx, const decoder_weights & dw, tezo_tensor * x, tezo_tensor * pos) {
    tezo_tensor * n = tezo_mul(ctx, tezo_rms_norm(ctx, x, 1e-5f), dw.norm1);
    // The rotation is applied before the permute, while the token axis is third and its length T
    // matches the T entries of pos.
    tezo_tensor * q = tezo_rope(ctx, tezo_reshape_3d(ctx, tezo_mul_mat(ctx, dw.wq, n), D, H, T), pos, (int) D, 0, 0);
    tezo_tensor * k = tezo_rope(ctx, tezo_reshape_3d(ctx, tezo_mul_mat(ctx, dw.wk, n), D, H, T), pos, (int) D, 0, 0);
    tezo_tensor * v = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, dw.wv, n), D, H, T);

    tezo_tensor * qp = tezo_permute(ctx, q, 0, 2, 1, 3);                    // [D, T, H]
    tezo_tensor * kp = tezo_permute(ctx, k, 0, 2, 1, 3);                    // [D, T, H]
    // Scores are [T, T, H], scaled by 1 / sqrt(16) = 0.25 before the soft-max. The null mask lets
    // each token also attend to later ones.
    tezo_tensor * kq = tezo_soft_max_ext(ctx, tezo_mul_mat(ctx, kp, qp), nullptr, 1.0f / std::sqrt((float) D), 0.0f);
    // The permute moves D to axis 1, H to axis 2 and T to axis 0, so the product with kq sums over
    // the tokens; cont then lays the permuted view out contiguously.
    tezo_tensor * vt = tezo_cont(ctx, tezo_permute(ctx, v, 1, 2, 0, 3));    // [T, D, H]
    tezo_tensor * kqv = tezo_mul_mat(ctx, vt, kq);                          // [D, T, H]
    tezo_tensor * attn = tezo_cont_2d(ctx, tezo_permute(ctx, kqv, 0, 2, 1, 3), E, T);
    tezo_tensor * h = tezo_add(ctx, x, tezo_mul_mat(ctx, dw.wo, attn));

    tezo_tensor * m = tezo_mul(ctx, tezo_rms_norm(ctx, h, 1e-5f), dw.norm2);
    tezo_tensor * f = tezo_mul(ctx, tezo_silu(ctx, tezo_mul_mat(ctx, dw.w1, m)), tezo_mul_mat(ctx, dw.w3, m));
    return tezo_add(ctx, h, tezo_mul_mat(ctx, dw.w2, f));
}

std::vector<int32_t> positions(int32_t start) {
    std::vector<int32_t> p((size_t) T);
    for (int64_t i = 0; i < T; i++) {
        p[(size_t) i] = start + (int32_t) i;
    }
    return p;
}

} // namespace

TEST(Sched, ADecoderLayerThroughTheCpuOnlySchedulerEqualsDirectComputation) {
    decoder_weights dw;
    tezo_backend * cpu = tezo_backend_cpu_init();
    tezo_backend_cpu_set_n_threads(cpu, 3);
    tezo_backend_sched_t sched = tezo_backend_sched_new(&cpu, nullptr, 1, 1024, false);

    // Start 0 leaves the first token unrotated, start 7 rotates all six.
    for (int32_t start : { 0, 7 }) {
        vk_test::rng rng(100 + (uint64_t) start);
        const std::vector<float> input = rng.uniform_vector((size_t) (E * T), -1.0f, 1.0f);
        const std::vector<int32_t> pos = positions(start);

        // through the scheduler, tensors placed by it
        tensor_ctx g{ 256 };
        tezo_tensor * x = tezo_new_tensor_2d(g.ctx, TEZO_TYPE_F32, E, T);
        tezo_tensor * p = tezo_new_tensor_1d(g.ctx, TEZO_TYPE_I32, T);
        tezo_set_input(x);
        tezo_set_input(p);
        tezo_tensor * out = decoder_layer(g.ctx, dw, x, p);
        tezo_set_output(out);
        tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 1024, false);
        tezo_build_forward_expand(graph, out);
        // The scheduler is shared by both rounds and refuses a second graph until it is reset.
        tezo_backend_sched_reset(sched);
        ASSERT_TRUE(tezo_backend_sched_alloc_graph(sched, graph));
        // x and p have no memory until the scheduler has allocated the graph, so they can be
        // filled no earlier.
        write(x, input);
        tezo_backend_tensor_set(p, pos.data(), 0, pos.size() * sizeof(int32_t));
        ASSERT_EQ(tezo_backend_sched_graph_compute(sched, graph), TEZO_STATUS_SUCCESS);
        EXPECT_EQ(tezo_backend_sched_get_n_splits(sched), 1);
        const std::vector<float> scheduled = read(out);

        // directly by the CPU engine, tensors in a context with data
        tensor_ctx c{ 256, false, 8 << 20 };
        tezo_tensor * xd = tezo_new_tensor_2d(c.ctx, TEZO_TYPE_F32, E, T);
        tezo_tensor * pd = tezo_new_tensor_1d(c.ctx, TEZO_TYPE_I32, T);
        // This context owns 8 MiB of data, so its tensors have memory as soon as they are made and
        // plain memcpy works.
        memcpy(xd->data, input.data(), input.size() * sizeof(float));
        memcpy(pd->data, pos.data(), pos.size() * sizeof(int32_t));
        tezo_tensor * outd = decoder_layer(c.ctx, dw, xd, pd);
        tezo_cgraph * gd = tezo_new_graph_custom(c.ctx, 1024, false);
        tezo_build_forward_expand(gd, outd);
        ASSERT_EQ(tezo_graph_compute_with_ctx(c.ctx, gd, 3), TEZO_STATUS_SUCCESS);
        const float * direct = (const float *) outd->data;

        ASSERT_EQ(scheduled.size(), (size_t) (E * T));
        for (size_t i = 0; i < scheduled.size(); i++) {
            ASSERT_EQ(scheduled[i], direct[i]) << "start " << start << ", element " << i;  // same kernels, same bytes
            // NaN already fails the comparison above, as it equals nothing; this catches
            // infinities on which both runs agree.
            ASSERT_TRUE(std::isfinite(direct[i])) << i;
        }
    }
    tezo_backend_sched_free(sched);
    tezo_backend_free(cpu);
}
