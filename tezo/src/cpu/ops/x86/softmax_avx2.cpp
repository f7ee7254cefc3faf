// AVX2 form of the soft-max row exponential: the four-lane polynomial on eight lanes, with the
// sums taken four lanes at a time in the portable order.
#include "cpu/ops/transformer_kernels.h"
#include "cpu/ops/x86/lane_exp_avx2.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

// exp(x) on eight lanes: the SILU denominator is exp(-x), and the negation is exact.
inline __m256 exp8(__m256 x) { return silu_denominator(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f))); }

// (a0 + a1) + (a2 + a3) of a four-lane group.
inline float sum4(__m128 a) {
    const __m128 pairs = _mm_hadd_ps(a, a);  // a0 + a1, a2 + a3
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

} // namespace

double soft_max_exp_row(int64_t n, float * y, const float * x, float max) {
    const __m256 vmax = _mm256_set1_ps(max);
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        _mm256_storeu_ps(y + i, v);
        sum += (double) sum4(_mm256_castps256_ps128(v));
        sum += (double) sum4(_mm256_extractf128_ps(v, 1));
    }
    if (i + 3 < n) {
        alignas(32) float in[8] = {};
        alignas(32) float out[8];
        for (int l = 0; l < 4; l++) {
            in[l] = x[i + l] - max;
        }
        _mm256_store_ps(out, exp8(_mm256_load_ps(in)));
        for (int l = 0; l < 4; l++) {
            y[i + l] = out[l];
        }
        sum += (double) ((out[0] + out[1]) + (out[2] + out[3]));
        i += 4;
    }
    for (; i < n; i++) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

} // namespace tezo::cpu::avx2
