// The i-quant dot products with AVX2. A weight byte w (a grid value with its sign, or a table
// value: |w| <= 127) meets an activation byte y as |y| * (w * sign(y)) through the unsigned-by-
// signed byte product: |y| <= 128 and |w| <= 127 keep every pair sum below 2^15, so codes of
// -128 on either side are exact. Scales multiply in 16-bit lanes into 32; the float steps are
// the scalar form's (iq_dot_steps.h).
#include "quants/x86/simd_avx2.h"
#include "quants/iquant/iq_dot_steps.h"

namespace tezo::cpu::avx2 {

namespace {

// F16C widens a half to f32 exactly, so no rounding is added here. It is a named function because
// the dot templates at the end take it as a template argument.
inline float fp16(tezo_fp16_t h) { return _cvtsh_ss(h); }

inline __m256i loadu(const void * p) { return _mm256_loadu_si256((const __m256i *) p); }

// The words sit at byte offsets inside a block, so memcpy avoids an unaligned or aliased read. The
// first byte becomes the low 8 bits.
inline uint32_t load_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Sixteen 16-bit pair sums of w * y over 32 bytes.
inline __m256i pair_products(__m256i w, __m256i y) {
    // The absolute value of y = -128 is the byte 0x80, which the unsigned operand reads as 128.
    // The sign of y moves to w, and w must not be -128 because its negation would wrap. The
    // largest pair sum is 2 * 128 * 127 = 32512, just inside the saturation limit of 32767.
    return _mm256_maddubs_epi16(_mm256_abs_epi8(y), _mm256_sign_epi8(w, y));
}

// Eight 32-bit sums of w * y over 32 bytes (four bytes each).
inline __m256i quad_products(__m256i w, __m256i y) {
    // Multiplying by one adds neighbouring pair sums in 32 bits; two of 32512 would not fit in 16.
    return _mm256_madd_epi16(pair_products(w, y), _mm256_set1_epi16(1));
}

// The four lane sums of a, b, c, d (each eight 32-bit lanes) as one 128-bit vector.
inline __m128i sum4(__m256i a, __m256i b, __m256i c, __m256i d) {
    // The horizontal adds work inside each 128-bit lane, so after two rounds both lanes hold
    // partial sums in the order a, b, c, d. Adding the upper lane to the lower completes all four.
    const __m256i e = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
    return _mm_add_epi32(_mm256_castsi256_si128(e), _mm256_extracti128_si256(e, 1));
}

// Bit j of each of four sign bytes (byte l for values 8 l .. 8 l + 7) as -1 or +1 per value.
inline __m256i signs_of_bytes(uint32_t s4) {
    // The byte shuffle cannot cross 128-bit lanes. Indexes 2 and 3 still work in the upper lane
    // because the four sign bytes are repeated in every 32-bit element.
    const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int) s4), shuf);
    // Byte j of each group of eight tests bit j. A sign byte of 0x05 therefore gives -1, +1, -1,
    // +1 and then four times +1.
    const __m256i bit = _mm256_set1_epi64x((long long) 0x8040201008040201ull);
    const __m256i neg = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
    // The compare leaves 0xFF or 0, and setting the low bit makes that -1 or +1. No byte is 0,
    // which matters because the sign instruction would clear the weight there.
    return _mm256_or_si256(neg, _mm256_set1_epi8(1));
}

// The intrinsic takes its highest element first, so the reversed arguments put entry a at weights
// 0 to 7 and entry d at 24 to 31.
inline __m256i grid4(const uint64_t * g, int a, int b, int c, int d) {
    return _mm256_set_epi64x((long long) g[d], (long long) g[c], (long long) g[b], (long long) g[a]);
}

// The low 28 bits of w are four 7-bit sign indexes, group 0 lowest. The table supplies the eighth
// sign of each group from parity. The top four bits are not read here; the callers take them as
// the scale.
inline __m256i even_signs4(uint32_t w) {
    const uint64_t * s = keven_signs_q2xs.data();
    return _mm256_set_epi64x((long long) s[(w >> 21) & 127], (long long) s[(w >> 14) & 127],
                             (long long) s[(w >> 7) & 127], (long long) s[w & 127]);
}

// ---------------------------------------------------------------------------------------------

