// Dot products of the 32-value formats with AVX2. Integer work is exact: codes are widened to 16
// bits before signed-by-signed products, and unsigned-by-signed byte products stay far from the
// 16-bit limit, so a weight or activation code of -128 is handled. The float steps repeat the
// scalar form's grouping and fused multiply-adds, so both give the same bits.
#include "quants/x86/simd_avx2.h"

#include <type_traits>

namespace tezo::cpu::avx2 {

namespace {

inline float fp16(tezo_fp16_t h) { return _cvtsh_ss(h); }

// ---------------------------------------------------------------------------------------------
// 32-value formats. Four blocks per step: their eight half-precision scales are converted in one
// instruction and multiplied in one, giving each block's scale product p = d_x * d_y exactly as
// the scalar form rounds it. The integer lanes of two blocks share a register (the first block
// in the low half, the second in the high half) and meet their products with one fused
// multiply-add, even blocks into the low four float lanes and odd ones into the high four, so
// the accumulators see the scalar form's operations in its order.

// p_b for blocks 0..3 of x and y, in lanes 0..3.
template <typename BX, typename BY>
inline __m128 scale_products4(const BX * x, const BY * y) {
    __m128i h = _mm_cvtsi32_si128(x[0].d);
    h = _mm_insert_epi16(h, x[1].d, 1);
    h = _mm_insert_epi16(h, x[2].d, 2);
    h = _mm_insert_epi16(h, x[3].d, 3);
    h = _mm_insert_epi16(h, y[0].d, 4);
    h = _mm_insert_epi16(h, y[1].d, 5);
    h = _mm_insert_epi16(h, y[2].d, 6);
    h = _mm_insert_epi16(h, y[3].d, 7);
    const __m256 f = _mm256_cvtph_ps(h);
    return _mm_mul_ps(_mm256_castps256_ps128(f), _mm256_extractf128_ps(f, 1));
}

// The nibble formats: per block, int16 sums of product pairs, entry i of the low half covering
// values 2i and 2i+1, of the high half values 16+2i and 17+2i, with the format's offset already
// taken off: sum (q - o) * y = sum q * y - sum o * y, the codes q unsigned (at most 31) against
// signed activations, so no byte product pair leaves 16 bits and a code of -128 is exact.
template <typename B>
struct w_nibbles {
    using block = B;
    static constexpr bool offset = std::is_same_v<B, block_q4_0> || std::is_same_v<B, block_q5_0>;

    static __m256i pairs(const B & b, const int8_t * yq) {
        const __m256i y = _mm256_loadu_si256((const __m256i *) yq);
        __m256i q = nibble_codes(b.qs);
        if constexpr (std::is_same_v<B, block_q4_0>) {
            return _mm256_sub_epi16(_mm256_maddubs_epi16(q, y), _mm256_maddubs_epi16(_mm256_set1_epi8(8), y));
        } else if constexpr (std::is_same_v<B, block_q5_0>) {
            // q | h << 4 less 16 is q less 16 where the fifth bit is clear
            const __m256i o = _mm256_andnot_si256(fifth_mask(b.qh), _mm256_set1_epi8(16));
            return _mm256_sub_epi16(_mm256_maddubs_epi16(q, y), _mm256_maddubs_epi16(o, y));
        } else if constexpr (requires { b.qh; }) {
            q = _mm256_or_si256(q, fifth_bits(b.qh));
            return _mm256_maddubs_epi16(q, y);
        } else {
            return _mm256_maddubs_epi16(q, y);
        }
    }

    // The four lanes of blocks x[0] (low half) and x[1] (high half): lane k sums values 4k..4k+3
    // and 16+4k..16+4k+3. The halves of each block are added as int16 (at most 2 * 2 * 31 * 128)
    // and the pairs summed into 32 bits.
    template <typename Y>
    static __m256i lanes_pair(const B * x, const Y * y) {
        const __m256i a = pairs(x[0], y[0].qs);
        const __m256i b = pairs(x[1], y[1].qs);
        const __m256i s = _mm256_add_epi16(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
        return _mm256_madd_epi16(s, _mm256_set1_epi16(1));
    }
    template <typename Y>
    static __m128i lanes_one(const B * x, const Y * y) {
        const __m256i a = pairs(x[0], y[0].qs);
        const __m128i s = _mm_add_epi16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        return _mm_madd_epi16(s, _mm_set1_epi16(1));
    }
    // Lane k of the pair register holds lane k % 4 of block k / 4.
    static __m256i lane_order() { return _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1); }
    static constexpr bool interleaved = false;
};

// q8_0: both codes signed and possibly -128, so they are widened to 16 bits straight from memory
// and multiplied with madd (exact pairs of 16 x 16-bit products). Entry i of a block's madd sums
// covers values 2i, 2i+1, 16+2i and 17+2i; hadd of two blocks adds entries 2k and 2k+1, which
// leaves the lanes as [a0 a1 b0 b1 | a2 a3 b2 b3]. That order is kept to the end: the scale
// products are spread the same way and the final sums read the lanes where they are.
struct w_q8_0 {
    using block = block_q8_0;

