// Element-wise binary constructors: add, sub, mul, div, add_cast, add1 and acc.
#include "ops/ops-impl.h"

using namespace tezo::ops;

namespace {

// ADD and MUL: b broadcasts into a; a differentiable result needs equal shapes because the
// backward rule does not reduce a broadcast gradient.
tezo_tensor * broadcast_op(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_op op, bool inplace) {
    TEZO_ASSERT(tezo_can_repeat(b, a));
    const bool is_node = !inplace && any_grad({ a, b });
    if (is_node) {
        TEZO_ASSERT(tezo_are_same_shape(a, b));
    }
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    result->op = op;
    set_grad(ctx, result, is_node);
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tezo_tensor * sub_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, bool inplace) {
    TEZO_ASSERT(tezo_are_same_shape(a, b));
    const bool is_node = !inplace && any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    result->op = TEZO_OP_SUB;
    set_grad(ctx, result, is_node);
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tezo_tensor * div_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, bool inplace) {
    TEZO_ASSERT(tezo_can_repeat(b, a));
    const bool is_node = !inplace && any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    result->op = TEZO_OP_DIV;
    set_grad(ctx, result, is_node);
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tezo_tensor * add1_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, bool inplace) {
    TEZO_ASSERT(tezo_is_scalar(b));
    TEZO_ASSERT(tezo_is_padded_1d(a));
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    result->op = TEZO_OP_ADD1;
    set_grad(ctx, result, is_node);
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tezo_tensor * acc_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset, bool inplace) {
    TEZO_ASSERT(tezo_nelements(b) <= tezo_nelements(a));
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(a->type == TEZO_TYPE_F32);
    TEZO_ASSERT(b->type == TEZO_TYPE_F32);
    check_i32_layout(nb1, nb2, nb3, offset);
    const bool is_node = !inplace && any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    tezo_set_op_params(result, params, sizeof(params));
    result->op = TEZO_OP_ACC;
    set_grad(ctx, result, is_node);
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

} // namespace

tezo_tensor * tezo_add(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return broadcast_op(ctx, a, b, TEZO_OP_ADD, false);
}

tezo_tensor * tezo_add_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return broadcast_op(ctx, a, b, TEZO_OP_ADD, true);
}

tezo_tensor * tezo_sub(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return sub_impl(ctx, a, b, false); }
tezo_tensor * tezo_sub_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return sub_impl(ctx, a, b, true); }

tezo_tensor * tezo_mul(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return broadcast_op(ctx, a, b, TEZO_OP_MUL, false);
}

tezo_tensor * tezo_mul_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return broadcast_op(ctx, a, b, TEZO_OP_MUL, true);
}

tezo_tensor * tezo_div(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return div_impl(ctx, a, b, false); }
tezo_tensor * tezo_div_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return div_impl(ctx, a, b, true); }

tezo_tensor * tezo_add_cast(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_type type) {
    TEZO_ASSERT(tezo_can_repeat_rows(b, a));
    TEZO_ASSERT(tezo_is_quantized(a->type) || a->type == TEZO_TYPE_F16 || a->type == TEZO_TYPE_BF16);
    const bool is_node = any_grad({ a, b });
    if (is_node) {
        TEZO_ASSERT(tezo_are_same_shape(a, b));
    }
    tezo_tensor * result = tezo_new_tensor(ctx, type, TEZO_MAX_DIMS, a->ne);
    result->op = TEZO_OP_ADD;
    // The gradient is kept in f32 whatever the stored type.
    result->grad = is_node ? tezo_new_tensor(ctx, TEZO_TYPE_F32, TEZO_MAX_DIMS, a->ne) : nullptr;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tezo_tensor * tezo_add1(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return add1_impl(ctx, a, b, false); }
tezo_tensor * tezo_add1_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return add1_impl(ctx, a, b, true); }

tezo_tensor * tezo_acc(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

tezo_tensor * tezo_acc_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}