void sums_iq2_xxs(const block_iq2_xxs & x, const block_q8_K & y, iq_sub_sums & t) {
    const uint8_t * q = (const uint8_t *) x.qs;
    const uint64_t * grid = iq2xxs_grid.data();
    __m256i p[8];
    for (int ib = 0; ib < 8; ib++) {
        // Each sub-block of 32 weights takes 8 bytes: four grid indexes, then a word with the
        // signs and the scale.
        const uint8_t * g = q + 8 * ib;
        const uint32_t w = load_u32(g + 4);
        const __m256i v = _mm256_sign_epi8(grid4(grid, g[0], g[1], g[2], g[3]), even_signs4(w));
        p[ib] = quad_products(v, loadu(y.qs + 32 * ib));
        // The scale nibble is passed on raw beside its sum, so the sub-block sums must stay
        // separate instead of going into one accumulator.
        t.scale[ib] = (int) (w >> 28);
    }
    _mm_storeu_si128((__m128i *) t.sum, sum4(p[0], p[1], p[2], p[3]));
    _mm_storeu_si128((__m128i *) (t.sum + 4), sum4(p[4], p[5], p[6], p[7]));
}

void sums_iq3_xxs(const block_iq3_xxs & x, const block_q8_K & y, iq_sub_sums & t) {
    const uint8_t * q = x.qs;
    const uint32_t * grid = iq3xxs_grid.data();
    __m256i p[8];
    for (int ib = 0; ib < 8; ib++) {
        const uint8_t * g = q + 8 * ib;
        // Here the indexes and sign words are apart: 64 index bytes for the whole block come
        // first, then eight words from byte 64.
        const uint32_t w = load_u32(q + 64 + 4 * ib);
        // A grid entry covers only four weights, so eight are needed per sub-block, and each
        // expanded group of eight signs spans two neighbouring entries.
        const __m256i gv = _mm256_setr_epi32((int) grid[g[0]], (int) grid[g[1]], (int) grid[g[2]], (int) grid[g[3]],
                                             (int) grid[g[4]], (int) grid[g[5]], (int) grid[g[6]], (int) grid[g[7]]);
        p[ib] = quad_products(_mm256_sign_epi8(gv, even_signs4(w)), loadu(y.qs + 32 * ib));
        t.scale[ib] = (int) (w >> 28);
    }
    _mm_storeu_si128((__m128i *) t.sum, sum4(p[0], p[1], p[2], p[3]));
    _mm_storeu_si128((__m128i *) (t.sum + 4), sum4(p[4], p[5], p[6], p[7]));
}

// Two 16-value halves per 32 values, each with its scale 2 s + 1 (low nibble first).
inline __m256i half_scales(uint8_t sc) {
    // The low nibble goes to the low lane, which holds the first 16 values. The odd integer 2 s +
    // 1 stands for s + 0.5 doubled, so the sums stay integers and the caller halves the result.
    return _mm256_set_m128i(_mm_set1_epi16((short) (2 * (sc >> 4) + 1)), _mm_set1_epi16((short) (2 * (sc & 15) + 1)));
}

kq_sums sums_iq2_xs(const block_iq2_xs & x, const block_q8_K & y) {
    const uint64_t * grid = iq2xs_grid.data();
    const uint64_t * signs = keven_signs_q2xs.data();
    __m256i acc = _mm256_setzero_si256();
    for (int ib = 0; ib < 8; ib++) {
        const uint16_t * q = x.qs + 4 * ib;
        // Each 16-bit code holds a grid index in its low 9 bits and a sign index in its top 7. The
        // code 0x0603 means grid entry 3 and sign index 3, which negates weights 0 and 1.
        const __m256i gv = _mm256_set_epi64x((long long) grid[q[3] & 511], (long long) grid[q[2] & 511],
                                             (long long) grid[q[1] & 511], (long long) grid[q[0] & 511]);
        const __m256i sv = _mm256_set_epi64x((long long) signs[q[3] >> 9], (long long) signs[q[2] >> 9],
                                             (long long) signs[q[1] >> 9], (long long) signs[q[0] >> 9]);
        const __m256i p = pair_products(_mm256_sign_epi8(gv, sv), loadu(y.qs + 32 * ib));
        // The multiply-add scales two neighbouring pair sums and adds them in 32 bits. Both lie in
        // the same 16-value half, so they share one scale.
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, half_scales(x.scales[ib])));
    }
    return { hsum_i32(acc), 0 };
}

