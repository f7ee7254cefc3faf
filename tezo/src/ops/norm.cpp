// Normalisation, scale and clamp constructors.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

// Builds normalisation, scale and clamp nodes, each storing its constants as operator parameters
// for the kernel. The shared helpers take an in-place flag that selects between a separate result
// and a view of a. Gradient handling differs by operator: some refuse a source with a gradient,
// some drop it when in place, and scale keeps it in both forms. Where a gradient is refused, this
// happens before the result is created.
tezo_tensor * norm_impl(tezo_context * ctx, tezo_tensor * a, float eps, bool inplace) {
    // The ordinary form has no backward rule; the in-place form never takes part.
    if (!inplace) {
        refuse_grad({ a });
    }
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    tezo_set_op_params(result, &eps, sizeof(eps));
    return finish(ctx, result, TEZO_OP_NORM, false, { a });
}

// Differentiable in the ordinary form only; the in-place form accepts a source with a gradient but
// passes false as the node flag.
tezo_tensor * rms_norm_impl(tezo_context * ctx, tezo_tensor * a, float eps, bool inplace) {
    const bool is_node = !inplace && any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    tezo_set_op_params(result, &eps, sizeof(eps));
    return finish(ctx, result, TEZO_OP_RMS_NORM, is_node, { a });
}

// Stores the group count as an integer in slot 0, where the other two normalisations keep the bits
// of eps.
tezo_tensor * group_norm_impl(tezo_context * ctx, tezo_tensor * a, int n_groups, bool inplace) {
    if (!inplace) {
        refuse_grad({ a });
    }
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    tezo_set_op_params_i32(result, 0, n_groups);
    return finish(ctx, result, TEZO_OP_GROUP_NORM, false, { a });
}

// Both forms are nodes when a has a gradient, so scaling in place does not cut the backward graph.
tezo_tensor * scale_impl(tezo_context * ctx, tezo_tensor * a, float s, bool inplace) {
    TEZO_ASSERT(tezo_is_padded_1d(a));
    const bool is_node = any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    tezo_set_op_params(result, &s, sizeof(s));
    return finish(ctx, result, TEZO_OP_SCALE, is_node, { a });
}

} // namespace

tezo_tensor * tezo_norm(tezo_context * ctx, tezo_tensor * a, float eps) { return norm_impl(ctx, a, eps, false); }
tezo_tensor * tezo_norm_inplace(tezo_context * ctx, tezo_tensor * a, float eps) { return norm_impl(ctx, a, eps, true); }

tezo_tensor * tezo_rms_norm(tezo_context * ctx, tezo_tensor * a, float eps) { return rms_norm_impl(ctx, a, eps, false); }
tezo_tensor * tezo_rms_norm_inplace(tezo_context * ctx, tezo_tensor * a, float eps) {
    return rms_norm_impl(ctx, a, eps, true);
}

// The node flag follows a alone; a gradient on b is ignored although b is a source.
tezo_tensor * tezo_rms_norm_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, float eps) {
    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_dup_tensor(ctx, a);
    tezo_set_op_params(result, &eps, sizeof(eps));
    return finish(ctx, result, TEZO_OP_RMS_NORM_BACK, is_node, { a, b });
}

tezo_tensor * tezo_group_norm(tezo_context * ctx, tezo_tensor * a, int n_groups) {
    return group_norm_impl(ctx, a, n_groups, false);
}

tezo_tensor * tezo_group_norm_inplace(tezo_context * ctx, tezo_tensor * a, int n_groups) {
    return group_norm_impl(ctx, a, n_groups, true);
}

tezo_tensor * tezo_scale(tezo_context * ctx, tezo_tensor * a, float s) { return scale_impl(ctx, a, s, false); }
tezo_tensor * tezo_scale_inplace(tezo_context * ctx, tezo_tensor * a, float s) { return scale_impl(ctx, a, s, true); }

tezo_tensor * tezo_clamp(tezo_context * ctx, tezo_tensor * a, float min, float max) {
    refuse_grad({ a });
    // There is no separate in-place variant: the result is a view, so computing the clamp
    // overwrites a's own data. Anything that still needs the unclamped values must copy them
    // first.
    tezo_tensor * result = tezo_view_tensor(ctx, a);
    const float params[] = { min, max };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_CLAMP, false, { a });
}
