// The non-linear 4-bit quantizers (iq4_nl, iq4_xs): each code indexes the 16 values of
// kvalues_iq4nl; per block of 32 a scale is fitted by weighted least squares over trial scales,
// and iq4_xs then codes the block scales in 6 bits under one super-block scale.
#include "quants/quants_impl.h"
#include "quants/iquant/iq_tables.h"
#include "quants/iquant/iq_search.h"

namespace {

// The nearest of the 16 ascending values to x (the upper one on a tie).
int best_index_int8(int n, const int8_t * val, float x) {
    // Values at or beyond either end take the end code, so the search below starts with val[0] < x
    // < val[n - 1].
    if (x <= val[0]) return 0;
    if (x >= val[n - 1]) return n - 1;
    int ml = 0, mu = n - 1;
    // Bisection keeps val[ml] <= x < val[mu] and stops when the two are neighbours, so mu - 1
    // equals ml and the last line only compares the two distances.
    while (mu - ml > 1) {
        const int mav = (ml + mu) / 2;
        if (x < val[mav]) mu = mav;
        else ml = mav;
    }
    return x - val[mu - 1] < val[mu] - x ? mu - 1 : mu;
}

// Codes of 32 values for inverse scale id and their weighted fit; false when sumq2 is not
// positive.
bool fit_block(const float * x, const float * w, float id, uint8_t * L, float * sumqx_out, float * sumq2_out) {
    float sumqx = 0.0f, sumq2 = 0.0f;
    for (int j = 0; j < 32; j++) {
        L[j] = (uint8_t) best_index_int8(16, kvalues_iq4nl, id * x[j]);
        const float v = kvalues_iq4nl[L[j]];
        // For fixed codes, the scale d that minimises the sum of w * (x - d * v)^2 is sumqx /
        // sumq2, and it lowers that error by sumqx^2 / sumq2. The caller therefore needs just
        // these two sums, both to get the scale and to rank one candidate against another.
        sumqx += w[j] * v * x[j];
        sumq2 += w[j] * v * v;
    }
    *sumqx_out = sumqx;
    *sumq2_out = sumq2;
    return sumq2 > 0.0f;
}

// The scale of one block of 32 with weights w: a first fit from the largest value, then ntry
// trial scales on each side of it, keeping the best. False when no fit exists (every weight zero).
bool block_scale(const float * x, const float * w, float max, int ntry, uint8_t * L, float * scale) {
    uint8_t Lt[32];
    // With ntry > 0 the first fit maps the largest value to +127, while the trials below map it
    // near -127, so both orientations of the asymmetric value table are tried. With ntry <= 0 the
    // first fit itself maps it to -127.
    float d = (ntry > 0 ? -max : max) / -127.0f;
    float sumqx, sumq2, best = 0.0f;
    bool ok = fit_block(x, w, 1.0f / d, L, &sumqx, &sumq2);
    if (ok) {
        d = sumqx / sumq2;
        best = d * sumqx;
    }
    // With ntry = 7 the largest value is mapped to -134 up to -120 in steps of 1. With ntry = -1
    // the loop would start at 1 and end at -1, so it never runs and the first fit stands.
    for (int itry = -ntry; itry <= ntry; itry++) {
        const float id = ((float) itry - 127.0f) / max;
        fit_block(x, w, id, Lt, &sumqx, &sumq2);
        // Here best is sumqx^2 / sumq2 of the kept fit, and multiplying it by sumq2 compares the
        // two ratios without a division. Trial codes go to Lt so that a losing trial can't
        // overwrite the kept codes in L.
        if (sumq2 > 0.0f && (!ok || sumqx * sumqx > best * sumq2)) {
            d = sumqx / sumq2;
            best = d * sumqx;
            memcpy(L, Lt, 32);
            ok = true;
        }
    }
    *scale = d;
    return ok;
}

} // namespace

