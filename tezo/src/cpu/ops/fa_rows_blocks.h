// The block order of the fused attention rows (tezo_fa_rows), shared by the portable form and the
// instruction-set forms that keep it, each with its own dot product (Dot(D, k, q): the eight-lane
// dot of tezo_fa_rows) and row updates:
//   Ops::scale(D, acc, e)     acc = acc * e
//   Ops::add(D, acc, v, p)    acc = fma(v, p, acc)
// Internal linkage: each file that includes it gets its own copy, built with its own flags.
#pragma once

#include "cpu/ops/transformer_kernels.h"

#include <algorithm>
#include <cmath>

namespace {

// t_l = p_l + p_(l+8), then ((t0 + t4) + (t1 + t5)) + ((t2 + t6) + (t3 + t7)).
inline float fa_block_sum(const float * p) {
    float t[8];
    for (int l = 0; l < 8; l++) t[l] = p[l] + p[l + 8];
    return ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
}

template <float (*Dot)(int64_t, const tezo_fp16_t *, const tezo_fp16_t *), typename Ops>
void fa_rows_in_blocks(const tezo_fa_rows & r) {
    static_assert(TEZO_FA_BLOCK == 16);
    const int64_t D = r.D;
    for (int64_t b0 = r.k0; b0 < r.k1; b0 += TEZO_FA_BLOCK) {
        const int n = (int) std::min<int64_t>(TEZO_FA_BLOCK, r.k1 - b0);
        for (int g = 0; g < r.n_rows; g++) {
            float s[TEZO_FA_BLOCK];
            bool live[TEZO_FA_BLOCK];
            float m = -INFINITY;
            for (int j = 0; j < n; j++) {
                const float mv = r.mask[g] ? r.slope[g] * tezo_compute_fp16_to_fp32(r.mask[g][b0 + j]) : 0.0f;
                live[j] = mv != -INFINITY;
                if (live[j]) {
                    const tezo_fp16_t * k = (const tezo_fp16_t *) (r.k + (b0 + j) * r.k_stride);
                    s[j] = std::fmaf(Dot(D, k, r.q[g]), r.scale, mv);
                    if (s[j] > m) m = s[j];
                }
            }
            if (m == -INFINITY) {
                continue;
            }
            if (r.M[g] == -INFINITY) {
                r.M[g] = m;
            } else if (m > r.M[g]) {
                const float e = tezo::cpu::scalar::exp_lane(r.M[g] - m);
                r.S[g] = r.S[g] * e;
                Ops::scale(D, r.acc[g], e);
                r.M[g] = m;
            }
            float p[TEZO_FA_BLOCK] = {};
            for (int j = 0; j < n; j++) {
                if (live[j]) p[j] = tezo::cpu::scalar::exp_lane(s[j] - r.M[g]);
            }
            r.S[g] = r.S[g] + fa_block_sum(p);
            for (int j = 0; j < n; j++) {
                if (live[j]) Ops::add(D, r.acc[g], (const tezo_fp16_t *) (r.v + (b0 + j) * r.v_stride), p[j]);
            }
        }
    }
}

} // namespace
