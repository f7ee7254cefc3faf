// Broadcasts: REPEAT tiles src0 over dst, REPEAT_BACK sums the tiles back, CONCAT joins two
// tensors along dimension 2. REPEAT and CONCAT move raw elements.
#include "cpu/cpu_impl.h"
#include "cpu/platform_vec.h"

#include <cstring>

// Three broadcast kernels that walk tensors through byte strides, so rows and planes may lie apart
// while the elements of a row must be dense. REPEAT and REPEAT_BACK mirror each other: one copies
// the small source into each tile of dst, the other adds each tile of the source into a small dst
// that it clears first. Both accept only task 0, which does the whole tensor, whereas CONCAT deals
// dimension 2 planes out among the tasks. In a phase that tezo_is_side_phase reports, they return
// before touching the data.
void tezo_compute_forward_repeat(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    size_t esize = 0;
    // Only the element width matters from here on, because no value is interpreted; F32 and I32
    // therefore share one path, and the three 2-byte types share the other.
    switch (src0->type) {
        case TEZO_TYPE_F32: case TEZO_TYPE_I32: esize = 4; break;
        case TEZO_TYPE_F16: case TEZO_TYPE_BF16: case TEZO_TYPE_I16: esize = 2; break;
        default: TEZO_ASSERT(false);
    }
    TEZO_ASSERT(params->ith == 0);
    TEZO_ASSERT(tezo_can_repeat(src0, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    if (esize == 4) {
        // sizeof(float) stands for any 4-byte element here, I32 included. Dense rows on both sides
        // are what allow one memcpy per tile below.
        TEZO_ASSERT(nb0 == sizeof(float));
        TEZO_ASSERT(nb00 == sizeof(float));
    } else {
        TEZO_ASSERT(nb0 == sizeof(tezo_fp16_t));
        TEZO_ASSERT(nb00 == sizeof(tezo_fp16_t));
    }
    // The bytes are copied unconverted: dst must hold the same kind of element.
    TEZO_ASSERT(tezo_type_size(dst->type) == esize);
    // Tiles per dimension: ne0 = 6 over ne00 = 2 gives nr0 = 3. The division has to be exact, or
    // the tail of dst would stay unwritten.
    const int nr0 = (int) (ne0 / ne00), nr1 = (int) (ne1 / ne01), nr2 = (int) (ne2 / ne02), nr3 = (int) (ne3 / ne03);
    for (int i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne03; k3++) {
            for (int i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne02; k2++) {
                    for (int i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char * x = (const char *) src0->data + k1 * nb01 + k2 * nb02 + k3 * nb03;
                            // Tile number times tile size plus position in the tile: with ne01 =
                            // 2, i1 = 1 and k1 = 1, source row 1 lands in dst row 3.
                            char * y = (char *) dst->data + (i3 * ne03 + k3) * nb3 + (i2 * ne02 + k2) * nb2 +
                                       (i1 * ne01 + k1) * nb1;
                            for (int i0 = 0; i0 < nr0; i0++) {
                                memcpy(y + i0 * ne00 * nb0, x, (size_t) ne00 * esize);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Here dst is the small tensor and src0 the tiled one. Each dst element ends as the sum of the nr0
// * nr1 * nr2 * nr3 source elements that fall on it.
void tezo_compute_forward_repeat_back(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    if (src0->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    TEZO_ASSERT(params->ith == 0);
    // The arguments are swapped compared with REPEAT, since it is dst that must tile src0.
    TEZO_ASSERT(tezo_can_repeat(dst, src0));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb00 == sizeof(float));
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32);

    // The sums accumulate in dst, so it must start at zero. One memset fits only a dst without
    // gaps; otherwise each row is cleared alone and the bytes between rows are left untouched.
    if (tezo_is_contiguous(dst)) {
        memset(dst->data, 0, (size_t) (ne0 * ne1 * ne2 * ne3) * sizeof(float));
    } else {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t k2 = 0; k2 < ne2; k2++) {
                for (int64_t k1 = 0; k1 < ne1; k1++) {
                    memset((char *) dst->data + k1 * nb1 + k2 * nb2 + k3 * nb3, 0, (size_t) ne0 * sizeof(float));
                }
            }
        }
    }
    const int nr0 = (int) (ne00 / ne0), nr1 = (int) (ne01 / ne1), nr2 = (int) (ne02 / ne2), nr3 = (int) (ne03 / ne3);
    for (int i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne2; k2++) {
                    for (int i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne1; k1++) {
                            float * y = (float *) ((char *) dst->data + k1 * nb1 + k2 * nb2 + k3 * nb3);
                            for (int i0 = 0; i0 < nr0; i0++) {
                                const float * x = (const float *) ((const char *) src0->data + (i3 * ne3 + k3) * nb03 +
                                                                   (i2 * ne2 + k2) * nb02 + (i1 * ne1 + k1) * nb01 +
                                                                   i0 * ne0 * nb00);
                                // The dst row is both an operand and the result, which makes this
                                // an accumulation. With ne00 = 6 and ne0 = 2, y[0] collects x[0],
                                // x[2] and x[4] of the source row.
                                tezo::cpu::vec_add(y, 1, x, 1, y, 1, ne0);
                            }
                        }
                    }
                }
            }
        }
    }
}

void tezo_compute_forward_concat(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    if (src0->type != TEZO_TYPE_F32 && src0->type != TEZO_TYPE_I32) {
        TEZO_ASSERT(false);
    }
    // Both operands are copied as 4-byte words into one result of their type and shape.
    TEZO_ASSERT(src1->type == src0->type && dst->type == src0->type);
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_BINARY_LOCALS;
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb10 == sizeof(float));
    TEZO_ASSERT(ne2 == ne02 + ne12 && ne0 == ne00 && ne0 == ne10 && ne1 == ne01 && ne1 == ne11 &&
                ne3 == ne03 && ne3 == ne13);
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        // Tasks take planes in turn: with nth = 4, task 1 writes planes 1, 5, 9 and so on. No
        // plane is shared, so the tasks need no locking.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                char * y = (char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3;
                // Planes below ne02 come from src0, the rest from src1 with its index shifted
                // back: with ne02 = 3, output plane 4 is plane 1 of src1.
                const char * x = i2 < ne02 ? (const char *) src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03
                                           : (const char *) src1->data + i1 * nb11 + (i2 - ne02) * nb12 + i3 * nb13;
                memcpy(y, x, (size_t) ne0 * sizeof(float));
            }
        }
    }
}
