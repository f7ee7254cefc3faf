// Reverse-mode differentiation: every operation with a gradient rule against central differences
// of a small f32 graph, the builder's replacement and accumulation rules, refusals, and
// checkpointing.
#include "support/op_harness.h"
#include "grad/grad_impl.h"

#include <algorithm>
#include <cstring>

using namespace vk_test;

namespace {

// A parameter of the given extents filled from the seed, uniform in [lo, hi).
tezo_tensor * param(tezo_context * ctx, const shape & ne, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
    // The values come from the given seed, so two contexts that build the same loss hold the same
    // inputs. Setting the parameter flag is what lets check_gradients find this tensor in the
    // graph and step its elements.
    tezo_tensor * t = make(ctx, TEZO_TYPE_F32, ne, random(seed, (size_t) count(ne), lo, hi));
    tezo_set_param(ctx, t);
    return t;
}

// A constant of the given extents.
tezo_tensor * constant(tezo_context * ctx, const shape & ne, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
    // Built like param but without the parameter flag, so check_gradients leaves it fixed and
    // compares no gradient for it.
    return make(ctx, TEZO_TYPE_F32, ne, random(seed, (size_t) count(ne), lo, hi));
}

// A scalar loss that weighs every element of t differently, so that no gradient cancels out.
tezo_tensor * weighed(tezo_context * ctx, tezo_tensor * t, uint64_t seed = 99) {
    // All four extents are copied, so the weights match a result of any rank. With a plain sum, a
    // SOFT_MAX row would add up to 1 whatever its input, and its gradient would be zero even under
    // a wrong rule.
    shape ne(t->ne, t->ne + 4);
    return tezo_sum(ctx, tezo_mul(ctx, t, constant(ctx, ne, seed)));
}

tezo_status compute_graph(tezo_cgraph * g, int n_threads) {
    // The plan tells how much scratch memory the graph needs. The vector owns that memory and must
    // live until the compute call has returned; a plan that needs none gets a null pointer.
    tezo_cplan plan = tezo_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    return tezo_graph_compute(g, &plan);
}

struct fd_case {
    const char * name;
    // Called once per check on a fresh context, so everything the loss needs, parameters included,
    // has to be created inside it.
    std::function<tezo_tensor *(tezo_context *)> loss;  // builds a scalar loss over parameters
    double rtol, atol;
};

// The analytic gradient of every parameter element against (f(x + h) - f(x - h)) / 2h.
void check_gradients(const fd_case & c) {
    SCOPED_TRACE(c.name);
    context ctx;
    tezo_tensor * f = c.loss(ctx);
    ASSERT_TRUE(tezo_is_scalar(f));
    tezo_cgraph * gf = tezo_new_graph_custom(ctx, 1024, true);
    tezo_build_forward_expand(gf, f);
    std::vector<tezo_tensor *> params;
    // Parameters are collected in graph order, which need not be the order in which the loss
    // created them; the index in a failure message counts in this order.
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->nodes[i]->flags & TEZO_TENSOR_FLAG_PARAM) params.push_back(gf->nodes[i]);
    }
    ASSERT_FALSE(params.empty());
    // The backward nodes go into a copy, so gf keeps just the forward pass and loss_at can run it
    // twice per element without recomputing gradients.
    tezo_cgraph * gb = tezo_graph_dup(ctx, gf);
    tezo_build_backward_expand(ctx, gf, gb, true);
    // The seed df/df = 1 is written after the backward build, because a build that keeps the
    // former gradients puts new tensors in their place and a value set earlier would stay behind
    // in the old one.
    tezo_set_f32(f->grad, 1.0f);
    ASSERT_EQ(compute_graph(gb, 2), TEZO_STATUS_SUCCESS);
    // The gradients are copied out while the inputs still hold their original values, before the
    // differences start to move them.
    std::vector<std::vector<float>> analytic;
    for (tezo_tensor * p : params) analytic.push_back(values(p->grad));

    const auto loss_at = [&] {
        // Parameters are changed in place in their own data, so running the forward graph again is
        // enough to see the new loss. A failed run is reported but does not stop the loop.
        EXPECT_EQ(compute_graph(gf, 2), TEZO_STATUS_SUCCESS);
        return (double) tezo_get_f32_1d(f, 0);
    };
    for (size_t k = 0; k < params.size(); k++) {
        float * x = (float *) params[k]->data;
        std::vector<double> numeric;
        for (int64_t i = 0; i < tezo_nelements(params[k]); i++) {
            const float x0 = x[i];
            // The step grows with the input so that it does not drown in f32 rounding: an input of
            // -8 moves by 0.08, while one of magnitude 1 or less moves by 0.01.
            const float h = 1e-2f * std::max(1.0f, std::fabs(x0));
            x[i] = x0 + h;
            const double fp = loss_at();
            x[i] = x0 - h;
            const double fm = loss_at();
            // Put back from the saved value instead of subtracting the step again, which could
            // leave a rounding error in the input for all the elements that follow.
            x[i] = x0;
            // The even error terms cancel in the central form. For x * x it gives ((x + h)^2 - (x
            // - h)^2) / 2h = 2x, with no error from the step itself.
            numeric.push_back((fp - fm) / (2.0 * h));
        }
        EXPECT_TRUE(near(analytic[k], numeric, c.rtol, c.atol)) << "parameter " << k << " (" << params[k]->name << ")";
    }
}

