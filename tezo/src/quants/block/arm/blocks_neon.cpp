// Activation quantizers and the 32-value dequantizers with Advanced SIMD; every code and every
// float equals the scalar form's (maxima are exact, conversions and roundings are the same
// IEEE operations).
#include "quants/arm/simd_neon.h"

#include <climits>

namespace tezo::cpu::arm {

namespace {

// The larger of x and m as the scalar rules take it: x > m ? x : m, so a NaN never wins.
inline float32x4_t larger(float32x4_t x, float32x4_t m) { return vbslq_f32(vcgtq_f32(x, m), x, m); }

inline float max_lanes(float32x4_t m) {
    const float32x2_t h = vget_high_f32(m), l = vget_low_f32(m);
    const float32x2_t t = vbsl_f32(vcgt_f32(h, l), h, l);
    const float a = vget_lane_f32(t, 0), b = vget_lane_f32(t, 1);
    return b > a ? b : a;
}

// Largest |x| over 4 n4 values.
inline float abs_max(const float * x, int n4) {
    float32x4_t m = vdupq_n_f32(0.0f);
    for (int i = 0; i < n4; i++) {
        m = larger(vabsq_f32(vld1q_f32(x + 4 * i)), m);
    }
    return max_lanes(m);
}

// x rounded to nearest, ties to even, as int32; what the scalar rule gives outside the int32
// range (and for NaN) is INT_MIN.
inline int32x4_t round_even(float32x4_t x) {
    const float32x4_t r = vrndnq_f32(x);
    const uint32x4_t in = vandq_u32(vcgeq_f32(r, vdupq_n_f32(-2147483648.0f)), vcltq_f32(r, vdupq_n_f32(2147483648.0f)));
    return vbslq_s32(in, vcvtq_s32_f32(r), vdupq_n_s32(INT_MIN));
}

// One 32-value block with ties to even and saturation to bytes; returns d and the code sum.
inline float q8_block(const float * x, int8_t * qs, int * sum) {
    const float amax = abs_max(x, 8);
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    int16x8_t h[4];
    for (int i = 0; i < 4; i++) {
        const int32x4_t a = round_even(vmulq_n_f32(vld1q_f32(x + 8 * i), id));
        const int32x4_t b = round_even(vmulq_n_f32(vld1q_f32(x + 8 * i + 4), id));
        h[i] = vcombine_s16(vqmovn_s32(a), vqmovn_s32(b));
    }
    const int8x16_t lo = vcombine_s8(vqmovn_s16(h[0]), vqmovn_s16(h[1]));
    const int8x16_t hi = vcombine_s8(vqmovn_s16(h[2]), vqmovn_s16(h[3]));
    vst1q_s8(qs, lo);
    vst1q_s8(qs + 16, hi);
    *sum = vaddlvq_s8(lo) + vaddlvq_s8(hi);
    return d;
}

// The QK_K codes of x times iscale, rounded by the float sum with 1.5 * 2^23 and clamped above
// as the scalar rule does (the byte of the result), and their per-16 sums.
inline void q8k_codes(const float * x, float iscale, block_q8_K & y) {
    const float32x4_t magic = vdupq_n_f32(12582912.0f);
    const int32x4_t mant = vdupq_n_s32(0x007fffff), bias = vdupq_n_s32(0x00400000), top = vdupq_n_s32(127);
    for (int i = 0; i < QK_K; i += 16) {
        int16x4_t w[4];
        for (int j = 0; j < 4; j++) {
            const float32x4_t f = vaddq_f32(vmulq_n_f32(vld1q_f32(x + i + 4 * j), iscale), magic);
            const int32x4_t r = vsubq_s32(vandq_s32(vreinterpretq_s32_f32(f), mant), bias);
            w[j] = vmovn_s32(vminq_s32(r, top));
        }
        const int8x16_t q = vcombine_s8(vmovn_s16(vcombine_s16(w[0], w[1])), vmovn_s16(vcombine_s16(w[2], w[3])));
        vst1q_s8(y.qs + i, q);
        y.bsums[i / 16] = vaddlvq_s8(q);
    }
}

inline tezo_fp16_t to_fp16(float f) { return arm_to_fp16(f); }
inline float abs_max_k(const float * x) { return abs_max(x, QK_K / 4); }

} // namespace

#include "quants/block/q8_rows.inc"

namespace {

// y = f32(q - offset) * d over 16 unsigned codes.
inline void store_scaled(uint8x16_t q, int offset, float d, float * y) {
    const int16x8_t off = vdupq_n_s16((int16_t) offset);
    const int16x8_t a = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(q))), off);
    const int16x8_t b = vsubq_s16(vreinterpretq_s16_u16(vmovl_high_u8(q)), off);
    const float32x4_t vd = vdupq_n_f32(d);
    vst1q_f32(y, vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(a))), vd));
    vst1q_f32(y + 4, vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(a)), vd));
    vst1q_f32(y + 8, vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(b))), vd));
    vst1q_f32(y + 12, vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(b)), vd));
}

