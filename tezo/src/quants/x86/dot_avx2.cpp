// Quantized dot products with AVX2. Integer work is exact: codes are widened to 16 bits before
// signed-by-signed products, and unsigned-by-signed byte products stay far from the 16-bit
// limit, so a weight or activation code of -128 is handled. The float steps repeat the scalar
// form's grouping and fused multiply-adds, so both give the same bits.
#include "quants/x86/simd_avx2.h"

namespace tezo::cpu::avx2 {

namespace {

inline float fp16(tezo_fp16_t h) { return _cvtsh_ss(h); }

// Signed weight bytes times signed activation bytes, widened to 16 bits first because both
// may be -128: t[i] sums positions 2i, 2i+1, 16+2i, 17+2i.
inline __m256i products_signed(__m256i w, const int8_t * yq) {
    const __m256i y = _mm256_loadu_si256((const __m256i *) yq);
    const __m256i wa = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(w));
    const __m256i wb = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(w, 1));
    const __m256i ya = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(y));
    const __m256i yb = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(y, 1));
    return _mm256_add_epi32(_mm256_madd_epi16(wa, ya), _mm256_madd_epi16(wb, yb));
}

// Unsigned codes (at most 31) minus an offset, times signed activations: the byte products
// and their pair sums stay below 2^14. t[i] sums positions 4i..4i+3.
template <int Offset>
inline __m256i products_unsigned(__m256i u, const int8_t * yq) {
    const __m256i y = _mm256_loadu_si256((const __m256i *) yq);
    __m256i p = _mm256_maddubs_epi16(u, y);
    if constexpr (Offset != 0) {
        p = _mm256_sub_epi16(p, _mm256_maddubs_epi16(_mm256_set1_epi8(Offset), y));
    }
    return _mm256_madd_epi16(p, _mm256_set1_epi16(1));
}

// The four lanes of a block: lane k sums positions 4k..4k+3 and 16+4k..16+4k+3. For two
// blocks the first fills the low half, the second the high half.
inline __m256i lanes_pair_signed(__m256i t0, __m256i t1) {
    const __m256i h = _mm256_hadd_epi32(t0, t1);
    return _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}
inline __m128i lanes_one_signed(__m256i t0) {
    return _mm256_castsi256_si128(lanes_pair_signed(t0, t0));
}
inline __m256i lanes_pair_unsigned(__m256i t0, __m256i t1) {
    return _mm256_add_epi32(_mm256_permute2x128_si256(t0, t1, 0x20), _mm256_permute2x128_si256(t0, t1, 0x31));
}
inline __m128i lanes_one_unsigned(__m256i t0) {
    return _mm_add_epi32(_mm256_castsi256_si128(t0), _mm256_extracti128_si256(t0, 1));
}

inline float reduce_lanes(__m256 acc) {
    alignas(32) float a[8];
    _mm256_store_ps(a, acc);
    const float e = (a[0] + a[1]) + (a[2] + a[3]);
    const float o = (a[4] + a[5]) + (a[6] + a[7]);
    return e + o;
}

// The nibble formats: codes 0..15 (0..31 with the fifth bits) less the format's offset.
template <typename B, int Offset>
struct w_nibbles {
    using block = B;
    static constexpr int offset = Offset;
    static __m256i codes(const B & b) {
        if constexpr (requires { b.qh; }) {
            return _mm256_or_si256(nibble_codes(b.qs), fifth_bits(b.qh));
        } else {
            return nibble_codes(b.qs);
        }
    }
};
using w_q4_0 = w_nibbles<block_q4_0, 8>;
using w_q5_0 = w_nibbles<block_q5_0, 16>;
using w_q4_1 = w_nibbles<block_q4_1, 0>;
using w_q5_1 = w_nibbles<block_q5_1, 0>;

template <typename W, typename Y>
inline __m256i lanes_pair(const typename W::block * x, const Y * y) {
    return lanes_pair_unsigned(products_unsigned<W::offset>(W::codes(x[0]), y[0].qs),
                               products_unsigned<W::offset>(W::codes(x[1]), y[1].qs));
}
template <typename W, typename Y>
inline __m128i lanes_one(const typename W::block * x, const Y * y) {
    return lanes_one_unsigned(products_unsigned<W::offset>(W::codes(x[0]), y[0].qs));
}

