// The f32, f16 and bf16 dot products: summation order, the SIMD forms against the portable ones,
// and accuracy against a double-precision reference.
#include "support/op_harness.h"

#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"

#include <algorithm>

using namespace vk_test;

namespace {

double ref_dot(const std::vector<float> & x, const std::vector<float> & y) {
    double s = 0.0;
    for (size_t i = 0; i < x.size(); i++) s += (double) x[i] * (double) y[i];
    return s;
}

double ref_abs_dot(const std::vector<float> & x, const std::vector<float> & y) {
    double s = 0.0;
    for (size_t i = 0; i < x.size(); i++) s += std::fabs((double) x[i] * (double) y[i]);
    return s;
}

std::vector<tezo_fp16_t> to_f16(std::vector<float> & v) {
    std::vector<tezo_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        h[i] = tezo_fp32_to_fp16(v[i]);
        v[i] = tezo_fp16_to_fp32(h[i]);  // the values the product really sees
    }
    return h;
}

std::vector<tezo_bf16_t> to_bf16(std::vector<float> & v) {
    std::vector<tezo_bf16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        h[i] = tezo_fp32_to_bf16(v[i]);
        v[i] = tezo_bf16_to_fp32(h[i]);
    }
    return h;
}

float dot(tezo_type type, int n, const void * x, const void * y) {
    float s = -1.0f;
    tezo_internal_get_type_traits(type).vec_dot(n, &s, 0, x, 0, y, 0, 1);
    return s;
}

// Lengths at the block edges of both lane layouts.
const int kLengths[] = { 0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 100, 255, 256, 1000, 4099 };

TEST(VecDot, MatchesDoubleReferenceOnBothPaths) {
    rng r(11);
    for (int n : kLengths) {
        std::vector<float> x = r.uniform_vector((size_t) n, -2.0f, 2.0f);
        std::vector<float> y = r.uniform_vector((size_t) n, -2.0f, 2.0f);
        std::vector<float> x16 = x, y16 = y, xb = x, yb = y;
        const std::vector<tezo_fp16_t> hx = to_f16(x16), hy = to_f16(y16);
        const std::vector<tezo_bf16_t> bx = to_bf16(xb), by = to_bf16(yb);

        float got[2][3];
        for (bool scalar : paths()) {
            scalar_scope s(scalar);
            got[scalar][0] = dot(TEZO_TYPE_F32, n, x.data(), y.data());
            got[scalar][1] = dot(TEZO_TYPE_F16, n, hx.data(), hy.data());
            got[scalar][2] = dot(TEZO_TYPE_BF16, n, bx.data(), by.data());
        }
        for (int t = 0; t < 3; t++) {
            EXPECT_EQ(bits_of(got[0][t]), bits_of(got[1][t])) << "type " << t << " n " << n;
        }
        // f32 sums: a few roundings per lane and fold; the bound is n * eps * sum |x y|.
        const float eps = 0x1p-23f;
        EXPECT_NEAR(got[1][0], ref_dot(x, y), (n + 4) * eps * ref_abs_dot(x, y) + 1e-30) << n;
        EXPECT_NEAR(got[1][1], ref_dot(x16, y16), (n + 4) * eps * ref_abs_dot(x16, y16) + 1e-30) << n;
        // bf16: the exact double sum of exact products, rounded once.
        EXPECT_EQ(got[1][2], (float) ref_dot(xb, yb)) << n;
    }
}

// One f16 row against up to ten (the query heads of a key head and more): each result is that
// row pair's own dot, bit for bit, the short rows of the attention's heads (32, 64) included.
TEST(VecDot, F16RowsAreEachRowsDot) {
    VK_REQUIRE_SIMD();
    rng r(13);
    constexpr int kRows = 10;
    for (int n : kLengths) {
        std::vector<float> x = r.uniform_vector((size_t) n, -2.0f, 2.0f);
        const std::vector<tezo_fp16_t> hx = to_f16(x);
        std::vector<std::vector<tezo_fp16_t>> hy;
        const tezo_fp16_t * ys[kRows];
        for (int k = 0; k < kRows; k++) {
            std::vector<float> y = r.uniform_vector((size_t) n, -2.0f, 2.0f);
            hy.push_back(to_f16(y));
        }
        for (int k = 0; k < kRows; k++) {
            ys[k] = hy[k].data();
        }
        for (int rows = 1; rows <= kRows; rows++) {
            for (bool scalar : paths()) {
                scalar_scope s(scalar);
                float got[kRows];
                std::fill(got, got + kRows, -1.0f);
                tezo::cpu::kernels().vec_dot_f16_rows(n, got, hx.data(), ys, rows);
                for (int k = 0; k < rows; k++) {
                    EXPECT_EQ(bits_of(got[k]), bits_of(dot(TEZO_TYPE_F16, n, hx.data(), ys[k])))
                        << "n " << n << ", row " << k << " of " << rows << (scalar ? ", scalar" : "");
                }
            }
        }
    }
}

TEST(VecDot, F32SummationOrder) {
    rng r(12);
    for (int n : { 15, 16, 47 }) {
        std::vector<float> x = r.uniform_vector((size_t) n, -1.0f, 1.0f);
        std::vector<float> y = r.uniform_vector((size_t) n, -1.0f, 1.0f);
        // 16 fused lanes, the fold (a0 + a2) + (a1 + a3) per lane, then a fused tail.
        float acc[16] = {};
        const int np = n / 16 * 16;
        for (int i = 0; i < np; i += 16)
            for (int l = 0; l < 16; l++) acc[l] = std::fmaf(x[i + l], y[i + l], acc[l]);
        float t[4];
        for (int j = 0; j < 4; j++) t[j] = (acc[j] + acc[8 + j]) + (acc[4 + j] + acc[12 + j]);
        float want = (t[0] + t[1]) + (t[2] + t[3]);
        for (int i = np; i < n; i++) want = std::fmaf(x[i], y[i], want);
        for (bool scalar : paths()) {
            scalar_scope s(scalar);
            EXPECT_EQ(bits_of(dot(TEZO_TYPE_F32, n, x.data(), y.data())), bits_of(want)) << n;
        }
    }
}

TEST(VecDot, F16DoesNotOverflowOnLongRows) {
    // 2048 products of 16 * 16: half-precision running sums would reach infinity.
    std::vector<tezo_fp16_t> x(2048, tezo_fp32_to_fp16(16.0f));
    for (bool scalar : paths()) {
        scalar_scope s(scalar);
        EXPECT_EQ(dot(TEZO_TYPE_F16, 2048, x.data(), x.data()), 524288.0f);
        // below one block the sum is the double sequential sum
        EXPECT_EQ(dot(TEZO_TYPE_F16, 31, x.data(), x.data()), 31.0f * 256.0f);
    }
}

TEST(VecDot, Bf16IsTheRoundedDoubleSum) {
    // 1 + 2^-30 - 1 in f32 would give 0; the double sum keeps the small term.
    std::vector<float> x = { 1.0f, 0x1p-30f, -1.0f }, y = { 1.0f, 1.0f, 1.0f };
    const std::vector<tezo_bf16_t> bx = to_bf16(x), by = to_bf16(y);
    EXPECT_EQ(dot(TEZO_TYPE_BF16, 3, bx.data(), by.data()), 0x1p-30f);
}

} // namespace
