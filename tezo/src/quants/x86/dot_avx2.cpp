// Quantized dot products with AVX2. Integer work is exact: codes are widened to 16 bits before
// signed-by-signed products, and unsigned-by-signed byte products stay far from the 16-bit
// limit, so a weight or activation code of -128 is handled. The float steps repeat the scalar
// form's grouping and fused multiply-adds, so both give the same bits.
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

// Lane i of the result is lane idx[i] of p (0..3).
inline __m256 spread(__m128 p, __m256i idx) {
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(p), idx);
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

// ---------------------------------------------------------------------------------------------
// K-quant formats. Codes are unsigned (at most 63) against signed activations, so the byte
// products and their pair sums fit in 16 bits; group scales multiply in 16-bit lanes into 32.
// The scales of a block are unpacked with vector masks and shifts into 16-bit lanes, from which
// one byte shuffle per 32 values picks the two groups' scales. Each block ends with the two
// integer sums (codes and minimums) added across lanes together, and the float step of the
// scalar form on them.

namespace {

inline __m256i loadu(const void * p) { return _mm256_loadu_si256((const __m256i *) p); }

// Byte-shuffle masks and byte constants kept in memory, so that the instructions read them as
// operands instead of the compiler building them in registers in every block: word_pick[wl][wh]
// puts the 16-bit lane wl of the low 128 bits into all eight lanes of the low half, and lane wh
// of the high 128 bits into the high half; splat<V> is the byte V in all 32 positions.
struct word_picks {
    alignas(32) uint8_t mask[8][8][32];
    constexpr word_picks() : mask{} {
        for (int wl = 0; wl < 8; wl++) {
            for (int wh = 0; wh < 8; wh++) {
                for (int i = 0; i < 16; i++) {
                    mask[wl][wh][i] = (uint8_t) (2 * wl + (i & 1));
                    mask[wl][wh][16 + i] = (uint8_t) (2 * wh + (i & 1));
                }
            }
        }
    }
};
constexpr word_picks WORD_PICKS;

template <uint8_t V>
struct splat {
    alignas(32) static constexpr uint8_t bytes[32] = { V, V, V, V, V, V, V, V, V, V, V, V, V, V, V, V,
                                                       V, V, V, V, V, V, V, V, V, V, V, V, V, V, V, V };
    static __m256i y() { return _mm256_load_si256((const __m256i *) bytes); }
    static __m128i x() { return _mm_load_si128((const __m128i *) bytes); }
};

inline __m256i pick_words(int wl, int wh) { return _mm256_load_si256((const __m256i *) WORD_PICKS.mask[wl][wh]); }

// Shifts every 16-bit lane left by s (right by -s); with a mask that keeps one bit position per
// byte no bit crosses into the other byte as long as |s| stays below the kept position's room.
template <int S>
inline __m256i shift16(__m256i v) {
    if constexpr (S > 0) {
        return _mm256_slli_epi16(v, S);
    } else if constexpr (S < 0) {
        return _mm256_srli_epi16(v, -S);
    } else {
        return v;
    }
}

// The sums of all lanes of a and of b: [sum a, sum a, sum b, sum b], with in-lane unpacks and
// shuffles, which cost less than horizontal additions.
inline __m128i hsum_pair(__m128i a, __m128i b) {
    const __m128i s = _mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    return _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
}
inline __m128i hsum_pair(__m256i a, __m128i b) {
    return hsum_pair(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)), b);
}
inline __m128i hsum_pair(__m256i a, __m256i b) {
    const __m256i s = _mm256_add_epi32(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
    const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
}

// The scalar form's float step on [isum, -, summs, -] and the block's widened [d, dmin] (d alone for
// the formats without minimums), each scale times y.d rounded once.
template <kq_step Step>
inline float kq_step_avx2(float sumf, float yd, __m128 d, __m128i sums) {
    const __m128 dd = _mm_mul_ps(d, _mm_set1_ps(yd));
    const __m128 f = _mm_cvtepi32_ps(sums);
    const float dall = _mm_cvtss_f32(dd), isum = _mm_cvtss_f32(f);
    if constexpr (Step == kq_step::scale_only) {
        return fmaf(dall, isum, sumf);
    } else {
        const float dmin = _mm_cvtss_f32(_mm_movehdup_ps(dd)), summs = _mm_cvtss_f32(_mm_movehl_ps(f, f));
        if constexpr (Step == kq_step::min_first) {
            return fmaf(dall, isum, fmaf(-dmin, summs, sumf));
        } else {
            return sumf + fmaf(dall, isum, (-dmin) * summs);
        }
    }
}

// Two adjacent half-precision fields (d and dmin) widened in lanes 0 and 1.
inline __m128 halves2(const tezo_fp16_t * p) {
    int32_t w;
    memcpy(&w, p, 4);
    return _mm_cvtph_ps(_mm_cvtsi32_si128(w));
}
inline __m128 half1(tezo_fp16_t h) { return _mm_cvtph_ps(_mm_cvtsi32_si128(h)); }

// q2_K: groups of 16 values, 2-bit codes, the low nibble of scales[g] the scale and the high
// nibble the minimum. The scales meet the codes before the byte products: q * sc is at most 45,
// so one byte shuffle per 32 values looks it up in a table of the multiples of the two groups'
// scales there (one group per 128-bit half), and the products of two such 32-value chunks add in
// 16 bits (at most 4 * 45 * 128) before they widen. Each table serves two fields: of the code
// bytes (table 0) or of the bytes shifted by four (table 1), bits 0-1 are q (entries 1..3) and
// bits 2-3, left in place, 4q (entries 4, 8, 12).
//
// Table p of half h, per 128-bit lane: [0, a, 2a, 3a, b, -, -, -, 2b, -, -, -, 3b, -, -, -] with
// a the scale of group 8h + 4p (+1 in the high lane) and b that of group 8h + 4p + 2 (+1). It is
// made from 16-bit lanes [a, a, b, 0, b, 0, b, 0] times [256, 770, 1, 0, 2, 0, 3, 0]: 770a
// holds 2a in its low byte and 3a in its high one.
struct q2_tables {
    alignas(32) uint8_t pick[2][2][32];
    constexpr q2_tables() : pick{} {
        constexpr uint8_t Z = 0x80;
        for (int h = 0; h < 2; h++) {
            for (int p = 0; p < 2; p++) {
                for (int lane = 0; lane < 2; lane++) {
                    const uint8_t a = (uint8_t) (8 * h + 4 * p + lane), b = (uint8_t) (a + 2);
                    const uint8_t words[8] = { a, a, b, Z, b, Z, b, Z };
                    for (int w = 0; w < 8; w++) {
                        pick[h][p][16 * lane + 2 * w] = words[w];
                        pick[h][p][16 * lane + 2 * w + 1] = Z;
                    }
                }
            }
        }
    }
};
constexpr q2_tables Q2_TABLES;

__m128i sums_q2_K(const block_q2_K & x, const block_q8_K & y) {
    const __m128i sc8 = _mm_loadu_si128((const __m128i *) x.scales);
    const __m256i sc = _mm256_and_si256(_mm256_broadcastsi128_si256(sc8), splat<15>::y());
    const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), splat<15>::x()));
    const __m256i mult = _mm256_setr_epi16(256, 770, 1, 0, 2, 0, 3, 0, 256, 770, 1, 0, 2, 0, 3, 0);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i m3 = splat<3>::y(), m12 = splat<12>::y();
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
        const __m256i qv = loadu(x.qs + 32 * h);
        const __m256i qs4 = _mm256_srli_epi16(qv, 4);
        const int8_t * yq = y.qs + 128 * h;
        const __m256i t0 = _mm256_mullo_epi16(_mm256_shuffle_epi8(sc, loadu(Q2_TABLES.pick[h][0])), mult);
        const __m256i t1 = _mm256_mullo_epi16(_mm256_shuffle_epi8(sc, loadu(Q2_TABLES.pick[h][1])), mult);
        const __m256i p0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(t0, _mm256_and_si256(qv, m3)), loadu(yq));
        const __m256i p1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(t0, _mm256_and_si256(qv, m12)), loadu(yq + 32));
        const __m256i p2 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(t1, _mm256_and_si256(qs4, m3)), loadu(yq + 64));
        const __m256i p3 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(t1, _mm256_and_si256(qs4, m12)), loadu(yq + 96));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_add_epi16(p0, p1), ones));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_add_epi16(p2, p3), ones));
    }
    return hsum_pair(acc, _mm256_madd_epi16(mins, loadu(y.bsums)));
}

