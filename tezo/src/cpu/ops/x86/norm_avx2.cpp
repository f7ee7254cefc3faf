// AVX2 forms of the normalisation sums: the f32 products eight at a time, widened to double and
// added in index order, so the result is the portable one bit for bit.
// The loops are shared (norm_sums.inc).
#include "cpu/ops/transformer_kernels.h"

#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

constexpr int64_t kLanes = 8;
using vec_f32 = __m256;

inline vec_f32 load_f32(const float * p) { return _mm256_loadu_ps(p); }
inline vec_f32 mul_f32(vec_f32 a, vec_f32 b) { return _mm256_mul_ps(a, b); }

// Adds the eight lanes of v to sum in lane order.
inline double add_in_order(double sum, __m256 v) {
    alignas(32) double d[8];
    _mm256_store_pd(d, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    _mm256_store_pd(d + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    for (double x : d) {
        sum += x;
    }
    return sum;
}

} // namespace

#include "cpu/ops/norm_sums.inc"

} // namespace tezo::cpu::avx2
