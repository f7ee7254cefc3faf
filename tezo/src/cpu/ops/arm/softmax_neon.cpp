// Advanced SIMD form of the soft-max row exponential: the four-lane polynomial, each group of
// four summed ((a0 + a1) + (a2 + a3)) in f32 and added to the double sum in order.
#include "cpu/ops/transformer_kernels.h"
#include "cpu/ops/arm/lane_exp_neon.h"

#include <cmath>

namespace tezo::cpu::arm {

double soft_max_exp_row(int64_t n, float * y, const float * x, float max) {
    const float32x4_t vmax = vdupq_n_f32(max);
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 3 < n; i += 4) {
        // exp(v) is the SILU denominator of -v; the negation is exact
        const float32x4_t v = silu_denominator(vnegq_f32(vsubq_f32(vld1q_f32(x + i), vmax)));
        vst1q_f32(y + i, v);
        const float32x4_t p = vpaddq_f32(v, v);
        sum += (double) (vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1));
    }
    for (; i < n; i++) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

} // namespace tezo::cpu::arm
