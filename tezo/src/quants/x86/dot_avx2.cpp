// Quantized dot products with AVX2. Integer work is exact: codes are widened to 16 bits before
// signed-by-signed products, and unsigned-by-signed byte products stay far from the 16-bit
// limit, so a weight or activation code of -128 is handled. The float steps repeat the scalar
// form's grouping and fused multiply-adds, so both give the same bits.
#include "quants/quants-impl.h"

#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

inline float fp16(tezo_fp16_t h) { return _cvtsh_ss(h); }

inline int hsum_i32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// 32 codes from 16 nibble bytes: low half values 0..15, high half values 16..31.
inline __m256i nibbles(const uint8_t * qs) {
    const __m128i t = _mm_loadu_si128((const __m128i *) qs);
    const __m256i v = _mm256_set_m128i(_mm_srli_epi16(t, 4), t);
    return _mm256_and_si256(v, _mm256_set1_epi8(15));
}

// Bit 4 of value i from bit i of the 32-bit word: 0x10 or 0 per byte.
inline __m256i fifth_bits(const uint8_t * qh4) {
    uint32_t qh;
    memcpy(&qh, qh4, 4);
    const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int) qh), shuf);
    const __m256i bit = _mm256_set1_epi64x((long long) 0x8040201008040201ull);
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
    return _mm256_and_si256(set, _mm256_set1_epi8(0x10));
}

// Signed weight bytes times signed activation bytes: t[i] sums positions 2i, 2i+1, 16+2i, 17+2i.
inline __m256i products(__m256i w, const int8_t * yq) {
    const __m256i y = _mm256_loadu_si256((const __m256i *) yq);
    const __m256i wa = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(w));
    const __m256i wb = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(w, 1));
    const __m256i ya = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(y));
    const __m256i yb = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(y, 1));
    return _mm256_add_epi32(_mm256_madd_epi16(wa, ya), _mm256_madd_epi16(wb, yb));
}

// The four lanes of two blocks: lane k of a block sums positions 4k..4k+3 and 16+4k..16+4k+3.
inline __m256i lanes_pair(__m256i t0, __m256i t1) {
    const __m256i h = _mm256_hadd_epi32(t0, t1);
    return _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}
inline __m128i lanes_one(__m256i t0) {
    return _mm256_castsi256_si128(lanes_pair(t0, t0));
}

inline float reduce_lanes(__m256 acc) {
    alignas(32) float a[8];
    _mm256_store_ps(a, acc);
    const float e = (a[0] + a[1]) + (a[2] + a[3]);
    const float o = (a[4] + a[5]) + (a[6] + a[7]);
    return e + o;
}

struct w_q4_0 {
    using block = block_q4_0;
    static __m256i codes(const block & b) { return _mm256_sub_epi8(nibbles(b.qs), _mm256_set1_epi8(8)); }
};
struct w_q5_0 {
    using block = block_q5_0;
    static __m256i codes(const block & b) {
        return _mm256_sub_epi8(_mm256_or_si256(nibbles(b.qs), fifth_bits(b.qh)), _mm256_set1_epi8(16));
    }
};
struct w_q8_0 {
    using block = block_q8_0;
    static __m256i codes(const block & b) { return _mm256_loadu_si256((const __m256i *) b.qs); }
};
struct w_q4_1 {
    using block = block_q4_1;
    static __m256i codes(const block & b) { return nibbles(b.qs); }
};
struct w_q5_1 {
    using block = block_q5_1;
    static __m256i codes(const block & b) { return _mm256_or_si256(nibbles(b.qs), fifth_bits(b.qh)); }
};

// Even blocks feed the low four float lanes, odd blocks the high four.
template <typename W, typename Y>
__m256 lane_sums(const typename W::block * x, const Y * y, int nb) {
    __m256 acc = _mm256_setzero_ps();
    int b = 0;
    for (; b + 1 < nb; b += 2) {
        const __m256i t0 = products(W::codes(x[b]), y[b].qs);
        const __m256i t1 = products(W::codes(x[b + 1]), y[b + 1].qs);
        const float p0 = fp16(x[b].d) * fp16(y[b].d);
        const float p1 = fp16(x[b + 1].d) * fp16(y[b + 1].d);
        const __m256 p = _mm256_set_m128(_mm_set1_ps(p1), _mm_set1_ps(p0));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes_pair(t0, t1)), p, acc);
    }
    if (b < nb) {
        const __m128i l = lanes_one(products(W::codes(x[b]), y[b].qs));
        const float p = fp16(x[b].d) * fp16(y[b].d);
        const __m128 even = _mm_fmadd_ps(_mm_cvtepi32_ps(l), _mm_set1_ps(p), _mm256_castps256_ps128(acc));
        acc = _mm256_insertf128_ps(acc, even, 0);
    }
    return acc;
}

