// Reverse-mode differentiation: for each node of the forward graph that has a gradient, from the
// last to the first, the rule of its operation builds the nodes that push the node's gradient g
// into the gradients of its sources. One row per operation, in operation order; an operation
// without a rule refuses a node that has a gradient.
#include "grad/grad_impl.h"
#include "ops/ops_impl.h"

#include <cstdlib>

namespace {

// What every rule works with: the context for the new nodes and the set of gradients that still
// hold their initial zeros, whose first contribution replaces them instead of being added.
struct rule_state {
    tezo_context * ctx;
    tezo_hash_set zero_table;

    bool untouched(const tezo_tensor * grad) const { return tezo_hash_contains(zero_table, grad); }

    // G becomes T, or G + T.
    tezo_tensor * add(tezo_tensor * grad, tezo_tensor * t) const {
        return untouched(grad) ? t : tezo_add(ctx, grad, t);
    }
    // G becomes -T, or G - T.
    tezo_tensor * sub(tezo_tensor * grad, tezo_tensor * t) const {
        return untouched(grad) ? tezo_neg(ctx, t) : tezo_sub(ctx, grad, t);
    }
    // G becomes T repeated to G's shape, or G with the single value T added to every element.
    tezo_tensor * add1(tezo_tensor * grad, tezo_tensor * t) const {
        return untouched(grad) ? tezo_repeat(ctx, t, grad) : tezo_add1(ctx, grad, t);
    }
    // T added into the region (strides, offset) of G, or of zeros shaped like G.
    tezo_tensor * acc(tezo_tensor * grad, tezo_tensor * t, size_t nb1, size_t nb2, size_t nb3, size_t offset) const {
        if (untouched(grad)) {
            return tezo_acc(ctx, tezo_scale(ctx, grad, 0.0f), t, nb1, nb2, nb3, offset);
        }
        return tezo_acc(ctx, grad, t, nb1, nb2, nb3, offset);
    }
};

using grad_rule = void (*)(const rule_state & r, tezo_tensor * tensor);

inline bool has_grad(const tezo_tensor * t) { return t != nullptr && t->grad != nullptr; }

// The contribution to source i, if it takes part.
template <typename Fn>
inline void to_src(tezo_tensor * tensor, int i, Fn contribution) {
    tezo_tensor * src = tensor->src[i];
    if (has_grad(src)) {
        src->grad = contribution(src);
    }
}

void rule_none(const rule_state &, tezo_tensor *) {}

void rule_refused(const rule_state &, tezo_tensor *) {
    TEZO_ASSERT(false);
}

// The window operations are looked up as unary kinds, which they are not.
void rule_not_unary(const rule_state &, tezo_tensor * tensor) {
    TEZO_ASSERT(tensor->op == TEZO_OP_UNARY);
}

void rule_pass(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tensor->grad); });
}

void rule_cont(const rule_state & r, tezo_tensor * tensor) {
    tezo_tensor * src0 = tensor->src[0];
    if (has_grad(src0)) {
        TEZO_ASSERT(tezo_is_contiguous(src0->grad));
        TEZO_ASSERT(tezo_is_contiguous(tensor->grad));
        src0->grad = r.add(src0->grad, tensor->grad);
    }
}

void rule_add(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tensor->grad); });
    to_src(tensor, 1, [&](tezo_tensor * y) { return r.add(y->grad, tensor->grad); });
}

// The scalar operand was added to every element: its gradient is the sum of g.
void rule_add1(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tensor->grad); });
    to_src(tensor, 1, [&](tezo_tensor * y) { return r.add(y->grad, tezo_sum(r.ctx, tensor->grad)); });
}

// The region (strides and offset in op_params 0-3) a node's second operand was placed in.
struct region {
    size_t nb1, nb2, nb3, offset;
};
region region_of(const tezo_tensor * tensor) {
    return { (size_t) tezo_get_op_params_i32(tensor, 0), (size_t) tezo_get_op_params_i32(tensor, 1),
             (size_t) tezo_get_op_params_i32(tensor, 2), (size_t) tezo_get_op_params_i32(tensor, 3) };
}

