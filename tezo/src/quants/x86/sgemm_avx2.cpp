// Tile routines of the tiled matrix kernel with AVX2, FMA and F16C. Each lane does exactly what
// the scalar lane model in sgemm-tiles.h does (same products into the same lane, one rounding
// per fused multiply-add, the same final pairwise sums), so both forms agree bit for bit; only
// the placement of lanes in registers differs.
#include "quants/sgemm-tiles.h"

#include <immintrin.h>

namespace tezo::cpu::avx2 {
namespace {

#define SGEMM_UNROLL _Pragma("GCC unroll 16")

// ---------------------------------------------------------------------------------------------
// f32: 4-lane accumulators, two per 256-bit register. A row pairs share a register, one half per
// row, against the B row in both halves; with an odd row count the last A row is in both halves
// instead and meets B rows two at a time. That keeps 5 x 5 tiles (25 accumulators) in 13
// registers with no half left idle but one.

inline __m256 load_pair(const float * lo, const float * hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// The same four values in both halves: a 128-bit load and an insert, which keeps the load
// ports and shuffle units in step better than the 128-bit broadcast load on some cores.
inline __m256 load_both(const float * p) {
    const __m128 x = _mm_loadu_ps(p);
    return _mm256_set_m128(x, x);
}

// (s0 + s1) + (s2 + s3) of the low and the high half.
inline void reduce_halves(__m256 acc, float & lo, float & hi) {
    alignas(32) float t[8];
    _mm256_store_ps(t, acc);
    lo = (t[0] + t[1]) + (t[2] + t[3]);
    hi = (t[4] + t[5]) + (t[6] + t[7]);
}

template <int RM, int RN>
struct tile_f32 {
    static constexpr int P = RM / 2;                          // A row pairs
    static constexpr bool ODD = RM % 2 != 0;                  // last A row against B row pairs
    static constexpr int Q = ODD ? (RN + 1) / 2 : 0;          // B row pairs of that row
    using pair_acc = __m256[P > 0 ? P : 1][RN];   // low half (2p, j), high half (2p + 1, j)
    using odd_acc = __m256[Q > 0 ? Q : 1];        // low half (RM - 1, 2q), high half (RM - 1, 2q + 1)

    static inline void pair_step(pair_acc & acc, const float * A, int64_t lda, const float * B,
                                 int64_t ldb, int64_t l) {
        __m256 a[P > 0 ? P : 1];
        SGEMM_UNROLL for (int p = 0; p < P; p++) {
            a[p] = load_pair(A + lda * (2 * p) + l, A + lda * (2 * p + 1) + l);
        }
        // the last B row first: odd_step has just loaded it, so its value is not held over the
        // other B rows (at 5 x 5 every register is taken)
        SGEMM_UNROLL for (int jj = 0; jj < RN; jj++) {
            const int j = (jj + RN - 1) % RN;
            const __m256 b = load_both(B + ldb * j + l);
            SGEMM_UNROLL for (int p = 0; p < P; p++) {
                acc[p][j] = _mm256_fmadd_ps(a[p], b, acc[p][j]);
            }
        }
    }

    static inline void odd_step(odd_acc & odd, const float * A, int64_t lda, const float * B,
                                int64_t ldb, int64_t l) {
        const __m256 a = load_both(A + lda * (RM - 1) + l);
        SGEMM_UNROLL for (int q = 0; q < Q; q++) {
            const float * b0 = B + ldb * (2 * q) + l;
            // a lone last B row fills both halves; the high half is not stored
            const __m256 b = 2 * q + 1 < RN ? load_pair(b0, b0 + ldb) : load_both(b0);
            odd[q] = _mm256_fmadd_ps(a, b, odd[q]);
        }
    }

    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C,
                    int64_t ldc, int64_t k) {
        const float * A = (const float *) vA;
        const float * B = (const float *) vB;
        pair_acc acc;
        odd_acc odd;
        SGEMM_UNROLL for (int p = 0; p < P; p++) {
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                acc[p][j] = _mm256_setzero_ps();
            }
        }
        SGEMM_UNROLL for (int q = 0; q < Q; q++) {
            odd[q] = _mm256_setzero_ps();
        }
        // odd_step first: at 5 x 5 the 13 accumulators and the operands of either half of a
        // step take all 16 registers, and this order lets no operand live across both halves
        for (int64_t l = 0; l < k; l += 4) {
            if constexpr (ODD) {
                odd_step(odd, A, lda, B, ldb, l);
            }
            if constexpr (P > 0) {
                pair_step(acc, A, lda, B, ldb, l);
            }
        }
        SGEMM_UNROLL for (int p = 0; p < P; p++) {
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                reduce_halves(acc[p][j], C[ldc * j + 2 * p], C[ldc * j + 2 * p + 1]);
            }
        }
        SGEMM_UNROLL for (int q = 0; q < Q; q++) {
            float lo, hi;
            reduce_halves(odd[q], lo, hi);
            C[ldc * (2 * q) + RM - 1] = lo;
            if (2 * q + 1 < RN) {
                C[ldc * (2 * q + 1) + RM - 1] = hi;
            }
        }
    }
};

