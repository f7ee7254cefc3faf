// Tile routines of the tiled matrix kernel: the table that the kernel dispatches through, and the
// portable scalar form of every tile, which is also the lane model the SIMD forms must match bit
// for bit.
//
// A tile is RM consecutive A rows by RN consecutive B rows. Each (A row, B row) pair has its own
// accumulator of a few lanes; lane q only ever sees position q of every step of the shared
// dimension, every lane update is one fused multiply-add (one rounding), and the lanes meet in a
// fixed pairwise sum at the end. The SIMD forms may place lanes wherever they like in their
// registers as long as each lane's sequence of operations stays the same.
#pragma once

#include "core/fp16.h"
#include "tezo-quants.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

// One tile: A and B point at the tile's first A row and first B row, C at its first element
// (C + ldc*tj + ti of the whole product); lda and ldb count units, ldc f32 elements.
using sgemm_tile_fn = void (*)(const void * A, int64_t lda, const void * B, int64_t ldb, float * C,
                               int64_t ldc, int64_t k);

// grid[RM - 1][RN - 1] is the routine of shape RM x RN.
template <int MAX>
using sgemm_tile_grid = std::array<std::array<sgemm_tile_fn, MAX>, MAX>;

// Tile routines per family; the float families have shapes up to 5 x 5, the block families up to
// 3 x 3 (their accumulators and unpacked halves take more registers). The block families also
// have a routine for two 3 x 1 tiles stacked (6 A rows against one B row): a one-token product is
// a column of such tiles, and taking two at a time shares the B block's work between six rows
// and fills every register half. It computes each element exactly as the 3 x 1 tiles do.
struct sgemm_tile_set {
    sgemm_tile_grid<5> f32;
    sgemm_tile_grid<5> f16;
    sgemm_tile_grid<3> q8_0;
    sgemm_tile_grid<3> q4_0;
    sgemm_tile_fn q8_0_tall;
    sgemm_tile_fn q4_0_tall;
};

template <int MAX, template <int, int> class Tile, int... I>
constexpr sgemm_tile_grid<MAX> sgemm_make_grid(std::integer_sequence<int, I...>) {
    sgemm_tile_grid<MAX> g{};
    ((g[I / MAX][I % MAX] = &Tile<I / MAX + 1, I % MAX + 1>::run), ...);
    return g;
}

// Fills a grid with Tile<RM, RN>::run for every shape, so a family is listed once.
template <int MAX, template <int, int> class Tile>
constexpr sgemm_tile_grid<MAX> sgemm_make_grid() {
    return sgemm_make_grid<MAX, Tile>(std::make_integer_sequence<int, MAX * MAX>{});
}

// The two signed 8-bit halves of one block (values 0-15 and 16-31) and its scale in f32.
struct sgemm_q0_halves {
    int8_t lo[16];
    int8_t hi[16];
    float  d;
};

static inline void sgemm_unpack(const block_q8_0 & b, sgemm_q0_halves & h) {
    for (int p = 0; p < 16; p++) {
        h.lo[p] = b.qs[p];
        h.hi[p] = b.qs[p + 16];
    }
    h.d = tezo_compute_fp16_to_fp32(b.d);
}

static inline void sgemm_unpack(const block_q4_0 & b, sgemm_q0_halves & h) {
    for (int p = 0; p < 16; p++) {
        h.lo[p] = (int8_t) ((b.qs[p] & 0x0F) - 8);
        h.hi[p] = (int8_t) ((b.qs[p] >> 4) - 8);
    }
    h.d = tezo_compute_fp16_to_fp32(b.d);
}

