// Which graph operations the GPU backend runs. The element-wise kernels read and write f32,
// and the ones that index a flat grid need both operand and result contiguous: other nodes stay
// with the CPU rather than give wrong numbers.
#include "metal/metal-impl.h"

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
        case TEZO_OP_NORM:
        case TEZO_OP_ROPE:
        case TEZO_OP_IM2COL:
        case TEZO_OP_UPSCALE:
        case TEZO_OP_PAD:
        case TEZO_OP_ARANGE:
        case TEZO_OP_TIMESTEP_EMBEDDING:
        case TEZO_OP_ARGSORT:
            return true;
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
        case TEZO_OP_GROUP_NORM:
        case TEZO_OP_SOFT_MAX:
            return ctx->support_simdgroup_reduction;
        case TEZO_OP_MUL_MAT:
        case TEZO_OP_MUL_MAT_ID:
            return ctx->support_simdgroup_reduction && (src0->type != TEZO_TYPE_F32 || src1->type == TEZO_TYPE_F32);
        case TEZO_OP_FLASH_ATTN_EXT:
            return ctx->support_simdgroup_mm;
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
        case TEZO_OP_DIAG_MASK_INF:
            return src0->type != TEZO_TYPE_BF16 && op->ne[3] == 1;
        default:
            return false;
    }
}
