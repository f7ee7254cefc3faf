// The 3-bit grid quantizers (iq3_xxs, iq3_s): per sub-block of 32 one scale and one grid entry
// per group of 4 weights, searched over trial scales with the neighbour lists of the 4-weight
// grids.
#include "quants/iquant/iq_quant_impl.h"

namespace {

// As in the other grid quantizers, a negative map value g leads to a neighbour list at offset -g -
// 1; here a grid entry covers 4 weights.
struct iq3_tables {
    const uint32_t * grid;
    const int32_t * map;
    const uint16_t * neighbours;
};

// Rounds 4 targets to levels with the inverse scale id. Returns true when they form a grid entry;
// otherwise the best listed neighbour at scale is taken and the result is false.
bool round_group(const iq3_tables & s, const float * t, const float * a, float id, float scale, int8_t * L) {
    for (int j = 0; j < 4; j++) L[j] = iq_level(id, t[j], 7);
    const int g = s.map[iq_index<4, 3>(L)];
    if (g >= 0) return true;
    iq3_find_best_neighbour(s.neighbours - g - 1, s.grid, t, a, scale, L);
    return false;
}

struct iq3_params {
    bool parity;       // iq3_xxs: even counts of negatives, 7 sign bits kept
    int is_range;      // trial inverse scales (15 + 0.2 is) / max, is = -range..range
    bool project_all;  // iq3_s re-rounds every group after the search, iq3_xxs those off the grid
};

// The search of one sub-block of 32 (8 groups of 4). False when no candidate is accepted.
bool search_sub_block(const iq3_params & p, const iq3_tables & tab, const float * t, const float * w, const float * a,
                      float max, float * scale_out, int8_t * L) {
    int8_t Lt[32];
    // iq3_s starts with every group off the grid, so that a sub-block without an accepted
    // candidate is still projected at the start scale; iq3_xxs starts each sub-block on it.
    bool off[8], off_t[8];
    for (bool & o : off) o = p.project_all;
    for (int i = 0; i < 32; i++) L[i] = 0;
    // The top level 7 stands for 2 * 7 + 1 = 15, so this scale puts the largest target on it.
    float scale = max / 15.0f, best = 0.0f;
    bool accepted = false;
    for (int is = -p.is_range; is <= p.is_range; is++) {
        // max must not be 0, which the caller ensures. With max = 3, the iq3_xxs trials run from
        // 12 / 3 = 4 to 18 / 3 = 6.
        const float id = (15.0f + 0.2f * (float) is) / max;
        const float this_scale = 1.0f / id;
        for (int k = 0; k < 8; k++) off_t[k] = !round_group(tab, t + 4 * k, a + 4 * k, id, this_scale, Lt + 4 * k);
        float sumqx, sumq2;
        // The fit comes after the neighbour search, so a candidate is judged by the levels it
        // would really store.
        iq_fit(Lt, t, w, 32, &sumqx, &sumq2);
        if (iq_better(sumqx, sumq2, best)) {
            scale = sumqx / sumq2;
            best = scale * sumqx;
            memcpy(L, Lt, 32);
            // The flags describe the levels just copied into L, so both have to be kept from the
            // same trial.
            memcpy(off, off_t, sizeof(off));
            accepted = true;
        }
    }
    // For iq3_xxs this sends the caller on to unit weights; iq3_s goes on with its start scale.
    if (!accepted && !p.project_all) return false;
    bool any_off = false;
    for (bool o : off) any_off |= o;
    // A negative scale skips the projection and is returned as it is; the caller makes it positive
    // through the signs.
    if (any_off && scale > 0.0f) {
        const float id = 1.0f / scale;
        for (int k = 0; k < 8; k++) {
            // The neighbours were chosen at the trial scale, so they are chosen again at the
            // fitted one. In iq3_xxs, groups already on the grid keep their levels.
            if (p.project_all || off[k]) round_group(tab, t + 4 * k, a + 4 * k, id, scale, L + 4 * k);
        }
        float sumqx, sumq2;
        iq_fit(L, t, w, 32, &sumqx, &sumq2);
        if (sumq2 > 0.0f) scale = sumqx / sumq2;
    }
    *scale_out = scale;
    return true;
}

// One super-block; entries[g] the grid entry of group g of 4, signs[m] the sign byte of weights
// 8 m .. 8 m + 7 (7 bits under parity), scales per sub-block. Returns the largest scale.
float quantize_super_block(const iq3_params & p, float empty, const iq3_tables & tab, const float * x, const float * qw,
                           float * scales, uint16_t * entries, uint8_t * signs) {
    float sumx2 = 0.0f;
    for (int i = 0; i < QK_K; i++) sumx2 += x[i] * x[i];
    const float sigma2 = 2 * sumx2 / QK_K;
    // Cleared up front because skipped sub-blocks write neither entries nor signs.
    memset(entries, 0, 64 * sizeof(uint16_t));
    memset(signs, 0, 32);
    float max_scale = 0.0f;
    for (int ib = 0; ib < 8; ib++) {
        const float * xb = x + 32 * ib;
        scales[ib] = 0.0f;
        float t[32], scale = 0.0f;
        int8_t L[32];
        uint8_t sb[4];
        bool done = false;
        for (int attempt = 0; attempt < 2 && !done; attempt++) {
            // Without importance values both attempts would use the same x * x weights.
            if (attempt == 1 && !qw) break;
            float w[32], a[32];
            for (int i = 0; i < 32; i++) {
                w[i] = qw ? (attempt == 0 ? qw[32 * ib + i] : 1.0f) * sqrtf(sigma2 + xb[i] * xb[i]) : xb[i] * xb[i];
                a[i] = sqrtf(w[i]);
            }
            // Repeated in each attempt, since the signs and targets are worked out with the
            // weights w, which have changed.
            for (int k = 0; k < 4; k++) sb[k] = iq_signs_and_targets(xb + 8 * k, w + 8 * k, 8, p.parity, t + 8 * k);
            float max = 0.0f;
            for (int i = 0; i < 32; i++) max = t[i] > max ? t[i] : max;
            // Stops before the search divides by max. iq3_s skips only sub-blocks whose targets
            // are all 0; iq3_xxs also skips those below empty.
            if (p.project_all ? max == 0.0f : max < empty) break;
            done = search_sub_block(p, tab, t, w, a, max, &scale, L);
        }
        if (!done) continue;
        if (scale < 0.0f) {
            scale = -scale;
            // Flipping all 8 signs of a group keeps an even count of negatives even: 00000011 has
            // two and becomes 11111100 with six.
            for (uint8_t & s : sb) s = (uint8_t) ~s;
        }
        for (int k = 0; k < 8; k++) entries[8 * ib + k] = (uint16_t) iq_entry_or_stop<4, 3>(tab.map, L + 4 * k);
        // Under parity the top bit need not be stored, because it follows from the other seven: it
        // is whatever makes the count of negatives even.
        for (int k = 0; k < 4; k++) signs[4 * ib + k] = p.parity ? (uint8_t) (sb[k] & 127) : sb[k];
        TEZO_ASSERT(scale >= 0);
        scales[ib] = scale;
        max_scale = scale > max_scale ? scale : max_scale;
    }
    return max_scale;
}

// Trials cover (12 to 18) / max here, and (13.2 to 16.8) / max for S.
constexpr iq3_params XXS = { true, 15, false };
constexpr iq3_params S = { false, 9, true };

} // namespace