tezo_tensor * view_region(tezo_context * ctx, tezo_tensor * g, const int64_t * ne, const region & rg) {
    return tezo_view_4d(ctx, g, ne[0], ne[1], ne[2], ne[3], rg.nb1, rg.nb2, rg.nb3, rg.offset);
}

void rule_acc(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tensor->grad); });
    to_src(tensor, 1, [&](tezo_tensor * y) {
        tezo_tensor * w = view_region(r.ctx, tensor->grad, y->grad->ne, region_of(tensor));
        return r.add(y->grad, tezo_reshape(r.ctx, tezo_cont(r.ctx, w), y->grad));
    });
}

void rule_sub(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tensor->grad); });
    to_src(tensor, 1, [&](tezo_tensor * y) { return r.sub(y->grad, tensor->grad); });
}

void rule_mul(const rule_state & r, tezo_tensor * tensor) {
    tezo_tensor * x = tensor->src[0];
    tezo_tensor * y = tensor->src[1];
    if (has_grad(x)) {
        x->grad = r.add(x->grad, tezo_mul(r.ctx, y, tensor->grad));
    }
    if (has_grad(y)) {
        y->grad = r.add(y->grad, tezo_mul(r.ctx, x, tensor->grad));
    }
}

void rule_div(const rule_state & r, tezo_tensor * tensor) {
    tezo_tensor * x = tensor->src[0];
    tezo_tensor * y = tensor->src[1];
    if (has_grad(x)) {
        x->grad = r.add(x->grad, tezo_div(r.ctx, tensor->grad, y));
    }
    if (has_grad(y)) {
        y->grad = r.sub(y->grad, tezo_mul(r.ctx, tensor->grad, tezo_div(r.ctx, tensor, y)));
    }
}

void rule_sqr(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_scale(r.ctx, tezo_mul(r.ctx, x, tensor->grad), 2.0f));
    });
}

void rule_sqrt(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_scale(r.ctx, tezo_div(r.ctx, tensor->grad, tensor), 0.5f));
    });
}

void rule_log(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tezo_div(r.ctx, tensor->grad, x)); });
}

void rule_sum(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add1(x->grad, tensor->grad); });
}

// SUM_ROWS and REPEAT_BACK: every element of a row (or of the repeats) had its share.
void rule_spread(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tezo_repeat(r.ctx, tensor->grad, x->grad)); });
}

void rule_repeat(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tezo_repeat_back(r.ctx, tensor->grad, x->grad)); });
}

void rule_rms_norm(const rule_state & r, tezo_tensor * tensor) {
    const float eps = tezo_get_op_params_f32(tensor, 0);
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_rms_norm_back(r.ctx, x, tensor->grad, eps));
    });
}

// A tensor header that only gives a shape to repeat and repeat_back (no data).
tezo_tensor * shape_of(tezo_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const bool no_alloc = tezo_get_no_alloc(ctx);
    tezo_set_no_alloc(ctx, true);
    tezo_tensor * t = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, ne0, ne1, ne2, ne3);
    tezo_set_no_alloc(ctx, no_alloc);
    return t;
}

// A matrix product shares plane i of its first operand with the product planes i*r .. i*r + r-1
// (r the ratio of the plane counts, per axis). The two helpers below follow that grouping:
// repeat and repeat_back alone tile planes modulo the count, which matches it only where one side
// has a single plane.

// The sum of each group of consecutive planes of t (a dense [A, B, P2, P3]) down to n2 x n3 planes.
tezo_tensor * sum_plane_groups(tezo_context * ctx, tezo_tensor * t, int64_t n2, int64_t n3) {
    const int64_t A = t->ne[0], B = t->ne[1], P2 = t->ne[2], P3 = t->ne[3];
    if (P2 != n2) {
        t = tezo_reshape_4d(ctx, t, A * B, P2 / n2, n2, P3);
        t = tezo_repeat_back(ctx, t, shape_of(ctx, A * B, 1, n2, P3));
        t = tezo_reshape_4d(ctx, t, A, B, n2, P3);
    }
    if (P3 != n3) {
        t = tezo_reshape_4d(ctx, t, A * B * n2, P3 / n3, n3, 1);
        t = tezo_repeat_back(ctx, t, shape_of(ctx, A * B * n2, 1, n3, 1));
        t = tezo_reshape_4d(ctx, t, A, B, n2, n3);
    }
    return t;
}

