// Advanced SIMD forms of the normalisation sums: the f32 products four at a time, widened to
// double and added in index order, so the result is the portable one bit for bit.
// The loops are shared (norm_sums.inc).
#include "cpu/ops/transformer_kernels.h"

#include <arm_neon.h>

namespace tezo::cpu::arm {

namespace {

constexpr int64_t kLanes = 4;
using vec_f32 = float32x4_t;

inline vec_f32 load_f32(const float * p) { return vld1q_f32(p); }
inline vec_f32 mul_f32(vec_f32 a, vec_f32 b) { return vmulq_f32(a, b); }

// Adds the four lanes of v to sum in lane order.
inline double add_in_order(double sum, float32x4_t v) {
    const float64x2_t lo = vcvt_f64_f32(vget_low_f32(v));
    const float64x2_t hi = vcvt_high_f64_f32(v);
    sum += vgetq_lane_f64(lo, 0);
    sum += vgetq_lane_f64(lo, 1);
    sum += vgetq_lane_f64(hi, 0);
    sum += vgetq_lane_f64(hi, 1);
    return sum;
}

} // namespace

#include "cpu/ops/norm_sums.inc"

} // namespace tezo::cpu::arm
