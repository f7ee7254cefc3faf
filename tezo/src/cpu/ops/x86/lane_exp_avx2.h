// The four-lane exponential polynomial on eight AVX2 lanes, shared by the SILU and soft-max
// forms. Only for files compiled with the AVX2 flags.
#pragma once

#include <cstdint>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

inline __m256 lane_bits(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32((int) u)); }

// The lane exponential of SILU for 8 lanes: r with y = x / (r + 1).
inline __m256 silu_denominator(__m256 x) {
    const __m256 magic = lane_bits(0x4B400000);
    const __m256 t = _mm256_sub_ps(_mm256_setzero_ps(), x);
    // Adding magic pushes the fraction out of the mantissa, so z holds the scaled input rounded to
    // an integer in its low bits; subtracting magic gives that integer as the float n. The steps
    // must not be reassociated.
    const __m256 z = _mm256_fmadd_ps(t, lane_bits(0x3FB8AA3B), magic);
    const __m256 n = _mm256_sub_ps(z, magic);
    __m256 b = _mm256_fmadd_ps(lane_bits(0xBF317200), n, t);
    b = _mm256_fmadd_ps(lane_bits(0xB5BFBE8E), n, b);
    // The shift drops all but the low bits of z and puts n in the exponent field. For n = 1, e is
    // 0x00800000 and k is 0x40000000, or 2.0.
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3F800000)));
    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 j = _mm256_fmadd_ps(
        u, _mm256_fmadd_ps(u, _mm256_fmadd_ps(b, lane_bits(0x3C072010), lane_bits(0x3D2B9F17)),
                           _mm256_fmadd_ps(b, lane_bits(0x3E2AAF33), lane_bits(0x3EFFFEDB))),
        _mm256_mul_ps(b, lane_bits(0x3F7FFFF6)));
    const __m256 r = _mm256_fmadd_ps(k, j, k);
    const __m256 an = _mm256_andnot_ps(lane_bits(0x80000000), n);
    // Beyond 126 in magnitude k can leave the normal range: n = 128 would already make it
    // infinity. A NaN compares false and keeps r, which is itself NaN.
    const __m256 mid = _mm256_cmp_ps(an, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(mid) == 0) {
        return r;
    }
    const __m256i d = _mm256_and_si256(
        _mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)), _mm256_set1_epi32((int) 0x82000000u));
    // The scale is split in two factors whose product is 2^n. For n = 130, s1 is 2^127 and s2 is
    // 2^3; for n = -130, d is 0x82000000, s1 is 2^-125 and s2 is 2^-5, so the last multiply can
    // produce a subnormal.
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(d, _mm256_set1_epi32(0x7F000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, d));
    const __m256 big = _mm256_cmp_ps(an, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256 r_mid = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    // Squaring s1 overflows to infinity for positive n and underflows to zero for negative n.
    const __m256 r_big = _mm256_mul_ps(s1, s1);
    // The big blend comes last because lanes above 192 also satisfy the mid mask.
    return _mm256_blendv_ps(_mm256_blendv_ps(r, r_mid, mid), r_big, big);
}

} // namespace tezo::cpu::avx2
