// The worked examples of the constructors: broadcasting, gradient marking where it depends on
// shapes, views of views, names, and graph expansion over the nodes they build.
#include "op_cases.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct Ops : ops_test::ctx_fixture {
    tezo_tensor * f(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    // Returns its argument so that a tensor can be created and marked as trainable within one
    // expression.
    tezo_tensor * param(tezo_tensor * t) {
        tezo_set_param(ctx, t);
        return t;
    }
};

using OpsDeathTest = Ops;
using ops_test::assert_regex;

} // namespace

TEST_F(Ops, BroadcastAndGradientShapes) {
    tezo_tensor * a = f(4096, 7);
    tezo_tensor * b = f(4096, 1);
    // The single row of b is repeated over the 7 rows of a, and the result takes the shape of a.
    // With no gradient on either operand, broadcasting is accepted and the product gets no
    // gradient.
    EXPECT_EQ(tezo_add(ctx, a, b)->ne[1], 7);
    EXPECT_EQ(tezo_mul(ctx, a, b)->grad, nullptr);

    // DIV has no shape check when marked.
    tezo_tensor * ag = param(f(4096, 7));
    tezo_tensor * q = tezo_div(ctx, ag, b);
    ASSERT_NE(q->grad, nullptr);
    EXPECT_TRUE(tezo_are_same_shape(q->grad, ag));

    // Only the gradient of b marks.
    tezo_tensor * bg = param(f(1));
    EXPECT_NE(tezo_add1(ctx, f(3, 2), bg)->grad, nullptr);
}

// Broadcasting is accepted for plain operands but aborts once the result would need a gradient,
// for add, mul and add_cast alike. The death statements run in child processes, so a and b remain
// usable for the in-place call at the end.
TEST_F(OpsDeathTest, MarkedBroadcastNeedsEqualShapes) {
    tezo_tensor * a = param(f(4096, 7));
    tezo_tensor * b = f(4096, 1);
    EXPECT_DEATH(tezo_add(ctx, a, b), assert_regex("tezo_are_same_shape(a, b)"));
    EXPECT_DEATH(tezo_mul(ctx, a, b), assert_regex("tezo_are_same_shape(a, b)"));
    tezo_tensor * q = param(tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_0, 64, 2));
    EXPECT_DEATH(tezo_add_cast(ctx, q, f(64, 1), TEZO_TYPE_F32), assert_regex("tezo_are_same_shape(a, b)"));
    // In place is never marked, so the broadcast is accepted.
    EXPECT_EQ(tezo_add_inplace(ctx, a, b)->grad, nullptr);
}

TEST_F(Ops, AddCastStoresAnotherTypeAndKeepsAnF32Gradient) {
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_0, 64, 2);
    tezo_tensor * r = tezo_add_cast(ctx, a, f(64, 1), TEZO_TYPE_F32);
    EXPECT_EQ(r->type, TEZO_TYPE_F32);
    EXPECT_EQ(r->ne[0], 64);
    EXPECT_EQ(r->ne[1], 2);

    // Here the result type is F16, so the F32 gradient shows that the gradient's type does not
    // follow the result's.
    tezo_tensor * h = param(tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 8, 2));
    tezo_tensor * r16 = tezo_add_cast(ctx, h, f(8, 2), TEZO_TYPE_F16);
    EXPECT_EQ(r16->type, TEZO_TYPE_F16);
    ASSERT_NE(r16->grad, nullptr);
    EXPECT_EQ(r16->grad->type, TEZO_TYPE_F32);
}

// Creation order in the context is what is tested: the object following the result must be its
// gradient, so nothing may be allocated between the tezo_sqr call and the lookup. The operand was
// never named, which leaves only the suffix in its gradient's name.
TEST_F(Ops, GradientIsCreatedRightAfterTheResult) {
    tezo_tensor * a = param(f(4, 3));
    tezo_tensor * r = tezo_sqr(ctx, a);
    EXPECT_EQ(tezo_get_next_tensor(ctx, r), r->grad);
    EXPECT_STREQ(a->grad->name, " (grad)");
    EXPECT_TRUE(a->flags & TEZO_TENSOR_FLAG_PARAM);
}