struct w_q8_0 {
    using block = block_q8_0;
};
template <>
inline __m256i lanes_pair<w_q8_0, block_q8_0>(const block_q8_0 * x, const block_q8_0 * y) {
    const __m256i w0 = _mm256_loadu_si256((const __m256i *) x[0].qs);
    const __m256i w1 = _mm256_loadu_si256((const __m256i *) x[1].qs);
    return lanes_pair_signed(products_signed(w0, y[0].qs), products_signed(w1, y[1].qs));
}
template <>
inline __m128i lanes_one<w_q8_0, block_q8_0>(const block_q8_0 * x, const block_q8_0 * y) {
    return lanes_one_signed(products_signed(_mm256_loadu_si256((const __m256i *) x[0].qs), y[0].qs));
}

// Even blocks feed the low four float lanes, odd blocks the high four.
template <typename W, typename Y>
__m256 lane_sums(const typename W::block * x, const Y * y, int nb) {
    __m256 acc = _mm256_setzero_ps();
    int b = 0;
    for (; b + 1 < nb; b += 2) {
        const __m256i l = lanes_pair<W, Y>(x + b, y + b);
        const float p0 = fp16(x[b].d) * fp16(y[b].d);
        const float p1 = fp16(x[b + 1].d) * fp16(y[b + 1].d);
        const __m256 p = _mm256_set_m128(_mm_set1_ps(p1), _mm_set1_ps(p0));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(l), p, acc);
    }
    if (b < nb) {
        const __m128i l = lanes_one<W, Y>(x + b, y + b);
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

kq_sums sums_q2_K(const block_q2_K & x, const block_q8_K & y) {
    const __m256i m3 = _mm256_set1_epi8(3);
    const uint8_t * sc = x.scales;
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int h = 0; h < 2; h++) {
        const __m256i qv = loadu(x.qs + 32 * h);
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            const __m256i q = _mm256_and_si256(_mm256_srli_epi16(qv, 2 * k), m3);
            const __m256i p = _mm256_maddubs_epi16(q, loadu(y.qs + 128 * h + 32 * k));
            const int g = 8 * h + 2 * k;
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, scales_pair(sc[g] & 15, sc[g + 1] & 15)));
        }
    }
    const __m128i sc8 = _mm_loadu_si128((const __m128i *) sc);
    const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(15)));
    return { hsum_i32(acc), hsum_i32(_mm256_madd_epi16(mins, loadu(y.bsums))) };
}

kq_sums sums_q3_K(const block_q3_K & x, const block_q8_K & y) {
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);
    int8_t codes[16];
    unpack_q3_k_scales(x.scales, codes);
    const __m256i hm = loadu(x.hmask);
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int h = 0; h < 2; h++) {
        const __m256i qv = loadu(x.qs + 32 * h);
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            const __m256i low = _mm256_and_si256(_mm256_srli_epi16(qv, 2 * k), m3);
            const __m256i sub = _mm256_andnot_si256(bit_mask(hm, 4 * h + k), four);
            const __m256i yv = loadu(y.qs + 128 * h + 32 * k);
            const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(low, yv), _mm256_maddubs_epi16(sub, yv));
            const int g = 8 * h + 2 * k;
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, scales_pair(codes[g] - 32, codes[g + 1] - 32)));
        }
    }
    return { hsum_i32(acc), 0 };
}

// The eight 6-bit scale and min codes as 16-bit lanes, unpacked with word masks.
inline void k_scales(const uint8_t * scales, __m128i * sc, __m128i * m) {
    uint32_t w[3];
    memcpy(w, scales, 12);
    const uint32_t sc_lo = w[0] & 0x3f3f3f3f;
    const uint32_t m_lo = w[1] & 0x3f3f3f3f;
    const uint32_t sc_hi = (w[2] & 0x0f0f0f0f) | ((w[0] >> 2) & 0x30303030);
    const uint32_t m_hi = ((w[2] >> 4) & 0x0f0f0f0f) | ((w[1] >> 2) & 0x30303030);
    *sc = _mm_cvtepu8_epi16(_mm_set_epi32(0, 0, (int) sc_hi, (int) sc_lo));
    *m = _mm_cvtepu8_epi16(_mm_set_epi32(0, 0, (int) m_hi, (int) m_lo));
}

