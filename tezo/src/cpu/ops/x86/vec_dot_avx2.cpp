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

// (acc0 + acc2) + (acc1 + acc3): vec_dot_f16's four accumulators, lane by lane.
inline __m256 join(const __m256 (&acc)[4]) {
    return _mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3]));
}

// The folds of two rows' joined accumulators t at once, each in vec_dot_f16's order
// (u_q = t_q + t_(q+4), then (u0 + u1) + (u2 + u3)): row a's sum in lane 0, row b's in lane 4.
__attribute__((always_inline)) inline __m256 fold_pair(__m256 ta, __m256 tb) {
    const __m256 u = _mm256_add_ps(_mm256_permute2f128_ps(ta, tb, 0x20), _mm256_permute2f128_ps(ta, tb, 0x31));
    const __m256 h = _mm256_hadd_ps(u, u);
    return _mm256_hadd_ps(h, h);
}

// The sums of rows with no tail (n a multiple of 32) from their joined accumulators, two at a
// time: the fold dominates a short dot (the attention's 64 values), done one row at a time.
__attribute__((always_inline)) inline void fold_rows(const __m256 * t, int nrows, float * s) {
    for (int r = 0; r < nrows; r += 2) {
        const __m256 f = fold_pair(t[r], t[r + 1 < nrows ? r + 1 : r]);
        s[r] = _mm256_cvtss_f32(f);
        if (r + 1 < nrows) {
            s[r + 1] = _mm_cvtss_f32(_mm256_extractf128_ps(f, 1));
        }
    }
}

// The most rows of one call, and the longest x that stays widened in registers for all of them.
constexpr int MAX_ROWS = 8;
constexpr int SHORT_MAX = 64;

// vec_dot_f16 of a short x (N = 32 or 64 values) with up to MAX_ROWS rows: x widened once into
// registers, each row's four accumulators in turn.
template <int N>
void dot_f16_short(float * s, const tezo_fp16_t * x, const tezo_fp16_t * const * y, int nrows) {
    __m256 xv[N / 8];
#pragma GCC unroll 8
    for (int v = 0; v < N / 8; v++) {
        xv[v] = load_f16(x + 8 * v);
    }
    __m256 t[MAX_ROWS];
    for (int r = 0; r < nrows; r++) {
        const tezo_fp16_t * yr = y[r];
        __m256 acc[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            acc[k] = _mm256_fmadd_ps(xv[k], load_f16(yr + 8 * k), _mm256_setzero_ps());
        }
#pragma GCC unroll 4
        for (int k = 0; N == 64 && k < 4; k++) {
            acc[k] = _mm256_fmadd_ps(xv[4 + k], load_f16(yr + 32 + 8 * k), acc[k]);
        }
        t[r] = join(acc);
    }
    fold_rows(t, nrows, s);
}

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
    __m256 t[R];
    for (int r = 0; r < R; r++) {
        t[r] = join(acc[r]);
    }
    if (np == n) {
        fold_rows(t, R, s);
        return;
    }
    for (int r = 0; r < R; r++) {
        const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t[r]), _mm256_extractf128_ps(t[r], 1));
        const __m128 h = _mm_hadd_ps(u, u);
        double sum = (double) (_mm_cvtss_f32(h) + _mm_cvtss_f32(_mm_shuffle_ps(h, h, 1)));
        for (int i = np; i < n; i++) {
            sum += (double) (_cvtsh_ss(x[i]) * _cvtsh_ss(y[r][i]));
        }
        s[r] = (float) sum;
    }
}

} // namespace

void vec_dot_f16_rows(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * const * y, int nrows) {
    if ((n == 32 || n == SHORT_MAX) && nrows > 1) {
        for (int r = 0; r < nrows; r += MAX_ROWS) {
            const int rows = nrows - r < MAX_ROWS ? nrows - r : MAX_ROWS;
            if (n == 32) {
                dot_f16_short<32>(s + r, x, y + r, rows);
            } else {
                dot_f16_short<64>(s + r, x, y + r, rows);
            }
        }
        return;
    }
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
