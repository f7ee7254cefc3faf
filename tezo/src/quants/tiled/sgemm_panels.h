// Panel routines of the tiled matrix kernel's form for products of many activation rows: the
// activations are converted once per product into a packed layout (below), and each routine
// multiplies a few weight rows by a few packed groups of activation rows over a stretch of the
// shared dimension, adding into lanes kept in memory between stretches. The lanes are those of
// the tile lane model (sgemm_tiles.h): every C element sees the same products in the same lanes,
// one rounding per fused multiply-add, and the same final pairwise sums, so a product computed
// here has the bits the tiles give it. This header holds the layouts, the table the kernel
// dispatches through, and the portable form of every routine (the lane model the SIMD forms
// match bit for bit).
#pragma once

#include "core/fp16.h"
#include "quants/quants_impl.h"
#include "tezo-quants.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

// Packed activations, per family:
// - f32: rows in pairs; for each step of 4 values, 8 floats: those of row 2p, then of row 2p + 1.
//   A pair takes 2k floats. An odd last row is paired with zeros.
// - f16: each row rounded to half precision and widened back to f32 (the values the f16 tiles
//   multiply), k floats per row.
// - q8_0 and q4_0: rows quantized to q8_0 blocks, in pairs; each block pair is one
//   sgemm_q8_pair. An odd last row is paired with zero codes.
// - q4_K: rows quantized to q8_K blocks, in groups of eight; each block of a group is one
//   sgemm_q8K_group. The last group is filled up with zero rows.
struct sgemm_q8_pair {
    int8_t  lo[32];   // values 0-15 of row 2p, then values 0-15 of row 2p + 1
    int8_t  hi[32];   // values 16-31 of both rows, likewise
    float   d[8];     // the two block scales, each in four lanes
    int32_t off[8];   // q4_0: 8 times the sum of each lane's values, four lanes per row
};
static_assert(sizeof(sgemm_q8_pair) == 128, "a block pair is two cache lines");

struct sgemm_q8K_group {
    int8_t  qs[8][256];     // the codes of the eight rows
    float   d[8];           // their scales
    int16_t bsums[4][8][2]; // [t][row]: the code sums of the row's 32-value groups 2t and 2t + 1
};
static_assert(sizeof(sgemm_q8K_group) % 32 == 0, "groups follow each other at whole vectors");

// One panel routine: RM weight rows (A, lda units apart; units are floats for the float families,
// blocks for the block families) by NG packed groups (B, ldb bytes apart; a group is a row pair
// for f32, q8_0 and q4_0, a row for f16, eight rows for q4_K) over `steps` steps of the shared
// dimension (4 values for f32, 8 for f16, one block for the block families). acc holds 8 floats
// per (weight row i, group j) at acc + ldacc * i + 8 * j (q4_K: the running sums of the group's
// eight rows); the routine adds to them.
using sgemm_panel_fn = void (*)(const void * A, int64_t lda, const void * B, int64_t ldb, float * acc,
                                int64_t ldacc, int64_t steps);

template <int RM, int NG>
using sgemm_panel_grid = std::array<std::array<sgemm_panel_fn, NG>, RM>;

// The routines of one instruction set; grid[RM - 1][NG - 1] has shape RM x NG. `vector` is false
// for the portable set, which the matrix product then leaves to the tiles (the packed layout
// gains nothing without vector registers).
struct sgemm_panel_set {
    static constexpr int F32_RM = 6, F32_NG = 2;  // 12 accumulators, two B vectors, one A vector
    static constexpr int F16_RM = 4, F16_NG = 3;  // the f16 weights widened to f32 per stretch
    static constexpr int Q0_RM = 3, Q0_NG = 2;
    static constexpr int Q4K_RM = 2, Q4K_NG = 2;
    bool vector;
    sgemm_panel_grid<F32_RM, F32_NG> f32;
    sgemm_panel_grid<F16_RM, F16_NG> f16;  // weight rows already widened to f32
    sgemm_panel_grid<Q0_RM, Q0_NG> q8_0;
    sgemm_panel_grid<Q0_RM, Q0_NG> q4_0;
    sgemm_panel_grid<Q4K_RM, Q4K_NG> q4_K;
};

template <int RM, int NG, template <int, int> class Panel, int... I>
constexpr sgemm_panel_grid<RM, NG> sgemm_make_panels(std::integer_sequence<int, I...>) {
    sgemm_panel_grid<RM, NG> g{};
    ((g[I / NG][I % NG] = &Panel<I / NG + 1, I % NG + 1>::run), ...);
    return g;
}

// Fills a grid with Panel<RM, NG>::run for every shape.
template <int RM, int NG, template <int, int> class Panel>
constexpr sgemm_panel_grid<RM, NG> sgemm_make_panels() {
    return sgemm_make_panels<RM, NG, Panel>(std::make_integer_sequence<int, RM * NG>{});
}

