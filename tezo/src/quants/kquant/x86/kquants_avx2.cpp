// The K-quant dequantizers with AVX2: the group's multiplier first, then one multiply (and one
// subtract) per value, the scalar form's operations in its order.
#include "quants/x86/simd_avx2.h"

namespace tezo::cpu::avx2 {

namespace {

// Each value is d * sc * q - dmin * m: with d = 0.5, sc = 4, q = 10, dmin = 0.25 and m = 8 it is
// 20 - 2 = 18.
template <typename B, bool FifthBit>
void dequantize_row_k(const B * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = _cvtsh_ss(x[b].d), dmin = _cvtsh_ss(x[b].dmin);
        for (int g = 0; g < 8; g++) {
            uint8_t sc, m;
            unpack_k_scale_min(g, x[b].scales, &sc, &m);
            // The multiplier first, then a separate multiply and subtract: no fused step.
            const __m256 d1 = _mm256_set1_ps(d * (float) sc), m1 = _mm256_set1_ps(dmin * (float) m);
            // Groups 2j and 2j + 1 share 32 code bytes, the even one in the low nibbles and the
            // odd one in the high. Group 5 reads the high nibbles from byte 64 on.
            const uint8_t * qs = x[b].qs + 32 * (g / 2);
            for (int l = 0; l < 32; l += 8) {
                __m128i q = _mm_loadl_epi64((const __m128i *) (qs + l));
                // The shift works on 16-bit lanes and drags bits in from the neighbouring byte, so
                // the mask has to come after it.
                if (g % 2) q = _mm_srli_epi16(q, 4);
                q = _mm_and_si128(q, _mm_set1_epi8(15));
                if constexpr (FifthBit) {
                    const __m128i h = _mm_loadl_epi64((const __m128i *) (x[b].qh + l));
                    // All eight groups read the same 32 qh bytes, each its own bit g. The
                    // comparison turns a set bit into a full byte, from which 16 is kept: a low
                    // part of 9 becomes 25.
                    const __m128i bit = _mm_set1_epi8((char) (1 << g));
                    const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(h, bit), bit);
                    q = _mm_or_si128(q, _mm_and_si128(set, _mm_set1_epi8(16)));
                }
                _mm256_storeu_ps(y + 32 * g + l, _mm256_sub_ps(_mm256_mul_ps(d1, u8_to_ps(q)), m1));
            }
        }
    }
}

} // namespace

void dequantize_row_q4_K(const block_q4_K * x, float * y, int64_t k) { dequantize_row_k<block_q4_K, false>(x, y, k); }
void dequantize_row_q5_K(const block_q5_K * x, float * y, int64_t k) { dequantize_row_k<block_q5_K, true>(x, y, k); }

void dequantize_row_q6_K(const block_q6_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = _cvtsh_ss(x[b].d);
        for (int v = 0; v < QK_K; v += 8) {
            // For v = 200 this gives h = 1, r = 72, kk = 2, l = 8: the high nibble of ql[72] and
            // bits 4-5 of qh[40].
            const int h = v / 128, r = v % 128, kk = r / 32, l = r % 32;
            __m128i low = _mm_loadl_epi64((const __m128i *) (x[b].ql + 64 * h + l + 32 * (kk % 2)));
            if (kk >= 2) low = _mm_srli_epi16(low, 4);
            low = _mm_and_si128(low, _mm_set1_epi8(15));
            __m128i high = _mm_loadl_epi64((const __m128i *) (x[b].qh + 32 * h + l));
            high = _mm_and_si128(_mm_srli_epi16(high, 2 * kk), _mm_set1_epi8(3));
            const __m128i q = _mm_or_si128(low, _mm_slli_epi16(high, 4));
            // Stored codes run 0..63, and taking off 32 gives -32..31, which stands in for a
            // minimum.
            const __m256i c = _mm256_sub_epi32(_mm256_cvtepu8_epi32(q), _mm256_set1_epi32(32));
            // Steps of 8 never straddle a group of 16, so one scale serves the whole vector.
            const __m256 dl = _mm256_set1_ps(d * (float) x[b].scales[v / 16]);
            _mm256_storeu_ps(y + v, _mm256_mul_ps(dl, _mm256_cvtepi32_ps(c)));
        }
    }
}

} // namespace tezo::cpu::avx2
