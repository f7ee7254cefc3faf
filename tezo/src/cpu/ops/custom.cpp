// The caller-function operations: MAP_UNARY and MAP_BINARY (fun(n, y_row, x_row[, z_row]) per
// row, on one task) and MAP_CUSTOM1..3 (fun(dst, a[, b[, c]], ith, nth, userdata) once per task).
#include "cpu/ops/custom_kernels.h"

#include <cstring>

namespace {

// Row i of t, the rows counted over extents 1 to 3.
inline char * row_of(const tezo_tensor * t, int64_t i) {
    const int64_t i1 = i % t->ne[1], i2 = (i / t->ne[1]) % t->ne[2], i3 = i / (t->ne[1] * t->ne[2]);
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The caller's function sees plain float rows: their elements must be adjacent.
inline void check_dense_rows(const tezo_tensor * t) {
    TEZO_ASSERT(t->type == TEZO_TYPE_F32 && t->nb[0] == sizeof(float));
}

tezo_map_custom_op_params custom_params(const tezo_tensor * dst) {
    tezo_map_custom_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    return p;
}

} // namespace

void tezo_compute_forward_map_unary(const tezo_compute_params * params, tezo_tensor * dst, tezo_map_unary_fn fun) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    check_dense_rows(src0);
    check_dense_rows(dst);
    const int n = (int) src0->ne[0];
    const int32_t nr = (int32_t) tezo_nrows(src0);
    for (int32_t i = 0; i < nr; i++) {
        fun(n, (float *) row_of(dst, i), (const float *) row_of(src0, i));
    }
}

void tezo_compute_forward_map_binary(const tezo_compute_params * params, tezo_tensor * dst, tezo_map_binary_fn fun) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    check_dense_rows(src0);
    check_dense_rows(src1);
    check_dense_rows(dst);
    // Each row of a has its row in b and in the result, at least as long.
    TEZO_ASSERT(tezo_nrows(src1) >= tezo_nrows(src0) && tezo_nrows(dst) >= tezo_nrows(src0));
    TEZO_ASSERT(src1->ne[0] >= src0->ne[0] && dst->ne[0] >= src0->ne[0]);
    const int n = (int) src0->ne[0];
    const int32_t nr = (int32_t) tezo_nrows(src0);
    for (int32_t i = 0; i < nr; i++) {
        fun(n, (float *) row_of(dst, i), (const float *) row_of(src0, i), (const float *) row_of(src1, i));
    }
}

void tezo_compute_forward_map_custom1(const tezo_compute_params * params, tezo_tensor * dst) {
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    const tezo_map_custom_op_params p = custom_params(dst);
    reinterpret_cast<tezo_map_custom1_fn>(p.fun)(dst, dst->src[0], params->ith, params->nth, p.userdata);
}

void tezo_compute_forward_map_custom2(const tezo_compute_params * params, tezo_tensor * dst) {
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    const tezo_map_custom_op_params p = custom_params(dst);
    reinterpret_cast<tezo_map_custom2_fn>(p.fun)(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata);
}

void tezo_compute_forward_map_custom3(const tezo_compute_params * params, tezo_tensor * dst) {
    if (params->type != TEZO_TASK_TYPE_COMPUTE) {
        return;
    }
    const tezo_map_custom_op_params p = custom_params(dst);
    reinterpret_cast<tezo_map_custom3_fn>(p.fun)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth,
                                                 p.userdata);
}
