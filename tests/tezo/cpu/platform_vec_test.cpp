// The platform vector routines: exact element-wise results in the documented operand order,
// stride 0, and the fixed orders of the sum and the maximum on both paths.
#include "support/op_harness.h"

#include "cpu/platform_vec.h"

using namespace vk_test;
namespace pv = tezo::cpu;

namespace {

TEST(PlatformVec, ElementWiseIsExactWithOperandOrder) {
    rng r(21);
    for (int n : { 0, 1, 7, 8, 9, 33, 100 }) {
        const std::vector<float> a = r.uniform_vector((size_t) n, -3.0f, 3.0f);
        const std::vector<float> b = r.uniform_vector((size_t) n, 0.5f, 3.0f);
        const float s = b.empty() ? 1.0f : b[0];
        for (bool scalar : paths()) {
            scalar_scope sc(scalar);
            std::vector<float> c(n);
            struct op_case {
                const char * name;
                std::function<void()> run;
                std::function<float(int)> want;
            };
            const op_case cases[] = {
                { "add", [&] { pv::vec_add(a.data(), 1, b.data(), 1, c.data(), 1, n); }, [&](int i) { return a[i] + b[i]; } },
                // the subtrahend and the divisor come first
                { "sub", [&] { pv::vec_sub(b.data(), 1, a.data(), 1, c.data(), 1, n); }, [&](int i) { return a[i] - b[i]; } },
                { "mul", [&] { pv::vec_mul(a.data(), 1, b.data(), 1, c.data(), 1, n); }, [&](int i) { return a[i] * b[i]; } },
                { "div", [&] { pv::vec_div(b.data(), 1, a.data(), 1, c.data(), 1, n); }, [&](int i) { return a[i] / b[i]; } },
                { "scale", [&] { pv::vec_scale(a.data(), 1, &s, c.data(), 1, n); }, [&](int i) { return a[i] * s; } },
                { "add stride 0", [&] { pv::vec_add(a.data(), 1, &s, 0, c.data(), 1, n); }, [&](int i) { return a[i] + s; } },
                { "div stride 0", [&] { pv::vec_div(&s, 0, a.data(), 1, c.data(), 1, n); }, [&](int i) { return a[i] / s; } },
            };
            for (const op_case & oc : cases) {
                std::fill(c.begin(), c.end(), NAN);
                oc.run();
                for (int i = 0; i < n; i++) {
                    ASSERT_EQ(bits_of(c[i]), bits_of(oc.want(i))) << oc.name << " n " << n << " i " << i;
                }
            }
            // strided operands take the element path
            if (n >= 2) {
                std::vector<float> out(n);
                pv::vec_add(a.data(), 2, b.data(), 2, out.data(), 1, n / 2);
                for (int i = 0; i < n / 2; i++) ASSERT_EQ(out[i], a[2 * i] + b[2 * i]);
            }
        }
    }
}

TEST(PlatformVec, SumAndMaxAgreeOnBothPaths) {
    rng r(22);
    for (int n : { 0, 1, 15, 16, 17, 64, 1001 }) {
        std::vector<float> a = r.uniform_vector((size_t) n, -10.0f, 10.0f);
        float sum[2], mx[2];
        for (bool scalar : paths()) {
            scalar_scope sc(scalar);
            pv::vec_sum(a.data(), 1, &sum[scalar], n);
            pv::vec_max(a.data(), 1, &mx[scalar], n);
        }
        EXPECT_EQ(bits_of(sum[0]), bits_of(sum[1])) << n;
        EXPECT_EQ(bits_of(mx[0]), bits_of(mx[1])) << n;
        double ref = 0.0, abs_sum = 0.0;
        float ref_max = -INFINITY;
        for (float v : a) {
            ref += v;
            abs_sum += std::fabs(v);
            ref_max = std::max(ref_max, v);
        }
        // the 16-lane fold stays within n * eps of the exact sum
        EXPECT_NEAR(sum[1], ref, (n + 1) * 0x1p-23 * abs_sum + 1e-30) << n;
        EXPECT_EQ(mx[1], ref_max) << n;
        // a strided row follows the same order as a dense copy of it
        if (n > 0) {
            std::vector<float> wide(2 * (size_t) n);
            for (int i = 0; i < n; i++) wide[2 * i] = a[i];
            float strided;
            pv::vec_sum(wide.data(), 2, &strided, n);
            EXPECT_EQ(bits_of(strided), bits_of(sum[1])) << n;
        }
    }
}

TEST(PlatformVec, MaxPassesOverNaN) {
    std::vector<float> a(20, NAN);
    for (bool scalar : paths()) {
        scalar_scope sc(scalar);
        float m;
        pv::vec_max(a.data(), 1, &m, 20);
        EXPECT_EQ(m, -INFINITY);
        a[13] = -5.0f;
        a[3] = -7.0f;
        pv::vec_max(a.data(), 1, &m, 20);
        EXPECT_EQ(m, -5.0f);
        a[13] = NAN;
        a[3] = NAN;
    }
}

TEST(PlatformVec, SgemmIsTheRowMajorProduct) {
    rng r(23);
    const int m = 5, n = 7, k = 33;
    const std::vector<float> A = r.uniform_vector(m * k, -1, 1), B = r.uniform_vector(k * n, -1, 1);
    std::vector<float> C(m * n, NAN), Ct(m * n, NAN);
    pv::sgemm(false, false, m, n, k, A.data(), k, B.data(), n, C.data(), n);
    // the same product with B stored transposed
    std::vector<float> Bt(n * k);
    for (int i = 0; i < k; i++)
        for (int j = 0; j < n; j++) Bt[j * k + i] = B[i * n + j];
    pv::sgemm(false, true, m, n, k, A.data(), k, Bt.data(), k, Ct.data(), n);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) {
            double ref = 0.0;
            for (int l = 0; l < k; l++) ref += (double) A[i * k + l] * B[l * n + j];
            EXPECT_NEAR(C[i * n + j], ref, 1e-5);
            EXPECT_NEAR(Ct[i * n + j], ref, 1e-5);
        }
}

} // namespace

// Present only when the build links OpenBLAS.
extern "C" int openblas_get_num_threads(void) __attribute__((weak));

namespace {

// A small product runs on one BLAS thread: woken threads would spin on cores the caller's own
// threads need. A large one gets more; the count follows the shape alone.
TEST(PlatformVec, SgemmThreadsFollowTheProductsSize) {
    if (!tezo_cpu_has_blas() || openblas_get_num_threads == nullptr) {
        GTEST_SKIP() << "built without OpenBLAS";
    }
    const int64_t small = 64, large = 384;
    std::vector<float> A(large * large, 0.25f), B(large * large, 0.5f), C(large * large);
    pv::sgemm(false, true, large, large, large, A.data(), large, B.data(), large, C.data(), large);
    const int large_threads = openblas_get_num_threads();
    pv::sgemm(false, true, small, small, small, A.data(), small, B.data(), small, C.data(), small);
    EXPECT_EQ(openblas_get_num_threads(), 1);
    EXPECT_FLOAT_EQ(C[0], 0.125f * (float) small);
    // 384^3 multiply-adds are 6 threads' worth, as many as the library has
    EXPECT_GE(large_threads, 1);
    EXPECT_LE(large_threads, 6);
}

} // namespace
