// The single-precision matrix product: the platform BLAS when the build has one, otherwise a
// plain loop that gives the same product (used only by callers that ask for it directly).
#include "cpu/platform_vec.h"
#include "tezo.h"

#include <climits>

#if TEZO_HAVE_BLAS
#include <cblas.h>
#endif

namespace tezo::cpu {

void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
           const float * B, int64_t ldb, float * C, int64_t ldc) {
#if TEZO_HAVE_BLAS
    // The CBLAS here takes 32-bit sizes: a product beyond them must not be cut silently.
    TEZO_ASSERT(m <= INT_MAX && n <= INT_MAX && k <= INT_MAX && lda <= INT_MAX && ldb <= INT_MAX && ldc <= INT_MAX);
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, (int) m,
                (int) n, (int) k, 1.0f, A, (int) lda, B, (int) ldb, 0.0f, C, (int) ldc);
#else
    for (int64_t i = 0; i < m; i++) {
        for (int64_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (int64_t l = 0; l < k; l++) {
                const float a = trans_a ? A[l * lda + i] : A[i * lda + l];
                const float b = trans_b ? B[j * ldb + l] : B[l * ldb + j];
                sum += a * b;
            }
            C[i * ldc + j] = sum;
        }
    }
#endif
}

} // namespace tezo::cpu
