// K-quant dot products with AVX2, giving the scalar form's bits (the 32-value formats' are in
// quants/block/x86/dot_avx2.cpp).
#include "quants/x86/simd_avx2.h"

#include <type_traits>

namespace tezo::cpu::avx2 {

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
