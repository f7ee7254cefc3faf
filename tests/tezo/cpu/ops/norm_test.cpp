// Normalisation kernels against double-precision references, on both paths and several
// thread counts.
#include "support/op_harness.h"

using namespace vk_test;

namespace {

// Each parameterised test draws seeded random rows, computes an f32 kernel through compute_all and
// compares the result with a double-precision formula written out in the test. One list of shapes
// and epsilons feeds the norm, RMS norm and RMS gradient tests, and by_rows turns a per-row
// formula into a whole reference tensor for the first two. Separate tests cover constant and zero
// rows, the in-place variant, uneven groups and the asserts on bad arguments. Data is held in flat
// vectors with dimension 0 contiguous, so a row is n = ne[0] neighbouring values.
struct norm_case {
    shape ne;
    float eps;
};

// Row-wise reference: f(row) -> normalised row.
std::vector<double> by_rows(const std::vector<float> & x, int64_t n, const std::function<void(const float *, double *)> & f) {
    std::vector<double> y(x.size());
    // x.size() has to be a multiple of n, since the row count is an integer quotient and leftover
    // values would stay 0 in y. For { 7, 3 }, 21 values give 3 rows, starting at 0, 7 and 14.
    for (size_t r = 0; r < x.size() / n; r++) f(&x[r * n], &y[r * n]);
    return y;
}

class NormShapes : public ::testing::TestWithParam<norm_case> {};

TEST_P(NormShapes, NormMatchesReference) {
    const norm_case c = GetParam();
    const auto x = random(11, count(c.ne), -3.0f, 5.0f);
    const auto got = compute_all([&](tezo_context * ctx) { return tezo_norm(ctx, make(ctx, TEZO_TYPE_F32, c.ne, x), c.eps); });
    const int64_t n = c.ne[0];
    // The variance is divided by n, not n - 1, and eps is added under the root. The one-value row
    // of { 1, 1 } has variance 0 and gives 0 / sqrt(eps) = 0.
    const auto want = by_rows(x, n, [&](const float * r, double * y) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < n; i++) mean += r[i];
        mean /= n;
        for (int64_t i = 0; i < n; i++) var += (r[i] - mean) * (r[i] - mean);
        var /= n;
        for (int64_t i = 0; i < n; i++) y[i] = (r[i] - mean) / std::sqrt(var + c.eps);
    });
    EXPECT_TRUE(near(got, want, 1e-5, 1e-5));  // f32 mean subtraction and one f32 scale
}

TEST_P(NormShapes, RmsNormMatchesReference) {
    const norm_case c = GetParam();
    const auto x = random(12, count(c.ne), -3.0f, 3.0f);
    const auto got = compute_all([&](tezo_context * ctx) { return tezo_rms_norm(ctx, make(ctx, TEZO_TYPE_F32, c.ne, x), c.eps); });
    const int64_t n = c.ne[0];
    // No mean is subtracted. A row 3, 4 has ss = 25 and mean square 12.5, so with a negligible eps
    // it becomes about 0.849, 1.131.
    const auto want = by_rows(x, n, [&](const float * r, double * y) {
        double ss = 0;
        for (int64_t i = 0; i < n; i++) ss += (double) r[i] * r[i];
        for (int64_t i = 0; i < n; i++) y[i] = r[i] / std::sqrt(ss / n + c.eps);
    });
    EXPECT_TRUE(near(got, want, 1e-5, 1e-6));  // one f32 scale factor per row
}

TEST_P(NormShapes, RmsNormBackIsTheAnalyticGradient) {
    const norm_case c = GetParam();
    const auto x = random(13, count(c.ne), -2.0f, 2.0f);
    // A dz proportional to x would make the two terms of the gradient nearly cancel and leave
    // little to compare, so it has a seed of its own.
    const auto dz = random(14, count(c.ne), -1.0f, 1.0f);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_rms_norm_back(ctx, make(ctx, TEZO_TYPE_F32, c.ne, x), make(ctx, TEZO_TYPE_F32, c.ne, dz), c.eps);
    });
    const int64_t n = c.ne[0];
    std::vector<double> want(x.size());
    for (size_t r = 0; r < x.size() / n; r++) {
        double ss = 0, xd = 0;
        for (int64_t i = 0; i < n; i++) {
            ss += (double) x[r * n + i] * x[r * n + i];
            xd += (double) x[r * n + i] * dz[r * n + i];
        }
        const double rr = 1.0 / std::sqrt(ss / n + c.eps);
        // d/dx of x * rr: rr * dz - rr^3 * x * (x . dz) / n
        for (int64_t i = 0; i < n; i++) {
            // Every x of a row also acts through rr, which is where the second term comes from.
            // For x = 1, 2 and dz = 1, 0 with negligible eps: rr is about 0.632 and xd = 1, giving
            // about 0.506 and -0.253.
            want[r * n + i] = rr * dz[r * n + i] - rr * rr * rr * x[r * n + i] * xd / n;
        }
    }
    EXPECT_TRUE(near(got, want, 1e-4, 1e-5));  // cancellation in dz - x * (x . dz) / ss
}

