// Element-wise binary constructors: add, sub, mul, div, add_cast, add1 and acc.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

// SUB takes equal shapes only; ADD, MUL and DIV broadcast b into a. A differentiable ADD or MUL
// needs equal shapes too, because their backward rules do not reduce a broadcast gradient.
tezo_tensor * binary_op(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_op op, bool inplace) {
    if (op == TEZO_OP_SUB) {
        TEZO_ASSERT(tezo_are_same_shape(a, b));
    } else {
        // b must fit into a a whole number of times along each axis: 4 x 1 repeats into 4 x 3, but
        // 4 x 2 does not. The argument order matters, as a is never broadcast and gives the result
        // its shape.
        TEZO_ASSERT(tezo_can_repeat(b, a));
    }
    // An in-place operation is never a node, even if a source has a gradient, and so also skips
    // the equal-shape check below.
    const bool is_node = !inplace && any_grad({ a, b });
    // DIV is exempt, so a differentiable division may still broadcast b.
    if (is_node && op != TEZO_OP_DIV) {
        TEZO_ASSERT(tezo_are_same_shape(a, b));
    }
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    return finish(ctx, result, op, is_node, { a, b });
}

// Adds a single value held in the tensor b. Unlike binary_op, the in-place form stays
// differentiable when a source has a gradient.
tezo_tensor * add1_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, bool inplace) {
    TEZO_ASSERT(tezo_is_scalar(b));
    TEZO_ASSERT(tezo_is_padded_1d(a));
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    return finish(ctx, result, TEZO_OP_ADD1, is_node, { a, b });
}

// Accumulates b into a window of a that is described by byte strides and an offset. For a 4 x 3
// F32 tensor, nb1 is 16, and an offset of 20 (16 + 4) starts the window at element 1 of row 1. The
// strides and offset are checked before anything is allocated, and the in-place form is never a
// node.
tezo_tensor * acc_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset, bool inplace) {
    TEZO_ASSERT(tezo_nelements(b) <= tezo_nelements(a));
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(a->type == TEZO_TYPE_F32);
    TEZO_ASSERT(b->type == TEZO_TYPE_F32);
    check_i32_layout(nb1, nb2, nb3, offset);
    const bool is_node = !inplace && any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    set_layout_params(result, nb1, nb2, nb3, offset, inplace);
    return finish(ctx, result, TEZO_OP_ACC, is_node, { a, b });
}

} // namespace

tezo_tensor * tezo_add(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_ADD, false);
}

tezo_tensor * tezo_add_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_ADD, true);
}

tezo_tensor * tezo_sub(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_SUB, false);
}

tezo_tensor * tezo_sub_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_SUB, true);
}

tezo_tensor * tezo_mul(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_MUL, false);
}

tezo_tensor * tezo_mul_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_MUL, true);
}

tezo_tensor * tezo_div(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_DIV, false);
}

tezo_tensor * tezo_div_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return binary_op(ctx, a, b, TEZO_OP_DIV, true);
}

// Adds like tezo_add but lets the caller choose the result type. It accepts only a quantized, F16
// or BF16 a, and b may broadcast across rows unless a gradient is involved, when the shapes must
// be equal.
tezo_tensor * tezo_add_cast(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_type type) {
    TEZO_ASSERT(tezo_can_repeat_rows(b, a));
    TEZO_ASSERT(tezo_is_quantized(a->type) || a->type == TEZO_TYPE_F16 || a->type == TEZO_TYPE_BF16);
    const bool is_node = any_grad({ a, b });
    if (is_node) {
        TEZO_ASSERT(tezo_are_same_shape(a, b));
    }
    tezo_tensor * result = tezo_new_tensor(ctx, type, TEZO_MAX_DIMS, a->ne);
    // The fields are set by hand because finish takes no gradient type. The node shares its
    // operator code with tezo_add, so only the tensor types tell the two apart.
    result->op = TEZO_OP_ADD;
    // The gradient is kept in f32 whatever the stored type.
    result->grad = is_node ? tezo_new_tensor(ctx, TEZO_TYPE_F32, TEZO_MAX_DIMS, a->ne) : nullptr;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tezo_tensor * tezo_add1(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return add1_impl(ctx, a, b, false); }
tezo_tensor * tezo_add1_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) { return add1_impl(ctx, a, b, true); }

// Leaves a untouched by working on a separate result; the in-place form accumulates into a view of
// a.
tezo_tensor * tezo_acc(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

tezo_tensor * tezo_acc_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}
