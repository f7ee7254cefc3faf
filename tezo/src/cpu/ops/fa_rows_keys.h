// The key-by-key order of the fused attention rows (tezo_fa_rows), shared by the portable form
// and the instruction-set forms that keep it, each with its own dot product (Dot(D, k, q): the
// eight-lane dot of tezo_fa_rows) and row updates:
//   Ops::set(D, acc, v)          acc = v
//   Ops::rescale_add(D, acc, e, v)  acc = fma(acc, e, v)
//   Ops::add(D, acc, v, e)       acc = fma(v, e, acc)
// Internal linkage: each file that includes it gets its own copy, built with its own flags.
#pragma once

#include "cpu/ops/transformer_kernels.h"

#include <cmath>

namespace {

template <float (*Dot)(int64_t, const tezo_fp16_t *, const tezo_fp16_t *), typename Ops>
void fa_rows_key_by_key(const tezo_fa_rows & r) {
    const int64_t D = r.D;
    for (int64_t ic = r.k0; ic < r.k1; ic++) {
        const tezo_fp16_t * kr = (const tezo_fp16_t *) (r.k + ic * r.k_stride);
        const tezo_fp16_t * vr = (const tezo_fp16_t *) (r.v + ic * r.v_stride);
        for (int g = 0; g < r.n_rows; g++) {
            const float mv = r.mask[g] ? r.slope[g] * tezo_compute_fp16_to_fp32(r.mask[g][ic]) : 0.0f;
            if (mv == -INFINITY) {
                continue;
            }
            const float s = std::fmaf(Dot(D, kr, r.q[g]), r.scale, mv);
            if (r.M[g] == -INFINITY) {
                r.M[g] = s;
                r.S[g] = 1.0f;
                Ops::set(D, r.acc[g], vr);
                continue;
            }
            const float d = s - r.M[g];
            if (d > 0.0f) {
                const float e = tezo::cpu::scalar::exp_lane(-d);
                r.M[g] = s;
                Ops::rescale_add(D, r.acc[g], e, vr);
                r.S[g] = std::fmaf(r.S[g], e, 1.0f);
            } else {
                const float e = tezo::cpu::scalar::exp_lane(d);
                Ops::add(D, r.acc[g], vr, e);
                r.S[g] = r.S[g] + e;
            }
        }
    }
}

} // namespace