TEST_F(Ops, RepeatBackOfTheSameShape) {
    tezo_tensor * a = f(4, 3);
    // Taken before the shape tensor is made, so the later count of one new object proves that no
    // node was added when a itself came back.
    const int n_before = ctx->n_objects;
    EXPECT_EQ(tezo_repeat_back(ctx, a, f(4, 3)), a);
    EXPECT_EQ(ctx->n_objects, n_before + 1);   // only the shape tensor above

    tezo_tensor * ag = param(f(4, 3));
    // Once a has a gradient the shortcut no longer applies: equal shapes still give a real
    // REPEAT_BACK node with a gradient of its own.
    tezo_tensor * r = tezo_repeat_back(ctx, ag, f(4, 3));
    EXPECT_EQ(r->op, TEZO_OP_REPEAT_BACK);
    EXPECT_NE(r->grad, nullptr);
}

// Offsets add up along a chain of views: 16 bytes for v plus 8 for vv gives 24 from the start of
// a. The data pointer and view_src refer to the base, while src[0] still names the direct parent,
// so the graph keeps the chain of operations. An in-place operation on vv lands on the same 24
// bytes.
TEST_F(Ops, InplaceViewsFoldToTheBase) {
    tezo_tensor * a = f(8, 4);
    tezo_tensor * v = tezo_view_1d(ctx, a, 8, 16);
    tezo_tensor * vv = tezo_view_1d(ctx, v, 4, 8);
    EXPECT_EQ(vv->view_src, a);
    EXPECT_EQ(vv->view_offs, 24u);
    EXPECT_EQ(vv->data, (char *) a->data + 24);
    EXPECT_EQ(vv->op_params[0], 8);   // the offset as given, not folded
    EXPECT_EQ(vv->op_params[1], 0);
    EXPECT_EQ(vv->src[0], v);

    tezo_tensor * r = tezo_relu_inplace(ctx, vv);
    EXPECT_EQ(r->view_src, a);
    EXPECT_EQ(r->view_offs, 24u);
    EXPECT_EQ(r->data, vv->data);
}

TEST_F(Ops, StridedViewOfAViewIsBoundByTheBase) {
    tezo_tensor * a = f(10, 4);                        // 160 bytes
    tezo_tensor * tail = tezo_view_1d(ctx, a, 20, 80); // the last two rows
    // Rows of 40 bytes from the view's start: 80 + 4 + 16 + 40 = 140 bytes fits the base.
    tezo_tensor * w = tezo_view_2d(ctx, tail, 5, 2, 40, 0);
    EXPECT_EQ(w->view_offs, 80u);
    // The span runs from the first to the last byte and includes the gap between rows: one step of
    // 40 plus a row of 5 * 4 = 20 bytes. The end is at 80 + 60 = 140 in the base of 160.
    EXPECT_EQ(tezo_nbytes(w), 60u);
    // An empty view may sit at the end of its base.
    EXPECT_EQ(tezo_view_2d(ctx, a, 0, 4, 40, 160)->ne[0], 0);
}

TEST_F(OpsDeathTest, StridedViewOfAViewPastTheBase) {
    tezo_tensor * a = f(10, 4);
    // The view starts at byte 80, which leaves 80 bytes of the base. Three rows at stride 48 span
    // 2 * 48 + 20 = 116 bytes, while the same elements packed densely would need only 60 and fit.
    // Only the strided bound can reject this.
    tezo_tensor * tail = tezo_view_1d(ctx, a, 20, 80);
    // Dense size 40 + 80 fits, but the second row would end at 80 + 48 + 20 = 148... and a
    // third at 188 > 160.
    EXPECT_DEATH(tezo_view_2d(ctx, tail, 5, 3, 48, 0),
                 assert_regex("view_offs <= src_bytes && tezo_nbytes(result) <= src_bytes - view_offs"));
}

// A named destination gives the copy its name and the source is mentioned in the suffix; with an
// unnamed destination the name comes from the source instead. The destination is a view here, so
// the copy refers to the cache that owns the data but writes at the view's address.
TEST_F(Ops, CopyNames) {
    tezo_tensor * k = tezo_set_name(f(4, 3), "k");
    tezo_tensor * cache = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_F16, 64), "k_cache");
    tezo_tensor * cv = tezo_view_1d(ctx, cache, 12, 32);
    tezo_tensor * c = tezo_cpy(ctx, k, cv);
    EXPECT_STREQ(c->name, "k_cache (view) (copy of k)");
    EXPECT_EQ(c->view_src, cache);
    EXPECT_EQ(c->data, cv->data);

    EXPECT_STREQ(tezo_cpy(ctx, k, tezo_new_tensor_1d(ctx, TEZO_TYPE_F16, 12))->name, "k (copy)");
}

