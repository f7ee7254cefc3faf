// Reductions and broadcasts: sum, sum_rows, mean, argmax, repeat, repeat_back and concat.
#include "ops/ops_impl.h"

using namespace tezo::ops;

// Builds graph nodes for reductions and broadcasts; the code checks shapes, sizes the result and
// leaves the arithmetic to the kernels. Each constructor settles whether the result is
// differentiable, creates it and hands it to finish, which records the op, the gradient and the
// sources. The mean and argmax forms stop on an operand that has a gradient, while the others mark
// their result instead.
tezo_tensor * tezo_sum(tezo_context * ctx, tezo_tensor * a) {
    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_new_tensor_1d(ctx, a->type, 1);
    return finish(ctx, result, TEZO_OP_SUM, is_node, { a });
}

tezo_tensor * tezo_sum_rows(tezo_context * ctx, tezo_tensor * a) {
    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_new_tensor_4d(ctx, a->type, 1, a->ne[1], a->ne[2], a->ne[3]);
    return finish(ctx, result, TEZO_OP_SUM_ROWS, is_node, { a });
}

tezo_tensor * tezo_mean(tezo_context * ctx, tezo_tensor * a) {
    refuse_grad({ a });
    tezo_tensor * result = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
    return finish(ctx, result, TEZO_OP_MEAN, false, { a });
}

tezo_tensor * tezo_argmax(tezo_context * ctx, tezo_tensor * a) {
    TEZO_ASSERT(tezo_is_matrix(a));
    refuse_grad({ a });
    tezo_tensor * result = tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, a->ne[1]);
    return finish(ctx, result, TEZO_OP_ARGMAX, false, { a });
}

// b lends only its extents and is not recorded as a source: a of {4, 1, 1, 1} with b of {4, 3, 1,
// 1} gives {4, 3, 1, 1}, and a gradient on b has no effect.
tezo_tensor * tezo_repeat(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(tezo_can_repeat(a, b));
    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_new_tensor(ctx, a->type, TEZO_MAX_DIMS, b->ne);
    return finish(ctx, result, TEZO_OP_REPEAT, is_node, { a });
}

tezo_tensor * tezo_repeat_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(tezo_can_repeat(b, a));
    const bool is_node = any_grad({ a });
    // The shortcut returns a itself, not a copy. A differentiable a skips it and gets its own node
    // even at equal shapes.
    if (tezo_are_same_shape(a, b) && !is_node) {
        return a;   // nothing to sum
    }
    tezo_tensor * result = tezo_new_tensor(ctx, a->type, TEZO_MAX_DIMS, b->ne);
    return finish(ctx, result, TEZO_OP_REPEAT_BACK, is_node, { a });
}

tezo_tensor * tezo_concat(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]);
    const bool is_node = any_grad({ a, b });
    // Only axis 2 may differ: {8, 4, 2, 1} and {8, 4, 3, 1} give {8, 4, 5, 1}.
    tezo_tensor * result = tezo_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3]);
    return finish(ctx, result, TEZO_OP_CONCAT, is_node, { a, b });
}