// q3_K: the codes as 0..7 (the two low bits, plus 4 where the hmask bit is set), so that each
// group's sum is one byte product; the -4 of every code comes off through the activation sums.
// The sixteen 6-bit scales, less 32, in 16-bit lanes. Forced inline: at this size the compiler
// would call it once per block.
__attribute__((always_inline)) inline __m128i sums_q3_K(const block_q3_K & x, const block_q8_K & y) {
    // scales[0..7] and scales[8..11], read without touching the bytes after them
    int64_t lo8;
    int32_t hi4;
    memcpy(&lo8, x.scales, 8);
    memcpy(&hi4, x.scales + 8, 4);
    const __m128i v = _mm_set_epi64x(0, lo8);
    const __m128i w01 = _mm_shuffle_epi32(v, 0x44);  // scales[0..3], [4..7], [0..3], [4..7]
    const __m128i low = _mm_and_si128(_mm_srlv_epi32(w01, _mm_setr_epi32(0, 0, 4, 4)), splat<15>::x());
    const __m128i w2 = _mm_set1_epi32(hi4);
    const __m128i high = _mm_and_si128(_mm_srlv_epi32(w2, _mm_setr_epi32(0, 2, 4, 6)), splat<3>::x());
    const __m128i codes = _mm_or_si128(low, _mm_slli_epi32(high, 4));
    const __m256i sc16 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(codes), _mm256_set1_epi16(32));

    // The code bytes give two fields each without a shift (bits 0-1 as q, bits 2-3 as 4q) and two
    // more after one; the hmask bit goes to bit 2 or bit 4 beside them. The fields taken as 4q
    // give four times their products, summed apart and divided exactly at the end.
    const __m256i m3 = splat<3>::y(), m12 = splat<12>::y();
    const __m256i four = splat<4>::y(), sixteen = splat<16>::y();
    const __m256i hm = loadu(x.hmask);
    __m256i acc = _mm256_setzero_si256(), acc4 = _mm256_setzero_si256();
    auto group_pair = [&](__m256i qb, __m256i sch, auto hk) {
        constexpr int H = decltype(hk)::value / 4, K = decltype(hk)::value % 4;
        // bit 4H+K of each hmask byte, moved to bit 2 (K even) or bit 4 (K odd)
        const __m256i hb = _mm256_and_si256(shift16<(K % 2 == 0 ? 2 : 4) - (4 * H + K)>(hm), K % 2 == 0 ? four : sixteen);
        const __m256i q = _mm256_or_si256(_mm256_and_si256(qb, K % 2 == 0 ? m3 : m12), hb);
        const __m256i p = _mm256_maddubs_epi16(q, loadu(y.qs + 128 * H + 32 * K));
        const __m256i ps = _mm256_madd_epi16(p, _mm256_shuffle_epi8(sch, pick_words(2 * K, 2 * K + 1)));
        if constexpr (K % 2 == 0) {
            acc = _mm256_add_epi32(acc, ps);
        } else {
            acc4 = _mm256_add_epi32(acc4, ps);
        }
    };
    const __m256i q0 = loadu(x.qs), q1 = loadu(x.qs + 32);
    const __m256i q0h = _mm256_srli_epi16(q0, 4), q1h = _mm256_srli_epi16(q1, 4);
    const __m256i s0 = _mm256_permute4x64_epi64(sc16, 0x44), s1 = _mm256_permute4x64_epi64(sc16, 0xEE);
    group_pair(q0, s0, std::integral_constant<int, 0>{});
    group_pair(q0, s0, std::integral_constant<int, 1>{});
    group_pair(q0h, s0, std::integral_constant<int, 2>{});
    group_pair(q0h, s0, std::integral_constant<int, 3>{});
    group_pair(q1, s1, std::integral_constant<int, 4>{});
    group_pair(q1, s1, std::integral_constant<int, 5>{});
    group_pair(q1h, s1, std::integral_constant<int, 6>{});
    group_pair(q1h, s1, std::integral_constant<int, 7>{});
    acc = _mm256_add_epi32(acc, _mm256_srai_epi32(acc4, 2));
    const __m128i t = hsum_pair(acc, _mm256_madd_epi16(sc16, loadu(y.bsums)));
    return _mm_sub_epi32(t, _mm_slli_epi32(_mm_shuffle_epi32(t, 0xAA), 2));
}

