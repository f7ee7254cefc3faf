// Row gathers and diagonals: get_rows, get_rows_back and diag.
#include "ops/ops_impl.h"

using namespace tezo::ops;

// Builds the nodes that gather rows by index, scatter them back for the gradient and expand
// vectors into diagonal matrices. Each constructor checks how the operand extents fit together,
// derives the result's shape from them and passes the sources to finish.
tezo_tensor * tezo_get_rows(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(a->ne[2] == b->ne[1]);
    TEZO_ASSERT(b->ne[3] == 1);
    TEZO_ASSERT(b->type == TEZO_TYPE_I32);
    const bool is_node = any_grad({ a, b });
    // Rows of any stored type come out as f32; integer tables stay integers.
    const tezo_type type = a->type == TEZO_TYPE_I32 ? TEZO_TYPE_I32 : TEZO_TYPE_F32;
    // a of {64, 1000, 1, 1} with 5 indices in b gives {64, 5, 1, 1}. The extents of b move up one
    // axis, which is why its axis 3 must be 1.
    tezo_tensor * result = tezo_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    return finish(ctx, result, TEZO_OP_GET_ROWS, is_node, { a, b });
}

// c supplies only the row count of the result and is not recorded as a source.
tezo_tensor * tezo_get_rows_back(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, tezo_tensor * c) {
    TEZO_ASSERT(tezo_is_matrix(a) && tezo_is_vector(b) && b->type == TEZO_TYPE_I32);
    TEZO_ASSERT(tezo_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, a->ne[0], c->ne[1]);
    return finish(ctx, result, TEZO_OP_GET_ROWS_BACK, is_node, { a, b });
}

tezo_tensor * tezo_diag(tezo_context * ctx, tezo_tensor * a) {
    TEZO_ASSERT(a->ne[1] == 1);
    const bool is_node = any_grad({ a });
    tezo_tensor * result = tezo_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);
    return finish(ctx, result, TEZO_OP_DIAG, is_node, { a });
}
