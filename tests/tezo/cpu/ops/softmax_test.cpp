// Soft-max with scale, masks and per-head slopes, and its gradient, against double-precision
// references.
#include "support/op_harness.h"

using namespace vk_test;

namespace {

// The mask may have more rows than the scores: the case { 7, 5, 2 } passes 8 mask rows for 5 score
// rows, and the reference reads only the first 5 of them.
struct sm_case {
    shape ne;          // [cols, rows, heads, batch]
    float scale;
    float max_bias;
    int mask;          // 0 none, 1 f16, 2 f32
    int64_t mask_rows; // at least the rows
};

// Computes each row on its own in double precision: scale the scores, add the sloped mask,
// subtract the row's largest value, then normalise. Subtracting the largest leaves the quotients
// unchanged but makes the biggest term exp(0) = 1, so the exponential cannot overflow.
std::vector<double> soft_max_ref(const std::vector<float> & x, const std::vector<float> & mask, const sm_case & c) {
    const int64_t nc = c.ne[0], nr = c.ne[1], nh = c.ne.size() > 2 ? c.ne[2] : 1;
    std::vector<double> y(x.size());
    for (size_t r = 0; r < x.size() / nc; r++) {
        // Rows are numbered flat over heads and batches. With { 19, 4, 3, 2 }, row 13 gives 13 / 4
        // = 3 and 3 % 3 = 0, which is head 0 of the second batch.
        const int h = (int) ((r / nr) % nh);
        const double slope = alibi_slope_ref(c.max_bias, h, nh);
        std::vector<double> s(nc);
        double mx = -INFINITY;
        for (int64_t i = 0; i < nc; i++) {
            // One mask row serves the same row of every head and batch, hence r % nr. The test
            // fills the mask vector even for cases without a mask, so it must be ignored here when
            // c.mask is 0.
            s[i] = (double) c.scale * x[r * nc + i] + (c.mask ? slope * mask[(r % nr) * nc + i] : 0.0);
            mx = std::max(mx, s[i]);
        }
        double sum = 0;
        // A fully masked row has mx = -inf, and -inf - -inf would be NaN. Such a row gets zeros
        // instead, which leaves sum at 0 for the next line to catch.
        for (int64_t i = 0; i < nc; i++) sum += (s[i] = mx == -INFINITY ? 0.0 : std::exp(s[i] - mx));
        for (int64_t i = 0; i < nc; i++) y[r * nc + i] = sum == 0 ? 0.0 : s[i] / sum;
    }
    return y;
}

class SoftMax : public ::testing::TestWithParam<sm_case> {};

TEST_P(SoftMax, MatchesReference) {
    const sm_case c = GetParam();
    const auto x = random(31, count(c.ne), -4.0f, 4.0f);
    auto m = random(32, c.ne[0] * c.mask_rows, -2.0f, 0.0f);
    // Some masked columns, never a whole row.
    for (size_t i = 0; i < m.size(); i += 3) m[i] = -INFINITY;
    const tezo_type mt = c.mask == 1 ? TEZO_TYPE_F16 : TEZO_TYPE_F32;
    // The reference has to see the mask after rounding to half precision, as the kernel does;
    // otherwise the rounding error would count against the tolerance.
    if (c.mask == 1) m = stored_as(TEZO_TYPE_F16, m);
    const auto got = compute_all([&](tezo_context * ctx) {
        tezo_tensor * mask = c.mask ? make(ctx, mt, { c.ne[0], c.mask_rows }, m) : nullptr;
        return tezo_soft_max_ext(ctx, make(ctx, TEZO_TYPE_F32, c.ne, x), mask, c.scale, c.max_bias);
    });
    EXPECT_TRUE(near(got, soft_max_ref(x, m, c), 2e-6, 1e-7));  // polynomial exponential: a few ulps
}

INSTANTIATE_TEST_SUITE_P(Rows, SoftMax,
                         ::testing::Values(sm_case{ { 3, 2 }, 1.0f, 0.0f, 0, 2 }, sm_case{ { 4, 1 }, 1.0f, 0.0f, 0, 1 },
                                           sm_case{ { 7, 5, 2 }, 0.5f, 0.0f, 1, 8 },
                                           sm_case{ { 32, 3, 12 }, 0.125f, 8.0f, 1, 3 },
                                           sm_case{ { 19, 4, 3, 2 }, 2.0f, 0.0f, 2, 4 },
                                           sm_case{ { 4096, 2 }, 1.0f, 0.0f, 0, 2 },
                                           sm_case{ { 1003, 3, 2 }, 0.125f, 0.0f, 1, 3 },
                                           sm_case{ { 1003, 2, 4 }, 0.125f, 8.0f, 1, 2 },
                                           sm_case{ { 1003, 2, 4 }, 0.125f, 8.0f, 2, 2 },
                                           sm_case{ { 9, 2, 5 }, 1.0f, 4.0f, 2, 2 }));

TEST(SoftMax, EqualValuesShareTheMassAndMaskedColumnsGetNone) {
    const std::vector<float> x(10 * 2, 3.0f);
    for (float v : compute_all([&](tezo_context * ctx) { return tezo_soft_max(ctx, make(ctx, TEZO_TYPE_F32, { 10, 2 }, x)); })) {
        EXPECT_FLOAT_EQ(v, 0.1f);
    }
    std::vector<float> m(10 * 2, 0.0f);
    // Both rows mask their even columns, so the five odd ones share the mass at 1/5 each, against
    // 1/10 without a mask.
    for (int i = 0; i < 10; i += 2) m[i] = m[10 + i] = -INFINITY;
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_soft_max_ext(ctx, make(ctx, TEZO_TYPE_F32, { 10, 2 }, x), make(ctx, TEZO_TYPE_F16, { 10, 2 }, m), 1.0f, 0.0f);
    });
    for (size_t i = 0; i < got.size(); i++) {
        if (i % 2 == 0) EXPECT_EQ(got[i], 0.0f);
        else EXPECT_FLOAT_EQ(got[i], 0.2f);
    }
}

