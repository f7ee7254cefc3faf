// The i-quant dot products, scalar form: the fallback and the oracle of the AVX2 form. Integer
// sums are exact for every byte pattern; the float steps are those of iq_dot_steps.h.
#include "quants/iquant/iq_dot_steps.h"
#include "kernels/kernels.h"

namespace {

inline uint32_t load_u32(const uint8_t * p) {
    uint32_t v;
    // Copying the bytes works at any alignment, which a cast to a uint32_t pointer would not
    // guarantee.
    memcpy(&v, p, 4);
    return v;
}

// Σ grid byte * sign * y over the 8 values of one group (grid bytes unsigned, signs by bit).
inline int group8(uint64_t grid, uint8_t signs, const int8_t * q8) {
    int sum = 0;
    for (int j = 0; j < 8; j++) {
        // The uint8_t cast keeps grid bytes above 127 positive; the sign comes from the bit in
        // signs alone.
        const int g = (int) (uint8_t) (grid >> (8 * j));
        sum += ((signs >> j) & 1 ? -g : g) * q8[j];
    }
    return sum;
}

// Each sub-block of 32 takes 8 bytes: four grid indices, then a 32-bit word with four 7-bit sign
// indices in bits 0..27 and the scale in bits 28..31. The scale is handed on unapplied, since
// iq_dot_half_scales adds 0.5 to it in float.
void sums_iq2_xxs(const block_iq2_xxs & x, const block_q8_K & y, iq_sub_sums & t) {
    const uint8_t * q = (const uint8_t *) x.qs;
    for (int ib = 0; ib < 8; ib++) {
        const uint32_t w = load_u32(q + 8 * ib + 4);
        int sum = 0;
        for (int l = 0; l < 4; l++) {
            sum += group8(iq2xxs_grid[q[8 * ib + l]], ksigns_iq2xs[(w >> (7 * l)) & 127], y.qs + 32 * ib + 8 * l);
        }
        t.sum[ib] = sum;
        t.scale[ib] = (int) (w >> 28);
    }
}

void sums_iq3_xxs(const block_iq3_xxs & x, const block_q8_K & y, iq_sub_sums & t) {
    const uint8_t * q = x.qs;
    for (int ib = 0; ib < 8; ib++) {
        // All 64 grid indices come first, 8 per sub-block, and the eight sign and scale words
        // follow them.
        const uint32_t w = load_u32(q + 64 + 4 * ib);
        int sum = 0;
        for (int l = 0; l < 4; l++) {
            // An iq3 grid entry covers 4 values, so two entries are joined, the first in the low
            // half, to make the 8-value group that group8 expects.
            const uint64_t grid = (uint64_t) iq3xxs_grid[q[8 * ib + 2 * l]] |
                                  ((uint64_t) iq3xxs_grid[q[8 * ib + 2 * l + 1]] << 32);
            sum += group8(grid, ksigns_iq2xs[(w >> (7 * l)) & 127], y.qs + 32 * ib + 8 * l);
        }
        t.sum[ib] = sum;
        t.scale[ib] = (int) (w >> 28);
    }
}

kq_sums sums_iq2_xs(const block_iq2_xs & x, const block_q8_K & y) {
    int isum = 0;
    for (int h = 0; h < 16; h++) {
        const int s = h % 2 == 0 ? (x.scales[h / 2] & 15) : (x.scales[h / 2] >> 4);
        int sum = 0;
        for (int l = 0; l < 2; l++) {
            // The low 9 bits index the grid and the high 7 the sign table: q = 1029 is 2 * 512 +
            // 5, so grid entry 5 with sign entry 2.
            const uint16_t q = x.qs[2 * h + l];
            sum += group8(iq2xs_grid[q & 511], ksigns_iq2xs[q >> 9], y.qs + 16 * h + 8 * l);
        }
        // Doubling s + 1/2 keeps the sum an integer: s = 3 gives 7, and the later 1/8 makes it
        // 7/8, the same as 3.5 / 4.
        isum += (2 * s + 1) * sum;
    }
    return { isum, 0 };
}

kq_sums sums_iq2_s(const block_iq2_s & x, const block_q8_K & y) {
    int isum = 0;
    for (int h = 0; h < 16; h++) {
        const int s = h % 2 == 0 ? (x.scales[h / 2] & 15) : (x.scales[h / 2] >> 4);
        int sum = 0;
        for (int l = 0; l < 2; l++) {
            const int g = 2 * h + l;
            // The 10-bit index takes its low 8 bits from qs and its top 2 from qh, where one byte
            // serves four groups. Group 5 reads bits 2 and 3 of qh[1].
            const int index = x.qs[g] | (((x.qh[g / 4] >> (2 * (g % 4))) & 3) << 8);
            // Signs are stored here as full bytes, one per group after the 32 index bytes, so no
            // sign table is needed.
            sum += group8(iq2s_grid[index], x.qs[32 + g], y.qs + 8 * g);
        }
        isum += (2 * s + 1) * sum;
    }
    return { isum, 0 };
}

kq_sums sums_iq3_s(const block_iq3_s & x, const block_q8_K & y) {
    int isum = 0;
    for (int ib = 0; ib < 8; ib++) {
        const int s = ib % 2 == 0 ? (x.scales[ib / 2] & 15) : (x.scales[ib / 2] >> 4);
        int sum = 0;
        for (int l = 0; l < 4; l++) {
            const int g0 = 8 * ib + 2 * l;
            // Each 4-value entry has a 9-bit index, and its top bit sits in qh[ib], bit 2 l for
            // the first entry of the group and bit 2 l + 1 for the second.
            const uint64_t grid =
                (uint64_t) iq3s_grid[x.qs[g0] | (((x.qh[ib] >> (2 * l)) & 1) << 8)] |
                ((uint64_t) iq3s_grid[x.qs[g0 + 1] | (((x.qh[ib] >> (2 * l + 1)) & 1) << 8)] << 32);
            sum += group8(grid, x.signs[4 * ib + l], y.qs + 32 * ib + 8 * l);
        }
        isum += (2 * s + 1) * sum;
    }
    return { isum, 0 };
}

// Grid values -1, 0, +1 as int8.
inline int group8_signed(uint64_t grid, const int8_t * q8) {
    int sum = 0;
    // The int8_t cast extends the sign, so a grid byte of 0xFF counts as -1, where group8 would
    // take it as 255.
    for (int j = 0; j < 8; j++) sum += (int) (int8_t) (grid >> (8 * j)) * q8[j];
    return sum;
}

// A weight is scale * (grid value + delta), so its product with the activations splits in two:
// sumi1 for the grid part and sumi2 for the delta part, which iq1_s_dot multiplies by 0.125.
iq1_sums sums_iq1_s(const block_iq1_s & x, const block_q8_K & y) {
    iq1_sums t{ 0, 0 };
    for (int ib = 0; ib < 8; ib++) {
        const uint16_t h = x.qh[ib];
        // Bits 0..11 of h hold the top 3 index bits of four groups, bits 12..14 the scale and bit
        // 15 the sign of delta. For h = 0xA005 the scale code is 2, so ls = 5, delta is negative,
        // and group 0 adds 5 << 8 = 1280 to its index.
        const int ls = 2 * ((h >> 12) & 7) + 1;
        int sum = 0;
        for (int l = 0; l < 4; l++) {
            sum += group8_signed(iq1s_grid[x.qs[4 * ib + l] | (((h >> (3 * l)) & 7) << 8)], y.qs + 32 * ib + 8 * l);
        }
        t.sumi1 += ls * sum;
        // Two neighbouring entries of bsums together cover the 32 activations of this sub-block,
        // so they needn't be summed again.
        const int bs = y.bsums[2 * ib] + y.bsums[2 * ib + 1];
        t.sumi2 += (h & 0x8000 ? -ls : ls) * bs;
    }
    return t;
}

iq1_sums sums_iq1_m(const block_iq1_m & x, const block_q8_K & y) {
    uint16_t sc[4];
    memcpy(sc, x.scales, 8);
    iq1_sums t{ 0, 0 };
    for (int h = 0; h < 16; h++) {
        // Each 16-bit word holds four 3-bit scale codes in its low 12 bits, one per 16 values.
        // Sub-block 6 reads bits 6..8 of sc[1].
        const int ls = 2 * ((sc[h / 4] >> (3 * (h % 4))) & 7) + 1;
        int sum1 = 0, sum2 = 0;
        for (int l = 0; l < 2; l++) {
            const int g = 2 * h + l;
            // For an even group the shift is 0 and the neighbour's nibble stays in the upper bits,
            // so the uses below mask out the 3 index bits and the delta sign bit.
            const uint8_t qh = x.qh[g / 2] >> (4 * (g % 2));
            const int8_t * q8 = y.qs + 8 * g;
            sum1 += group8_signed(iq1s_grid[x.qs[g] | ((qh & 7) << 8)], q8);
            // The delta sign can change from one group of 8 to the next, so the activations are
            // summed per group here, not over the whole sub-block as in iq1_s.
            int ys = 0;
            for (int j = 0; j < 8; j++) ys += q8[j];
            sum2 += qh & 8 ? -ys : ys;
        }
        t.sumi1 += ls * sum1;
        t.sumi2 += ls * sum2;
    }
    return t;
}

kq_sums sums_iq4_xs(const block_iq4_xs & x, const block_q8_K & y) {
    int isum = 0;
    for (int ib = 0; ib < 8; ib++) {
        // Reverses the packing in quantize_row_iq4_nl_impl: low nibble plus two high bits give
        // 0..63, and subtracting 32 below restores the signed scale. Code 17 becomes -15.
        const int ls = ((x.scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((x.scales_h >> (2 * ib)) & 3) << 4);
        const uint8_t * q = x.qs + 16 * ib;
        const int8_t * q8 = y.qs + 32 * ib;
        int sum = 0;
        for (int j = 0; j < 16; j++) {
            sum += kvalues_iq4nl[q[j] & 15] * q8[j] + kvalues_iq4nl[q[j] >> 4] * q8[j + 16];
        }
        isum += (ls - 32) * sum;
    }
    return { isum, 0 };
}

int sum_iq4_nl(const block_iq4_nl & x, const block_q8_0 & y) {
    int sum = 0;
    for (int j = 0; j < 16; j++) {
        sum += kvalues_iq4nl[x.qs[j] & 15] * y.qs[j] + kvalues_iq4nl[x.qs[j] >> 4] * y.qs[j + 16];
    }
    return sum;
}

// iq4_nl_dot makes one float step per pair of blocks, so it takes both integer sums at once.
void sum2_iq4_nl(const block_iq4_nl * x, const block_q8_0 * y, int * sums) {
    sums[0] = sum_iq4_nl(x[0], y[0]);
    sums[1] = sum_iq4_nl(x[1], y[1]);
}

} // namespace

// The sub-block scale factor 2 s + 1 of iq2_xs and iq2_s is applied in integers; (s + 1/2) / 4
// therefore becomes the final 1/8.
namespace tezo::cpu::scalar {

using H = float (*)(tezo_fp16_t);
// A constant function pointer can serve as a template argument, which is how the shared templates
// receive this form's half-float conversion.
constexpr H h = tezo_compute_fp16_to_fp32;

void vec_dot_iq2_xxs_q8_K(int n, float * s, const void * x, const void * y) { *s = iq_dot_half_scales<block_iq2_xxs, sums_iq2_xxs, h>(n, x, y, 0.25f); }
void vec_dot_iq3_xxs_q8_K(int n, float * s, const void * x, const void * y) { *s = iq_dot_half_scales<block_iq3_xxs, sums_iq3_xxs, h>(n, x, y, 0.5f); }
void vec_dot_iq2_xs_q8_K(int n, float * s, const void * x, const void * y) { *s = 0.125f * kq_dot<block_iq2_xs, sums_iq2_xs, kq_step::scale_only, h>(n, x, y); }
void vec_dot_iq2_s_q8_K(int n, float * s, const void * x, const void * y) { *s = 0.125f * kq_dot<block_iq2_s, sums_iq2_s, kq_step::scale_only, h>(n, x, y); }
// The factor 2 s + 1 is applied in full by sums_iq3_s, so no fraction remains to be multiplied in.
void vec_dot_iq3_s_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_iq3_s, sums_iq3_s, kq_step::scale_only, h>(n, x, y); }
void vec_dot_iq1_s_q8_K(int n, float * s, const void * x, const void * y) { *s = iq1_s_dot<sums_iq1_s, h>(n, x, y); }
void vec_dot_iq1_m_q8_K(int n, float * s, const void * x, const void * y) { *s = iq1_m_dot<sums_iq1_m, h>(n, x, y); }
void vec_dot_iq4_xs_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_iq4_xs, sums_iq4_xs, kq_step::scale_only, h>(n, x, y); }
// The activations are block_q8_0 here, whose scale is a half float like that of the weights, and a
// lone last block goes through sum_iq4_nl.
void vec_dot_iq4_nl_q8_0(int n, float * s, const void * x, const void * y) { *s = iq4_nl_dot<sum2_iq4_nl, sum_iq4_nl, h>(n, x, y); }

} // namespace tezo::cpu::scalar
