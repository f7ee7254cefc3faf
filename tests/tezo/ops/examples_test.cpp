// The worked examples of the constructors: broadcasting, gradient marking where it depends on
// shapes, views of views, names, and graph expansion over the nodes they build.
#include "op_cases.h"

#include <gtest/gtest.h>

namespace {

struct Ops : testing::Test {
    tezo_context * ctx = nullptr;
    void SetUp() override { ctx = tezo_init({ 16 << 20, nullptr, false }); }
    void TearDown() override { tezo_free(ctx); }

    tezo_tensor * f(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, ne0, ne1, ne2, ne3);
    }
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

    tezo_tensor * h = param(tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 8, 2));
    tezo_tensor * r16 = tezo_add_cast(ctx, h, f(8, 2), TEZO_TYPE_F16);
    EXPECT_EQ(r16->type, TEZO_TYPE_F16);
    ASSERT_NE(r16->grad, nullptr);
    EXPECT_EQ(r16->grad->type, TEZO_TYPE_F32);
}

TEST_F(Ops, GradientIsCreatedRightAfterTheResult) {
    tezo_tensor * a = param(f(4, 3));
    tezo_tensor * r = tezo_sqr(ctx, a);
    EXPECT_EQ(tezo_get_next_tensor(ctx, r), r->grad);
    EXPECT_STREQ(a->grad->name, " (grad)");
    EXPECT_TRUE(a->flags & TEZO_TENSOR_FLAG_PARAM);
}

TEST_F(Ops, RepeatBackOfTheSameShape) {
    tezo_tensor * a = f(4, 3);
    const int n_before = ctx->n_objects;
    EXPECT_EQ(tezo_repeat_back(ctx, a, f(4, 3)), a);
    EXPECT_EQ(ctx->n_objects, n_before + 1);   // only the shape tensor above

    tezo_tensor * ag = param(f(4, 3));
    tezo_tensor * r = tezo_repeat_back(ctx, ag, f(4, 3));
    EXPECT_EQ(r->op, TEZO_OP_REPEAT_BACK);
    EXPECT_NE(r->grad, nullptr);
}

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
    EXPECT_EQ(tezo_nbytes(w), 60u);
    // An empty view may sit at the end of its base.
    EXPECT_EQ(tezo_view_2d(ctx, a, 0, 4, 40, 160)->ne[0], 0);
}

TEST_F(OpsDeathTest, StridedViewOfAViewPastTheBase) {
    tezo_tensor * a = f(10, 4);
    tezo_tensor * tail = tezo_view_1d(ctx, a, 20, 80);
    // Dense size 40 + 80 fits, but the second row would end at 80 + 48 + 20 = 148... and a
    // third at 188 > 160.
    EXPECT_DEATH(tezo_view_2d(ctx, tail, 5, 3, 48, 0),
                 assert_regex("view_offs <= src_bytes && tezo_nbytes(result) <= src_bytes - view_offs"));
}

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
    tezo_tensor * m = tezo_mul_mat(ctx, a, f(64, 7));
    EXPECT_EQ(m->type, TEZO_TYPE_F32);
    EXPECT_EQ(m->ne[0], 32);
    EXPECT_EQ(m->ne[1], 7);
    tezo_mul_mat_set_prec(m, TEZO_PREC_F32);
    EXPECT_EQ(m->op_params[0], TEZO_PREC_F32);

    // A mask of 32 rows serves a batch of 7.
    tezo_tensor * s = tezo_soft_max_ext(ctx, f(32, 7), f(32, 32), 1.0f, 0.0f);
    EXPECT_EQ(s->ne[1], 7);
}
