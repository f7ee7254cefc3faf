// The older fused attention, the fused feed-forward block and the attention gradient against
// double-precision references.
#include "support/op_harness.h"

using namespace vk_test;

namespace {

// Shapes of one run: q is [D, N, heads, batch] and k is [D, M, heads_kv, batch]. A masked case
// needs M >= N, because query j sees the first M - N + j + 1 keys. Head h reads key/value head h %
// heads_kv, so with 4 heads over 2, heads 0 and 2 share the first and heads 1 and 3 the second.
struct old_case {
    tezo_type type;
    int64_t D, N, M, heads, heads_kv, batch;
    bool masked;
};

struct old_data {
    std::vector<float> q, k, v;  // v stored transposed: [M, D, heads_kv, batch]
};

// Takes three consecutive seeds from the one given, so any further random input of a test needs a
// seed outside seed..seed + 2. The values pass through c.type first, so that the references work
// on the numbers the tensors hold.
old_data make_old(const old_case & c, uint64_t seed) {
    return { stored_as(c.type, random(seed, c.D * c.N * c.heads * c.batch)),
             stored_as(c.type, random(seed + 1, c.D * c.M * c.heads_kv * c.batch)),
             stored_as(c.type, random(seed + 2, c.M * c.D * c.heads_kv * c.batch)) };
}

// Per head: probabilities P (N x M) of the scaled, causally masked scores.
std::vector<double> probs(const old_case & c, const old_data & d, int64_t h, int64_t b) {
    // P counts the keys that come before the first query's own position; it only matters when the
    // case is masked.
    const int64_t kh = h % c.heads_kv, P = c.M - c.N;
    const double scale = 1.0 / std::sqrt((double) c.D);
    std::vector<double> p(c.N * c.M, 0.0);
    for (int64_t j = 0; j < c.N; j++) {
        // With N = 3 and M = 7, P is 4 and the three rows see 5, 6 and 7 keys. The entries of p
        // past vis keep their initial 0, which lets callers sum over all M keys without testing
        // the mask again.
        const int64_t vis = c.masked ? P + j + 1 : c.M;
        double mx = -INFINITY;
        std::vector<double> s(vis);
        for (int64_t i = 0; i < vis; i++) {
            double dot = 0;
            for (int64_t e = 0; e < c.D; e++)
                dot += (double) d.q[((b * c.heads + h) * c.N + j) * c.D + e] * d.k[((b * c.heads_kv + kh) * c.M + i) * c.D + e];
            s[i] = dot * scale;
            mx = std::max(mx, s[i]);
        }
        double sum = 0;
        // Each score is overwritten by its exponential while the sum is taken. Subtracting the
        // maximum makes the largest term exactly 1, so nothing overflows and the sum cannot be 0.
        for (double & x : s) sum += (x = std::exp(x - mx));
        for (int64_t i = 0; i < vis; i++) p[j * c.M + i] = s[i] / sum;
    }
    return p;
}

// Reads element e of value i. The key index is the innermost one here, unlike in q and k, where
// the D elements of a row are adjacent.
inline double vt(const old_case & c, const old_data & d, int64_t b, int64_t kh, int64_t e, int64_t i) {
    return d.v[((b * c.heads_kv + kh) * c.D + e) * c.M + i];
}

class FlashAttn : public ::testing::TestWithParam<old_case> {};

TEST_P(FlashAttn, MatchesSoftMaxAttention) {
    const old_case c = GetParam();
    const old_data d = make_old(c, 61);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_flash_attn(ctx, make(ctx, c.type, { c.D, c.N, c.heads, c.batch }, d.q),
                               make(ctx, c.type, { c.D, c.M, c.heads_kv, c.batch }, d.k),
                               make(ctx, c.type, { c.M, c.D, c.heads_kv, c.batch }, d.v), c.masked);
    });
    // Laid out like q, [D, N, heads, batch]: the query index runs inside the head index.
    std::vector<double> want(c.D * c.N * c.heads * c.batch, 0.0);
    for (int64_t b = 0; b < c.batch; b++)
        for (int64_t h = 0; h < c.heads; h++) {
            const auto p = probs(c, d, h, b);
            for (int64_t j = 0; j < c.N; j++)
                for (int64_t e = 0; e < c.D; e++) {
                    double o = 0;
                    for (int64_t i = 0; i < c.M; i++) o += p[j * c.M + i] * vt(c, d, b, h % c.heads_kv, e, i);
                    want[((b * c.heads + h) * c.N + j) * c.D + e] = o;
                }
        }
    // f16: probabilities rounded to 11 bits before the value products.
    const double tol = c.type == TEZO_TYPE_F16 ? 2e-3 : 2e-5;
    EXPECT_TRUE(near(got, want, tol, tol));
}

