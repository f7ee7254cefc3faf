// The outer product's row update with 8-lane fused multiply-adds: each lane gets exactly the
// scalar form's sequence of roundings.
#include "cpu/ops/matmul_kernels.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

void axpy_rows(int64_t n, float * y, const float * const * rows, const float * v, int nrows) {
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256 acc = _mm256_loadu_ps(y + j);
        for (int r = 0; r < nrows; r++) {
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(rows[r] + j), _mm256_set1_ps(v[r]), acc);
        }
        _mm256_storeu_ps(y + j, acc);
    }
    for (; j < n; j++) {
        float acc = y[j];
        for (int r = 0; r < nrows; r++) {
            acc = std::fma(rows[r][j], v[r], acc);
        }
        y[j] = acc;
    }
}

} // namespace tezo::cpu::avx2