void quantize_row_iq4_nl_impl(int super_block_size, const float * x, tezo_fp16_t * dh, uint8_t * q4, uint16_t * scales_h,
                              uint8_t * scales_l, float * scales, float * weight, uint8_t * L,
                              const float * quant_weights, int ntry) {
    float sumx2 = 0.0f;
    for (int j = 0; j < super_block_size; j++) sumx2 += x[j] * x[j];
    // Twice the mean square of the whole super-block. Added to each squared value in the
    // importance weights, it keeps small values from losing nearly all their influence.
    const float sigma2 = 2 * sumx2 / super_block_size;
    memset(q4, 0, (size_t) super_block_size / 2);
    dh[0] = TEZO_FP32_TO_FP16(0.0f);
    float max_scale = 0.0f, amax_scale = 0.0f;
    for (int ib = 0; ib < super_block_size / 32; ib++) {
        const float * xb = x + 32 * ib;
        uint8_t * Lb = L + 32 * ib;
        float * w = weight + 32 * ib;
        float amax = 0.0f, max = 0.0f;
        for (int j = 0; j < 32; j++) {
            const float ax = fabsf(xb[j]);
            if (ax > amax) {
                amax = ax;
                // The value is kept with its sign, because block_scale divides by it and the sign
                // decides which end of the table it lands on.
                max = xb[j];
            }
        }
        scales[ib] = 0.0f;
        // This also keeps an all-zero block away from the divisions by max in block_scale. Its
        // scale stays 0.
        if (amax < 1e-15f) {
            memset(Lb, 8, 32);   // the code of the value nearest 0
            continue;
        }
        // With the importance values, then (when they admit no fit) with unit ones.
        bool ok = false;
        float d = 0.0f;
        // The retry helps when all the importance values of a block are zero, which leaves sumq2
        // at 0. Without importance values the weight is x^2 and a second pass would repeat the
        // first, so it is skipped.
        for (int attempt = 0; attempt < 2 && !ok; attempt++) {
            if (attempt == 1 && !quant_weights) break;
            for (int j = 0; j < 32; j++) {
                w[j] = quant_weights ? (attempt == 0 ? quant_weights[32 * ib + j] : 1.0f) * sqrtf(sigma2 + xb[j] * xb[j])
                                     : xb[j] * xb[j];
            }
            ok = block_scale(xb, w, max, ntry, Lb, &d);
        }
        if (!ok) {
            memset(Lb, 8, 32);
            continue;
        }
        scales[ib] = d;
        if (fabsf(d) > amax_scale) {
            amax_scale = fabsf(d);
            max_scale = d;
        }
    }
    // A single block has no scale codes and takes the else branch, which is why the iq4_nl callers
    // can pass null for scales_h and scales_l.
    if (super_block_size / 32 > 1) {
        *scales_h = 0;
        // Codes are merged in with |=, so the bytes must start at zero. Two codes share a byte,
        // hence one byte per 64 values.
        memset(scales_l, 0, (size_t) super_block_size / 64);
        // The minus sign gives the scale of largest magnitude the code -32, the longer end of
        // -32..31. If it is 0.64, d is -0.02 and -32 gives back 0.64, while a scale of -0.64 would
        // round to 32 and be clamped to 31, giving -0.62.
        const float d = -max_scale / 32;
        dh[0] = TEZO_FP32_TO_FP16(d);
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        for (int ib = 0; ib < super_block_size / 32; ib++) {
            const int l = clamp_int(fast_round_int(id * scales[ib]), -32, 31);
            const float dl = d * (float) l;
            const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
            uint8_t * Lb = L + 32 * ib;
            const float * xb = x + 32 * ib;
            // The rounded scale dl differs from the fitted one, so the codes are chosen again for
            // it and replace those left by the first loop.
            for (int j = 0; j < 32; j++) Lb[j] = (uint8_t) best_index_int8(16, kvalues_iq4nl, idl * xb[j]);
            const int code = l + 32;
            // The stored code is l + 32, in 0..63: four low bits here, two high bits in scales_h.
            // For l = -15 the code is 17, low part 1 and high part 1. Eight blocks use up the 16
            // bits of scales_h.
            scales_l[ib / 2] |= (uint8_t) ((code & 15) << (4 * (ib % 2)));
            *scales_h |= (uint16_t) ((code >> 4) << (2 * ib));
        }
    } else {
        dh[0] = TEZO_FP32_TO_FP16(scales[0]);
        // After trials, the kept codes belong to a trial scale rather than to the fitted one, so
        // they are chosen again. With ntry <= 0 the codes of the first fit are stored as they are.
        if (ntry > 0) {
            const float id = scales[0] != 0.0f ? 1.0f / scales[0] : 0.0f;
            for (int j = 0; j < 32; j++) L[j] = (uint8_t) best_index_int8(16, kvalues_iq4nl, id * x[j]);
        }
    }
    for (int i = 0; i < super_block_size / 32; i++) {
        // Byte j of a block holds value j in its low nibble and value j + 16 in its high one, the
        // layout the dot products and put32 read.
        for (int j = 0; j < 16; j++) q4[16 * i + j] = (uint8_t) (L[32 * i + j] | (L[32 * i + 16 + j] << 4));
    }
}