template <typename W>
void dot_symmetric(int n, float * s, const void * vx, const void * vy) {
    const int nb = (int) ((unsigned) n / 32u);
    *s = reduce_lanes(lane_sums<W>((const typename W::block *) vx, (const block_q8_0 *) vy, nb));
}

} // namespace

void vec_dot_q4_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<w_q4_0>(n, s, x, y); }
void vec_dot_q5_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<w_q5_0>(n, s, x, y); }
void vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<w_q8_0>(n, s, x, y); }

void vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    float summs = 0.0f;
    int b = 0;
    for (; b + 1 < nb; b += 2) {
        summs = summs + fmaf(fp16(x[b].m), fp16(y[b].s), fp16(x[b + 1].m) * fp16(y[b + 1].s));
    }
    if (b < nb) {
        summs = summs + fp16(x[b].m) * fp16(y[b].s);
    }
    *s = summs + reduce_lanes(lane_sums<w_q4_1>(x, y, nb));
}

void vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    float summs_even = 0.0f, summs_odd = 0.0f;
    for (int b = 0; b < nb; b++) {
        float & t = b % 2 == 0 ? summs_even : summs_odd;
        t = fmaf(fp16(x[b].m), fp16(y[b].s), t);
    }
    *s = summs_odd + (summs_even + reduce_lanes(lane_sums<w_q5_1>(x, y, nb)));
}

// ---------------------------------------------------------------------------------------------
// K-quant formats. Codes are unsigned (at most 63) against signed activations, so the byte
// products and their pair sums fit in 16 bits; group scales multiply in 16-bit lanes into 32.

namespace {

inline __m256i scales_pair(int lo, int hi) {
    return _mm256_set_m128i(_mm_set1_epi16((short) hi), _mm_set1_epi16((short) lo));
}

inline __m256i loadu(const void * p) { return _mm256_loadu_si256((const __m256i *) p); }

// Bit j of every byte as a 0xFF/0 mask.
inline __m256i bit_mask(__m256i v, int j) {
    const __m256i b = _mm256_set1_epi8((char) (1 << j));
    return _mm256_cmpeq_epi8(_mm256_and_si256(v, b), b);
}

} // namespace

void vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    const __m256i m3 = _mm256_set1_epi8(3);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        const uint8_t * sc = x[b].scales;
        __m256i acc = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i qv = loadu(x[b].qs + 32 * h);
            for (int k = 0; k < 4; k++) {
                const __m256i q = _mm256_and_si256(_mm256_srli_epi16(qv, 2 * k), m3);
                const __m256i p = _mm256_maddubs_epi16(q, loadu(y[b].qs + 128 * h + 32 * k));
                const int g = 8 * h + 2 * k;
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, scales_pair(sc[g] & 15, sc[g + 1] & 15)));
            }
        }
        const __m128i sc8 = _mm_loadu_si128((const __m128i *) sc);
        const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(15)));
        const int summs = hsum_i32(_mm256_madd_epi16(mins, loadu(y[b].bsums)));
        const int isum = hsum_i32(acc);
        const float dall = y[b].d * fp16(x[b].d);
        const float dmin = y[b].d * fp16(x[b].dmin);
        sumf = fmaf(dall, (float) isum, fmaf(-dmin, (float) summs, sumf));
    }
    *s = sumf;
}

void vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        int8_t codes[16];
        unpack_q3_k_scales(x[b].scales, codes);
        const __m256i hm = loadu(x[b].hmask);
        __m256i acc = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i qv = loadu(x[b].qs + 32 * h);
            for (int k = 0; k < 4; k++) {
                const __m256i low = _mm256_and_si256(_mm256_srli_epi16(qv, 2 * k), m3);
                const __m256i sub = _mm256_andnot_si256(bit_mask(hm, 4 * h + k), four);
                const __m256i yv = loadu(y[b].qs + 128 * h + 32 * k);
                const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(low, yv), _mm256_maddubs_epi16(sub, yv));
                const int g = 8 * h + 2 * k;
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, scales_pair(codes[g] - 32, codes[g + 1] - 32)));
            }
        }
        sumf = fmaf(y[b].d * fp16(x[b].d), (float) hsum_i32(acc), sumf);
    }
    *s = sumf;
}

