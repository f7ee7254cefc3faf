// The reference architecture: pre-norm decoder layers with RMS norms, rotary positions on Q and
// K, grouped-query attention, and a gated SiLU feed-forward network or a mixture of experts per
// layer.
#include "graph/build_context.h"

#include <cmath>

// Chains the layers from token embeddings to logits, with inpL carrying each layer's result into
// the next. Within a layer, inpSA and then ffn_inp keep the values that are added back after
// attention and after the feed-forward block. The input tensors for positions and mask are created
// once and shared by all layers. Each cb call passes a node to the callback under a name, and the
// callback can choose a backend by that name, so renaming a node may also change where it runs.
tezo_cgraph * llm_build_context::build_vemba() {
    tezo_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    // n_embd_head is the value size, yet it also shapes Q and K and sets the score scale, so the
    // key size and the rotary width must equal it.
    TEZO_ASSERT(n_embd_head == hparams.n_embd_head_k);
    TEZO_ASSERT(n_embd_head == hparams.n_rot);

    // The token count drops to the output count at the last layer.
    int32_t n_tokens = this->n_tokens;

    tezo_tensor * inpL = llm_build_inp_embd(ctx0, lctx, hparams, batch, model.token_embd_weight, cb);
    tezo_tensor * inp_pos = build_inp_pos();
    tezo_tensor * KQ_mask = build_inp_KQ_mask();

    // Keeps the attention scores from growing with the head width: heads of 128 give about 0.088.
    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; il++) {
        const vemba_layer & layer = model.layers[il];
        // Taken before the norm, so the residual addition uses the unnormalised input.
        tezo_tensor * inpSA = inpL;

        tezo_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm_weight, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            // w x, plus the bias when the layer has one; both named.
            const auto project = [&](tezo_tensor * w, tezo_tensor * b, const char * name) {
                tezo_tensor * t = tezo_mul_mat(ctx0, w, cur);
                cb(t, name, il);
                if (b != nullptr) {
                    t = tezo_add(ctx0, t, b);
                    cb(t, name, il);
                }
                return t;
            };
            tezo_tensor * Qcur = project(layer.attn_q_weight, layer.attn_q_bias, "Qcur");
            tezo_tensor * Kcur = project(layer.attn_k_weight, layer.attn_k_bias, "Kcur");
            tezo_tensor * Vcur = project(layer.attn_v_weight, layer.attn_v_bias, "Vcur");

            // The rotary positions, over (n_embd_head, n_heads, n_tokens).
            const auto rotate = [&](tezo_tensor * t, int64_t n_heads, const char * name) {
                // The head count is a parameter because K may have fewer heads than Q under
                // grouped-query attention, while the size of a head is the same for both.
                t = tezo_rope_custom(ctx0, tezo_reshape_3d(ctx0, t, n_embd_head, n_heads, n_tokens), inp_pos,
                                     (int) n_rot, rope_type, 0, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                     attn_factor, beta_fast, beta_slow);
                cb(t, name, il);
                return t;
            };
            Qcur = rotate(Qcur, n_head, "Qcur");
            Kcur = rotate(Kcur, n_head_kv, "Kcur");

            // Q and K go in rotated and V as projected, since positions act only through the Q and
            // K scores.
            cur = llm_build_kv(ctx0, model, hparams, cparams, kv_self, gf, layer.attn_output_weight,
                               layer.attn_output_bias, Kcur, Vcur, Qcur, KQ_mask, n_tokens, kv_head, n_kv, kq_scale,
                               cb, il);
        }

        // The cut comes after attention because later tokens may attend to every token of the
        // batch, so all keys and values must have reached the cache first. With 512 tokens and one
        // output, a single row goes on.
        if (il == n_layer - 1) {
            // Only the rows that produce an output go through the last feed-forward network and
            // the output head.
            tezo_tensor * inp_out_ids = build_inp_out_ids();
            n_tokens = n_outputs;
            cur = tezo_get_rows(ctx0, cur, inp_out_ids);
            // The residual must be cut by the same ids as cur, or the rows would not line up in
            // the addition below.
            inpSA = tezo_get_rows(ctx0, inpSA, inp_out_ids);
        }

        tezo_tensor * ffn_inp = tezo_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_build_norm(ctx0, ffn_inp, hparams, layer.ffn_norm_weight, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "ffn_norm", il);
        // The choice is made per layer by whether a router weight is present, not by n_expert.
        if (layer.ffn_gate_inp_weight == nullptr) {
            cur = llm_build_ffn(ctx0, cur, layer.ffn_up_weight, nullptr, layer.ffn_gate_weight, layer.ffn_down_weight,
                                nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, cb, il);
            cb(cur, "ffn_out", il);
        } else {
            cur = llm_build_moe_ffn(ctx0, cur, layer.ffn_gate_inp_weight, layer.ffn_up_exps_weight,
                                    layer.ffn_gate_exps_weight, layer.ffn_down_exps_weight, n_expert, n_expert_used,
                                    LLM_FFN_SILU, true, cb, il);
            cb(cur, "ffn_moe_out", il);
        }

        cur = tezo_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);

        // Applied to the finished residual sum, so its result is what the next layer, or the final
        // norm, reads.
        cur = lctx.cvec.apply_to(ctx0, cur, il);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    // The index -1 leaves the names without a layer suffix and keeps this norm out of the
    // per-layer backend pinning.
    tezo_tensor * cur = llm_build_norm(ctx0, inpL, hparams, model.output_norm_weight, nullptr, LLM_NORM_RMS, cb, -1);
    cb(cur, "result_norm", -1);

    cur = tezo_mul_mat(ctx0, model.output_weight, cur);
    cb(cur, "result_output", -1);

    tezo_build_forward_expand(gf, cur);
    return gf;
}
