// Pooling and resampling kernels: POOL_1D and POOL_2D (the largest value or the mean of each
// window), UPSCALE (y[i] = x[floor(i / (ne / ne_src))] per axis) and PAD (x where it exists, 0 past
// the end of each axis).
#include "cpu/ops/image_kernels.h"
#include "ops/ops_impl.h"

#include <cfloat>
#include <cstring>

namespace {

// Strides are in bytes, so the sum is formed on a char pointer and cast last. This also reads
// sources whose rows or planes are not packed. Indices are not checked here; callers keep them
// inside the tensor.
inline const float * f32_at(const tezo_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

} // namespace

void tezo_compute_forward_pool_1d(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const int32_t op = tezo_get_op_params_i32(dst, 0);
    const int32_t k0 = tezo_get_op_params_i32(dst, 1);
    const int32_t s0 = tezo_get_op_params_i32(dst, 2);
    const int32_t p0 = tezo_get_op_params_i32(dst, 3);
    // No padding and a step equal to the window size mean that windows lie side by side, which is
    // why window i can start at i * k0 below.
    TEZO_ASSERT(p0 == 0);
    TEZO_ASSERT(k0 == s0);
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    // Task 0 does all the work and the other tasks return. In pool_2d the task number is asserted
    // instead, so that kernel must be run with a single task.
    if (tezo_is_side_phase(params) || params->ith != 0) {
        return;
    }
    if (op != TEZO_OP_POOL_MAX && op != TEZO_OP_POOL_AVG) {
        TEZO_ASSERT(false);
    }
    TEZO_UNARY_LOCALS;
    // Every window lies inside its row and every source row has its result row.
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32 && ne0 * k0 <= ne00 && ne1 * ne2 * ne3 == ne01 * ne02 * ne03);
    // The result is written through one pointer that advances an element per window, so dst must
    // have no gaps.
    TEZO_ASSERT(tezo_is_contiguous(dst));
    float * y = (float *) dst->data;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                // Elements left over at the row's end belong to no window: ne00 = 10 and k0 = 3
                // allow three windows, and element 9 is not read.
                for (int64_t i = 0; i < ne0; i++, y++) {
                    float v = op == TEZO_OP_POOL_MAX ? -FLT_MAX : 0.0f;
                    for (int64_t k = i * k0; k < i * k0 + k0; k++) {
                        const float x = *f32_at(src0, k, i01, i02, i03);
                        if (op == TEZO_OP_POOL_MAX) {
                            v = x > v ? x : v;
                        } else {
                            v += x;
                        }
                    }
                    *y = op == TEZO_OP_POOL_AVG ? v / (float) k0 : v;
                }
            }
        }
    }
}

