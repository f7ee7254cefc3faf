// The single-precision matrix product: the platform BLAS when the build has one, otherwise a
// plain loop that gives the same product (used only by callers that ask for it directly).
#include "cpu/platform_vec.h"
#include "tezo.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include <unistd.h>

#if TEZO_HAVE_BLAS
#include <cblas.h>
#endif

namespace tezo::cpu {

#if TEZO_HAVE_BLAS
namespace {

// OpenBLAS wakes its threads for every product it splits, and after each such call they spin for
// about a tenth of a second before they sleep. Around a small product that costs more than it
// gains: next to a computation asked to use four threads, a dozen spinning ones take the cores
// its own threads need for the nodes that follow. A product gets one thread per 2^23
// multiply-adds (a fraction of a millisecond of work), up to the count OpenBLAS chose at start
// (the machine's cores, or OPENBLAS_NUM_THREADS) and at most the machine's processors less the
// four threads a computation keeps while its products go to the BLAS and one for the rest of the
// machine: with all 15 of its threads a prompt of a 125M model ran at two thirds of its rate with
// 8 here, its spinning threads in the way of the computation's own. The count depends on the
// shape and the machine alone: the BLAS's sums differ between thread counts, and a result must
// not change with the thread count the caller asked for. A product below two threads' worth is
// shared by the caller's own threads in parts instead (sgemm_part), the BLAS set to one thread
// for all of them.
constexpr double MAC_PER_THREAD = 8388608.0;
constexpr int KEPT_FOR_OTHERS = 4 + 1;

int most_threads() {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const int room = (int) std::max<long>(1, processors - KEPT_FOR_OTHERS);
    return std::clamp(openblas_get_num_threads(), 1, room);
}

int threads_for(int64_t m, int64_t n, int64_t k) {
    static const int most = most_threads();
    const double mac = (double) m * (double) n * (double) k;
    return (int) std::clamp(mac / MAC_PER_THREAD, 1.0, (double) most);
}

void use_threads(int wanted) {
    static std::atomic<int> current{std::max(1, openblas_get_num_threads())};
    if (current.exchange(wanted, std::memory_order_relaxed) != wanted) {
        openblas_set_num_threads(wanted);
    }
}

void call_sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                const float * B, int64_t ldb, float * C, int64_t ldc) {
    // The CBLAS here takes 32-bit sizes: a product beyond them must not be cut silently.
    TEZO_ASSERT(m <= INT_MAX && n <= INT_MAX && k <= INT_MAX && lda <= INT_MAX && ldb <= INT_MAX && ldc <= INT_MAX);
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, (int) m,
                (int) n, (int) k, 1.0f, A, (int) lda, B, (int) ldb, 0.0f, C, (int) ldc);
}

} // namespace
#endif

bool sgemm_fits_one_thread(int64_t m, int64_t n, int64_t k) {
#if TEZO_HAVE_BLAS
    return threads_for(m, n, k) == 1;
#else
    (void) m;
    (void) n;
    (void) k;
    return true;
#endif
}

void sgemm_begin_parts() {
#if TEZO_HAVE_BLAS
    use_threads(1);
#endif
}

void sgemm_part(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                const float * B, int64_t ldb, float * C, int64_t ldc) {
#if TEZO_HAVE_BLAS
    call_sgemm(trans_a, trans_b, m, n, k, A, lda, B, ldb, C, ldc);
#else
    sgemm(trans_a, trans_b, m, n, k, A, lda, B, ldb, C, ldc);
#endif
}

void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
           const float * B, int64_t ldb, float * C, int64_t ldc) {
#if TEZO_HAVE_BLAS
    use_threads(threads_for(m, n, k));
    call_sgemm(trans_a, trans_b, m, n, k, A, lda, B, ldb, C, ldc);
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
