// The outer product's row update with 4-lane fused multiply-adds: each lane gets exactly the
// scalar form's sequence of roundings.
#include "cpu/ops/matmul_kernels.h"

#include <arm_neon.h>
#include <cmath>

namespace tezo::cpu::arm {

void axpy_rows(int64_t n, float * y, const float * const * rows, const float * v, int nrows) {
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        float32x4_t acc = vld1q_f32(y + j);
        for (int r = 0; r < nrows; r++) {
            acc = vfmaq_f32(acc, vld1q_f32(rows[r] + j), vdupq_n_f32(v[r]));
        }
        vst1q_f32(y + j, acc);
    }
    for (; j < n; j++) {
        float acc = y[j];
        for (int r = 0; r < nrows; r++) {
            acc = std::fma(rows[r][j], v[r], acc);
        }
        y[j] = acc;
    }
}

} // namespace tezo::cpu::arm
