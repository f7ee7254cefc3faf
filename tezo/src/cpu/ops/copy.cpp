// Copies and type conversions: the k-th element of src0 in row-major order becomes the k-th
// element of dst in row-major order, converted to dst's type; both sides may have any strides.
#include "cpu/ops/matmul_kernels.h"
#include "core/fp16.h"

#include <algorithm>
#include <cstring>

namespace {

// Converts n dense units (elements, or blocks for a same-type block copy) from s to d.
using dense_fn = void (*)(const void * s, void * d, int64_t n, size_t unit);

void dense_same(const void * s, void * d, int64_t n, size_t unit) { memcpy(d, s, (size_t) n * unit); }
void dense_f32_f16(const void * s, void * d, int64_t n, size_t) {
    tezo_fp32_to_fp16_row((const float *) s, (tezo_fp16_t *) d, n);
}
void dense_f32_bf16(const void * s, void * d, int64_t n, size_t) {
    tezo_fp32_to_bf16_row((const float *) s, (tezo_bf16_t *) d, n);
}
void dense_f16_f32(const void * s, void * d, int64_t n, size_t) {
    tezo_fp16_to_fp32_row((const tezo_fp16_t *) s, (float *) d, n);
}
void dense_bf16_f32(const void * s, void * d, int64_t n, size_t) {
    tezo_bf16_to_fp32_row((const tezo_bf16_t *) s, (float *) d, n);
}
// bf16 to f16 goes through f32 exactly; a small stack row keeps it vectorised without scratch.
void dense_bf16_f16(const void * s, void * d, int64_t n, size_t) {
    float tmp[64];
    const tezo_bf16_t * x = (const tezo_bf16_t *) s;
    tezo_fp16_t * y = (tezo_fp16_t *) d;
    for (int64_t i = 0; i < n; i += 64) {
        const int64_t m = std::min<int64_t>(64, n - i);
        tezo_bf16_to_fp32_row(x + i, tmp, m);
        tezo_fp32_to_fp16_row(tmp, y + i, m);
    }
}

// One pair of element types copied element by element (dense runs through dense_fn).
struct unit_copy {
    dense_fn dense;
    size_t src_unit;  // bytes of one source unit
    size_t dst_unit;  // bytes of one destination unit
    int64_t blck;     // elements per unit (above 1 only for same-type block copies)
};

// Moves one unit of 1, 2, 4 or 8 bytes: a constant-size copy the compiler turns into one load
// and one store, where a memcpy of a run-time size would be a call.
void move_unit(char * d, const char * s, size_t unit) {
    switch (unit) {
        case 1: *d = *s; break;
        case 2: memcpy(d, s, 2); break;
        case 4: memcpy(d, s, 4); break;
        default: memcpy(d, s, 8); break;
    }
}

// n units from s (units ss bytes apart) to d (units ds bytes apart). A strided side goes through a
// stack row, so that the converter runs once per 64 units instead of once per unit.
void copy_run(const char * s, size_t ss, char * d, size_t ds, int64_t n, const unit_copy & uc) {
    const bool s_dense = ss == uc.src_unit;
    const bool d_dense = ds == uc.dst_unit;
    if (s_dense && d_dense) {
        uc.dense(s, d, n, uc.src_unit);
        return;
    }
    if (uc.blck != 1 || uc.src_unit > 8 || uc.dst_unit > 8) {
        for (int64_t i = 0; i < n; i++) {
            uc.dense(s + i * (int64_t) ss, d + i * (int64_t) ds, 1, uc.src_unit);
        }
        return;
    }
    constexpr int64_t chunk = 64;
    alignas(32) char sbuf[chunk * 8];
    alignas(32) char dbuf[chunk * 8];
    for (int64_t i = 0; i < n; i += chunk) {
        const int64_t m = std::min(chunk, n - i);
        const char * sp = s + i * (int64_t) ss;
        if (!s_dense) {
            for (int64_t j = 0; j < m; j++) {
                move_unit(sbuf + j * (int64_t) uc.src_unit, sp + j * (int64_t) ss, uc.src_unit);
            }
            sp = sbuf;
        }
        char * dp = d_dense ? d + i * (int64_t) ds : dbuf;
        uc.dense(sp, dp, m, uc.src_unit);
        if (!d_dense) {
            for (int64_t j = 0; j < m; j++) {
                move_unit(d + (i + j) * (int64_t) ds, dbuf + j * (int64_t) uc.dst_unit, uc.dst_unit);
            }
        }
    }
}

// Both sides of one shape: source row i01 of a plane is destination row i01 of that plane, with no
// flat index to divide out per row. A copy into a strided view (the value cache, stored
// transposed, one row per value dimension) writes one cache line per row, a line the rest of
// the graph has pushed out to a far cache level: the rows a few ahead are fetched early, so that
// those misses overlap instead of stalling the stores one after another.
void copy_rows_same_shape(const tezo_tensor * src0, tezo_tensor * dst, const unit_copy & uc, int64_t ir0,
                          int64_t ir1) {
    TEZO_UNARY_LOCALS;
    constexpr int64_t ahead = 8;
    const int64_t nu = ne00 / uc.blck;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            const char * splane = (const char *) src0->data + i02 * nb02 + i03 * nb03;
            char * dplane = (char *) dst->data + i02 * nb2 + i03 * nb3;
            for (int64_t i01 = ir0; i01 < std::min(ir0 + ahead, ir1); i01++) {
                __builtin_prefetch(dplane + i01 * nb1, 1);
            }
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                if (i01 + ahead < ir1) {
                    __builtin_prefetch(dplane + (i01 + ahead) * nb1, 1);
                }
                copy_run(splane + i01 * nb01, nb00, dplane + i01 * nb1, nb0, nu, uc);
            }
        }
    }
}