// Lengths 7, 17 and 33 leave a remainder after steps of 4, 8 or 16 values, and an eps of 0.1 is
// large enough that a kernel ignoring it would miss the tolerance.
INSTANTIATE_TEST_SUITE_P(Rows, NormShapes,
                         ::testing::Values(norm_case{ { 1, 1 }, 1e-5f }, norm_case{ { 7, 3 }, 1e-5f },
                                           norm_case{ { 16, 5, 2 }, 1e-6f }, norm_case{ { 17, 4, 3, 2 }, 1e-5f },
                                           norm_case{ { 4096, 3 }, 1e-5f }, norm_case{ { 33, 9 }, 0.1f }));

TEST(Norm, EqualValuesGiveZeroAndZeroRowGivesZero) {
    // 2.5 and the row sum 20 are exact in f32, so the mean is exactly 2.5 and the result can be
    // compared without a tolerance.
    const std::vector<float> x(24, 2.5f);
    for (float v : compute_all([&](tezo_context * ctx) { return tezo_norm(ctx, make(ctx, TEZO_TYPE_F32, { 8, 3 }, x), 1e-5f); })) {
        EXPECT_EQ(v, 0.0f);
    }
    // Here only eps keeps the divisor from being 0.
    const std::vector<float> z(24, 0.0f);
    for (float v : compute_all([&](tezo_context * ctx) { return tezo_rms_norm(ctx, make(ctx, TEZO_TYPE_F32, { 8, 3 }, z), 1e-5f); })) {
        EXPECT_EQ(v, 0.0f);
    }
}

TEST(Norm, InPlaceMatchesOutOfPlace) {
    const auto x = random(15, 40 * 3);
    const auto a = compute_all([&](tezo_context * ctx) { return tezo_rms_norm(ctx, make(ctx, TEZO_TYPE_F32, { 40, 3 }, x), 1e-5f); });
    const auto b = compute_all([&](tezo_context * ctx) {
        return tezo_rms_norm_inplace(ctx, make(ctx, TEZO_TYPE_F32, { 40, 3 }, x), 1e-5f);
    });
    EXPECT_TRUE(same_bits(a, b));
}

TEST(GroupNorm, UnevenGroupsMatchReference) {
    // 32 channels in 3 groups: 11, 11 and 10 channels.
    for (const shape & ne : { shape{ 4, 3, 32, 2 }, shape{ 5, 2, 7, 1 } }) {
        const int groups = 3;
        const auto x = random(16, count(ne), -2.0f, 4.0f);
        const auto got = compute_all([&](tezo_context * ctx) { return tezo_group_norm(ctx, make(ctx, TEZO_TYPE_F32, ne, x), groups); });
        // cpg is rounded up and the last group takes what remains: 7 channels in 3 groups give cpg
        // = 3 and groups of 3, 3 and 1.
        const int64_t C = ne[2], cpg = (C + groups - 1) / groups, plane = ne[0] * ne[1];
        std::vector<double> want(x.size());
        for (int64_t b = 0; b < ne[3]; b++) {
            for (int64_t g = 0; g < groups; g++) {
                const int64_t c0 = g * cpg, c1 = std::min(C, c0 + cpg);
                // Rounding up can exhaust the channels early (4 channels in 3 groups would be 2, 2
                // and 0); skipping an empty group avoids dividing by len = 0.
                if (c0 >= c1) continue;
                const size_t off = (size_t) ((b * C + c0) * plane), len = (size_t) ((c1 - c0) * plane);
                double mean = 0, var = 0;
                for (size_t i = 0; i < len; i++) mean += x[off + i];
                mean /= len;
                for (size_t i = 0; i < len; i++) var += (x[off + i] - mean) * (x[off + i] - mean);
                var /= len;
                // tezo_group_norm takes no epsilon, so the reference has to use the fixed 1e-6.
                for (size_t i = 0; i < len; i++) want[off + i] = (x[off + i] - mean) / std::sqrt(var + 1e-6);
            }
        }
        EXPECT_TRUE(near(got, want, 1e-5, 1e-5));  // as NORM, over a group
    }
}

TEST(NormDeath, RefusesBadEpsAndTypes) {
    // The threadsafe style runs the test binary afresh for the dying statement instead of only
    // forking, which matters where threads may already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> x(8, 1.0f);
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) { return tezo_norm(ctx, make(ctx, TEZO_TYPE_F32, { 8 }, x), 0.0f); }),
                 assert_text("eps > 0.0f"));
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) { return tezo_rms_norm(ctx, make(ctx, TEZO_TYPE_F32, { 8 }, x), -1.0f); }),
                 assert_text("eps > 0.0f"));
    // The epsilon is valid here, so the type alone has to cause the abort.
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) { return tezo_rms_norm(ctx, make(ctx, TEZO_TYPE_F16, { 8 }, x), 1e-5f); }),
                 assert_text("false"));
    // The gradient accepts any epsilon.
    compute_once([&](tezo_context * ctx) {
        return tezo_rms_norm_back(ctx, make(ctx, TEZO_TYPE_F32, { 8 }, x), make(ctx, TEZO_TYPE_F32, { 8 }, x), -1.0f);
    });
}

} // namespace