    static __m256i sums(const block_q8_0 & x, const int8_t * yq) {
        const __m256i wa = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x.qs));
        const __m256i wb = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (x.qs + 16)));
        const __m256i ya = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) yq));
        const __m256i yb = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (yq + 16)));
        return _mm256_add_epi32(_mm256_madd_epi16(wa, ya), _mm256_madd_epi16(wb, yb));
    }
    template <typename Y>
    static __m256i lanes_pair(const block_q8_0 * x, const Y * y) {
        return _mm256_hadd_epi32(sums(x[0], y[0].qs), sums(x[1], y[1].qs));
    }
    // A lone block: [a0 a1 a0 a1 | a2 a3 a2 a3]; its lanes 0, 1, 4, 5 are the even lanes.
    template <typename Y>
    static __m128i lanes_one(const block_q8_0 * x, const Y * y) {
        const __m256i t = sums(x[0], y[0].qs);
        const __m256i h = _mm256_hadd_epi32(t, t);
        return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 1, 4, 5, 0, 1, 4, 5)));
    }
    static __m256i lane_order() { return _mm256_setr_epi32(0, 0, 1, 1, 0, 0, 1, 1); }
    static constexpr bool interleaved = true;
};

// The scale products of four blocks for formats without offsets: p_0 .. p_3 in lanes 0 .. 3.
struct plain_scales {
    static constexpr int at[4] = { 0, 1, 2, 3 };
    template <typename BX, typename BY>
    __m256 four(const BX * x, const BY * y) {
        return _mm256_castps128_ps256(scale_products4(x, y));
    }
};

// q4_1 and q5_1 keep their offset m_x right after the scale d_x, as q8_1 keeps s_y after d_y: one
// 32-bit load takes both halves of a block and one conversion widens four blocks, [d m d m ...].
// Their product gives the scale products in the even lanes and the m_x * s_y in the odd lanes,
// each rounded once as in the scalar form; the offset terms are accumulated here in its order.
//  - q4_1 (Split false): per pair of blocks summs = summs + fma(m_x0, s_y0, m_x1 * s_y1).
//  - q5_1 (Split true): summs_even = fma(m_x, s_y, summs_even) over the even blocks, summs_odd
//    over the odd ones; they are lanes 1 and 3 of one vector.
template <bool Split>
struct offset_scales {
    static constexpr int at[4] = { 0, 2, 4, 6 };
    // q4_1: summs in lane 1 (the other lanes collect values nobody reads)
    __m128 joined = _mm_setzero_ps();
    __m128 split = _mm_setzero_ps();

    float summs() const { return _mm_cvtss_f32(_mm_movehdup_ps(joined)); }

