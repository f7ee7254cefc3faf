// Internal to the tensor library: what every operation constructor shares, and the op_params
// accessors that the kernels and automatic differentiation read back.
#pragma once

#include "tezo.h"

#include <cstring>
#include <initializer_list>

// Stores a parameter record bit for bit in the result's op_params.
inline void tezo_set_op_params(tezo_tensor * tensor, const void * params, size_t params_size) {
    TEZO_ASSERT(tensor != NULL);
    TEZO_ASSERT(params_size <= TEZO_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

inline int32_t tezo_get_op_params_i32(const tezo_tensor * tensor, uint32_t i) {
    TEZO_ASSERT(i < TEZO_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

inline float tezo_get_op_params_f32(const tezo_tensor * tensor, uint32_t i) {
    TEZO_ASSERT(i < TEZO_MAX_OP_PARAMS / sizeof(float));
    float value;
    memcpy(&value, &tensor->op_params[i], sizeof(value));
    return value;
}

inline void tezo_set_op_params_i32(tezo_tensor * tensor, uint32_t i, int32_t value) {
    TEZO_ASSERT(i < TEZO_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

inline void tezo_set_op_params_f32(tezo_tensor * tensor, uint32_t i, float value) {
    TEZO_ASSERT(i < TEZO_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// A 64-bit value (a size) spans two slots, low half first.
inline uint64_t tezo_get_op_params_u64(const tezo_tensor * tensor, uint32_t i) {
    TEZO_ASSERT(i + 1 < TEZO_MAX_OP_PARAMS / sizeof(int32_t));
    uint64_t value;
    memcpy(&value, &tensor->op_params[i], sizeof(value));
    return value;
}

namespace tezo::ops {

// The gradient rule: a result takes part in differentiation when any listed operand does.
inline bool any_grad(std::initializer_list<const tezo_tensor *> operands) {
    for (const tezo_tensor * t : operands) {
        if (t != nullptr && t->grad != nullptr) {
            return true;
        }
    }
    return false;
}

// An operation without a backward rule cannot take a differentiable operand.
inline void refuse_grad(std::initializer_list<const tezo_tensor *> operands) {
    if (any_grad(operands)) {
        TEZO_ASSERT(false);
    }
}

// The ordinary form writes a fresh tensor; the in-place form writes into a's data.
inline tezo_tensor * dup_or_view(tezo_context * ctx, tezo_tensor * a, bool inplace) {
    return inplace ? tezo_view_tensor(ctx, a) : tezo_dup_tensor(ctx, a);
}

// A result whose extents the constructor computed. Negative extents come only from bad
// arguments (a kernel larger than its input, a negative padding) and would be sized as huge
// unsigned byte counts, so they stop here.
inline void check_extents(int n_dims, const int64_t * ne) {
    for (int i = 0; i < n_dims; i++) {
        TEZO_ASSERT(ne[i] >= 0);
    }
}

inline tezo_tensor * new_result(tezo_context * ctx, tezo_type type, int64_t ne0, int64_t ne1 = 1,
                                int64_t ne2 = 1, int64_t ne3 = 1) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    check_extents(4, ne);
    return tezo_new_tensor(ctx, type, 4, ne);
}

// Gives a marked result its gradient tensor, created right after the result.
inline void set_grad(tezo_context * ctx, tezo_tensor * result, bool is_node) {
    result->grad = is_node ? tezo_dup_tensor(ctx, result) : nullptr;
}

// The last steps every constructor shares, after its op_params: the op, the gradient when
// marked (dup of the result, so of its extents with dense strides) and the sources in order.
inline tezo_tensor * finish(tezo_context * ctx, tezo_tensor * result, tezo_op op, bool is_node,
                            std::initializer_list<tezo_tensor *> srcs) {
    result->op = op;
    set_grad(ctx, result, is_node);
    int i = 0;
    for (tezo_tensor * src : srcs) {
        result->src[i++] = src;
    }
    return result;
}

} // namespace tezo::ops

namespace tezo::ops {

// SET and ACC keep their row strides and offset in 32-bit slots; a larger value would be cut
// and the kernel would write somewhere else.
inline void check_i32_layout(size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    TEZO_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX);
}

// Slots 0-4 of SET and ACC: the row strides, the offset and whether b goes into a itself.
inline void set_layout_params(tezo_tensor * result, size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    tezo_set_op_params(result, params, sizeof(params));
}

} // namespace tezo::ops
