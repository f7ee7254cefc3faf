// The hyper-parameters of a model. State files store this record as 120 bytes, so its layout is
// a file format: it is checked below at compile time and written field by field.
#pragma once

#include "vemba.h"

#include <cstddef>
#include <cstdint>

struct vemba_hparams {
    bool     vocab_only     = false;  // loaded for its vocabulary only
    bool     rope_finetuned = false;
    bool     reserved       = false;  // never set
    uint32_t n_vocab        = 0;
    uint32_t n_ctx_train    = 0;      // trained context length
    uint32_t n_embd         = 0;
    uint32_t n_head         = 0;
    uint32_t n_head_kv      = 0;
    uint32_t n_layer        = 0;
    uint32_t n_rot          = 0;
    uint32_t n_embd_head_k  = 0;      // key width per head
    uint32_t n_embd_head_v  = 0;      // value width per head
    uint32_t n_ff           = 0;
    uint32_t n_expert       = 0;      // 0: no experts
    uint32_t n_expert_used  = 0;
    uint32_t n_vocab_type   = 0;      // token-type count of the BERT families

    float    f_norm_eps            = 0.0f;
    float    f_norm_rms_eps        = 0.0f;
    float    rope_freq_base_train  = 0.0f;
    float    rope_freq_scale_train = 0.0f;
    uint32_t n_yarn_orig_ctx       = 0;

    uint32_t ssm_d_conv  = 0;         // state-space models
    uint32_t ssm_d_inner = 0;
    uint32_t ssm_d_state = 0;
    uint32_t ssm_dt_rank = 0;

    float    f_clamp_kqv      = 0.0f; // 0: no clamp
    float    f_max_alibi_bias = 0.0f; // 0: no ALiBi
    float    f_logit_scale    = 0.0f;

    bool     causal_attn = true;
    bool     use_alibi   = false;

    enum vemba_pooling_type pooling_type            = VEMBA_POOLING_TYPE_NONE;
    enum vemba_rope_type    rope_type               = VEMBA_ROPE_TYPE_NONE;
    vemba_rope_scaling_type rope_scaling_type_train = VEMBA_ROPE_SCALING_TYPE_NONE;

    // Whether a session file saved under other describes another model: the shape fields must
    // match exactly, the four norm and frequency values to within 1e-9 (an infinity or NaN matches
    // only an equal value, a NaN nothing); the rest is not compared.
    bool operator!=(const vemba_hparams & other) const;
};

inline constexpr size_t VEMBA_HPARAMS_SIZE = 120;

static_assert(sizeof(vemba_hparams) == VEMBA_HPARAMS_SIZE, "state files store 120 bytes");
static_assert(offsetof(vemba_hparams, n_vocab) == 4);
static_assert(offsetof(vemba_hparams, n_vocab_type) == 52);
static_assert(offsetof(vemba_hparams, f_norm_eps) == 56);
static_assert(offsetof(vemba_hparams, n_yarn_orig_ctx) == 72);
static_assert(offsetof(vemba_hparams, ssm_d_conv) == 76);
static_assert(offsetof(vemba_hparams, ssm_dt_rank) == 88);
static_assert(offsetof(vemba_hparams, f_clamp_kqv) == 92);
static_assert(offsetof(vemba_hparams, f_logit_scale) == 100);
static_assert(offsetof(vemba_hparams, causal_attn) == 104);
static_assert(offsetof(vemba_hparams, use_alibi) == 105);
static_assert(offsetof(vemba_hparams, pooling_type) == 108);
static_assert(offsetof(vemba_hparams, rope_type) == 112);
static_assert(offsetof(vemba_hparams, rope_scaling_type_train) == 116);

// The record's 120 bytes as state files store them: little-endian, bools as 0 or 1, the gaps at
// offsets 3, 106 and 107 zero.
void vemba_hparams_to_bytes(const vemba_hparams & hparams, uint8_t out[VEMBA_HPARAMS_SIZE]);

// The record from its 120 stored bytes; a flag byte other than 0 reads as true and the gaps are
// not read.
vemba_hparams vemba_hparams_from_bytes(const uint8_t in[VEMBA_HPARAMS_SIZE]);