// x ([A, B, n2, n3]) with each plane repeated over its group, to P2 x P3 planes.
tezo_tensor * spread_planes(tezo_context * ctx, tezo_tensor * x, int64_t P2, int64_t P3) {
    const int64_t A = x->ne[0], B = x->ne[1], n2 = x->ne[2], n3 = x->ne[3];
    tezo_tensor * t = tezo_is_contiguous(x) ? x : tezo_cont(ctx, x);
    if (P2 != n2) {
        t = tezo_reshape_4d(ctx, t, A * B, 1, n2, n3);
        t = tezo_repeat(ctx, t, shape_of(ctx, A * B, P2 / n2, n2, n3));
        t = tezo_reshape_4d(ctx, t, A, B, P2, n3);
    }
    if (P3 != n3) {
        t = tezo_reshape_4d(ctx, t, A * B * P2, 1, n3, 1);
        t = tezo_repeat(ctx, t, shape_of(ctx, A * B * P2, P3 / n3, n3, 1));
        t = tezo_reshape_4d(ctx, t, A, B, P2, P3);
    }
    return t;
}

// z = x^T y per plane: dx = y g^T summed over the product planes that share a plane of x;
// dy = x g^T^T, x spread over the product's planes (the outer product takes no broadcast).
void rule_mul_mat(const rule_state & r, tezo_tensor * tensor) {
    tezo_tensor * x = tensor->src[0];
    tezo_tensor * y = tensor->src[1];
    tezo_tensor * g = tensor->grad;
    const bool broadcast = g->ne[2] != x->ne[2] || g->ne[3] != x->ne[3];
    if (has_grad(x)) {
        tezo_tensor * t = tezo_out_prod(r.ctx, y, g);
        if (broadcast) {
            const bool tiles_agree = (x->ne[2] == 1 || x->ne[2] == t->ne[2]) && (x->ne[3] == 1 || x->ne[3] == t->ne[3]);
            t = tiles_agree ? tezo_repeat_back(r.ctx, t, x->grad) : sum_plane_groups(r.ctx, t, x->ne[2], x->ne[3]);
        }
        x->grad = r.add(x->grad, t);
    }
    if (has_grad(y)) {
        tezo_tensor * xs = broadcast ? spread_planes(r.ctx, x, g->ne[2], g->ne[3]) : x;
        y->grad = r.add(y->grad, tezo_out_prod(r.ctx, xs, tezo_transpose(r.ctx, g)));
    }
}

void rule_scale(const rule_state & r, tezo_tensor * tensor) {
    const float s = tezo_get_op_params_f32(tensor, 0);
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tezo_scale(r.ctx, tensor->grad, s)); });
}

void rule_set(const rule_state & r, tezo_tensor * tensor) {
    tezo_tensor * src0 = tensor->src[0];
    tezo_tensor * src1 = tensor->src[1];
    TEZO_ASSERT(src0->type == tensor->type);
    TEZO_ASSERT(tensor->grad->type == tensor->type);
    if (has_grad(src1)) {
        TEZO_ASSERT(tensor->grad->type == src1->grad->type);
    }
    const region rg = region_of(tensor);
    tezo_tensor * w = view_region(r.ctx, tensor->grad, src1->ne, rg);
    if (has_grad(src0)) {
        // What the region held was overwritten: it passes nothing back.
        src0->grad = r.add(src0->grad, tezo_acc(r.ctx, tensor->grad, tezo_neg(r.ctx, w), rg.nb1, rg.nb2, rg.nb3, rg.offset));
    }
    if (has_grad(src1)) {
        src1->grad = r.add(src1->grad, tezo_reshape(r.ctx, tezo_cont(r.ctx, w), src1->grad));
    }
}

