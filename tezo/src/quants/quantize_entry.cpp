// The quantization entry: one call that turns f32 rows into rows of any storable type, and the
// lifetime of the i-quant search tables. Tables are built and freed under the process-wide
// lock; a quantization holds them (a user count under the same lock) so that freeing waits for
// it instead of pulling the tables from under it.
#include "tezo.h"
#include "tezo-quants.h"
#include "core/tezo_impl.h"
#include "quants/iquant/iq_search.h"

#include <sched.h>

#include <cstring>

namespace {

int g_users = 0;   // guarded by the process-wide lock: quantizations holding the tables

// Builds the set type needs; the caller holds the lock. False for types without one.
bool build_for(tezo_type type) {
    switch (type) {
        case TEZO_TYPE_IQ2_XXS:
        case TEZO_TYPE_IQ2_XS:
        case TEZO_TYPE_IQ1_S:
        case TEZO_TYPE_IQ1_M:
        case TEZO_TYPE_IQ2_S:
            iq2xs_init_impl(type);
            return true;
        case TEZO_TYPE_IQ3_XXS:
            iq3xs_init_impl(256);
            return true;
        case TEZO_TYPE_IQ3_S:
            iq3xs_init_impl(512);
            return true;
        default:
            return false;
    }
}

// Returns the bytes written, or 0 for a type without a quantizer here, which the size check in
// tezo_quantize_chunk then catches whenever there are rows to write.
size_t quantize_rows(tezo_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                     const float * imatrix) {
    switch (type) {
        case TEZO_TYPE_Q4_0: return quantize_q4_0(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q4_1: return quantize_q4_1(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q5_0: return quantize_q5_0(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q5_1: return quantize_q5_1(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q8_0: return quantize_q8_0(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q2_K: return quantize_q2_K(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q3_K: return quantize_q3_K(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q4_K: return quantize_q4_K(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q5_K: return quantize_q5_K(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_Q6_K: return quantize_q6_K(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ2_XXS: return quantize_iq2_xxs(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ2_XS: return quantize_iq2_xs(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ2_S: return quantize_iq2_s(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ3_XXS: return quantize_iq3_xxs(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ3_S: return quantize_iq3_s(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ1_S: return quantize_iq1_s(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ1_M: return quantize_iq1_m(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ4_NL: return quantize_iq4_nl(src, dst, nrows, n_per_row, imatrix);
        case TEZO_TYPE_IQ4_XS: return quantize_iq4_xs(src, dst, nrows, n_per_row, imatrix);
        default: return 0;
    }
}

} // namespace

// Building and counting happen under one lock, so tezo_quantize_free cannot slip in between and
// free tables that are about to be used. A true result obliges the caller to call
// iq_tables_release once; after false it must not.
bool iq_tables_hold(tezo_type type) {
    tezo_critical_section_start();
    const bool held = build_for(type);
    if (held) g_users++;
    tezo_critical_section_end();
    return held;
}

// Belongs to exactly one hold that returned true. An extra call would cancel another
// quantization's count and let the tables be freed while it still reads them.
void iq_tables_release(void) {
    tezo_critical_section_start();
    g_users--;
    tezo_critical_section_end();
}

// Builds the tables ahead of time but counts no user, so a later tezo_quantize_free does not wait
// on account of this call.
void tezo_quantize_init(tezo_type type) {
    tezo_critical_section_start();
    build_for(type);
    tezo_critical_section_end();
}

void tezo_quantize_free(void) {
    tezo_critical_section_start();
    // The lock is dropped on every turn because iq_tables_release needs it to lower the count;
    // waiting with it held would deadlock. The loop ends with the lock held and the count at 0, so
    // no new holder can appear before the tables are gone. A thread that itself holds the tables
    // must not call this, as it would wait for itself.
    while (g_users > 0) {
        tezo_critical_section_end();
        sched_yield();
        tezo_critical_section_start();
    }
    iq2xs_free_impl(TEZO_TYPE_IQ2_XXS);
    iq2xs_free_impl(TEZO_TYPE_IQ2_XS);
    iq2xs_free_impl(TEZO_TYPE_IQ1_S);
    iq2xs_free_impl(TEZO_TYPE_IQ2_S);
    iq3xs_free_impl(256);
    iq3xs_free_impl(512);
    tezo_critical_section_end();
}

bool tezo_quantize_requires_imatrix(tezo_type type) {
    return type == TEZO_TYPE_IQ2_XXS || type == TEZO_TYPE_IQ2_XS || type == TEZO_TYPE_IQ1_S;
}

// src and dst point at the start of the whole data, and start counts values, not rows or bytes.
// With n_per_row = 512 and start = 1024, work begins at row 2 in both. The return value covers
// this chunk's bytes only.
size_t tezo_quantize_chunk(tezo_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix) {
    if (tezo_quantize_requires_imatrix(type)) {
        TEZO_ASSERT(imatrix != NULL);
    }
    TEZO_ASSERT(n_per_row > 0);
    // Named so that the assertion reads as the rule it checks.
    const struct {
        tezo_type_traits operator[](tezo_type t) const { return tezo_internal_get_type_traits(t); }
    } type_traits;
    TEZO_ASSERT(start % type_traits[type].blck_size == 0);
    TEZO_ASSERT(start % n_per_row == 0);
    // Taken before any quantizer runs and given back after the last table read, so a concurrent
    // free waits for this chunk. It also builds the tables, which makes a prior tezo_quantize_init
    // optional.
    const bool held = iq_tables_hold(type);
    const int64_t start_row = start / n_per_row;
    const size_t row_size = tezo_row_size(type, n_per_row);
    const int64_t n = nrows * n_per_row;
    size_t result = 0;
    // The three float types have a fixed size per value, so dst is cast and offset by start in
    // values. Block types pack many values together, so their offset is in bytes, as start_row *
    // row_size.
    switch (type) {
        case TEZO_TYPE_F16:
            tezo_fp32_to_fp16_row(src + start, (tezo_fp16_t *) dst + start, n);
            result = (size_t) n * sizeof(tezo_fp16_t);
            break;
        case TEZO_TYPE_BF16:
            tezo_fp32_to_bf16_row(src + start, (tezo_bf16_t *) dst + start, n);
            result = (size_t) n * sizeof(tezo_bf16_t);
            break;
        case TEZO_TYPE_F32:
            memcpy((float *) dst + start, src + start, (size_t) n * sizeof(float));
            result = (size_t) n * sizeof(float);
            break;
        default:
            // imatrix gets no offset, unlike src and dst: it holds one importance per column and
            // serves every row alike.
            result = quantize_rows(type, src + start, (char *) dst + start_row * row_size, nrows, n_per_row, imatrix);
    }
    if (held) iq_tables_release();
    TEZO_ASSERT(result == nrows * row_size);
    return result;
}
