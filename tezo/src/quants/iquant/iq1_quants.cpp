// The 1-bit grid quantizers (iq1_s, iq1_m): three levels per weight (-1, 0, +1 moved by a delta
// of +-1/8) chosen exactly per sub-block by sorting its values and trying every pair of
// boundaries, then matched to the 1-bit grid.
#include "quants/iquant/iq_quant_impl.h"

namespace {

// X_M is X_P mirrored: X_M[l] = -X_P[2 - l]. With a delta of 1/8, X_P is -0.875, 0.125, 1.125 and
// X_M is -1.125, -0.125, 0.875. Both block quantizers depend on this mirror when they turn a
// negative scale into a positive one.
constexpr float X_P[3] = { -1.0f + IQ1S_DELTA, IQ1S_DELTA, 1.0f + IQ1S_DELTA };   // shift +1
constexpr float X_M[3] = { -1.0f - IQ1S_DELTA, -IQ1S_DELTA, 1.0f - IQ1S_DELTA };  // shift -1

// A value with its index inside the sub-block, so that weights and levels can still be found by
// original position after sorting.
struct pair {
    float value;
    int32_t position;
};
static_assert(sizeof(pair) == 8, "the sort records are (f32 value, int32 position)");

// Ascending by value; equal values keep their order, so every build sorts alike.
void sort_pairs(const float * x, int n, pair * p) {
    for (int i = 0; i < n; i++) p[i] = { x[i], i };
    for (int i = 1; i < n; i++) {
        const pair v = p[i];
        int j = i - 1;
        // Moves only strictly greater records, which is what keeps equal values in their original
        // order.
        while (j >= 0 && iq1_sort_helper(&p[j], &v) > 0) {
            p[j + 1] = p[j];
            j--;
        }
        p[j + 1] = v;
    }
}

float max_abs(const float * x, int n) {
    float m = 0.0f;
    for (int i = 0; i < n; i++) m = fabsf(x[i]) > m ? fabsf(x[i]) : m;
    return m;
}

// Levels of the sorted positions: below i1 level 0, from i1 to i2 - 1 level 1, then level 2.
void levels_of_split(const pair * p, int n, int i1, int i2, int8_t * L) {
    // With n = 16, i1 = 3 and i2 = 10, the three smallest values get level 0, the next seven level
    // 1 and the last six level 2. L is written in original order, not sorted order.
    for (int j = 0; j < n; j++) L[p[j].position] = (int8_t) (j < i1 ? 0 : (j < i2 ? 1 : 2));
}

// map gives a grid entry index when it is not negative. A negative value e instead points to a
// neighbour list at offset -e - 1, so -1 means offset 0 and -5 means offset 4.
struct iq1_tables {
    const uint64_t * grid;
    const int32_t * map;
    const uint16_t * neighbours;
};

// Grid entries of the groups of 8 (levels L, group g with table tab[g]); off-grid groups take
// their best neighbour, after which the scale is refitted when both sums are positive.
void match_groups(const iq1_tables & t, const float * x, const float * w, int ngroups, const float * const * tab,
                  int8_t * L, float * scale, uint16_t * entries) {
    bool searched = false;
    for (int g = 0; g < ngroups; g++) {
        int e = t.map[iq_index<8, 2>(L + 8 * g)];
        if (e < 0) {
            e = iq1_find_best_neighbour2(t.neighbours - e - 1, t.grid, x + 8 * g, w + 8 * g, *scale, tab[g], L + 8 * g,
                                         NGRID_IQ1S);
            searched = true;
        }
        entries[g] = (uint16_t) e;
    }
    // With every group on the grid the levels are those of the split, and the split's scale is
    // already the weighted least-squares fit for them.
    if (!searched) return;
    float sumqx = 0.0f, sumq2 = 0.0f;
    for (int i = 0; i < 8 * ngroups; i++) {
        // The table is looked up per group, because in iq1_m the two groups of a sub-block may use
        // different shifts.
        const float v = tab[i / 8][L[i]];
        sumqx += w[i] * v * x[i];
        sumq2 += w[i] * v * v;
    }
    // Requiring a positive sumqx keeps the scale positive, which the callers assert afterwards.
    // Otherwise the earlier scale stands.
    if (sumqx > 0.0f && sumq2 > 0.0f) *scale = sumqx / sumq2;
}

// iq1_s: the best split of 32 sorted values over both shifts, from prefix sums.
bool split_32(const pair * p, const float * x, const float * w, int * besti1, int * besti2, int * best_shift,
              float * scale) {
    // sx[j] and sw[j] sum the first j sorted values, so the sums of any level are one subtraction.
    // That makes trying all 561 pairs (i1, i2) under both shifts cheap.
    float sx[33], sw[33];
    sx[0] = sw[0] = 0.0f;
    for (int j = 0; j < 32; j++) {
        const int i = p[j].position;
        sx[j + 1] = sx[j] + w[i] * x[i];
        sw[j + 1] = sw[j] + w[i];
    }
    // best holds sumqx * sumqx / sumq2, the amount by which the fitted scale lowers the weighted
    // squared error. It is the same for a negative sumqx, so the scale returned may be negative.
    float best = 0.0f;
    *besti1 = *besti2 = -1;
    *best_shift = 0;
    for (int i1 = 0; i1 <= 32; i1++) {
        // i2 starts at i1, so level 1 may be empty, and the ends 0 and 32 let the outer levels be
        // empty too.
        for (int i2 = i1; i2 <= 32; i2++) {
            for (int shift = 1; shift >= -1; shift -= 2) {
                const float * T = shift > 0 ? X_P : X_M;
                const float sumqx = sx[i1] * T[0] + (sx[i2] - sx[i1]) * T[1] + (sx[32] - sx[i2]) * T[2];
                const float sumq2 = sw[i1] * T[0] * T[0] + (sw[i2] - sw[i1]) * T[1] * T[1] + (sw[32] - sw[i2]) * T[2] * T[2];
                if (iq_better(sumqx, sumq2, best)) {
                    *scale = sumqx / sumq2;
                    best = *scale * sumqx;
                    *besti1 = i1;
                    *besti2 = i2;
                    *best_shift = shift;
                }
            }
        }
    }
    // False means no candidate was accepted, and *scale is then still what the caller passed in.
    return *besti1 >= 0 && *besti2 >= 0 && *best_shift != 0;
}

// iq1_m: the best split of 16 sorted values over the four shift pairs (first group, second).
// The sums of each split are formed directly, value by value.
bool split_16(const pair * p, const float * x, const float * w, int * besti1, int * besti2, int * best_k,
              float * scale) {
    // In sorted order: the value, its weight, and the value each level stands for under each
    // shift pair (the first sign for the first group, the second for the second).
    float xs[16], ws[16], v[16][3][4];
    for (int j = 0; j < 16; j++) {
        const int i = p[j].position;
        xs[j] = x[i];
        ws[j] = w[i];
        for (int k = 0; k < 4; k++) {
            // The group follows from the original position i, not the sorted position j. k = 0 is
            // (+, +), 1 is (+, -), 2 is (-, +) and 3 is (-, -); the lambda tables and delta_mask
            // in quantize_block_iq1_m use the same numbering and must change together with it.
            const bool plus = i < 8 ? k < 2 : k % 2 == 0;
            for (int l = 0; l < 3; l++) v[j][l][k] = (plus ? X_P : X_M)[l];
        }
    }
    float best = 0.0f;
    *besti1 = *besti2 = *best_k = -1;
    for (int i1 = 0; i1 <= 16; i1++) {
        for (int i2 = i1; i2 <= 16; i2++) {
            float sumqx[4] = { 0, 0, 0, 0 }, sumq2[4] = { 0, 0, 0, 0 };
            for (int j = 0; j < 16; j++) {
                // Picks the level by sorted position, as levels_of_split does later, so the sums
                // match the levels finally written.
                const float * vl = v[j][j < i1 ? 0 : (j < i2 ? 1 : 2)];
                for (int k = 0; k < 4; k++) {
                    sumqx[k] += ws[j] * vl[k] * xs[j];
                    sumq2[k] += ws[j] * vl[k] * vl[k];
                }
            }
            for (int k = 0; k < 4; k++) {
                if (iq_better(sumqx[k], sumq2[k], best)) {
                    *scale = sumqx[k] / sumq2[k];
                    best = *scale * sumqx[k];
                    *besti1 = i1;
                    *besti2 = i2;
                    *best_k = k;
                }
            }
        }
    }
    return *besti1 >= 0 && *besti2 >= 0 && *best_k >= 0;
}

// Twice the mean square of the super-block. Added to x * x under the root, it keeps small values
// from losing all their weight: if every x is 1, sigma2 is 2 and each weight is q * sqrt(3).
float sigma2_of(const float * x) {
    float sumx2 = 0.0f;
    for (int i = 0; i < QK_K; i++) sumx2 += x[i] * x[i];
    return 2 * sumx2 / QK_K;
}

// Needs qw to be non-null. Scales and shifts are collected first and coded in a second pass,
// because the step d they share depends on the largest scale.
void quantize_block_iq1_s(const iq1_tables & tab, const float * x, const float * qw, block_iq1_s * y) {
    memset(y, 0, sizeof(*y));
    const float sigma2 = sigma2_of(x);
    float scales[8];
    int shifts[8];
    float max_scale = 0.0f;
    for (int ib = 0; ib < 8; ib++) {
        const float * xb = x + 32 * ib;
        scales[ib] = 0.0f;
        shifts[ib] = 1;   // a skipped sub-block stores the delta +1/8 with scale code 0
        if (max_abs(xb, 32) < 1e-12f) continue;
        pair p[32];
        sort_pairs(xb, 32, p);
        float w[32], scale = 0.0f;
        int i1 = -1, i2 = -1, shift = 0;
        bool found = false;
        // The second attempt replaces the importance values by 1 when the first finds no fit, for
        // instance when all 32 of them are 0 and every sum vanishes.
        for (int attempt = 0; attempt < 2 && !found; attempt++) {
            for (int i = 0; i < 32; i++) w[i] = (attempt == 0 ? qw[32 * ib + i] : 1.0f) * sqrtf(sigma2 + xb[i] * xb[i]);
            scale = max_abs(xb, 32);
            found = split_32(p, xb, w, &i1, &i2, &shift, &scale);
        }
        if (!found) continue;
        int8_t L[32];
        levels_of_split(p, 32, i1, i2, L);
        // Negating the scale, mirroring the levels and swapping the shift leave each product
        // unchanged: -2 * X_P[0] = 1.75 = 2 * X_M[2]. This must come before match_groups, which
        // looks up the grid by the final levels.
        if (scale < 0.0f) {
            for (int8_t & l : L) l = (int8_t) (2 - l);
            scale = -scale;
            shift = -shift;
        }
        const float * t = shift > 0 ? X_P : X_M;
        const float * tabs[4] = { t, t, t, t };
        uint16_t entries[4];
        match_groups(tab, xb, w, 4, tabs, L, &scale, entries);
        uint16_t h = 0;
        for (int k = 0; k < 4; k++) {
            y->qs[4 * ib + k] = (uint8_t) (entries[k] & 255);
            // The bits above the low byte go into 3-bit fields. Entry 1500 is 5 * 256 + 220, so
            // for k = 2 it stores 220 in qs and 5 << 6 in h. Four fields fill bits 0 to 11 and
            // leave 12 to 15 for the scale code and shift.
            h |= (uint16_t) ((entries[k] >> 8) << (3 * k));
        }
        y->qh[ib] = h;
        TEZO_ASSERT(scale >= 0);
        scales[ib] = scale;
        shifts[ib] = shift;
        max_scale = scale > max_scale ? scale : max_scale;
    }
    // Every sub-block was skipped; returning here also avoids dividing by a zero d.
    if (max_scale == 0.0f) {
        memset(y, 0, sizeof(*y));
        return;
    }
    // The largest code, 7, stands for 2 * 7 + 1 = 15 steps, so the largest scale lands on it. The
    // codes use this d; only the stored one is multiplied by 1.125.
    const float d = max_scale / 15;
    y->d = TEZO_FP32_TO_FP16(d * 1.125f);
    const float id = 1.0f / d;
    for (int ib = 0; ib < 8; ib++) {
        int l = iq_odd_code(id, scales[ib], 7);
        // Bit 3 marks the negative shift. Code 5 with shift -1 becomes 13 and ends up as 0xD000 in
        // qh.
        if (shifts[ib] < 0) l |= 8;
        y->qh[ib] |= (uint16_t) (l << 12);
    }
}

// Unlike iq1_s, this accepts a null qw, lets each group of 8 have its own shift, and refits d over
// the whole super-block once all codes are fixed.
void quantize_block_iq1_m(const iq1_tables & tab, const float * x, const float * qw, block_iq1_m * y) {
    memset(y, 0, sizeof(*y));
    const float sigma2 = sigma2_of(x);
    float scales[16];
    int ks[16];
    float max_scale = 0.0f;
    // Without importance values the weight is x * x and unit has no effect.
    const auto weights = [&](int ib, bool unit, float * w) {
        const float * xb = x + 16 * ib;
        for (int i = 0; i < 16; i++) {
            w[i] = qw ? (unit ? 1.0f : qw[16 * ib + i]) * sqrtf(sigma2 + xb[i] * xb[i]) : xb[i] * xb[i];
        }
    };
    const auto tables = [](int k, const float ** t) {
        t[0] = k < 2 ? X_P : X_M;
        t[1] = k % 2 == 0 ? X_P : X_M;
    };
    for (int ib = 0; ib < 16; ib++) {
        const float * xb = x + 16 * ib;
        scales[ib] = 0.0f;
        ks[ib] = 0;   // a skipped sub-block stores the deltas +1/8 with scale code 0
        if (max_abs(xb, 16) < 1e-7f) continue;
        pair p[16];
        sort_pairs(xb, 16, p);
        float w[16], scale = 0.0f;
        int i1 = -1, i2 = -1, k = -1;
        bool found = false;
        for (int attempt = 0; attempt < 2 && !found; attempt++) {
            // Without qw the second attempt would repeat the same weights, so it is left out.
            if (attempt == 1 && !qw) break;
            weights(ib, attempt == 1, w);
            found = split_16(p, xb, w, &i1, &i2, &k, &scale);
        }
        if (!found) continue;
        int8_t L[16];
        levels_of_split(p, 16, i1, i2, L);
        if (scale < 0.0f) {
            for (int8_t & l : L) l = (int8_t) (2 - l);
            scale = -scale;
            // 3 - k flips both signs at once: 0 and 3 swap, as do 1 and 2.
            k = 3 - k;
        }
        const float * tabs[2];
        tables(k, tabs);
        uint16_t entries[2];
        match_groups(tab, xb, w, 2, tabs, L, &scale, entries);
        y->qs[2 * ib] = (uint8_t) (entries[0] & 255);
        y->qs[2 * ib + 1] = (uint8_t) (entries[1] & 255);
        // The high bits take bits 0 to 2 and 4 to 6, leaving bits 3 and 7 for the shift flags of
        // the first and second group.
        y->qh[ib] = (uint8_t) ((entries[0] >> 8) | ((entries[1] >> 8) << 4));
        TEZO_ASSERT(scale >= 0);
        scales[ib] = scale;
        ks[ib] = k;
        max_scale = scale > max_scale ? scale : max_scale;
    }
    if (max_scale == 0.0f) {
        memset(y, 0, sizeof(*y));
        return;
    }
    static const uint8_t delta_mask[4] = { 0x00, 0x80, 0x08, 0x88 };
    uint16_t sc[4] = { 0, 0, 0, 0 };
    float d = max_scale / 15;
    const float id = 1.0f / d;
    float sumqx = 0.0f, sumq2 = 0.0f;
    for (int ib = 0; ib < 16; ib++) {
        const int l = iq_odd_code(id, scales[ib], 7);
        // Each of the four words takes four 3-bit codes in bits 0 to 11; its top nibble is kept
        // for a quarter of the stored d.
        sc[ib / 4] |= (uint16_t) (l << (3 * (ib % 4)));
        y->qh[ib] |= delta_mask[ks[ib]];
        float w[16];
        // Uses the importance values again, even for a sub-block whose split was found with unit
        // weights.
        weights(ib, false, w);
        const float * tabs[2];
        tables(ks[ib], tabs);
        const float * xb = x + 16 * ib;
        for (int g = 0; g < 2; g++) {
            // Rebuilds the entry from the packed block. The mask 7 is needed because the shift
            // flag has already been set beside the high bits.
            const int e = y->qs[2 * ib + g] | (((y->qh[ib] >> (4 * g)) & 7) << 8);
            const int8_t * gb = (const int8_t *) (tab.grid + e);
            for (int j = 0; j < 8; j++) {
                // Grid bytes 1, 3 and 5 become levels 0, 1 and 2. v leaves out d, so that sumqx /
                // sumq2 below yields the best d directly.
                const float v = tabs[g][(gb[j] - 1) / 2] * (float) (2 * l + 1);
                const int i = 8 * g + j;
                sumqx += w[i] * v * xb[i];
                sumq2 += w[i] * v * v;
            }
        }
    }
    if (sumq2 > 0.0f) d = sumqx / sumq2;
    iq1m_scale_t s;
    s.f16 = TEZO_FP32_TO_FP16(d * 1.1125f);
    // Nibble n of the half float goes to the top of sc[n]. For 1.0, which is 0x3C00, sc[2] gets
    // 0xC000 and sc[3] gets 0x3000.
    sc[0] |= (uint16_t) ((s.u16 & 0x000f) << 12);
    sc[1] |= (uint16_t) ((s.u16 & 0x00f0) << 8);
    sc[2] |= (uint16_t) ((s.u16 & 0x0f00) << 4);
    sc[3] |= (uint16_t) (s.u16 & 0xf000);
    memcpy(y->scales, sc, 8);
}

// The rows of one chunk, each checked (importance weights where required, then the tables).
template <typename B>
size_t quantize_chunk_iq1(bool weights_required, void (*block)(const iq1_tables &, const float *, const float *, B *),
                          const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    TEZO_ASSERT(n_per_row%QK_K == 0);
    const int64_t nb = n_per_row / QK_K;
    B * y = (B *) dst;
    for (int64_t r = 0; r < nrows; r++) {
        if (weights_required) {
            TEZO_ASSERT(quant_weights && "missing quantization weights");
        }
        iq2_check_tables(iq2_data[2], false);
        const iq1_tables tab{ iq2_data[2].grid, iq2_data[2].map, iq2_data[2].neighbours };
        for (int64_t b = 0; b < nb; b++, y++) {
            // The importance values are indexed by block only, so one row of n_per_row values
            // serves every row, while y runs on across rows without gaps.
            block(tab, src + r * n_per_row + b * QK_K, quant_weights ? quant_weights + b * QK_K : nullptr, y);
        }
    }
    return (size_t) nrows * (size_t) nb * sizeof(B);
}

} // namespace

size_t quantize_iq1_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    return quantize_chunk_iq1<block_iq1_s>(true, quantize_block_iq1_s, src, dst, nrows, n_per_row, quant_weights);
}

size_t quantize_iq1_m(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    return quantize_chunk_iq1<block_iq1_m>(false, quantize_block_iq1_m, src, dst, nrows, n_per_row, quant_weights);
}