// Both mask settings run in both types. The sizes 33 and 17 leave one element over after blocks of
// 8 or 16, and two of the cases have fewer key/value heads than query heads.
INSTANTIATE_TEST_SUITE_P(Shapes, FlashAttn,
                         ::testing::Values(old_case{ TEZO_TYPE_F32, 16, 3, 7, 2, 2, 1, true },
                                           old_case{ TEZO_TYPE_F32, 33, 4, 4, 4, 2, 2, false },
                                           old_case{ TEZO_TYPE_F16, 32, 3, 9, 3, 3, 1, true },
                                           old_case{ TEZO_TYPE_F16, 17, 2, 6, 4, 2, 1, false }));

TEST(FlashAttnBack, GivesTheAnalyticGradients) {
    for (const old_case & c : { old_case{ TEZO_TYPE_F32, 8, 3, 5, 1, 1, 1, true },
                                old_case{ TEZO_TYPE_F32, 4, 2, 3, 4, 2, 2, false },
                                old_case{ TEZO_TYPE_F32, 16, 4, 6, 2, 2, 1, true } }) {
        const old_data d = make_old(c, 62);
        // make_old(c, 62) uses seeds 62 to 64, so 65 keeps the output gradient independent of the
        // inputs.
        const auto dout = random(65, c.D * c.N * c.heads * c.batch);
        const auto got = compute_all([&](tezo_context * ctx) {
            return tezo_flash_attn_back(ctx, make(ctx, TEZO_TYPE_F32, { c.D, c.N, c.heads, c.batch }, d.q),
                                        make(ctx, TEZO_TYPE_F32, { c.D, c.M, c.heads_kv, c.batch }, d.k),
                                        make(ctx, TEZO_TYPE_F32, { c.M, c.D, c.heads_kv, c.batch }, d.v),
                                        make(ctx, TEZO_TYPE_F32, { c.D, c.N, c.heads, c.batch }, dout), c.masked);
        });
        const size_t nq = (size_t) (c.D * c.N * c.heads * c.batch), nk = (size_t) (c.D * c.M * c.heads_kv * c.batch);
        // The three gradients come back in one flat buffer, q then k then v, each start rounded up
        // to 16 bytes. For D = 8, N = 3, M = 5 and one head, q takes 24 floats and k 40, giving ok
        // = 24 and ov = 64. The k and v tensors have equally many elements, so nk serves both.
        const size_t ok = TEZO_PAD(nq * 4, 16) / 4, ov = ok + TEZO_PAD(nk * 4, 16) / 4;
        std::vector<double> want(got.size(), 0.0);
        const double scale = 1.0 / std::sqrt((double) c.D);
        for (int64_t b = 0; b < c.batch; b++)
            for (int64_t h = 0; h < c.heads; h++) {
                // Several query heads can map to one kh, so the k and v gradients below must be
                // accumulated with +=, not assigned.
                const int64_t kh = h % c.heads_kv;
                const auto p = probs(c, d, h, b);
                for (int64_t j = 0; j < c.N; j++) {
                    const float * dj = &dout[((b * c.heads + h) * c.N + j) * c.D];
                    // dP = dO . V^T, dS = P * (dP - sum(P * dP))
                    std::vector<double> dp(c.M, 0.0);
                    // g is the mean of dp weighted by the probabilities. With p = {0.5, 0.5} and
                    // dp = {1, 3}, g is 2 and the score gradients are -0.5 and 0.5 before scaling;
                    // they cancel over a row because the probabilities sum to 1.
                    double g = 0;
                    for (int64_t i = 0; i < c.M; i++) {
                        for (int64_t e = 0; e < c.D; e++) dp[i] += dj[e] * vt(c, d, b, kh, e, i);
                        g += p[j * c.M + i] * dp[i];
                    }
                    for (int64_t i = 0; i < c.M; i++) {
                        // The factor scale is the chain rule through score = scale * dot. A masked
                        // key has p = 0, so it adds nothing to any of the three gradients although
                        // dp was computed for it.
                        const double ds = p[j * c.M + i] * (dp[i] - g) * scale;
                        for (int64_t e = 0; e < c.D; e++) {
                            want[((b * c.heads + h) * c.N + j) * c.D + e] += ds * d.k[((b * c.heads_kv + kh) * c.M + i) * c.D + e];
                            want[ok + ((b * c.heads_kv + kh) * c.M + i) * c.D + e] += ds * d.q[((b * c.heads + h) * c.N + j) * c.D + e];
                            want[ov + ((b * c.heads_kv + kh) * c.D + e) * c.M + i] += p[j * c.M + i] * dj[e];
                        }
                    }
                }
            }
        EXPECT_TRUE(near(got, want, 1e-4, 1e-5));  // f32 sums of a few dozen products
    }
}

