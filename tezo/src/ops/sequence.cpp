// Sequence constructors: arange, timestep embedding, argsort and top-k.
#include "ops/ops_impl.h"

#include <cmath>

using namespace tezo::ops;

tezo_tensor * tezo_arange(tezo_context * ctx, float start, float stop, float step) {
    TEZO_ASSERT(stop > start);
    const float steps = ceilf((stop - start) / step);
    // A step of zero, a negative step or an absurdly small one has no count an extent can hold.
    TEZO_ASSERT(steps >= 0.0f && steps < 9.0e18f);
    tezo_tensor * result = new_result(ctx, TEZO_TYPE_F32, (int64_t) steps);
    const float params[] = { start, stop, step };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_ARANGE, false, {});
}

tezo_tensor * tezo_timestep_embedding(tezo_context * ctx, tezo_tensor * timesteps, int dim, int max_period) {
    refuse_grad({ timesteps });
    // Rows hold cosine and sine halves, so an odd dim gets one more (zero) column.
    const int64_t actual_dim = dim % 2 == 1 ? (int64_t) dim + 1 : dim;
    tezo_tensor * result = new_result(ctx, TEZO_TYPE_F32, actual_dim, timesteps->ne[0]);
    const int32_t params[] = { dim, max_period };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_TIMESTEP_EMBEDDING, false, { timesteps });
}

tezo_tensor * tezo_argsort(tezo_context * ctx, tezo_tensor * a, tezo_sort_order order) {
    tezo_tensor * result = tezo_new_tensor(ctx, TEZO_TYPE_I32, TEZO_MAX_DIMS, a->ne);
    tezo_set_op_params_i32(result, 0, order);
    return finish(ctx, result, TEZO_OP_ARGSORT, false, { a });
}

tezo_tensor * tezo_top_k(tezo_context * ctx, tezo_tensor * a, int k) {
    TEZO_ASSERT(a->ne[0] >= k);
    tezo_tensor * sorted = tezo_argsort(ctx, a, TEZO_SORT_ORDER_DESC);
    return tezo_view_4d(ctx, sorted, k, sorted->ne[1], sorted->ne[2], sorted->ne[3], sorted->nb[1], sorted->nb[2],
                        sorted->nb[3], 0);
}
