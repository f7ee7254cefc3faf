// The effective parameters of a context, derived once from the caller's record and the model,
// and read by decoding and the graph builders.
#pragma once

#include "vemba.h"

#include <cstdint>

struct vemba_cparams {
    uint32_t n_ctx;  // context length, padded
    uint32_t n_batch;
    uint32_t n_ubatch;
    uint32_t n_seq_max;
    uint32_t n_threads;
    uint32_t n_threads_batch;

    float    rope_freq_base;
    float    rope_freq_scale;
    uint32_t n_yarn_orig_ctx;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    float    defrag_thold;

    bool embeddings;
    bool causal_attn;
    bool offload_kqv;
    bool flash_attn;

    enum vemba_pooling_type pooling_type;  // never unspecified

    tezo_backend_sched_eval_callback cb_eval;
    void *                           cb_eval_user_data;
};

// Derives the effective parameters from params and the model (the first half of context
// creation), logging the figures. A seed of 0xFFFFFFFF in params is replaced by the current time
// and a flash-attention request the model cannot serve is cleared. False, with the reason
// logged, when the record cannot describe a context over this model.
bool vemba_cparams_derive(const vemba_model * model, vemba_context_params & params, vemba_cparams & cparams);

// The shape of the cache a context over model gets: its cell count and element types.
struct vemba_kv_geometry {
    uint32_t  n_cells;
    tezo_type type_k;
    tezo_type type_v;
    bool      recurrent;
};
vemba_kv_geometry vemba_kv_cache_geometry(const vemba_model & model, const vemba_context_params & params,
                                          const vemba_cparams & cparams);