// ---------------------------------------------------------------------------------------------
// f16: 8 half lanes widen to one register of 8 f32 lanes, so each accumulator takes a whole
// register. With 16 registers a tile is done in passes over groups of its A rows, each pass
// keeping its accumulators in registers for the whole shared dimension; every element still
// sees exactly the lane model's operations.

inline __m256 load_f16(const tezo_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}

template <int RM, int RN>
struct tile_f16 {
    // A rows per pass: accumulators, the A vectors of one step and one B vector in 16 registers.
    static constexpr int rows_per_pass() {
        int r = RM;
        while (r > 1 && r * RN + r + 1 > 16) {
            r--;
        }
        return r;
    }

    template <int R>
    static void pass(const tezo_fp16_t * A, int64_t lda, const tezo_fp16_t * B, int64_t ldb,
                     float * C, int64_t ldc, int64_t k) {
        __m256 acc[R][RN];
        SGEMM_UNROLL for (int i = 0; i < R; i++) {
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                acc[i][j] = _mm256_setzero_ps();
            }
        }
        for (int64_t l = 0; l < k; l += 8) {
            __m256 a[R];
            SGEMM_UNROLL for (int i = 0; i < R; i++) {
                a[i] = load_f16(A + lda * i + l);
            }
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                const __m256 b = load_f16(B + ldb * j + l);
                SGEMM_UNROLL for (int i = 0; i < R; i++) {
                    acc[i][j] = _mm256_fmadd_ps(a[i], b, acc[i][j]);
                }
            }
        }
        SGEMM_UNROLL for (int i = 0; i < R; i++) {
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                // t_q = s_q + s_(q+4), then (t0 + t1) + (t2 + t3)
                alignas(16) float t[4];
                _mm_store_ps(t, _mm_add_ps(_mm256_castps256_ps128(acc[i][j]),
                                           _mm256_extractf128_ps(acc[i][j], 1)));
                C[ldc * j + i] = (t[0] + t[1]) + (t[2] + t[3]);
            }
        }
    }

    template <int I0>
    static void rows_from(const tezo_fp16_t * A, int64_t lda, const tezo_fp16_t * B, int64_t ldb,
                          float * C, int64_t ldc, int64_t k) {
        if constexpr (I0 < RM) {
            constexpr int R = rows_per_pass() < RM - I0 ? rows_per_pass() : RM - I0;
            pass<R>(A + lda * I0, lda, B, ldb, C + I0, ldc, k);
            rows_from<I0 + R>(A, lda, B, ldb, C, ldc, k);
        }
    }

    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C,
                    int64_t ldc, int64_t k) {
        rows_from<0>((const tezo_fp16_t *) vA, lda, (const tezo_fp16_t *) vB, ldb, C, ldc, k);
    }
};

