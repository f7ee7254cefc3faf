// Advanced SIMD forms of the attention kernels: the accumulator update acc += s * v, eight
// values per step, each lane one fused multiply-add as in the portable form, and the fused
// attention over f16 keys and values for rows that share them.
#include "cpu/ops/fa_rows_blocks.h"
#include "cpu/ops/transformer_kernels.h"

#include <algorithm>
#include <arm_neon.h>
#include <cmath>

namespace tezo::cpu::arm {

void fma_row_f32(int64_t n, float * acc, const float * v, float s) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        vst1q_f32(acc + i, vfmaq_n_f32(vld1q_f32(acc + i), vld1q_f32(v + i), s));
        vst1q_f32(acc + i + 4, vfmaq_n_f32(vld1q_f32(acc + i + 4), vld1q_f32(v + i + 4), s));
    }
    scalar::fma_row_f32(n - i, acc + i, v + i, s);
}

void fma_row_f16(int64_t n, float * acc, const tezo_fp16_t * v, float s) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(v + i));
        vst1q_f32(acc + i, vfmaq_n_f32(vld1q_f32(acc + i), vcvt_f32_f16(vget_low_f16(h)), s));
        vst1q_f32(acc + i + 4, vfmaq_n_f32(vld1q_f32(acc + i + 4), vcvt_high_f32_f16(h), s));
    }
    scalar::fma_row_f16(n - i, acc + i, v + i, s);
}

} // namespace tezo::cpu::arm

namespace tezo::cpu::arm {

namespace {

inline float32x4_t load4_f16(const tezo_fp16_t * p) { return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p))); }

// The eight-lane dot: lanes 0-3 in a, 4-7 in b.
float fa_dot(int64_t D, const tezo_fp16_t * k, const tezo_fp16_t * q) {
    float32x4_t a = vdupq_n_f32(0.0f), b = a;
    for (int64_t i = 0; i < D; i += 8) {
        a = vfmaq_f32(a, load4_f16(k + i), load4_f16(q + i));
        b = vfmaq_f32(b, load4_f16(k + i + 4), load4_f16(q + i + 4));
    }
    const float32x4_t t = vaddq_f32(a, b);
    const float32x4_t p = vpaddq_f32(t, t);
    return vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1);
}

struct fa_ops {
    static void scale(int64_t D, float * acc, float e) {
        for (int64_t i = 0; i < D; i += 4) vst1q_f32(acc + i, vmulq_n_f32(vld1q_f32(acc + i), e));
    }
    static void add(int64_t D, float * acc, const tezo_fp16_t * v, float p) { fma_row_f16(D, acc, v, p); }
};

} // namespace

// The portable order, block by block (D a multiple of 32), with the Advanced SIMD dot and row updates.
void fa_rows_f16(const tezo_fa_rows & r) { fa_rows_in_blocks<fa_dot, fa_ops>(r); }

} // namespace tezo::cpu::arm