TEST(SoftMax, AllMaskedRowIsZeroNotNaN) {
    const auto x = random(33, 6 * 2);
    std::vector<float> m(6 * 2, 0.0f);
    for (int i = 0; i < 6; i++) m[i] = -INFINITY;   // row 0 sees nothing
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_soft_max_ext(ctx, make(ctx, TEZO_TYPE_F32, { 6, 2 }, x), make(ctx, TEZO_TYPE_F32, { 6, 2 }, m), 1.0f, 0.0f);
    });
    for (int i = 0; i < 6; i++) EXPECT_EQ(got[i], 0.0f);
    double sum = 0;
    for (int i = 6; i < 12; i++) sum += got[i];
    EXPECT_NEAR(sum, 1.0, 1e-6);  // the other row is a distribution
}

TEST(SoftMax, AlibiSlopesOfTwelveHeads) {
    // One column with mask value 1 and a zero score: the masked score equals the head's slope,
    // so a two-column row [slope, 0] gives exp(slope) / (exp(slope) + 1).
    const int n_head = 12;
    const std::vector<float> x(2 * n_head, 0.0f);
    const std::vector<float> m = { 1.0f, 0.0f };
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_soft_max_ext(ctx, make(ctx, TEZO_TYPE_F32, { 2, 1, n_head }, x), make(ctx, TEZO_TYPE_F16, { 2, 1 }, m), 1.0f,
                                 8.0f);
    });
    const double m1 = std::pow(2.0, -0.5);
    // Eight is the largest power of two within 12 heads, so heads 0 to 7 get 2^-1 to 2^-8. The
    // other four take the odd powers of 2^-0.5, which fall between those values.
    const double slopes[12] = { 0.5, 0.25, 0.125, 1.0 / 16, 1.0 / 32, 1.0 / 64, 1.0 / 128, 1.0 / 256,
                                m1, std::pow(m1, 3), std::pow(m1, 5), std::pow(m1, 7) };
    for (int h = 0; h < n_head; h++) {
        // Each head owns one row of two columns, so 2 * h is its masked-in column. Head 0 expects
        // exp(0.5) / (exp(0.5) + 1), about 0.622.
        EXPECT_NEAR(got[2 * h], std::exp(slopes[h]) / (std::exp(slopes[h]) + 1.0), 2e-7) << "head " << h;
    }
}

TEST(SoftMaxBack, MatchesReference) {
    for (const shape & ne : { shape{ 5, 3 }, shape{ 64, 4, 2 } }) {
        const auto dy = random(34, count(ne));
        // These values are not a real soft-max output and their rows do not sum to 1. The gradient
        // formula uses them as given, so the check still holds.
        const auto y0 = random(35, count(ne), 0.0f, 1.0f);
        const auto got = compute_all([&](tezo_context * ctx) {
            return tezo_soft_max_back(ctx, make(ctx, TEZO_TYPE_F32, ne, dy), make(ctx, TEZO_TYPE_F32, ne, y0));
        });
        std::vector<double> want(dy.size());
        for (size_t r = 0; r < dy.size() / ne[0]; r++) {
            double d = 0;
            for (int64_t i = 0; i < ne[0]; i++) d += (double) y0[r * ne[0] + i] * dy[r * ne[0] + i];
            // Multiplies dy by the soft-max Jacobian diag(y) - y y^T without building the matrix:
            // the row's dot product d is enough for every column.
            for (int64_t i = 0; i < ne[0]; i++) want[r * ne[0] + i] = (dy[r * ne[0] + i] - d) * y0[r * ne[0] + i];
        }
        EXPECT_TRUE(near(got, want, 1e-5, 1e-6));  // one f32 dot product per row
    }
}

} // namespace
