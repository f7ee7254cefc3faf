// Helpers shared by the grid i-quant quantizers: signs and targets of a group, rounding to
// levels, the grid lookup with its neighbour search, and the weighted fit.
#pragma once

#include "quants/quants_impl.h"
#include "quants/iquant/iq_search.h"

#include <cstdio>

// Magnitudes as targets and the sign bits of one group of n weights (bit j set: x[j] < 0). With
// parity, an odd count of negatives flips the sign of the weight with the smallest w * x^2 (the
// first such) and negates its target, since the format stores only an even count.
static inline uint8_t iq_signs_and_targets(const float * x, const float * w, int n, bool parity, float * t) {
    uint8_t s = 0;
    for (int j = 0; j < n; j++) {
        t[j] = fabsf(x[j]);
        if (x[j] < 0.0f) s |= (uint8_t) (1u << j);
    }
    if (parity && (__builtin_popcount(s) & 1)) {
        int jmin = 0;
        float emin = w[0] * x[0] * x[0];
        for (int j = 1; j < n; j++) {
            const float e = w[j] * x[j] * x[j];
            if (e < emin) {
                emin = e;
                jmin = j;
            }
        }
        s ^= (uint8_t) (1u << jmin);
        t[jmin] = -t[jmin];
    }
    return s;
}

// The code l whose odd value 2 l + 1 is nearest id * t: round((id * t - 1) / 2) clamped to
// 0..nmax. The levels of a group and the scale codes of a super-block both take it.
static inline int iq_odd_code(float id, float t, int nmax) {
    return clamp_int(fast_round_int(0.5f * (id * t - 1.0f)), 0, nmax);
}
static inline int8_t iq_level(float id, float t, int nmax) { return (int8_t) iq_odd_code(id, t, nmax); }

// The 4-bit scale codes of n sub-blocks, two per byte (low nibble first), into zeroed bytes.
static inline void iq_pack_scale_nibbles(const float * scales, int n, float id, uint8_t * out) {
    for (int ib = 0; ib < n; ib++) {
        const int l = iq_odd_code(id, scales[ib], 15);
        out[ib / 2] |= (uint8_t) (ib % 2 == 0 ? l : l << 4);
    }
}

// The per-row checks of the grid quantizers that a set must be built: grid, map, neighbours
// (the map first in iq2_xs and iq2_s).
static inline void iq2_check_tables(const iq2_set & s, bool map_first) {
    const uint64_t * kgrid_q2xs = s.grid;
    const int32_t * kmap_q2xs = s.map;
    const uint16_t * kneighbors_q2xs = s.neighbours;
    if (map_first) {
        TEZO_ASSERT(kmap_q2xs && "forgot to call tezo_quantize_init()?");
    }
    TEZO_ASSERT(kgrid_q2xs && "forgot to call tezo_quantize_init()?");
    if (!map_first) {
        TEZO_ASSERT(kmap_q2xs && "forgot to call tezo_quantize_init()?");
    }
    TEZO_ASSERT(kneighbors_q2xs && "forgot to call tezo_quantize_init()?");
}
static inline void iq3_check_tables(const iq3_set & s) {
    const uint32_t * kgrid_q3xs = s.grid;
    const int32_t * kmap_q3xs = s.map;
    const uint16_t * kneighbors_q3xs = s.neighbours;
    TEZO_ASSERT(kgrid_q3xs && "forgot to call tezo_quantize_init()?");
    TEZO_ASSERT(kmap_q3xs && "forgot to call tezo_quantize_init()?");
    TEZO_ASSERT(kneighbors_q3xs && "forgot to call tezo_quantize_init()?");
}

// The weighted fit of levels L (standing for 2 L + 1) to targets t.
static inline void iq_fit(const int8_t * L, const float * t, const float * w, int n, float * sumqx, float * sumq2) {
    float sx = 0.0f, s2 = 0.0f;
    for (int i = 0; i < n; i++) {
        const float q = (float) (2 * L[i] + 1);
        sx += w[i] * t[i] * q;
        s2 += w[i] * q * q;
    }
    *sumqx = sx;
    *sumq2 = s2;
}

// A candidate fit is better when sumqx^2 / sumq2 exceeds the best so far.
static inline bool iq_better(float sumqx, float sumq2, float best) {
    return sumq2 > 0.0f && sumqx * sumqx > best * sumq2;
}

// The grid index of a group's levels, B bits per level.
template <int N, int B>
static inline int iq_index(const int8_t * L) {
    int u = 0;
    for (int j = 0; j < N; j++) u |= L[j] << (B * j);
    return u;
}

// A last check that final levels are a grid point: reports the point and stops otherwise.
template <int N, int B>
static inline int iq_entry_or_stop(const int32_t * map, const int8_t * L) {
    const int u = iq_index<N, B>(L);
    const int g = map[u];
    if (g < 0) {
        printf("Oops: found point %u not on grid:", (unsigned) u);
        for (int j = 0; j < N; j++) printf(" %d", L[j]);
        printf("\n");
        TEZO_ASSERT(false);
    }
    return g;
}
