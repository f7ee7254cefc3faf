// The 2-bit grid quantizers (iq2_xxs, iq2_xs, iq2_s): per sub-block one scale and one grid entry
// per group of 8 weights, chosen to minimise the importance-weighted squared error. Groups whose
// rounded levels are off the grid take the best of their listed neighbours.
#include "quants/iquant/iq_quant_impl.h"

namespace {

enum class iq2_kind { xxs, xs, s };

struct iq2_tables {
    const uint64_t * grid;
    const int32_t * map;
    const uint16_t * neighbours;
};

// Rounds the 8 targets of a group with inverse scale id; a level vector off the grid takes the
// best listed neighbour at scale. Returns true when the rounded vector was on the grid.
bool round_group(const iq2_tables & s, const float * t, const float * a, float id, float scale, int8_t * L) {
    for (int j = 0; j < 8; j++) L[j] = iq_level(id, t[j], 2);
    const int g = s.map[iq_index<8, 2>(L)];
    if (g >= 0) return true;
    iq2_find_best_neighbour(s.neighbours - g - 1, s.grid, t, a, scale, L);
    return false;
}

// The start scale of iq2_xxs: a weighted fit of the targets to the integer levels 0..4 (levels
// kept signed: a negated target may round below 0), refined one level at a time.
float xxs_start_scale(const float * t, const float * w, int n) {
    float m = 0.0f;
    for (int i = 0; i < n; i++) m = t[i] > m ? t[i] : m;
    if (m == 0.0f) return 0.0f;
    const auto error = [&](float iscale) {
        const float scale = 1.0f / iscale;
        float err = 0.0f;
        for (int i = 0; i < n; i++) {
            const int l = fast_round_int(iscale * t[i]);
            const float diff = t[i] - scale * (float) (l < 4 ? l : 4);
            err += w[i] * diff * diff;
        }
        return err;
    };
    float iscale = 4.0f / m;
    float err = error(iscale);
    for (int is = -4; is <= 4; is++) {
        if (is == 0) continue;
        const float iscale_t = (0.1f * (float) is + 4.0f) / m;
        const float err_t = error(iscale_t);
        if (err_t < err) {
            err = err_t;
            iscale = iscale_t;
        }
    }
    int L[32];
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        const int l = fast_round_int(iscale * t[i]);
        L[i] = l < 4 ? l : 4;
        sumlx += w[i] * t[i] * (float) L[i];
        suml2 += w[i] * (float) L[i] * (float) L[i];
    }
    for (int pass = 0; pass < 5; pass++) {
        bool changed = false;
        for (int i = 0; i < n; i++) {
            float slx = sumlx - w[i] * t[i] * (float) L[i];
            float sl2 = suml2 - w[i] * (float) L[i] * (float) L[i];
            if (!(slx > 0.0f && sl2 > 0.0f)) continue;
            int nl = fast_round_int(t[i] * sl2 / slx);
            nl = nl < 4 ? nl : 4;
            if (nl == L[i]) continue;
            slx += w[i] * t[i] * (float) nl;
            sl2 += w[i] * (float) nl * (float) nl;
            if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                L[i] = nl;
                sumlx = slx;
                suml2 = sl2;
                changed = true;
            }
        }
        if (!changed) break;
    }
    return sumlx / suml2;
}

// One sub-block of n = 8 * ng weights: scale and levels. False when no candidate is accepted.
bool search_sub_block(iq2_kind kind, const iq2_tables & tab, const float * t, const float * w, const float * a,
                      int n, float max, float * scale_out, int8_t * L) {
    const int ng = n / 8;
    int8_t Lt[32];
    bool off[4] = { false, false, false, false }, off_t[4];
    float scale = 0.0f, best = 0.0f;
    bool accepted = false;
    float start = 0.0f;
    int is_lo = -9, is_hi = 9;
    if (kind == iq2_kind::xxs) {
        start = xxs_start_scale(t, w, n);
        if (!(start > 0.0f) || !std::isfinite(start)) return false;
        is_lo = -6;
        is_hi = 6;
    } else {
        scale = max / 5.0f;
    }
    for (int is = is_lo; is <= is_hi; is++) {
        const float id = kind == iq2_kind::xxs ? (5.0f + 0.1f * (float) is) / (3.0f * start) : (5.0f + 0.1f * (float) is) / max;
        const float this_scale = 1.0f / id;
        for (int k = 0; k < ng; k++) off_t[k] = !round_group(tab, t + 8 * k, a + 8 * k, id, this_scale, Lt + 8 * k);
        float sumqx, sumq2;
        iq_fit(Lt, t, w, n, &sumqx, &sumq2);
        if (iq_better(sumqx, sumq2, best)) {
            scale = sumqx / sumq2;
            best = scale * sumqx;
            memcpy(L, Lt, (size_t) n);
            memcpy(off, off_t, sizeof(off));
            accepted = true;
        }
    }
    if (!accepted) return false;
    bool any_off = kind == iq2_kind::xxs;
    for (int k = 0; k < ng; k++) any_off |= off[k];
    if (any_off && scale > 0.0f) {
        const float id = 1.0f / scale;
        for (int k = 0; k < ng; k++) {
            if (kind == iq2_kind::xxs || off[k]) round_group(tab, t + 8 * k, a + 8 * k, id, scale, L + 8 * k);
        }
        float sumqx, sumq2;
        iq_fit(L, t, w, n, &sumqx, &sumq2);
        if (sumq2 > 0.0f) scale = sumqx / sumq2;
    }
    *scale_out = scale;
    return true;
}

