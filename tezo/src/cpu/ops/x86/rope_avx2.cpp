// AVX2 forms of the rotary row functions: four pairs (normal layout) or eight pairs (halves)
// per step, each lane rounding as the portable form does.
#include "cpu/ops/transformer_kernels.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

inline __m256 load_h(const tezo_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p)); }
inline void store_h(tezo_fp16_t * p, __m256 v) {
    _mm_storeu_si128((__m128i *) p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

// Sign bits on the even lanes: negates x1 * s in the first element of each pair.
inline __m256 negate_even(__m256 v) {
    return _mm256_xor_ps(v, _mm256_castsi256_ps(_mm256_setr_epi32((int) 0x80000000, 0, (int) 0x80000000, 0,
                                                                  (int) 0x80000000, 0, (int) 0x80000000, 0)));
}

} // namespace

void rope_pairs_f32(int64_t ne0, float * dst, const float * src, const float * cache) {
    int64_t i0 = 0;
    for (; i0 + 8 <= ne0; i0 += 8) {
        const __m256 x = _mm256_loadu_ps(src + i0);
        const __m256 cs = _mm256_loadu_ps(cache + i0);                      // c, s per pair
        const __m256 sc = _mm256_permute_ps(cs, 0xB1);                      // s, c
        const __m256 p = _mm256_mul_ps(_mm256_moveldup_ps(x), cs);          // x0 c, x0 s
        const __m256 q = _mm256_mul_ps(_mm256_movehdup_ps(x), sc);          // x1 s, x1 c
        _mm256_storeu_ps(dst + i0, _mm256_addsub_ps(p, q));                 // x0 c - x1 s, x0 s + x1 c
    }
    scalar::rope_pairs_f32(ne0 - i0, dst + i0, src + i0, cache + i0);
}

void rope_pairs_f16(int64_t ne0, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache) {
    int64_t i0 = 0;
    for (; i0 + 8 <= ne0; i0 += 8) {
        const __m256 x = load_h(src + i0);
        const __m256 cs = _mm256_loadu_ps(cache + i0);
        const __m256 sc = _mm256_permute_ps(cs, 0xB1);
        const __m256 q = negate_even(_mm256_mul_ps(sc, _mm256_movehdup_ps(x)));   // -(s x1), c x1
        store_h(dst + i0, _mm256_fmadd_ps(_mm256_moveldup_ps(x), cs, q));
    }
    scalar::rope_pairs_f16(ne0 - i0, dst + i0, src + i0, cache + i0);
}

void rope_halves_f32(int64_t n_dims, float * dst, const float * src, const float * cache) {
    const int64_t h = n_dims / 2;
    int64_t i = 0;
    for (; i + 8 <= h; i += 8) {
        const __m256 x0 = _mm256_loadu_ps(src + i), x1 = _mm256_loadu_ps(src + i + h);
        const __m256 c = _mm256_loadu_ps(cache + i), s = _mm256_loadu_ps(cache + h + i);
        const __m256 neg = _mm256_xor_ps(_mm256_mul_ps(x1, s), _mm256_set1_ps(-0.0f));
        _mm256_storeu_ps(dst + i, _mm256_fmadd_ps(x0, c, neg));
        _mm256_storeu_ps(dst + i + h, _mm256_fmadd_ps(x0, s, _mm256_mul_ps(x1, c)));
    }
    scalar::rope_halves_tail_f32(i, h, dst, src, cache);
}

void rope_halves_f16(int64_t n_dims, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache) {
    const int64_t h = n_dims / 2;
    int64_t i = 0;
    for (; i + 8 <= h; i += 8) {
        const __m256 x0 = load_h(src + i), x1 = load_h(src + i + h);
        const __m256 c = _mm256_loadu_ps(cache + i), s = _mm256_loadu_ps(cache + h + i);
        const __m256 neg = _mm256_xor_ps(_mm256_mul_ps(x1, s), _mm256_set1_ps(-0.0f));
        store_h(dst + i, _mm256_fmadd_ps(x0, c, neg));
        store_h(dst + i + h, _mm256_fmadd_ps(x0, s, _mm256_mul_ps(x1, c)));
    }
    scalar::rope_halves_tail_f16(i, h, dst, src, cache);
}

} // namespace tezo::cpu::avx2
