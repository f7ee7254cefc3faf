// The rounding rule and the importance-weighted scale and minimum search.
#include "support/op_harness.h"
#include "quants/quants_impl.h"

#include <cmath>

TEST(QuantSearch, FastRoundIntIsRoundHalfToEven) {
    struct row { float v; int want; };
    const row rows[] = { { 2.5f, 2 }, { 3.5f, 4 }, { -2.5f, -2 }, { 0.5f, 0 }, { 1.5f, 2 },
                         { -0.49f, 0 }, { 126.6f, 127 }, { -127.5f, -128 }, { 4194303.0f, 4194303 } };
    for (const row & r : rows) {
        EXPECT_EQ(fast_round_int(r.v), r.want) << r.v;
    }
}

namespace {

struct qkx3_result {
    float scale, neg_min;
    std::vector<uint8_t> L;
};

qkx3_result qkx3(int nmax, const std::vector<float> & x, const float * w) {
    // The 0xEE fill is above every nmax used here, so a level left unwritten fails the level
    // checks.
    qkx3_result r{ 0, 0, std::vector<uint8_t>(x.size(), 0xEE) };
    std::vector<uint8_t> aux(x.size());
    r.scale = make_qkx3_quants((int) x.size(), nmax, x.data(), w, r.L.data(), &r.neg_min, aux.data());
    return r;
}

} // namespace

TEST(QuantSearch, Qkx3FlatAndDegenerateGroups) {
    // Equal non-positive values are flat: levels 0, the value in the offset, scale 0.
    const qkx3_result flat = qkx3(15, std::vector<float>(32, -1.0f), nullptr);
    EXPECT_EQ(flat.scale, 0.0f);
    EXPECT_EQ(flat.neg_min, 1.0f);
    for (uint8_t l : flat.L) EXPECT_EQ(l, 0);
    // All zero, with weights: flat too.
    const std::vector<float> ones(16, 1.0f);
    const qkx3_result zero = qkx3(3, std::vector<float>(16, 0.0f), ones.data());
    EXPECT_EQ(zero.scale, 0.0f);
    for (uint8_t l : zero.L) EXPECT_EQ(l, 0);
    // Equal positive values: the minimum is forced to 0, so the levels reach nmax.
    const qkx3_result pos = qkx3(31, std::vector<float>(32, 0.5f), nullptr);
    EXPECT_EQ(pos.neg_min, 0.0f);
    for (uint8_t l : pos.L) EXPECT_EQ(l, 31);
    EXPECT_NEAR(pos.scale * 31, 0.5f, 1e-6f);   // f32 division, |error| <= 2 ulp of 0.5
}

TEST(QuantSearch, Qkx3ZeroWeightsKeepTheFirstEstimate) {
    vk_test::rng r(41);
    const std::vector<float> x = r.uniform_vector(32, -1.0f, 2.0f);
    const std::vector<float> w(32, 0.0f);
    const qkx3_result got = qkx3(15, x, w.data());
    // Starting lo at 0 keeps the minimum from being positive, so -lo is never negative; hi starts
    // at x[0] instead.
    float lo = 0.0f, hi = x[0];
    for (float v : x) { lo = std::min(lo, v); hi = std::max(hi, v); }
    const float iscale = 15 / (hi - lo);
    // Taking the reciprocal of iscale repeats both f32 roundings; (hi - lo) / 15 could differ in
    // the last bit and fail this exact comparison.
    EXPECT_EQ(got.scale, 1.0f / iscale);
    EXPECT_EQ(got.neg_min, -lo);
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_EQ(got.L[i], clamp_int(fast_round_int(iscale * (x[i] - lo)), 0, 15)) << "index " << i;
    }
}

TEST(QuantSearch, Qkx3FitsBetterThanTheRangeAlone) {
    vk_test::rng r(43);
    for (int nmax : { 3, 15, 31 }) {
        const int n = nmax == 3 ? 16 : 32;
        const std::vector<float> x = r.uniform_vector((size_t) n, -1.0f, 1.0f);
        const std::vector<float> w = r.uniform_vector((size_t) n, 0.1f, 2.0f);
        const qkx3_result got = qkx3(nmax, x, w.data());
        EXPECT_GE(got.neg_min, 0.0f);
        float lo = 0.0f, hi = x[0];
        for (float v : x) { lo = std::min(lo, v); hi = std::max(hi, v); }
        double err = 0.0, err_range = 0.0;
        const float s0 = (hi - lo) / nmax;
        for (int i = 0; i < n; i++) {
            ASSERT_LE(got.L[i], nmax);
            const double e = got.scale * got.L[i] - got.neg_min - x[i];
            const int l0 = clamp_int(fast_round_int((x[i] - lo) / s0), 0, nmax);
            // Error of the unweighted range grid: with lo = -1, hi = 1 and nmax = 3, s0 is 2/3, so
            // x = 0.2 gets level 2, decodes to 0.333 and errs by 0.133.
            const double e0 = s0 * l0 + lo - x[i];
            err += w[i] * e * e;
            err_range += w[i] * e0 * e0;
        }
        // Equality is allowed because the search may end on the range fit itself; the relative
        // slack absorbs rounding.
        EXPECT_LE(err, err_range * (1 + 1e-5)) << "nmax " << nmax;
    }
}
