// The K-quant dot products on arm64, written once over I, the way 8-bit products are summed
// (quants/arm/simd_neon.h), and instantiated by quants/arm/dot_neon.h. Integer sums are exact
// either way, and the float steps repeat the scalar form's, so every form gives the scalar
// form's bits. Internal linkage throughout, as in simd_neon.h.
#pragma once

#include "quants/arm/simd_neon.h"

namespace {

// ---------------------------------------------------------------------------------------------
// K-quant formats: codes (at most 63 in magnitude) and activations as signed bytes; each group's
// products summed by I, times the group's integer scale.

inline int8x16_t s8(uint8x16_t v) { return vreinterpretq_s8_u8(v); }

// Bits 2k and 2k + 1 of every byte (k = 0..3): the q2_K and q3_K low bits.
inline uint8x16_t two_bits(uint8x16_t v, int k) {
    return vandq_u8(vshlq_u8(v, vdupq_n_s8((int8_t) (-2 * k))), vdupq_n_u8(3));
}

// The sum over 16 groups of scale times group sum; groups g and g + 1 are the 32 values of one
// step, lo and hi. sc is the 16 scales.
template <typename I>
inline int32x4_t scaled_pair(int32x4_t acc, int8x16_t lo, int8x16_t hi, const int8_t * yq, int sc0, int sc1) {
    const int32x4_t zero = vdupq_n_s32(0);
    acc = vmlaq_n_s32(acc, I::sum(zero, lo, vld1q_s8(yq)), sc0);
    return vmlaq_n_s32(acc, I::sum(zero, hi, vld1q_s8(yq + 16)), sc1);
}

// Sixteen int8 or uint8 group factors times the sixteen activation group sums.
inline int dot_bsums(int16x8_t f0, int16x8_t f1, const int16_t * bsums) {
    const int16x8_t b0 = vld1q_s16(bsums), b1 = vld1q_s16(bsums + 8);
    int32x4_t t = vmull_s16(vget_low_s16(f0), vget_low_s16(b0));
    t = vmlal_high_s16(t, f0, b0);
    t = vmlal_s16(t, vget_low_s16(f1), vget_low_s16(b1));
    t = vmlal_high_s16(t, f1, b1);
    return vaddvq_s32(t);
}

template <typename I>
kq_sums sums_q2_K(const block_q2_K & x, const block_q8_K & y) {
    const uint8_t * sc = x.scales;
    int32x4_t acc = vdupq_n_s32(0);
    for (int h = 0; h < 2; h++) {
        const uint8x16_t q0 = vld1q_u8(x.qs + 32 * h), q1 = vld1q_u8(x.qs + 32 * h + 16);
        for (int k = 0; k < 4; k++) {
            const int g = 8 * h + 2 * k;
            acc = scaled_pair<I>(acc, s8(two_bits(q0, k)), s8(two_bits(q1, k)), y.qs + 128 * h + 32 * k,
                                 sc[g] & 15, sc[g + 1] & 15);
        }
    }
    const uint8x16_t mins = vshrq_n_u8(vld1q_u8(sc), 4);
    const int16x8_t m0 = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(mins)));
    const int16x8_t m1 = vreinterpretq_s16_u16(vmovl_high_u8(mins));
    return { vaddvq_s32(acc), dot_bsums(m0, m1, y.bsums) };
}

template <typename I>
kq_sums sums_q3_K(const block_q3_K & x, const block_q8_K & y) {
    int8_t codes[16];
    unpack_q3_k_scales(x.scales, codes);
    const uint8x16_t hm0 = vld1q_u8(x.hmask), hm1 = vld1q_u8(x.hmask + 16);
    const uint8x16_t four = vdupq_n_u8(4);
    int32x4_t acc = vdupq_n_s32(0);
    for (int h = 0; h < 2; h++) {
        const uint8x16_t q0 = vld1q_u8(x.qs + 32 * h), q1 = vld1q_u8(x.qs + 32 * h + 16);
        for (int k = 0; k < 4; k++) {
            // a clear high bit means the code is the two bits less 4
            const uint8x16_t bit = vdupq_n_u8((uint8_t) (1 << (4 * h + k)));
            const int8x16_t lo = vsubq_s8(s8(two_bits(q0, k)), s8(vbicq_u8(four, vtstq_u8(hm0, bit))));
            const int8x16_t hi = vsubq_s8(s8(two_bits(q1, k)), s8(vbicq_u8(four, vtstq_u8(hm1, bit))));
            const int g = 8 * h + 2 * k;
            acc = scaled_pair<I>(acc, lo, hi, y.qs + 128 * h + 32 * k, codes[g] - 32, codes[g + 1] - 32);
        }
    }
    return { vaddvq_s32(acc), 0 };
}