// Rows: f32 forward values and a step of 1e-2 give differences good to about 1e-3 of the
// gradient's scale; kinks (ABS, RELU) and poles (LOG, DIV, SQRT) are kept away from the inputs.
const std::vector<fd_case> & fd_table() {
    // The table is built on first use and holds just the builders; no tensor exists until
    // check_gradients calls one. Results that are not scalar go through weighed.
    static const std::vector<fd_case> table = {
        { "DUP", [](tezo_context * c) { return weighed(c, tezo_dup(c, param(c, { 4, 3 }, 1))); }, 1e-2, 2e-3 },
        { "CPY", [](tezo_context * c) {
              // The destination is a plain tensor that supplies shape and storage; its contents
              // are overwritten, so it needs no initial values.
              return weighed(c, tezo_cpy(c, param(c, { 4, 3 }, 2), tezo_new_tensor_2d(c, TEZO_TYPE_F32, 4, 3)));
          }, 1e-2, 2e-3 },
        { "CONT", [](tezo_context * c) { return weighed(c, tezo_cont(c, param(c, { 5, 2 }, 3))); }, 1e-2, 2e-3 },
        { "ADD", [](tezo_context * c) { return weighed(c, tezo_add(c, param(c, { 4, 3 }, 4), param(c, { 4, 3 }, 5))); }, 1e-2, 2e-3 },
        { "ADD1 1-D", [](tezo_context * c) { return weighed(c, tezo_add1(c, param(c, { 6 }, 6), param(c, { 1 }, 7))); }, 1e-2, 2e-3 },
        { "ADD1 matrix", [](tezo_context * c) {
              return weighed(c, tezo_add1(c, param(c, { 4, 3 }, 8), param(c, { 1 }, 9)));
          }, 1e-2, 2e-3 },
        { "ACC", [](tezo_context * c) {
              tezo_tensor * a = param(c, { 6, 5 }, 10);
              // A row of a is 6 * 4 = 24 bytes, so the offset of 24 + 8 bytes is row 1, column 2.
              // The 3 by 2 block lands on columns 2 to 4 of rows 1 and 2, away from the edges of
              // a, so a mistake in offset or stride shows.
              return weighed(c, tezo_acc(c, a, param(c, { 3, 2 }, 11), a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 8));
          }, 1e-2, 2e-3 },
        { "SUB", [](tezo_context * c) { return weighed(c, tezo_sub(c, param(c, { 4, 3 }, 12), param(c, { 4, 3 }, 13))); }, 1e-2, 2e-3 },
        { "MUL", [](tezo_context * c) { return weighed(c, tezo_mul(c, param(c, { 4, 3 }, 14), param(c, { 4, 3 }, 15))); }, 1e-2, 2e-3 },
        { "DIV", [](tezo_context * c) {
              return weighed(c, tezo_div(c, param(c, { 4, 3 }, 16), param(c, { 4, 3 }, 17, 0.5f, 2.0f)));
          }, 1e-2, 2e-3 },
        { "SQR", [](tezo_context * c) { return weighed(c, tezo_sqr(c, param(c, { 4, 3 }, 18))); }, 1e-2, 2e-3 },
        { "SQRT", [](tezo_context * c) { return weighed(c, tezo_sqrt(c, param(c, { 4, 3 }, 19, 0.5f, 2.0f))); }, 1e-2, 2e-3 },
        { "LOG", [](tezo_context * c) { return weighed(c, tezo_log(c, param(c, { 4, 3 }, 20, 0.5f, 2.0f))); }, 1e-2, 2e-3 },
        // A square after the sum makes its incoming gradient differ from 1.
        { "SUM", [](tezo_context * c) { return tezo_sqr(c, tezo_sum(c, param(c, { 4, 3 }, 21))); }, 1e-2, 2e-3 },
        { "SUM_ROWS", [](tezo_context * c) { return weighed(c, tezo_sum_rows(c, param(c, { 5, 3, 2 }, 22))); }, 1e-2, 2e-3 },
        { "REPEAT", [](tezo_context * c) {
              // Going from 3 x 1 x 2 to 6 x 4 x 2 places each input element 2 * 4 = 8 times, so
              // its gradient has to be the sum of eight different weights.
              return weighed(c, tezo_repeat(c, param(c, { 3, 1, 2 }, 23), tezo_new_tensor_3d(c, TEZO_TYPE_F32, 6, 4, 2)));
          }, 1e-2, 2e-3 },
        { "REPEAT_BACK", [](tezo_context * c) {
              return weighed(c, tezo_repeat_back(c, param(c, { 6, 4 }, 24), tezo_new_tensor_2d(c, TEZO_TYPE_F32, 3, 1)));
          }, 1e-2, 2e-3 },
        { "RMS_NORM", [](tezo_context * c) { return weighed(c, tezo_rms_norm(c, param(c, { 8, 3 }, 25), 1e-5f)); }, 2e-2, 5e-3 },
        { "MUL_MAT", [](tezo_context * c) {
              return weighed(c, tezo_mul_mat(c, param(c, { 4, 3, 2 }, 90), param(c, { 4, 5, 2 }, 91)));
          }, 1e-2, 2e-3 },
        { "MUL_MAT one plane for all", [](tezo_context * c) {
              // The single plane of the first operand serves all 3 * 2 = 6 planes of the second,
              // so its gradient must be summed over them back to two dimensions.
              return weighed(c, tezo_mul_mat(c, param(c, { 4, 3 }, 92), param(c, { 4, 5, 3, 2 }, 93)));
          }, 1e-2, 2e-3 },
        { "MUL_MAT broadcast planes", [](tezo_context * c) {
              // The second operand has 4 * 3 = 12 planes and the first has 2, so each of those two
              // is used six times and its gradient has to gather six contributions.
              return weighed(c, tezo_mul_mat(c, param(c, { 4, 3, 2, 1 }, 26), param(c, { 4, 5, 4, 3 }, 27)));
          }, 1e-2, 2e-3 },
        { "SCALE", [](tezo_context * c) { return weighed(c, tezo_scale(c, param(c, { 4, 3 }, 28), 0.7f)); }, 1e-2, 2e-3 },
        { "SET", [](tezo_context * c) {
              tezo_tensor * a = param(c, { 6, 5 }, 29);
              // The offset is 2 * 24 + 4 = 52 bytes, which is row 2, column 1. The elements of a
              // under the 3 by 2 block are overwritten, so their gradient must be zero while the
              // rest of a passes its gradient on.
              return weighed(c, tezo_set(c, a, param(c, { 3, 2 }, 30), a->nb[1], a->nb[2], a->nb[3], 2 * a->nb[1] + 4));
          }, 1e-2, 2e-3 },
        { "RESHAPE", [](tezo_context * c) { return weighed(c, tezo_reshape_2d(c, param(c, { 6, 4 }, 31), 8, 3)); }, 1e-2, 2e-3 },
        { "VIEW", [](tezo_context * c) {
              tezo_tensor * a = param(c, { 6, 5 }, 32);
              // The view covers columns 2 to 4 of rows 1 and 2 and shares the parameter's storage,
              // so the in-place steps reach it. Elements of a outside the view must get a zero
              // gradient.
              return weighed(c, tezo_cont(c, tezo_view_2d(c, a, 3, 2, a->nb[1], a->nb[1] + 8)));
          }, 1e-2, 2e-3 },
        { "PERMUTE", [](tezo_context * c) {
              // This axis order is a cycle of three and not its own inverse, and the extents all
              // differ, so a rule that applied the same order again instead of undoing it would
              // fail here.
              return weighed(c, tezo_cont(c, tezo_permute(c, param(c, { 2, 3, 4 }, 33), 1, 2, 0, 3)));
          }, 1e-2, 2e-3 },
        { "TRANSPOSE", [](tezo_context * c) { return weighed(c, tezo_cont(c, tezo_transpose(c, param(c, { 4, 3 }, 34)))); }, 1e-2, 2e-3 },
        { "GET_ROWS", [](tezo_context * c) {
              // Row 1 is fetched twice, so its gradient is the sum of two output rows; rows 0, 2
              // and 3 are not fetched and must get zero.
              return weighed(c, tezo_get_rows(c, param(c, { 4, 6 }, 35), make_i32(c, { 4 }, { 1, 4, 1, 5 })));
          }, 1e-2, 2e-3 },
        { "DIAG_MASK_INF", [](tezo_context * c) {
              // The softmax is needed to keep the loss finite: it turns the masked -INFINITY
              // entries into zeros, where weighing them directly would give an infinite or NaN
              // loss and no usable difference.
              return weighed(c, tezo_soft_max(c, tezo_diag_mask_inf(c, param(c, { 5, 4 }, 36), 1)));
          }, 2e-2, 2e-3 },
        { "DIAG_MASK_ZERO", [](tezo_context * c) { return weighed(c, tezo_diag_mask_zero(c, param(c, { 5, 4 }, 37), 1)); }, 1e-2, 2e-3 },
        { "SOFT_MAX", [](tezo_context * c) { return weighed(c, tezo_soft_max(c, param(c, { 6, 3 }, 38, -2, 2))); }, 2e-2, 2e-3 },
        { "SOFT_MAX scale 0.125", [](tezo_context * c) {
              // The inputs span -8 to 8, so after the factor of 0.125 the softmax still sees
              // values between -1 and 1 and does not saturate.
              return weighed(c, tezo_soft_max_ext(c, param(c, { 6, 3 }, 39, -8, 8), nullptr, 0.125f, 0.0f));
          }, 2e-2, 2e-3 },
        { "SOFT_MAX masked", [](tezo_context * c) {
              std::vector<float> m = random(40, 6 * 3, -1, 0);
              // Every fourth of the 18 entries is masked: 0, 4, 8, 12 and 16. That takes at most
              // two out of a row of six, so no row is left without a finite entry, for which the
              // softmax would be undefined.
              for (size_t i = 0; i < m.size(); i += 4) m[i] = -INFINITY;
              return weighed(c, tezo_soft_max_ext(c, param(c, { 6, 3 }, 41, -2, 2), make(c, TEZO_TYPE_F32, { 6, 3 }, m), 0.5f, 0.0f));
          }, 2e-2, 2e-3 },
        { "ROPE", [](tezo_context * c) {
              return weighed(c, tezo_rope(c, param(c, { 8, 2, 3 }, 42), make_i32(c, { 3 }, { 0, 3, 7 }), 8, 0, 0));
          }, 1e-2, 2e-3 },
        // The constructor never marks a ROPE_BACK result; a node marked by hand takes the rule.
        { "ROPE_BACK", [](tezo_context * c) {
              tezo_tensor * r = tezo_rope_back(c, param(c, { 8, 2, 3 }, 43), make_i32(c, { 3 }, { 1, 2, 9 }), 8, 0, 0, 0,
                                               10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false);
              // The gradient tensor is attached before weighed builds on r, so that the nodes
              // after it already find r marked as needing a gradient.
              r->grad = tezo_dup_tensor(c, r);
              return weighed(c, r);
          }, 1e-2, 2e-3 },
        { "FLASH_ATTN", [](tezo_context * c) {
              return weighed(c, tezo_flash_attn(c, param(c, { 8, 4, 2 }, 44), param(c, { 8, 5, 2 }, 45), param(c, { 5, 8, 2 }, 46), false));
          }, 2e-2, 3e-3 },
        { "FLASH_ATTN masked", [](tezo_context * c) {
              return weighed(c, tezo_flash_attn(c, param(c, { 8, 4, 2 }, 47), param(c, { 8, 5, 2 }, 48), param(c, { 5, 8, 2 }, 49), true));
          }, 2e-2, 3e-3 },
        { "ABS", [](tezo_context * c) {
              std::vector<float> v = random(50, 12, 0.2f, 1.0f);
              // Both signs are covered, and since every magnitude is at least 0.2, a step of 0.01
              // cannot cross the kink at zero.
              for (size_t i = 0; i < v.size(); i += 2) v[i] = -v[i];
              tezo_tensor * a = make(c, TEZO_TYPE_F32, { 4, 3 }, v);
              // Marked by hand because param draws its values from one range and cannot produce
              // this mix of signs.
              tezo_set_param(c, a);
              return weighed(c, tezo_abs(c, a));
          }, 1e-2, 2e-3 },
        { "NEG", [](tezo_context * c) { return weighed(c, tezo_neg(c, param(c, { 4, 3 }, 51))); }, 1e-2, 2e-3 },
        { "RELU", [](tezo_context * c) {
              std::vector<float> v = random(52, 12, 0.2f, 1.0f);
              // Elements 0, 3, 6 and 9 are negative and lie on the flat side, where the gradient
              // must be exactly zero; the other eight pass theirs through.
              for (size_t i = 0; i < v.size(); i += 3) v[i] = -v[i];
              tezo_tensor * a = make(c, TEZO_TYPE_F32, { 4, 3 }, v);
              tezo_set_param(c, a);
              return weighed(c, tezo_relu(c, a));
          }, 1e-2, 2e-3 },
        { "SILU", [](tezo_context * c) { return weighed(c, tezo_silu(c, param(c, { 4, 3 }, 53, -3, 3))); }, 1e-2, 2e-3 },
        { "CROSS_ENTROPY_LOSS", [](tezo_context * c) {
              std::vector<float> t = random(54, 5 * 3, 0, 1);
              // Each target row is divided by its sum so that it is a probability distribution.
              // The targets are constants; the gradient is checked for the logits alone, and the
              // loss is already a scalar, so it is not weighed.
              for (int r = 0; r < 3; r++) {
                  float s = 0;
                  for (int i = 0; i < 5; i++) s += t[r * 5 + i];
                  for (int i = 0; i < 5; i++) t[r * 5 + i] /= s;
              }
              return tezo_cross_entropy_loss(c, param(c, { 5, 3 }, 55, -2, 2), make(c, TEZO_TYPE_F32, { 5, 3 }, t));
          }, 2e-2, 2e-3 },
    };
    return table;
}