kq_sums sums_iq2_s(const block_iq2_s & x, const block_q8_K & y) {
    const uint64_t * grid = iq2s_grid.data();
    __m256i acc = _mm256_setzero_si256();
    for (int ib = 0; ib < 8; ib++) {
        const uint8_t * q = x.qs + 4 * ib;
        // The byte h extends four 8-bit indexes to 10 bits, two bits each, lowest pair first. With
        // h = 0xE4 the four indexes gain 0, 0x100, 0x200 and 0x300.
        const int h = x.qh[ib];
        const __m256i gv = grid4(grid, q[0] | ((h << 8) & 0x300), q[1] | ((h << 6) & 0x300), q[2] | ((h << 4) & 0x300),
                                 q[3] | ((h << 2) & 0x300));
        // This format stores all eight signs of a group, in the bytes after the 32 index bytes, so
        // no parity table is involved.
        const __m256i v = _mm256_sign_epi8(gv, signs_of_bytes(load_u32(x.qs + 32 + 4 * ib)));
        const __m256i p = pair_products(v, loadu(y.qs + 32 * ib));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, half_scales(x.scales[ib])));
    }
    return { hsum_i32(acc), 0 };
}

kq_sums sums_iq3_s(const block_iq3_s & x, const block_q8_K & y) {
    const uint32_t * grid = iq3s_grid.data();
    __m256i acc = _mm256_setzero_si256();
    for (int ib = 0; ib < 8; ib++) {
        const uint8_t * q = x.qs + 8 * ib;
        // Bit j of h is the ninth bit of index j, moved up to 256 by a shift of 8 - j. With h =
        // 0x81, entries 0 and 7 come from the upper half of the 512-entry grid.
        const int h = x.qh[ib];
        const __m256i gv = _mm256_setr_epi32(
            (int) grid[q[0] | ((h << 8) & 256)], (int) grid[q[1] | ((h << 7) & 256)], (int) grid[q[2] | ((h << 6) & 256)],
            (int) grid[q[3] | ((h << 5) & 256)], (int) grid[q[4] | ((h << 4) & 256)], (int) grid[q[5] | ((h << 3) & 256)],
            (int) grid[q[6] | ((h << 2) & 256)], (int) grid[q[7] | ((h << 1) & 256)]);
        const __m256i v = _mm256_sign_epi8(gv, signs_of_bytes(load_u32(x.signs + 4 * ib)));
        const __m256i p = pair_products(v, loadu(y.qs + 32 * ib));
        // One byte serves two sub-blocks, the even one in its low nibble. The scale covers all 32
        // values, unlike the half scales of the 2-bit formats.
        const int s = ib % 2 == 0 ? (x.scales[ib / 2] & 15) : (x.scales[ib / 2] >> 4);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_set1_epi16((short) (2 * s + 1))));
    }
    return { hsum_i32(acc), 0 };
}

iq1_sums sums_iq1_s(const block_iq1_s & x, const block_q8_K & y) {
    const uint64_t * grid = iq1s_grid.data();
    __m256i acc = _mm256_setzero_si256();
    int sumi2 = 0;
    for (int ib = 0; ib < 8; ib++) {
        const uint8_t * q = x.qs + 4 * ib;
        // The 16 bits of h are fully used: four 3-bit extensions of the grid indexes to 11 bits
        // (bits 0 to 11), the scale (12 to 14) and the sign of the delta (15).
        const int h = x.qh[ib];
        const __m256i gv = grid4(grid, q[0] | ((h << 8) & 0x700), q[1] | ((h << 5) & 0x700), q[2] | ((h << 2) & 0x700),
                                 q[3] | ((h >> 1) & 0x700));
        const int ls = 2 * ((h >> 12) & 7) + 1;
        // The grid bytes are already -1, 0 or +1, so no separate signs are applied.
        const __m256i p = pair_products(gv, loadu(y.qs + 32 * ib));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_set1_epi16((short) ls)));
        // A weight is scale * (grid + delta), so a delta constant over the sub-block contributes
        // delta times the sum of its activations. The stored bsums give that without another pass
        // over y. Only the sign of the delta enters here, and the two results are returned apart.
        const int bs = y.bsums[2 * ib] + y.bsums[2 * ib + 1];
        sumi2 += (h & 0x8000 ? -ls : ls) * bs;
    }
    return { hsum_i32(acc), sumi2 };
}

