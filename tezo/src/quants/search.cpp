// Scale searches of the quantizers: each fits a group of values to integer levels under one
// scale (and, for the asymmetric ones, one non-positive offset), keeping the first of equal
// candidates. Sums run in index order so that every build gives the same codes.
#include "quants/quants_impl.h"

// Every search turns floats into small integer codes plus a scale, choosing among candidate scales
// by a weighted least-squares fit, or by measured error where an offset is also fitted. The signed
// searches and the unsigned code search track two running sums, weighted x times level and
// weighted level squared, whose quotient is the best scale for the current levels. The asymmetric
// searches share one path: range and constant sums, a first estimate, then trials that each refit
// scale and offset. No state outlives a call, and results go to the caller's arrays. Changing the
// order or grouping of the float operations can change the codes.
float make_signed_swept_quants(int n, int nmax, const float * x, int8_t * L, const float * weights) {
    const float max = signed_max(x, n);
    const float amax = fabsf(max);
    if (amax < 1e-15f) {
        for (int i = 0; i < n; i++) {
            L[i] = 0;
        }
        return 0.0f;
    }
    // The largest magnitude lands on -nmax, the side with one more level, so the scale takes the
    // opposite sign of max. With nmax 4 and max 2, iscale is -2: the value 2 gets level -4 (stored
    // 0), and -2 would get 4, clamped to 3 (stored 7).
    float iscale = -nmax / max;
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        const int l = clamp_int(fast_round_int(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (int8_t) (l + nmax);
        const float w = weights ? weights[i] : x[i] * x[i];
        sumlx = fmaf(w * x[i], (float) l, sumlx);
        suml2 = fmaf(w * (float) l, (float) l, suml2);
    }
    float scale = suml2 != 0.0f ? sumlx / suml2 : 0.0f;
    // The weighted squared error at the fitted scale is sum(w x^2) - sumlx^2 / suml2, so the
    // largest sumlx^2 / suml2 is the best fit. best holds that quotient.
    float best = sumlx * scale;
    for (int is = -9; is <= 9; is++) {
        if (is == 0) {
            continue;
        }
        // The numerator is -(nmax + 0.1 is): for nmax 4 it runs from -3.1 to -4.9. is = 0 is
        // skipped because the first pass already covered it.
        iscale = fmaf(-0.1f, (float) is, (float) -nmax) / max;
        sumlx = suml2 = 0.0f;
        for (int i = 0; i < n; i++) {
            const int l = clamp_int(fast_round_int(iscale * x[i]), -nmax, nmax - 1);
            const float w = weights ? weights[i] : x[i] * x[i];
            sumlx += (x[i] * w) * (float) l;
            suml2 += (w * (float) l) * (float) l;
        }
        // Compares sumlx^2 / suml2 with best without dividing; the strict test keeps the earlier
        // candidate on a tie. L is rewritten only for a winner, so it always matches scale.
        if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
            for (int i = 0; i < n; i++) {
                const int l = clamp_int(fast_round_int(iscale * x[i]), -nmax, nmax - 1);
                L[i] = (int8_t) (l + nmax);
            }
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    return scale;
}

namespace {

// The shared shape of the two asymmetric searches: a first estimate from the range, then trial
// inverse scales, each refitted by weighted least squares.
struct asym_stats {
    // sum_w and sum_x do not depend on the codes, so they are computed once and reused by every
    // trial.
    float min, max, sum_w, sum_x;
};

asym_stats asym_range(int n, const float * x, const float * weights) {
    const float w0 = weights ? weights[0] : x[0] * x[0];
    asym_stats st{ x[0], x[0], w0, w0 * x[0] };
    for (int i = 1; i < n; i++) {
        if (x[i] < st.min) st.min = x[i];
        if (x[i] > st.max) st.max = x[i];
        const float w = weights ? weights[i] : x[i] * x[i];
        st.sum_w += w;
        st.sum_x += w * x[i];
    }
    // Keeps the offset non-positive: values from 2 to 6 are coded over the range 0 to 6. It also
    // lets a group of equal positive values through the empty-range test in asym_search.
    if (st.min > 0.0f) {
        st.min = 0.0f;
    }
    return st;
}

float asym_error(int n, const float * x, const float * weights, const uint8_t * L, float scale,
                 float min, bool use_mad) {
    float err = 0.0f;
    for (int i = 0; i < n; i++) {
        const float w = weights ? weights[i] : x[i] * x[i];
        float diff = scale * (float) L[i] + min - x[i];
        diff = use_mad ? fabsf(diff) : diff * diff;
        err += w * diff;
    }
    return err;
}

// One trial: codes for iscale in Laux and the least-squares scale and offset; false when the
// codes are degenerate (D <= 0).
bool asym_trial(int n, int nmax, const float * x, const float * weights, const asym_stats & st,
                float iscale, float min, uint8_t * Laux, float * this_scale, float * this_min) {
    float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
    for (int i = 0; i < n; i++) {
        const int l = clamp_int(fast_round_int(iscale * (x[i] - min)), 0, nmax);
        Laux[i] = (uint8_t) l;
        const float w = weights ? weights[i] : x[i] * x[i];
        sum_l += w * (float) l;
        sum_l2 += (w * (float) l) * (float) l;
        sum_xl += (w * (float) l) * x[i];
    }
    // D is the determinant of the two normal equations for scale and offset. It vanishes when all
    // weighted codes are equal: four codes of 3 with weight 1 give 4 * 36 - 12 * 12 = 0. The
    // negated test also rejects NaN.
    const float D = st.sum_w * sum_l2 - sum_l * sum_l;
    if (!(D > 0.0f)) {
        return false;
    }
    *this_scale = (st.sum_w * sum_xl - st.sum_x * sum_l) / D;
    *this_min = (sum_l2 * st.sum_x - sum_l * sum_xl) / D;
    // A positive offset cannot be stored, so it is fixed at zero and the scale refitted alone. D >
    // 0 already implies that sum_l2 is not zero.
    if (*this_min > 0.0f) {
        *this_min = 0.0f;
        *this_scale = sum_xl / sum_l2;
    }
    return true;
}

// First estimate straight from the range; returns its error.
float asym_first(int n, int nmax, const float * x, const float * weights, const asym_stats & st,
                 uint8_t * L, float * scale, bool use_mad) {
    // Needs max > min, which asym_search checks first. With nmax 15 and a range of -1 to 2, iscale
    // is 5 and the value 0 gets code 5.
    const float iscale = nmax / (st.max - st.min);
    *scale = 1.0f / iscale;
    for (int i = 0; i < n; i++) {
        L[i] = (uint8_t) clamp_int(fast_round_int(iscale * (x[i] - st.min)), 0, nmax);
    }
    return asym_error(n, x, weights, L, *scale, st.min, use_mad);
}

// The search proper: trial inverse scales (start + step * t + nmax) / (max - min) for t = 0..last,
// min being the best offset so far; a trial replaces the best only when strictly better.
float asym_search(int n, int nmax, const float * x, const float * weights, uint8_t * L, float * neg_min,
                  uint8_t * Laux, float start, float step, int last, bool use_mad) {
    const asym_stats st = asym_range(n, x, weights);
    // Reached when all values are equal and not positive. Codes of 0 with the offset alone
    // reproduce them: for all -2, neg_min is 2 and the scale 0.
    if (st.max <= st.min) {
        memset(L, 0, (size_t) n);
        *neg_min = -st.min;
        return 0.0f;
    }
    float scale;
    float min = st.min;
    float best = asym_first(n, nmax, x, weights, st, L, &scale, use_mad);
    for (int t = 0; t <= last; t++) {
        // min moves with each accepted trial, so later trials depend on earlier winners and their
        // order matters.
        const float iscale = (start + step * (float) t + (float) nmax) / (st.max - min);
        float this_scale, this_min;
        if (!asym_trial(n, nmax, x, weights, st, iscale, min, Laux, &this_scale, &this_min)) {
            continue;
        }
        const float err = asym_error(n, x, weights, Laux, this_scale, this_min, use_mad);
        // Codes, error, scale and offset must be replaced together, since the codes only decode
        // correctly with the pair fitted to them.
        if (err < best) {
            memcpy(L, Laux, (size_t) n);
            best = err;
            scale = this_scale;
            min = this_min;
        }
    }
    *neg_min = -min;
    return scale;
}

} // namespace

float make_qkx2_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                       float * neg_min, uint8_t * Laux, float r0, int nstep, bool use_mad) {
    return asym_search(n, nmax, x, weights, L, neg_min, Laux, r0, 0.1f, nstep, use_mad);
}

// 37 trials from -0.9 in steps of 0.05, squared error.
float make_qkx3_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                       float * neg_min, uint8_t * Laux) {
    return asym_search(n, nmax, x, weights, L, neg_min, Laux, -0.9f, 0.05f, 36, false);
}

