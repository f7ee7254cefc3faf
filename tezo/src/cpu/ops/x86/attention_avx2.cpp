// AVX2 forms of the attention kernels: the accumulator update acc += s * v, sixteen values per
// step, and the fused attention over f16 keys and values for rows that share them. Each lane
// does the portable form's operations in its order.
#include "cpu/ops/transformer_kernels.h"
#include "cpu/ops/x86/lane_exp_avx2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

namespace tezo::cpu::avx2 {

namespace {

// exp(x) on eight lanes: the SILU denominator is exp(-x), and the negation is exact.
inline __m256 exp8(__m256 x) { return silu_denominator(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f))); }

inline __m256 load_f16(const tezo_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p)); }

void widen(const tezo_fp16_t * x, float * y, int64_t D) {
    for (int64_t i = 0; i < D; i += 8) {
        _mm256_store_ps(y + i, load_f16(x + i));
    }
}

// The eight-lane dots of R rows by C keys, widened, into the score rows sc (D a multiple of 8).
// Each pair's lanes fold as t = lanes 0-3 + lanes 4-7, then (t0 + t1) + (t2 + t3); eight pairs
// fold together, two 128-bit halves and two horizontal adds for all of them.
template <int R, int C>
inline void scores(const float * qf, const float * kf, int64_t D, int g0, int j0, float (*sc)[16]) {
    static_assert(R * C == 8);
    __m256 a[R][C];
    _Pragma("GCC unroll 8") for (int r = 0; r < R; r++) {
        _Pragma("GCC unroll 8") for (int c = 0; c < C; c++) {
            a[r][c] = _mm256_setzero_ps();
        }
    }
    for (int64_t i = 0; i < D; i += 8) {
        __m256 k[C];
        _Pragma("GCC unroll 8") for (int c = 0; c < C; c++) {
            k[c] = _mm256_load_ps(kf + (j0 + c) * D + i);
        }
        _Pragma("GCC unroll 8") for (int r = 0; r < R; r++) {
            const __m256 q = _mm256_load_ps(qf + (g0 + r) * D + i);
            _Pragma("GCC unroll 8") for (int c = 0; c < C; c++) {
                a[r][c] = _mm256_fmadd_ps(k[c], q, a[r][c]);
            }
        }
    }
    // pair p = (r, c) with p = r * C + c; u holds t of pairs 2m and 2m+1 in its halves
    const __m256 * v = &a[0][0];
    __m256 u[4];
    _Pragma("GCC unroll 4") for (int m = 0; m < 4; m++) {
        u[m] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * m], v[2 * m + 1], 0x20),
                             _mm256_permute2f128_ps(v[2 * m], v[2 * m + 1], 0x31));
    }
    // lanes: pairs 0 2 4 6 in the low half, 1 3 5 7 in the high one
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(u[0], u[1]), _mm256_hadd_ps(u[2], u[3]));
    alignas(32) float out[8];
    _mm256_store_ps(out, h);
    static constexpr int lane_of[8] = { 0, 4, 1, 5, 2, 6, 3, 7 };
    _Pragma("GCC unroll 8") for (int p = 0; p < 8; p++) {
        sc[g0 + p / C][j0 + p % C] = out[lane_of[p]];
    }
}

constexpr int BLOCK = TEZO_FA_BLOCK;  // keys widened and weighed together

#define FA_UNROLL _Pragma("GCC unroll 8")

// The accumulators of R rows (R <= 3) over the live keys of a block, 16 values at a time: each
// value row is widened from f16 once for all of them. Row r's values are the portable form's:
// acc = fma(v, p, acc) over its live keys in order. Every: each row sees all n keys.
template <int R, bool Every>
void accumulate_keys(float * const * acc, const char * v, size_t v_stride, int64_t D, const uint32_t * live,
                     uint32_t any, const float (*p)[BLOCK], int n) {
    for (int64_t d0 = 0; d0 < D; d0 += 16) {
        __m256 a[R][2];
        FA_UNROLL for (int r = 0; r < R; r++) {
            a[r][0] = _mm256_loadu_ps(acc[r] + d0);
            a[r][1] = _mm256_loadu_ps(acc[r] + d0 + 8);
        }
        for (int j = 0; j < n; j++) {
            if (!Every && (any >> j & 1) == 0) {
                continue;
            }
            const tezo_fp16_t * vj = (const tezo_fp16_t *) (v + (size_t) j * v_stride) + d0;
            const __m256 v0 = load_f16(vj), v1 = load_f16(vj + 8);
            FA_UNROLL for (int r = 0; r < R; r++) {
                if (Every || (live[r] >> j & 1)) {
                    const __m256 w = _mm256_set1_ps(p[r][j]);
                    a[r][0] = _mm256_fmadd_ps(v0, w, a[r][0]);
                    a[r][1] = _mm256_fmadd_ps(v1, w, a[r][1]);
                }
            }
        }
        FA_UNROLL for (int r = 0; r < R; r++) {
            _mm256_storeu_ps(acc[r] + d0, a[r][0]);
            _mm256_storeu_ps(acc[r] + d0 + 8, a[r][1]);
        }
    }
}