namespace tezo::cpu::scalar {

inline float sgemm_to_f32(float x) { return x; }
inline float sgemm_to_f32(tezo_fp16_t h) { return tezo_compute_fp16_to_fp32(h); }

// The final sum of one accumulator: 8 lanes first fold to 4 as t_q = s_q + s_(q+4); then
// (t0 + t1) + (t2 + t3), all in f32.
template <int LANES>
inline float sgemm_reduce(float (&s)[LANES]) {
    float t[4] = { s[0], s[1], s[2], s[3] };
    if constexpr (LANES == 8) {
        for (int q = 0; q < 4; q++) {
            t[q] = s[q] + s[q + 4];
        }
    }
    return (t[0] + t[1]) + (t[2] + t[3]);
}

template <int RM, int RN, int LANES>
inline void sgemm_store(float (&acc)[RN][RM][LANES], float * C, int64_t ldc) {
    for (int j = 0; j < RN; j++) {
        for (int i = 0; i < RM; i++) {
            C[ldc * j + i] = sgemm_reduce<LANES>(acc[j][i]);
        }
    }
}

// Float families: lane q of an accumulator takes position q of every step of LANES elements.
// f32 has 4 lanes. f16 has 8 lanes that accumulate in f32: a half-precision running sum stops
// growing at 2048 and overflows at 65504, which ordinary rows reach. The product of two halves
// is exact in f32, so each fused multiply-add rounds once, as on the vector unit.
template <typename T, int LANES>
struct sgemm_float {
    template <int RM, int RN>
    struct tile {
        static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C,
                        int64_t ldc, int64_t k) {
            const T * A = (const T *) vA;
            const T * B = (const T *) vB;
            float acc[RN][RM][LANES] = {};
            for (int64_t l = 0; l < k; l += LANES) {
                for (int j = 0; j < RN; j++) {
                    for (int i = 0; i < RM; i++) {
                        for (int q = 0; q < LANES; q++) {
                            acc[j][i][q] = std::fma(sgemm_to_f32(A[lda * i + l + q]),
                                                    sgemm_to_f32(B[ldb * j + l + q]), acc[j][i][q]);
                        }
                    }
                }
            }
            sgemm_store(acc, C, ldc);
        }
    };
};

// Block families against q8_0: accumulators of 4 f32 lanes. Per block, lane q takes the exact
// integer sum of the products at values 4q..4q+3 and 16+4q..16+4q+3 (at most 8 * 128 * 128, so
// the f32 conversion is exact and a code of -128 is an ordinary value), then one fused
// multiply-add with the block pair's scale product dA * dB. Result (s0 + s1) + (s2 + s3).
template <typename TA>
struct sgemm_q0 {
    template <int RM, int RN>
    struct tile {
        static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C,
                        int64_t ldc, int64_t k) {
            const TA * A = (const TA *) vA;
            const block_q8_0 * B = (const block_q8_0 *) vB;
            float acc[RN][RM][4] = {};
            for (int64_t l = 0; l < k; l++) {
                sgemm_q0_halves a[RM], b[RN];
                for (int i = 0; i < RM; i++) {
                    sgemm_unpack(A[lda * i + l], a[i]);
                }
                for (int j = 0; j < RN; j++) {
                    sgemm_unpack(B[ldb * j + l], b[j]);
                }
                for (int j = 0; j < RN; j++) {
                    for (int i = 0; i < RM; i++) {
                        const float ds = a[i].d * b[j].d;
                        for (int q = 0; q < 4; q++) {
                            int32_t sum = 0;
                            for (int u = 0; u < 4; u++) {
                                sum += (int32_t) a[i].lo[4 * q + u] * b[j].lo[4 * q + u];
                            }
                            for (int u = 0; u < 4; u++) {
                                sum += (int32_t) a[i].hi[4 * q + u] * b[j].hi[4 * q + u];
                            }
                            acc[j][i][q] = std::fma((float) sum, ds, acc[j][i][q]);
                        }
                    }
                }
            }
            sgemm_store(acc, C, ldc);
        }
    };

    // Two 3 x 1 tiles, one under the other.
    static void tall(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * C, int64_t ldc,
                     int64_t k) {
        tile<3, 1>::run(vA, lda, vB, ldb, C, ldc, k);
        tile<3, 1>::run((const TA *) vA + 3 * lda, lda, vB, ldb, C + 3, ldc, k);
    }
};

} // namespace tezo::cpu::scalar