float make_signed_refined_quants(int n, int nmax, const float * x, int8_t * L) {
    const float max = signed_max(x, n);
    if (fabsf(max) < 1e-15f) {
        for (int i = 0; i < n; i++) {
            L[i] = 0;
        }
        return 0.0f;
    }
    const float iscale = -nmax / max;
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        const int l = clamp_int(fast_round_int(iscale * x[i]), -nmax, nmax - 1);
        // Levels stay signed during the passes because the sums use them directly; nmax is added
        // only at the end.
        L[i] = (int8_t) l;
        const float w = x[i] * x[i];
        sumlx += (w * x[i]) * (float) l;
        suml2 += (w * (float) l) * (float) l;
    }
    for (int pass = 0; pass < 5; pass++) {
        int changed = 0;
        for (int i = 0; i < n; i++) {
            const float w = x[i] * x[i];
            // Takes this value's own share out of the sums, so its level is chosen against the
            // scale fitted to the others.
            float slx = sumlx - (w * x[i]) * (float) L[i];
            if (!(slx > 0.0f)) {
                continue;
            }
            float sl2 = suml2 - (w * (float) L[i]) * (float) L[i];
            // slx / sl2 is the scale of the other values, so this is x divided by it. With slx 20
            // and sl2 10 the scale is 2, and x = 6 gets level 3.
            const int new_l = clamp_int(fast_round_int(x[i] * sl2 / slx), -nmax, nmax - 1);
            if (new_l == L[i]) {
                continue;
            }
            slx += (w * x[i]) * (float) new_l;
            sl2 += (w * (float) new_l) * (float) new_l;
            // Accepts the move only if the quotient sumlx^2 / suml2 strictly grows, again
            // cross-multiplied to avoid dividing.
            if (sl2 > 0.0f && (slx * slx) * suml2 > (sumlx * sumlx) * sl2) {
                L[i] = (int8_t) new_l;
                sumlx = slx;
                suml2 = sl2;
                changed++;
            }
        }
        if (!changed) {
            break;
        }
    }
    for (int i = 0; i < n; i++) {
        L[i] = (int8_t) (L[i] + nmax);
    }
    return sumlx / suml2;
}