iq1_sums sums_iq1_m(const block_iq1_m & x, const block_q8_K & y) {
    const uint64_t * grid = iq1s_grid.data();
    uint16_t sc[4];
    memcpy(sc, x.scales, 8);
    __m256i acc1 = _mm256_setzero_si256(), acc2 = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    for (int ib = 0; ib < 8; ib++) {
        const uint8_t * q = x.qs + 4 * ib;
        // Each byte serves two groups, one per nibble: three bits extend the grid index and the
        // fourth is the sign of the delta. Byte a covers groups 0 and 1, b covers 2 and 3.
        const int a = x.qh[2 * ib], b = x.qh[2 * ib + 1];
        const __m256i gv = grid4(grid, q[0] | ((a << 8) & 0x700), q[1] | ((a << 4) & 0x700), q[2] | ((b << 8) & 0x700),
                                 q[3] | ((b << 4) & 0x700));
        // the delta sign of each group: -1 where its bit is set, else +1
        const __m256i dv = _mm256_set_epi64x(b & 0x80 ? -1ll : 0x0101010101010101ll, b & 0x08 ? -1ll : 0x0101010101010101ll,
                                             a & 0x80 ? -1ll : 0x0101010101010101ll, a & 0x08 ? -1ll : 0x0101010101010101ll);
        // A scale word holds two sub-blocks of two 3-bit scales, one per 16 values. For ib = 3
        // these are bits 6 to 8 and 9 to 11 of word 1. The top nibble of each word belongs to the
        // super-block scale and is left out by the masks.
        const int shift = 6 * (ib % 2);
        const __m256i ls = _mm256_set_m128i(_mm_set1_epi16((short) (2 * ((sc[ib / 2] >> (shift + 3)) & 7) + 1)),
                                            _mm_set1_epi16((short) (2 * ((sc[ib / 2] >> shift) & 7) + 1)));
        const __m256i yv = loadu(y.qs + 32 * ib);
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(pair_products(gv, yv), ls));
        // The delta sign can change every 8 values, too finely for the bsums used in iq1_s, so the
        // signs are multiplied with the activations directly.
        acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(pair_products(_mm256_sign_epi8(dv, one), yv), ls));
    }
    return { hsum_i32(acc1), hsum_i32(acc2) };
}

inline __m256i iq4_values(const uint8_t * qs) {
    // The table is copied to both lanes because the shuffle looks up within its own lane.
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    return _mm256_shuffle_epi8(table, nibble_codes(qs));
}

// Two sub-blocks per step: the 32 code bytes of a pair hold the first 16 values of both
// sub-blocks in their low nibbles and the last 16 in their high nibbles, so the activations are
// regrouped by halves to match. The 6-bit scales are decoded for all 8 sub-blocks at once into
// 16-bit lanes, and a pair's two scales multiply its byte-pair sums.
kq_sums sums_iq4_xs(const block_iq4_xs & x, const block_q8_K & y) {
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i m4 = _mm256_set1_epi8(15);
    uint32_t l;
    memcpy(&l, x.scales_l, 4);
    const __m128i lv = _mm_cvtsi32_si128((int) l);
    // The low and high nibbles of the four bytes are interleaved into scale order 0 to 7. The
    // 16-bit shift drags in bits of the neighbouring byte, which the mask removes.
    const __m128i nib = _mm_unpacklo_epi8(_mm_and_si128(lv, _mm_set1_epi8(15)),
                                          _mm_and_si128(_mm_srli_epi16(lv, 4), _mm_set1_epi8(15)));
    // The upper two bits of each scale come from the 16-bit scales_h. The variable shift works on
    // 32-bit elements, so four scales are decoded at a time.
    const __m128i high = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(x.scales_h), _mm_setr_epi32(0, 2, 4, 6)),
                                       _mm_set1_epi32(3));
    const __m128i high2 = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(x.scales_h), _mm_setr_epi32(8, 10, 12, 14)),
                                        _mm_set1_epi32(3));
    const __m128i h16 = _mm_slli_epi16(_mm_packs_epi32(high, high2), 4);
    // Subtracting 32 turns the stored 0 to 63 into -32 to 31. A low nibble of 5 with high bits 2
    // gives 37, hence a scale of 5.
    const __m128i ls16 = _mm_sub_epi16(_mm_or_si128(_mm_cvtepu8_epi16(nib), h16), _mm_set1_epi16(32));
    const __m256i ls = _mm256_broadcastsi128_si256(ls16);   // the 8 scales, in both lanes
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int p = 0; p < 4; p++) {
        const __m256i q = loadu(x.qs + 32 * p);
        const __m256i wlo = _mm256_shuffle_epi8(table, _mm256_and_si256(q, m4));
        const __m256i whi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(q, 4), m4));
        const __m256i ya = loadu(y.qs + 64 * p), yb = loadu(y.qs + 64 * p + 32);
        // The first 16 activations of both sub-blocks are joined to meet the low-nibble weights,
        // and the last 16 below to meet the high-nibble ones. Each lane then belongs to one
        // sub-block and needs one scale.
        const __m256i ylo = _mm256_permute2x128_si256(ya, yb, 0x20);
        const __m256i yhi = _mm256_permute2x128_si256(ya, yb, 0x31);
        // scale 2 p in the low lane, 2 p + 1 in the high lane, in every 16-bit position
        const __m256i pick = _mm256_setr_epi8(4 * p, 4 * p + 1, 4 * p, 4 * p + 1, 4 * p, 4 * p + 1, 4 * p, 4 * p + 1,
                                              4 * p, 4 * p + 1, 4 * p, 4 * p + 1, 4 * p, 4 * p + 1, 4 * p, 4 * p + 1,
                                              4 * p + 2, 4 * p + 3, 4 * p + 2, 4 * p + 3, 4 * p + 2, 4 * p + 3, 4 * p + 2, 4 * p + 3,
                                              4 * p + 2, 4 * p + 3, 4 * p + 2, 4 * p + 3, 4 * p + 2, 4 * p + 3, 4 * p + 2, 4 * p + 3);
        const __m256i sc = _mm256_shuffle_epi8(ls, pick);
        // A lane grows by at most 4 * 32512 * 32 per step, about 4.2 million, so four steps stay
        // far inside 32 bits.
        acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(pair_products(wlo, ylo), sc),
                                                     _mm256_madd_epi16(pair_products(whi, yhi), sc)));
    }
    return { hsum_i32(acc), 0 };
}

