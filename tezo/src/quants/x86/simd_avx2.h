// Byte-decoding helpers of the AVX2 quantized kernels. Include only from files built with the
// AVX2 flags: the helpers have internal linkage so that no copy meets the portable code.
#pragma once

#include "kernels/kernels.h"
#include "quants/quants_impl.h"

#include <immintrin.h>

namespace tezo::cpu::avx2 {

static inline int hsum_i32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// Eight unsigned code bytes as floats.
static inline __m256 u8_to_ps(__m128i q) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q)); }

// 32 codes from 16 nibble bytes: low half values 0..15, high half values 16..31. The bytes go
// to both halves in one load; the high half is shifted by a nibble.
static inline __m256i nibble_codes(const uint8_t * qs) {
    const __m256i t = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) qs));
    const __m256i v = _mm256_srlv_epi64(t, _mm256_setr_epi64x(0, 0, 4, 4));
    return _mm256_and_si256(v, _mm256_set1_epi8(15));
}

// 0xFF where bit i of the little-endian word qh (bit 4 of value i) is set, else 0, per byte.
static inline __m256i fifth_mask(const uint8_t * qh4) {
    uint32_t qh;
    memcpy(&qh, qh4, 4);
    const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int) qh), shuf);
    const __m256i bit = _mm256_set1_epi64x((long long) 0x8040201008040201ull);
    return _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
}

// Bit 4 of value i from bit i of the little-endian word qh: 0x10 or 0 per byte.
static inline __m256i fifth_bits(const uint8_t * qh4) {
    return _mm256_and_si256(fifth_mask(qh4), _mm256_set1_epi8(0x10));
}

} // namespace tezo::cpu::avx2
