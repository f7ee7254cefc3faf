// The building blocks shared by the architectures: input embedding, normalisation, the
// feed-forward network and the mixture of experts.
#include "graph/build_context.h"

namespace {

// SiLU or GELU of cur, named with the block's name for it.
tezo_tensor * activate(tezo_context * ctx, tezo_tensor * cur, llm_ffn_op_type type_op, const char * silu_name,
                       const char * gelu_name, const llm_build_cb & cb, int il) {
    switch (type_op) {
        case LLM_FFN_SILU:
            cur = tezo_silu(ctx, cur);
            cb(cur, silu_name, il);
            return cur;
        case LLM_FFN_GELU:
            cur = tezo_gelu(ctx, cur);
            cb(cur, gelu_name, il);
            return cur;
    }
    TEZO_ASSERT(false);
    return cur;
}

} // namespace

tezo_tensor * llm_build_inp_embd(tezo_context * ctx, vemba_context & lctx, const vemba_hparams & hparams,
                                 const vemba_batch & batch, tezo_tensor * tok_embd, const llm_build_cb & cb) {
    const int64_t n_embd = hparams.n_embd;
    tezo_tensor * inpL;
    if (batch.token != nullptr) {
        lctx.inp_tokens = tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, batch.n_tokens);
        cb(lctx.inp_tokens, "inp_tokens", -1);
        tezo_set_input(lctx.inp_tokens);
        inpL = tezo_get_rows(ctx, tok_embd, lctx.inp_tokens);
    } else {
        lctx.inp_embd = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, n_embd, batch.n_tokens);
        inpL = lctx.inp_embd;
        tezo_set_input(lctx.inp_embd);
    }
    cb(inpL, "inp_embd", -1);
    return inpL;
}

// x / sqrt(var + eps) after subtracting the mean, or x / sqrt(mean(x^2) + eps); then * mw + mb.
tezo_tensor * llm_build_norm(tezo_context * ctx, tezo_tensor * cur, const vemba_hparams & hparams, tezo_tensor * mw,
                             tezo_tensor * mb, llm_norm_type type, const llm_build_cb & cb, int il) {
    switch (type) {
        case LLM_NORM:     cur = tezo_norm(ctx, cur, hparams.f_norm_eps); break;
        case LLM_NORM_RMS: cur = tezo_rms_norm(ctx, cur, hparams.f_norm_rms_eps); break;
    }
    if (mw != nullptr || mb != nullptr) {
        cb(cur, "norm", il);
    }
    if (mw != nullptr) {
        cur = tezo_mul(ctx, cur, mw);
        if (mb != nullptr) {
            cb(cur, "norm_w", il);
        }
    }
    if (mb != nullptr) {
        cur = tezo_add(ctx, cur, mb);
    }
    return cur;
}

tezo_tensor * llm_build_fused_part(tezo_context * ctx, tezo_tensor * t, int64_t width, int64_t offset,
                                   const char * name, const llm_build_cb & cb, int il) {
    tezo_tensor * part =
        tezo_cont(ctx, tezo_view_2d(ctx, t, width, t->ne[1], t->nb[1], offset * tezo_element_size(t)));
    cb(part, name, il);
    return part;
}

