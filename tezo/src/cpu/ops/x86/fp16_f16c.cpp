// f16 and bf16 row converters with F16C and AVX2. Every element equals the scalar rule.
#include "core/fp16.h"
#include "kernels/kernels.h"

#include <immintrin.h>

namespace tezo::cpu::avx2 {

// Whole blocks of eight go through the vector path, and the same index then carries the last n % 8
// elements to the scalar function, so a row shorter than 8 is entirely scalar and no load or store
// passes the end. The loads and stores are unaligned, so neither pointer needs 16- or 32-byte
// alignment.
void fp16_to_fp32_row(const tezo_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128((const __m128i *) (x + i));
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; i++) {
        y[i] = tezo_compute_fp16_to_fp32(x[i]);
    }
}

void fp32_to_fp16_row(const float * x, tezo_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 f = _mm256_loadu_ps(x + i);
        // The rounding mode is given in the instruction, so the result does not depend on the
        // thread's current MXCSR rounding setting.
        _mm_storeu_si128((__m128i *) (y + i), _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; i++) {
        y[i] = tezo_compute_fp32_to_fp16(x[i]);
    }
}

void bf16_to_fp32_row(const tezo_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128((const __m128i *) (x + i));
        // A bf16 is the upper half of an f32, so widening is an exact shift: 0x3F80 becomes
        // 0x3F800000, which is 1.0f.
        const __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16);
        _mm256_storeu_ps(y + i, _mm256_castsi256_ps(w));
    }
    for (; i < n; i++) {
        y[i] = tezo_compute_bf16_to_fp32(x[i]);
    }
}

// NaN -> (b >> 16) | 0x40; zero or subnormal -> signed zero; else round to nearest even.
void fp32_to_bf16_row(const float * x, tezo_bf16_t * y, int64_t n) {
    int64_t i = 0;
    const __m256i abs_mask = _mm256_set1_epi32(0x7fffffff);
    const __m256i inf      = _mm256_set1_epi32(0x7f800000);
    const __m256i sign     = _mm256_set1_epi32((int) 0x80000000u);
    const __m256i one      = _mm256_set1_epi32(1);
    const __m256i bias     = _mm256_set1_epi32(0x7fff);
    const __m256i quiet    = _mm256_set1_epi32(0x40);
    const __m256i zero     = _mm256_setzero_si256();
    for (; i + 8 <= n; i += 8) {
        const __m256i b  = _mm256_loadu_si256((const __m256i *) (x + i));
        const __m256i ab = _mm256_and_si256(b, abs_mask);
        // signed compare is fine: ab is non-negative
        const __m256i is_nan  = _mm256_cmpgt_epi32(ab, inf);
        const __m256i is_zero = _mm256_cmpeq_epi32(_mm256_and_si256(b, inf), zero);
        // Setting the quiet bit keeps a NaN whose payload sits only in the low half: 0x7F800001
        // shifted alone gives 0x7F80, which is infinity, but with the bit it gives 0x7FC0.
        const __m256i r_nan  = _mm256_or_si256(_mm256_srli_epi32(b, 16), quiet);
        const __m256i r_zero = _mm256_srli_epi32(_mm256_and_si256(b, sign), 16);
        const __m256i lsb    = _mm256_and_si256(_mm256_srli_epi32(b, 16), one);
        // Adding 0x7fff plus the lowest kept bit sends ties to the even neighbour: 0x3F808000
        // stays at 0x3F80, while 0x3F818000 goes up to 0x3F82. A carry may run into the exponent,
        // so 0x7F7FFFFF correctly becomes infinity, 0x7F80. The sum can wrap for some negative
        // NaNs, but those lanes are replaced below.
        const __m256i r_norm = _mm256_srli_epi32(_mm256_add_epi32(b, _mm256_add_epi32(bias, lsb)), 16);
        __m256i r = _mm256_blendv_epi8(r_norm, r_zero, is_zero);
        r = _mm256_blendv_epi8(r, r_nan, is_nan);
        r = _mm256_and_si256(r, _mm256_set1_epi32(0xffff));
        // pack 8 x 32-bit into 8 x 16-bit (values fit in 16 bits, so unsigned saturation is exact)
        const __m128i lo = _mm256_castsi256_si128(r);
        // Packing the two 128-bit halves keeps the elements in order; the 256-bit pack works
        // within each half and would interleave them.
        const __m128i hi = _mm256_extracti128_si256(r, 1);
        _mm_storeu_si128((__m128i *) (y + i), _mm_packus_epi32(lo, hi));
    }
    for (; i < n; i++) {
        y[i] = tezo_compute_fp32_to_bf16(x[i]);
    }
}

} // namespace tezo::cpu::avx2