struct iq2_params {
    int sub;             // weights per sub-block (one scale)
    float sigma_factor;  // sigma2 = factor * sum(x^2) / 256
    bool parity;         // an even count of negative weights per group
    float empty;         // a sub-block whose largest target is below this stores nothing
};

constexpr iq2_params params_of(iq2_kind kind) {
    switch (kind) {
        case iq2_kind::xxs: return { 32, 1.0f, true, 1e-15f };
        case iq2_kind::xs: return { 16, 1.0f, true, 1e-15f };
        default: return { 16, 2.0f, false, 1e-8f };
    }
}

// Quantizes one super-block. qw: the 256 importance values or null (iq2_s only). Writes the
// sub-block scales; entries[g], signs[g] the grid entry and sign byte of group g (zero for
// groups of empty sub-blocks). Returns the largest scale.
float quantize_super_block(iq2_kind kind, const iq2_tables & tab, const float * x, const float * qw, float * scales,
                           uint16_t * entries, uint8_t * signs) {
    const iq2_params p = params_of(kind);
    float sumx2 = 0.0f;
    for (int i = 0; i < QK_K; i++) sumx2 += x[i] * x[i];
    const float sigma2 = p.sigma_factor * sumx2 / QK_K;
    float max_scale = 0.0f;
    memset(entries, 0, 32 * sizeof(uint16_t));
    memset(signs, 0, 32);
    for (int ib = 0; ib < QK_K / p.sub; ib++) {
        const float * xb = x + p.sub * ib;
        scales[ib] = 0.0f;
        float scale = 0.0f;
        int8_t L[32];
        uint8_t sb[4];
        float t[32];
        bool done = false;
        // With the importance values, then (when they admit no fit) with unit ones.
        for (int attempt = 0; attempt < 2 && !done; attempt++) {
            if (attempt == 1 && !qw) break;
            float w[32], a[32];
            for (int i = 0; i < p.sub; i++) {
                const float q = qw && attempt == 0 ? qw[p.sub * ib + i] : 1.0f;
                w[i] = qw ? q * sqrtf(sigma2 + xb[i] * xb[i]) : 0.25f * sigma2 + xb[i] * xb[i];
                a[i] = sqrtf(w[i]);
            }
            float max = 0.0f;
            for (int k = 0; k < p.sub / 8; k++) sb[k] = iq_signs_and_targets(xb + 8 * k, w + 8 * k, 8, p.parity, t + 8 * k);
            for (int i = 0; i < p.sub; i++) max = t[i] > max ? t[i] : max;
            if (max < p.empty) break;
            done = search_sub_block(kind, tab, t, w, a, p.sub, max, &scale, L);
        }
        if (!done) continue;
        if (scale < 0.0f) {
            scale = -scale;
            for (int k = 0; k < p.sub / 8; k++) sb[k] = (uint8_t) ~sb[k];
        }
        for (int k = 0; k < p.sub / 8; k++) {
            const int g = (p.sub / 8) * ib + k;
            entries[g] = (uint16_t) iq_entry_or_stop<8, 2>(tab.map, L + 8 * k);
            signs[g] = p.parity ? (uint8_t) (sb[k] & 127) : sb[k];
        }
        TEZO_ASSERT(scale >= 0);
        scales[ib] = scale;
        max_scale = scale > max_scale ? scale : max_scale;
    }
    return max_scale;
}

