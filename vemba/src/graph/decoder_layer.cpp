// One decoder layer: the attention norm, the projections (fused when the layer stores them so),
// the head norms and positions, the attention over the cache, the output-row selection at the
// last layer, then the feed-forward network in the description's residual layout.
#include "graph/decoder_layer.h"

#include <cmath>

// Gives Q, K and V as flat rows, one for each token, not yet cut into heads. The layer's weights,
// not the description, decide between the fused and the separate form. In both, the order is
// product, bias, clamp, so the limit applies to the biased values.
llm_decoder_build::qkv llm_decoder_build::project(const vemba_layer & L, tezo_tensor * cur, int il) const {
    // Width of Q in a fused row, and so the offset of K. With 8 query heads and 2 key-value heads
    // of 64 values, Q takes values 0 to 511, K starts at 512 and V at 640.
    const int64_t n_q = n_embd_head * b.n_head;
    // Zero stands for no clamp: it results when the description does not ask for one or the
    // model's limit is 0, and both paths below then add no clamp node.
    const float clamp = d.clamp_kqv ? b.hparams.f_clamp_kqv : 0.0f;

    if (L.attn_qkv_weight != nullptr) {
        tezo_tensor * t = tezo_mul_mat(ctx, L.attn_qkv_weight, cur);
        cb(t, "wqkv", il);
        if (d.qkv_bias && L.attn_qkv_bias != nullptr) {
            t = tezo_add(ctx, t, L.attn_qkv_bias);
            cb(t, "bqkv", il);
        }
        if (clamp > 0.0f) {
            t = tezo_clamp(ctx, t, -clamp, clamp);
            cb(t, "wqkv_clamped", il);
        }
        // Each token's row holds Q, then K, then V.
        return {
            llm_build_fused_part(ctx, t, n_q, 0, d.q_view_name, cb, il),
            llm_build_fused_part(ctx, t, b.n_embd_k_gqa, n_q, d.k_view_name, cb, il),
            llm_build_fused_part(ctx, t, b.n_embd_v_gqa, n_q + b.n_embd_k_gqa, "Vcur", cb, il),
        };
    }

    const auto one = [&](tezo_tensor * w, tezo_tensor * bias, const char * name) {
        tezo_tensor * t = tezo_mul_mat(ctx, w, cur);
        cb(t, name, il);
        if (d.qkv_bias && bias != nullptr) {
            t = tezo_add(ctx, t, bias);
            cb(t, name, il);
        }
        if (clamp > 0.0f) {
            t = tezo_clamp(ctx, t, -clamp, clamp);
            cb(t, name, il);
        }
        return t;
    };
    return {
        one(L.attn_q_weight, L.attn_q_bias, "Qcur"),
        one(L.attn_k_weight, L.attn_k_bias, "Kcur"),
        one(L.attn_v_weight, L.attn_v_bias, "Vcur"),
    };
}

