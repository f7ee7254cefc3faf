// The non-linear 4-bit dequantizers with AVX2: the table values by one byte shuffle, widened to
// f32 and multiplied by the block scale, one rounding per value as in the scalar form.
#include "quants/x86/simd_avx2.h"
#include "quants/iq_tables.h"

namespace tezo::cpu::avx2 {

namespace {

// 32 values of one block: dl * value[code], codes as in block_iq4_nl.
inline void put32(const uint8_t * qs, float dl, float * y) {
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i v = _mm256_shuffle_epi8(table, nibble_codes(qs));
    const __m256 d = _mm256_set1_ps(dl);
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    _mm256_storeu_ps(y, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo))));
    _mm256_storeu_ps(y + 8, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)))));
    _mm256_storeu_ps(y + 16, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi))));
    _mm256_storeu_ps(y + 24, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)))));
}

} // namespace

void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK4_NL; b++, y += QK4_NL) put32(x[b].qs, _cvtsh_ss(x[b].d), y);
}

void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            const int ls = ((x[b].scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((x[b].scales_h >> (2 * ib)) & 3) << 4);
            put32(x[b].qs + 16 * ib, d * (float) (ls - 32), y);
        }
    }
}

} // namespace tezo::cpu::avx2
