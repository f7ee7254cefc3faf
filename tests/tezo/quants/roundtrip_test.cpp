// Quantizers and dequantizers: error bounds of the round trip, exact bytes for zero blocks,
// pinned seeded errors, and the AVX2 and scalar forms agreeing bit for bit.
#include "support/op_harness.h"

#include <cmath>

using namespace vk_test;
using namespace vk_test::quant;

namespace {

std::vector<uint8_t> quantize_ref(tezo_type t, const std::vector<float> & x) {
    std::vector<uint8_t> q(tezo_row_size(t, (int64_t) x.size()));
    tezo_internal_get_type_traits(t).from_float_reference(x.data(), q.data(), (int64_t) x.size());
    return q;
}

std::vector<float> dequantize(tezo_type t, const std::vector<uint8_t> & q, int64_t n) {
    std::vector<float> y((size_t) n);
    tezo_internal_get_type_traits(t).to_float(q.data(), y.data(), n);
    return y;
}

// The i-quant row quantizers stop on a partial block instead of ignoring it.
bool is_iquant(tezo_type t) {
    return (t >= TEZO_TYPE_IQ2_XXS && t <= TEZO_TYPE_IQ4_XS) || t == TEZO_TYPE_IQ1_M;
}

double rmse(const std::vector<float> & a, const std::vector<float> & b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); i++) s += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
    return std::sqrt(s / (double) a.size());
}

class QuantRoundTripFormat : public ::testing::TestWithParam<format> {};
VK_FORMAT_SUITE(QuantRoundTripFormat);
class QuantActivationFormat : public ::testing::TestWithParam<tezo_type> {};
VK_ACTIVATION_SUITE(QuantActivationFormat);

} // namespace

TEST_P(QuantRoundTripFormat, DequantizersSimdMatchScalarOnRawBlocks) {
    const format & f = GetParam();
    vk_test::rng r(21);
    const int qk = tezo_blck_size(f.type);
    for (fill how : { fill::random, fill::ones, fill::high_bit }) {
        const std::vector<uint8_t> x = raw_weights(f, 5, r, how);
        std::vector<float> simd, scalar;
        both_paths([&] { return dequantize(f.type, x, 5 * qk); }, simd, scalar);
        EXPECT_TRUE(same_bits(simd, scalar)) << f.name << " fill=" << (int) how;
    }
}

// Per 32-value block the reference codes lie within half a step of the input, plus what the
// half-precision rounding of d (relative 2^-11) costs over the largest code magnitude.
TEST(QuantRoundTrip, BlockFormatsStayWithinHalfAStep) {
    struct row { tezo_type type; double steps; double max_code; };
    const row rows[] = {
        { TEZO_TYPE_Q4_0, 16.0, 8.0 },   // step = 2 amax / 16
        { TEZO_TYPE_Q4_1, 15.0, 15.0 },  // step = range / 15
        { TEZO_TYPE_Q5_0, 32.0, 16.0 },
        { TEZO_TYPE_Q5_1, 31.0, 31.0 },
        { TEZO_TYPE_Q8_0, 254.0, 127.0 },
    };
    vk_test::rng r(23);
    const int n = 32 * 64;
    const std::vector<float> x = r.uniform_vector(n, -3.0f, 2.0f);
    for (const row & rw : rows) {
        const std::vector<float> y = dequantize(rw.type, quantize_ref(rw.type, x), n);
        for (int b = 0; b < n / 32; b++) {
            float mn = x[32 * b], mx = x[32 * b];
            double amax = 0.0;
            for (int i = 0; i < 32; i++) {
                mn = std::min(mn, x[32 * b + i]);
                mx = std::max(mx, x[32 * b + i]);
                amax = std::max(amax, (double) std::fabs(x[32 * b + i]));
            }
            const bool offset = rw.type == TEZO_TYPE_Q4_1 || rw.type == TEZO_TYPE_Q5_1;
            const double range = offset ? (double) mx - mn : 2.0 * amax;
            const double step = range / rw.steps;
            // half a step, the fp16 rounding of d over the largest code, and of m
            const double bound = 0.5 * step + step * rw.max_code * 0x1p-11 + (offset ? amax * 0x1p-11 : 0.0) + 1e-6;
            for (int i = 0; i < 32; i++) {
                const int k = 32 * b + i;
                ASSERT_LE(std::fabs((double) y[k] - x[k]), bound)
                    << tezo_type_name(rw.type) << " index " << k << " value " << x[k] << " got " << y[k];
            }
        }
    }
}

