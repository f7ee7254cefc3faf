// Pooling, upscaling and padding constructors.
#include "ops/ops_impl.h"

#include <cmath>

using namespace tezo::ops;

namespace {

// Output length of a pooling along one axis, (n + 2p - k) / s + 1, evaluated in f32 so that a
// fractional padding counts, then truncated toward zero.
int64_t pool_output_size(int64_t n, int k, int s, float p) {
    return (int64_t) ((fmaf(2.0f, p, (float) n) - (float) k) / (float) s + 1.0f);
}

} // namespace

tezo_tensor * tezo_pool_1d(tezo_context * ctx, tezo_tensor * a, tezo_op_pool op, int k0, int s0, int p0) {
    refuse_grad({ a });
    // A zero stride would make the output size infinite.
    TEZO_ASSERT(s0 > 0);
    tezo_tensor * result = new_result(ctx, TEZO_TYPE_F32, pool_output_size(a->ne[0], k0, s0, (float) p0), a->ne[1],
                                      a->ne[2], a->ne[3]);
    const int32_t params[] = { op, k0, s0, p0 };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_POOL_1D, false, { a });
}

tezo_tensor * tezo_pool_2d(tezo_context * ctx, tezo_tensor * a, tezo_op_pool op, int k0, int k1, int s0, int s1,
                           float p0, float p1) {
    refuse_grad({ a });
    TEZO_ASSERT(s0 > 0 && s1 > 0);
    tezo_tensor * result = new_result(ctx, TEZO_TYPE_F32, pool_output_size(a->ne[0], k0, s0, p0),
                                      pool_output_size(a->ne[1], k1, s1, p1), a->ne[2]);
    // The paddings are kept as integers; only the output size above sees their fractions.
    const int32_t params[] = { op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_POOL_2D, false, { a });
}

tezo_tensor * tezo_upscale(tezo_context * ctx, tezo_tensor * a, int scale_factor) {
    return tezo_upscale_ext(ctx, a, (int) (a->ne[0] * scale_factor), (int) (a->ne[1] * scale_factor), (int) a->ne[2],
                            (int) a->ne[3]);
}

tezo_tensor * tezo_upscale_ext(tezo_context * ctx, tezo_tensor * a, int ne0, int ne1, int ne2, int ne3) {
    refuse_grad({ a });
    TEZO_ASSERT(a->ne[0] <= ne0);
    TEZO_ASSERT(a->ne[1] <= ne1);
    TEZO_ASSERT(a->ne[2] <= ne2);
    TEZO_ASSERT(a->ne[3] <= ne3);
    tezo_tensor * result = new_result(ctx, a->type, ne0, ne1, ne2, ne3);
    return finish(ctx, result, TEZO_OP_UPSCALE, false, { a });
}

tezo_tensor * tezo_pad(tezo_context * ctx, tezo_tensor * a, int p0, int p1, int p2, int p3) {
    refuse_grad({ a });
    tezo_tensor * result = new_result(ctx, a->type, a->ne[0] + p0, a->ne[1] + p1, a->ne[2] + p2, a->ne[3] + p3);
    return finish(ctx, result, TEZO_OP_PAD, false, { a });
}