TEST(Backward, MatchesCentralDifferences) {
    // A fatal assertion inside check_gradients returns from that helper alone, so the remaining
    // rows are still checked.
    for (const fd_case & c : fd_table()) check_gradients(c);
}

// A loss's forward graph and the backward graph built from it.
struct built {
    context ctx;
    tezo_cgraph * gf = nullptr;
    tezo_cgraph * gb = nullptr;
    // Call this once, after the whole loss has been built in ctx. The backward graph starts as a
    // copy of the forward one, so gb holds the forward nodes as well.
    void backward(tezo_tensor * f, bool keep) {
        gf = tezo_new_graph_custom(ctx, 512, true);
        tezo_build_forward_expand(gf, f);
        gb = tezo_graph_dup(ctx, gf);
        tezo_build_backward_expand(ctx, gf, gb, keep);
    }
    int count_op(tezo_op op) const {
        // Forward nodes are in gb too, so an operation that the loss itself uses is included in
        // the count.
        int n = 0;
        for (int i = 0; i < gb->n_nodes; i++) n += gb->nodes[i]->op == op;
        return n;
    }
};

TEST(Backward, FirstContributionsReplace) {
    built b;
    tezo_tensor * a = param(b.ctx, { 3, 2 }, 60);
    tezo_tensor * p = param(b.ctx, { 3, 2 }, 61);
    tezo_tensor * m = tezo_mul(b.ctx, a, p);
    // Saved before the build, which puts a different tensor into m->grad.
    tezo_tensor * m_grad0 = m->grad;
    tezo_tensor * s = tezo_sum(b.ctx, m);
    b.backward(s, false);
    // The gradient of a sum is its scalar gradient spread over the shape of the input, here a
    // REPEAT of s->grad to 3 by 2.
    ASSERT_EQ(m->grad->op, TEZO_OP_REPEAT);
    EXPECT_EQ(m->grad->src[0], s->grad);
    EXPECT_TRUE(tezo_are_same_shape(m->grad, m_grad0));  // the initial gradient gives only the shape
    ASSERT_EQ(a->grad->op, TEZO_OP_MUL);
    EXPECT_EQ(a->grad->src[0], p);
    EXPECT_EQ(a->grad->src[1], m->grad);
    // Each tensor is used once here, so there is nothing to accumulate, and the loss has no ADD of
    // its own. An ADD would mean that a first contribution was added to the initial gradient
    // instead of replacing it.
    EXPECT_EQ(b.count_op(TEZO_OP_ADD), 0);
}

