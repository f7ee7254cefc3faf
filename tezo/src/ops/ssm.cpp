// State-space constructors: ssm_conv and ssm_scan. Each result packs the output rows and the
// updated states into one f32 vector.
#include "ops/ops_impl.h"

using namespace tezo::ops;

// Checks that the state-space operands agree in shape, then builds one node whose flat result has
// room for both the token outputs and the states. Both constructors take their dimensions from a
// few operands, hold the rest to them, refuse differentiable operands and only then create the
// result. The order of the sources is fixed by the list given to finish.
tezo_tensor * tezo_ssm_conv(tezo_context * ctx, tezo_tensor * s, tezo_tensor * x, tezo_tensor * c, tezo_tensor * sq) {
    TEZO_ASSERT(tezo_is_3d(s));
    TEZO_ASSERT(tezo_is_matrix(x));
    TEZO_ASSERT(tezo_is_matrix(c));
    TEZO_ASSERT(tezo_is_matrix(sq));
    TEZO_ASSERT(sq->type == TEZO_TYPE_I32);

    const int64_t d_conv = c->ne[0];
    const int64_t d_inner = c->ne[1];
    const int64_t n_tokens = x->ne[1];
    const int64_t n_kv = s->ne[2];

    TEZO_ASSERT(s->ne[0] == d_conv - 1);
    TEZO_ASSERT(s->ne[1] == d_inner);
    TEZO_ASSERT(x->ne[0] == d_inner);
    TEZO_ASSERT(sq->ne[0] == n_kv);
    TEZO_ASSERT(sq->ne[1] == n_tokens);
    refuse_grad({ s, x, c, sq });

    // The state part has d_conv columns where s has d_conv - 1. With d_conv 4, d_inner 16, 5
    // tokens and n_kv 2, it is 80 + 128 = 208 elements, though s holds 96.
    tezo_tensor * result = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, d_inner * n_tokens + d_conv * d_inner * n_kv);
    return finish(ctx, result, TEZO_OP_SSM_CONV, false, { s, x, c, sq });
}

tezo_tensor * tezo_ssm_scan(tezo_context * ctx, tezo_tensor * s, tezo_tensor * x, tezo_tensor * dt, tezo_tensor * A,
                            tezo_tensor * B, tezo_tensor * C, tezo_tensor * sq) {
    TEZO_ASSERT(tezo_is_contiguous(s));
    TEZO_ASSERT(tezo_is_contiguous(x));
    TEZO_ASSERT(tezo_is_contiguous(dt));
    TEZO_ASSERT(tezo_is_contiguous(A));
    TEZO_ASSERT(sq->type == TEZO_TYPE_I32);
    // B and C need only adjacent elements within a row; unlike the four operands above, their rows
    // may be spaced apart.
    TEZO_ASSERT(B->nb[0] == tezo_type_size(B->type));
    TEZO_ASSERT(C->nb[0] == tezo_type_size(C->type));
    TEZO_ASSERT(tezo_are_same_shape(x, dt));

    const int64_t d_state = s->ne[0];
    const int64_t d_inner = s->ne[1];
    const int64_t n_tokens = x->ne[1];

    TEZO_ASSERT(x->ne[0] == d_inner);
    TEZO_ASSERT(A->ne[0] == d_state);
    TEZO_ASSERT(A->ne[1] == d_inner);
    TEZO_ASSERT(B->ne[0] == d_state);
    TEZO_ASSERT(B->ne[1] == n_tokens);
    TEZO_ASSERT(C->ne[0] == d_state);
    TEZO_ASSERT(C->ne[1] == n_tokens);
    refuse_grad({ s, x, dt, A, B, C, sq });

    // Outputs take as many elements as x and states as many as s: x of {16, 5} and s of {8, 16, 2}
    // give 80 + 256 = 336.
    tezo_tensor * result = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, tezo_nelements(x) + tezo_nelements(s));
    return finish(ctx, result, TEZO_OP_SSM_SCAN, false, { s, x, dt, A, B, C, sq });
}
