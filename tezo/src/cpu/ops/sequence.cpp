// Sequence utility kernels: ARANGE (x[i] = start + i*step), TIMESTEP_EMBEDDING (row i:
// cos(t_i*f_j) | sin(t_i*f_j), f_j = exp(-ln(max_period)*j/half)), ARGSORT (per row, the indices
// that order the row by an exchange sort: idx[j] and idx[k] swap when x[idx[j]] > x[idx[k]], for
// j < k), WIN_PART / WIN_UNPART (square windows of an image and back), GET_REL_POS (row (i1, i2)
// = table row k-1-i1+i2) and ADD_REL_POS (scores[r][c] += ph[r] + pw[c] per block).
#include "cpu/ops/sequence_kernels.h"
#include "ops/ops_impl.h"

#include <cmath>
#include <cstring>

namespace tezo::cpu::scalar {

namespace {

// The pass over j keeps the value at position j in a register: it is the one every later k is
// compared with, and each swap only exchanges it with the value at k. The swaps are selects, so
// the loop has no branch that depends on the data.
template <bool descending>
void exchange_sort(int64_t n, int32_t * idx, float * val) {
    for (int64_t j = 0; j < n; j++) {
        int32_t cj = idx[j];
        float vj = val[j];
        for (int64_t k = j + 1; k < n; k++) {
            const int32_t ck = idx[k];
            const float vk = val[k];
            const bool swap = descending ? vj < vk : vj > vk;
            idx[k] = swap ? cj : ck;
            val[k] = swap ? vj : vk;
            cj = swap ? ck : cj;
            vj = swap ? vk : vj;
        }
        idx[j] = cj;
        val[j] = vj;
    }
}

} // namespace

void argsort_row(int64_t n, int32_t * idx, float * val, const float * x, int64_t sx, bool descending) {
    for (int64_t j = 0; j < n; j++) {
        idx[j] = (int32_t) j;
        val[j] = x[j * sx];
    }
    if (descending) {
        exchange_sort<true>(n, idx, val);
    } else {
        exchange_sort<false>(n, idx, val);
    }
}

} // namespace tezo::cpu::scalar

namespace {

// The longest row whose values the sort keeps beside its indices on the stack; longer rows
// (not met in expert routing) take the same exchanges with the values read through the indices.
constexpr int64_t k_sort_stack_values = 2048;

// The exchange sort over a row too long for the stack: the values are read through the indices.
void argsort_row_long(int64_t n, int32_t * idx, const float * x, int64_t sx, bool descending) {
    for (int64_t j = 0; j < n; j++) {
        idx[j] = (int32_t) j;
    }
    for (int64_t j = 0; j < n; j++) {
        for (int64_t k = j + 1; k < n; k++) {
            const float a = x[idx[j] * sx], b = x[idx[k] * sx];
            if (descending ? a < b : a > b) {
                const int32_t t = idx[j];
                idx[j] = idx[k];
                idx[k] = t;
            }
        }
    }
}

} // namespace

void tezo_compute_forward_argsort(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    TEZO_ASSERT(nb0 == sizeof(float));
    // The indices fill a tensor of the source's extents; anything else would be written out of
    // bounds or left unwritten.
    TEZO_ASSERT(dst->type == TEZO_TYPE_I32 && tezo_are_same_shape(src0, dst));
    TEZO_ASSERT(nb00 % sizeof(float) == 0);
    // The indices are 32-bit.
    TEZO_ASSERT(ne00 <= INT32_MAX);
    const int order = tezo_get_op_params_i32(dst, 0);
    const bool sorts = order == TEZO_SORT_ORDER_ASC || order == TEZO_SORT_ORDER_DESC;
    const bool descending = order == TEZO_SORT_ORDER_DESC;
    const int64_t sx = (int64_t) (nb00 / sizeof(float));
    const int64_t nr = ne01 * ne02 * ne03;
    float val[k_sort_stack_values];
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const int64_t i1 = r % ne01, i2 = (r / ne01) % ne02, i3 = r / (ne01 * ne02);
        const float * x = (const float *) ((const char *) src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03);
        int32_t * idx = (int32_t *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
        if (!sorts) {
            // An order that is neither ascending nor descending sorts nothing.
            for (int64_t j = 0; j < ne00; j++) {
                idx[j] = (int32_t) j;
            }
        } else if (ne00 <= k_sort_stack_values) {
            tezo::cpu::scalar::argsort_row(ne00, idx, val, x, sx, descending);
        } else {
            argsort_row_long(ne00, idx, x, sx, descending);
        }
    }
}

void tezo_compute_forward_arange(const tezo_compute_params * params, tezo_tensor * dst) {
    if (dst->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_ASSERT(dst->nb[0] == sizeof(float));
    const float start = tezo_get_op_params_f32(dst, 0);
    const float stop = tezo_get_op_params_f32(dst, 1);
    const float step = tezo_get_op_params_f32(dst, 2);
    const int64_t steps = (int64_t) ceilf((stop - start) / step);
    TEZO_ASSERT(tezo_nelements(dst) == steps);
    float * y = (float *) dst->data;
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        y[i] = fmaf(step, (float) i, start);
    }
}