void rule_reshape(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        tezo_tensor * g = tezo_is_contiguous(tensor->grad) ? tensor->grad : tezo_cont(r.ctx, tensor->grad);
        return r.add(x->grad, tezo_reshape(r.ctx, g, x->grad));
    });
}

void rule_view(const rule_state & r, tezo_tensor * tensor) {
    tezo_tensor * src0 = tensor->src[0];
    if (!has_grad(src0)) {
        return;
    }
    size_t offset = (size_t) tezo_get_op_params_u64(tensor, 0);
    size_t nb1 = tensor->nb[1], nb2 = tensor->nb[2], nb3 = tensor->nb[3];
    if (src0->type != src0->grad->type) {
        // The view's byte offset and strides count elements of the source's type; the
        // gradient's elements have another size.
        const size_t ng = tezo_element_size(src0->grad);
        const size_t n0 = tezo_element_size(src0);
        TEZO_ASSERT(offset % n0 == 0);
        TEZO_ASSERT(nb1 % n0 == 0);
        TEZO_ASSERT(nb2 % n0 == 0);
        TEZO_ASSERT(nb3 % n0 == 0);
        offset = (offset / n0) * ng;
        nb1 = (nb1 / n0) * ng;
        nb2 = (nb2 / n0) * ng;
        nb3 = (nb3 / n0) * ng;
    }
    src0->grad = r.acc(src0->grad, tensor->grad, nb1, nb2, nb3, offset);
}

void rule_permute(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        int back[4];
        for (int i = 0; i < 4; i++) {
            back[tezo_get_op_params_i32(tensor, i)] = i;
        }
        return r.add(x->grad, tezo_permute(r.ctx, tensor->grad, back[0], back[1], back[2], back[3]));
    });
}

void rule_transpose(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tezo_transpose(r.ctx, tensor->grad)); });
}

void rule_get_rows(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_get_rows_back(r.ctx, tensor->grad, tensor->src[1], x->grad));
    });
}

void rule_diag_mask(const rule_state & r, tezo_tensor * tensor) {
    const int n_past = tezo_get_op_params_i32(tensor, 0);
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tezo_diag_mask_zero(r.ctx, tensor->grad, n_past)); });
}

// y = soft_max(s * x + mask): dx = s * soft_max_back(g, y).
void rule_soft_max(const rule_state & r, tezo_tensor * tensor) {
    const float scale = tezo_get_op_params_f32(tensor, 0);
    to_src(tensor, 0, [&](tezo_tensor * x) {
        tezo_tensor * t = tezo_soft_max_back(r.ctx, tensor->grad, tensor);
        if (scale != 1.0f) {
            t = tezo_scale(r.ctx, t, scale);
        }
        return r.add(x->grad, t);
    });
}

// The rotary parameters of a ROPE or ROPE_BACK node, as its op_params hold them.
struct rope_params {
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
};
rope_params rope_params_of(const tezo_tensor * t) {
    rope_params p;
    p.n_dims = tezo_get_op_params_i32(t, 1);
    p.mode = tezo_get_op_params_i32(t, 2);
    p.n_ctx = tezo_get_op_params_i32(t, 3);
    p.n_orig_ctx = tezo_get_op_params_i32(t, 4);
    p.freq_base = tezo_get_op_params_f32(t, 5);
    p.freq_scale = tezo_get_op_params_f32(t, 6);
    p.ext_factor = tezo_get_op_params_f32(t, 7);
    p.attn_factor = tezo_get_op_params_f32(t, 8);
    p.beta_fast = tezo_get_op_params_f32(t, 9);
    p.beta_slow = tezo_get_op_params_f32(t, 10);
    p.xpos_base = tezo_get_op_params_f32(t, 11);
    memcpy(&p.xpos_down, &t->op_params[12], sizeof(bool));
    return p;
}

void rule_rope(const rule_state & r, tezo_tensor * tensor) {
    const rope_params p = rope_params_of(tensor);
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_rope_back(r.ctx, tensor->grad, tensor->src[1], p.n_dims, p.mode, p.n_ctx, p.n_orig_ctx,
                                             p.freq_base, p.freq_scale, p.ext_factor, p.attn_factor, p.beta_fast,
                                             p.beta_slow, p.xpos_base, p.xpos_down));
    });
}

