// Which graph operations the GPU backend runs. The element-wise kernels read and write f32,
// and the ones that index a flat grid need both operand and result contiguous; the row kernels
// need the layouts and sizes they are written for (dense rows, whole vectors, a row per
// threadgroup), and the products and gathers the types they have kernels for: other nodes stay
// with the CPU rather than give wrong numbers or fail on the device.
#include "metal/encode.h"
#include "metal/metal_impl.h"

#include <cstdint>
#include <cstring>

namespace {

bool all_f32(const tezo_tensor * op) {
    if (op->type != TEZO_TYPE_F32) {
        return false;
    }
    for (int i = 0; i < 2; i++) {
        if (op->src[i] != nullptr && op->src[i]->type != TEZO_TYPE_F32) {
            return false;
        }
    }
    return true;
}

bool flat_f32(const tezo_tensor * op) {
    return all_f32(op) && tezo_is_contiguous(op->src[0]) && tezo_is_contiguous(op);
}

// Row r of t (counting rows in order over dimensions 1 to 3) starts at r * nb[1] and holds
// unit-stride elements of es bytes.
bool uniform_rows(const tezo_tensor * t, size_t es) {
    if (t->nb[0] != es) {
        return false;
    }
    int64_t rows = t->ne[1];
    for (int d = 2; d < 4; d++) {
        if (t->ne[d] > 1 && t->nb[d] != t->nb[1] * (size_t) rows) {
            return false;
        }
        rows *= t->ne[d];
    }
    return true;
}

// The tensor's first byte lies on a 16-byte boundary of its buffer (buffers and the tensors
// the allocator places in them are aligned further).
bool aligned16(const tezo_tensor * t) {
    const size_t offs = t->view_src != nullptr ? t->view_offs : 0;
    return offs % 16 == 0 && (t->data == nullptr || (uintptr_t) t->data % 16 == 0);
}

uint32_t max_threads(const tezo_metal_context * ctx, tezo_metal_kernel_type type) {
    return ctx->kernels[type].pipeline != nullptr ? ctx->kernels[type].pipeline->max_total_threads_per_threadgroup() : 0;
}

bool supports_norm(const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    return src0->type == TEZO_TYPE_F32 && op->type == TEZO_TYPE_F32 && uniform_rows(src0, sizeof(float)) &&
           tezo_is_contiguous(op);
}

bool supports_soft_max(const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    const tezo_tensor * mask = op->src[1];
    if (src0->type != TEZO_TYPE_F32 || op->type != TEZO_TYPE_F32 || !tezo_is_contiguous(src0) ||
        !tezo_is_contiguous(op)) {
        return false;
    }
    // The mask: dense rows of the row length, at least one per row of a plane.
    return mask == nullptr || ((mask->type == TEZO_TYPE_F16 || mask->type == TEZO_TYPE_F32) &&
                               tezo_is_contiguous(mask) && mask->ne[0] == src0->ne[0] && mask->ne[1] >= src0->ne[1]);
}

bool supports_rope(const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    const tezo_tensor * pos = op->src[1];
    const int32_t n_dims = op->op_params[1];
    const int32_t mode = op->op_params[2];
    float xpos_base;
    memcpy(&xpos_base, &op->op_params[11], sizeof(xpos_base));
    if ((src0->type != TEZO_TYPE_F32 && src0->type != TEZO_TYPE_F16) || op->type != src0->type) {
        return false;
    }
    // The kernels turn pairs of the normal and NeoX forms, without the xPos decay; the pairs of
    // a row must lie inside it.
    return (mode & 4) == 0 && xpos_base == 0.0f && n_dims > 0 && n_dims % 2 == 0 && n_dims <= src0->ne[0] &&
           src0->ne[0] % 2 == 0 && pos != nullptr && pos->type == TEZO_TYPE_I32 && pos->nb[0] == sizeof(int32_t) &&
           pos->ne[0] == src0->ne[2];
}

bool supports_im2col(const tezo_metal_context * ctx, const tezo_tensor * op) {
    const tezo_tensor * kernel = op->src[0];
    const tezo_tensor * input = op->src[1];
    const bool is_2d = op->op_params[6] == 1;
    if (kernel->type != TEZO_TYPE_F16 || input->type != TEZO_TYPE_F32 ||
        (op->type != TEZO_TYPE_F16 && op->type != TEZO_TYPE_F32) || !tezo_is_contiguous(op)) {
        return false;
    }
    // The input's rows are read densely, image after image and channel after channel at their
    // strides; one threadgroup holds a thread per image and kernel position.
    const int64_t n_images = input->ne[is_2d ? 3 : 2];
    const int64_t threads = n_images * (is_2d ? kernel->ne[1] : 1) * kernel->ne[0];
    const tezo_metal_kernel_type type =
        op->type == TEZO_TYPE_F32 ? TEZO_METAL_KERNEL_TYPE_IM2COL_F32 : TEZO_METAL_KERNEL_TYPE_IM2COL_F16;
    return input->nb[0] == sizeof(float) && (!is_2d || input->nb[1] == (size_t) input->ne[0] * sizeof(float)) &&
           threads <= (int64_t) max_threads(ctx, type);
}

bool supports_argsort(const tezo_metal_context * ctx, const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    const int32_t order = op->op_params[0];
    if (src0->type != TEZO_TYPE_F32 || op->type != TEZO_TYPE_I32 || !tezo_is_contiguous(src0) ||
        !tezo_is_contiguous(op) || (order != TEZO_SORT_ORDER_ASC && order != TEZO_SORT_ORDER_DESC)) {
        return false;
    }
    // A row is sorted by one threadgroup, a thread and an index of threadgroup memory per slot.
    const int64_t ncols_pad = tezo_metal_argsort_threads(src0->ne[0]);
    return ncols_pad <= (int64_t) max_threads(ctx, TEZO_METAL_KERNEL_TYPE_ARGSORT_F32_I32_ASC) &&
           (uint64_t) ncols_pad * sizeof(int32_t) <= ctx->device->max_threadgroup_memory_length();
}

// The weights of a product: f32 or f16 rows of unit stride whose planes follow each other,
// or dense blocks of a format the kernels decode.
bool supports_weights(const tezo_tensor * src0) {
    if (src0->type == TEZO_TYPE_F32 || src0->type == TEZO_TYPE_F16) {
        return src0->nb[0] == tezo_type_size(src0->type) &&
               (src0->ne[3] == 1 || src0->nb[3] == src0->nb[2] * (size_t) src0->ne[2]);
    }
    return tezo_metal_quant_slot(src0->type) >= 0 && tezo_is_contiguous(src0);
}

bool supports_mul_mat(const tezo_metal_context * ctx, const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    const tezo_tensor * src1 = op->src[1];
    if (op->type != TEZO_TYPE_F32 || !tezo_is_contiguous(op) || !supports_weights(src0)) {
        return false;
    }
    // The activations: f32, or f16 with f16 weights. The block-format kernels read dense rows;
    // the others unit-stride rows whose planes follow each other.
    const bool quantized = tezo_metal_quant_slot(src0->type) >= 0;
    if (src1->type != TEZO_TYPE_F32 && !(src1->type == TEZO_TYPE_F16 && src0->type == TEZO_TYPE_F16)) {
        return false;
    }
    if (quantized ? !tezo_is_contiguous(src1)
                  : src1->nb[0] != tezo_type_size(src1->type) ||
                        (src1->ne[3] > 1 && src1->nb[3] != src1->nb[2] * (size_t) src1->ne[2])) {
        return false;
    }
    tezo_metal_plan p;
    return tezo_metal_plan_mul_mat(ctx, op, &p) && tezo_metal_plan_fits(src0, p);
}

bool supports_mul_mat_id(const tezo_metal_context * ctx, const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    const tezo_tensor * src1 = op->src[1];
    const tezo_tensor * ids = op->src[2];
    // One expert list per threadgroup holds at most 2048 (slot, token) pairs.
    if (op->type != TEZO_TYPE_F32 || !tezo_is_contiguous(op) || !supports_weights(src0) ||
        src1->type != TEZO_TYPE_F32 || src1->nb[0] != sizeof(float) || tezo_is_transposed(src0) ||
        ids->type != TEZO_TYPE_I32 || ids->nb[0] != sizeof(int32_t) || ids->ne[0] * ids->ne[1] > 2048) {
        return false;
    }
    tezo_metal_plan p;
    return tezo_metal_plan_mul_mat_id(ctx, op, &p) && tezo_metal_plan_fits(src0, p);
}

// Tables of dense rows in a format with a gather kernel, i32 indices, f32 (or i32) rows out.
bool supports_get_rows(const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    const tezo_tensor * src1 = op->src[1];
    tezo_metal_kernel_type kernel;
    if (!tezo_metal_get_rows_kernel(src0->type, &kernel)) {
        return false;
    }
    const tezo_type out = src0->type == TEZO_TYPE_I32 ? TEZO_TYPE_I32 : TEZO_TYPE_F32;
    return op->ne[3] == 1 && src0->nb[0] == tezo_type_size(src0->type) && src1->type == TEZO_TYPE_I32 &&
           op->type == out && op->nb[0] == tezo_type_size(out);
}

// The byte offset of t in its buffer and its data address are multiples of n.
bool aligned_to(const tezo_tensor * t, size_t n) {
    const size_t offs = t->view_src != nullptr ? t->view_offs : 0;
    return offs % n == 0 && (t->data == nullptr || (uintptr_t) t->data % n == 0);
}

// Fused attention of f32 queries over f16 keys and values, the only cache type the kernels read
// (any other would be read as f16 and give wrong numbers: it stays with the CPU), with a head
// size that has a kernel, the cache in whole steps of 32 entries, key and value rows of whole
// half4 values and a mask of f16 rows covering the cache and the queries padded to 8.
bool supports_flash_attn_ext(const tezo_metal_context * ctx, const tezo_tensor * op) {
    const tezo_tensor * q = op->src[0];
    const tezo_tensor * k = op->src[1];
    const tezo_tensor * v = op->src[2];
    const tezo_tensor * mask = op->src[3];
    if (q->type != TEZO_TYPE_F32 || q->nb[0] != sizeof(float) || k->type != TEZO_TYPE_F16 ||
        v->type != TEZO_TYPE_F16 || !tezo_are_same_shape(k, v) || k->ne[0] != q->ne[0] || k->ne[1] % 32 != 0 ||
        q->ne[2] % k->ne[2] != 0 || q->ne[3] % k->ne[3] != 0 || op->type != TEZO_TYPE_F32 ||
        !tezo_is_contiguous(op) || !aligned16(op)) {
        return false;
    }
    for (const tezo_tensor * t : { k, v }) {
        if (t->nb[0] != sizeof(uint16_t) || t->nb[1] % 8 != 0 || t->nb[2] % 8 != 0 || t->nb[3] % 8 != 0 ||
            !aligned_to(t, 8)) {
            return false;
        }
    }
    if (mask != nullptr && (mask->type != TEZO_TYPE_F16 || mask->nb[0] != sizeof(uint16_t) ||
                            mask->ne[0] < k->ne[1] || mask->ne[1] < TEZO_PAD(q->ne[1], 8))) {
        return false;
    }
    tezo_metal_attn_plan p;
    return tezo_metal_plan_flash_attn_ext(ctx, op, &p) && p.tg_memory <= ctx->device->max_threadgroup_memory_length();
}

} // namespace