// q4_K and q5_K: groups of 32 with 6-bit scales and minimums.
template <typename I, typename B, bool FifthBit>
kq_sums sums_k(const B & x, const block_q8_K & y) {
    const int32x4_t zero = vdupq_n_s32(0);
    const uint8x16_t m15 = vdupq_n_u8(15);
    uint8x16_t qh0 = vdupq_n_u8(0), qh1 = vdupq_n_u8(0);
    if constexpr (FifthBit) {
        qh0 = vld1q_u8(x.qh);
        qh1 = vld1q_u8(x.qh + 16);
    }
    int32x4_t acc = zero;
    int summs = 0;
    for (int g = 0; g < 8; g++) {
        uint8_t sc, m;
        unpack_k_scale_min(g, x.scales, &sc, &m);
        const uint8_t * qs = x.qs + 32 * (g / 2);
        uint8x16_t lo = vld1q_u8(qs), hi = vld1q_u8(qs + 16);
        if (g % 2) {
            lo = vshrq_n_u8(lo, 4);
            hi = vshrq_n_u8(hi, 4);
        } else {
            lo = vandq_u8(lo, m15);
            hi = vandq_u8(hi, m15);
        }
        if constexpr (FifthBit) {
            const uint8x16_t bit = vdupq_n_u8((uint8_t) (1 << g));
            const uint8x16_t sixteen = vdupq_n_u8(16);
            lo = vorrq_u8(lo, vandq_u8(vtstq_u8(qh0, bit), sixteen));
            hi = vorrq_u8(hi, vandq_u8(vtstq_u8(qh1, bit), sixteen));
        }
        const int8_t * yq = y.qs + 32 * g;
        const int32x4_t t = I::sum(I::sum(zero, s8(lo), vld1q_s8(yq)), s8(hi), vld1q_s8(yq + 16));
        acc = vmlaq_n_s32(acc, t, sc);
        summs += m * (y.bsums[2 * g] + y.bsums[2 * g + 1]);
    }
    return { vaddvq_s32(acc), summs };
}

// The 6-bit codes 0..63 with the -32 applied through the activation sums.
template <typename I>
kq_sums sums_q6_K(const block_q6_K & x, const block_q8_K & y) {
    const uint8x16_t m15 = vdupq_n_u8(15);
    int32x4_t acc = vdupq_n_s32(0);
    for (int h = 0; h < 2; h++) {
        const uint8_t * ql = x.ql + 64 * h;
        const uint8_t * qh = x.qh + 32 * h;
        const uint8x16_t h0 = vld1q_u8(qh), h1 = vld1q_u8(qh + 16);
        for (int k = 0; k < 4; k++) {
            uint8x16_t l0 = vld1q_u8(ql + 32 * (k % 2)), l1 = vld1q_u8(ql + 32 * (k % 2) + 16);
            if (k < 2) {
                l0 = vandq_u8(l0, m15);
                l1 = vandq_u8(l1, m15);
            } else {
                l0 = vshrq_n_u8(l0, 4);
                l1 = vshrq_n_u8(l1, 4);
            }
            const uint8x16_t c0 = vorrq_u8(l0, vshlq_n_u8(two_bits(h0, k), 4));
            const uint8x16_t c1 = vorrq_u8(l1, vshlq_n_u8(two_bits(h1, k), 4));
            const int g = 8 * h + 2 * k;
            acc = scaled_pair<I>(acc, s8(c0), s8(c1), y.qs + 128 * h + 32 * k, x.scales[g], x.scales[g + 1]);
        }
    }
    const int8x16_t sc = vld1q_s8(x.scales);
    const int bsum = dot_bsums(vmovl_s8(vget_low_s8(sc)), vmovl_high_s8(sc), y.bsums);
    return { vaddvq_s32(acc) - 32 * bsum, 0 };
}

} // namespace
