// Advanced SIMD forms of the dense vector routines; each gives exactly the portable result
// (operands in the portable order, the same running sums and folds).
#include "kernels/kernels.h"

#include <arm_neon.h>
#include <cmath>

namespace tezo::cpu::arm {

namespace {

// The vector steps of the element-wise routines (platform_vec_binary.inc).
struct lanes {
    static constexpr int64_t kWidth = 4;
    using vec = float32x4_t;
    static vec load(const float * p) { return vld1q_f32(p); }
    static void store(float * p, vec v) { vst1q_f32(p, v); }
    static vec splat(float f) { return vdupq_n_f32(f); }
    static vec add(vec x, vec y) { return vaddq_f32(x, y); }
    static vec sub(vec x, vec y) { return vsubq_f32(x, y); }
    static vec mul(vec x, vec y) { return vmulq_f32(x, y); }
    static vec div(vec x, vec y) { return vdivq_f32(x, y); }
};

// x > m ? x : m, lane by lane: a NaN never wins, and of +0 and -0 the kept one stays.
inline float32x4_t larger(float32x4_t x, float32x4_t m) { return vbslq_f32(vcgtq_f32(x, m), x, m); }
inline float larger(float x, float m) { return x > m ? x : m; }

} // namespace

#include "cpu/ops/platform_vec_binary.inc"

void vec_sum_dense(const float * a, float * result, int64_t n) {
    // 16 running sums, element i into sum i mod 16: four registers of four.
    float32x4_t s0 = vdupq_n_f32(0.0f), s1 = s0, s2 = s0, s3 = s0;
    const int64_t np = n & ~(int64_t) 15;
    for (int64_t i = 0; i < np; i += 16) {
        s0 = vaddq_f32(s0, vld1q_f32(a + i));
        s1 = vaddq_f32(s1, vld1q_f32(a + i + 4));
        s2 = vaddq_f32(s2, vld1q_f32(a + i + 8));
        s3 = vaddq_f32(s3, vld1q_f32(a + i + 12));
    }
    // The fold of the portable form: 16 -> 8 -> 4 -> 2 -> 1, sum l plus sum l + w.
    s0 = vaddq_f32(s0, s2);
    s1 = vaddq_f32(s1, s3);
    s0 = vaddq_f32(s0, s1);
    const float32x2_t h = vadd_f32(vget_low_f32(s0), vget_high_f32(s0));
    float sum = vget_lane_f32(h, 0) + vget_lane_f32(h, 1);
    for (int64_t i = np; i < n; i++) {
        sum += a[i];
    }
    *result = sum;
}

void vec_max_dense(const float * a, float * result, int64_t n) {
    // 8 running maxima (two registers), then the portable fold m[l] = larger(m[l + w], m[l]).
    float32x4_t m0 = vdupq_n_f32(-INFINITY), m1 = m0;
    const int64_t np = n & ~(int64_t) 7;
    for (int64_t i = 0; i < np; i += 8) {
        m0 = larger(vld1q_f32(a + i), m0);
        m1 = larger(vld1q_f32(a + i + 4), m1);
    }
    m0 = larger(m1, m0);
    const float32x2_t lo = vget_low_f32(m0), hi = vget_high_f32(m0);
    const float32x2_t m2 = vbsl_f32(vcgt_f32(hi, lo), hi, lo);
    float r = larger(vget_lane_f32(m2, 1), vget_lane_f32(m2, 0));
    for (int64_t i = np; i < n; i++) {
        r = larger(a[i], r);
    }
    *result = r;
}

} // namespace tezo::cpu::arm