// The tanh approximation of GELU, evaluated in double; the exact erf form would give slightly
// different values.
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x))); }

TEST(FlashFF, MatchesTheTwoLayerBlock) {
    const int64_t D = 24, M = 40, N = 3;
    const auto a = stored_as(TEZO_TYPE_F16, random(66, D * N));
    const auto b0 = stored_as(TEZO_TYPE_F16, random(67, D * M, -0.3f, 0.3f));
    const auto b1 = random(68, M, -0.2f, 0.2f);
    const auto c0 = stored_as(TEZO_TYPE_F16, random(69, M * D, -0.3f, 0.3f));
    const auto c1 = random(70, D, -0.2f, 0.2f);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_flash_ff(ctx, make(ctx, TEZO_TYPE_F16, { D, N }, a), make(ctx, TEZO_TYPE_F16, { D, M }, b0),
                             make(ctx, TEZO_TYPE_F32, { M }, b1), make(ctx, TEZO_TYPE_F16, { M, D }, c0),
                             make(ctx, TEZO_TYPE_F32, { D }, c1));
    });
    std::vector<double> want;
    for (int64_t n = 0; n < N; n++) {
        std::vector<double> hid(M);
        for (int64_t m = 0; m < M; m++) {
            // Row m of b0 holds the D input weights of hidden unit m, and b1[m] is its bias. In
            // the second layer, row e of c0 holds the M weights of output e, which is why the two
            // weight shapes are swapped.
            double s = b1[m];
            for (int64_t e = 0; e < D; e++) s += (double) b0[m * D + e] * a[n * D + e];
            hid[m] = gelu(s);
        }
        for (int64_t e = 0; e < D; e++) {
            double s = c1[e];
            for (int64_t m = 0; m < M; m++) s += (double) c0[e * M + m] * hid[m];
            // Pushed with e running fastest within n, the order of a [D, N] result.
            want.push_back(s);
        }
    }
    // The hidden values pass through f16 twice (before and after the GELU table): ~1e-3 each.
    EXPECT_TRUE(near(got, want, 1e-2, 5e-3));
}

} // namespace