int sum_iq4_nl(const block_iq4_nl & x, const block_q8_0 & y) {
    return hsum_i32(quad_products(iq4_values(x.qs), loadu(y.qs)));
}

// Two blocks reduced together.
void sum2_iq4_nl(const block_iq4_nl * x, const block_q8_0 * y, int * sums) {
    // Integer sums do not depend on the order of addition, so both results equal those of
    // sum_iq4_nl on each block.
    const __m256i a = quad_products(iq4_values(x[0].qs), loadu(y[0].qs));
    const __m256i b = quad_products(iq4_values(x[1].qs), loadu(y[1].qs));
    const __m256i h = _mm256_hadd_epi32(a, b);   // a01 a23 b01 b23 | a45 a67 b45 b67
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    s = _mm_hadd_epi32(s, s);                    // a b a b
    sums[0] = _mm_cvtsi128_si32(s);
    sums[1] = _mm_extract_epi32(s, 1);
}

} // namespace

void vec_dot_iq2_xxs_q8_K(int n, float * s, const void * x, const void * y) { *s = iq_dot_half_scales<block_iq2_xxs, sums_iq2_xxs, fp16>(n, x, y, 0.25f); }
void vec_dot_iq3_xxs_q8_K(int n, float * s, const void * x, const void * y) { *s = iq_dot_half_scales<block_iq3_xxs, sums_iq3_xxs, fp16>(n, x, y, 0.5f); }
// The factor undoes the doubled scale and includes the quarter of iq2_half_scales: for s = 3, 7 *
// 0.125 equals 3.5 * 0.25. The same holds for iq2_s below.
void vec_dot_iq2_xs_q8_K(int n, float * s, const void * x, const void * y) { *s = 0.125f * kq_dot<block_iq2_xs, sums_iq2_xs, kq_step::scale_only, fp16>(n, x, y); }
void vec_dot_iq2_s_q8_K(int n, float * s, const void * x, const void * y) { *s = 0.125f * kq_dot<block_iq2_s, sums_iq2_s, kq_step::scale_only, fp16>(n, x, y); }
void vec_dot_iq3_s_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_iq3_s, sums_iq3_s, kq_step::scale_only, fp16>(n, x, y); }
void vec_dot_iq1_s_q8_K(int n, float * s, const void * x, const void * y) { *s = iq1_s_dot<sums_iq1_s, fp16>(n, x, y); }
void vec_dot_iq1_m_q8_K(int n, float * s, const void * x, const void * y) { *s = iq1_m_dot<sums_iq1_m, fp16>(n, x, y); }
void vec_dot_iq4_xs_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_iq4_xs, sums_iq4_xs, kq_step::scale_only, fp16>(n, x, y); }
// This format pairs with block_q8_0 instead of block_q8_K, and the driver gets both the two-block
// and the one-block sum.
void vec_dot_iq4_nl_q8_0(int n, float * s, const void * x, const void * y) { *s = iq4_nl_dot<sum2_iq4_nl, sum_iq4_nl, fp16>(n, x, y); }

} // namespace tezo::cpu::avx2