TEST(QuantRoundTrip, ZeroBlocksGiveExactBytes) {
    struct row { tezo_type type; std::vector<uint8_t> block; };
    // d = 0 / -8 is a negative zero: its half-precision bits are 0x8000.
    std::vector<uint8_t> q4_0(18, 0x88);
    q4_0[0] = 0x00;
    q4_0[1] = 0x80;
    std::vector<uint8_t> q5_0(22, 0x00);
    q5_0[1] = 0x80;
    for (int i = 2; i < 6; i++) q5_0[i] = 0xFF;   // every code 16: the fifth bit set
    const std::vector<row> rows = {
        { TEZO_TYPE_Q4_0, q4_0 },
        { TEZO_TYPE_Q5_0, q5_0 },
        { TEZO_TYPE_Q4_1, std::vector<uint8_t>(20, 0) },
        { TEZO_TYPE_Q5_1, std::vector<uint8_t>(24, 0) },
        { TEZO_TYPE_Q8_0, std::vector<uint8_t>(34, 0) },
        { TEZO_TYPE_Q8_1, std::vector<uint8_t>(36, 0) },
        { TEZO_TYPE_Q8_K, std::vector<uint8_t>(292, 0) },   // bsums written as zeros too
        { TEZO_TYPE_Q2_K, std::vector<uint8_t>(84, 0) },
        { TEZO_TYPE_Q3_K, std::vector<uint8_t>(110, 0) },
        { TEZO_TYPE_Q4_K, std::vector<uint8_t>(144, 0) },
        { TEZO_TYPE_Q5_K, std::vector<uint8_t>(176, 0) },
        { TEZO_TYPE_Q6_K, std::vector<uint8_t>(210, 0) },
    };
    for (const row & rw : rows) {
        const tezo_type_traits tt = tezo_internal_get_type_traits(rw.type);
        const std::vector<float> zeros((size_t) tt.blck_size, 0.0f);
        for (bool scalar : paths()) {
            scalar_scope path(scalar);
            std::vector<uint8_t> got(tt.type_size, 0xA5);   // stale bytes must be overwritten
            (tt.from_float_reference ? tt.from_float_reference : tt.from_float)(zeros.data(), got.data(), tt.blck_size);
            EXPECT_TRUE(same_bytes(got, rw.block)) << tt.type_name << (scalar ? " scalar" : " simd");
            if (tt.to_float) {
                std::vector<float> y((size_t) tt.blck_size, 1.0f);
                tt.to_float(got.data(), y.data(), tt.blck_size);
                for (float v : y) ASSERT_EQ(v, 0.0f) << tt.type_name;
            }
        }
    }
}

// Seeded RMSE of the reference quantizers on uniform [-1, 1) data, pinned within 1 percent so
// that a change in any search or rounding step shows.
TEST(QuantRoundTrip, SeededRmseIsPinned) {
    struct row { tezo_type type; double rmse; };
    const row rows[] = {
        { TEZO_TYPE_Q4_0, 0.037390 }, { TEZO_TYPE_Q4_1, 0.035040 }, { TEZO_TYPE_Q5_0, 0.017936 },
        { TEZO_TYPE_Q5_1, 0.016831 }, { TEZO_TYPE_Q8_0, 0.0021681 }, { TEZO_TYPE_Q2_K, 0.13291 },
        { TEZO_TYPE_Q3_K, 0.071523 }, { TEZO_TYPE_Q4_K, 0.031140 }, { TEZO_TYPE_Q5_K, 0.015836 },
        { TEZO_TYPE_Q6_K, 0.0075684 },
    };
    vk_test::rng r(29);
    const int n = 256 * 16;
    const std::vector<float> x = r.uniform_vector(n, -1.0f, 1.0f);
    for (const row & rw : rows) {
        const double e = rmse(x, dequantize(rw.type, quantize_ref(rw.type, x), n));
        EXPECT_NEAR(e, rw.rmse, 0.01 * rw.rmse) << tezo_type_name(rw.type) << " rmse " << e;
    }
}

TEST_P(QuantActivationFormat, SimdMatchesScalar) {
    const tezo_type t = GetParam();
    vk_test::rng r(31);
    const tezo_type_traits tt = tezo_internal_get_type_traits(t);
    // Eight blocks, one of them all zero, one with a value far above the others.
    const int n = 8 * tt.blck_size;
    std::vector<float> x = r.uniform_vector((size_t) n, -4.0f, 4.0f);
    for (int i = 0; i < tt.blck_size; i++) x[2 * tt.blck_size + i] = 0.0f;
    x[3 * tt.blck_size + 5] = -1000.0f;
    std::vector<uint8_t> simd(tezo_row_size(t, n)), scalar(tezo_row_size(t, n));
    for (bool on : paths()) {
        scalar_scope path(on);
        tt.from_float(x.data(), (on ? scalar : simd).data(), n);
    }
    EXPECT_TRUE(same_bytes(simd, scalar)) << tt.type_name;
}