// y = fma(q, d, m) over 16 unsigned codes.
inline void store_offset(uint8x16_t q, float d, float m, float * y) {
    const uint16x8_t a = vmovl_u8(vget_low_u8(q)), b = vmovl_high_u8(q);
    const float32x4_t vm = vdupq_n_f32(m);
    vst1q_f32(y, vfmaq_n_f32(vm, vcvtq_f32_u32(vmovl_u16(vget_low_u16(a))), d));
    vst1q_f32(y + 4, vfmaq_n_f32(vm, vcvtq_f32_u32(vmovl_high_u16(a)), d));
    vst1q_f32(y + 8, vfmaq_n_f32(vm, vcvtq_f32_u32(vmovl_u16(vget_low_u16(b))), d));
    vst1q_f32(y + 12, vfmaq_n_f32(vm, vcvtq_f32_u32(vmovl_high_u16(b)), d));
}

} // namespace

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK4_0); b++, y += QK4_0) {
        const float d = arm_fp16(x[b].d);
        store_scaled(arm_low_nibbles(x[b].qs), 8, d, y);
        store_scaled(arm_high_nibbles(x[b].qs), 8, d, y + 16);
    }
}

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK4_1); b++, y += QK4_1) {
        const float d = arm_fp16(x[b].d), m = arm_fp16(x[b].m);
        store_offset(arm_low_nibbles(x[b].qs), d, m, y);
        store_offset(arm_high_nibbles(x[b].qs), d, m, y + 16);
    }
}

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK5_0); b++, y += QK5_0) {
        const float d = arm_fp16(x[b].d);
        uint8x16_t lo, hi;
        arm_fifth_bits(x[b].qh, &lo, &hi);
        store_scaled(vorrq_u8(arm_low_nibbles(x[b].qs), lo), 16, d, y);
        store_scaled(vorrq_u8(arm_high_nibbles(x[b].qs), hi), 16, d, y + 16);
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k) {
    for (int b = 0; b < (int) (k / QK5_1); b++, y += QK5_1) {
        const float d = arm_fp16(x[b].d), m = arm_fp16(x[b].m);
        uint8x16_t lo, hi;
        arm_fifth_bits(x[b].qh, &lo, &hi);
        store_offset(vorrq_u8(arm_low_nibbles(x[b].qs), lo), d, m, y);
        store_offset(vorrq_u8(arm_high_nibbles(x[b].qs), hi), d, m, y + 16);
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK8_0);
    for (int b = 0; b < nb; b++, y += QK8_0) {
        const float32x4_t d = vdupq_n_f32(arm_fp16(x[b].d));
        for (int i = 0; i < 32; i += 8) {
            const int16x8_t q = vmovl_s8(vld1_s8(x[b].qs + i));
            vst1q_f32(y + i, vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(q))), d));
            vst1q_f32(y + i + 4, vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(q)), d));
        }
    }
}

} // namespace tezo::cpu::arm