iq2_tables tables_of(int set) { return { iq2_data[set].grid, iq2_data[set].map, iq2_data[set].neighbours }; }

// Packs one super-block: the entries and signs of its groups, its sub-block scale codes under
// d = max_scale / 31 (stored as d * factor in iq2_s).
void write_xxs(block_iq2_xxs * y, float max_scale, const float * scales, const uint16_t * entries, const uint8_t * signs) {
    uint32_t q2[16] = {};
    y->d = 0;
    if (max_scale > 0.0f) {
        const float d = max_scale / 31;
        y->d = TEZO_FP32_TO_FP16(d);
        const float id = 1.0f / d;
        for (int ib = 0; ib < 8; ib++) {
            for (int k = 0; k < 4; k++) {
                q2[2 * ib] |= (uint32_t) entries[4 * ib + k] << (8 * k);
                q2[2 * ib + 1] |= (uint32_t) signs[4 * ib + k] << (7 * k);
            }
            q2[2 * ib + 1] |= (uint32_t) iq_odd_code(id, scales[ib], 15) << 28;
        }
    }
    memcpy(y->qs, q2, sizeof(q2));
}

void write_xs(block_iq2_xs * y, float max_scale, const float * scales, const uint16_t * entries, const uint8_t * signs) {
    memset(y, 0, sizeof(*y));
    if (max_scale > 0.0f) {
        const float d = max_scale / 31;
        y->d = TEZO_FP32_TO_FP16(d);
        for (int g = 0; g < 32; g++) y->qs[g] = (uint16_t) (entries[g] | (signs[g] << 9));
        iq_pack_scale_nibbles(scales, 16, 1.0f / d, y->scales);
    }
}

void write_s(block_iq2_s * y, float max_scale, const float * scales, const uint16_t * entries, const uint8_t * signs) {
    memset(y, 0, sizeof(*y));
    if (max_scale > 0.0f) {
        const float d = max_scale / 31;
        y->d = TEZO_FP32_TO_FP16(d * 0.9875f);
        for (int g = 0; g < 32; g++) {
            y->qs[g] = (uint8_t) (entries[g] & 255);
            y->qh[g / 4] |= (uint8_t) ((entries[g] >> 8) << (2 * (g % 4)));
            y->qs[32 + g] = signs[g];
        }
        iq_pack_scale_nibbles(scales, 16, 1.0f / d, y->scales);
    }
}

template <typename B>
size_t quantize_chunk_iq2(iq2_kind kind, int set, void (*write)(B *, float, const float *, const uint16_t *, const uint8_t *),
                          const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    TEZO_ASSERT(n_per_row%QK_K == 0);
    const int64_t nb = n_per_row / QK_K;
    B * y = (B *) dst;
    for (int64_t r = 0; r < nrows; r++) {
        if (kind != iq2_kind::s) {
            TEZO_ASSERT(quant_weights && "missing quantization weights");
        }
        iq2_check_tables(iq2_data[set], kind != iq2_kind::xxs);
        for (int64_t b = 0; b < nb; b++, y++) {
            float scales[16];
            uint16_t entries[32];
            uint8_t signs[32];
            const float max_scale = quantize_super_block(kind, tables_of(set), src + r * n_per_row + b * QK_K,
                                                         quant_weights ? quant_weights + b * QK_K : nullptr, scales,
                                                         entries, signs);
            write(y, max_scale, scales, entries, signs);
        }
    }
    return (size_t) nrows * (size_t) nb * sizeof(B);
}

} // namespace

size_t quantize_iq2_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    return quantize_chunk_iq2<block_iq2_xxs>(iq2_kind::xxs, 0, write_xxs, src, dst, nrows, n_per_row, quant_weights);
}

size_t quantize_iq2_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    return quantize_chunk_iq2<block_iq2_xs>(iq2_kind::xs, 1, write_xs, src, dst, nrows, n_per_row, quant_weights);
}

size_t quantize_iq2_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    return quantize_chunk_iq2<block_iq2_s>(iq2_kind::s, 3, write_s, src, dst, nrows, n_per_row, quant_weights);
}

void quantize_row_iq2_s_reference(const float * x, block_iq2_s * y, int64_t k) {
    const bool held = iq_tables_hold(TEZO_TYPE_IQ2_S);
    quantize_iq2_s(x, y, 1, k, nullptr);
    if (held) iq_tables_release();
}

void quantize_row_iq2_s(const float * x, void * y, int64_t k) { quantize_row_iq2_s_reference(x, (block_iq2_s *) y, k); }
