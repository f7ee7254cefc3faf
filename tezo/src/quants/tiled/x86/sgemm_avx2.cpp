// Tile routines of the tiled matrix kernel with AVX2, FMA and F16C. Each lane does exactly what
// the scalar lane model in sgemm_tiles.h does (same products into the same lane, one rounding
// per fused multiply-add, the same final pairwise sums), so both forms agree bit for bit; only
// the placement of lanes in registers differs.
#include "kernels/kernels.h"
#include "quants/tiled/sgemm_tiles.h"

#include <immintrin.h>

#include <type_traits>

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
// Blocks against q8_0. Every integer sum is exact; only its formation differs by A type.
//
// q8_0 A: codes are sign-extended to 16 bits and multiplied with madd (pairs of exact 16 x 16-bit
// products summed in 32 bits), never with the 8-bit multiply-add whose 16-bit sums saturate: a
// code of -128 is legal in a q8_0 block. madd gives 8 partial sums of value pairs; lane q is
// partial sums 2q and 2q+1, which hadd forms for two (A row, B row) pairs at once, so two 4-lane
// accumulators share one register: [P0 P1 P'0 P'1 | P2 P3 P'2 P'3].
//
// q4_0 A: the nibbles (0..15) are unsigned, so the 8-bit multiply-add is exact on them (a pair
// of products is at most 2 * 15 * 128); the offset of 8 comes off as 8 times the B values, which
// is shared by all A rows of the tile. Adding the low-half and high-half products and one madd
// with ones gives the four lanes of a pair in order, with no shuffle; two pairs share a register
// as [P0 P1 P2 P3 | P'0 P'1 P'2 P'3], and are formed together, one pair per 128-bit half.
//
// The block scales of a step (RM A rows, then RN B rows) are inserted into one vector and
// widened to f32 in one conversion; the scale product of each pair is one f32 multiply, as in the
// lane model.

struct q0_b {
    __m256i lo, hi; // q8_0 A: values 0-15 and 16-31 as int16
    __m128i lo8, hi8; // q4_0 A: the same as bytes
    __m128i off; // q4_0 A: per int16 position, 8 times the sum of the B values it covers
};

inline q0_b load_b(const block_q8_0 & b, bool widen, bool offset) {
    q0_b r;
    r.lo8 = _mm_loadu_si128((const __m128i *) b.qs);
    r.hi8 = _mm_loadu_si128((const __m128i *) (b.qs + 16));
    if (widen) {
        r.lo = _mm256_cvtepi8_epi16(r.lo8);
        r.hi = _mm256_cvtepi8_epi16(r.hi8);
    }
    if (offset) {
        const __m128i eight = _mm_set1_epi8(8);
        r.off = _mm_add_epi16(_mm_maddubs_epi16(eight, r.lo8), _mm_maddubs_epi16(eight, r.hi8));
    }
    return r;
}

// Pre-lanes of a q8_0 pair: 8 int32, lane q the sum of entries 2q and 2q+1.
struct q8_a {
    __m256i lo, hi;
};
inline q8_a load_a(const block_q8_0 & a) {
    return { _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) a.qs)),
             _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (a.qs + 16))) };
}
inline __m256i pair_sums(const q8_a & a, const q0_b & b) {
    return _mm256_add_epi32(_mm256_madd_epi16(a.lo, b.lo), _mm256_madd_epi16(a.hi, b.hi));
}

// The lanes of two q4_0 pairs formed in one 256-bit pass, pair (a0, b0) in the low half and
// (a1, b1) in the high half. Int16 entry t of a half holds the products of values 2t, 2t+1,
// 16+2t and 17+2t less the offset; the madd with ones adds entries 2q and 2q+1 into lane q.
inline __m256i q4_two_pairs(const block_q4_0 & a0, const block_q4_0 & a1, const q0_b & b0, const q0_b & b1) {
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    const __m256i q = _mm256_loadu2_m128i((const __m128i *) a1.qs, (const __m128i *) a0.qs);
    const __m256i lo = _mm256_and_si256(q, low4);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
    const __m256i blo = _mm256_set_m128i(b1.lo8, b0.lo8);
    const __m256i bhi = _mm256_set_m128i(b1.hi8, b0.hi8);
    const __m256i off = _mm256_set_m128i(b1.off, b0.off);
    const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(lo, blo), _mm256_maddubs_epi16(hi, bhi));
    return _mm256_madd_epi16(_mm256_sub_epi16(s, off), _mm256_set1_epi16(1));
}

