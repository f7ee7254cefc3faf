// Advanced SIMD forms of the attention kernels: the accumulator update acc += s * v, eight
// values per step, each lane one fused multiply-add as in the portable form; the fused attention
// over f16 keys and values for rows that share them, and the merge of soft-max states.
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

// The dot of a key and a query in the lanes and sums of vec_dot_f16 (D a multiple of 32).
inline float dot_f16(const tezo_fp16_t * x, const tezo_fp16_t * y, int64_t D) {
    float32x4_t a[8];
    for (float32x4_t & v : a) {
        v = vdupq_n_f32(0.0f);
    }
    for (int64_t i = 0; i < D; i += 32) {
        for (int m = 0; m < 8; m++) {
            a[m] = vaddq_f32(a[m], vmulq_f32(load4_f16(x + i + 4 * m), load4_f16(y + i + 4 * m)));
        }
    }
    const float32x4_t t_lo = vaddq_f32(vaddq_f32(a[0], a[4]), vaddq_f32(a[2], a[6]));
    const float32x4_t t_hi = vaddq_f32(vaddq_f32(a[1], a[5]), vaddq_f32(a[3], a[7]));
    const float32x4_t u = vaddq_f32(t_lo, t_hi);
    const float32x4_t p = vpaddq_f32(u, u);
    return vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1);
}

} // namespace

// The portable order, key by key, with the dot and the accumulator updates four lanes at a time.
void fa_rows_f16(const tezo_fa_rows & r) {
    const int64_t D = r.D;
    for (int64_t ic = r.k0; ic < r.k1; ic++) {
        const tezo_fp16_t * kr = (const tezo_fp16_t *) (r.k + ic * r.k_stride);
        const tezo_fp16_t * vr = (const tezo_fp16_t *) (r.v + ic * r.v_stride);
        for (int g = 0; g < r.n_rows; g++) {
            const float mv = r.mask[g] ? r.slope[g] * tezo_compute_fp16_to_fp32(r.mask[g][ic]) : 0.0f;
            if (mv == -INFINITY) {
                continue;
            }
            const float s = std::fmaf(dot_f16(kr, r.q[g], D), r.scale, mv);
            float * acc = r.acc[g];
            if (r.M[g] == -INFINITY) {
                r.M[g] = s;
                r.S[g] = 1.0f;
                for (int64_t i = 0; i < D; i += 4) {
                    vst1q_f32(acc + i, load4_f16(vr + i));
                }
                continue;
            }
            const float d = s - r.M[g];
            if (d > 0.0f) {
                const float e = scalar::exp_lane(-d);
                r.M[g] = s;
                for (int64_t i = 0; i < D; i += 4) {
                    vst1q_f32(acc + i, vfmaq_n_f32(load4_f16(vr + i), vld1q_f32(acc + i), e));
                }
                r.S[g] = std::fmaf(r.S[g], e, 1.0f);
            } else {
                const float e = scalar::exp_lane(d);
                for (int64_t i = 0; i < D; i += 4) {
                    vst1q_f32(acc + i, vfmaq_n_f32(vld1q_f32(acc + i), load4_f16(vr + i), e));
                }
                r.S[g] = r.S[g] + e;
            }
        }
    }
}

void fa_merge(int64_t D, int64_t n, const float * parts, size_t stride, float * out) {
    float M = -INFINITY;
    for (int64_t c = 0; c < n; c++) {
        M = std::max(M, parts[c * stride + D]);
    }
    float S = 0.0f;
    for (int64_t i = 0; i < D; i++) {
        out[i] = 0.0f;
    }
    for (int64_t c = 0; c < n; c++) {
        const float * p = parts + c * stride;
        if (p[D] == -INFINITY) {
            continue;
        }
        const float w = p[D] == M ? 1.0f : scalar::exp_lane(p[D] - M);
        S = std::fmaf(p[D + 1], w, S);
        int64_t i = 0;
        for (; i + 4 <= D; i += 4) {
            vst1q_f32(out + i, vfmaq_n_f32(vld1q_f32(out + i), vld1q_f32(p + i), w));
        }
        for (; i < D; i++) {
            out[i] = std::fmaf(p[i], w, out[i]);
        }
    }
    const float inv = S == 0.0f ? 0.0f : 1.0f / S;
    for (int64_t i = 0; i < D; i++) {
        out[i] = S == 0.0f ? 0.0f : out[i] * inv;
    }
}

} // namespace tezo::cpu::arm
