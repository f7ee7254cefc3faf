// Whole-tensor fills and element access by flat or four-dimensional index.
#include "tezo.h"
#include "core/tezo_impl.h"

#include <cstring>

namespace {

// One element at p, read or written through the conversions of its type.
int32_t read_i32(tezo_type type, const void * p) {
    // A float source is cast to int32_t, which drops the fraction toward zero: an F32 element of
    // -2.7 reads as -2. The 16-bit float types are widened to float first and then follow the same
    // rule.
    switch (type) {
        case TEZO_TYPE_I8:   return *(const int8_t *) p;
        case TEZO_TYPE_I16:  return *(const int16_t *) p;
        case TEZO_TYPE_I32:  return *(const int32_t *) p;
        case TEZO_TYPE_F16:  return (int32_t) tezo_compute_fp16_to_fp32(*(const tezo_fp16_t *) p);
        case TEZO_TYPE_BF16: return (int32_t) tezo_compute_bf16_to_fp32(*(const tezo_bf16_t *) p);
        case TEZO_TYPE_F32:  return (int32_t) *(const float *) p;
        default: TEZO_ASSERT(false);
    }
}

// Integers up to 2^24 in magnitude come back exactly. Beyond that an I32 element may be rounded,
// since a float holds 24 significant bits: 16777217 reads as 16777216.
float read_f32(tezo_type type, const void * p) {
    switch (type) {
        case TEZO_TYPE_I8:   return (float) *(const int8_t *) p;
        case TEZO_TYPE_I16:  return (float) *(const int16_t *) p;
        case TEZO_TYPE_I32:  return (float) *(const int32_t *) p;
        case TEZO_TYPE_F16:  return tezo_compute_fp16_to_fp32(*(const tezo_fp16_t *) p);
        case TEZO_TYPE_BF16: return tezo_compute_bf16_to_fp32(*(const tezo_bf16_t *) p);
        case TEZO_TYPE_F32:  return *(const float *) p;
        default: TEZO_ASSERT(false);
    }
}

// The narrow integer types keep just the low bits of v, so 300 stored in an I8 element becomes 44
// (300 - 256). For F16 and BF16 the value is rounded to float first and then to 16 bits.
void write_i32(tezo_type type, void * p, int32_t v) {
    switch (type) {
        case TEZO_TYPE_I8:   *(int8_t *) p = (int8_t) v; break;
        case TEZO_TYPE_I16:  *(int16_t *) p = (int16_t) v; break;
        case TEZO_TYPE_I32:  *(int32_t *) p = v; break;
        case TEZO_TYPE_F16:  *(tezo_fp16_t *) p = tezo_compute_fp32_to_fp16((float) v); break;
        case TEZO_TYPE_BF16: *(tezo_bf16_t *) p = tezo_compute_fp32_to_bf16((float) v); break;
        case TEZO_TYPE_F32:  *(float *) p = (float) v; break;
        default: TEZO_ASSERT(false);
    }
}

// Integer types take v with its fraction dropped, so 2.9 is stored as 2. The 16-bit float types
// follow the rules in fp16.h: for F16 a value of 65520 or more becomes infinity, and for BF16 a
// subnormal becomes a signed zero.
void write_f32(tezo_type type, void * p, float v) {
    switch (type) {
        case TEZO_TYPE_I8:   *(int8_t *) p = (int8_t) v; break;
        case TEZO_TYPE_I16:  *(int16_t *) p = (int16_t) v; break;
        case TEZO_TYPE_I32:  *(int32_t *) p = (int32_t) v; break;
        case TEZO_TYPE_F16:  *(tezo_fp16_t *) p = tezo_compute_fp32_to_fp16(v); break;
        case TEZO_TYPE_BF16: *(tezo_bf16_t *) p = tezo_compute_fp32_to_bf16(v); break;
        case TEZO_TYPE_F32:  *(float *) p = v; break;
        default: TEZO_ASSERT(false);
    }
}

// The flat functions address contiguous tensors as arrays; this checks the element width the
// way the contiguous path expects it.
void check_flat_width(const tezo_tensor * t) {
    switch (t->type) {
        case TEZO_TYPE_I8:   TEZO_ASSERT(t->nb[0] == sizeof(int8_t)); break;
        case TEZO_TYPE_I16:  TEZO_ASSERT(t->nb[0] == sizeof(int16_t)); break;
        case TEZO_TYPE_I32:  TEZO_ASSERT(t->nb[0] == sizeof(int32_t)); break;
        case TEZO_TYPE_F16:  TEZO_ASSERT(t->nb[0] == sizeof(tezo_fp16_t)); break;
        case TEZO_TYPE_BF16: TEZO_ASSERT(t->nb[0] == sizeof(tezo_bf16_t)); break;
        case TEZO_TYPE_F32:  TEZO_ASSERT(t->nb[0] == sizeof(float)); break;
        default: TEZO_ASSERT(false);
    }
}

// The strides nb are in bytes, so this also works for views with gaps or permuted dimensions. In
// an F32 tensor with nb[0] = 4 and nb[1] = 16, element (2, 1, 0, 0) lies 2 * 4 + 1 * 16 = 24 bytes
// past data. No index is compared with ne here; staying in range is up to the caller.
char * element_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Contiguous tensors are addressed as arrays of their element type; others through the
// four-dimensional index.
char * element_1d(const tezo_tensor * t, int i) {
    // The flat index counts elements in index order with dimension 0 fastest, which differs from
    // memory order once there are gaps or permuted strides. It is therefore split into four
    // indices before any stride is applied.
    if (!tezo_is_contiguous(t)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        tezo_unravel_index(t, i, &id[0], &id[1], &id[2], &id[3]);
        return element_nd(t, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
    }
    check_flat_width(t);
    return (char *) t->data + (size_t) i * t->nb[0];
}

// Calls f with the address of each element, row by row. Rows are stepped by nb[1], so padding
// after a row is left untouched, but the elements inside a row must be packed at the type's size
// and all rows, across dimensions 2 and 3 too, must be nb[1] apart.
template <typename F>
void for_each_element(tezo_tensor * t, F && f) {
    const int64_t nr = tezo_nrows(t);
    const int64_t nc = t->ne[0];
    const size_t n1 = t->nb[1];
    const size_t es = tezo_type_size(t->type);
    for (int64_t r = 0; r < nr; r++) {
        char * row = (char *) t->data + r * n1;
        for (int64_t i = 0; i < nc; i++) {
            f(row + i * es);
        }
    }
}

} // namespace

tezo_tensor * tezo_set_i32(tezo_tensor * t, int32_t value) {
    const tezo_type type = t->type;
    // Checking the type before the loop makes an unsupported one fail even for a tensor without
    // elements, where write_i32 would never run.
    switch (type) {
        case TEZO_TYPE_I8: case TEZO_TYPE_I16: case TEZO_TYPE_I32:
        case TEZO_TYPE_F16: case TEZO_TYPE_BF16: case TEZO_TYPE_F32: break;
        default: TEZO_ASSERT(false);
    }
    for_each_element(t, [&](char * p) { write_i32(type, p, value); });
    return t;
}

tezo_tensor * tezo_set_f32(tezo_tensor * t, float value) {
    const tezo_type type = t->type;
    switch (type) {
        case TEZO_TYPE_I8: case TEZO_TYPE_I16: case TEZO_TYPE_I32:
        case TEZO_TYPE_F16: case TEZO_TYPE_BF16: case TEZO_TYPE_F32: break;
        default: TEZO_ASSERT(false);
    }
    for_each_element(t, [&](char * p) { write_f32(type, p, value); });
    return t;
}

// Works on bytes, so it takes any type, including those the typed fills refuse. It writes through
// data directly, which must be memory the host can address.
tezo_tensor * tezo_set_zero(tezo_tensor * t) {
    TEZO_ASSERT(t->data != NULL);
    memset(t->data, 0, tezo_nbytes(t));
    return t;
}

// Peels off dimension 3 first and passes the remainder down. With ne = {4, 3, 2, 1} and i = 17: 17
// / 24 gives i3 = 0, 17 / 12 gives i2 = 1 with 5 left, 5 / 4 gives i1 = 1, and i0 = 1. ne[0],
// ne[1] and ne[2] must be nonzero because they are divisors.
void tezo_unravel_index(const tezo_tensor * t, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3) {
    const int64_t ne2 = t->ne[2];
    const int64_t ne1 = t->ne[1];
    const int64_t ne0 = t->ne[0];
    const int64_t i3_ = i / (ne2 * ne1 * ne0);
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0;
    // A caller that needs only some of the indices passes null for the others.
    if (i0) { *i0 = i0_; }
    if (i1) { *i1 = i1_; }
    if (i2) { *i2 = i2_; }
    if (i3) { *i3 = i3_; }
}

int32_t tezo_get_i32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3) {
    return read_i32(t->type, element_nd(t, i0, i1, i2, i3));
}

// The const covers the tensor's description, not its elements: the bytes behind data are written.
void tezo_set_i32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3, int32_t value) {
    write_i32(t->type, element_nd(t, i0, i1, i2, i3), value);
}

float tezo_get_f32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3) {
    return read_f32(t->type, element_nd(t, i0, i1, i2, i3));
}

void tezo_set_f32_nd(const tezo_tensor * t, int i0, int i1, int i2, int i3, float value) {
    write_f32(t->type, element_nd(t, i0, i1, i2, i3), value);
}

// The flat index is an int, so these four reach no further than element 2^31 - 1; the functions
// with four indices can address elements beyond it.
int32_t tezo_get_i32_1d(const tezo_tensor * t, int i) { return read_i32(t->type, element_1d(t, i)); }
void tezo_set_i32_1d(const tezo_tensor * t, int i, int32_t value) { write_i32(t->type, element_1d(t, i), value); }
float tezo_get_f32_1d(const tezo_tensor * t, int i) { return read_f32(t->type, element_1d(t, i)); }
void tezo_set_f32_1d(const tezo_tensor * t, int i, float value) { write_f32(t->type, element_1d(t, i), value); }