// Two q8_0 pairs' lanes in one register.
inline __m256i two_pairs(__m256i s0, __m256i s1) { return _mm256_hadd_epi32(s0, s1); }

// Word s of h set to d; s is a constant once the tile loops are unrolled.
inline __m128i insert_half(__m128i h, tezo_fp16_t d, int s) {
    switch (s) {
    case 1: return _mm_insert_epi16(h, d, 1);
    case 2: return _mm_insert_epi16(h, d, 2);
    case 3: return _mm_insert_epi16(h, d, 3);
    case 4: return _mm_insert_epi16(h, d, 4);
    case 5: return _mm_insert_epi16(h, d, 5);
    case 6: return _mm_insert_epi16(h, d, 6);
    default: return _mm_insert_epi16(h, d, 7);
    }
}

template <typename TA>
struct q0 {
    static constexpr bool Q4 = std::is_same_v<TA, block_q4_0>;

    // Index of pair p's scale product in each lane of a register holding pairs p0 and p1.
    static __m256i lane_pairs(int p0, int p1) {
        return Q4 ? _mm256_setr_epi32(p0, p0, p0, p0, p1, p1, p1, p1)
                  : _mm256_setr_epi32(p0, p0, p1, p1, p0, p0, p1, p1);
    }

    // Lane sums s0..s7 of a register back to its two pairs.
    static void reduce(const __m256 acc, float & c0, float * c1) {
        alignas(32) float t[8];
        _mm256_store_ps(t, acc);
        if (Q4) {
            c0 = (t[0] + t[1]) + (t[2] + t[3]);
            if (c1) {
                *c1 = (t[4] + t[5]) + (t[6] + t[7]);
            }
        } else {
            c0 = (t[0] + t[1]) + (t[4] + t[5]);
            if (c1) {
                *c1 = (t[2] + t[3]) + (t[6] + t[7]);
            }
        }
    }

    template <int RM, int RN>
    struct tile {
        static constexpr int NP = RM * RN;          // (A row, B row) pairs, numbered j * RM + i
        static constexpr int NR = (NP + 1) / 2;     // registers of two accumulators
        static constexpr int NS = RM + RN;          // block scales of one step
        static_assert(NS <= 8);

        // The NS scales of block l, A rows first, in f32 lanes 0 .. NS-1.
        static inline __m256 step_scales(const TA * A, int64_t lda, const block_q8_0 * B, int64_t ldb,
                                         int64_t l) {
            // each half goes straight from memory into its word of the vector
            __m128i h = _mm_cvtsi32_si128(A[l].d);
            SGEMM_UNROLL for (int s = 1; s < NS; s++) {
                const tezo_fp16_t d = s < RM ? A[lda * s + l].d : B[ldb * (s - RM) + l].d;
                h = insert_half(h, d, s);
            }
            return _mm256_cvtph_ps(h);
        }

