// Matrix product constructors: mul_mat, mul_mat_id and out_prod.
#include "ops/ops_impl.h"

using namespace tezo::ops;

// Builds matrix product nodes with F32 results, checking shapes first and leaving the arithmetic
// to graph computation. The first size of a and b is the one summed over here, so a of 4 x 3 and b
// of 4 x 5 give 3 x 5.
tezo_tensor * tezo_mul_mat(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(tezo_can_mul_mat(a, b));
    TEZO_ASSERT(!tezo_is_transposed(a));
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    tezo_set_op_params_i32(result, 0, TEZO_PREC_DEFAULT);
    return finish(ctx, result, TEZO_OP_MUL_MAT, is_node, { a, b });
}

void tezo_mul_mat_set_prec(tezo_tensor * a, tezo_prec prec) {
    TEZO_ASSERT(a->op == TEZO_OP_MUL_MAT);
    tezo_set_op_params_i32(a, 0, (int32_t) prec);
}

// Selects matrices from the stack as by the indices in ids, one ids row for each b->ne[2].
tezo_tensor * tezo_mul_mat_id(tezo_context * ctx, tezo_tensor * as, tezo_tensor * b, tezo_tensor * ids) {
    TEZO_ASSERT(!tezo_is_transposed(as));
    TEZO_ASSERT(ids->type == TEZO_TYPE_I32);
    TEZO_ASSERT(as->ne[3] == 1);
    TEZO_ASSERT(b->ne[3] == 1);
    TEZO_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    TEZO_ASSERT(ids->ne[1] == b->ne[2]);
    TEZO_ASSERT(as->ne[0] == b->ne[0]);
    // an empty b would make the next check a division by zero
    TEZO_ASSERT(b->ne[1] > 0);
    // b's rows are shared evenly among the ids: with 4 ids, 1, 2 or 4 rows pass, but 3 do not.
    TEZO_ASSERT(ids->ne[0] % b->ne[1] == 0);
    const bool is_node = any_grad({ as, b });   // the expert indices carry no gradient
    tezo_tensor * result = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, as->ne[1], ids->ne[0], b->ne[2], 1);
    return finish(ctx, result, TEZO_OP_MUL_MAT_ID, is_node, { as, b, ids });
}

// Sums over the second size instead: 4 x 2 and 5 x 2 give 4 x 5.
tezo_tensor * tezo_out_prod(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    TEZO_ASSERT(tezo_can_out_prod(a, b));
    TEZO_ASSERT(!tezo_is_transposed(a));
    const bool is_node = any_grad({ a, b });
    tezo_tensor * result = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, a->ne[0], b->ne[0], b->ne[2], b->ne[3]);
    return finish(ctx, result, TEZO_OP_OUT_PROD, is_node, { a, b });
}