// Replaces p.q and p.k with their per-head, normalised and rotated forms; p.v stays flat. The
// place of each norm matters, as it runs over the first dimension: before the reshape that is the
// whole row, after it a single head.
void llm_decoder_build::heads(const vemba_layer & L, qkv & p, int il) const {
    if (d.head_norm == llm_head_norm::whole_row && L.attn_q_norm_weight != nullptr) {
        p.q = llm_build_norm(ctx, p.q, b.hparams, L.attn_q_norm_weight, L.attn_q_norm_bias, LLM_NORM, cb, il);
        cb(p.q, "Qcur", il);
        p.k = llm_build_norm(ctx, p.k, b.hparams, L.attn_k_norm_weight, L.attn_k_norm_bias, LLM_NORM, cb, il);
        cb(p.k, "Kcur", il);
    }

    p.q = tezo_reshape_3d(ctx, p.q, n_embd_head, b.n_head, n_tokens);
    cb(p.q, "Qcur", il);
    p.k = tezo_reshape_3d(ctx, p.k, n_embd_head, b.n_head_kv, n_tokens);
    cb(p.k, "Kcur", il);

    if (d.head_norm == llm_head_norm::per_head) {
        if (L.attn_q_norm_weight != nullptr) {
            p.q = llm_build_norm(ctx, p.q, b.hparams, L.attn_q_norm_weight, nullptr, LLM_NORM, cb, il);
            cb(p.q, "Qcur", il);
        }
        if (L.attn_k_norm_weight != nullptr) {
            p.k = llm_build_norm(ctx, p.k, b.hparams, L.attn_k_norm_weight, nullptr, LLM_NORM, cb, il);
            cb(p.k, "Kcur", il);
        }
    }

    // The prescaling of Q lies below this return, while layer() drops the score scale for every
    // q_prescale description. A description may therefore set q_prescale only together with rotary
    // positions.
    if (positions != llm_positions::rope) {
        return;
    }
    const int n_dims = d.head_from_k ? (int) n_embd_head : (int) b.n_rot;
    // Q and K must turn by the same rule, or their product would no longer depend on the distance
    // between positions alone. build_k_shift later turns cached keys further by a delta, so the
    // rope settings have to agree with the ones used there.
    const auto rotate = [&](tezo_tensor * t) {
        return tezo_rope_custom(ctx, t, inp_pos, n_dims, b.rope_type, 0, b.n_orig_ctx, b.freq_base, b.freq_scale,
                                b.ext_factor, b.attn_factor, b.beta_fast, b.beta_slow);
    };
    p.q = rotate(p.q);
    cb(p.q, "Qcur", il);
    // Dividing Q here gives the same scores as dividing the product Q·K later: with heads of 64
    // values, both multiply by 1/8. layer() passes a scale of 1 in return, so the division happens
    // once.
    if (d.q_prescale) {
        p.q = tezo_scale(ctx, p.q, 1.0f / sqrtf(float(n_embd_head)));
        cb(p.q, d.q_scaled_name, il);
    }
    p.k = rotate(p.k);
    cb(p.k, "Kcur", il);
}

// Gives the network's output without the residual, which layer() adds. A layer with an expert gate
// weight takes the mixture path whatever d.ffn says; only other layers reach the switch.
tezo_tensor * llm_decoder_build::ffn(const vemba_layer & L, tezo_tensor * cur, int il) const {
    if (L.ffn_gate_inp_weight != nullptr) {
        tezo_tensor * moe = llm_build_moe_ffn(ctx, cur, L.ffn_gate_inp_weight, L.ffn_up_exps_weight,
                                              L.ffn_gate_exps_weight, L.ffn_down_exps_weight, b.n_expert,
                                              b.n_expert_used, d.moe_op, d.moe_norm_w, cb, il);
        cb(moe, "ffn_moe_out", il);
        if (L.ffn_up_shexp_weight == nullptr) {
            return moe;
        }

        // The shared expert sees every token, weighted by its own gate's logistic of the input.
        // (The sigmoid is taken directly: silu(g) / g is the same function but NaN at g = 0.)
        tezo_tensor * gate = tezo_mul_mat(ctx, L.ffn_gate_inp_shexp_weight, cur);
        cb(gate, "ffn_shexp_gate_inp", il);
        gate = tezo_sigmoid(ctx, gate);
        cb(gate, "ffn_shexp_gate", il);

        tezo_tensor * shared = llm_build_ffn(ctx, cur, L.ffn_up_shexp_weight, nullptr, L.ffn_gate_shexp_weight,
                                             L.ffn_down_shexp_weight, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR,
                                             cb, il);
        cb(shared, "ffn_shexp", il);
        // The gate scales the shared expert's output before the sum: a gate score of 0 has a
        // sigmoid of 0.5, so half of that output is added to the experts' result.
        shared = tezo_mul(ctx, shared, gate);
        cb(shared, "ffn_shexp_out", il);

        cur = tezo_add(ctx, moe, shared);
        cb(cur, "ffn_out", il);
        return cur;
    }

    switch (d.ffn) {
        case llm_ffn_kind::gated:
            cur = llm_build_ffn(ctx, cur, L.ffn_up_weight, nullptr, L.ffn_gate_weight, L.ffn_down_weight, nullptr,
                                nullptr, d.ffn_op, LLM_FFN_PAR, cb, il);
            break;
        case llm_ffn_kind::plain:
            cur = llm_build_ffn(ctx, cur, L.ffn_up_weight, L.ffn_up_bias, nullptr, L.ffn_down_weight, L.ffn_down_bias,
                                L.ffn_act_scales, d.ffn_op, LLM_FFN_SEQ, cb, il);
            break;
        case llm_ffn_kind::up_gate_halves: {
            tezo_tensor * up = tezo_mul_mat(ctx, L.ffn_up_weight, cur);
            cb(up, "ffn_up", il);
            // One product yields both halves of each row. With 8 values n_ff is 4: values 0 to 3
            // are the gate, 4 to 7 the values it multiplies, and the second view starts 4 elements
            // in.
            const int64_t n_ff = up->ne[0] / 2;
            const size_t es = tezo_element_size(up);
            // Each view keeps the full row's stride and so has gaps between its rows; tezo_cont
            // packs it into a contiguous copy.
            tezo_tensor * g = tezo_cont(ctx, tezo_view_2d(ctx, up, n_ff, up->ne[1], up->nb[1], 0));
            tezo_tensor * u = tezo_cont(ctx, tezo_view_2d(ctx, up, n_ff, up->ne[1], up->nb[1], n_ff * es));
            cur = tezo_mul(ctx, u, tezo_silu(ctx, g));
            cb(cur, "ffn_gate", il);
            cur = tezo_mul_mat(ctx, L.ffn_down_weight, cur);
            cb(cur, "ffn_down", il);
            break;
        }
    }
    cb(cur, "ffn_out", il);
    return cur;
}

