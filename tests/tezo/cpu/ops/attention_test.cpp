// Fused attention with online soft-max against soft-max(scale.QK^T + slope.mask).V per head,
// with grouped key/value heads, masks, ALiBi, the head-size tail and rows that see nothing.
#include "support/op_harness.h"

using namespace vk_test;

namespace {

struct fa_case {
    int64_t D, N, n_head, n_head_kv, n_kv, n_batch, n_batch_kv;
    tezo_type kv_type;
    int mask;            // 0 none, 1 random with -inf holes, 2 query 1 sees nothing, 3 causal
    float max_bias;
};

struct fa_data {
    std::vector<float> q, k, v, m;
    int64_t mask_rows;
};

fa_data make_data(const fa_case & c) {
    fa_data d;
    d.q = random(51, c.D * c.N * c.n_head * c.n_batch);
    d.k = stored_as(c.kv_type, random(52, c.D * c.n_kv * c.n_head_kv * c.n_batch_kv));
    d.v = stored_as(c.kv_type, random(53, c.D * c.n_kv * c.n_head_kv * c.n_batch_kv));
    d.mask_rows = TEZO_PAD(c.N, TEZO_KQ_MASK_PAD);
    d.m = random(54, c.n_kv * d.mask_rows, -1.0f, 1.0f);
    for (size_t i = 0; i < d.m.size(); i += 4) d.m[i] = -INFINITY;
    if (c.mask == 2) {
        for (int64_t i = 0; i < c.n_kv; i++) d.m[1 * c.n_kv + i] = -INFINITY;
    }
    if (c.mask == 3) {
        // a prompt's causal mask: query j sees the keys up to n_kv - N + j, so the first rows
        // have whole blocks of keys they do not see
        for (int64_t j = 0; j < d.mask_rows; j++)
            for (int64_t i = 0; i < c.n_kv; i++) d.m[j * c.n_kv + i] = i <= c.n_kv - c.N + j ? 0.0f : -INFINITY;
    }
    d.m = stored_as(TEZO_TYPE_F16, d.m);
    return d;
}

tezo_tensor * build(tezo_context * ctx, const fa_case & c, const fa_data & d, float scale, int prec = 0) {
    tezo_tensor * q = make(ctx, TEZO_TYPE_F32, { c.D, c.N, c.n_head, c.n_batch }, d.q);
    tezo_tensor * k = make(ctx, c.kv_type, { c.D, c.n_kv, c.n_head_kv, c.n_batch_kv }, d.k);
    tezo_tensor * v = make(ctx, c.kv_type, { c.D, c.n_kv, c.n_head_kv, c.n_batch_kv }, d.v);
    tezo_tensor * m = c.mask ? make(ctx, TEZO_TYPE_F16, { c.n_kv, d.mask_rows }, d.m) : nullptr;
    tezo_tensor * out = tezo_flash_attn_ext(ctx, q, k, v, m, scale, c.max_bias);
    if (prec != 0) tezo_flash_attn_ext_set_prec(out, (tezo_prec) prec);
    return out;
}

// Result [D, n_head, N, batch]. q is rounded as the kernel converts it into K's dot type.
std::vector<double> reference(const fa_case & c, const fa_data & d, float scale) {
    const std::vector<float> q = c.kv_type == TEZO_TYPE_F32 ? d.q : stored_as(c.kv_type, d.q);
    std::vector<double> out(c.D * c.n_head * c.N * c.n_batch, 0.0);
    for (int64_t b = 0; b < c.n_batch; b++) {
        const int64_t kb = b / (c.n_batch / c.n_batch_kv);
        for (int64_t h = 0; h < c.n_head; h++) {
            const int64_t kh = h / (c.n_head / c.n_head_kv);
            for (int64_t j = 0; j < c.N; j++) {
                const float * qr = &q[((b * c.n_head + h) * c.N + j) * c.D];
                std::vector<double> s(c.n_kv);
                double mx = -INFINITY;
                for (int64_t i = 0; i < c.n_kv; i++) {
                    const double mv = c.mask ? alibi_slope_ref(c.max_bias, h, c.n_head) * d.m[j * c.n_kv + i] : 0.0;
                    const float * kr = &d.k[((kb * c.n_head_kv + kh) * c.n_kv + i) * c.D];
                    double dot = 0;
                    for (int64_t e = 0; e < c.D; e++) dot += (double) qr[e] * kr[e];
                    s[i] = mv == -INFINITY ? -INFINITY : scale * dot + mv;
                    mx = std::max(mx, s[i]);
                }
                if (mx == -INFINITY) continue;  // nothing visible: zeros
                double sum = 0;
                for (double & x : s) sum += (x = std::exp(x - mx));
                double * o = &out[((b * c.N + j) * c.n_head + h) * c.D];
                for (int64_t i = 0; i < c.n_kv; i++) {
                    const float * vr = &d.v[((kb * c.n_head_kv + kh) * c.n_kv + i) * c.D];
                    for (int64_t e = 0; e < c.D; e++) o[e] += s[i] / sum * vr[e];
                }
            }
        }
    }
    return out;
}

class FlashAttnExt : public ::testing::TestWithParam<fa_case> {};

TEST_P(FlashAttnExt, MatchesSoftMaxAttention) {
    const fa_case c = GetParam();
    const fa_data d = make_data(c);
    const float scale = 1.0f / std::sqrt((float) c.D);
    const auto got = compute_all([&](tezo_context * ctx) { return build(ctx, c, d, scale); });
    // f32 accumulation over at most ~100 keys of unit-size values: a few f32 ulps of the sum.
    EXPECT_TRUE(near(got, reference(c, d, scale), 1e-4, 2e-5));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FlashAttnExt,
    ::testing::Values(fa_case{ 64, 1, 4, 2, 17, 1, 1, TEZO_TYPE_F16, 0, 0.0f },
                      fa_case{ 80, 3, 6, 3, 33, 1, 1, TEZO_TYPE_F16, 1, 0.0f },      // head-size tail
                      fa_case{ 128, 2, 32, 8, 40, 1, 1, TEZO_TYPE_F16, 1, 0.0f },    // 4 query heads per kv head
                      fa_case{ 64, 2, 12, 12, 20, 1, 1, TEZO_TYPE_F16, 1, 8.0f },    // ALiBi over 12 heads
                      fa_case{ 32, 4, 3, 1, 9, 2, 1, TEZO_TYPE_F16, 2, 0.0f },       // query 1 sees nothing
                      fa_case{ 48, 2, 2, 2, 11, 2, 2, TEZO_TYPE_F32, 1, 0.0f },
                      fa_case{ 16, 1, 2, 1, 70, 1, 1, TEZO_TYPE_BF16, 1, 2.0f },
                      fa_case{ 264, 2, 2, 1, 5, 1, 1, TEZO_TYPE_F16, 1, 0.0f },      // rows one at a time
                      // decode steps over long caches: the keys cut into chunks shared by the
                      // threads, the chunks' states merged
                      fa_case{ 64, 1, 12, 4, 600, 1, 1, TEZO_TYPE_F16, 1, 0.0f },
                      fa_case{ 128, 1, 32, 4, 300, 1, 1, TEZO_TYPE_F16, 0, 0.0f },   // 8 query heads per kv head
                      fa_case{ 64, 3, 8, 2, 260, 1, 1, TEZO_TYPE_F16, 2, 0.0f },     // runs of 12 rows, query 1 blind
                      fa_case{ 32, 1, 12, 12, 400, 2, 2, TEZO_TYPE_F16, 1, 8.0f },   // ALiBi, two batches
                      fa_case{ 256, 2, 4, 2, 700, 1, 1, TEZO_TYPE_F16, 1, 0.0f },    // the widest rows, 11 chunks
                      fa_case{ 64, 1, 12, 4, 100, 1, 1, TEZO_TYPE_F16, 1, 0.0f },    // a short cache, 4 chunks
                      fa_case{ 64, 20, 4, 2, 150, 1, 1, TEZO_TYPE_F16, 3, 0.0f },    // causal: dead blocks
                      // many rows over a long cache: groups of rows over all keys at once
                      fa_case{ 64, 40, 4, 2, 300, 1, 1, TEZO_TYPE_F16, 1, 0.0f }));

// Keys whose scores grow along the cache: every block brings a new maximum, so the sum and the
// accumulators are scaled down block after block.
TEST(FlashAttnExt, RisingScoresRescaleEveryBlock) {
    const fa_case c{ 64, 1, 4, 1, 200, 1, 1, TEZO_TYPE_F16, 0, 0.0f };
    fa_data d = make_data(c);
    std::vector<float> k = random(52, c.D * c.n_kv);
    for (int64_t i = 0; i < c.n_kv; i++)
        for (int64_t e = 0; e < c.D; e++) k[i * c.D + e] = 0.05f * (float) i + 0.1f * k[i * c.D + e];
    for (float & x : d.q) x = std::fabs(x);
    d.k = stored_as(TEZO_TYPE_F16, k);
    const float scale = 0.125f;
    const auto got = compute_all([&](tezo_context * ctx) { return build(ctx, c, d, scale); });
    EXPECT_TRUE(near(got, reference(c, d, scale), 1e-4, 2e-5));
}

TEST(FlashAttnExt, AllMaskedQueryGivesZeros) {
    const fa_case c{ 32, 4, 3, 1, 9, 1, 1, TEZO_TYPE_F16, 2, 0.0f };
    const fa_data d = make_data(c);
    const auto got = compute_all([&](tezo_context * ctx) { return build(ctx, c, d, 0.5f); });
    for (int64_t h = 0; h < c.n_head; h++)
        for (int64_t e = 0; e < c.D; e++) EXPECT_EQ(got[((1 * c.n_head) + h) * c.D + e], 0.0f);
}

TEST(FlashAttnExt, QuantizedCacheMatchesItsDequantizedValues) {
    // K in Q8_0 (q is quantized to K's dot type, Q8_0, once per row) and V in Q8_0.
    const int64_t D = 64, N = 2, n_head = 4, n_kv = 21;
    const tezo_type_traits tr = tezo_internal_get_type_traits(TEZO_TYPE_Q8_0);
    const auto q = random(57, D * N * n_head), k = random(58, D * n_kv * 2), v = random(59, D * n_kv * 2);
    auto roundtrip = [&](const std::vector<float> & x) {
        std::vector<uint8_t> b(tezo_row_size(TEZO_TYPE_Q8_0, (int64_t) x.size()));
        std::vector<float> y(x.size());
        tr.from_float_reference(x.data(), b.data(), (int64_t) x.size());
        tr.to_float(b.data(), y.data(), (int64_t) y.size());
        return y;
    };
    const float scale = 0.125f;
    const auto got = compute_all([&](tezo_context * ctx) {
        tezo_tensor * tk = tezo_new_tensor_3d(ctx, TEZO_TYPE_Q8_0, D, n_kv, 2);
        tezo_tensor * tv = tezo_new_tensor_3d(ctx, TEZO_TYPE_Q8_0, D, n_kv, 2);
        tr.from_float_reference(k.data(), tk->data, (int64_t) k.size());
        tr.from_float_reference(v.data(), tv->data, (int64_t) v.size());
        return tezo_flash_attn_ext(ctx, make(ctx, TEZO_TYPE_F32, { D, N, n_head }, q), tk, tv, nullptr, scale, 0.0f);
    });
    const auto qd = roundtrip(q), kd = roundtrip(k), vd = roundtrip(v);
    std::vector<double> want(D * n_head * N, 0.0);
    for (int64_t h = 0; h < n_head; h++)
        for (int64_t j = 0; j < N; j++) {
            const int64_t kh = h / 2;
            std::vector<double> s(n_kv);
            double mx = -INFINITY, sum = 0;
            for (int64_t i = 0; i < n_kv; i++) {
                double d = 0;
                for (int64_t e = 0; e < D; e++) d += (double) qd[(h * N + j) * D + e] * kd[(kh * n_kv + i) * D + e];
                mx = std::max(mx, s[i] = scale * d);
            }
            for (double & x : s) sum += (x = std::exp(x - mx));
            for (int64_t i = 0; i < n_kv; i++)
                for (int64_t e = 0; e < D; e++) want[(j * n_head + h) * D + e] += s[i] / sum * vd[(kh * n_kv + i) * D + e];
        }
    EXPECT_TRUE(near(got, want, 1e-4, 2e-5));  // integer block dot products scaled in f32
}

TEST(FlashAttnExt, EqualScoresWeighEveryKeyTheSame) {
    // Identical keys: every score ties, so the output is the mean of the values.
    const int64_t D = 8, n_kv = 5;
    std::vector<float> q(D, 0.5f), k(D * n_kv, 0.25f), v(D * n_kv);
    for (int64_t i = 0; i < D * n_kv; i++) v[i] = (float) (i / D);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_flash_attn_ext(ctx, make(ctx, TEZO_TYPE_F32, { D, 1 }, q), make(ctx, TEZO_TYPE_F16, { D, n_kv }, k),
                                   make(ctx, TEZO_TYPE_F16, { D, n_kv }, v), nullptr, 1.0f, 0.0f);
    });
    for (float x : got) EXPECT_FLOAT_EQ(x, 2.0f);
}

