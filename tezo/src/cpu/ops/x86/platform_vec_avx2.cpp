// AVX2 forms of the dense vector routines; each gives exactly the portable result.
#include "kernels/kernels.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

// The vector steps of the element-wise routines (platform_vec_binary.inc).
struct lanes {
    static constexpr int64_t kWidth = 8;
    using vec = __m256;
    static vec load(const float * p) { return _mm256_loadu_ps(p); }
    static void store(float * p, vec v) { _mm256_storeu_ps(p, v); }
    static vec splat(float f) { return _mm256_set1_ps(f); }
    static vec add(vec x, vec y) { return _mm256_add_ps(x, y); }
    static vec sub(vec x, vec y) { return _mm256_sub_ps(x, y); }
    static vec mul(vec x, vec y) { return _mm256_mul_ps(x, y); }
    static vec div(vec x, vec y) { return _mm256_div_ps(x, y); }
};

} // namespace

#include "cpu/ops/platform_vec_binary.inc"

void vec_sum_dense(const float * a, float * result, int64_t n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    const int64_t np = n & ~(int64_t) 15;
    for (int64_t i = 0; i < np; i += 16) {
        acc0 = _mm256_add_ps(acc0, _mm256_loadu_ps(a + i));
        acc1 = _mm256_add_ps(acc1, _mm256_loadu_ps(a + i + 8));
    }
    // The fold of the portable form: 16 -> 8 -> 4 -> 2 -> 1.
    const __m256 s8 = _mm256_add_ps(acc0, acc1);
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1));
    float sum = _mm_cvtss_f32(s1);
    for (int64_t i = np; i < n; i++) {
        sum += a[i];
    }
    *result = sum;
}

void vec_max_dense(const float * a, float * result, int64_t n) {
    // _mm*_max_ps(x, m) is (x > m ? x : m), the portable rule, NaNs included.
    __m256 m = _mm256_set1_ps(-INFINITY);
    const int64_t np = n & ~(int64_t) 7;
    for (int64_t i = 0; i < np; i += 8) {
        m = _mm256_max_ps(_mm256_loadu_ps(a + i), m);
    }
    const __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(m, 1), _mm256_castps256_ps128(m));
    const __m128 m2 = _mm_max_ps(_mm_movehl_ps(m4, m4), m4);
    const __m128 m1 = _mm_max_ss(_mm_shuffle_ps(m2, m2, 1), m2);
    float r = _mm_cvtss_f32(m1);
    for (int64_t i = np; i < n; i++) {
        r = a[i] > r ? a[i] : r;
    }
    *result = r;
}

} // namespace tezo::cpu::avx2