// Quantizes n values, a multiple of QK_K, in consecutive blocks. quant_weights may be null;
// otherwise it must hold n values.
void quantize_row_iq3_xxs_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    iq3_check_tables(iq3_data[0]);
    TEZO_ASSERT(n%QK_K == 0);
    const iq3_tables tab{ iq3_data[0].grid, iq3_data[0].map, iq3_data[0].neighbours };
    block_iq3_xxs * y = (block_iq3_xxs *) vy;
    for (int64_t b = 0; b < n / QK_K; b++, y++) {
        float scales[8];
        uint16_t entries[64];
        uint8_t signs[32];
        const float max_scale = quantize_super_block(XXS, 1e-8f, tab, x + b * QK_K,
                                                     quant_weights ? quant_weights + b * QK_K : nullptr, scales, entries, signs);
        // 96 bytes: 64 one-byte grid entries, then eight 32-bit words with the signs and scale
        // code of one sub-block each. All stay zero when max_scale is 0.
        uint8_t q3[3 * QK_K / 8] = {};
        y->d = 0;
        if (max_scale > 0.0f) {
            // The largest code 15 stands for 2 * 15 + 1 = 31 steps. The codes are worked out with
            // this d, not with the enlarged one that is stored.
            const float d = max_scale / 31;
            y->d = TEZO_FP32_TO_FP16(d * 1.0125f);
            const float id = 1.0f / d;
            for (int g = 0; g < 64; g++) q3[g] = (uint8_t) entries[g];
            for (int ib = 0; ib < 8; ib++) {
                uint32_t word = (uint32_t) iq_odd_code(id, scales[ib], 15) << 28;
                // Four 7-bit sign fields fill bits 0 to 27, right below the scale code in bits 28
                // to 31.
                for (int k = 0; k < 4; k++) word |= (uint32_t) signs[4 * ib + k] << (7 * k);
                memcpy(q3 + 64 + 4 * ib, &word, 4);
            }
        }
        memcpy(y->qs, q3, sizeof(q3));
    }
}

