// The dot products of the 32-value formats on arm64, written once over I, the way 8-bit
// products are summed (quants/arm/simd_neon.h), and instantiated by quants/arm/dot_neon.h. Integer
// sums are exact either way, and the float steps repeat the scalar form's grouping and fused
// multiply-adds, so every form gives the scalar form's bits. Internal linkage throughout, as in
// simd_neon.h.
#pragma once

#include "quants/arm/simd_neon.h"

namespace {

// ---------------------------------------------------------------------------------------------
// 32-value formats: the weight codes of a block as signed bytes, values 0..15 and 16..31.

struct w_q4_0 {
    using block = block_q4_0;
    static void codes(const block & b, int8x16_t * lo, int8x16_t * hi) {
        const int8x16_t eight = vdupq_n_s8(8);
        *lo = vsubq_s8(vreinterpretq_s8_u8(arm_low_nibbles(b.qs)), eight);
        *hi = vsubq_s8(vreinterpretq_s8_u8(arm_high_nibbles(b.qs)), eight);
    }
};

template <typename B, int Offset>
struct w_q5 {
    using block = B;
    static void codes(const block & b, int8x16_t * lo, int8x16_t * hi) {
        uint8x16_t flo, fhi;
        arm_fifth_bits(b.qh, &flo, &fhi);
        const int8x16_t off = vdupq_n_s8(Offset);
        *lo = vsubq_s8(vreinterpretq_s8_u8(vorrq_u8(arm_low_nibbles(b.qs), flo)), off);
        *hi = vsubq_s8(vreinterpretq_s8_u8(vorrq_u8(arm_high_nibbles(b.qs), fhi)), off);
    }
};
using w_q5_0 = w_q5<block_q5_0, 16>;
using w_q5_1 = w_q5<block_q5_1, 0>;

struct w_q4_1 {
    using block = block_q4_1;
    static void codes(const block & b, int8x16_t * lo, int8x16_t * hi) {
        *lo = vreinterpretq_s8_u8(arm_low_nibbles(b.qs));
        *hi = vreinterpretq_s8_u8(arm_high_nibbles(b.qs));
    }
};

struct w_q8_0 {
    using block = block_q8_0;
    static void codes(const block & b, int8x16_t * lo, int8x16_t * hi) {
        *lo = vld1q_s8(b.qs);
        *hi = vld1q_s8(b.qs + 16);
    }
};

template <typename I, typename W, typename Y>
inline float32x4_t block_lanes(const typename W::block & x, const Y & y) {
    int8x16_t lo, hi;
    W::codes(x, &lo, &hi);
    return vcvtq_f32_s32(arm_block_lanes<I>(lo, hi, y.qs));
}

// Even blocks into the even accumulator, odd blocks into the odd one, each lane one fused
// multiply-add with the block's scale product; a lone last block goes to the even set.
template <typename I, typename W, typename Y>
inline float lane_sums(const typename W::block * x, const Y * y, int nb) {
    float32x4_t even = vdupq_n_f32(0.0f), odd = vdupq_n_f32(0.0f);
    int b = 0;
    for (; b + 1 < nb; b += 2) {
        const float p0 = arm_fp16(x[b].d) * arm_fp16(y[b].d);
        const float p1 = arm_fp16(x[b + 1].d) * arm_fp16(y[b + 1].d);
        even = vfmaq_n_f32(even, block_lanes<I, W>(x[b], y[b]), p0);
        odd = vfmaq_n_f32(odd, block_lanes<I, W>(x[b + 1], y[b + 1]), p1);
    }
    if (b < nb) {
        const float p = arm_fp16(x[b].d) * arm_fp16(y[b].d);
        even = vfmaq_n_f32(even, block_lanes<I, W>(x[b], y[b]), p);
    }
    return arm_pair_sum(even) + arm_pair_sum(odd);
}

template <typename I, typename W>
void dot_symmetric(int n, float * s, const void * vx, const void * vy) {
    const int nb = (int) ((unsigned) n / 32u);
    *s = lane_sums<I, W>((const typename W::block *) vx, (const block_q8_0 *) vy, nb);
}

template <typename I>
void dot_q4_1(int n, float * s, const void * vx, const void * vy) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    float summs = 0.0f;
    int b = 0;
    for (; b + 1 < nb; b += 2) {
        summs = summs + fmaf(arm_fp16(x[b].m), arm_fp16(y[b].s), arm_fp16(x[b + 1].m) * arm_fp16(y[b + 1].s));
    }
    if (b < nb) {
        summs = summs + arm_fp16(x[b].m) * arm_fp16(y[b].s);
    }
    *s = summs + lane_sums<I, w_q4_1>(x, y, nb);
}

template <typename I>
void dot_q5_1(int n, float * s, const void * vx, const void * vy) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    float summs_even = 0.0f, summs_odd = 0.0f;
    for (int b = 0; b < nb; b++) {
        float & t = b % 2 == 0 ? summs_even : summs_odd;
        t = fmaf(arm_fp16(x[b].m), arm_fp16(y[b].s), t);
    }
    *s = summs_odd + (summs_even + lane_sums<I, w_q5_1>(x, y, nb));
}

} // namespace