void rule_rope_back(const rule_state & r, tezo_tensor * tensor) {
    const rope_params p = rope_params_of(tensor);
    to_src(tensor, 0, [&](tezo_tensor * x) {
        tezo_tensor * t = tezo_rope_custom(r.ctx, tensor->grad, tensor->src[1], p.n_dims, p.mode, p.n_ctx, p.n_orig_ctx,
                                           p.freq_base, p.freq_scale, p.ext_factor, p.attn_factor, p.beta_fast,
                                           p.beta_slow);
        // The position-scaled form's two slots, which the plain constructor leaves unset.
        tezo_set_op_params_f32(t, 11, p.xpos_base);
        t->op_params[12] = tensor->op_params[12];
        return r.add(x->grad, t);
    });
}

void rule_flash_attn(const rule_state & r, tezo_tensor * tensor) {
    tezo_tensor * q = tensor->src[0];
    tezo_tensor * k = tensor->src[1];
    tezo_tensor * v = tensor->src[2];
    if (!has_grad(q) && !has_grad(k) && !has_grad(v)) {
        return;
    }
    const int32_t t = tezo_get_op_params_i32(tensor, 0);
    TEZO_ASSERT(t == 0 || t == 1);
    tezo_tensor * f = tezo_flash_attn_back(r.ctx, q, k, v, tensor->grad, t == 1);
    const tezo_type result_type = f->type;
    TEZO_ASSERT(tezo_blck_size(result_type) == 1);
    const size_t ts = tezo_type_size(result_type);
    // The three gradients lie one after another, each region padded to 16 bytes.
    const size_t offs_q = 0;
    const size_t offs_k = offs_q + TEZO_PAD((size_t) tezo_nelements(q) * ts, 16);
    const size_t offs_v = offs_k + TEZO_PAD((size_t) tezo_nelements(k) * ts, 16);
    const size_t offs[3] = { offs_q, offs_k, offs_v };
    for (int i = 0; i < 3; i++) {
        tezo_tensor * src = tensor->src[i];
        if (has_grad(src)) {
            tezo_tensor * part = tezo_view_1d(r.ctx, f, tezo_nelements(src), offs[i]);
            src->grad = r.add(src->grad, tezo_reshape(r.ctx, part, src));
        }
    }
}

// The unary kinds: ABS, SGN, NEG, STEP, TANH, ELU, RELU, SIGMOID, GELU, GELU_QUICK, SILU,
// HARDSWISH, HARDSIGMOID.
void unary_abs(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_mul(r.ctx, tezo_sgn(r.ctx, x), tensor->grad));
    });
}
void unary_neg(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.sub(x->grad, tensor->grad); });
}
void unary_relu(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_mul(r.ctx, tezo_step(r.ctx, x), tensor->grad));
    });
}
void unary_silu(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) { return r.add(x->grad, tezo_silu_back(r.ctx, x, tensor->grad)); });
}

struct unary_row {
    tezo_unary_op op;
    grad_rule rule;
};
constexpr unary_row unary_rows[TEZO_UNARY_OP_COUNT] = {
    { TEZO_UNARY_OP_ABS,         unary_abs },
    { TEZO_UNARY_OP_SGN,         rule_none },
    { TEZO_UNARY_OP_NEG,         unary_neg },
    { TEZO_UNARY_OP_STEP,        rule_none },
    { TEZO_UNARY_OP_TANH,        rule_refused },
    { TEZO_UNARY_OP_ELU,         rule_refused },
    { TEZO_UNARY_OP_RELU,        unary_relu },
    { TEZO_UNARY_OP_SIGMOID,     rule_refused },
    { TEZO_UNARY_OP_GELU,        rule_refused },
    { TEZO_UNARY_OP_GELU_QUICK,  rule_refused },
    { TEZO_UNARY_OP_SILU,        unary_silu },
    { TEZO_UNARY_OP_HARDSWISH,   rule_refused },
    { TEZO_UNARY_OP_HARDSIGMOID, rule_refused },
};

