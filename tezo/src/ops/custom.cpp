// Custom operations: the caller's function is stored bit for bit and called only when the graph
// is computed.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

// Wraps caller-supplied functions as graph nodes. The public constructors pick an operator code
// and pass their function to one of two templates: one stores the bare pointer, the other a struct
// that also holds a task count and a user pointer. Both end in the helper here, which creates the
// result from a, stores the parameter bytes and attaches up to three sources. In-place variants
// take a view of a and are never differentiable. The operator code tells the kernel which function
// type and parameter layout to read back, so code, callback type and template must be changed
// together.
tezo_tensor * map_impl(tezo_context * ctx, tezo_op op, const void * params, size_t params_size, bool inplace,
                       tezo_tensor * a, tezo_tensor * b, tezo_tensor * c) {
    // b and c are null for the one- and two-source forms, so any_grad and finish have to keep
    // accepting null entries.
    const bool is_node = !inplace && any_grad({ a, b, c });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    tezo_set_op_params(result, params, params_size);
    return finish(ctx, result, op, is_node, { a, b, c });
}

// MAP_UNARY, MAP_BINARY and MAP_CUSTOMn_F32 keep the bare function pointer in slots 0-1.
template <typename Fn>
tezo_tensor * map_f32_impl(tezo_context * ctx, tezo_op op, Fn fun, bool inplace, tezo_tensor * a,
                           tezo_tensor * b = nullptr, tezo_tensor * c = nullptr) {
    // The address is that of the local parameter, so it is the pointer's own bytes that get
    // stored. With 8-byte pointers sizeof(fun) is 8, which fills two 4-byte slots.
    return map_impl(ctx, op, &fun, sizeof(fun), inplace, a, b, c);
}

// Serves the variants with a task count and user data. Only the userdata pointer is stored, not
// what it points to, so the caller must keep that object alive until the graph has been computed,
// and for every later computation too.
template <typename Fn>
tezo_tensor * map_custom_impl(tezo_context * ctx, tezo_op op, Fn fun, int n_tasks, void * userdata, bool inplace,
                              tezo_tensor * a, tezo_tensor * b = nullptr, tezo_tensor * c = nullptr) {
    // TEZO_N_TASKS_MAX is admitted by name next to the positive counts; any other value that is
    // zero or negative stops here, before a result is created.
    TEZO_ASSERT(n_tasks == TEZO_N_TASKS_MAX || n_tasks > 0);
    // void (*)(void) is the generic function pointer type: the kernel converts it back to the
    // node's own function type before calling.
    const tezo_map_custom_op_params params = { reinterpret_cast<void (*)(void)>(fun), n_tasks, 0, userdata };
    return map_impl(ctx, op, &params, sizeof(params), inplace, a, b, c);
}

} // namespace

tezo_tensor * tezo_map_unary_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_unary_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_UNARY, fun, false, a);
}

tezo_tensor * tezo_map_unary_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_unary_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_UNARY, fun, true, a);
}

tezo_tensor * tezo_map_binary_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_map_binary_fn fun) {
    // The binary forms do not broadcast: a 4 x 3 tensor with a 4 x 1 one is refused. The custom2
    // and custom3 forms make no such check.
    TEZO_ASSERT(tezo_are_same_shape(a, b));
    return map_f32_impl(ctx, TEZO_OP_MAP_BINARY, fun, false, a, b);
}

tezo_tensor * tezo_map_binary_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b,
                                          tezo_map_binary_fn fun) {
    TEZO_ASSERT(tezo_are_same_shape(a, b));
    return map_f32_impl(ctx, TEZO_OP_MAP_BINARY, fun, true, a, b);
}

// Carries neither a task count nor user data; tezo_map_custom1 is the form that takes both.
tezo_tensor * tezo_map_custom1_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_f32_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_CUSTOM1_F32, fun, false, a);
}

tezo_tensor * tezo_map_custom1_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_f32_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_CUSTOM1_F32, fun, true, a);
}

// The shapes of a and b are not compared, so the callback has to cope with whatever pair it is
// given; the result is shaped after a.
tezo_tensor * tezo_map_custom2_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_map_custom2_f32_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_CUSTOM2_F32, fun, false, a, b);
}

tezo_tensor * tezo_map_custom2_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b,
                                           tezo_map_custom2_f32_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_CUSTOM2_F32, fun, true, a, b);
}

tezo_tensor * tezo_map_custom3_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                                   tezo_map_custom3_f32_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_CUSTOM3_F32, fun, false, a, b, c);
}

// Only a is written through the view; b and c are attached as further sources.
tezo_tensor * tezo_map_custom3_inplace_f32(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                                           tezo_map_custom3_f32_fn fun) {
    return map_f32_impl(ctx, TEZO_OP_MAP_CUSTOM3_F32, fun, true, a, b, c);
}

// Uses the struct layout, so its operator code must stay distinct from TEZO_OP_MAP_CUSTOM1_F32,
// whose slots hold just a pointer.
tezo_tensor * tezo_map_custom1(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_fn fun, int n_tasks,
                               void * userdata) {
    return map_custom_impl(ctx, TEZO_OP_MAP_CUSTOM1, fun, n_tasks, userdata, false, a);
}

tezo_tensor * tezo_map_custom1_inplace(tezo_context * ctx, tezo_tensor * a, tezo_map_custom1_fn fun, int n_tasks,
                                       void * userdata) {
    return map_custom_impl(ctx, TEZO_OP_MAP_CUSTOM1, fun, n_tasks, userdata, true, a);
}

tezo_tensor * tezo_map_custom2(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_map_custom2_fn fun,
                               int n_tasks, void * userdata) {
    return map_custom_impl(ctx, TEZO_OP_MAP_CUSTOM2, fun, n_tasks, userdata, false, a, b);
}

tezo_tensor * tezo_map_custom2_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b,
                                       tezo_map_custom2_fn fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, TEZO_OP_MAP_CUSTOM2, fun, n_tasks, userdata, true, a, b);
}

// The result is created from a alone, so a is the source whose shape must match the wanted output.
tezo_tensor * tezo_map_custom3(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                               tezo_map_custom3_fn fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, TEZO_OP_MAP_CUSTOM3, fun, n_tasks, userdata, false, a, b, c);
}

tezo_tensor * tezo_map_custom3_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c,
                                       tezo_map_custom3_fn fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, TEZO_OP_MAP_CUSTOM3, fun, n_tasks, userdata, true, a, b, c);
}