// A block whose keys every row sees (a decode step over its past) goes without the per-key
// tests: 8 to 12% of a layer's fused attention after 3,904 cells (12 heads over 4, 8 threads,
// two sets of alternated runs).
template <int R>
void accumulate_rows(float * const * acc, const char * v, size_t v_stride, int64_t D, const uint32_t * live,
                     const float (*p)[BLOCK], int n) {
    uint32_t any = 0, all = ~0u;
    FA_UNROLL for (int r = 0; r < R; r++) {
        any |= live[r];
        all &= live[r];
    }
    if (n == BLOCK && all == (1u << BLOCK) - 1) {
        accumulate_keys<R, true>(acc, v, v_stride, D, live, any, p, BLOCK);
    } else {
        accumulate_keys<R, false>(acc, v, v_stride, D, live, any, p, n);
    }
}

void scale_row(float * acc, float e, int64_t D) {
    const __m256 w = _mm256_set1_ps(e);
    for (int64_t i = 0; i < D; i += 8) {
        _mm256_storeu_ps(acc + i, _mm256_mul_ps(_mm256_loadu_ps(acc + i), w));
    }
}

// The lanes of a live mask (bit j for lane j), as all-ones words.
inline __m256 lane_mask(uint32_t bits) {
    const __m256i b = _mm256_set1_epi32((int) bits);
    const __m256i sel = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(b, sel), sel));
}

// Largest of the lanes (none is NaN).
inline float lanes_max(__m256 x) {
    const __m128 h = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    const __m128 q = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(q, _mm_movehdup_ps(q)));
}

#undef FA_UNROLL

} // namespace