// The importance values cover one row and are reused for each row, while y runs on through all
// rows. The result is the number of bytes written.
size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    TEZO_ASSERT(n_per_row%QK4_NL == 0);
    const int64_t nblock = n_per_row / QK4_NL;
    block_iq4_nl * y = (block_iq4_nl *) dst;
    uint8_t L[QK4_NL];
    float weight[QK4_NL], scale;
    for (int64_t r = 0; r < nrows; r++) {
        const float * x = src + r * n_per_row;
        for (int64_t b = 0; b < nblock; b++, y++) {
            quantize_row_iq4_nl_impl(QK4_NL, x + QK4_NL * b, &y->d, y->qs, nullptr, nullptr, &scale, weight, L,
                                     quant_weights ? quant_weights + QK4_NL * b : nullptr, 7);
        }
    }
    return (size_t) nrows * (size_t) nblock * sizeof(block_iq4_nl);
}

void quantize_row_iq4_nl(const float * x, void * vy, int64_t k) {
    TEZO_ASSERT(k%QK4_NL == 0);
    block_iq4_nl * y = (block_iq4_nl *) vy;
    uint8_t L[QK4_NL];
    float weight[QK4_NL], scale;
    for (int64_t b = 0; b < k / QK4_NL; b++) {
        // Passing -1 for ntry skips the trial scales, so this path is quicker than quantize_iq4_nl
        // and can give other codes for the same input.
        quantize_row_iq4_nl_impl(QK4_NL, x + QK4_NL * b, &y[b].d, y[b].qs, nullptr, nullptr, &scale, weight, L, nullptr, -1);
    }
}

void quantize_row_iq4_nl_reference(const float * x, block_iq4_nl * y, int64_t k) { quantize_row_iq4_nl(x, y, k); }

size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    TEZO_ASSERT(n_per_row%QK_K == 0);
    const int64_t nb = n_per_row / QK_K;
    block_iq4_xs * y = (block_iq4_xs *) dst;
    uint8_t L[QK_K];
    float weight[QK_K], scales[QK_K / 32];
    for (int64_t r = 0; r < nrows; r++) {
        const float * x = src + r * n_per_row;
        for (int64_t b = 0; b < nb; b++, y++) {
            quantize_row_iq4_nl_impl(QK_K, x + QK_K * b, &y->d, y->qs, &y->scales_h, y->scales_l, scales, weight, L,
                                     quant_weights ? quant_weights + QK_K * b : nullptr, 7);
        }
    }
    return (size_t) nrows * (size_t) nb * sizeof(block_iq4_xs);
}

// Unlike its iq4_nl counterpart, this goes through the full search with ntry = 7, as a single row
// without importance values.
void quantize_row_iq4_xs_reference(const float * x, block_iq4_xs * y, int64_t k) { quantize_iq4_xs(x, y, 1, k, nullptr); }
void quantize_row_iq4_xs(const float * x, void * y, int64_t k) { quantize_row_iq4_xs_reference(x, (block_iq4_xs *) y, k); }
