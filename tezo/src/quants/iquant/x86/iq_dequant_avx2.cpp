// The i-quant dequantizers with AVX2: grid or table bytes widened to f32, times the sub-block
// scale, the signs applied exactly (a flip of the sign bit): one rounding per value, as in the
// scalar form. The block walkers are shared (iq_dequant_rows.inc); this form supplies the
// per-group helpers.
#include "quants/x86/simd_avx2.h"
#include "quants/iquant/iq_tables.h"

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

inline float half_to_f32(tezo_fp16_t h) {
    return _cvtsh_ss(h);
}

// Eight weights of one group: db * grid byte (unsigned), negated where bit j of signs is set.
inline void put_group8(float * y, float db, uint64_t grid, uint8_t signs) {
    const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long) grid)));
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i neg = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(signs), bit), bit);
    const __m256 flip = _mm256_castsi256_ps(_mm256_slli_epi32(neg, 31));
    _mm256_storeu_ps(y, _mm256_xor_ps(_mm256_mul_ps(_mm256_set1_ps(db), g), flip));
}

// Eight weights of the 1-bit grid: dl * (grid value + delta), grid values -1, 0, +1.
inline void put_group8_1bit(float * y, float dl, uint64_t grid, float delta) {
    const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long) grid)));
    _mm256_storeu_ps(y, _mm256_mul_ps(_mm256_set1_ps(dl), _mm256_add_ps(g, _mm256_set1_ps(delta))));
}

} // namespace

#include "quants/iquant/iq_dequant_rows.inc"

} // namespace tezo::cpu::avx2