// q4_K and q5_K: the eight 6-bit scales and minimums of twelve bytes, unpacked with vector masks
// into 16-bit lanes: lanes 0..7 the scales, 8..15 the minimums.
inline __m256i k_scales_mins(const uint8_t * scales) {
    // the twelve bytes and the four after them (the block's codes), as 32-bit words w0..w3
    const __m128i v = _mm_loadu_si128((const __m128i *) scales);
    const __m128i lo = _mm_and_si128(v, _mm_setr_epi32(0x3f3f3f3f, 0x3f3f3f3f, 0, 0));  // sc 0-3, m 0-3
    const __m128i w2 = _mm_and_si128(_mm_srlv_epi32(_mm_shuffle_epi32(v, 0xAA), _mm_setr_epi32(0, 4, 0, 0)),
                                     splat<15>::x());
    const __m128i top = _mm_and_si128(_mm_srli_epi32(v, 2), splat<0x30>::x());
    const __m128i hi = _mm_or_si128(w2, top);                                            // sc 4-7, m 4-7
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi32(lo, hi));
}

template <typename B, bool FifthBit>
__m128i sums_k(const B & x, const block_q8_K & y) {
    const __m256i scm = k_scales_mins(x.scales);
    // minimums times the sums of the two 16-code groups of each 32
    const __m128i bs = _mm_hadd_epi16(_mm_loadu_si128((const __m128i *) y.bsums),
                                      _mm_loadu_si128((const __m128i *) (y.bsums + 8)));
    const __m128i mins = _mm_madd_epi16(_mm256_extracti128_si256(scm, 1), bs);
    const __m256i sc2 = _mm256_permute4x64_epi64(scm, 0x44);
    const __m256i m15 = splat<15>::y();
    __m256i qh = _mm256_setzero_si256();
    if constexpr (FifthBit) {
        qh = loadu(x.qh);
    }
    __m256i acc = _mm256_setzero_si256();
    auto chunk = [&](auto cc) {
        constexpr int C = decltype(cc)::value;
        const __m256i qv = loadu(x.qs + 32 * C);
        __m256i lo = _mm256_and_si256(qv, m15);
        __m256i hi = _mm256_and_si256(_mm256_srli_epi16(qv, 4), m15);
        if constexpr (FifthBit) {
            // bits 2C and 2C+1 of each qh byte, moved to bit 4
            const __m256i b16 = splat<16>::y();
            lo = _mm256_or_si256(lo, _mm256_and_si256(shift16<4 - 2 * C>(qh), b16));
            hi = _mm256_or_si256(hi, _mm256_and_si256(shift16<3 - 2 * C>(qh), b16));
        }
        const __m256i p0 = _mm256_maddubs_epi16(lo, loadu(y.qs + 64 * C));
        const __m256i p1 = _mm256_maddubs_epi16(hi, loadu(y.qs + 64 * C + 32));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p0, _mm256_shuffle_epi8(sc2, pick_words(2 * C, 2 * C))));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p1, _mm256_shuffle_epi8(sc2, pick_words(2 * C + 1, 2 * C + 1))));
    };
    chunk(std::integral_constant<int, 0>{});
    chunk(std::integral_constant<int, 1>{});
    chunk(std::integral_constant<int, 2>{});
    chunk(std::integral_constant<int, 3>{});
    return hsum_pair(acc, mins);
}

