// The cross-entropy loss of soft-max rows, L = -(1/nr) * sum_rows sum_i t[i] * log(p[i]*(1-eps) + eps)
// with p the soft-max of the logits row, and its gradient (p*(1-eps) + eps - t) * d / nr.
#include "cpu/ops/custom_kernels.h"
#include "kernels/kernels.h"
#include "cpu/platform_vec.h"

#include <cmath>
#include <cstring>

using namespace tezo::cpu;

namespace {

// Bounds the loss: a class whose probability rounds to zero contributes log(1e-9), about -20.7,
// times its target, instead of minus infinity.
constexpr double k_eps = 1e-9;

// y = the soft-max of the n logits x, rescaled to keep every value at least eps:
// exp(x - max) * (float) ((1 - eps) / sum) + eps.
void soft_max_floor(int64_t n, float * y, const float * x) {
    float max = -INFINITY;
    // Shifting by the maximum makes the largest exponential exp(0) = 1, so finite logits cannot
    // overflow and the sum cannot be zero.
    vec_max(x, 1, &max, n);
    const double sum = kernels().soft_max_exp_row(n, y, x, max);
    const float scale = (float) ((1.0 - k_eps) / sum);
    vec_scale(y, 1, &scale, y, 1, n);
    const float eps = (float) k_eps;
    for (int64_t i = 0; i < n; i++) {
        y[i] += eps;
    }
}

} // namespace

void tezo_compute_forward_cross_entropy_loss(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    // Rows of all higher extents are reached as i1 * nb[1] below, which holds only without gaps
    // between rows or planes.
    TEZO_ASSERT(tezo_is_contiguous(src0));
    TEZO_ASSERT(tezo_is_contiguous(src1));
    TEZO_ASSERT(tezo_is_scalar(dst));
    TEZO_ASSERT(tezo_are_same_shape(src0, src1));
    const int ith = params->ith, nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = tezo_nrows(src0);
    // The work buffer holds one partial sum per task, then one scratch row of nc floats per task.
    // With nth = 4 and nc = 10 that is 44 floats, and task 2's row starts at 4 + 2 * 10 = 24.
    TEZO_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));
    // The targets are read as f32 like the logits, and the loss is written as one.
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32 && dst->type == TEZO_TYPE_F32);
    float * partial = (float *) params->wdata;
    // The partial sums must be zero before COMPUTE, which only adds to them; a task that gets no
    // rows then contributes 0.
    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (ith == 0) {
            memset(partial, 0, sizeof(float) * (size_t) (nth + nth * nc));
        }
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        if (ith == 0) {
            float * out = (float *) dst->data;
            // The row totals are sums of t * log(p), so the sign and the mean over rows are
            // applied once here: partials adding up to -8 over 4 rows give a loss of 2.
            vec_sum(partial, 1, out, nth);
            *out *= -1.0f / (float) nr;
        }
        return;
    }
    float * st = partial + nth + (int64_t) ith * nc;
    const tezo_row_block rows = tezo_rows_of_task((int32_t) nr, ith, nth);
    for (int32_t i1 = rows.ir0; i1 < rows.ir1; i1++) {
        const float * x = (const float *) ((const char *) src0->data + (size_t) i1 * src0->nb[1]);
        const float * t = (const float *) ((const char *) src1->data + (size_t) i1 * src1->nb[1]);
        soft_max_floor(nc, st, x);
        for (int64_t i = 0; i < nc; i++) {
            // The floor also matters where the target is 0: log(0) * 0 would be NaN and spoil the
            // whole sum.
            st[i] = logf(st[i]) * t[i];
        }
        float total = 0.0f;
        vec_sum(st, 1, &total, nc);
        partial[ith] += total;
    }
}

void tezo_compute_forward_cross_entropy_loss_back(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const tezo_tensor * opt0 = dst->src[2];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(tezo_is_contiguous(dst));
    TEZO_ASSERT(tezo_is_contiguous(src0));
    TEZO_ASSERT(tezo_is_contiguous(src1));
    TEZO_ASSERT(tezo_is_contiguous(opt0));
    TEZO_ASSERT(tezo_are_same_shape(src0, src1) && tezo_are_same_shape(src0, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32 && dst->type == TEZO_TYPE_F32 && opt0->type == TEZO_TYPE_F32);
    const int64_t nc = src0->ne[0];
    const int64_t nr = tezo_nrows(src0);
    const float d = *(const float *) opt0->data;
    // The same 1 / nr as in the loss, times the incoming gradient d, of which one element is read.
    const float scale = d / (float) nr;
    // Rounded up, so 10 rows over 4 tasks split as 3, 3, 3, 1. With more tasks than rows, ir0 can
    // pass nr and the loop is empty.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float * x = (const float *) ((const char *) src0->data + (size_t) i1 * src0->nb[1]);
        const float * t = (const float *) ((const char *) src1->data + (size_t) i1 * src1->nb[1]);
        float * g = (float *) ((char *) dst->data + (size_t) i1 * dst->nb[1]);
        // The soft-max is built directly in the result row, so dst must not share memory with the
        // targets, which are read afterwards.
        soft_max_floor(nc, g, x);
        for (int64_t i = 0; i < nc; i++) {
            g[i] -= t[i];
        }
        // Two equal logits with targets 1 and 0 give -0.5 and 0.5; with d = 1 and nr = 2 they
        // become -0.25 and 0.25.
        vec_scale(g, 1, &scale, g, 1, nc);
    }
}
