// Reductions: SUM (the whole tensor), SUM_ROWS and MEAN (each row), ARGMAX (each row's largest).
#include "cpu/cpu_impl.h"
#include "cpu/platform_vec.h"

#include <cmath>
#include <cstring>

namespace {

template <typename T>
inline const T * at(const tezo_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (const T *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Element stride of an f32 row in elements, for the vector routines.
int64_t f32_stride(const tezo_tensor * t) {
    TEZO_ASSERT(t->nb[0] % sizeof(float) == 0);
    return (int64_t) (t->nb[0] / sizeof(float));
}

// Each row summed from 0 element by element in Acc, the row sums added to a total in Acc, rows
// in index order.
template <typename Acc, typename T, typename Widen>
Acc sum_in_order(const tezo_tensor * src0, Widen widen) {
    Acc total = 0;
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; i01++) {
                Acc row = 0;
                for (int64_t i00 = 0; i00 < src0->ne[0]; i00++) {
                    row += widen(*at<T>(src0, i00, i01, i02, i03));
                }
                total += row;
            }
        }
    }
    return total;
}

// The preamble of the single-task f32 reductions: the type check, then the phase gate. True when
// the calling task has the work.
bool f32_single_task(const tezo_compute_params * params, const tezo_tensor * src0) {
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    return !tezo_is_side_phase(params) && params->ith == 0;
}

} // namespace

void tezo_compute_forward_sum(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_type type = src0->type;
    if (type != TEZO_TYPE_F32 && type != TEZO_TYPE_F16 && type != TEZO_TYPE_BF16) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    // The single value is written in src0's type.
    TEZO_ASSERT(dst->type == type);
    if (type == TEZO_TYPE_F32) {
        // Double running sums keep small terms that f32 would lose next to large ones.
        *(float *) dst->data = (float) sum_in_order<double, float>(src0, [](float v) { return (double) v; });
        return;
    }
    const float total = type == TEZO_TYPE_F16
        ? sum_in_order<float, tezo_fp16_t>(src0, [](tezo_fp16_t v) { return tezo_compute_fp16_to_fp32(v); })
        : sum_in_order<float, tezo_bf16_t>(src0, [](tezo_bf16_t v) { return tezo_compute_bf16_to_fp32(v); });
    if (type == TEZO_TYPE_F16) {
        *(tezo_fp16_t *) dst->data = tezo_compute_fp32_to_fp16(total);
    } else {
        *(tezo_bf16_t *) dst->data = tezo_compute_fp32_to_bf16(total);
    }
}

void tezo_compute_forward_sum_rows(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(params->ith == 0);
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    TEZO_ASSERT(dst->nb[0] == sizeof(float));
    TEZO_ASSERT(ne0 == 1);
    TEZO_ASSERT(ne1 == ne01);
    TEZO_ASSERT(ne2 == ne02);
    TEZO_ASSERT(ne3 == ne03);
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32);
    for (int64_t i3 = 0; i3 < ne03; i3++) {
        for (int64_t i2 = 0; i2 < ne02; i2++) {
            for (int64_t i1 = 0; i1 < ne01; i1++) {
                float * out = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
                tezo::cpu::vec_sum(at<float>(src0, 0, i1, i2, i3), 1, out, (int32_t) ne00);
            }
        }
    }
}

void tezo_compute_forward_mean(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (!f32_single_task(params, src0)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    // One value per source row lands in dst.
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32 && ne0 == 1 && ne1 == ne01 && ne2 == ne02 && ne3 == ne03);
    const int64_t stride = f32_stride(src0);
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                float * out = (float *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
                tezo::cpu::vec_sum(at<float>(src0, 0, i01, i02, i03), stride, out, (int32_t) ne00);
                *out /= (float) ne00;
            }
        }
    }
}

void tezo_compute_forward_argmax(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (!f32_single_task(params, src0)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    // One I32 index per row of the matrix.
    TEZO_ASSERT(dst->type == TEZO_TYPE_I32 && ne02 == 1 && ne03 == 1 && ne0 == ne01);
    for (int64_t i01 = 0; i01 < ne01; i01++) {
        float m = -INFINITY;
        int32_t idx = 0;
        for (int64_t k = 0; k < ne00; k++) {
            const float x = *at<float>(src0, k, i01, 0, 0);
            m = m > x ? m : x;
            if (m == x) {
                idx = (int32_t) k;
            }
        }
        memcpy((char *) dst->data + i01 * nb0, &idx, sizeof(idx));
    }
}
