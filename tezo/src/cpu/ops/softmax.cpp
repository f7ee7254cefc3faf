// Masks and soft-max: DIAG_MASK_INF / DIAG_MASK_ZERO (the causal mask, columns past
// n_past + row set to -inf or 0), SOFT_MAX (y = exp(s*x + slope*mask - max) / sum, with per-head
// linear position slopes) and SOFT_MAX_BACK (dx = (dy - dot(y, dy)) * y).
#include "cpu/ops/transformer_kernels.h"
#include "cpu/platform_vec.h"
#include "ops/ops_impl.h"

#include <cmath>
#include <cstring>

namespace tezo::cpu {

namespace scalar {

// exp(x) by the four-lane polynomial of SILU, whose denominator is exp(-x); the negation is
// exact, so both give the same bits.
float exp_lane(float x) { return silu_lane_denominator(-x); }

double soft_max_exp_row(int64_t n, float * y, const float * x, float max) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 3 < n; i += 4) {
        float a[4];
        for (int l = 0; l < 4; l++) {
            a[l] = exp_lane(x[i + l] - max);
            y[i + l] = a[l];
        }
        sum += (double) ((a[0] + a[1]) + (a[2] + a[3]));
    }
    for (; i < n; i++) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

} // namespace scalar

} // namespace tezo::cpu

using namespace tezo::cpu;

void tezo_compute_forward_diag_mask_f32(const tezo_compute_params * params, tezo_tensor * dst, float value) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    const int n_past = tezo_get_op_params_i32(dst, 0);
    TEZO_ASSERT(n_past >= 0);
    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (params->ith == 0 && dst->data != src0->data) {
            TEZO_ASSERT(tezo_nelements(dst) == tezo_nelements(src0));
            TEZO_ASSERT(tezo_is_contiguous(dst) && tezo_is_contiguous(src0));
            memcpy(dst->data, src0->data, tezo_nbytes(dst));
        }
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }
    TEZO_ASSERT(dst->nb[0] == sizeof(float));
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    const int64_t nz = (int64_t) (int32_t) (src0->ne[1] * src0->ne[2] * src0->ne[3]) / nr;
    for (int64_t k = 0; k < nz; k++) {
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            float * row = (float *) ((char *) dst->data + k * dst->nb[2] + j * dst->nb[1]);
            for (int64_t i = n_past; i < nc; i++) {
                if (i > n_past + j) {
                    row[i] = value;
                }
            }
        }
    }
}

void tezo_compute_forward_diag_mask_inf(const tezo_compute_params * params, tezo_tensor * dst) {
    tezo_compute_forward_diag_mask_f32(params, dst, -INFINITY);
}

void tezo_compute_forward_diag_mask_zero(const tezo_compute_params * params, tezo_tensor * dst) {
    tezo_compute_forward_diag_mask_f32(params, dst, 0.0f);
}

void tezo_compute_forward_soft_max(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (src1 != nullptr) {
        TEZO_ASSERT(src1->type == TEZO_TYPE_F16 || src1->type == TEZO_TYPE_F32);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    const float scale = tezo_get_op_params_f32(dst, 0);
    const float max_bias = tezo_get_op_params_f32(dst, 1);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const uint32_t n_head = (uint32_t) ne02;
    const uint32_t n_head_log2 = 1u << (uint32_t) floor(log2((double) n_head));
    const float m0 = powf(2.0f, -max_bias / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n_head_log2);
    // Scratch rows lie in the shared work buffer, one per task and a cache line apart.
    float * wp = (float *) params->wdata + (size_t) params->ith * (size_t) (ne00 + 16);
    TEZO_ASSERT((size_t) ((params->ith + 1) * (ne00 + 16) - 16) * sizeof(float) <= params->wsize);
    const bool mask_f16 = src1 != nullptr && src1->type == TEZO_TYPE_F16;
    const int32_t nr = (int32_t) (ne01 * ne02 * src0->ne[3]);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t i1 = rows.ir0; i1 < rows.ir1; i1++) {
        const uint32_t h = (uint32_t) ((i1 / ne01) % ne02);
        float slope = 1.0f;
        if (max_bias > 0.0f) {
            slope = h < n_head_log2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_head_log2) + 1));
        }
        const float * sp = (const float *) ((const char *) src0->data + (size_t) i1 * src0->nb[1]);
        float * dp = (float *) ((char *) dst->data + (size_t) i1 * dst->nb[1]);
        memcpy(wp, sp, (size_t) ne00 * sizeof(float));
        vec_scale(wp, 1, &scale, wp, 1, ne00);
        if (src1 != nullptr) {
            const size_t mrow = (size_t) (i1 % ne01) * (size_t) ne00;
            // w = fma(slope, m, w) for every column, with vector rows rather than a library call
            // per element (a row per token, head and layer, over the whole attention window):
            // fma(1, m, w) is the one rounding of m + w, which the vector add gives. An f16 mask
            // row is first widened (exactly) into the destination row, which the exponentials
            // overwrite afterwards.
            if (mask_f16) {
                kernels().fp16_to_fp32_row((const tezo_fp16_t *) src1->data + mrow, dp, ne00);
            }
            const float * mp = mask_f16 ? dp : (const float *) src1->data + mrow;
            if (slope == 1.0f) {
                vec_add(mp, 1, wp, 1, wp, 1, ne00);
            } else {
                kernels().fma_row_f32(ne00, wp, mp, slope);
            }
        }
        float max = -INFINITY;
        vec_max(wp, 1, &max, ne00);
        if (max == -INFINITY) {
            // Every column is masked: the row attends to nothing and gets no weight anywhere,
            // rather than the NaNs of 0/0.
            memset(dp, 0, (size_t) ne00 * sizeof(float));
            continue;
        }
        const double sum = kernels().soft_max_exp_row(ne00, dp, wp, max);
        const float inv = (float) (1.0 / sum);
        vec_scale(dp, 1, &inv, dp, 1, ne00);
    }
}

void tezo_compute_forward_soft_max_back(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(tezo_is_contiguous(src0));
    TEZO_ASSERT(tezo_is_contiguous(src1));
    TEZO_ASSERT(tezo_is_contiguous(dst));
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    TEZO_ASSERT(tezo_are_same_shape(src1, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const int32_t nr = (int32_t) tezo_nrows(src0);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t i1 = rows.ir0; i1 < rows.ir1; i1++) {
        const float * dy = (const float *) ((const char *) src0->data + (size_t) i1 * src0->nb[1]);
        const float * y = (const float *) ((const char *) src1->data + (size_t) i1 * src1->nb[1]);
        float * dx = (float *) ((char *) dst->data + (size_t) i1 * dst->nb[1]);
        float d = 0.0f;
        tezo_vec_dot_f32((int) nc, &d, 0, y, 0, dy, 0, 1);
        if (dx != dy) {
            memcpy(dx, dy, (size_t) nc * sizeof(float));
        }
        vec_sub(&d, 0, dx, 1, dx, 1, nc);
        vec_mul(dx, 1, y, 1, dx, 1, nc);
    }
}
