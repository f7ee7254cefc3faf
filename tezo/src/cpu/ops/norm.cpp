// Normalisation kernels on f32 rows: NORM (y = (x - mean) / sqrt(var + eps)), RMS_NORM
// (y = x / sqrt(mean(x^2) + eps)), its gradient, and GROUP_NORM over groups of channels.
// Sums run in double in index order so that every path and thread count gives the same bits.
#include "cpu/ops/transformer_kernels.h"
#include "cpu/platform_vec.h"
#include "ops/ops_impl.h"

#include <cmath>
#include <cstring>

namespace tezo::cpu {

namespace scalar {

// Index order is part of the result: double addition still rounds, so splitting or reordering this
// sum can change the last bits of what the norms write.
double sum_row(int64_t n, const float * x) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; i++) {
        sum += (double) x[i];
    }
    return sum;
}

// The square is taken in float and only then widened. Another implementation of this sum has to
// round in the same place to give the same bits.
double sum_sq_row(int64_t n, const float * x) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; i++) {
        sum += (double) (x[i] * x[i]);
    }
    return sum;
}

// With z equal to x this gives exactly sum_sq_row's result, as the product is rounded to float in
// the same way.
double sum_prod_row(int64_t n, const float * x, const float * z) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; i++) {
        sum += (double) (x[i] * z[i]);
    }
    return sum;
}

} // namespace scalar

} // namespace tezo::cpu

using namespace tezo::cpu;

namespace {

// The checks every normalisation kernel starts with; false for the phases without work.
bool norm_prologue(const tezo_compute_params * params, const tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    // The gradient's second source is read at the same row indices as the first, so its shape has
    // to match as well.
    if (dst->op == TEZO_OP_RMS_NORM_BACK) {
        TEZO_ASSERT(tezo_are_same_shape(src0, dst) && tezo_are_same_shape(src0, dst->src[1]));
    } else {
        TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    }
    // The type and shape checks above run in the side phases too; the stride check below runs only
    // when there is work.
    if (tezo_is_side_phase(params)) {
        return false;
    }
    // The kernels walk a row as a plain float array, so its values must be adjacent. Rows and
    // planes may still have gaps, since row_at goes by the strides.
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    return true;
}

// Strides are in bytes, hence the char pointer. The cast drops const for sources as well; callers
// write only through rows of dst.
inline float * row_at(const tezo_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (float *) ((char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Calls f(x, y) on the rows of task ith: rows ith, ith + nth, ... of every plane.
template <typename F>
void for_interleaved_rows(const tezo_compute_params * params, const tezo_tensor * src0, const tezo_tensor * dst, F f) {
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            // The split restarts in every plane, so tensors with a single row per plane leave all
            // the work to task 0. No two tasks share a row, and no locking is needed.
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                f(row_at(src0, i01, i02, i03), row_at(dst, i01, i02, i03), i01, i02, i03);
            }
        }
    }
}

} // namespace

// Each row is centred and scaled on its own. For x = {1, 3} the mean is 2, the centred values are
// {-1, 1}, the variance is 1, and y is about {-1, 1} for a small eps.
void tezo_compute_forward_norm(const tezo_compute_params * params, tezo_tensor * dst) {
    if (!norm_prologue(params, dst)) {
        return;
    }
    const tezo_tensor * src0 = dst->src[0];
    const float eps = tezo_get_op_params_f32(dst, 0);
    // A constant row has variance 0; a positive eps keeps the root above zero, and the row comes
    // out as zeros.
    TEZO_ASSERT(eps > 0.0f);
    const int64_t ne00 = src0->ne[0];
    for_interleaved_rows(params, src0, dst, [&](const float * x, float * y, int64_t, int64_t, int64_t) {
        const float mean = (float) (kernels().sum_row(ne00, x) / (double) ne00);
        double sum2 = 0.0;
        for (int64_t i = 0; i < ne00; i++) {
            // x[i] is read before y[i] is written and the mean is already known, so dst may share
            // src0's storage.
            const float v = x[i] - mean;
            y[i] = v;
            sum2 += (double) (v * v);
        }
        const float variance = (float) (sum2 / (double) ne00);
        const float scale = 1.0f / sqrtf(variance + eps);
        vec_scale(y, 1, &scale, y, 1, ne00);
    });
}

