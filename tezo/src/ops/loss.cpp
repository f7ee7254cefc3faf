// Cross-entropy loss constructors and tezo_set_param.
#include "ops/ops_impl.h"

using namespace tezo::ops;

// Builds the loss node, a single element of a's type, and its backward node, which is shaped like
// a; it also marks tensors as trainable.
tezo_tensor * tezo_cross_entropy_loss(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(tezo_are_same_shape(a, b));
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = tezo_new_tensor_1d(ctx, a->type, 1);
    return finish(ctx, result, TEZO_OP_CROSS_ENTROPY_LOSS, is_node, { a, b });
}

tezo_tensor * tezo_cross_entropy_loss_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c) {
    TEZO_ASSERT(tezo_are_same_shape(a, b));
    TEZO_ASSERT(tezo_is_scalar(c));
    tezo_tensor * result = tezo_dup_tensor(ctx, a);
    return finish(ctx, result, TEZO_OP_CROSS_ENTROPY_LOSS_BACK, false, { a, b, c });
}

// Call this once per tensor and before building operations on it: constructors look for gradients
// when they run, and an existing gradient fails the assert.
void tezo_set_param(tezo_context * ctx, tezo_tensor * tensor) {
    tensor->flags |= TEZO_TENSOR_FLAG_PARAM;
    TEZO_ASSERT(tensor->grad == NULL);
    tensor->grad = tezo_dup_tensor(ctx, tensor);
    tezo_format_name(tensor->grad, "%s (grad)", tensor->name);
}