// Element-wise placement shared by every path that is not a row converter: each task takes its
// block of src0 rows (dimension 1) in every plane and writes them to the flat dst positions of
// those elements, in runs that are dense on both sides where they can be.
void copy_units(const tezo_compute_params * params, tezo_tensor * dst, const unit_copy & uc) {
    const tezo_tensor * src0 = dst->src[0];
    TEZO_UNARY_LOCALS;
    const auto [ir0, ir1] = tezo_rows_of_task((int32_t) ne01, params->ith, params->nth);
    if (ir0 >= ir1) {
        return;
    }
    // Rows hold whole blocks: a block copy moves blocks, never a block's bytes per element.
    TEZO_ASSERT(ne00 % uc.blck == 0 && ne0 % uc.blck == 0);
    if (tezo_are_same_shape(src0, dst)) {
        copy_rows_same_shape(src0, dst, uc, ir0, ir1);
        return;
    }
    const int64_t nu00 = ne00 / uc.blck;  // units per source row
    const int64_t nu0 = ne0 / uc.blck;    // units per destination row
    const bool dst_cont = tezo_is_contiguous(dst);
    char * const ddata = (char *) dst->data;

    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                const char * srow = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                const int64_t k = ((i03 * ne02 + i02) * ne01 + i01) * nu00;  // flat unit index
                if (dst_cont) {
                    copy_run(srow, nb00, ddata + k * (int64_t) uc.dst_unit, uc.dst_unit, nu00, uc);
                    continue;
                }
                // dst indices of unit k
                int64_t i10 = k % nu0;
                int64_t rest = k / nu0;
                int64_t i11 = rest % ne1;
                rest /= ne1;
                int64_t i12 = rest % ne2;
                int64_t i13 = rest / ne2;
                int64_t i00 = 0;
                while (i00 < nu00) {
                    const int64_t len = std::min(nu00 - i00, nu0 - i10);
                    char * d = ddata + i10 * nb0 + i11 * nb1 + i12 * nb2 + i13 * nb3;
                    copy_run(srow + i00 * nb00, nb00, d, nb0, len, uc);
                    i00 += len;
                    i10 += len;
                    if (i10 == nu0) {
                        i10 = 0;
                        if (++i11 == ne1) {
                            i11 = 0;
                            if (++i12 == ne2) {
                                i12 = 0;
                                i13++;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Rows through dst's from_float into a contiguous dst; F16 and BF16 sources are first widened
// into the task's f32 work row.
void copy_rows_from_float(const tezo_compute_params * params, tezo_tensor * dst, tezo_from_float_t from_float) {
    const tezo_tensor * src0 = dst->src[0];
    TEZO_UNARY_LOCALS;
    const int64_t blck = tezo_blck_size(dst->type);
    // The converters work in whole blocks; a row with a remainder would leave dst partly unwritten.
    TEZO_ASSERT(ne00 % blck == 0);
    const auto [ir0, ir1] = tezo_rows_of_task((int32_t) ne01, params->ith, params->nth);
    if (ir0 >= ir1) {
        return;
    }
    const size_t rs = (size_t) (ne00 / blck) * tezo_type_size(dst->type);
    float * work = nullptr;
    if (src0->type != TEZO_TYPE_F32) {
        // The task's row lies at (ne00 + 16) * ith floats: a cache line apart from its neighbour's.
        const size_t first = (size_t) (ne00 + 16) * (size_t) params->ith;
        TEZO_ASSERT(params->wdata != nullptr && params->wsize >= (first + (size_t) ne00) * sizeof(float));
        work = (float *) params->wdata + first;
    }
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                const char * srow = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                char * d = (char *) dst->data + ((i03 * ne02 + i02) * ne01 + i01) * (int64_t) rs;
                if (src0->type == TEZO_TYPE_F32) {
                    from_float((const float *) srow, d, ne00);
                    continue;
                }
                if (src0->type == TEZO_TYPE_F16) {
                    tezo_fp16_to_fp32_row((const tezo_fp16_t *) srow, work, ne00);
                } else {
                    tezo_bf16_to_fp32_row((const tezo_bf16_t *) srow, work, ne00);
                }
                from_float(work, d, ne00);
            }
        }
    }
}

dense_fn float_pair(tezo_type s, tezo_type d) {
    if (s == TEZO_TYPE_F32 && d == TEZO_TYPE_F16) return dense_f32_f16;
    if (s == TEZO_TYPE_F32 && d == TEZO_TYPE_BF16) return dense_f32_bf16;
    if (s == TEZO_TYPE_F16 && d == TEZO_TYPE_F32) return dense_f16_f32;
    if (s == TEZO_TYPE_BF16 && d == TEZO_TYPE_F32) return dense_bf16_f32;
    if (s == TEZO_TYPE_BF16 && d == TEZO_TYPE_F16) return dense_bf16_f16;
    return nullptr;
}

void dup_same(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    TEZO_ASSERT(tezo_nelements(dst) == tezo_nelements(src0));
    if (tezo_is_side_phase(params)) {
        return;
    }
    if (tezo_is_contiguous(dst) && tezo_is_contiguous(src0)) {
        tezo_compute_forward_dup_same_cont(params, dst);
        return;
    }
    const size_t ts = tezo_type_size(dst->type);
    copy_units(params, dst, { dense_same, ts, ts, tezo_blck_size(dst->type) });
}

// F32, F16 and BF16 sources into a different type.
void dup_convert(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    TEZO_ASSERT(tezo_nelements(dst) == tezo_nelements(src0));
    if (tezo_is_side_phase(params)) {
        return;
    }
    const tezo_type st = src0->type;
    const tezo_type dt = dst->type;
    if (const dense_fn fn = float_pair(st, dt)) {
        // Between the float types every layout is supported, element by element.
        copy_units(params, dst, { fn, tezo_type_size(st), tezo_type_size(dt), 1 });
        return;
    }
    // Everything else goes through dst's row converter: a dense source row into a contiguous dst.
    const tezo_from_float_t from_float = tezo_internal_get_type_traits(dt).from_float;
    const bool dense = src0->nb[0] == tezo_type_size(st);
    if (!tezo_is_contiguous(dst) || !dense || from_float == nullptr) {
        TEZO_ASSERT(false);
    }
    copy_rows_from_float(params, dst, from_float);
}

} // namespace

void tezo_compute_forward_dup_same_cont(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    TEZO_ASSERT(tezo_nelements(dst) == tezo_nelements(src0));
    TEZO_ASSERT(tezo_is_contiguous(dst) && tezo_is_contiguous(src0));
    TEZO_ASSERT(src0->type == dst->type);
    if (tezo_is_side_phase(params)) {
        return;
    }
    const size_t ts = tezo_type_size(dst->type);
    const int64_t nk = tezo_nelements(dst) / tezo_blck_size(dst->type);
    const int64_t dr = (nk + params->nth - 1) / params->nth;
    const int64_t k0 = dr * params->ith;
    const int64_t k1 = std::min(k0 + dr, nk);
    if (k0 < k1) {
        memcpy((char *) dst->data + k0 * (int64_t) ts, (const char *) src0->data + k0 * (int64_t) ts,
               (size_t) (k1 - k0) * ts);
    }
}

void tezo_compute_forward_dup(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type == dst->type) {
        dup_same(params, dst);
        return;
    }
    switch (src0->type) {
        case TEZO_TYPE_F32:
        case TEZO_TYPE_F16:
        case TEZO_TYPE_BF16:
            dup_convert(params, dst);
            return;
        default:
            // No dequantizing or integer conversions.
            TEZO_ASSERT(false);
    }
}
