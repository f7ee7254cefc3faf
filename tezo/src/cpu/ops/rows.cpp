// Scaling, windowed writes, row gathers and diagonals: SCALE (y = v * x), SET (y = x with b
// written into a strided window), GET_ROWS (y_i = table[index_i]), GET_ROWS_BACK (scatter-add)
// and DIAG (a row vector spread onto a diagonal).
#include "cpu/ops/transformer_kernels.h"
#include "cpu/platform_vec.h"
#include "ops/ops_impl.h"

#include <cstdio>
#include <cstring>

using namespace tezo::cpu;

// These kernels run once per task and phase, and each does its main work in the phase that is
// neither INIT nor FINALIZE. SCALE, SET and the row gather give each task its own block of rows
// through tezo_rows_of_task, so tasks write dst side by side; the scatter-add and DIAG accept only
// task 0. SET and GET_ROWS_BACK also prepare dst in INIT, by copying src0 or by zeroing, and that
// must be complete before a compute task touches dst. Both gather entry points lead to one shared
// routine and differ only in how a bad index ends the work.
void tezo_compute_forward_scale(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(tezo_is_contiguous(src0));
    TEZO_ASSERT(tezo_is_contiguous(dst));
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    const float v = tezo_get_op_params_f32(dst, 0);
    const int64_t nc = src0->ne[0];
    const int32_t nr = (int32_t) tezo_nrows(src0);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t i1 = rows.ir0; i1 < rows.ir1; i1++) {
        float * y = (float *) ((char *) dst->data + (size_t) i1 * dst->nb[1]);
        const float * x = (const float *) ((const char *) src0->data + (size_t) i1 * src0->nb[1]);
        // When dst shares src0's memory the row is already in place, and memcpy on overlapping
        // ranges is undefined. The scaling then works on y alone in both cases.
        if (dst->data != src0->data) {
            memcpy(y, x, (size_t) nc * sizeof(float));
        }
        vec_scale(y, 1, &v, y, 1, nc);
    }
}

// dst starts as src0, then each row of src1 is copied over the window. The window's strides and
// offset are bytes from the op parameters and need not match dst->nb. With a 4 x 3 float dst, nb1
// = 16 and offset = 20, a 2 x 2 src1 puts its rows at bytes 20 and 36, which is column 1 of rows 1
// and 2.
void tezo_compute_forward_set(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    TEZO_ASSERT(tezo_is_contiguous(dst) && tezo_is_contiguous(src0));
    const size_t nb1 = (size_t) tezo_get_op_params_i32(dst, 0);
    const size_t nb2 = (size_t) tezo_get_op_params_i32(dst, 1);
    const size_t nb3 = (size_t) tezo_get_op_params_i32(dst, 2);
    const size_t offset = (size_t) tezo_get_op_params_i32(dst, 3);
    const bool inplace = tezo_get_op_params_i32(dst, 4) != 0;
    if (params->type == TEZO_TASK_TYPE_INIT) {
        // Only task 0 copies, and only in INIT: a copy made during the compute phase could
        // overwrite window rows that other tasks had already written. In place, nothing is copied,
        // so dst must already hold src0's values.
        if (!inplace && params->ith == 0) {
            memcpy(dst->data, src0->data, tezo_nbytes(dst));
        }
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }
    const size_t nb0 = tezo_element_size(src0);
    // Highest index in each dimension, used to find the window's last element. An empty dimension
    // gives 0 instead of -1, which would wrap once multiplied by an unsigned stride.
    const int64_t im0 = src1->ne[0] > 0 ? src1->ne[0] - 1 : 0;
    const int64_t im1 = src1->ne[1] > 0 ? src1->ne[1] - 1 : 0;
    const int64_t im2 = src1->ne[2] > 0 ? src1->ne[2] - 1 : 0;
    const int64_t im3 = src1->ne[3] > 0 ? src1->ne[3] - 1 : 0;
    TEZO_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 <= tezo_nbytes(dst));
    // The check above bounds where the last element starts; it must also end inside dst.
    TEZO_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 + nb0 <= tezo_nbytes(dst));
    TEZO_ASSERT(src1->nb[0] == sizeof(float));
    const int64_t nc = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int32_t nr = (int32_t) tezo_nrows(src1);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = rows.ir0; ir < rows.ir1; ir++) {
        // Splits the flat row number into plane indices. With ne11 = 3 and ne12 = 2, ir = 10 gives
        // i3 = 10 / 6 = 1, i2 = (10 - 6) / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        memcpy((char *) dst->data + offset + i1 * nb1 + i2 * nb2 + i3 * nb3,
               (const char *) src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3],
               (size_t) nc * sizeof(float));
    }
}