void tezo_compute_forward_timestep_embedding(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    const int dim = tezo_get_op_params_i32(dst, 0);
    const int max_period = tezo_get_op_params_i32(dst, 1);
    const int half = dim / 2;
    // Every row holds dim values, plus one zero column for an odd dim.
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32 && dst->nb[0] == sizeof(float));
    TEZO_ASSERT(dst->ne[0] >= dim + dim % 2 && dst->ne[1] >= src0->ne[0]);
    const float L = logf((float) max_period);
    const float * ts = (const float *) src0->data;
    for (int64_t i = 0; i < src0->ne[0]; i++) {
        float * row = (float *) ((char *) dst->data + i * dst->nb[1]);
        for (int j = params->ith; j < half; j += params->nth) {
            const float freq = expf((-L * (float) j) / (float) half);
            const float arg = ts[i] * freq;
            row[j] = cosf(arg);
            row[j + half] = sinf(arg);
        }
        if (dim % 2 != 0 && params->ith == 0) {
            // Columns 2*half = dim - 1 and dim are beyond the cosines and sines: both are zero,
            // so no element of the row is left unwritten.
            row[dim - 1] = 0.0f;
            row[dim] = 0.0f;
        }
    }
}

void tezo_compute_forward_win_part(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    TEZO_UNARY_LOCALS;
    const int32_t npx = tezo_get_op_params_i32(dst, 0);
    const int32_t npy = tezo_get_op_params_i32(dst, 1);
    const int32_t w = tezo_get_op_params_i32(dst, 2);
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32 && ne0 == ne00 && ne1 == w && ne2 == w && ne3 == (int64_t) npx * npy);
    for (int64_t py = 0; py < npy; py++) {
        for (int64_t px = 0; px < npx; px++) {
            const int64_t i3 = py * npx + px;
            for (int64_t i2 = 0; i2 < w; i2++) {
                for (int64_t i1 = 0; i1 < w; i1++) {
                    const int64_t row = py * w + i2, col = px * w + i1;
                    float * y = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
                    if (row >= ne02 || col >= ne01) {
                        for (int64_t i0 = 0; i0 < ne00; i0++) {
                            *(float *) ((char *) y + i0 * nb0) = 0.0f;
                        }
                        continue;
                    }
                    const char * x = (const char *) src0->data + col * nb01 + row * nb02;
                    for (int64_t i0 = 0; i0 < ne00; i0++) {
                        *(float *) ((char *) y + i0 * nb0) = *(const float *) (x + i0 * nb00);
                    }
                }
            }
        }
    }
}

void tezo_compute_forward_win_unpart(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    TEZO_UNARY_LOCALS;
    const int32_t w = tezo_get_op_params_i32(dst, 0);
    TEZO_ASSERT(w > 0);
    const int64_t px = (w - ne1 % w) % w;
    const int64_t npx = (ne1 + px) / w;
    // Every window the result reads must exist.
    const int64_t npy = (ne2 + (w - ne2 % w) % w) / w;
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32 && ne0 == ne00 && ne01 == w && ne02 == w && ne03 >= npx * npy);
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            const int64_t win = (i2 / w) * npx + i1 / w;
            const char * x = (const char *) src0->data + (i1 % w) * nb01 + (i2 % w) * nb02 + win * nb03;
            char * y = (char *) dst->data + i1 * nb1 + i2 * nb2;
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                *(float *) (y + i0 * nb0) = *(const float *) (x + i0 * nb00);
            }
        }
    }
}

void tezo_compute_forward_get_rel_pos(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F16 && src0->type != TEZO_TYPE_BF16) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    TEZO_UNARY_LOCALS;
    const int64_t k = ne1;
    // 16-bit values copied bit for bit from rows that exist.
    TEZO_ASSERT(tezo_type_size(dst->type) == 2 && nb0 == 2 && nb00 == 2);
    TEZO_ASSERT(ne0 == ne00 && ne01 >= k - 1 + ne2);
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < k; i1++) {
            const int64_t pos = (k - 1 - i1) + i2;
            memcpy((char *) dst->data + i1 * nb1 + i2 * nb2, (const char *) src0->data + pos * nb01,
                   (size_t) ne0 * 2);
        }
    }
}

void tezo_compute_forward_add_rel_pos(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const tezo_tensor * src2 = dst->src[2];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    const bool inplace = tezo_get_op_params_i32(dst, 0) != 0;
    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (!inplace && params->ith == 0) {
            TEZO_ASSERT(tezo_nbytes(dst) == tezo_nbytes(src0));
            memcpy(dst->data, src0->data, tezo_nbytes(dst));
        }
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // Each (i11, i12, i13) block of ne10 x ne10 scores exists in the dense result.
    TEZO_ASSERT(tezo_is_contiguous(dst) && tezo_nelements(dst) >= ne10 * ne10 * ne11 * ne12 * ne13);
    const float * pw = (const float *) src1->data;
    const float * ph = (const float *) src2->data;
    float * y = (float *) dst->data;
    const tezo_row_block planes = tezo_rows_of_task((int32_t) ne13, params->ith, params->nth);
    for (int64_t i13 = planes.ir0; i13 < planes.ir1; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const int64_t base = ((i13 * ne12 + i12) * ne11 + i11) * ne10;
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    const int64_t pos = base + i10;
                    const float eh = ph[pos];
                    const float ew = pw[pos];
                    for (int64_t m = 0; m < ne10; m++) {
                        y[pos * ne10 + m] += eh;
                        y[base * ne10 + i10 + m * ne10] += ew;
                    }
                }
            }
        }
    }
}
