// The encoders (bert, nomic-bert, jina-bert-v2): post-norm layers whose attention sees the whole
// batch and no cache, ending in token embeddings or one pooled embedding per sequence id.
#include "graph/build_context.h"

#include <cmath>

// Builds the encoder graph in ctx0, so init() must have run. Embeddings are summed and normalised,
// then each layer adds attention and feed-forward output to its input and normalises after each
// sum. Keys and values come straight from the batch, so kv_self is neither read nor written.
tezo_cgraph * llm_build_context::build_bert() {
    tezo_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa = n_embd_v_gqa;
    TEZO_ASSERT(n_embd_head == hparams.n_embd_head_k);

    const bool bert = model.arch == LLM_ARCH_BERT;
    const bool nomic = model.arch == LLM_ARCH_NOMIC_BERT;
    const bool jina = model.arch == LLM_ARCH_JINA_BERT_V2;

    // This local shadows the const member so that the last layer can lower it to n_outputs. The
    // input builders go on using the member, the full batch size.
    int32_t n_tokens = this->n_tokens;
    // With jina the inp_pos slot stays null, as init() left it: neither the position table nor the
    // rotation is used.
    tezo_tensor * inp_pos = jina ? nullptr : build_inp_pos();

    // Pooled rows are indexed by sequence id (a short batch may carry a high sequence id).
    tezo_tensor * inp_mean = build_inp_mean();
    // Both pooling inputs are created whatever the pooling type, and the switch at the end uses at
    // most one. A non-null slot therefore does not mean that the graph reads it.
    tezo_tensor * inp_cls = build_inp_cls();

    tezo_tensor * inpL = llm_build_inp_embd(ctx0, lctx, hparams, batch, model.token_embd_weight, cb);
    // Every token is of type 0.
    inpL = tezo_add(ctx0, inpL, tezo_view_1d(ctx0, model.token_types_weight, n_embd, 0));
    // Only bert looks positions up in a table; nomic rotates its queries and keys inside each
    // layer instead.
    if (bert) {
        inpL = tezo_add(ctx0, tezo_get_rows(ctx0, model.position_embd_weight, inp_pos), inpL);
    }
    cb(inpL, "inp_embd", -1);

    inpL = llm_build_norm(ctx0, inpL, hparams, model.token_embd_norm_weight, model.token_embd_norm_bias, LLM_NORM, cb,
                          -1);
    cb(inpL, "inp_norm", -1);

    // Not causal: the mask is n_tokens wide because the keys are the batch's own tokens, not cache
    // cells.
    tezo_tensor * KQ_mask = build_inp_KQ_mask(false);
    // Keeps the spread of the dot products independent of the head size; heads of 64 values give
    // 1/8.
    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; il++) {
        const vemba_layer & L = model.layers[il];
        tezo_tensor * cur = inpL;

        tezo_tensor * Qcur;
        tezo_tensor * Kcur;
        tezo_tensor * Vcur;
        if (nomic) {
            // Each output row holds Q, K and V end to end. With n_embd and n_embd_gqa both 768,
            // they start at elements 0, 768 and 1536.
            tezo_tensor * qkv = tezo_mul_mat(ctx0, L.attn_qkv_weight, cur);
            cb(qkv, "wqkv", il);
            Qcur = llm_build_fused_part(ctx0, qkv, n_embd, 0, "Qcur", cb, il);
            Kcur = llm_build_fused_part(ctx0, qkv, n_embd_gqa, n_embd, "Kcur", cb, il);
            Vcur = llm_build_fused_part(ctx0, qkv, n_embd_gqa, n_embd + n_embd_gqa, "Vcur", cb, il);

            // Splits a part into heads before rotating it by the token positions. V is left out,
            // since positions only need to affect the scores.
            const auto rotate = [&](tezo_tensor * t, int64_t n_heads, const char * name) {
                t = tezo_rope_custom(ctx0, tezo_reshape_3d(ctx0, t, n_embd_head, n_heads, n_tokens), inp_pos,
                                     (int) n_rot, rope_type, 0, n_orig_ctx, freq_base, freq_scale, ext_factor,
                                     attn_factor, beta_fast, beta_slow);
                cb(t, name, il);
                return t;
            };
            Qcur = rotate(Qcur, n_head, "Qcur");
            Kcur = rotate(Kcur, n_head_kv, "Kcur");
        } else {
            // w x + b, then a layer norm of the whole row when the layer has one.
            const auto project = [&](tezo_tensor * w, tezo_tensor * bias, tezo_tensor * nw, tezo_tensor * nb,
                                     const char * name) {
                // The bias is added unconditionally, so a layer that comes this way needs one for
                // Q, K and V; only the norm is optional.
                tezo_tensor * t = tezo_add(ctx0, tezo_mul_mat(ctx0, w, cur), bias);
                cb(t, name, il);
                if (nw != nullptr) {
                    t = llm_build_norm(ctx0, t, hparams, nw, nb, LLM_NORM, cb, il);
                }
                return t;
            };
            Qcur = project(L.attn_q_weight, L.attn_q_bias, L.attn_q_norm_weight, L.attn_q_norm_bias, "Qcur");
            Kcur = project(L.attn_k_weight, L.attn_k_bias, L.attn_k_norm_weight, L.attn_k_norm_bias, "Kcur");
            Vcur = project(L.attn_v_weight, L.attn_v_bias, nullptr, nullptr, "Vcur");
            // Q and K are split into heads here; V stays flat until it has been transposed below.
            Qcur = tezo_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
            Kcur = tezo_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens);
        }

        // Attention over the batch itself: (n_tokens, n_tokens, n_head) scores.
        tezo_tensor * q = tezo_permute(ctx0, Qcur, 0, 2, 1, 3);
        // Q and K now have tokens as their second dimension and heads as their third, so the
        // product below works head by head.
        tezo_tensor * k = tezo_cont(ctx0, tezo_permute(ctx0, Kcur, 0, 2, 1, 3));

        tezo_tensor * kq = tezo_mul_mat(ctx0, k, q);
        cb(kq, "kq", il);
        // Each row holds one query's scores over all keys, and the soft-max normalises along it,
        // with kq_scale applied before the mask.
        kq = tezo_soft_max_ext(ctx0, kq, KQ_mask, kq_scale, hparams.f_max_alibi_bias);
        cb(kq, "kq_soft_max_ext", il);

        // Transposing puts the tokens of one value dimension next to each other, to match the rows
        // of kq. The copy is needed because the reshape below requires contiguous data.
        tezo_tensor * v = tezo_cont(ctx0, tezo_transpose(ctx0, tezo_reshape_2d(ctx0, Vcur, n_embd_gqa, n_tokens)));
        cb(v, "v", il);

        // With 10 tokens and 12 heads of 64, v goes from (10, 768) to (10, 64, 12), and the
        // product is (64, 10, 12).
        tezo_tensor * kqv = tezo_mul_mat(ctx0, tezo_reshape_3d(ctx0, v, n_tokens, n_embd_head, n_head_kv), kq);
        cb(kqv, "kqv", il);

        tezo_tensor * kqv_merged = tezo_permute(ctx0, kqv, 0, 2, 1, 3);
        cb(kqv_merged, "kqv_merged", il);

        // All query heads side by side (a model with fewer key-value heads shares them by the
        // product's broadcast, so the merged row is always n_embd wide).
        cur = tezo_cont_2d(ctx0, kqv_merged, n_embd_head * n_head, n_tokens);
        cb(cur, "kqv_merged_cont", il);
        tezo_build_forward_expand(gf, cur);

        cur = tezo_mul_mat(ctx0, L.attn_output_weight, cur);
        if (L.attn_output_bias != nullptr) {
            cb(cur, "kqv_wo", il);
            cur = tezo_add(ctx0, cur, L.attn_output_bias);
        }
        cb(cur, "kqv_out", il);

        // Pooling reads every row; only plain token embeddings drop the unwanted ones.
        if (il == n_layer - 1 && pooling_type == VEMBA_POOLING_TYPE_NONE) {
            // Dropping rows must wait until after the last attention, where every token still
            // serves as a key. The shortcut inpL is gathered with the same ids, or the sum below
            // would pair different tokens: with 8 tokens and 1 output, both shrink from 8 rows to
            // 1.
            tezo_tensor * inp_out_ids = build_inp_out_ids();
            n_tokens = n_outputs;
            cur = tezo_get_rows(ctx0, cur, inp_out_ids);
            inpL = tezo_get_rows(ctx0, inpL, inp_out_ids);
        }

        cur = tezo_add(ctx0, cur, inpL);
        cur = llm_build_norm(ctx0, cur, hparams, L.attn_output_norm_weight, L.attn_output_norm_bias, LLM_NORM, cb, il);
        // The normalised sum is both the input of the feed-forward network and its shortcut.
        tezo_tensor * ffn_inp = cur;
        cb(ffn_inp, "ffn_inp", il);

        if (bert) {
            // Without a gate the type must be LLM_FFN_SEQ: LLM_FFN_PAR would still multiply the
            // activation by the up projection.
            cur = llm_build_ffn(ctx0, cur, L.ffn_up_weight, L.ffn_up_bias, nullptr, L.ffn_down_weight,
                                L.ffn_down_bias, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, cb, il);
        } else if (jina) {
            cur = llm_build_ffn(ctx0, cur, L.ffn_up_weight, nullptr, L.ffn_gate_weight, L.ffn_down_weight,
                                L.ffn_down_bias, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, cb, il);
        } else {
            cur = llm_build_ffn(ctx0, cur, L.ffn_up_weight, nullptr, L.ffn_gate_weight, L.ffn_down_weight, nullptr,
                                nullptr, LLM_FFN_SILU, LLM_FFN_PAR, cb, il);
        }
        cb(cur, "ffn_out", il);

        cur = tezo_add(ctx0, cur, ffn_inp);
        inpL = llm_build_norm(ctx0, cur, hparams, L.layer_output_norm_weight, L.layer_output_norm_bias, LLM_NORM, cb,
                              il);
    }

    cb(inpL, "result_embd", -1);

    tezo_tensor * result = inpL;
    switch (pooling_type) {
        case VEMBA_POOLING_TYPE_NONE:
            break;
        // The transposed inpL has tokens along its rows, like inp_mean, so the product sums over
        // tokens and yields (n_embd, n_seq_max). Two tokens weighted 0.5 each in row s give their
        // average there.
        case VEMBA_POOLING_TYPE_MEAN:
            // Row s: the weighted sum of the tokens of sequence s.
            result = tezo_mul_mat(ctx0, tezo_cont(ctx0, tezo_transpose(ctx0, inpL)), inp_mean);
            cb(result, "result_embd_pooled", -1);
            break;
        case VEMBA_POOLING_TYPE_CLS:
            // Row s is a copy of the token row numbered inp_cls[s]. Every entry is looked up, so
            // ids absent from the batch need a valid row number too.
            result = tezo_get_rows(ctx0, inpL, inp_cls);
            cb(result, "result_embd_pooled", -1);
            break;
        default:
            TEZO_ASSERT(false && "Invalid pooling type");
    }

    tezo_build_forward_expand(gf, result);
    return gf;
}
