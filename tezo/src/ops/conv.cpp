// Image to columns, the transposed convolutions and the convolutions built from im2col and a
// matrix product.
#include "ops/ops_impl.h"

using namespace tezo::ops;

namespace {

// Output length of a convolution along one axis (integer division truncating toward zero).
int64_t conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

} // namespace

tezo_tensor * tezo_im2col(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int s1, int p0, int p1,
                          int d0, int d1, bool is_2D, tezo_type dst_type) {
    if (is_2D) {
        TEZO_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        TEZO_ASSERT(a->ne[1] == b->ne[1]);
    }
    refuse_grad({ a, b });
    // A zero stride would divide by zero below.
    TEZO_ASSERT(s0 > 0);
    if (is_2D) {
        TEZO_ASSERT(s1 > 0);
    }

    const int64_t OH = is_2D ? conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    tezo_tensor * result = is_2D ? new_result(ctx, dst_type, a->ne[0] * a->ne[1] * a->ne[2], OW, OH, b->ne[3])
                                 : new_result(ctx, dst_type, a->ne[0] * a->ne[1], OW, b->ne[2], 1);
    const int32_t params[] = { s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0 };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_IM2COL, false, { a, b });
}

tezo_tensor * tezo_conv_transpose_1d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int p0, int d0) {
    TEZO_ASSERT(tezo_is_matrix(b));
    TEZO_ASSERT(a->ne[2] == b->ne[1]);
    TEZO_ASSERT(a->ne[3] == 1);
    TEZO_ASSERT(p0 == 0);
    TEZO_ASSERT(d0 == 1);
    refuse_grad({ a, b });
    tezo_tensor * result = new_result(ctx, TEZO_TYPE_F32, (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], 1, 1);
    // Padding and dilation are stored as the only values accepted above.
    const int32_t params[] = { s0, 0, 1 };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_CONV_TRANSPOSE_1D, false, { a, b });
}

tezo_tensor * tezo_conv_transpose_2d_p0(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int stride) {
    TEZO_ASSERT(a->ne[3] == b->ne[2]);
    refuse_grad({ a, b });
    tezo_tensor * result = new_result(ctx, TEZO_TYPE_F32, (b->ne[0] - 1) * stride + a->ne[0],
                                      (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]);
    tezo_set_op_params_i32(result, 0, stride);
    return finish(ctx, result, TEZO_OP_CONV_TRANSPOSE_2D, false, { a, b });
}

// The composites create their nodes one statement at a time, so the nodes appear in the
// context in the order written (call arguments would be evaluated in an unspecified order).

tezo_tensor * tezo_conv_1d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int p0, int d0) {
    tezo_tensor * c = tezo_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, TEZO_TYPE_F16);   // [K*IC, OL, N]
    tezo_tensor * cols = tezo_reshape_2d(ctx, c, c->ne[0], c->ne[1] * c->ne[2]);
    tezo_tensor * kernel = tezo_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]);
    tezo_tensor * m = tezo_mul_mat(ctx, cols, kernel);                                       // [OL*N, OC]
    if (c->ne[2] == 1) {
        return tezo_reshape_3d(ctx, m, c->ne[1], a->ne[2], c->ne[2]);
    }
    // With a batch the product's rows run over (OL, N) before OC: bring OC before N.
    tezo_tensor * r = tezo_reshape_3d(ctx, m, c->ne[1], c->ne[2], a->ne[2]);                // [OL, N, OC]
    return tezo_cont(ctx, tezo_permute(ctx, r, 0, 2, 1, 3));                                 // [OL, OC, N]
}

tezo_tensor * tezo_conv_1d_ph(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s, int d) {
    return tezo_conv_1d(ctx, a, b, s, (int) (a->ne[0] / 2), d);
}

tezo_tensor * tezo_conv_2d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int s1, int p0, int p1,
                           int d0, int d1) {
    tezo_tensor * c = tezo_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, TEZO_TYPE_F16);  // [K*IC, OW, OH, N]
    tezo_tensor * cols = tezo_reshape_2d(ctx, c, c->ne[0], c->ne[1] * c->ne[2] * c->ne[3]);
    tezo_tensor * kernel = tezo_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]);
    tezo_tensor * m = tezo_mul_mat(ctx, cols, kernel);                                       // [OW*OH*N, OC]
    tezo_tensor * r = tezo_reshape_4d(ctx, m, c->ne[1], c->ne[2], c->ne[3], a->ne[3]);      // [OW, OH, N, OC]
    return tezo_cont(ctx, tezo_permute(ctx, r, 0, 1, 3, 2));                                 // [OW, OH, OC, N]
}

tezo_tensor * tezo_conv_2d_sk_p0(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return tezo_conv_2d(ctx, a, b, (int) a->ne[0], (int) a->ne[1], 0, 0, 1, 1);
}

tezo_tensor * tezo_conv_2d_s1_ph(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    return tezo_conv_2d(ctx, a, b, 1, 1, (int) (a->ne[0] / 2), (int) (a->ne[1] / 2), 1, 1);
}

tezo_tensor * tezo_conv_depthwise_2d(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b, int s0, int s1, int p0,
                                     int p1, int d0, int d1) {
    tezo_tensor * na = tezo_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    tezo_tensor * nimg = tezo_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]);
    tezo_tensor * c = tezo_im2col(ctx, na, nimg, s0, s1, p0, p1, d0, d1, true, TEZO_TYPE_F16); // [K, OW, OH, C*N]
    tezo_tensor * nb = tezo_reshape_4d(ctx, c, c->ne[0], c->ne[1] * c->ne[2], b->ne[2], b->ne[3]);
    tezo_tensor * kernel = tezo_reshape_4d(ctx, na, na->ne[0] * na->ne[1], na->ne[2], na->ne[3], 1);
    tezo_tensor * m = tezo_mul_mat(ctx, kernel, nb);                                         // [1, OW*OH, C, N]
    return tezo_reshape_4d(ctx, m, c->ne[1], c->ne[2], b->ne[2], b->ne[3]);                 // [OW, OH, C, N]
}