TEST(Backward, SecondUseAddsAndSubtrahendsSubtract) {
    {
        built b;
        tezo_tensor * a = param(b.ctx, { 4 }, 62);
        // The loss is sum(a * a + 3a), so a receives two contributions and the second has to be
        // added to the first.
        tezo_tensor * f = tezo_sum(b.ctx, tezo_add(b.ctx, tezo_sqr(b.ctx, a), tezo_scale(b.ctx, a, 3.0f)));
        b.backward(f, false);
        EXPECT_EQ(a->grad->op, TEZO_OP_ADD);
        EXPECT_EQ(b.count_op(TEZO_OP_ADD), 2);  // the forward ADD and the accumulation
    }
    {
        built b;
        tezo_tensor * p = param(b.ctx, { 4 }, 63);
        // In both differences p is the second operand, so both of its contributions are negative;
        // neither is expected to need an ADD.
        tezo_tensor * s1 = tezo_sub(b.ctx, param(b.ctx, { 4 }, 64), p);
        tezo_tensor * s2 = tezo_sub(b.ctx, param(b.ctx, { 4 }, 65), p);
        b.backward(tezo_sum(b.ctx, tezo_mul(b.ctx, s1, s2)), false);
        // The later node is visited first: neg(g2), then neg(g2) - g1.
        ASSERT_EQ(p->grad->op, TEZO_OP_SUB);
        tezo_tensor * first = p->grad->src[0];
        ASSERT_EQ(first->op, TEZO_OP_UNARY);
        EXPECT_EQ(tezo_get_unary_op(first), TEZO_UNARY_OP_NEG);
        EXPECT_EQ(first->src[0], s2->grad);
        EXPECT_EQ(p->grad->src[1], s1->grad);
    }
}

