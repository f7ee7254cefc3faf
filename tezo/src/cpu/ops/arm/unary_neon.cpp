// Advanced SIMD forms of the element-wise row functions; every lane computes the portable
// formula with the same roundings. Comparisons and selects stand in for the vector max and min,
// whose NaN rules differ from the portable ones.
#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"
#include "cpu/ops/arm/lane_exp_neon.h"

#include <cmath>

namespace tezo::cpu::arm {

namespace {

// x > m ? x : m and x < m ? x : m, lane by lane.
inline float32x4_t larger(float32x4_t x, float32x4_t m) { return vbslq_f32(vcgtq_f32(x, m), x, m); }
inline float32x4_t smaller(float32x4_t x, float32x4_t m) { return vbslq_f32(vcltq_f32(x, m), x, m); }

// The half-precision table entry of f16(x) for each lane.
inline float32x4_t table_lookup(const tezo_fp16_t * table, float32x4_t x) {
    uint16_t h[4];
    vst1_u16(h, vreinterpret_u16_f16(vcvt_f16_f32(x)));
    for (uint16_t & v : h) {
        v = table[v];
    }
    return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(h)));
}

template <typename F>
void map4(int64_t n, float * y, const float * x, int64_t & i, F f) {
    for (; i + 4 <= n; i += 4) {
        vst1q_f32(y + i, f(vld1q_f32(x + i)));
    }
}

} // namespace

void ew_row(int32_t kind, int64_t n, float * y, const float * x, const tezo_ew_args & args) {
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t one = vdupq_n_f32(1.0f);
    int64_t i = 0;
    switch (kind) {
        case TEZO_UNARY_OP_ABS:
            map4(n, y, x, i, [&](float32x4_t v) { return vabsq_f32(v); });
            break;
        case TEZO_UNARY_OP_SGN:
            map4(n, y, x, i, [&](float32x4_t v) {
                return vbslq_f32(vcgtq_f32(v, zero), one, vbslq_f32(vcltq_f32(v, zero), vdupq_n_f32(-1.0f), zero));
            });
            break;
        case TEZO_UNARY_OP_NEG:
            map4(n, y, x, i, [&](float32x4_t v) { return vnegq_f32(v); });
            break;
        case TEZO_UNARY_OP_STEP:
            map4(n, y, x, i, [&](float32x4_t v) { return vbslq_f32(vcgtq_f32(v, zero), one, zero); });
            break;
        case TEZO_UNARY_OP_RELU:
            map4(n, y, x, i, [&](float32x4_t v) { return larger(v, zero); });
            break;
        case TEZO_UNARY_OP_GELU: {
            const float32x4_t lo = vdupq_n_f32(-10.0f), hi = vdupq_n_f32(10.0f);
            map4(n, y, x, i, [&](float32x4_t v) {
                const float32x4_t r = table_lookup(tezo_table_gelu_f16, v);
                return vbslq_f32(vcgeq_f32(v, hi), v, vbslq_f32(vcleq_f32(v, lo), zero, r));
            });
            break;
        }
        case TEZO_UNARY_OP_GELU_QUICK:
            map4(n, y, x, i, [&](float32x4_t v) { return table_lookup(tezo_table_gelu_quick_f16, v); });
            break;
        case TEZO_UNARY_OP_SILU:
            // whole groups of four take the lane exponential, as in the portable form
            map4(n, y, x, i, [&](float32x4_t v) { return vdivq_f32(v, vaddq_f32(silu_denominator(v), one)); });
            break;
        case TEZO_UNARY_OP_HARDSWISH:
        case TEZO_UNARY_OP_HARDSIGMOID: {
            const bool swish = kind == TEZO_UNARY_OP_HARDSWISH;
            const float32x4_t three = vdupq_n_f32(3.0f), six = vdupq_n_f32(6.0f);
            map4(n, y, x, i, [&](float32x4_t v) {
                const float32x4_t h = smaller(larger(vdivq_f32(vaddq_f32(v, three), six), zero), one);
                return swish ? vmulq_f32(v, h) : h;
            });
            break;
        }
        case TEZO_EW_SQR:
            map4(n, y, x, i, [&](float32x4_t v) { return vmulq_f32(v, v); });
            break;
        case TEZO_EW_SQRT:
            map4(n, y, x, i, [&](float32x4_t v) { return vsqrtq_f32(v); });
            break;
        case TEZO_EW_CLAMP: {
            const float32x4_t vmin = vdupq_n_f32(args.min), vmax = vdupq_n_f32(args.max);
            map4(n, y, x, i, [&](float32x4_t v) {
                const float32x4_t m = smaller(v, vmax);
                return vbslq_f32(vcltq_f32(vmin, m), m, vmin);
            });
            break;
        }
        case TEZO_EW_LEAKY_RELU: {
            const float32x4_t slope = vdupq_n_f32(args.negative_slope);
            map4(n, y, x, i, [&](float32x4_t v) { return vfmaq_f32(larger(v, zero), slope, smaller(v, zero)); });
            break;
        }
        default:
            // A kind without a vector form takes the portable one whole.
            scalar::ew_row(kind, n, y, x, args);
            return;
    }
    // The tail of fewer than 4 elements takes the portable formula.
    scalar::ew_row(kind, n - i, y + i, x + i, args);
}

} // namespace tezo::cpu::arm
