// f16 and bf16 row converters with Advanced SIMD. The f16 conversions are the processor's, which
// round and treat NaNs as the scalar rules do; the bf16 rounding is integer work in the lanes.
#include "kernels/kernels.h"

#include <arm_neon.h>

namespace tezo::cpu::arm {

void fp16_to_fp32_row(const tezo_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(x + i));
        vst1q_f32(y + i, vcvt_f32_f16(vget_low_f16(h)));
        vst1q_f32(y + i + 4, vcvt_high_f32_f16(h));
    }
    scalar::fp16_to_fp32_row(x + i, y + i, n - i);
}

void fp32_to_fp16_row(const float * x, tezo_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float16x8_t h = vcvt_high_f16_f32(vcvt_f16_f32(vld1q_f32(x + i)), vld1q_f32(x + i + 4));
        vst1q_u16(y + i, vreinterpretq_u16_f16(h));
    }
    scalar::fp32_to_fp16_row(x + i, y + i, n - i);
}

void bf16_to_fp32_row(const tezo_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = vld1q_u16((const uint16_t *) (x + i));
        vst1q_f32(y + i, vreinterpretq_f32_u32(vshll_n_u16(vget_low_u16(h), 16)));
        vst1q_f32(y + i + 4, vreinterpretq_f32_u32(vshll_high_n_u16(h, 16)));
    }
    scalar::bf16_to_fp32_row(x + i, y + i, n - i);
}

namespace {

// NaN -> (b >> 16) | 0x40; zero or subnormal -> signed zero; else round to nearest even.
inline uint16x4_t to_bf16(uint32x4_t b) {
    const uint32x4_t exp = vdupq_n_u32(0x7f800000);
    const uint32x4_t is_nan = vcgtq_u32(vandq_u32(b, vdupq_n_u32(0x7fffffff)), exp);
    const uint32x4_t is_zero = vceqq_u32(vandq_u32(b, exp), vdupq_n_u32(0));
    const uint32x4_t top = vshrq_n_u32(b, 16);
    const uint32x4_t r_nan = vorrq_u32(top, vdupq_n_u32(0x40));
    const uint32x4_t r_zero = vandq_u32(top, vdupq_n_u32(0x8000));
    const uint32x4_t lsb = vandq_u32(top, vdupq_n_u32(1));
    const uint32x4_t r_norm = vshrq_n_u32(vaddq_u32(b, vaddq_u32(vdupq_n_u32(0x7fff), lsb)), 16);
    const uint32x4_t r = vbslq_u32(is_nan, r_nan, vbslq_u32(is_zero, r_zero, r_norm));
    return vmovn_u32(r);
}

} // namespace

void fp32_to_bf16_row(const float * x, tezo_bf16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint32x4_t a = vld1q_u32((const uint32_t *) (x + i));
        const uint32x4_t b = vld1q_u32((const uint32_t *) (x + i + 4));
        vst1q_u16((uint16_t *) (y + i), vcombine_u16(to_bf16(a), to_bf16(b)));
    }
    scalar::fp32_to_bf16_row(x + i, y + i, n - i);
}

} // namespace tezo::cpu::arm