// q6_K: 6-bit codes (the -32 not yet applied) and sixteen int8 group scales; the -32 of every
// code comes off through the activation sums.
__m128i sums_q6_K(const block_q6_K & x, const block_q8_K & y) {
    const __m256i m15 = splat<15>::y();
    const __m256i m30 = splat<0x30>::y();
    const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x.scales));
    __m256i acc = _mm256_setzero_si256();
    auto half = [&](auto hh) {
        constexpr int H = decltype(hh)::value;
        const __m256i sch = _mm256_permute4x64_epi64(sc16, H == 0 ? 0x44 : 0xEE);
        const __m256i ql0 = loadu(x.ql + 64 * H);
        const __m256i ql1 = loadu(x.ql + 64 * H + 32);
        const __m256i qhv = loadu(x.qh + 32 * H);
        auto group_pair = [&](auto kk) {
            constexpr int K = decltype(kk)::value;
            const __m256i src = K % 2 == 0 ? ql0 : ql1;
            const __m256i low = _mm256_and_si256(K < 2 ? src : _mm256_srli_epi16(src, 4), m15);
            // bits 2K and 2K+1 of each qh byte, moved to bits 4 and 5
            const __m256i high = _mm256_and_si256(shift16<4 - 2 * K>(qhv), m30);
            const __m256i p = _mm256_maddubs_epi16(_mm256_or_si256(low, high), loadu(y.qs + 128 * H + 32 * K));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_shuffle_epi8(sch, pick_words(2 * K, 2 * K + 1))));
        };
        group_pair(std::integral_constant<int, 0>{});
        group_pair(std::integral_constant<int, 1>{});
        group_pair(std::integral_constant<int, 2>{});
        group_pair(std::integral_constant<int, 3>{});
    };
    half(std::integral_constant<int, 0>{});
    half(std::integral_constant<int, 1>{});
    const __m128i t = hsum_pair(acc, _mm256_madd_epi16(sc16, loadu(y.bsums)));
    return _mm_sub_epi32(t, _mm_slli_epi32(_mm_shuffle_epi32(t, 0xAA), 5));
}

