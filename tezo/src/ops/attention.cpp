// Fused attention constructors: flash_attn, flash_attn_ext, flash_ff and flash_attn_back.
#include "ops/ops_impl.h"

using namespace tezo::ops;

// Builds graph nodes for fused attention and feed-forward; nothing is computed here. Each
// constructor checks shapes, allocates an F32 result, stores any parameters in numbered slots and
// hands the sources to finish. The forward constructors become differentiable when a source given
// to any_grad carries a gradient, while the back constructor passes false. The slot numbers are
// shared with tezo_flash_attn_ext_set_prec, which overwrites one of them after construction.
tezo_tensor * tezo_flash_attn(tezo_context * ctx, tezo_tensor * q, tezo_tensor * k, tezo_tensor * v, bool masked) {
    TEZO_ASSERT(tezo_can_mul_mat(k, q));
    const bool is_node = any_grad({ q, k, v });
    tezo_tensor * result = tezo_new_tensor(ctx, TEZO_TYPE_F32, TEZO_MAX_DIMS, q->ne);
    tezo_set_op_params_i32(result, 0, masked ? 1 : 0);
    return finish(ctx, result, TEZO_OP_FLASH_ATTN, is_node, { q, k, v });
}

tezo_tensor * tezo_flash_attn_ext(tezo_context * ctx, tezo_tensor * q, tezo_tensor * k, tezo_tensor * v,
                                  tezo_tensor * mask, float scale, float max_bias) {
    TEZO_ASSERT(tezo_can_mul_mat(k, q));
    if (mask) {
        TEZO_ASSERT(tezo_is_contiguous(mask));
        TEZO_ASSERT(mask->ne[2] == 1);
        TEZO_ASSERT(mask->ne[3] == 1);
        // The query count is rounded up to a multiple of the pad: if the pad were 32, 5 queries
        // would need at least 32 mask rows.
        TEZO_ASSERT(mask->ne[1] >= TEZO_PAD(q->ne[1], TEZO_KQ_MASK_PAD) &&
                    "the Flash-Attention kernel requires the mask to be padded to TEZO_KQ_MASK_PAD and at least n_queries big");
    }
    if (max_bias > 0.0f) {
        TEZO_ASSERT(mask);
    }
    // The mask is left out, so a gradient on the mask alone does not make this a differentiable
    // node.
    const bool is_node = any_grad({ q, k, v });
    // Heads before queries, so that a reshape to [head size * n_heads, n_queries] gives the
    // attention output per token.
    tezo_tensor * result = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    int32_t params[3] = { 0, 0, TEZO_PREC_DEFAULT };
    // Copies the float's bits into an int32 slot; a plain conversion would turn a scale of 0.125
    // into 0.
    memcpy(&params[0], &scale, sizeof(scale));
    memcpy(&params[1], &max_bias, sizeof(max_bias));
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_FLASH_ATTN_EXT, is_node, { q, k, v, mask });
}

// Replaces the default that the constructor put in slot 2. The operator check matters because
// slots differ between operators: tezo_mul_mat keeps its precision in slot 0.
void tezo_flash_attn_ext_set_prec(tezo_tensor * a, tezo_prec prec) {
    TEZO_ASSERT(a->op == TEZO_OP_FLASH_ATTN_EXT);
    tezo_set_op_params_i32(a, 2, (int32_t) prec);
}

tezo_tensor * tezo_flash_ff(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b0, tezo_tensor * b1,
                            tezo_tensor * c0, tezo_tensor * c1) {
    TEZO_ASSERT(tezo_can_mul_mat(b0, a));
    const bool is_node = any_grad({ a, b0, b1, c0, c1 });
    tezo_tensor * result = tezo_new_tensor(ctx, TEZO_TYPE_F32, TEZO_MAX_DIMS, a->ne);
    return finish(ctx, result, TEZO_OP_FLASH_FF, is_node, { a, b0, b1, c0, c1 });
}

tezo_tensor * tezo_flash_attn_back(tezo_context * ctx, tezo_tensor * q, tezo_tensor * k, tezo_tensor * v,
                                   tezo_tensor * d, bool masked) {
    TEZO_ASSERT(tezo_can_mul_mat(k, q));
    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t ne2 = q->ne[2];
    const int64_t ne3 = q->ne[3];
    const int64_t kvne2 = k->ne[2];
    // v is laid out with M before D, the reverse of k, but holds as many elements, so size_kv
    // serves both.
    TEZO_ASSERT(v->ne[0] == M);
    TEZO_ASSERT(v->ne[1] == D);
    TEZO_ASSERT(d->ne[0] == D);
    TEZO_ASSERT(d->ne[1] == N);
    TEZO_ASSERT(k->ne[3] == ne3);
    TEZO_ASSERT(v->ne[2] == kvne2);
    TEZO_ASSERT(v->ne[3] == ne3);
    TEZO_ASSERT(d->ne[2] == ne2);
    TEZO_ASSERT(d->ne[3] == ne3);

    // The gradients of q, k and v one after the other, each region 16-byte aligned.
    const size_t elem = sizeof(float);
    const size_t size_q = TEZO_PAD((size_t) (D * N * ne2 * ne3) * elem, (size_t) TEZO_MEM_ALIGN);
    const size_t size_kv = TEZO_PAD((size_t) (D * M * kvne2 * ne3) * elem, (size_t) TEZO_MEM_ALIGN);
    // With D = 3, N = 1, M = 2 and the other sizes 1, q needs 12 bytes padded to 16, and k and v
    // 24 padded to 32 each: 80 bytes, or 20 floats.
    tezo_tensor * result = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, (int64_t) ((size_q + 2 * size_kv) / elem));
    tezo_set_op_params_i32(result, 0, masked ? 1 : 0);
    return finish(ctx, result, TEZO_OP_FLASH_ATTN_BACK, false, { q, k, v, d });
}