// ---------------------------------------------------------------------------------------------
// Blocks against q8_0. Codes are sign-extended to 16 bits and multiplied with madd (pairs of
// exact 16 x 16-bit products summed in 32 bits), never with the 8-bit multiply-add whose 16-bit
// sums saturate: a code of -128 is legal in a q8_0 block and the sums stay exact. madd gives 8
// partial sums of value pairs; lane q is partial sums 2q and 2q+1, which hadd forms for two
// (A row, B row) pairs at once, so two 4-lane accumulators share one register:
// [P0 P1 P'0 P'1 | P2 P3 P'2 P'3].

struct q0_codes {
    __m256i lo; // values 0-15 as int16
    __m256i hi; // values 16-31 as int16
    float   d;
};

inline q0_codes load_q0(const block_q8_0 & b) {
    return { _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) b.qs)),
             _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (b.qs + 16))),
             _cvtsh_ss(b.d) };
}

inline q0_codes load_q0(const block_q4_0 & b) {
    const __m128i q = _mm_loadu_si128((const __m128i *) b.qs);
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i eight = _mm_set1_epi8(8);
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(q, low4), eight);
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), low4), eight);
    return { _mm256_cvtepi8_epi16(lo), _mm256_cvtepi8_epi16(hi), _cvtsh_ss(b.d) };
}

template <typename TA>
struct q0 {
    template <int RM, int RN>
    struct tile {
        static constexpr int NP = RM * RN;          // (A row, B row) pairs, numbered j * RM + i
        static constexpr int NR = (NP + 1) / 2;     // registers of two accumulators

        static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C,
                        int64_t ldc, int64_t k) {
            const TA * A = (const TA *) vA;
            const block_q8_0 * B = (const block_q8_0 *) vB;
            __m256 acc[NR];
            SGEMM_UNROLL for (int r = 0; r < NR; r++) {
                acc[r] = _mm256_setzero_ps();
            }
            for (int64_t l = 0; l < k; l++) {
                q0_codes a[RM], b[RN];
                SGEMM_UNROLL for (int i = 0; i < RM; i++) {
                    a[i] = load_q0(A[lda * i + l]);
                }
                SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                    b[j] = load_q0(B[ldb * j + l]);
                }
                __m256i sums[NP];
                float ds[NP];
                SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                    SGEMM_UNROLL for (int i = 0; i < RM; i++) {
                        sums[j * RM + i] = _mm256_add_epi32(_mm256_madd_epi16(a[i].lo, b[j].lo),
                                                            _mm256_madd_epi16(a[i].hi, b[j].hi));
                        ds[j * RM + i] = a[i].d * b[j].d;
                    }
                }
                SGEMM_UNROLL for (int r = 0; r < NR; r++) {
                    // a lone last pair is paired with itself; its copy is not stored
                    constexpr int last = NP - 1;
                    const int p0 = 2 * r;
                    const int p1 = 2 * r + 1 < NP ? 2 * r + 1 : last;
                    const __m256i lanes = _mm256_hadd_epi32(sums[p0], sums[p1]);
                    const __m128 d4 = _mm_setr_ps(ds[p0], ds[p0], ds[p1], ds[p1]);
                    const __m256 d8 = _mm256_set_m128(d4, d4);
                    acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), d8, acc[r]);
                }
            }
            SGEMM_UNROLL for (int r = 0; r < NR; r++) {
                alignas(32) float t[8];
                _mm256_store_ps(t, acc[r]);
                const int p0 = 2 * r;
                C[ldc * (p0 / RM) + p0 % RM] = (t[0] + t[1]) + (t[4] + t[5]);
                const int p1 = 2 * r + 1;
                if (p1 < NP) {
                    C[ldc * (p1 / RM) + p1 % RM] = (t[2] + t[3]) + (t[6] + t[7]);
                }
            }
        }
    };
};

#undef SGEMM_UNROLL

} // namespace

const sgemm_tile_set sgemm_tiles = {
    sgemm_make_grid<5, tile_f32>(),
    sgemm_make_grid<5, tile_f16>(),
    sgemm_make_grid<3, q0<block_q8_0>::tile>(),
    sgemm_make_grid<3, q0<block_q4_0>::tile>(),
};

} // namespace tezo::cpu::avx2