// down(act(gate(x)) * up(x)) for the parallel gate, down(act(gate(up(x)))) for the sequential
// one, down(act(up(x))) without a gate; each product optionally biased.
tezo_tensor * llm_build_ffn(tezo_context * ctx, tezo_tensor * cur, tezo_tensor * up, tezo_tensor * up_b,
                            tezo_tensor * gate, tezo_tensor * down, tezo_tensor * down_b, tezo_tensor * act_scales,
                            llm_ffn_op_type type_op, llm_ffn_gate_type type_gate, const llm_build_cb & cb, int il) {
    tezo_tensor * tmp = up != nullptr ? tezo_mul_mat(ctx, up, cur) : cur;
    cb(tmp, "ffn_up", il);

    if (up_b != nullptr) {
        tmp = tezo_add(ctx, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }

    if (gate != nullptr) {
        switch (type_gate) {
            case LLM_FFN_SEQ: cur = tezo_mul_mat(ctx, gate, tmp); break;
            case LLM_FFN_PAR: cur = tezo_mul_mat(ctx, gate, cur); break;
        }
        cb(cur, "ffn_gate", il);
    } else {
        cur = tmp;
    }

    cur = activate(ctx, cur, type_op, "ffn_silu", "ffn_gelu", cb, il);
    if (type_op == LLM_FFN_GELU && act_scales != nullptr) {
        cur = tezo_div(ctx, cur, act_scales);
        cb(cur, "ffn_act", il);
    }

    if (type_gate == LLM_FFN_PAR) {
        // up first: the graph then holds the up and the gate product side by side, and the
        // executor runs them in one phase over the same converted input (the product's factors
        // commute, so the result is the same)
        cur = tezo_mul(ctx, tmp, cur);
        cb(cur, "ffn_gate_par", il);
    }

    cur = tezo_mul_mat(ctx, down, cur);
    if (down_b != nullptr) {
        cb(cur, "ffn_down", il);
        cur = tezo_add(ctx, cur, down_b);
    }
    return cur;
}

// sum over the chosen experts e of w_e * down_e(act(gate_e(x)) * up_e(x)), with w the router's
// soft-max probabilities of the chosen experts (divided by their sum when norm_w).
tezo_tensor * llm_build_moe_ffn(tezo_context * ctx, tezo_tensor * cur, tezo_tensor * gate_inp,
                                tezo_tensor * up_exps, tezo_tensor * gate_exps, tezo_tensor * down_exps,
                                int64_t n_expert, int64_t n_expert_used, llm_ffn_op_type type_op, bool norm_w,
                                const llm_build_cb & cb, int il) {
    const int64_t n_embd = cur->ne[0];
    const int64_t n_tokens = cur->ne[1];

    tezo_tensor * logits = tezo_mul_mat(ctx, gate_inp, cur);  // (n_expert, n_tokens)
    cb(logits, "ffn_moe_logits", il);

    tezo_tensor * probs = tezo_soft_max(ctx, logits);
    cb(probs, "ffn_moe_probs", il);

    tezo_tensor * selected = tezo_top_k(ctx, probs, (int) n_expert_used);  // (n_expert_used, n_tokens)
    cb(selected->src[0], "ffn_moe_argsort", il);
    cb(selected, "ffn_moe_topk", il);

    tezo_tensor * weights = tezo_get_rows(ctx, tezo_reshape_3d(ctx, probs, 1, n_expert, n_tokens), selected);
    cb(weights, "ffn_moe_weights", il);  // (1, n_expert_used, n_tokens)

    if (norm_w) {
        weights = tezo_reshape_2d(ctx, weights, n_expert_used, n_tokens);
        tezo_tensor * weights_sum = tezo_sum_rows(ctx, weights);
        cb(weights_sum, "ffn_moe_weights_sum", il);
        weights = tezo_div(ctx, weights, weights_sum);
        cb(weights, "ffn_moe_weights_norm", il);
        weights = tezo_reshape_3d(ctx, weights, 1, n_expert_used, n_tokens);
    }

    cur = tezo_reshape_3d(ctx, cur, n_embd, 1, n_tokens);
    tezo_tensor * up = tezo_mul_mat_id(ctx, up_exps, cur, selected);  // (n_ff, n_expert_used, n_tokens)
    cb(up, "ffn_moe_up", il);
    tezo_tensor * gate = tezo_mul_mat_id(ctx, gate_exps, cur, selected);
    cb(gate, "ffn_moe_gate", il);

    gate = activate(ctx, gate, type_op, "ffn_moe_silu", "ffn_moe_gelu", cb, il);

    tezo_tensor * par = tezo_mul(ctx, up, gate);
    cb(par, "ffn_moe_gate_par", il);

    tezo_tensor * experts = tezo_mul_mat_id(ctx, down_exps, par, selected);  // (n_embd, n_expert_used, n_tokens)
    cb(experts, "ffn_moe_down", il);

    experts = tezo_mul(ctx, experts, weights);

    tezo_tensor * moe_out = tezo_view_2d(ctx, experts, n_embd, n_tokens, experts->nb[2], 0);
    for (int64_t i = 1; i < n_expert_used; i++) {
        tezo_tensor * slot = tezo_view_2d(ctx, experts, n_embd, n_tokens, experts->nb[2], i * experts->nb[1]);
        moe_out = tezo_add(ctx, moe_out, slot);
    }
    if (n_expert_used == 1) {
        moe_out = tezo_cont(ctx, moe_out);
    }
    return moe_out;
}
