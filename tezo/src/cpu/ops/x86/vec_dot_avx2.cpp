// AVX2 forms of the f32 and f16 dot products, in the lane and fold order of the portable forms.
#include "kernels/kernels.h"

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

namespace {

// vec_dot_f16 of x with R rows at once: the same four accumulators per row, x widened once.
template <int R>
void dot_f16_rows(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * const * y) {
    const int np = n & ~31;
    __m256 acc[R][4];
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            acc[r][k] = _mm256_setzero_ps();
        }
    }
    for (int i = 0; i < np; i += 32) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            const __m256 xv = load_f16(x + i + 8 * k);
#pragma GCC unroll 4
            for (int r = 0; r < R; r++) {
                acc[r][k] = _mm256_fmadd_ps(xv, load_f16(y[r] + i + 8 * k), acc[r][k]);
            }
        }
    }
    for (int r = 0; r < R; r++) {
        const __m256 t = _mm256_add_ps(_mm256_add_ps(acc[r][0], acc[r][2]), _mm256_add_ps(acc[r][1], acc[r][3]));
        const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
        const __m128 h = _mm_hadd_ps(u, u);
        double sum = (double) (_mm_cvtss_f32(h) + _mm_cvtss_f32(_mm_shuffle_ps(h, h, 1)));
        for (int i = np; i < n; i++) {
            sum += (double) (_cvtsh_ss(x[i]) * _cvtsh_ss(y[r][i]));
        }
        s[r] = (float) sum;
    }
}

} // namespace

// Three rows take 12 of the 16 registers as accumulators; a fourth goes on alone.
void vec_dot_f16_rows(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * const * y, int nrows) {
    switch (nrows) {
        case 1: vec_dot_f16(n, s, x, y[0]); return;
        case 2: dot_f16_rows<2>(n, s, x, y); return;
        case 3: dot_f16_rows<3>(n, s, x, y); return;
        default:
            dot_f16_rows<3>(n, s, x, y);
            vec_dot_f16_rows(n, s + 3, x, y + 3, nrows - 3);
            return;
    }
}

} // namespace tezo::cpu::avx2