// No mean is subtracted. For x = {3, 4} the squares sum to 25, their mean is 12.5, and the scale
// is about 0.283, giving about {0.85, 1.13}.
void tezo_compute_forward_rms_norm(const tezo_compute_params * params, tezo_tensor * dst) {
    if (!norm_prologue(params, dst)) {
        return;
    }
    const tezo_tensor * src0 = dst->src[0];
    const float eps = tezo_get_op_params_f32(dst, 0);
    TEZO_ASSERT(eps > 0.0f);
    const int64_t ne00 = src0->ne[0];
    for_interleaved_rows(params, src0, dst, [&](const float * x, float * y, int64_t, int64_t, int64_t) {
        const double sum = kernels().sum_sq_row(ne00, x);
        // In place the row already holds its input, and memcpy must not be given overlapping
        // ranges.
        if (y != x) {
            memcpy(y, x, (size_t) ne00 * sizeof(float));
        }
        const float scale = 1.0f / sqrtf((float) (sum / (double) ne00) + eps);
        vec_scale(y, 1, &scale, y, 1, ne00);
    });
}

// Computes dx = (dz - x * sum(x*dz) / (sum(x^2) + n*eps)) * rrms, with x from src0 and the
// incoming gradient dz from src1. For x = {3, 4}, dz = {1, 0} and negligible eps, a is -3/25 =
// -0.12, the bracket is {0.64, -0.48}, and rrms is about 0.283.
void tezo_compute_forward_rms_norm_back(const tezo_compute_params * params, tezo_tensor * dst) {
    if (!norm_prologue(params, dst)) {
        return;
    }
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const float eps = tezo_get_op_params_f32(dst, 0);
    const int64_t ne00 = src0->ne[0];
    const float n = (float) ne00;
    for_interleaved_rows(params, src0, dst, [&](const float * x, float * dx, int64_t i1, int64_t i2, int64_t i3) {
        const float * dz = row_at(src1, i1, i2, i3);
        // Both sums are taken before dx is written, since dx may be x itself. dz is still needed
        // after that write, so dst must not share src1's storage.
        const double sum_xx = kernels().sum_sq_row(ne00, x);
        const double sum_xdz = kernels().sum_prod_row(ne00, x, dz);
        if (dx != x) {
            memmove(dx, x, (size_t) ne00 * sizeof(float));
        }
        // This is n times (mean(x^2) + eps), formed with a single rounding; a separate multiply
        // and add could change the bits.
        const float sum_eps = std::fmaf(eps, n, (float) sum_xx);
        const float a = (-(float) sum_xdz) / sum_eps;
        vec_scale(dx, 1, &a, dx, 1, ne00);
        vec_add(dx, 1, dz, 1, dx, 1, ne00);
        const float rrms = 1.0f / sqrtf((float) sum_xx / n + eps);
        vec_scale(dx, 1, &rrms, dx, 1, ne00);
    });
}

// Tasks take whole groups, ith, ith + nth and so on, so more tasks than groups leaves some idle.
// Each group has one mean and one scale per index of the fourth dimension, taken over all its rows
// and channels.
void tezo_compute_forward_group_norm(const tezo_compute_params * params, tezo_tensor * dst) {
    if (!norm_prologue(params, dst)) {
        return;
    }
    const tezo_tensor * src0 = dst->src[0];
    const float eps = 1e-6f;
    const int32_t n_channels = (int32_t) src0->ne[2];
    const int32_t n_groups = tezo_get_op_params_i32(dst, 0);
    TEZO_ASSERT(n_groups > 0);
    // Rounded up, so the last groups can be short or empty: 10 channels in 4 groups give sizes 3,
    // 3, 3, 1, while 5 channels in 4 groups give 2, 2, 1 and nothing for the fourth, which is
    // skipped below.
    const int32_t cpg = (n_channels + n_groups - 1) / n_groups;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    for (int32_t g = params->ith; g < n_groups; g += params->nth) {
        const int32_t start = g * cpg;
        const int32_t end = start + cpg < n_channels ? start + cpg : n_channels;
        if (start >= end) {
            continue;
        }
        // Uses the group's real channel count, so a short last group is still averaged correctly.
        const double count = (double) (ne00 * ne01 * (end - start));
        for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
            double sum = 0.0;
            for (int32_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    sum += kernels().sum_row(ne00, row_at(src0, i01, i02, i03));
                }
            }
            const float mean = (float) (sum / count);
            double sum2 = 0.0;
            for (int32_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float * x = row_at(src0, i01, i02, i03);
                    float * y = row_at(dst, i01, i02, i03);
                    // Squares are summed per row and then added to the group's total, the same
                    // grouping as the mean's pass; one running sum could round differently.
                    double row2 = 0.0;
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        const float v = x[i00] - mean;
                        y[i00] = v;
                        row2 += (double) (v * v);
                    }
                    sum2 += row2;
                }
            }
            // The scale needs the deviations of the whole group, so scaling has to be a separate
            // pass over the centred values already stored in dst.
            const float scale = 1.0f / sqrtf((float) (sum2 / count) + eps);
            for (int32_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    float * y = row_at(dst, i01, i02, i03);
                    vec_scale(y, 1, &scale, y, 1, ne00);
                }
            }
        }
    }
}