namespace {

// With a computation state, an index outside the table stops the computation with
// TEZO_STATUS_FAILED (token ids reach this kernel from clients); without one it is a fatal
// assertion. Either way no row outside the table is read.
void get_rows(const tezo_compute_params * params, tezo_tensor * dst, tezo_compute_state * state) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (tezo_is_side_phase(params)) {
        return;
    }
    const tezo_type type = src0->type;
    // Stays null for the types converted element by element below; only the default case of the
    // row switch calls it, and by then it has been checked.
    tezo_to_float_t to_float = nullptr;
    switch (type) {
        case TEZO_TYPE_F32: case TEZO_TYPE_I32: case TEZO_TYPE_F16: case TEZO_TYPE_BF16:
            break;
        default:
            // A quantized table dequantizes through its type's converter; a type without one
            // (Q8_1 among them) has no row form to gather.
            to_float = tezo_is_quantized(type) ? tezo_internal_get_type_traits(type).to_float : nullptr;
            if (to_float == nullptr) {
                TEZO_ASSERT(false);
            }
    }
    // The indices may come from outside (token ids): each one is checked against the table
    // before its row is read, and the planes they name must exist in the table.
    const int64_t n_table_rows = src0->ne[1];
    TEZO_ASSERT(src1->ne[1] <= src0->ne[2] && src1->ne[2] <= src0->ne[3]);
    const int64_t nc = src0->ne[0];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    // Work is divided by index, not by table row, so tasks may read the same table row but write
    // different rows of dst.
    const int32_t nr = (int32_t) tezo_nelements(src1);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t i = rows.ir0; i < rows.ir1; i++) {
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;
        // The index is read through src1's byte strides, so the index tensor need not be
        // contiguous.
        const int32_t r = *(const int32_t *) ((const char *) src1->data + i10 * src1->nb[0] + i11 * src1->nb[1] +
                                              i12 * src1->nb[2]);
        // This test must come before the assertion below, or a bad index would never reach the
        // recoverable path. The return ends this task's block, and rows it has already gathered
        // stay in dst.
        if (state != nullptr && (r < 0 || r >= n_table_rows)) {
            fprintf(stderr, "%s: row index %d out of range [0, %lld)\n", "tezo_compute_forward_get_rows", (int) r,
                    (long long) n_table_rows);
            tezo_compute_stop(state->shared, TEZO_STATUS_FAILED);
            return;
        }
        TEZO_ASSERT(r >= 0 && r < n_table_rows && "row index out of range");
        // The index's own plane picks the table plane: i11 and i12 step through dimensions 2 and 3
        // of the table, while r picks the row within that plane.
        const char * x = (const char *) src0->data + r * src0->nb[1] + i11 * src0->nb[2] + i12 * src0->nb[3];
        float * y = (float *) ((char *) dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3]);
        switch (type) {
            case TEZO_TYPE_F32: case TEZO_TYPE_I32:
                for (int64_t j = 0; j < nc; j++) {
                    // Four raw bytes are copied, so I32 values keep their bits and are not
                    // converted to float. Stepping by nb[0] also handles a table whose elements
                    // are not adjacent.
                    memcpy(y + j, x + j * src0->nb[0], 4);
                }
                break;
            case TEZO_TYPE_F16:
                for (int64_t j = 0; j < nc; j++) {
                    y[j] = tezo_compute_fp16_to_fp32(*(const tezo_fp16_t *) (x + j * src0->nb[0]));
                }
                break;
            case TEZO_TYPE_BF16:
                for (int64_t j = 0; j < nc; j++) {
                    y[j] = tezo_compute_bf16_to_fp32(*(const tezo_bf16_t *) (x + j * src0->nb[0]));
                }
                break;
            default:
                to_float(x, y, nc);
        }
    }
}

} // namespace

