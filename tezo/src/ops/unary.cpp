// Constructors of one operand: dup, sqr, sqrt, log, the UNARY family, leaky ReLU and the
// SiLU gradient.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

// Builds one-operand nodes in an ordinary and an in-place form. Ops with their own op code go
// through simple_op, while the UNARY family shares a single op code and goes through unary_impl,
// which keeps the function kind in op_params. Both create the result, as a duplicate or a view of
// a, and let finish record the op and source. An in-place result gets no gradient tensor, even
// when a has one. The leaky ReLU and SiLU gradient constructors follow the same steps on their
// own, since one stores a float and the other takes two operands.
tezo_tensor * simple_op(tezo_context * ctx, tezo_tensor * a, tezo_op op, bool inplace) {
    const bool is_node = !inplace && any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    return finish(ctx, result, op, is_node, { a });
}

tezo_tensor * unary_impl(tezo_context * ctx, tezo_tensor * a, tezo_unary_op op, bool inplace) {
    const bool is_node = !inplace && any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    // Slot 0 is what tells one UNARY node from another, since they all carry the same op.
    tezo_set_op_params_i32(result, 0, (int32_t) op);
    return finish(ctx, result, TEZO_OP_UNARY, is_node, { a });
}

} // namespace

tezo_tensor * tezo_dup(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_DUP, false); }
tezo_tensor * tezo_dup_inplace(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_DUP, true); }
tezo_tensor * tezo_sqr(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_SQR, false); }
tezo_tensor * tezo_sqr_inplace(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_SQR, true); }
tezo_tensor * tezo_sqrt(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_SQRT, false); }
tezo_tensor * tezo_sqrt_inplace(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_SQRT, true); }
tezo_tensor * tezo_log(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_LOG, false); }
tezo_tensor * tezo_log_inplace(tezo_context * ctx, tezo_tensor * a) { return simple_op(ctx, a, TEZO_OP_LOG, true); }

// Takes the kind at run time, so it also reaches kinds that have no named function of their own.
tezo_tensor * tezo_unary(tezo_context * ctx, tezo_tensor * a, tezo_unary_op op) { return unary_impl(ctx, a, op, false); }
tezo_tensor * tezo_unary_inplace(tezo_context * ctx, tezo_tensor * a, tezo_unary_op op) { return unary_impl(ctx, a, op, true); }

// Defines an ordinary and an in-place function per line: (abs, ABS) yields tezo_abs and
// tezo_abs_inplace, both using TEZO_UNARY_OP_ABS. The arguments appear only next to ##, so they
// are pasted as written, even if a header defines a macro called tanh or abs.
#define TEZO_UNARY_PAIR(name, kind)                                                      \
    tezo_tensor * tezo_##name(tezo_context * ctx, tezo_tensor * a) {                     \
        return unary_impl(ctx, a, TEZO_UNARY_OP_##kind, false);                          \
    }                                                                                    \
    tezo_tensor * tezo_##name##_inplace(tezo_context * ctx, tezo_tensor * a) {           \
        return unary_impl(ctx, a, TEZO_UNARY_OP_##kind, true);                           \
    }

// A new pair needs a matching TEZO_UNARY_OP_ enumerator, or its expansion will not compile.
TEZO_UNARY_PAIR(abs, ABS)
TEZO_UNARY_PAIR(sgn, SGN)
TEZO_UNARY_PAIR(neg, NEG)
TEZO_UNARY_PAIR(step, STEP)
TEZO_UNARY_PAIR(tanh, TANH)
TEZO_UNARY_PAIR(elu, ELU)
TEZO_UNARY_PAIR(relu, RELU)
TEZO_UNARY_PAIR(sigmoid, SIGMOID)
TEZO_UNARY_PAIR(gelu, GELU)
TEZO_UNARY_PAIR(gelu_quick, GELU_QUICK)
TEZO_UNARY_PAIR(silu, SILU)

#undef TEZO_UNARY_PAIR

tezo_tensor * tezo_hardswish(tezo_context * ctx, tezo_tensor * a) {
    // Written out because the pair macro would also define an in-place form; tezo_unary_inplace
    // accepts this kind.
    return unary_impl(ctx, a, TEZO_UNARY_OP_HARDSWISH, false);
}

tezo_tensor * tezo_hardsigmoid(tezo_context * ctx, tezo_tensor * a) {
    return unary_impl(ctx, a, TEZO_UNARY_OP_HARDSIGMOID, false);
}

tezo_tensor * tezo_leaky_relu(tezo_context * ctx, tezo_tensor * a, float negative_slope, bool inplace) {
    const bool is_node = !inplace && any_grad({ a });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    // Slot 0 holds the slope as f32 bits here, not an integer kind as in UNARY nodes.
    tezo_set_op_params(result, &negative_slope, sizeof(negative_slope));
    return finish(ctx, result, TEZO_OP_LEAKY_RELU, is_node, { a });
}

// The result takes its type and extents from a, and either operand can mark it as differentiable.
tezo_tensor * tezo_silu_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = tezo_dup_tensor(ctx, a);
    return finish(ctx, result, TEZO_OP_SILU_BACK, is_node, { a, b });
}