TEST(Backward, SignAndStepPassNothing) {
    for (tezo_unary_op op : { TEZO_UNARY_OP_SGN, TEZO_UNARY_OP_STEP }) {
        built b;
        tezo_tensor * a = param(b.ctx, { 4 }, 66);
        tezo_tensor * g0 = a->grad;
        // A second parameter that reaches the loss directly, so the ADD has one operand with a
        // real gradient beside the one that passes nothing on.
        tezo_tensor * w = param(b.ctx, { 4 }, 67);
        b.backward(tezo_sum(b.ctx, tezo_add(b.ctx, tezo_unary(b.ctx, a, op), w)), false);
        // The same pointer means that no contribution replaced the initial gradient tensor of a.
        // The graphs are inspected but not computed.
        EXPECT_EQ(a->grad, g0) << tezo_unary_op_name(op);
    }
}

TEST(Backward, KeepLeavesTheFormerGradientsAlone) {
    built b;
    tezo_tensor * a = param(b.ctx, { 5 }, 68);
    tezo_tensor * f = tezo_sum(b.ctx, tezo_sqr(b.ctx, tezo_scale(b.ctx, a, 2.0f)));
    tezo_cgraph * gf = tezo_new_graph_custom(b.ctx, 512, true);
    tezo_build_forward_expand(gf, f);
    // The former gradient tensors are remembered by pointer and filled with 7, a marker that shows
    // later whether the backward pass wrote into any of them.
    std::vector<tezo_tensor *> before;
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            before.push_back(gf->grads[i]);
            tezo_set_f32(gf->grads[i], 7.0f);
        }
    }
    ASSERT_FALSE(before.empty());
    tezo_cgraph * gb = tezo_graph_dup(b.ctx, gf);
    tezo_build_backward_expand(b.ctx, gf, gb, true);
    // After a build that keeps them, no gradient in the forward graph may still be one of the
    // remembered tensors.
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            EXPECT_EQ(std::find(before.begin(), before.end(), gf->grads[i]), before.end()) << i;
        }
    }
    tezo_set_f32(f->grad, 1.0f);
    ASSERT_EQ(compute_graph(gb, 3), TEZO_STATUS_SUCCESS);
    // The markers are checked after the computation, since building the graph alone writes no
    // gradient values. The comparison is exact because nothing may have touched these tensors.
    for (tezo_tensor * t : before) {
        for (float v : values(t)) EXPECT_EQ(v, 7.0f) << t->name;
    }
    // d/da sum((2a)^2) = 8a
    const auto x = values(a), g = values(a->grad);
    for (size_t i = 0; i < x.size(); i++) EXPECT_FLOAT_EQ(g[i], 8.0f * x[i]);
}

