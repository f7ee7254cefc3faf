// Quantized dot products: the AVX2 and scalar forms agree bit for bit on raw blocks, and the
// result matches a double-precision sum over the dequantised values.
#include "support/op_harness.h"

#include <cmath>
#include <limits>

using namespace vk_test;
using namespace vk_test::quant;

namespace {

float dot(const tezo_type_traits & tt, int n, const void * x, const void * y) {
    float s = -1.0f;
    tt.vec_dot(n, &s, 0, x, 0, y, 0, 1);
    return s;
}

class QuantDotFormat : public ::testing::TestWithParam<format> {};
VK_FORMAT_SUITE(QuantDotFormat);

} // namespace

TEST_P(QuantDotFormat, SimdMatchesScalarOnRawBlocks) {
    const format & f = GetParam();
    vk_test::rng r(7);
    const tezo_type_traits tt = tezo_internal_get_type_traits(f.type);
    const int qk = tt.blck_size;
    for (fill how : { fill::random, fill::zeros, fill::ones, fill::high_bit }) {
        // Block counts at the edges of the pair loop: 1, 2, 3, and longer odd and even runs.
        for (int nb : { 1, 2, 3, 7, 16 }) {
            const std::vector<uint8_t> x = raw_weights(f, nb, r, how);
            const std::vector<uint8_t> y = raw_activations(tt.vec_dot_type, nb, r, how);
            std::vector<float> simd, scalar;
            both_paths([&] { return std::vector<float>{ dot(tt, nb * qk, x.data(), y.data()) }; }, simd, scalar);
            EXPECT_TRUE(same_bits(simd, scalar)) << f.name << " nb=" << nb << " fill=" << (int) how;
            EXPECT_TRUE(std::isfinite(simd[0])) << f.name;
        }
    }
}

TEST_P(QuantDotFormat, MatchesDoubleSumOfDequantisedValues) {
    const format & f = GetParam();
    vk_test::rng r(11);
    const tezo_type_traits tt = tezo_internal_get_type_traits(f.type);
    const tezo_type_traits yt = tezo_internal_get_type_traits(tt.vec_dot_type);
    for (int nb : { 1, 5, 16 }) {
        const int n = nb * tt.blck_size;
        const std::vector<float> xf = r.uniform_vector((size_t) n, -1.0f, 1.0f);
        const std::vector<float> yf = r.uniform_vector((size_t) n, -1.0f, 1.0f);
        std::vector<uint8_t> x(tezo_row_size(f.type, n)), y(tezo_row_size(tt.vec_dot_type, n));
        if (tt.from_float_reference) {
            tt.from_float_reference(xf.data(), x.data(), n);
        } else {
            const std::vector<float> ones((size_t) n, 1.0f);
            tezo_quantize_chunk(f.type, xf.data(), x.data(), 0, 1, n, ones.data());
        }
        yt.from_float(yf.data(), y.data(), n);

        std::vector<float> xd((size_t) n);
        tt.to_float(x.data(), xd.data(), n);
        const std::vector<double> yd = activation_values(tt.vec_dot_type, y.data(), n);
        double ref = 0.0, mag = 0.0;
        for (int i = 0; i < n; i++) {
            ref += (double) xd[i] * yd[i];
            mag += std::fabs((double) xd[i] * yd[i]);
        }
        // q4_1 and q5_1 take their offset term from s, the half-precision d * sum(q): each
        // block may be off by |m * s| * 2^-11.
        double offset_slack = 0.0;
        if (tt.vec_dot_type == TEZO_TYPE_Q8_1) {
            for (int b = 0; b < nb; b++) {
                const tezo_fp16_t m = f.type == TEZO_TYPE_Q4_1 ? ((const block_q4_1 *) x.data())[b].m
                                                              : ((const block_q5_1 *) x.data())[b].m;
                const tezo_fp16_t s = ((const block_q8_1 *) y.data())[b].s;
                offset_slack += std::fabs((double) tezo_fp16_to_fp32(m) * tezo_fp16_to_fp32(s)) * 0x1p-11;
            }
        }
        for (bool scalar : paths()) {
            scalar_scope path(scalar);
            const float s = dot(tt, n, x.data(), y.data());
            // f32 rounding of the block-level scale products and sums: 1e-5 of sum |x_i y_i|.
            const double tol = 1e-5 * mag + offset_slack;
            EXPECT_NEAR(s, ref, tol) << f.name << " nb=" << nb << (scalar ? " scalar" : " simd");
        }
    }
}

TEST_P(QuantDotFormat, OnlyWholeBlocksAreRead) {
    const format & f = GetParam();
    vk_test::rng r(13);
    const tezo_type_traits tt = tezo_internal_get_type_traits(f.type);
    const int qk = tt.blck_size;
    // Three blocks, then a fourth whose scales are NaN: it must not be touched.
    std::vector<uint8_t> x = raw_weights(f, 4, r, fill::random);
    std::vector<uint8_t> y = raw_activations(tt.vec_dot_type, 4, r, fill::random);
    const size_t size = tezo_type_size(f.type);
    for (size_t off : f.f16_fields) {
        const tezo_fp16_t nan = 0x7e00;
        memcpy(x.data() + 3 * size + off, &nan, 2);
    }
    for (bool scalar : paths()) {
        scalar_scope path(scalar);
        const float three = dot(tt, 3 * qk, x.data(), y.data());
        const float partial = dot(tt, 4 * qk - 1, x.data(), y.data());
        const float none = dot(tt, qk - 1, x.data(), y.data());
        EXPECT_TRUE(std::isfinite(three)) << f.name;
        EXPECT_TRUE(same_bits({ partial }, { three })) << f.name << " remainder of a block is ignored";
        EXPECT_EQ(none, 0.0f) << f.name << " below one block";
    }
}

// Each 32-value result is the sum of its per-block products, and q4_1/q5_1 blocks with d = 0
// contribute exactly m * s.
TEST(QuantDot, OffsetFormatsWithZeroScaleGiveOffsetTimesSum) {
    vk_test::rng r(17);
    for (tezo_type t : { TEZO_TYPE_Q4_1, TEZO_TYPE_Q5_1 }) {
        const format & f = format_of(t);
        const tezo_type_traits tt = tezo_internal_get_type_traits(t);
        std::vector<uint8_t> x = raw_weights(f, 1, r, fill::random);
        std::vector<uint8_t> y = raw_activations(TEZO_TYPE_Q8_1, 1, r, fill::random);
        put_f16(x.data(), 0.0f);
        put_f16(x.data() + 2, 0.75f);
        put_f16(y.data() + 2, -3.5f);
        for (bool scalar : paths()) {
            scalar_scope path(scalar);
            EXPECT_EQ(dot(tt, 32, x.data(), y.data()), 0.75f * -3.5f) << f.name;
        }
    }
}

TEST(QuantDot, Q8_0WeightOfMinus128TimesActivationOfMinus128) {
    // Two full blocks of -128 by -128: 64 * 16384 exactly, no 16-bit saturation on either path.
    std::vector<block_q8_0> x(2), y(2);
    for (int b = 0; b < 2; b++) {
        x[b].d = y[b].d = tezo_fp32_to_fp16(1.0f);
        memset(x[b].qs, 0x80, 32);
        memset(y[b].qs, 0x80, 32);
    }
    for (bool scalar : paths()) {
        scalar_scope path(scalar);
        float s = 0.0f;
        tezo_vec_dot_q8_0_q8_0(64, &s, 0, x.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(s, 64.0f * 16384.0f) << (scalar ? "scalar" : "simd");
    }
}