        static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C,
                        int64_t ldc, int64_t k) {
            const TA * A = (const TA *) vA;
            const block_q8_0 * B = (const block_q8_0 *) vB;
            // the next tile down starts RM rows on; a caller's tiles of a one-token product are
            // consecutive, so reading ahead there, into the second-level cache, keeps several rows
            // in flight
            const int64_t ahead = lda * RM * (int64_t) sizeof(TA);
            constexpr int last = NP - 1;
            __m256 acc[NR];
            SGEMM_UNROLL for (int r = 0; r < NR; r++) {
                acc[r] = _mm256_setzero_ps();
            }
            for (int64_t l = 0; l < k; l++) {
                const __m256 f = step_scales(A, lda, B, ldb, l);
                // ds[i] for RN = 1 (one multiply); otherwise both factors gathered per register
                __m256 g = f;
                if constexpr (RN == 1) {
                    g = _mm256_mul_ps(f, _mm256_permutevar8x32_ps(f, _mm256_set1_epi32(RM)));
                }
                q0_b b[RN];
                SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                    b[j] = load_b(B[ldb * j + l], !Q4, Q4);
                }
                // q8_0 rows are widened once per step and used by every pair; q4_0 pairs unpack
                // their two A blocks together in one 256-bit pass, which costs less than
                // unpacking each row once and joining the pairs' sums afterwards
                using a_t = std::conditional_t<Q4, const TA *, q8_a>;
                a_t a[RM];
                SGEMM_UNROLL for (int i = 0; i < RM; i++) {
                    _mm_prefetch((const char *) &A[lda * i + l] + ahead, _MM_HINT_T1);
                    if constexpr (Q4) {
                        a[i] = &A[lda * i + l];
                    } else {
                        a[i] = load_a(A[lda * i + l]);
                    }
                }
                SGEMM_UNROLL for (int r = 0; r < NR; r++) {
                    // a lone last pair is paired with itself; its copy is not stored
                    const int p0 = 2 * r;
                    const int p1 = 2 * r + 1 < NP ? 2 * r + 1 : last;
                    __m256i lanes;
                    if constexpr (Q4) {
                        lanes = q4_two_pairs(*a[p0 % RM], *a[p1 % RM], b[p0 / RM], b[p1 / RM]);
                    } else {
                        const auto s0 = pair_sums(a[p0 % RM], b[p0 / RM]);
                        const auto s1 = p1 == p0 ? s0 : pair_sums(a[p1 % RM], b[p1 / RM]);
                        lanes = two_pairs(s0, s1);
                    }
                    __m256 d8;
                    if constexpr (RN == 1) {
                        d8 = _mm256_permutevar8x32_ps(g, lane_pairs(p0, p1));
                    } else {
                        d8 = _mm256_mul_ps(
                            _mm256_permutevar8x32_ps(f, lane_pairs(p0 % RM, p1 % RM)),
                            _mm256_permutevar8x32_ps(f, lane_pairs(RM + p0 / RM, RM + p1 / RM)));
                    }
                    acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), d8, acc[r]);
                }
            }
            SGEMM_UNROLL for (int r = 0; r < NR; r++) {
                const int p0 = 2 * r;
                const int p1 = 2 * r + 1;
                reduce(acc[r], C[ldc * (p0 / RM) + p0 % RM],
                       p1 < NP ? &C[ldc * (p1 / RM) + p1 % RM] : nullptr);
            }
        }
    };
};

// Two stacked 3 x 1 tiles: six A rows against one B row, the column of tiles of a one-token
// product. Rows 2r and 2r+1 share register r in the layouts above; the B block is loaded, and for
// q4_0 its offset formed, once for all six; the seven scales of a step take one conversion. The
// A rows stream from memory, six streams at once, more than the hardware's prefetchers follow:
// each step asks for the next tall tile's rows at the same position, so that every row's coming
// cache lines are on their way before they are needed.
template <typename TA>
struct q0_tall {
    static constexpr bool Q4 = std::is_same_v<TA, block_q4_0>;
    static constexpr int ROWS = 6;

