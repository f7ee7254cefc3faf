// Masks and soft-max: diag_mask_inf, diag_mask_zero, soft_max and its gradient.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

// Builds the nodes for diagonal masks, soft-max and the soft-max gradient. The public functions
// are thin wrappers that choose the op, the default parameters or the inplace flag of three shared
// helpers. A helper applies the gradient rule, duplicates a or makes a view of it, stores the
// parameters if the op has some and finishes the node. The in-place forms follow the same gradient
// rule as the ordinary ones.
tezo_tensor * diag_mask_impl(tezo_context * ctx, tezo_tensor * a, int n_past, tezo_op op, bool inplace) {
    const bool is_node = any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    tezo_set_op_params_i32(result, 0, n_past);
    return finish(ctx, result, op, is_node, { a });
}

tezo_tensor * soft_max_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * mask, float scale, float max_bias,
                            bool inplace) {
    TEZO_ASSERT(tezo_is_contiguous(a));
    // The mask is optional: null skips these checks and is still passed to finish, leaving the
    // second source null.
    if (mask) {
        TEZO_ASSERT(mask->type == TEZO_TYPE_F16 || mask->type == TEZO_TYPE_F32);
        TEZO_ASSERT(tezo_is_contiguous(mask));
        TEZO_ASSERT(tezo_is_matrix(mask));
        // Columns must match exactly but rows need not: a of {32, 5, 8, 1} accepts a mask of {32,
        // 64, 1, 1}.
        TEZO_ASSERT(mask->ne[0] == a->ne[0]);
        // The key-value mask may be padded with rows beyond the batch.
        TEZO_ASSERT(mask->ne[1] >= a->ne[1]);
    }
    // A positive max_bias requires a mask; zero or less passes without one.
    if (max_bias > 0.0f) {
        TEZO_ASSERT(mask);
    }
    // A gradient on the mask does not mark the result.
    const bool is_node = any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    // Both are stored as f32 bits, scale in slot 0 and max_bias in slot 1, so they must be read
    // back with the f32 accessor.
    const float params[] = { scale, max_bias };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_SOFT_MAX, is_node, { a, mask });
}

// Either operand can mark the result, whose shape comes from a; no parameters are stored.
tezo_tensor * soft_max_back_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, bool inplace) {
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    return finish(ctx, result, TEZO_OP_SOFT_MAX_BACK, is_node, { a, b });
}

} // namespace

tezo_tensor * tezo_diag_mask_inf(tezo_context * ctx, tezo_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, TEZO_OP_DIAG_MASK_INF, false);
}

tezo_tensor * tezo_diag_mask_inf_inplace(tezo_context * ctx, tezo_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, TEZO_OP_DIAG_MASK_INF, true);
}

tezo_tensor * tezo_diag_mask_zero(tezo_context * ctx, tezo_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, TEZO_OP_DIAG_MASK_ZERO, false);
}

tezo_tensor * tezo_diag_mask_zero_inplace(tezo_context * ctx, tezo_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, TEZO_OP_DIAG_MASK_ZERO, true);
}

tezo_tensor * tezo_soft_max(tezo_context * ctx, tezo_tensor * a) {
    // Builds the same node as tezo_soft_max_ext given a null mask, scale 1 and max_bias 0.
    return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, false);
}

tezo_tensor * tezo_soft_max_inplace(tezo_context * ctx, tezo_tensor * a) {
    return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true);
}

tezo_tensor * tezo_soft_max_ext(tezo_context * ctx, tezo_tensor * a, tezo_tensor * mask, float scale, float max_bias) {
    return soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

tezo_tensor * tezo_soft_max_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return soft_max_back_impl(ctx, a, b, false);
}

tezo_tensor * tezo_soft_max_back_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return soft_max_back_impl(ctx, a, b, true);
}