TEST(BackwardDeathTest, OperationsWithoutARule) {
    const std::function<tezo_tensor *(tezo_context *, tezo_tensor *)> refused[] = {
        [](tezo_context * c, tezo_tensor * a) { return tezo_gelu(c, a); },
        [](tezo_context * c, tezo_tensor * a) { return tezo_tanh(c, a); },
        [](tezo_context * c, tezo_tensor * a) {
            // The extended attention: its scale and mask have no gradient kernel.
            return tezo_flash_attn_ext(c, a, constant(c, { 8, 32 }, 70), constant(c, { 8, 32 }, 71), nullptr, 0.3f, 0.0f);
        },
    };
    // The refusal comes while the backward graph is being built, before any computation. Each
    // death statement runs in a child process and creates its own context there, so one abort does
    // not keep the next operation from being tried.
    for (const auto & op : refused) {
        EXPECT_DEATH({
            context c;
            tezo_tensor * a = param(c, { 8, 4 }, 69);
            tezo_tensor * f = tezo_sum(c, op(c, a));
            tezo_cgraph * gf = tezo_new_graph_custom(c, 512, true);
            tezo_build_forward_expand(gf, f);
            tezo_build_backward_expand(c, gf, tezo_graph_dup(c, gf), false);
        }, assert_text("false"));
    }
}

