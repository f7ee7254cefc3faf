// The four-lane exponential polynomial on Advanced SIMD, shared by the SILU and soft-max forms:
// every step is the portable form's operation, operands in the same order.
#pragma once

#include <arm_neon.h>
#include <cstdint>

namespace tezo::cpu::arm {

inline float32x4_t lane_bits(uint32_t u) { return vreinterpretq_f32_u32(vdupq_n_u32(u)); }

// The lane exponential of SILU: r with y = x / (r + 1), that is exp(-x).
inline float32x4_t silu_denominator(float32x4_t x) {
    const float32x4_t magic = lane_bits(0x4B400000);
    const float32x4_t t = vsubq_f32(vdupq_n_f32(0.0f), x);
    const float32x4_t z = vfmaq_f32(magic, t, lane_bits(0x3FB8AA3B));
    const float32x4_t n = vsubq_f32(z, magic);
    float32x4_t b = vfmaq_f32(t, lane_bits(0xBF317200), n);
    b = vfmaq_f32(b, lane_bits(0xB5BFBE8E), n);
    const uint32x4_t e = vshlq_n_u32(vreinterpretq_u32_f32(z), 23);
    const float32x4_t k = vreinterpretq_f32_u32(vaddq_u32(e, vdupq_n_u32(0x3F800000)));
    const float32x4_t u = vmulq_f32(b, b);
    const float32x4_t j = vfmaq_f32(vmulq_f32(b, lane_bits(0x3F7FFFF6)), u,
                                    vfmaq_f32(vfmaq_f32(lane_bits(0x3EFFFEDB), b, lane_bits(0x3E2AAF33)), u,
                                              vfmaq_f32(lane_bits(0x3D2B9F17), b, lane_bits(0x3C072010))));
    const float32x4_t r = vfmaq_f32(k, k, j);
    const float32x4_t an = vabsq_f32(n);
    const uint32x4_t mid = vcgtq_f32(an, vdupq_n_f32(126.0f));
    if (vmaxvq_u32(mid) == 0) {
        return r;
    }
    // Outside the exponent range the scale is split in two factors, as in the portable form.
    const uint32x4_t d = vandq_u32(vcleq_f32(n, vdupq_n_f32(0.0f)), vdupq_n_u32(0x82000000u));
    const float32x4_t s1 = vreinterpretq_f32_u32(vaddq_u32(d, vdupq_n_u32(0x7F000000)));
    const float32x4_t s2 = vreinterpretq_f32_u32(vsubq_u32(e, d));
    const uint32x4_t big = vcgtq_f32(an, vdupq_n_f32(192.0f));
    const float32x4_t r_mid = vmulq_f32(vfmaq_f32(s2, s2, j), s1);
    const float32x4_t r_big = vmulq_f32(s1, s1);
    return vbslq_f32(big, r_big, vbslq_f32(mid, r_mid, r));
}

} // namespace tezo::cpu::arm