namespace tezo::cpu::scalar {

// f32: lane q of (row i, pair row 2p + h) takes position q of every step of 4.
template <int RM, int NG>
struct panel_f32 {
    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                    int64_t steps) {
        const float * A = (const float *) vA;
        for (int64_t s = 0; s < steps; s++) {
            for (int i = 0; i < RM; i++) {
                for (int p = 0; p < NG; p++) {
                    const float * b = (const float *) ((const char *) vB + ldb * p) + 8 * s;
                    float * c = acc + ldacc * i + 8 * p;
                    for (int h = 0; h < 2; h++) {
                        for (int q = 0; q < 4; q++) {
                            c[4 * h + q] = std::fma(A[lda * i + 4 * s + q], b[4 * h + q], c[4 * h + q]);
                        }
                    }
                }
            }
        }
    }
};

// f16 (weights widened to f32, activations rounded through half precision): lane q of (row i,
// row j) takes position q of every step of 8.
template <int RM, int NG>
struct panel_f16 {
    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                    int64_t steps) {
        const float * A = (const float *) vA;
        for (int64_t s = 0; s < steps; s++) {
            for (int i = 0; i < RM; i++) {
                for (int j = 0; j < NG; j++) {
                    const float * b = (const float *) ((const char *) vB + ldb * j) + 8 * s;
                    float * c = acc + ldacc * i + 8 * j;
                    for (int q = 0; q < 8; q++) {
                        c[q] = std::fma(A[lda * i + 8 * s + q], b[q], c[q]);
                    }
                }
            }
        }
    }
};

inline int sgemm_code(const block_q8_0 & b, int v) { return b.qs[v]; }
inline int sgemm_code(const block_q4_0 & b, int v) {
    return v < 16 ? (b.qs[v] & 0x0F) - 8 : (b.qs[v - 16] >> 4) - 8;
}

// Blocks against q8_0 pairs: per block, lane q of (row i, pair row 2p + h) takes the exact sum of
// the products at values 4q..4q+3 and 16+4q..16+4q+3, then one fused multiply-add with dA * dB.
template <typename TA>
struct panel_q0 {
    template <int RM, int NG>
    struct of {
        static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                    int64_t steps) {
            const TA * A = (const TA *) vA;
            for (int64_t s = 0; s < steps; s++) {
                for (int i = 0; i < RM; i++) {
                    const TA & a = A[lda * i + s];
                    const float da = tezo_compute_fp16_to_fp32(a.d);
                    for (int p = 0; p < NG; p++) {
                        const sgemm_q8_pair & b = ((const sgemm_q8_pair *) ((const char *) vB + ldb * p))[s];
                        float * c = acc + ldacc * i + 8 * p;
                        for (int h = 0; h < 2; h++) {
                            for (int q = 0; q < 4; q++) {
                                int32_t sum = 0;
                                for (int u = 0; u < 4; u++) {
                                    sum += sgemm_code(a, 4 * q + u) * b.lo[16 * h + 4 * q + u];
                                    sum += sgemm_code(a, 16 + 4 * q + u) * b.hi[16 * h + 4 * q + u];
                                }
                                c[4 * h + q] = std::fma((float) sum, da * b.d[4 * h], c[4 * h + q]);
                            }
                        }
                    }
                }
            }
        }
    };
};

// q4_K against q8_K groups: the dot product of the q4_K row with each activation row, block by
// block as the q4_K dot product forms it (quants/kquant/dot.cpp): the exact integer sums of the scaled
// codes and of the minimums times the activation sums, then
// sum = fma(dA * dB, isum, fma(-(dmin * dB), summs, sum)).
template <int RM, int NG>
struct panel_q4_K {
    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                    int64_t steps) {
        const block_q4_K * A = (const block_q4_K *) vA;
        for (int64_t s = 0; s < steps; s++) {
            for (int i = 0; i < RM; i++) {
                const block_q4_K & a = A[lda * i + s];
                uint8_t sc[8], m[8];
                for (int g = 0; g < 8; g++) {
                    unpack_k_scale_min(g, a.scales, &sc[g], &m[g]);
                }
                const float d = tezo_compute_fp16_to_fp32(a.d), dmin = tezo_compute_fp16_to_fp32(a.dmin);
                for (int p = 0; p < NG; p++) {
                    const sgemm_q8K_group & b = ((const sgemm_q8K_group *) ((const char *) vB + ldb * p))[s];
                    float * c = acc + ldacc * i + 8 * p;
                    for (int j = 0; j < 8; j++) {
                        int isum = 0, summs = 0;
                        for (int g = 0; g < 8; g++) {
                            int sum = 0;
                            for (int l = 0; l < 32; l++) {
                                sum += ((a.qs[32 * (g / 2) + l] >> (4 * (g % 2))) & 15) * b.qs[j][32 * g + l];
                            }
                            isum += sc[g] * sum;
                            summs += m[g] * b.bsums[g / 2][j][g % 2];
                        }
                        const float dall = b.d[j] * d, dm = b.d[j] * dmin;
                        c[j] = std::fma(dall, (float) isum, std::fma(-dm, (float) summs, c[j]));
                    }
                }
            }
        }
    }
};

} // namespace tezo::cpu::scalar