void rule_unary(const rule_state & r, tezo_tensor * tensor) {
    const tezo_unary_op op = tezo_get_unary_op(tensor);
    if (op < 0 || op >= TEZO_UNARY_OP_COUNT) {
        TEZO_ASSERT(false);
    }
    unary_rows[op].rule(r, tensor);
}

void rule_cross_entropy_loss(const rule_state & r, tezo_tensor * tensor) {
    to_src(tensor, 0, [&](tezo_tensor * x) {
        return r.add(x->grad, tezo_cross_entropy_loss_back(r.ctx, x, tensor->src[1], tensor->grad));
    });
}

struct rule_row {
    tezo_op op;
    grad_rule rule;
};

constexpr rule_row rule_rows[TEZO_OP_COUNT] = {
    { TEZO_OP_NONE,                    rule_none },
    { TEZO_OP_DUP,                     rule_pass },
    { TEZO_OP_ADD,                     rule_add },
    { TEZO_OP_ADD1,                    rule_add1 },
    { TEZO_OP_ACC,                     rule_acc },
    { TEZO_OP_SUB,                     rule_sub },
    { TEZO_OP_MUL,                     rule_mul },
    { TEZO_OP_DIV,                     rule_div },
    { TEZO_OP_SQR,                     rule_sqr },
    { TEZO_OP_SQRT,                    rule_sqrt },
    { TEZO_OP_LOG,                     rule_log },
    { TEZO_OP_SUM,                     rule_sum },
    { TEZO_OP_SUM_ROWS,                rule_spread },
    { TEZO_OP_MEAN,                    rule_refused },
    { TEZO_OP_ARGMAX,                  rule_refused },
    { TEZO_OP_REPEAT,                  rule_repeat },
    { TEZO_OP_REPEAT_BACK,             rule_spread },
    { TEZO_OP_CONCAT,                  rule_refused },
    { TEZO_OP_SILU_BACK,               rule_refused },
    { TEZO_OP_NORM,                    rule_refused },
    { TEZO_OP_RMS_NORM,                rule_rms_norm },
    { TEZO_OP_RMS_NORM_BACK,           rule_refused },
    { TEZO_OP_GROUP_NORM,              rule_refused },
    { TEZO_OP_MUL_MAT,                 rule_mul_mat },
    { TEZO_OP_MUL_MAT_ID,              rule_refused },
    { TEZO_OP_OUT_PROD,                rule_refused },
    { TEZO_OP_SCALE,                   rule_scale },
    { TEZO_OP_SET,                     rule_set },
    { TEZO_OP_CPY,                     rule_pass },
    { TEZO_OP_CONT,                    rule_cont },
    { TEZO_OP_RESHAPE,                 rule_reshape },
    { TEZO_OP_VIEW,                    rule_view },
    { TEZO_OP_PERMUTE,                 rule_permute },
    { TEZO_OP_TRANSPOSE,               rule_transpose },
    { TEZO_OP_GET_ROWS,                rule_get_rows },
    { TEZO_OP_GET_ROWS_BACK,           rule_refused },
    { TEZO_OP_DIAG,                    rule_refused },
    { TEZO_OP_DIAG_MASK_INF,           rule_diag_mask },
    { TEZO_OP_DIAG_MASK_ZERO,          rule_diag_mask },
    { TEZO_OP_SOFT_MAX,                rule_soft_max },
    { TEZO_OP_SOFT_MAX_BACK,           rule_refused },
    { TEZO_OP_ROPE,                    rule_rope },
    { TEZO_OP_ROPE_BACK,               rule_rope_back },
    { TEZO_OP_CLAMP,                   rule_refused },
    { TEZO_OP_CONV_TRANSPOSE_1D,       rule_refused },
    { TEZO_OP_IM2COL,                  rule_refused },
    { TEZO_OP_CONV_TRANSPOSE_2D,       rule_refused },
    { TEZO_OP_POOL_1D,                 rule_refused },
    { TEZO_OP_POOL_2D,                 rule_refused },
    { TEZO_OP_UPSCALE,                 rule_refused },
    { TEZO_OP_PAD,                     rule_refused },
    { TEZO_OP_ARANGE,                  rule_refused },
    { TEZO_OP_TIMESTEP_EMBEDDING,      rule_refused },
    { TEZO_OP_ARGSORT,                 rule_refused },
    { TEZO_OP_LEAKY_RELU,              rule_refused },
    { TEZO_OP_FLASH_ATTN,              rule_flash_attn },
    // The extended attention's scale, mask and head layout have no gradient kernel.
    { TEZO_OP_FLASH_ATTN_EXT,          rule_refused },
    { TEZO_OP_FLASH_FF,                rule_refused },
    { TEZO_OP_FLASH_ATTN_BACK,         rule_refused },
    { TEZO_OP_SSM_CONV,                rule_refused },
    { TEZO_OP_SSM_SCAN,                rule_refused },
    { TEZO_OP_WIN_PART,                rule_not_unary },
    { TEZO_OP_WIN_UNPART,              rule_not_unary },
    { TEZO_OP_GET_REL_POS,             rule_refused },
    { TEZO_OP_ADD_REL_POS,             rule_refused },
    { TEZO_OP_UNARY,                   rule_unary },
    { TEZO_OP_MAP_UNARY,               rule_refused },
    { TEZO_OP_MAP_BINARY,              rule_refused },
    { TEZO_OP_MAP_CUSTOM1_F32,         rule_refused },
    { TEZO_OP_MAP_CUSTOM2_F32,         rule_refused },
    { TEZO_OP_MAP_CUSTOM3_F32,         rule_refused },
    { TEZO_OP_MAP_CUSTOM1,             rule_refused },
    { TEZO_OP_MAP_CUSTOM2,             rule_refused },
    { TEZO_OP_MAP_CUSTOM3,             rule_refused },
    { TEZO_OP_CROSS_ENTROPY_LOSS,      rule_cross_entropy_loss },
    { TEZO_OP_CROSS_ENTROPY_LOSS_BACK, rule_refused },
};