// Keys go in blocks: the block's mask values first, then its keys widened once for every row,
// the scores of two rows by four keys at a time, then per row the block's maximum, its
// exponentials eight at a time and their sum folded as the portable form folds it, and last the
// value rows into the accumulators of three rows at a time, in registers over the block.
void fa_rows_f16(const tezo_fa_rows & r) {
    const int64_t D = r.D;
    const int G = r.n_rows;
    // Rows D floats apart: rows a fixed maximum apart would put the same lines of every row in
    // the same few sets of the first-level cache, where keys, values and queries evict each other.
    alignas(32) float qf[TEZO_FA_ROWS * TEZO_FA_MAX_D];
    alignas(32) float kf[BLOCK * TEZO_FA_MAX_D];
    for (int g = 0; g < G; g++) {
        widen(r.q[g], qf + g * D, D);
    }
    const __m256 scale = _mm256_set1_ps(r.scale);
    const __m256 minus_inf = _mm256_set1_ps(-INFINITY);
    for (int64_t b0 = r.k0; b0 < r.k1; b0 += BLOCK) {
        const int n = (int) std::min<int64_t>(BLOCK, r.k1 - b0);
        alignas(32) float mv[TEZO_FA_ROWS][BLOCK];
        uint32_t live[TEZO_FA_ROWS];
        uint32_t any = 0;
        for (int g = 0; g < G; g++) {
            if (r.mask[g] == nullptr) {
                for (int j = 0; j < BLOCK; j++) mv[g][j] = 0.0f;
                live[g] = (1u << n) - 1;
            } else if (n == BLOCK) {
                const __m256 slope = _mm256_set1_ps(r.slope[g]);
                const __m256 m0 = _mm256_mul_ps(slope, load_f16(r.mask[g] + b0));
                const __m256 m1 = _mm256_mul_ps(slope, load_f16(r.mask[g] + b0 + 8));
                _mm256_store_ps(mv[g], m0);
                _mm256_store_ps(mv[g] + 8, m1);
                live[g] = (uint32_t) _mm256_movemask_ps(_mm256_cmp_ps(m0, minus_inf, _CMP_NEQ_UQ)) |
                          (uint32_t) _mm256_movemask_ps(_mm256_cmp_ps(m1, minus_inf, _CMP_NEQ_UQ)) << 8;
            } else {
                live[g] = 0;
                for (int j = 0; j < BLOCK; j++) {
                    mv[g][j] = j < n ? r.slope[g] * _cvtsh_ss(r.mask[g][b0 + j]) : 0.0f;
                    live[g] |= (uint32_t) (j < n && mv[g][j] != -INFINITY) << j;
                }
            }
            any |= live[g];
        }
        if (any == 0) {
            continue;
        }
        // The next block's keys and values are asked for while this block's keys are widened,
        // a cell's lines at a time: the rows of one head lie a cache cell apart, a stride the
        // processor's own prefetching follows too late. Asked for all at once before the block,
        // they filled the core's queue of outstanding misses and held up the block's own loads:
        // after 3,904 cells (12 heads over 4, 8 threads) a layer took 212-237 us that way and
        // 189-202 spread out, in alternated runs.
        const int64_t ahead = std::min<int64_t>(BLOCK, r.k1 - (b0 + BLOCK));
        // Every key of a block with a live one is widened (the scores come four keys at a time);
        // the scores of keys a row does not see are left unused.
        for (int j = 0; j < n; j++) {
            if (j < ahead) {
                const char * kn = r.k + (b0 + BLOCK + j) * r.k_stride;
                const char * vn = r.v + (b0 + BLOCK + j) * r.v_stride;
                for (int64_t off = 0; off < D * (int64_t) sizeof(tezo_fp16_t); off += 64) {
                    _mm_prefetch(kn + off, _MM_HINT_T0);
                    _mm_prefetch(vn + off, _MM_HINT_T0);
                }
            }
            widen((const tezo_fp16_t *) (r.k + (b0 + j) * r.k_stride), kf + j * D, D);
        }
        for (int j = n; j < BLOCK; j++) {
            memset(kf + j * D, 0, sizeof(float) * (size_t) D);
        }
        alignas(32) float sc[TEZO_FA_ROWS][BLOCK];
        int g0 = 0;
        for (; g0 + 2 <= G; g0 += 2) {
            for (int j0 = 0; j0 < n; j0 += 4) {
                scores<2, 4>(qf, kf, D, g0, j0, sc);
            }
        }
        if (g0 < G) {
            for (int j0 = 0; j0 < n; j0 += 8) {
                scores<1, 8>(qf, kf, D, g0, j0, sc);
            }
        }
        for (int g = 0; n < BLOCK && g < G; g++) {
            for (int j = n; j < BLOCK; j++) sc[g][j] = 0.0f;  // dead, read below
        }
        // Each row's weights first, then the value rows into the accumulators of three rows at
        // a time; a row's operations keep their order (its rescale before its additions).
        alignas(32) float p[TEZO_FA_ROWS][BLOCK];
        for (int g = 0; g < G; g++) {
            if (live[g] == 0) {
                continue;
            }
            const __m256 live0 = lane_mask(live[g] & 0xFF), live1 = lane_mask(live[g] >> 8);
            const __m256 s0 = _mm256_fmadd_ps(_mm256_load_ps(sc[g]), scale, _mm256_load_ps(mv[g]));
            const __m256 s1 = _mm256_fmadd_ps(_mm256_load_ps(sc[g] + 8), scale, _mm256_load_ps(mv[g] + 8));
            // a NaN score never becomes the maximum, as in the portable form's comparisons
            const __m256 top = _mm256_max_ps(_mm256_blendv_ps(minus_inf, s1, live1),
                                             _mm256_max_ps(_mm256_blendv_ps(minus_inf, s0, live0), minus_inf));
            const float m = lanes_max(top);
            if (m == -INFINITY) {
                live[g] = 0;  // nothing of the block for this row
                continue;
            }
            if (r.M[g] == -INFINITY) {
                r.M[g] = m;
            } else if (m > r.M[g]) {
                const float e = scalar::exp_lane(r.M[g] - m);
                r.S[g] = r.S[g] * e;
                scale_row(r.acc[g], e, D);
                r.M[g] = m;
            }
            const __m256 M = _mm256_set1_ps(r.M[g]);
            // dead lanes take 0 as their argument (a finite one) and then 0 as their weight
            const __m256 p0 = _mm256_and_ps(exp8(_mm256_and_ps(_mm256_sub_ps(s0, M), live0)), live0);
            const __m256 p1 = _mm256_and_ps(exp8(_mm256_and_ps(_mm256_sub_ps(s1, M), live1)), live1);
            _mm256_store_ps(p[g], p0);
            _mm256_store_ps(p[g] + 8, p1);
            const __m256 t = _mm256_add_ps(p0, p1);
            const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
            const __m128 h = _mm_hadd_ps(u, u);
            r.S[g] = r.S[g] + (_mm_cvtss_f32(h) + _mm_cvtss_f32(_mm_movehdup_ps(h)));
        }
        const char * vb = r.v + b0 * r.v_stride;
        for (int a0 = 0; a0 < G; a0 += 3) {
            switch (std::min(3, G - a0)) {
            case 1: accumulate_rows<1>(r.acc + a0, vb, r.v_stride, D, live + a0, p + a0, n); break;
            case 2: accumulate_rows<2>(r.acc + a0, vb, r.v_stride, D, live + a0, p + a0, n); break;
            default: accumulate_rows<3>(r.acc + a0, vb, r.v_stride, D, live + a0, p + a0, n); break;
            }
        }
    }
}

} // namespace tezo::cpu::avx2