// A chain of element-wise layers over a parameter, with the checkpoints chosen by the caller.
struct chain {
    context ctx;
    tezo_tensor * x = nullptr;
    tezo_tensor * f = nullptr;
    std::vector<tezo_tensor *> layers;
    tezo_cgraph * gf = nullptr;
    tezo_cgraph * gb = nullptr;
    chain() {
        // The seeds are fixed, so every chain has the same input and the same layer constants. The
        // checkpointing tests rely on this when they compare gradients of separate chains bit for
        // bit.
        x = param(ctx, { 6, 2 }, 80);
        tezo_tensor * h = x;
        for (int i = 0; i < 5; i++) {
            // A layer is two nodes, a MUL and then a SILU, and layers keeps the SILU result. A
            // checkpoint on a layer therefore does not cover the MUL inside it.
            h = tezo_silu(ctx, tezo_mul(ctx, h, constant(ctx, { 6, 2 }, 81 + i)));
            layers.push_back(h);
        }
        f = tezo_sum(ctx, tezo_sqr(ctx, h));
        gf = tezo_new_graph_custom(ctx, 512, true);
        tezo_build_forward_expand(gf, f);
        // The backward graph is left empty: the caller fills it, either by copying gf and
        // expanding it or through the checkpointing builder. This must happen before gradient or
        // clones is called.
        gb = tezo_new_graph_custom(ctx, 512, true);
    }
    std::vector<float> gradient() {
        // Seeded here, after the caller has built gb, so that the value lands in the gradient
        // tensor that the build left in f.
        tezo_set_f32(f->grad, 1.0f);
        EXPECT_EQ(compute_graph(gb, 2), TEZO_STATUS_SUCCESS);
        return values(x->grad);
    }
    int clones() const {
        int n = 0;
        // Recomputed nodes are recognised by the suffix that tezo_recompute_graph_node adds to the
        // name of the node it copies.
        for (int i = 0; i < gb->n_nodes; i++) n += strstr(gb->nodes[i]->name, "(clone)") != nullptr;
        return n;
    }
};

