// One graph build: the record of the sizes a builder needs, the graph inputs it creates, and the
// building blocks the architectures compose. Nothing is computed here: the blocks only add nodes,
// whose headers live in the context's compute-meta memory until the next build.
#pragma once

#include "context/context.h"
#include "model/model.h"

#include <cstdint>
#include <functional>
#include <vector>

// Names a node (with "-<il>" for il >= 0) and may pin it to a backend. il is -1 outside layers.
using llm_build_cb = std::function<void(tezo_tensor * cur, const char * name, int il)>;

struct llm_decoder_desc;

enum llm_norm_type : int32_t {
    LLM_NORM     = 0,  // mean and variance, epsilon f_norm_eps
    LLM_NORM_RMS = 1,  // root mean square, epsilon f_norm_rms_eps
};

enum llm_ffn_op_type : int32_t {
    LLM_FFN_SILU = 0,
    LLM_FFN_GELU = 1,
};

enum llm_ffn_gate_type : int32_t {
    LLM_FFN_SEQ = 0,  // the gate reads the up projection's output
    LLM_FFN_PAR = 1,  // the gate reads the block input; its output multiplies the up projection
};

struct llm_build_context {
    const vemba_model &    model;
    vemba_context &        lctx;
    const vemba_hparams &  hparams;
    const vemba_cparams &  cparams;
    const vemba_batch &    batch;
    const vemba_kv_cache & kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_rot;
    const int64_t n_ctx;
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;       // cells the attention reads, from kv_lo on
    const int32_t kv_lo;      // first cell the attention reads
    const int32_t n_outputs;  // rows the graph produces
    const int32_t kv_head;    // first cell the batch is stored in
    const int32_t n_orig_ctx;

    const bool flash_attn;

    const enum vemba_pooling_type pooling_type;
    const enum vemba_rope_type rope_type;

    const llm_build_cb & cb;

    std::vector<uint8_t> & buf_compute_meta;

    tezo_context * ctx0 = nullptr;

    // worst_case: the largest shapes the context can meet (the whole cache as window, every
    // token an output), for reserving memory.
    llm_build_context(vemba_context & lctx, const vemba_batch & batch, const llm_build_cb & cb, bool worst_case);

    // Opens ctx0 over the compute-meta memory and clears the context's input slots.
    void init();
    // Frees ctx0; the graph stays in the compute-meta memory.
    void free();

    // Graph inputs: each is stored in its context slot, named through the callback and marked
    // as an input.
    tezo_tensor * build_inp_pos();
    // F32 (causal ? n_kv : n_tokens) x (n_tokens padded to 32); the graph reads an F16 copy of
    // it with flash attention.
    tezo_tensor * build_inp_KQ_mask(bool causal = true);
    tezo_tensor * build_inp_out_ids();
    // The pooling inputs of encoders: F32 (n_tokens, rows) mean weights and I32 (rows) row
    // numbers, one row per sequence id the context may pool (rows = n_seq_max).
    tezo_tensor * build_inp_mean();
    tezo_tensor * build_inp_cls();

    // The cache maintenance graphs.
    tezo_cgraph * build_k_shift();
    tezo_cgraph * build_s_copy();
    tezo_cgraph * build_defrag(const std::vector<uint32_t> & ids);

    // The architectures' graphs: every decoder from its description, the encoders, the
    // state-space model.
    tezo_cgraph * build_decoder(const llm_decoder_desc & desc);
    tezo_cgraph * build_bert();
    tezo_cgraph * build_mamba();

private:
    tezo_cgraph * new_graph() const;
    int64_t n_pooled_rows() const;
    void add_k_shift_dequantized(tezo_cgraph * gf, tezo_tensor * k_l);
};

// The input embeddings, F32 (n_embd, n_tokens): rows of tok_embd gathered by token id, or the
// batch's own embedding rows.
tezo_tensor * llm_build_inp_embd(tezo_context * ctx, vemba_context & lctx, const vemba_hparams & hparams,
                                 const vemba_batch & batch, tezo_tensor * tok_embd, const llm_build_cb & cb);

// cur normalised, then scaled by mw and shifted by mb when given.
tezo_tensor * llm_build_norm(tezo_context * ctx, tezo_tensor * cur, const vemba_hparams & hparams, tezo_tensor * mw,
                             tezo_tensor * mb, llm_norm_type type, const llm_build_cb & cb, int il);

// Of each row (token) of a fused projection's output t, the width values from element offset on,
// made contiguous and named: the Q, K or V part.
tezo_tensor * llm_build_fused_part(tezo_context * ctx, tezo_tensor * t, int64_t width, int64_t offset,
                                   const char * name, const llm_build_cb & cb, int il);

// The feed-forward network; every tensor but cur and down may be null.
tezo_tensor * llm_build_ffn(tezo_context * ctx, tezo_tensor * cur, tezo_tensor * up, tezo_tensor * up_b,
                            tezo_tensor * gate, tezo_tensor * down, tezo_tensor * down_b, tezo_tensor * act_scales,
                            llm_ffn_op_type type_op, llm_ffn_gate_type type_gate, const llm_build_cb & cb, int il);

// The mixture-of-experts network: each token through its n_expert_used best experts, weighted
// by their router probabilities (renormalised to sum 1 when norm_w). F32 (n_embd, n_tokens).
tezo_tensor * llm_build_moe_ffn(tezo_context * ctx, tezo_tensor * cur, tezo_tensor * gate_inp,
                                tezo_tensor * up_exps, tezo_tensor * gate_exps, tezo_tensor * down_exps,
                                int64_t n_expert, int64_t n_expert_used, llm_ffn_op_type type_op, bool norm_w,
                                const llm_build_cb & cb, int il);

// Stores the batch's keys and values into layer il of the cache, attends over cells
// [kv_lo, kv_lo + n_kv) and projects the result with wo (and wo_b). F32 (rows of wo, n_tokens).
tezo_tensor * llm_build_kv(tezo_context * ctx, const vemba_model & model, const vemba_hparams & hparams,
                           const vemba_cparams & cparams, const vemba_kv_cache & kv, tezo_cgraph * graph,
                           tezo_tensor * wo, tezo_tensor * wo_b, tezo_tensor * k_cur, tezo_tensor * v_cur,
                           tezo_tensor * q_cur, tezo_tensor * kq_mask, int32_t n_tokens, int32_t kv_head,
                           int32_t kv_lo, int32_t n_kv, float kq_scale, const llm_build_cb & cb, int il);
