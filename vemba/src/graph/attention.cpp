// Attention with the key-value store: the batch's keys and values go into the cache, then every
// query attends over the cache's window softmax(K^T q * scale + mask) V, heads grouped over the
// key-value heads.
#include "graph/build_context.h"

#include <cmath>

namespace {

// Copies the batch's keys and values into the cache cells [kv_head, kv_head + n_tokens).
void store_kv(tezo_context * ctx, const vemba_hparams & hparams, const vemba_cparams & cparams,
              const vemba_kv_cache & kv, tezo_cgraph * graph, tezo_tensor * k_cur, tezo_tensor * v_cur, int64_t n_ctx,
              int32_t n_tokens, int32_t kv_head, const llm_build_cb & cb, int il) {
    const int64_t n_embd_k_gqa = (uint32_t) (hparams.n_embd_head_k * hparams.n_head_kv);
    const int64_t n_embd_v_gqa = (uint32_t) (hparams.n_embd_head_v * hparams.n_head_kv);

    TEZO_ASSERT(kv.size == n_ctx);

    tezo_tensor * k_cache_view = tezo_view_1d(ctx, kv.k_l[il], (int64_t) n_tokens * n_embd_k_gqa,
                                              tezo_row_size(kv.k_l[il]->type, n_embd_k_gqa) * kv_head);
    cb(k_cache_view, "k_cache_view", il);
    // Keys are stored rotated: the attention reads them as they are.
    tezo_build_forward_expand(graph, tezo_cpy(ctx, k_cur, k_cache_view));

    tezo_tensor * v_cache_view;
    if (cparams.flash_attn) {
        v_cache_view = tezo_view_1d(ctx, kv.v_l[il], (int64_t) n_tokens * n_embd_v_gqa,
                                    tezo_row_size(kv.v_l[il]->type, n_embd_v_gqa) * kv_head);
    } else {
        // Transposed: one row per value dimension, one column per cell, so that the product with
        // the attention weights reads contiguous rows.
        v_cache_view = tezo_view_2d(ctx, kv.v_l[il], n_tokens, n_embd_v_gqa, n_ctx * tezo_element_size(kv.v_l[il]),
                                    kv_head * tezo_element_size(kv.v_l[il]));
        v_cur = tezo_transpose(ctx, v_cur);
    }
    cb(v_cache_view, "v_cache_view", il);
    tezo_build_forward_expand(graph, tezo_cpy(ctx, v_cur, v_cache_view));
}

// The attention over cells [kv_lo, kv_lo + n_kv) of layer il, merged back to
// (n_embd_head_v * n_head, n_tokens), and its output projection.
tezo_tensor * build_kqv(tezo_context * ctx, const vemba_model & model, const vemba_hparams & hparams,
                        const vemba_cparams & cparams, const vemba_kv_cache & kv, tezo_cgraph * graph,
                        tezo_tensor * wo, tezo_tensor * wo_b, tezo_tensor * q_cur, tezo_tensor * kq_mask,
                        int64_t n_ctx, int32_t n_tokens, int32_t kv_lo, int32_t n_kv, float kq_scale,
                        const llm_build_cb & cb, int il) {
    const int64_t n_head = hparams.n_head;
    const int64_t n_head_kv = hparams.n_head_kv;
    const int64_t n_embd_head_k = hparams.n_embd_head_k;
    const int64_t n_embd_k_gqa = (uint32_t) (hparams.n_embd_head_k * hparams.n_head_kv);
    const int64_t n_embd_head_v = hparams.n_embd_head_v;
    const int64_t n_embd_v_gqa = (uint32_t) (hparams.n_embd_head_v * hparams.n_head_kv);
    const bool precise = model.arch == LLM_ARCH_PHI2 || model.arch == LLM_ARCH_PHI3;

    tezo_tensor * q = tezo_permute(ctx, q_cur, 0, 2, 1, 3);
    cb(q, "q", il);

    tezo_tensor * k = tezo_view_3d(ctx, kv.k_l[il], n_embd_head_k, n_kv, n_head_kv,
                                   tezo_row_size(kv.k_l[il]->type, n_embd_k_gqa),
                                   tezo_row_size(kv.k_l[il]->type, n_embd_head_k),
                                   tezo_row_size(kv.k_l[il]->type, n_embd_k_gqa) * kv_lo);
    cb(k, "k", il);

    tezo_tensor * cur;
    if (cparams.flash_attn) {
        tezo_tensor * v = tezo_view_3d(ctx, kv.v_l[il], n_embd_head_v, n_kv, n_head_kv,
                                       tezo_row_size(kv.v_l[il]->type, n_embd_v_gqa),
                                       tezo_row_size(kv.v_l[il]->type, n_embd_head_v),
                                       tezo_row_size(kv.v_l[il]->type, n_embd_v_gqa) * kv_lo);
        cb(v, "v", il);

        cur = tezo_flash_attn_ext(ctx, q, k, v, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        if (precise) {
            tezo_flash_attn_ext_set_prec(cur, TEZO_PREC_F32);
        }
        cur = tezo_reshape_2d(ctx, cur, n_embd_head_v * n_head, n_tokens);
    } else {
        tezo_tensor * kq = tezo_mul_mat(ctx, k, q);  // (n_kv, n_tokens, n_head)
        cb(kq, "kq", il);

        if (precise) {
            tezo_mul_mat_set_prec(kq, TEZO_PREC_F32);
        }
        if (model.arch == LLM_ARCH_GROK) {
            // A soft cap of the scores at +-30.
            kq = tezo_tanh(ctx, tezo_scale(ctx, kq, (float) (0.08838834764831845 / 30.0)));
            kq = tezo_scale(ctx, kq, 30);
        }

        kq = tezo_soft_max_ext(ctx, kq, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        cb(kq, "kq_soft_max_ext", il);

        TEZO_ASSERT(kv.size == n_ctx);

        tezo_tensor * v = tezo_view_3d(ctx, kv.v_l[il], n_kv, n_embd_head_v, n_head_kv,
                                       tezo_element_size(kv.v_l[il]) * n_ctx,
                                       tezo_element_size(kv.v_l[il]) * n_ctx * n_embd_head_v,
                                       tezo_element_size(kv.v_l[il]) * kv_lo);
        cb(v, "v", il);

        tezo_tensor * kqv = tezo_mul_mat(ctx, v, kq);  // (n_embd_head_v, n_tokens, n_head)
        cb(kqv, "kqv", il);

        tezo_tensor * kqv_merged = tezo_permute(ctx, kqv, 0, 2, 1, 3);
        cb(kqv_merged, "kqv_merged", il);

        cur = tezo_cont_2d(ctx, kqv_merged, n_embd_head_v * n_head, n_tokens);
        cb(cur, "kqv_merged_cont", il);
    }

    tezo_build_forward_expand(graph, cur);

    cur = tezo_mul_mat(ctx, wo, cur);
    if (wo_b != nullptr) {
        cb(cur, "kqv_wo", il);
        cur = tezo_add(ctx, cur, wo_b);
    }
    return cur;
}

} // namespace

tezo_tensor * llm_build_kv(tezo_context * ctx, const vemba_model & model, const vemba_hparams & hparams,
                           const vemba_cparams & cparams, const vemba_kv_cache & kv, tezo_cgraph * graph,
                           tezo_tensor * wo, tezo_tensor * wo_b, tezo_tensor * k_cur, tezo_tensor * v_cur,
                           tezo_tensor * q_cur, tezo_tensor * kq_mask, int32_t n_tokens, int32_t kv_head,
                           int32_t kv_lo, int32_t n_kv, float kq_scale, const llm_build_cb & cb, int il) {
    // The three projections enter the graph together so that the scheduler keeps them in one
    // split.
    tezo_build_forward_expand(graph, q_cur);
    tezo_build_forward_expand(graph, k_cur);
    tezo_build_forward_expand(graph, v_cur);

    const int64_t n_ctx = cparams.n_ctx;
    store_kv(ctx, hparams, cparams, kv, graph, k_cur, v_cur, n_ctx, n_tokens, kv_head, cb, il);

    tezo_tensor * cur = build_kqv(ctx, model, hparams, cparams, kv, graph, wo, wo_b, q_cur, kq_mask, n_ctx, n_tokens,
                                  kv_lo, n_kv, kq_scale, cb, il);
    cb(cur, "kqv_out", il);
    return cur;
}
