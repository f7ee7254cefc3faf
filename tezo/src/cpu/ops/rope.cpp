// Rotary position embedding: each pair (x0, x1) of a row turns by the angle p * base^(-2i/d)
// of its token position p, with YaRN blending of interpolated and extrapolated angles and its
// magnitude correction. ROPE_BACK turns the other way (negated sine). Three layouts: adjacent
// pairs (normal), the two halves of the rotated part (NEOX), and two position blocks (GLM).
#include "cpu/ops/transformer_kernels.h"
#include "ops/ops_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tezo::cpu {

namespace scalar {

// cache holds cos and sin alternating, one couple per pair of elements. Both inputs are loaded
// before either output is stored, so dst may be the same row as src.
void rope_pairs_f32(int64_t ne0, float * dst, const float * src, const float * cache) {
    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
        const float c = cache[i0], s = cache[i0 + 1];
        const float x0 = src[i0], x1 = src[i0 + 1];
        dst[i0] = x0 * c - x1 * s;
        dst[i0 + 1] = x0 * s + x1 * c;
    }
}

// Works in f32 and rounds to half precision only when storing. ne0 must be even, since each step
// touches i0 + 1.
void rope_pairs_f16(int64_t ne0, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache) {
    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
        const float c = cache[i0], s = cache[i0 + 1];
        const float x0 = tezo_compute_fp16_to_fp32(src[i0]);
        const float x1 = tezo_compute_fp16_to_fp32(src[i0 + 1]);
        dst[i0] = tezo_compute_fp32_to_fp16(std::fmaf(x0, c, s * (-x1)));
        dst[i0 + 1] = tezo_compute_fp32_to_fp16(std::fmaf(x0, s, c * x1));
    }
}

// The whole row is the tail that starts at pair 0, so the loop exists only once.
void rope_halves_f32(int64_t n_dims, float * dst, const float * src, const float * cache) {
    rope_halves_tail_f32(0, n_dims / 2, dst, src, cache);
}

void rope_halves_f16(int64_t n_dims, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache) {
    rope_halves_tail_f16(0, n_dims / 2, dst, src, cache);
}

// Turns pairs i0 to h - 1, where element i is paired with element i + h. h stays the full half
// length even when i0 > 0, because it also locates the sines in cache: cosines fill [0, h) and
// sines [h, 2h).
void rope_halves_tail_f32(int64_t i0, int64_t h, float * dst, const float * src, const float * cache) {
    for (int64_t i = i0; i < h; i++) {
        const float c = cache[i], s = cache[h + i];
        const float x0 = src[i], x1 = src[i + h];
        dst[i] = std::fmaf(x0, c, -(x1 * s));
        dst[i + h] = std::fmaf(x0, s, x1 * c);
    }
}

void rope_halves_tail_f16(int64_t i0, int64_t h, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache) {
    for (int64_t i = i0; i < h; i++) {
        const float c = cache[i], s = cache[h + i];
        const float x0 = tezo_compute_fp16_to_fp32(src[i]);
        const float x1 = tezo_compute_fp16_to_fp32(src[i + h]);
        dst[i] = tezo_compute_fp32_to_fp16(std::fmaf(x0, c, -(x1 * s)));
        dst[i + h] = tezo_compute_fp32_to_fp16(std::fmaf(x0, s, x1 * c));
    }
}

} // namespace scalar

} // namespace tezo::cpu

using namespace tezo::cpu;

namespace {

// Parameters of one rope call. read_setup fills the fields that come from the op, finish_setup
// derives theta_scale, sin_sign, low, width and mscale from them, and yarn may be called only
// after both.
struct rope_setup {
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
    float theta_scale, sin_sign, low, width, mscale;