// Sources come before the nodes that use them, giving reshape, scale, cast. The plain input x has
// neither an operation nor a gradient and is therefore listed as a leaf.
TEST_F(Ops, GraphsExpandOverTheNodes) {
    tezo_tensor * x = tezo_set_name(f(4, 3), "x");
    tezo_tensor * y = tezo_cast(ctx, tezo_scale(ctx, tezo_reshape_1d(ctx, x, 12), 2.0f), TEZO_TYPE_F16);
    tezo_cgraph * g = tezo_new_graph(ctx);
    tezo_build_forward_expand(g, y);
    // The cast's second source is itself: met as already visited.
    ASSERT_EQ(g->n_nodes, 3);
    EXPECT_EQ(g->nodes[0]->op, TEZO_OP_RESHAPE);
    EXPECT_EQ(g->nodes[1]->op, TEZO_OP_SCALE);
    EXPECT_EQ(g->nodes[2], y);
    ASSERT_EQ(g->n_leafs, 1);
    EXPECT_EQ(g->leafs[0], x);
}

TEST_F(Ops, MatrixProductShapesAndPrecision) {
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 64, 32);
    // Both operands have 64 as their first size, which the product sums over; what is left is 32
    // from a and 7 from b. The result is F32 although a is F16.
    tezo_tensor * m = tezo_mul_mat(ctx, a, f(64, 7));
    EXPECT_EQ(m->type, TEZO_TYPE_F32);
    EXPECT_EQ(m->ne[0], 32);
    EXPECT_EQ(m->ne[1], 7);
    // The precision is written into the finished node, in op_params slot 0, so it can be set after
    // construction.
    tezo_mul_mat_set_prec(m, TEZO_PREC_F32);
    EXPECT_EQ(m->op_params[0], TEZO_PREC_F32);

    // A mask of 32 rows serves a batch of 7.
    tezo_tensor * s = tezo_soft_max_ext(ctx, f(32, 7), f(32, 32), 1.0f, 0.0f);
    EXPECT_EQ(s->ne[1], 7);
}

// Needs no context, as the function only computes two floats. The larger beta gives the lower
// bound and the smaller beta the upper one; the bounds are rounded outward and then limited to the
// range 0 to n_dims - 1.
TEST(RopeYarn, CorrectionDims) {
    struct { int n_dims, n_orig_ctx; float base, beta_fast, beta_slow, lo, hi; } cases[] = {
        { 128, 4096, 10000.0f, 32.0f, 1.0f, 20.0f, 46.0f },       // floor(20.94), ceil(45.03)
        { 128, 4096, 10000.0f, 32.0f, 1e-6f, 20.0f, 127.0f },     // capped at n_dims - 1
        { 128, 4096, 10000.0f, 1e6f, 1.0f, 0.0f, 46.0f },         // never below 0
    };
    for (const auto & c : cases) {
        // Starts at -1, which no case expects, so a value that was not written is noticed.
        float dims[2] = { -1.0f, -1.0f };
        tezo_rope_yarn_corr_dims(c.n_dims, c.n_orig_ctx, c.base, c.beta_fast, c.beta_slow, dims);
        EXPECT_EQ(dims[0], c.lo) << c.beta_fast;
        EXPECT_EQ(dims[1], c.hi) << c.beta_slow;
    }
}

TEST_F(Ops, TopKIsAViewOfADescendingArgsort) {
    tezo_tensor * a = f(10, 3);
    tezo_tensor * k = tezo_top_k(ctx, a, 4);
    EXPECT_EQ(k->op, TEZO_OP_VIEW);
    EXPECT_EQ(k->type, TEZO_TYPE_I32);
    EXPECT_EQ(k->ne[0], 4);
    EXPECT_EQ(k->ne[1], 3);
    // The view shows 4 indices per row but keeps the row stride of the full sort, 10 indices of 4
    // bytes. The kept columns are thus the first 4 of each sorted row, and the rows are not
    // adjacent in memory.
    EXPECT_EQ(k->nb[1], 40u);
    tezo_tensor * sorted = k->view_src;
    ASSERT_NE(sorted, nullptr);
    EXPECT_EQ(sorted->op, TEZO_OP_ARGSORT);
    EXPECT_EQ(sorted->op_params[0], TEZO_SORT_ORDER_DESC);
    EXPECT_EQ(sorted->src[0], a);
    EXPECT_EQ(k->src[0], sorted);
    EXPECT_EQ(k->grad, nullptr);
}