// Visits the result in memory order and gathers one window per output element from the matching
// source plane. Windows may overlap, leave gaps or reach past the image, depending on size, step
// and padding.
void tezo_compute_forward_pool_2d(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src = dst->src[0];
    TEZO_ASSERT(src->type == TEZO_TYPE_F32);
    TEZO_ASSERT(params->ith == 0);
    if (tezo_is_side_phase(params)) {
        return;
    }
    const int32_t op = tezo_get_op_params_i32(dst, 0);
    const int32_t k0 = tezo_get_op_params_i32(dst, 1), k1 = tezo_get_op_params_i32(dst, 2);
    const int32_t s0 = tezo_get_op_params_i32(dst, 3), s1 = tezo_get_op_params_i32(dst, 4);
    const int32_t p0 = tezo_get_op_params_i32(dst, 5), p1 = tezo_get_op_params_i32(dst, 6);
    if (op != TEZO_OP_POOL_MAX && op != TEZO_OP_POOL_AVG) {
        TEZO_ASSERT(false);
    }
    const int64_t IW = src->ne[0], IH = src->ne[1];
    const int64_t Wo = dst->ne[0], Ho = dst->ne[1];
    // One result plane per source plane: a source of more planes than the result holds would be
    // written past its end.
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32 && tezo_is_contiguous(dst));
    // Only the product of the two outer extents has to match, because y runs on through the planes
    // without using dst's own i2 and i3.
    TEZO_ASSERT(dst->ne[2] * dst->ne[3] == src->ne[2] * src->ne[3]);
    float * y = (float *) dst->data;
    for (int64_t i3 = 0; i3 < src->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src->ne[2]; i2++) {
            for (int64_t oy = 0; oy < Ho; oy++) {
                for (int64_t ox = 0; ox < Wo; ox++, y++) {
                    // Top left corner of the window in source coordinates, negative inside the
                    // padding. With k0 = 3, s0 = 2 and p0 = 1, ox = 0 covers columns -1 to 1 and
                    // ox = 1 covers 1 to 3.
                    const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                    float v = op == TEZO_OP_POOL_MAX ? -FLT_MAX : 0.0f;
                    for (int64_t ky = iy; ky < iy + k1; ky++) {
                        // Positions outside the image are skipped before the read. They add
                        // nothing to a sum and cannot win a maximum, but the mean still counts
                        // them: a 3x3 window over ones with 4 cells inside gives 4 / 9.
                        if (ky < 0 || ky >= IH) continue;
                        for (int64_t kx = ix; kx < ix + k0; kx++) {
                            if (kx < 0 || kx >= IW) continue;
                            const float x = *f32_at(src, kx, ky, i2, i3);
                            if (op == TEZO_OP_POOL_MAX) {
                                v = x > v ? x : v;
                            } else {
                                v += x;
                            }
                        }
                    }
                    // The mean is over the whole window, also where it reaches past the image.
                    *y = op == TEZO_OP_POOL_AVG ? v / (float) (k0 * k1) : v;
                }
            }
        }
    }
}

// Each output element copies one source element, without interpolation. Source and result are both
// addressed through byte strides, so neither has to be contiguous.
void tezo_compute_forward_upscale(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32);
    // Result extent over source extent for each axis; the factors need not be whole numbers.
    const float sf0 = (float) ne0 / (float) ne00, sf1 = (float) ne1 / (float) ne01;
    const float sf2 = (float) ne2 / (float) ne02, sf3 = (float) ne3 / (float) ne03;
    // The f32 quotient of the last index can round up to the source's extent; it stays inside.
    const auto source_index = [](int64_t i, float sf, int64_t n) {
        // The cast truncates, which equals floor because i is not negative. Going from 3 to 6
        // elements, sf is 2 and i = 5 gives 2.5, so source element 2.
        const int64_t k = (int64_t) ((float) i / sf);
        return k < n ? k : n - 1;
    };
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        const int64_t i03 = source_index(i3, sf3, ne03);
        // Planes are dealt out in turn: with nth = 2, task 1 takes planes 1, 3, 5 and so on. No
        // two tasks write the same plane, so no locking is needed.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t i02 = source_index(i2, sf2, ne02);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                const int64_t i01 = source_index(i1, sf1, ne01);
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    const int64_t i00 = source_index(i0, sf0, ne00);
                    *(float *) ((char *) dst->data + i0 * nb0 + i1 * nb1 + i2 * nb2 + i3 * nb3) =
                        *f32_at(src0, i00, i01, i02, i03);
                }
            }
        }
    }
}

// Walks the result rather than the source, so each element is either copied or set to 0 and dst
// needs no clearing beforehand. Tasks share the work by row index i1.
void tezo_compute_forward_pad(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    TEZO_ASSERT(dst->nb[0] == sizeof(float));
    TEZO_UNARY_LOCALS;
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32 && tezo_is_contiguous(dst));
    float * y = (float *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                for (int64_t i3 = 0; i3 < ne3; i3++) {
                    // Flat element index, valid only because dst is contiguous. For ne0 = 4, row 2
                    // and column 1 of the first plane give 2 * 4 + 1 = 9.
                    const int64_t at = i3 * ne2 * ne1 * ne0 + i2 * ne1 * ne0 + i1 * ne0 + i0;
                    const bool inside = i0 < ne00 && i1 < ne01 && i2 < ne02 && i3 < ne03;
                    // The test comes before the read, so the source is not touched outside its
                    // extents. An axis on which dst is shorter than src0 is cut off.
                    y[at] = inside ? *f32_at(src0, i0, i1, i2, i3) : 0.0f;
                }
            }
        }
    }
}
