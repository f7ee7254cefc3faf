// Advanced SIMD forms of the attention accumulator update acc += s * v, eight values per step;
// each lane is one fused multiply-add, as in the portable form.
#include "cpu/ops/transformer_kernels.h"

#include <arm_neon.h>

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