float make_unsigned_code_quants(int n, int nmax, const float * x, uint8_t * L, const float * w) {
    float top = 0.0f;
    for (int i = 0; i < n; i++) {
        if (x[i] > top) top = x[i];
    }
    // Also taken when no value is above zero. Inputs must be non-negative, as the codes below are
    // bounded only from above.
    if (top == 0.0f) {
        memset(L, 0, (size_t) n);
        return 0.0f;
    }
    float iscale = nmax / top;
    float scale = 1.0f / iscale;
    float best = 0.0f;
    for (int i = 0; i < n; i++) {
        L[i] = (uint8_t) fast_round_int(iscale * x[i]);
        const float diff = x[i] - scale * (float) L[i];
        best += w[i] * (diff * diff);
    }
    for (int t = -4; t <= 4; t++) {
        if (t == 0) {
            continue;
        }
        const float iscale_t = (0.1f * (float) t + (float) nmax) / top;
        const float scale_t = 1.0f / iscale_t;
        float err = 0.0f;
        for (int i = 0; i < n; i++) {
            const int l = fast_round_int(iscale_t * x[i]);
            const float diff = x[i] - scale_t * (float) (l < nmax ? l : nmax);
            err += w[i] * (diff * diff);
        }
        // Only the inverse scale is kept; the codes still belong to the first estimate and are
        // rebuilt below along with the sums.
        if (err < best) {
            best = err;
            iscale = iscale_t;
        }
    }
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        const int l = fast_round_int(iscale * x[i]);
        L[i] = (uint8_t) (l < nmax ? l : nmax);
        sumlx += (w[i] * x[i]) * (float) L[i];
        suml2 += (w[i] * (float) L[i]) * (float) L[i];
    }
    for (int pass = 0; pass < 5; pass++) {
        int changed = 0;
        for (int i = 0; i < n; i++) {
            float slx = sumlx - (w[i] * x[i]) * (float) L[i];
            float sl2 = suml2 - (w[i] * (float) L[i]) * (float) L[i];
            // Both sums must be positive for the others to define a scale. A value that is the
            // only one with a nonzero weighted code therefore keeps its code.
            if (!(slx > 0.0f && sl2 > 0.0f)) {
                continue;
            }
            int new_l = fast_round_int(x[i] * sl2 / slx);
            new_l = new_l < nmax ? new_l : nmax;
            if (new_l == L[i]) {
                continue;
            }
            slx += (w[i] * x[i]) * (float) new_l;
            sl2 += (w[i] * (float) new_l) * (float) new_l;
            if ((slx * slx) * suml2 > (sumlx * sumlx) * sl2) {
                L[i] = (uint8_t) new_l;
                sumlx = slx;
                suml2 = sl2;
                changed++;
            }
        }
        if (!changed) {
            break;
        }
    }
    // Zero importance on every coded value leaves no fit; a zero scale keeps the block finite.
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}
