// The activation quantizers (q8_0, q8_1 and, through the same block walkers, q8_K) and the
// 32-value dequantizers with AVX2; every code and every float equals the scalar form's (maxima
// are exact, the conversions round as the scalar rules do).
#include "quants/x86/simd_avx2.h"

namespace tezo::cpu::avx2 {

namespace {

inline float hmax(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Largest |x| over 8n values; NaN lanes lose against the running maximum.
inline float abs_max(const float * x, int n8) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < n8; i++) {
        m = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + 8 * i)), m);
    }
    return hmax(m);
}

// Four vectors of eight int32 to 32 bytes in order, saturating as the scalar rule does.
inline __m256i narrow(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_packs_epi32(a, b);
    const __m256i cd = _mm256_packs_epi32(c, d);
    const __m256i q = _mm256_packs_epi16(ab, cd);
    return _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// One 32-value block with ties to even; returns d and the code sum.
inline float q8_block(const float * x, int8_t * qs, int * sum) {
    const float amax = abs_max(x, 4);
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const __m256 mul = _mm256_set1_ps(id);
    __m256i v[4];
    for (int i = 0; i < 4; i++) {
        v[i] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * i), mul));
    }
    const __m256i q = narrow(v[0], v[1], v[2], v[3]);
    _mm256_storeu_si256((__m256i *) qs, q);
    // Sum the stored bytes, which is what the scalar form sums after saturation.
    const __m256i lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(q));
    const __m256i hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(q, 1));
    const __m256i ones = _mm256_set1_epi16(1);
    *sum = hsum_i32(_mm256_add_epi32(_mm256_madd_epi16(lo, ones), _mm256_madd_epi16(hi, ones)));
    return d;
}

// The QK_K codes of x times iscale, rounded by the float sum with 1.5 * 2^23 and clamped above
// as the scalar rule does, and their per-16 sums.
inline void q8k_codes(const float * x, float iscale, block_q8_K & y) {
    const __m256 mul = _mm256_set1_ps(iscale);
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256i mant = _mm256_set1_epi32(0x007fffff);
    const __m256i bias = _mm256_set1_epi32(0x00400000);
    const __m256i top = _mm256_set1_epi32(127);
    for (int i = 0; i < QK_K; i += 32) {
        __m256i v[4];
        for (int j = 0; j < 4; j++) {
            const __m256 f = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * j), mul), magic);
            const __m256i r = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(f), mant), bias);
            v[j] = _mm256_min_epi32(r, top);
        }
        _mm256_storeu_si256((__m256i *) (y.qs + i), narrow(v[0], v[1], v[2], v[3]));
    }
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    alignas(32) int32_t quads[8];
    for (int i = 0; i < QK_K; i += 32) {
        // maddubs of ones by codes: pair sums; madd by ones: sums of four consecutive codes.
        const __m256i q = _mm256_loadu_si256((const __m256i *) (y.qs + i));
        const __m256i s4 = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, q), ones16);
        _mm256_store_si256((__m256i *) quads, s4);
        y.bsums[i / 16] = (int16_t) (quads[0] + quads[1] + quads[2] + quads[3]);
        y.bsums[i / 16 + 1] = (int16_t) (quads[4] + quads[5] + quads[6] + quads[7]);
    }
}

inline tezo_fp16_t to_fp16(float f) { return tezo_compute_fp32_to_fp16(f); }
inline float abs_max_k(const float * x) { return abs_max(x, QK_K / 8); }

} // namespace

#include "quants/block/q8_rows.inc"

namespace {

// y = (q - offset) * d, or with an offset format y = fma(q, d, m), for the 32 codes in c.
template <bool Fma>
inline void store_block(__m256i c, int offset, float d, float m, float * y) {
    const __m256 vd = _mm256_set1_ps(d), vm = _mm256_set1_ps(m);
    alignas(32) uint8_t q[32];
    _mm256_store_si256((__m256i *) q, c);
    for (int i = 0; i < 32; i += 8) {
        const __m256i w = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) (q + i)));
        if constexpr (Fma) {
            _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_cvtepi32_ps(w), vd, vm));
        } else {
            const __m256 f = _mm256_cvtepi32_ps(_mm256_sub_epi32(w, _mm256_set1_epi32(offset)));
            _mm256_storeu_ps(y + i, _mm256_mul_ps(f, vd));
        }
    }
}

} // namespace

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK4_0); b++, y += QK4_0) {
        store_block<false>(nibble_codes(x[b].qs), 8, _cvtsh_ss(x[b].d), 0.0f, y);
    }
}

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK4_1); b++, y += QK4_1) {
        store_block<true>(nibble_codes(x[b].qs), 0, _cvtsh_ss(x[b].d), _cvtsh_ss(x[b].m), y);
    }
}

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK5_0); b++, y += QK5_0) {
        const __m256i c = _mm256_or_si256(nibble_codes(x[b].qs), fifth_bits(x[b].qh));
        store_block<false>(c, 16, _cvtsh_ss(x[b].d), 0.0f, y);
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK5_1); b++, y += QK5_1) {
        const __m256i c = _mm256_or_si256(nibble_codes(x[b].qs), fifth_bits(x[b].qh));
        store_block<true>(c, 0, _cvtsh_ss(x[b].d), _cvtsh_ss(x[b].m), y);
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK8_0);
    for (int b = 0; b < nb; b++, y += QK8_0) {
        const __m256 d = _mm256_set1_ps(_cvtsh_ss(x[b].d));
        for (int i = 0; i < 32; i += 8) {
            const __m128i q = _mm_loadl_epi64((const __m128i *) (x[b].qs + i));
            _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d));
        }
    }
}

} // namespace tezo::cpu::avx2
