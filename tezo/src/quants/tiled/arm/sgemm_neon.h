// Tile routines of the tiled matrix kernel on arm64, written once: the float families on
// Advanced SIMD, the block families over I, the way 8-bit products are summed (simd_neon.h).
// sgemm_neon.cpp builds the set with plain Advanced SIMD, sgemm_dotprod.cpp with the dot-product
// instructions. Each lane does exactly what the scalar lane model in sgemm_tiles.h does (the
// same products into the same lane, one rounding per fused multiply-add, the same final sums),
// so every form agrees bit for bit. Internal linkage throughout, as in simd_neon.h.
#pragma once

#include "quants/arm/simd_neon.h"
#include "quants/tiled/sgemm_tiles.h"

#include <type_traits>

namespace {

#define SGEMM_UNROLL _Pragma("GCC unroll 16")

// The accumulators of an RM x RN tile of 4-lane accumulators: all zero at the start, each
// reduced as (s0 + s1) + (s2 + s3) into its C element at the end.
template <int RM, int RN>
inline void zero_tile(float32x4_t (&acc)[RN][RM]) {
    SGEMM_UNROLL for (int j = 0; j < RN; j++) {
        SGEMM_UNROLL for (int i = 0; i < RM; i++) {
            acc[j][i] = vdupq_n_f32(0.0f);
        }
    }
}
template <int RM, int RN>
inline void store_tile(float32x4_t (&acc)[RN][RM], float * C, int64_t ldc) {
    SGEMM_UNROLL for (int j = 0; j < RN; j++) {
        SGEMM_UNROLL for (int i = 0; i < RM; i++) {
            C[ldc * j + i] = arm_pair_sum(acc[j][i]);
        }
    }
}

// f32: one register per accumulator, its four lanes the four positions of a step. At 5 x 5 a
// step holds 25 accumulators, the 5 A vectors and one B vector: 31 of the 32 registers.
template <int RM, int RN>
struct tile_f32 {
    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C, int64_t ldc,
                    int64_t k) {
        const float * A = (const float *) vA;
        const float * B = (const float *) vB;
        float32x4_t acc[RN][RM];
        zero_tile(acc);
        for (int64_t l = 0; l < k; l += 4) {
            float32x4_t a[RM];
            SGEMM_UNROLL for (int i = 0; i < RM; i++) {
                a[i] = vld1q_f32(A + lda * i + l);
            }
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                const float32x4_t b = vld1q_f32(B + ldb * j + l);
                SGEMM_UNROLL for (int i = 0; i < RM; i++) {
                    acc[j][i] = vfmaq_f32(acc[j][i], a[i], b);
                }
            }
        }
        store_tile(acc, C, ldc);
    }
};

// f16: the 8 half lanes of a step widen to two f32 registers, so an accumulator takes two. A
// tile is done in passes over groups of its A rows, each keeping its accumulators in registers
// for the whole shared dimension; every element still sees exactly the lane model's operations.
template <int RM, int RN>
struct tile_f16 {
    // A rows per pass: accumulators, the A vectors of one step and one B vector in 32 registers.
    static constexpr int rows_per_pass() {
        int r = RM;
        while (r > 1 && 2 * r * RN + 2 * r + 2 > 32) {
            r--;
        }
        return r;
    }