constexpr bool rows_in_op_order() {
    for (int i = 0; i < TEZO_OP_COUNT; i++) {
        if (rule_rows[i].op != i) {
            return false;
        }
    }
    for (int i = 0; i < TEZO_UNARY_OP_COUNT; i++) {
        if (unary_rows[i].op != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_op_order(), "the rule lists hold one row per operation and unary kind, in their order");

} // namespace

void tezo_build_backward_expand(tezo_context * ctx, tezo_cgraph * gf, tezo_cgraph * gb, bool keep) {
    TEZO_ASSERT(gf->n_nodes > 0);
    // The gradients are found through the graph's gradient array.
    TEZO_ASSERT(gf->grads);

    if (keep) {
        for (int i = 0; i < gf->n_nodes; i++) {
            tezo_tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad = tezo_dup_tensor(ctx, node);
                // The untouched gradients stand for zeros; some rules read them as values.
                if (node->grad->data != nullptr) {
                    tezo_set_zero(node->grad);
                }
                gf->grads[i] = node->grad;
            }
        }
    }

    rule_state r{ ctx, tezo_hash_set_new((size_t) gf->size) };
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            tezo_hash_insert(r.zero_table, gf->grads[i]);
        }
    }

    for (int n = gf->n_nodes - 1; n >= 0; n--) {
        tezo_tensor * tensor = gf->nodes[n];
        if (tensor->grad == nullptr) {
            continue;
        }
        if (tensor->op < 0 || tensor->op >= TEZO_OP_COUNT) {
            TEZO_ASSERT(false);
        }
        rule_rows[tensor->op].rule(r, tensor);
        for (int i = 0; i < TEZO_MAX_SRC; i++) {
            if (has_grad(tensor->src[i])) {
                TEZO_ASSERT(tezo_are_same_shape(tensor->src[i], tensor->src[i]->grad));
            }
        }
    }

    for (int i = 0; i < gf->n_nodes; i++) {
        tezo_tensor * node = gf->nodes[i];
        if (node->flags & TEZO_TENSOR_FLAG_PARAM) {
            tezo_build_forward_expand(gb, node->grad);
        }
    }

    free(r.zero_table.keys);
}