// The row: blocks in order, sumf starting at 0.
template <typename B, __m128i (*Int)(const B &, const block_q8_K &), kq_step Step>
float kq_dot_avx2(int n, const void * vx, const void * vy) {
    const B * x = (const B *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        const __m128i sums = Int(x[b], y[b]);
        __m128 d;
        if constexpr (Step == kq_step::scale_only) {
            d = half1(x[b].d);
        } else {
            d = halves2(&x[b].d);
        }
        sumf = kq_step_avx2<Step>(sumf, y[b].d, d, sums);
    }
    return sumf;
}

} // namespace

void vec_dot_q2_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot_avx2<block_q2_K, sums_q2_K, kq_step::min_first>(n, x, y); }
void vec_dot_q3_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot_avx2<block_q3_K, sums_q3_K, kq_step::scale_only>(n, x, y); }
void vec_dot_q4_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot_avx2<block_q4_K, sums_k<block_q4_K, false>, kq_step::min_first>(n, x, y); }
void vec_dot_q5_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot_avx2<block_q5_K, sums_k<block_q5_K, true>, kq_step::min_added>(n, x, y); }
void vec_dot_q6_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot_avx2<block_q6_K, sums_q6_K, kq_step::scale_only>(n, x, y); }

} // namespace tezo::cpu::avx2