// Broadcast masks: word j of a 128-bit lane into all eight words.
inline __m256i word_mask(int j) {
    return _mm256_set1_epi16((short) ((2 * j) | ((2 * j + 1) << 8)));
}

template <typename B, bool FifthBit>
kq_sums sums_k(const B & x, const block_q8_K & y) {
    __m128i sc, m;
    k_scales(x.scales, &sc, &m);
    // mins times the sums of the two 16-code groups of each 32
    const __m128i b0 = _mm_loadu_si128((const __m128i *) y.bsums);
    const __m128i b1 = _mm_loadu_si128((const __m128i *) (y.bsums + 8));
    __m128i t = _mm_madd_epi16(m, _mm_hadd_epi16(b0, b1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    const int summs = _mm_cvtsi128_si32(t);

    const __m256i sc2 = _mm256_broadcastsi128_si256(sc);
    const __m256i m15 = _mm256_set1_epi8(15);
    __m256i qh = _mm256_setzero_si256();
    if constexpr (FifthBit) {
        qh = loadu(x.qh);
    }
    __m256i acc = _mm256_setzero_si256();
    #pragma GCC unroll 4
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
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p0, _mm256_shuffle_epi8(sc2, word_mask(2 * c))));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p1, _mm256_shuffle_epi8(sc2, word_mask(2 * c + 1))));
    }
    return { hsum_i32(acc), summs };
}

kq_sums sums_q6_K(const block_q6_K & x, const block_q8_K & y) {
    const __m256i m15 = _mm256_set1_epi8(15);
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int h = 0; h < 2; h++) {
        // scales of groups 8h..8h+7 as words in both lanes; the pair of chunk k is picked with
        // one shuffle: group 8h+2k into the low lane, 8h+2k+1 into the high lane
        const __m256i sc8 = _mm256_broadcastsi128_si256(
            _mm_cvtepi8_epi16(_mm_loadl_epi64((const __m128i *) (x.scales + 8 * h))));
        const __m256i ql0 = loadu(x.ql + 64 * h);
        const __m256i ql1 = loadu(x.ql + 64 * h + 32);
        const __m256i qhv = loadu(x.qh + 32 * h);
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            const __m256i src = (k % 2 == 0) ? ql0 : ql1;
            const __m256i low = _mm256_and_si256(k < 2 ? src : _mm256_srli_epi16(src, 4), m15);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qhv, 2 * k), m3);
            const __m256i q = _mm256_or_si256(low, _mm256_slli_epi16(high, 4));
            const __m256i p = _mm256_maddubs_epi16(q, loadu(y.qs + 128 * h + 32 * k));
            const __m256i pick = _mm256_set_m128i(_mm256_castsi256_si128(word_mask(2 * k + 1)),
                                                  _mm256_castsi256_si128(word_mask(2 * k)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_shuffle_epi8(sc8, pick)));
        }
    }
    // the -32 of every code, through the activation sums
    const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x.scales));
    const int bsum = hsum_i32(_mm256_madd_epi16(sc16, loadu(y.bsums)));
    return { hsum_i32(acc) - 32 * bsum, 0 };
}

} // namespace

void vec_dot_q2_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q2_K, sums_q2_K, kq_step::min_first, fp16>(n, x, y); }
void vec_dot_q3_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q3_K, sums_q3_K, kq_step::scale_only, fp16>(n, x, y); }
void vec_dot_q4_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q4_K, sums_k<block_q4_K, false>, kq_step::min_first, fp16>(n, x, y); }
void vec_dot_q5_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q5_K, sums_k<block_q5_K, true>, kq_step::min_added, fp16>(n, x, y); }
void vec_dot_q6_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q6_K, sums_q6_K, kq_step::scale_only, fp16>(n, x, y); }

} // namespace tezo::cpu::avx2
