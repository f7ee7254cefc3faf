// The instruction-set row functions (AVX2, arm64 Advanced SIMD) against their portable forms,
// bit for bit, at the lengths around the vector widths and on the special values of each
// function. The SIMD forms are reached through the kernel table, which holds them on a machine
// that runs them (the kernel-table test checks that), so the file builds where they do not exist.
#include "support/op_harness.h"
#include "cpu/ops/transformer_kernels.h"

using namespace vk_test;
namespace cpu = tezo::cpu;

namespace {

// The table of the SIMD path: the instruction-set forms where the list has them.
const cpu::kernel_table & simd_forms() {
    scalar_scope path(false);
    return cpu::kernels();
}

const int lengths[] = { 0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 80, 127, 128, 4096 };

TEST(RowFunctions, SoftMaxExponentialAgrees) {
    VK_REQUIRE_SIMD();
    for (int n : lengths) {
        auto x = random(91, (size_t) n, -150.0f, 0.0f);
        // The edges of the exponent range and masked values.
        const float special[] = { -INFINITY, -87.5f, -88.8f, -103.9f, -126.0f, -200.0f, -0.0f, 0.0f };
        for (int i = 0; i < n && i < 8; i++) x[i * 7 % n] = special[i];
        std::vector<float> ya(n), ys(n);
        const double sa = simd_forms().soft_max_exp_row(n, ya.data(), x.data(), 0.0f);
        const double ss = cpu::scalar::soft_max_exp_row(n, ys.data(), x.data(), 0.0f);
        EXPECT_TRUE(same_bits(ya, ys)) << "n = " << n;
        EXPECT_EQ(sa, ss) << "n = " << n;
    }
}

TEST(RowFunctions, ExponentialIsCloseToExp) {
    for (float x = -100.0f; x <= 0.0f; x += 0.37f) {
        EXPECT_NEAR(cpu::scalar::exp_lane(x), std::exp((double) x), 4e-7 * std::exp((double) x) + 1e-45) << x;  // a few ulps
    }
    EXPECT_EQ(cpu::scalar::exp_lane(-INFINITY), 0.0f);
}

TEST(RowFunctions, SumsAgree) {
    VK_REQUIRE_SIMD();
    for (int n : lengths) {
        const auto x = random(92, (size_t) n, -5.0f, 5.0f), z = random(93, (size_t) n);
        EXPECT_EQ(simd_forms().sum_row(n, x.data()), cpu::scalar::sum_row(n, x.data())) << n;
        EXPECT_EQ(simd_forms().sum_sq_row(n, x.data()), cpu::scalar::sum_sq_row(n, x.data())) << n;
        EXPECT_EQ(simd_forms().sum_prod_row(n, x.data(), z.data()), cpu::scalar::sum_prod_row(n, x.data(), z.data())) << n;
    }
}

TEST(RowFunctions, AccumulatorUpdatesAgree) {
    VK_REQUIRE_SIMD();
    for (int n : lengths) {
        const auto v = random(94, (size_t) n), acc0 = random(95, (size_t) n);
        std::vector<tezo_fp16_t> h(n);
        for (int i = 0; i < n; i++) h[i] = tezo_compute_fp32_to_fp16(v[i]);
        auto a = acc0, b = acc0;
        simd_forms().fma_row_f32(n, a.data(), v.data(), 0.3f);
        cpu::scalar::fma_row_f32(n, b.data(), v.data(), 0.3f);
        EXPECT_TRUE(same_bits(a, b)) << n;
        a = acc0, b = acc0;
        simd_forms().fma_row_f16(n, a.data(), h.data(), -1.7f);
        cpu::scalar::fma_row_f16(n, b.data(), h.data(), -1.7f);
        EXPECT_TRUE(same_bits(a, b)) << n;
    }
}

TEST(RowFunctions, RotationsAgree) {
    VK_REQUIRE_SIMD();
    for (int n : lengths) {
        if (n % 2) continue;
        const auto x = random(96, (size_t) n, -8.0f, 8.0f), cache = random(97, (size_t) n);
        std::vector<tezo_fp16_t> h(n);
        for (int i = 0; i < n; i++) h[i] = tezo_compute_fp32_to_fp16(x[i]);
        std::vector<float> a(n), b(n);
        simd_forms().rope_pairs_f32(n, a.data(), x.data(), cache.data());
        cpu::scalar::rope_pairs_f32(n, b.data(), x.data(), cache.data());
        EXPECT_TRUE(same_bits(a, b)) << n;
        simd_forms().rope_halves_f32(n, a.data(), x.data(), cache.data());
        cpu::scalar::rope_halves_f32(n, b.data(), x.data(), cache.data());
        EXPECT_TRUE(same_bits(a, b)) << n;
        std::vector<tezo_fp16_t> ha(n), hb(n);
        simd_forms().rope_pairs_f16(n, ha.data(), h.data(), cache.data());
        cpu::scalar::rope_pairs_f16(n, hb.data(), h.data(), cache.data());
        EXPECT_EQ(ha, hb) << n;
        simd_forms().rope_halves_f16(n, ha.data(), h.data(), cache.data());
        cpu::scalar::rope_halves_f16(n, hb.data(), h.data(), cache.data());
        EXPECT_EQ(ha, hb) << n;
    }
}

} // namespace