bool tezo_metal_supports_op(const tezo_metal_context * ctx, const tezo_tensor * op) {
    const tezo_tensor * src0 = op->src[0];
    const tezo_tensor * src1 = op->src[1];
    switch (op->op) {
        case TEZO_OP_NONE:
        case TEZO_OP_RESHAPE:
        case TEZO_OP_VIEW:
        case TEZO_OP_PERMUTE:
        case TEZO_OP_TRANSPOSE:
            return true;
        case TEZO_OP_ADD:
        case TEZO_OP_MUL:
        case TEZO_OP_DIV:
            return all_f32(op);
        case TEZO_OP_ACC:
            return all_f32(op) && tezo_is_contiguous(src0) && tezo_is_contiguous(src1);
        case TEZO_OP_SCALE:
        case TEZO_OP_CLAMP:
        case TEZO_OP_SQR:
        case TEZO_OP_LEAKY_RELU:
            return flat_f32(op);
        case TEZO_OP_SUM_ROWS:
            return all_f32(op) && src0->nb[0] == sizeof(float);
        case TEZO_OP_CONCAT:
            return all_f32(op);
        case TEZO_OP_NORM:
            return supports_norm(op);
        case TEZO_OP_ROPE:
            return supports_rope(op);
        case TEZO_OP_IM2COL:
            return supports_im2col(ctx, op);
        case TEZO_OP_UPSCALE:
        case TEZO_OP_PAD:
            return all_f32(op);
        case TEZO_OP_ARANGE:
            return op->type == TEZO_TYPE_F32 && tezo_is_contiguous(op);
        case TEZO_OP_TIMESTEP_EMBEDDING:
            return src0->type == TEZO_TYPE_F32 && src0->nb[0] == sizeof(float) && op->type == TEZO_TYPE_F32 &&
                   op->nb[0] == sizeof(float);
        case TEZO_OP_ARGSORT:
            return supports_argsort(ctx, op);
        case TEZO_OP_UNARY:
            switch (tezo_get_unary_op(op)) {
                case TEZO_UNARY_OP_TANH:
                case TEZO_UNARY_OP_RELU:
                case TEZO_UNARY_OP_SIGMOID:
                case TEZO_UNARY_OP_GELU:
                case TEZO_UNARY_OP_GELU_QUICK:
                case TEZO_UNARY_OP_SILU:
                    return flat_f32(op);
                default:
                    return false;
            }
        case TEZO_OP_RMS_NORM:
            // Rows of whole float4 values.
            return ctx->support_simdgroup_reduction && supports_norm(op) && src0->ne[0] % 4 == 0 &&
                   src0->nb[1] % 16 == 0 && aligned16(src0) && aligned16(op);
        case TEZO_OP_GROUP_NORM:
            // The kernel takes the source as one dense block of planes: a single one of dimension 3.
            return ctx->support_simdgroup_reduction && src0->type == TEZO_TYPE_F32 && op->type == TEZO_TYPE_F32 &&
                   tezo_is_contiguous(src0) && tezo_is_contiguous(op) && src0->ne[0] % 4 == 0 && src0->ne[3] == 1 &&
                   op->op_params[0] > 0;
        case TEZO_OP_SOFT_MAX:
            return ctx->support_simdgroup_reduction && supports_soft_max(op);
        case TEZO_OP_MUL_MAT:
            return ctx->support_simdgroup_reduction && supports_mul_mat(ctx, op);
        case TEZO_OP_MUL_MAT_ID:
            return ctx->support_simdgroup_reduction && supports_mul_mat_id(ctx, op);
        case TEZO_OP_FLASH_ATTN_EXT:
            return ctx->support_simdgroup_mm && supports_flash_attn_ext(ctx, op);
        case TEZO_OP_DUP:
        case TEZO_OP_CPY:
        case TEZO_OP_CONT:
            switch (src0->type) {
                case TEZO_TYPE_F32:
                    switch (op->type) {
                        case TEZO_TYPE_F32:
                        case TEZO_TYPE_F16:
                        case TEZO_TYPE_Q8_0:
                        case TEZO_TYPE_Q4_0:
                        case TEZO_TYPE_Q4_1:
                        case TEZO_TYPE_Q5_0:
                        case TEZO_TYPE_Q5_1:
                        case TEZO_TYPE_IQ4_NL:
                            return true;
                        default:
                            return false;
                    }
                case TEZO_TYPE_F16:
                    return op->type == TEZO_TYPE_F32 || op->type == TEZO_TYPE_F16;
                default:
                    return false;
            }
        case TEZO_OP_GET_ROWS:
            return supports_get_rows(op);
        case TEZO_OP_DIAG_MASK_INF:
            // Dense f32 planes, masked element by element.
            return op->ne[3] == 1 && src0->type == TEZO_TYPE_F32 && op->type == TEZO_TYPE_F32 &&
                   tezo_is_contiguous(src0) && tezo_is_contiguous(op);
        default:
            return false;
    }
}
