// Sequence utility kernels: ARGSORT (per row, the indices that order the row by an exchange
// sort: idx[j] and idx[k] swap when x[idx[j]] > x[idx[k]], for j < k).
#include "cpu/ops/sequence_kernels.h"
#include "ops/ops_impl.h"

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