TEST(Checkpointing, SameGradientsAsThePlainBuilder) {
    chain plain;
    // The plain builder expects the forward nodes to be in the backward graph already, so they are
    // copied in first. Its gradient is the reference for the three cases below.
    tezo_graph_cpy(plain.gf, plain.gb);
    tezo_build_backward_expand(plain.ctx, plain.gf, plain.gb, true);
    const auto want = plain.gradient();

    {
        SCOPED_TRACE("no checkpoints");
        chain c;
        tezo_cgraph * tmp = tezo_new_graph_custom(c.ctx, 512, true);
        tezo_build_backward_gradient_checkpointing(c.ctx, c.gf, c.gb, tmp, nullptr, 0);
        // The node counts must agree before the loop, which indexes both graphs with the same i.
        ASSERT_EQ(c.gb->n_nodes, plain.gb->n_nodes);
        for (int i = 0; i < c.gb->n_nodes; i++) EXPECT_EQ(c.gb->nodes[i]->op, plain.gb->nodes[i]->op) << i;
        // Exact equality is the right test, without a tolerance: recomputing a node repeats the
        // same operation on the same inputs and so must give the same bits.
        EXPECT_TRUE(same_bits(c.gradient(), want));
    }
    {
        SCOPED_TRACE("every other layer");
        chain c;
        // Layers 0, 2 and 4 are not checkpoints, so backward nodes that need values between the
        // checkpoints have to read recomputed copies.
        std::vector<tezo_tensor *> cps = { c.x, c.layers[1], c.layers[3] };
        tezo_cgraph * tmp = tezo_new_graph_custom(c.ctx, 512, true);
        tezo_build_backward_gradient_checkpointing(c.ctx, c.gf, c.gb, tmp, cps.data(), (int) cps.size());
        // Guards the comparison below, which would also pass if the builder ignored the
        // checkpoints and recomputed nothing.
        EXPECT_GT(c.clones(), 0);
        EXPECT_TRUE(same_bits(c.gradient(), want));
    }
    {
        SCOPED_TRACE("every forward node");
        chain c;
        // With every forward node kept there is nothing to recompute, so no clone may appear.
        std::vector<tezo_tensor *> cps(c.gf->nodes, c.gf->nodes + c.gf->n_nodes);
        tezo_cgraph * tmp = tezo_new_graph_custom(c.ctx, 512, true);
        tezo_build_backward_gradient_checkpointing(c.ctx, c.gf, c.gb, tmp, cps.data(), (int) cps.size());
        EXPECT_EQ(c.clones(), 0);
        EXPECT_TRUE(same_bits(c.gradient(), want));
    }
}

TEST(Checkpointing, RecomputeStopsAtParametersLeafsAndCheckpoints) {
    chain c;
    tezo_hash_map map{ tezo_hash_set_new(64), nullptr };
    // Sized from the set itself, because its table may have more slots than the 64 asked for. A
    // null value means that a node has no replacement yet, and the vector must outlive the map
    // that points into it.
    std::vector<tezo_tensor *> vals(map.set.size, nullptr);
    map.vals = vals.data();
    tezo_tensor * cp = c.layers[2];
    // The key and its value share one slot index. Mapping the checkpoint to itself makes the
    // recursion stop there and hand back the original tensor.
    const size_t k = tezo_hash_find(map.set, cp);
    map.set.keys[k] = cp;
    map.vals[k] = cp;
    EXPECT_EQ(tezo_recompute_graph_node(c.ctx, c.gf, &map, nullptr), nullptr);
    EXPECT_EQ(tezo_recompute_graph_node(c.ctx, c.gf, &map, c.x), c.x);
    EXPECT_EQ(tezo_recompute_graph_node(c.ctx, c.gf, &map, cp), cp);
    tezo_tensor * outside = tezo_sqr(c.ctx, c.x);  // not in the forward graph
    EXPECT_EQ(tezo_recompute_graph_node(c.ctx, c.gf, &map, outside), outside);
    // A layer past the checkpoint is cloned, and its clone reads the checkpoint's clone chain.
    tezo_tensor * clone = tezo_recompute_graph_node(c.ctx, c.gf, &map, c.layers[3]);
    // Layer 3 is SILU(MUL(layer 2, constant)), so the walk copies the SILU and the MUL and then
    // ends at layer 2, the checkpoint, which is read directly.
    ASSERT_NE(clone, c.layers[3]);
    EXPECT_EQ(clone->op, c.layers[3]->op);
    EXPECT_STREQ(clone->name, (std::string(c.layers[3]->name) + " (clone)").c_str());
    ASSERT_EQ(clone->src[0]->op, TEZO_OP_MUL);
    EXPECT_EQ(clone->src[0]->src[0], cp);
    // Asked again, the same clone.
    EXPECT_EQ(tezo_recompute_graph_node(c.ctx, c.gf, &map, c.layers[3]), clone);
    // The key table is freed by hand, while the values belong to the vector and go with it.
    free(map.set.keys);
}

} // namespace
