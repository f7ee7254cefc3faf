// Advanced SIMD forms of the normalisation sums: the f32 products four at a time, widened to
// double and added in index order, so the result is the portable one bit for bit.
#include "cpu/ops/transformer_kernels.h"

#include <arm_neon.h>

namespace tezo::cpu::arm {

namespace {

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

double sum_row(int64_t n, const float * x) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        sum = add_in_order(sum, vld1q_f32(x + i));
    }
    for (; i < n; i++) {
        sum += (double) x[i];
    }
    return sum;
}

double sum_sq_row(int64_t n, const float * x) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vld1q_f32(x + i);
        sum = add_in_order(sum, vmulq_f32(v, v));
    }
    for (; i < n; i++) {
        sum += (double) (x[i] * x[i]);
    }
    return sum;
}

double sum_prod_row(int64_t n, const float * x, const float * z) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        sum = add_in_order(sum, vmulq_f32(vld1q_f32(x + i), vld1q_f32(z + i)));
    }
    for (; i < n; i++) {
        sum += (double) (x[i] * z[i]);
    }
    return sum;
}

} // namespace tezo::cpu::arm