    static int32_t word(const void * p) {
        int32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    template <typename BX>
    __m256 four(const BX * x, const block_q8_1 * y) {
        const __m256 fx = _mm256_cvtph_ps(_mm_setr_epi32(word(&x[0].d), word(&x[1].d), word(&x[2].d), word(&x[3].d)));
        const __m256 fy = _mm256_cvtph_ps(_mm_setr_epi32(word(&y[0].d), word(&y[1].d), word(&y[2].d), word(&y[3].d)));
        const __m256 prod = _mm256_mul_ps(fx, fy);
        if constexpr (Split) {
            split = _mm_fmadd_ps(_mm256_castps256_ps128(fx), _mm256_castps256_ps128(fy), split);
            split = _mm_fmadd_ps(_mm256_extractf128_ps(fx, 1), _mm256_extractf128_ps(fy, 1), split);
        } else {
            // lane 1: fma(m_x0, s_y0, m_x1 * s_y1); lane 5 the same for blocks 2 and 3
            const __m256 t = _mm256_fmadd_ps(fx, fy, _mm256_castsi256_ps(_mm256_srli_si256(_mm256_castps_si256(prod), 8)));
            joined = _mm_add_ps(joined, _mm256_castps256_ps128(t));
            joined = _mm_add_ps(joined, _mm256_extractf128_ps(t, 1));
        }
        return prod;
    }
};

// Lanes i of the result: lane `a` of p for the even block's lanes, lane `b` for the odd one's.
template <typename W>
inline __m256 spread2(__m256 p, int a, int b) {
    const __m256i idx = W::interleaved ? _mm256_setr_epi32(a, a, b, b, a, a, b, b) : _mm256_setr_epi32(a, a, a, a, b, b, b, b);
    return _mm256_permutevar8x32_ps(p, idx);
}

// Even blocks feed one set of four float lanes, odd blocks the other (the low and high halves,
// or for q8_0 lanes 0, 1, 4, 5 and 2, 3, 6, 7). The scale policy sees the blocks taken four at
// a time, the first nb / 4 * 4; the caller finishes its own terms of the others.
template <typename W, typename S, typename Y>
__m256 lane_sums(const typename W::block * x, const Y * y, int nb, S & scales) {
    __m256 acc = _mm256_setzero_ps();
    int b = 0;
    for (; b + 3 < nb; b += 4) {
        const __m256 p = scales.four(x + b, y + b);
        const __m256 l01 = _mm256_cvtepi32_ps(W::lanes_pair(x + b, y + b));
        const __m256 l23 = _mm256_cvtepi32_ps(W::lanes_pair(x + b + 2, y + b + 2));
        acc = _mm256_fmadd_ps(l01, spread2<W>(p, S::at[0], S::at[1]), acc);
        acc = _mm256_fmadd_ps(l23, spread2<W>(p, S::at[2], S::at[3]), acc);
    }
    for (; b + 1 < nb; b += 2) {
        const __m256i l = W::lanes_pair(x + b, y + b);
        const float p0 = fp16(x[b].d) * fp16(y[b].d);
        const float p1 = fp16(x[b + 1].d) * fp16(y[b + 1].d);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(l), spread2<W>(_mm256_setr_ps(p0, p1, 0, 0, 0, 0, 0, 0), 0, 1), acc);
    }
    if (b < nb) {
        const __m128 l = _mm_cvtepi32_ps(W::lanes_one(x + b, y + b));
        const __m128 p = _mm_set1_ps(fp16(x[b].d) * fp16(y[b].d));
        alignas(32) float a[8];
        _mm256_store_ps(a, acc);
        alignas(16) float e[4], t[4];
        _mm_store_ps(t, l);
        const int at[4] = { 0, 1, W::interleaved ? 4 : 2, W::interleaved ? 5 : 3 };
        for (int k = 0; k < 4; k++) e[k] = a[at[k]];
        _mm_store_ps(e, _mm_fmadd_ps(_mm_load_ps(t), p, _mm_load_ps(e)));
        for (int k = 0; k < 4; k++) a[at[k]] = e[k];
        acc = _mm256_load_ps(a);
    }
    return acc;
}

// (acc_0 + acc_1) + (acc_2 + acc_3) of the even lanes, plus the same of the odd lanes.
template <typename W>
inline float reduce_lanes(__m256 acc) {
    alignas(32) float a[8];
    _mm256_store_ps(a, acc);
    if constexpr (W::interleaved) {
        return ((a[0] + a[1]) + (a[4] + a[5])) + ((a[2] + a[3]) + (a[6] + a[7]));
    } else {
        return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    }
}

template <typename W>
void dot_symmetric(int n, float * s, const void * vx, const void * vy) {
    const int nb = (int) ((unsigned) n / 32u);
    plain_scales scales;
    *s = reduce_lanes<W>(lane_sums<W>((const typename W::block *) vx, (const block_q8_0 *) vy, nb, scales));
}

} // namespace

void vec_dot_q4_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<w_nibbles<block_q4_0>>(n, s, x, y); }
void vec_dot_q5_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<w_nibbles<block_q5_0>>(n, s, x, y); }
void vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<w_q8_0>(n, s, x, y); }

// The offset term, per pair of blocks: summs + fma(m_x0, s_y0, m_x1 * s_y1).
void vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    using W = w_nibbles<block_q4_1>;
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    offset_scales<false> scales;
    const float lanes = reduce_lanes<W>(lane_sums<W>(x, y, nb, scales));
    float summs = scales.summs();
    int b = nb / 4 * 4;
    for (; b + 1 < nb; b += 2) {
        summs = summs + fmaf(fp16(x[b].m), fp16(y[b].s), fp16(x[b + 1].m) * fp16(y[b + 1].s));
    }
    if (b < nb) {
        summs = summs + fp16(x[b].m) * fp16(y[b].s);
    }
    *s = summs + lanes;
}

// Two offset accumulators, one for the even and one for the odd blocks, each in block order.
void vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    using W = w_nibbles<block_q5_1>;
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    offset_scales<true> scales;
    const float lanes = reduce_lanes<W>(lane_sums<W>(x, y, nb, scales));
    alignas(16) float e[4];
    _mm_store_ps(e, scales.split);
    float summs_even = e[1], summs_odd = e[3];
    for (int b = nb / 4 * 4; b < nb; b++) {
        float & t = b % 2 == 0 ? summs_even : summs_odd;
        t = fmaf(fp16(x[b].m), fp16(y[b].s), t);
    }
    *s = summs_odd + (summs_even + lanes);
}

} // namespace tezo::cpu::avx2
