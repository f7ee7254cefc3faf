// AVX2 forms of the f32 and f16 dot products, in the lane and fold order of the portable forms.
#include "cpu/kernels.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

__m256 load_f16(const tezo_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}

} // namespace

void vec_dot_f32(int n, float * s, const float * x, const float * y) {
    const int np = n & ~15;
    // lo holds accumulators 0 and 1 (elements 0-7 of a block), hi accumulators 2 and 3.
    __m256 lo = _mm256_setzero_ps();
    __m256 hi = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 16) {
        lo = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), lo);
        hi = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), hi);
    }
    // (acc0 + acc2) + (acc1 + acc3), then (t0 + t1) + (t2 + t3).
    const __m256 r = _mm256_add_ps(lo, hi);
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    const __m128 h = _mm_hadd_ps(t, t);
    float sum = _mm_cvtss_f32(h) + _mm_cvtss_f32(_mm_shuffle_ps(h, h, 1));
    for (int i = np; i < n; i++) {
        sum = std::fmaf(x[i], y[i], sum);
    }
    *s = sum;
}

void vec_dot_f16(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * y) {
    const int np = n & ~31;
    __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; k++) {
            acc[k] = _mm256_fmadd_ps(load_f16(x + i + 8 * k), load_f16(y + i + 8 * k), acc[k]);
        }
    }
    const __m256 t = _mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3]));
    const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    const __m128 h = _mm_hadd_ps(u, u);
    double sum = (double) (_mm_cvtss_f32(h) + _mm_cvtss_f32(_mm_shuffle_ps(h, h, 1)));
    for (int i = np; i < n; i++) {
        sum += (double) (_cvtsh_ss(x[i]) * _cvtsh_ss(y[i]));
    }
    *s = (float) sum;
}

} // namespace tezo::cpu::avx2