    // Block l of the six rows into the accumulators, reading ahead the rows of the next tall tile
    // from FIRST to LAST - 1 (each a row stride on from next).
    template <int FIRST, int LAST>
    static inline void step(__m256 (&acc)[3], const TA * A, int64_t lda, const block_q8_0 * B, int64_t l,
                            const char * next, int64_t row_bytes) {
        // ds of rows 0..5 in lanes 0..5: the row scales times the B scale (lane 6)
        __m128i h = _mm_cvtsi32_si128(A[l].d);
        SGEMM_UNROLL for (int i = 1; i < ROWS; i++) {
            h = insert_half(h, A[lda * i + l].d, i);
        }
        h = insert_half(h, B[l].d, ROWS);
        const __m256 f = _mm256_cvtph_ps(h);
        const __m256 g = _mm256_mul_ps(f, _mm256_permutevar8x32_ps(f, _mm256_set1_epi32(ROWS)));
        SGEMM_UNROLL for (int i = FIRST; i < LAST; i++) {
            _mm_prefetch(next + i * row_bytes, _MM_HINT_T1);
        }
        if constexpr (Q4) {
            const q0_b b = load_b(B[l], false, true);
            const __m256i blo = _mm256_set_m128i(b.lo8, b.lo8);
            const __m256i bhi = _mm256_set_m128i(b.hi8, b.hi8);
            const __m256i off = _mm256_set_m128i(b.off, b.off);
            const __m256i low4 = _mm256_set1_epi8(0x0F);
            SGEMM_UNROLL for (int r = 0; r < 3; r++) {
                const __m256i q = _mm256_loadu2_m128i((const __m128i *) A[lda * (2 * r + 1) + l].qs,
                                                      (const __m128i *) A[lda * (2 * r) + l].qs);
                const __m256i lo = _mm256_and_si256(q, low4);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
                const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(lo, blo), _mm256_maddubs_epi16(hi, bhi));
                const __m256i lanes = _mm256_madd_epi16(_mm256_sub_epi16(sum, off), _mm256_set1_epi16(1));
                const __m256 d8 = _mm256_permutevar8x32_ps(g, q0<TA>::lane_pairs(2 * r, 2 * r + 1));
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), d8, acc[r]);
            }
        } else {
            const q0_b b = load_b(B[l], true, false);
            SGEMM_UNROLL for (int r = 0; r < 3; r++) {
                const __m256i s0 = pair_sums(load_a(A[lda * (2 * r) + l]), b);
                const __m256i s1 = pair_sums(load_a(A[lda * (2 * r + 1) + l]), b);
                const __m256 d8 = _mm256_permutevar8x32_ps(g, q0<TA>::lane_pairs(2 * r, 2 * r + 1));
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(two_pairs(s0, s1)), d8, acc[r]);
            }
        }
    }

    static void run(const void * vA, int64_t lda, const void * vB, int64_t, float * C, int64_t, int64_t k) {
        const TA * A = (const TA *) vA;
        const block_q8_0 * B = (const block_q8_0 *) vB;
        const int64_t row_bytes = lda * (int64_t) sizeof(TA);
        const char * next = (const char *) A + ROWS * row_bytes;
        __m256 acc[3] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
        // a q8_0 row moves on by more than half a cache line per step: all six rows each step; a
        // q4_0 row by less: rows 0-2 and 3-5 on alternate steps
        int64_t l = 0;
        for (; l + 1 < k; l += 2) {
            const char * at = next + l * (int64_t) sizeof(TA);
            step<0, Q4 ? 3 : ROWS>(acc, A, lda, B, l, at, row_bytes);
            step<Q4 ? 3 : 0, ROWS>(acc, A, lda, B, l + 1, at + sizeof(TA), row_bytes);
        }
        if (l < k) {
            step<0, ROWS>(acc, A, lda, B, l, next + l * (int64_t) sizeof(TA), row_bytes);
        }
        SGEMM_UNROLL for (int r = 0; r < 3; r++) {
            q0<TA>::reduce(acc[r], C[2 * r], &C[2 * r + 1]);
        }
    }
};

#undef SGEMM_UNROLL

} // namespace

const sgemm_tile_set sgemm_tiles = {
    sgemm_make_grid<5, tile_f32>(),
    sgemm_make_grid<5, tile_f16>(),
    sgemm_make_grid<3, q0<block_q8_0>::tile>(),
    sgemm_make_grid<3, q0<block_q4_0>::tile>(),
    &q0_tall<block_q8_0>::run,
    &q0_tall<block_q4_0>::run,
};

} // namespace tezo::cpu::avx2
