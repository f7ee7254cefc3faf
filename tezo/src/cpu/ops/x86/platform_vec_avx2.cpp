// AVX2 forms of the dense vector routines; each gives exactly the portable result.
#include "cpu/kernels.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

// b either advances with the row (sb == 1) or is one repeated value (sb == 0).
template <typename Vop, typename Sop>
void binary(const float * a, const float * b, int64_t sb, float * c, int64_t n, Vop vop, Sop sop) {
    int64_t i = 0;
    if (sb == 0) {
        const __m256 vb = _mm256_set1_ps(*b);
        for (; i + 8 <= n; i += 8) {
            _mm256_storeu_ps(c + i, vop(_mm256_loadu_ps(a + i), vb));
        }
        for (; i < n; i++) {
            c[i] = sop(a[i], *b);
        }
        return;
    }
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(c + i, vop(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    }
    for (; i < n; i++) {
        c[i] = sop(a[i], b[i]);
    }
}

} // namespace

void vec_add_dense(const float * a, const float * b, int64_t sb, float * c, int64_t n) {
    binary(a, b, sb, c, n, [](__m256 x, __m256 y) { return _mm256_add_ps(x, y); },
           [](float x, float y) { return x + y; });
}

void vec_sub_dense(const float * b, int64_t sb, const float * a, float * c, int64_t n) {
    binary(a, b, sb, c, n, [](__m256 x, __m256 y) { return _mm256_sub_ps(x, y); },
           [](float x, float y) { return x - y; });
}

void vec_mul_dense(const float * a, const float * b, int64_t sb, float * c, int64_t n) {
    binary(a, b, sb, c, n, [](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); },
           [](float x, float y) { return x * y; });
}

void vec_div_dense(const float * b, int64_t sb, const float * a, float * c, int64_t n) {
    binary(a, b, sb, c, n, [](__m256 x, __m256 y) { return _mm256_div_ps(x, y); },
           [](float x, float y) { return x / y; });
}

void vec_scale_dense(const float * a, float s, float * c, int64_t n) {
    vec_mul_dense(a, &s, 0, c, n);
}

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