    // The (cos, sin) of one pair: the interpolated angle, blended towards the extrapolated one
    // inside the correction range, scaled by the magnitude correction.
    void yarn(float theta_extrap, int64_t index, float * c, float * s) const {
        const float theta_interp = freq_scale * theta_extrap;
        float theta = theta_interp;
        if (ext_factor != 0.0f) {
            // index counts elements, so index / 2 is the pair number. The ramp is 1 up to pair low
            // and falls to 0 at low + width. With low = 4, width = 8 and index = 16, y and ramp
            // are 0.5; for ext_factor = 1, freq_scale = 0.25 and theta_extrap = 2, theta becomes
            // 0.5 * 0.5 + 2 * 0.5 = 1.25.
            const float y = ((float) (index / 2) - low) / width;
            const float ramp = 1.0f - std::min(1.0f, std::max(0.0f, y));
            const float mix = ramp * ext_factor;
            theta = std::fmaf(theta_interp, 1.0f - mix, theta_extrap * mix);
        }
        *c = cosf(theta) * mscale;
        *s = sinf(theta) * mscale * sin_sign;
    }
};

// The slot numbers are a contract with the code that builds the op: changing one here without the
// other misreads the parameters. Derived fields stay zero until finish_setup.
rope_setup read_setup(const tezo_tensor * dst) {
    rope_setup r{};
    r.n_dims = tezo_get_op_params_i32(dst, 1);
    r.mode = tezo_get_op_params_i32(dst, 2);
    r.n_ctx = tezo_get_op_params_i32(dst, 3);
    r.n_orig_ctx = tezo_get_op_params_i32(dst, 4);
    r.freq_base = tezo_get_op_params_f32(dst, 5);
    r.freq_scale = tezo_get_op_params_f32(dst, 6);
    r.ext_factor = tezo_get_op_params_f32(dst, 7);
    r.attn_factor = tezo_get_op_params_f32(dst, 8);
    r.beta_fast = tezo_get_op_params_f32(dst, 9);
    r.beta_slow = tezo_get_op_params_f32(dst, 10);
    r.xpos_base = tezo_get_op_params_f32(dst, 11);
    // The flag is copied as the raw bytes of a bool, not converted from an integer.
    memcpy(&r.xpos_down, &dst->op_params[12], sizeof(bool));
    return r;
}

void finish_setup(rope_setup & r, bool forward) {
    // Factor between the angles of neighbouring pairs. For freq_base = 10000 and n_dims = 4 it is
    // 10000^(-0.5) = 0.01, so position p turns the first pair by p and the second by 0.01 p.
    r.theta_scale = powf(r.freq_base, -2.0f / (float) r.n_dims);
    // Negating the sine alone reverses the rotation, so forward and back share all the loops.
    r.sin_sign = forward ? 1.0f : -1.0f;
    float dims[2];
    tezo_rope_yarn_corr_dims(r.n_dims, r.n_orig_ctx, r.freq_base, r.beta_fast, r.beta_slow, dims);
    r.low = dims[0];
    // The lower limit keeps the division in yarn finite when both correction bounds coincide.
    r.width = std::max(0.001f, dims[1] - dims[0]);
    r.mscale = r.attn_factor;
    if (r.ext_factor != 0.0f) {
        // The magnitude grows with the logarithm of the context stretch: freq_scale = 0.25 gives
        // 0.1 * ln 4 + 1, about 1.139, times attn_factor.
        r.mscale = r.attn_factor * std::fmaf(0.1f, logf(1.0f / r.freq_scale), 1.0f);
    }
}

// These overloads hide the element type, so rope_impl can be written once for f32 and f16.
inline float load(float x) { return x; }
inline float load(tezo_fp16_t x) { return tezo_compute_fp16_to_fp32(x); }
inline void store(float * p, float v) { *p = v; }
inline void store(tezo_fp16_t * p, float v) { *p = tezo_compute_fp32_to_fp16(v); }

inline void rotate_row(int64_t ne0, float * d, const float * s, const float * cache) { kernels().rope_pairs_f32(ne0, d, s, cache); }
inline void rotate_row(int64_t ne0, tezo_fp16_t * d, const tezo_fp16_t * s, const float * cache) {
    kernels().rope_pairs_f16(ne0, d, s, cache);
}
inline void rotate_halves(int64_t n, float * d, const float * s, const float * cache) { kernels().rope_halves_f32(n, d, s, cache); }
inline void rotate_halves(int64_t n, tezo_fp16_t * d, const tezo_fp16_t * s, const float * cache) {
    kernels().rope_halves_f16(n, d, s, cache);
}

// Normal mode with the xPos decay: each pair is also scaled by zeta (or 1/zeta going down).
void rotate_row_xpos(const rope_setup & r, int64_t ne0, int32_t p, float * d, const float * s, const float * cache) {
    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
        // Runs from 0.4 / 1.4 at the row's start towards 1 at its end: for ne0 = 8, i0 = 0 gives
        // 0.286 and i0 = 6 gives 0.821. At position 0 the power is 1 and the pair is only rotated.
        const float base = std::fmaf(0.4f, (float) ne0, (float) i0) / (1.4f * (float) ne0);
        float zeta = powf(base, (float) p / r.xpos_base);
        if (r.xpos_down) {
            zeta = 1.0f / zeta;
        }
        const float c = cache[i0], sn = cache[i0 + 1];
        const float x0 = s[i0], x1 = s[i0 + 1];
        d[i0] = std::fmaf(x0 * c, zeta, zeta * (-(x1 * sn)));
        d[i0 + 1] = std::fmaf(x0 * sn, zeta, zeta * (x1 * c));
    }
}

