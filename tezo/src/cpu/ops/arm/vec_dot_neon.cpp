// Advanced SIMD forms of the f32 and f16 dot products, in the lane and fold order of the
// portable forms.
#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"

#include <arm_neon.h>
#include <cmath>

namespace tezo::cpu::arm {

namespace {

inline float32x4_t load_lo(const tezo_fp16_t * p) { return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p))); }

// (t0 + t1) + (t2 + t3).
inline float fold(float32x4_t t) {
    const float32x4_t p = vpaddq_f32(t, t);
    return vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1);
}

} // namespace

void vec_dot_f32(int n, float * s, const float * x, const float * y) {
    const int np = n & ~15;
    // accumulator k takes elements 4k .. 4k+3 of each block of 16
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < np; i += 16) {
        a0 = vfmaq_f32(a0, vld1q_f32(x + i), vld1q_f32(y + i));
        a1 = vfmaq_f32(a1, vld1q_f32(x + i + 4), vld1q_f32(y + i + 4));
        a2 = vfmaq_f32(a2, vld1q_f32(x + i + 8), vld1q_f32(y + i + 8));
        a3 = vfmaq_f32(a3, vld1q_f32(x + i + 12), vld1q_f32(y + i + 12));
    }
    float sum = fold(vaddq_f32(vaddq_f32(a0, a2), vaddq_f32(a1, a3)));
    for (int i = np; i < n; i++) {
        sum = std::fmaf(x[i], y[i], sum);
    }
    *s = sum;
}

// 32 lanes summed in f32, a multiply and an add per lane as in the portable form (the product of
// two halves is exact in f32); the tail goes on in double.
void vec_dot_f16(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * y) {
    const int np = n & ~31;
    float32x4_t a[8];
    for (float32x4_t & v : a) {
        v = vdupq_n_f32(0.0f);
    }
    for (int i = 0; i < np; i += 32) {
        for (int m = 0; m < 8; m++) {
            a[m] = vaddq_f32(a[m], vmulq_f32(load_lo(x + i + 4 * m), load_lo(y + i + 4 * m)));
        }
    }
    // lanes 0-3 and 4-7 of t = (acc0 + acc2) + (acc1 + acc3), then u = t_lo + t_hi
    const float32x4_t t_lo = vaddq_f32(vaddq_f32(a[0], a[4]), vaddq_f32(a[2], a[6]));
    const float32x4_t t_hi = vaddq_f32(vaddq_f32(a[1], a[5]), vaddq_f32(a[3], a[7]));
    double sum = (double) fold(vaddq_f32(t_lo, t_hi));
    for (int i = np; i < n; i++) {
        sum += (double) (tezo_compute_fp16_to_fp32(x[i]) * tezo_compute_fp16_to_fp32(y[i]));
    }
    *s = (float) sum;
}

void vec_dot_f16_rows(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * const * y, int nrows) {
    for (int r = 0; r < nrows; r++) {
        vec_dot_f16(n, &s[r], x, y[r]);
    }
}

} // namespace tezo::cpu::arm
