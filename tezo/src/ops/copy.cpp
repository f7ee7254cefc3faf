// Constructors that write into existing or fresh tensors: set, cpy, cast and cont.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

// Builds nodes that move data between tensors, deferring the data movement until the graph is
// computed. The set family funnels into one helper that records a byte layout and an offset, the
// variants differing in which strides the caller supplies and in whether the result is a view of
// a. Copy writes through a view of its destination, whereas cast and the cont family allocate a
// new result. The constructors that can be differentiable consult any_grad; cast and the reshaping
// cont forms pass false instead.
tezo_tensor * set_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset, bool inplace) {
    TEZO_ASSERT(tezo_nelements(a) >= tezo_nelements(b));
    // Checked before the result is created, because the strides and offset are later stored as
    // operator parameters.
    check_i32_layout(nb1, nb2, nb3, offset);
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    set_layout_params(result, nb1, nb2, nb3, offset, inplace);
    return finish(ctx, result, TEZO_OP_SET, is_node, { a, b });
}

} // namespace

tezo_tensor * tezo_set(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

tezo_tensor * tezo_set_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Takes all strides from a, so only the byte offset has to be given: for F32 data, starting at
// element 3 means offset 12.
tezo_tensor * tezo_set_1d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

tezo_tensor * tezo_set_1d_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// The caller's nb1 is the byte distance between rows in the destination; the higher strides come
// from a.
tezo_tensor * tezo_set_2d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

tezo_tensor * tezo_set_2d_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

tezo_tensor * tezo_cpy(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    // Only the element counts must agree, so a 6 x 4 tensor can be copied into a 24-element one;
    // the result takes its shape from b.
    TEZO_ASSERT(tezo_nelements(a) == tezo_nelements(b));
    const bool is_node = any_grad({ a, b });
    // The result is a view of b, so computing it writes b's data.
    tezo_tensor * result = tezo_view_tensor(ctx, b);
    // With a named x, a destination named cache gives "cache (copy of x)", and an unnamed one
    // gives "x (copy)".
    if (b->name[0] != '\0') {
        tezo_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        tezo_format_name(result, "%s (copy)", a->name);
    }
    return finish(ctx, result, TEZO_OP_CPY, is_node, { a, b });
}

tezo_tensor * tezo_cast(tezo_context * ctx, tezo_tensor * a, tezo_type type) {
    tezo_tensor * result = tezo_new_tensor(ctx, type, TEZO_MAX_DIMS, a->ne);
    tezo_format_name(result, "%s (copy)", a->name);
    // A copy into the result itself; graph expansion meets it as already visited.
    return finish(ctx, result, TEZO_OP_CPY, false, { a, result });
}

tezo_tensor * tezo_cont(tezo_context * ctx, tezo_tensor * a) {
    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_dup_tensor(ctx, a);
    tezo_format_name(result, "%s (cont)", a->name);
    return finish(ctx, result, TEZO_OP_CONT, is_node, { a });
}

// Reshapes while copying: 6 x 4 may become 8 x 3, as both hold 24 elements. Unlike tezo_cont, it
// passes false as the node flag, so a gradient on a does not carry through. The 1d, 2d and 3d
// forms fill the missing sizes with 1.
tezo_tensor * tezo_cont_4d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    TEZO_ASSERT(tezo_nelements(a) == (ne0*ne1*ne2*ne3));
    tezo_tensor * result = new_result(ctx, a->type, ne0, ne1, ne2, ne3);
    tezo_format_name(result, "%s (cont)", a->name);
    return finish(ctx, result, TEZO_OP_CONT, false, { a });
}

tezo_tensor * tezo_cont_1d(tezo_context * ctx, tezo_tensor * a, int64_t ne0) {
    return tezo_cont_4d(ctx, a, ne0, 1, 1, 1);
}

tezo_tensor * tezo_cont_2d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1) {
    return tezo_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

tezo_tensor * tezo_cont_3d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return tezo_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}