// Checks the shapes, takes this task's share of rows, builds the angle table for each position and
// rotates the rows with the loop of the chosen layout. T is the element type of both src0 and dst.
template <typename T>
void rope_impl(const tezo_compute_params * params, tezo_tensor * dst, bool forward) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    rope_setup r = read_setup(dst);
    const int64_t n_dims = r.n_dims;
    if (sizeof(T) == sizeof(float)) {
        TEZO_ASSERT(nb00 == sizeof(float));
    } else {
        TEZO_ASSERT(nb0 == sizeof(tezo_fp16_t));
    }
    TEZO_ASSERT(n_dims <= ne0);
    TEZO_ASSERT(n_dims % 2 == 0);
    // The row loops below read and write whole elements of unit-stride rows: an odd row or a
    // GLM row too short for its four blocks would reach past the row.
    TEZO_ASSERT(nb00 == sizeof(T) && nb0 == sizeof(T));
    // The GLM bit wins when both mode bits are set; with neither set, the normal layout applies.
    const bool is_glm = (r.mode & 4) != 0;
    const bool is_neox = !is_glm && (r.mode & 2) != 0;
    if (is_glm) {
        // The furthest access is element ne0 / 4 - 1 + 3h with h = n_dims / 2. For ne0 = 64 and
        // n_dims = 32 the bound is 16 + 48 = 64, which just fits.
        TEZO_ASSERT(ne0 / 4 + 3 * (n_dims / 2) <= ne0);
    } else {
        TEZO_ASSERT(ne0 % 2 == 0);
    }
    finish_setup(r, forward);
    // Only the f32 kernel has the decay, and an xpos_base of 0 switches it off. It takes effect in
    // normal mode alone, since the GLM and NEOX branches are tested first.
    const bool xpos = sizeof(T) == sizeof(float) && r.xpos_base != 0.0f;

    // Each task has its own table in the shared work buffer, set ne0 + 16 floats apart. With ne0 =
    // 64, task 1 starts at float 80 and ends before 144, which is the size the next check demands;
    // the last table needs no gap after it.
    float * cache = (float *) params->wdata + (size_t) params->ith * (size_t) (ne0 + 16);
    TEZO_ASSERT((size_t) ((params->ith + 1) * (ne0 + 16) - 16) * sizeof(float) <= params->wsize);
    const int32_t nr = (int32_t) (ne1 * ne2 * ne3);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    const int32_t * pos = (const int32_t *) src1->data;

    int32_t ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            // ir is the running row number over all planes. A plane without rows of this task is
            // skipped before its table is built, but ir must still advance by ne1. With ne1 = 4
            // and rows 6 to 9, plane 0 is skipped and planes 1 and 2 are worked on in part.
            if (ir + ne1 <= rows.ir0 || ir >= rows.ir1) {
                ir += (int32_t) ne1;
                continue;
            }
            // Positions are indexed by i2 alone, so all outer blocks i3 reuse the same list.
            const int32_t p = pos[i2];
            // The angles depend only on the position, so one table serves every row of the plane.
            if (!is_glm) {
                float theta_extrap = (float) p;
                if (is_neox) {
                    // Cosines go in the first h entries and sines in the next h, the order the
                    // halves kernels read.
                    const int64_t h = n_dims / 2;
                    for (int64_t i = 0; i < h; i++) {
                        r.yarn(theta_extrap, 0, &cache[i], &cache[h + i]);
                        theta_extrap *= r.theta_scale;
                    }
                } else {
                    // The table covers all ne0 elements because rotate_row turns the full row.
                    // theta_extrap is carried from pair to pair, so the pairs must be visited in
                    // order.
                    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
                        r.yarn(theta_extrap, i0, &cache[i0], &cache[i0 + 1]);
                        theta_extrap *= r.theta_scale;
                    }
                }
            }
            for (int64_t i1 = 0; i1 < ne1; i1++, ir++) {
                // The loop header advances ir on this path too, which keeps it in step with i1.
                if (ir < rows.ir0 || ir >= rows.ir1) {
                    continue;
                }
                const T * s = (const T *) ((const char *) src0->data + i3 * nb03 + i2 * nb02 + i1 * nb01);
                T * d = (T *) ((char *) dst->data + i3 * nb3 + i2 * nb2 + i1 * nb1);
                if (is_glm) {
                    const int64_t h = n_dims / 2;
                    // The position is split in two: the first part stops at n_ctx - 2 and the
                    // second counts what lies beyond. For n_ctx = 10, p = 5 gives 5 and 0, and p =
                    // 11 gives 8 and 3. A second part of 0 leaves x2 and x3 unturned.
                    float theta = (float) std::min(p, r.n_ctx - 2);
                    float block_theta = (float) std::max(p - (r.n_ctx - 2), 0);
                    for (int64_t i0 = 0; i0 < ne0 / 4; i0++) {
                        const float c = cosf(theta), sn = sinf(theta) * r.sin_sign;
                        const float cb = cosf(block_theta), sb = sinf(block_theta) * r.sin_sign;
                        theta *= r.theta_scale;
                        block_theta *= r.theta_scale;
                        // All four values are loaded before the first store, so this step also
                        // works when d and s are the same row.
                        const float x0 = load(s[i0]), x1 = load(s[i0 + h]);
                        const float x2 = load(s[i0 + n_dims]), x3 = load(s[i0 + 3 * h]);
                        store(&d[i0], std::fmaf(x0, c, -(x1 * sn)));
                        store(&d[i0 + h], std::fmaf(x0, sn, x1 * c));
                        store(&d[i0 + n_dims], std::fmaf(x2, cb, -(x3 * sb)));
                        store(&d[i0 + 3 * h], std::fmaf(x2, sb, x3 * cb));
                    }
                } else if (is_neox) {
                    rotate_halves(n_dims, d, s, cache);
                    // Elements past n_dims are passed on unrotated. In place they are already
                    // there, and memcpy must not be given overlapping ranges.
                    if (d != s) {
                        memcpy(d + n_dims, s + n_dims, (size_t) (ne0 - n_dims) * sizeof(T));
                    }
                } else if (xpos) {
                    // The casts let this branch compile for the f16 instance too, where xpos is
                    // false and it does not run.
                    rotate_row_xpos(r, ne0, p, (float *) (void *) d, (const float *) (const void *) s, cache);
                } else {
                    rotate_row(ne0, d, s, cache);
                }
            }
        }
    }
}

