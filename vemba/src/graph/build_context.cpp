// The record of one graph build and the graph inputs its builders create.
#include "graph/build_context.h"
#include "context/graph_size.h"

#include <algorithm>

// Takes the sizes of one build from the context and batch. Members initialise in declaration
// order, so n_tokens must stay declared before n_outputs and kv_head. References are kept, cb
// included, so the arguments must outlive this object. With n = 100 and window_start = 32, the
// attention reads 68 cells from cell 32. In the worst case, a cache of 4096 cells and a batch of
// 512 give kv_head = 3584, the last place where the batch fits.
llm_build_context::llm_build_context(vemba_context & lctx, const vemba_batch & batch, const llm_build_cb & cb,
                                     bool worst_case)
    : model(lctx.model),
      lctx(lctx),
      hparams(model.hparams),
      cparams(lctx.cparams),
      batch(batch),
      kv_self(lctx.kv_self),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer),
      n_rot(hparams.n_rot),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv),
      n_embd_head_k(hparams.n_embd_head_k),
      n_embd_k_gqa((uint32_t) (hparams.n_embd_head_k * hparams.n_head_kv)),
      n_embd_head_v(hparams.n_embd_head_v),
      n_embd_v_gqa((uint32_t) (hparams.n_embd_head_v * hparams.n_head_kv)),
      n_expert(hparams.n_expert),
      n_expert_used(hparams.n_expert_used),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(batch.n_tokens),
      n_kv(worst_case ? (int32_t) kv_self.size : (int32_t) (kv_self.n - kv_self.window_start)),
      kv_lo(worst_case ? 0 : (int32_t) kv_self.window_start),
      n_outputs(worst_case ? n_tokens : lctx.n_outputs),
      kv_head(worst_case ? (kv_self.recurrent ? 0 : (int32_t) kv_self.size - n_tokens) : (int32_t) kv_self.head),
      n_orig_ctx((int32_t) cparams.n_yarn_orig_ctx),
      flash_attn(cparams.flash_attn),
      pooling_type(cparams.pooling_type),
      rope_type(hparams.rope_type),
      cb(cb),
      buf_compute_meta(lctx.buf_compute_meta) {}

void llm_build_context::init() {
    tezo_init_params params = { buf_compute_meta.size(), buf_compute_meta.data(), true };
    ctx0 = tezo_init(params);
    TEZO_ASSERT(ctx0 != nullptr);
    lctx.n_graph_builds++;

    // Old slots would point into memory that this build overwrites. A builder sets just the slots
    // it needs, so null afterwards means that the graph has no such input.
    lctx.inp_tokens  = nullptr;
    lctx.inp_embd    = nullptr;
    lctx.inp_pos     = nullptr;
    lctx.inp_out_ids = nullptr;
    lctx.inp_KQ_mask = nullptr;
    lctx.inp_K_shift = nullptr;
    lctx.inp_mean    = nullptr;
    lctx.inp_cls     = nullptr;
    lctx.inp_s_copy  = nullptr;
    lctx.inp_s_mask  = nullptr;
    lctx.inp_s_seq   = nullptr;
    lctx.inp_K_shift_rows = nullptr;
}

void llm_build_context::free() {
    // No destructor does this, so each init() needs its own free(), after the last build call.
    tezo_free(ctx0);
    ctx0 = nullptr;
}

// The graph's own bookkeeping also comes out of ctx0, so the compute-meta memory must have room
// for VEMBA_GRAPH_MAX_NODES nodes.
tezo_cgraph * llm_build_context::new_graph() const {
    return tezo_new_graph_custom(ctx0, VEMBA_GRAPH_MAX_NODES, false);
}

tezo_tensor * llm_build_context::build_inp_pos() {
    lctx.inp_pos = tezo_new_tensor_1d(ctx0, TEZO_TYPE_I32, n_tokens);
    cb(lctx.inp_pos, "inp_pos", -1);
    tezo_set_input(lctx.inp_pos);
    return lctx.inp_pos;
}

tezo_tensor * llm_build_context::build_inp_KQ_mask(bool causal) {
    // In the causal case column 0 stands for cell kv_lo, not cell 0. The rows are rounded up, so 5
    // tokens still get 32 rows.
    lctx.inp_KQ_mask = tezo_new_tensor_2d(ctx0, TEZO_TYPE_F32, causal ? n_kv : n_tokens,
                                          TEZO_PAD(n_tokens, TEZO_KQ_MASK_PAD));
    cb(lctx.inp_KQ_mask, "KQ_mask", -1);
    tezo_set_input(lctx.inp_KQ_mask);
    // The slot keeps the F32 tensor to be filled, while callers must use the returned one, which
    // may be the cast.
    return flash_attn ? tezo_cast(ctx0, lctx.inp_KQ_mask, TEZO_TYPE_F16) : lctx.inp_KQ_mask;
}

tezo_tensor * llm_build_context::build_inp_out_ids() {
    // The length must equal the row count that the caller goes on with after gathering.
    lctx.inp_out_ids = tezo_new_tensor_1d(ctx0, TEZO_TYPE_I32, n_outputs);
    cb(lctx.inp_out_ids, "inp_out_ids", -1);
    tezo_set_input(lctx.inp_out_ids);
    return lctx.inp_out_ids;
}

// Pooled rows are indexed by sequence id: a short batch of a high sequence still has its row.
int64_t llm_build_context::n_pooled_rows() const {
    // With n_seq_max = 4, two tokens of sequence 3 still find row 3, which a row count taken from
    // the batch would not provide.
    return cparams.n_seq_max;
}

tezo_tensor * llm_build_context::build_inp_mean() {
    // Tokens run along the first dimension because the pooling product sums over it.
    lctx.inp_mean = tezo_new_tensor_2d(ctx0, TEZO_TYPE_F32, n_tokens, n_pooled_rows());
    cb(lctx.inp_mean, "inp_mean", -1);
    tezo_set_input(lctx.inp_mean);
    return lctx.inp_mean;
}

tezo_tensor * llm_build_context::build_inp_cls() {
    lctx.inp_cls = tezo_new_tensor_1d(ctx0, TEZO_TYPE_I32, n_pooled_rows());
    cb(lctx.inp_cls, "inp_cls", -1);
    tezo_set_input(lctx.inp_cls);
    return lctx.inp_cls;
}