namespace {

template <typename B, bool FifthBit>
void isum_k(const B & x, const block_q8_K & y, int * isum, int * summs) {
    uint8_t sc[8], m[8];
    for (int g = 0; g < 8; g++) {
        unpack_k_scale_min(g, x.scales, &sc[g], &m[g]);
    }
    const __m256i m15 = _mm256_set1_epi8(15);
    __m256i qh = _mm256_setzero_si256();
    if constexpr (FifthBit) {
        qh = loadu(x.qh);
    }
    __m256i acc = _mm256_setzero_si256();
    for (int c = 0; c < 4; c++) {
        const __m256i qv = loadu(x.qs + 32 * c);
        __m256i lo = _mm256_and_si256(qv, m15);
        __m256i hi = _mm256_and_si256(_mm256_srli_epi16(qv, 4), m15);
        if constexpr (FifthBit) {
            const __m256i b16 = _mm256_set1_epi8(16);
            lo = _mm256_or_si256(lo, _mm256_and_si256(bit_mask(qh, 2 * c), b16));
            hi = _mm256_or_si256(hi, _mm256_and_si256(bit_mask(qh, 2 * c + 1), b16));
        }
        const __m256i p0 = _mm256_maddubs_epi16(lo, loadu(y.qs + 64 * c));
        const __m256i p1 = _mm256_maddubs_epi16(hi, loadu(y.qs + 64 * c + 32));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p0, _mm256_set1_epi16(sc[2 * c])));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p1, _mm256_set1_epi16(sc[2 * c + 1])));
    }
    *isum = hsum_i32(acc);
    int sm = 0;
    for (int g = 0; g < 8; g++) {
        sm += m[g] * (y.bsums[2 * g] + y.bsums[2 * g + 1]);
    }
    *summs = sm;
}

} // namespace

void vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        int isum, summs;
        isum_k<block_q4_K, false>(x[b], y[b], &isum, &summs);
        const float dall = y[b].d * fp16(x[b].d);
        const float dmin = y[b].d * fp16(x[b].dmin);
        sumf = fmaf(dall, (float) isum, fmaf(-dmin, (float) summs, sumf));
    }
    *s = sumf;
}

void vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        int isum, summs;
        isum_k<block_q5_K, true>(x[b], y[b], &isum, &summs);
        const float dall = y[b].d * fp16(x[b].d);
        const float dmin = y[b].d * fp16(x[b].dmin);
        const float t = fmaf(dall, (float) isum, (-dmin) * (float) summs);
        sumf = sumf + t;
    }
    *s = sumf;
}

void vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    const __m256i m15 = _mm256_set1_epi8(15);
    const __m256i m3 = _mm256_set1_epi8(3);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        const int8_t * sc = x[b].scales;
        __m256i acc = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i ql0 = loadu(x[b].ql + 64 * h);
            const __m256i ql1 = loadu(x[b].ql + 64 * h + 32);
            const __m256i qhv = loadu(x[b].qh + 32 * h);
            for (int k = 0; k < 4; k++) {
                const __m256i src = (k % 2 == 0) ? ql0 : ql1;
                const __m256i low = _mm256_and_si256(k < 2 ? src : _mm256_srli_epi16(src, 4), m15);
                const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qhv, 2 * k), m3);
                const __m256i q = _mm256_or_si256(low, _mm256_slli_epi16(high, 4));
                const __m256i p = _mm256_maddubs_epi16(q, loadu(y[b].qs + 128 * h + 32 * k));
                const int g = 8 * h + 2 * k;
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, scales_pair(sc[g], sc[g + 1])));
            }
        }
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) sc));
        const int bsum = hsum_i32(_mm256_madd_epi16(sc16, loadu(y[b].bsums)));
        const int isum = hsum_i32(acc) - 32 * bsum;
        sumf = fmaf(y[b].d * fp16(x[b].d), (float) isum, sumf);
    }
    *s = sumf;
}

} // namespace tezo::cpu::avx2
