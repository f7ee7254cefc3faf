// Helpers of the arm64 quantized kernels: half-precision scalars, code decoding, and the two ways
// of forming sums of 8-bit products (plain Advanced SIMD, or the dot-product instructions). The
// files that include this are built with different flags, so everything here has internal
// linkage: no copy of a helper built for one instruction set can stand in for another's.
#pragma once

#include "kernels/kernels.h"
#include "quants/quants_impl.h"

#include <arm_neon.h>

namespace {

// The hardware conversions, which give the scalar rules' bits (NaNs included).
inline float arm_fp16(tezo_fp16_t h) {
    return vgetq_lane_f32(vcvt_f32_f16(vreinterpret_f16_u16(vdup_n_u16(h))), 0);
}
inline tezo_fp16_t arm_to_fp16(float f) {
    return vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(f))), 0);
}

// Values 0..15 and 16..31 of a nibble block: the low and the high nibbles of its 16 bytes.
inline uint8x16_t arm_low_nibbles(const uint8_t * qs) { return vandq_u8(vld1q_u8(qs), vdupq_n_u8(15)); }
inline uint8x16_t arm_high_nibbles(const uint8_t * qs) { return vshrq_n_u8(vld1q_u8(qs), 4); }

// 0x10 in byte i where bit i of the little-endian word qh is set: the fifth bits of values 0..15
// (lo) and 16..31 (hi).
inline void arm_fifth_bits(const uint8_t * qh4, uint8x16_t * lo, uint8x16_t * hi) {
    uint32_t qh;
    memcpy(&qh, qh4, 4);
    const uint8x8_t b = vcreate_u8((uint64_t) qh);
    static const uint8_t bit_of[16] = { 1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128 };
    const uint8x16_t bits = vld1q_u8(bit_of);
    const uint8x16_t sixteen = vdupq_n_u8(0x10);
    *lo = vandq_u8(vtstq_u8(vcombine_u8(vdup_lane_u8(b, 0), vdup_lane_u8(b, 1)), bits), sixteen);
    *hi = vandq_u8(vtstq_u8(vcombine_u8(vdup_lane_u8(b, 2), vdup_lane_u8(b, 3)), bits), sixteen);
}

// Sums of 8-bit products with plain Advanced SIMD: the products are exact in 16 bits (-128 times
// -128 included) and their pair sums go to 32 bits.
struct i8_neon {
    // Lane q gains a[4q..4q+3] . b[4q..4q+3].
    static inline int32x4_t dot(int32x4_t acc, int8x16_t a, int8x16_t b) {
        const int16x8_t p0 = vmull_s8(vget_low_s8(a), vget_low_s8(b));
        const int16x8_t p1 = vmull_high_s8(a, b);
        return vaddq_s32(acc, vpaddq_s32(vpaddlq_s16(p0), vpaddlq_s16(p1)));
    }
    // The lanes gain the 16 products between them; only their total is defined.
    static inline int32x4_t sum(int32x4_t acc, int8x16_t a, int8x16_t b) {
        acc = vpadalq_s16(acc, vmull_s8(vget_low_s8(a), vget_low_s8(b)));
        return vpadalq_s16(acc, vmull_high_s8(a, b));
    }
};

#ifdef __ARM_FEATURE_DOTPROD
// The same sums with the 8-bit dot-product instruction, whose lanes are exactly those of dot.
struct i8_dotprod {
    static inline int32x4_t dot(int32x4_t acc, int8x16_t a, int8x16_t b) { return vdotq_s32(acc, a, b); }
    static inline int32x4_t sum(int32x4_t acc, int8x16_t a, int8x16_t b) { return vdotq_s32(acc, a, b); }
};
#endif

// The four lanes of a 32-value block pair: lane q sums the products at values 4q..4q+3 and
// 16+4q..16+4q+3 (lo holds values 0..15, hi values 16..31).
template <typename I>
inline int32x4_t arm_block_lanes(int8x16_t alo, int8x16_t ahi, const int8_t * yq) {
    return I::dot(I::dot(vdupq_n_s32(0), alo, vld1q_s8(yq)), ahi, vld1q_s8(yq + 16));
}

// (a0 + a1) + (a2 + a3) of four lanes.
inline float arm_pair_sum(float32x4_t a) {
    const float32x4_t p = vpaddq_f32(a, a);
    return vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1);
}

} // namespace