// Builds the layers in ascending order only: the last one lowers n_tokens to the output count, and
// anything built afterwards works with that smaller number.
tezo_tensor * llm_decoder_build::layer(tezo_cgraph * gf, tezo_tensor * inpL, int il) {
    const vemba_layer & L = b.model.layers[il];
    tezo_tensor * inpSA = inpL;

    tezo_tensor * attn_norm = norm(inpL, L.attn_norm_weight, L.attn_norm_bias, il);
    cb(attn_norm, "attn_norm", il);
    tezo_tensor * proj_in = attn_norm;
    // With a second norm, attention reads that one while attn_norm remains the feed-forward input
    // of the parallel layouts. Both are taken from inpL, not one from the other.
    if (L.attn_norm_2_weight != nullptr) {
        proj_in = norm(inpL, L.attn_norm_2_weight, L.attn_norm_2_bias, il);
        cb(proj_in, "attn_norm_2", il);
    }

    qkv p = project(L, proj_in, il);
    // The three projections read one input: as consecutive nodes, the CPU computes them in one
    // phase of its threads, their results placed side by side.
    tezo_build_forward_expand(gf, p.q);
    tezo_build_forward_expand(gf, p.k);
    tezo_build_forward_expand(gf, p.v);
    // Has to follow the three expansions, because it swaps p.q and p.k for reshaped and rotated
    // tensors; expanding those instead would put their extra nodes between the projections.
    heads(L, p, il);
    const float kq_scale = d.q_prescale || d.kq_scale_one ? 1.0f : 1.0f / sqrtf(float(n_embd_head));
    tezo_tensor * cur = llm_build_kv(ctx, b.model, b.hparams, b.cparams, b.kv_self, gf, L.attn_output_weight,
                                     d.wo_bias ? L.attn_output_bias : nullptr, p.k, p.v, p.q, kq_mask, n_tokens,
                                     b.kv_head, b.kv_lo, b.n_kv, kq_scale, cb, il);

    const bool ffn_reads_attn_norm = d.layout != llm_layout::sequential;
    if (il == b.n_layer - 1) {
        // Only the rows that produce an output go through the last feed-forward network and the
        // output head.
        tezo_tensor * out_ids = b.build_inp_out_ids();
        // The rows are dropped only after attention, since every token's key and value must still
        // reach the cache. If a batch of 512 tokens wants one output, the feed-forward network
        // handles 1 row instead of 512.
        n_tokens = b.n_outputs;
        cur = tezo_get_rows(ctx, cur, out_ids);
        inpSA = tezo_get_rows(ctx, inpSA, out_ids);
        // Where the feed-forward network may read attn_norm, its rows must be cut as well, or its
        // output would not match the rows of cur and inpSA in the sums below.
        if (ffn_reads_attn_norm) {
            attn_norm = tezo_get_rows(ctx, attn_norm, out_ids);
        }
    }

    // Scales each branch but not the residual it joins: 40 layers give 1.4 / sqrt(40), about
    // 0.221.
    const float branch_scale = 1.4f / sqrtf(float(b.n_layer));
    switch (d.layout) {
        case llm_layout::sequential:
        case llm_layout::sequential_or_attn: {
            if (d.branch_scale) {
                cur = tezo_scale(ctx, cur, branch_scale);
                cb(cur, "hidden_scaled", -1);
            }
            if (d.post_norms && L.attn_output_norm_weight != nullptr) {
                cur = norm(cur, L.attn_output_norm_weight, nullptr, il);
                cb(cur, "attn_out_norm", il);
            }
            tezo_tensor * ffn_inp = tezo_add(ctx, cur, inpSA);
            if (d.ffn_inp_name != nullptr) {
                cb(ffn_inp, d.ffn_inp_name, il);
            }

            // Without a norm of its own, the feed-forward network reads the attention's normalised
            // input, so this layer in effect becomes parallel: input + attention + ffn(attn_norm).
            if (d.layout == llm_layout::sequential_or_attn && L.ffn_norm_weight == nullptr) {
                cur = attn_norm;
            } else if (d.ffn_norm_is_attn_output_norm) {
                // Here the attention output norm is applied to the sum with the residual, in the
                // place of the feed-forward norm; under post_norms the same weight normalises the
                // attention branch alone, before the sum.
                cur = norm(ffn_inp, L.attn_output_norm_weight, L.attn_output_norm_bias, il);
                cb(cur, "attn_out_norm", il);
            } else {
                cur = norm(ffn_inp, L.ffn_norm_weight, L.ffn_norm_bias, il);
                cb(cur, "ffn_norm", il);
            }

            cur = ffn(L, cur, il);
            if (d.post_norms && L.layer_output_norm_weight != nullptr) {
                cur = norm(cur, L.layer_output_norm_weight, nullptr, il);
                cb(cur, "layer_out_norm", il);
            }
            if (d.branch_scale) {
                cur = tezo_scale(ctx, cur, branch_scale);
                cb(cur, "hidden_scaled_ffn", -1);
            }
            // ffn_inp already holds the layer's input plus the attention branch, so this one
            // addition completes both residuals.
            cur = tezo_add(ctx, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            break;
        }
        case llm_layout::parallel: {
            tezo_tensor * ffn_out = ffn(L, attn_norm, il);
            cur = tezo_add(ctx, ffn_out, cur);
            cb(cur, "l_out", il);
            cur = tezo_add(ctx, cur, inpSA);
            break;
        }
        // The same three terms as in the parallel layout, added in another order; floating-point
        // sums depend on the order, so merging the two cases could change the last bits of the
        // results.
        case llm_layout::parallel_input_first: {
            tezo_tensor * ffn_out = ffn(L, attn_norm, il);
            cur = tezo_add(ctx, tezo_add(ctx, ffn_out, inpSA), cur);
            break;
        }
    }

    if (d.control_vector) {
        cur = b.lctx.cvec.apply_to(ctx, cur, il);
    }
    cb(cur, "l_out", il);
    return cur;
}
