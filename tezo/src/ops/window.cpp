// Window partitioning and relative positions of vision encoders.
#include "ops/ops_impl.h"

using namespace tezo::ops;

#define MAX(a, b) ((a) > (b) ? (a) : (b))

namespace {

// Backs both public forms. The in-place choice is used twice: it selects the destination through
// dup_or_view, and it is stored as op parameter 0 so that it travels with the result.
tezo_tensor * add_rel_pos_impl(tezo_context * ctx, tezo_tensor * a, tezo_tensor * pw, tezo_tensor * ph, bool inplace) {
    TEZO_ASSERT(tezo_are_same_shape(pw, ph));
    TEZO_ASSERT(tezo_is_contiguous(a));
    TEZO_ASSERT(tezo_is_contiguous(pw));
    TEZO_ASSERT(tezo_is_contiguous(ph));
    TEZO_ASSERT(ph->type == TEZO_TYPE_F32);
    TEZO_ASSERT(pw->type == TEZO_TYPE_F32);
    TEZO_ASSERT(pw->ne[3] == a->ne[2]);
    // For example, pw and ph of 14 x 14 x 14 x B need a to be 196 x 196 x B.
    TEZO_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    TEZO_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);
    // The in-place form passes false to finish even when an input has a gradient.
    const bool is_node = !inplace && any_grad({ a, pw, ph });
    tezo_tensor * result = dup_or_view(ctx, a, inplace);
    tezo_set_op_params_i32(result, 0, inplace ? 1 : 0);
    return finish(ctx, result, TEZO_OP_ADD_REL_POS, is_node, { a, pw, ph });
}

} // namespace

tezo_tensor * tezo_win_part(tezo_context * ctx, tezo_tensor * a, int w) {
    TEZO_ASSERT(a->ne[3] == 1);
    TEZO_ASSERT(a->type == TEZO_TYPE_F32);
    refuse_grad({ a });
    // The window size divides below.
    TEZO_ASSERT(w > 0);

    // Pad both extents up to multiples of w.
    const int64_t px = (w - a->ne[1] % w) % w;
    // The outer modulo keeps an exact multiple unpadded. With w = 14, an extent of 64 gets 6 and
    // makes 5 windows, while 70 gets 0 rather than a needless 14.
    const int64_t py = (w - a->ne[2] % w) % w;
    const int64_t npx = (a->ne[1] + px) / w;
    const int64_t npy = (a->ne[2] + py) / w;

    // Windows are stacked along the last dimension, so a 64 x 64 input with w = 14 gives 25 of
    // them.
    tezo_tensor * result = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, a->ne[0], w, w, npx * npy);
    const int32_t params[] = { (int32_t) npx, (int32_t) npy, w };
    tezo_set_op_params(result, params, sizeof(params));
    return finish(ctx, result, TEZO_OP_WIN_PART, false, { a });
}

tezo_tensor * tezo_win_unpart(tezo_context * ctx, tezo_tensor * a, int w0, int h0, int w) {
    TEZO_ASSERT(a->type == TEZO_TYPE_F32);
    refuse_grad({ a });
    // The caller supplies the unpadded extents because the windows cannot reveal them: 5 windows
    // of 14 fit anything from 57 to 70.
    tezo_tensor * result = new_result(ctx, TEZO_TYPE_F32, a->ne[0], w0, h0);
    tezo_set_op_params_i32(result, 0, w);
    return finish(ctx, result, TEZO_OP_WIN_UNPART, false, { a });
}

tezo_tensor * tezo_get_rel_pos(tezo_context * ctx, tezo_tensor * a, int qh, int kh) {
    TEZO_ASSERT(qh == kh);
    // One entry per relative offset: size 14 has offsets -13 to 13, hence 27.
    TEZO_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    refuse_grad({ a });
    tezo_tensor * result = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, a->ne[0], kh, qh);
    return finish(ctx, result, TEZO_OP_GET_REL_POS, false, { a });
}

tezo_tensor * tezo_add_rel_pos(tezo_context * ctx, tezo_tensor * a, tezo_tensor * pw, tezo_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, false);
}

tezo_tensor * tezo_add_rel_pos_inplace(tezo_context * ctx, tezo_tensor * a, tezo_tensor * pw, tezo_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, true);
}