// Only the gradient of the rotated tensor counts: marked positions leave the result unmarked.
// Unlike tezo_add_inplace, the in-place rope does carry a gradient, and tezo_rope_back gets none
// even when its input has one.
TEST_F(Ops, RopeMarksAndIgnoresPositionGradients) {
    tezo_tensor * pos = param(tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 6));
    EXPECT_EQ(tezo_rope(ctx, f(64, 4, 6), pos, 64, 0, 0)->grad, nullptr);
    tezo_tensor * x = param(f(64, 4, 6));
    EXPECT_NE(tezo_rope_inplace(ctx, x, tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 6), 64, 0, 0)->grad, nullptr);
    EXPECT_EQ(tezo_rope_back(ctx, x, pos, 64, 0, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, false)->grad, nullptr);
}

// The sizes follow (input + 2 * pad - kernel) / stride + 1, rounded down, at dilation 1. Width 10
// with kernel 3, stride 2 and no padding gives 7 / 2 + 1 = 4. The _ph forms pad by half the
// kernel, so kernel 5 pads 2 and width 10 is kept; sk_p0 steps by the kernel size, taking 8 x 6 to
// 4 x 3. The last operation shows whether the layout had to be rearranged: a conv_1d without a
// batch ends in a reshape, a batched one in a cont.
TEST_F(Ops, ConvolutionComposites) {
    struct { const char * label; std::function<tezo_tensor *()> make; int64_t ne[4]; tezo_op last; } cases[] = {
        { "conv_1d", [&] { return tezo_conv_1d(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 3, 4, 8), f(10, 4), 1, 1, 1); },
          { 10, 8, 1, 1 }, TEZO_OP_RESHAPE },
        { "conv_1d batch", [&] { return tezo_conv_1d(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 3, 4, 8), f(10, 4, 2), 2, 0, 1); },
          { 4, 8, 2, 1 }, TEZO_OP_CONT },
        { "conv_1d_ph", [&] { return tezo_conv_1d_ph(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 5, 4, 8), f(10, 4), 1, 1); },
          { 10, 8, 1, 1 }, TEZO_OP_RESHAPE },
        { "conv_2d", [&] { return tezo_conv_2d(ctx, tezo_new_tensor_4d(ctx, TEZO_TYPE_F16, 3, 3, 4, 8), f(9, 7, 4, 2), 1, 1, 1, 1, 1, 1); },
          { 9, 7, 8, 2 }, TEZO_OP_CONT },
        { "conv_2d_sk_p0", [&] { return tezo_conv_2d_sk_p0(ctx, tezo_new_tensor_4d(ctx, TEZO_TYPE_F16, 2, 2, 4, 8), f(8, 6, 4)); },
          { 4, 3, 8, 1 }, TEZO_OP_CONT },
        { "conv_2d_s1_ph", [&] { return tezo_conv_2d_s1_ph(ctx, tezo_new_tensor_4d(ctx, TEZO_TYPE_F16, 3, 3, 4, 8), f(9, 7, 4, 2)); },
          { 9, 7, 8, 2 }, TEZO_OP_CONT },
        { "conv_depthwise_2d", [&] { return tezo_conv_depthwise_2d(ctx, tezo_new_tensor_4d(ctx, TEZO_TYPE_F16, 3, 3, 1, 4), f(9, 7, 4, 2),
                                                                   1, 1, 1, 1, 1, 1); },
          { 9, 7, 4, 2 }, TEZO_OP_RESHAPE },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        // The node is built here and not in the table, so a failure is reported under the label of
        // its case.
        tezo_tensor * r = c.make();
        EXPECT_EQ(r->type, TEZO_TYPE_F32);
        EXPECT_EQ(r->op, c.last);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r->ne[i], c.ne[i]) << i;
        }
        // Every composite is an F16 im2col feeding one matrix product.
        tezo_cgraph * g = tezo_new_graph(ctx);
        tezo_build_forward_expand(g, r);
        int n_im2col = 0, n_mul_mat = 0;
        for (int i = 0; i < g->n_nodes; i++) {
            if (g->nodes[i]->op == TEZO_OP_IM2COL) {
                n_im2col++;
                EXPECT_EQ(g->nodes[i]->type, TEZO_TYPE_F16);
            }
            // The comparison adds 1 or 0, so the sum counts the matrix products.
            n_mul_mat += g->nodes[i]->op == TEZO_OP_MUL_MAT;
        }
        EXPECT_EQ(n_im2col, 1);
        EXPECT_EQ(n_mul_mat, 1);
    }
}