// Selects the instance by the source type; other types assert. The direction is passed through and
// ends up only in sin_sign.
void rope_dispatch(const tezo_compute_params * params, tezo_tensor * dst, bool forward) {
    switch (dst->src[0]->type) {
        case TEZO_TYPE_F32:
            tezo_compute_forward_rope_f32(params, dst, forward);
            break;
        case TEZO_TYPE_F16:
            tezo_compute_forward_rope_f16(params, dst, forward);
            break;
        default:
            TEZO_ASSERT(false);
    }
}

} // namespace

void tezo_compute_forward_rope_f32(const tezo_compute_params * params, tezo_tensor * dst, bool forward) {
    rope_impl<float>(params, dst, forward);
}

void tezo_compute_forward_rope_f16(const tezo_compute_params * params, tezo_tensor * dst, bool forward) {
    rope_impl<tezo_fp16_t>(params, dst, forward);
}

void tezo_compute_forward_rope(const tezo_compute_params * params, tezo_tensor * dst) {
    rope_dispatch(params, dst, true);
}

// Uses the same parameters and positions as the forward op, but turns each pair by the opposite
// angle. The magnitude factor is applied again, not divided out.
void tezo_compute_forward_rope_back(const tezo_compute_params * params, tezo_tensor * dst) {
    rope_dispatch(params, dst, false);
}
