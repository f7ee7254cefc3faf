// AVX2 forms of the attention accumulator update acc += s * v, sixteen values per step; each
// lane is one fused multiply-add, as in the portable form.
#include "cpu/ops/transformer_kernels.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

void fma_row_f32(int64_t n, float * acc, const float * v, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(v + i), vs, _mm256_loadu_ps(acc + i)));
        _mm256_storeu_ps(acc + i + 8, _mm256_fmadd_ps(_mm256_loadu_ps(v + i + 8), vs, _mm256_loadu_ps(acc + i + 8)));
    }
    for (; i < n; i++) {
        acc[i] = std::fmaf(v[i], s, acc[i]);
    }
}

void fma_row_f16(int64_t n, float * acc, const tezo_fp16_t * v, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 v0 = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i)));
        const __m256 v1 = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i + 8)));
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(v0, vs, _mm256_loadu_ps(acc + i)));
        _mm256_storeu_ps(acc + i + 8, _mm256_fmadd_ps(v1, vs, _mm256_loadu_ps(acc + i + 8)));
    }
    for (; i < n; i++) {
        acc[i] = std::fmaf(_cvtsh_ss(v[i]), s, acc[i]);
    }
}

} // namespace tezo::cpu::avx2
