// The platform vector and matrix layer: the dense f32 row routines the kernels hand their rows
// to, and the single-precision matrix product. Strides are in elements; a stride of 0 repeats
// one value. The element-wise routines give exactly the f32 operation per element (no
// contraction, no reassociation), whichever form runs; the reductions have one fixed order.
// All are reentrant and allocate nothing.
#pragma once

#include <cstdint>

namespace tezo::cpu {

// c[i] = a[i] + b[i]
void vec_add(const float * a, int64_t sa, const float * b, int64_t sb, float * c, int64_t sc, int64_t n);
// c[i] = a[i] - b[i]: the subtrahend b comes first.
void vec_sub(const float * b, int64_t sb, const float * a, int64_t sa, float * c, int64_t sc, int64_t n);
// c[i] = a[i] * b[i]
void vec_mul(const float * a, int64_t sa, const float * b, int64_t sb, float * c, int64_t sc, int64_t n);
// c[i] = a[i] / b[i]: the divisor b comes first.
void vec_div(const float * b, int64_t sb, const float * a, int64_t sa, float * c, int64_t sc, int64_t n);
// c[i] = a[i] * s; a and c may be the same row.
void vec_scale(const float * a, int64_t sa, const float * s, float * c, int64_t sc, int64_t n);
// *result = the largest of the n values, starting from -infinity. NaN elements are passed over
// (a NaN never wins against a number), so a row of NaNs or an empty row gives -infinity.
// Between +0 and -0 the one met first is kept.
void vec_max(const float * a, int64_t sa, float * result, int64_t n);
// *result = the f32 sum of the n values in a fixed order: 16 running sums (element i goes to
// sum i mod 16) over the whole groups of 16, folded pairwise (16 -> 8 -> 4 -> 2 -> 1), then the
// remaining elements added in order. Within a few ulps of the sequential sum on ordinary data.
void vec_sum(const float * a, int64_t sa, float * result, int64_t n);

// Row-major C (m x n, leading dimension ldc) = op(A) * op(B), with op(A) m x k and op(B) k x n;
// trans_a / trans_b say that A / B are stored transposed. C is overwritten. The summation order
// is the library's own. Through the platform BLAS when the build has one (tezo_cpu_has_blas).
void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
           const float * B, int64_t ldb, float * C, int64_t ldc);

// Products the BLAS runs on one thread of its own. The callers' own threads can share such a
// product in parts of its columns instead, each part an sgemm_part: once sgemm_begin_parts has
// set the BLAS to one thread, parts may run at the same time on different threads.
bool sgemm_fits_one_thread(int64_t m, int64_t n, int64_t k);
void sgemm_begin_parts();
void sgemm_part(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                const float * B, int64_t ldb, float * C, int64_t ldc);

// The portable strided forms of the reductions; the dense forms are row kernels
// (kernels/kernels.h).
namespace scalar {
void vec_sum_strided(const float * a, int64_t sa, float * result, int64_t n);
void vec_max_strided(const float * a, int64_t sa, float * result, int64_t n);
}

} // namespace tezo::cpu