TEST_F(Ops, BatchedConv1dPutsChannelsBeforeTheBatch) {
    tezo_tensor * r = tezo_conv_1d(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 3, 4, 8), f(10, 4, 2), 1, 1, 1);
    // Walks back from the final cont: first the permute, then one node in between, then the matrix
    // product. The product holds 10 output positions for each of 2 batch entries in one dimension,
    // hence 20.
    tezo_tensor * p = r->src[0];
    ASSERT_EQ(p->op, TEZO_OP_PERMUTE);
    EXPECT_EQ(p->op_params[1], 2);   // N moves behind OC
    EXPECT_EQ(p->op_params[2], 1);
    tezo_tensor * m = p->src[0]->src[0];
    ASSERT_EQ(m->op, TEZO_OP_MUL_MAT);
    EXPECT_EQ(m->ne[0], 20);           // rows (OL, N) of the product
    EXPECT_EQ(m->ne[1], 8);
}

TEST_F(Ops, FlashAttnExtPrecisionKeepsScaleAndBias) {
    tezo_tensor * q = f(128, 7, 32);
    tezo_tensor * k = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 128, 256, 8);
    tezo_tensor * mask = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 256, 32);
    tezo_tensor * r = tezo_flash_attn_ext(ctx, q, k, k, mask, 0.125f, 8.0f);
    // Writes slot 2 only. Slots 0 and 1 hold the scale and the bias as raw float bits, which is
    // why they are compared through bits().
    tezo_flash_attn_ext_set_prec(r, TEZO_PREC_F32);
    EXPECT_EQ(r->op_params[0], ops_test::bits(0.125f));
    EXPECT_EQ(r->op_params[1], ops_test::bits(8.0f));
    EXPECT_EQ(r->op_params[2], TEZO_PREC_F32);
}

namespace {
// Packs what it was called with into one number: the task index in the ones, the task count in the
// tens, and 100 if the result's first source is the a it was given.
void mark_userdata(tezo_tensor * dst, const tezo_tensor * a, int ith, int nth, void * userdata) {
    *(int *) userdata = ith + 10 * nth + (dst->src[0] == a ? 100 : 0);
}
} // namespace

TEST_F(Ops, CustomRecordCallsBackTheCallersFunction) {
    int seen = 0;
    tezo_tensor * a = f(4);
    tezo_tensor * r = tezo_map_custom1(ctx, a, mark_userdata, TEZO_N_TASKS_MAX, &seen);
    EXPECT_EQ(seen, 0);   // nothing runs at construction
    tezo_map_custom_op_params p;
    // The record is stored as raw bytes in the int32 slots, so it is copied out into a properly
    // typed object before use.
    memcpy(&p, r->op_params, sizeof(p));
    EXPECT_EQ(p.n_tasks, TEZO_N_TASKS_MAX);
    EXPECT_EQ(p.userdata, &seen);
    // The function pointer is stored without its type and must be cast back to exactly the type it
    // was registered with. The call gives 1 + 10 * 4 + 100 = 141.
    reinterpret_cast<tezo_map_custom1_fn>(p.fun)(r, a, 1, 4, p.userdata);
    EXPECT_EQ(seen, 141);
}

TEST_F(Ops, SetParamMakesANamedGradient) {
    tezo_tensor * w = tezo_set_name(f(4, 3), "w");
    tezo_set_param(ctx, w);
    EXPECT_TRUE(w->flags & TEZO_TENSOR_FLAG_PARAM);
    ASSERT_NE(w->grad, nullptr);
    EXPECT_STREQ(w->grad->name, "w (grad)");
    EXPECT_TRUE(tezo_are_same_shape(w->grad, w));
    // A parameter is a node, not a leaf.
    tezo_cgraph * g = tezo_new_graph_custom(ctx, 16, true);
    // The parameter has no operation of its own, but its gradient makes the expansion list it as
    // the first node, ahead of the square that uses it.
    tezo_build_forward_expand(g, tezo_sqr(ctx, w));
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_EQ(g->nodes[0], w);
}