// Passes no state, so an index outside the table ends in the assertion.
void tezo_compute_forward_get_rows(const tezo_compute_params * params, tezo_tensor * dst) {
    get_rows(params, dst, nullptr);
}

void tezo_compute_forward_get_rows_checked(const tezo_compute_params * params, tezo_tensor * dst,
                                           tezo_compute_state * state) {
    get_rows(params, dst, state);
}

// Row i of src0 is added to the dst row named by index i. Indices {2, 0, 2} leave dst row 2 as the
// sum of source rows 0 and 2, row 0 as source row 1, and row 1 zero. Repeated indices hit the same
// row, so splitting this loop over tasks would make them race.
void tezo_compute_forward_get_rows_back(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32 && src0->type != TEZO_TYPE_F16) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(params->ith == 0);
    TEZO_ASSERT(tezo_is_contiguous(dst));
    if (params->type == TEZO_TASK_TYPE_INIT) {
        // The compute phase only adds, so dst must be cleared first; rows that no index names keep
        // these zeros.
        memset(dst->data, 0, tezo_nbytes(dst));
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }
    const int nc = (int) src0->ne[0];
    TEZO_ASSERT(dst->ne[0] == nc);
    // The loops below index a source row as a plain array, so its elements must be adjacent.
    if (src0->type == TEZO_TYPE_F16) {
        TEZO_ASSERT(src0->nb[0] == sizeof(tezo_fp16_t));
    } else {
        TEZO_ASSERT(src0->nb[0] == sizeof(float));
    }
    const int64_t n_dst_rows = tezo_nrows(dst);
    const int64_t n = tezo_nelements(src1);
    const int32_t * idx = (const int32_t *) src1->data;
    for (int64_t i = 0; i < n; i++) {
        const int32_t r = idx[i];
        TEZO_ASSERT(r >= 0 && r < n_dst_rows && "row index out of range");
        float * y = (float *) ((char *) dst->data + (size_t) r * dst->nb[1]);
        const char * x = (const char *) src0->data + (size_t) i * src0->nb[1];
        if (src0->type == TEZO_TYPE_F16) {
            for (int j = 0; j < nc; j++) {
                y[j] += tezo_compute_fp16_to_fp32(((const tezo_fp16_t *) x)[j]);
            }
        } else {
            for (int j = 0; j < nc; j++) {
                y[j] += ((const float *) x)[j];
            }
        }
    }
}

// Each row vector of length n becomes an n x n plane: {5, 7} gives the rows {5, 0} and {0, 7}. The
// outer two dimensions carry over unchanged.
void tezo_compute_forward_diag(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(params->ith == 0);
    if (tezo_is_side_phase(params)) {
        return;
    }
    // Brings in the ne and nb names for src0 (ne00, nb00 and so on) and dst (ne0, nb0 and so on)
    // used below.
    TEZO_UNARY_LOCALS;
    TEZO_ASSERT(ne00 == ne0);
    TEZO_ASSERT(ne00 == ne1);
    TEZO_ASSERT(ne01 == 1);
    TEZO_ASSERT(ne02 == ne2);
    TEZO_ASSERT(ne03 == ne3);
    TEZO_ASSERT(nb00 == sizeof(float));
    TEZO_ASSERT(nb0 == sizeof(float));
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            // There is no i1 term because the source has a single row per plane; i1 picks an
            // element of it instead.
            const float * x = (const float *) ((const char *) src0->data + i2 * nb02 + i3 * nb03);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * y = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    // Off-diagonal zeros are written explicitly, so dst needs no clearing
                    // beforehand.
                    y[i0] = i0 == i1 ? x[i1] : 0.0f;
                }
            }
        }
    }
}
