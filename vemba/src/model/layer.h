// The weight tensors of one block. Each is null until the weight step creates it; which ones an
// architecture creates is up to its creation table.
#pragma once

#include "tezo.h"

// Holds borrowed handles: the tensors belong to the model's contexts, and the model's destructor
// frees those, not this struct. Copying a layer copies pointers only, and they dangle once the
// contexts are gone. Null is also how an absent optional tensor is recognised.
struct vemba_layer {
    // normalisation
    tezo_tensor * attn_norm_weight        = nullptr;
    tezo_tensor * attn_norm_bias          = nullptr;
    // Falcon asks for this second norm as optional, so it may be null even in a falcon model.
    tezo_tensor * attn_norm_2_weight      = nullptr;
    tezo_tensor * attn_norm_2_bias        = nullptr;
    tezo_tensor * attn_q_norm_weight      = nullptr;
    tezo_tensor * attn_q_norm_bias        = nullptr;
    tezo_tensor * attn_k_norm_weight      = nullptr;
    tezo_tensor * attn_k_norm_bias        = nullptr;
    // Applied to the attention result; grok and the BERT families create it.
    tezo_tensor * attn_output_norm_weight = nullptr;
    tezo_tensor * attn_output_norm_bias   = nullptr;

    // attention
    tezo_tensor * attn_q_weight      = nullptr;
    tezo_tensor * attn_k_weight      = nullptr;
    tezo_tensor * attn_v_weight      = nullptr;
    tezo_tensor * attn_output_weight = nullptr;
    // The joint form of query, key and value. Falcon, mpt and the gpt2 family fill this one and
    // leave the three separate handles null.
    tezo_tensor * attn_qkv_weight    = nullptr;

    // attention biases
    tezo_tensor * attn_q_bias      = nullptr;
    tezo_tensor * attn_k_bias      = nullptr;
    tezo_tensor * attn_v_bias      = nullptr;
    tezo_tensor * attn_output_bias = nullptr;
    tezo_tensor * attn_qkv_bias    = nullptr;

    // feed-forward normalisation
    tezo_tensor * ffn_norm_weight          = nullptr;
    tezo_tensor * ffn_norm_bias            = nullptr;
    // Created last in the block by grok and the BERT families.
    tezo_tensor * layer_output_norm_weight = nullptr;
    tezo_tensor * layer_output_norm_bias   = nullptr;

    // feed-forward
    tezo_tensor * ffn_gate_weight = nullptr;
    tezo_tensor * ffn_down_weight = nullptr;
    tezo_tensor * ffn_up_weight   = nullptr;

    // experts: the router, all experts of the block, the shared expert
    tezo_tensor * ffn_gate_inp_weight       = nullptr;
    tezo_tensor * ffn_gate_exps_weight      = nullptr;
    tezo_tensor * ffn_down_exps_weight      = nullptr;
    tezo_tensor * ffn_up_exps_weight        = nullptr;
    tezo_tensor * ffn_gate_inp_shexp_weight = nullptr;
    tezo_tensor * ffn_gate_shexp_weight     = nullptr;
    tezo_tensor * ffn_down_shexp_weight     = nullptr;
    tezo_tensor * ffn_up_shexp_weight       = nullptr;

    // feed-forward biases
    tezo_tensor * ffn_down_bias  = nullptr;
    tezo_tensor * ffn_up_bias    = nullptr;
    // Not a bias but one factor per hidden unit, n_ff in all; optional in mpt.
    tezo_tensor * ffn_act_scales = nullptr;

    // state space
    tezo_tensor * ssm_in_weight     = nullptr;
    tezo_tensor * ssm_x_weight      = nullptr;
    tezo_tensor * ssm_dt_weight     = nullptr;
    tezo_tensor * ssm_out_weight    = nullptr;
    tezo_tensor * ssm_conv1d_weight = nullptr;
    tezo_tensor * ssm_a             = nullptr;
    tezo_tensor * ssm_d             = nullptr;
    tezo_tensor * ssm_conv1d_bias   = nullptr;
    tezo_tensor * ssm_dt_bias       = nullptr;
};

// Adding or removing a handle means changing the 47 as well. With 8-byte pointers the struct is
// 376 bytes, and a member of another kind would normally break the equality too.
static_assert(sizeof(vemba_layer) == 47 * sizeof(tezo_tensor *), "one handle per block tensor");
