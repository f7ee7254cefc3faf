// Shape constructors that share their operand's data: reshapes, strided views, permute and
// transpose. None of them moves data, now or when the graph runs.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

tezo_tensor * reshape_impl(tezo_context * ctx, tezo_tensor * a, int n_dims, const int64_t * ne) {
    // Two negative extents can multiply to the right count; the byte size would wrap around.
    check_extents(n_dims, ne);
    const bool is_node = any_grad({ a });
    // a is contiguous (checked by the callers), so the dense strides of the new shape describe
    // the same bytes.
    tezo_tensor * result = tezo_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    tezo_format_name(result, "%s (reshaped)", a->name);
    return finish(ctx, result, TEZO_OP_RESHAPE, is_node, { a });
}

// Creation only checks the dense size of the new shape; a view given wider strides must also
// keep its last byte inside the base, or the kernels would read and write past it.
void check_view_span(const tezo_tensor * result) {
    if (tezo_is_empty(result)) {
        return;
    }
    const size_t view_offs = result->view_offs;
    const size_t src_bytes = tezo_nbytes(result->view_src);
    TEZO_ASSERT(view_offs <= src_bytes && tezo_nbytes(result) <= src_bytes - view_offs);
}

// Creates the view with dense strides; the caller overwrites nb[1..3] and then finishes it.
tezo_tensor * view_begin(tezo_context * ctx, tezo_tensor * a, int n_dims, const int64_t * ne, size_t offset) {
    check_extents(n_dims, ne);
    tezo_tensor * result = tezo_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
    tezo_format_name(result, "%s (view)", a->name);
    // The offset as given; folding into the base changes only view_offs.
    const uint64_t offs = offset;
    tezo_set_op_params(result, &offs, sizeof(offs));
    return result;
}

tezo_tensor * view_finish(tezo_context * ctx, tezo_tensor * result, tezo_tensor * a, bool is_node) {
    check_view_span(result);
    return finish(ctx, result, TEZO_OP_VIEW, is_node, { a });
}

} // namespace

tezo_tensor * tezo_reshape(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(tezo_nelements(a) == tezo_nelements(b));
    return reshape_impl(ctx, a, TEZO_MAX_DIMS, b->ne);
}

tezo_tensor * tezo_reshape_1d(tezo_context * ctx, tezo_tensor * a, int64_t ne0) {
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(tezo_nelements(a) == ne0);
    const int64_t ne[1] = { ne0 };
    return reshape_impl(ctx, a, 1, ne);
}

tezo_tensor * tezo_reshape_2d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1) {
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(tezo_nelements(a) == ne0*ne1);
    const int64_t ne[2] = { ne0, ne1 };
    return reshape_impl(ctx, a, 2, ne);
}

tezo_tensor * tezo_reshape_3d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(tezo_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return reshape_impl(ctx, a, 3, ne);
}

tezo_tensor * tezo_reshape_4d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(tezo_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return reshape_impl(ctx, a, 4, ne);
}

tezo_tensor * tezo_view_1d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, size_t offset) {
    const bool is_node = any_grad({ a });
    const int64_t ne[1] = { ne0 };
    tezo_tensor * result = view_begin(ctx, a, 1, ne, offset);
    return view_finish(ctx, result, a, is_node);
}

tezo_tensor * tezo_view_2d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const bool is_node = any_grad({ a });
    const int64_t ne[2] = { ne0, ne1 };
    tezo_tensor * result = view_begin(ctx, a, 2, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb1 * (size_t) ne1;
    result->nb[3] = result->nb[2];
    return view_finish(ctx, result, a, is_node);
}

tezo_tensor * tezo_view_3d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                           size_t nb2, size_t offset) {
    const bool is_node = any_grad({ a });
    const int64_t ne[3] = { ne0, ne1, ne2 };
    tezo_tensor * result = view_begin(ctx, a, 3, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb2 * (size_t) ne2;
    return view_finish(ctx, result, a, is_node);
}

tezo_tensor * tezo_view_4d(tezo_context * ctx, tezo_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const bool is_node = any_grad({ a });
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    tezo_tensor * result = view_begin(ctx, a, 4, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    return view_finish(ctx, result, a, is_node);
}

tezo_tensor * tezo_permute(tezo_context * ctx, tezo_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    TEZO_ASSERT(axis0 >= 0 && axis0 < TEZO_MAX_DIMS);
    TEZO_ASSERT(axis1 >= 0 && axis1 < TEZO_MAX_DIMS);
    TEZO_ASSERT(axis2 >= 0 && axis2 < TEZO_MAX_DIMS);
    TEZO_ASSERT(axis3 >= 0 && axis3 < TEZO_MAX_DIMS);
    TEZO_ASSERT(axis0 != axis1);
    TEZO_ASSERT(axis0 != axis2);
    TEZO_ASSERT(axis0 != axis3);
    TEZO_ASSERT(axis1 != axis2);
    TEZO_ASSERT(axis1 != axis3);
    TEZO_ASSERT(axis2 != axis3);

    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_view_tensor(ctx, a);
    tezo_format_name(result, "%s (permuted)", a->name);

    const int axes[TEZO_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    for (int i = 0; i < TEZO_MAX_DIMS; i++) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    tezo_set_op_params(result, axes, sizeof(axes));
    // A gradient has the permuted extents with dense strides.
    return finish(ctx, result, TEZO_OP_PERMUTE, is_node, { a });
}

tezo_tensor * tezo_transpose(tezo_context * ctx, tezo_tensor * a) {
    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_view_tensor(ctx, a);
    tezo_format_name(result, "%s (transposed)", a->name);
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return finish(ctx, result, TEZO_OP_TRANSPOSE, is_node, { a });
}