    static inline void load(const tezo_fp16_t * p, float32x4_t & lo, float32x4_t & hi) {
        const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(p));
        lo = vcvt_f32_f16(vget_low_f16(h));
        hi = vcvt_high_f32_f16(h);
    }

    template <int R>
    static void pass(const tezo_fp16_t * A, int64_t lda, const tezo_fp16_t * B, int64_t ldb, float * C,
                     int64_t ldc, int64_t k) {
        float32x4_t lo[R][RN], hi[R][RN];
        SGEMM_UNROLL for (int i = 0; i < R; i++) {
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                lo[i][j] = vdupq_n_f32(0.0f);
                hi[i][j] = vdupq_n_f32(0.0f);
            }
        }
        for (int64_t l = 0; l < k; l += 8) {
            float32x4_t alo[R], ahi[R];
            SGEMM_UNROLL for (int i = 0; i < R; i++) {
                load(A + lda * i + l, alo[i], ahi[i]);
            }
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                float32x4_t blo, bhi;
                load(B + ldb * j + l, blo, bhi);
                SGEMM_UNROLL for (int i = 0; i < R; i++) {
                    lo[i][j] = vfmaq_f32(lo[i][j], alo[i], blo);
                    hi[i][j] = vfmaq_f32(hi[i][j], ahi[i], bhi);
                }
            }
        }
        SGEMM_UNROLL for (int i = 0; i < R; i++) {
            SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                // t_q = s_q + s_(q+4), then (t0 + t1) + (t2 + t3)
                C[ldc * j + i] = arm_pair_sum(vaddq_f32(lo[i][j], hi[i][j]));
            }
        }
    }

    template <int I0>
    static void rows_from(const tezo_fp16_t * A, int64_t lda, const tezo_fp16_t * B, int64_t ldb, float * C,
                          int64_t ldc, int64_t k) {
        if constexpr (I0 < RM) {
            constexpr int R = rows_per_pass() < RM - I0 ? rows_per_pass() : RM - I0;
            pass<R>(A + lda * I0, lda, B, ldb, C + I0, ldc, k);
            rows_from<I0 + R>(A, lda, B, ldb, C, ldc, k);
        }
    }

    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C, int64_t ldc,
                    int64_t k) {
        rows_from<0>((const tezo_fp16_t *) vA, lda, (const tezo_fp16_t *) vB, ldb, C, ldc, k);
    }
};

// Blocks against q8_0: per block, lane q of a pair takes the exact integer sum of the products
// at values 4q..4q+3 and 16+4q..16+4q+3 (I::dot forms exactly these lanes), converted to f32,
// then one fused multiply-add with the pair's scale product. Each block is unpacked once per
// step and used by every pair of the tile.
inline void q0_halves(const block_q8_0 & b, int8x16_t & lo, int8x16_t & hi) {
    lo = vld1q_s8(b.qs);
    hi = vld1q_s8(b.qs + 16);
}
inline void q0_halves(const block_q4_0 & b, int8x16_t & lo, int8x16_t & hi) {
    const int8x16_t eight = vdupq_n_s8(8);
    lo = vsubq_s8(vreinterpretq_s8_u8(arm_low_nibbles(b.qs)), eight);
    hi = vsubq_s8(vreinterpretq_s8_u8(arm_high_nibbles(b.qs)), eight);
}

template <typename I, typename TA>
struct q0 {
    template <int RM, int RN>
    struct tile {
        static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C, int64_t ldc,
                        int64_t k) {
            const TA * A = (const TA *) vA;
            const block_q8_0 * B = (const block_q8_0 *) vB;
            float32x4_t acc[RN][RM];
            zero_tile(acc);
            for (int64_t l = 0; l < k; l++) {
                int8x16_t alo[RM], ahi[RM], blo[RN], bhi[RN];
                float da[RM], db[RN];
                SGEMM_UNROLL for (int i = 0; i < RM; i++) {
                    q0_halves(A[lda * i + l], alo[i], ahi[i]);
                    da[i] = arm_fp16(A[lda * i + l].d);
                }
                SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                    q0_halves(B[ldb * j + l], blo[j], bhi[j]);
                    db[j] = arm_fp16(B[ldb * j + l].d);
                }
                SGEMM_UNROLL for (int j = 0; j < RN; j++) {
                    SGEMM_UNROLL for (int i = 0; i < RM; i++) {
                        const int32x4_t lanes = I::dot(I::dot(vdupq_n_s32(0), alo[i], blo[j]), ahi[i], bhi[j]);
                        acc[j][i] = vfmaq_n_f32(acc[j][i], vcvtq_f32_s32(lanes), da[i] * db[j]);
                    }
                }
            }
            store_tile(acc, C, ldc);
        }
    };
};

#undef SGEMM_UNROLL

template <typename I>
constexpr sgemm_tile_set arm_tile_set() {
    return {
        sgemm_make_grid<5, tile_f32>(),
        sgemm_make_grid<5, tile_f16>(),
        sgemm_make_grid<3, q0<I, block_q8_0>::template tile>(),
        sgemm_make_grid<3, q0<I, block_q4_0>::template tile>(),
    };
}

} // namespace
