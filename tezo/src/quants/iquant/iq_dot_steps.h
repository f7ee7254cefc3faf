// The float steps of the i-quant dot products, shared by the scalar and the AVX2 forms so that
// both round alike: each form supplies the exact integer sums of one block, these templates
// bring in the block scales in one fixed order.
#pragma once

#include "quants/quants_impl.h"
#include "quants/iquant/iq_tables.h"

// iq2_xxs and iq3_xxs: the sum of each 32-value sub-block and its 4-bit scale.
struct iq_sub_sums {
    int sum[8];
    int scale[8];
};

// Even and odd sub-blocks feed two accumulators with (s + 0.5); one fused step per block; the
// format's factor (0.25 or 0.5) at the end.
template <typename B, void (*Sums)(const B &, const block_q8_K &, iq_sub_sums &), float (*H)(tezo_fp16_t)>
static inline float iq_dot_half_scales(int n, const void * vx, const void * vy, float factor) {
    const B * x = (const B *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        iq_sub_sums t;
        Sums(x[b], y[b], t);
        float acc_even = 0.0f, acc_odd = 0.0f;
        for (int ib = 0; ib < 8; ib += 2) {
            acc_even = fmaf((float) t.sum[ib], (float) t.scale[ib] + 0.5f, acc_even);
            acc_odd = fmaf((float) t.sum[ib + 1], (float) t.scale[ib + 1] + 0.5f, acc_odd);
        }
        sumf = fmaf(y[b].d * H(x[b].d), acc_odd + acc_even, sumf);
    }
    return factor * sumf;
}

// iq1_s: sumi1 the scaled code sums, sumi2 the scaled activation sums with the delta signs.
struct iq1_sums {
    int sumi1;
    int sumi2;
};

template <iq1_sums (*Sums)(const block_iq1_s &, const block_q8_K &), float (*H)(tezo_fp16_t)>
static inline float iq1_s_dot(int n, const void * vx, const void * vy) {
    const block_iq1_s * x = (const block_iq1_s *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        const iq1_sums t = Sums(x[b], y[b]);
        sumf = fmaf(y[b].d * H(x[b].d), fmaf((float) t.sumi2, 0.125f, (float) t.sumi1), sumf);
    }
    return sumf;
}

template <iq1_sums (*Sums)(const block_iq1_m &, const block_q8_K &), float (*H)(tezo_fp16_t)>
static inline float iq1_m_dot(int n, const void * vx, const void * vy) {
    const block_iq1_m * x = (const block_iq1_m *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        const iq1_sums t = Sums(x[b], y[b]);
        sumf = fmaf(y[b].d * iq1m_super_scale(x[b], H), fmaf((float) t.sumi2, 0.125f, (float) t.sumi1), sumf);
    }
    return sumf;
}

// iq4_nl: blocks in pairs, one fused step per pair; a lone last block adds its own product.
// Sum2 gives the integer sums of two consecutive blocks, Sum of one.
template <void (*Sum2)(const block_iq4_nl *, const block_q8_0 *, int *), int (*Sum)(const block_iq4_nl &, const block_q8_0 &),
          float (*H)(tezo_fp16_t)>
static inline float iq4_nl_dot(int n, const void * vx, const void * vy) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = (int) ((unsigned) n / QK4_NL);
    float sumf = 0.0f;
    int b = 0;
    for (; b + 1 < nb; b += 2) {
        int sums[2];
        Sum2(x + b, y + b, sums);
        const float p0 = H(x[b].d) * H(y[b].d);
        const float p1 = H(x[b + 1].d) * H(y[b + 1].d);
        const float t = fmaf(p0, (float) sums[0], p1 * (float) sums[1]);
        sumf = sumf + t;
    }
    if (b < nb) {
        sumf = sumf + (H(x[b].d) * H(y[b].d)) * (float) Sum(x[b], y[b]);
    }
    return sumf;
}
