// AVX2 forms of the normalisation sums: the f32 products eight at a time, widened to double and
// added in index order, so the result is the portable one bit for bit.
#include "cpu/ops/transformer_kernels.h"

#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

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

double sum_row(int64_t n, const float * x) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        sum = add_in_order(sum, _mm256_loadu_ps(x + i));
    }
    for (; i < n; i++) {
        sum += (double) x[i];
    }
    return sum;
}

double sum_sq_row(int64_t n, const float * x) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        sum = add_in_order(sum, _mm256_mul_ps(v, v));
    }
    for (; i < n; i++) {
        sum += (double) (x[i] * x[i]);
    }
    return sum;
}

double sum_prod_row(int64_t n, const float * x, const float * z) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        sum = add_in_order(sum, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(z + i)));
    }
    for (; i < n; i++) {
        sum += (double) (x[i] * z[i]);
    }
    return sum;
}

} // namespace tezo::cpu::avx2
