// AVX2 form of the soft-max row exponential: the four-lane polynomial on eight lanes, with the
// sums taken four lanes at a time in the portable order.
#include "cpu/ops/transformer-kernels.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

inline __m256 bits(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32((int) u)); }

// scalar::exp_lane on eight lanes.
inline __m256 exp8(__m256 x) {
    const __m256 magic = bits(0x4B400000);
    const __m256 z = _mm256_fmadd_ps(x, bits(0x3FB8AA3B), magic);
    const __m256 n = _mm256_sub_ps(z, magic);
    __m256 b = _mm256_fmadd_ps(n, bits(0xBF317200), x);
    b = _mm256_fmadd_ps(n, bits(0xB5BFBE8E), b);
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3F800000)));
    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 lo = _mm256_fmadd_ps(bits(0x3E2AAF33), b, bits(0x3EFFFEDB));
    const __m256 hi = _mm256_fmadd_ps(bits(0x3C072010), b, bits(0x3D2B9F17));
    const __m256 j = _mm256_fmadd_ps(u, _mm256_fmadd_ps(u, hi, lo), _mm256_mul_ps(b, bits(0x3F7FFFF6)));
    const __m256 r = _mm256_fmadd_ps(k, j, k);
    const __m256 an = _mm256_andnot_ps(bits(0x80000000), n);
    const __m256 mid = _mm256_cmp_ps(an, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(mid) == 0) {
        return r;
    }
    const __m256i d = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32((int) 0x82000000u));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(d, _mm256_set1_epi32(0x7F000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, d));
    const __m256 big = _mm256_cmp_ps(an, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256 r_mid = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    const __m256 r_big = _mm256_mul_ps(s1, s1);
    return _mm256_blendv_ps(_mm256_blendv_ps(r, r_mid, mid), r_big, big);
}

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