size_t quantize_iq3_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    TEZO_ASSERT(n_per_row%QK_K == 0);
    const size_t row = (size_t) (n_per_row / QK_K) * sizeof(block_iq3_xxs);
    for (int64_t r = 0; r < nrows; r++) {
        // Every row gets the same quant_weights pointer, so one row of importance values serves
        // them all.
        quantize_row_iq3_xxs_impl(src + r * n_per_row, (char *) dst + r * row, n_per_row, quant_weights);
    }
    return (size_t) nrows * row;
}

// Differs from iq3_xxs in storing 9-bit entries, all 8 sign bits per group of 8 weights, and the
// scale codes in separate nibbles.
size_t quantize_iq3_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    TEZO_ASSERT(n_per_row%QK_K == 0);
    const int64_t nb = n_per_row / QK_K;
    block_iq3_s * y = (block_iq3_s *) dst;
    for (int64_t r = 0; r < nrows; r++) {
        iq3_check_tables(iq3_data[1]);
        const int64_t n = n_per_row;
        TEZO_ASSERT(n%QK_K == 0);
        const iq3_tables tab{ iq3_data[1].grid, iq3_data[1].map, iq3_data[1].neighbours };
        for (int64_t b = 0; b < nb; b++, y++) {
            float scales[8];
            uint16_t entries[64];
            uint8_t signs[32];
            const float max_scale = quantize_super_block(S, 0.0f, tab, src + r * n_per_row + b * QK_K,
                                                         quant_weights ? quant_weights + b * QK_K : nullptr, scales,
                                                         entries, signs);
            memset(y, 0, sizeof(*y));
            if (max_scale > 0.0f) {
                const float d = max_scale / 31;
                y->d = TEZO_FP32_TO_FP16(d * 1.033f);
                for (int g = 0; g < 64; g++) {
                    y->qs[g] = (uint8_t) (entries[g] & 255);
                    // Collects the ninth bit of each entry. For g = 19 and entry 300, qs[19] is 44
                    // and bit 3 of qh[2] is set.
                    y->qh[g / 8] |= (uint8_t) ((entries[g] >> 8) << (g % 8));
                }
                memcpy(y->signs, signs, 32);
                iq_pack_scale_nibbles(scales, 8, 1.0f / d, y->scales);
            }
        }
    }
    return (size_t) nrows * (size_t) nb * sizeof(block_iq3_s);
}

// Quantizes without importance values. The tables are held around the call because the quantizer
// checks them, and released only if the hold returned true.
void quantize_row_iq3_xxs_reference(const float * x, block_iq3_xxs * y, int64_t k) {
    const bool held = iq_tables_hold(TEZO_TYPE_IQ3_XXS);
    quantize_row_iq3_xxs_impl(x, y, k, nullptr);
    if (held) iq_tables_release();
}
void quantize_row_iq3_xxs(const float * x, void * y, int64_t k) { quantize_row_iq3_xxs_reference(x, (block_iq3_xxs *) y, k); }

void quantize_row_iq3_s_reference(const float * x, block_iq3_s * y, int64_t k) {
    const bool held = iq_tables_hold(TEZO_TYPE_IQ3_S);
    // Passes the k values as a single row, so k must be a multiple of QK_K.
    quantize_iq3_s(x, y, 1, k, nullptr);
    if (held) iq_tables_release();
}
void quantize_row_iq3_s(const float * x, void * y, int64_t k) { quantize_row_iq3_s_reference(x, (block_iq3_s *) y, k); }