TEST(FlashAttnExt, PrecisionF32GivesTheDefaultResult) {
    const fa_case c{ 64, 2, 4, 2, 13, 1, 1, TEZO_TYPE_F16, 1, 0.0f };
    const fa_data d = make_data(c);
    EXPECT_TRUE(same_bits(compute_all([&](tezo_context * ctx) { return build(ctx, c, d, 0.125f, 1); }),
                          compute_all([&](tezo_context * ctx) { return build(ctx, c, d, 0.125f, 0); })));
}

TEST(FlashAttnExtDeath, RefusesBadPrecisionMaskAndHeads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fa_case c{ 16, 1, 2, 1, 4, 1, 1, TEZO_TYPE_F16, 1, 0.0f };
    const fa_data d = make_data(c);
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) { return build(ctx, c, d, 1.0f, 2); }), assert_text("false"));
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                     tezo_tensor * out = build(ctx, c, d, 1.0f);
                     out->src[3] = make(ctx, TEZO_TYPE_F32, { c.n_kv, d.mask_rows }, d.m);  // an f32 mask
                     return out;
                 }),
                 assert_text("mask->type == TEZO_TYPE_F16"));
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                     tezo_tensor * out = build(ctx, c, d, 1.0f);
                     out->src[3] = make(ctx, TEZO_TYPE_F16, { c.n_kv - 1, d.mask_rows }, d.m);  // too few keys
                     return out;
                 }),
                 assert_text("mask->ne[0] >= n_kv && mask->ne[1] >= N"));
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                     tezo_tensor * out = build(ctx, c, d, 1.0f);
                     // Three value heads cannot serve two query heads.
                     out->src[2] = make(ctx, TEZO_TYPE_F16, { c.D, c.n_kv, 3 }, std::vector<float>(c.D * c.n_kv * 3, 0.0f));
                     return out;
                 }),
                 assert_text("n_head % v->ne[2] == 0 && n_batch % v->ne[3] == 0"));
}

} // namespace