TEST(QuantActivation, TiesRoundToEvenWhereTheReferenceRoundsAway) {
    // amax 127 gives d = 1 and id = 1: x * id = 2.5 exactly.
    std::vector<float> x(32, 0.0f);
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -3.5f;
    block_q8_0 ref, act_simd, act_scalar;
    quantize_row_q8_0_reference(x.data(), &ref, 32);
    quantize_row_q8_0(x.data(), &act_simd, 32);
    {
        scalar_scope path(true);
        quantize_row_q8_0(x.data(), &act_scalar, 32);
    }
    EXPECT_EQ(ref.qs[1], 3);
    EXPECT_EQ(ref.qs[2], -4);
    for (const block_q8_0 * b : { &act_simd, &act_scalar }) {
        EXPECT_EQ(b->qs[0], 127);
        EXPECT_EQ(b->qs[1], 2);
        EXPECT_EQ(b->qs[2], -4);
    }
}

TEST(QuantActivation, Q8KLargestMagnitudeGetsMinus127) {
    struct row { float first, second; float d_sign; };
    // The value met first among equal magnitudes decides the sign of d.
    const row rows[] = { { 3.0f, -3.0f, -1.0f }, { -3.0f, 3.0f, 1.0f } };
    for (const row & rw : rows) {
        std::vector<float> x(300, 0.5f);
        x[10] = rw.first;
        x[20] = rw.second;
        for (bool scalar : paths()) {
            scalar_scope path(scalar);
            std::vector<block_q8_K> y(2);
            memset(&y[1], 0x5A, sizeof(block_q8_K));
            quantize_row_q8_K(x.data(), y.data(), 300);   // one block; the last 44 values ignored
            EXPECT_EQ(y[0].qs[10], -127);
            EXPECT_EQ(y[0].qs[20], 127);
            EXPECT_EQ(std::signbit(y[0].d), rw.d_sign < 0);
            EXPECT_EQ(y[0].bsums[0], y[0].qs[10] + 15 * y[0].qs[0]);
            EXPECT_EQ(((const uint8_t *) &y[1])[0], 0x5A) << "a second block was written";
        }
    }
}

TEST(QuantRoundTrip, ReferenceTiesAndSigns) {
    // The first of -3 and +3 is the signed maximum: d = -3 / -8, and -3 gets code 0.
    std::vector<float> x(32, 0.0f);
    x[0] = -3.0f;
    x[1] = 3.0f;
    block_q4_0 b;
    quantize_row_q4_0_reference(x.data(), &b, 32);
    EXPECT_EQ(tezo_fp16_to_fp32(b.d), 0.375f);
    EXPECT_EQ(b.qs[0] & 15, 0);
    // Equal values: q4_1 keeps them in the offset with a zero scale.
    std::vector<float> c(32, 1.25f);
    block_q4_1 b1;
    quantize_row_q4_1_reference(c.data(), &b1, 32);
    EXPECT_EQ(tezo_fp16_to_fp32(b1.d), 0.0f);
    EXPECT_EQ(tezo_fp16_to_fp32(b1.m), 1.25f);
    for (uint8_t q : b1.qs) EXPECT_EQ(q, 0);
}

TEST_P(QuantRoundTripFormat, LengthsOutsideWholeBlocksWriteOnlyWholeBlocks) {
    const format & f = GetParam();
    vk_test::rng r(37);
    const tezo_type_traits tt = tezo_internal_get_type_traits(f.type);
    if (!tt.from_float || is_iquant(f.type)) {
        GTEST_SKIP() << "no row quantizer, or one that stops on a partial block";
    }
    const int qk = tt.blck_size;
    const std::vector<float> x = r.uniform_vector((size_t) (2 * qk), -1.0f, 1.0f);
    std::vector<uint8_t> q(2 * tt.type_size, 0x5A);
    tt.from_float(x.data(), q.data(), qk + qk / 2);
    EXPECT_EQ(q[tt.type_size], 0x5A) << f.name;
    tt.from_float(x.data(), q.data() + tt.type_size, qk - 1);
    EXPECT_EQ(q[tt.type_size], 0x5A) << f.name;
    std::vector<float> y((size_t) (2 * qk), 7.0f);
    tt.to_float(q.data(), y.data(), qk + qk / 2);
    EXPECT_EQ(y[(size_t) qk], 7.0f) << f.name;
}
